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
// checkpoint finds it damaged), the start makes what SQLite reads of the pair (or, where
// it reads neither, the log's commits folded at the log's page size) the database file,
// its answered saves among them, and sets the pair aside whole.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindfs_mount.hpp"
#include "journal_fixtures.hpp"
#include "store/db.hpp"
#include "store/guard/parts.hpp"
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

// The copies of the log's commits that an earlier build folded beside `database`.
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

// The line a start says where it made the file whole, up to where the folder is named.
std::string made_whole_line(const fs::path& database, std::string_view reason, std::string_view made_of) {
  return std::string(guard::kPairMadeWholePrefix) + database.string() + std::string(guard::kPairMadeWholeCause) +
         std::string(reason) + std::string(made_of) + std::string(guard::kPairSetAsideIn);
}
std::string made_whole_of_read(const fs::path& database) {
  return made_whole_line(database, guard::kPairCheckpointReason, guard::kPairReadIsFile);
}
std::string made_whole_of_fold(const fs::path& database) {
  return made_whole_line(database,
                         std::string(guard::kPairFramesReason) + "4096" + std::string(guard::kPairDatabaseReason) +
                             "8192",
                         guard::kPairFoldIsFile);
}

// The pair beside `database` as it stands: the file and the log, byte for byte, and
// whether a shared-memory file stands beside them (any reader of the log rebuilds its
// index there, so its bytes are never compared).
struct PairBytes {
  std::string file;
  std::string log;
  bool index = false;
};
PairBytes pair_bytes(const fs::path& database) {
  return {file_contents(database), file_contents(wal_of(database)), fs::exists(shm_of(database))};
}

// The pair `before` is in the set-aside folder `folder`, byte for byte, with the
// shared-memory file that stood beside it.
void expect_pair_in(const fs::path& folder, const fs::path& database, const PairBytes& before) {
  EXPECT_TRUE(file_contents(folder / database.filename()) == before.file) << "the file set aside is not as it stood";
  EXPECT_TRUE(file_contents(folder / wal_of(database).filename()) == before.log)
      << "the log set aside is not as it stood";
  EXPECT_EQ(fs::exists(folder / shm_of(database).filename()), before.index);
}

// A start beside the pair (each armed with `env`) serves it whole, `check` looking at
// what it served (as plain SQLite reads the file afterwards): its line says it made the
// file whole (`line`), the pair as it stood is in the one set-aside folder it names,
// byte for byte, and nothing else, no copy is left for the user beside the file, and the
// log is gone from beside the file. A later start serves the same and sets nothing more
// aside. What was served.
std::vector<std::string> expect_made_whole(const fs::path& home, const std::string& line,
                                           const std::function<void(const std::vector<std::string>&)>& check,
                                           const test::EnvChanges& env = {}) {
  const auto database = test::database_in_home(home);
  const PairBytes before = pair_bytes(database);
  const auto start = next_start(home, env);
  EXPECT_EQ(times_said(start.said, guard::kPairMadeWholePrefix), 1u) << start.said;
  const auto folders = set_aside_folders(database);
  EXPECT_EQ(folders.size(), 1u) << start.said;
  if (folders.size() == 1) {
    EXPECT_NE(start.said.find(line + folders[0].string() + "\n"), std::string::npos) << start.said;
    expect_pair_in(folders[0], database, before);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folders[0]), fs::directory_iterator())),
              before.index ? 3u : 2u)
        << "the folder holds more than the pair";
  }
  EXPECT_EQ(times_said(start.said, guard::kLogSetAsidePrefix), 0u) << start.said;
  EXPECT_TRUE(folded_copies(database).empty());
  EXPECT_FALSE(fs::exists(wal_of(database)));
  expect_sound(database);
  check(start.served);
  const auto again = next_start(home, env);
  EXPECT_EQ(again.served, start.served);
  EXPECT_EQ(set_aside_folders(database).size(), 1u) << again.said;
  return start.served;
}

// Where a start makes such a pair whole: on the tests' own file system, whose rename
// exchanges the two logs, or where the rename takes no flag: on a bindfs mount (which
// takes none; where this bindfs passes the flag on, at the test's word), or at the
// test's word on the tests' own file system, for every rename with a flag ("all": the
// folder then linked as on bindfs) or for the exchange alone ("exchange": a file system
// that refuses to replace but exchanges nothing, as the kernel's exFAT).
struct SwapRoad {
  const char* name;
  bool on_bindfs = false;
  std::string_view refused;
};

