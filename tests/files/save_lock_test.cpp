// The two save locks: the in-process lock serialises threads, the lock file
// serialises processes (and threads saving files that share it), a lock file whose
// maker is gone no longer blocks, whatever process it names, and
// the spellings of one long name that a case-insensitive file system takes as one
// file share one lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/description_lock.hpp"
#include "common/fault_point.hpp"
#include "common/process_start.hpp"
#include "files/codes.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"
#include "files/markdown_file_explicit.hpp"
#include "file_holder.hpp"
#include "file_system_limit.hpp"
#include "files_fixture.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::files;
namespace fs = std::filesystem;

namespace {

// The pauses of a wait that runs out, on a clock that moves by the pauses alone (the
// fixture's, which sleeps none of them).
constexpr int kPausesOfAWholeWait = kSaveLockWaitMs / kSaveLockRetryMs;

// What a save of this process writes into its lock file.
std::string own_lock() { return lock_file_content(this_process_maker()); }

class SaveLock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(temp.path());
    manuscript = dir / "Plan.md";
    test::write_file(manuscript, "x");
    lock = dir / ".Plan.md.morvik-manuscript-save.lock";
  }
  void set_age(const fs::path& path, int seconds_ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  test::TempDir temp;
  fs::path dir, manuscript, lock;
  test::FaultyOps ops;
};

}  // namespace

