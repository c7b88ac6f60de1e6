// Another program moves another file's log in and out of the log's path again and
// again while the program starts: either two copies of it take turns at the path (so
// one the program has just set aside, and emptied where it lies, comes back with its
// twin, full, a moment later), or the one log is renamed away and back (so it may be
// away whenever the program looks, and back once the program has served the file and
// moved its record to it). Once the start has served the file, it puts a full copy of
// that log in place and leaves it there, so that every start meets a log swapped in
// after its look. Whatever SQLite then meets, the file keeps its own rows only, and
// every log the program says it set aside is whole in its folder. So it is where
// another file's log is simply put beside the file once the program served it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"

namespace tarvend::test::journal_guard {
namespace {

// How the peer moves the log.
enum class Moves {
  // Swaps a second copy with the one at the log's path, in one step each (a log always
  // stands there): the same two files take turns at the path.
  TwoCopiesTakeTurns,
  // Renames the log to `other` and back: the path names it half the time.
  AwayAndBack
};

// Moves the log at `log` as `moves` says, again and again, as fast as it can until it
// is stopped.
class SwappingPeer {
 public:
  SwappingPeer(Moves moves, const fs::path& log, const fs::path& other) : log_(log), other_(other) {
    thread_ = std::thread([this, moves] {
      while (!stop_) {
        if (moves == Moves::TwoCopiesTakeTurns) {
          if (::renameat2(AT_FDCWD, other_.c_str(), AT_FDCWD, log_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        } else if (::rename(log_.c_str(), other_.c_str()) == 0) {
          // Back where it was, unless something new stands there now: never over it.
          if (::renameat2(AT_FDCWD, other_.c_str(), AT_FDCWD, log_.c_str(), RENAME_NOREPLACE) == 0) ++swaps_;
        }
      }
    });
  }
  ~SwappingPeer() { stop(); }
  SwappingPeer(const SwappingPeer&) = delete;
  SwappingPeer& operator=(const SwappingPeer&) = delete;

  // Stops it; how many times it swapped the two.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  const fs::path log_;
  const fs::path other_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Puts `bytes` at `log` as another program would: written elsewhere, then renamed into
// place in one step, taking the place of what stands there.
void swap_in(const fs::path& log, const std::string& bytes) {
  const fs::path staging = log.parent_path() / "staged-copy-of-the-log";
  std::ofstream(staging, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::rename(staging.c_str(), log.c_str()), 0) << std::strerror(errno);
}

// A few starts, each counting and saving, against a peer that moves the log from
// before the start until the start has served the file (its first answer, to a command
// that needs no file, comes once it has), and then swaps a full copy in: the save and
// the count meet a log swapped in after the start's look.
class SwappedLog : public ::testing::TestWithParam<Moves> {};

TEST_P(SwappedLog, IsNeverFoldedIntoTheFile) {
  const Moves moves = GetParam();
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = elsewhere.path() / "backup";
  save_with_backup(home.path(), backup, 4, 10);
  kill_log_writer(database, kAddManyInLog);
  fs::rename(backup, database);
  const fs::path wal = wal_of(database);
  const fs::path other = home.path() / "other-place-of-the-log";
  const std::string log = file_contents(wal);
  if (moves == Moves::TwoCopiesTakeTurns) fs::copy_file(wal, other);

  std::string said;
  long swaps = 0;
  int starts_served = 0;
  // Five starts served; a start the peer's moves refused is tried again, a few times.
  for (int start = 0; starts_served < 5 && start < 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    SwappingPeer peer(moves, wal, other);
    test::InvokeDriver program(home.path(), {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "500"}});
    // Refused (the start as changed while it was judged, or as a log that went between
    // SQLite's look for it and its open), or served: either is the program's to answer.
    const bool served = !program.answer(program.request("no_such_command", nlohmann::ordered_json::object())).is_null();
    swaps += peer.stop();
    const std::size_t said_by_the_start = times_said(program.err_so_far(), guard::kLogSetAsidePrefix);
    swap_in(wal, log);
    (void)program.answer(program.request("db_count_records", {{"tableName", "literatures"}}));
    (void)program.answer(program.request(
        "db_save_record",
        {{"tableName", "literatures"}, {"record", literature("lit-start-" + std::to_string(start))}}));
    (void)program.finish();
    if (served) {
      ++starts_served;
      EXPECT_GT(times_said(program.result().err, guard::kLogSetAsidePrefix), said_by_the_start)
          << "the log swapped in after the start's look was not met\n"
          << program.result().err;
    }
    said += program.result().err;
  }
  ASSERT_GT(swaps, 0);
  ASSERT_EQ(starts_served, 5) << said;

  // Every log said set aside is in its folder, whole: plain SQLite folds it into the
  // copy of the file beside it and serves its rows.
  const auto folders = set_aside_folders(database);
  EXPECT_EQ(times_said(said, guard::kLogSetAsidePrefix), folders.size()) << said;
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    std::size_t from_the_log = 0;
    for (const auto& row : plain_rows(set_aside_database(folder))) {
      if (row.find("in the log") != std::string::npos) ++from_the_log;
    }
    EXPECT_EQ(from_the_log, static_cast<std::size_t>(kManyLogRows));
  }

  // Without the copies, the file as plain SQLite serves it holds none of their rows.
  for (const fs::path& copy : {wal, other, shm_of(database)}) fs::remove(copy);
  const auto rows = plain_rows(database);
  EXPECT_GE(rows.size(), 4u);
  std::size_t folded = 0;
  for (const auto& row : rows) folded += row.find("in the log") != std::string::npos ? 1 : 0;
  EXPECT_EQ(folded, 0u) << said;
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(LogSetAside, SwappedLog, ::testing::Values(Moves::TwoCopiesTakeTurns, Moves::AwayAndBack),
                         [](const auto& info) {
                           return std::string(info.param == Moves::TwoCopiesTakeTurns ? "TwoCopiesTakeTurns"
                                                                                       : "AwayAndBack");
                         });

// A copy of a log the program set aside, put back in its place once the program has
// served the file (its record names the file now), is judged again by what the pair
// shows, not by its having been set aside before: another file's log, written on a later
// state of the file, it is set aside again, never folded as the file's own.
TEST(LogSetAside, ACopyOfALogSetAsideIsJudgedAgainByWhatThePairShows) {
  HeldSetAside road(true);
  const auto& put = road.put;
  const std::string log = file_contents(put.entry);
  {
    test::InvokeDriver program(road.home.path());
    EXPECT_EQ(literatures_answered(program), 4);
    save_literatures(program, 4, 5);
    EXPECT_EQ(program.finish(), 0) << program.result().err;
  }
  ASSERT_EQ(set_aside_folders(put.database).size(), 1u);
  const fs::path copy = road.control.path() / "copy";
  std::ofstream(copy, std::ios::binary) << log;
  fs::rename(copy, put.entry);

  test::InvokeDriver program(road.home.path());
  EXPECT_EQ(literatures_answered(program), 5);
  EXPECT_EQ(program.finish(), 0) << program.result().err;
  const auto logs = set_aside_logs(put.database);
  ASSERT_EQ(logs.size(), 2u) << program.result().err;
  for (const auto& aside : logs) EXPECT_TRUE(file_contents(aside) == log) << aside;
  // Its line says why: the log was written on another state of the file.
  EXPECT_EQ(times_said(program.result().err, guard::kLogSetAsidePrefix), 1u) << program.result().err;
  EXPECT_EQ(times_said(program.result().err, guard::kLogRollbackSetAsideReason), 1u) << program.result().err;
  EXPECT_TRUE(nothing_left_in_place(put.entry));
  for (const auto& row : plain_rows(put.database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
  expect_sound(put.database);
}

// Another file's log put beside the file the program last served, so that the record
// names the file: one of a small file whose commits left its first page alone; one that
// outlived its own file's switch back to the rollback journal, of another page size; and
// one of another page size whose first page 1 counts on from the file's change counter,
// as the file's own log's would. None is folded: each is set aside, and the file keeps
// its own rows.
TEST(LogSetAside, AnotherFilesLogBesideTheFileLastServedIsNotFolded) {
  struct Case {
    const char* name;
    int page_size;
    const char* sql;
    bool keeps_its_log;
    // The other file's change counter is brought to one short of the file's before it
    // goes into write-ahead logging, whose switch counts one on.
    bool counted_from_the_file;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a small file's log whose commits left its first page alone", 4096, "UPDATE t SET v = v + 1;", false, false,
       guard::kLogRollbackSetAsideReason},
      {"a log that outlived its file's switch back, of another page size", 1024,
       "UPDATE t SET v = v + 1; PRAGMA journal_mode = DELETE; UPDATE t SET v = v + 1;", true, false,
       guard::kLogPageSizeSetAsideReason},
      {"a log of another page size whose first page counts on from the file's", 1024,
       "INSERT INTO t SELECT randomblob(600) FROM t;", false, true, guard::kLogPageSizeSetAsideReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir elsewhere;
    const auto database = test::database_in_home(home.path());
    saved_by_program(home.path(), 5);
    const fs::path other = elsewhere.path() / "other.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(other.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    const std::string made = "PRAGMA page_size = " + std::to_string(c.page_size) +
                             "; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3);";
    EXPECT_EQ(sqlite3_exec(db, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Each commit that changes a row counts one on (one that changes nothing writes
    // nothing).
    while (c.counted_from_the_file && change_counter(other) + 1 < change_counter(database)) {
      ASSERT_EQ(sqlite3_exec(db, "UPDATE t SET v = v + 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close_v2(db);
    kill_log_writer(other, c.sql, false, c.keeps_its_log);
    if (c.counted_from_the_file) {
      const auto counters = page_one_counters_in_log(wal_of(other));
      ASSERT_FALSE(counters.empty());
      ASSERT_EQ(counters.front(), change_counter(database) + 1) << "the counter alone sets the log aside";
    }
    fs::copy_file(wal_of(other), wal_of(database));
    const std::string log = file_contents(wal_of(database));

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 5);
    EXPECT_EQ(program.finish(), 0) << program.result().err;
    const auto logs = set_aside_logs(database);
    ASSERT_EQ(logs.size(), 1u) << program.result().err;
    EXPECT_TRUE(file_contents(logs[0]) == log);
    EXPECT_EQ(times_said(program.result().err, c.reason), 1u) << program.result().err;
    EXPECT_TRUE(nothing_left_in_place(wal_of(database)));
    expect_sound(database);
  }
}

}  // namespace
}  // namespace tarvend::test::journal_guard
