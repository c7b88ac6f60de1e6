// What SQLite plays or folds is what the guard judged: a journal or a log put in place
// between the guard's look and SQLite's own (a sync client bringing another machine's
// copy, a user's `mv`), or between the guard's judgement and its set-aside's work, or
// changed while the work copies it, is judged before anything of it is used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

// Whether the hold armed with `release` holds.
bool holds(const fs::path& release) {
  return eventually([&] { return fs::exists(release.string() + std::string(guard::kHeldSuffix)); });
}

// Writes `bytes` as a new file at `path` (removing what stands there first), and
// flushes it: a file system may hand the new file the inode number of the one removed.
void write_anew(const fs::path& path, const std::string& bytes) {
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// The file serves the backup's rows and none of what the other file's log or journal
// holds.
void expect_backup_served(test::InvokeDriver& program, const fs::path& database) {
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0) << program.result().err;
  const auto rows = plain_rows(database);
  EXPECT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row.find("in the log"), std::string::npos) << row;
  expect_sound(database);
}

}  // namespace

// Another file's log renamed into place while the program is between its look beside
// the file and SQLite's own: where the guard found no log, and where it had just set
// one aside and emptied it. SQLite finds a log the guard never judged; it is judged
// before a frame of it is read, and set aside, never folded. The record still names
// the file it named before: the first start moves it only once SQLite has looked.
TEST(WhatSqliteOpens, IsTheLogTheGuardJudged) {
  for (const bool after_set_aside : {false, true}) {
    SCOPED_TRACE(after_set_aside ? "a copy of the log set aside a moment before" : "no log at the guard's look");
    HeldSetAside road(true);
    const auto& put = road.put;
    const std::string log = file_contents(put.entry);
    if (!after_set_aside) {
      fs::remove(put.entry);
      fs::remove(shm_of(put.database));
    }
    test::InvokeDriver program(
        road.home.path(), {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultHoldBeforeSqliteLooks, road.release)}});
    const int count = program.request("db_count_records", {{"tableName", "literatures"}});
    ASSERT_TRUE(holds(road.release)) << program.err_so_far();
    const fs::path copy = road.control.path() / "log";
    std::ofstream(copy, std::ios::binary) << log;
    fs::rename(copy, put.entry);
    std::ofstream(road.release).flush();

    EXPECT_EQ(program.ok(count), 4);
    expect_backup_served(program, put.database);
    const auto logs = set_aside_logs(put.database);
    ASSERT_EQ(logs.size(), after_set_aside ? 2u : 1u) << program.result().err;
    for (const auto& aside : logs) EXPECT_TRUE(file_contents(aside) == log) << aside;
    EXPECT_EQ(times_said(program.result().err, guard::kLogSetAsidePrefix), logs.size()) << program.result().err;
    EXPECT_TRUE(nothing_left_in_place(put.entry));
  }
}

// A hot journal the guard judged SQLite's (one it would play nothing of), then another
// file's journal renamed over it before SQLite opens it to play: SQLite is answered
// busy, the journal is judged and set aside, and nothing of it reaches the backup.
TEST(WhatSqliteOpens, IsTheJournalTheGuardJudged) {
  HeldSetAside road(false);
  const auto& put = road.put;
  const fs::path other = road.control.path() / "journal";
  fs::rename(put.entry, other);
  const std::string journal = file_contents(other);
  // Not a journal SQLite plays anything of, but hot: its first byte is not zero.
  std::ofstream(put.entry, std::ios::binary) << std::string(4096, '\x7f');

  test::InvokeDriver program(
      road.home.path(), {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultJournalHoldBeforePlay, road.release)}});
  const int count = program.request("db_count_records", {{"tableName", "literatures"}});
  ASSERT_TRUE(holds(road.release)) << program.err_so_far();
  fs::rename(other, put.entry);
  std::ofstream(road.release).flush();

  EXPECT_EQ(program.ok(count), 4);
  expect_backup_served(program, put.database);
  const auto journals = set_aside_journals(put.database);
  ASSERT_EQ(journals.size(), 1u) << program.result().err;
  EXPECT_TRUE(file_contents(journals[0]) == journal);
}

