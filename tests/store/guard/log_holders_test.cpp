// Who uses another file's log: only a live SQLite of this very file is left the log;
// every other holder (of the file itself, one whose shared-memory file is gone; of the
// shared-memory file, a connection of a file since replaced, a lock no SQLite takes) is
// waited for, and the log is then set aside, never folded into the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"
#include "store/db.hpp"
#include "store/guard/parts.hpp"
#include "store/sqlite.hpp"

using namespace tarvend;
using namespace tarvend::test::journal_guard;
using store::guard::LogHolders;

namespace {

// --- What the holders hold, read and classified.

// The files of the table's rows, as stat gives them: the shared-memory file the path
// names is inode 100, the database file SQLite holds 200, the file it replaced 300,
// the shared-memory file the path named before it was removed or replaced 150, all on
// device fe:00; the program is pid 10.
const store::guard::FileIdentity kIndex{makedev(0xfe, 0), 100, std::nullopt};
const store::guard::FileIdentity kFile{makedev(0xfe, 0), 200, std::nullopt};
const store::guard::FileIdentity kReplacedFile{makedev(0xfe, 0), 300, std::nullopt};
const store::guard::FileIdentity kRemovedIndex{makedev(0xfe, 0), 150, std::nullopt};
constexpr long long kListingProgram = 10;

constexpr const char* kDms = "128 128";
constexpr const char* kShared = "1073741826 1073742335";
constexpr const char* kWhole = "0 EOF";
constexpr std::uint64_t kSharedFirst = 1073741826;
constexpr std::uint64_t kSharedLast = 1073742335;

// A lock line of a descriptor's fdinfo, as the kernel writes one; `device` is the one
// the line prints, the file system's own.
std::string lock_line(const char* kind, const char* type, long long pid, int inode, const char* range,
                      const char* device = "fe:00") {
  return "lock:\t1: " + std::string(kind) + " ADVISORY  " + type + " " + std::to_string(pid) + " " + device + ":" +
         std::to_string(inode) + " " + range + "\n";
}
std::string posix(const char* type, long long pid, int inode, const char* range, const char* device = "fe:00") {
  return lock_line("POSIX ", type, pid, inode, range, device);
}

// A holder's descriptor of `file`, its fdinfo holding `lines`.
store::guard::HeldFile held(const store::guard::FileIdentity& file, const std::vector<std::string>& lines) {
  std::string info = "pos:\t0\nflags:\t02100002\nmnt_id:\t27\nino:\t" + std::to_string(file.inode) + "\n";
  for (const auto& line : lines) info += line;
  auto locks = store::guard::parse_held_locks(info);
  EXPECT_TRUE(locks) << info;
  return {file, locks ? *locks : std::vector<store::guard::ListedLock>{}};
}

store::guard::Holder holder(long long pid, std::vector<store::guard::HeldFile> files) {
  store::guard::Holder read;
  read.pid = pid;
  read.files = std::move(files);
  return read;
}
store::guard::Holder not_read(long long pid, store::guard::Holder::Read why, int error = 0) {
  store::guard::Holder read;
  read.pid = pid;
  read.read = why;
  read.error = error;
  return read;
}

// A lock a question answered: a process's, or where `pid` is -1, one held through an
// open file description; `last` none for one to the end of the file.
store::guard::ListedLock answer(long long pid, std::uint64_t first, std::optional<std::uint64_t> last,
                                bool write = false) {
  store::guard::ListedLock lock;
  lock.kind = pid == -1 ? store::guard::ListedLock::Kind::OpenFileDescription
                        : store::guard::ListedLock::Kind::Process;
  lock.pid = pid;
  lock.write = write;
  lock.first = first;
  lock.last = last;
  return lock;
}
store::guard::ListedLock on_dms(long long pid) { return answer(pid, 128, 128); }
store::guard::ListedLock on_shared(long long pid) { return answer(pid, kSharedFirst, kSharedLast); }

// An idle connection of the file in write-ahead logging, pid 20: byte 128 of the index
// and the file's shared range, each through its own descriptor.
store::guard::Holder idle_connection(long long pid = 20, const store::guard::FileIdentity& index = kIndex,
                                     const store::guard::FileIdentity& file = kFile) {
  return holder(pid, {held(index, {posix("READ", pid, 100, kDms)}), held(file, {posix("READ", pid, 200, kShared)})});
}

TEST(LockHolders, TellALiveSqliteOfThisFileFromEveryOtherHolder) {
  using store::guard::Holder;
  struct Case {
    const char* name;
    std::vector<store::guard::ListedLock> index;
    std::vector<store::guard::ListedLock> database;
    std::vector<Holder> holders;
    LogHolders told;
    std::optional<store::guard::FileIdentity> index_at_path = kIndex;
    store::guard::FileIdentity file = kFile;
  };
  // btrfs, and a layered mount over two file systems: stat gives the subvolume's (or
  // the layer's) device, 0:2a, where the lock lines print the file system's, 00:29.
  const store::guard::FileIdentity btrfs_index{makedev(0, 0x2a), 100, std::nullopt};
  const store::guard::FileIdentity btrfs_file{makedev(0, 0x2a), 200, std::nullopt};
  const Case cases[] = {
      {"nobody", {}, {}, {}, LogHolders::None},
      {"a holder that let go since it was named", {on_dms(20)}, {}, {holder(20, {held(kIndex, {})})},
       LogHolders::None},
      {"an idle connection of this file", {on_dms(20)}, {on_shared(20)}, {idle_connection()},
       LogHolders::LiveSqlite},
      {"a reader and a writer of this file",
       {on_dms(20), answer(30, 120, 120, true)},
       {on_shared(20), answer(30, kSharedFirst - 1, kSharedFirst - 1, true)},
       {idle_connection(),
        holder(30, {held(kIndex, {posix("WRITE", 30, 100, "120 120"), posix("READ", 30, 100, kDms)}),
                    held(kFile, {posix("WRITE", 30, 200, "1073741825 1073741825"), posix("READ", 30, 200, kShared)})})},
       LogHolders::LiveSqlite},
      {"a live SQLite on a file system whose lock lines print another device than stat",
       {on_dms(20)},
       {on_shared(20)},
       {holder(20, {held(btrfs_index, {posix("READ", 20, 100, kDms, "00:29")}),
                    held(btrfs_file, {posix("READ", 20, 200, kShared, "00:29")})})},
       LogHolders::LiveSqlite,
       btrfs_index,
       btrfs_file},
      {"the same inode numbers on another device", {on_dms(20)}, {},
       {idle_connection(20, {makedev(0xfe, 1), 100, std::nullopt}, {makedev(0xfe, 1), 200, std::nullopt})},
       LogHolders::None},
      {"SQLite's kind on the index, nothing on the file", {on_dms(20)}, {},
       {holder(20, {held(kIndex, {posix("READ", 20, 100, kDms)})})}, LogHolders::Elsewhere},
      {"SQLite's kind on the index, the file it replaced held", {on_dms(20)}, {},
       {idle_connection(20, kIndex, kReplacedFile)}, LogHolders::Elsewhere},
      {"SQLite's kind on the index, the file held below SQLite's bytes", {on_dms(20)}, {},
       {holder(20, {held(kIndex, {posix("READ", 20, 100, kDms)}), held(kFile, {posix("READ", 20, 200, "0 99")})})},
       LogHolders::Elsewhere},
      {"SQLite's kind on the index, the whole file held by its process", {on_dms(20)}, {answer(20, 0, std::nullopt)},
       {holder(20, {held(kIndex, {posix("READ", 20, 100, kDms)}), held(kFile, {posix("READ", 20, 200, kWhole)})})},
       LogHolders::UsesFile},
      {"the file held, the index through an open file description", {answer(-1, 128, 128)}, {on_shared(20)},
       {holder(20, {held(kIndex, {lock_line("OFDLCK", "READ", -1, 100, kDms)}),
                    held(kFile, {posix("READ", 20, 200, kShared)})})},
       LogHolders::UsesFile},
      {"the file held, a whole-file lock of its process on the index", {answer(20, 0, std::nullopt, true)},
       {on_shared(20)},
       {holder(20, {held(kIndex, {posix("WRITE", 20, 100, kWhole)}), held(kFile, {posix("READ", 20, 200, kShared)})})},
       LogHolders::UsesFile},
      {"the file held, bytes 0-99 of the index beside SQLite's own", {answer(20, 0, 99), on_dms(20)}, {on_shared(20)},
       {holder(20, {held(kIndex, {posix("READ", 20, 100, "0 99"), posix("READ", 20, 100, kDms)}),
                    held(kFile, {posix("READ", 20, 200, kShared)})})},
       LogHolders::UsesFile},
      {"the file held, a flock of the index beside SQLite's own", {on_dms(20)}, {on_shared(20)},
       {holder(20, {held(kIndex, {posix("READ", 20, 100, kDms), lock_line("FLOCK ", "WRITE", 20, 100, kWhole)}),
                    held(kFile, {posix("READ", 20, 200, kShared)})})},
       LogHolders::UsesFile},
      {"the file held as SQLite does, the index the path named before removed or replaced", {}, {on_shared(20)},
       {idle_connection(20, kRemovedIndex)}, LogHolders::UsesFile},
      {"the file held as SQLite does, no index at its path", {}, {on_shared(20)}, {idle_connection(20, kRemovedIndex)},
       LogHolders::UsesFile, std::nullopt},
      {"the file held through an open file description", {}, {answer(-1, 0, std::nullopt)}, {},
       LogHolders::UsesFile},
      {"a live SQLite beside one of a file since replaced", {on_dms(20), on_dms(30)}, {on_shared(20)},
       {idle_connection(), idle_connection(30, kIndex, kReplacedFile)}, LogHolders::Elsewhere},
      {"a process the program cannot see", {}, {on_shared(0)}, {not_read(0, Holder::Read::Unseen)},
       LogHolders::Unseen},
      {"a holder whose files cannot be read", {}, {on_shared(20)},
       {not_read(20, Holder::Read::Unreadable, EACCES)}, LogHolders::Unreadable},
      {"a holder that ended since it was named", {on_dms(20)}, {on_shared(20)}, {not_read(20, Holder::Read::Ended)},
       LogHolders::None},
      {"an open-file-description lock on bytes of the index", {answer(-1, 0, 4095, true)}, {}, {},
       LogHolders::Elsewhere},
      {"another program's set-aside", {answer(-1, 0, std::nullopt, true)}, {}, {}, LogHolders::SettingAside},
      {"a whole-file read through an open file description", {answer(-1, 0, std::nullopt)}, {}, {},
       LogHolders::ReadingWhole},
      {"a live SQLite and another program's set-aside", {on_dms(20), answer(-1, 0, std::nullopt, true)},
       {on_shared(20)}, {idle_connection()}, LogHolders::SettingAside},
      {"the program alone", {on_dms(kListingProgram)}, {}, {}, LogHolders::OwnOnly},
      {"the program and a live SQLite", {on_dms(kListingProgram), on_dms(20)}, {on_shared(20)}, {idle_connection()},
       LogHolders::LiveSqlite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const store::guard::LockList list{kListingProgram, c.index, c.database, c.holders};
    const auto told = store::guard::classify_log_holders(list, c.index_at_path, c.file);
    EXPECT_EQ(told.holders, c.told);
    if (c.told == LogHolders::Unreadable) {
      EXPECT_EQ(told.pid, 20);
      EXPECT_EQ(told.error, EACCES);
    }
  }
}

// A lock line that cannot be read is no answer: the descriptor's locks are refused
// whole, never read in part. Every other line of an fdinfo is no lock.
TEST(LockHolders, ALockLineThatCannotBeReadRefusesTheDescriptor) {
  const char* const lines[] = {
      "lock:\t1: POSIX  ADVISORY  READ 20 fe:00:100 128\n",
      "lock:\t1: POSIX  ADVISORY  READ twenty fe:00:100 128 128\n",
      "lock:\t1: POSIX  ADVISORY  READ 20 fe:00 128 128\n",
      "lock:\t1: POSIX  ADVISORY  READ 20 fe:00:100 128 end\n",
      "lock:\tPOSIX  ADVISORY  READ 20 fe:00:100 128 128 more\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string info = "pos:\t0\n" + posix("READ", 20, 100, kDms) + line;
    const auto locks = store::guard::parse_held_locks(info);
    ASSERT_FALSE(locks);
    EXPECT_EQ(locks.error(), EBADMSG);
  }
  // The device's numbers are hexadecimal, a waiter's line is no lock, and the text may
  // end without a newline.
  const auto locks = store::guard::parse_held_locks(
      "pos:\t0\nflags:\t02100002\nmnt_id:\t27\nino:\t12345\n"
      "lock:\t1: POSIX  ADVISORY  WRITE 42 103:1a:12345 5 EOF\n"
      "lock:\t2: -> POSIX  ADVISORY  WRITE 43 103:1a:12345 5 EOF\n"
      "lock:\t3: OFDLCK ADVISORY  READ -1 103:1a:12345 7 9");
  ASSERT_TRUE(locks);
  ASSERT_EQ(locks->size(), 2u);
  EXPECT_EQ((*locks)[0].kind, store::guard::ListedLock::Kind::Process);
  EXPECT_EQ((*locks)[0].device, makedev(0x103, 0x1a));
  EXPECT_EQ((*locks)[0].inode, 12345u);
  EXPECT_EQ((*locks)[0].first, 5u);
  EXPECT_FALSE((*locks)[0].last);
  EXPECT_EQ((*locks)[1].kind, store::guard::ListedLock::Kind::OpenFileDescription);
  EXPECT_EQ((*locks)[1].pid, -1);
  EXPECT_EQ((*locks)[1].last, 9u);
}

// --- Holders of a real shared-memory file.

// A backup put back in the file's place, the log of a later state of the file beside it
// (rows the backup lacks, its first commit's page 1 counted past the backup's): the
// file's path.
fs::path backup_beside_another_files_log(const fs::path& home, const fs::path& elsewhere) {
  const auto database = test::database_in_home(home);
  const fs::path backup = elsewhere / "backup";
  save_with_backup(home, backup, 4, 10);
  kill_log_writer(database, kLaterStatesLog);
  fs::rename(backup, database);
  return database;
}

// A connection of plain SQLite, in write-ahead logging, with commits in its log; idle,
// it holds byte 128 of the shared-memory file and the file's shared range.
bool idle_connection_with_commits(const fs::path& database, sqlite3*& db) {
  return sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, ("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" + kLaterStatesLog).c_str(),
                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A backup put back with the log of a later state of the file beside it, which the pair
// tells for another file's, the log's shared-memory file or the file itself held by a helper process as
// each row says: the start waits for the holder and, where the wait runs out, is
// refused by name, moving nothing: a holder of this very file uses the log ("… is in
// use by another program"), one that holds nothing of it is another file's user ("…
// with another database file"). A start that meets the holder and waits sets the log
// aside once it is let go: a connection of the file since replaced leaves the log as it
// was when it closes (SQLite folds no log into a file that has moved). The file never
// gets the other file's rows.
TEST(LogHolders, AHolderThatIsNoLiveSqliteOfThisFileIsWaitedFor) {
  enum class Road { Held, Replaced };
  struct Case {
    const char* name;
    Road road;
    bool holds_file;
    std::function<bool(const fs::path&)> hold;
  };
  const Case cases[] = {
      {"an idle connection of the file, then the file removed and copied anew", Road::Replaced, false, nullptr},
      {"lockf over the whole file, the file held as SQLite holds it", Road::Held, true,
       [](const fs::path& database) {
         const int fd = ::open(shm_of(database).c_str(), O_RDWR | O_CLOEXEC);
         return fd >= 0 && ::lockf(fd, F_LOCK, 0) == 0 && hold_file_as_sqlite(database);
       }},
      {"a process read lock over the whole file, the file held as SQLite holds it", Road::Held, true,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_SETLK, F_RDLCK, 0, 0) && hold_file_as_sqlite(database);
       }},
      {"a process read lock on byte 128 alone, nothing on the file", Road::Held, false,
       [](const fs::path& database) { return hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1); }},
      {"a process lock on bytes 0-99 beside byte 128, the file held as SQLite holds it", Road::Held, true,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_SETLK, F_WRLCK, 0, 100) &&
                hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1) && hold_file_as_sqlite(database);
       }},
      {"an open-file-description lock on byte 128", Road::Held, true,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_OFD_SETLK, F_RDLCK, 128, 1) && hold_file_as_sqlite(database);
       }},
      {"an open-file-description lock on bytes 0-4095, nothing on the file", Road::Held, false,
       [](const fs::path& database) { return hold_range(shm_of(database), F_OFD_SETLK, F_WRLCK, 0, 4096); }},
      {"the file held as SQLite holds it, nothing on the shared-memory file", Road::Held, true,
       [](const fs::path& database) { return hold_file_as_sqlite(database); }},
  };
  const test::EnvChanges short_wait = {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir elsewhere;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = elsewhere.path() / "backup";
    sqlite3* db = nullptr;
    std::function<bool()> hold = [&] { return idle_connection_with_commits(database, db); };
    if (c.road == Road::Held) {
      backup_beside_another_files_log(home.path(), elsewhere.path());
      hold = [&] { return c.hold(database); };
    } else {
      save_with_backup(home.path(), backup, 4, 10);
    }
    FileHolder holder(hold, [&] { sqlite3_close_v2(db); });
    ASSERT_TRUE(holder.ready());
    if (c.road == Road::Replaced) {
      fs::remove(database);
      fs::copy_file(backup, database);
    }
    ASSERT_GT(fs::file_size(wal_of(database)), 0u);
    const std::string log_before = file_contents(wal_of(database));

    const auto held = test::run_invoke(home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n", short_wait);
    EXPECT_TRUE(set_aside_logs(database).empty()) << held.err;
    EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log changed";
    EXPECT_NE(held.status, 0);
    EXPECT_TRUE(c.holds_file ? says_log_in_use(held.err, database)
                             : held.err.find(log_in_use_elsewhere(database)) != std::string::npos)
        << held.err;
    EXPECT_EQ(held.err.find(guard::kLogLeftPrefix), std::string::npos) << held.err;

    const fs::path met = elsewhere.path() / "met";
    test::InvokeDriver program(home.path(),
                               {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideMetHolder, met)}});
    const int count = program.request("db_count_records", {{"tableName", "literatures"}});
    EXPECT_TRUE(eventually([&] { return fs::exists(met); })) << program.err_so_far();
    holder.let_go();
    EXPECT_EQ(program.ok(count), 4);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_EQ(program.result().err.find(guard::kLogLeftPrefix), std::string::npos) << program.result().err;
    EXPECT_EQ(set_aside_logs(database).size(), 1u) << program.result().err;
    EXPECT_TRUE(nothing_left_in_place(wal_of(database)));
    for (const auto& row : plain_rows(database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
    expect_sound(database);
  }
}

