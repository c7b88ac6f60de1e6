// Ladder steps 40 to 51 on real files: the ladder takes a fresh file through step 51
// with the owners' steps, and start-up refuses a current file whose journal or
// review objects were changed in one way, with the exact record of the check that
// catches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "validate_fixtures.hpp"
#include "review/permanent_delete_schema.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/steps_40_51.hpp"
#include "store/schema/validate.hpp"

using namespace tarvend;
using namespace tarvend::store::schema;
using namespace tarvend::test::store_engine;

namespace {

// Runs migrations and start-up checks on SQLite databases and compares what they leave behind with
// literal expectations. One test builds a new file and reads its catalog back, one calls two drop
// steps directly on a hand-made schema, and one damages copies of a current file, one change per
// copy. Expected failures are records made by schema_error and compared through their display()
// text. The helper below fixes the code to kSchemaInvariantFailed, so a damage entry supplies just
// the stage, version, table and message of the check that must refuse it.
SchemaInitializationError invariant(const char* stage, std::int64_t version, const char* table, const char* message) {
  return schema_error(kSchemaInvariantFailed, stage, version, std::string(table), message);
}

// Success of the ladder alone is not taken as proof: the result is read back from the ledger, from
// sqlite_master and through the owners' own checks.
TEST(Steps40To51, TheLadderTakesAFreshFileThroughStep51) {
  test::TempDir dir;
  auto db = open_file(dir.path() / "fresh.sqlite3");
  const auto owners = shell::all_owner_steps();
  auto built = run_ladder_through(db, owners, 51);
  ASSERT_TRUE(built) << built.error().display();
  // Migration 41 leaves version 41 until the end of the ladder.
  EXPECT_EQ(count(db, "PRAGMA user_version"), 41);
  // The ledger reaches 51 while user_version stays at 41, so the two must not be read as the same
  // number. Comparing the full list also catches a gap, which a MAX(version) would hide.
  EXPECT_EQ(rows(db, "SELECT version FROM schema_migrations WHERE version BETWEEN 40 AND 51 ORDER BY version"),
            (std::vector<std::string>{"40", "41", "42", "43", "44", "45", "46", "47", "48", "49", "50", "51"}));
  // Steps 43 and 44 drop these tables. The next test shows that each step fails when its table is
  // absent, so a zero here together with ledger rows 43 and 44 means the tables existed and were
  // removed.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('experiment_manuscript_save_as_operations', 'experiment_run_manuscript_save_as_operations')"),
            0);
  // Each check returns a result that wraps a bool. An error means the check could not give an
  // answer, while false means it ran and the schema did not match, so both layers are tested.
  for (const auto& check : {owners.provisioning_contract_is_valid, owners.save_as_schema_is_current,
                            owners.save_as_candidate_custody_is_current, owners.save_as_finalization_is_current,
                            owners.review_lifecycle_action_is_current, owners.review_permanent_delete_is_current}) {
    auto ok = check(db);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(*ok);
  }
  // Counting one name at a time, with the name in the failure text, tells which trigger is absent;
  // a single total would not.
  for (auto trigger : review::kGuardTriggerNames) {
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = '" +
                            std::string(trigger) + "'"),
              1)
        << trigger;
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// The hand-made schema holds the ledger and the table of step 43 but not that of step 44. Step 43
// can therefore succeed exactly once, and step 44 fails at its first call.
TEST(Steps40To51, TheDropStepsRefuseAMissingTableWithTheirLabels) {
  auto db = open_memory();
  exec(db, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT "
           "NULL DEFAULT CURRENT_TIMESTAMP);"
           "CREATE TABLE experiment_manuscript_save_as_operations (operation_id TEXT PRIMARY KEY);");
  ASSERT_TRUE(step_v43(db));
  // The step writes its own ledger row, so a caller that runs it directly needs schema_migrations
  // to exist.
  EXPECT_EQ(rows(db, "SELECT version, name FROM schema_migrations"),
            std::vector<std::string>{"43|drop_experiment_private_save_as_operations"});
  // The first call has removed the table, so a repeat is an error and not a quiet success. The
  // stage label in that error and the name in the ledger are separate strings: one ends in
  // operation, the other in operations.
  auto again = step_v43(db);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            schema_error(kMigrationFailed, "drop-experiment-private-save-as-operation", 43,
                         std::string("experiment_manuscript_save_as_operations"),
                         "no such table: experiment_manuscript_save_as_operations")
                .display());
  auto run = step_v44(db);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display(),
            schema_error(kMigrationFailed, "drop-run-private-save-as-operation", 44,
                         std::string("experiment_run_manuscript_save_as_operations"),
                         "no such table: experiment_run_manuscript_save_as_operations")
                .display());
}

