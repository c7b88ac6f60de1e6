// What the program keeps of the write-ahead logs beside the file (the logs it wrote into
// or began) never makes it keep less than plain SQLite, and nothing it once saw of the
// file's history decides where a log goes: a log is judged by what the pair shows. Each
// road is built with the real SQLite (another program in a process of its own, one or
// two connections) beside running programs, killed or held at a step, and restores in
// every order, and ends with a start; what plain SQLite serves of a copy of the same
// pair is the measure: every row it serves, and every save the program answered that
// it keeps, the program serves too.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "journal_fixtures.hpp"
#include "store/guard/parts.hpp"
#include "sqlite_peer.hpp"

namespace tarvend::test::journal_guard {
namespace {

// Rows enough that a transaction adding them spills its pages into the log before it
// commits, where the cache holds two pages.
const std::string kSpilled =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
    "INSERT INTO literatures (id, title, abstract, reading_status, created_at, updated_at) "
    "SELECT 'lit-spilled-' || i, 'Spilled', hex(randomblob(2000)), 'unread', 't', 't' FROM n;";

// The inode number of `path`.
ino_t inode_number(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The first 32 bytes of the log beside `database`.
std::string log_header(const fs::path& database) { return file_contents(wal_of(database)).substr(0, 32); }

// `peer` takes the file into write-ahead logging, commits a change and copies all of its
// log into the file (a complete checkpoint), staying open: the next write into the log
// begins it anew, with a new header.
void log_copied_whole(SqlitePeer& peer) {
  run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
                 retitle("lit-0", "changed by another program"), "PRAGMA wal_checkpoint(FULL);"});
}

// Two programs on one data folder beside another program in write-ahead logging. One
// begins the log anew with its save and is held once the record keeps that log, before
// SQLite's next write into it; the other looks at the log meanwhile (it serves a count).
// The first save is answered; the other program stays open, so the log is not folded;
// then every process is killed. The next start serves the answered save, as plain SQLite
// does: a look writes nothing of the log, and never makes the record forget a log
// another program began.
TEST(LogMemory, ALookMeanwhileNeverForgetsTheLogAnotherProgramBegan) {
  test::TempDir home;
  test::TempDir scratch;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  const fs::path release = scratch.path() / "release";
  // Both start before the file goes into write-ahead logging: a start takes it back.
  test::InvokeDriver writer(home.path(),
                            {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultHoldAfterLogRemembered, release)}});
  test::InvokeDriver looker(home.path());
  EXPECT_EQ(literatures_answered(writer), 5);
  EXPECT_EQ(literatures_answered(looker), 5);
  SqlitePeer peer(database);
  log_copied_whole(peer);
  const std::string before = log_header(database);

  const int saved = writer.request("db_save_record", save_of("lit-answered"));
  ASSERT_TRUE(holds(release)) << writer.err_so_far();
  EXPECT_EQ(literatures_answered(looker), 5);
  std::ofstream(release).flush();
  writer.ok(saved);
  EXPECT_NE(log_header(database), before) << "the save did not begin the log anew";
  // Every process is killed, the other program first: it holds the programs' input
  // open as a child of this.
  peer.kill();
  EXPECT_EQ(writer.kill(), -1);
  EXPECT_EQ(looker.kill(), -1);

  ASSERT_TRUE(plain_sqlite_keeps(database, copies.path(), {"lit-answered"}));
  const auto expected = rows_of_a_copy(database, copies.path());
  expect_served_as_plain_sqlite(home.path(), expected);
}

// A save that begins the log anew is killed once the record keeps that log, before
// SQLite's next write into it: the save is not answered. Then the other program ends
// too, and a third, on plain SQLite, opens the file: SQLite rebuilds what it knows of
// the log from the log alone, and commits a change into it, under the very header the
// record kept; it is killed. The next start serves that change, as plain SQLite does.
// The record kept that header with a first commit that never came: the log now begins
// with it but holds another commit, and is no log the program wrote into. Beside an
// older backup put back in place, it is judged as any log of another state beside one
// (set aside), never taken for the program's own by its header.
class KilledAfterTheRecord : public ::testing::TestWithParam<bool> {};

