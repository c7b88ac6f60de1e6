// What another program's SQLite leaves beside the file through its ordinary use is
// served as SQLite itself serves it: a log kept past switches between the journal modes,
// checkpoints of every kind, VACUUM, exclusive locking mode, a second program that
// writes into a log because it is there, each ended by a kill after its last answered
// statement. Each road is built with plain SQLite in a process of its own beside the
// file the program last served (its record names the file); the same pair, copied, is
// read by plain SQLite; the program must serve those rows, set nothing aside, and keep
// every save it answered into such a log, whoever held the log. Where the road leaves a
// pair that SQLite will not fold (a VACUUM with a new page size written into a kept log,
// which plain SQLite cannot read at all; or one under a reader that then counts the
// file's pages in the old page size, whose pair plain SQLite reads whole but whose
// checkpoint finds it damaged), the program names why and folds the log's commits, its
// answered saves among them, into a copy that SQLite reads whole, leaving the pair as it
// is.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

namespace tarvend::test::journal_guard {
namespace {

// What plain SQLite serves of a copy of the file alone: its rows, or nullopt where it
// cannot read them (a checkpoint cut short may leave the file alone malformed).
std::optional<std::vector<std::string>> rows_of_the_file_alone(const fs::path& database, const fs::path& folder) {
  const fs::path copy = folder / "file-alone.sqlite3";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::vector<std::string>> out;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT id, title FROM literatures ORDER BY id", -1, &stmt, nullptr) == SQLITE_OK) {
    out.emplace();
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      out->push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "|" +
                     reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    if (rc != SQLITE_DONE) out.reset();
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  fs::remove(copy);
  return out;
}

// Nothing was set aside beside `database`, and nothing said so.
void expect_nothing_set_aside(const fs::path& database, const std::string& said) {
  EXPECT_TRUE(set_aside_folders(database).empty()) << said;
  EXPECT_EQ(said.find(guard::kLogSetAsidePrefix), std::string::npos) << said;
}

// A later run of the program serves `served`, as plain SQLite serves the file alone
// afterwards, and sets nothing aside.
void expect_served_later(const fs::path& home, const std::vector<std::string>& served) {
  const auto database = test::database_in_home(home);
  test::InvokeDriver again(home);
  EXPECT_EQ(literatures_answered(again), static_cast<std::int64_t>(served.size()));
  EXPECT_EQ(again.finish(), 0);
  expect_nothing_set_aside(database, again.result().err);
  EXPECT_EQ(plain_rows(database), served);
  expect_sound(database);
}

// The switches of a program that keeps its log: into write-ahead logging, a change, back
// to the rollback journal (the log outlives the switch and takes its commit), the
// checkpoint `checkpoint` (the file then says the rollback journal), into write-ahead
// logging again (a new log whose page 1 says write-ahead logging), a change.
std::vector<std::string> back_and_forth(const std::string& checkpoint) {
  return {"keep the log",
          "PRAGMA journal_mode = WAL;",
          retitle("lit-0", "changed in the log"),
          "PRAGMA journal_mode = DELETE;",
          checkpoint,
          "PRAGMA journal_mode = WAL;",
          retitle("lit-1", "changed in the log again")};
}

enum class Road {
  BackAndForth,
  TruncatingCheckpoint,
  AutomaticCheckpoint,
  ExclusiveLocking,
  KeptLogMetBySecondProgram,
  TwoProgramsCheckpointHeldShort,
  ProgramSavesMeanwhile,
  PageSizeChangedInKeptLog,
  PageSizeChangedUnderAReader,
  PageSizeChangedUnderAReaderInWriteAheadLogging,
  PageSizeChangedUnderAReaderWhileTheProgramSaves
};

// Rows each program adds at a time in the road of two programs: enough to grow the
// file, so that each such commit writes the first page.
constexpr int kRowsPerTurn = 40;

// What plain SQLite answers `sql` on a copy of the file and its log as they stand (its
// first column), or nullopt where it fails.
std::optional<std::vector<std::string>> run_on_a_copy_of_the_pair(const fs::path& database, const fs::path& folder,
                                                                  const std::string& sql) {
  const fs::path copy = folder / "pair.sqlite3";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  fs::copy_file(wal_of(database), wal_of(copy), fs::copy_options::overwrite_existing);
  auto answered = plain_sqlite_runs(copy, sql);
  for (const auto& left : {copy, wal_of(copy), shm_of(copy)}) fs::remove(left);
  return answered;
}

// The program, running all along, answers two saves into the log of a program that
// keeps its log; that program switches back to the rollback journal (the switch goes
// into the kept log, opened again, and the connection goes on in it) and vacuums the
// file to another page size, which SQLite writes into the log as frames of the old one,
// and is killed. Plain SQLite reads nothing of the pair. The saves' ids.
std::vector<std::string> page_size_changed_in_kept_log(const fs::path& home, const fs::path& copies) {
  const auto database = test::database_in_home(home);
  test::InvokeDriver program(home);
  EXPECT_EQ(literatures_answered(program), 5);
  SqlitePeer peer(database);
  run_all(peer, {"keep the log", "PRAGMA journal_mode = WAL;", retitle("lit-0", "changed in the log"),
                 "PRAGMA journal_mode = DELETE;"});
  save_literatures(program, 5, 7);
  run_all(peer, {"PRAGMA page_size = 8192; VACUUM;"});
  peer.kill();
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(run_on_a_copy_of_the_pair(database, copies, "PRAGMA integrity_check;"), std::nullopt)
      << "plain SQLite reads the pair: the road is not the one this row is for";
  return {"lit-5", "lit-6"};
}

// A read of the file by another program's connection.
const std::string kReadsTheFile = "SELECT count(*) FROM literatures;";

// Another program keeps its log, with two connections: the first switches into
// write-ahead logging, changes a row and switches back (the log kept); the second opens
// the file (the kept log takes it into write-ahead logging) and reads it, or asks for
// write-ahead logging (`second_asks`); the first
// changes the page size (PRAGMA page_size = 8192; VACUUM); the second folds the log by a
// checkpoint, its pages still of 4096 bytes, and adds a row, counting the file's pages
// in the page size it read; both are killed. The program, where `program` runs, answers
// a save before the VACUUM and one after the second's row. SQLite reads a copy of the
// pair whole, but its checkpoint finds it damaged. The saves' ids.
std::vector<std::string> page_size_changed_under_a_reader(const fs::path& database, const fs::path& copies,
                                                          test::InvokeDriver* program,
                                                          const std::string& second_asks = kReadsTheFile) {
  SqlitePeer first(database);
  SqlitePeer second(database);
  run_all(first, {"keep the log", "PRAGMA journal_mode = WAL;", retitle("lit-0", "changed in the log"),
                  "PRAGMA journal_mode = DELETE;"});
  run_all(second, {"keep the log", second_asks});
  if (program != nullptr) save_literatures(*program, 5, 6);
  run_all(first, {"PRAGMA page_size = 8192;", "VACUUM;"});
  run_all(second, {"PRAGMA wal_checkpoint;", add_rows("lit-second", 1)});
  if (program != nullptr) save_literatures(*program, 6, 7);
  first.kill();
  second.kill();
  // The file says the rollback journal and pages of 8192 bytes, as its log's frames.
  EXPECT_EQ(file_contents(database).substr(16, 4), std::string("\x20\0\1\1", 4));
  EXPECT_EQ(file_contents(wal_of(database)).substr(8, 4), std::string("\0\0\x20\0", 4));
  EXPECT_EQ(run_on_a_copy_of_the_pair(database, copies, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
  EXPECT_EQ(run_on_a_copy_of_the_pair(database, copies, "PRAGMA wal_checkpoint;"), std::nullopt)
      << "SQLite folds the pair: the road is not the one this row is for";
  if (program == nullptr) return {"lit-second-1"};
  return {"lit-second-1", "lit-5", "lit-6"};
}

// The copies of the log's commits folded beside `database`.
std::vector<fs::path> folded_copies(const fs::path& database) {
  std::vector<fs::path> found;
  const std::string prefix = database.filename().string() + std::string(guard::kFoldedMarker);
  for (const auto& entry : fs::directory_iterator(database.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// How many entries the folder of `database` holds.
std::size_t entries_beside(const fs::path& database) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(database.parent_path())) ++entries;
  return entries;
}

// What a start that meets the pair says of it: the log, its page sizes and why.
std::string other_page_size_named(const fs::path& database) {
  return std::string(guard::kWalRefusalPrefix) + wal_of(database).string() + std::string(guard::kOtherPageSizeFrames) +
         "4096" + std::string(guard::kOtherPageSizeDatabase) + "8192" + std::string(guard::kOtherPageSizeCause);
}

// Each start beside the pair is refused, its text saying `named` of the log and naming
// the one copy its commits were folded into, which SQLite reads whole and `check_copy`
// looks into; nothing is set aside, and neither the file nor the log is written.
void expect_starts_refused_with_a_copy(const fs::path& home, const std::string& named,
                                       const std::function<void(const fs::path&)>& check_copy) {
  const auto database = test::database_in_home(home);
  const std::string file_before = file_contents(database);
  const std::string log_before = file_contents(wal_of(database));
  for (int start = 0; start < 2; ++start) {
    const auto run = test::run_invoke(home, "");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    const auto folded = folded_copies(database);
    ASSERT_EQ(folded.size(), 1u) << run.err;
    EXPECT_NE(run.err.find(named + folded[0].string() + std::string(guard::kFoldedCopyTakeRows) + database.string()),
              std::string::npos)
        << run.err;
    expect_nothing_set_aside(database, run.err);
    EXPECT_EQ(plain_sqlite_runs(folded[0], "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
    check_copy(folded[0]);
    EXPECT_TRUE(file_contents(database) == file_before) << "the database file was written";
    EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log was written";
  }
}

struct RoadRow {
  const char* name;
  Road road;
  friend void PrintTo(const RoadRow& row, std::ostream* out) { *out << row.name; }
};

class SqliteOwnRoads : public ::testing::TestWithParam<RoadRow> {};

TEST_P(SqliteOwnRoads, AreServedAsPlainSqliteServesThem) {
  const RoadRow& row = GetParam();
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);

  std::string said;
  std::vector<std::string> served;
  int answered_saves = 0;
  {
    SqlitePeer peer(database);
    switch (row.road) {
      case Road::BackAndForth:
        run_all(peer, back_and_forth("PRAGMA wal_checkpoint;"));
        break;
      case Road::TruncatingCheckpoint:
        run_all(peer, back_and_forth("PRAGMA wal_checkpoint(TRUNCATE);"));
        break;
      case Road::AutomaticCheckpoint:
        run_all(peer, {"keep the log", "PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 2;",
                       retitle("lit-0", "changed in the log"), "PRAGMA journal_mode = DELETE;",
                       retitle("lit-2", "changed past the switch back"), "PRAGMA journal_mode = WAL;", kAddManyInLog});
        break;
      case Road::ExclusiveLocking: {
        auto statements = back_and_forth("PRAGMA wal_checkpoint;");
        statements.insert(statements.begin() + 1, "PRAGMA locking_mode = EXCLUSIVE;");
        run_all(peer, statements);
        break;
      }
      case Road::KeptLogMetBySecondProgram: {
        // The first keeps its log past the switch back and closes; the second opens the
        // file in write-ahead logging because the log is there.
        run_all(peer, {"keep the log", "PRAGMA journal_mode = WAL;", retitle("lit-0", "changed in the log"),
                       "PRAGMA journal_mode = DELETE;", "close"});
        SqlitePeer second(database);
        run_all(second, {"PRAGMA wal_checkpoint;", retitle("lit-1", "changed by the second"),
                         retitle("lit-3", "changed by the second"), "DELETE FROM literatures WHERE id = 'lit-4';",
                         "VACUUM;"});
        second.kill();
        break;
      }
      case Road::TwoProgramsCheckpointHeldShort: {
        // The first keeps its log past the switch back, which takes the switch's own
        // commit; two programs then commit first pages in turn, each counting the change
        // counter on from the other's; a reader holds a checkpoint short of a last
        // commit that leaves the first page alone, so the checkpoint copies the last
        // page 1 into the file and leaves that commit in the log. The file's counter is
        // then past the log's first page 1, and the file's page 1 is one of the log's.
        SqlitePeer second(database);
        SqlitePeer reader(database);
        run_all(peer, {"keep the log", "PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
                       retitle("lit-0", "changed in the log"), "PRAGMA journal_mode = DELETE;"});
        run_all(second, {"PRAGMA wal_autocheckpoint = 0;", add_rows("lit-second", kRowsPerTurn)});
        run_all(peer, {add_rows("lit-first", kRowsPerTurn)});
        run_all(reader, {"BEGIN;", "SELECT count(*) FROM literatures;"});
        run_all(second, {"UPDATE literatures SET title = 'changed past the checkpoint' WHERE id LIKE 'lit-first-%';",
                         "PRAGMA wal_checkpoint;"});
        reader.kill();
        second.kill();
        peer.kill();
        const auto counters = page_one_counters_in_log(wal_of(database));
        ASSERT_FALSE(counters.empty());
        ASSERT_LT(counters.front(), change_counter(database)) << "the counter alone takes the log for the file's";
        ASSERT_EQ(file_contents(database).substr(18, 2), std::string("\1\1", 2));
        ASSERT_NE(rows_of_the_file_alone(database, copies.path()), rows_of_a_copy(database, copies.path()))
            << "the log holds nothing the file lacks";
        break;
      }
      case Road::PageSizeChangedInKeptLog: {
        peer.kill();
        const auto saves = page_size_changed_in_kept_log(home.path(), copies.path());
        expect_starts_refused_with_a_copy(
            home.path(), other_page_size_named(database) + std::string(guard::kOtherPageSizeFoldedInto),
            [&](const fs::path& folded) {
              EXPECT_EQ(plain_sqlite_runs(folded, "PRAGMA page_size;"), std::vector<std::string>{"8192"});
              const auto rows = plain_rows(folded);
              EXPECT_EQ(rows.size(), 7u);
              EXPECT_NE(std::find(rows.begin(), rows.end(), "lit-0|changed in the log"), rows.end());
              for (const auto& id : saves) EXPECT_TRUE(has_row(rows, id)) << "the answered save " << id << " is gone";
            });
        return;
      }
      case Road::PageSizeChangedUnderAReader:
      case Road::PageSizeChangedUnderAReaderInWriteAheadLogging:
      case Road::PageSizeChangedUnderAReaderWhileTheProgramSaves: {
        peer.kill();
        std::optional<test::InvokeDriver> program;
        if (row.road == Road::PageSizeChangedUnderAReaderWhileTheProgramSaves) {
          program.emplace(home.path());
          EXPECT_EQ(literatures_answered(*program), 5);
        }
        const auto ids = page_size_changed_under_a_reader(
            database, copies.path(), program ? &*program : nullptr,
            row.road == Road::PageSizeChangedUnderAReaderInWriteAheadLogging ? "PRAGMA journal_mode = WAL;"
                                                                              : kReadsTheFile);
        if (program) {
          EXPECT_EQ(program->finish(), 0);
        }
        const auto read_of_the_pair = rows_of_a_copy(database, copies.path());
        EXPECT_NE(std::find(read_of_the_pair.begin(), read_of_the_pair.end(), "lit-0|changed in the log"),
                  read_of_the_pair.end());
        for (const auto& id : ids) EXPECT_TRUE(has_row(read_of_the_pair, id)) << id;
        expect_starts_refused_with_a_copy(home.path(),
                                          std::string(guard::kWalRefusalPrefix) + wal_of(database).string() +
                                              std::string(guard::kLogReadWholeCause) +
                                              std::string(guard::kLogReadWholeFoldedInto),
                                          [&](const fs::path& folded) {
                                            EXPECT_EQ(plain_sqlite_runs(folded, "PRAGMA page_size;"),
                                                      std::vector<std::string>{"8192"});
                                            EXPECT_EQ(plain_rows(folded), read_of_the_pair);
                                          });
        return;
      }
      case Road::ProgramSavesMeanwhile: {
        // The program runs all along and answers two saves into the peer's log.
        test::InvokeDriver program(home.path());
        EXPECT_EQ(literatures_answered(program), 5);
        run_all(peer, back_and_forth("PRAGMA wal_checkpoint;"));
        save_literatures(program, 5, 7);
        answered_saves = 2;
        peer.kill();
        served = rows_of_a_copy(database, copies.path());
        EXPECT_EQ(literatures_answered(program), static_cast<std::int64_t>(served.size()));
        EXPECT_EQ(program.finish(), 0);
        said += program.result().err;
        break;
      }
    }
    peer.kill();
  }
  if (served.empty()) served = rows_of_a_copy(database, copies.path());
  std::size_t rows_now = 5 + answered_saves;
  if (row.road == Road::AutomaticCheckpoint) rows_now += kManyLogRows;
  if (row.road == Road::KeptLogMetBySecondProgram) rows_now -= 1;
  if (row.road == Road::TwoProgramsCheckpointHeldShort) rows_now += 2 * kRowsPerTurn;
  ASSERT_EQ(served.size(), rows_now);

  expect_nothing_set_aside(database, said);
  expect_served_later(home.path(), served);
  for (int i = 5; i < 5 + answered_saves; ++i) {
    EXPECT_NE(std::find_if(served.begin(), served.end(),
                           [&](const std::string& r) { return r.starts_with("lit-" + std::to_string(i) + "|"); }),
              served.end())
        << "the answered save lit-" << i << " is gone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    LeftLogs, SqliteOwnRoads,
    ::testing::ValuesIn(std::vector<RoadRow>{
        {"a kept log switched back, checkpointed and into write-ahead logging again", Road::BackAndForth},
        {"the same with a truncating checkpoint", Road::TruncatingCheckpoint},
        {"a kept log past automatic checkpoints", Road::AutomaticCheckpoint},
        {"the same in exclusive locking mode", Road::ExclusiveLocking},
        {"a kept log that a second program checkpoints, writes into and vacuums", Road::KeptLogMetBySecondProgram},
        {"first pages of two programs in turn in a kept log, a checkpoint held short by a reader",
         Road::TwoProgramsCheckpointHeldShort},
        {"the program answering saves into the log meanwhile", Road::ProgramSavesMeanwhile},
        {"the program's saves in a kept log that a VACUUM to another page size goes into",
         Road::PageSizeChangedInKeptLog},
        {"a kept log that a reader of the old page size folds and commits into, after a VACUUM to another",
         Road::PageSizeChangedUnderAReader},
        {"the same with a reader that asked for write-ahead logging",
         Road::PageSizeChangedUnderAReaderInWriteAheadLogging},
        {"the same with the program answering saves into the log before the VACUUM and after",
         Road::PageSizeChangedUnderAReaderWhileTheProgramSaves},
    }),
    row_test_name<RoadRow>);

// A backup copied into the file in place while another program holds the file in
// write-ahead logging: the log that program goes on writing was written on a later state
// of the file. What the program answered of that log is the file's: a save answered into
// it, before the backup came or after (the log then left to that program while it lives,
// with a line), or only rows served from it once the backup came. Once that program is
// killed, the log is the file's own still, what the program answered is served, and
// nothing is set aside.
TEST(LeftLogs, WhatTheProgramAnsweredOfALogBesideABackupCopiedInPlaceStays) {
  enum class Answered { SavedBeforeTheBackup, SavedAfterTheBackup, OnlyServedAfterTheBackup };
  struct Case {
    const char* name;
    Answered answered;
  };
  const Case cases[] = {
      {"saved before the backup came", Answered::SavedBeforeTheBackup},
      {"saved after the backup came", Answered::SavedAfterTheBackup},
      {"only served from after the backup came", Answered::OnlyServedAfterTheBackup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir copies;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = copies.path() / "backup";
    save_with_backup(home.path(), backup, 5, 10);

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 10);
    SqlitePeer peer(database);
    run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", kAddManyInLog});
    const bool saves = c.answered != Answered::OnlyServedAfterTheBackup;
    if (c.answered != Answered::SavedBeforeTheBackup) put_back(backup, database, true);
    std::int64_t served_then = 0;
    if (saves) {
      program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-answered")}});
    } else {
      served_then = literatures_answered(program);
    }
    if (c.answered == Answered::SavedBeforeTheBackup) put_back(backup, database, true);
    peer.kill();
    const auto served = rows_of_a_copy(database, copies.path());
    if (saves) {
      ASSERT_NE(std::find_if(served.begin(), served.end(),
                             [](const std::string& row) { return row.starts_with("lit-answered|"); }),
                served.end());
    } else {
      ASSERT_EQ(served_then, static_cast<std::int64_t>(served.size()));
    }

    EXPECT_EQ(literatures_answered(program), static_cast<std::int64_t>(served.size()));
    EXPECT_EQ(program.finish(), 0);
    const std::string said = program.result().err;
    // Where the program met the log beside the backup while the other program lived, it
    // left the log to it, with a line.
    EXPECT_EQ(times_said(said, guard::kLogRollbackInUseReason),
              c.answered == Answered::SavedBeforeTheBackup ? 0u : 1u)
        << said;
    EXPECT_TRUE(set_aside_folders(database).empty()) << said;
    EXPECT_EQ(plain_rows(database), served);
    expect_served_later(home.path(), served);
  }
}

// Where the record cannot keep the header of the log a save is about to go into (no
// write of it goes through), the save is refused, naming the record, and nothing of it
// is in the log: no save is answered into a log that the program could later take for
// another file's.
TEST(LeftLogs, ASaveIntoALogTheRecordCannotKeepIsRefused) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);

  test::InvokeDriver program(home.path(),
                             {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultRecordWrite) + "@1+=fail"}});
  EXPECT_EQ(literatures_answered(program), 5);
  SqlitePeer peer(database);
  run_all(peer, back_and_forth("PRAGMA wal_checkpoint;"));
  const std::string refused = program.err_text(
      "db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-refused")}});
  EXPECT_NE(refused.find(guard::kTemporaryRefusalPrefix), std::string::npos) << refused;
  peer.kill();
  const auto served = rows_of_a_copy(database, copies.path());
  EXPECT_EQ(served.size(), 5u);
  EXPECT_EQ(program.finish(), 0);
  expect_served_later(home.path(), served);
}