const std::string kPeerRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "SELECT 'peer-' || i, 'Committed by the peer', 'unread', 't', 't' FROM n;";
const std::string kPeersLastRow =
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "VALUES ('peer-last', 'Committed by the peer at last', 'unread', 't', 't');";

// What becomes of the shared-memory file of a live connection in write-ahead logging:
// left in place, removed, or replaced by a renamed copy (as a sync client does; the
// copy made in `folder`).
enum class Index { InPlace, Removed, ReplacedByACopy };
void index_becomes(Index index, const fs::path& database, const fs::path& folder) {
  if (index == Index::Removed) fs::remove(shm_of(database));
  if (index == Index::ReplacedByACopy) {
    const fs::path copy = folder / "synced-copy";
    fs::copy_file(shm_of(database), copy);
    fs::rename(copy, shm_of(database));
  }
}

// A backup put back while the program is idle (the file removed and copied anew), and a
// plain SQLite connection that opens it in write-ahead logging, commits 20 rows and
// stays open: the record names the file the backup replaced, and the log is the live
// connection's. Its shared-memory file is then removed, or replaced by a renamed copy
// (as a sync client does), or left in place. The file's header says write-ahead
// logging, so the log is the file's whatever the record names: it is never set aside or
// emptied under the connection, and the start, which must take the file back to the
// rollback journal, waits for the connection and is refused by name (naming the log
// too, where the connection's shared-memory file went: no connection may use the log
// through another one meanwhile). Once the
// connection has committed once more and closed, every row it committed is served, and
// so is the program's next save.
TEST(LogHolders, ALiveConnectionOfThisFileKeepsItsLogWhateverItsSharedMemoryFileBecame) {
  const std::pair<const char*, Index> cases[] = {
      {"its shared-memory file in place", Index::InPlace},
      {"its shared-memory file removed", Index::Removed},
      {"its shared-memory file replaced by a renamed copy", Index::ReplacedByACopy},
  };
  const test::EnvChanges short_wait = {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}};
  for (const auto& [name, index] : cases) {
    SCOPED_TRACE(name);
    test::TempDir home;
    test::TempDir elsewhere;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = elsewhere.path() / "backup";
    save_with_backup(home.path(), backup, 4, 10);
    fs::remove(database);
    fs::copy_file(backup, database);

    sqlite3* db = nullptr;
    FileHolder peer(
        [&] {
          return sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                 sqlite3_exec(db, ("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" + kPeerRows).c_str(),
                              nullptr, nullptr, nullptr) == SQLITE_OK;
        },
        [&] {
          if (sqlite3_exec(db, kPeersLastRow.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::_Exit(1);
          sqlite3_close_v2(db);
        });
    ASSERT_TRUE(peer.ready());
    ASSERT_GT(fs::file_size(wal_of(database)), 0u);
    index_becomes(index, database, home.path());
    const std::string log_before = file_contents(wal_of(database));

    const auto run = test::run_invoke(home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n", short_wait);
    EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log changed\n" << run.err;
    EXPECT_TRUE(set_aside_logs(database).empty()) << run.err;
    EXPECT_NE(run.status, 0);
    if (index == Index::InPlace) {
      EXPECT_NE(run.err.find("database is locked: the database file " + database.string() +
                             " is in use by another program"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_TRUE(says_log_in_use(run.err, database)) << run.err;
    }
    EXPECT_EQ(run.err.find(guard::kLogLeftPrefix), std::string::npos) << run.err;

    peer.let_go();
    test::InvokeDriver next(home.path());
    EXPECT_EQ(literatures_answered(next), 4 + 20 + 1);
    next.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-after")}});
    EXPECT_EQ(literatures_answered(next), 4 + 20 + 1 + 1);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_TRUE(set_aside_logs(database).empty()) << next.result().err;
    expect_sound(database);
    const auto rows = plain_rows(database);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "peer-last|Committed by the peer at last"), rows.end());
  }
}

// A backup put back under the running program while it idles (the file removed and
// copied anew), and a plain SQLite connection that opens it in write-ahead logging,
// commits 20 rows and stays open; its shared-memory file is then removed, or replaced by
// a renamed copy, its log holding its commits or emptied by a checkpoint (the file's
// header says write-ahead logging, so SQLite makes a log all the same). That connection
// folds its log into the file at its close, and writes its next commit, by the index it
// still has, which knows nothing of what is written through the shared-memory file the
// path names now: a save written so would be dropped. So the program's commands wait
// for it and, once the wait runs out, are refused by name; none is answered as saved
// unless it is served at the next start. Every row the connection committed is kept,
// and the next start serves what plain SQLite serves of a copy of the file.
TEST(LogHolders, ACommandWaitsForALiveConnectionWhoseSharedMemoryFileWent) {
  struct Case {
    const char* name;
    Index index;
    bool emptied;
  };
  const Case cases[] = {
      {"its shared-memory file removed", Index::Removed, false},
      {"its shared-memory file replaced by a renamed copy", Index::ReplacedByACopy, false},
      {"its log emptied by a checkpoint, its shared-memory file removed", Index::Removed, true},
  };
  for (const auto& [name, index, emptied] : cases) {
    SCOPED_TRACE(name);
    test::TempDir home;
    test::TempDir elsewhere;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = elsewhere.path() / "backup";
    save_with_backup(home.path(), backup, 4, 10);
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 10);
    fs::remove(database);
    fs::copy_file(backup, database);

    SqlitePeer peer(database);
    run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", add_rows("peer", 20)});
    if (emptied) run_all(peer, {"PRAGMA wal_checkpoint(TRUNCATE);"});
    ASSERT_EQ(fs::file_size(wal_of(database)) == 0, emptied);
    index_becomes(index, database, home.path());
    const auto counted = program.call("db_count_records", {{"tableName", "literatures"}});
    run_all(peer, {add_rows("later", 20)});
    const auto saved = program.call("db_save_record", save_of("lit-program"));
    EXPECT_TRUE(peer.run("close"));
    peer.kill();
    EXPECT_EQ(program.finish(), 0);
    for (const auto& answer : {counted, saved}) {
      if (answer.contains("err")) {
        EXPECT_TRUE(says_log_in_use(answer["err"].dump(), database)) << answer.dump();
      }
    }

    const auto expected = rows_of_a_copy(database, elsewhere.path());
    const auto start = next_start(home.path());
    EXPECT_EQ(start.served, expected);
    EXPECT_TRUE(set_aside_folders(database).empty()) << start.said;
    for (const std::string id : {"lit-3", "peer-1", "peer-20", "later-1", "later-20"}) {
      EXPECT_TRUE(has_row(start.served, id)) << id;
    }
    EXPECT_EQ(has_row(start.served, "lit-program"), saved.contains("ok")) << saved.dump();
    expect_sound(database);
  }
}

// Where who holds the database file beside a log that is the file's own cannot be read
// (no /proc), the start is refused at once by name, nothing written; once it can be
// read, a live SQLite of this very file is let be, and every row it committed served.
TEST(LogHolders, HoldersOfTheFileThatCannotBeReadRefuseByName) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 4);
  SqlitePeer peer(database);
  run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", add_rows("peer", 20)});
  const std::string log_before = file_contents(wal_of(database));

  const auto refused = test::run_invoke(
      home.path(), "", {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideLockList) + "=fail:ENOENT"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(std::string(guard::kWalRefusalPrefix) + wal_of(database).string() +
                             std::string(guard::kLogUsersCannotBeTold) + std::strerror(ENOENT)),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log changed";

  test::InvokeDriver program(home.path(), {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "60000"}});
  const int count = program.request("db_count_records", {{"tableName", "literatures"}});
  EXPECT_TRUE(peer.run("close"));
  peer.kill();
  EXPECT_EQ(program.ok(count), 4 + 20);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(set_aside_folders(database).empty());
  expect_sound(database);
}

