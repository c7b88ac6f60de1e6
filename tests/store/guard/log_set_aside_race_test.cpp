// A log of another file is emptied where it lies, never moved away: an SQLite that
// opened it while the program set it aside, and had yet to touch the log's
// shared-memory file, finds it empty and serves the file that was put back, and its
// own commits land in that file. And the log is set aside where the program runs in a
// sandbox that refuses unshare(2).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "deny_unshare.hpp"
#include "journal_fixtures.hpp"

using namespace tarvend;
using namespace tarvend::test::journal_guard;

namespace {

// --- A plain SQLite stopped between its open of the log and its first use of the
// log's shared-memory file. SQLite opens the log as soon as it holds the file shared
// and finds one there, and maps the shared-memory file only after that: a file layer
// over SQLite's default one, forwarding every call, holds the database file's first
// shared-memory call until the test lets it through. Used in a forked child only.

struct GateFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default layer's file, right behind this one
};

struct Gate {
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs vfs{};
  bool log_opened = false;
  bool reached = false;
  int tell = -1;  // the child writes here where it stands at the gate
  int wait = -1;  // and reads here until the test lets it through
};
Gate g_gate;

constexpr char kAtGateWithLog = 'w';
constexpr char kAtGateWithoutLog = 'n';
constexpr char kNeverAtGate = 'x';

void stop_at_gate() {
  if (g_gate.reached) return;
  g_gate.reached = true;
  const char where = g_gate.log_opened ? kAtGateWithLog : kAtGateWithoutLog;
  (void)!::write(g_gate.tell, &where, 1);
  char ignored = 0;
  (void)!::read(g_gate.wait, &ignored, 1);
}

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<GateFile*>(file)->real; }

// Every method forwarded; the database file's shared-memory calls stop at the gate
// first. The default layer's files all have methods of version 3.
constexpr sqlite3_io_methods forwarding_methods(bool database) {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
  m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), out, n, at);
  };
  m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xWrite(real(f), in, n, at);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); };
  m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); };
  m.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
  m.xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  };
  m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  };
  m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
  if (database) {
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      stop_at_gate();
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      stop_at_gate();
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
  } else {
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
  }
  m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
  m.xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); };
  m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), at, n, out);
  };
  m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* page) {
    return real(f)->pMethods->xUnfetch(real(f), at, page);
  };
  return m;
}
constexpr sqlite3_io_methods kDatabaseMethods = forwarding_methods(true);
constexpr sqlite3_io_methods kOtherMethods = forwarding_methods(false);

int gate_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* gated = reinterpret_cast<GateFile*>(file);
  gated->base.pMethods = nullptr;
  gated->real = reinterpret_cast<sqlite3_file*>(gated + 1);
  if ((flags & SQLITE_OPEN_WAL) != 0) g_gate.log_opened = true;
  const int rc = g_gate.base->xOpen(g_gate.base, name, gated->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even when its open failed.
  if (gated->real->pMethods != nullptr) {
    gated->base.pMethods = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? &kDatabaseMethods : &kOtherMethods;
  }
  return rc;
}

constexpr const char* kGateVfs = "test-log-gate";

bool register_gate() {
  g_gate.base = sqlite3_vfs_find(nullptr);
  if (g_gate.base == nullptr || g_gate.base->iVersion < 3) return false;
  sqlite3_vfs& vfs = g_gate.vfs;
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(sizeof(GateFile)) + g_gate.base->szOsFile;
  vfs.mxPathname = g_gate.base->mxPathname;
  vfs.zName = kGateVfs;
  vfs.xOpen = gate_open;
  vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync) { return g_gate.base->xDelete(g_gate.base, name, sync); };
  vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_gate.base->xAccess(g_gate.base, name, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
    return g_gate.base->xFullPathname(g_gate.base, name, size, out);
  };
  vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return g_gate.base->xDlOpen(g_gate.base, name); };
  vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { g_gate.base->xDlError(g_gate.base, size, out); };
  vfs.xDlSym = [](sqlite3_vfs*, void* library, const char* symbol) {
    return g_gate.base->xDlSym(g_gate.base, library, symbol);
  };
  vfs.xDlClose = [](sqlite3_vfs*, void* library) { g_gate.base->xDlClose(g_gate.base, library); };
  vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return g_gate.base->xRandomness(g_gate.base, size, out); };
  vfs.xSleep = [](sqlite3_vfs*, int microseconds) { return g_gate.base->xSleep(g_gate.base, microseconds); };
  vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return g_gate.base->xCurrentTime(g_gate.base, out); };
  vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
    return g_gate.base->xGetLastError(g_gate.base, size, out);
  };
  vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
    return g_gate.base->xCurrentTimeInt64(g_gate.base, out);
  };
  vfs.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return g_gate.base->xSetSystemCall(g_gate.base, name, call);
  };
  vfs.xGetSystemCall = [](sqlite3_vfs*, const char* name) { return g_gate.base->xGetSystemCall(g_gate.base, name); };
  vfs.xNextSystemCall = [](sqlite3_vfs*, const char* name) {
    return g_gate.base->xNextSystemCall(g_gate.base, name);
  };
  return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
}

