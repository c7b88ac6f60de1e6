// The start-up schema contract on real files: one current file is built through the
// engine, then each case damages one copy in one way and proves that start-up
// refuses it with the exact record of the check that catches it, and leaves the
// file byte for byte as it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "invoke_driver.hpp"
#include "validate_fixtures.hpp"
#include "store/schema/shape_checks.hpp"
#include "store/schema/steps_24_39.hpp"
#include "store/schema/validate.hpp"

using namespace tarvend;
using namespace tarvend::store::schema;
using namespace tarvend::test::store_engine;

namespace {

// One row of the defect table: SQL that spoils an otherwise valid file, and the error record that
// validate_current_schema must give for it. `what` only labels failures.
struct StartupDefect {
  const char* what;
  std::string damage;  // run with foreign keys off, on a copy of the current file
  SchemaInitializationError expected;
};

// `version` is the schema version that the check reports, which is often lower than the file's own
// 61. `table` is std::nullopt for checks on the whole file, such as the marker and user_version
// checks.
SchemaInitializationError record(const char* code, const char* stage, std::int64_t version,
                                 std::optional<std::string> table, std::string message) {
  return schema_error(code, stage, version, std::move(table), std::move(message));
}

// Gives each test its own temporary folder, since gtest makes a new fixture object per test. The
// file from current_file() is shared by the whole binary, so a test either works on a copy or
// opens the shared file and changes nothing in it.
class StartupValidation : public ::testing::Test {
 protected:
  // Returns the path with no connection left open, so the caller can read the bytes or open the
  // file afresh. The name is fixed: a second call in the same test replaces the first copy.
  std::filesystem::path damaged_copy(const std::string& damage) {
    const auto path = dir_.path() / "damaged.sqlite3";
    // Without overwrite_existing, copy_file would fail on the second defect, because the loop over
    // the table reuses this path.
    std::filesystem::copy_file(current_file(), path, std::filesystem::copy_options::overwrite_existing);
    {
      auto db = open_file(path);
      exec(db, "PRAGMA foreign_keys=OFF;");
      exec(db, damage);
    }
    return path;
  }

  test::TempDir dir_;
};

}  // namespace

// The baseline for the other tests: if the undamaged file failed here, a refusal elsewhere would
// prove nothing about the damage. The file was built with startup_owner_steps() and is checked
// with all_owner_steps(), so the two sets have to agree on the schema.
TEST_F(StartupValidation, TheCurrentFilePassesBothValidators) {
  auto db = open_file(current_file());
  const auto owners = shell::all_owner_steps();
  auto current = validate_current_schema(db, owners);
  EXPECT_TRUE(current) << current.error().display();
  auto global = validate_global_schema_current(db, owners);
  EXPECT_TRUE(global) << global.error().display();
  EXPECT_EQ(count(db, "PRAGMA user_version"), 61);
}

