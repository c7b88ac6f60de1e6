#include "app/async_runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fault_point.hpp"

namespace tarvend::app {

namespace {
// Armed by tests: the system refuses the thread of a waiting task.
constexpr std::string_view kFaultWaitingThread = "app.waiting.thread";
}  // namespace

std::string thread_refusal_cause(int error, const pthread_attr_t* attributes) {
  if (error != EAGAIN && error != ENOMEM) return std::strerror(error);
  pthread_attr_t defaults;
  if (attributes == nullptr) {
    if (::pthread_getattr_default_np(&defaults) != 0) return std::strerror(error);
    attributes = &defaults;
  }
  std::size_t stack_bytes = 0;
  std::size_t guard_bytes = 0;
  const bool known = ::pthread_attr_getstacksize(attributes, &stack_bytes) == 0 &&
                     ::pthread_attr_getguardsize(attributes, &guard_bytes) == 0 && stack_bytes != 0;
  if (attributes == &defaults) ::pthread_attr_destroy(&defaults);
  if (!known) return std::strerror(error);
  // Mapped as the C library maps a thread's stack with its guard, readable and
  // writable, so that memory committed to the end refuses it too; never touched, it
  // costs nothing and goes at once.
  const std::size_t bytes = stack_bytes + guard_bytes;
  void* stack = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return errno == ENOMEM ? std::string(kOutOfMemory) : std::strerror(error);
  ::munmap(stack, bytes);
  return std::strerror(error);
}

std::string waiting_refusal_text(WaitingRefusal refusal, std::size_t bound) {
  switch (refusal) {
    case WaitingRefusal::Full:
      return "Too many requests are waiting at once (at most " + std::to_string(bound) +
             " wait for a provider, a dialog or an opened file's program together); this one was not started. Try "
             "again when one has ended.";
    case WaitingRefusal::NoThread:
      return "The system could not start a thread for this request; it was not started. Try again shortly.";
    case WaitingRefusal::Stopped:
      return "The program is ending; this request was not started.";
  }
  return "This request was not started.";
}

// What a waiting thread and its handle share: the task once handed over, or word
// that none will come, and whether the task still holds its place.
struct AsyncRuntime::WaitingThread::Handoff {
  explicit Handoff(AsyncRuntime::Impl& owner) : runtime(owner) {}

  AsyncRuntime::Impl& runtime;
  std::mutex mutex;
  std::condition_variable handed;
  std::function<void()> task;
  bool done = false;
  // Guarded by the runtime's mutex.
  bool place_held = true;

  void hand(std::function<void()> next) {
    std::lock_guard lock(mutex);
    if (done) return;
    task = std::move(next);
    done = true;
    handed.notify_all();
  }
  std::function<void()> take() {
    std::unique_lock lock(mutex);
    handed.wait(lock, [this] { return done; });
    return std::move(task);
  }
  void give_back_place();
};

struct AsyncRuntime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  // The blocking pool: its own context, run by threads of its own, so that a pool only
  // partly made can be let go (asio's own pool would wait for good on the threads it
  // made before one failed).
  asio::io_context blocking;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard;
  std::vector<std::thread> blocking_threads;
  // Why the threads could not all be made; empty when they were.
  std::string start_failure;
  std::size_t max_waiting;
  std::mutex mutex;
  std::condition_variable idle;
  std::condition_variable thread_ended;
  std::size_t running = 0;
  bool stopped = false;
  // The places that waiting tasks hold (at most max_waiting).
  std::size_t places = 0;
  // Waiting tasks' threads by number, those whose tasks hold a place and those ending
  // after they gave theirs back, and the numbers of those that have ended and wait to
  // be joined (by the next start_waiting, or at shutdown).
  std::map<std::uint64_t, std::thread> waiting;
  std::vector<std::uint64_t> ended;
  std::uint64_t next_waiting = 0;

  Impl(std::size_t blocking_threads, std::size_t bound)
      : blocking(static_cast<int>(blocking_threads)), max_waiting(bound) {}

  // Lets every thread made go once its queue is done, and waits for it.
  void stop_threads() {
    guard.reset();
    io.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    blocking_guard.reset();
    for (auto& t : blocking_threads) {
      if (t.joinable()) t.join();
    }
  }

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

  // Under `mutex`.
  void release_place(WaitingThread::Handoff& handoff) {
    if (!handoff.place_held) return;
    handoff.place_held = false;
    --places;
  }
};

void AsyncRuntime::WaitingThread::Handoff::give_back_place() {
  std::lock_guard lock(runtime.mutex);
  runtime.release_place(*this);
}

void AsyncRuntime::WaitingThread::Place::give_back() const {
  if (handoff_) handoff_->give_back_place();
}