// A start refused for `holder` left the log as it was (`log_before`) and set nothing
// aside; once the holder lets go, the next start serves the file's rows and sets the
// log aside.
void expect_nothing_moved_until_let_go(FileHolder& holder, const fs::path& home, const fs::path& database,
                                       const std::string& log_before) {
  EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log changed";
  EXPECT_TRUE(set_aside_logs(database).empty());
  holder.let_go();
  test::InvokeDriver program(home);
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(set_aside_logs(database).size(), 1u);
  expect_sound(database);
}

// Where what the holders the kernel named hold cannot be read (no /proc), who holds the
// log cannot be told: the start is refused by name with the cause, and nothing is
// moved; once it can be read, the holder is waited for as any other.
TEST(LogHolders, AListThatCannotBeReadRefusesByName) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
  FileHolder holder([&] { return hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1); });
  ASSERT_TRUE(holder.ready());
  const std::string log_before = file_contents(wal_of(database));

  const auto refused = test::run_invoke(
      home.path(), "", {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideLockList) + "=fail:EACCES"}});
  EXPECT_NE(refused.status, 0);
  const std::string named = std::string(guard::kWalRefusalPrefix) + wal_of(database).string() +
                            std::string(guard::kJournalCannotBeSetAside) + std::strerror(EACCES);
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(guard::kLogLeftPrefix), std::string::npos) << refused.err;
  expect_nothing_moved_until_let_go(holder, home.path(), database, log_before);
}