const std::string kRowAfterTheRace = "lit-after-the-race|Saved after the race";
const std::string kSaveAfterTheRace =
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "VALUES ('lit-after-the-race', 'Saved after the race', 'unread', 't', 't');";
constexpr const char* kCommitted = "committed";

// A forked child on plain SQLite (through the gate) that opens `database`, reads its
// rows, saves one more and closes, stopped at the gate until the test lets it through.
// The test's own process holds no connection meanwhile.
class GatedConnection {
 public:
  explicit GatedConnection(const fs::path& database) {
    int tell[2];
    int wait[2];
    int report[2];
    if (::pipe(tell) != 0 || ::pipe(wait) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(tell[0]);
      ::close(wait[1]);
      ::close(report[0]);
      g_gate.tell = tell[1];
      g_gate.wait = wait[0];
      const std::string said = run(database);
      std::size_t written = 0;
      while (written < said.size()) {
        const ssize_t n = ::write(report[1], said.data() + written, said.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      std::_Exit(0);
    }
    ::close(tell[1]);
    ::close(wait[0]);
    ::close(report[1]);
    tell_ = tell[0];
    let_through_ = wait[1];
    report_ = report[0];
  }
  ~GatedConnection() { finish(); }
  GatedConnection(const GatedConnection&) = delete;
  GatedConnection& operator=(const GatedConnection&) = delete;

  // Where the child stands once it has stopped (or has run past where it should have).
  char where() {
    char said = 0;
    if (tell_ < 0 || test::read_within(tell_, &said, 1, "the gated connection") != 1) return 0;
    return said;
  }

  // Lets the child through, waits for it to end and returns what it said: its rows as
  // plain_rows gives them, then one line, kCommitted or why its save failed.
  std::vector<std::string> finish() {
    if (let_through_ >= 0) ::close(let_through_);
    let_through_ = -1;
    std::string said;
    char buffer[4096];
    ssize_t n = 0;
    while (report_ >= 0 && (n = test::read_within(report_, buffer, sizeof buffer, "the gated connection")) > 0) {
      said.append(buffer, static_cast<std::size_t>(n));
    }
    for (int* fd : {&tell_, &report_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (pid_ > 0) {
      (void)test::reap_within(pid_, "the gated connection");
      pid_ = -1;
    }
    std::vector<std::string> lines;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // In the child: what it has to say, one line each.
  static std::string run(const fs::path& database) {
    if (!register_gate()) return "the gate cannot be registered\n";
    sqlite3* db = nullptr;
    std::string said;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, kGateVfs) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* stmt = nullptr;
      // Its first read holds the file shared, opens the log and stops at the gate.
      const int prepared =
          sqlite3_prepare_v2(db, "SELECT id, title FROM literatures ORDER BY id", -1, &stmt, nullptr);
      if (!g_gate.reached) (void)!::write(g_gate.tell, &kNeverAtGate, 1);
      while (prepared == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        said += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "|" +
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + "\n";
      }
      sqlite3_finalize(stmt);
      if (prepared != SQLITE_OK) said += std::string("read: ") + sqlite3_errmsg(db) + "\n";
      const bool saved = sqlite3_exec(db, kSaveAfterTheRace.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      said += saved ? std::string(kCommitted) : std::string("save: ") + sqlite3_errmsg(db);
    } else {
      if (!g_gate.reached) (void)!::write(g_gate.tell, &kNeverAtGate, 1);
      said += std::string("open: ") + sqlite3_errmsg(db);
    }
    // The last connection folds its log into the file and removes it.
    said += sqlite3_close_v2(db) == SQLITE_OK ? "\n" : " (not closed)\n";
    return said;
  }

  pid_t pid_ = -1;
  int tell_ = -1;
  int let_through_ = -1;
  int report_ = -1;
};

// A log left by a killed writer in write-ahead logging, with a backup of the program's
// file renamed over the file after it: the log holds a retitle of every row and twice
// the rows, the backup half the rows the file had.
struct ForeignLog {
  test::TempDir home;
  test::TempDir backups;
  fs::path database;
  std::vector<std::string> backup_rows;
  // What plain SQLite serves from a copy of the file and the log, taken before the
  // program ran: what the set-aside folder must give back.
  std::vector<std::string> folded;
};

void leave_foreign_log(ForeignLog& left) {
  left.database = test::database_in_home(left.home.path());
  const fs::path backup = left.backups.path() / "backup";
  save_with_backup(left.home.path(), backup, 10, 20);
  left.backup_rows = plain_rows(backup);
  ASSERT_EQ(left.backup_rows.size(), 10u);
  ASSERT_NO_FATAL_FAILURE(kill_log_writer(left.database, kLaterStatesLog));
  put_back(backup, left.database, false);
  const fs::path copy = left.backups.path() / "copy";
  fs::copy_file(left.database, copy);
  fs::copy_file(wal_of(left.database), wal_of(copy));
  left.folded = plain_rows(copy);
  ASSERT_NE(left.folded, left.backup_rows) << "the log changes nothing the test could see";
}

// The log was set aside by `program` (finished): one line names it, its folder gives
// back what plain SQLite would have served, and nothing of it is left in its place.
void expect_set_aside(const test::InvokeDriver& program, const ForeignLog& left) {
  const auto aside = set_aside_of(wal_of(left.database));
  ASSERT_EQ(aside.size(), 1u);
  const fs::path folder = aside[0].parent_path();
  const std::string& err = program.result().err;
  EXPECT_NE(err.find(set_aside_line(wal_of(left.database), folder, left.database)), std::string::npos) << err;
  EXPECT_TRUE(nothing_left_in_place(wal_of(left.database)));
  EXPECT_EQ(plain_rows(set_aside_database(folder)), left.folded);
}

}  // namespace

// Another program on plain SQLite opens the backup put back beside the foreign log
// while the program sets the log aside: after the program asked who holds the file,
// it takes the file shared and opens the log, and has yet to touch the log's
// shared-memory file, which the program's work holds (a connection that held the file
// before the question would have been waited for). A log moved away would still be
// that connection's: it would read the log's rows and fold them, and its own save, into
// the backup. Emptied in place, the log holds nothing for it: it reads the backup's
// rows, its save lands in the file, which the program then serves, and the file stays
// sound.
TEST(LogSetAside, AConnectionThatOpenedTheLogFirstFindsItEmpty) {
  ForeignLog left;
  leave_foreign_log(left);
  if (HasFatalFailure()) return;

  const fs::path release = left.backups.path() / "release";
  test::InvokeDriver program(left.home.path(),
                             {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideHoldBeforeCopy, release)}});
  const int count = program.request("db_count_records", {{"tableName", "literatures"}});
  ASSERT_TRUE(holds(release))
      << program.err_so_far();
  GatedConnection other(left.database);
  ASSERT_EQ(other.where(), kAtGateWithLog) << "the connection did not stop between its open of the log and its "
                                              "first use of the shared-memory file";
  std::ofstream(release).flush();
  EXPECT_EQ(program.ok(count), static_cast<std::int64_t>(left.backup_rows.size()));
  // The connection, forked after the program started, holds the program's input open
  // too: it goes on, and ends, before the program can.
  std::vector<std::string> said = other.finish();
  EXPECT_EQ(program.finish(), 0);
  expect_set_aside(program, left);

  ASSERT_FALSE(said.empty()) << "the connection said nothing";
  const std::string saved = said.back();
  said.pop_back();
  EXPECT_EQ(saved, kCommitted);
  EXPECT_EQ(said, left.backup_rows) << "the connection read what the log held";

  std::vector<std::string> expected = left.backup_rows;
  expected.push_back(kRowAfterTheRace);
  std::sort(expected.begin(), expected.end());
  test::InvokeDriver next(left.home.path());
  EXPECT_EQ(literatures_answered(next), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(next.finish(), 0);
  EXPECT_EQ(plain_rows(left.database), expected);
  EXPECT_FALSE(fs::exists(wal_of(left.database)));
  expect_sound(left.database);
}

// A sandbox (a seccomp filter) refuses unshare(2) to the program and all it starts:
// the log of another file is set aside all the same, and the backup is served.
TEST(LogSetAside, NeedsNoUnshare) {
  const std::string wrapper = test::deny_unshare_program().string();
  test::TempDir scratch;
  // The wrapper's filter is in force in what it starts, so the test cannot pass with
  // the program free to unshare. Alone, the probe unshares (or the machine refuses it
  // already, which proves as much): it tells the two apart.
  const auto behind = test::run_child({wrapper, wrapper, test::kTryUnshare}, {}, "", scratch.path());
  if (behind.exit_status == test::kFilterNotInstalled) TARVEND_SKIP_UNLESS_EVERY_ROAD(behind.err);
  ASSERT_EQ(behind.exit_status, test::kUnshareRefused) << behind.err;
  const auto alone = test::run_child({wrapper, test::kTryUnshare}, {}, "", scratch.path());
  ASSERT_NE(alone.exit_status, test::kUnshareFailed) << alone.err;

  ForeignLog left;
  leave_foreign_log(left);
  if (HasFatalFailure()) return;
  test::InvokeDriver program(left.home.path(), {}, {wrapper});
  EXPECT_EQ(literatures_answered(program), static_cast<std::int64_t>(left.backup_rows.size()));
  EXPECT_EQ(program.finish(), 0);
  expect_set_aside(program, left);
  EXPECT_EQ(plain_rows(left.database), left.backup_rows);
  expect_sound(left.database);
}