AsyncRuntime::WaitingThread::~WaitingThread() {
  if (!handoff_) return;
  // No task will come: the place goes back now, not when the thread has ended.
  handoff_->give_back_place();
  handoff_->hand(nullptr);
}

void AsyncRuntime::WaitingThread::run(std::function<void()> task) {
  if (!handoff_) return;
  handoff_->hand(std::move(task));
  handoff_.reset();
}

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking, std::size_t max_waiting)
    : impl_(std::make_unique<Impl>(blocking, max_waiting)) {
  Impl& impl = *impl_;
  impl.guard.emplace(asio::make_work_guard(impl.io));
  impl.blocking_guard.emplace(asio::make_work_guard(impl.blocking));
  // Each runs `context` until it is let go; why the system would not make one, else empty.
  const auto add_thread = [](std::vector<std::thread>& threads, asio::io_context& context) -> std::string {
    if (fault::hit(kFaultStartThread)) return thread_refusal_cause(EAGAIN);
    try {
      threads.emplace_back([&context] { context.run(); });
    } catch (const std::system_error& e) {
      return thread_refusal_cause(e.code().value());
    } catch (const std::bad_alloc&) {
      return std::string(kOutOfMemory);
    }
    return {};
  };
  std::string failed;
  try {
    for (std::size_t i = 0; i < workers && failed.empty(); ++i) failed = add_thread(impl.workers, impl.io);
    for (std::size_t i = 0; i < blocking && failed.empty(); ++i) {
      failed = add_thread(impl.blocking_threads, impl.blocking);
    }
  } catch (...) {
    // No memory even for the text of why: the threads made are let go before the
    // runtime is, since a thread whose handle goes while it runs ends the program.
    impl.stop_threads();
    throw;
  }
  if (!failed.empty()) {
    // The system would not make a thread (a process limit, a sandbox, no memory): the
    // runtime stays without threads and refuses work; start-up ends the program with why.
    impl.stopped = true;
    impl.stop_threads();
    impl.start_failure = std::string(kThreadCannotBeMade) + failed;
  }
}

const std::string& AsyncRuntime::start_failure() const { return impl_->start_failure; }

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) { asio::post(impl_->io, impl_->tracked(std::move(task))); }

void AsyncRuntime::spawn_blocking(std::function<void()> work) {
  asio::post(impl_->blocking, impl_->tracked(std::move(work)));
}

std::expected<AsyncRuntime::WaitingThread, WaitingRefusal> AsyncRuntime::start_waiting() {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.mutex);
  for (;;) {
    if (impl.stopped) return std::unexpected(WaitingRefusal::Stopped);
    impl.join_ended();
    if (impl.places >= impl.max_waiting) return std::unexpected(WaitingRefusal::Full);
    // Beyond the threads that hold places, those still ending after their answers are
    // few and brief; should more than the margin be ending at once, this task waits
    // for one of them rather than adding a thread.
    if (impl.waiting.size() < impl.max_waiting + kAnsweringThreadsMargin) break;
    impl.thread_ended.wait(lock);
  }
  if (fault::hit(kFaultWaitingThread)) return std::unexpected(WaitingRefusal::NoThread);
  auto handoff = std::make_shared<WaitingThread::Handoff>(impl);
  const std::uint64_t number = impl.next_waiting;
  try {
    // Started under the lock, so the thread is on the list before it can end.
    impl.waiting.emplace(number, std::thread([&impl, number, handoff] {
      if (auto task = handoff->take()) {
        Impl::run_reporting(task);
        // What the task holds (a responder, its arguments) is let go before the task
        // counts as ended, so nothing of it outlives wait_idle.
        task = nullptr;
      }
      std::lock_guard ending(impl.mutex);
      // A task that ended without giving its place back (none ran, or it never
      // answered) gives it back here.
      impl.release_place(*handoff);
      impl.ended.push_back(number);
      --impl.running;
      impl.idle.notify_all();
      impl.thread_ended.notify_all();
    }));
  } catch (const std::system_error&) {
    return std::unexpected(WaitingRefusal::NoThread);
  }
  ++impl.next_waiting;
  ++impl.places;
  ++impl.running;
  return WaitingThread(std::move(handoff));
}

std::expected<void, WaitingRefusal> AsyncRuntime::spawn_waiting(std::function<void()> task) {
  auto thread = start_waiting();
  if (!thread) return std::unexpected(thread.error());
  thread->run(std::move(task));
  return {};
}

std::size_t AsyncRuntime::max_waiting() const { return impl_->max_waiting; }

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
  impl_->thread_ended.notify_all();
  wait_idle();
  impl_->stop_threads();
  std::lock_guard lock(impl_->mutex);
  impl_->join_ended();
}

}  // namespace tarvend::app
