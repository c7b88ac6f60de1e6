// What the program remembers of the write-ahead logs beside the file never makes it
// keep less than plain SQLite. Each road is built with the real SQLite (another program
// in a process of its own, one or two connections) beside running programs, killed or
// held at a step, and ends with a start; what plain SQLite serves of a copy of the same
// pair is the measure: every row it serves, and every save the program answered that
// it keeps, the program serves too. A log the program saw go and that comes back over
// saves it answered since is the one road where it serves more (put_back_log_test.cpp).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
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

json save_of(const std::string& id) { return {{"tableName", "literatures"}, {"record", literature(id)}}; }

// The next start serves what plain SQLite serves of a copy of the pair as it stands
// (`expected`, taken before the start), sets nothing aside and leaves the file sound.
void expect_served_as_plain_sqlite(const fs::path& home, const std::vector<std::string>& expected) {
  const auto database = test::database_in_home(home);
  const auto start = next_start(home);
  EXPECT_EQ(start.served, expected);
  EXPECT_TRUE(set_aside_folders(database).empty()) << start.said;
  expect_sound(database);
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
// does: a look only records what stands, and never takes a log another program began
// for gone.
TEST(LogMemory, ALookMeanwhileNeverTakesTheLogAnotherProgramBeganForGone) {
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
// the log from the log alone, and commits a change into it; it is killed. The next
// start serves that change, as plain SQLite does.
TEST(LogMemory, AKillAfterTheRecordThenAPeerWritingIntoTheLogKeepsThePeersCommit) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  {
    test::InvokeDriver killed(home.path(),
                              {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultHoldAfterLogRemembered) + "=exit"}});
    EXPECT_EQ(literatures_answered(killed), 5);
    SqlitePeer peer(database);
    log_copied_whole(peer);
    const int saved = killed.request("db_save_record", save_of("lit-never-answered"));
    EXPECT_TRUE(killed.answer(saved).is_null());
    peer.kill();
    EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus);
  }
  {
    SqlitePeer revived(database);
    run_all(revived, {retitle("lit-1", "committed after the kill")});
    revived.kill();
  }
  const auto expected = rows_of_a_copy(database, copies.path());
  ASSERT_NE(std::find(expected.begin(), expected.end(), "lit-1|committed after the kill"), expected.end());
  expect_served_as_plain_sqlite(home.path(), expected);
}

// Another program holds the file in write-ahead logging while the data folder is backed
// up (the program saved a row into its log, or only served it), then quits (its close
// folds its log and removes it); the program saves two rows, still running in
// write-ahead logging, or each in a run of its own under the rollback journal. The
// user puts the backup's file, log and shared-memory file back in place, over what
// stands, leaving the record: the log is the very state's own, and the next start folds
// it, as plain SQLite does.
enum class PairRestore { Cp, RsyncInplace };

struct RestoredPairRow {
  const char* name;
  PairRestore restore;
  bool saved_into;
  bool new_runs;
  friend void PrintTo(const RestoredPairRow& row, std::ostream* out) { *out << row.name; }
};

class BackupPairRestoredInPlace : public ::testing::TestWithParam<RestoredPairRow> {};