// What it costs to tell who holds the log does not grow with the locks the machine
// holds: a start that meets a holder of the shared-memory file answers, with 100,000
// unrelated locks on the machine, within a few seconds of the same start without them.
// The bound is generous, never a measure of its speed (the benchmark measures that): a
// read of the kernel's whole list at every round of the busy wait would take tens of
// seconds there.
TEST(LogHolders, AStartMeetingAHolderAnswersWithinItsBusyTimeWhateverLocksTheMachineHolds) {
  test::TempDir home;
  test::TempDir elsewhere;
  test::TempDir scratch;
  const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
  FileHolder holder([&] { return hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1); });
  ASSERT_TRUE(holder.ready());
  const auto timed_start = [&] {
    const auto started = std::chrono::steady_clock::now();
    const auto run = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(run.err.find(log_in_use_elsewhere(database)), std::string::npos) << run.err;
    return took;
  };
  const auto without = timed_start();
  FileHolder many([&] { return test::hold_unrelated_locks(scratch.path(), 100'000); });
  ASSERT_TRUE(many.ready());
  const auto beside_many = timed_start();
  EXPECT_LT(beside_many, without + std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(beside_many).count() << " ms against "
      << std::chrono::duration_cast<std::chrono::milliseconds>(without).count() << " ms";
}

// A wait for a holder reads what the holder holds (its /proc/PID/fd and fdinfo, a read
// that grows with every descriptor it has open) once, not at each round of the busy
// wait, where the kernel names the same holder, holding the same, at every round; a
// holder that takes the place of one that let go is read anew.
TEST(LogHolders, AWaitReadsEachHolderOnce) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
  constexpr auto kPastAnyHit = std::numeric_limits<std::uint64_t>::max();
  for (const char* holding : {"a holder", "another holder in its place"}) {
    SCOPED_TRACE(holding);
    FileHolder holder([&] { return hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1); });
    ASSERT_TRUE(holder.ready());
    fault::arm(guard::kFaultSetAsideLockList, fault::Action::Fail, kPastAnyHit);
    fault::arm(guard::kFaultSetAsideMetHolder, fault::Action::Fail, kPastAnyHit);
    auto db = store::sqlite::Connection::open(database.string(), store::kReadWriteOpenFlags, 300);
    ASSERT_TRUE(db);
    const auto read = db->exec("SELECT count(*) FROM literatures");
    const std::uint64_t rounds = fault::hits(guard::kFaultSetAsideMetHolder);
    const std::uint64_t reads = fault::hits(guard::kFaultSetAsideLockList);
    fault::disarm_all();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(log_in_use_elsewhere(database)), std::string::npos) << read.error().message;
    EXPECT_GT(rounds, 2u);
    EXPECT_EQ(reads, 1u);
  }
}

