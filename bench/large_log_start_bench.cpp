// What a start costs beside a large write-ahead log that is the file's own: a log
// another program kept (SQLITE_FCNTL_PERSIST_WAL) past its switch back to the rollback
// journal, so the file's header says the rollback journal and the log is folded again
// by the next connection that meets it. tarvend-invoke's whole run, from its spawn to
// the end of a blocking wait for it (its start judges the log, SQLite folds it as the
// start's connection closes), against plain SQLite
// opening a copy of the same pair in this process, reading it (a count of a table's
// rows, which opens the log) and closing it (its closing checkpoint folds the log and
// removes it). Each run begins from a fresh copy of the pair, flushed to disk so that
// neither side writes the copy's pages back; the goal is 1.5x at 100 MB and at 1 GB.
//
// The 1 GB pair takes a while to make and each run a few seconds, so its rows run once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "child_process.hpp"
#include "invoke_driver.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMegabyte = 1024 * 1024;
constexpr const char* kFolder = "local.morvik.desktop";
constexpr const char* kDatabase = "morvik.sqlite3";

// The rows another program adds, a transaction at a time, until its log is large:
// each commit grows the file, so it writes page 1 too, as most of a busy log's commits
// do.
constexpr int kRowsPerCommit = 10;
constexpr int kCommitsBetweenLooks = 200;

std::string wal_of(const fs::path& database) { return database.string() + "-wal"; }

// Flushes every file under `folder`, so the copy's pages are on disk before a run.
void flush_files(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("cannot flush " + entry.path().string());
    ::close(fd);
  }
}

// In a process of its own, as another program: the file into write-ahead logging with
// its log kept, rows added until the log holds `log_bytes`, then back to the rollback
// journal (which folds the log and keeps it whole).
void keep_large_log(const fs::path& database, std::uint64_t log_bytes) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    int keep = 1;
    const auto run = [&db](const std::string& sql) {
      return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    bool made = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK &&
                run("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = OFF;");
    // The log is made with the first commit.
    const auto log_size = [&database] {
      std::error_code none;
      const std::uint64_t size = fs::file_size(wal_of(database), none);
      return none ? 0 : size;
    };
    std::uint64_t row = 0;
    while (made && log_size() < log_bytes) {
      for (int commit = 0; made && commit < kCommitsBetweenLooks; ++commit) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < kRowsPerCommit; ++i, ++row) {
          const std::string id = "'large-log-" + std::to_string(row) + "'";
          sql += "INSERT INTO literatures (id, title, abstract, reading_status, created_at, updated_at) VALUES (" +
                 id + ", " + id + ", hex(randomblob(900)), 'unread', 't', 't');";
        }
        made = run(sql + "COMMIT;");
      }
    }
    made = made && run("PRAGMA journal_mode = DELETE;");
    made = sqlite3_close(db) == SQLITE_OK && made;
    std::_Exit(made ? 0 : 1);
  }
  int status = 0;
  if (writer < 0 || ::waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("the large log could not be kept beside " + database.string());
  }
}

// A data home whose file the program made, beside a kept log of about `megabytes` MB,
// and the folder each run copies it into.
struct LargeLogPair {
  fs::path source;
  fs::path run;
};

const LargeLogPair& pair_of(std::uint64_t megabytes) {
  static std::map<std::uint64_t, LargeLogPair> made;
  if (const auto it = made.find(megabytes); it != made.end()) return it->second;
  const std::string name = "large-log-" + std::to_string(megabytes) + "MB";
  LargeLogPair pair{scratch_directory(name + "-source"), scratch_directory(name + "-run")};
  const auto first = test::run_invoke(pair.source, "");
  if (first.status != 0) die("the program could not make the file: " + first.err);
  const fs::path database = pair.source / kFolder / kDatabase;
  keep_large_log(database, megabytes * kMegabyte);
  return made.emplace(megabytes, pair).first->second;
}