TEST_F(SaveLock, ProcessLockMakesASecondHolderWait) {
  auto first = acquire_explicit_process_save_lock(manuscript);
  ASSERT_TRUE(first);
  test::TempDir control;
  const fs::path waits = control.path() / "waits";
  fault::arm(kFaultProcessSaveLockWaits, fault::Action::Fail, 1, waits.string());
  std::atomic<bool> second_acquired = false;
  std::thread other([&] {
    // The same file named with extra slashes has the same explicit identity.
    auto second = acquire_explicit_process_save_lock(dir.native() + "//Plan.md");
    second_acquired = true;
  });
  // Until the second holder has found the lock held and waits for it, or has taken it.
  while (!fs::exists(waits) && !second_acquired.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fault::disarm_all();
  EXPECT_FALSE(second_acquired.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(second_acquired.load());
  // A different manuscript is never blocked.
  auto a = acquire_explicit_process_save_lock(manuscript);
  auto b = acquire_explicit_process_save_lock(dir / "Other.md");
  EXPECT_TRUE(a && b);
}

TEST_F(SaveLock, LockFileHoldsTheOwnerAndIsRemovedOnRelease) {
  EXPECT_EQ(explicit_save_lock_path(manuscript), lock);
  {
    auto held = acquire_explicit_save_lock(manuscript);
    ASSERT_TRUE(held) << held.error().code;
    EXPECT_EQ(held->path(), lock);
    EXPECT_EQ(test::read_file(lock), own_lock());
    EXPECT_EQ(lock_file_maker(test::read_file(lock)), (NamedMaker{this_process_maker(), true}));
  }
  EXPECT_FALSE(fs::exists(lock));
}

// A lock file is held by the open file description its maker made it through, from
// before its process id is in it until it is removed. One whose lock nobody holds was
// left by a maker that is gone (a kill; a power cut that brought it back), whatever
// process its number names by now: a live program's after a reboot, or this very
// process's, as every start of a container's entry point is process 1. The save takes
// it over without waiting, as it does one naming an ended process (below).
TEST_F(SaveLock, ALockFileNobodyHoldsIsTakenOverAtOnceWhateverProcessItNames) {
  const test::FileHolder unrelated([] { return true; });  // a live process of another program
  ASSERT_TRUE(unrelated.ready());
  const std::vector<std::pair<std::string, std::string>> named = {
      {"a live process of another program", std::to_string(unrelated.pid()) + "\n"},
      {"this process", std::to_string(::getpid()) + "\n"},
      {"this process, in full", own_lock()},
  };
  for (const auto& [label, content] : named) {
    SCOPED_TRACE(label);
    test::write_file(lock, content);
    test::FaultyOps counted;
    {
      auto held = acquire_explicit_save_lock(manuscript, counted);
      EXPECT_TRUE(held) << held.error().cause;
      EXPECT_EQ(counted.sleeps.load(), 0);
      EXPECT_EQ(test::read_file(lock), held ? own_lock() : content);
    }
    EXPECT_TRUE(test::hidden_entries(dir).empty());  // neither the lock nor its set-aside name
    fs::remove(lock);
  }
}

namespace {

// A child that holds the lock of the file at `path` as a live save holds its lock file.
std::function<bool()> locks(const fs::path& path) {
  return [path] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && lock_whole_file(fd) == 0;
  };
}

}  // namespace

// A lock file whose lock another holds is a live save's, whatever it names (its maker
// writes its name only once it holds the lock), an ended process named in full
// included: the save waits for it through every attempt, is refused, naming the lock
// file and its maker, and leaves it where it is, as it is.
TEST_F(SaveLock, ALockFileAnotherHoldsMakesTheSaveWaitAndBeRefused) {
  const pid_t ended = test::ended_process_id();
  struct Content {
    std::string label;
    std::function<std::string(pid_t holder)> of;
    std::string names;  // how the refusal names its maker
  };
  auto ended_in_full = this_process_maker();
  ended_in_full.pid = ended;
  const std::vector<Content> contents = {
      {"the holder", [](pid_t holder) { return std::to_string(holder) + "\n"; }, "process "},
      {"an ended process", [=](pid_t) { return std::to_string(ended) + "\n"; },
       "process " + std::to_string(ended) + " (named by its number alone, as older copies of the program write it)"},
      {"an ended process, in full", [=](pid_t) { return lock_file_content(ended_in_full); },
       maker_text(ended_in_full)},
      {"this process", [](pid_t) { return std::to_string(::getpid()) + "\n"; }, "process "},
      {"no process yet", [](pid_t) { return std::string(); }, "a save that has not named itself yet"},
  };
  for (const auto& [label, content_of, names] : contents) {
    SCOPED_TRACE("naming " + label);
    test::write_file(lock, "");
    const test::FileHolder holder(locks(lock));
    ASSERT_TRUE(holder.ready());
    const std::string content = content_of(holder.pid());
    test::write_file(lock, content);
    set_age(lock, 60);  // no longer new: only its lock keeps it
    test::FaultyOps counted;
    const auto refused = acquire_explicit_save_lock(manuscript, counted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, code::kAtomicWriteFailed);
    EXPECT_TRUE(refused.error().cause.starts_with("Its lock file " + lock.native() +
                                                  " is held by a save that still runs: " + names))
        << refused.error().cause;
    EXPECT_TRUE(refused.error().cause.ends_with(" Try again once that save has ended.")) << refused.error().cause;
    EXPECT_EQ(counted.sleeps.load(), kPausesOfAWholeWait);
    EXPECT_EQ(counted.renames.load(), 0);  // never moved, not even for a moment
    EXPECT_EQ(test::read_file(lock), content);
    EXPECT_EQ(test::hidden_entries(dir), std::vector<std::string>{lock.filename()});
  }
}

// A save of another process holds its lock file until it has removed it, or ends: a
// save meanwhile waits for it, and never moves it; once that process has ended (killed
// while it saves, its lock file left naming it), the next save takes over at once.
TEST_F(SaveLock, ASaveOfAnotherProcessHoldsItsLockFileUntilItEnds) {
  const fs::path path = manuscript;
  test::FileHolder other([path] {
    // Kept for the child's life: it ends as a killed save does, its lock file in place.
    auto* held = new auto(acquire_explicit_save_lock(path));
    return held->has_value();
  });
  ASSERT_TRUE(other.ready());
  const std::string owner = test::read_file(lock);
  const auto named = lock_file_maker(owner);
  ASSERT_TRUE(named && named->in_full) << owner;
  EXPECT_EQ(named->maker.pid, other.pid());
  EXPECT_EQ(named->maker.pid_namespace, this_process_maker().pid_namespace);
  test::FaultyOps waiting;
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, waiting).error().code, code::kAtomicWriteFailed);
  EXPECT_EQ(waiting.sleeps.load(), kPausesOfAWholeWait);
  EXPECT_EQ(waiting.renames.load(), 0);
  EXPECT_EQ(test::read_file(lock), owner);

  other.let_go();
  test::FaultyOps next;
  {
    auto held = acquire_explicit_save_lock(manuscript, next);
    EXPECT_TRUE(held) << held.error().code;
    EXPECT_EQ(next.sleeps.load(), 0);
  }
  EXPECT_TRUE(test::hidden_entries(dir).empty());
}

