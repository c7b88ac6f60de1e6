// The identity record follows the file the program serves, so that nothing the program
// answered, nor any commit SQLite would keep, is ever set aside; and what is set aside
// is a whole database, a copy of the file with its journal or log.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "journal_fixtures.hpp"

namespace tarvend::test::journal_guard {
namespace {

const std::string kPeerRow =
    "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) "
    "VALUES ('lit-peer', 'Written by another program', 'unread', 't', 't');";

// A plain SQLite connection in a child process, `open_flags` as sqlite3_open_v2 takes
// them, that runs `sql` and holds the file until let go; then it ends as a killed
// process would (`closes` false: whatever it wrote stays beside the file) or closes
// its connection first.
class PlainPeer {
 public:
  PlainPeer(const fs::path& database, int open_flags, const std::string& sql, bool closes)
      : holder_(
            [&] {
              const bool opened = sqlite3_open_v2(database.c_str(), &db_, open_flags, nullptr) == SQLITE_OK &&
                                  sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
              return opened;
            },
            [this, closes] {
              if (closes) sqlite3_close_v2(db_);
            }) {}
  bool ready() const { return holder_.ready(); }
  void let_go() { holder_.let_go(); }

 private:
  sqlite3* db_ = nullptr;
  FileHolder holder_;
};

// The bytes of `database` once plain SQLite has opened it, with whatever lies beside it,
// and closed it: its journal played or its log folded, as SQLite alone would.
std::string as_plain_sqlite_serves(const fs::path& database) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  (void)sqlite3_exec(db, "PRAGMA schema_version;", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  return file_contents(database);
}

// A copy of `database` and its `suffix` neighbour in `folder`, as plain SQLite would
// serve them: what it would have served had the program not been there.
std::string plain_result_of_pair(const fs::path& database, const std::string& suffix, const fs::path& folder) {
  const fs::path copy = folder / "pair";
  fs::copy_file(database, copy);
  fs::copy_file(database.string() + suffix, copy.string() + suffix);
  return as_plain_sqlite_serves(copy);
}

}  // namespace

// The program runs; a backup is renamed over its file while it idles. Another program
// opens the backup in write-ahead logging, commits a row there and stays; the program
// then answers two saves, which go into that log. However the other program ends, the
// log holds the program's answered saves: it is the file's own, and every row is
// served, nothing set aside.
TEST(IdentityRecord, FollowsTheFileTheProgramServes) {
  enum class Road { PeerKilled, BothGoneThenNewStart, ReaderClosesLast, EmptyLogBeside };
  struct Case {
    const char* name;
    Road road;
  };
  const Case cases[] = {
      {"the other program is killed", Road::PeerKilled},
      {"a new start after both are gone", Road::BothGoneThenNewStart},
      {"a read-only connection closes last, nothing killed", Road::ReaderClosesLast},
      {"an empty log beside the backup, the program reads, then another program's log", Road::EmptyLogBeside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir backups;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = backups.path() / "backup";
    auto program = std::make_unique<test::InvokeDriver>(home.path());
    save_literatures(*program, 0, 4);
    fs::copy_file(database, backup);
    save_literatures(*program, 4, 6);
    fs::rename(backup, database);

    if (c.road == Road::EmptyLogBeside) {
      std::ofstream(wal_of(database), std::ios::binary).flush();
      EXPECT_EQ(literatures_answered(*program), 4);
      PlainPeer peer(database, SQLITE_OPEN_READWRITE, "PRAGMA journal_mode = WAL; " + kPeerRow, false);
      ASSERT_TRUE(peer.ready());
      peer.let_go();
      ASSERT_GT(fs::file_size(wal_of(database)), 0u);
      EXPECT_EQ(literatures_answered(*program), 5);
    } else {
      PlainPeer peer(database, SQLITE_OPEN_READWRITE, "PRAGMA journal_mode = WAL; " + kPeerRow,
                     c.road == Road::ReaderClosesLast);
      ASSERT_TRUE(peer.ready());
      save_literatures(*program, 100, 102);
      ASSERT_GT(fs::file_size(wal_of(database)), 0u);
      switch (c.road) {
        case Road::PeerKilled:
          peer.let_go();
          break;
        case Road::BothGoneThenNewStart:
          // The peer first: it holds a copy of the program's input, whose end the
          // program waits for.
          peer.let_go();
          EXPECT_EQ(program->finish(), 0);
          program = std::make_unique<test::InvokeDriver>(home.path());
          break;
        case Road::ReaderClosesLast: {
          PlainPeer reader(database, SQLITE_OPEN_READONLY, "SELECT count(*) FROM literatures;", true);
          ASSERT_TRUE(reader.ready());
          peer.let_go();
          reader.let_go();
          ASSERT_GT(fs::file_size(wal_of(database)), 0u) << "the log was folded: nothing is left to judge";
          break;
        }
        case Road::EmptyLogBeside:
          break;
      }
      EXPECT_EQ(literatures_answered(*program), 7);
    }
    EXPECT_EQ(program->finish(), 0);
    EXPECT_EQ(program->result().err.find("Tarvend set aside"), std::string::npos) << program->result().err;
    // The next start turns the file back to the rollback journal, its log folded.
    test::InvokeDriver next(home.path());
    EXPECT_EQ(literatures_answered(next), c.road == Road::EmptyLogBeside ? 5 : 7);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_TRUE(set_aside_folders(database).empty());
    const auto served = plain_rows(database);
    EXPECT_NE(std::find(served.begin(), served.end(), "lit-peer|Written by another program"), served.end());
    expect_sound(database);
  }
}

// A journal or a log of another file is set aside in a folder with a copy of the file as
// it stood: opened by plain SQLite, the folder's database is what SQLite alone would
// have served then, however much the program saves afterwards. Where the copy cannot be
// made, nothing is set aside or played: the start is refused, naming the cause.
TEST(SetAside, KeepsAWholeDatabaseThatPlainSqliteOpens) {
  for (const bool log : {true, false}) {
    SCOPED_TRACE(log ? "a log" : "a journal");
    test::TempDir home;
    test::TempDir backups;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = backups.path() / "backup";
    save_with_backup(home.path(), backup, 4, 10);
    const std::string suffix = log ? std::string(guard::kWalSuffix) : std::string(guard::kJournalSuffix);
    if (log) {
      kill_log_writer(database, kLaterStatesLog);
    } else {
      kill_program_mid_commit(home.path());
    }
    const fs::path entry = database.string() + suffix;
    fs::rename(backup, database);
    const std::string restored = file_contents(database);
    const std::string left = file_contents(entry);
    const std::string plain_result = plain_result_of_pair(database, suffix, backups.path());

    const auto refused = test::run_invoke(
        home.path(), "", {{"TARVEND_FAULT_POINTS", std::string(guard::kFaultSetAsideCopy) + "=fail"}});
    EXPECT_NE(refused.status, 0);
    const std::string named = std::string(log ? guard::kWalRefusalPrefix : guard::kJournalRefusalPrefix) +
                              entry.string() + std::string(guard::kJournalCannotBeSetAside) +
                              std::strerror(ENOSPC);
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    EXPECT_TRUE(file_contents(entry) == left) << "the journal or log changed";
    EXPECT_TRUE(file_contents(database) == restored) << "the backup changed";
    for (const auto& found : fs::directory_iterator(database.parent_path())) {
      EXPECT_EQ(found.path().filename().string().find(guard::kSetAsideMarker), std::string::npos)
          << found.path();
    }

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 4);
    save_literatures(program, 100, 130);
    EXPECT_EQ(literatures_answered(program), 34);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_TRUE(nothing_left_in_place(entry));
    const auto folders = set_aside_folders(database);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(program.result().err.find(set_aside_line(entry, folders[0], database)), std::string::npos)
        << program.result().err;
    EXPECT_TRUE(file_contents(folders[0] / entry.filename()) == left);
    EXPECT_TRUE(as_plain_sqlite_serves(set_aside_database(folders[0])) == plain_result)
        << "the folder's database is not what plain SQLite would have served";
    EXPECT_EQ(plain_rows(database).size(), 34u);
    expect_sound(database);
  }
}

// On a file system whose rename takes no flag (a FUSE file system such as bindfs
// answers EINVAL; a kernel or a sandbox without the call, ENOSYS), the set-aside makes
// its folder under its name and links its copies into it, the journal or the log first,
// while the filled folder and the journal or the log stay where they are; then the copy
// of the file. The journal or the log is set aside whole all the same: one folder, its
// files of one name, that plain SQLite opens to what it would have served, and nothing
// of the filled folder left, also where the file system keeps a removed file that is
// still open under a hidden name (as a FUSE file system does) and so would keep the
// filled folder.
TEST(SetAside, WhereTheRenameTakesNoFlagTheFolderIsMadeAndFilledByLinks) {
  struct Case {
    const char* name;
    bool log;
    const char* refused;
    bool keeps_removed_open;
  };
  const Case cases[] = {
      {"a journal, the flag refused as invalid", false, "EINVAL", false},
      {"a log, the flag refused as invalid", true, "EINVAL", false},
      {"a journal, no such call", false, "ENOSYS", false},
      {"a log, the flag refused, removed open files kept hidden", true, "EINVAL", true},
      {"a journal, the flag refused, removed open files kept hidden", false, "EINVAL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSetAside road(c.log);
    const auto& put = road.put;
    const std::string suffix = c.log ? std::string(guard::kWalSuffix) : std::string(guard::kJournalSuffix);
    const std::string left = file_contents(put.entry);
    const std::string plain_result = plain_result_of_pair(put.database, suffix, road.backups.path());
    std::vector<std::string> armed{std::string(guard::kFaultSetAsideRenameFlag) + "=fail:" + c.refused,
                                   fail_with_path(guard::kFaultSetAsideHoldWhileLinking, road.release)};
    if (c.keeps_removed_open) armed.push_back(std::string(guard::kFaultSetAsideKeepsRemovedOpen) + "=fail");
    test::InvokeDriver program(road.home.path(), {{"TARVEND_FAULT_POINTS", faults(armed)}});
    const int count = program.request("db_count_records", {{"tableName", "literatures"}});
    ASSERT_TRUE(holds(road.release))
        << program.err_so_far();
    // Half-way: the folder under its name holds the journal or the log alone, a second
    // name of the filled folder's copy, which stays with the copy of the file.
    auto folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u);
    std::vector<fs::path> named;
    for (const auto& found : fs::directory_iterator(folders[0])) named.push_back(found.path());
    EXPECT_EQ(named, std::vector<fs::path>{folders[0] / put.entry.filename()});
    const fs::path filled = folders[0].string() + "." + std::to_string(program.pid()) + ".tmp";
    EXPECT_TRUE(fs::exists(filled / put.database.filename()));
    EXPECT_EQ(fs::hard_link_count(folders[0] / put.entry.filename()), 2u);
    EXPECT_TRUE(file_contents(put.entry) == left) << "the journal or log left its place before its folder was whole";
    std::ofstream(road.release).flush();

    EXPECT_EQ(program.ok(count), 4);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_TRUE(nothing_left_in_place(put.entry));
    folders = set_aside_folders(put.database);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(program.result().err.find(set_aside_line(put.entry, folders[0], put.database)), std::string::npos)
        << program.result().err;
    EXPECT_FALSE(fs::exists(filled));
    EXPECT_EQ(fs::status(folders[0]).permissions(), fs::perms::owner_all);
    std::size_t files = 0;
    for (const auto& found : fs::directory_iterator(folders[0])) {
      ++files;
      EXPECT_EQ(fs::hard_link_count(found.path()), 1u) << found.path();
    }
    EXPECT_EQ(files, 2u);
    EXPECT_TRUE(file_contents(folders[0] / put.entry.filename()) == left);
    EXPECT_TRUE(as_plain_sqlite_serves(set_aside_database(folders[0])) == plain_result)
        << "the folder's database is not what plain SQLite would have served";
    expect_sound(put.database);
  }
}

// Where the rename takes no flag and the file system makes no links either, or the
// folder the files were filled in cannot be removed once they are linked out of it, no
// road can name the folder: the start is refused naming the step and what the user can
// do, and nothing is moved or left. Done as it says (the journal, or the log with its
// shared-memory file, moved away), the next start serves the backup. A link refused
// for another cause (no room) is named as any other failure of the set-aside, and the
// next start, the cause gone, sets the journal aside.
TEST(SetAside, WhereNoRoadCanNameTheFolderTheRefusalSaysWhatToDo) {
  enum class Step { Link, FilledFolderRemoval };
  struct Case {
    const char* name;
    bool log;
    Step step;
    int error;
    bool no_road;
  };
  const Case cases[] = {
      {"a journal, no links", false, Step::Link, EPERM, true},
      {"a log, no links", true, Step::Link, EPERM, true},
      {"a journal, no room for a link", false, Step::Link, ENOSPC, false},
      {"a log, its filled folder not removable", true, Step::FilledFolderRemoval, ENOTEMPTY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir backups;
    const auto put = backup_beside_other_files_neighbour(home.path(), backups.path(), c.log);
    const std::string left = file_contents(put.entry);
    const std::string restored = file_contents(put.database);
    const bool link = c.step == Step::Link;
    const std::string failed = link ? std::string(guard::kFaultSetAsideLink) + "=fail:" + strerrorname_np(c.error)
                                    : std::string(guard::kFaultSetAsideFilledFolderRemoval) + "=fail";
    const auto refused = test::run_invoke(
        home.path(), "",
        {{"TARVEND_FAULT_POINTS", faults({std::string(guard::kFaultSetAsideRenameFlag) + "=fail", failed})}});
    EXPECT_NE(refused.status, 0);
    const std::string cannot = std::string(c.log ? guard::kWalRefusalPrefix : guard::kJournalRefusalPrefix) +
                               put.entry.string() + std::string(guard::kJournalCannotBeSetAside);
    const std::string named =
        c.no_road ? cannot + std::string(guard::kSetAsideCannotBeNamed) + std::strerror(EINVAL) +
                        std::string(link ? guard::kSetAsideMakesNoLink : guard::kSetAsideFilledFolderStays) +
                        std::strerror(c.error) +
                        std::string(c.log ? guard::kSetAsideMoveLogAway : guard::kSetAsideMoveJournalAway)
                  : cannot + std::strerror(c.error);
    EXPECT_NE(refused.err.find(named + "\n"), std::string::npos) << refused.err;
    EXPECT_TRUE(file_contents(put.entry) == left) << "the journal or log changed";
    EXPECT_TRUE(file_contents(put.database) == restored) << "the backup changed";
    for (const auto& found : fs::directory_iterator(put.database.parent_path())) {
      EXPECT_EQ(found.path().filename().string().find(guard::kSetAsideMarker), std::string::npos) << found.path();
    }

    if (c.no_road) {
      for (const fs::path& moved : {put.entry, shm_of(put.database)}) {
        if (fs::exists(moved)) fs::rename(moved, backups.path() / moved.filename());
      }
    }
    test::InvokeDriver next(home.path());
    EXPECT_EQ(literatures_answered(next), 4);
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(set_aside_folders(put.database).size(), c.no_road ? 0u : 1u);
    expect_sound(put.database);
  }
}

}  // namespace tarvend::test::journal_guard
