// A journal left by a write killed mid-commit is rolled back into its own file, and set
// aside beside a backup put back in that file's place wherever its content tells, by
// whatever road the backup came back; where its content cannot tell, it is played as
// plain SQLite plays it, whatever record of an earlier build lies beside the file. What
// a killed process leaves beside the file and SQLite itself leaves alone is cleared at
// the next start; and nothing at the paths beside the file stalls the program or hides
// why a write was refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_point.hpp"
#include "engine_fixtures.hpp"
#include "invoke_driver.hpp"
#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/journal_format.hpp"
#include "test_connections.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
using namespace tarvend::test::journal_guard;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// --- A journal left by a write killed mid-commit, and a backup renamed over its file.

std::vector<std::string> literature_rows(const fs::path& database) {
  auto db = open_file(database);
  return rows(db, "SELECT id, title FROM literatures ORDER BY id");
}

// Titles long enough that each row spills over pages of its own, so that rewriting
// them in place touches many pages and no others.
std::string long_title(const std::string& start) { return start + std::string(3000 - start.size(), '.'); }

void save_long_literatures(test::InvokeDriver& program, int from, int to, const std::string& title) {
  for (int i = from; i < to; ++i) {
    json record = literature("lit-" + std::to_string(i));
    record["title"] = long_title(title);
    program.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}});
  }
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The header of page 1 as the journal saved it, in a record SQLite's rollback would
// play; empty when it holds none.
std::string saved_page_one(const fs::path& journal) {
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto read = store::guard::journal_format::read(fd, store::guard::journal_format::Player{});
  ::close(fd);
  EXPECT_TRUE(read.facts);
  return read.facts && read.facts->page_one_header ? *read.facts->page_one_header : std::string();
}

enum class Crash {
  Program,             // the program's own commit; page 1 is in the journal
  OtherWriter,         // another program's transaction that grew the file; page 1 too
  OtherWriterInPlace,  // another program's rewrite in place: page 1 is not in the journal
  // Another program's transaction that grew the file, then a statement that added rows
  // and failed: undoing it wrote page 1 back with the counter it began with and the
  // page count the first statement left.
  OtherWriterUndoneStatement,
};
enum class Opener { StartUp, RunningProgram };
// What the user does between the crash and the next open.
enum class After {
  Nothing,
  FolderCopiedElsewhere,  // the data folder copied whole, any record with it; opened there
  BackupRenamedOver,
  BackupDeletedAndCopied,  // the file deleted, then the backup copied as a new file
  BackupFolderWithRecord,  // the backup's folder put back: the file, and any record with it
  BackupCopiedInPlace,     // the backup copied into the file itself
  // Not after the crash: the backup renamed over the file while the program idled, a
  // command run on it, and only then the crash, of the restored file itself.
  RestoredBeforeTheCrash,
  // The crashed file copied and the copy renamed over it (as a sync tool replaces a
  // file), its journal left: another file, by its inode, yet the journal is its own.
  FileCopiedOverItself,
};
// When the backup was taken: with half of the rows (its page count differs from the
// file's), or with all of them before they were retitled in place (it does not).
enum class Backup { FewerPages, SamePages };

struct CrashCase {
  const char* name;
  Crash crash;
  Opener opener;
  After after;
  Backup backup = Backup::FewerPages;
  // An identity record as an earlier build wrote it at every open lies beside the file,
  // naming a file it served before, since replaced.
  bool earlier_record = false;
  // Bytes after the file's last page before the crash (a copy padded to a block), so
  // that the pages at the start of the write exceed the header's page count.
  bool padded = false;
  // A start first meets an I/O error on reading the journal (at start-up only): it
  // names the journal and the cause, and neither plays nor sets aside anything.
  bool journal_read_fails_first = false;
  // A fault point armed for the open that follows (at start-up only).
  const char* fault = nullptr;
  // A backup put back beside a journal whose content cannot tell it another file's (it
  // lacks page 1, and the backup has the pages and page size it began with): played, as
  // plain SQLite plays it on a copy of the pair, nothing set aside.
  bool played = false;
  // A row is told by its name.
  friend void PrintTo(const CrashCase& row, std::ostream* out) { *out << row.name; }
};

