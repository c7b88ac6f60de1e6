// An old log put back by hand after the program saved on is met as plain SQLite meets
// it: what the pair shows decides, never what the program remembers of the file's
// history. Another program on plain SQLite holds the file in write-ahead logging; the
// program saves into its log, or serves what the log holds; that program is killed. The
// user moves the log and its index away, the program answers saves, and the log is put
// back by hand or by a backup restored without overwriting. Where the pair shows the
// log written on another state of the file (its first page 1's change counter behind
// the file's, whose page 1 is none of the log's), the program serves every save
// answered since and sets the log aside whole; where it cannot tell, the log is folded
// over them, as plain SQLite folds it, and the program leaves the file as plain SQLite
// leaves a copy of the pair (damaged, where the log's pages are older than the saves').
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

namespace tarvend::test::journal_guard {
namespace {

std::string since_id(int i) { return "lit-since-" + std::to_string(i); }

// The file's header bytes 18 and 19: "1/1" for the rollback journal, "2/2" for
// write-ahead logging.
std::string journal_mode_bytes(const fs::path& database) {
  const std::string header = file_contents(database).substr(0, 20);
  return header.size() < 20 ? "none" : std::to_string(header[18]) + "/" + std::to_string(header[19]);
}

// `peer` takes the file into write-ahead logging and reads (so it holds the file while
// it lives, and the program's close folds nothing), and the program saves a row into
// its log.
void save_into_the_log_of(SqlitePeer& peer, test::InvokeDriver& program) {
  run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", "SELECT count(*) FROM literatures;"});
  program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-in-the-log")}});
}

// The next start beside the log put back: where the pair tells the log written on
// another state of the file (`pair_tells`), it serves each save answered since
// (`since`) and sets the log aside, whole, with its line; else it folds the log and
// leaves the file as plain SQLite leaves a copy of the pair, and sets nothing aside.
void expect_next_start(const fs::path& home, const std::vector<std::string>& since, bool pair_tells,
                       const std::string& log) {
  if (!pair_tells) {
    expect_met_as_plain_sqlite(home);
    return;
  }
  const auto database = test::database_in_home(home);
  const auto start = next_start(home);
  for (const auto& id : since) EXPECT_TRUE(has_row(start.served, id)) << "the answered save " << id << " is gone";
  expect_set_aside(database, start, guard::kLogRollbackSetAsideReason, log);
}

enum class Met { SavedInto, ServedFrom };

// What happens while the log is away.
enum class Between {
  Nothing,
  // Saves answered by the program still running: the first finds the file in
  // write-ahead logging, saves into a log of its own that its close folds, and takes
  // the file back to the rollback journal as it ends.
  SavesByTheProgram,
  // Saves answered by a new run of the program each, which takes the file back to the
  // rollback journal.
  SavesByNewRuns,
  // A run of the program that only counts: its start takes the file back to the
  // rollback journal (a write of page 1's mode bytes and counter, no row).
  AStart,
  // That run, then a run whose save is refused for a full disk at its first write to
  // the file, and rolled back.
  AStartAndASaveRolledBack,
  // Another program on plain SQLite takes the file into write-ahead logging again,
  // begins a log of its own and commits into it; the program serves from it while that
  // program lives (so nothing folds it); a look that opens a log writes nothing of it
  // into the record. That log is moved away too.
  AnotherLogLookedAt,
  // The saves, the data folder backed up whole by `cp -a`, one more save, and the
  // backup put back whole by `cp -a` over the folder, with its record: the save after
  // the backup is gone with the restore, and the log put back is judged by the pair.
  ABackupOfTheFolderPutBack,
};

struct PutBackRow {
  const char* name;
  bool writes_page_one;  // the log's commits write the database's first page
  Met met;
  Between between;
  int saves = 0;
  // The pair shows the log written on another state of the file.
  bool pair_tells = false;
  friend void PrintTo(const PutBackRow& row, std::ostream* out) { *out << row.name; }
};

// What happens while the log is away, as `row` says: the ids of the saves answered.
std::vector<std::string> while_away(const PutBackRow& row, const fs::path& home, test::InvokeDriver& program) {
  std::vector<std::string> since;
  for (int i = 0; i < row.saves; ++i) {
    since.push_back(since_id(i));
    answered_save(program, home, row.between == Between::SavesByNewRuns, since.back());
  }
  if (row.between == Between::AStart || row.between == Between::AStartAndASaveRolledBack) {
    test::InvokeDriver run(home);
    EXPECT_EQ(literatures_answered(run), 5);
    EXPECT_EQ(run.finish(), 0);
  }
  if (row.between == Between::AnotherLogLookedAt) {
    const auto database = test::database_in_home(home);
    test::TempDir elsewhere;
    const auto served = literatures_answered(program);
    SqlitePeer other(database);
    run_all(other, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
                    retitle("lit-1", "changed in another log")});
    EXPECT_EQ(literatures_answered(program), served);
    other.kill();
    move_log_away(database, elsewhere.path());
  }
  if (row.between == Between::ABackupOfTheFolderPutBack) {
    const fs::path data = test::database_in_home(home).parent_path();
    test::TempDir backup;
    test::TempDir scratch;
    const auto copied = test::run_child({"cp", "-a", data.string() + "/.", backup.path().string()}, {}, "",
                                        scratch.path());
    EXPECT_EQ(copied.exit_status, 0) << copied.err;
    answered_save(program, home, false, "lit-after-the-backup");
    const auto restored = test::run_child({"cp", "-a", backup.path().string() + "/.", data.string()}, {}, "",
                                          scratch.path());
    EXPECT_EQ(restored.exit_status, 0) << restored.err;
  }
  if (row.between == Between::AStartAndASaveRolledBack) {
    test::InvokeDriver run(home, {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultDatabaseSystemWrite) + "=fail:ENOSPC"}});
    const auto refused = run.err_text("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-refused")}});
    EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
    EXPECT_EQ(run.finish(), 0);
  }
  return since;
}