TEST_P(BackupPairRestoredInPlace, IsServedAsPlainSqliteServesIt) {
  const RestoredPairRow& row = GetParam();
  if (row.restore == PairRestore::RsyncInplace && !test::program_on_path("rsync")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("rsync is not installed (scripts/install-deps.sh installs it)");
  }
  test::TempDir home;
  test::TempDir backup;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer tool(database);
    run_all(tool, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", kAddInLog});
    if (row.saved_into) {
      program.ok("db_save_record", save_of("lit-b1"));
    } else {
      EXPECT_EQ(literatures_answered(program), 10);
    }
    backed_up_then_quit(tool, database, backup.path(), copies.path());
    for (const std::string id : {"lit-c1", "lit-c2"}) answered_save(program, home.path(), row.new_runs, id);
    EXPECT_EQ(program.finish(), 0);
  }
  const ino_t inode = inode_number(database);
  for (const fs::path& file : {database, wal_of(database), shm_of(database)}) {
    const std::string from = (backup.path() / file.filename()).string();
    const auto restored = row.restore == PairRestore::Cp
                              ? test::run_child({"cp", from, file.string()}, {}, "", copies.path())
                              : test::run_child({"rsync", "--inplace", "--ignore-times", from, file.string()}, {}, "",
                                                copies.path());
    ASSERT_EQ(restored.exit_status, 0) << restored.err;
    ASSERT_TRUE(file_contents(file) == file_contents(from)) << file;
  }
  ASSERT_EQ(inode_number(database), inode) << "the file was not restored in place";
  const auto expected = rows_of_a_copy(database, copies.path());
  ASSERT_TRUE(has_row(expected, "lit-log-lit-0"));
  EXPECT_EQ(has_row(expected, "lit-b1"), row.saved_into);
  expect_served_as_plain_sqlite(home.path(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    LogMemory, BackupPairRestoredInPlace,
    ::testing::ValuesIn(std::vector<RestoredPairRow>{
        {"cp, saved into, the program still running", PairRestore::Cp, true, false},
        {"cp, served from, new runs", PairRestore::Cp, false, true},
        {"rsync --inplace, saved into, new runs", PairRestore::RsyncInplace, true, true},
        {"rsync --inplace, served from, the program still running", PairRestore::RsyncInplace, false, false},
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
// other, each followed by a start: whichever comes back first, each is set aside, and
// both saves are served.
class TwoLogsPutBack : public ::testing::TestWithParam<bool> {};

TEST_P(TwoLogsPutBack, AreEachSetAsideOverTheSavesAnsweredSince) {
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
  const std::vector<std::string> saves = {"lit-saved-0", "lit-saved-1"};
  const int order[2] = {older_first ? 0 : 1, older_first ? 1 : 0};
  const fs::path away[2] = {away_first.path(), away_second.path()};
  for (int turn = 0; turn < 2; ++turn) {
    const int crash = order[turn];
    put_back_from(away[crash], database);
    const auto start = next_start(home.path());
    for (const auto& id : saves) EXPECT_TRUE(has_row(start.served, id)) << "the answered save " << id << " is gone";
    expect_set_aside(database, start, guard::kLogPutBackSetAsideReason, logs[crash], turn + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(LogMemory, TwoLogsPutBack, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheOlderFirst" : "TheNewerFirst");
                         });

// The record removed, or put back as it stood before the log came: the program still
// remembers the log it saw go, with the file itself. A log another program wrote into
// while the program served from it is moved away, a save answered, the record removed
// or put back older, and the log put back: the next start sets it aside and serves the
// save, where plain SQLite folds the old log over it.
class RecordLost : public ::testing::TestWithParam<bool> {};

TEST_P(RecordLost, LeavesWhatTheFileRemembers) {
  const bool put_back_older = GetParam();
  test::TempDir home;
  test::TempDir away;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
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
  EXPECT_FALSE(plain_sqlite_keeps(database, copies.path(), {"lit-since"})) << "plain SQLite takes no save with the log";
  const auto start = next_start(home.path());
  EXPECT_TRUE(has_row(start.served, "lit-since")) << "the answered save is gone";
  expect_set_aside(database, start, guard::kLogPutBackSetAsideReason, log);
}

INSTANTIATE_TEST_SUITE_P(LogMemory, RecordLost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PutBackOlder" : "Removed");
                         });

// What the record remembers of the logs is read back as it was written. Of a record the
// build before this one wrote, which knew each log by its header alone, the log the
// program wrote into is kept, known by its header; what else it remembered is
// forgotten; and a record whose words cannot be read speaks for nothing, so that the
// next one is written anew.
TEST(LogMemory, TheRecordReadsBackWhatItRemembersAndTheLogsOfTheBuildBefore) {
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
  logs.met = {{How::Own, log(0x11, false)}, {How::Seen, log(0x22, true)}, {How::Own, log(0x33, true)},
              {How::Begun, log(0x44, true)}};
  logs.gone = {{log(0x55, true), {7, {{1, 0x0123456789abcdefULL}, {9, 42}}}}, {log(0x66, true), {0xffffffff, {}}}};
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

  // Written over the record file in place, as the build before this one wrote it: its
  // own identity is the one in its text.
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
  for (const Before& before : std::vector<Before>{{" HEADER", {{How::Own, kept}}},
                                                  {" new HEADER gone HEADER", {{How::Own, kept}}},
                                                  {" seen HEADER gone HEADER", {}},
                                                  {" folded HEADER", {}},
                                                  {" gone HEADER", {}}}) {
    std::string words = before.words;
    for (std::size_t at; (at = words.find("HEADER")) != std::string::npos;) words.replace(at, 6, header);
    SCOPED_TRACE(words);
    const auto found = written_before(words);
    EXPECT_EQ(found.identity, identity);
    EXPECT_TRUE(found.logs.met == before.met);
    EXPECT_TRUE(found.logs.gone.empty());
  }
  for (const std::string& words : std::vector<std::string>{" gone " + header + ".000000110102030401020304",
                                                           " seen " + header + ".0011",
                                                           " new " + header + ".000000110102030401020304", " own"}) {
    SCOPED_TRACE(words);
    EXPECT_FALSE(written_before(words).identity) << "a record whose words cannot be read speaks for nothing";
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