// Twenty rows, the backup (with fewer pages), twenty rows more, the backup (with the
// same pages), every title rewritten in place; then a write killed mid-commit. Opened
// again (by a new start, or by the next command of a program that ran all along), a
// backup put back in the file's place, whatever the road, is served whole and the
// journal kept aside where its content tells, and served as plain SQLite serves a copy
// of the pair where it cannot; a crash of the file itself is rolled back, also in a
// copy of the whole folder and in a backup restored before the crash.
void run_crash_case(const CrashCase& c) {
  SCOPED_TRACE(c.name);
  // A backup deleted and copied as a new file proves something only where the new file
  // can get the removed one's inode number: on a file system of the row's own that hands
  // it on. Declared before the folders made on it, so that it goes after them.
  fs::path under = fs::temp_directory_path();
  std::unique_ptr<test::Ext4Image> disk;
  if (c.after == After::BackupDeletedAndCopied) {
    auto made = disk_handing_inodes_on();
    if (!made) TARVEND_SKIP_UNLESS_EVERY_ROAD(made.error());
    disk = std::move(*made);
    under = disk->mount_point();
  }
  test::TempDir home(under);
  test::TempDir elsewhere(under);
  test::TempDir backups(under);
  const auto database = test::database_in_home(home.path());
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  const fs::path backup = backups.path() / database.filename();
  const fs::path backup_record = backups.path() / record.filename();
  std::vector<std::string> backup_rows;
  const auto take_backup = [&] {
    fs::copy_file(database, backup);
    if (fs::exists(record)) fs::copy_file(record, backup_record);
    backup_rows = literature_rows(database);
  };
  auto program = std::make_unique<test::InvokeDriver>(home.path());
  save_long_literatures(*program, 0, 20, "Before the backup");
  if (c.backup == Backup::FewerPages) take_backup();
  save_long_literatures(*program, 20, 40, "Before the backup");
  if (c.backup == Backup::SamePages) take_backup();
  save_long_literatures(*program, 0, 40, "Written after the backup");
  auto rows_before_crash = literature_rows(database);
  if (c.opener == Opener::StartUp) {
    EXPECT_EQ(program->finish(), 0);
    program.reset();
  }
  if (c.after == After::RestoredBeforeTheCrash) {
    fs::rename(backup, database);
    if (!program) {
      test::InvokeDriver using_it(home.path());
      EXPECT_EQ(literatures_answered(using_it), static_cast<std::int64_t>(backup_rows.size()));
      EXPECT_EQ(using_it.finish(), 0);
    } else {
      EXPECT_EQ(literatures_answered(*program), static_cast<std::int64_t>(backup_rows.size()));
    }
    rows_before_crash = backup_rows;
  }

  if (c.padded) {
    std::ofstream(database, std::ios::binary | std::ios::app) << std::string(100, '\0');
  }
  const std::string file_before_crash = file_contents(database);
  const std::string grow_titles =
      "UPDATE literatures SET title = printf('%s, rewritten by another program %03000d', title, 0);";
  switch (c.crash) {
    case Crash::Program:
      kill_program_mid_commit(home.path());
      break;
    case Crash::OtherWriter:
      kill_other_writer_mid_commit(database, grow_titles);
      break;
    case Crash::OtherWriterInPlace:
      kill_other_writer_mid_commit(database, "UPDATE literatures SET title = upper(title);");
      break;
    case Crash::OtherWriterUndoneStatement:
      kill_other_writer_mid_commit(
          database, grow_titles,
          "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
          "SELECT 'copy-' || id, title, reading_status, created_at, updated_at FROM literatures "
          "UNION ALL SELECT 'lit-0', 'a duplicate', 'unread', 'now', 'now';");
      {
        const std::string saved = saved_page_one(journal_of(database));
        const std::string now = file_contents(database).substr(0, saved.size());
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(now.substr(24, 4), saved.substr(24, 4));  // the counter it began with
        EXPECT_NE(now, saved);                              // and another page count
      }
      break;
  }
  const std::string journal = file_contents(journal_of(database));
  ASSERT_FALSE(journal.empty());
  ASSERT_NE(journal[0], '\0');  // hot: SQLite would play it
  ASSERT_NE(file_contents(database), file_before_crash);
  ASSERT_EQ(!saved_page_one(journal_of(database)).empty(), c.crash != Crash::OtherWriterInPlace);
  if (c.earlier_record) {
    const fs::path served_before = backups.path() / "served-before";
    std::ofstream(served_before) << "a file an earlier build served";
    ASSERT_NO_FATAL_FAILURE(write_earlier_builds_record(database, served_before));
  }

  fs::path opened = database;
  switch (c.after) {
    case After::Nothing:
    case After::RestoredBeforeTheCrash:
      break;
    case After::FolderCopiedElsewhere:
      opened = test::database_in_home(elsewhere.path());
      fs::copy(database.parent_path(), opened.parent_path(), fs::copy_options::recursive);
      break;
    case After::BackupRenamedOver:
      fs::rename(backup, database);
      break;
    case After::BackupDeletedAndCopied: {
      // The row proves something only when the new file got the freed inode number
      // back. A file system hands out the lowest free number first; while a lower one
      // is free, each new file that took another is kept aside under a name of its own.
      // Nothing else makes files on the row's own file system, so the number is there
      // to be had; where it was not, the row proves nothing, and is skipped with the
      // reason (failed where every road is asked for).
      const auto crashed = inode_of(database);
      fs::remove(database);
      bool reused = false;
      for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
        fs::copy_file(backup, database);
        reused = inode_of(database) == crashed;
        if (!reused) fs::rename(database, backups.path() / ("holds-an-inode-" + std::to_string(attempt)));
      }
      if (!reused) TARVEND_SKIP_UNLESS_EVERY_ROAD("the file system gave the new file another inode number");
      break;
    }
    case After::BackupFolderWithRecord:
      for (const auto& [from, to] : {std::pair{backup, database}, std::pair{backup_record, record}}) {
        if (!fs::exists(from)) continue;
        fs::remove(to);
        fs::copy_file(from, to);
      }
      break;
    case After::BackupCopiedInPlace: {
      const auto crashed = inode_of(database);
      std::ofstream(database, std::ios::binary | std::ios::trunc) << file_contents(backup);
      ASSERT_EQ(inode_of(database), crashed);
      break;
    }
    case After::FileCopiedOverItself: {
      const fs::path copy = database.string() + ".copy";
      fs::copy_file(database, copy);
      fs::rename(copy, database);
      break;
    }
  }

  if (c.journal_read_fails_first) {
    ASSERT_EQ(c.opener, Opener::StartUp);
    const auto refused = test::run_invoke(
        home.path(), "", {{"TARVEND_FAULT_POINTS", std::string(store::guard::journal_format::kFaultJournalRead) + "=fail"}});
    EXPECT_NE(refused.status, 0);
    const std::string named = std::string(guard::kJournalRefusalPrefix) + journal_of(database).string() +
                              std::string(guard::kJournalCannotBeRead) + std::strerror(EIO);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_TRUE(file_contents(journal_of(database)) == journal) << "the journal changed";
    EXPECT_TRUE(set_aside_journals(database).empty());
  }

  const bool restored = c.after != After::Nothing && c.after != After::FolderCopiedElsewhere &&
                        c.after != After::RestoredBeforeTheCrash && c.after != After::FileCopiedOverItself;
  // What plain SQLite makes of a copy of the pair, where the content cannot tell.
  std::vector<std::string> plain_served;
  std::optional<std::vector<std::string>> plain_checked;
  if (c.played) {
    ASSERT_TRUE(restored);
    test::TempDir copies;
    const fs::path copy = copies.path() / "pair.sqlite3";
    fs::copy_file(opened, copy);
    fs::copy_file(journal_of(opened), journal_of(copy));
    plain_checked = plain_sqlite_runs(copy, "PRAGMA integrity_check;");
    plain_served = plain_rows(copy);
    ASSERT_NE(plain_served, backup_rows) << "the row proves nothing: playing the journal changes no row";
  }
  const auto& expected_rows = c.played ? plain_served : restored ? backup_rows : rows_before_crash;
  test::EnvChanges armed;
  if (c.fault != nullptr) armed = {{"TARVEND_FAULT_POINTS", std::string(c.fault) + "=fail"}};
  if (!program) {
    program = std::make_unique<test::InvokeDriver>(opened == database ? home.path() : elsewhere.path(), armed);
  }
  EXPECT_EQ(literatures_answered(*program), static_cast<std::int64_t>(expected_rows.size()));
  EXPECT_EQ(program->finish(), 0);
  EXPECT_EQ(literature_rows(opened), expected_rows);
  if (c.played) {
    EXPECT_EQ(plain_sqlite_runs(opened, "PRAGMA integrity_check;"), plain_checked);
  } else {
    expect_sound(opened);
  }
  EXPECT_FALSE(fs::exists(journal_of(opened)));
  const auto aside = set_aside_journals(opened);
  const std::string& diagnostics = program->result().err;
  if (restored && !c.played) {
    EXPECT_EQ(aside.size(), 1u);
    if (aside.size() != 1) return;
    EXPECT_EQ(file_contents(aside[0]), journal);
    const std::string line = set_aside_line(journal_of(database), aside[0].parent_path(), database);
    EXPECT_NE(diagnostics.find(line), std::string::npos) << diagnostics;
  } else {
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ(diagnostics.find(guard::kSetAsidePrefix), std::string::npos) << diagnostics;
  }
}

