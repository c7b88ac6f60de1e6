#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>

#include "common/fault_point.hpp"

extern char** environ;

namespace tarvend::platform {

namespace {

// The open-files limit this process was started with, kept when the soft limit was
// raised; the programs it starts get it back. Set once at the start, before other
// threads run.
std::optional<rlimit>& started_open_files_limit() {
  static std::optional<rlimit> limit;
  return limit;
}

// The open-files limit a started program gets: the soft limit this process was started
// with (never above the hard limit as it stands now); none when it was never raised.
std::optional<rlimit> open_files_limit_for_programs() {
  const auto& started = started_open_files_limit();
  rlimit now{};
  if (!started || ::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
  return rlimit{std::min(started->rlim_cur, now.rlim_max), now.rlim_max};
}

// Where the program may lie: the name itself when it holds a "/", else the name in
// each folder of PATH in turn, as the C library's own search goes.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(folders.find(':', begin), folders.size());
    const std::string_view folder = folders.substr(begin, end - begin);
    out.push_back(folder.empty() ? name : std::string(folder) + "/" + name);
    if (end == folders.size()) break;
    begin = end + 1;
  }
  return out;
}

// Armed by tests, each with `fail`: a start finds no close_range (as on kernels before
// 5.11), or no /proc, and shuts the inherited descriptors the next way.
constexpr std::string_view kFaultCloseRange = "platform.process.close_range";
constexpr std::string_view kFaultProcFolder = "platform.process.proc_fd";

// The steps of a new process before it becomes the program. It shares this process's
// memory (see start): its steps write nothing of this process's but the plan's `error`,
// and run uninstrumented, so that the address sanitizer's bookkeeping (the shadow of
// the stack they run on, a report before a call that never returns) stays out of it.
#define TARVEND_CHILD_STEP __attribute__((no_sanitize_address))

// A signal's default disposition, with no flags and nothing blocked meanwhile.
struct sigaction default_disposition() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  return fallback;
}

// Everything the new process needs, made before it starts: it runs beside this
// process's other threads, in their memory, and may call only what is safe in a
// signal handler.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<std::string> candidates;
  std::vector<const char*> paths;
  char** environment = nullptr;
  std::optional<rlimit> open_files;
  struct sigaction fallback = default_disposition();
  bool discard_output = false;
  bool close_range = true;  // close_range may be tried
  bool proc_folder = true;  // /proc/self/fd may be read
  int descriptor_limit = 0;  // every descriptor of this process lies below it
  // Written by the new process when it could not become the program: the system's
  // error. This process reads it once the new one has become the program or ended.
  int error = 0;
};

// One entry as the getdents64 system call writes it.
struct KernelDirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Marks each descriptor that /proc/self/fd lists above the standard streams
// close-on-exec; false when the folder cannot be read. The raw system call, since
// opendir allocates, which the new process may not do.
TARVEND_CHILD_STEP bool mark_listed_descriptors() {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(KernelDirectoryEntry) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got <= 0) {
      ::close(folder);
      return got == 0;
    }
    for (long at = 0; at < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + offsetof(KernelDirectoryEntry, length), sizeof length);
      const char* name = buffer + at + offsetof(KernelDirectoryEntry, name);
      at += length;
      int fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0' && number; ++c) {
        number = *c >= '0' && *c <= '9' && fd <= (INT_MAX - 9) / 10;
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd > STDERR_FILENO && fd != folder) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
}

