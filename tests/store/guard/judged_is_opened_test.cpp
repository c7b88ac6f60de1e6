// What SQLite plays or folds is what the guard judged: a journal or a log put in place
// between the guard's look and SQLite's own (a sync client bringing another machine's
// copy, a user's `mv`), or between the guard's judgement and its set-aside's work, or
// changed while the work copies it, is judged before anything of it is used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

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

// --- Journals that only one of the guard's rules tells apart from the one judged.

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string put32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// The end SQLite reads a super-journal's name from: the name, its length, its checksum
// (the sum of its bytes, each a signed byte) and the journal's magic (its first bytes).
std::string super_journal_end(const std::string& journal, const std::string& super) {
  std::uint32_t sum = 0;
  for (const char c : super) sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  return super + put32(static_cast<std::uint32_t>(super.size())) + put32(sum) + journal.substr(0, 8);
}

// `journal` with its last bytes made into the name of a super-journal that is not
// there: SQLite plays nothing of it (and removes it), and the guard leaves it to SQLite.
// Its size and header stay those of `journal`.
std::string naming_a_gone_super_journal(std::string journal, const fs::path& gone) {
  const std::string end = super_journal_end(journal, gone.string());
  journal.replace(journal.size() - end.size(), end.size(), end);
  return journal;
}

// The same, with the name of the gone super-journal added at its end: grown.
std::string grown_by_a_gone_super_journal(const std::string& journal, const fs::path& gone) {
  return journal + super_journal_end(journal, gone.string());
}

// `journal` with another nonce (its checksums' seed, bytes 12-15 of its header).
std::string with_another_nonce(std::string journal) {
  journal[15] = static_cast<char>(journal[15] ^ 0x5a);
  return journal;
}

// `journal` with one more page record at its end (page 2, a page of its page size).
std::string with_a_page_record_appended(const std::string& journal) {
  return journal + put32(2) + std::string(be32(journal, 24), 'r') + put32(0);
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the file system under `path` keeps birth times.
bool keeps_birth_times(const fs::path& path) {
  struct statx st {};
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0;
}

// Removes the file at `path` and writes `bytes` as a new file there under the inode
// number the removed one had, as a file system hands a removed file's number to the
// next new one (ext4 and XFS do): false where the number could not be had.
// Each new file that missed it is kept until the end, so that the next takes another.
bool write_anew_at_its_inode(const fs::path& path, const std::string& bytes) {
  const std::uint64_t inode = inode_of(path);
  fs::remove(path);
  std::vector<fs::path> missed;
  bool had = false;
  for (int i = 0; i < 64 && !had; ++i) {
    const fs::path made = path.string() + ".anew-" + std::to_string(i);
    std::ofstream(made, std::ios::binary) << bytes;
    had = inode_of(made) == inode;
    if (had) {
      fs::rename(made, path);
    } else {
      missed.push_back(made);
    }
  }
  for (const auto& miss : missed) fs::remove(miss);
  return had;
}

// How another program puts a journal where the judged one stood.
enum class Swap {
  RenamedIn,          // renamed over it: another inode
  AnewAtItsInode,     // the judged one removed, the other written anew under its inode number
  GrownInPlace,       // bytes added to the judged one itself
  AnewWithoutBirths,  // as AnewAtItsInode, on a file system that keeps no birth time
};

std::string swap_name(const testing::TestParamInfo<Swap>& info) {
  switch (info.param) {
    case Swap::RenamedIn:
      return "RenamedIn";
    case Swap::AnewAtItsInode:
      return "WrittenAnewAtItsInode";
    case Swap::GrownInPlace:
      return "GrownInPlace";
    case Swap::AnewWithoutBirths:
      return "WrittenAnewAtItsInodeWithoutBirthTimes";
  }
  return "";
}

// Whether the swap writes a journal anew at the inode number of the one removed.
bool at_its_inode(Swap swap) { return swap == Swap::AnewAtItsInode || swap == Swap::AnewWithoutBirths; }

// Puts `then` where the journal `journal` lies, the way `swap` says (GrownInPlace:
// `then` begins with the journal's bytes). False where the inode number could not be
// had.
bool put_in_its_place(Swap swap, const fs::path& journal, const std::string& then, const fs::path& scratch) {
  switch (swap) {
    case Swap::RenamedIn:
      std::ofstream(scratch, std::ios::binary) << then;
      fs::rename(scratch, journal);
      return true;
    case Swap::GrownInPlace: {
      const auto size = fs::file_size(journal);
      std::ofstream(journal, std::ios::binary | std::ios::app) << then.substr(size);
      return true;
    }
    case Swap::AnewAtItsInode:
    case Swap::AnewWithoutBirths:
      return write_anew_at_its_inode(journal, then);
  }
  return false;
}

// A backup put back over a file whose write was killed, that file's journal beside it
// (`other`, another file's journal to the backup), and a super-journal's name that
// names nothing. For a journal written anew at its inode number, the row's folders lie
// on a file system of its own that hands that number on. A row whose swap cannot be had
// here fails where every road is asked for, and skips otherwise.
class SwappedJournal : public testing::TestWithParam<Swap> {
 protected:
  void SetUp() override {
    fs::path under = fs::temp_directory_path();
    if (at_its_inode(GetParam())) {
      auto made = disk_handing_inodes_on();
      if (!made) TARVEND_SKIP_UNLESS_EVERY_ROAD(made.error());
      disk = std::move(*made);
      under = disk->mount_point();
      if (GetParam() == Swap::AnewAtItsInode && !keeps_birth_times(under)) {
        TARVEND_SKIP_UNLESS_EVERY_ROAD("the file system of the test's folders keeps no birth time");
      }
    }
    held.emplace(false, under);
    other = file_contents(held->put.entry);
    gone = held->control.path() / "gone-super-journal";
  }
  // Declared first, so that it goes last, once the row's folders are gone.
  std::unique_ptr<test::Ext4Image> disk;
  std::optional<HeldSetAside> held;
  std::string other;
  fs::path gone;
};

// Asks `program`, armed by armed_for with `road`'s release, to count the rows; once it
// holds, puts `then` where the journal lies the way `swap` says and lets it go. The
// request's id, or nullopt where the inode number could not be had.
std::optional<int> count_across_swap(test::InvokeDriver& program, const HeldSetAside& road, Swap swap,
                                     const std::string& then) {
  const int count = program.request("db_count_records", {{"tableName", "literatures"}});
  if (!holds(road.release)) ADD_FAILURE() << "the program did not hold: " << program.err_so_far();
  const bool put_there = put_in_its_place(swap, road.put.entry, then, road.control.path() / "journal");
  std::ofstream(road.release).flush();
  if (!put_there) return std::nullopt;
  return count;
}
constexpr const char* kNoInodeHandedOn = "the file system did not hand the removed journal's inode number on";

// The fault points the program runs with: the hold at `point`, and with
// AnewWithoutBirths, the guard's status queries without birth times.
std::string armed_for(Swap swap, std::string_view point, const fs::path& release) {
  std::string armed = fail_with_path(point, release);
  if (swap == Swap::AnewWithoutBirths) armed += ";" + std::string(guard::kFaultNoBirthTime) + "@1+=fail";
  return armed;
}

}  // namespace

