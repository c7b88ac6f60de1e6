// Another program puts two copies of another file's log at the log's path, one after
// the other, again and again, while the program starts: the same two files each time,
// so one the program has just set aside (and emptied where it lies) comes back at the
// path with its twin, full, a moment later. Whatever SQLite then meets, the file keeps
// its own rows only, and every log the program says it set aside is whole in its folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

constexpr int kLogRows = 300;

// Swaps a second copy of a log with the one at the log's path, again and again in one
// step each (a log always stands there), as fast as it can until it is stopped: the
// same two files take turns at the path.
class SwappingPeer {
 public:
  SwappingPeer(const fs::path& log, const fs::path& twin) : log_(log), twin_(twin) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (::renameat2(AT_FDCWD, twin_.c_str(), AT_FDCWD, log_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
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
  const fs::path twin_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// A few starts, each counting and saving, against a peer that swaps the two copies
// from before the start until it has answered.
TEST(LogSetAside, SwappedInAgainAndAgainIsNeverFoldedIntoTheFile) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = elsewhere.path() / "backup";
  save_with_backup(home.path(), backup, 4, 10);
  kill_log_writer(database,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(kLogRows) +
                      ") INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
                      "SELECT 'lit-log-' || i, 'Added in the log', 'unread', 't', 't' FROM n;");
  fs::rename(backup, database);
  const fs::path wal = wal_of(database);
  const fs::path twin = home.path() / "twin-of-the-log";
  fs::copy_file(wal, twin);

  std::string said;
  long swaps = 0;
  for (int start = 0; start < 5; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    SwappingPeer peer(wal, twin);
    test::InvokeDriver program(home.path(), {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "500"}});
    const int count = program.request("db_count_records", {{"tableName", "literatures"}});
    const int save = program.request(
        "db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-start-" + std::to_string(start))}});
    // Refused as changed while it was judged, or served: either is the program's to answer.
    (void)program.answer(count);
    (void)program.answer(save);
    swaps += peer.stop();
    (void)program.finish();
    said += program.result().err;
  }
  ASSERT_GT(swaps, 0);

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
    EXPECT_EQ(from_the_log, static_cast<std::size_t>(kLogRows));
  }

  // Without the copies, the file as plain SQLite serves it holds none of their rows.
  for (const fs::path& copy : {wal, twin, shm_of(database)}) fs::remove(copy);
  const auto rows = plain_rows(database);
  EXPECT_GE(rows.size(), 4u);
  std::size_t folded = 0;
  for (const auto& row : rows) folded += row.find("in the log") != std::string::npos ? 1 : 0;
  EXPECT_EQ(folded, 0u) << said;
  expect_sound(database);
}

// A copy of a log the program set aside, put back in its place once the program has
// served the file (its record names the file now), is set aside again: it is the
// copy of another file's log, whatever the record says, never folded as the file's own.
TEST(LogSetAside, ACopyOfALogSetAsideIsSetAsideAgainWhateverTheRecordSays) {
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
  // Its line says why: the record names this file now.
  EXPECT_EQ(times_said(program.result().err, guard::kLogSetAsidePrefix), 1u) << program.result().err;
  EXPECT_EQ(times_said(program.result().err, guard::kLogCopySetAsideReason), 1u) << program.result().err;
  EXPECT_TRUE(nothing_left_in_place(put.entry));
  for (const auto& row : plain_rows(put.database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
  expect_sound(put.database);
}

}  // namespace
}  // namespace tarvend::test::journal_guard
