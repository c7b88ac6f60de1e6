// A journal or a log renamed into place again and again gets no whole folder, with a
// copy of the database file, at every round: a connection makes at most two set-aside
// folders, and so does the start over every connection it opens; each holds its log
// whole, and the lock that would make a third is refused by name.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

// Whether every folder set aside holds a whole database: plain SQLite opens its copy of
// the file, folds the log set aside with it, and serves the log's rows.
void expect_whole_with_the_logs_rows(const fs::path& database) {
  for (const auto& folder : set_aside_folders(database)) {
    SCOPED_TRACE(folder.string());
    const auto rows = plain_rows(set_aside_database(folder));
    EXPECT_EQ(rows.size(), rows_with_later_states_log(10));
    for (const auto& row : rows) EXPECT_NE(row.find("in the log"), std::string::npos) << row;
  }
}

// Another program renames a fresh copy of another file's log, with committed frames,
// into place each time the start sets one aside, before the one set aside leaves its
// place: the start, however few locks it takes, meets a new log at every look. It sets
// two of them aside, each whole, and is then refused as changed while it was judged,
// with nothing of any folded into the file. The record is kept naming the file replaced
// (its writes fail), as it stays while every look of SQLite's finds a log. The first
// set-aside's work holds once its folder is named, the second's before it copies, so
// that each waits for its own rename.
TEST(FoldersPerOpen, ALogRenamedInAgainAndAgainGetsAtMostTwoFolders) {
  HeldSetAside road(true);
  const auto& put = road.put;
  const std::string log = file_contents(put.entry);
  const fs::path first = road.control.path() / "first";
  const fs::path second = road.control.path() / "second";
  std::atomic<bool> renamed_both{false};
  std::thread renamer([&] {
    for (const fs::path& release : {first, second}) {
      if (!eventually([&] { return fs::exists(release.string() + std::string(guard::kHeldSuffix)); })) return;
      const fs::path copy = road.control.path() / ("log-" + release.filename().string());
      std::ofstream(copy, std::ios::binary) << log;
      fs::rename(copy, put.entry);
      std::ofstream(release).flush();
    }
    renamed_both = true;
  });
  const auto run = test::run_invoke(
      road.home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n",
      {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "2000"},
       {"TARVEND_FAULT_POINTS", faults({std::string(guard::kFaultRecordWrite) + "@1+=fail",
                                        fail_with_path(guard::kFaultSetAsideHoldOnceNamed, first),
                                        std::string(guard::kFaultSetAsideHoldBeforeCopy) + "@2=fail:" +
                                            second.string()})}});
  renamer.join();
  EXPECT_TRUE(renamed_both) << run.err;

  const auto folders = set_aside_folders(put.database);
  EXPECT_EQ(folders.size(), 2u) << run.err;
  EXPECT_EQ(times_said(run.err, guard::kLogSetAsidePrefix), folders.size()) << run.err;
  expect_whole_with_the_logs_rows(put.database);
  EXPECT_NE(run.status, 0);
  const std::string refusal = "database is locked: " + std::string(guard::kWalRefusalPrefix) + put.entry.string() +
                              std::string(guard::kChangedWhileJudged);
  EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
  fs::remove(put.entry);
  for (const auto& row : plain_rows(put.database)) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
}

// The start tries again on a new connection where a lock is refused: the connections
// opened on its thread while its budget lives share the two folders. Each connection
// here only reads, so the record keeps naming the file replaced, and meets another
// file's log written anew: the third is refused.
TEST(FoldersPerOpen, TheStartsConnectionsShareTwoFolders) {
  HeldSetAside road(true);
  const auto& put = road.put;
  const std::string log = file_contents(put.entry);
  const guard::SetAsideBudget budget;
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    if (connection > 0) {
      const fs::path copy = road.control.path() / "log";
      std::ofstream(copy, std::ios::binary) << log;
      fs::rename(copy, put.entry);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(put.database.c_str(), &db, SQLITE_OPEN_READONLY, guard::vfs_name()), SQLITE_OK);
    const int rc = sqlite3_exec(db, "SELECT count(*) FROM literatures", nullptr, nullptr, nullptr);
    const std::string refusal = guard::write_refusal(db);
    sqlite3_close_v2(db);
    if (connection < 2) {
      EXPECT_EQ(rc, SQLITE_OK) << refusal;
    } else {
      EXPECT_EQ(rc & 0xff, SQLITE_BUSY);
      EXPECT_EQ(refusal, std::string(guard::kWalRefusalPrefix) + put.entry.string() +
                             std::string(guard::kChangedWhileJudged));
    }
  }
  EXPECT_EQ(set_aside_folders(put.database).size(), 2u);
  expect_whole_with_the_logs_rows(put.database);
}

}  // namespace
}  // namespace tarvend::test::journal_guard