// A home on a row's file system, beside a pair SQLite reads whole but will not fold (a
// page size changed under a reader, the program's five saves before), and what plain
// SQLite reads of a copy of the pair. Where bindfs cannot be had, none (`why_not`).
class PairOnRoad {
 public:
  explicit PairOnRoad(const SwapRoad& road) {
    if (road.on_bindfs) {
      mount_.emplace();
      why_not_ = mount_->why_not();
      if (!why_not_.empty()) return;
      home_.emplace(mount_->path());
    } else {
      home_.emplace();
    }
    database_ = test::database_in_home(home_->path());
    saved_by_program(home_->path(), 5);
    (void)page_size_changed_under_a_reader(database_, copies_.path(), nullptr);
    read_ = rows_of_a_copy(database_, copies_.path());
  }
  const std::string& why_not() const { return why_not_; }
  const std::optional<test::BindfsMount>& mount() const { return mount_; }
  const fs::path& home() const { return home_->path(); }
  const fs::path& database() const { return database_; }
  const std::vector<std::string>& read() const { return read_; }

 private:
  // Declared first, so that it goes last, once nothing of the test is in it.
  std::optional<test::BindfsMount> mount_;
  std::optional<test::TempDir> home_;
  test::TempDir copies_;
  std::string why_not_;
  fs::path database_;
  std::vector<std::string> read_;
};

// The faults that make the row's road, for a start beside `database`.
std::vector<std::string> swap_faults(const SwapRoad& road, const fs::path& database) {
  const std::string refused = std::string(guard::kFaultPairRenameFlag) + "=fail";
  if (road.refused == "exchange") return {refused + ":exchange"};
  if (road.refused == "all" || (road.on_bindfs && test::rename_takes_flag(database.parent_path()))) return {refused};
  return {};
}