// A wait for a live save's lock file lasts about two seconds by the clock, however busy
// the machine. The save runs beside processes that spin on the same cores (at most two
// of them, three on each), with a smaller share of them than theirs (nice 10), as a
// desktop program beside a build: each of its pauses ends late there, and a wait counted
// in pauses lasted more than twice as long. It is refused once its two seconds have
// passed, and within three.
TEST_F(SaveLock, AWaitLastsAboutTwoSecondsByTheClockOnABusyMachine) {
  const fs::path path = manuscript;
  test::FileHolder other([path] {
    // Kept for the child's life.
    auto* held = new auto(acquire_explicit_save_lock(path));
    return held->has_value();
  });
  ASSERT_TRUE(other.ready());
  struct Said {
    bool refused;
    long long took_ms;
  };
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t saver = ::fork();
  if (saver == 0) {
    ::close(answer[0]);
    cpu_set_t allowed;
    cpu_set_t busy;
    CPU_ZERO(&busy);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::_Exit(1);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&busy) < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &busy);
    }
    if (::sched_setaffinity(0, sizeof busy, &busy) != 0) std::_Exit(1);
    // A wait first on a clock that moves by its pauses alone, none slept: what a save
    // reads once per process, and the memory this process first touches, are had before
    // the machine is busy; the wait measured is the save's own.
    test::FaultyOps warm;
    if (acquire_explicit_save_lock(path, warm)) std::_Exit(1);
    const pid_t parent = ::getpid();
    std::vector<pid_t> spinners;
    for (int i = 0; i < 3 * CPU_COUNT(&busy); ++i) {
      const pid_t spinner = ::fork();
      if (spinner == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(0);
        volatile unsigned spun = 0;
        for (;;) spun = spun + 1;
      }
      if (spinner > 0) spinners.push_back(spinner);
    }
    errno = 0;
    if (::nice(10) == -1 && errno != 0) std::_Exit(1);
    const auto started = std::chrono::steady_clock::now();
    const bool refused = !acquire_explicit_save_lock(path);
    const auto took = std::chrono::steady_clock::now() - started;
    for (const pid_t spinner : spinners) ::kill(spinner, SIGKILL);
    for (const pid_t spinner : spinners) ::waitpid(spinner, nullptr, 0);
    const Said said{refused, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()};
    std::_Exit(::write(answer[1], &said, sizeof said) == sizeof said ? 0 : 1);
  }
  ::close(answer[1]);
  Said said{};
  const auto got = test::read_within(answer[0], &said, sizeof said, "the save beside the spinners");
  ::close(answer[0]);
  EXPECT_EQ(test::reap_within(saver, "the save beside the spinners"), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof said));
  EXPECT_TRUE(said.refused);
  EXPECT_GE(said.took_ms, kSaveLockWaitMs);
  EXPECT_LT(said.took_ms, 3000) << "the wait took " << said.took_ms << " ms";
}

// A save killed while it holds its lock file, not reaped yet by its parent (a zombie),
// has ended: where only its maker tells (FUSE), its lock file is taken over at once.
TEST_F(SaveLock, ALockFileOfAZombieIsTakenOverAtOnce) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto* held = new auto(acquire_explicit_save_lock(manuscript));  // kept: it ends holding it
    ::_exit(held->has_value() ? 0 : 3);
  }
  siginfo_t ended {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(ended.si_status, 0);
  const auto named = lock_file_maker(test::read_file(lock));
  ASSERT_TRUE(named && named->in_full);
  ASSERT_EQ(named->maker.pid, child);
  test::FaultyOps judging;
  judging.locks_seen = false;
  {
    const auto held = acquire_explicit_save_lock(manuscript, judging);
    EXPECT_TRUE(held) << held.error().cause;
    EXPECT_EQ(judging.sleeps.load(), 0);
  }
  EXPECT_TRUE(test::hidden_entries(dir).empty());
  EXPECT_EQ(test::reap_within(child, "the zombie"), 0);
}

// Where a free lock proves nothing — the file system has no open-file-description
// locks, or a lock is not seen by every opener of the file (FUSE: two spellings of one
// name can be two inodes, and a save of the other spelling holds its lock through the
// other) — an older copy's lock file, which names a process id alone, is judged as that
// copy judges it, as far as this machine's processes tell: a live process's lock file is
// waited for, unless that process started after the file was
// written (another one under a repeated number); an ended one's is taken over, and so
// is one naming this process's own number that no save of this process holds (left by
// an earlier process of that number), never one a save of this process holds.
TEST_F(SaveLock, WhereAFreeLockProvesNothingTheProcessIdTells) {
  if (!tarvend::process_started_after(::getpid(), 0)) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine's /proc does not tell when a process started");
  }
  struct Road {
    std::string label;
    std::function<void(test::FaultyOps&)> set_up;
  };
  const std::vector<Road> roads = {
      {"no such locks (EINVAL)", [](test::FaultyOps& o) { o.fail_lock = EINVAL; }},
      {"no such locks (ENOLCK)", [](test::FaultyOps& o) { o.fail_lock = ENOLCK; }},
      {"no such locks (EOPNOTSUPP)", [](test::FaultyOps& o) { o.fail_lock = EOPNOTSUPP; }},
      {"locks not seen by every opener", [](test::FaultyOps& o) { o.locks_seen = false; }},
  };
  const test::FileHolder later([] { return true; });  // a live process that starts after the files' time
  ASSERT_TRUE(later.ready());
  struct Named {
    std::string label;
    pid_t pid;
    int age;  // seconds since the file was written
    bool taken_over;
  };
  const std::vector<Named> named = {
      {"a live process that started before the file", ::getppid(), 0, false},
      {"a live process that started after the file", later.pid(), 60, true},
      {"an ended process", test::ended_process_id(), 0, true},
      {"this process, no save of which holds it", ::getpid(), 0, true},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    test::FaultyOps judging;
    road.set_up(judging);
    for (const auto& [label, pid, age, taken_over] : named) {
      SCOPED_TRACE(label);
      test::write_file(lock, std::to_string(pid) + "\n");
      set_age(lock, age);
      judging.sleeps = 0;
      {
        auto held = acquire_explicit_save_lock(manuscript, judging);
        EXPECT_EQ(held.has_value(), taken_over);
        EXPECT_EQ(judging.sleeps.load(), taken_over ? 0 : kPausesOfAWholeWait);
        EXPECT_EQ(test::read_file(lock), taken_over ? own_lock() : std::to_string(pid) + "\n");
      }
      EXPECT_EQ(test::hidden_entries(dir), taken_over ? std::vector<std::string>{}
                                                      : std::vector<std::string>{lock.filename()});
      fs::remove(lock);
    }
    // A save of this process holds the file: a second save of this process waits for it.
    auto first = acquire_explicit_save_lock(manuscript, judging);
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_EQ(acquire_explicit_save_lock(manuscript, judging).error().code, code::kAtomicWriteFailed);
    EXPECT_EQ(test::read_file(lock), own_lock());
  }

  test::FaultyOps failing;
  failing.fail_lock = EIO;
  test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, failing).error().code, code::kAtomicWriteFailed);
  EXPECT_EQ(failing.sleeps.load(), kPausesOfAWholeWait);
  EXPECT_EQ(failing.renames.load(), 0);
  fs::remove(lock);
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, failing).error().code, code::kAtomicWriteFailed);
  EXPECT_TRUE(test::hidden_entries(dir).empty());
}