// Takes a read lock on byte 128 of `shm` through a process that shares this one's
// descriptor table and then ends: the lock stays, held through the table, and the
// kernel names the process that took it, gone by the time it is read.
bool hold_through_an_ended_process(const fs::path& shm) {
  const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const long taker = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (taker == 0) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    ::_exit(::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  }
  int status = 0;
  return taker > 0 && ::waitpid(static_cast<pid_t>(taker), &status, 0) == taker && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The pid the kernel names as the holder of byte 128 of `shm`; -1 for none.
long long named_holder(const fs::path& shm) {
  const auto lock = lock_on_shm_in_use_byte(shm);
  return lock && lock->l_type != F_UNLCK ? lock->l_pid : -1;
}

// A holder the kernel names that has let go, or ended, each time it is read changed
// nothing: the lock is asked again rather than the log judged changed, and where the
// holder is gone at every read until the busy time runs out, the start is refused
// saying so, never that the log was changed by another program; nothing is moved.
// Once the lock is let go, the log is set aside.
TEST(LogHolders, AHolderGoneEachTimeItIsReadIsNoChange) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
  FileHolder holder([&] { return hold_through_an_ended_process(shm_of(database)); });
  ASSERT_TRUE(holder.ready());
  const long long named = named_holder(shm_of(database));
  // Outside the first pid namespace the kernel names a holder that ended 0, one the
  // program cannot see.
  if (named <= 0) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("the kernel names no ended holder here (named " + std::to_string(named) + ")");
  }
  ASSERT_NE(::kill(static_cast<pid_t>(named), 0), 0);
  const std::string log_before = file_contents(wal_of(database));

  const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("database is locked: " + std::string(guard::kWalRefusalPrefix) +
                             wal_of(database).string() + std::string(guard::kLogHolderGoneWhenRead)),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(guard::kChangedWhileJudged), std::string::npos) << refused.err;
  expect_nothing_moved_until_let_go(holder, home.path(), database, log_before);
}

