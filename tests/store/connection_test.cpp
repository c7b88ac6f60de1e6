// The database file is the whole database whenever no command runs: every command
// opens its own connection and closes it before it replies, under the rollback
// journal. What another process does to the file while the program idles (a restore,
// a schema change) is what the next command sees.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fault_point.hpp"
#include "engine_fixtures.hpp"
#include "invoke_driver.hpp"
#include "records_fixture.hpp"
#include "store/journal_owner.hpp"
#include "test_connections.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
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

json literature(const std::string& id) { return test::records::sample_record("literatures", id); }

void save_literatures(test::InvokeDriver& program, int from, int to) {
  for (int i = from; i < to; ++i) {
    program.ok("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-" + std::to_string(i))}});
  }
}

std::int64_t literatures_answered(test::InvokeDriver& program) {
  return program.ok("db_count_records", {{"tableName", "literatures"}}).get<std::int64_t>();
}

// Integrity and foreign keys of the file, checked the way a user's tool would.
void expect_sound(const fs::path& database) {
  auto db = open_file(database);
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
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
// so the log stays behind as a killed process leaves it. (The test's own process must
// not hold the file: any descriptor it closed on the file would drop SQLite's locks.)
class WriteAheadLeftover : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      test::InvokeDriver first(home_.path());
      save_literatures(first, 0, 2);
      EXPECT_EQ(first.finish(), 0);
    }
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      close(ready[0]);
      close(release[1]);
      auto db = sqlite::Connection::open(database_.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
      const std::string insert =
          "INSERT INTO literatures (id, title, reading_status, created_at, updated_at) VALUES ";
      const bool made = db && db->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;") &&
                        db->exec(insert + "('lit-wal-1', 'In the log', 'unread', 't', 't')") &&
                        db->exec(insert + "('lit-wal-2', 'In the log too', 'unread', 't', 't')");
      const char state = made ? 'y' : 'n';
      (void)!write(ready[1], &state, 1);
      char ignored = 0;
      (void)!read(release[0], &ignored, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'y');
  }

  void TearDown() override { let_go(); }

  // Lets the holder end as a killed process would, its log left behind.
  void let_go() {
    if (holder_ <= 0) return;
    close(release_);
    int status = 0;
    waitpid(holder_, &status, 0);
    holder_ = -1;
  }

  test::TempDir home_;
  fs::path database_ = test::database_in_home(home_.path());
  pid_t holder_ = -1;
  int release_ = -1;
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

TEST_F(WriteAheadLeftover, WhileAnotherProcessHoldsItTheStartFailsAndChangesNothing) {
  const auto digest_of = [](const fs::path& path) { return std::hash<std::string>{}(file_contents(path)); };
  const auto before = digest_of(database_);
  const auto log_before = digest_of(database_.string() + "-wal");
  test::InvokeDriver program(home_.path());
  EXPECT_NE(program.finish(), 0);
  EXPECT_NE(program.result().err.find("Tarvend SQLite initialization failed: code=DB_INITIALIZATION_FAILED "
                                      "stage=pragma version=61 table=none retryable=false database_path="),
            std::string::npos)
      << program.result().err;
  EXPECT_EQ(digest_of(database_), before);
  EXPECT_EQ(digest_of(database_.string() + "-wal"), log_before);
  let_go();
  auto db = open_file(database_);
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(count(db, "SELECT count(*) FROM literatures"), 4);
}

// --- A journal left by a write killed mid-commit, and a backup renamed over its file.

namespace journal_owner = store::journal_owner;

fs::path journal_of(const fs::path& database) { return database.string() + "-journal"; }