TEST_P(KilledAfterTheRecord, ThenAPeerWritingIntoTheLogKeepsThePeersCommit) {
  const bool backup_put_back = GetParam();
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = copies.path() / "backup";
  save_with_backup(home.path(), backup, 5, 7);
  std::string header;
  {
    test::InvokeDriver killed(home.path(),
                              {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultHoldAfterLogRemembered) + "=exit"}});
    EXPECT_EQ(literatures_answered(killed), 7);
    SqlitePeer peer(database);
    log_copied_whole(peer);
    const int saved = killed.request("db_save_record", save_of("lit-never-answered"));
    EXPECT_TRUE(killed.answer(saved).is_null());
    peer.kill();
    EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus);
    header = log_header(database);
    ASSERT_EQ(header.size(), 32u);
  }
  {
    SqlitePeer revived(database);
    run_all(revived, {retitle("lit-1", "committed after the kill")});
    // Rows enough to write the first page: a log of a later state than the backup's.
    if (backup_put_back) run_all(revived, {kAddManyInLog});
    revived.kill();
  }
  ASSERT_EQ(log_header(database), header) << "SQLite did not begin the log again with the header kept";
  if (!backup_put_back) {
    const auto expected = rows_of_a_copy(database, copies.path());
    ASSERT_NE(std::find(expected.begin(), expected.end(), "lit-1|committed after the kill"), expected.end());
    expect_served_as_plain_sqlite(home.path(), expected);
    return;
  }
  const std::string log = file_contents(wal_of(database));
  put_back(backup, database, true);
  const auto start = next_start(home.path());
  EXPECT_EQ(start.served.size(), 5u);
  expect_set_aside(database, start, guard::kLogRollbackSetAsideReason, log);
}

INSTANTIATE_TEST_SUITE_P(LogMemory, KilledAfterTheRecord, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BesideAnOlderBackupPutBack" : "Alone");
                         });

// A user's backup script holds the data folder's lock (as `flock(1)` takes it) while
// the program starts and saves into another program's log, which its record must keep:
// the memory's lock is waited for once, briefly, and every change is made without it
// from then on. The start and the save take about their usual time, and the record is
// written.
TEST(LogMemory, AStartWhileAnotherProgramHoldsTheFoldersLockTakesItsUsualTime) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  // A start, then a save into another program's log, whose record was removed: the
  // save writes the record anew, under the lock.
  const auto start_and_save = [&](const std::string& id) {
    fs::remove(record_of(database));
    const auto began = std::chrono::steady_clock::now();
    test::InvokeDriver run(home.path());
    (void)literatures_answered(run);
    SqlitePeer other(database);
    into_write_ahead_logging_by(other, id + "-peer");
    run.ok("db_save_record", save_of(id));
    other.kill();
    EXPECT_EQ(run.finish(), 0);
    EXPECT_TRUE(fs::exists(record_of(database)));
    return std::chrono::steady_clock::now() - began;
  };
  const auto usual = start_and_save("lit-usual");
  const std::string folder = database.parent_path().string();
  FileHolder script([&] {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  });
  ASSERT_TRUE(script.ready());
  const auto held = start_and_save("lit-held");
  script.let_go();
  // A generous bound: the wait of earlier builds, for every change, was ten seconds.
  EXPECT_LT(held, 2 * usual + std::chrono::seconds(4))
      << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms against "
      << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count() << " ms";
  EXPECT_EQ(next_start(home.path()).served.size(), 9u);
}