// Marks every descriptor above the standard streams close-on-exec, so that the program
// gets none of this process's (provider connections, database files, the bus). Each
// way is safe in the new process: close_range (Linux 5.11), else the list in /proc,
// else every number below the limit. The new process has a table of descriptors of its
// own: this process's stay as they are.
TARVEND_CHILD_STEP void shut_inherited_descriptors(const ChildPlan& plan) {
  if (plan.close_range && ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (plan.proc_folder && mark_listed_descriptors()) return;
  for (int fd = STDERR_FILENO + 1; fd < plan.descriptor_limit; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Puts /dev/null on `target`; false (errno set) when it cannot be opened. The stream is
// let go first, so the open takes its number (the lowest free one): it needs no free
// place above the streams, however many descriptors the new process still holds.
TARVEND_CHILD_STEP bool null_on(int target, int flags) {
  (void)::close(target);
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  const bool placed = ::dup2(fd, target) >= 0;
  ::close(fd);
  return placed;
}

// Signals a started program expects at their default disposition, whatever this
// process does with them (the event loop, the sanitizer runtime, tarvend-invoke's
// ignored SIGPIPE and SIGXFSZ).
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

// The new process's end when it could not become the program: `error` for the parent.
[[noreturn]] TARVEND_CHILD_STEP void give_up(ChildPlan& plan, int error) {
  plan.error = error;
  ::_exit(127);
}

// The new process before exec. It keeps only the standard streams, /dev/null for input
// (and output when that is discarded), gets back the open-files limit this process was
// started with, no blocked signals, and the default disposition of the signals above
// and of every signal this process handles; then it becomes the program. When it
// cannot, the system's error goes to the plan and it ends. Its limits, descriptors and
// signal dispositions are its own: none of this process's change.
[[noreturn]] TARVEND_CHILD_STEP void become_program(ChildPlan& plan) {
  shut_inherited_descriptors(plan);
  // Until exec the new process holds every descriptor of this one: /dev/null is put in
  // place before the limit comes down below their numbers.
  if (!null_on(STDIN_FILENO, O_RDONLY)) give_up(plan, errno);
  if (plan.discard_output && (!null_on(STDOUT_FILENO, O_WRONLY) || !null_on(STDERR_FILENO, O_WRONLY))) {
    give_up(plan, errno);
  }
  if (plan.open_files) (void)::setrlimit(RLIMIT_NOFILE, &*plan.open_files);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled) (void)::sigaction(sig, &plan.fallback, nullptr);
  }
  for (const int sig : kDefaultedSignals) (void)::sigaction(sig, &plan.fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The search's answer: permission refused anywhere, else the last error.
  int error = ENOENT;
  bool refused = false;
  for (const char* path : plan.paths) {
    ::execve(path, plan.argv.data(), plan.environment);
    error = errno;
    if (error == EACCES) {
      refused = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      break;
    }
  }
  give_up(plan, refused ? EACCES : error);
}

TARVEND_CHILD_STEP int child_main(void* plan) { become_program(*static_cast<ChildPlan*>(plan)); }

// The new process's stack. Its steps need a few KB (the list of descriptors is read
// 4 KB at a time); the rest is room for the C library's calls.
constexpr std::size_t kChildStackBytes = 32 * 1024;
// What the starting thread needs below the new process's stack while it starts it and
// reads the outcome (the clone call, the signal mask, the error's text).
constexpr std::size_t kStartingCallsBytes = 16 * 1024;

// The lowest address this thread's stack may reach (0 when the system cannot tell), as
// the C library knows it: the bottom of a thread's stack, or for the main thread the
// top of its stack less the stack size limit. Looked up once per thread.
std::uintptr_t stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return std::uintptr_t{0};
    void* bottom = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attributes, &bottom, &size) == 0;
    ::pthread_attr_destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(bottom) : std::uintptr_t{0};
  }();
  return floor;
}

// Whether the calling thread's stack has room below the caller's frame for the new
// process's stack and the calls that start it. A thread's stack follows the stack size
// limit the program was started under (ulimit -s), which may leave far less than that.
[[gnu::noinline]] bool room_on_this_stack() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t floor = stack_floor();
  return floor != 0 && here > floor && here - floor >= kChildStackBytes + kStartingCallsBytes;
}

// Creates the new process on the stack that ends at `stack_top`; it runs `plan` and
// shares this process's memory until it has become the program or given up. Only the
// calling thread waits meanwhile.
Result<pid_t> clone_child(ChildPlan& plan, char* stack_top) {
  // No signal reaches the new process before it has reset the handlers it inherits.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(&child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(std::strerror(clone_error));
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(std::strerror(plan.error));
  }
  return pid;
}