class ReplacedFileJournal : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ReplacedFileJournal, AfterACrash) { run_crash_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    ACrashOfTheFileItselfIsAlwaysRolledBack, ReplacedFileJournal,
    ::testing::ValuesIn(std::vector<CrashCase>{
        {"program killed, start-up", Crash::Program, Opener::StartUp, After::Nothing},
        {"program killed, running program", Crash::Program, Opener::RunningProgram, After::Nothing},
        {"other writer killed, start-up", Crash::OtherWriter, Opener::StartUp, After::Nothing},
        {"other writer killed, running program", Crash::OtherWriter, Opener::RunningProgram, After::Nothing},
        {"in place, start-up", Crash::OtherWriterInPlace, Opener::StartUp, After::Nothing},
        {"in place, running program", Crash::OtherWriterInPlace, Opener::RunningProgram, After::Nothing},
        {"other writer killed, an earlier build's record of another file, start-up", Crash::OtherWriter,
         Opener::StartUp, After::Nothing, Backup::FewerPages, true},
        {"in place, an earlier build's record of another file, start-up", Crash::OtherWriterInPlace, Opener::StartUp,
         After::Nothing, Backup::FewerPages, true},
        {"in place, an earlier build's record of another file, running program", Crash::OtherWriterInPlace,
         Opener::RunningProgram, After::Nothing, Backup::FewerPages, true},
        {"program killed, folder copied, start-up there", Crash::Program, Opener::StartUp,
         After::FolderCopiedElsewhere},
        {"in place, folder copied, start-up there", Crash::OtherWriterInPlace, Opener::StartUp,
         After::FolderCopiedElsewhere},
        {"other writer killed on a file restored and used, running program", Crash::OtherWriter,
         Opener::RunningProgram, After::RestoredBeforeTheCrash, Backup::SamePages},
        {"in place on a file restored and used, running program", Crash::OtherWriterInPlace, Opener::RunningProgram,
         After::RestoredBeforeTheCrash, Backup::SamePages},
        {"in place on a file restored and used, start-up", Crash::OtherWriterInPlace, Opener::StartUp,
         After::RestoredBeforeTheCrash, Backup::SamePages},
        {"a statement undone after a spill, start-up", Crash::OtherWriterUndoneStatement, Opener::StartUp,
         After::Nothing},
        {"a statement undone after a spill, running program", Crash::OtherWriterUndoneStatement,
         Opener::RunningProgram, After::Nothing},
        {"in place on a file with bytes after its last page, start-up", Crash::OtherWriterInPlace, Opener::StartUp,
         After::Nothing, Backup::FewerPages, false, true},
        {"in place on a file with bytes after its last page, running program", Crash::OtherWriterInPlace,
         Opener::RunningProgram, After::Nothing, Backup::FewerPages, false, true},
        {"program killed, the file copied over itself, start-up", Crash::Program, Opener::StartUp,
         After::FileCopiedOverItself},
        // An I/O error hides the page 1 that tells the journal its file's own: nothing is
        // decided until it can be read.
        {"program killed, the file copied over itself, the journal unreadable at first", Crash::Program,
         Opener::StartUp, After::FileCopiedOverItself, Backup::FewerPages, false, false, true},
    }),
    row_test_name<CrashCase>);