// A backup put back in place, over what stands (the file keeps its inode), as the
// README says of a backup taken while another program held the file in write-ahead
// logging: its file, log and shared-memory file, or the whole data folder with its
// record. The memory of logs counts only where the file is the very one the program's
// writes left: whatever the backup's counter or pages say, the next start serves what
// plain SQLite serves of a copy of the pair, and sets nothing aside. Each road:
// - saves since the backup: another program holds the file in write-ahead logging
//   while the data folder is backed up (the program saved a row into its log, or only
//   served it), then quits (its close folds its log and removes it); the program saves
//   two rows, still running in write-ahead logging, or each in a run of its own under
//   the rollback journal;
// - two restores in a hurried order: a backup of the file alone (B0) is taken, and the
//   program saves two rows before that program comes; once its backup (B1) is taken and
//   it has quit, a start saves a row; B0 is put back in place and a run of the program
//   saves `saves` rows; then B1;
// - a value set and set back: that program sets a title, the data folder is backed up,
//   a checkpoint restarts its log and it sets the title back (the page byte for byte
//   the backup file's again); it is killed, and the program's next command folds the
//   new log and takes the file back to the rollback journal (the file then the backup
//   file's byte for byte but for the header's mode bytes and change counter); then the
//   backup.
enum class PairRestore { Cp, CpA, RsyncInplace, RsyncAInplace, RsyncAXInplace, Cat, FolderCpR, FolderCpA };
enum class PairRoad { SavesSinceTheBackup, OlderBackupFirst, ValueSetBack };

struct RestoredPairRow {
  const char* name;
  PairRestore restore;
  PairRoad road;
  bool saved_into = false;
  bool new_runs = false;
  int saves = 0;
  friend void PrintTo(const RestoredPairRow& row, std::ostream* out) { *out << row.name; }
};

bool whole_folder(PairRestore restore) { return restore == PairRestore::FolderCpR || restore == PairRestore::FolderCpA; }

// Puts the copy `from` in place of `to`, over it, as `restore` does a file.
std::vector<std::string> restore_command(PairRestore restore, const fs::path& from, const fs::path& to) {
  switch (restore) {
    case PairRestore::Cp:
    case PairRestore::FolderCpR:
      return {"cp", from.string(), to.string()};
    case PairRestore::CpA:
    case PairRestore::FolderCpA:
      return {"cp", "-a", from.string(), to.string()};
    case PairRestore::RsyncInplace:
      return {"rsync", "--inplace", "--ignore-times", from.string(), to.string()};
    // rsync skips a file of the same size and modification second unless told to
    // compare nothing: a restore that would silently restore nothing.
    case PairRestore::RsyncAInplace:
      return {"rsync", "-a", "--inplace", "--ignore-times", from.string(), to.string()};
    case PairRestore::RsyncAXInplace:
      return {"rsync", "-aX", "--inplace", "--ignore-times", from.string(), to.string()};
    case PairRestore::Cat:
      return {"sh", "-c", "cat \"$0\" > \"$1\"", from.string(), to.string()};
  }
  return {};
}

// Puts the backup `backup` of the data folder of `database` back in place as `restore`
// says: the database file, its log and its shared-memory file, those of them the backup
// holds, over the files that stand; or the whole folder (`whole` and a road of a whole
// folder). The file keeps its inode, and each file put back holds the backup's bytes.
void restore_in_place(PairRestore restore, const fs::path& backup, const fs::path& database, const fs::path& scratch,
                      bool whole) {
  const ino_t inode = inode_number(database);
  const fs::path data = database.parent_path();
  std::vector<std::vector<std::string>> commands;
  if (whole && whole_folder(restore)) {
    commands.push_back({"cp", restore == PairRestore::FolderCpA ? "-a" : "-r", backup.string() + "/.", data.string()});
  } else {
    for (const fs::path& file : {database, wal_of(database), shm_of(database)}) {
      if (fs::exists(backup / file.filename())) commands.push_back(restore_command(restore, backup / file.filename(), file));
    }
  }
  for (const auto& command : commands) {
    const auto restored = test::run_child(command, {}, "", scratch);
    ASSERT_EQ(restored.exit_status, 0) << restored.err;
  }
  for (const fs::path& file : {database, wal_of(database), shm_of(database)}) {
    const fs::path from = backup / file.filename();
    if (fs::exists(from)) {
      ASSERT_TRUE(file_contents(file) == file_contents(from)) << file;
    }
  }
  ASSERT_EQ(inode_number(database), inode) << "the file was not restored in place";
}

