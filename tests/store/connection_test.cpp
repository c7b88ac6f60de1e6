// The database file is the whole database whenever no command runs: every command
// opens its own connection and closes it before it replies, under the rollback
// journal. What another process does to the file while the program idles (a restore,
// a schema change) is what the next command sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_point.hpp"
#include "common/user_folders.hpp"
#include "engine_fixtures.hpp"
#include "invoke_driver.hpp"
#include "guard/journal_fixtures.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"
#include "test_connections.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
using namespace tarvend::test::journal_guard;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every path that one of `pid`'s open descriptors names.
std::vector<std::string> open_files_of(pid_t pid) {
  std::vector<std::string> out;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec) out.push_back(target.string());
  }
  return out;
}

bool holds_database(pid_t pid, const fs::path& database) {
  for (const auto& file : open_files_of(pid)) {
    if (file.starts_with(database.string())) return true;
  }
  return false;
}

TEST(DatabaseConnections, NothingOfTheFileIsHeldOpenWhileTheProgramIdles) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  test::InvokeDriver program(home.path());
  save_literatures(program, 0, 3);
  EXPECT_EQ(literatures_answered(program), 3);
  EXPECT_FALSE(holds_database(program.pid(), database));
  EXPECT_FALSE(fs::exists(database.string() + "-wal"));
  EXPECT_FALSE(fs::exists(database.string() + "-journal"));
  EXPECT_EQ(program.finish(), 0);
  expect_sound(database);
}

// Each command opens its data folder as it stands, and the start too: on a data home
// that stands, no folder is made again, nor tried in the folders above it (on a home on
// a network file system each try is a round trip).
TEST(DatabaseConnections, AStartAndItsCommandsOnADataFolderThatStandsMakeNoFolder) {
  test::TempDir home;
  {
    test::InvokeDriver first(home.path());
    save_literatures(first, 0, 1);
    EXPECT_EQ(first.finish(), 0);
  }
  test::InvokeDriver program(home.path(),
                             {{"TARVEND_FAULT_POINTS", std::string(user_folders::kFaultMakeFolder) + "@1+=fail"}});
  save_literatures(program, 1, 3);
  EXPECT_EQ(literatures_answered(program), 3);
  EXPECT_EQ(program.finish(), 0) << program.result().err;
}

// Only the start makes the data folder and the file. Between two commands the data
// folder is removed or renamed, or the file alone removed: the next command, a save or
// a read, is refused by name, makes nothing where they were, and the renamed folder
// keeps every row; put back, it is what the program serves.
TEST(DatabaseConnections, ACommandWhoseDataFolderOrFileWentIsRefusedByNameAndMakesNothing) {
  enum class Taken { FolderRemoved, FolderRenamed, FileRemoved };
  struct Row {
    const char* name;
    Taken taken;
  };
  for (const Row& row : {Row{"the data folder removed", Taken::FolderRemoved},
                         Row{"the data folder renamed", Taken::FolderRenamed},
                         Row{"the file alone removed", Taken::FileRemoved}}) {
    SCOPED_TRACE(row.name);
    test::TempDir home;
    const auto database = test::database_in_home(home.path());
    const fs::path folder = database.parent_path();
    const fs::path moved = home.path() / "moved";
    test::InvokeDriver program(home.path());
    save_literatures(program, 0, 3);
    switch (row.taken) {
      case Taken::FolderRemoved:
        fs::remove_all(folder);
        break;
      case Taken::FolderRenamed:
        fs::rename(folder, moved);
        break;
      case Taken::FileRemoved:
        fs::remove(database);
        break;
    }
    const auto left = test::entries_under(home.path());

    const std::string refusal = refused_as_gone(database);
    EXPECT_EQ(program.err_text("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-3")}}),
              refusal);
    EXPECT_EQ(program.err_text("db_count_records", {{"tableName", "literatures"}}), refusal);
    EXPECT_EQ(test::entries_under(home.path()), left);

    if (row.taken == Taken::FolderRenamed) {
      {
        auto kept = open_file(moved / database.filename());
        EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM literatures"), 3);
      }
      fs::rename(moved, folder);
      EXPECT_EQ(literatures_answered(program), 3);
    }
    EXPECT_EQ(program.finish(), 0) << program.result().err;
  }
}