// Another file's log renamed into place while the program is between its look beside
// the file and SQLite's own: where the guard found no log, and where it had just set
// one aside and emptied it. SQLite finds a log the guard never judged; it is judged
// before a frame of it is read, and set aside, never folded.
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

// SQLite opens the journal it plays only where it is the one the guard judged at that
// lock. The guard judged a journal SQLite would play nothing of (it names a
// super-journal that is gone); before SQLite opens it, another file's journal stands
// there, which only one rule tells from the judged one in each row: the inode (renamed
// in), the birth time (the same header and size written anew under the same inode
// number), the size (a page record added to the judged one, which named the gone
// super-journal at its end, its header unchanged), or
// the header (another nonce, the same size under the same inode number, where the file
// system keeps no birth time). SQLite is answered busy, the journal is judged and set
// aside, and nothing of it reaches the backup.
class IsTheJournalTheGuardJudged : public SwappedJournal {};

TEST_P(IsTheJournalTheGuardJudged, OnlyOneRuleTellsThemApart) {
  const Swap swap = GetParam();
  const HeldSetAside& road = *held;
  const auto& put = road.put;
  std::string judged = naming_a_gone_super_journal(other, gone);
  std::string then = other;
  if (swap == Swap::GrownInPlace) {
    // Named at its end, every record kept: grown, it names none, and its page 1 tells
    // it another file's.
    judged = grown_by_a_gone_super_journal(other, gone);
    then = with_a_page_record_appended(judged);
  }
  if (swap == Swap::AnewWithoutBirths) judged = with_another_nonce(judged);
  std::ofstream(put.entry, std::ios::binary | std::ios::trunc) << judged;

  test::InvokeDriver program(
      road.home.path(), {{"TARVEND_FAULT_POINTS", armed_for(swap, guard::kFaultJournalHoldBeforePlay, road.release)}});
  const auto count = count_across_swap(program, road, swap, then);
  if (!count) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoInodeHandedOn);

  EXPECT_EQ(program.ok(*count), 4);
  expect_backup_served(program, put.database);
  const auto journals = set_aside_journals(put.database);
  ASSERT_EQ(journals.size(), 1u) << program.result().err;
  EXPECT_TRUE(file_contents(journals[0]) == then);
}

