#pragma once
// The shared async runtime: worker threads for tasks and timers, and a separate
// pool for blocking work (database scans, dialogs, audit delivery).
#include <cstddef>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace tarvend::app {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers = 4, std::size_t blocking = 8);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);

  // The worker threads' context, for timers and other asio objects.
  asio::io_context& io();

  // Waits until every spawned task and blocking job has finished.
  void wait_idle();
  // Stops the workers after the queued work; idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvend::app