// A backup of three rows put back while the program runs and idles, as a restore or a
// sync tool does it: renamed over the file, or copied over it in place.
TEST(DatabaseConnections, AFileRestoredWhileTheProgramIdlesIsWhatItAnswersAndStaysSound) {
  for (const bool by_rename : {true, false}) {
    SCOPED_TRACE(by_rename ? "renamed over" : "copied in place");
    test::TempDir home;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = home.path() / "backup.sqlite3";
    test::InvokeDriver program(home.path());
    save_literatures(program, 0, 3);
    {
      auto source = open_file(database);
      exec(source, "VACUUM INTO '" + backup.string() + "'");
    }
    save_literatures(program, 3, 200);
    EXPECT_EQ(literatures_answered(program), 200);

    if (by_rename) {
      fs::rename(backup, database);
    } else {
      fs::copy_file(backup, database, fs::copy_options::overwrite_existing);
    }
    EXPECT_EQ(literatures_answered(program), 3);
    EXPECT_EQ(program.ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-2"}})["id"], "lit-2");
    EXPECT_TRUE(program.ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-3"}}).is_null());
    save_literatures(program, 3, 10);
    EXPECT_EQ(literatures_answered(program), 10);
    EXPECT_EQ(program.finish(), 0);
    expect_sound(database);
  }
}

// Another process drops a column and adds it again (it then stands last) between two
// commands: the next read answers every value under its own name.
TEST(DatabaseConnections, ATableChangedByAnotherProcessIsReadUnderItsNewShape) {
  test::TempDir home;
  const auto database = test::database_in_home(home.path());
  test::InvokeDriver program(home.path());
  json record = literature("lit-1");
  record["doi"] = "10.1000/doi";
  record["url"] = "https://example.org/paper";
  record["venue"] = "Journal";
  program.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}});
  const json before = program.ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-1"}});
  EXPECT_EQ(before["doi"], "10.1000/doi");
  {
    auto other = open_file(database);
    exec(other, "ALTER TABLE literatures DROP COLUMN venue; ALTER TABLE literatures ADD COLUMN venue TEXT;");
  }
  for (const char* read : {"first", "second"}) {
    SCOPED_TRACE(read);
    const json after = program.ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-1"}});
    EXPECT_EQ(after["doi"], "10.1000/doi");
    EXPECT_EQ(after["url"], "https://example.org/paper");
    EXPECT_EQ(after["title"], before["title"]);
    EXPECT_EQ(after["reading_status"], "unread");
    EXPECT_TRUE(after["venue"].is_null());
    const json listed = program.ok("db_list_records", {{"tableName", "literatures"}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["doi"], "10.1000/doi");
    EXPECT_EQ(listed[0]["url"], "https://example.org/paper");
  }
  EXPECT_EQ(program.finish(), 0);
}

// A file left in write-ahead logging with commits still in its log, by an earlier
// build's process: a child that switches the file to the log, commits two rows with
// no checkpoint, and holds the file until it is let go; it then ends without closing,
// so the log stays behind as a killed process leaves it.
class WriteAheadLeftover : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      test::InvokeDriver first(home_.path());
      save_literatures(first, 0, 2);
      EXPECT_EQ(first.finish(), 0);
    }
    // The child's connection, kept open in its copy of this frame until it ends.
    std::optional<sqlite::Connection> held;
    const auto write_in_the_log = [&] {
      auto db = sqlite::Connection::open(database_.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
      const std::string insert =
          "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) VALUES ";
      const bool made = db && db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;") &&
                        db->exec(insert + "('lit-wal-1', 'In the log', 'unread', 't', 't')") &&
                        db->exec(insert + "('lit-wal-2', 'In the log too', 'unread', 't', 't')");
      if (made) held = std::move(*db);
      return made;
    };
    holder_.emplace(write_in_the_log);
    ASSERT_TRUE(holder_->ready());
  }

  void TearDown() override { let_go(); }

  // Lets the holder end as a killed process would, its log left behind.
  void let_go() {
    if (holder_) holder_->let_go();
  }

  test::TempDir home_;
  fs::path database_ = test::database_in_home(home_.path());
  std::optional<FileHolder> holder_;
};

TEST_F(WriteAheadLeftover, StartsWithEveryCommittedRowAndIsTurnedBackToTheRollbackJournal) {
  let_go();
  ASSERT_GT(fs::file_size(database_.string() + "-wal"), 0u);

  test::InvokeDriver program(home_.path());
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-wal-2"}})["title"],
            "In the log too");
  EXPECT_FALSE(fs::exists(database_.string() + "-wal"));
  EXPECT_FALSE(holds_database(program.pid(), database_));
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(fs::exists(database_.string() + "-wal"));
  EXPECT_FALSE(fs::exists(database_.string() + "-shm"));
  expect_sound(database_);
}

// The holder keeps the file shared in write-ahead logging, so the start cannot turn it
// back (SQLite takes it exclusively for that without waiting); the holder lets go a
// while after the start has begun. The start waits for it and serves every row.
TEST_F(WriteAheadLeftover, WhileAnotherProcessHoldsItForAMomentTheStartWaitsForIt) {
  test::TempDir control;
  const fs::path waits = control.path() / "waits";
  test::InvokeDriver program(home_.path(), {{"TARVEND_FAULT_POINTS", fail_with_path(store::kFaultStartWaits, waits)}});
  // The start has met the held file and waits for it.
  ASSERT_TRUE(eventually([&] { return fs::exists(waits); })) << program.err_so_far();
  let_go();
  EXPECT_EQ(literatures_answered(program), 4);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(fs::exists(database_.string() + "-wal"));
  expect_sound(database_);
}

// The holder keeps the file past the start's busy time (made short here): the start is
// refused, naming the file as in use, and leaves the file and its log as they were.
TEST_F(WriteAheadLeftover, WhileAnotherProcessHoldsItPastTheBusyTimeTheStartIsRefusedAndChangesNothing) {
  const auto digest_of = [](const fs::path& path) { return std::hash<std::string>{}(file_contents(path)); };
  const auto before = digest_of(database_);
  const auto log_before = digest_of(database_.string() + "-wal");
  test::InvokeDriver program(home_.path(), {{"TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", "300"}});
  EXPECT_NE(program.finish(), 0);
  EXPECT_NE(program.result().err.find("Tarvend SQLite initialization failed: code=DB_INITIALIZATION_FAILED "
                                      "stage=pragma version=61 table=none retryable=false database_path=" +
                                      database_.string() + " message=database is locked: " +
                                      std::string(guard::kDatabaseRefusalPrefix) + database_.string() +
                                      std::string(store::kInUseByAnotherProgram) + "\n"),
            std::string::npos)
      << program.result().err;
  EXPECT_EQ(digest_of(database_), before);
  EXPECT_EQ(digest_of(database_.string() + "-wal"), log_before);
  let_go();
  auto db = open_file(database_);
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(count(db, "SELECT count(*) FROM literatures"), 4);
}

}  // namespace