// Each defect goes through two rounds on one copy. First validate_current_schema is called
// directly and must give the expected record. Then run_migrations opens the same file as a start
// would and must fail with that record too, leaving the bytes as they were between the rounds. The
// compact trigger defect differs in the second round, where start-up succeeds.
TEST_F(StartupValidation, EachDefectIsRefusedWithItsRecordAndLeftAsItWas) {
  // Each row names the check whose record comes back, even where the damage touches several.
  // Deleting marker 54 is caught by the review structured-state check, for example, while deleting
  // marker 35 reaches the general marker check. Two rows rebuild an index under its required name
  // with other columns or with UNIQUE added, so finding the name is not enough to pass. Two turn
  // on letter case: Pending_APPEND_Bytes is refused, and so is 'WRITEBACK_UNKNOWN' in place of
  // 'writeback_unknown'. The foreign-key row inserts one representative run, but both its
  // experiment and its run are absent, hence 2 violations.
  const std::vector<StartupDefect> defects = {
      {"a required table is missing", "DROP TABLE literature_links;",
       record(kRequiredTableMissing, "required-table-check", 59, "literature_links",
              "required table is missing: literature_links")},
      {"a leftover six-field copy", "CREATE TABLE experiments_mv12_4_a1_six_field (id TEXT);",
       record(kSchemaInvariantFailed, "experiment-six-field-column-check", 59, "experiments",
              "Query is not read-only")},
      {"a formal switch trigger is missing", "DROP TRIGGER trg_formal_switch_operations_delete;",
       record(kSchemaInvariantFailed, "formal-switch-foundation-schema-check", 59, "formal_switch_operations",
              "v53 Formal Switch foundation schema is incomplete")},
      {"the review structured-state marker is missing", "DELETE FROM schema_migrations WHERE version=54;",
       record(kSchemaInvariantFailed, "review-structured-state-schema-check", 54, "review_structured_states",
              "v54 Review structured-state canonical authority is incomplete")},
      {"a message order index is missing", "DROP INDEX idx_ai_messages_conversation_order;",
       record(kSchemaInvariantFailed, "ai-durable-foundation-schema-check", 55, "ai_call_attempts",
              "v55 Conversation / Message / CallAttempt durable authority is incomplete")},
      {"an authorization index is missing", "DROP INDEX idx_ai_call_attempt_file_ref_authorizations_file_ref;",
       record(kSchemaInvariantFailed, "ai-attachment-authorization-schema-check", 56,
              "ai_call_attempt_file_ref_authorizations", "v56 CallAttempt FileRef authorization authority is incomplete")},
      {"a context request index is missing", "DROP INDEX idx_ai_context_requests_conversation;",
       record(kSchemaInvariantFailed, "ai-context-request-schema-check", 57, "ai_context_requests",
              "v57 Same-Conversation Context Request authority is incomplete")},
      {"a standard result index is missing", "DROP INDEX idx_ai_standard_results_parse_attempt;",
       record(kSchemaInvariantFailed, "ai-standard-result-schema-check", 58, "ai_standard_results",
              "v58 Parse Draft / Standard Result durable authority is incomplete")},
      {"a removed Save As table is back", "CREATE TABLE experiment_run_manuscript_save_as_operations (id TEXT);",
       record(kSchemaInvariantFailed, "removed-table-check", 59, "experiment_run_manuscript_save_as_operations",
              "removed owner-private Save As table is present")},
      {"an append column in the run recovery table",
       "ALTER TABLE experiment_run_manuscript_switch_recoveries ADD COLUMN Pending_APPEND_Bytes TEXT;",
       record(kSchemaInvariantFailed, "experiment-run-switch-recovery-canonical-check", 59,
              "experiment_run_manuscript_switch_recoveries",
              "Run switch recovery schema is not canonical writeback-only")},
      {"a phase written in capitals in the experiment recovery table",
       rewrite_sql("experiment_manuscript_switch_recoveries", "'writeback_unknown'", "'WRITEBACK_UNKNOWN'"),
       record(kSchemaInvariantFailed, "experiment-switch-recovery-canonical-check", 59,
              "experiment_manuscript_switch_recoveries",
              "Experiment switch recovery schema is not canonical writeback-only")},
      {"an extra binding column", "ALTER TABLE manuscript_bindings ADD COLUMN note TEXT;",
       record(kRequiredColumnMissing, "manuscript-binding-check", 19, "manuscript_bindings",
              "manuscript binding channel columns, owner/channel uniqueness, or FileRef foreign keys are invalid")},
      {"candidate metadata is missing", "ALTER TABLE file_refs DROP COLUMN candidate_occurred_at;",
       record(kRequiredColumnMissing, "candidate-file-ref-metadata-check", 21, "file_refs",
              "file_refs.candidate_occurred_at is missing")},
      {"a run business field is missing", "ALTER TABLE experiment_runs DROP COLUMN summary_other;",
       record(kRequiredColumnMissing, "experiment-business-model-check", 22, "experiment_runs",
              "experiment_runs.summary_other is missing")},
      {"a run's local time may be NULL",
       rewrite_sql("experiment_runs", "created_local_time TEXT NOT NULL", "created_local_time TEXT"),
       record(kRequiredColumnMissing, "experiment-created-local-time-check", 23, "experiment_runs",
              "experiment_runs.created_local_time must exist and be NOT NULL")},
      {"a literature manuscript on the primary channel",
       "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, schema_version, created_at, "
       "updated_at) VALUES ('b-lit', 'literature', 'lit-1', 'primary', 1, 't', 't');",
       record(kSchemaInvariantFailed, "literature-channel-data-check", 20, "manuscript_bindings",
              "Literature manuscript FileRefs and bindings must not use primary")},
      {"an extra managed-root column", "ALTER TABLE managed_root_settings ADD COLUMN note TEXT;",
       record(kRequiredColumnMissing, "managed-root-check", 18, "managed_root_settings",
              "managed root singleton schema is invalid")},
      {"an identity index with the wrong columns",
       "DROP INDEX idx_file_refs_identity; CREATE UNIQUE INDEX idx_file_refs_identity ON file_refs(owner_type, "
       "owner_id, manuscript_channel, resource_kind, file_role, path_identity_key, location_mode);",
       record(kSchemaInvariantFailed, "required-index-check", 59, "manuscript_bindings",
              "required index is missing or malformed: idx_file_refs_identity")},
      {"a binding index that became unique",
       "DROP INDEX idx_manuscript_bindings_current; CREATE UNIQUE INDEX idx_manuscript_bindings_current ON "
       "manuscript_bindings(current_file_ref_id);",
       record(kSchemaInvariantFailed, "required-index-check", 59, "manuscript_bindings",
              "required index is missing or malformed: idx_manuscript_bindings_current")},
      {"an obsolete run manuscript index",
       "CREATE INDEX idx_file_refs_experiment_run_managed_manuscript_owner ON file_refs(owner_id);",
       record(kSchemaInvariantFailed, "obsolete-index-check", 59, "file_refs",
              "obsolete ExperimentRun per-owner manuscript index still exists")},
      {"a representative run of no experiment",
       "INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, created_at, updated_at) "
       "VALUES ('rr', 'no-experiment', 'no-run', 0, 't', 't');",
       record(kSchemaInvariantFailed, "foreign-key-check", 59, std::nullopt,
              "SQLite foreign_key_check found 2 violation(s)")},
      {"a provisioning outbox index is missing", "DROP INDEX idx_manuscript_provisioning_outbox_delivery;",
       record(kSchemaInvariantFailed, "manuscript-provisioning-operation-state-check", 40,
              "manuscript_provisioning_operation_attempts",
              "Provisioning operation-state table, column, index, or ledger contract is invalid")},
      {"a Save As journal index is missing", "DROP INDEX idx_manuscript_save_as_operations_target_file_ref;",
       record(kSchemaInvariantFailed, "manuscript-save-as-operation-check", 45, "manuscript_save_as_operations",
              "Typed owner-neutral Save As operation table or index contract is invalid")},
      {"a custody index is missing", "DROP INDEX idx_save_as_candidate_custody_state;",
       record(kSchemaInvariantFailed, "manuscript-save-as-candidate-custody-check", 46,
              "manuscript_save_as_candidate_custody", "Candidate custody receipt table or index contract is invalid")},
      {"a finalization index is missing", "DROP INDEX idx_save_as_finalizations_claim;",
       record(kSchemaInvariantFailed, "manuscript-save-as-finalization-check", 47, "manuscript_save_as_finalizations",
              "Save As finalization request/decision/claim contract is invalid")},
      {"a review lifecycle index is missing", "DROP INDEX uq_review_lifecycle_actions_pending_review;",
       record(kSchemaInvariantFailed, "review-lifecycle-action-check", 50, "review_lifecycle_actions",
              "Review lifecycle action/effect schema contract is invalid")},
      {"a permanent-delete guard is missing", "DROP TRIGGER file_refs_revision_guard;",
       record(kSchemaInvariantFailed, "review-permanent-delete-foundation-check", 51, "review_lifecycle_actions",
              "Review permanent-delete durable authority foundation is invalid")},
      {"the representative-run compact trigger in its first form",
       "DROP TRIGGER trg_experiment_representative_runs_compact_after_delete; "
       "CREATE TRIGGER trg_experiment_representative_runs_compact_after_delete AFTER DELETE ON "
       "experiment_representative_runs BEGIN UPDATE experiment_representative_runs SET sort_order = sort_order - 1, "
       "updated_at = CURRENT_TIMESTAMP WHERE experiment_id = OLD.experiment_id AND sort_order > OLD.sort_order; END;",
       record(kSchemaInvariantFailed, "representative-run-compact-trigger-check", 27, "experiment_representative_runs",
              "representative run compact trigger is missing or not current")},
      {"a marker row is missing", "DELETE FROM schema_migrations WHERE version=35;",
       record(kSchemaVersionInvalid, "migration-marker-check", 35, std::nullopt,
              "schema migration marker 35 is missing")},
  };
  const auto owners = shell::all_owner_steps();
  for (const auto& d : defects) {
    SCOPED_TRACE(d.what);
    const auto path = damaged_copy(d.damage);
    {
      // Scoped so that this connection is closed before the bytes are read and start-up gets its
      // own.
      auto db = open_file(path);
      auto checked = validate_current_schema(db, owners);
      // An accepted defect has no error to compare, so it stops the whole test here and the rows
      // after it do not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), d.expected.display());
      // The mismatch is already recorded by the line above. Moving on avoids a second report of it
      // from the start-up round, and the remaining defects still get tested.
      if (checked.error().display() != d.expected.display()) continue;
    }
    // Read after the damage and after the direct validation, so the later comparison measures
    // run_migrations alone.
    const auto before = file_contents(path);
    auto db = open_file(path);
    auto started = run_migrations(db, owners);
    // Start-up repairs nothing but the compact trigger's first form; every other
    // defect ends it and leaves the file untouched.
    if (d.expected.stage == std::string("representative-run-compact-trigger-check")) {
      // The validator refused this file a moment ago, yet start-up must accept it, with the
      // first-form trigger replaced by the time run_migrations returns. The bytes are not
      // compared, since a repair has to change the file.
      ASSERT_TRUE(started) << started.error().display();
      EXPECT_TRUE(representative_run_compact_trigger_is_current(db).value_or(false));
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), d.expected.display());
    EXPECT_EQ(file_contents(path), before);
  }
}

