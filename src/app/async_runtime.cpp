#include "app/async_runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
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

  explicit Impl(std::size_t blocking_threads) : blocking(blocking_threads) {}

  std::function<void()> tracked(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    return [this, job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        std::cerr << "Tarvend task failed: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "Tarvend task failed" << std::endl;
      }
      std::lock_guard lock(mutex);
      --running;
      idle.notify_all();
    };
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
}

}  // namespace tarvend::app