// Once a start made the pair whole, nothing of its work stands beside the file: no
// folder it filled, no new log under a name of its own, nothing a FUSE file system keeps
// hidden once the program has ended.
void expect_nothing_of_the_work_left(const fs::path& database, const std::optional<test::BindfsMount>& mount) {
  for (const auto& entry : fs::recursive_directory_iterator(database.parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(guard::kPairNewLogSuffix)) << entry.path();
  }
  if (mount) {
    EXPECT_EQ(mount->hidden_under(database.parent_path()), std::vector<fs::path>{});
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
        expect_made_whole(home.path(), made_whole_of_fold(database), [&](const std::vector<std::string>& rows) {
          EXPECT_EQ(plain_sqlite_runs(database, "PRAGMA integrity_check;"), std::vector<std::string>{"ok"});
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
        expect_made_whole(home.path(), made_whole_of_read(database), [&](const std::vector<std::string>& rows) {
          EXPECT_EQ(plain_sqlite_runs(database, "PRAGMA page_size;"), std::vector<std::string>{"8192"});
          EXPECT_EQ(rows, read_of_the_pair);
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

// A start that cannot make such a pair whole now (a full disk as the new file is
// written; a new log that, cut short, does not read back whole; no memory for the read
// of the pair, for the new file or for the new log; a file system whose rename takes no
// flag and which makes no link, where no folder can be named) is refused by name, saying which
// log, why SQLite will not fold it and what kept the start from making it whole. The
// file, the log and its shared-memory file stay as they stood, and nothing is left
// beside them: the next start serves the pair whole, the answered saves among it.
TEST(LeftLogs, APairThatCannotBeMadeWholeNowIsRefusedByNameAndServedByTheNextStart) {
  struct Case {
    const char* name;
    bool kept_log;  // the VACUUM into a kept log, else the reader of the old page size
    std::string armed;
    // What the refusal says: `first`, the log, then `then`.
    std::string first;
    std::string then;
  };
  const std::string malformed = std::string(sqlite3_errstr(SQLITE_CORRUPT)) + ": ";
  const std::string read_whole = std::string(guard::kLogReadWholeCause) + std::string(guard::kReadNotMadeWhole);
  const std::string kept_log = std::string(guard::kOtherPageSizeFrames) + "4096" +
                               std::string(guard::kOtherPageSizeDatabase) + "8192" +
                               std::string(guard::kOtherPageSizeCause) + std::string(guard::kFoldNotMadeWhole);
  const std::string no_memory(guard::kOutOfMemoryFirst);
  const Case cases[] = {
      {"a full disk as the fold of a kept log is written", true, std::string(guard::kFaultPairWrite) + "@1+=fail",
       malformed, kept_log + std::strerror(ENOSPC)},
      {"a full disk as what SQLite reads is written", false, std::string(guard::kFaultPairWrite) + "@1+=fail",
       malformed, read_whole + std::strerror(ENOSPC)},
      {"the new log cut short", false, std::string(guard::kFaultPairCut) + "=fail", malformed,
       read_whole + std::string(guard::kMadeFileNotWhole)},
      {"no memory for the read of the pair", false, std::string(guard::kFaultPairNoMemory) + "@1+=fail:read", no_memory,
       std::string(guard::kJournalCannotBeRead) + std::strerror(ENOMEM)},
      {"no memory for the new file", false, std::string(guard::kFaultPairNoMemory) + "@1+=fail:copy", no_memory,
       read_whole + std::strerror(ENOMEM)},
      {"no memory for the new log", false, std::string(guard::kFaultPairNoMemory) + "@1+=fail:log", no_memory,
       read_whole + std::strerror(ENOMEM)},
      {"a rename that takes no flag, and no link", false,
       faults({std::string(guard::kFaultPairRenameFlag) + "=fail", std::string(guard::kFaultSetAsideLink) + "=fail"}),
       malformed,
       read_whole + std::string(guard::kSetAsideCannotBeNamed) + std::strerror(EINVAL) +
           std::string(guard::kSetAsideMakesNoLink) + std::strerror(EPERM) + std::string(guard::kPairMakeWholeByHand)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir copies;
    const auto database = test::database_in_home(home.path());
    saved_by_program(home.path(), 5);
    std::vector<std::string> ids;
    if (c.kept_log) {
      ids = page_size_changed_in_kept_log(home.path(), copies.path());
    } else {
      ids = page_size_changed_under_a_reader(database, copies.path(), nullptr);
    }
    const PairBytes before = pair_bytes(database);
    const std::size_t entries = entries_beside(database);

    const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_FAULT_POINTS", c.armed}});
    EXPECT_NE(refused.status, 0);
    const std::string said = "stage=pragma";
    EXPECT_NE(refused.err.find(said), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("message=" + c.first + std::string(guard::kWalRefusalPrefix) +
                               wal_of(database).string() + c.then),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(set_aside_folders(database).empty()) << refused.err;
    EXPECT_EQ(entries_beside(database), entries) << "something was left beside the file";
    EXPECT_TRUE(file_contents(database) == before.file) << "the database file was written";
    EXPECT_TRUE(file_contents(wal_of(database)) == before.log) << "the log was written";

    const auto served = next_start(home.path()).served;
    for (const auto& id : ids) EXPECT_TRUE(has_row(served, id)) << "the answered save " << id << " is gone";
    const auto folders = set_aside_folders(database);
    ASSERT_EQ(folders.size(), 1u);
    expect_pair_in(folders[0], database, before);
  }
}

// The program runs all along beside a pair SQLite reads whole but will not fold (a page
// size changed under a reader), having answered saves into the log: a second start
// makes what SQLite reads of the pair the file, and the running program's saves after
// it go into that file. That start, a later one and the last, once the running program
// has quit, serve every row plain SQLite read of the pair (the saves answered into the
// log, the other program's row) and every save answered since, and the pair as it stood
// lies whole in one set-aside folder.
TEST(PairMadeWhole, WhileTheProgramRunsAllAlongEverySaveAndEveryRowOfThePairIsServed) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  test::InvokeDriver program(home.path());
  EXPECT_EQ(literatures_answered(program), 5);
  const auto ids = page_size_changed_under_a_reader(database, copies.path(), &program);
  const auto read = rows_of_a_copy(database, copies.path());
  for (const auto& id : ids) ASSERT_TRUE(has_row(read, id)) << id;
  const PairBytes before = pair_bytes(database);

  const auto second = next_start(home.path());
  EXPECT_EQ(second.served, read);
  EXPECT_EQ(times_said(second.said, guard::kPairMadeWholePrefix), 1u) << second.said;
  program.ok("db_save_record", save_of("lit-s2"));
  program.ok("db_save_record", save_of("lit-s3"));
  EXPECT_EQ(literatures_answered(program), static_cast<std::int64_t>(read.size() + 2));
  const auto another = next_start(home.path());
  EXPECT_EQ(program.finish(), 0);
  const auto last = next_start(home.path());
  for (const auto& served : {another.served, last.served}) {
    EXPECT_EQ(served.size(), read.size() + 2);
    for (const auto& row : read) EXPECT_NE(std::find(served.begin(), served.end(), row), served.end()) << row;
    for (const char* id : {"lit-s2", "lit-s3"}) EXPECT_TRUE(has_row(served, id)) << "the answered save " << id;
  }
  const auto folders = set_aside_folders(database);
  ASSERT_EQ(folders.size(), 1u) << last.said;
  expect_pair_in(folders[0], database, before);
  expect_sound(database);
}

// The same pair, the `sqlite3` shell committing into it: a row into the pair before a
// start, which makes what SQLite reads of it the file, and another into that file before
// the next. Each start serves every row plain SQLite reads, the other program's and the
// shell's among them.
TEST(PairMadeWhole, CommitsOfTheSqliteShellIntoThePairAreServed) {
  if (!test::program_on_path("sqlite3")) TARVEND_SKIP_UNLESS_EVERY_ROAD("needs the sqlite3 shell");
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  const auto ids = page_size_changed_under_a_reader(database, copies.path(), nullptr);
  const auto shell_commits = [&](const std::string& id) {
    const auto run = test::run_child(
        {"sqlite3", database.string(),
         "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) VALUES ('" + id +
             "', 'By the shell', 'unread', 't', 't');"},
        {}, "", copies.path());
    EXPECT_EQ(run.exit_status, 0) << run.err;
  };
  shell_commits("lit-p2");
  ASSERT_TRUE(plain_sqlite_keeps(database, copies.path(), {ids[0], "lit-p2"}))
      << "the shell's commit did not go into the pair";
  const auto read = rows_of_a_copy(database, copies.path());

  expect_made_whole(home.path(), made_whole_of_read(database),
                    [&](const std::vector<std::string>& rows) { EXPECT_EQ(rows, read); });
  shell_commits("lit-p3");
  const auto next = next_start(home.path());
  EXPECT_EQ(next.served.size(), read.size() + 1);
  for (const char* id : {"lit-second-1", "lit-p2", "lit-p3"}) EXPECT_TRUE(has_row(next.served, id)) << id;
}

// A peer that holds such a pair open as a start begins: the start waits for it, then is
// refused by name, copying nothing and leaving the pair as it stood; once the peer has
// closed, the next start makes the pair whole.
TEST(PairMadeWhole, APeerHoldingThePairIsWaitedForAndTheStartServesItOnceItCloses) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  (void)page_size_changed_under_a_reader(database, copies.path(), nullptr);
  const auto read = rows_of_a_copy(database, copies.path());
  SqlitePeer holder(database);
  run_all(holder, {kReadsTheFile});
  const PairBytes before = pair_bytes(database);
  const std::size_t entries = entries_beside(database);

  const auto refused = test::run_invoke(home.path(), "", {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "1500"}});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("message=" + std::string(sqlite3_errstr(SQLITE_BUSY)) + ": " +
                             std::string(guard::kDatabaseRefusalPrefix) + database.string() +
                             std::string(store::kInUseByAnotherProgram)),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(set_aside_folders(database).empty()) << refused.err;
  EXPECT_EQ(entries_beside(database), entries) << "something was copied beside the file";
  EXPECT_TRUE(file_contents(database) == before.file);
  EXPECT_TRUE(file_contents(wal_of(database)) == before.log);

  EXPECT_TRUE(holder.run("close"));
  holder.kill();
  expect_made_whole(home.path(), made_whole_of_read(database),
                    [&](const std::vector<std::string>& rows) { EXPECT_EQ(rows, read); });
}

// A log of another page size whose last commit holds the whole database at the log's
// page size (another copy of the file, vacuumed to pages of 8192 bytes, then vacuumed
// again in write-ahead logging by a program killed then), put beside the file. Beside a
// file that alone does not read whole (its second page overwritten), plain SQLite reads
// the pair whole, and the start serves that read, the pair set aside whole. Beside the
// file as it stands, which reads whole alone, the log is set aside as one of another
// page size, and the file is served.
TEST(PairMadeWhole, ALogOfAnotherPageSizeSqliteReadsWholeIsServedOnlyBesideAFileThatDoesNotReadWholeAlone) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "beside a file that does not read whole alone" : "beside a file that reads whole alone");
    test::TempDir home;
    test::TempDir copies;
    const auto database = test::database_in_home(home.path());
    saved_by_program(home.path(), 5);
    const fs::path other = copies.path() / "other.sqlite3";
    fs::copy_file(database, other);
    ASSERT_TRUE(plain_sqlite_runs(other, "PRAGMA page_size = 8192; VACUUM;"));
    kill_log_writer(other, add_rows("lit-in-the-log", 3) + "VACUUM;");
    const std::string log = file_contents(wal_of(other));
    ASSERT_EQ(log.substr(8, 4), std::string("\0\0\x20\0", 4)) << "the log is not of pages of 8192 bytes";
    if (damaged) {
      std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(4096);
      file << std::string(4096, '\xff');
    }
    const fs::path alone = copies.path() / "alone.sqlite3";
    fs::copy_file(database, alone);
    EXPECT_EQ(plain_sqlite_runs(alone, "PRAGMA integrity_check;") == std::vector<std::string>{"ok"}, !damaged);
    fs::copy_file(wal_of(other), wal_of(database));
    const auto read = rows_of_a_copy(database, copies.path());
    ASSERT_EQ(read.size(), 8u);
    ASSERT_TRUE(has_row(read, "lit-in-the-log-1"));

    if (damaged) {
      expect_made_whole(home.path(), made_whole_line(database, guard::kPairPageSizeReason, guard::kPairReadIsFile),
                        [&](const std::vector<std::string>& rows) { EXPECT_EQ(rows, read); });
      continue;
    }
    const auto start = next_start(home.path());
    EXPECT_EQ(start.served.size(), 5u);
    expect_set_aside(database, start, guard::kLogPageSizeSetAsideReason, log);
  }
}

// Where the file system's rename takes no flag, no rename exchanges the two logs: on
// bindfs, and on a file system that refuses to replace but exchanges nothing, a start
// beside the pair makes it whole all the same (the log copied into the folder, the new
// log renamed over it), serves every row plain SQLite read of the pair, the pair as it
// stood in its folder, byte for byte, and leaves nothing of its work behind.
TEST(PairMadeWhole, WhereTheRenameTakesNoFlagThePairIsMadeWholeAllTheSame) {
  const SwapRoad roads[] = {{"the exchange alone refused", false, "exchange"},
                            {"every rename with a flag refused", false, "all"},
                            {"on bindfs", true, ""}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const PairOnRoad pair(road);
    if (!pair.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(pair.why_not());
    const auto& database = pair.database();
    const test::EnvChanges env = {{"TARVEND_FAULT_POINTS", faults(swap_faults(road, database))}};

    expect_made_whole(
        pair.home(), made_whole_of_read(database),
        [&](const std::vector<std::string>& rows) { EXPECT_EQ(rows, pair.read()); }, env);
    expect_nothing_of_the_work_left(database, pair.mount());
  }
}

// A command of a running program that meets another start making such a pair whole
// waits for the pair while that start holds it (held once the folder is named, before
// the new log takes the log's place, or once it has, on either road), and once let go
// is served on the file made whole, or refused by name: nothing it answered goes into
// the pair set aside, which stays byte for byte as it stood, and the last start and
// plain SQLite serve every save answered.
TEST(PairMadeWhole, ACommandOfARunningProgramWhileAnotherStartMakesThePairWholeIsServedOnTheNewFile) {
  const SwapRoad roads[] = {{"the logs exchanged", false, ""}, {"every rename with a flag refused", false, "all"}};
  for (const auto& road : roads) {
    for (const char* hold : {guard::kFaultPairHoldOnceNamed, guard::kFaultPairHoldOnceExchanged}) {
      SCOPED_TRACE(std::string(road.name) + ", held at " + hold);
      test::TempDir home;
      test::TempDir copies;
      test::TempDir marks;
      const auto database = test::database_in_home(home.path());
      const fs::path waits = marks.path() / "waits";
      const fs::path release = marks.path() / "release";
      saved_by_program(home.path(), 5);
      test::InvokeDriver program(
          home.path(), {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultLockWaits) + "@1+=fail:" + waits.string()}});
      EXPECT_EQ(literatures_answered(program), 5);
      const auto ids = page_size_changed_under_a_reader(database, copies.path(), &program);
      const auto read = rows_of_a_copy(database, copies.path());
      for (const auto& id : ids) ASSERT_TRUE(has_row(read, id)) << id;
      const PairBytes before = pair_bytes(database);

      auto armed = swap_faults(road, database);
      armed.push_back(fail_with_path(hold, release));
      test::InvokeDriver start(home.path(), {{"TARVEND_FAULT_POINTS", faults(armed)}});
      ASSERT_TRUE(holds(release)) << start.err_so_far();
      fs::remove(waits);
      const int saved = program.request("db_save_record", save_of("lit-meanwhile"));
      ASSERT_TRUE(eventually([&] { return fs::exists(waits); })) << "the command did not wait for the pair";
      std::ofstream(release).flush();
      const json answer = program.answer(saved);
      const bool answered_ok = answer.is_object() && answer.contains("ok");
      if (!answered_ok) {
        EXPECT_NE(program.err_text(saved).find(sqlite3_errstr(SQLITE_BUSY)), std::string::npos) << answer.dump();
      }
      EXPECT_EQ(literatures_answered(start), static_cast<std::int64_t>(read.size() + (answered_ok ? 1 : 0)));
      EXPECT_EQ(start.finish(), 0);
      EXPECT_EQ(times_said(start.result().err, guard::kPairMadeWholePrefix), 1u) << start.result().err;
      program.ok("db_save_record", save_of("lit-after"));
      EXPECT_EQ(program.finish(), 0);

      const auto folders = set_aside_folders(database);
      ASSERT_EQ(folders.size(), 1u);
      expect_pair_in(folders[0], database, before);
      const auto last = next_start(home.path());
      EXPECT_EQ(last.served.size(), read.size() + (answered_ok ? 2 : 1));
      for (const auto& row : read) EXPECT_TRUE(std::ranges::find(last.served, row) != last.served.end()) << row;
      EXPECT_EQ(has_row(last.served, "lit-meanwhile"), answered_ok);
      EXPECT_TRUE(has_row(last.served, "lit-after"));
      EXPECT_EQ(set_aside_folders(database).size(), 1u) << last.said;
      expect_sound(database);
    }
  }
}

// A command of a running program that holds the pair as another start begins (its
// first lock taken and what lies beside the file judged, before SQLite opens the log)
// keeps that start waiting: its save goes into the pair, and the start, once the
// command has let go, makes the pair with that save the file. The command's next save
// goes into the file made whole, never into the log set aside.
TEST(PairMadeWhole, ACommandHoldingThePairAsAnotherStartBeginsIsMadePartOfTheFile) {
  test::TempDir home;
  test::TempDir copies;
  test::TempDir marks;
  const auto database = test::database_in_home(home.path());
  const fs::path release = marks.path() / "release";
  const fs::path start_waits = marks.path() / "start-waits";
  saved_by_program(home.path(), 5);
  // Every first lock of the program's connections is let through until the test takes
  // the release away.
  std::ofstream(release).flush();
  test::InvokeDriver program(home.path(),
                             {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultHoldBeforeSqliteLooks) +
                                                           "@1+=fail:" + release.string()}});
  EXPECT_EQ(literatures_answered(program), 5);
  (void)page_size_changed_under_a_reader(database, copies.path(), &program);
  const auto read = rows_of_a_copy(database, copies.path());

  fs::remove(release);
  fs::remove(release.string() + std::string(guard::kHeldSuffix));
  const int saved = program.request("db_save_record", save_of("lit-meanwhile"));
  ASSERT_TRUE(holds(release)) << program.err_so_far();
  test::InvokeDriver start(home.path(),
                           {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultLockWaits) + "@1+=fail:" +
                                                         start_waits.string()}});
  ASSERT_TRUE(eventually([&] { return fs::exists(start_waits); })) << "the start did not wait for the command";
  std::ofstream(release).flush();
  program.ok(saved);
  EXPECT_EQ(literatures_answered(start), static_cast<std::int64_t>(read.size() + 1));
  EXPECT_EQ(start.finish(), 0);
  EXPECT_EQ(times_said(start.result().err, guard::kPairMadeWholePrefix), 1u) << start.result().err;
  const auto folders = set_aside_folders(database);
  ASSERT_EQ(folders.size(), 1u);
  const PairBytes aside = pair_bytes(folders[0] / database.filename());
  program.ok("db_save_record", save_of("lit-after"));
  EXPECT_EQ(program.finish(), 0);

  EXPECT_TRUE(pair_bytes(folders[0] / database.filename()).log == aside.log) << "the log set aside was written";
  EXPECT_TRUE(pair_bytes(folders[0] / database.filename()).file == aside.file) << "the file set aside was written";
  const auto last = next_start(home.path());
  EXPECT_EQ(last.served.size(), read.size() + 2);
  for (const auto& row : read) EXPECT_TRUE(std::ranges::find(last.served, row) != last.served.end()) << row;
  for (const char* id : {"lit-meanwhile", "lit-after"}) EXPECT_TRUE(has_row(last.served, id)) << id;
  expect_sound(database);
}