// A fresh copy of the pair in the run folder, flushed; the copy of the database file.
fs::path fresh_copy(const LargeLogPair& pair) {
  fs::remove_all(pair.run);
  fs::copy(pair.source, pair.run, fs::copy_options::recursive);
  flush_files(pair.run);
  return pair.run / kFolder / kDatabase;
}

// The log was folded and removed, nothing set aside: what a run must leave.
bool folded(const fs::path& database, benchmark::State& state) {
  if (fs::exists(wal_of(database))) {
    state.SkipWithError("the log was not folded");
    return false;
  }
  for (const auto& entry : fs::directory_iterator(database.parent_path())) {
    if (entry.path().filename().string().find(store::guard::kSetAsideMarker) != std::string::npos) {
      state.SkipWithError("the log was set aside, not folded");
      return false;
    }
  }
  return true;
}

// Times `side` on a fresh copy of the pair at each run: what it says where it failed,
// else nothing; the log must be folded after it.
template <class Side>
void on_fresh_copies(benchmark::State& state, std::uint64_t megabytes, const Side& side) {
  const LargeLogPair& pair = pair_of(megabytes);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path database = fresh_copy(pair);
    state.ResumeTiming();
    const std::string failed = side(pair, database);
    state.PauseTiming();
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    if (!folded(database, state)) return;
    state.ResumeTiming();
  }
}

// tarvend-invoke's whole run on the data home `home`, its input empty: started, and
// waited for until it has ended (a blocking wait, so that no poll of the driver's adds
// to the time). What its standard error says where it failed, else nothing.
std::string run_program(const fs::path& home) {
  const fs::path said = home / "program-stderr";
  const auto env_texts = test::child_environment({{"XDG_DATA_HOME", home.string()}, {"TARVEND_FAULT_POINTS", {}}});
  std::vector<char*> envp;
  for (const auto& text : env_texts) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);
  char program[] = TARVEND_INVOKE_PATH;
  char* argv[] = {program, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "the program could not be started";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "the program could not be waited for";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::ifstream in(said, std::ios::binary);
  return "the start failed: " + std::string{std::istreambuf_iterator<char>(in), {}};
}

void BM_ProgramStart(benchmark::State& state, std::uint64_t megabytes) {
  on_fresh_copies(state, megabytes,
                  [](const LargeLogPair& pair, const fs::path&) -> std::string { return run_program(pair.run); });
}

void BM_PlainSqlite(benchmark::State& state, std::uint64_t megabytes) {
  on_fresh_copies(state, megabytes, [](const LargeLogPair&, const fs::path& database) -> std::string {
    sqlite3* db = nullptr;
    sqlite3_stmt* count = nullptr;
    const bool read = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                      sqlite3_prepare_v2(db, "SELECT count(*) FROM literatures", -1, &count, nullptr) == SQLITE_OK &&
                      sqlite3_step(count) == SQLITE_ROW;
    const std::string failed = read ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(count);
    if (sqlite3_close(db) != SQLITE_OK) return "the copy could not be closed";
    return failed;
  });
}

// `once`: one run of each side, whatever the run's repetitions.
void register_size(std::uint64_t megabytes, const std::string& size, bool once) {
  const std::string title = "A start beside a kept " + size + " log the file's own";
  const std::string tarvend = title + ":Tarvend, its whole run";
  const std::string plain = title + ":plain SQLite open, read, close";
  using Run = void (*)(benchmark::State&, std::uint64_t);
  for (const auto& [name, run] : {std::pair<std::string, Run>{tarvend, BM_ProgramStart}, {plain, BM_PlainSqlite}}) {
    auto* registered = benchmark::RegisterBenchmark(name.c_str(), run, megabytes)
                           ->Unit(benchmark::kMillisecond)
                           ->UseRealTime();
    registered->Iterations(1);
    if (once) registered->Repetitions(1);
  }
  register_pair(title, tarvend, {plain}, PairOptions{.goal = 1.5});
}

const bool kLargeLogRegistered = [] {
  register_size(100, "100 MB", false);
  register_size(1024, "1 GB", true);
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