// Where the lock proves nothing either way — no open-file-description locks, a lock not
// seen by every opener (FUSE), or a FUSE server that answers held for a lock nobody
// holds — a lock file that names its maker in full is judged by that maker where its
// number belongs: one proven gone is taken over at once, whatever the lock answers; one
// that runs, or whose namespace cannot be seen from here, is waited for and the save
// refused, naming the lock file, its maker and what the user can do; the maker is judged
// once for the whole wait. One that names this very process is taken over unless a save
// of this process holds it; one that names nobody yet goes by its age.
TEST_F(SaveLock, WhereOnlyItsMakerTellsALockFileNamingItInFullIsJudgedByThatMaker) {
  struct Road {
    std::string label;
    std::function<void(test::FaultyOps&)> set_up;
    bool answered_held;
  };
  const std::vector<Road> roads = {
      {"no such locks (EINVAL)", [](test::FaultyOps& o) { o.fail_lock = EINVAL; }, false},
      {"locks not seen by every opener", [](test::FaultyOps& o) { o.locks_seen = false; }, false},
      {"a FUSE server answering held",
       [](test::FaultyOps& o) {
         o.locks_seen = false;
         o.answers_held = true;
       },
       true},
  };
  auto other = this_process_maker();
  other.pid = 4242;
  other.pid_namespace = 4026532451;
  const std::string path = "Its lock file " + lock.native() + " was made by " + maker_text(other);
  const std::string advice =
      "; on this file system (FUSE, or one without open-file-description locks) whether a lock is held cannot be "
      "asked, so only its maker's end frees it. Try again once that save has ended; if no copy of the program is "
      "saving this manuscript, on this machine or in any of its containers, remove the lock file.";
  // A maker of another boot: ended, where it ran on this machine; held across boots, a
  // live save of another machine on a server that carries locks between machines.
  const std::string held_elsewhere = "Its lock file " + lock.native() + " is held by a save that still runs: " +
                                     maker_text(other) + ". Try again once that save has ended.";
  struct Maker {
    MakerState state;
    std::string cause;  // empty: taken over
    std::string cause_where_held = cause;
  };
  const std::vector<Maker> makers = {
      {MakerState::Gone, ""},
      {MakerState::OtherBoot, "", held_elsewhere},
      {MakerState::Runs, path + ", which still runs" + advice},
      {MakerState::Unseen, path + ", which this program cannot tell from its own pid namespace (" +
                               std::to_string(this_process_maker().pid_namespace) + "): that save may still run" +
                               advice},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.label);
    for (const auto& maker : makers) {
      const MakerState state = maker.state;
      const std::string& cause = road.answered_held ? maker.cause_where_held : maker.cause;
      SCOPED_TRACE(static_cast<int>(state));
      test::FaultyOps judging;
      road.set_up(judging);
      std::vector<ProcessMaker> judged;
      judging.maker_state_of = [&judged, state](const ProcessMaker& maker) {
        judged.push_back(maker);
        return state;
      };
      test::write_file(lock, lock_file_content(other));
      {
        const auto held = acquire_explicit_save_lock(manuscript, judging);
        // Once for the whole wait, not at each attempt.
        EXPECT_EQ(judged, std::vector<ProcessMaker>{other});
        if (cause.empty()) {
          EXPECT_TRUE(held) << held.error().cause;
          EXPECT_EQ(judging.sleeps.load(), 0);
          EXPECT_EQ(test::read_file(lock), own_lock());
        } else {
          ASSERT_FALSE(held);
          EXPECT_EQ(held.error().cause, cause);
          EXPECT_EQ(judging.sleeps.load(), kPausesOfAWholeWait);
          EXPECT_EQ(judging.renames.load(), 0);
          EXPECT_EQ(test::read_file(lock), lock_file_content(other));
        }
      }
      EXPECT_EQ(test::hidden_entries(dir),
                cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{lock.filename()});
      fs::remove(lock);
    }

    // One that names nobody yet goes by its age, whatever the lock answers.
    test::FaultyOps judging;
    road.set_up(judging);
    test::write_file(lock, "");
    set_age(lock, 60);
    EXPECT_TRUE(acquire_explicit_save_lock(manuscript, judging));
    EXPECT_EQ(judging.sleeps.load(), 0);

    // This very process, no save of which holds the file (its removal failed once): taken
    // over; held by a save of this process: waited for.
    judging.maker_state_of = [](const ProcessMaker&) { return MakerState::Runs; };
    test::write_file(lock, own_lock());
    EXPECT_TRUE(acquire_explicit_save_lock(manuscript, judging));
    auto first = acquire_explicit_save_lock(manuscript, judging);
    ASSERT_TRUE(first) << first.error().cause;
    const auto second = acquire_explicit_save_lock(manuscript, judging);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().cause, "Its lock file " + lock.native() + " is held by another save of this program: " +
                                        maker_text(this_process_maker()) + ". Try again once that save has ended.");
  }
}