INSTANTIATE_TEST_SUITE_P(
    IsNeverPlayedIntoABackupPutBackInItsPlace, ReplacedFileJournal,
    ::testing::ValuesIn(std::vector<CrashCase>{
        {"program killed, renamed over", Crash::Program, Opener::StartUp, After::BackupRenamedOver},
        {"program killed, renamed over, running program", Crash::Program, Opener::RunningProgram,
         After::BackupRenamedOver},
        {"other writer killed, renamed over", Crash::OtherWriter, Opener::StartUp, After::BackupRenamedOver},
        {"other writer killed, renamed over, running program", Crash::OtherWriter, Opener::RunningProgram,
         After::BackupRenamedOver},
        {"program killed, an earlier build's record, renamed over", Crash::Program, Opener::StartUp,
         After::BackupRenamedOver, Backup::SamePages, true},
        {"program killed, deleted and copied", Crash::Program, Opener::StartUp, After::BackupDeletedAndCopied,
         Backup::SamePages},
        {"other writer killed, deleted and copied", Crash::OtherWriter, Opener::StartUp, After::BackupDeletedAndCopied,
         Backup::SamePages},
        {"program killed, folder with its record", Crash::Program, Opener::StartUp, After::BackupFolderWithRecord,
         Backup::SamePages},
        {"other writer killed, folder with its record", Crash::OtherWriter, Opener::StartUp,
         After::BackupFolderWithRecord, Backup::SamePages},
        {"in place, folder with its record", Crash::OtherWriterInPlace, Opener::StartUp, After::BackupFolderWithRecord},
        {"program killed, copied in place", Crash::Program, Opener::StartUp, After::BackupCopiedInPlace,
         Backup::SamePages},
        {"other writer killed, copied in place, running program", Crash::OtherWriter, Opener::RunningProgram,
         After::BackupCopiedInPlace, Backup::SamePages},
        {"in place, copied in place", Crash::OtherWriterInPlace, Opener::StartUp, After::BackupCopiedInPlace},
        {"in place, copied in place, running program", Crash::OtherWriterInPlace, Opener::RunningProgram,
         After::BackupCopiedInPlace},
    }),
    row_test_name<CrashCase>);

// A journal without page 1 (another program's rewrite in place, its cache spilled) beside
// a backup of the same pages and page size put back in its file's place: nothing in the
// pair tells the journal from one such a write killed on the backup itself leaves, and
// which file the program used before says nothing of it. It is played, as plain SQLite
// plays it on a copy of the pair, by whatever road the backup came back. Where the guard
// cannot ask whether SQLite will take the journal as hot, it counts it as hot and judges
// it the same way.
INSTANTIATE_TEST_SUITE_P(
    WhereTheContentCannotTellIsPlayedAsPlainSqlitePlaysIt, ReplacedFileJournal,
    ::testing::ValuesIn(std::vector<CrashCase>{
        {"in place, renamed over", Crash::OtherWriterInPlace, Opener::StartUp, After::BackupRenamedOver,
         Backup::SamePages, false, false, false, nullptr, true},
        {"in place, renamed over, running program", Crash::OtherWriterInPlace, Opener::RunningProgram,
         After::BackupRenamedOver, Backup::SamePages, false, false, false, nullptr, true},
        {"in place, renamed over, an earlier build's record", Crash::OtherWriterInPlace, Opener::StartUp,
         After::BackupRenamedOver, Backup::SamePages, true, false, false, nullptr, true},
        {"in place, deleted and copied", Crash::OtherWriterInPlace, Opener::StartUp, After::BackupDeletedAndCopied,
         Backup::SamePages, false, false, false, nullptr, true},
        {"in place, deleted and copied, running program", Crash::OtherWriterInPlace, Opener::RunningProgram,
         After::BackupDeletedAndCopied, Backup::SamePages, false, false, false, nullptr, true},
        {"in place, renamed over, the file's reserved lock cannot be asked", Crash::OtherWriterInPlace,
         Opener::StartUp, After::BackupRenamedOver, Backup::SamePages, false, false, false,
         guard::kFaultJournalLockQuestion, true},
        {"in place, renamed over, the file's size cannot be asked", Crash::OtherWriterInPlace, Opener::StartUp,
         After::BackupRenamedOver, Backup::SamePages, false, false, false, guard::kFaultJournalSizeQuestion, true},
    }),
    row_test_name<CrashCase>);

// What a leftover's place may hold in place of what the program wrote there.
enum class Stranger {
  None,
  OtherUsersFile,
  Fifo,
  Socket,
  Link,        // a symbolic link to a file elsewhere
  SecondName,  // a second name of the live database
};

