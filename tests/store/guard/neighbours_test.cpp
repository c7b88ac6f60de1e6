// What lies beside the database file and is not the file's own is never folded or
// played into it, and what the program cannot use is named: a write-ahead log left by
// another program beside a backup put back, a header that cannot be read, a
// super-journal that cannot be looked at, a journal SQLite cannot read, a file that
// can only be read, a log or its shared-memory file that cannot be opened or read, a
// second name of the database at the path of its journal, its log or its
// shared-memory file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fault_point.hpp"
#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

using namespace tarvend;
using namespace tarvend::test::journal_guard;

// A log left by a killed writer in write-ahead logging, and then a file put back in the
// database's place: a backup of this folder renamed over the file or copied into it,
// another data folder's file, or a backup in write-ahead logging renamed over the file.
// What the pair shows decides, never which file the record names. The file's own log is
// folded, as SQLite does: beside a file in write-ahead logging, checkpointed before the
// kill or not, and a log that outlived the switch back to the rollback journal
// (SQLITE_FCNTL_PERSIST_WAL), took the switch's own commit and commits after it. A log
// beside a file whose header says the rollback journal is set aside whole with its
// shared-memory file, one line naming them, where it cannot be the file's own: its
// commits wrote the first page, and none saying the rollback journal (another file's
// log put beside the file the program last served, a log beside a backup put back); the
// file is then served as it was put back. Where no commit wrote the first page and the
// log's sizes in pages are the file's, or the file's header says write-ahead logging,
// nothing tells it from the file's own: it is folded, and the file served as SQLite
// serves the pair, whatever the record names; so is an old log of the file put back
// after another program's switch back (the program never met the log), into a file
// that holds it already. A log with no committed frame is left to SQLite beside any
// file, and nothing is said of it.
TEST(LeftLogs, AreSetAsideBesideAFilePutBackAndFoldedIntoTheirOwnFile) {
  enum class Road {
    BackupRenamed,
    BackupRenamedBesideAGrowingLog,
    BackupCopiedInPlace,
    BackupCopiedInPlaceBesideAGrowingLog,
    OtherFoldersFile,
    LoggingBackupRenamed,
    OwnLog,
    CheckpointedOwnLog,
    OtherFilesLogBesideIt,
    SwitchedBack,
    OutlivedItsSwitch,
    EmptyLogBesideBackup
  };
  enum class Said { Nothing, Header };
  struct Case {
    const char* name;
    Road road;
    Said said;
  };
  const Case cases[] = {
      {"a backup renamed over the file", Road::BackupRenamed, Said::Nothing},
      {"a backup renamed over the file, beside a log that grew the file", Road::BackupRenamedBesideAGrowingLog,
       Said::Header},
      {"a backup copied into the file", Road::BackupCopiedInPlace, Said::Nothing},
      {"a backup copied into the file, beside a log that grew the file", Road::BackupCopiedInPlaceBesideAGrowingLog,
       Said::Header},
      {"another data folder's file renamed over it", Road::OtherFoldersFile, Said::Nothing},
      {"a backup in write-ahead logging renamed over the file", Road::LoggingBackupRenamed, Said::Nothing},
      {"the file's own log", Road::OwnLog, Said::Nothing},
      {"the file's own log, checkpointed before the kill", Road::CheckpointedOwnLog, Said::Nothing},
      {"another file's log put beside the file the program last served", Road::OtherFilesLogBesideIt, Said::Header},
      {"a log put back after the switch back to the rollback journal", Road::SwitchedBack, Said::Nothing},
      {"the file's own log, which outlived the switch back and took commits", Road::OutlivedItsSwitch, Said::Nothing},
      {"an empty log beside a backup renamed over the file", Road::EmptyLogBesideBackup, Said::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir other_home;
    test::TempDir backups;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = backups.path() / "backup";
    save_with_backup(home.path(), backup, 10, 20);
    if (c.road == Road::OtherFoldersFile) {
      // Another data folder's file in the backup's place.
      fs::remove(backup);
      save_with_backup(other_home.path(), backup, 3, 3);
    }
    // Its header says write-ahead logging: the log is SQLite's to fold.
    if (c.road == Road::LoggingBackupRenamed) into_write_ahead_logging(backup);

    if (c.road == Road::OutlivedItsSwitch) {
      // The switch back writes 1 into the header, which the checkpoint after it copies
      // into the file; the commits after it go into the log that outlived the switch.
      kill_log_writer(database, kRetitle + "PRAGMA journal_mode = DELETE; PRAGMA wal_checkpoint;" + kAddInLog, false,
                      true);
      ASSERT_EQ(file_contents(database).substr(18, 2), std::string("\1\1", 2));
    } else if (c.road == Road::OtherFilesLogBesideIt) {
      // A copy of the file, written in write-ahead logging elsewhere: its log folds
      // cleanly into this file, but it is not this file's.
      const fs::path elsewhere = backups.path() / "elsewhere.sqlite3";
      fs::copy_file(database, elsewhere);
      kill_log_writer(elsewhere, kRetitle + kAddManyInLog);
      fs::copy_file(wal_of(elsewhere), wal_of(database));
    } else if (c.road == Road::BackupCopiedInPlaceBesideAGrowingLog || c.road == Road::BackupRenamedBesideAGrowingLog) {
      kill_log_writer(database, kRetitle + kAddManyInLog);
    } else if (c.road != Road::EmptyLogBesideBackup) {
      kill_log_writer(database, kRetitle + kAddInLog, c.road == Road::CheckpointedOwnLog);
    }
    switch (c.road) {
      case Road::BackupRenamed:
      case Road::BackupRenamedBesideAGrowingLog:
      case Road::OtherFoldersFile:
      case Road::LoggingBackupRenamed:
        put_back(backup, database, false);
        break;
      case Road::BackupCopiedInPlace:
      case Road::BackupCopiedInPlaceBesideAGrowingLog:
        put_back(backup, database, true);
        break;
      case Road::EmptyLogBesideBackup:
        put_back(backup, database, false);
        std::ofstream(wal_of(database), std::ios::binary).flush();
        break;
      case Road::OwnLog:
      case Road::CheckpointedOwnLog:
      case Road::OtherFilesLogBesideIt:
      case Road::OutlivedItsSwitch:
        break;
      case Road::SwitchedBack: {
        // The log as the checkpoint left it, then the switch back run to its end, by
        // another program on plain SQLite: the program never met the log.
        const fs::path kept = backups.path() / "kept-log";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(FULL);", nullptr, nullptr, nullptr), SQLITE_OK);
        fs::copy_file(wal_of(database), kept);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(db);
        ASSERT_FALSE(fs::exists(wal_of(database)));
        fs::copy_file(kept, wal_of(database));
        break;
      }
    }
    // What plain SQLite serves from a copy of the pair.
    const fs::path copy = backups.path() / "copy";
    fs::copy_file(database, copy);
    fs::copy_file(wal_of(database), wal_of(copy));
    const auto folded = plain_rows(copy);
    if (c.road == Road::OwnLog || c.road == Road::CheckpointedOwnLog || c.road == Road::OutlivedItsSwitch) {
      ASSERT_EQ(folded.size(), 40u);
    }
    if (c.road == Road::OtherFilesLogBesideIt) {
      ASSERT_EQ(folded.size(), 20u + kManyLogRows);
    }
    // What plain SQLite serves from a copy of the file alone.
    const fs::path alone = backups.path() / "alone";
    fs::copy_file(database, alone);
    const auto as_it_stands = plain_rows(alone);
    const bool set_aside = c.said != Said::Nothing;
    const auto& expected = set_aside ? as_it_stands : folded;

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(plain_rows(database), expected);
    EXPECT_EQ(program.finish(), 0);
    const std::string& err = program.result().err;
    // SQLite neither folds nor removes an empty log; one set aside is emptied in its
    // place, beside its shared-memory file, where the file's header says the rollback
    // journal.
    EXPECT_TRUE(nothing_left_in_place(wal_of(database)));
    if (!set_aside) {
      EXPECT_EQ(fs::exists(wal_of(database)), c.road == Road::EmptyLogBesideBackup);
      EXPECT_FALSE(fs::exists(shm_of(database)));
    }
    if (set_aside) {
      const auto aside = set_aside_of(wal_of(database));
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(err.find(set_aside_line(wal_of(database), aside[0].parent_path(), database,
                                        guard::kLogRollbackSetAsideReason)),
                std::string::npos)
          << err;
      // The folder holds what plain SQLite would have served.
      EXPECT_EQ(plain_rows(set_aside_database(aside[0].parent_path())), folded);
    } else {
      EXPECT_TRUE(set_aside_of(wal_of(database)).empty());
      EXPECT_EQ(err.find(guard::kLogSetAsidePrefix), std::string::npos) << err;
    }
    expect_sound(database);
  }
}

// The guard's own read of the file's header fails, where it judges a hot journal left
// by a write to the file before a backup three commits behind was put back: nothing is
// played or set aside, the start names the file and the cause, and the next start,
// whose read succeeds, sets the journal aside.
TEST(UnreadableNeighbours, AHeaderReadErrorDecidesNothing) {
  test::TempDir home;
  test::TempDir backups;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = backups.path() / "backup";
  save_with_backup(home.path(), backup, 5, 8);
  kill_program_mid_commit(home.path());
  const std::string journal = file_contents(journal_of(database));
  ASSERT_FALSE(journal.empty());
  fs::rename(backup, database);
  const std::string restored = file_contents(database);

  const auto refused = test::run_invoke(
      home.path(), "", {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultHeaderRead) + "=fail"}});
  EXPECT_NE(refused.status, 0);
  const std::string named = std::string(guard::kDatabaseRefusalPrefix) + database.string() +
                            std::string(guard::kJournalCannotBeRead) + std::strerror(EIO);
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_TRUE(file_contents(journal_of(database)) == journal) << "the journal changed";
  EXPECT_TRUE(file_contents(database) == restored) << "the backup changed";
  EXPECT_TRUE(set_aside_journals(database).empty());

  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 5);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(set_aside_journals(database).size(), 1u);
  EXPECT_FALSE(fs::exists(journal_of(database)));
  expect_sound(database);
}