// A process that cannot read its own maker in full (no /proc: every sandbox's entry
// point is process 1 and can name nothing else) never takes a lock file naming that same
// empty maker for its own, for another such sandbox's live save may hold it: where only
// its maker tells, the save waits and is refused, saying that the maker could not read
// its own pid namespace (its process 1 is no process anyone can find: on the host, it
// is the init system), and leaves the file as it stands.
TEST_F(SaveLock, AMakerThisProcessCouldNotReadInFullIsNeverItsOwn) {
  const ProcessMaker unread{1, 0, "", -1};
  const std::string content = lock_file_content(unread);
  ASSERT_EQ(content, "1 pidns=0 boot=0 start=0\n");
  const std::vector<std::pair<std::string, std::function<void(test::FaultyOps&)>>> roads = {
      {"no such locks (EINVAL)", [](test::FaultyOps& o) { o.fail_lock = EINVAL; }},
      {"locks not seen by every opener", [](test::FaultyOps& o) { o.locks_seen = false; }},
  };
  for (const auto& [label, set_up] : roads) {
    SCOPED_TRACE(label);
    test::FaultyOps judging;
    set_up(judging);
    judging.own_maker = unread;
    judging.fixed_pid = 1;
    test::write_file(lock, content);
    const auto refused = acquire_explicit_save_lock(manuscript, judging);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().cause.starts_with(
        "Its lock file " + lock.native() +
        " was made by process 1, which could not read its own pid namespace, boot or start (no /proc where "
        "it ran), so no program can tell which process that is: that save may still run"))
        << refused.error().cause;
    EXPECT_EQ(judging.sleeps.load(), kPausesOfAWholeWait);
    EXPECT_EQ(judging.renames.load(), 0);
    EXPECT_EQ(test::read_file(lock), content);
    fs::remove(lock);
  }
}