// One way to spoil a current file: a label for the failure trace, the SQL that does the damage,
// and the full record start-up must return.
struct Defect {
  const char* what;
  std::string damage;
  SchemaInitializationError expected;
};

TEST(Steps40To51, StartUpRefusesOneChangedJournalOrReviewObject) {
  const char* provisioning = "Provisioning operation-state table, column, index, or ledger contract is invalid";
  const char* save_as = "Typed owner-neutral Save As operation table or index contract is invalid";
  // The expected record names the check that notices the damage, not always the object that was
  // changed. The altered step-41 CHECK sits in manuscript_provisioning_step_plans but is reported
  // with version 40 and the attempts table. On review_lifecycle_actions a dropped index is caught
  // by the version 50 check and an altered CHECK by the version 51 one, so the order of the checks
  // is part of what is tested.
  const std::vector<Defect> defects = {
      {"a dropped step-40 index", "DROP INDEX idx_manuscript_provisioning_attempt_root;",
       invariant("manuscript-provisioning-operation-state-check", 40, "manuscript_provisioning_operation_attempts",
                 provisioning)},
      {"an altered step-41 CHECK",
       rewrite_sql("manuscript_provisioning_step_plans", "OR intent = 'recover'", "OR intent = 'Recover'"),
       invariant("manuscript-provisioning-operation-state-check", 40, "manuscript_provisioning_operation_attempts",
                 provisioning)},
      {"an extra step-41 index", "CREATE INDEX idx_extra ON manuscript_provisioning_step_progress(created_at);",
       invariant("manuscript-provisioning-operation-state-check", 40, "manuscript_provisioning_operation_attempts",
                 provisioning)},
      {"a dropped Save As index", "DROP INDEX uq_save_as_reconciliation_system_event;",
       invariant("manuscript-save-as-operation-check", 45, "manuscript_save_as_operations", save_as)},
      {"a dropped custody index", "DROP INDEX idx_save_as_candidate_custody_state;",
       invariant("manuscript-save-as-candidate-custody-check", 46, "manuscript_save_as_candidate_custody",
                 "Candidate custody receipt table or index contract is invalid")},
      {"a dropped finalization index", "DROP INDEX idx_save_as_finalizations_claim;",
       invariant("manuscript-save-as-finalization-check", 47, "manuscript_save_as_finalizations",
                 "Save As finalization request/decision/claim contract is invalid")},
      {"a dropped review action index", "DROP INDEX uq_review_lifecycle_actions_pending_review;",
       invariant("review-lifecycle-action-check", 50, "review_lifecycle_actions",
                 "Review lifecycle action/effect schema contract is invalid")},
      {"a missing guard trigger", "DROP TRIGGER file_refs_permanent_identity_reuse_update;",
       invariant("review-permanent-delete-foundation-check", 51, "review_lifecycle_actions",
                 "Review permanent-delete durable authority foundation is invalid")},
      {"an altered review action CHECK",
       rewrite_sql("review_lifecycle_actions", "'non_retryable_failure', 'impact_plan_conflict'",
                   "'non_retryable_failure'"),
       invariant("review-permanent-delete-foundation-check", 51, "review_lifecycle_actions",
                 "Review permanent-delete durable authority foundation is invalid")},
      {"an altered structured-state CHECK",
       rewrite_sql("review_structured_states", "json_valid(outline_sections_json)", "length(outline_sections_json)"),
       invariant("review-structured-state-schema-check", 54, "review_structured_states",
                 "v54 Review structured-state canonical authority is incomplete")},
  };
  const auto owners = shell::all_owner_steps();
  test::TempDir dir;
  for (const auto& d : defects) {
    SCOPED_TRACE(d.what);
    const auto path = dir.path() / "damaged.sqlite3";
    // The path is reused in each pass, so overwriting is needed for the second copy to succeed,
    // and it keeps the damage of one entry out of the next.
    std::filesystem::copy_file(current_file(), path, std::filesystem::copy_options::overwrite_existing);
    {
      // The inner scope closes the damaging connection before the file is read and opened again.
      auto db = open_file(path);
      exec(db, "PRAGMA foreign_keys=OFF;");
      exec(db, d.damage);
    }
    // Taken after the damage and before start-up, so the comparison at the end of the pass shows
    // that a refused start-up leaves the file as it found it.
    const auto before = file_contents(path);
    auto db = open_file(path);
    auto started = run_migrations(db, owners);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), d.expected.display());
    EXPECT_EQ(file_contents(path), before);
  }
}

}  // namespace