// The data folder of `database` copied whole into `backup`, as `cp -a` copies it.
void back_up_folder(const fs::path& database, const fs::path& backup, const fs::path& scratch) {
  const auto copied =
      test::run_child({"cp", "-a", database.parent_path().string() + "/.", backup.string()}, {}, "", scratch);
  ASSERT_EQ(copied.exit_status, 0) << copied.err;
}

// `file` with what a turn back to the rollback journal writes of its header left out:
// the mode bytes (18-19), the change counter (24-27) and the counter and version number
// it was written by (92-99).
std::string but_for_the_journal_mode(std::string file) {
  for (const auto& [at, size] : {std::pair<std::size_t, std::size_t>{18, 2}, {24, 4}, {92, 8}}) {
    if (file.size() >= at + size) file.replace(at, size, size, '\0');
  }
  return file;
}

class BackupPairRestoredInPlace : public ::testing::TestWithParam<RestoredPairRow> {};

TEST_P(BackupPairRestoredInPlace, IsServedAsPlainSqliteServesIt) {
  const RestoredPairRow& row = GetParam();
  const bool rsync = row.restore == PairRestore::RsyncInplace || row.restore == PairRestore::RsyncAInplace ||
                     row.restore == PairRestore::RsyncAXInplace;
  if (rsync && !test::program_on_path("rsync")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("rsync is not installed (scripts/install-deps.sh installs it)");
  }
  test::TempDir home;
  test::TempDir backup;
  test::TempDir older;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  if (row.road == PairRoad::OlderBackupFirst) {
    const auto copied = test::run_child({"cp", "-a", database.string(), older.path().string()}, {}, "", copies.path());
    ASSERT_EQ(copied.exit_status, 0) << copied.err;
  }
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer tool(database);
    if (row.road == PairRoad::ValueSetBack) {
      // A value of the original's length, so that each write overwrites the row in place.
      const auto rows = plain_rows(database);
      const std::string original = rows.front().substr(rows.front().find('|') + 1);
      const std::string value = "1" + original.substr(1);
      ASSERT_NE(value, original);
      run_all(tool, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", retitle("lit-0", value)});
      EXPECT_EQ(literatures_answered(program), 5);
      back_up_folder(database, backup.path(), copies.path());
      const std::string log = file_contents(wal_of(database));
      run_all(tool, {"PRAGMA wal_checkpoint(RESTART);", retitle("lit-0", original)});
      ASSERT_NE(file_contents(wal_of(database)).substr(0, 32), log.substr(0, 32)) << "the log was not begun anew";
      tool.kill();
      EXPECT_EQ(literatures_answered(program), 5);
      ASSERT_FALSE(fs::exists(wal_of(database))) << "the program's command did not fold the log";
      ASSERT_TRUE(but_for_the_journal_mode(file_contents(database)) ==
                  but_for_the_journal_mode(file_contents(backup.path() / database.filename())))
          << "the file is not the backup's byte for byte";
    } else {
      if (row.road == PairRoad::OlderBackupFirst) {
        for (const std::string id : {"lit-a1", "lit-a2"}) program.ok("db_save_record", save_of(id));
      }
      run_all(tool, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", kAddInLog});
      if (row.saved_into) {
        program.ok("db_save_record", save_of("lit-b1"));
      } else {
        EXPECT_EQ(literatures_answered(program), row.road == PairRoad::OlderBackupFirst ? 14 : 10);
      }
      backed_up_then_quit(tool, database, backup.path(), copies.path());
      if (row.road == PairRoad::SavesSinceTheBackup) {
        for (const std::string id : {"lit-c1", "lit-c2"}) answered_save(program, home.path(), row.new_runs, id);
      } else {
        answered_save(program, home.path(), true, "lit-c1");
      }
    }
    EXPECT_EQ(program.finish(), 0);
  }
  if (row.road == PairRoad::OlderBackupFirst) {
    restore_in_place(row.restore, older.path(), database, copies.path(), false);
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    for (int i = 0; i < row.saves; ++i) program.ok("db_save_record", save_of("lit-d" + std::to_string(i)));
    EXPECT_EQ(program.finish(), 0);
  }
  restore_in_place(row.restore, backup.path(), database, copies.path(), true);
  const auto expected = rows_of_a_copy(database, copies.path());
  if (row.road == PairRoad::ValueSetBack) {
    ASSERT_TRUE(expected.front().starts_with("lit-0|1"));
  } else {
    ASSERT_TRUE(has_row(expected, "lit-log-lit-0"));
    EXPECT_EQ(has_row(expected, "lit-b1"), row.saved_into);
  }
  expect_served_as_plain_sqlite(home.path(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    LogMemory, BackupPairRestoredInPlace,
    ::testing::ValuesIn(std::vector<RestoredPairRow>{
        {"cp, saved into, the program still running", PairRestore::Cp, PairRoad::SavesSinceTheBackup, true, false},
        {"cp, served from, new runs", PairRestore::Cp, PairRoad::SavesSinceTheBackup, false, true},
        {"rsync --inplace, saved into, new runs", PairRestore::RsyncInplace, PairRoad::SavesSinceTheBackup, true, true},
        {"rsync --inplace, served from, the program still running", PairRestore::RsyncInplace,
         PairRoad::SavesSinceTheBackup, false, false},
        {"an older backup first by cp, one save", PairRestore::Cp, PairRoad::OlderBackupFirst, true, false, 1},
        {"an older backup first by cp, three saves", PairRestore::Cp, PairRoad::OlderBackupFirst, false, false, 3},
        {"an older backup first by cp -a, one save", PairRestore::CpA, PairRoad::OlderBackupFirst, true, false, 1},
        {"an older backup first by cp -a, no save", PairRestore::CpA, PairRoad::OlderBackupFirst, false, false, 0},
        {"an older backup first by rsync -a --inplace, three saves", PairRestore::RsyncAInplace,
         PairRoad::OlderBackupFirst, true, false, 3},
        {"an older backup first by rsync -aX --inplace, one save", PairRestore::RsyncAXInplace,
         PairRoad::OlderBackupFirst, false, false, 1},
        {"an older backup first by cat, one save", PairRestore::Cat, PairRoad::OlderBackupFirst, true, false, 1},
        {"an older backup first, the whole folder by cp -r, one save", PairRestore::FolderCpR,
         PairRoad::OlderBackupFirst, true, false, 1},
        {"an older backup first, the whole folder by cp -a, three saves", PairRestore::FolderCpA,
         PairRoad::OlderBackupFirst, false, false, 3},
        {"a value set and set back, by cp", PairRestore::Cp, PairRoad::ValueSetBack},
        {"a value set and set back, by cp -a", PairRestore::CpA, PairRoad::ValueSetBack},
    }),
    row_test_name<RestoredPairRow>);

// SQLite writes the same 32 bytes at the head of its log again until a commit carries
// them: with two connections, a write that spills into a log begun anew and is rolled
// back leaves header H; a restarting checkpoint and another such write, header Y; the
// first connection's next commit writes H again, now with a commit in it. The program
// looks at the log in each state between. The writer is then killed: the next start
// serves its commit, as plain SQLite does.
TEST(LogMemory, TheSameHeaderWrittenAgainIsTheLogOfItsCommit) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 5);
  SqlitePeer first(database);
  SqlitePeer second(database);
  log_copied_whole(first);
  run_all(first, {"PRAGMA cache_size = 2;", "BEGIN;", kSpilled});
  const std::string header = log_header(database);
  EXPECT_EQ(literatures_answered(program), 5);
  run_all(first, {"ROLLBACK;"});
  run_all(second, {"PRAGMA wal_checkpoint(RESTART);", "PRAGMA cache_size = 2;", "BEGIN;", kSpilled});
  ASSERT_NE(log_header(database), header);
  EXPECT_EQ(literatures_answered(program), 5);
  run_all(second, {"ROLLBACK;"});
  run_all(first, {retitle("lit-2", "committed under the header written again")});
  ASSERT_EQ(log_header(database), header) << "SQLite did not write the header again";
  first.kill();
  second.kill();
  EXPECT_EQ(program.finish(), 0);

  const auto expected = rows_of_a_copy(database, copies.path());
  ASSERT_NE(std::find(expected.begin(), expected.end(), "lit-2|committed under the header written again"),
            expected.end());
  expect_served_as_plain_sqlite(home.path(), expected);
}

// A program on plain SQLite that changes the program's rows in write-ahead logging
// crashes twice; the program serves what its log holds each time, the user moves the
// log away, and the program answers a save. Both logs are put back, one after the
// other, each followed by a start: whichever comes back first, each is met as plain
// SQLite meets it. Their commits write no page 1, and each commit gives the file's size
// in pages: the pair cannot tell them from the file's own, and each is folded over the
// saves answered since, as plain SQLite folds it, the file then as damaged as plain
// SQLite leaves it; what the program once saw of them decides nothing.
class TwoLogsPutBack : public ::testing::TestWithParam<bool> {};

TEST_P(TwoLogsPutBack, AreEachMetAsPlainSqliteMeetsThem) {
  const bool older_first = GetParam();
  test::TempDir home;
  test::TempDir away_first;
  test::TempDir away_second;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  std::string logs[2];
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    const fs::path away[2] = {away_first.path(), away_second.path()};
    for (int crash = 0; crash < 2; ++crash) {
      const std::string change =
          retitle("lit-" + std::to_string(crash), "changed before crash " + std::to_string(crash));
      logs[crash] = served_from_a_killed_editor(program, database, change, 5 + crash);
      move_log_away(database, away[crash]);
      program.ok("db_save_record", save_of("lit-saved-" + std::to_string(crash)));
    }
    EXPECT_EQ(program.finish(), 0);
  }
  const int order[2] = {older_first ? 0 : 1, older_first ? 1 : 0};
  const fs::path away[2] = {away_first.path(), away_second.path()};
  for (int turn = 0; turn < 2; ++turn) {
    const int crash = order[turn];
    put_back_from(away[crash], database);
    ASSERT_TRUE(file_contents(wal_of(database)) == logs[crash]);
    expect_met_as_plain_sqlite(home.path());
  }
}