// A lock file where only its maker tells is dated ahead (2100), so that an older copy of
// the program, which takes content it cannot read as a number for a lock that names
// nobody yet and goes by its age, waits for a live save's; where every opener sees its
// lock, an older copy waits for the lock, and the file keeps the time it was made. One
// that names nobody and bears that date lost what its maker wrote (a power cut): taken
// over at once. The date is read back: where the file's handle answered success and kept
// its time (a FUSE server), it is set once more through the file's path in /proc.
TEST_F(SaveLock, ALockFileOnlyItsMakerTellsIsDatedAheadForOlderCopies) {
  constexpr std::int64_t k2100 = 4'102'444'800;
  struct Road {
    std::string label;
    bool seen;
    bool handle_takes_the_date;
  };
  const std::vector<Road> roads = {
      {"seen by every opener", true, true},
      {"not seen by every opener", false, true},
      {"not seen by every opener, its handle keeping the file's time", false, false},
  };
  for (const auto& [label, seen, handle_takes_the_date] : roads) {
    SCOPED_TRACE(label);
    if (!handle_takes_the_date) fault::arm(kFaultLockDateUntaken, fault::Action::Fail);
    test::FaultyOps making;
    making.locks_seen = seen;
    auto held = acquire_explicit_save_lock(manuscript, making);
    const auto untaken = fault::hits(kFaultLockDateUntaken);
    fault::disarm_all();
    ASSERT_TRUE(held) << held.error().cause;
    EXPECT_EQ(untaken, handle_takes_the_date ? 0u : 1u);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    if (seen) {
      EXPECT_LT(st.st_mtime, k2100 - 365 * 24 * 3600);
    } else {
      EXPECT_EQ(st.st_mtime, k2100);
    }
  }
  test::write_file(lock, "");
  struct timespec times[2] = {{0, UTIME_OMIT}, {k2100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  test::FaultyOps judging;
  judging.locks_seen = false;
  EXPECT_TRUE(acquire_explicit_save_lock(manuscript, judging));
  EXPECT_EQ(judging.sleeps.load(), 0);
}

// A lock file the save cannot open or read is one it cannot judge, and waiting would
// never change that (root's of mode 0600, left in a user's folder by an older copy of
// the program): the save is refused at once, naming the file and why, and leaves it.
TEST_F(SaveLock, ALockFileThatCannotBeReadIsRefusedByNameAtOnce) {
  struct Unreadable {
    std::string label;
    std::function<void(test::FaultyOps&)> make;
    std::string cause;
  };
  const std::vector<Unreadable> unreadable = {
      {"another's, of mode 0600",
       [&](test::FaultyOps& o) {
         test::write_file(lock, "1\n");
         o.open_error = [name = lock.filename().string()](const char* entry, int flags) {
           return entry == name && (flags & O_CREAT) == 0 ? EACCES : 0;
         };
       },
       "Permission denied"},
      {"a link", [&](test::FaultyOps&) { fs::create_symlink(manuscript, lock); },
       "Too many levels of symbolic links"},
      {"a folder", [&](test::FaultyOps&) { fs::create_directory(lock); }, "not a regular file"},
  };
  for (const auto& [label, make, cause] : unreadable) {
    SCOPED_TRACE(label);
    test::FaultyOps judging;
    make(judging);
    const auto refused = acquire_explicit_save_lock(manuscript, judging);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, code::kAtomicWriteFailed);
    EXPECT_EQ(refused.error().cause, "Its lock file " + lock.native() + " cannot be read (" + cause +
                                         "): remove it once no other save of this manuscript runs.");
    EXPECT_EQ(judging.sleeps.load(), 0);
    EXPECT_EQ(judging.renames.load(), 0);
    EXPECT_EQ(test::hidden_entries(dir), std::vector<std::string>{lock.filename()});
    fs::remove(lock);
  }
}

// A lock file with no process id in it yet is stale only once old, and its lock is
// asked again once it is set aside: its maker, held up between making it and locking
// it, may hold it by then. It is put back, and waited for; where a newer lock stands at
// the name by then, it is left under its private name, which its maker holds open, for
// the sweep to remove once nobody holds it: never removed by the save that moved it.
TEST_F(SaveLock, ALockItsMakerTookAfterTheLookIsPutBackOrLeftWhereItWasMoved) {
  for (const bool newer_stands : {false, true}) {
    SCOPED_TRACE(newer_stands ? "a newer lock at the name" : "the name free");
    test::write_file(lock, "");
    set_age(lock, 60);
    std::optional<test::FileHolder> maker;
    test::FaultyOps racing;
    racing.before_rename = [&](int, const char* from, const char*) {
      if (!maker && lock.filename() == from) maker.emplace(locks(lock));
    };
    racing.before_link = [&](int, const char*, const char* to) {
      if (newer_stands && lock.filename() == to && !fs::exists(lock)) test::write_file(lock, "newer");
    };
    EXPECT_EQ(acquire_explicit_save_lock(manuscript, racing).error().code, code::kAtomicWriteFailed);
    ASSERT_TRUE(maker && maker->ready());
    auto left = test::hidden_entries(dir);
    std::ranges::sort(left);
    ASSERT_EQ(left.size(), newer_stands ? 2u : 1u);
    EXPECT_EQ(left[0], lock.filename());
    EXPECT_EQ(test::read_file(lock), newer_stands ? "newer" : "");
    if (newer_stands) {
      EXPECT_TRUE(left[1].starts_with(lock.filename().string() + ".stale-")) << left[1];
      EXPECT_EQ(test::read_file(dir / left[1]), "");
    }
    for (const auto& name : left) fs::remove(dir / name);
  }
}

TEST_F(SaveLock, ALockLeftByAnEndedProcessIsTakenOver) {
  test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
  {
    auto held = acquire_explicit_save_lock(manuscript, ops);
    ASSERT_TRUE(held) << held.error().code;
    EXPECT_EQ(test::read_file(lock), own_lock());
    EXPECT_EQ(ops.sleeps.load(), 0);
  }
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(test::hidden_entries(dir).empty());  // nothing set aside is left over
}

// The stale lock is replaced by a live owner's fresh one right after it was judged: the
// fresh lock, moved aside by mistake, is put back whatever step names files there.
TEST_F(SaveLock, ALiveOwnersLockMovedAsideByMistakeIsPutBack) {
  for (const auto limit : test::kEveryFileSystemLimit) {
    SCOPED_TRACE(std::string(file_system_limit_name(limit)));
    const test::ScopedFileSystemLimit limited(limit);
    const std::string fresh = std::to_string(::getppid()) + "\n";
    test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
    test::FaultyOps racing;
    std::optional<test::FileHolder> owner;
    racing.after_read = [&](int) {
      if (owner) return;
      fs::remove(lock);
      test::write_file(lock, fresh);
      owner.emplace(locks(lock));
    };
    EXPECT_EQ(acquire_explicit_save_lock(manuscript, racing).error().code, code::kAtomicWriteFailed);
    EXPECT_EQ(test::read_file(lock), fresh);
    EXPECT_EQ(test::hidden_entries(dir), std::vector<std::string>{lock.filename()});
    EXPECT_TRUE(owner && owner->ready());
    fs::remove(lock);
  }
}

TEST_F(SaveLock, ALockWithoutAReadableOwnerIsStaleOnlyWhenOld) {
  test::write_file(lock, "");
  EXPECT_EQ(acquire_explicit_save_lock(manuscript, ops).error().code, code::kAtomicWriteFailed);
  set_age(lock, 60);
  EXPECT_TRUE(acquire_explicit_save_lock(manuscript, ops));
  test::write_file(lock, "not a pid\n");
  set_age(lock, 60);
  EXPECT_TRUE(acquire_explicit_save_lock(manuscript, ops));
}

TEST_F(SaveLock, ReleaseLeavesALockThatIsNotOurs) {
  auto held = acquire_explicit_save_lock(manuscript);
  ASSERT_TRUE(held);
  fs::remove(lock);
  test::write_file(lock, "123\n");
  { auto released = std::move(*held); }
  EXPECT_EQ(test::read_file(lock), "123\n");
}

TEST_F(SaveLock, UnusablePathsFail) {
  EXPECT_EQ(acquire_explicit_save_lock("Plan.md").error().code, code::kAtomicWriteFailed);
  EXPECT_EQ(acquire_explicit_save_lock(dir / "missing" / "Plan.md").error().code, code::kAtomicWriteFailed);
  EXPECT_EQ(acquire_explicit_save_lock(dir / "\xff.md").error().code, code::kAtomicWriteFailed);
}

// A take-over killed after it set the stale lock aside and before it removed it: nobody
// holds the set-aside file, and the next read or save of the manuscript removes it,
// whatever process its number names by then: the ended take-over, or the next
// process's own (each start of a container's entry point is process 1); the save goes
// through.
TEST_F(SaveLock, ALockSetAsideByAKilledTakeOverIsRemovedByTheNextReadOrSave) {
  const ExplicitManuscriptTarget target{manuscript.native(), manuscript.native(), "Plan.md", "external", std::nullopt};
  for (const auto& [save, own_number] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(save ? "save" : "read") + (own_number ? ", its number this process's" : ""));
    test::write_file(lock, std::to_string(test::ended_process_id()) + "\n");
    const auto before = read_explicit_manuscript_file(target);
    ASSERT_TRUE(before.ok());
    const pid_t child = ::fork();
    if (child == 0) {
      fault::arm(kFaultDropStaleLock, fault::Action::Exit);
      (void)save_explicit_manuscript_file_atomic(target, *before.revision, "never written");
      ::_exit(3);  // the point was never reached
    }
    int status = 0;
    (void)test::reap_within(child, "the child process", &status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);
    const std::string aside = ".Plan.md.morvik-manuscript-save.lock.stale-" + std::to_string(child) + "-";
    const auto left = test::hidden_entries(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(aside)) << left[0];
    if (own_number) {
      const auto time = left[0].substr(aside.size());
      fs::rename(dir / left[0], dir / set_aside_lock_name("Plan.md", ::getpid(), std::stoll(time)));
    }

    if (save) {
      const auto saved = save_explicit_manuscript_file_atomic(target, *before.revision, "saved after the kill");
      ASSERT_TRUE(saved.ok()) << saved.error_code.value_or("");
      EXPECT_EQ(test::read_file(manuscript), "saved after the kill");
    } else {
      EXPECT_TRUE(read_explicit_manuscript_file(target).ok());
    }
    EXPECT_TRUE(test::hidden_entries(dir).empty());
  }
}