// Deletes nine marker rows at once and expects the file to pass, whereas the loss of marker 35
// alone is refused in the defect table. If one of these nine became required, the validator would
// start refusing files it now accepts, and this test would show it.
TEST_F(StartupValidation, MarkersOutsideTheListAreNotAskedFor) {
  const auto path = damaged_copy("DELETE FROM schema_migrations WHERE version IN (30,31,33,34,36,37,38,43,44);");
  auto db = open_file(path);
  auto checked = validate_current_schema(db, shell::all_owner_steps());
  EXPECT_TRUE(checked) << checked.error().display();
}

TEST_F(StartupValidation, ForeignKeysOffOnTheConnectionFailTheLastForeignKeyCheck) {
  auto db = open_file(current_file());
  exec(db, "PRAGMA foreign_keys=OFF;");
  auto checked = validate_current_schema(db, shell::all_owner_steps());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), record(kSchemaInvariantFailed, "foreign-key-check", 59, std::nullopt,
                                              "SQLite foreign_keys pragma is not enabled")
                                           .display());
}

// Separates the two validators. Setting user_version to 60 changes a number in the file header and
// leaves tables, indexes and marker rows alone, so validate_current_schema still passes while
// validate_global_schema_current refuses. The record's version is the required 61; the 60 that was
// found appears only in the message.
TEST_F(StartupValidation, GlobalValidatorAsksForVersion61) {
  const auto path = damaged_copy("PRAGMA user_version=60;");
  auto db = open_file(path);
  const auto owners = shell::all_owner_steps();
  EXPECT_TRUE(validate_current_schema(db, owners));
  auto global = validate_global_schema_current(db, owners);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().display(), record(kSchemaVersionInvalid, "user-version-check", 61, std::nullopt,
                                             "PRAGMA user_version is 60, expected 61")
                                          .display());
}

