#pragma once
// The shared async runtime: worker threads for tasks and timers, a separate pool for
// short blocking work (database scans, audit delivery), and waiting tasks.
//
// A waiting task is one that may wait for a long time on something outside the
// program: a provider's answer, the user in a native dialog, a program it started
// (an opener whose viewer runs until its document is closed). Each runs on a thread of
// its own, started when it is spawned and joined when it ends, so however many of
// them wait, none holds a thread that another command needs and none waits for a free
// thread before it starts. Their number is bounded: every waiting task holds a thread
// and, while it talks to a provider, a few descriptors, and without a bound enough of
// them would take the descriptors the database and file commands need. A task over
// the bound, or one whose thread cannot be made, is refused at once; it never falls
// back onto the blocking pool, which must stay free for its own short work.
//
// A task holds its place among the bounded ones until its answer is ready: it gives
// the place back before it writes the answer, so a client that sends a new request as
// soon as an answer arrives finds the place free, never still taken by a thread that
// is ending. Such a thread holds nothing of its work any more (its provider connection
// is closed, its dialog gone), only itself while it writes the answer and ends; those
// threads are bounded apart, by a small margin above the places, and a task that would
// go beyond it waits for one of them to end instead of being refused.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace tarvend::app {

// The most waiting tasks (provider calls, dialogs and opened files together) that run
// at once. A page never has this many outstanding; it keeps a whole burst well inside
// the usual desktop limit of 1,024 open files.
inline constexpr std::size_t kMaxWaitingTasks = 64;
// How many threads beyond the places may be ending at once, their places given back
// and their answers being written.
inline constexpr std::size_t kAnsweringThreadsMargin = 16;

// Why a start that could not make one of its threads ends: "a thread cannot be made:
// CAUSE", CAUSE the system's text ("Resource temporarily unavailable"), or kOutOfMemory
// where there was no memory for the thread (thread_refusal_cause).
inline constexpr std::string_view kThreadCannotBeMade = "a thread cannot be made: ";
// A lack of memory in the words SQLite uses for its own.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// Why the system refused a thread made with `attributes` (nullptr: the defaults) with
// `error`: the system's text, or kOutOfMemory where that thread's stack and its guard
// cannot be mapped now. The system says "Resource temporarily unavailable" for a
// process limit and for a stack that finds no memory (an address-space limit, memory
// committed to the end) alike; only the second is a lack of memory.
std::string thread_refusal_cause(int error, const pthread_attr_t* attributes = nullptr);
// The making of each thread the start makes: the runtime's workers and blocking threads,
// then the start's own. A failure armed here is one the system will not make
// ("Resource temporarily unavailable").
inline constexpr const char* kFaultStartThread = "app.start.thread";

// Why a waiting task was not started.
enum class WaitingRefusal {
  Full,      // kMaxWaitingTasks (or the runtime's own bound) already wait
  NoThread,  // the system would not make a thread for it
  Stopped,   // the runtime has shut down
};

// One sentence for the page: why the request was not started and that it may be
// sent again.
std::string waiting_refusal_text(WaitingRefusal refusal, std::size_t bound = kMaxWaitingTasks);

class AsyncRuntime {
 public:
  // Where the system will not make all the threads, the runtime is made without any and
  // refuses work: start_failure says why.
  explicit AsyncRuntime(std::size_t workers = 4, std::size_t blocking = 8,
                        std::size_t max_waiting = kMaxWaitingTasks);
  ~AsyncRuntime();
  // kThreadCannotBeMade and the cause where the threads could not be made; empty otherwise.
  const std::string& start_failure() const;
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);

  // A waiting task's thread, started before its work is known: a request that must
  // register itself as it arrives (a stream the page may cancel at once) takes its
  // thread first, so that once registered it can no longer be refused. The thread
  // waits for `run`; dropped without it, it gives back its place at once and ends
  // having run nothing.
  class WaitingThread {
   public:
    struct Handoff;
    // The task's place among the bounded ones, given back once: by `give_back`, which
    // the task calls when its answer is ready and before it writes it, or else when the
    // task ends. A later call does nothing.
    class Place {
     public:
      explicit Place(std::shared_ptr<Handoff> handoff) : handoff_(std::move(handoff)) {}
      void give_back() const;

     private:
      std::shared_ptr<Handoff> handoff_;
    };

    explicit WaitingThread(std::shared_ptr<Handoff> handoff) : handoff_(std::move(handoff)) {}
    WaitingThread(WaitingThread&&) noexcept = default;
    WaitingThread& operator=(WaitingThread&&) = delete;
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;
    ~WaitingThread();
    // Hands the thread its task; once only.
    void run(std::function<void()> task);
    // The place this thread's task holds; before `run`.
    Place place() const { return Place(handoff_); }

   private:
    std::shared_ptr<Handoff> handoff_;
  };

  // A thread for one waiting task, or why none was started. While the places are all
  // taken it refuses at once; with a place free but kAnsweringThreadsMargin threads
  // still ending beyond the places, it waits for one of them to end.
  std::expected<WaitingThread, WaitingRefusal> start_waiting();
  // Starts `task` on a thread of its own now; on a refusal `task` never runs.
  std::expected<void, WaitingRefusal> spawn_waiting(std::function<void()> task);
  // The bound on waiting tasks this runtime keeps.
  std::size_t max_waiting() const;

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
