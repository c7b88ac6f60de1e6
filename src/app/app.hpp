#pragma once
// The application handle that commands and services receive: the platform shell,
// the shared async runtime and the typed shared-state registry.
#include "app/async_runtime.hpp"
#include "app/state.hpp"

namespace tarvend::platform {
class Shell;
}

namespace tarvend::app {

class AppHandle {
 public:
  AppHandle(platform::Shell& shell, AsyncRuntime& runtime) : shell_(shell), runtime_(runtime) {}

  platform::Shell& shell() const { return shell_; }
  AsyncRuntime& runtime() const { return runtime_; }
  StateRegistry& state() const { return state_; }

 private:
  platform::Shell& shell_;
  AsyncRuntime& runtime_;
  mutable StateRegistry state_;
};

}  // namespace tarvend::app