// The rows of the file as a connection `db` reads them; -1 where the read fails.
std::int64_t rows_read(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t count = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM literatures", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return count;
}

// SQLite keeps open the descriptor of a connection that closes while another of the
// process holds the file (its close would drop the process's locks), and gives it to
// the next connection of the file, which then opens nothing: who else holds the file
// is asked through that descriptor all the same, and another file's log is set aside.
TEST(LogHolders, AConnectionGivenADescriptorAnotherLeftOpenAsksThroughIt) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
  // The log is put back once the first connections have the file.
  const fs::path kept = elsewhere.path() / "kept-log";
  fs::rename(wal_of(database), kept);
  const auto open_reader = [&](sqlite3*& db) {
    return sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, guard::vfs_name()) == SQLITE_OK;
  };
  sqlite3* holding = nullptr;
  sqlite3* closed = nullptr;
  sqlite3* given = nullptr;
  ASSERT_TRUE(open_reader(holding));
  ASSERT_EQ(sqlite3_exec(holding, "BEGIN; SELECT count(*) FROM literatures;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(open_reader(closed));
  EXPECT_EQ(rows_read(closed), 4);
  sqlite3_close_v2(closed);
  fs::rename(kept, wal_of(database));

  ASSERT_TRUE(open_reader(given));
  EXPECT_EQ(rows_read(given), 4) << sqlite3_errmsg(given) << ": " << guard::write_refusal(given);
  EXPECT_EQ(set_aside_logs(database).size(), 1u);
  EXPECT_TRUE(nothing_left_in_place(wal_of(database)));
  sqlite3_close_v2(given);
  sqlite3_close_v2(holding);
  expect_sound(database);
}

// The wrapper that runs the program as a user other than root, behind `before` (a
// program that runs the command it is given); empty, with the reason, where that
// cannot be had. The holders of these tests are root's.
std::vector<std::string> as_another_user(std::vector<std::string> before, std::string& why_not) {
  const OtherUser user = user_without_root();
  if (!user.usable || ::geteuid() != 0) {
    why_not = user.usable ? "the tests do not run as root, whose holders another user cannot read" : user.why_not;
    return {};
  }
  before.insert(before.end(), {"timeout", "-s", "KILL", "60"});
  before.insert(before.end(), user.wrapper.begin(), user.wrapper.end());
  return before;
}

// A holder of root's, as SQLite holds a file, beside another file's log of a data folder
// of the other user's, with the program run behind `wrapper`: a holder whose files
// the program's user cannot read cannot be told, and the start waits for it and is
// refused naming it, moving nothing; once it lets go, the log is set aside.
void expect_unreadable_holder_waited_for(const std::vector<std::string>& wrapper) {
  const OtherUser user = user_without_root();
  test::TempDir home;
  test::TempDir backups;
  ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
  const auto put = backup_beside_other_files_neighbour(home.path(), backups.path(), true, wrapper, user);
  ASSERT_EQ(::chown(put.entry.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(::chown(shm_of(put.database).c_str(), user.uid, user.gid), 0);
  const std::string log_before = file_contents(put.entry);
  FileHolder holder([&] {
    return hold_range(shm_of(put.database), F_SETLK, F_RDLCK, 128, 1) && hold_file_as_sqlite(put.database);
  });
  ASSERT_TRUE(holder.ready());

  const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}}, wrapper);
  EXPECT_NE(refused.status, 0);
  const std::string named = "database is locked: " + std::string(guard::kWalRefusalPrefix) + put.entry.string() +
                            std::string(guard::kLogHolderUnreadable);
  const auto at = refused.err.find(named);
  ASSERT_NE(at, std::string::npos) << refused.err;
  // "… process PID: Permission denied"
  const std::string cause = ": " + std::string(std::strerror(EACCES));
  EXPECT_EQ(refused.err.find_first_not_of("0123456789", at + named.size()), refused.err.find(cause, at)) << refused.err;
  EXPECT_TRUE(file_contents(put.entry) == log_before) << "the log changed";
  EXPECT_TRUE(set_aside_logs(put.database).empty());

  holder.let_go();
  test::InvokeDriver program(home.path(), {}, wrapper);
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(set_aside_logs(put.database).size(), 1u) << program.result().err;
  expect_sound(put.database);
}