class OldLogPutBack : public ::testing::TestWithParam<PutBackRow> {};

TEST_P(OldLogPutBack, IsJudgedByWhatThePairShows) {
  const PutBackRow& row = GetParam();
  test::TempDir home;
  test::TempDir away;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  std::vector<std::string> since;
  std::string log;
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer peer(database);
    run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
                   row.writes_page_one ? kAddManyInLog : retitle("lit-0", "changed in the log")});
    if (row.met == Met::SavedInto) {
      program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-in-the-log")}});
    } else {
      EXPECT_EQ(literatures_answered(program), 5 + (row.writes_page_one ? kManyLogRows : 0));
    }
    peer.kill();
    ASSERT_EQ(!page_one_counters_in_log(wal_of(database)).empty(), row.writes_page_one);
    log = file_contents(wal_of(database));

    move_log_away(database, away.path());
    since = while_away(row, home.path(), program);
    EXPECT_EQ(program.finish(), 0);
  }
  put_back_from(away.path(), database);
  if (!since.empty()) {
    EXPECT_FALSE(plain_sqlite_keeps(database, copies.path(), since)) << "plain SQLite takes no save with the log";
  }
  expect_next_start(home.path(), since, row.pair_tells, log);
}

INSTANTIATE_TEST_SUITE_P(
    LeftLogs, OldLogPutBack,
    ::testing::ValuesIn(std::vector<PutBackRow>{
        {"page 1 written, saved into, moved away and back", true, Met::SavedInto, Between::Nothing},
        {"page 1 written, saved into, one save by a new run meanwhile", true, Met::SavedInto, Between::SavesByNewRuns, 1,
         true},
        {"page 1 written, saved into, five saves meanwhile", true, Met::SavedInto, Between::SavesByTheProgram, 5,
         true},
        {"page 1 written, saved into, a start meanwhile", true, Met::SavedInto, Between::AStart},
        {"page 1 written, saved into, a start and a save rolled back meanwhile", true, Met::SavedInto,
         Between::AStartAndASaveRolledBack},
        {"page 1 written, served from, moved away and back", true, Met::ServedFrom, Between::Nothing},
        {"page 1 written, served from, one save by a new run meanwhile", true, Met::ServedFrom, Between::SavesByNewRuns,
         1, true},
        {"page 1 written, served from, five saves meanwhile", true, Met::ServedFrom, Between::SavesByTheProgram, 5,
         true},
        {"page 1 written, served from, a start meanwhile", true, Met::ServedFrom, Between::AStart},
        {"page 1 left alone, saved into, moved away and back", false, Met::SavedInto, Between::Nothing},
        {"page 1 left alone, saved into, one save by a new run meanwhile", false, Met::SavedInto,
         Between::SavesByNewRuns, 1},
        {"page 1 left alone, saved into, five saves meanwhile", false, Met::SavedInto, Between::SavesByTheProgram, 5},
        {"page 1 left alone, saved into, a start meanwhile", false, Met::SavedInto, Between::AStart},
        {"page 1 left alone, served from, moved away and back", false, Met::ServedFrom, Between::Nothing},
        {"page 1 left alone, served from, one save by a new run meanwhile", false, Met::ServedFrom,
         Between::SavesByNewRuns, 1},
        {"page 1 left alone, served from, five saves meanwhile", false, Met::ServedFrom, Between::SavesByTheProgram, 5},
        {"page 1 left alone, served from, a start and a save rolled back meanwhile", false, Met::ServedFrom,
         Between::AStartAndASaveRolledBack},
        {"page 1 left alone, served from, another log looked at meanwhile", false, Met::ServedFrom,
         Between::AnotherLogLookedAt},
        {"page 1 written, saved into, a save, the data folder backed up and put back by cp -a", true, Met::SavedInto,
         Between::ABackupOfTheFolderPutBack, 1},
    }),
    row_test_name<PutBackRow>);