// An owner check that is not supplied counts as failed. The file is intact here, yet the record is
// the same one that a missing file_refs_revision_guard trigger gives in the defect table.
TEST_F(StartupValidation, UnsetOwnerChecksFailClosed) {
  auto db = open_file(current_file());
  auto owners = shell::all_owner_steps();
  owners.review_permanent_delete_is_current = nullptr;
  auto checked = validate_current_schema(db, owners);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(), record(kSchemaInvariantFailed, "review-permanent-delete-foundation-check", 51,
                                              "review_lifecycle_actions",
                                              "Review permanent-delete durable authority foundation is invalid")
                                           .display());
}

// Runs the shape probes on hand-written tables in memory, without the rest of the schema. No
// file_refs table is needed, because SQLite does not look up the target of REFERENCES when a table
// is created.
TEST(ManuscriptShapeProbes, CompareColumnSetsAndNormalisedTableText) {
  auto db = open_memory();
  // The odd spacing in the third reference matters. The probes have to accept it as equal to the
  // normal spelling, and the last case finds that clause by its double spaces. With single spaces,
  // find would return npos and replace would throw std::out_of_range.
  const std::string binding_columns =
      "id TEXT PRIMARY KEY, owner_type TEXT NOT NULL, owner_id TEXT NOT NULL, default_folder_file_ref_id TEXT "
      "REFERENCES file_refs(id) ON DELETE RESTRICT, default_manuscript_file_ref_id TEXT REFERENCES file_refs(id) "
      "ON DELETE RESTRICT, current_file_ref_id TEXT REFERENCES file_refs (id)  ON  DELETE  RESTRICT, "
      "schema_version INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT";
  struct Case {
    const char* what;
    std::string create;
    bool binding;
    bool channel;
  };
  // The channel shape allows a revision column, but adding `note` fails both probes. The channel
  // list is written with and without spaces after its commas, and both spellings pass. The last
  // case cuts 21 characters, the length of the clause it searches for, from current_file_ref_id
  // only, since the two earlier references use single spaces.
  const std::vector<Case> cases = {
      {"before channels", "CREATE TABLE manuscript_bindings (" + binding_columns + ", UNIQUE (owner_type, owner_id))",
       true, false},
      {"with channels",
       "CREATE TABLE manuscript_bindings (" + binding_columns +
           ", manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('primary', 'literature_outline', "
           "'dedicated_notes')), UNIQUE (owner_type, owner_id, manuscript_channel))",
       false, true},
      {"with channels and revision",
       "CREATE TABLE manuscript_bindings (" + binding_columns +
           ", manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('primary','literature_outline',"
           "'dedicated_notes')), revision INTEGER, UNIQUE (owner_type, owner_id, manuscript_channel))",
       false, true},
      {"with channels and another column",
       "CREATE TABLE manuscript_bindings (" + binding_columns +
           ", manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('primary','literature_outline',"
           "'dedicated_notes')), note TEXT, UNIQUE (owner_type, owner_id, manuscript_channel))",
       false, false},
      {"a reference without restrict",
       "CREATE TABLE manuscript_bindings (" +
           std::string(binding_columns).replace(binding_columns.find(" ON  DELETE  RESTRICT"), 21, "") +
           ", UNIQUE (owner_type, owner_id))",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec(db, "DROP TABLE IF EXISTS manuscript_bindings;");
    exec(db, c.create);
    // On a probe error value_or supplies the opposite of the expected answer, so an error cannot
    // pass for a match: with binding true, a failed probe gives false and the comparison fails.
    EXPECT_EQ(manuscript_binding_schema_is_current(db).value_or(!c.binding), c.binding);
    EXPECT_EQ(manuscript_channel_schema_is_current(db).value_or(!c.channel), c.channel);
  }
  // The table does not exist yet. The fallback of true turns a probe error into a test failure, so
  // a missing table has to come back as a plain false.
  EXPECT_FALSE(managed_root_setting_schema_is_current(db).value_or(true));
  exec(db, "CREATE TABLE managed_root_settings (id TEXT PRIMARY KEY CHECK (id = 'managed-root'), configured_root TEXT, "
           "schema_version INTEGER NOT NULL CHECK (schema_version = 1), created_at TEXT, updated_at TEXT, "
           "deleted_at TEXT)");
  EXPECT_TRUE(managed_root_setting_schema_is_current(db).value_or(false));
}

// Runs the program itself instead of calling the engine. It receives a home folder, not a database
// path, so the damaged file must sit where the program looks for its database under that folder.
TEST_F(StartupValidation, TheProgramRefusesADamagedFileWithTheRecordOnStandardError) {
  const auto damaged = damaged_copy("DROP INDEX idx_manuscript_bindings_default_folder;");
  const auto data = dir_.path() / "home" / "local.morvik.desktop";
  std::filesystem::create_directories(data);
  const auto file = data / "morvik.sqlite3";
  std::filesystem::copy_file(damaged, file);
  const auto before = file_contents(file);
  const test::ProgramRun run = test::run_invoke(dir_.path() / "home", "");
  EXPECT_GT(run.status, 0);
  // Searches for the line rather than comparing the whole output, so other messages may surround
  // it. The closing newline makes the path the end of the line.
  EXPECT_NE(run.err.find("Tarvend SQLite initialization failed: code=DB_SCHEMA_INVARIANT_FAILED "
                                 "stage=required-index-check version=59 table=manuscript_bindings retryable=false "
                                 "message=required index is missing or malformed: "
                                 "idx_manuscript_bindings_default_folder database_path=" +
                                 file.string() + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(file_contents(file), before);
}
