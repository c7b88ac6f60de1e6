// Files at versions 58, 59 and 60, made by the ladder harness and filled with rows in
// every table that refers to experiments, reach version 61 through start-up with
// nothing lost, dropped by cascade or re-pointed, and a clean integrity check.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/validate.hpp"

using namespace tarvend;
using namespace tarvend::store::schema;
using namespace tarvend::test::store_engine;

namespace {

// Rows that refer to experiments (and to each other) the way a working file holds them.
constexpr const char* kRows = R"(
INSERT INTO experiments (id, project_id, title, purpose_and_question, experiment_name, machine_object, fault_type,
  sensor_config, data_path, result_summary, created_local_date, created_local_time, created_at, updated_at,
  workspace_title_identity)
VALUES ('e1', 'p1', 'First', 'why', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't0', 't0', 'experiment'),
       ('e2', 'p1', 'Second', NULL, 'n', 'm', 'f', 's', 'd', 'r', '2024-05-07', '1015', 't0', 't0', 'experiment');
INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, created_local_time,
  created_at, updated_at, workspace_title_identity)
VALUES ('r1', 'e1', 'p1', 'Run 1', 'done', '2024-05-06', '0931', 't0', 't0', 'run'),
       ('r2', 'e1', 'p1', 'Run 2', 'done', '2024-05-06', '0932', 't0', 't0', 'run'),
       ('r3', 'e2', 'p1', 'Run 3', 'done', '2024-05-07', '1016', 't0', 't0', 'run');
INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, created_at, updated_at)
VALUES ('rr1', 'e1', 'r2', 0, 't0', 't0'), ('rr2', 'e1', 'r1', 1, 't0', 't0'), ('rr3', 'e2', 'r3', 0, 't0', 't0');
INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode,
  file_type, path, path_identity_key, title, created_at, updated_at)
VALUES ('f-old', 'experiment', 'e1', 'primary', 'file', 'manuscript', 'external', 'markdown', '/m/old.md',
        '/m/old.md', 'old', 't0', 't0'),
       ('f-new', 'experiment', 'e1', 'primary', 'file', 'manuscript', 'external', 'markdown', '/m/new.md',
        '/m/new.md', 'new', 't0', 't0');
INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, default_manuscript_file_ref_id,
  current_file_ref_id, schema_version, created_at, updated_at)
VALUES ('b1', 'experiment', 'e1', 'primary', 'f-old', 'f-new', 1, 't0', 't0');
)";

// Every row of the tables a rebuild of experiments could lose or re-point.
std::map<std::string, std::vector<std::string>> snapshot(sqlite::Connection& db) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* table : {"experiments", "experiment_runs", "experiment_representative_runs", "file_refs",
                            "manuscript_bindings", "experiment_manuscript_switch_recoveries"}) {
    // Sorting by the first column gives a fixed order; a rebuilt table could otherwise return the
    // same rows in another order and look changed.
    out[table] = rows(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
  }
  return out;
}

// What an upgraded file must look like whichever version it started from. The queries look
// directly for storage damage, dangling references and marker rows, and the global validator then
// checks the schema as a whole.
void expect_current_and_clean(sqlite::Connection& db) {
  EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
  EXPECT_EQ(rows(db, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // After the upgrade, experiments must hold no foreign key to tasks. The column name needs quotes
  // because TABLE is an SQL keyword.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('experiments') WHERE \"table\"='tasks'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (59, 60, 61)"), 3);
  auto global = validate_global_schema_current(db, shell::all_owner_steps());
  EXPECT_TRUE(global) << global.error().display();
}

// Each test gets its own folder, and the version is part of the file name, so the files for 58, 59
// and 60 can stand side by side.
class SchemaUpgrade : public ::testing::Test {
 protected:
  // A file at `version` (58, 59 or 60) holding kRows.
  std::filesystem::path file_at(int version) {
    const auto path = dir_.path() / ("v" + std::to_string(version) + ".sqlite3");
    auto db = open_file(path);
    // This has to run before kRows, which inserts into the tables it creates. The same rows go
    // into each version, so the columns they name must exist in 58, 59 and 60 alike.
    build_to_version(db, shell::all_owner_steps(), version);
    exec(db, kRows);
    return path;
  }

  test::TempDir dir_;
};

}  // namespace

// Compares a snapshot from before start-up with one from after it, so a row lost to a cascade or
// pointed elsewhere shows up as a difference. Binding b1, for example, must keep 'f-old' as its
// default and 'f-new' as its current file.
TEST_F(SchemaUpgrade, EachAdmittedVersionReaches61WithEveryRowKept) {
  for (int version : {58, 59, 60}) {
    SCOPED_TRACE(version);
    const auto path = file_at(version);
    auto db = open_file(path);
    const auto before = snapshot(db);
    auto started = run_migrations(db, shell::all_owner_steps());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(snapshot(db), before);
    expect_current_and_clean(db);
    // Checked on the connection that ran the upgrade. The cascade check below depends on it,
    // because SQLite carries out ON DELETE actions only while this setting is on.
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    // The rebuilt parent still cascades to its representative runs.
    exec(db, "DELETE FROM experiment_runs WHERE id='r3'; DELETE FROM experiments WHERE id='e2';");
    // kRows gave e2 one representative run, rr3, so the count has to fall from 1 to 0.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM experiment_representative_runs WHERE experiment_id='e2'"), 0);
  }
}

// A run with a task_id blocks the step to version 59. The record carries 59, the version being
// attempted, while the file stays at 58.
TEST_F(SchemaUpgrade, AVersion58FileWithAPlannedRunIsRefusedAndKept) {
  const auto path = file_at(58);
  {
    auto db = open_file(path);
    exec(db, "UPDATE experiment_runs SET task_id='t-1' WHERE id='r1';");
  }
  const auto before = file_contents(path);
  auto db = open_file(path);
  auto started = run_migrations(db, shell::all_owner_steps());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(),
            schema_error(kMigrationFailed, "v59-predecessor-admission-all-four-relations-null", 59, "experiments",
                         "Query is not read-only")
                .display());
  EXPECT_EQ(count(db, "PRAGMA user_version"), 58);
  // Enforcement must be on after a refused step as well as after a finished one.
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(file_contents(path), before);
}

// The first start takes the file from 59 to 61. The second has nothing left to upgrade and must
// leave each byte alone, so even a refreshed timestamp would fail the test.
TEST_F(SchemaUpgrade, AVersion61FileIsOnlyRead) {
  const auto path = file_at(59);
  {
    auto db = open_file(path);
    auto started = run_migrations(db, shell::all_owner_steps());
    ASSERT_TRUE(started) << started.error().display();
  }
  const auto before = file_contents(path);
  auto db = open_file(path);
  auto again = run_migrations(db, shell::all_owner_steps());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(file_contents(path), before);
}