// The data folder backed up while such a log stood; that program then quits cleanly
// (its log folded and removed, the file's header left at write-ahead logging) while the
// program runs on and answers two saves, the first of which takes the file back to the
// rollback journal as its command ends. The backup is put back without overwriting what
// is there: the log comes back alone, with or without its index, beside a file whose
// header says the rollback journal, and is judged by what the pair shows, as it would be
// had a start come between. Where that program's commits wrote the first page, the
// pair shows the log written on an earlier state of the file: it is set aside whole and
// both saves are served. Where they did not, the pair cannot tell, and the log is folded
// over the saves, as plain SQLite folds it.
enum class Restore { CopyNoClobber, RsyncIgnoreExisting, LogAlone };

struct RestoreRow {
  const char* name;
  Restore restore;
  bool writes_page_one;  // that program's commits into its log write the first page
  friend void PrintTo(const RestoreRow& row, std::ostream* out) { *out << row.name; }
};

class BackupRestoredWithoutOverwriting : public ::testing::TestWithParam<RestoreRow> {};

TEST_P(BackupRestoredWithoutOverwriting, IsJudgedByWhatThePairShows) {
  const RestoreRow& row = GetParam();
  if (row.restore == Restore::RsyncIgnoreExisting && !test::program_on_path("rsync")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("rsync is not installed (scripts/install-deps.sh installs it)");
  }
  test::TempDir home;
  test::TempDir backup;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  const fs::path data = database.parent_path();
  saved_by_program(home.path(), 5);
  const std::vector<std::string> since = {since_id(0), since_id(1)};
  std::string log;
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer peer(database);
    if (row.writes_page_one) {
      run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", kAddManyInLog});
    }
    save_into_the_log_of(peer, program);
    backed_up_then_quit(peer, database, backup.path(), copies.path());
    log = file_contents(backup.path() / wal_of(database).filename());
    ASSERT_EQ(!page_one_counters_in_log(backup.path() / wal_of(database).filename()).empty(), row.writes_page_one);
    ASSERT_EQ(journal_mode_bytes(database), "2/2");
    answered_save(program, home.path(), false, since[0]);
    EXPECT_EQ(journal_mode_bytes(database), "1/1");
    EXPECT_FALSE(fs::exists(wal_of(database)));
    answered_save(program, home.path(), false, since[1]);
    EXPECT_EQ(program.finish(), 0);
  }

  std::vector<std::string> restore;
  switch (row.restore) {
    case Restore::CopyNoClobber:
      restore = {"cp", "-rn", backup.path().string() + "/.", data.string() + "/"};
      break;
    case Restore::RsyncIgnoreExisting:
      restore = {"rsync", "-a", "--ignore-existing", backup.path().string() + "/", data.string() + "/"};
      break;
    case Restore::LogAlone:
      restore = {"cp", "-n", (backup.path() / wal_of(database).filename()).string(), wal_of(database).string()};
      break;
  }
  const auto restored = test::run_child(restore, {}, "", copies.path());
  ASSERT_EQ(restored.exit_status, 0) << restored.err;
  ASSERT_TRUE(file_contents(wal_of(database)) == log);
  EXPECT_EQ(fs::exists(shm_of(database)), row.restore != Restore::LogAlone);
  EXPECT_FALSE(plain_sqlite_keeps(database, copies.path(), since)) << "plain SQLite takes no save with the log";
  const auto plain = rows_of_a_copy(database, copies.path());
  expect_next_start(home.path(), since, row.writes_page_one, log);
  if (row.writes_page_one) {
    // What plain SQLite serves of the pair is kept whole in the set-aside folder.
    const auto folders = set_aside_folders(database);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(rows_of_a_copy(set_aside_database(folders.front()), copies.path()), plain);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LeftLogs, BackupRestoredWithoutOverwriting,
    ::testing::ValuesIn(std::vector<RestoreRow>{
        {"page 1 written, cp -rn", Restore::CopyNoClobber, true},
        {"page 1 written, rsync --ignore-existing", Restore::RsyncIgnoreExisting, true},
        {"page 1 written, the log alone", Restore::LogAlone, true},
        {"page 1 left alone, cp -rn", Restore::CopyNoClobber, false},
        {"page 1 left alone, rsync --ignore-existing", Restore::RsyncIgnoreExisting, false},
        {"page 1 left alone, the log alone", Restore::LogAlone, false},
    }),
    row_test_name<RestoreRow>);

