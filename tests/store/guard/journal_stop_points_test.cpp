// The hot-journal judge and the log's judge never act on a state that SQLite's own
// crash leaves. SQLite writers run here through a file layer that stops after every
// write and every truncation of a database file, its journal or its write-ahead log:
// each is a point where a kill leaves them as they stand. At each point where the
// journal is hot, the judge must not call the file foreign, and the program's open of a
// copy of the pair must end with the very bytes that SQLite's own rollback of another
// copy ends with; at each point where a log lies beside the file, the same holds of the
// program's open and SQLite's fold of the log, and a log is never set aside. Every path is
// written with the default layer's sectors (512 bytes, with powersafe overwrite) and
// again with 4096- and 65536-byte sectors without it, where SQLite pads each journal
// header to a sector and journals whole sectors; the reader, like SQLite's rollback,
// must take the sector from the journal, not from the connection that plays it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "journal_fixtures.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/journal_format.hpp"
#include "store/guard/write_ahead_log.hpp"
#include "test_support.hpp"

using namespace tarvend;
namespace fs = std::filesystem;
namespace journal = store::guard::journal_format;

namespace {

// --- A file layer over SQLite's default one that calls `g_after_write` after every
// write or truncation of a main database file, a main journal or a write-ahead log.

std::function<void()>* g_after_write = nullptr;
// The sector size the writer's files report, without powersafe overwrite, so that
// SQLite journals whole sectors and pads each journal header to one; 0 leaves the
// default layer's own answers (with powersafe overwrite: 512-byte journal sectors).
int g_writer_sector = 0;
// Whether a write-ahead log cannot be removed (a folder the writer cannot write, as
// at a switch back to the rollback journal): SQLite goes on without a word.
bool g_logs_stay = false;
sqlite3_vfs* g_default = nullptr;
sqlite3_vfs g_stops{};
constexpr const char* kStopsName = "tarvend-test-stop-points";

struct StopFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool watched;
};
constexpr std::size_t kRealAt =
    (sizeof(StopFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<StopFile*>(file)->real; }

// Forwards one method to the default layer's file.
template <auto Member>
struct Forward;
template <class R, class... A, R (*sqlite3_io_methods::*Member)(sqlite3_file*, A...)>
struct Forward<Member> {
  static R call(sqlite3_file* file, A... args) {
    sqlite3_file* real = real_of(file);
    return (real->pMethods->*Member)(real, args...);
  }
};

void stop_here(sqlite3_file* file, int rc) {
  if (rc == SQLITE_OK && reinterpret_cast<StopFile*>(file)->watched && g_after_write != nullptr) (*g_after_write)();
}

int stop_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  const int rc = real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
  stop_here(file, rc);
  return rc;
}

int stop_truncate(sqlite3_file* file, sqlite3_int64 size) {
  const int rc = real_of(file)->pMethods->xTruncate(real_of(file), size);
  stop_here(file, rc);
  return rc;
}

int stop_sector_size(sqlite3_file* file) {
  return g_writer_sector != 0 ? g_writer_sector : real_of(file)->pMethods->xSectorSize(real_of(file));
}

int stop_device_characteristics(sqlite3_file* file) {
  const int characteristics = real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
  return g_writer_sector != 0 ? characteristics & ~SQLITE_IOCAP_POWERSAFE_OVERWRITE : characteristics;
}

int stop_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}

const sqlite3_io_methods kStopMethods = {
    3,
    stop_close,
    Forward<&sqlite3_io_methods::xRead>::call,
    stop_write,
    stop_truncate,
    Forward<&sqlite3_io_methods::xSync>::call,
    Forward<&sqlite3_io_methods::xFileSize>::call,
    Forward<&sqlite3_io_methods::xLock>::call,
    Forward<&sqlite3_io_methods::xUnlock>::call,
    Forward<&sqlite3_io_methods::xCheckReservedLock>::call,
    Forward<&sqlite3_io_methods::xFileControl>::call,
    stop_sector_size,
    stop_device_characteristics,
    Forward<&sqlite3_io_methods::xShmMap>::call,
    Forward<&sqlite3_io_methods::xShmLock>::call,
    Forward<&sqlite3_io_methods::xShmBarrier>::call,
    Forward<&sqlite3_io_methods::xShmUnmap>::call,
    Forward<&sqlite3_io_methods::xFetch>::call,
    Forward<&sqlite3_io_methods::xUnfetch>::call,
};