// A killed write of another program that had attached the file to its own database in
// a folder the program's user cannot enter (a killed `sudo sqlite3`): the file's journal
// names a super-journal there. SQLite takes a super-journal it cannot look at as gone
// and removes the journal unplayed, leaving the half-done write; the program names the
// super-journal and keeps the journal, and plays it once the folder can be entered.
TEST(UnreadableNeighbours, ASuperJournalThatCannotBeLookedAtDecidesNothing) {
  const OtherUser user = user_without_root();
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  std::vector<std::string> wrapper = {"timeout", "-s", "KILL", "60"};
  wrapper.insert(wrapper.end(), user.wrapper.begin(), user.wrapper.end());
  test::TempDir home;
  test::TempDir closed;
  ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
  const auto database = test::database_in_home(home.path());
  {
    test::InvokeDriver program(home.path(), {}, wrapper);
    save_literatures(program, 0, 5);
    EXPECT_EQ(program.finish(), 0);
  }
  const auto before = plain_rows(database);
  kill_writer_over_two_files(database, closed.path() / "main.db");
  const fs::path journal = journal_of(database);
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_EQ(::chown(journal.c_str(), user.uid, user.gid), 0);
  const std::string left = file_contents(journal);
  fs::permissions(closed.path(), fs::perms::none);

  const auto refused = test::run_invoke(home.path(), "", {}, wrapper);
  EXPECT_NE(refused.status, 0);
  const std::string named = std::string(guard::kSuperJournalRefusalPrefix) + closed.path().string() + "/";
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(std::string(guard::kJournalCannotBeRead) + std::strerror(EACCES)),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(file_contents(journal) == left) << "the journal changed";

  fs::permissions(closed.path(), fs::perms(0755));
  test::InvokeDriver program(home.path(), {}, wrapper);
  EXPECT_EQ(literatures_answered(program), 5);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(plain_rows(database), before);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(set_aside_journals(database).empty());
  expect_sound(database);
}