// Another user's process: its /proc/PID/fd is closed to the program.
TEST(LogHolders, AHolderWhoseLocksCannotBeReadIsWaitedForAndNamed) {
  std::string why_not;
  const auto wrapper = as_another_user({}, why_not);
  if (wrapper.empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(why_not);
  expect_unreadable_holder_waited_for(wrapper);
}

// Another user's process where /proc hides other users' processes (hidepid): its
// /proc/PID is not there at all, but the process is; it is not taken for one that ended.
TEST(LogHolders, AHolderTheProgramsProcHidesIsWaitedForAndNamed) {
  std::string why_not;
  const std::vector<std::string> hiding = {"unshare", "--mount", "sh", "-c",
                                           "mount -t proc -o hidepid=2 proc /proc && exec \"$@\"", "sh"};
  if (!test::program_on_path("unshare")) TARVEND_SKIP_UNLESS_EVERY_ROAD("unshare (util-linux) is not installed");
  const auto wrapper = as_another_user(hiding, why_not);
  if (wrapper.empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(why_not);
  test::TempDir scratch;
  std::vector<std::string> probe = hiding;
  probe.push_back("true");
  if (test::run_child(probe, {}, "", scratch.path()).exit_status != 0) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses the tests a mount namespace with a /proc of its own");
  }
  expect_unreadable_holder_waited_for(wrapper);
}

// Each answer of the kernel names one holder: bytes asked apart keep a holder from
// hiding behind a live SQLite of this file that locked before it. Beside such an
// SQLite, a lock no SQLite takes on bytes 0-99 of the shared-memory file, or on the
// file's reserved byte: the log is not the live SQLite's alone, and the start waits
// and is refused by name, moving nothing.
TEST(LogHolders, AHolderBesideALiveSqliteOfThisFileIsNotHiddenByIt) {
  struct Case {
    const char* name;
    bool holds_file;
    std::function<bool(const fs::path&)> hold;
  };
  const Case cases[] = {
      {"bytes 0-99 of the shared-memory file", false,
       [](const fs::path& database) { return hold_range(shm_of(database), F_SETLK, F_WRLCK, 0, 100); }},
      {"the file's reserved byte", true,
       [](const fs::path& database) { return hold_range(database, F_SETLK, F_WRLCK, 0x40000001, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir elsewhere;
    const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
    FileHolder live([&] {
      return hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1) && hold_file_as_sqlite(database);
    });
    ASSERT_TRUE(live.ready());
    FileHolder other([&] { return c.hold(database); });
    ASSERT_TRUE(other.ready());
    const std::string log_before = file_contents(wal_of(database));

    const auto run = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(c.holds_file ? says_log_in_use(run.err, database)
                             : run.err.find(log_in_use_elsewhere(database)) != std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(guard::kLogLeftPrefix), std::string::npos) << run.err;
    EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log changed";
    EXPECT_TRUE(set_aside_logs(database).empty());
  }
}

// Where the program's /proc is of another pid namespace than its own (one made without
// a /proc of its own), the number the kernel names a holder by names another process
// there, or none: the holder cannot be told. Here the holder is another start of the
// program in the same namespace, held once it has judged the log.
TEST(LogHolders, AHolderTheProgramsProcCannotShowIsNamedUnseen) {
  if (!test::program_on_path("unshare")) TARVEND_SKIP_UNLESS_EVERY_ROAD("unshare (util-linux) is not installed");
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = backup_beside_another_files_log(home.path(), elsewhere.path());
  const fs::path release = elsewhere.path() / "release";
  const std::string held = release.string() + std::string(guard::kHeldSuffix);
  // The first start runs in the background, held; the second, in its place, once it
  // holds. Both end with the namespace, when the second does.
  const std::string script = "TARVEND_FAULT_POINTS='" + fail_with_path(guard::kFaultLogHoldAfterJudgement, release) +
                             "' \"$1\" </dev/null >/dev/null 2>&1 & i=0; while [ ! -e '" + held +
                             "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; exec \"$1\"";
  const std::vector<std::string> wrapper = {"unshare", "--pid", "--fork", "sh", "-c", script, "sh"};
  test::TempDir scratch;
  if (test::run_child({"unshare", "--pid", "--fork", "true"}, {}, "", scratch.path()).exit_status != 0) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine refuses a pid namespace to the tests");
  }
  const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}}, wrapper);
  std::ofstream(release).flush();
  EXPECT_TRUE(fs::exists(held)) << "the first start never held";
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(log_held_unseen(database)), std::string::npos) << refused.err;
  EXPECT_TRUE(set_aside_logs(database).empty());
}

}  // namespace