// An old log of the file itself, put back beside it once the file has moved on (the log
// folded, the file back under the rollback journal and saved to since): its frames would
// write old pages over the saves since. Where the program folded it itself, it saw the
// log go, and says so; where another program did and the program never met the log, no
// state of SQLite's own leaves a log whose first page is older than the file's unless
// the file's page 1 is one of the log's. Either way it is set aside, with its line, and
// the file is served as it stands.
TEST(LeftLogs, AnOldLogOfTheFilePutBackOnceTheFileMovedOnIsSetAside) {
  for (const bool folded_by_the_program : {true, false}) {
    SCOPED_TRACE(folded_by_the_program ? "folded by the program" : "folded by another program");
    test::TempDir home;
    test::TempDir copies;
    const auto database = test::database_in_home(home.path());
    saved_by_program(home.path(), 5);
    kill_log_writer(database, kRetitle + kAddManyInLog);
    const std::string old_log = file_contents(wal_of(database));
    if (!folded_by_the_program) {
      EXPECT_EQ(plain_rows(database).size(), 5u + kManyLogRows);
    }
    {
      test::InvokeDriver program(home.path());
      EXPECT_EQ(literatures_answered(program), 5 + kManyLogRows);
      save_literatures(program, 5, 8);
      EXPECT_EQ(program.finish(), 0);
    }
    ASSERT_FALSE(fs::exists(wal_of(database)));
    const auto as_it_stands = plain_rows(database);
    std::ofstream(wal_of(database), std::ios::binary) << old_log;

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 8 + kManyLogRows);
    EXPECT_EQ(program.finish(), 0);
    const std::string& said = program.result().err;
    EXPECT_EQ(times_said(said, folded_by_the_program ? guard::kLogRollbackSetAsideReason
                                                     : guard::kLogRollbackSetAsideReason),
              1u)
        << said;
    const auto logs = set_aside_logs(database);
    ASSERT_EQ(logs.size(), 1u) << said;
    EXPECT_TRUE(file_contents(logs[0]) == old_log);
    EXPECT_EQ(plain_rows(database), as_it_stands);
    expect_sound(database);
  }
}