// Every neighbour the program cannot use fails the start and every command with a text
// that names it and the cause; nothing is set aside, removed or written (a second name
// of the database at a neighbour's path leaves the database's bytes as they were), and
// once the cause is gone the same program goes on with nothing lost.
enum class UnusableNeighbour {
  ReadOnlyFile,
  LogBesideReadOnlyFile,
  JournalReadFails,
  RecordReadFails,
  LogReadFails,
  LogModeNone,
  IndexModeNone,
  FifoAtIndex,
  SecondNameAtJournal,
  SecondNameAtLog,
  SecondNameAtIndex,
  SecondNameAtIndexOfLoggingFile
};

struct UnusableNeighbourRow {
  const char* name;
  UnusableNeighbour cause;
  bool needs_permissions;  // only a user other than root is held by them
  // A row is told by its name.
  friend void PrintTo(const UnusableNeighbourRow& row, std::ostream* out) { *out << row.name; }
};

class UnusableNeighbours : public ::testing::TestWithParam<UnusableNeighbourRow> {};

TEST_P(UnusableNeighbours, EveryNeighbourThatCannotBeUsedIsNamed) {
  using Cause = UnusableNeighbour;
  const UnusableNeighbourRow& c = GetParam();
  const OtherUser user = row_user(c.needs_permissions);
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  const std::vector<std::string> wrapper = row_wrapper(user, c.needs_permissions);
  test::TempDir home;
  if (c.needs_permissions) {
    ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
  }
  const auto database = test::database_in_home(home.path());
  const fs::path journal = journal_of(database);
  const fs::path wal = wal_of(database);
  const fs::path shm = shm_of(database);
  {
    test::InvokeDriver program(home.path(), {}, wrapper);
    save_literatures(program, 0, 3);
    EXPECT_EQ(program.finish(), 0);
  }
  std::int64_t served = 3;
  std::string named;
  test::EnvChanges env;
  std::function<void()> remove_cause;
  switch (c.cause) {
    case Cause::ReadOnlyFile:
      kill_program_mid_commit(home.path(), wrapper);
      fs::permissions(database, fs::perms(0444));
      named = std::string(guard::kJournalRefusalPrefix) + journal.string() +
              std::string(guard::kJournalCannotBePlayedInto) + database.string() + ": " +
              std::strerror(EACCES);
      remove_cause = [&] { fs::permissions(database, fs::perms(0644)); };
      break;
    case Cause::LogBesideReadOnlyFile:
      kill_log_writer(database, kAddInLog);
      served = 6;
      for (const auto& path : {wal, shm}) ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
      fs::permissions(database, fs::perms(0444));
      named = std::string(guard::kWalRefusalPrefix) + wal.string() +
              std::string(guard::kLogCannotBeFoldedInto) + database.string() + ": " + std::strerror(EACCES);
      remove_cause = [&] { fs::permissions(database, fs::perms(0644)); };
      break;
    case Cause::JournalReadFails:
      kill_program_mid_commit(home.path(), wrapper);
      env = {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultJournalReadBySqlite) + "=fail"}};
      named = std::string(guard::kJournalRefusalPrefix) + journal.string() +
              std::string(guard::kJournalCannotBeRead) + std::strerror(EIO);
      remove_cause = [&] { env = {}; };
      break;
    case Cause::RecordReadFails:
      kill_log_writer(database, kAddInLog);
      write_earlier_builds_record(database, database);
      served = 6;
      env = {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultRecordRead) + "=fail"}};
      named = std::string(guard::kRefusalPrefix) + database.string() +
              std::string(guard::kIdentitySuffix) + std::string(guard::kJournalCannotBeRead) +
              std::strerror(EIO);
      remove_cause = [&] { env = {}; };
      break;
    case Cause::LogReadFails:
      kill_log_writer(database, kAddInLog);
      served = 6;
      env = {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultLogRead) + "=fail"}};
      named = std::string(guard::kWalRefusalPrefix) + wal.string() +
              std::string(guard::kJournalCannotBeRead) + std::strerror(EIO);
      remove_cause = [&] { env = {}; };
      break;
    case Cause::LogModeNone:
    case Cause::IndexModeNone: {
      kill_log_writer(database, kAddInLog);
      served = 6;
      const fs::path& entry = c.cause == Cause::LogModeNone ? wal : shm;
      for (const auto& path : {wal, shm}) ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
      fs::permissions(entry, fs::perms::none);
      named = std::string(c.cause == Cause::LogModeNone ? guard::kWalRefusalPrefix
                                                        : guard::kShmRefusalPrefix) +
              entry.string() + std::string(guard::kJournalRefusalCause) + std::strerror(EACCES);
      remove_cause = [&, entry] { fs::permissions(entry, fs::perms(0644)); };
      break;
    }
    case Cause::FifoAtIndex:
      kill_log_writer(database, kAddInLog);
      served = 6;
      fs::remove(shm);
      ASSERT_EQ(::mkfifo(shm.c_str(), 0644), 0);
      named = std::string(guard::kShmRefusalPrefix) + shm.string() +
              std::string(guard::kJournalRefusalCause) + "a FIFO" + std::string(guard::kInItsPlace);
      remove_cause = [&] { fs::remove(shm); };
      break;
    case Cause::SecondNameAtJournal:
    case Cause::SecondNameAtLog:
    case Cause::SecondNameAtIndex:
    case Cause::SecondNameAtIndexOfLoggingFile: {
      if (c.cause == Cause::SecondNameAtIndex) {
        kill_log_writer(database, kAddInLog);
        served = 6;
        fs::remove(shm);
      } else {
        into_write_ahead_logging(database);
      }
      const fs::path& entry = c.cause == Cause::SecondNameAtJournal ? journal
                              : c.cause == Cause::SecondNameAtLog   ? wal
                                                                    : shm;
      ASSERT_EQ(::link(database.c_str(), entry.c_str()), 0);
      named = std::string(c.cause == Cause::SecondNameAtJournal ? guard::kJournalRefusalPrefix
                          : c.cause == Cause::SecondNameAtLog   ? guard::kWalRefusalPrefix
                                                                : guard::kShmRefusalPrefix) +
              entry.string() + std::string(guard::kJournalRefusalCause) +
              std::string(guard::kMoreThanOneName) + std::string(guard::kInItsPlace);
      remove_cause = [&, entry] { fs::remove(entry); };
      break;
    }
  }
  const std::string journal_left = fs::exists(journal) ? file_contents(journal) : "";
  const std::string log_left = fs::exists(wal) ? file_contents(wal) : "";
  const std::string file_left = file_contents(database);

  const auto refused = test::run_invoke(home.path(), "", env, wrapper);
  EXPECT_NE(refused.status, -1) << "killed at its deadline";
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
  EXPECT_TRUE(!fs::exists(journal) || file_contents(journal) == journal_left) << "the journal changed";
  EXPECT_TRUE(file_contents(database) == file_left) << "the file changed";
  EXPECT_EQ(fs::exists(wal), !log_left.empty());
  EXPECT_TRUE(set_aside_journals(database).empty());
  EXPECT_TRUE(set_aside_of(wal).empty());

  remove_cause();
  test::InvokeDriver program(home.path(), env, wrapper);
  EXPECT_EQ(literatures_answered(program), served);
  save_literatures(program, 10, 11);
  EXPECT_EQ(literatures_answered(program), served + 1);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_TRUE(set_aside_journals(database).empty());
  EXPECT_TRUE(set_aside_of(wal).empty());
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(
    UnreadableNeighbours, UnusableNeighbours,
    ::testing::ValuesIn(std::vector<UnusableNeighbourRow>{
        {"a hot journal beside a file that can only be read", UnusableNeighbour::ReadOnlyFile, true},
        {"a log beside a file that can only be read", UnusableNeighbour::LogBesideReadOnlyFile, true},
        {"a journal whose first read by SQLite fails", UnusableNeighbour::JournalReadFails, false},
        {"an identity record that cannot be read, where it is to judge a log", UnusableNeighbour::RecordReadFails,
         false},
        {"a log whose read by the judge fails", UnusableNeighbour::LogReadFails, false},
        {"a log of mode 000", UnusableNeighbour::LogModeNone, true},
        {"a shared-memory file of mode 000", UnusableNeighbour::IndexModeNone, true},
        {"a FIFO at the shared-memory file's path", UnusableNeighbour::FifoAtIndex, false},
        {"the database's second name at the journal's path", UnusableNeighbour::SecondNameAtJournal, false},
        {"the database's second name at the log's path", UnusableNeighbour::SecondNameAtLog, false},
        {"the database's second name at the shared-memory file's path", UnusableNeighbour::SecondNameAtIndex,
         false},
        {"the database's second name at the shared-memory file's path, beside a file in write-ahead logging "
         "without a log",
         UnusableNeighbour::SecondNameAtIndexOfLoggingFile, false},
    }),
    row_test_name<UnusableNeighbourRow>);

