/*
 * Checks the schema engine at its edges: files it refuses, a migration that fails part way, the
 * check of the version number, the text of an error and the numbering of the ladder's steps. Each
 * database comes from the shared fixtures and goes straight to an engine entry point. The tests
 * then compare the returned error and, where a run was refused or failed, look at what is left in
 * the database.
 */
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "store/schema/engine.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = store::schema;

namespace {

// One file that run_migrations must refuse. prepare fills it; stage and message are the parts of
// the expected error that differ between rows, while code and version are the same for all of
// them.
struct RefusedFile {
  const char* name;
  std::function<void(sqlite::Connection&)> prepare;
  const char* stage;
  std::string message;
};

}  // namespace

TEST(Admission, FilesOutsideTheAdmittedVersionsAreRefusedAndLeftAsTheyWere) {
  // The inner lambda copies version because it runs later, in the loop, when the outer call has
  // long returned.
  const auto versioned = [](int version) {
    return [version](sqlite::Connection& db) {
      exec(db, "CREATE TABLE notes (id TEXT PRIMARY KEY); INSERT INTO notes VALUES ('kept');");
      exec(db, "PRAGMA user_version = " + std::to_string(version) + ";");
    };
  };
  // 1 and 57 lie below the admitted range and 62 above it. The last two rows leave user_version at
  // 0, yet hold a table or a view, so a zero version alone does not make a file fresh.
  const RefusedFile cases[] = {
      {"version 1", versioned(1), "v59-predecessor-version",
       "Only fresh databases and admitted v58 predecessors are supported; found 1"},
      {"version 57", versioned(57), "v59-predecessor-version",
       "Only fresh databases and admitted v58 predecessors are supported; found 57"},
      {"version 62", versioned(62), "v59-predecessor-version",
       "Only fresh databases and admitted v58 predecessors are supported; found 62"},
      {"unversioned table", [](sqlite::Connection& db) { exec(db, "CREATE TABLE notes (id TEXT)"); },
       "v59-fresh-admission", "An unversioned existing schema is not a fresh database"},
      {"unversioned view", [](sqlite::Connection& db) { exec(db, "CREATE VIEW answer AS SELECT 42 AS value"); },
       "v59-fresh-admission", "An unversioned existing schema is not a fresh database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "morvik.sqlite3";
    {
      auto db = open_file(file);
      c.prepare(db);
    }
    // Read once the preparing connection is out of scope. The bytes include the header, where
    // SQLite keeps user_version, so a changed version would show as well as a changed row.
    const auto before = file_contents(file);
    {
      auto db = open_file(file);
      // Empty owner steps are enough, because the refusal must come before any hook is needed.
      auto r = schema::run_migrations(db, schema::OwnerSteps{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), schema::schema_error("source-version-unsupported", c.stage, 59, std::nullopt, c.message));
    }
    EXPECT_EQ(file_contents(file), before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "morvik.sqlite3-journal"));
  }
}

TEST(Admission, AFreshFileWhoseLadderFailsKeepsNoSchema) {
  // Steps 1 to 37 are the store's own; step 38 is the first owner hook.
  {
    auto db = open_memory();
    // Passing through step 37 with no hook installed shows that the failures below come from step
    // 38 and not from an earlier one.
    auto r = schema::run_ladder_through(db, schema::OwnerSteps{}, 37);
    ASSERT_TRUE(r) << r.error().display();
  }
  struct Case {
    const char* name;
    schema::OwnerStep hook;
    std::string message;
  };
  const Case cases[] = {
      {"hook missing", nullptr, "schema step legacy_experiment_switch_recoveries is not installed"},
      {"hook fails", [](sqlite::Connection&) -> std::expected<void, std::string> { return std::unexpected("boom"); },
       "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "morvik.sqlite3";
    auto db = open_file(file);
    schema::OwnerSteps owners;
    owners.legacy_experiment_switch_recoveries = c.hook;
    auto r = schema::run_migrations(db, owners);
    ASSERT_FALSE(r);
    // The version reported is 37 although the hook is step 38: step numbers and schema versions
    // are separate counts.
    EXPECT_EQ(r.error(), schema::schema_error("DB_MIGRATION_FAILED",
                                              "experiment-manuscript-legacy-recovery-reconciliation", 37,
                                              std::nullopt, c.message));
    // Asked on the connection that failed, so the tables of the 37 finished steps must already be
    // rolled back, not merely dropped when it closes.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master"), 0);
    EXPECT_EQ(count(db, "PRAGMA user_version"), 0);
    // open_file turned this on; a failed migration must hand the connection back with it still on.
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
  }
}

TEST(Admission, TheVersionCheckAcceptsOnly59) {
  auto db = open_memory();
  exec(db, "PRAGMA user_version = 58;");
  auto r = schema::validate_user_version(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), schema::schema_error("DB_SCHEMA_VERSION_INVALID", "user-version-check", 59, std::nullopt,
                                            "PRAGMA user_version is 58, expected 59"));
  // The database still has no tables, so acceptance rests on the number alone.
  exec(db, "PRAGMA user_version = 59;");
  EXPECT_TRUE(schema::validate_user_version(db));
}

TEST(Admission, TheErrorDisplayNamesEveryField) {
  EXPECT_EQ(schema::schema_error("DB_MIGRATION_FAILED", "initial-schema", 1, std::nullopt, "near \"X\": syntax error")
                .display(),
            "code=DB_MIGRATION_FAILED stage=initial-schema version=1 table=none retryable=false "
            "message=near \"X\": syntax error");
  EXPECT_EQ(schema::schema_error("source-version-unsupported", "v59-predecessor-admission-all-four-relations-null",
                                 59, "experiments", "m")
                .display(),
            "code=source-version-unsupported stage=v59-predecessor-admission-all-four-relations-null version=59 "
            "table=experiments retryable=false message=m");
}

TEST(LadderHarness, KnowsItsStepsAndRefusesOthers) {
  EXPECT_EQ(schema::ladder_step_stage(1), "review-permanent-delete-guard-replay-suspension");
  EXPECT_EQ(schema::ladder_step_stage(38), "experiment-manuscript-legacy-recovery-reconciliation");
  EXPECT_EQ(schema::ladder_step_stage(62), "schema-version");
  // A number past the last step gives an empty stage name, while running the ladder to it is an
  // error.
  EXPECT_EQ(schema::ladder_step_stage(64), "");
  auto db = open_memory();
  EXPECT_FALSE(schema::run_ladder_through(db, schema::OwnerSteps{}, 64));
  // A failure rolls the whole run back: an index name taken by a table stops step 6.
  exec(db, "CREATE TABLE idx_output_gaps_status (x)");
  auto failed = schema::run_ladder_through(db, schema::OwnerSteps{}, 12);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, "output-conversion-schema");
  // The steps before the sixth had already run in this transaction, so only the table made outside
  // it may remain.
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master"), (std::vector<std::string>{"idx_output_gaps_status"}));
}
