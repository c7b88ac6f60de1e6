#pragma once
// The shared async runtime: worker threads for tasks and timers, a separate pool for
// short blocking work (database scans, audit delivery), and waiting tasks.
//
// A waiting task is one that may wait for a long time on something outside the
// program: a provider's answer, the user in a native dialog. Each runs on a thread of
// its own, started when it is spawned and joined when it ends, so however many of
// them wait, none holds a thread that another command needs and none waits for a free
// thread before it starts.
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
  // Starts `task` on a thread of its own now. False (and `task` never runs) when no
  // thread can be started, or the runtime has shut down.
  [[nodiscard]] bool spawn_waiting(std::function<void()> task);

  // The worker threads' context, for timers and other asio objects.
  asio::io_context& io();

  // Waits until every spawned task, blocking job and waiting task has finished.
  void wait_idle();
  // Stops the workers after the queued work; idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvend::app