// The `sqlite3` shell still holds the file in write-ahead logging while the program
// answers a save and a count: both are served at once, and the file is left to the
// shell, its header at write-ahead logging and the shell's own commits going on. Once
// the shell quits, the program's next command, one that only reads, takes the file
// back to the rollback journal as it ends, every row kept.
TEST(LeftLogs, AFileAnotherProgramStillUsesInWriteAheadLoggingIsLeftToIt) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 5);
  SqlitePeer shell(database);
  run_all(shell, {"PRAGMA journal_mode = WAL;", "SELECT count(*) FROM literatures;"});
  program.ok("db_save_record", save_of("lit-while-the-shell-is-open"));
  EXPECT_EQ(journal_mode_bytes(database), "2/2");
  EXPECT_TRUE(shell.run(add_rows("shell", 1)));
  EXPECT_EQ(literatures_answered(program), 7);
  EXPECT_EQ(journal_mode_bytes(database), "2/2");
  EXPECT_TRUE(shell.run("close"));
  shell.kill();
  EXPECT_EQ(journal_mode_bytes(database), "2/2");

  EXPECT_EQ(literatures_answered(program), 7);
  EXPECT_EQ(journal_mode_bytes(database), "1/1");
  EXPECT_FALSE(fs::exists(wal_of(database)));
  EXPECT_EQ(program.finish(), 0);
  const auto served = plain_rows(database);
  EXPECT_TRUE(has_row(served, "lit-while-the-shell-is-open"));
  EXPECT_TRUE(has_row(served, "shell-1"));
  expect_sound(database);
}

// A log the program saved into is moved away; another program leaves a log of its own
// with a commit, which the program, running all along, folds as its command closes: the
// fold writes the file without the log the record keeps, and the record's write that
// would forget it fails. Put back, that log is met as plain SQLite meets it: what the
// record still keeps only ever has it folded, as plain SQLite folds it.
TEST(LeftLogs, APutBackLogTheRecordCouldNotForgetIsMetAsPlainSqliteMeetsIt) {
  test::TempDir home;
  test::TempDir away;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  std::string log;
  {
    // The record's first write keeps the log the save goes into; its second would
    // forget it once the fold of the other program's log is made.
    test::InvokeDriver program(home.path(),
                               {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultRecordWrite) + "@2=fail"}});
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer peer(database);
    save_into_the_log_of(peer, program);
    peer.kill();
    log = file_contents(wal_of(database));
    move_log_away(database, away.path());
    kill_log_writer(database, retitle("lit-0", "changed by another program"));
    EXPECT_EQ(literatures_answered(program), 5);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_EQ(times_said(program.result().err, guard::kTemporaryRefusalPrefix), 1u) << program.result().err;
  }
  ASSERT_FALSE(fs::exists(wal_of(database)));
  const auto as_it_stands = plain_rows(database);
  ASSERT_NE(std::find(as_it_stands.begin(), as_it_stands.end(), "lit-0|changed by another program"),
            as_it_stands.end());
  put_back_from(away.path(), database);
  expect_met_as_plain_sqlite(home.path());
}

// A log the program saved into, kept away while another program gives the file another
// page size (`PRAGMA page_size` and `VACUUM` under the rollback journal), then put back:
// its frames are of the old page size, and plain SQLite would take the pair for a
// damaged database. It is set aside whatever the record remembers of it, and the file
// is served as it stands.
TEST(LeftLogs, ALogOfAnotherPageSizeIsSetAsideWhateverTheRecordRemembers) {
  test::TempDir home;
  test::TempDir away;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  std::string log;
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer peer(database);
    save_into_the_log_of(peer, program);
    peer.kill();
    EXPECT_EQ(program.finish(), 0);
  }
  log = file_contents(wal_of(database));
  move_log_away(database, away.path());
  ASSERT_TRUE(plain_sqlite_runs(database, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 8192; VACUUM;"));
  ASSERT_EQ(plain_sqlite_runs(database, "PRAGMA page_size;"), std::vector<std::string>{"8192"});
  put_back_from(away.path(), database);

  const auto start = next_start(home.path());
  EXPECT_EQ(start.served.size(), 5u);
  expect_set_aside(database, start, guard::kLogPageSizeSetAsideReason, log);
}

}  // namespace
}  // namespace tarvend::test::journal_guard