// Puts `stranger` at `path`: `bytes` are the other user's file's, or those of the file
// `kept` that a link leads to.
void put_stranger(Stranger stranger, const fs::path& path, const std::string& bytes, const fs::path& database,
                  const fs::path& kept) {
  switch (stranger) {
    case Stranger::None:
      break;
    case Stranger::OtherUsersFile:
      std::ofstream(path, std::ios::binary) << bytes;
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
    case Stranger::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Stranger::Socket:
      ASSERT_TRUE(make_socket_at(path));
      break;
    case Stranger::Link:
      std::ofstream(kept, std::ios::binary) << bytes;
      fs::create_symlink(kept, path);
      break;
    case Stranger::SecondName:
      fs::create_hard_link(database, path);
      break;
  }
}

// A journal whose header was never written is not hot, so SQLite leaves it beside the
// file for good; and a temporary of the identity record outlives a process killed
// while writing it. The next start removes both, and a set-aside folder left
// half-filled by an ended process; but only what the program made: anything else at
// such a name, or in such a folder, is left as it is, and so is the folder.
enum class LeftoverMade {
  Entry,                // a file, `bytes` its content, or the stranger in its place
  Folder,               // a set-aside folder being filled, as a set-aside makes it (mode
                        // 0700), `bytes` its copy of the file; the stranger at its
                        // journal's name
  OtherUsersFolder,     // the same, of another user
  LinkToFolder,         // a symbolic link to such a folder elsewhere
  OpenFolder,           // the same of mode 0755, which no set-aside makes
  FolderWithMoreNames,  // the same holding a name a set-aside never writes
  FolderOfFileOwner,    // run by root on another user's file: the folder and its copy
                        // given to the file's owner, as a set-aside run by root leaves them
  EntryOfFileOwner,     // a file, run by root on another user's file, given to the
                        // file's owner, as a record's writer run by root leaves it
};
// The name a leftover stands at beside the file.
enum class LeftAt {
  Journal,
  RecordTemporaryOfEnded,  // the identity record's temporary, of a process that ended
  RandomRecordTemporaryOfEnded,       // the same, named with its writer's random part
  UpperRandomRecordTemporaryOfEnded,  // the same name but for its random part, in capitals
  SetAsideOfEnded,         // the folder a set-aside fills, of a process that ended
  SetAsideOfRunning,       // the same, of this very process
};
struct Leftover {
  const char* name;
  LeftAt at;
  std::string bytes;
  LeftoverMade made = LeftoverMade::Entry;
  Stranger stranger = Stranger::None;
  bool stays = false;  // its process still runs, or the program did not make it
  bool needs_root = false;
  // A row is told by its name.
  friend void PrintTo(const Leftover& row, std::ostream* out) { *out << row.name; }
};

class LeftoversOfAnEndedProcess : public ::testing::TestWithParam<Leftover> {};