// The journals set aside beside the database.
std::vector<fs::path> set_aside_journals(const fs::path& database) {
  const std::string prefix = journal_of(database).filename().string() + std::string(journal_owner::kSetAsideMarker);
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(database.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

std::vector<std::string> literature_rows(const fs::path& database) {
  auto db = open_file(database);
  return rows(db, "SELECT id, title FROM literatures ORDER BY id");
}

void retitle_literatures(test::InvokeDriver& program, int from, int to, const std::string& title) {
  for (int i = from; i < to; ++i) {
    json record = literature("lit-" + std::to_string(i));
    record["title"] = title;
    program.ok("db_save_record", {{"tableName", "literatures"}, {"record", record}});
  }
}

// A save of the program that ends between writing the file's pages and flushing them:
// the file half-written, its journal beside it.
void kill_program_mid_commit(const fs::path& home) {
  test::InvokeDriver dying(home, {{"TARVEND_FAULT_POINTS", std::string(journal_owner::kFaultDatabaseSync) + "=exit"}});
  EXPECT_TRUE(dying.call("db_save_record", {{"tableName", "literatures"}, {"record", literature("lit-killed")}})
                  .is_null());
  EXPECT_EQ(dying.finish(), fault::kDefaultExitStatus);
}

// Another program on plain SQLite (its default file layer) that ends inside a
// transaction after its cache spilled into the file.
void kill_other_writer_mid_commit(const fs::path& database) {
  const int status = test::run_in_child([&] {
    sqlite3* db = nullptr;
    const bool made =
        sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db,
                     "PRAGMA cache_size = 10; BEGIN; "
                     "UPDATE literatures SET title = printf('%s, rewritten by another program %03000d', title, 0);",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    std::_Exit(made ? 0 : 1);
  });
  EXPECT_EQ(status, 0);
}

enum class Crash { Program, OtherWriter };
enum class Opener { StartUp, RunningProgram };
enum class After { Nothing, BackupRenamedOver, FolderCopiedElsewhere };

struct CrashCase {
  const char* name;
  Crash crash;
  Opener opener;
  After after;
  bool identity_known = true;  // false: a database from before the program kept its file's identity
};

// Twenty rows are backed up; then every title is rewritten and twenty rows are added;
// then a write is killed mid-commit. Opened again (by a new start, or by the next
// command of a program that ran all along), a backup renamed over the file is served
// whole and the journal kept aside; otherwise the killed write is rolled back, also in a
// copy of the whole folder (the file, its journal and the identity record together).
TEST(JournalOfAReplacedFile, IsNeverPlayedIntoTheRestoredFileWhileACrashOfTheFileItselfIsRolledBack) {
  const CrashCase cases[] = {
      {"program killed, restored, start-up", Crash::Program, Opener::StartUp, After::BackupRenamedOver},
      {"program killed, restored, running program", Crash::Program, Opener::RunningProgram, After::BackupRenamedOver},
      {"other writer killed, restored, start-up", Crash::OtherWriter, Opener::StartUp, After::BackupRenamedOver},
      {"other writer killed, restored, running program", Crash::OtherWriter, Opener::RunningProgram,
       After::BackupRenamedOver},
      {"program killed, start-up", Crash::Program, Opener::StartUp, After::Nothing},
      {"program killed, running program", Crash::Program, Opener::RunningProgram, After::Nothing},
      {"other writer killed, start-up", Crash::OtherWriter, Opener::StartUp, After::Nothing},
      {"other writer killed, running program", Crash::OtherWriter, Opener::RunningProgram, After::Nothing},
      {"other writer killed, identity never kept, start-up", Crash::OtherWriter, Opener::StartUp, After::Nothing,
       false},
      {"program killed, folder copied, start-up there", Crash::Program, Opener::StartUp, After::FolderCopiedElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    test::TempDir elsewhere;
    const auto database = test::database_in_home(home.path());
    const fs::path backup = home.path() / "backup.sqlite3";
    auto program = std::make_unique<test::InvokeDriver>(home.path());
    save_literatures(*program, 0, 20);
    fs::copy_file(database, backup);
    const auto backup_rows = literature_rows(database);
    retitle_literatures(*program, 0, 20, "Written after the backup");
    save_literatures(*program, 20, 40);
    const auto rows_before_crash = literature_rows(database);
    if (c.opener == Opener::StartUp) {
      EXPECT_EQ(program->finish(), 0);
      program.reset();
    }
    if (!c.identity_known) {
      ASSERT_TRUE(fs::remove(database.string() + std::string(journal_owner::kIdentitySuffix)));
    }

    const std::string file_before_crash = file_contents(database);
    if (c.crash == Crash::Program) {
      kill_program_mid_commit(home.path());
    } else {
      kill_other_writer_mid_commit(database);
    }
    const std::string journal = file_contents(journal_of(database));
    ASSERT_FALSE(journal.empty());
    ASSERT_NE(journal[0], '\0');  // hot: SQLite would play it
    ASSERT_NE(file_contents(database), file_before_crash);
    fs::path opened = database;
    if (c.after == After::BackupRenamedOver) fs::rename(backup, database);
    if (c.after == After::FolderCopiedElsewhere) {
      opened = test::database_in_home(elsewhere.path());
      fs::copy(database.parent_path(), opened.parent_path(), fs::copy_options::recursive);
    }

    const bool restored = c.after == After::BackupRenamedOver;
    if (!program) program = std::make_unique<test::InvokeDriver>(opened == database ? home.path() : elsewhere.path());
    EXPECT_EQ(literatures_answered(*program), restored ? 20 : 40);
    EXPECT_EQ(program->finish(), 0);
    EXPECT_EQ(literature_rows(opened), restored ? backup_rows : rows_before_crash);
    expect_sound(opened);
    EXPECT_FALSE(fs::exists(journal_of(opened)));
    const auto aside = set_aside_journals(opened);
    const std::string& diagnostics = program->result().err;
    if (restored) {
      EXPECT_EQ(aside.size(), 1u);
      if (aside.size() != 1) continue;
      EXPECT_EQ(file_contents(aside[0]), journal);
      const std::string line = std::string(journal_owner::kSetAsidePrefix) + journal_of(database).string() +
                               std::string(journal_owner::kSetAsideAs) + aside[0].string() +
                               std::string(journal_owner::kSetAsideReason) + database.string() + "\n";
      EXPECT_NE(diagnostics.find(line), std::string::npos) << diagnostics;
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(diagnostics.find(journal_owner::kSetAsidePrefix), std::string::npos) << diagnostics;
    }
  }
}

// A journal whose header was never written is not hot, so SQLite leaves it beside the
// file for good; and a temporary of the identity record outlives a process killed
// while writing it. The next start removes both.
TEST(JournalOfAReplacedFile, LeftoversOfAnEndedProcessAreGoneAfterARestart) {
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) std::_Exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  struct Leftover {
    const char* name;
    std::string suffix;
    std::string bytes;
  };
  const Leftover leftovers[] = {
      {"empty journal", "-journal", ""},
      {"journal with a zero header", "-journal", std::string(512, '\0')},
      {"identity temporary", std::string(journal_owner::kIdentitySuffix) + "." + std::to_string(ended) + ".tmp",
       "1 2\n"},
  };
  for (const auto& leftover : leftovers) {
    SCOPED_TRACE(leftover.name);
    test::TempDir home;
    const auto database = test::database_in_home(home.path());
    {
      test::InvokeDriver first(home.path());
      save_literatures(first, 0, 3);
      EXPECT_EQ(first.finish(), 0);
    }
    const fs::path left = database.string() + leftover.suffix;
    std::ofstream(left, std::ios::binary) << leftover.bytes;
    ASSERT_TRUE(fs::exists(left));

    test::InvokeDriver program(home.path());
    EXPECT_EQ(literatures_answered(program), 3);
    EXPECT_EQ(program.finish(), 0);
    EXPECT_FALSE(fs::exists(left));
    expect_sound(database);
  }
}

}  // namespace