// On a case-insensitive file system (exFAT, NTFS, vfat) these spellings name one file,
// so their saves must meet at one lock. Where the lock's plain name fits for every
// spelling, the file system folds it alike by itself and it stays as it always was; a
// longer name's shortened lock (and the name it is set aside under) is the same text
// for every spelling, and differs for names that differ in more than case. Right at
// the plain name's limit, a letter whose other case is longer in UTF-8 takes every
// spelling to the shortened lock, the one that would still fit included.
TEST(SaveLockName, EverySpellingOfALongNameMeetsAtOneLock) {
  const auto repeated = [](std::string_view first, std::string_view rest, std::size_t bytes) {
    std::string name(first);
    while (name.size() + rest.size() + 3 <= bytes) name += rest;
    return name + ".md";
  };
  // The longest name with a plain lock, spelled with `shorter` first, and with `longer`.
  const auto at_limit = [&](std::string_view shorter, std::string_view longer) {
    const auto name = repeated(shorter, "a", 226);
    return std::vector<std::string>{name, std::string(longer) + name.substr(shorter.size())};
  };
  const std::vector<std::vector<std::string>> spellings = {
      {repeated("C", "a", 240), repeated("c", "a", 240), repeated("c", "A", 240)},
      {repeated("\u00c4", "\u00e4", 240), repeated("\u00e4", "\u00e4", 240), repeated("\u00c4", "\u00c4", 240)},
      {repeated("\u03a3", "\u03c3", 240), repeated("\u03c3", "\u03c2", 240), repeated("\u03a3", "\u03a3", 240)},
      {repeated("N", "o", 227), repeated("n", "O", 227)},
      at_limit("\u023a", "\u2c65"),  // Ⱥ, 2 bytes, and ⱥ, 3
      at_limit("\u026b", "\u2c62"),  // ɫ, 2 bytes, and Ɫ, 3
      at_limit("I", "\u0131"),        // dotless ı
      at_limit("S", "\u017f"),        // long ſ
  };
  std::set<std::string> locks;
  for (const auto& names : spellings) {
    SCOPED_TRACE(names.front().substr(0, 8) + ", " + std::to_string(names.front().size()) + " bytes");
    ASSERT_GT(std::ranges::max(names, {}, &std::string::size).size(), 226u);
    const auto lock = explicit_save_lock_path("/notes/" + names.front());
    const auto aside = set_aside_lock_name(names.front(), 42, 7);
    EXPECT_LE(lock.filename().native().size(), 255u);
    for (const auto& other : names) {
      EXPECT_EQ(explicit_save_lock_path("/notes/" + other), lock) << other;
      EXPECT_EQ(set_aside_lock_name(other, 42, 7), aside) << other;
    }
    locks.insert(lock.filename());
  }
  EXPECT_EQ(locks.size(), spellings.size());
  // One letter more than case apart, in the part that is cut off: another lock.
  auto other = repeated("C", "a", 240);
  other[230] = 'b';
  EXPECT_NE(explicit_save_lock_path("/notes/" + other), explicit_save_lock_path("/notes/" + repeated("C", "a", 240)));
  // "ß" is not "SS" to those file systems either.
  EXPECT_NE(save_lock_name(repeated("\u00df", "a", 240)), save_lock_name(repeated("SS", "a", 240)));
  // A lock that fits keeps the name's own spelling.
  const auto longest_plain = repeated("P", "l", 226);
  EXPECT_EQ(save_lock_name(longest_plain), "." + longest_plain + ".morvik-manuscript-save.lock");
  EXPECT_EQ(save_lock_name("Plan.md"), ".Plan.md.morvik-manuscript-save.lock");
  EXPECT_EQ(save_lock_name("plan.md"), ".plan.md.morvik-manuscript-save.lock");
}