// The new process on a stack taken from this frame. No memory is mapped or unmapped for
// it: each such change holds up the other threads' use of this process's memory, and
// an unmapping interrupts every processor that runs one of them.
[[gnu::noinline]] Result<pid_t> clone_child_on_this_stack(ChildPlan& plan) {
  alignas(64) char stack[kChildStackBytes];
  return clone_child(plan, stack + sizeof stack);
}

// The new process on a stack mapped for it, with a page below that faults should it
// ever run over; for a thread whose own stack is short.
Result<pid_t> clone_child_on_mapped_stack(ChildPlan& plan) {
  const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = guard + kChildStackBytes;
  void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) return fail(std::strerror(errno));
  (void)::mprotect(area, guard, PROT_NONE);
  auto started = clone_child(plan, static_cast<char*>(area) + size);
  ::munmap(area, size);
  return started;
}

// Starts the program as a new process that shares this one's memory until it becomes
// the program, as the C library's own spawn does (CLONE_VM | CLONE_VFORK): nothing of
// this process is copied, so a start costs the same however large this process is,
// and the other threads go on meanwhile; only the calling thread waits, until the new
// process has become the program or given up. It runs the same on any thread, however
// small the stack size limit.
Result<pid_t> start(const std::vector<std::string>& argv, bool discard_output) {
  if (argv.empty() || argv.front().empty()) return fail("no program to start");
  ChildPlan plan;
  plan.argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return fail("an argument contains a NUL byte");
    plan.argv.push_back(const_cast<char*>(arg.c_str()));
  }
  plan.argv.push_back(nullptr);
  plan.candidates = program_candidates(argv.front());
  for (const auto& candidate : plan.candidates) plan.paths.push_back(candidate.c_str());
  plan.environment = environ;
  plan.open_files = open_files_limit_for_programs();
  plan.discard_output = discard_output;
  plan.close_range = !fault::hit(kFaultCloseRange);
  plan.proc_folder = !fault::hit(kFaultProcFolder);
  rlimit descriptors{};
  plan.descriptor_limit = ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0
                              ? static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, INT_MAX))
                              : INT_MAX;
  return room_on_this_stack() ? clone_child_on_this_stack(plan) : clone_child_on_mapped_stack(plan);
}

std::optional<int> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// The one thread that reaps every program started to run on, each as soon as it ends,
// so no thread is held per running program. It waits on a pidfd for at most
// kWatchedRunningPrograms of them and looks at the others every so often (as it does
// at a child it can open no pidfd for), and hands a pidfd to the oldest of those as
// soon as one is free: however many run, they hold no more of the process's
// descriptors than that, and the database and the files keep theirs. A child with a
// pidfd is waited for through it: should anything else ever reap it first and its id
// go to another process, that one is never waited for in its place. The others are
// waited for by id, never any child: GLib and spawn_and_wait wait for theirs. The
// thread is made before the first start and a child's place in its list before each
// start, so once a program has started nothing is left that could fail, whatever the
// limits on processes, threads or descriptors: it is answered as started, and reaped.
class Reaper {
 public:
  // A child's place, made before it starts and handed over once it runs.
  using Place = std::list<pid_t>;