TEST_P(LeftoversOfAnEndedProcess, AreGoneAfterARestart) {
  using Made = LeftoverMade;
  const Leftover& leftover = GetParam();
  if (leftover.needs_root && ::geteuid() != 0) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can make another user's files");
  }
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) std::_Exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string filling = std::string(guard::kSetAsideMarker) + "20261215T000000Z-0a0b0c0d.";
  std::string suffix;
  switch (leftover.at) {
    case LeftAt::Journal:
      suffix = "-journal";
      break;
    case LeftAt::RecordTemporaryOfEnded:
      suffix = std::string(guard::kIdentitySuffix) + "." + std::to_string(ended) + ".tmp";
      break;
    case LeftAt::RandomRecordTemporaryOfEnded:
      suffix = std::string(guard::kIdentitySuffix) + ".0123456789abcdef." + std::to_string(ended) + ".tmp";
      break;
    case LeftAt::UpperRandomRecordTemporaryOfEnded:
      suffix = std::string(guard::kIdentitySuffix) + ".0123456789ABCDEF." + std::to_string(ended) + ".tmp";
      break;
    case LeftAt::SetAsideOfEnded:
      suffix = filling + std::to_string(ended) + ".tmp";
      break;
    case LeftAt::SetAsideOfRunning:
      suffix = filling + std::to_string(::getpid()) + ".tmp";
      break;
  }
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = test::database_in_home(home.path());
  {
    test::InvokeDriver first(home.path());
    save_literatures(first, 0, 3);
    EXPECT_EQ(first.finish(), 0);
  }
  const fs::path left = database.string() + suffix;
  const fs::path kept = elsewhere.path() / "kept";
  const fs::path folder = leftover.made == Made::LinkToFolder ? elsewhere.path() / "folder" : left;
  // A stranger in a folder stands at its journal's name.
  const fs::path stranger_at = leftover.made == Made::Entry
                                  ? left
                                  : folder / (database.filename().string() + std::string(guard::kJournalSuffix));
  if ((leftover.made == Made::Entry || leftover.made == Made::EntryOfFileOwner) &&
      leftover.stranger == Stranger::None) {
    std::ofstream(left, std::ios::binary) << leftover.bytes;
  } else if (leftover.made != Made::Entry) {
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, leftover.made == Made::OpenFolder ? fs::perms(0755) : fs::perms::owner_all);
    std::ofstream(folder / database.filename(), std::ios::binary) << leftover.bytes;
  }
  put_stranger(leftover.stranger, stranger_at, leftover.bytes, database, kept);
  if (leftover.made == Made::OtherUsersFolder) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  if (leftover.made == Made::LinkToFolder) fs::create_directory_symlink(folder, left);
  if (leftover.made == Made::FolderWithMoreNames) std::ofstream(folder / "notes.txt") << "kept";
  if (leftover.made == Made::FolderOfFileOwner) {
    for (const fs::path& owned : {database, folder, folder / database.filename()}) {
      ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    }
  }
  if (leftover.made == Made::EntryOfFileOwner) {
    for (const fs::path& owned : {database, left}) ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(left)));

  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 3);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(fs::exists(fs::symlink_status(left)), leftover.stays);
  if (leftover.stays && leftover.made != Made::Entry) {
    EXPECT_EQ(file_contents(folder / database.filename()), leftover.bytes);
  }
  if (leftover.stranger != Stranger::None) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(stranger_at)));
  }
  // Nothing a link leads to is touched.
  if (leftover.stranger == Stranger::Link) {
    EXPECT_EQ(file_contents(kept), leftover.bytes);
  }
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(
    JournalOfAReplacedFile, LeftoversOfAnEndedProcess,
    ::testing::ValuesIn(std::vector<Leftover>{
        {"empty journal", LeftAt::Journal, ""},
        {"journal with a zero header", LeftAt::Journal, std::string(512, '\0')},
        {"identity temporary", LeftAt::RecordTemporaryOfEnded, "1 2\n"},
        {"identity temporary with its writer's random part", LeftAt::RandomRecordTemporaryOfEnded, "1 2\n"},
        {"root's identity temporary given to the file's owner", LeftAt::RandomRecordTemporaryOfEnded, "1 2\n",
         LeftoverMade::EntryOfFileOwner, Stranger::None, false, true},
        {"a file named as an identity temporary but for its random part", LeftAt::UpperRandomRecordTemporaryOfEnded,
         "mine", LeftoverMade::Entry, Stranger::None, true},
        {"another user's file at the identity temporary's name", LeftAt::RecordTemporaryOfEnded, "theirs",
         LeftoverMade::Entry, Stranger::OtherUsersFile, true, true},
        {"a FIFO at the identity temporary's name", LeftAt::RecordTemporaryOfEnded, "", LeftoverMade::Entry,
         Stranger::Fifo, true},
        {"a link at the identity temporary's name", LeftAt::RecordTemporaryOfEnded, "elsewhere", LeftoverMade::Entry,
         Stranger::Link, true},
        {"a second name of the database at the identity temporary's name", LeftAt::RecordTemporaryOfEnded, "",
         LeftoverMade::Entry, Stranger::SecondName, true},
        {"set-aside folder of an ended process", LeftAt::SetAsideOfEnded, "copy", LeftoverMade::Folder},
        {"set-aside folder named with a running process that holds nothing", LeftAt::SetAsideOfRunning, "copy",
         LeftoverMade::Folder},
        {"another user's folder at a set-aside name", LeftAt::SetAsideOfEnded, "theirs", LeftoverMade::OtherUsersFolder,
         Stranger::None, true, true},
        {"a link to a folder at a set-aside name", LeftAt::SetAsideOfEnded, "elsewhere", LeftoverMade::LinkToFolder,
         Stranger::None, true},
        {"a folder of mode 0755 at a set-aside name", LeftAt::SetAsideOfEnded, "mine", LeftoverMade::OpenFolder,
         Stranger::None, true},
        {"a folder at a set-aside name with another name in it", LeftAt::SetAsideOfEnded, "mine",
         LeftoverMade::FolderWithMoreNames, Stranger::None, true},
        {"another user's file in a set-aside folder", LeftAt::SetAsideOfEnded, "mine", LeftoverMade::Folder,
         Stranger::OtherUsersFile, true, true},
        {"a second name of the database in a set-aside folder", LeftAt::SetAsideOfEnded, "mine", LeftoverMade::Folder,
         Stranger::SecondName, true},
        {"a FIFO named as a set-aside's file", LeftAt::SetAsideOfEnded, "mine", LeftoverMade::Folder, Stranger::Fifo,
         true},
        {"a socket named as a set-aside's file", LeftAt::SetAsideOfEnded, "mine", LeftoverMade::Folder,
         Stranger::Socket, true},
        {"a link named as a set-aside's file", LeftAt::SetAsideOfEnded, "mine", LeftoverMade::Folder, Stranger::Link,
         true},
        {"root's set-aside folder given to the file's owner", LeftAt::SetAsideOfEnded, "theirs",
         LeftoverMade::FolderOfFileOwner, Stranger::None, false, true},
    }),
    row_test_name<Leftover>);

}  // namespace

namespace {

// A small file system of its own for the data folder, where one can be mounted (the
// tests run as root); nothing is mounted elsewhere.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tarvend-test", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Writes until the file system refuses for want of space.
void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

}  // namespace

// What stands at the identity record's path never stalls the program and never hides
// why a write was refused: something that is not a regular file is not read (an open
// of a FIFO would wait for a writer) and is replaced by the next record, written as the
// program saves into another program's log; a record that cannot be written refuses
// that save naming the record and the cause, and once the cause is gone, saves go on.
// Each program runs under a deadline that kills it.
enum class AtRecord { Fifo, Directory, FullFolder };

struct RecordCase {
  const char* name;
  AtRecord in_place;
  const char* refusal;  // the cause a save is refused with; nullptr: saves go on
  // A row is told by its name.
  friend void PrintTo(const RecordCase& row, std::ostream* out) { *out << row.name; }
};

