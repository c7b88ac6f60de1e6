// What it costs a start to tell who holds another file's write-ahead log, where the
// machine holds many locks that concern none of the program's files: tarvend-invoke
// started on a backup put back beside another file's log, whose shared-memory file a
// process holds (a lock no SQLite takes there, so the start waits its busy time, 50
// ms, and is refused), with 100,000 unrelated locks held by a helper process, against
// the same start with none. The time is the whole run of the program, from its start
// to its end; the goal is that the locks add next to nothing.
//
// And the same start, waiting 1 s, where the holder has 10,000 descriptors open, against
// the holder with a few: what the program reads of the holder grows with its
// descriptors, and a wait that read them at every round would end seconds past its busy
// time; the goal is that the wait ends within its busy time and a little.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "child_process.hpp"
#include "invoke_driver.hpp"

namespace tarvend::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kUnrelatedLocks = 100'000;
constexpr int kHolderDescriptors = 10'000;
constexpr const char* kRefusal = "is in use by another program with another database file";

// A child process that runs `hold` and keeps what it took until it is ended.
class Holder {
 public:
  template <class Hold>
  explicit Holder(Hold hold) {
    int ready[2];
    if (::pipe(ready) != 0) die("no pipe for a holder");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char state = hold() ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char state = 0;
    const bool held = pid_ > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
    if (!held) die("a holder could not take its locks");
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_ = -1;
};

// A data folder whose file is a backup put back beside another file's committed log,
// the log's shared-memory file held on byte 128 by a process that holds nothing of the
// file.
struct HeldLog {
  fs::path home;
  std::unique_ptr<Holder> holder;
};

// `descriptors` more open in the holder, each of an unrelated file.
HeldLog make_held_log(const std::string& name, int descriptors) {
  HeldLog made;
  made.home = scratch_directory(name);
  std::string database;
  {
    Workspace workspace(made.home);
    database = workspace.database_path();
  }
  const std::string rows =
      "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
      "VALUES ('lit-1', 'One', 'unread', 't', 't'), ('lit-2', 'Two', 'unread', 't', 't');";
  exec_direct(database, rows);
  const fs::path backup = made.home / "backup";
  fs::copy_file(database, backup);
  // Another program takes the file into write-ahead logging, commits and is killed.
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    const bool made_log =
        sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                     "UPDATE literatures SET title = 'x';",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    std::_Exit(made_log ? 0 : 1);
  }
  int status = 0;
  if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the log could not be left");
  }
  fs::rename(backup, database);
  const std::string shm = database + "-shm";
  const std::string unrelated = (made.home / "unrelated").string();
  std::ofstream(unrelated).flush();
  made.holder = std::make_unique<Holder>([shm, unrelated, descriptors] {
    const rlim_t wanted = static_cast<rlim_t>(descriptors) + 64;
    const struct rlimit limit {wanted, wanted};
    if (descriptors > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (int i = 0; i < descriptors; ++i) {
      if (::open(unrelated.c_str(), O_RDONLY) < 0) return false;
    }
    const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
  });
  return made;
}

HeldLog& held_log() {
  static HeldLog made = make_held_log("log-holders", 0);
  return made;
}

HeldLog& held_log_of_many_descriptors() {
  static HeldLog made = make_held_log("log-holder-many-descriptors", kHolderDescriptors);
  return made;
}

void start_meeting_the_holder(benchmark::State& state, const HeldLog& held, const char* busy_ms) {
  for (auto _ : state) {
    const auto run = test::run_invoke(held.home, "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", busy_ms}});
    if (run.err.find(kRefusal) == std::string::npos) {
      state.SkipWithError(("the start was not refused for the holder: " + run.err).c_str());
      return;
    }
  }
}

void BM_StartMeetingAHolderBesideManyLocks(benchmark::State& state) {
  const Holder unrelated(
      [] { return test::hold_unrelated_locks(scratch_directory("unrelated-locks"), kUnrelatedLocks); });
  start_meeting_the_holder(state, held_log(), "50");
}

void BM_StartMeetingAHolder(benchmark::State& state) { start_meeting_the_holder(state, held_log(), "50"); }

void BM_StartWaitingForAHolderOfManyDescriptors(benchmark::State& state) {
  start_meeting_the_holder(state, held_log_of_many_descriptors(), "1000");
}

void BM_StartWaitingForAHolder(benchmark::State& state) { start_meeting_the_holder(state, held_log(), "1000"); }

const bool kLogHoldersRegistered = [] {
  const std::string title = "A start meeting a holder of another file's log";
  const std::string tarvend = title + ":Tarvend, 100,000 unrelated locks on the machine";
  const std::string alone = title + ":Tarvend, no other lock on the machine";
  benchmark::RegisterBenchmark(tarvend.c_str(), BM_StartMeetingAHolderBesideManyLocks)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(alone.c_str(), BM_StartMeetingAHolder)->Unit(benchmark::kMillisecond)->UseRealTime();
  register_pair(title, tarvend, {alone}, PairOptions{.goal = 1.5});

  const std::string wait = "A start waiting 1 s for a holder of another file's log";
  const std::string many = wait + ":Tarvend, the holder with 10,000 descriptors open";
  const std::string few = wait + ":Tarvend, the holder with a few descriptors open";
  benchmark::RegisterBenchmark(many.c_str(), BM_StartWaitingForAHolderOfManyDescriptors)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(few.c_str(), BM_StartWaitingForAHolder)->Unit(benchmark::kMillisecond)->UseRealTime();
  register_pair(wait, many, {few}, PairOptions{.goal = 1.5});
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
