// Who holds the shared-memory file of another file's log: only a live SQLite of this
// very file is left the log; every other holder (a connection of a file since
// replaced, a lock no SQLite takes) is waited for, and the log is then set aside, never
// folded into the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"
#include "store/guard/parts.hpp"

using namespace tarvend;
using namespace tarvend::test::journal_guard;
using store::guard::LogHolders;

namespace {

// --- The kernel's list of locks, read and classified.

// The files of the table's lines: the shared-memory file is inode 100, the database
// file SQLite holds 200, the file it replaced 300, all on device fe:00; the program is
// pid 10. The lock's own question named pid 20, unless a row says otherwise.
const store::guard::FileIdentity kListedIndex{makedev(0xfe, 0), 100, std::nullopt};
const store::guard::FileIdentity kListedFile{makedev(0xfe, 0), 200, std::nullopt};
constexpr long long kListingProgram = 10;

constexpr const char* kDms = "128 128";
constexpr const char* kShared = "1073741826 1073742335";
constexpr const char* kWhole = "0 EOF";

// A line of the kernel's list, as it writes one.
std::string listed(const char* kind, const char* type, long long pid, int inode, const char* range) {
  return "1: " + std::string(kind) + " ADVISORY  " + type + " " + std::to_string(pid) + " fe:00:" +
         std::to_string(inode) + " " + range + "\n";
}
std::string posix(const char* type, long long pid, int inode, const char* range) {
  return listed("POSIX ", type, pid, inode, range);
}
std::string ofd(const char* type, int inode, const char* range) { return listed("OFDLCK", type, -1, inode, range); }

// An idle connection of the file in write-ahead logging, pid 20.
const std::string kIdleIndex = posix("READ", 20, 100, kDms);
const std::string kIdleFile = posix("READ", 20, 200, kShared);

TEST(LockList, TellsALiveSqliteOfThisFileFromEveryOtherHolder) {
  struct Case {
    const char* name;
    std::string list;
    LogHolders holders;
    long long named = 20;
    bool every_process = true;
  };
  const Case cases[] = {
      {"nobody", "", LogHolders::None},
      {"a lock of another file only", posix("WRITE", 20, 101, kWhole), LogHolders::None},
      {"the same inode on another device", "1: POSIX  ADVISORY  WRITE 20 fe:01:100 0 EOF\n", LogHolders::None},
      {"a lock on no inode", "1: POSIX  ADVISORY  WRITE 20 <none>:0 0 EOF\n", LogHolders::None},
      {"an idle connection of this file", kIdleIndex + kIdleFile, LogHolders::LiveSqlite},
      {"a reader and a writer of this file",
       kIdleIndex + kIdleFile + posix("WRITE", 30, 100, "120 120") + posix("WRITE", 30, 200, "1073741825 1073741825"),
       LogHolders::LiveSqlite},
      {"a waiter is no holder", kIdleIndex + kIdleFile + "3: -> POSIX  ADVISORY  WRITE 30 fe:00:100 0 EOF\n",
       LogHolders::LiveSqlite},
      {"SQLite's kind on the index, nothing on the file", kIdleIndex, LogHolders::Elsewhere},
      {"SQLite's kind on the index, the file it replaced held", kIdleIndex + posix("READ", 20, 300, kShared),
       LogHolders::Elsewhere},
      {"SQLite's kind on the index, the file held below SQLite's bytes", kIdleIndex + posix("READ", 20, 200, kWhole),
       LogHolders::Elsewhere},
      {"the file held, the index through an open file description", ofd("READ", 100, kDms) + kIdleFile,
       LogHolders::Elsewhere},
      {"a whole-file lock of a process, the file held", posix("WRITE", 20, 100, kWhole) + kIdleFile,
       LogHolders::Elsewhere},
      {"bytes 0-99 beside SQLite's own", kIdleIndex + kIdleFile + posix("READ", 20, 100, "0 99"),
       LogHolders::Elsewhere},
      {"a flock of an idle connection's process", kIdleIndex + kIdleFile + listed("FLOCK ", "WRITE", 20, 100, kWhole),
       LogHolders::Elsewhere},
      {"a process the list cannot name", posix("READ", 0, 100, kDms) + posix("READ", 0, 200, kShared),
       LogHolders::Elsewhere},
      {"a live SQLite beside one of a file since replaced", kIdleIndex + kIdleFile + posix("READ", 30, 100, kDms),
       LogHolders::Elsewhere},
      {"another program's set-aside", ofd("WRITE", 100, kWhole), LogHolders::SettingAside, -1},
      {"a whole-file read through an open file description", ofd("READ", 100, kWhole), LogHolders::ReadingWhole, -1},
      {"a live SQLite and another program's set-aside", kIdleIndex + kIdleFile + ofd("WRITE", 100, kWhole),
       LogHolders::SettingAside},
      {"the program alone", posix("READ", 10, 100, kDms), LogHolders::OwnOnly, 10},
      // The program holds the file as SQLite does: that makes no other holder live.
      {"the program's own hold of the file", kIdleIndex + posix("READ", 10, 200, kShared), LogHolders::Elsewhere},
      {"the program's own locks mask nobody",
       posix("READ", 10, 100, kDms) + posix("READ", 10, 200, kShared) + posix("READ", 0, 100, kDms),
       LogHolders::Elsewhere},
      {"the program and a live SQLite", posix("READ", 10, 100, kDms) + kIdleIndex + kIdleFile, LogHolders::LiveSqlite},
      // The list leaves out the locks of a process its pid namespace cannot see.
      {"a holder the list leaves out", "", LogHolders::Elsewhere, 0},
      {"a holder the list leaves out, beside the program", posix("READ", 10, 100, kDms), LogHolders::Elsewhere, 0},
      {"an idle connection of this file, where the list may leave holders out", kIdleIndex + kIdleFile,
       LogHolders::Elsewhere, 20, false},
      {"another program's set-aside, where the list may leave holders out", ofd("WRITE", 100, kWhole),
       LogHolders::SettingAside, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto locks = store::guard::parse_lock_list(c.list);
    ASSERT_TRUE(locks) << std::strerror(locks.error());
    const store::guard::LockList list{*locks, kListingProgram, c.every_process};
    EXPECT_EQ(store::guard::classify_log_holders(list, kListedIndex, kListedFile, c.named), c.holders);
  }
}

// A line that cannot be read is no answer: the list is refused whole, never read in part.
TEST(LockList, ALineThatCannotBeReadRefusesTheList) {
  const char* const lines[] = {
      "1: POSIX  ADVISORY  READ 20 fe:00:100 128\n",
      "1: POSIX  ADVISORY  READ twenty fe:00:100 128 128\n",
      "1: POSIX  ADVISORY  READ 20 fe:00 128 128\n",
      "1: POSIX  ADVISORY  READ 20 fe:00:100 128 end\n",
      "POSIX  ADVISORY  READ 20 fe:00:100 128 128 more\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::string list = kIdleIndex + line;
    const auto locks = store::guard::parse_lock_list(list);
    ASSERT_FALSE(locks);
    EXPECT_EQ(locks.error(), EBADMSG);
  }
  // The device's numbers are hexadecimal, and the list may end without a newline.
  const auto locks = store::guard::parse_lock_list("7: POSIX  ADVISORY  WRITE 42 103:1a:12345 5 EOF");
  ASSERT_TRUE(locks);
  ASSERT_EQ(locks->size(), 1u);
  EXPECT_EQ((*locks)[0].device, makedev(0x103, 0x1a));
  EXPECT_EQ((*locks)[0].inode, 12345u);
  EXPECT_EQ((*locks)[0].first, 5u);
  EXPECT_FALSE((*locks)[0].last);
}

// --- Holders of a real shared-memory file.

// A backup put back in the file's place, another file's committed log beside it (the
// record names that file, which held rows the backup lacks): the file's path.
fs::path backup_beside_another_files_log(const fs::path& home, const fs::path& elsewhere) {
  const auto database = test::database_in_home(home);
  const fs::path backup = elsewhere / "backup";
  save_with_backup(home, backup, 4, 10);
  kill_log_writer(database, kRetitle + kAddInLog);
  fs::rename(backup, database);
  return database;
}

// A connection of plain SQLite, in write-ahead logging, with commits in its log; idle,
// it holds byte 128 of the shared-memory file and the file's shared range.
bool idle_connection_with_commits(const fs::path& database, sqlite3*& db) {
  return sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, ("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;" + kRetitle + kAddInLog).c_str(),
                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A backup put back with another file's committed log beside it (the record names that
// file), its shared-memory file held by a helper process as each row says: the start
// waits for the holder and, where the wait runs out, is refused by name, moving
// nothing. A start that meets the holder and waits sets the log aside once it is let
// go: a connection of the file since replaced leaves the log as it was when it closes
// (SQLite folds no log into a file that has moved). The file never gets the other
// file's rows. A live SQLite of this very file is left its log instead.
TEST(LogHolders, OnlyALiveSqliteOfThisVeryFileIsLeftTheLog) {
  enum class Road { Held, Replaced, ThisFile };
  struct Case {
    const char* name;
    Road road;
    std::function<bool(const fs::path&)> hold;
  };
  const Case cases[] = {
      {"an idle connection of the file, then the file removed and copied anew", Road::Replaced, nullptr},
      {"lockf over the whole file, the file held as SQLite holds it", Road::Held,
       [](const fs::path& database) {
         const int fd = ::open(shm_of(database).c_str(), O_RDWR | O_CLOEXEC);
         return fd >= 0 && ::lockf(fd, F_LOCK, 0) == 0 && hold_file_as_sqlite(database);
       }},
      {"a process read lock over the whole file, the file held as SQLite holds it", Road::Held,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_SETLK, F_RDLCK, 0, 0) && hold_file_as_sqlite(database);
       }},
      {"a process read lock on byte 128 alone, nothing on the file", Road::Held,
       [](const fs::path& database) { return hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1); }},
      {"a process lock on bytes 0-99 beside byte 128, the file held as SQLite holds it", Road::Held,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_SETLK, F_WRLCK, 0, 100) &&
                hold_range(shm_of(database), F_SETLK, F_RDLCK, 128, 1) && hold_file_as_sqlite(database);
       }},
      {"an open-file-description lock on byte 128", Road::Held,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_OFD_SETLK, F_RDLCK, 128, 1) && hold_file_as_sqlite(database);
       }},
      {"an open-file-description lock on bytes 0-4095", Road::Held,
       [](const fs::path& database) {
         return hold_range(shm_of(database), F_OFD_SETLK, F_WRLCK, 0, 4096) && hold_file_as_sqlite(database);
       }},
      {"an idle connection of this very file", Road::ThisFile, nullptr},
  };
  const test::EnvChanges short_wait = {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.road == Road::ThisFile && !program_sees_every_process()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << kSeesNotEveryProcess << "\n";
      continue;
    }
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
    if (c.road == Road::ThisFile) {
      into_write_ahead_logging(backup);
      fs::rename(backup, database);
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
    if (c.road == Road::ThisFile) {
      const std::string line = std::string(guard::kLogLeftPrefix) + wal_of(database).string() +
                               std::string(guard::kLogInUseReason) + "\n";
      EXPECT_NE(held.err.find(line), std::string::npos) << held.err;
      // Its close folds its own commits into the file: they are the file's.
      holder.let_go();
      test::InvokeDriver next(home.path());
      EXPECT_EQ(literatures_answered(next), 8);
      EXPECT_EQ(next.finish(), 0);
      EXPECT_TRUE(set_aside_logs(database).empty());
      expect_sound(database);
      continue;
    }
    EXPECT_NE(held.status, 0);
    EXPECT_NE(held.err.find(log_in_use_elsewhere(database)), std::string::npos) << held.err;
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

// Where the kernel's list of locks cannot be read, who holds the log cannot be told:
// the start is refused by name with the cause, and nothing is moved; once the list can
// be read, the holder is waited for as any other.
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
  EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log changed";
  EXPECT_TRUE(set_aside_logs(database).empty());
  EXPECT_EQ(refused.err.find(guard::kLogLeftPrefix), std::string::npos) << refused.err;

  holder.let_go();
  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(set_aside_logs(database).size(), 1u);
  expect_sound(database);
}

}  // namespace
