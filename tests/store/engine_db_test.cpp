/*
 * Checks how the store's database file is created, opened and refused, and what the runtime
 * identity command answers. A TestApp starts without runtime paths; select_runtime_paths registers
 * them, and only then can a start make the file that a command's open_connection expects to find.
 * The tests replace, remove or block the folder and the file between those steps and compare the
 * error texts. One table of cases also counts journal removals that were not followed by a flush
 * of the folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixtures.hpp"
#include "guard/journal_fixtures.hpp"
#include "provisioning_runtime/ports.hpp"
#include "records_fixture.hpp"
#include "shell/commands.hpp"
#include "shell/schema_owners.hpp"
#include "store/commands.hpp"
#include "store/db.hpp"
#include "unflushed_journal_removals.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;

namespace {
// A registry of one command, so that the identity tests go through the same invoke path as a real
// call and see its error as a reply.
const std::vector<app::CommandEntry> kCommands = {
    {"db_get_runtime_identity", app::RunMode::AtOnce, &store::commands::db_get_runtime_identity},
};

// The setting belongs to a connection and not to the file, so it has to be read on the very
// connection under test.
std::int64_t foreign_keys(sqlite::Connection& db) { return count(db, "PRAGMA foreign_keys"); }

// A run that holds two aliases of its parent experiment's manuscripts, the shape the run
// file-reference clean-up removes in one commit, its manuscripts in the data folder.
void put_run_with_two_aliases(test::TestApp& t) {
  // A failed assertion leaves only this lambda, so the later saves still run and may report errors
  // that follow from the first.
  const auto save = [&](const std::string& table, const nlohmann::json& record) {
    auto saved = t.invoke(shell::command_table(), "db_save_record", {{"tableName", table}, {"record", record}});
    ASSERT_TRUE(saved) << table << ": " << saved.error().dump();
  };
  // Builds a file reference for a managed manuscript. Entries in fields replace the defaults of
  // the same name, which is how the folder's record below turns resource_kind from "file" into
  // "folder".
  const auto managed = [](const std::string& id, const std::string& owner_type, const std::string& owner,
                          const std::string& path, const nlohmann::json& fields = nlohmann::json::object()) {
    nlohmann::json record = {{"id", id},
                             {"owner_type", owner_type},
                             {"owner_id", owner},
                             {"resource_kind", "file"},
                             {"file_role", "manuscript"},
                             {"location_mode", "managed"},
                             {"manuscript_channel", "primary"},
                             {"file_type", "markdown"},
                             {"path", path},
                             {"path_identity_key", path},
                             {"title", id},
                             {"created_at", "2024-01-01T00:00:00Z"},
                             {"updated_at", "2024-01-01T00:00:00Z"}};
    record.update(fields);
    return record;
  };
  const std::filesystem::path folder = t.data_home() / "exp-a";
  std::filesystem::create_directories(folder);
  // Owners are saved before the records that name them: the experiment, then its run, then the
  // file references.
  save("experiments", test::records::experiment("exp-a", "p1"));
  save("experiment_runs", test::records::run("run-a", "exp-a", "p1"));
  // The folder's identity key ends in a slash, unlike its path; for the manuscripts the two are
  // equal.
  save("file_refs", managed("fr-folder", "experiment", "exp-a", folder.string(),
                            {{"resource_kind", "folder"}, {"file_role", "defaultFolder"},
                             {"path_identity_key", folder.string() + "/"}}));
  // Each pass writes one manuscript and saves two references to its path. For exp-a.md these are
  // fr-m1, owned by the experiment, and t1, owned by the run; the shared path makes t1 an alias.
  for (const auto& [parent_ref, alias, name] :
       {std::tuple{"fr-m1", "t1", "exp-a.md"}, std::tuple{"fr-m2", "t2", "exp-a-v2.md"}}) {
    const std::string path = (folder / name).string();
    // The temporary stream closes at the end of the statement, so the manuscript is complete on
    // disk before a reference to it is saved.
    std::ofstream(path) << name;
    save("file_refs", managed(parent_ref, "experiment", "exp-a", path));
    save("file_refs", managed(alias, "experimentRun", "run-a", path));
  }
  // The sample binding is pointed at exp-a and its folder, replacing the owner and folder it came
  // with.
  nlohmann::json binding = test::records::sample_record("manuscript_bindings", "bind-exp");
  binding.update({{"owner_type", "experiment"}, {"owner_id", "exp-a"}, {"default_folder_file_ref_id", "fr-folder"}});
  save("manuscript_bindings", binding);
}
}  // namespace

TEST(DatabaseFile, BeforeThePathsAreSelectedEveryOpenerFailsWithItsText) {
  test::TestApp t;
  // The read-write opener wraps the missing paths in the full code= text, with the database path
  // shown as unresolved. The read-only opener and the identity command pass the bare sentence on.
  auto rw = store::open_connection(t.app());
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error(),
            "code=DB_INITIALIZATION_FAILED stage=path version=61 table=none retryable=false "
            "database_path=unresolved message=Tarvend runtime paths were not selected before use");
  auto ro = store::open_read_only_connection(t.app());
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), "Tarvend runtime paths were not selected before use");

  auto reply = t.invoke(kCommands, "db_get_runtime_identity", nlohmann::json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Tarvend runtime paths were not selected before use");
}

TEST(DatabaseFile, OnlyTheStartsOpenMakesTheFileACommandsHasForeignKeysOnAndReadOnlyNeverWrites) {
  test::TestApp t;
  const auto paths = select_runtime_paths(t);
  const auto file = paths.database_dir / "morvik.sqlite3";

  auto missing = store::open_read_only_connection(t.app());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "MANUSCRIPT_BINDING_READ_FAILED: database not found at " + file.string());
  auto command_before = store::open_connection(t.app());
  ASSERT_FALSE(command_before);
  EXPECT_EQ(command_before.error(), refused_as_gone(file));
  // Both openers have been refused by now, so a file here would mean that one of them had created
  // it.
  EXPECT_FALSE(std::filesystem::exists(file));

  // The start's open makes an empty file and builds no schema.
  {
    auto start = store::open_database_at(file);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(count(*start, "SELECT COUNT(*) FROM sqlite_master"), 0);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  {
    auto rw = store::open_connection(t.app());
    ASSERT_TRUE(rw) << rw.error();
    EXPECT_EQ(foreign_keys(*rw), 1);
    // Gives the read-only connection a real table to write to, so that the insert below fails for
    // being read-only and not for want of a table.
    exec(*rw, "CREATE TABLE t (x)");
  }

  auto ro = store::open_read_only_connection(t.app());
  ASSERT_TRUE(ro) << ro.error();
  // The read-only opener leaves foreign keys off, in contrast to the 1 seen on the command's
  // connection.
  EXPECT_EQ(foreign_keys(*ro), 0);
  auto write = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message.find("readonly"), std::string::npos) << write.error().message;
}

// A commit under the rollback journal is the journal's removal: each connection that
// writes the file must flush the folder after it (EXTRA), not only the file (FULL). So
// must the start's play of a journal that a killed save left, which SQLite runs as the
// start's first pragma reads the file, before that pragma has set EXTRA.
TEST(DatabaseFile, EveryConnectionThatWritesTheFileFlushesItsFolderWhenItRemovesTheJournal) {
  using Commit = std::function<void(test::TestApp&)>;
  // A complete start with the real owner steps. It serves as the commit under test in two rows and
  // as the set-up in the others.
  const auto start = [](test::TestApp& t) {
    std::ostringstream diagnostics;
    auto started = store::initialize_database(t.app(), shell::all_owner_steps(), diagnostics);
    ASSERT_TRUE(started) << started.error();
  };
  struct Row {
    const char* name;
    Commit before;  // with every removal allowed
    Commit commit;  // a write that commits, with none left unflushed
  };
  // Each row is one way to write the file. The connection is opened inside commit and not in
  // before, so its own set-up falls under the count too.
  const std::vector<Row> rows = {
      {"the start's, building the schema", [](test::TestApp&) {}, start},
      {"the start's, playing the journal of a killed save",
       [&](test::TestApp& t) {
         start(t);
         // Leaves a journal behind for the next start to play. The assertion after it matters:
         // without a journal this row would only repeat an ordinary start.
         test::journal_guard::kill_program_mid_commit(t.data_home());
         ASSERT_TRUE(std::filesystem::exists(test::database_in_home(t.data_home()).string() + "-journal"));
       },
       start},
      {"a command's", start,
       [](test::TestApp& t) {
         auto command = store::open_connection(t.app());
         ASSERT_TRUE(command) << command.error();
         exec(*command, "CREATE TABLE t (x)");
       }},
      {"the provisioning audit's", start,
       [](test::TestApp& t) {
         auto path = store::database_path(t.app());
         ASSERT_TRUE(path) << path.error();
         // This provider is given the path as a string and opens its own connection, so
         // store::open_connection cannot set the flush mode or foreign keys for it.
         auto provider = provisioning_runtime::SqliteRuntimeDatabaseProvider::new_production_initialized(path->string());
         ASSERT_TRUE(provider);
         auto audit = (*provider)->open_audit();
         ASSERT_TRUE(audit);
         EXPECT_EQ(foreign_keys(*audit), 1);
         exec(*audit, "CREATE TABLE t (x)");
       }},
      {"the experiment run file-reference clean-up's",
       [&](test::TestApp& t) {
         start(t);
         put_run_with_two_aliases(t);
       },
       [](test::TestApp& t) {
         // Names both aliases at once, so the clean-up has two references to remove in its commit.
         const nlohmann::json input = {{"runId", "run-a"},
                                       {"parentExperimentId", "exp-a"},
                                       {"targetFileRefIds", {"t1", "t2"}},
                                       {"operationId", "fix-1"},
                                       {"occurredAt", "2025-05-01T00:00:00.000Z"}};
         // The full command table is needed here, since kCommands holds only the identity command.
         auto cleaned = t.invoke(shell::command_table(), "db_cleanup_experiment_run_file_refs", {{"input", input}});
         ASSERT_TRUE(cleaned) << cleaned.error().dump();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestApp t;
    const auto paths = select_runtime_paths(t);
    // The set-up and the journal checks find the file through database_in_home, so it must be the
    // same file that the selected paths lead to.
    ASSERT_EQ(paths.database_dir / "morvik.sqlite3", test::database_in_home(t.data_home()));
    row.before(t);
    // Created after before has run, so removals during the set-up are not counted, and before
    // commit, so none of its removals is missed.
    const test::UnflushedJournalRemovals unflushed;
    row.commit(t);
    EXPECT_EQ(unflushed.count(), 0u);
    // A count of zero would also result if the journal had never been removed, so its absence is
    // checked as well.
    EXPECT_FALSE(std::filesystem::exists(test::database_in_home(t.data_home()).string() + "-journal"));
  }
}

TEST(DatabaseFile, ADirectoryWhereTheFileShouldBeIsNotADatabase) {
  test::TestApp t;
  const auto paths = select_runtime_paths(t);
  const auto file = paths.database_dir / "morvik.sqlite3";
  // Puts a directory at the exact path of the database file.
  std::filesystem::create_directories(file);
  // A directory gets the same "not found" answer as a missing file, so the check must ask for more
  // than an existing name.
  auto ro = store::open_read_only_connection(t.app());
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), "MANUSCRIPT_BINDING_READ_FAILED: database not found at " + file.string());

  // The start-up initialisation names the path before it tries to open it.
  std::ostringstream diagnostics;
  // No hooks are needed: SQLite cannot open a directory as a database, so no migration step is
  // reached.
  auto init = store::initialize_database(t.app(), store::schema::OwnerSteps{}, diagnostics);
  ASSERT_FALSE(init);
  EXPECT_EQ(diagnostics.str(), "SQLite database path: " + file.string() + "\n");
  EXPECT_TRUE(init.error().starts_with("code=")) << init.error();
  EXPECT_NE(init.error().find("database_path=" + file.string()), std::string::npos) << init.error();
}

TEST(DatabaseFile, DirectoriesThatCannotBeCreatedAreReportedWithTheirPrefix) {
  test::TestApp t;
  const auto paths = select_runtime_paths(t);
  const auto blocker = t.data_home() / "blocker";
  { std::ofstream(blocker) << "x"; }

  // The blocker is a regular file, so no "sub" folder can be made beneath it.
  auto at = store::open_database_at(blocker / "sub" / "morvik.sqlite3");
  ASSERT_FALSE(at);
  // Only the prefix is compared, because the rest of the text comes from the system.
  EXPECT_TRUE(at.error().starts_with("failed to create database directory: ")) << at.error();

  // The start's own folder the same way, under the path stage.
  std::filesystem::remove_all(paths.database_dir);
  { std::ofstream(paths.database_dir) << "x"; }
  std::ostringstream diagnostics;
  auto start = store::initialize_database(t.app(), store::schema::OwnerSteps{}, diagnostics);
  ASSERT_FALSE(start);
  // The folder fails before a database path is settled, so the error says unresolved although the
  // paths were selected.
  EXPECT_EQ(start.error(),
            "code=DB_INITIALIZATION_FAILED stage=path version=61 table=none retryable=false "
            "database_path=unresolved message=failed to create app data directory: Not a directory");
}

// A command whose data folder or file was moved or removed is refused by name (the
// program's own roads: tests/store/connection_test.cpp); so is one that finds something
// else in their place, and it makes nothing there. Once a database file stands at the
// path again, it is served.
TEST(DatabaseFile, ACommandThatFindsSomethingElseInPlaceOfItsFolderOrFileIsRefusedAsGone) {
  namespace fs = std::filesystem;
  // take replaces the folder or the file with something else; each row uses just the path it
  // needs.
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& file)> take;
  };
  const std::vector<Row> rows = {
      {"a file in the folder's place",
       [](const fs::path& folder, const fs::path&) {
         fs::remove_all(folder);
         std::ofstream(folder) << "x";
       }},
      {"a link to nothing in the folder's place",
       [](const fs::path& folder, const fs::path&) {
         fs::remove_all(folder);
         // A dangling link: the name is taken, yet a check that follows links finds nothing there.
         fs::create_directory_symlink(folder.string() + ".nowhere", folder);
       }},
      {"a folder in the file's place",
       [](const fs::path&, const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"a FIFO in the file's place",
       [](const fs::path&, const fs::path& file) {
         fs::remove(file);
         // A FIFO exists under the file's name but is neither a regular file nor a folder, so a
         // test for existence alone would let it through.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestApp t;
    const auto paths = select_runtime_paths(t);
    const auto file = paths.database_dir / "morvik.sqlite3";
    { auto start = store::open_database_at(file); }
    row.take(paths.database_dir, file);
    // Listed after the swap, so that the comparison below shows anything the refused command
    // created.
    const auto left = test::entries_under(t.data_home());

    auto command = store::open_connection(t.app());
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), refused_as_gone(file));
    EXPECT_EQ(test::entries_under(t.data_home()), left);

    // A database file put back is what the next command opens.
    if (fs::is_symlink(paths.database_dir) || !fs::is_directory(paths.database_dir)) {
      // Removes the plain file or the link itself, not what a link points to. In the last two rows
      // the folder is still a real one and stays.
      fs::remove(paths.database_dir);
    }
    // In the first two rows nothing is left at this path, and remove then returns false without
    // throwing. The folder put in the file's place is empty, so it can be removed too.
    fs::remove(file);
    // Makes the folder again for the first two rows and does nothing for the others.
    fs::create_directories(paths.database_dir);
    { auto put_back = store::open_database_at(file); }
    // The same app that was refused above is asked again, so a refusal must not be remembered.
    auto served = store::open_connection(t.app());
    EXPECT_TRUE(served) << served.error();
  }
}

TEST(RuntimeIdentity, AnswersThroughTheRegistryWithItsKeysInOrder) {
  test::TestApp t;
  const auto paths = select_runtime_paths(t);
  auto reply = t.invoke(kCommands, "db_get_runtime_identity", nlohmann::json::object());
  ASSERT_TRUE(reply) << reply.error().dump();
  std::vector<std::string> keys;
  // Collects the keys in the order the reply holds them. The expected order is not alphabetical,
  // so a JSON object that sorts its keys would fail here.
  for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "databasePath", "databaseFileName", "webviewProfilePath",
                                            "appDataPath"}));
  EXPECT_EQ((*reply)["source"], "sqlite");
  EXPECT_EQ((*reply)["databaseFileName"], "morvik.sqlite3");
  EXPECT_EQ((*reply)["appDataPath"], paths.app_data_dir.string());
  // No database has been opened in this test; the answer is built from the selected paths.
  EXPECT_EQ((*reply)["databasePath"], (paths.app_data_dir / "morvik.sqlite3").string());
  EXPECT_EQ((*reply)["webviewProfilePath"], paths.webview_profile_dir.string());
}

TEST(RuntimeIdentity, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  test::TestApp t;
  // The byte FF never occurs in valid UTF-8, so this folder name cannot be put into JSON text as
  // it is.
  const auto base = t.data_home() / "data\xFF";
  // Selects the paths directly, without the resolve and prepare steps of select_runtime_paths, so
  // the folder is not created on the way.
  ASSERT_TRUE(app::runtime_paths::select(t.app(), app::RuntimePaths{base, base, base / "EBWebView"}));
  auto identity = store::db_get_runtime_identity(t.app());
  ASSERT_TRUE(identity) << identity.error();
  // The one bad byte becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD; the rest of the
  // path stays as it was.
  const std::string shown = t.data_home().string() + "/data\xEF\xBF\xBD";
  EXPECT_EQ(identity->app_data_path, shown);
  EXPECT_EQ(identity->database_path, shown + "/morvik.sqlite3");
  EXPECT_EQ(identity->webview_profile_path, shown + "/EBWebView");
  // Only the start makes the data folder; the answer makes nothing.
  EXPECT_FALSE(std::filesystem::exists(base));
}