// A journal judged another file's and then, before the set-aside's work holds the file,
// replaced by the file's own hot journal (written anew at the path, where it may take
// the inode number of the one removed): the work judges again, the own journal is
// played, and nothing is set aside.
TEST(SetAsideWork, AJournalChangedBeforeItsWorkIsJudgedAgain) {
  test::TempDir home;
  test::TempDir elsewhere;
  const auto database = test::database_in_home(home.path());
  const fs::path backup = elsewhere.path() / "backup";
  save_with_backup(home.path(), backup, 4, 10);
  // The file's own journal: a save killed between its pages and their flush.
  kill_program_mid_commit(home.path());
  const std::string own = file_contents(journal_of(database));
  // Another file's: the backup's, from a save killed the same way on a copy of it.
  test::TempDir other_home;
  const auto other_database = test::database_in_home(other_home.path());
  fs::create_directories(other_database.parent_path());
  fs::copy_file(backup, other_database);
  kill_program_mid_commit(other_home.path());
  write_anew(journal_of(database), file_contents(journal_of(other_database)));

  const fs::path release = elsewhere.path() / "release";
  test::InvokeDriver program(
      home.path(), {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultJournalHoldAfterJudgement, release)}});
  const int count = program.request("db_count_records", {{"tableName", "literatures"}});
  ASSERT_TRUE(holds(release)) << program.err_so_far();
  write_anew(journal_of(database), own);
  std::ofstream(release).flush();

  EXPECT_EQ(program.ok(count), 10);
  EXPECT_EQ(program.finish(), 0) << program.result().err;
  EXPECT_TRUE(set_aside_folders(database).empty()) << program.result().err;
  EXPECT_FALSE(fs::exists(journal_of(database)));
  EXPECT_EQ(plain_rows(database).size(), 10u);
  expect_sound(database);
}

// Another program grows the log, or cuts it short, while the set-aside's work copies
// it: the copy is not of the log judged, so the log is judged anew, never refused as an
// I/O error that did not happen. What is then set aside is the whole log as it stands.
TEST(SetAsideWork, ALogChangedWhileItIsCopiedIsJudgedAnew) {
  for (const bool grown : {true, false}) {
    SCOPED_TRACE(grown ? "grown" : "cut short");
    HeldSetAside road(true);
    const auto& put = road.put;
    test::InvokeDriver program(
        road.home.path(),
        {{"TARVEND_FAULT_POINTS", fail_with_path(guard::kFaultSetAsideHoldBeforeCopy, road.release)}});
    const int count = program.request("db_count_records", {{"tableName", "literatures"}});
    ASSERT_TRUE(holds(road.release)) << program.err_so_far();
    const auto size = fs::file_size(put.entry);
    if (grown) {
      std::ofstream(put.entry, std::ios::binary | std::ios::app) << std::string(8192, '\0');
    } else {
      fs::resize_file(put.entry, size / 2);
    }
    const std::string changed = file_contents(put.entry);
    std::ofstream(road.release).flush();

    EXPECT_EQ(program.ok(count), 4);
    expect_backup_served(program, put.database);
    EXPECT_EQ(program.result().err.find(std::strerror(EIO)), std::string::npos) << program.result().err;
    // Cut short, the log may hold no commit any more: SQLite then folds nothing, and
    // nothing is set aside.
    const auto logs = set_aside_logs(put.database);
    if (grown) ASSERT_EQ(logs.size(), 1u) << program.result().err;
    ASSERT_LE(logs.size(), 1u) << program.result().err;
    for (const auto& aside : logs) EXPECT_TRUE(file_contents(aside) == changed) << aside;
  }
}

}  // namespace tarvend::test::journal_guard