// A log that another program still uses is never set aside, even where the record
// names another file (a backup in write-ahead logging renamed over the file, then
// opened and written by another program that holds it): the start fails while that
// program holds the file past its busy time, as it does for any file held in
// write-ahead logging, and once that program closes it, every commit it made is served.
TEST(LeftLogs, ALogInUseIsLeftToSQLite) {
  test::TempDir home;
  test::TempDir backups;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = backups.path() / "backup";
  save_with_backup(home.path(), backup, 4, 4);
  into_write_ahead_logging(backup);
  fs::rename(backup, database);

  sqlite3* db = nullptr;
  FileHolder holder(
      [&] {
        return sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
               sqlite3_exec(db, ("PRAGMA wal_autocheckpoint = 0;" + kAddInLog).c_str(), nullptr, nullptr, nullptr) ==
                   SQLITE_OK;
      },
      [&] { sqlite3_close_v2(db); });
  ASSERT_TRUE(holder.ready());
  const std::string log = file_contents(wal_of(database));

  const auto held = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}});
  EXPECT_NE(held.status, 0);
  EXPECT_EQ(held.err.find(guard::kLogSetAsidePrefix), std::string::npos) << held.err;
  EXPECT_TRUE(set_aside_of(wal_of(database)).empty());
  EXPECT_TRUE(file_contents(wal_of(database)) == log) << "the log changed";

  holder.let_go();
  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 8);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(set_aside_of(wal_of(database)).empty());
  EXPECT_FALSE(fs::exists(wal_of(database)));
  expect_sound(database);
}