class AtTheRecordsPath : public ::testing::TestWithParam<RecordCase> {};

TEST_P(AtTheRecordsPath, NothingStallsTheProgramOrHidesWhyAWriteWasRefused) {
  using InPlace = AtRecord;
  const RecordCase& c = GetParam();
  const std::vector<std::string> deadline = {"timeout", "-s", "KILL", "60"};
  test::TempDir temp;
  const fs::path home = temp.path() / "home";
  SmallFileSystem small(home);
  if (c.in_place == InPlace::FullFolder && !small.mounted()) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("no file system can be mounted here");
  }
  const auto database = test::database_in_home(home);
  const fs::path record = database.string() + std::string(guard::kIdentitySuffix);
  {
    test::InvokeDriver first(home, {}, deadline);
    save_literatures(first, 0, 3);
    EXPECT_EQ(first.finish(), 0);
  }
  switch (c.in_place) {
    case InPlace::Fifo:
      ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
      break;
    case InPlace::Directory:
      fs::create_directory(record);
      break;
    case InPlace::FullFolder:
      break;
  }

  test::InvokeDriver program(home, {}, deadline);
  EXPECT_EQ(literatures_answered(program), 3);
  SqlitePeer other(database);
  into_write_ahead_logging_by(other);
  const fs::path filler = home / "filler";
  if (c.in_place == InPlace::FullFolder) fill(filler);
  const json refused = program.call("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-3")}});
  if (c.refusal == nullptr) {
    EXPECT_TRUE(refused.contains("ok")) << refused.dump();
  } else {
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
    const std::string text = refused["err"].get<std::string>();
    if (c.in_place == InPlace::FullFolder) {
      // The temporary is made, empty, and its write finds no room.
      EXPECT_EQ(times_temporary_named(text, database, guard::kRefusalCause, c.refusal), 1u) << text;
      EXPECT_NE(text.find("database or disk is full"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(std::string(guard::kRefusalPrefix) + record.string() +
                          std::string(guard::kRefusalCause) + c.refusal),
                std::string::npos)
          << text;
    }
    // The cause gone, the same program saves.
    fs::remove_all(c.in_place == InPlace::FullFolder ? filler : record);
    save_literatures(program, 3, 4);
  }
  EXPECT_EQ(literatures_answered(program), 5);
  // The other program first: it holds a copy of the program's input, whose end the
  // program waits for.
  other.kill();
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(fs::is_regular_file(record));
  EXPECT_EQ(next_start(home).served.size(), 5u);
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(JournalOfAReplacedFile, AtTheRecordsPath,
                         ::testing::Values(RecordCase{"a FIFO", AtRecord::Fifo, nullptr},
                                           RecordCase{"a directory", AtRecord::Directory,
                                                      guard::kDirectoryInPlace.data()},
                                           RecordCase{"a full folder", AtRecord::FullFolder,
                                                      "No space left on device"}),
                         row_test_name<RecordCase>);

namespace {

enum class AtJournal { Fifo, Socket, Directory, DanglingLink, LinkToFifo };

// Puts `what` at `journal`; a socket is bound by `socket_fd`, closed by the caller.
void put_at(const fs::path& journal, AtJournal what, int& socket_fd) {
  switch (what) {
    case AtJournal::Fifo:
      ASSERT_EQ(::mkfifo(journal.c_str(), 0644), 0);
      break;
    case AtJournal::Socket: {
      socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = journal.string();
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::copy(path.begin(), path.end(), address.sun_path);
      ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      break;
    }
    case AtJournal::Directory:
      fs::create_directory(journal);
      break;
    case AtJournal::DanglingLink:
      fs::create_symlink(journal.string() + ".gone", journal);
      break;
    case AtJournal::LinkToFifo:
      ASSERT_EQ(::mkfifo((journal.string() + ".fifo").c_str(), 0644), 0);
      fs::create_symlink(journal.string() + ".fifo", journal);
      break;
  }
}

}  // namespace

// Anything but a regular file at the journal's path would have SQLite wait on the open
// of a FIFO for ever, or fail with a text that names no file; at the write-ahead log's
// path, it would fail the same way or remove what stands there. The start and every
// command end at once, naming the path and what stands there; nothing is removed, and
// once the user moves it, the same program goes on. Each program runs under a deadline
// that kills it, and a killed one fails the test.
TEST(JournalOfAReplacedFile, NothingAtTheJournalsPathStallsTheProgram) {
  struct Case {
    const char* name;
    AtJournal what;
    std::string stands;
  };
  const Case cases[] = {
      {"a FIFO", AtJournal::Fifo, "a FIFO"},
      {"a socket", AtJournal::Socket, "a socket"},
      {"a directory", AtJournal::Directory, "a directory"},
      {"a dangling symbolic link", AtJournal::DanglingLink, "a symbolic link"},
      {"a symbolic link to a FIFO", AtJournal::LinkToFifo, "a symbolic link"},
  };
  const std::vector<std::string> deadline = {"timeout", "-s", "KILL", "30"};
  for (const bool at_log : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_log ? " at the log's path" : " at the journal's path"));
      test::TempDir home;
      const auto database = test::database_in_home(home.path());
      const fs::path entry =
          at_log ? fs::path(database.string() + std::string(guard::kWalSuffix)) : journal_of(database);
      const std::string refusal =
          std::string(at_log ? guard::kWalRefusalPrefix : guard::kJournalRefusalPrefix) +
          entry.string() + std::string(guard::kJournalRefusalCause) + c.stands +
          std::string(guard::kInItsPlace);
      auto program = std::make_unique<test::InvokeDriver>(home.path(), test::EnvChanges{}, deadline);
      save_literatures(*program, 0, 3);

      // A command of the running program.
      int socket_fd = -1;
      put_at(entry, c.what, socket_fd);
      const std::string text = program->err_text("db_count_records", {{"tableName", "literatures"}});
      EXPECT_NE(text.find(refusal), std::string::npos) << text;
      EXPECT_EQ(program->finish(), 0);

      // A start.
      const auto started = test::run_invoke(home.path(), "", {}, deadline);
      EXPECT_NE(started.status, -1) << "killed at its deadline";
      EXPECT_NE(started.status, 0);
      EXPECT_NE(started.err.find("Tarvend SQLite initialization failed: "), std::string::npos) << started.err;
      EXPECT_NE(started.err.find(refusal), std::string::npos) << started.err;

      // Nothing was removed; moved away, the program goes on.
      struct stat st {};
      EXPECT_EQ(::lstat(entry.c_str(), &st), 0);
      if (socket_fd >= 0) ::close(socket_fd);
      fs::remove(entry);
      fs::remove(entry.string() + ".fifo");
      test::InvokeDriver after(home.path(), {}, deadline);
      EXPECT_EQ(literatures_answered(after), 3);
      EXPECT_EQ(after.finish(), 0);
      expect_sound(database);
    }
  }
}