// Where the copy of such a log's commits cannot be written (a full disk), the start is
// refused all the same, naming the log, why, and what kept the copy from being made;
// nothing is left beside the file, and the pair stays as it is: the next start, with
// room again, folds the commits.
TEST(LeftLogs, AFoldOfALogOfAnotherPageSizeThatCannotBeWrittenLeavesThePairAsItIs) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  const auto saves = page_size_changed_in_kept_log(home.path(), copies.path());
  const std::string file_before = file_contents(database);
  const std::string log_before = file_contents(wal_of(database));

  const auto refused = test::run_invoke(
      home.path(), "", {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultFoldedCopyWrite) + "@1+=fail"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(other_page_size_named(database) + std::string(guard::kFoldedCopyNotMade) +
                             std::strerror(ENOSPC)),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(folded_copies(database).empty());
  const std::size_t entries = entries_beside(database);
  EXPECT_TRUE(file_contents(database) == file_before);
  EXPECT_TRUE(file_contents(wal_of(database)) == log_before);

  const auto again = test::run_invoke(home.path(), "");
  EXPECT_NE(again.status, 0);
  const auto folded = folded_copies(database);
  ASSERT_EQ(folded.size(), 1u) << again.err;
  const auto rows = plain_rows(folded[0]);
  for (const auto& id : saves) EXPECT_TRUE(has_row(rows, id)) << "the answered save " << id << " is gone";
  EXPECT_EQ(entries_beside(database), entries + 1) << "more than the copy was left beside the file";
}