namespace {

std::uint32_t be32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kFrameHeader = 24;

// Writes a log's checksums anew, as a writer of its bytes would have: the header's over
// its first 24 bytes, then each frame's continuing it over the frame's first 8 bytes and
// its page, each word read in the byte order the magic names.
void reseal_log(std::string& log) {
  const bool big = (be32_at(log, 0) & 1) != 0;
  const std::size_t page = be32_at(log, 8);
  std::uint32_t sum[2] = {0, 0};
  const auto add = [&](std::size_t from, std::size_t size) {
    const auto word = [&](std::size_t at) {
      const std::uint32_t v = be32_at(log, at);
      return big ? v : __builtin_bswap32(v);
    };
    for (std::size_t i = from; i < from + size; i += 8) {
      sum[0] += word(i) + sum[1];
      sum[1] += word(i + 4) + sum[0];
    }
  };
  add(0, 24);
  put_be32(log, 24, sum[0]);
  put_be32(log, 28, sum[1]);
  for (std::size_t at = kLogHeader; at + kFrameHeader + page <= log.size(); at += kFrameHeader + page) {
    add(at, 8);
    add(at + kFrameHeader, page);
    put_be32(log, at + 16, sum[0]);
    put_be32(log, at + 20, sum[1]);
  }
}

// Where the log's first commit frame begins (a frame that gives the database's size).
std::size_t first_commit_frame(const std::string& log) {
  const std::size_t page = be32_at(log, 8);
  for (std::size_t at = kLogHeader; at + kFrameHeader + page <= log.size(); at += kFrameHeader + page) {
    if (be32_at(log, at + 4) != 0) return at;
  }
  ADD_FAILURE() << "the log holds no commit frame";
  return kLogHeader;
}

}  // namespace