  // The process's reaper, made on first use and kept for the process's life; the
  // system's error when it cannot be made (nothing is started then).
  static Result<Reaper*> instance() {
    static std::mutex mutex;
    static Reaper* made = nullptr;
    std::lock_guard lock(mutex);
    if (made != nullptr) return made;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(std::strerror(errno));
    auto* reaper = new Reaper(wake);
    // Signals are for the threads that handle them; the reaper takes none.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread{};
    const int error = ::pthread_create(&thread, nullptr, &Reaper::main, reaper);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
      ::close(wake);
      delete reaper;
      return fail(std::strerror(error));
    }
    ::pthread_detach(thread);
    made = reaper;
    return made;
  }

  static Place place() { return Place(1); }

  void adopt(Place place, pid_t pid) noexcept {
    place.front() = pid;
    {
      std::lock_guard lock(mutex_);
      arrived_.splice(arrived_.end(), place);
    }
    (void)::eventfd_write(wake_, 1);
  }

 private:
  // How often a child without a pidfd is looked at.
  static constexpr int kUnwatchedCheckMs = 100;

  explicit Reaper(int wake) : wake_(wake) {
    // Made whole here, so the thread never needs memory for a watched child.
    watched_.reserve(kWatchedRunningPrograms + 1);
    watched_ids_.reserve(kWatchedRunningPrograms + 1);
    watched_.push_back({wake_, POLLIN, 0});
    watched_ids_.push_back(0);
  }

  static void* main(void* self) {
    static_cast<Reaper*>(self)->run();
    return nullptr;
  }

  // Whether `pid` has ended and is reaped now (or was reaped by someone else).
  static bool reaped(pid_t pid) {
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    return got != 0;
  }

  // Whether the child behind `pidfd` has ended and is reaped now, or is no child of
  // this process any more (someone else reaped it).
  static bool reaped_through(int pidfd, pid_t pid) {
    siginfo_t info{};
    int got = 0;
    do {
      got = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (got < 0 && errno == EINTR);
    // Linux 5.3 opens pidfds but cannot wait on one.
    if (got < 0 && errno == EINVAL) return reaped(pid);
    return got < 0 || info.si_pid != 0;
  }

  // Gives the oldest children without a pidfd one each while fewer than the bound are
  // watched and the system opens them.
  void watch_unwatched() {
    while (pidfds_ && watched_.size() <= kWatchedRunningPrograms && !unwatched_.empty()) {
      const pid_t pid = unwatched_.front();
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) {
        // A kernel without pidfds never has one; a full table may have one later.
        if (errno == ENOSYS) pidfds_ = false;
        return;
      }
      watched_.push_back({pidfd, POLLIN, 0});
      watched_ids_.push_back(pid);
      unwatched_.pop_front();
    }
  }

  [[noreturn]] void run() {
    for (;;) {
      const int ready = ::poll(watched_.data(), watched_.size(), unwatched_.empty() ? -1 : kUnwatchedCheckMs);
      const bool failed = ready < 0 && errno != EINTR;
      if (failed) {
        // No wait at all (no memory for it): look at every child after a pause.
        ::poll(nullptr, 0, kUnwatchedCheckMs);
      }
      if (failed || (watched_[0].revents & POLLIN) != 0) {
        eventfd_t count = 0;
        (void)::eventfd_read(wake_, &count);
        std::lock_guard lock(mutex_);
        unwatched_.splice(unwatched_.end(), arrived_);
      }
      for (std::size_t i = watched_ids_.size() - 1; i > 0; --i) {
        if ((watched_[i].revents == 0 && !failed) || !reaped_through(watched_[i].fd, watched_ids_[i])) continue;
        ::close(watched_[i].fd);
        watched_[i] = watched_.back();
        watched_ids_[i] = watched_ids_.back();
        watched_.pop_back();
        watched_ids_.pop_back();
      }
      unwatched_.remove_if(&Reaper::reaped);
      watch_unwatched();
      for (auto& entry : watched_) entry.revents = 0;
    }
  }

  int wake_;
  std::mutex mutex_;
  Place arrived_;
  // The reaper thread's own: the wake-up first, then one pidfd per watched child,
  // beside its id; the children without one, oldest first.
  std::vector<pollfd> watched_;
  std::vector<pid_t> watched_ids_;
  Place unwatched_;
  bool pidfds_ = true;  // false once the kernel is known to have none
};

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto reaper = Reaper::instance();
  if (!reaper) return fail(reaper.error());
  auto place = Reaper::place();
  auto pid = start(argv, false);
  if (!pid) return fail(pid.error());
  (*reaper)->adopt(std::move(place), *pid);
  return {};
}

Result<std::optional<int>> spawn_and_wait(const std::vector<std::string>& argv) {
  auto pid = start(argv, true);
  if (!pid) return fail(pid.error());
  return wait_for(*pid);
}

void keep_exit_statuses_of_started_programs() {
  const struct sigaction fallback = default_disposition();
  (void)::sigaction(SIGCHLD, &fallback, nullptr);
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit started = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) started_open_files_limit() = started;
}

}  // namespace tarvend::platform