// Where the log's commits, folded as SQLite reads the pair, cannot be had in a copy that
// SQLite reads whole (the copy cut short; no memory for the log's read or for the copy;
// a full disk), the start is refused all the same, naming the log and what kept the copy
// from being kept; nothing is left beside the file, and the pair stays as it is.
TEST(LeftLogs, ALogSqliteWillNotFoldWhoseCopyFailsIsNamedWithNothingLeft) {
  // What the refusal says: `first`, the log, then `then`.
  struct Case {
    const char* name;
    std::string armed;
    std::string_view first;
    std::string then;
  };
  const std::string damaged(guard::kLogFoundDamaged);
  const std::string not_made = damaged + std::string(guard::kFoldedCopyNotMade);
  const Case cases[] = {
      {"a copy cut short", std::string(guard::kFaultFoldedCopyCut) + "=fail", "",
       damaged + std::string(guard::kLogFoldNotWhole)},
      {"no memory for the log's read", std::string(guard::kFaultFoldNoMemory) + "@1+=fail:read",
       guard::kOutOfMemoryFirst, std::string(guard::kJournalCannotBeRead) + std::strerror(ENOMEM)},
      {"no memory for the copy", std::string(guard::kFaultFoldNoMemory) + "@1+=fail:copy", guard::kOutOfMemoryFirst,
       not_made + std::strerror(ENOMEM)},
      {"a full disk", std::string(guard::kFaultFoldedCopyWrite) + "@1+=fail", "", not_made + std::strerror(ENOSPC)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir copies;
    const auto database = test::database_in_home(home.path());
    saved_by_program(home.path(), 5);
    page_size_changed_under_a_reader(database, copies.path(), nullptr);
    const std::string file_before = file_contents(database);
    const std::string log_before = file_contents(wal_of(database));
    const std::size_t entries = entries_beside(database);

    const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_FAULT_POINTS", c.armed}});
    EXPECT_NE(refused.status, 0);
    const std::string said =
        std::string(c.first) + std::string(guard::kWalRefusalPrefix) + wal_of(database).string() + c.then;
    EXPECT_NE(refused.err.find(said), std::string::npos) << refused.err;
    EXPECT_TRUE(folded_copies(database).empty()) << refused.err;
    EXPECT_EQ(entries_beside(database), entries) << "something was left beside the file";
    expect_nothing_set_aside(database, refused.err);
    EXPECT_TRUE(file_contents(database) == file_before) << "the database file was written";
    EXPECT_TRUE(file_contents(wal_of(database)) == log_before) << "the log was written";
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