int stop_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* stop = reinterpret_cast<StopFile*>(file);
  stop->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealAt);
  stop->watched = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  const int rc = g_default->xOpen(g_default, name, stop->real, flags, out_flags);
  stop->base.pMethods = stop->real->pMethods != nullptr ? &kStopMethods : nullptr;
  return rc;
}

int stop_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  if (g_logs_stay && std::string_view(name).ends_with("-wal")) return SQLITE_IOERR_DELETE;
  return g_default->xDelete(g_default, name, sync_folder);
}

// Registered once; every other method is the default layer's own.
const char* stop_points_layer() {
  static const char* const name = [] {
    g_default = sqlite3_vfs_find(nullptr);
    g_stops = *g_default;
    g_stops.pNext = nullptr;
    g_stops.zName = kStopsName;
    g_stops.szOsFile = static_cast<int>(kRealAt) + g_default->szOsFile;
    g_stops.xOpen = stop_open;
    g_stops.xDelete = stop_delete;
    return sqlite3_vfs_register(&g_stops, 0) == SQLITE_OK ? kStopsName : nullptr;
  }();
  return name;
}

// --- The pair at one point, and the two rollbacks of it.

// Opens the copy through `vfs` (the default layer when null) and reads its schema, which
// rolls back a hot journal. Nothing is flushed: the copies are thrown away.
void roll_back(const fs::path& database, const char* vfs) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) == SQLITE_OK) {
    (void)sqlite3_exec(db, "PRAGMA synchronous = OFF; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

// Whether two files hold the same bytes, read a block at a time.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary);
  std::ifstream in_b(b, std::ios::binary);
  static char block_a[1 << 16];
  static char block_b[1 << 16];
  while (in_a && in_b) {
    in_a.read(block_a, sizeof block_a);
    in_b.read(block_b, sizeof block_b);
    if (in_a.gcount() != in_b.gcount() ||
        std::memcmp(block_a, block_b, static_cast<std::size_t>(in_a.gcount())) != 0) {
      return false;
    }
  }
  return !in_a && !in_b;
}

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file and what lies beside it with `suffix` (its journal, its log), copied to `to`.
// A log's shared-memory file is not copied: it holds nothing the log does not, and the
// copy's first open builds it anew from the log.
void copy_pair(const fs::path& database, const fs::path& to, const std::string& suffix = "-journal") {
  fs::copy_file(database, to, fs::copy_options::overwrite_existing);
  fs::copy_file(database.string() + suffix, to.string() + suffix, fs::copy_options::overwrite_existing);
}

// SQLite plays a journal that names a super-journal only while that is there, and the
// program only where it also lists the journal: a copy's journal names the writer's
// super-journal, which lists the writer's journal. So the copy's journal is made to
// name a super-journal of its own beside it, listing the copy's journal, as SQLite
// would have left the pair in the copy's place; where the writer's super-journal is
// gone, the copy's journal names it still.
void give_own_super_journal(const fs::path& copy) {
  const fs::path journal_copy = copy.string() + "-journal";
  const int fd = ::open(journal_copy.c_str(), O_RDONLY | O_CLOEXEC);
  const auto read = journal::read(fd, journal::Player{});
  ::close(fd);
  if (!read.facts || read.facts->super_journal.empty() || !fs::exists(read.facts->super_journal)) return;
  const std::string own = copy.string() + "-mjcopy";
  std::ofstream(own, std::ios::binary | std::ios::trunc) << journal_copy.string() << '\0';
  test::journal_guard::name_super_journal(journal_copy, own);
}

// What was set aside beside `copy`, removed; the first name, or "".
std::string remove_set_aside(const fs::path& copy) {
  std::string first;
  for (const auto& entry : fs::directory_iterator(copy.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(store::guard::kSetAsideMarker) == std::string::npos) continue;
    if (first.empty()) first = name;
    fs::remove_all(entry.path());
  }
  return first;
}

struct PointCheck {
  fs::path database;
  fs::path plain;  // SQLite's own rollback
  fs::path ours;   // the program's
  int hot = 0;
  int logged = 0;  // points with a log that SQLite would fold
  std::vector<std::string> failures;

  void operator()() {
    check_journal();
    check_log();
  }

  // A log beside the file, at a point where a kill leaves it: the program must not set
  // it aside (the copy has no record, and the record alone decides), and its fold of a
  // copy must end with the bytes SQLite's own open of another copy ends with. Where the
  // log's reader finds no committed frame, SQLite's fold must leave the file as it was.
  void check_log() {
    const fs::path log = database.string() + "-wal";
    std::error_code ec;
    if (fs::file_size(log, ec) == 0 || ec) return;
    ++logged;
    copy_pair(database, plain, "-wal");
    copy_pair(database, ours, "-wal");
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    const auto frames = store::guard::write_ahead_log::read_log(fd, fs::file_size(log)).first;
    ::close(fd);
    roll_back(plain, nullptr);
    roll_back(ours, store::guard::vfs_name());
    const std::string set_aside = remove_set_aside(ours);
    std::string failure;
    if (frames.error != 0) failure = "the log could not be read";
    if (failure.empty() && !set_aside.empty()) failure = "set aside as " + set_aside;
    if (failure.empty() && !same_bytes(plain, ours)) failure = "the program's fold differs from SQLite's";
    if (failure.empty() && !frames.committed && !same_bytes(plain, database)) {
      failure = "SQLite folded a log whose reader found no committed frame";
    }
    for (const auto& copy : {plain, ours}) {
      for (const char* beside : {"-wal", "-shm"}) fs::remove(copy.string() + beside);
    }
    if (!failure.empty()) {
      failures.push_back("log point " + std::to_string(logged) + " (file " + std::to_string(fs::file_size(database)) +
                         " bytes, log " + std::to_string(fs::file_size(log)) + "): " + failure);
    }
  }

  void check_journal() {
    const std::string journal_path = database.string() + "-journal";
    const int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char first = 0;
    if (::pread(fd, &first, 1, 0) != 1 || first == 0) {  // not hot
      ::close(fd);
      return;
    }
    ++hot;
    const auto read = journal::read(fd, journal::Player{});
    ::close(fd);
    std::string failure;
    if (read.error != 0) failure = "the journal could not be read";
    if (read.facts) {
      std::ifstream file(database, std::ios::binary);
      std::string header(journal::kHeaderSize, '\0');
      file.read(header.data(), static_cast<std::streamsize>(header.size()));
      header.resize(static_cast<std::size_t>(file.gcount()));
      const auto verdict = journal::judge(*read.facts,
                                          {reinterpret_cast<const unsigned char*>(header.data()), header.size()},
                                          fs::file_size(database));
      if (verdict == journal::Belonging::Foreign) failure = "judged foreign";
    }

    copy_pair(database, plain);
    copy_pair(database, ours);
    for (const auto& copy : {plain, ours}) give_own_super_journal(copy);
    roll_back(plain, nullptr);
    roll_back(ours, store::guard::vfs_name());
    if (failure.empty() && !same_bytes(plain, ours)) failure = "the program's rollback differs from SQLite's";
    if (const std::string set_aside = remove_set_aside(ours); !set_aside.empty() && failure.empty()) {
      failure = "set aside as " + set_aside;
    }
    if (!failure.empty()) {
      failures.push_back("point " + std::to_string(hot) + " (file " + std::to_string(fs::file_size(database)) +
                         " bytes, journal " + std::to_string(fs::file_size(journal_path)) + "): " + failure);
    }
  }
};

// --- The write paths.

struct Statement {
  std::string sql;
  bool fails = false;  // a statement meant to fail (and be undone)
};

struct WritePath {
  const char* name;
  std::string setup;  // run with plain SQLite before; empty: the file does not exist yet
  std::vector<Statement> writes;
  int chunk_size = 0;                             // the writer's SQLITE_FCNTL_CHUNK_SIZE
  std::size_t appended = 0;                       // bytes added after the file's last page
  std::function<void(sqlite3*)> custom = nullptr;  // run after the statements
  // Also with 65536-byte sectors. A log pads its frames to the sector where it syncs,
  // as it does at 4096 bytes; at 65536 its paths stop some ten thousand times.
  bool widest_sectors = true;
  bool logs_stay = false;  // the writer's logs cannot be removed (g_logs_stay)
};

// A table of 60 rows of `row_bytes` each (at the default, each row on a page of its own).
std::string table(int page_size = 1024, int row_bytes = 700) {
  return "PRAGMA page_size = " + std::to_string(page_size) +
         ";"
         "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
         "INSERT INTO t SELECT i, randomblob(" + std::to_string(row_bytes) + ") FROM n;";
}

std::string with_table(const std::string& before, const std::string& after = "") {
  return before + table() + after;
}

bool exec_plain(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool done = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
                        SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  return done;
}

// Copies a database of `page_size` (with its rows rewritten) into the writer's file
// through the backup interface.
std::function<void(sqlite3*)> backup_from(int page_size) {
  return [page_size](sqlite3* destination) {
    test::TempDir temp;
    const fs::path source_path = temp.path() / "source";
    ASSERT_TRUE(exec_plain(source_path, table(page_size) + "INSERT INTO t SELECT id + 500, randomblob(300) FROM t;"));
    sqlite3* source = nullptr;
    ASSERT_EQ(sqlite3_open_v2(source_path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    ASSERT_NE(backup, nullptr) << sqlite3_errmsg(destination);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE) << sqlite3_errmsg(destination);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close_v2(source);
  };
}

// Where the copies go: a file system in memory where there is one, for each rollback
// flushes its file, and there are thousands.
fs::path memory_backed_folder() {
  const fs::path shm = "/dev/shm";
  return ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
}

// A transaction over the file and another one attached to it: each journal then names
// the super-journal, and SQLite plays neither once that is gone.
void over_two_files(sqlite3* db) {
  const std::string other = std::string(sqlite3_db_filename(db, "main")) + "-other";
  const std::string sql = "ATTACH '" + other +
                          "' AS o; CREATE TABLE o.u(id INTEGER PRIMARY KEY, v BLOB); BEGIN; "
                          "UPDATE t SET v = randomblob(700) WHERE id % 2 = 0; "
                          "INSERT INTO o.u SELECT id, randomblob(700) FROM t; COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// Runs `sql` on `db`, expected to go through.
void run_on(sqlite3* db, const std::string& sql) {
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
}

// Keeps the log of the connection `db` past the switch back to the rollback journal
// (SQLITE_FCNTL_PERSIST_WAL); whether it was asked.
bool keep_log(sqlite3* db) {
  int keep = 1;
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK;
}

// A second connection, through the stop points, to the file of `later`, that keeps its
// log; null where it cannot be had.
sqlite3* keeper_beside(sqlite3* later) {
  sqlite3* keeper = nullptr;
  if (sqlite3_open_v2(sqlite3_db_filename(later, "main"), &keeper, SQLITE_OPEN_READWRITE, kStopsName) != SQLITE_OK ||
      !keep_log(keeper)) {
    sqlite3_close_v2(keeper);
    return nullptr;
  }
  return keeper;
}

// A writer that keeps its log (SQLITE_FCNTL_PERSIST_WAL) takes the file into write-ahead
// logging, writes, switches back to the rollback journal (the log outlives the switch,
// and the header's 1 reaches the file with the checkpoint after it) and writes on;
// then `later`, which does not keep its log, writes on in the log that is left, past
// checkpoints that restart it.
void log_kept_past_its_switch(sqlite3* later) {
  const auto run = run_on;
  sqlite3* keeper = keeper_beside(later);
  ASSERT_NE(keeper, nullptr);
  run(keeper, "PRAGMA cache_size = 8; PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  run(keeper, "UPDATE t SET v = randomblob(700) WHERE id % 2 = 1;");
  run(keeper, "PRAGMA journal_mode = DELETE;");
  run(keeper, "PRAGMA wal_checkpoint;");
  run(keeper, "INSERT INTO t SELECT id + 1000, randomblob(700) FROM t WHERE id % 4 = 0;");
  sqlite3_close_v2(keeper);
  run(later, "UPDATE t SET v = randomblob(700) WHERE id % 3 = 0;");
  run(later, "PRAGMA wal_checkpoint(PASSIVE);");
  run(later, "DELETE FROM t WHERE id % 5 = 0;");
}

// A writer that keeps its log (SQLITE_FCNTL_PERSIST_WAL), optionally in exclusive
// locking mode, runs `statements`: switches back and forth between the journal modes
// with checkpoints between them leave the file saying the rollback journal beside a log
// whose page 1 says write-ahead logging.
std::function<void(sqlite3*)> keeping_its_log(std::vector<std::string> statements, bool exclusive = false) {
  return [statements = std::move(statements), exclusive](sqlite3* db) {
    ASSERT_TRUE(keep_log(db));
    if (exclusive) run_on(db, "PRAGMA locking_mode = EXCLUSIVE;");
    for (const auto& sql : statements) run_on(db, sql);
  };
}

// The switches above, with the checkpoint `checkpoint` between the switch back and the
// next switch into write-ahead logging, and writes after it.
std::vector<std::string> switched_back_and_forth(const std::string& checkpoint) {
  return {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
          "UPDATE t SET v = randomblob(700) WHERE id % 2 = 1;", "PRAGMA journal_mode = DELETE;",
          checkpoint, "PRAGMA journal_mode = WAL;", "UPDATE t SET v = randomblob(700) WHERE id % 3 = 0;",
          "INSERT INTO t SELECT id + 1000, randomblob(700) FROM t WHERE id % 4 = 0;"};
}

// A writer that keeps its log switches back to the rollback journal and closes: its log
// stays, the file saying the rollback journal. `later`, which does not keep its log,
// opens the file in write-ahead logging because the log is there, checkpoints, changes
// two rows and vacuums.
void a_kept_log_met_by_a_later_writer(sqlite3* later) {
  const auto run = run_on;
  sqlite3* keeper = keeper_beside(later);
  ASSERT_NE(keeper, nullptr);
  run(keeper, "PRAGMA journal_mode = WAL;");
  run(keeper, "UPDATE t SET v = randomblob(700) WHERE id % 2 = 1;");
  run(keeper, "PRAGMA journal_mode = DELETE;");
  sqlite3_close_v2(keeper);
  run(later, "PRAGMA wal_checkpoint;");
  run(later, "UPDATE t SET v = randomblob(700) WHERE id IN (7, 8);");
  run(later, "DELETE FROM t WHERE id % 3 = 0;");
  run(later, "VACUUM;");
}

// Runs `path` with the writer's files reporting `sector` bytes (0: the default layer's
// own answers).
void run_write_path(const WritePath& path, int sector) {
  const std::string name =
      std::string(path.name) + (sector == 0 ? "" : ", " + std::to_string(sector) + "-byte sectors");
  SCOPED_TRACE(name);
  ASSERT_NE(stop_points_layer(), nullptr);
  test::TempDir temp(memory_backed_folder());
  for (const char* folder : {"writer", "plain", "ours"}) fs::create_directories(temp.path() / folder);
  const fs::path database = temp.path() / "writer" / "db";
  if (!path.setup.empty()) {
    ASSERT_TRUE(exec_plain(database, path.setup));
  }
  if (path.appended > 0) {
    std::ofstream(database, std::ios::binary | std::ios::app) << std::string(path.appended, 'x');
  }

  PointCheck check{database, temp.path() / "plain" / "db", temp.path() / "ours" / "db", 0, 0, {}};
  std::function<void()> after_write = std::ref(check);
  sqlite3* db = nullptr;
  // The pager takes the sector size when it opens the file.
  g_writer_sector = sector;
  g_logs_stay = path.logs_stay;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kStopsName),
            SQLITE_OK);
  if (path.chunk_size > 0) {
    int chunk = path.chunk_size;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk), SQLITE_OK);
  }
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA cache_size = 8;", nullptr, nullptr, nullptr), SQLITE_OK);
  g_after_write = &after_write;
  for (const auto& statement : path.writes) {
    const int rc = sqlite3_exec(db, statement.sql.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(rc != SQLITE_OK, statement.fails) << statement.sql << ": " << sqlite3_errmsg(db);
  }
  if (path.custom) path.custom(db);
  g_after_write = nullptr;
  sqlite3_close_v2(db);
  g_writer_sector = 0;
  g_logs_stay = false;

  EXPECT_GT(check.hot + check.logged, 0) << "no point left a hot journal or a log";
  EXPECT_TRUE(check.failures.empty()) << check.failures.size() << " of " << check.hot + check.logged
                                      << " points, the first: " << check.failures.front();
  std::cout << "[          ] " << name << ": " << check.hot << " points with a hot journal, " << check.logged
            << " with a log\n";
}

// The writes played, each stopped after every write it makes.
const std::vector<WritePath>& write_paths() {
  static const std::vector<WritePath> paths = [] {
    const std::string grow = "INSERT INTO t SELECT id + 1000, randomblob(700) FROM t;";
    const std::string rewrite = "UPDATE t SET v = randomblob(700);";
    return std::vector<WritePath>{
        {"spilling update", with_table(""), {{"BEGIN;"}, {rewrite}, {"COMMIT;"}}},
        {"spilling insert", with_table(""), {{"BEGIN;"}, {grow}, {"COMMIT;"}}},
        {"spilling delete", with_table(""), {{"BEGIN;"}, {"DELETE FROM t WHERE id % 3 != 0;"}, {"COMMIT;"}}},
        {"a statement undone after a spill",
         with_table(""),
         {{"BEGIN;"},
          {grow},
          {"INSERT INTO t SELECT id + 5000, randomblob(700) FROM t UNION ALL SELECT 1, x'00';", true},
          {"UPDATE t SET v = randomblob(700) WHERE id < 20;"},
          {"COMMIT;"}}},
        {"ROLLBACK TO after a spill",
         with_table(""),
         {{"BEGIN;"},
          {"INSERT INTO t SELECT id + 2000, randomblob(700) FROM t WHERE id % 6 = 0;"},
          {"UPDATE t SET v = randomblob(700) WHERE id % 2 = 0;"},
          {"SAVEPOINT s;"},
          {grow},
          {"DELETE FROM t WHERE id < 30;"},
          {"ROLLBACK TO s;"},
          {"UPDATE t SET v = randomblob(700) WHERE id % 5 = 0;"},
          {"COMMIT;"}}},
        {"VACUUM", with_table("", "DELETE FROM t WHERE id % 2 = 0;"), {{"VACUUM;"}}},
        {"VACUUM to a larger page size", with_table(""), {{"PRAGMA page_size = 4096;"}, {"VACUUM;"}}},
        {"VACUUM to a smaller page size", with_table(""), {{"PRAGMA page_size = 512;"}, {"VACUUM;"}}},
        {"VACUUM to auto_vacuum", with_table(""), {{"PRAGMA auto_vacuum = FULL;"}, {"VACUUM;"}}},
        {"incremental_vacuum",
         with_table("PRAGMA auto_vacuum = INCREMENTAL;",
                    "INSERT INTO t SELECT id + 1000, randomblob(3000) FROM t; DELETE FROM t WHERE id > 1000;"),
         {{"PRAGMA incremental_vacuum;"}}},
        {"DROP TABLE under auto_vacuum",
         with_table("PRAGMA auto_vacuum = FULL;", "CREATE TABLE u AS SELECT * FROM t;"),
         {{"DROP TABLE t;"}}},
        {"a file grown by a chunk size",
         with_table(""),
         {{"BEGIN;"}, {grow}, {"COMMIT;"}, {"BEGIN;"}, {rewrite}, {"DELETE FROM t WHERE id % 4 = 0;"}, {"COMMIT;"}},
         64 * 1024},
        {"a file with bytes after its last page",
         with_table(""),
         {{"BEGIN;"}, {rewrite}, {"COMMIT;"}, {"BEGIN;"}, {"DELETE FROM t WHERE id % 3 = 0;"}, {"COMMIT;"}},
         0,
         100},
        {"the backup interface, the same page size", with_table(""), {}, 0, 0, backup_from(1024)},
        {"the backup interface, a larger page size", with_table(""), {}, 0, 0, backup_from(4096)},
        {"the backup interface, a smaller page size", with_table(""), {}, 0, 0, backup_from(512)},
        {"a transaction over two files", with_table(""), {}, 0, 0, over_two_files},
        {"the very first write of an empty file",
         "",
         {{"BEGIN;"}, {table()}, {"INSERT INTO t SELECT id + 1000, randomblob(700) FROM t;"}, {"COMMIT;"}}},
        {"a writer that never syncs", with_table(""), {{"PRAGMA synchronous = OFF;"}, {"BEGIN;"}, {rewrite}, {grow}, {"COMMIT;"}}},
        {"a journal kept between transactions",
         with_table(""),
         {{"PRAGMA journal_mode = PERSIST;"}, {"BEGIN;"}, {grow}, {"COMMIT;"}, {"BEGIN;"}, {rewrite}, {"COMMIT;"}}},
        {"page 1 journaled only after a spill",
         table(4096, 3500),
         {{"BEGIN;"}, {"UPDATE t SET v = randomblob(3500);"}, {"INSERT INTO t SELECT id + 1000, randomblob(3500) FROM t;"},
          {"COMMIT;"}}},
        {"exclusive locking, then VACUUM to a larger page size",
         with_table(""),
         {{"PRAGMA locking_mode = EXCLUSIVE;"}, {"BEGIN;"}, {grow}, {"COMMIT;"}, {"PRAGMA page_size = 4096;"}, {"VACUUM;"}}},
        {"exclusive locking, then VACUUM",
         with_table(""),
         {{"PRAGMA locking_mode = EXCLUSIVE;"}, {"BEGIN;"}, {grow}, {"COMMIT;"}, {"DELETE FROM t WHERE id % 2 = 0;"}, {"VACUUM;"}}},
        {"exclusive locking, then the backup interface, a larger page size",
         with_table(""),
         {{"PRAGMA locking_mode = EXCLUSIVE;"}, {"BEGIN;"}, {grow}, {"COMMIT;"}},
         0,
         0,
         backup_from(4096)},
        {"exclusive locking",
         with_table(""),
         {{"PRAGMA locking_mode = EXCLUSIVE;"}, {"BEGIN;"}, {grow}, {"COMMIT;"}, {"BEGIN;"}, {rewrite}, {"COMMIT;"}}},
        {"into write-ahead logging, writes, a passive checkpoint, writes",
         with_table(""),
         {{"PRAGMA journal_mode = WAL;"}, {"PRAGMA wal_autocheckpoint = 0;"}, {"BEGIN;"}, {rewrite}, {"COMMIT;"},
          {"DELETE FROM t WHERE id % 3 = 0;"}, {"PRAGMA wal_checkpoint(PASSIVE);"}, {grow}},
         0,
         0,
         nullptr,
         false},
        {"write-ahead logging, a truncating checkpoint, writes",
         with_table("PRAGMA journal_mode = WAL;"),
         {{"PRAGMA wal_autocheckpoint = 0;"}, {rewrite}, {grow}, {"PRAGMA wal_checkpoint(TRUNCATE);"},
          {"UPDATE t SET v = randomblob(700) WHERE id % 2 = 0;"}},
         0,
         0,
         nullptr,
         false},
        {"write-ahead logging with checkpoints of its own",
         with_table("PRAGMA journal_mode = WAL;"),
         {{"PRAGMA wal_autocheckpoint = 20;"}, {rewrite}, {grow}, {"DELETE FROM t WHERE id % 2 = 0;"}},
         0,
         0,
         nullptr,
         false},
        {"write-ahead logging, then back to the rollback journal",
         with_table(""),
         {{"PRAGMA journal_mode = WAL;"}, {"PRAGMA wal_autocheckpoint = 0;"}, {rewrite}, {grow},
          {"PRAGMA journal_mode = DELETE;"}, {"UPDATE t SET v = randomblob(700) WHERE id % 4 = 0;"}},
         0,
         0,
         nullptr,
         false},
        {"a log kept past the switch back to the rollback journal, then a later writer",
         with_table(""),
         {},
         0,
         0,
         log_kept_past_its_switch,
         false},
        {"a kept log, switched back, checkpointed, into write-ahead logging again, written",
         with_table(""), {}, 0, 0, keeping_its_log(switched_back_and_forth("PRAGMA wal_checkpoint;")), false},
        {"a kept log, switched back, a truncating checkpoint, into write-ahead logging again, written",
         with_table(""), {}, 0, 0, keeping_its_log(switched_back_and_forth("PRAGMA wal_checkpoint(TRUNCATE);")),
         false},
        {"a kept log, switched back, a restarting checkpoint, into write-ahead logging again, written",
         with_table(""), {}, 0, 0, keeping_its_log(switched_back_and_forth("PRAGMA wal_checkpoint(RESTART);")),
         false},
        {"a kept log, switched back and forth past automatic checkpoints",
         with_table(""), {}, 0, 0,
         keeping_its_log({"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 8;",
                          "UPDATE t SET v = randomblob(700) WHERE id % 2 = 1;", "PRAGMA journal_mode = DELETE;",
                          "UPDATE t SET v = randomblob(700) WHERE id % 5 = 0;", "PRAGMA journal_mode = WAL;",
                          "UPDATE t SET v = randomblob(700) WHERE id % 3 = 0;",
                          "INSERT INTO t SELECT id + 1000, randomblob(700) FROM t WHERE id % 4 = 0;"}),
         false},
        {"a kept log in exclusive locking mode, switched back, checkpointed, into write-ahead logging again",
         with_table(""), {}, 0, 0,
         keeping_its_log(switched_back_and_forth("PRAGMA wal_checkpoint;"), true), false},
        {"a kept log, switched back and closed, then a later writer's checkpoint, changes and VACUUM",
         with_table(""), {}, 0, 0, a_kept_log_met_by_a_later_writer, false},
        {"a log that cannot be removed at the switch back to the rollback journal, then later writes",
         with_table(""),
         {{"PRAGMA journal_mode = WAL;"}, {"PRAGMA wal_autocheckpoint = 0;"}, {rewrite}, {grow},
          {"PRAGMA journal_mode = DELETE;"}, {"UPDATE t SET v = randomblob(700) WHERE id % 4 = 0;"},
          {"PRAGMA wal_checkpoint(PASSIVE);"}, {"DELETE FROM t WHERE id % 3 = 0;"},
          {"INSERT INTO t SELECT id + 3000, randomblob(700) FROM t WHERE id % 7 = 0;"}},
         0,
         0,
         nullptr,
         false,
         true},
    };
  }();
  return paths;
}

// One write path at one sector size (0: the default layer's own answers).
struct PathAtSectors {
  std::size_t path;
  int sector;
};

// Every path at every sector size it is played at: each a test of its own, so that
// the runs, long at the wider sectors, can be dealt to entries that run side by side.
std::vector<PathAtSectors> paths_at_sectors() {
  std::vector<PathAtSectors> out;
  for (const int sector : {0, 4096, 65536}) {
    for (std::size_t path = 0; path < write_paths().size(); ++path) {
      if (sector < 65536 || write_paths()[path].widest_sectors) out.push_back({path, sector});
    }
  }
  return out;
}

// The path's description and the sector size, as a test's name may spell them.
std::string path_test_name(const ::testing::TestParamInfo<PathAtSectors>& info) {
  return test::test_name_of(write_paths()[info.param.path].name) +
         (info.param.sector == 0 ? "" : "_" + std::to_string(info.param.sector) + "_byte_sectors");
}

class JournalStopPointsOfEachWrite : public ::testing::TestWithParam<PathAtSectors> {};

}  // namespace