// A log left by a killed writer on a later state of the file, then a backup renamed
// over the file: what the pair shows tells the log for another file's, so a log SQLite
// would fold is set aside, with one line. A log in which SQLite finds no valid commit frame is left to SQLite, which
// folds nothing of it, and nothing is said: its first commit frame's checksum broken;
// its salt changed, every checksum good (only the salt tells its frames from another
// log's); cut inside its first commit frame.
TEST(LeftLogs, OnlyALogWithAValidCommitFrameIsSetAside) {
  enum class Log { AsLeft, BrokenChecksum, OtherSalt, CutInCommitFrame };
  struct Case {
    const char* name;
    Log log;
  };
  const Case cases[] = {
      {"as the killed writer left it", Log::AsLeft},
      {"its commit frame's checksum broken", Log::BrokenChecksum},
      {"its salt changed, with good checksums", Log::OtherSalt},
      {"cut inside its first commit frame", Log::CutInCommitFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir backups;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = backups.path() / "backup";
    save_with_backup(home.path(), backup, 10, 20);
    kill_log_writer(database, kLaterStatesLog);
    put_back(backup, database, false);
    std::string log = file_contents(wal_of(database));
    const std::size_t commit = first_commit_frame(log);
    switch (c.log) {
      case Log::AsLeft:
        break;
      case Log::BrokenChecksum:
        log[commit + kFrameHeader + 100] ^= 0x5a;
        break;
      case Log::OtherSalt:
        log[16] ^= 0x5a;
        reseal_log(log);
        break;
      case Log::CutInCommitFrame:
        log.resize(commit + kFrameHeader + be32_at(log, 8) / 2);
        break;
    }
    std::ofstream(wal_of(database), std::ios::binary | std::ios::trunc) << log;

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 10);
    EXPECT_EQ(program.finish(), 0);
    const bool set_aside = c.log == Log::AsLeft;
    EXPECT_EQ(set_aside_logs(database).size(), set_aside ? 1u : 0u);
    EXPECT_EQ(times_said(program.result().err, guard::kLogSetAsidePrefix), set_aside ? 1u : 0u)
        << program.result().err;
    expect_sound(database);
  }
}