// Two files of a case-sensitive folder whose long names differ only in case share the
// lock that the same names would share on a case-insensitive one: their saves take
// turns.
TEST_F(SaveLock, FilesWhoseLongNamesDifferOnlyInCaseTakeTurns) {
  const auto upper = dir / ("C" + std::string(236, 'a') + ".md");
  const auto lower = dir / ("c" + std::string(236, 'a') + ".md");
  test::write_file(upper, "upper");
  test::write_file(lower, "lower");
  auto first = acquire_explicit_save_lock(upper);
  ASSERT_TRUE(first) << first.error().code;
  // The second save tells whether it first met the lock held, or took one; met, it
  // waits on until the first has let go.
  std::promise<bool> met_held;
  std::promise<void> let_go;
  bool told = false;
  ops.before_sleep = [&] {
    if (std::exchange(told, true)) return;
    met_held.set_value(true);
    let_go.get_future().wait();
  };
  std::atomic<bool> second_acquired = false;
  std::thread other([&] {
    auto second = acquire_explicit_save_lock(lower, ops);
    EXPECT_TRUE(second);
    if (!std::exchange(told, true)) met_held.set_value(false);
    second_acquired = second.has_value();
  });
  auto met = met_held.get_future();
  EXPECT_TRUE(test::ends_within(met, "the second save's meeting with the lock"));
  EXPECT_FALSE(second_acquired.load());
  { auto released = std::move(*first); }
  let_go.set_value();
  other.join();
  EXPECT_TRUE(second_acquired.load());
  EXPECT_TRUE(test::hidden_entries(dir).empty());
}