INSTANTIATE_TEST_SUITE_P(WhatSqliteOpens, IsTheJournalTheGuardJudged,
                         testing::Values(Swap::RenamedIn, Swap::AnewAtItsInode, Swap::GrownInPlace,
                                         Swap::AnewWithoutBirths),
                         swap_name);

// The set-aside's work judges again once it holds the file: another file's journal
// judged, then, before the work holds it, one SQLite would play nothing of in its place
// that only one rule tells from the judged one: the birth time, the size or the header,
// as above. The work finds it changed, the guard judges it anew and leaves it to
// SQLite, which plays nothing of it: nothing is set aside.
class IsTheJournalAsJudged : public SwappedJournal {};

TEST_P(IsTheJournalAsJudged, OnlyOneRuleTellsThemApart) {
  const Swap swap = GetParam();
  const HeldSetAside& road = *held;
  const auto& put = road.put;
  std::string then = naming_a_gone_super_journal(other, gone);
  if (swap == Swap::GrownInPlace) then = grown_by_a_gone_super_journal(other, gone);
  if (swap == Swap::AnewWithoutBirths) then = with_another_nonce(then);

  test::InvokeDriver program(road.home.path(), {{"TARVEND_FAULT_POINTS",
                                                 armed_for(swap, guard::kFaultJournalHoldAfterJudgement, road.release)}});
  const auto count = count_across_swap(program, road, swap, then);
  if (!count) TARVEND_SKIP_UNLESS_EVERY_ROAD(kNoInodeHandedOn);

  EXPECT_EQ(program.ok(*count), 4);
  expect_backup_served(program, put.database);
  EXPECT_TRUE(set_aside_folders(put.database).empty()) << program.result().err;
  EXPECT_EQ(program.result().err.find(guard::kSetAsidePrefix), std::string::npos) << program.result().err;
  EXPECT_FALSE(fs::exists(put.entry));
}

INSTANTIATE_TEST_SUITE_P(SetAsideWork, IsTheJournalAsJudged,
                         testing::Values(Swap::AnewAtItsInode, Swap::GrownInPlace, Swap::AnewWithoutBirths),
                         swap_name);

// A log SQLite opens outside any look of the guard's at this thread was judged by none:
// a connection that holds the file across statements (exclusive locking mode), turned
// to write-ahead logging, opens its log at its next read, here on another thread than
// the one whose lock looked beside the file. A log that holds anything is refused, and
// SQLite answered busy; an empty one holds nothing SQLite would fold, and is taken.
TEST(WhatSqliteOpens, ALogNoLookJudgedIsTakenOnlyEmpty) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "an empty log" : "a log with a committed frame");
    test::TempDir folder;
    const fs::path database = folder.path() / "morvik.sqlite3";
    const fs::path other = folder.path() / "other.sqlite3";
    {
      sqlite3* made = nullptr;
      ASSERT_EQ(sqlite3_open_v2(database.c_str(), &made, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(made, "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3);", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
      sqlite3_close_v2(made);
    }
    fs::copy_file(database, other);
    kill_log_writer(other, "INSERT INTO t SELECT v + 10 FROM t;");
    const std::string log = empty ? std::string() : file_contents(wal_of(other));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, guard::vfs_name()), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; SELECT count(*) FROM t;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::ofstream(wal_of(database), std::ios::binary) << log;
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int read = SQLITE_ERROR;
    std::int64_t rows = -1;
    std::thread([&] {
      sqlite3_stmt* stmt = nullptr;
      read = sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr);
      if (read == SQLITE_OK) read = sqlite3_step(stmt);
      if (read == SQLITE_ROW) rows = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }).join();
    sqlite3_close_v2(db);
    if (empty) {
      EXPECT_EQ(read, SQLITE_ROW);
      EXPECT_EQ(rows, 3);
    } else {
      EXPECT_EQ(read & 0xff, SQLITE_BUSY) << "a log no look judged was folded: " << rows << " rows";
    }
  }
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
    if (grown) {
      ASSERT_EQ(logs.size(), 1u) << program.result().err;
    }
    ASSERT_LE(logs.size(), 1u) << program.result().err;
    for (const auto& aside : logs) EXPECT_TRUE(file_contents(aside) == changed) << aside;
  }
}

}  // namespace tarvend::test::journal_guard