TEST_P(JournalStopPointsOfEachWrite, NoStateOfSQLitesOwnCrashIsJudgedForeign) {
  run_write_path(write_paths()[GetParam().path], GetParam().sector);
}

INSTANTIATE_TEST_SUITE_P(, JournalStopPointsOfEachWrite, ::testing::ValuesIn(paths_at_sectors()), path_test_name);

// The program's connections play a journal shorter than 4096 bytes, as SQLite does with
// powersafe overwrite (a 512-byte sector): such a journal, left by a write to another
// file, must be judged and set aside like any other, not taken as one SQLite would not
// play.
TEST(JournalStopPoints, AShortJournalOfAnotherFileIsSetAside) {
  ASSERT_NE(stop_points_layer(), nullptr);
  test::TempDir temp;
  const fs::path database = temp.path() / "db";
  const fs::path journal_path = database.string() + "-journal";
  const fs::path backup = temp.path() / "backup";
  ASSERT_TRUE(exec_plain(database, "PRAGMA page_size = 512; CREATE TABLE t(v); INSERT INTO t VALUES (1);"));
  fs::copy_file(database, backup);
  ASSERT_TRUE(exec_plain(database, "INSERT INTO t VALUES (2);"));

  // The journal of the next write as it stands at its last stop, whole and hot.
  std::string journal;
  std::function<void()> keep = [&] {
    std::string bytes = contents_of(journal_path);
    if (!bytes.empty() && bytes[0] != '\0') journal = std::move(bytes);
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, kStopsName), SQLITE_OK);
  g_after_write = &keep;
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (3);", nullptr, nullptr, nullptr), SQLITE_OK);
  g_after_write = nullptr;
  sqlite3_close_v2(db);
  ASSERT_FALSE(journal.empty());
  ASSERT_LT(journal.size(), 4096u);

  // The backup, one commit behind the journal's file, put back beside that journal.
  fs::rename(backup, database);
  std::ofstream(journal_path, std::ios::binary) << journal;
  const std::string restored = contents_of(database);
  roll_back(database, store::guard::vfs_name());
  EXPECT_FALSE(fs::exists(journal_path));
  int set_aside = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    set_aside += entry.path().filename().string().find(store::guard::kSetAsideMarker) != std::string::npos;
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_TRUE(contents_of(database) == restored) << "the journal was played into the backup";
}
