// Start-up through tarvend-invoke: the database is built or refused before any
// command is served, with the standard-error lines the program prints.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine_fixtures.hpp"
#include "store/guard/guard.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;

namespace {

// The line the provisioning runtime sends when input ends and the program exits.
constexpr const char* kShutdownEventLine =
    R"({"event":"provisioning-runtime-state-changed","payload":{"revision":3,"generation":1,"kind":"shutdown-stopped"}})"
    "\n";

// Runs the headless program on `data_home` with `input` as its request lines.
test::ProgramRun invoke(const std::filesystem::path& data_home, const std::string& input) {
  return test::run_invoke(data_home, input);
}

std::filesystem::path database_file(const std::filesystem::path& data_home) {
  return data_home / "local.morvik.desktop" / "morvik.sqlite3";
}

}  // namespace

TEST(Startup, AFreshDataDirectoryIsBuiltAndAnswersItsRuntimeIdentity) {
  test::TempDir home;
  const auto file = database_file(home.path());
  const auto dir = file.parent_path().string();
  const std::string request = R"({"id":1,"cmd":"db_get_runtime_identity","args":{}})" "\n";
  const std::string reply = R"({"id":1,"ok":{"source":"sqlite","databasePath":")" + file.string() +
                            R"(","databaseFileName":"morvik.sqlite3","webviewProfilePath":")" + dir +
                            R"(/EBWebView","appDataPath":")" + dir + "\"}}\n" + kShutdownEventLine;

  const auto first = invoke(home.path(), request);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, reply);
  EXPECT_NE(first.err.find("SQLite database path: " + file.string() + "\n"), std::string::npos) << first.err;
  {
    auto db = open_file(file);
    EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
  }

  const auto before = file_contents(file);
  const auto second = invoke(home.path(), request);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, reply);
  EXPECT_EQ(file_contents(file), before);
}

TEST(Startup, FilesThatAreNotAdmittedEndStartUpAndStayAsTheyWere) {
  struct Case {
    const char* name;
    const char* prepare;
    std::string error;
  };
  const std::string unsupported =
      "code=source-version-unsupported stage=v59-predecessor-version version=59 table=none retryable=false "
      "message=Only fresh databases and admitted v58 predecessors are supported; found ";
  const std::string unversioned =
      "code=source-version-unsupported stage=v59-fresh-admission version=59 table=none retryable=false "
      "message=An unversioned existing schema is not a fresh database";
  const Case cases[] = {
      {"version 1", "CREATE TABLE notes (id TEXT); PRAGMA user_version = 1;", unsupported + "1"},
      {"version 57", "CREATE TABLE notes (id TEXT); PRAGMA user_version = 57;", unsupported + "57"},
      {"version 62", "PRAGMA user_version = 62;", unsupported + "62"},
      {"unversioned table", "CREATE TABLE notes (id TEXT); INSERT INTO notes VALUES ('kept');", unversioned},
      {"unversioned view", "CREATE VIEW answer AS SELECT 42 AS value;", unversioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const auto file = database_file(home.path());
    std::filesystem::create_directories(file.parent_path());
    {
      auto db = open_file(file);
      exec(db, c.prepare);
    }
    const auto before = file_contents(file);
    const auto run = invoke(home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    const std::string failure = c.error + " database_path=" + file.string();
    EXPECT_NE(run.err.find("SQLite database path: " + file.string() + "\nTarvend SQLite initialization failed: " +
                           failure + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("error encountered during setup hook: " + failure), std::string::npos) << run.err;
    EXPECT_EQ(file_contents(file), before);
  }
}

// SQLite's open of the database file at a first start fails at its first try (its
// second, for reading only, finds no file to open): the start is refused at its open
// stage with SQLite's text, then the file and that first try's cause, no room as a full
// disk. The next start, the cause gone, builds the file.
TEST(Startup, AFailedOpenOfTheDatabaseFileNamesTheFileAndItsCause) {
  const std::pair<const char*, int> causes[] = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EMFILE", EMFILE}, {"EACCES", EACCES}};
  const std::string health = R"({"id":1,"cmd":"app_health","args":{}})" "\n";
  for (const auto& [armed, error] : causes) {
    SCOPED_TRACE(armed);
    test::TempDir home;
    const auto file = database_file(home.path());
    const auto refused = test::run_invoke(
        home.path(), health,
        {{"TARVEND_FAULT_POINTS", std::string(store::guard::kFaultDatabaseOpenBySqlite) + "=fail:" + armed}});
    EXPECT_NE(refused.status, 0);
    const std::string answer = error == ENOSPC ? "database or disk is full" : "unable to open database file";
    const std::string failure = "Tarvend SQLite initialization failed: code=DB_INITIALIZATION_FAILED stage=open "
                                "version=61 table=none retryable=false database_path=" +
                                file.string() + " message=" + answer + ": " +
                                std::string(store::guard::kDatabaseRefusalPrefix) + file.string() +
                                std::string(store::guard::kJournalRefusalCause) + std::strerror(error) + "\n";
    EXPECT_NE(refused.err.find(failure), std::string::npos) << refused.err;

    const auto started = invoke(home.path(), health);
    EXPECT_EQ(started.status, 0) << started.err;
  }
}

TEST(Startup, SeveralFirstStartsTogetherOnOneEmptyDirectoryAllStartAndKeepEveryRecord) {
  // Started together, all decide whether the file is new at the same moment; the one
  // that builds it holds the write lock and the others wait, then start on version 61.
  constexpr int kRounds = 3;
  constexpr int kStarts = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir home;
    std::vector<std::string> inputs;
    for (int start = 0; start < kStarts; ++start) {
      inputs.push_back(R"({"id":1,"cmd":"app_health","args":{}})" "\n"
                       R"({"id":2,"cmd":"db_save_record","args":{"tableName":"literatures","record":{"id":"lit-)" +
                       std::to_string(start) +
                       R"(","title":"L","reading_status":"unread","created_at":"t0","updated_at":"t0"}}})" "\n");
    }
    const auto runs = test::run_invoke_together(home.path(), inputs);
    for (const auto& run : runs) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, "{\"id\":1,\"ok\":\"Tarvend is running\"}\n{\"id\":2,\"ok\":null}\n" +
                             std::string(kShutdownEventLine))
          << run.err;
    }
    auto db = open_file(database_file(home.path()));
    EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
    EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM literatures WHERE id LIKE 'lit-%'"), kStarts);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (1, 59, 60, 61)"), 4);
  }
}