INSTANTIATE_TEST_SUITE_P(LogMemory, TwoLogsPutBack, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheOlderFirst" : "TheNewerFirst");
                         });

// The record removed, or put back as it stood before the log came, by a user's restore:
// a log another program wrote into while the program served from it is moved away, a
// save answered, the record removed or put back older, and the log put back. Neither
// the record nor anything else the program kept decides: the next start meets the pair
// as plain SQLite meets it, folding the old log over the save where the pair cannot
// tell it from the file's own.
class RecordLost : public ::testing::TestWithParam<bool> {};

TEST_P(RecordLost, LeavesThePairToDecide) {
  const bool put_back_older = GetParam();
  test::TempDir home;
  test::TempDir away;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  // The record as it stood before the log came: an earlier build's, naming the file.
  write_earlier_builds_record(database, database);
  const std::string older = file_contents(record_of(database));
  std::string log;
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    log = served_from_a_killed_editor(program, database, retitle("lit-0", "changed in the log"), 5);
    move_log_away(database, away.path());
    program.ok("db_save_record", save_of("lit-since"));
    EXPECT_EQ(program.finish(), 0);
  }
  if (put_back_older) {
    // Written over the record file as it stands, as `cp` puts a file back.
    std::ofstream(record_of(database), std::ios::binary | std::ios::trunc) << older;
  } else {
    fs::remove(record_of(database));
  }
  put_back_from(away.path(), database);
  ASSERT_TRUE(file_contents(wal_of(database)) == log);
  expect_met_as_plain_sqlite(home.path());
}

