// Start-up through tarvend-invoke: the database is built or refused before any
// command is served, with the standard-error lines the program prints.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "engine_fixtures.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;

namespace {

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the headless program on `data_home` with `input` as its request lines.
Run invoke(const std::filesystem::path& data_home, const std::string& input) {
  const auto in = data_home / "in.txt";
  const auto out = data_home / "out.txt";
  const auto err = data_home / "err.txt";
  std::ofstream(in) << input;
  const std::string command = "XDG_DATA_HOME='" + data_home.string() + "' '" TARVEND_INVOKE_PATH "' < '" +
                              in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
  const int raw = std::system(command.c_str());
  Run run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = file_bytes(out);
  run.err = file_bytes(err);
  return run;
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
                            R"(/EBWebView","appDataPath":")" + dir + "\"}}\n";

  const auto first = invoke(home.path(), request);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, reply);
  EXPECT_NE(first.err.find("SQLite database path: " + file.string() + "\n"), std::string::npos) << first.err;
  {
    auto db = open_file(file);
    EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
  }

  const auto before = file_bytes(file);
  const auto second = invoke(home.path(), request);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, reply);
  EXPECT_EQ(file_bytes(file), before);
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
    const auto before = file_bytes(file);
    const auto run = invoke(home.path(), R"({"id":1,"cmd":"app_health","args":{}})" "\n");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    const std::string failure = c.error + " database_path=" + file.string();
    EXPECT_NE(run.err.find("SQLite database path: " + file.string() + "\nTarvend SQLite initialization failed: " +
                           failure + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("error encountered during setup hook: " + failure), std::string::npos) << run.err;
    EXPECT_EQ(file_bytes(file), before);
  }
}