// The identity record's path holds a symbolic link to a regular file (the record moved
// elsewhere) while the file's own log waits: a link there is no record, so the log is
// folded as SQLite would, nothing is refused, and the next record (a save into another
// program's log) is written over the link, not through it.
TEST(IdentityRecord, ALinkAtItsPathIsNoRecord) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = test::database_in_home(home.path());
  {
    test::InvokeDriver program(home.path());
    save_literatures(program, 0, 3);
    EXPECT_EQ(program.finish(), 0);
  }
  kill_log_writer(database, kAddInLog);
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  const fs::path moved = elsewhere.path() / "record";
  write_earlier_builds_record(moved, database);
  fs::create_symlink(record_of(moved), record);
  const std::string linked = file_contents(record_of(moved));

  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 6);
  {
    SqlitePeer other(database);
    into_write_ahead_logging_by(other);
    save_literatures(program, 10, 11);
  }
  EXPECT_EQ(literatures_answered(program), 8);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(set_aside_logs(database).empty());
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_TRUE(fs::is_regular_file(record));
  EXPECT_TRUE(file_contents(record_of(moved)) == linked) << "the record was written through the link";
  EXPECT_EQ(next_start(home.path()).served.size(), 8u);
  EXPECT_FALSE(fs::exists(wal_of(database)));
  expect_sound(database);
}