INSTANTIATE_TEST_SUITE_P(LogMemory, RecordLost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PutBackOlder" : "Removed");
                         });

// The logs the record keeps as the file's own are read back as they were written. What
// earlier builds remembered of the file's history (logs only seen, gone logs with the
// file's state or stamp beside them) is read and forgotten, so that a record they left
// never makes a log set aside; of the build before those, which knew each log by its
// header alone, the log the program wrote into is kept, known by its header; and a record
// whose words cannot be read speaks for nothing, so that the next one is written anew.
TEST(LogMemory, TheRecordReadsBackItsOwnLogsAndForgetsWhatEarlierBuildsRememberedOfTheFile) {
  test::TempDir dir;
  const fs::path database = dir.path() / "morvik.sqlite3";
  std::ofstream(database).flush();
  struct statx st {};
  ASSERT_TRUE(guard::status_of(database.string(), st));
  const guard::FileIdentity identity = guard::identity_of(st);
  const auto log = [](unsigned char fill, bool committed) {
    guard::LogId id;
    id.header.fill(fill);
    if (committed) id.commit = guard::FirstCommit{17, {0x01020304, 0xa0b0c0d0}};
    return id;
  };
  using How = guard::LogMemory::Met::How;
  guard::LogMemory logs;
  logs.met = {{How::Own, log(0x11, false)}, {How::Own, log(0x33, true)}, {How::Begun, log(0x44, true)}};
  const auto read_back = [&] {
    const std::lock_guard lock(guard::g_records_mutex);
    return guard::look_up_record(database.string());
  };
  {
    const std::lock_guard lock(guard::g_records_mutex);
    ASSERT_TRUE(guard::write_record(database.string(), identity, logs));
  }
  EXPECT_EQ(read_back().identity, identity);
  EXPECT_TRUE(read_back().logs == logs);

  // Written over the record file in place, as an earlier build wrote it: its own
  // identity is the one in its text.
  const auto written_before = [&](const std::string& words) {
    const fs::path record = record_of(database);
    struct statx own {};
    EXPECT_TRUE(guard::status_of(record.string(), own));
    const auto text = [](const guard::FileIdentity& of) {
      return std::to_string(of.device) + " " + std::to_string(of.inode) + " " +
             (of.birth ? std::to_string(of.birth->seconds) + "." + std::to_string(of.birth->nanoseconds) : "-");
    };
    std::ofstream(record, std::ios::trunc) << text(identity) + " " + text(guard::identity_of(own)) + words + "\n";
    return read_back();
  };
  const std::string header(64, '7');
  guard::LogId kept;
  kept.header.fill(0x77);
  struct Before {
    const char* words;
    std::vector<guard::LogMemory::Met> met;
  };
  guard::LogId whole = kept;
  whole.commit = guard::FirstCommit{0x11, {0x01020304, 0x01020304}};
  const std::string commit = ".000000110102030401020304";
  for (const Before& before : std::vector<Before>{
           {" HEADER", {{How::Own, kept}}},
           {" new HEADER gone HEADER", {{How::Own, kept}}},
           {" seen HEADER gone HEADER", {}},
           {" folded HEADER", {}},
           {" gone HEADER", {}},
           {" own LOG gone LOG 00000007,1:0123456789abcdef", {{How::Own, whole}}},
           {" gone LOG 0000000a seen LOG", {}},
           {" seen LOG begun LOG", {{How::Begun, whole}}},
           {" gone LOG", {}},
           {" own LOG gone LOG written 1,2,-,3,4.5,0000000a", {{How::Own, whole}}},
           {" gone LOG written 66306,12,1700000000.5,8192,1700000001.999999999,fffffffe", {}}}) {
    std::string words = before.words;
    for (std::size_t at; (at = words.find("HEADER")) != std::string::npos;) words.replace(at, 6, header);
    for (std::size_t at; (at = words.find("LOG")) != std::string::npos;) words.replace(at, 3, header + commit);
    SCOPED_TRACE(words);
    const auto found = written_before(words);
    EXPECT_EQ(found.identity, identity);
    EXPECT_TRUE(found.logs.met == before.met);
  }
  for (const std::string& words :
       std::vector<std::string>{" seen " + header + ".0011", " new " + header + commit, " own",
                                " gone " + header + commit + " written 1,2,-,3,4.5", " begun"}) {
    SCOPED_TRACE(words);
    EXPECT_FALSE(written_before(words).identity) << "a record whose words cannot be read speaks for nothing";
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
