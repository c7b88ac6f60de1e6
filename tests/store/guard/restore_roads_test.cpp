// Restores in the orders users take them, each ending with a start beside a backup's
// log, or beside a journal another program's killed write left on a backup put back:
// the start serves what plain SQLite serves of a copy of the same pair, and sets
// nothing aside. What the program once saw of the file's history (which file it served
// last, a log it set aside before, the file's stamp as its last write left it) decides
// nothing: a restore can bring back the very bytes of a file, its counter, and on a
// clock that ticks in whole seconds its size and time too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "disk_image.hpp"
#include "journal_fixtures.hpp"
#include "sqlite_peer.hpp"
#include "store/guard/journal_format.hpp"

namespace tarvend::test::journal_guard {
namespace {

// How a file, or the three files of a pair, are put back: in place over what stands
// (`cp`), or under new names (`mv`, `rsync -a`, `tar -x`), or the whole data folder.
enum class PutBy { Cp, Mv, RsyncA, TarX, FolderCpA, LogAloneCp };

// Runs `argv` in `scratch`, which must succeed.
void run_ok(const std::vector<std::string>& argv, const fs::path& scratch) {
  const auto ran = test::run_child(argv, {}, "", scratch);
  ASSERT_EQ(ran.exit_status, 0) << argv.front() << ": " << ran.err;
}

// Puts back the files `names` of the folder `backup` into the data folder `data` as
// `by` says (FolderCpA: the whole folder). Each file put back holds the backup's bytes.
void put_back_files(PutBy by, const fs::path& backup, const fs::path& data, const std::vector<std::string>& names,
                    const fs::path& scratch) {
  if (by == PutBy::FolderCpA) {
    ASSERT_NO_FATAL_FAILURE(run_ok({"cp", "-a", backup.string() + "/.", data.string()}, scratch));
  } else if (by == PutBy::TarX) {
    const fs::path archive = scratch / "backup.tar";
    std::vector<std::string> pack = {"tar", "-cf", archive.string(), "-C", backup.string()};
    pack.insert(pack.end(), names.begin(), names.end());
    ASSERT_NO_FATAL_FAILURE(run_ok(pack, scratch));
    ASSERT_NO_FATAL_FAILURE(run_ok({"tar", "-xf", archive.string(), "-C", data.string()}, scratch));
  } else {
    for (const auto& name : names) {
      const std::string from = (backup / name).string();
      const std::string to = (data / name).string();
      switch (by) {
        case PutBy::Cp:
        case PutBy::LogAloneCp:
          ASSERT_NO_FATAL_FAILURE(run_ok({"cp", from, to}, scratch));
          break;
        case PutBy::Mv:
          // The backup is kept: what goes is a copy of it, renamed into place.
          ASSERT_NO_FATAL_FAILURE(run_ok({"cp", "-a", from, from + ".moved"}, scratch));
          ASSERT_NO_FATAL_FAILURE(run_ok({"mv", from + ".moved", to}, scratch));
          break;
        case PutBy::RsyncA:
          // rsync skips a file of the same size and modification second unless told to
          // compare nothing.
          ASSERT_NO_FATAL_FAILURE(run_ok({"rsync", "-a", "--ignore-times", from, to}, scratch));
          break;
        default:
          break;
      }
    }
  }
  for (const auto& name : by == PutBy::FolderCpA ? std::vector<std::string>{} : names) {
    ASSERT_TRUE(file_contents(data / name) == file_contents(backup / name)) << name;
  }
}

// The names of the database file, its log and its shared-memory file that stand in
// `folder`.
std::vector<std::string> pair_in(const fs::path& folder, const fs::path& database) {
  std::vector<std::string> names;
  for (const fs::path& file : {database, wal_of(database), shm_of(database)}) {
    if (fs::exists(folder / file.filename())) names.push_back(file.filename().string());
  }
  return names;
}

// A data home, a folder for the backup and one for the tests' own files.
struct Folders {
  test::TempDir home;
  test::TempDir backup;
  test::TempDir scratch;
  fs::path database = test::database_in_home(home.path());
  fs::path data = database.parent_path();
};

// A row of a table of one road put back by `by`, told by it.
std::string put_by_name(const ::testing::TestParamInfo<PutBy>& info) {
  switch (info.param) {
    case PutBy::Cp:
      return "ByCpInPlace";
    case PutBy::Mv:
      return "ByMv";
    case PutBy::RsyncA:
      return "ByRsyncA";
    case PutBy::TarX:
      return "ByTarX";
    case PutBy::FolderCpA:
      return "ByCpAOfTheFolder";
    case PutBy::LogAloneCp:
      return "ByCpOfTheLogAlone";
  }
  return "";
}

void skip_without_rsync(PutBy by) {
  if (by == PutBy::RsyncA && !test::program_on_path("rsync")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("rsync is not installed (scripts/install-deps.sh installs it)");
  }
}

// --- An older backup of the file alone put back, then at once the right backup with
// its log in place. The program saves L0-L5 and a backup A of the file alone is taken;
// while the program runs, another program takes the file into write-ahead logging and
// commits P1, and the program saves S1 into its log; backup B of the three files is
// taken; that program quits and a start saves S2. Then, the program not running, A is
// put back under a new name, and at once B's three files over the files in place: the
// start folds B's log into B's file, P1 and S1 served, as plain SQLite serves them.
class OlderBackupThenThePair : public ::testing::TestWithParam<PutBy> {};

TEST_P(OlderBackupThenThePair, ServesWhatPlainSqliteServes) {
  skip_without_rsync(GetParam());
  Folders folders;
  test::TempDir older;
  const auto& [home, backup, scratch, database, data] = folders;
  saved_by_program(home.path(), 6);
  ASSERT_NO_FATAL_FAILURE(run_ok({"cp", "-a", database.string(), older.path().string()}, scratch.path()));
  {
    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 6);
    SqlitePeer shell(database);
    run_all(shell, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;", add_rows("P1", 1)});
    program.ok("db_save_record", save_of("S1"));
    ASSERT_NO_FATAL_FAILURE(run_ok({"cp", database.string(), wal_of(database).string(), shm_of(database).string(),
                                    backup.path().string()},
                                   scratch.path()));
    EXPECT_TRUE(shell.run("close"));
    shell.kill();
    EXPECT_EQ(program.finish(), 0);
  }
  saved_by_a_run(home.path(), "S2");

  ASSERT_NO_FATAL_FAILURE(
      put_back_files(GetParam(), older.path(), data, {database.filename().string()}, scratch.path()));
  ASSERT_NO_FATAL_FAILURE(
      put_back_files(PutBy::Cp, backup.path(), data, pair_in(backup.path(), database), scratch.path()));
  const auto expected = rows_of_a_copy(database, scratch.path());
  ASSERT_TRUE(has_row(expected, "P1-1"));
  ASSERT_TRUE(has_row(expected, "S1"));
  expect_served_as_plain_sqlite(home.path(), expected);
}

INSTANTIATE_TEST_SUITE_P(RestoreRoads, OlderBackupThenThePair,
                         ::testing::Values(PutBy::Mv, PutBy::RsyncA, PutBy::TarX), put_by_name);

// --- A backup of the file alone put back, then another program's write killed on it
// before the program starts again. The program saves, another program adds 2,000 rows,
// the file alone is copied, and the program saves once more. The copy is put back (under
// a new name by `mv` or `rsync -a --ignore-times`, or copied in place by `cp`); another
// program on plain SQLite then rewrites every title in place, to the same length, with a
// cache so small that its pages spill into the file before it touches the first page,
// and is killed (SIGKILL) before its commit: a hot journal of this very file that lacks
// page 1. The start plays it back, as plain SQLite plays it on a copy of the pair: no
// row of the update is served. Which file the program used before the restore says
// nothing of which file the journal was written on.
class KilledWriteOnABackupPutBack : public ::testing::TestWithParam<PutBy> {};

TEST_P(KilledWriteOnABackupPutBack, IsPlayedBackAsPlainSqlitePlaysIt) {
  skip_without_rsync(GetParam());
  Folders folders;
  const auto& [home, backup, scratch, database, data] = folders;
  saved_by_program(home.path(), 5);
  ASSERT_TRUE(plain_sqlite_runs(database, add_rows("bulk", 2000)));
  ASSERT_NO_FATAL_FAILURE(run_ok({"cp", database.string(), backup.path().string()}, scratch.path()));
  saved_by_a_run(home.path(), "lit-after-the-backup");

  ASSERT_NO_FATAL_FAILURE(
      put_back_files(GetParam(), backup.path(), data, {database.filename().string()}, scratch.path()));
  const auto committed = plain_rows(database);
  ASSERT_EQ(committed.size(), 2005u);
  {
    SqlitePeer writer(database);
    run_all(writer, {"PRAGMA cache_size = 10;", "BEGIN;", "UPDATE literatures SET title = upper(title);"});
    writer.kill();
  }
  const int fd = ::open(journal_of(database).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "the killed write left no journal";
  const auto journal = store::guard::journal_format::read(fd, store::guard::journal_format::Player{});
  ::close(fd);
  ASSERT_TRUE(journal.facts) << "the journal is not hot";
  ASSERT_FALSE(journal.facts->page_one_header) << "the journal holds page 1: its content tells";

  // Rows told apart from the committed ones, counted rather than listed: two thousand.
  const std::set<std::string> committed_rows(committed.begin(), committed.end());
  const auto uncommitted = [&](const std::vector<std::string>& rows) {
    return std::count_if(rows.begin(), rows.end(),
                         [&](const std::string& row) { return !committed_rows.contains(row); });
  };
  const auto expected = rows_of_a_copy(database, scratch.path());
  ASSERT_TRUE(expected.size() == committed.size() && uncommitted(expected) == 0)
      << "plain SQLite does not play the journal back";
  const auto start = next_start(home.path());
  EXPECT_EQ(uncommitted(start.served), 0) << start.said;
  EXPECT_TRUE(start.served == expected) << "the start does not serve what plain SQLite serves";
  EXPECT_TRUE(set_aside_folders(database).empty()) << start.said;
  expect_sound(database);
}

INSTANTIATE_TEST_SUITE_P(RestoreRoads, KilledWriteOnABackupPutBack,
                         ::testing::Values(PutBy::Mv, PutBy::RsyncA, PutBy::Cp), put_by_name);

// --- The same backup put back twice. The data folder is backed up while a killed
// program's log of 23 committed rows lies beside the file; the program then starts and
// saves. The backup is put back first as its three files under new names, or its log
// alone, and a start meets it; then the whole backup again, the folder by `cp -a` or
// the three files in place by `cp`. Each start serves what plain SQLite serves of a copy
// of the pair as it then stands: the backup's log is never set aside for having been
// met before.
struct TwiceRow {
  const char* name;
  PutBy first;
  PutBy second;
  friend void PrintTo(const TwiceRow& row, std::ostream* out) { *out << row.name; }
};

class SameBackupTwice : public ::testing::TestWithParam<TwiceRow> {};

TEST_P(SameBackupTwice, IsServedAsPlainSqliteServesItEachTime) {
  const TwiceRow& row = GetParam();
  skip_without_rsync(row.first);
  Folders folders;
  const auto& [home, backup, scratch, database, data] = folders;
  saved_by_program(home.path(), 5);
  kill_log_writer(database, add_rows("shell", 23));
  ASSERT_NO_FATAL_FAILURE(run_ok({"cp", "-a", data.string() + "/.", backup.path().string()}, scratch.path()));
  saved_by_a_run(home.path(), "lit-after-the-backup");

  const auto names = row.first == PutBy::LogAloneCp ? std::vector<std::string>{wal_of(database).filename().string()}
                                                    : pair_in(backup.path(), database);
  ASSERT_NO_FATAL_FAILURE(put_back_files(row.first, backup.path(), data, names, scratch.path()));
  const auto first = rows_of_a_copy(database, scratch.path());
  expect_served_as_plain_sqlite(home.path(), first);

  ASSERT_NO_FATAL_FAILURE(
      put_back_files(row.second, backup.path(), data, pair_in(backup.path(), database), scratch.path()));
  const auto second = rows_of_a_copy(database, scratch.path());
  ASSERT_TRUE(has_row(second, "shell-23"));
  expect_served_as_plain_sqlite(home.path(), second);
}

INSTANTIATE_TEST_SUITE_P(
    RestoreRoads, SameBackupTwice,
    ::testing::ValuesIn(std::vector<TwiceRow>{
        {"under new names by mv, then the folder by cp -a", PutBy::Mv, PutBy::FolderCpA},
        {"under new names by rsync -a, then the three in place by cp", PutBy::RsyncA, PutBy::Cp},
        {"under new names by tar -x, then the folder by cp -a", PutBy::TarX, PutBy::FolderCpA},
        {"the log alone, then the three in place by cp", PutBy::LogAloneCp, PutBy::Cp},
        {"the log alone, then the folder by cp -a", PutBy::LogAloneCp, PutBy::FolderCpA},
    }),
    row_test_name<TwiceRow>);

// --- A backup whose header says write-ahead logging, put back beside a log of a later
// state. Another program takes the file into write-ahead logging (its header says so
// from then on) and the file is backed up; that program commits on, folding its commits
// into the file, then begins a log whose commits add rows and end with a VACUUM, and is
// killed. The backup is put back under a new name beside that log. Beside a file in
// rollback-journal mode the log would be set aside (its first page 1 was written on a
// state of the file two commits past the backup's); beside this one it is SQLite's, and
// plain SQLite folds it, the VACUUM's pages making the whole database: the start serves
// what plain SQLite serves, and sets nothing aside.
TEST(RestoreRoads, ABackupInWriteAheadLoggingBesideALaterLogIsServedAsPlainSqliteServesIt) {
  Folders folders;
  const auto& [home, backup, scratch, database, data] = folders;
  saved_by_program(home.path(), 5);
  ASSERT_NO_FATAL_FAILURE(into_write_ahead_logging(database));
  ASSERT_NO_FATAL_FAILURE(run_ok({"cp", "-a", database.string(), backup.path().string()}, scratch.path()));
  // A connection each: one writes its page 1 with the counter it read plus one at every
  // commit, and its close folds its log into the file.
  ASSERT_TRUE(plain_sqlite_runs(database, add_rows("first", kManyLogRows)));
  ASSERT_TRUE(plain_sqlite_runs(database, add_rows("second", kManyLogRows)));
  ASSERT_GE(change_counter(database), change_counter(backup.path() / database.filename()) + 2);
  ASSERT_NO_FATAL_FAILURE(kill_log_writer(database, add_rows("in-the-log", 40) + "VACUUM;"));
  const auto counters = page_one_counters_in_log(wal_of(database));
  ASSERT_FALSE(counters.empty());
  ASSERT_GT(counters.front(), change_counter(backup.path() / database.filename()) + 1);

  ASSERT_NO_FATAL_FAILURE(
      put_back_files(PutBy::Mv, backup.path(), data, {database.filename().string()}, scratch.path()));
  const auto expected = rows_of_a_copy(database, scratch.path());
  ASSERT_TRUE(has_row(expected, "in-the-log-40"));
  ASSERT_TRUE(has_row(expected, "second-300"));
  expect_served_as_plain_sqlite(home.path(), expected);
}

// Waits for the next whole second of the wall clock: what follows soon after falls
// within one second.
void to_the_next_second() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec rest{0, 1'000'000'000 - now.tv_nsec};
  ::nanosleep(&rest, nullptr);
}

// --- A scripted restore on a file system whose clock ticks in whole seconds (ext4 made
// with 128-byte inodes). Another program in write-ahead logging beside the running
// program is killed with a commit in its log; the three files are backed up; the
// program changes values in place and quits, while a third program holds the file in
// write-ahead logging (so that the program leaves the file there, and no write counts
// a commit in its change counter), and that third program's close folds the log; a
// script puts the backup's three files back in place at once, within the second of
// that last write, so that the file's size, time and change counter are the very ones
// that write left. The start folds the backup's log, as plain SQLite does.

// The database file's size and modification time, as the file system keeps them, and
// its change counter.
struct Stamp {
  std::uintmax_t size = 0;
  timespec modified{};
  std::uint32_t counter = 0;
  bool operator==(const Stamp& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && counter == other.counter;
  }
};
Stamp stamp_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return {static_cast<std::uintmax_t>(st.st_size), st.st_mtim, change_counter(file)};
}

// One try of the road in `folder` of the image: whether the restore fell within the
// second of the program's last write (the file's size, time and counter as that write
// left them). Only then is what the start serves compared with what plain SQLite
// serves: a restore that fell into the next second is another road, and the try is
// made again.
bool restored_within_the_second(const fs::path& folder) {
  const fs::path home = folder / "home";
  const fs::path backup = folder / "backup";
  const fs::path scratch = folder / "scratch";
  for (const auto& made : {home, backup, scratch}) fs::create_directories(made);
  const auto database = test::database_in_home(home);
  const fs::path data = database.parent_path();
  saved_by_program(home, 5);
  Stamp left;
  {
    test::InvokeDriver program(home);
    EXPECT_EQ(literatures_answered(program), 5);
    SqlitePeer other(database);
    run_all(other, {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 0;",
                    retitle("lit-0", "changed by another program")});
    EXPECT_EQ(literatures_answered(program), 5);
    other.kill();
    run_ok({"cp", database.string(), wal_of(database).string(), shm_of(database).string(), backup.string()},
           scratch);
    if (::testing::Test::HasFatalFailure()) return false;
    SqlitePeer holder(database);
    run_all(holder, {"SELECT count(*) FROM literatures;"});
    program.ok("db_save_record", save_of("lit-1"));
    // The last saves, the quits and the restore are what must fall within one second.
    to_the_next_second();
    program.ok("db_save_record", save_of("lit-2"));
    // Closed before the program quits: the third program, forked after the program
    // was started, holds the other end of its requests, which would keep it waiting.
    run_all(holder, {"close"});
    holder.kill();
    EXPECT_EQ(program.finish(), 0);
    left = stamp_of(database);
    if (left.counter != change_counter(backup / database.filename())) {
      ADD_FAILURE() << "the saves moved the change counter: the restore cannot bring back the last write's stamp";
      return false;
    }
  }
  put_back_files(PutBy::Cp, backup, data, pair_in(backup, database), scratch);
  if (::testing::Test::HasFatalFailure() || !(stamp_of(database) == left)) return false;
  const auto expected = rows_of_a_copy(database, scratch);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "lit-0|changed by another program"), expected.end());
  expect_served_as_plain_sqlite(home, expected);
  return true;
}

TEST(RestoreRoads, AScriptedRestoreWithinOneSecondOnACoarseClock) {
  if (const auto why = test::cannot_mount_an_image(test::ImageFileSystem::Ext4SmallInodes)) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD(*why);
  }
  test::CoarseClockExt4Image disk;
  if (const auto failed = disk.set_up()) FAIL() << "the disk image cannot be set up: " << *failed;
  // A loaded machine may take the restore past the second now and then: tried again, a
  // bounded number of times.
  constexpr int kTries = 10;
  for (int tried = 1; tried <= kTries; ++tried) {
    if (restored_within_the_second(disk.mount_point() / ("try-" + std::to_string(tried)))) return;
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  FAIL() << "in " << kTries << " tries the restore never fell within the second of the program's last write, so "
         << "the road was not walked";
}

}  // namespace
}  // namespace tarvend::test::journal_guard