// A hot journal that the program's user cannot open (no permissions for it, or another
// owner's, as a killed `sudo sqlite3` leaves it) or cannot remove once played (a folder
// the user cannot write) fails the start and every command with a text that names the
// journal, the step and the cause. Nothing is set aside, and once the cause is gone the
// same program rolls the write back and goes on.
enum class UnusableJournal { NoPermissions, AnotherOwner, FolderNotWritable };

struct UnusableJournalRow {
  const char* name;
  UnusableJournal cause;
  std::string_view step;
  // A row is told by its name.
  friend void PrintTo(const UnusableJournalRow& row, std::ostream* out) { *out << row.name; }
};

class AJournalTheUserCannotUse : public ::testing::TestWithParam<UnusableJournalRow> {};

TEST_P(AJournalTheUserCannotUse, IsNamed) {
  using Cause = UnusableJournal;
  const UnusableJournalRow& c = GetParam();
  if (c.cause == Cause::AnotherOwner && ::geteuid() != 0) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can give the journal another owner");
  }
  const OtherUser user = user_without_root();
  if (!user.usable) TARVEND_SKIP_UNLESS_EVERY_ROAD(user.why_not);
  std::vector<std::string> wrapper = {"timeout", "-s", "KILL", "60"};
  wrapper.insert(wrapper.end(), user.wrapper.begin(), user.wrapper.end());
  test::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), user.uid, user.gid), 0);
  const auto database = test::database_in_home(home.path());
  const fs::path journal = journal_of(database);
  auto program = std::make_unique<test::InvokeDriver>(home.path(), test::EnvChanges{}, wrapper);
  save_literatures(*program, 0, 3);
  kill_program_mid_commit(home.path(), wrapper);
  const std::string left = file_contents(journal);
  ASSERT_FALSE(left.empty());

  const auto apply = [&](bool on) {
    switch (c.cause) {
      case Cause::NoPermissions:
        fs::permissions(journal, on ? fs::perms::none : fs::perms(0644));
        break;
      case Cause::AnotherOwner:
        ASSERT_EQ(::chown(journal.c_str(), on ? 0 : user.uid, on ? 0 : user.gid), 0);
        break;
      case Cause::FolderNotWritable:
        fs::permissions(database.parent_path(), on ? fs::perms(0555) : fs::perms(0755));
        break;
    }
  };
  apply(true);
  const std::string named = std::string(guard::kJournalRefusalPrefix) + journal.string() +
                            std::string(c.step) + std::strerror(EACCES);
  EXPECT_NE(program->err_text("db_count_records", {{"tableName", "literatures"}}).find(named), std::string::npos);
  EXPECT_NE(program
                ->err_text("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-3")}})
                .find(named),
            std::string::npos);
  const auto started = test::run_invoke(home.path(), "", {}, wrapper);
  EXPECT_NE(started.status, 0);
  EXPECT_NE(started.err.find(named), std::string::npos) << started.err;
  EXPECT_TRUE(file_contents(journal) == left) << "the journal changed";
  EXPECT_TRUE(set_aside_journals(database).empty());

  apply(false);
  EXPECT_EQ(literatures_answered(*program), 3);
  save_literatures(*program, 3, 4);
  EXPECT_EQ(literatures_answered(*program), 4);
  EXPECT_EQ(program->finish(), 0);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(set_aside_journals(database).empty());
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(
    JournalOfAReplacedFile, AJournalTheUserCannotUse,
    ::testing::Values(
        UnusableJournalRow{"mode 000", UnusableJournal::NoPermissions, guard::kJournalRefusalCause},
        UnusableJournalRow{"owned by root", UnusableJournal::AnotherOwner, guard::kJournalRefusalCause},
        UnusableJournalRow{"in a folder the user cannot write", UnusableJournal::FolderNotWritable,
                           guard::kJournalCannotBeRemoved}),
    row_test_name<UnusableJournalRow>);