// A user's file mounted (a bind mount, in a mount namespace of the program's own) at the
// path of the log's shared-memory file while a log waits, at the log's path, or at the
// identity record's: it shows one name, but is another file. Every start is refused,
// naming the path, and the mounted file keeps its bytes; once the mount is gone, the
// work goes on.
TEST(MountedNeighbours, AreRefusedAndNeverWrittenInto) {
  enum class At { Index, Log, Record };
  struct Case {
    const char* name;
    At at;
  };
  const Case cases[] = {
      {"the shared-memory file's path, a log beside the file", At::Index},
      {"the log's path", At::Log},
      {"the identity record's path", At::Record},
  };
  // The program runs in a mount namespace of its own, after the bind mount of $1 at $2.
  const auto mounting = [](const fs::path& mounted, const fs::path& at) {
    return std::vector<std::string>{"unshare",  "--mount", "--propagation", "private", "sh", "-c",
                                    "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                                    mounted.string(), at.string()};
  };
  {
    test::TempDir scratch;
    const fs::path a = scratch.path() / "a";
    const fs::path b = scratch.path() / "b";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    auto probe = mounting(a, b);
    probe.push_back("true");
    if (!test::program_on_path("unshare") || test::run_child(probe, {}, "", scratch.path()).exit_status != 0) {
      TARVEND_SKIP_UNLESS_EVERY_ROAD("this machine gives the tests no mount namespace in which to bind-mount a file");
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir documents;
    const auto database = test::database_in_home(home.path());
    {
      test::InvokeDriver program(home.path());
      save_literatures(program, 0, 3);
      EXPECT_EQ(program.finish(), 0);
    }
    const fs::path notes = documents.path() / "notes.txt";
    std::ofstream(notes) << std::string(62011, 'n');
    std::int64_t served = 3;
    fs::path at;
    std::string named;
    const std::string mount_point = std::string(guard::kMountPoint) + std::string(guard::kInItsPlace);
    switch (c.at) {
      case At::Index:
        kill_log_writer(database, kAddInLog);
        served = 6;
        at = shm_of(database);
        named = std::string(guard::kShmRefusalPrefix) + at.string() +
                std::string(guard::kJournalRefusalCause) + mount_point;
        break;
      case At::Log:
        at = wal_of(database);
        std::ofstream(at).flush();
        named = std::string(guard::kWalRefusalPrefix) + at.string() +
                std::string(guard::kJournalRefusalCause) + mount_point;
        break;
      case At::Record:
        // An earlier build's, where this build keeps no log.
        write_earlier_builds_record(database, database);
        at = database.string() + std::string(guard::kIdentitySuffix);
        named = std::string(guard::kRefusalPrefix) + at.string() + std::string(guard::kRefusalCause) +
                mount_point;
        break;
    }
    const std::string notes_left = file_contents(notes);
    const std::string file_left = file_contents(database);

    const auto refused = test::run_invoke(home.path(), "", {}, mounting(notes, at));
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_TRUE(file_contents(notes) == notes_left) << "the mounted file changed";
    EXPECT_TRUE(file_contents(database) == file_left) << "the file changed";
    EXPECT_TRUE(set_aside_logs(database).empty());

    if (c.at == At::Log) fs::remove(at);
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), served);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_TRUE(set_aside_logs(database).empty());
    expect_sound(database);
  }
}
