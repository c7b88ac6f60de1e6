#include "app/async_runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvend::app {

struct AsyncRuntime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  asio::thread_pool blocking;
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool stopped = false;
  // Waiting tasks' threads by number, and the numbers of those that have ended and
  // wait to be joined (by the next spawn_waiting, or at shutdown).
  std::map<std::uint64_t, std::thread> waiting;
  std::vector<std::uint64_t> ended;
  std::uint64_t next_waiting = 0;

  explicit Impl(std::size_t blocking_threads) : blocking(blocking_threads) {}

  static void run_reporting(const std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      std::cerr << "Tarvend task failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Tarvend task failed" << std::endl;
    }
  }

  std::function<void()> tracked(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    return [this, job = std::move(job)] {
      run_reporting(job);
      std::lock_guard lock(mutex);
      --running;
      idle.notify_all();
    };
  }

  // Joins the waiting tasks' threads that have ended; under `mutex`. Such a thread
  // takes the lock no more, so joining it here waits only for its exit.
  void join_ended() {
    for (const auto number : ended) {
      const auto it = waiting.find(number);
      if (it == waiting.end()) continue;
      it->second.join();
      waiting.erase(it);
    }
    ended.clear();
  }
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking) : impl_(std::make_unique<Impl>(blocking)) {
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([this] { impl_->io.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) { asio::post(impl_->io, impl_->tracked(std::move(task))); }

void AsyncRuntime::spawn_blocking(std::function<void()> work) {
  asio::post(impl_->blocking, impl_->tracked(std::move(work)));
}

bool AsyncRuntime::spawn_waiting(std::function<void()> task) {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  if (impl.stopped) return false;
  impl.join_ended();
  const std::uint64_t number = impl.next_waiting++;
  try {
    // Started under the lock, so the thread is on the list before it can end.
    impl.waiting.emplace(number, std::thread([&impl, number, task = std::move(task)]() mutable {
      Impl::run_reporting(task);
      // What the task holds (a responder, its arguments) is let go before the task
      // counts as ended, so nothing of it outlives wait_idle.
      task = nullptr;
      std::lock_guard ending(impl.mutex);
      impl.ended.push_back(number);
      --impl.running;
      impl.idle.notify_all();
    }));
  } catch (const std::system_error&) {
    return false;
  }
  ++impl.running;
  return true;
}

asio::io_context& AsyncRuntime::io() { return impl_->io; }

void AsyncRuntime::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [this] { return impl_->running == 0; });
}

void AsyncRuntime::shutdown() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  wait_idle();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.join();
  std::lock_guard lock(impl_->mutex);
  impl_->join_ended();
}

}  // namespace tarvend::app
