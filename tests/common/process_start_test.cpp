// What a judge can tell of a file's maker: a number is read only in the pid namespace
// it belongs to, told from a later process of that number by its start, and never
// taken for gone where its namespace cannot be seen. Judged from this process's own
// namespace and from one below it (as a container's program judges), of makers of both.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process_start.hpp"
#include "file_holder.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

// A maker written through a pipe and read back: "PID NAMESPACE START BOOT".
bool send(int fd, const ProcessMaker& maker) {
  const std::string text = std::to_string(maker.pid) + " " + std::to_string(maker.pid_namespace) + " " +
                           std::to_string(maker.start_ns) + " " + maker.boot + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<ProcessMaker> receive(int fd) {
  char buffer[256] = {};
  std::size_t filled = 0;
  while (filled + 1 < sizeof buffer) {
    const ssize_t n = test::read_within(fd, buffer + filled, 1, "the child's maker");
    if (n <= 0) return std::nullopt;
    if (buffer[filled++] == '\n') break;
  }
  ProcessMaker maker;
  long long pid = 0;
  unsigned long long pid_namespace = 0;
  long long start = 0;
  char boot[64] = {};
  if (std::sscanf(buffer, "%lld %llu %lld %63s", &pid, &pid_namespace, &start, boot) != 4) return std::nullopt;
  maker.pid = static_cast<pid_t>(pid);
  maker.pid_namespace = pid_namespace;
  maker.start_ns = start;
  maker.boot = boot;
  return maker;
}

// Why this machine cannot give the test a pid namespace below its own, or nothing.
std::optional<std::string> cannot_make_namespaces() {
  if (::geteuid() != 0) return "only root can make a pid namespace and mount /proc for it";
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  (void)test::reap_within(child, "the probe", &status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "this machine refuses a pid namespace of its own";
  return std::nullopt;
}

// Runs `work` as process 1 of a pid namespace of its own, below this process's, with a
// /proc of that namespace where `own_proc` (as `unshare --mount-proc` gives a
// container); it sends what it has to say through the pipe end it is given, and ends
// when `release` is readable (its namespace with it). Its pid, or -1.
class Contained {
 public:
  Contained(bool own_proc, const std::function<void(int out)>& work) {
    int out[2];
    if (::pipe(out) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      ::close(release_[1]);
      if (::unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) std::_Exit(2);
      const pid_t first = ::fork();
      if (first == 0) {
        if (own_proc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
          std::_Exit(3);
        }
        work(out[1]);
        char ignored = 0;
        (void)!::read(release_[0], &ignored, 1);
        std::_Exit(0);
      }
      int status = 0;
      while (first > 0 && ::waitpid(first, &status, 0) < 0) {
      }
      std::_Exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    ::close(out[1]);
    ::close(release_[0]);
    from_ = out[0];
  }
  ~Contained() { end(); }
  Contained(const Contained&) = delete;
  Contained& operator=(const Contained&) = delete;

  int from() const { return from_; }
  // Lets it end, and waits for it and its namespace; its exit status.
  int end() {
    if (pid_ <= 0) return -1;
    (void)!::write(release_[1], "x", 1);
    ::close(release_[1]);
    ::close(from_);
    int status = 0;
    (void)test::reap_within(pid_, "the contained process", &status);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  int from_ = -1;
};

}  // namespace

// In its own namespace a maker is its number with its start: this process runs; an
// ended one, a live process of that number that started at another time, and any of
// another boot are gone. One that did not name itself in full tells nothing.
TEST(ProcessMaker, InItsOwnNamespaceAMakerIsItsNumberWithItsStart) {
  const ProcessMaker own = this_process_maker();
  ASSERT_TRUE(own.complete()) << maker_text(own);
  EXPECT_EQ(own.pid, ::getpid());
  EXPECT_EQ(judge_maker(own), MakerState::Runs);
  auto shortened = own;
  shortened.boot.resize(kShortBootDigits);  // as a name carries it
  EXPECT_EQ(judge_maker(shortened), MakerState::Runs);

  auto ended = own;
  ended.pid = test::ended_process_id();
  EXPECT_EQ(judge_maker(ended), MakerState::Gone);
  const test::FileHolder later([] { return true; });  // its number, another start
  ASSERT_TRUE(later.ready());
  ASSERT_GT(own.start_ns, 1'000'000'000);
  auto reused = own;
  reused.pid = later.pid();
  reused.start_ns -= 1'000'000'000;
  EXPECT_EQ(judge_maker(reused), MakerState::Gone);
  auto earlier_boot = own;
  earlier_boot.boot = own.boot == "00000000" ? "11111111" : "00000000";
  EXPECT_EQ(judge_maker(earlier_boot), MakerState::OtherBoot);

  auto no_namespace = own;
  no_namespace.pid_namespace = 0;
  EXPECT_EQ(judge_maker(no_namespace), MakerState::Unseen);
  auto no_start = own;
  no_start.start_ns = -1;
  EXPECT_EQ(judge_maker(no_start), MakerState::Unseen);
  auto no_boot = ended;
  no_boot.boot.clear();
  EXPECT_EQ(judge_maker(no_boot), MakerState::Unseen);
}

// A maker of a namespace below this one is told through /proc: it runs while it does,
// whatever /proc its namespace has; another number or start of that namespace is gone;
// and once every process of that namespace has ended (the container is gone), so is it.
TEST(ProcessMaker, AMakerOfANamespaceBelowIsToldThroughProcAndGoneWithItsNamespace) {
  if (const auto why = cannot_make_namespaces()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  for (const bool own_proc : {false, true}) {
    SCOPED_TRACE(own_proc ? "its own /proc" : "the host's /proc");
    std::optional<ProcessMaker> maker;
    {
      Contained first(own_proc, [](int out) { (void)send(out, this_process_maker()); });
      maker = receive(first.from());
      ASSERT_TRUE(maker && maker->complete());
      EXPECT_EQ(maker->pid, 1);
      EXPECT_NE(maker->pid_namespace, this_process_maker().pid_namespace);
      EXPECT_EQ(judge_maker(*maker), MakerState::Runs);
      auto later = *maker;
      later.start_ns += 10'000'000'000;
      EXPECT_EQ(judge_maker(later), MakerState::Gone);
      auto other = *maker;
      other.pid = 2;
      EXPECT_EQ(judge_maker(other), MakerState::Gone);
      EXPECT_EQ(first.end(), 0);
    }
    if (this_process_maker().pid_namespace != 0xEFFFFFFCu) {
      TARVEND_SKIP_UNLESS_EVERY_ROAD("the tests run below the machine's first pid namespace");
    }
    EXPECT_EQ(judge_maker(*maker), MakerState::Gone);
  }
}

namespace {

// How a child of the test ends, or seems to: a zombie has exited and waits to be reaped;
// a process whose first thread ended (pthread_exit) while another runs shows the same
// state, and holds what it opened while that other thread runs.
struct Ending {
  std::string label;
  bool ended;
};

const std::vector<Ending>& endings() {
  static const std::vector<Ending> all = {{"a zombie", true},
                                          {"a process whose first thread ended while another runs", false}};
  return all;
}

// The state letter /proc/self/stat shows: that of the process's first thread.
char own_state() {
  char line[512] = {};
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return '?';
  const std::size_t n = std::fread(line, 1, sizeof line - 1, stat);
  std::fclose(stat);
  const char* named = std::strrchr(line, ')');
  return named != nullptr && named + 2 < line + n ? named[2] : '?';
}

// Forks a child that sends its maker through `out` and ends as `ending` says, then
// writes a "." there once it has: exited and not reaped, or its first thread ended with
// a second left running (until it is killed). The child's pid.
pid_t child_ending(const Ending& ending, int out) {
  const pid_t child = ::fork();
  if (child == 0) {
    (void)send(out, this_process_maker());
    if (ending.ended) std::_Exit(0);
    std::thread([out] {
      while (own_state() != 'Z') ::usleep(1000);
      (void)!::write(out, ".", 1);
      for (;;) ::pause();
    }).detach();
    // The first thread alone, as pthread_exit ends it, without unwinding the frames this
    // copy of the test holds.
    ::syscall(SYS_exit, 0);
    std::_Exit(3);  // never reached
  }
  if (child > 0 && ending.ended) {
    siginfo_t info {};
    (void)::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    (void)!::write(out, ".", 1);
  }
  return child;
}

// The maker a child of `child_ending` sent through `from`, once it has ended as it was to.
std::optional<ProcessMaker> once_ended(int from) {
  auto maker = receive(from);
  char told = 0;
  if (test::read_within(from, &told, 1, "the child's end") != 1 || told != '.') return std::nullopt;
  return maker;
}

}  // namespace

// A maker that has ended and waits for its parent to reap it (a zombie) holds no
// descriptor and no lock: it has ended, judged in its own namespace (where its number
// still answers a signal) and through the walk of /proc from the namespace above. One
// whose first thread ended while another runs shows the same state, and runs: its
// threads are counted.
TEST(ProcessMaker, AZombieHasEndedAndAProcessWithAThreadLeftRuns) {
  for (const auto& ending : endings()) {
    SCOPED_TRACE(ending.label);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = child_ending(ending, out[1]);
    ::close(out[1]);
    ASSERT_GT(child, 0);
    const auto maker = once_ended(out[0]);
    ::close(out[0]);
    ASSERT_TRUE(maker && maker->complete());
    EXPECT_EQ(maker->pid, child);
    EXPECT_EQ(::kill(child, 0), 0);  // its number still answers
    EXPECT_EQ(process_ended(child), ending.ended);
    EXPECT_EQ(judge_maker(*maker), ending.ended ? MakerState::Gone : MakerState::Runs);
    if (!ending.ended) ::kill(child, SIGKILL);
    (void)test::reap_within(child, ending.label);
  }

  if (const auto why = cannot_make_namespaces()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  for (const auto& ending : endings()) {
    SCOPED_TRACE(ending.label + ", process 2 of a namespace below");
    // Its process 1 leaves it as it is until the namespace ends.
    Contained contained(false, [&ending](int out) { (void)child_ending(ending, out); });
    const auto below = once_ended(contained.from());
    ASSERT_TRUE(below && below->complete());
    EXPECT_EQ(below->pid, 2);
    EXPECT_EQ(judge_maker(*below), ending.ended ? MakerState::Gone : MakerState::Runs);
    EXPECT_EQ(contained.end(), 0);
  }
}

// From a namespace below (a container's program with a /proc of its own), a maker of
// the namespace above cannot be seen: never taken for gone, alive or ended. One of its
// own namespace is judged there as anywhere.
TEST(ProcessMaker, FromANamespaceBelowAMakerAboveIsNeverTakenForGone) {
  if (const auto why = cannot_make_namespaces()) TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  const ProcessMaker host = this_process_maker();
  auto ended_host = host;
  ended_host.pid = test::ended_process_id();
  Contained contained(true, [&](int out) {
    auto ended = this_process_maker();
    ended.pid = test::ended_process_id();
    const std::string states = std::to_string(static_cast<int>(judge_maker(host))) +
                               std::to_string(static_cast<int>(judge_maker(ended_host))) +
                               std::to_string(static_cast<int>(judge_maker(this_process_maker()))) +
                               std::to_string(static_cast<int>(judge_maker(ended))) + "\n";
    (void)!::write(out, states.data(), states.size());
  });
  char states[5] = {};
  ASSERT_EQ(test::read_within(contained.from(), states, 5, "the contained judgements"), 5);
  const auto as_text = [](MakerState state) { return std::to_string(static_cast<int>(state)); };
  EXPECT_EQ(std::string(states, 4), as_text(MakerState::Unseen) + as_text(MakerState::Unseen) +
                                        as_text(MakerState::Runs) + as_text(MakerState::Gone));
  EXPECT_EQ(contained.end(), 0);
}