// A start killed as it makes such a pair whole (once the set-aside folder is filled,
// before it is named; where the rename takes no flag, once the log's copy is linked into
// the folder made under its name, before the file's copy is; once the folder is named,
// before the new log takes the log's place; once the new log stands beside the file)
// leaves the pair whole, in its place or in its folder: the next start serves every row
// plain SQLite read of the pair, a folder holds the pair as it stood, byte for byte, and
// nothing is left of a folder that was never named, nor of the work.
TEST(PairMadeWhole, AStartKilledAsItMakesThePairWholeLeavesTheNextStartToServeIt) {
  const struct {
    SwapRoad road;
    std::vector<const char*> kills;
  } rows[] = {{{"the logs exchanged", false, ""}, {"filled", "named", "exchanged"}},
              {{"on bindfs", true, ""}, {"filled", "linking", "named", "exchanged"}}};
  for (const auto& row : rows) {
    for (const char* at : row.kills) {
      SCOPED_TRACE(std::string(row.road.name) + ", killed at " + at);
      const PairOnRoad pair(row.road);
      if (!pair.why_not().empty()) TARVEND_SKIP_UNLESS_EVERY_ROAD(pair.why_not());
      const auto& database = pair.database();
      const PairBytes before = pair_bytes(database);
      auto armed = swap_faults(row.road, database);
      const test::EnvChanges env = {{"TARVEND_FAULT_POINTS", faults(armed)}};
      armed.push_back(std::string(guard::kFaultPairKill) + "=fail:" + at);

      const auto killed = test::run_invoke(pair.home(), "", {{"TARVEND_FAULT_POINTS", faults(armed)}});
      EXPECT_NE(killed.status, 0);
      EXPECT_EQ(killed.err.find(guard::kPairMadeWholePrefix), std::string::npos) << killed.err;
      EXPECT_EQ(file_contents(wal_of(database)) == before.log, std::string_view(at) != "exchanged");

      const auto start = next_start(pair.home(), env);
      EXPECT_EQ(start.served, pair.read());
      const auto folders = set_aside_folders(database);
      EXPECT_TRUE(std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
        return file_contents(folder / wal_of(database).filename()) == before.log &&
               file_contents(folder / database.filename()) == before.file;
      })) << "no folder holds the pair as it stood";
      // A killed work's folder goes at a later start's housekeeping, on FUSE not always
      // the next: it shows each name of a file as a node of its own, whose count of
      // names the kernel keeps for a while after the other name goes, and keeps a file
      // removed while housekeeping holds it open as a hidden entry until that close.
      if (!pair.mount()) expect_nothing_of_the_work_left(database, pair.mount());
      expect_sound(database);
    }
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
