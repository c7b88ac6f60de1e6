// What another program's SQLite leaves beside the file through its ordinary use is
// served as SQLite itself serves it: a log kept past switches between the journal modes,
// checkpoints of every kind, VACUUM, exclusive locking mode, a second program that
// writes into a log because it is there, each ended by a kill after its last answered
// statement. Each road is built with plain SQLite in a process of its own beside the
// file the program last served (its record names the file); the same pair, copied, is
// read by plain SQLite; the program must serve those rows, set nothing aside, and keep
// every save it answered into such a log, whoever held the log.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

// How long a peer may take to answer one statement before the test fails.
constexpr int kPeerAnswerMs = 30'000;

// Another program on plain SQLite, in a process of its own, that runs the statements it
// is given one at a time on `database` and answers each; "keep the log" asks it to keep
// its log past the switch back (SQLITE_FCNTL_PERSIST_WAL), "close" closes its
// connection. It is killed (SIGKILL) once the test is done with it: whatever it left
// stays as a kill leaves it.
class SqlitePeer {
 public:
  explicit SqlitePeer(const fs::path& database) {
    int to_peer[2];
    int from_peer[2];
    if (::pipe(to_peer) != 0 || ::pipe(from_peer) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_peer[1]);
      ::close(from_peer[0]);
      serve(database, to_peer[0], from_peer[1]);
    }
    ::close(to_peer[0]);
    ::close(from_peer[1]);
    to_ = to_peer[1];
    from_ = from_peer[0];
  }
  ~SqlitePeer() { kill(); }
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  // Runs `statement`; whether the peer answered that it went through.
  bool run(const std::string& statement) {
    if (pid_ <= 0) return false;
    const std::string line = statement + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    pollfd ready{from_, POLLIN, 0};
    char answer = 0;
    return ::poll(&ready, 1, kPeerAnswerMs) == 1 && ::read(from_, &answer, 1) == 1 && answer == 'y';
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)test::reap_within(pid_, "the other program");
    pid_ = -1;
    ::close(to_);
    ::close(from_);
  }

 private:
  [[noreturn]] static void serve(const fs::path& database, int in, int out) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::_Exit(1);
    std::string pending;
    char byte = 0;
    while (::read(in, &byte, 1) == 1) {
      if (byte != '\n') {
        pending += byte;
        continue;
      }
      bool done = false;
      if (pending == "keep the log") {
        int keep = 1;
        done = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep) == SQLITE_OK;
      } else if (pending == "close") {
        done = sqlite3_close(db) == SQLITE_OK;
        db = nullptr;
      } else {
        done = db != nullptr && sqlite3_exec(db, pending.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      }
      pending.clear();
      const char answer = done ? 'y' : 'n';
      if (::write(out, &answer, 1) != 1) break;
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Runs `statements` on `peer`, each expected to go through.
void run_all(SqlitePeer& peer, const std::vector<std::string>& statements) {
  for (const auto& statement : statements) EXPECT_TRUE(peer.run(statement)) << statement;
}

std::string retitle(const std::string& id, const std::string& title) {
  return "UPDATE literatures SET title = '" + title + "' WHERE id = '" + id + "';";
}

// The rows plain SQLite serves of a copy of the file and its log as they stand.
std::vector<std::string> rows_of_a_copy(const fs::path& database, const fs::path& folder) {
  const fs::path copy = folder / "copy.sqlite3";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  if (fs::exists(wal_of(database))) {
    fs::copy_file(wal_of(database), wal_of(copy), fs::copy_options::overwrite_existing);
  }
  auto rows = plain_rows(copy);
  for (const auto& left : {copy, wal_of(copy), shm_of(copy)}) fs::remove(left);
  return rows;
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
  ProgramSavesMeanwhile
};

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
  ASSERT_EQ(served.size(), (row.road == Road::AutomaticCheckpoint ? 5u + kManyLogRows : 5u) -
                               (row.road == Road::KeptLogMetBySecondProgram ? 1 : 0) + answered_saves);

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
        {"the program answering saves into the log meanwhile", Road::ProgramSavesMeanwhile},
    }),
    row_test_name<RoadRow>);

// A backup copied into the file in place while another program holds the file in
// write-ahead logging: the log that program goes on writing was written on a later state
// of the file. A save the program answers into that log, before the backup came or after
// (the log then left to that program while it lives, with a line), is the file's: once
// that program is killed, the log is the file's own still, the answered save is served,
// and nothing is set aside.
TEST(LeftLogs, ASaveAnsweredIntoALogBesideABackupCopiedInPlaceStays) {
  for (const bool saved_before_the_backup : {true, false}) {
    SCOPED_TRACE(saved_before_the_backup ? "saved before the backup came" : "saved after the backup came");
    test::TempDir home;
    test::TempDir copies;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = copies.path() / "backup";
    save_with_backup(home.path(), backup, 5, 10);

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 10);
    SqlitePeer peer(database);
    run_all(peer, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", kAddManyInLog});
    if (!saved_before_the_backup) put_back(backup, database, true);
    program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-answered")}});
    if (saved_before_the_backup) put_back(backup, database, true);
    peer.kill();
    const auto served = rows_of_a_copy(database, copies.path());
    ASSERT_NE(std::find_if(served.begin(), served.end(),
                           [](const std::string& row) { return row.starts_with("lit-answered|"); }),
              served.end());

    EXPECT_EQ(literatures_answered(program), static_cast<std::int64_t>(served.size()));
    EXPECT_EQ(program.finish(), 0);
    const std::string said = program.result().err;
    // Where the program met the log beside the backup while the other program lived, it
    // left the log to it, with a line.
    EXPECT_EQ(times_said(said, guard::kLogRollbackInUseReason), saved_before_the_backup ? 0u : 1u) << said;
    EXPECT_TRUE(set_aside_folders(database).empty()) << said;
    EXPECT_EQ(plain_rows(database), served);
    expect_served_later(home.path(), served);
  }
}

// Where the record cannot keep the header of the log a save is about to go into, the
// save is refused, naming the record, and nothing of it is in the log: no save is
// answered into a log that the program could later take for another file's.
TEST(LeftLogs, ASaveIntoALogTheRecordCannotKeepIsRefused) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);

  test::InvokeDriver program(home.path(), {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultRecordWrite) + "=fail"}});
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
// write old pages over the saves since, and no state of SQLite's own leaves a log whose
// first page is older than the file's unless the file's page 1 is one of the log's. It
// is set aside, with its line, and the file is served as it stands.
TEST(LeftLogs, AnOldLogOfTheFilePutBackOnceTheFileMovedOnIsSetAside) {
  test::TempDir home;
  test::TempDir copies;
  const auto database = test::database_in_home(home.path());
  saved_by_program(home.path(), 5);
  kill_log_writer(database, kRetitle + kAddManyInLog);
  const std::string old_log = file_contents(wal_of(database));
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
  EXPECT_EQ(times_said(said, guard::kLogRollbackSetAsideReason), 1u) << said;
  const auto logs = set_aside_logs(database);
  ASSERT_EQ(logs.size(), 1u) << said;
  EXPECT_TRUE(file_contents(logs[0]) == old_log);
  EXPECT_EQ(plain_rows(database), as_it_stands);
  expect_sound(database);
}

}  // namespace
}  // namespace tarvend::test::journal_guard
