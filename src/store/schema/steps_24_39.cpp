/*
 * Moves an SQLite database through numbered schema changes, from version 24 up to 39, covering
 * experiments, their runs, file references and the tables that track unfinished manuscript
 * operations. The upper half holds the SQL texts. The lower half holds small bodies that run them,
 * and public step functions that pair each body with a label naming its stage, version and table.
 * A step usually ends by adding its row to schema_migrations, and the bodies of steps 29 and 35
 * read that row first to avoid repeating destructive work. Order matters: later steps drop, extend
 * or rebuild what earlier ones made. Errors come back as result values, and the replacement of the
 * compact trigger runs inside its own savepoint.
 */
#include "store/schema/steps_24_39.hpp"

#include <sqlite3.h>

#include <string>

#include "store/schema/base_tables.hpp"
#include "store/schema/probes.hpp"
#include "store/schema/repairs.hpp"
#include "store/schema/steps_13_23.hpp"
#include "store/start_stage.hpp"

namespace tarvend::store::schema {

using sqlite::Connection;

// --- statement texts --------------------------------------------------------------------

const std::string_view kFileRefsExperimentDefaultFolderOwnerIndexSql =
    R"sql(CREATE UNIQUE INDEX idx_file_refs_experiment_default_folder_owner
           ON file_refs(owner_type, owner_id)
           WHERE owner_type = 'experiment'
             AND resource_kind = 'folder'
             AND file_role = 'defaultFolder'
             AND location_mode = 'managed';)sql";

// The WHERE clause makes this a partial unique index: a run can have one managed default folder,
// while rows with another role, kind or location mode are not limited by it. SQLite refuses to
// create the index if the table already holds two matching rows for the same owner, and the step
// then fails.
const std::string_view kFileRefsExperimentRunDefaultFolderOwnerIndexSql =
    R"sql(CREATE UNIQUE INDEX idx_file_refs_experiment_run_default_folder_owner
           ON file_refs(owner_type, owner_id)
           WHERE owner_type = 'experimentRun'
             AND resource_kind = 'folder'
             AND file_role = 'defaultFolder'
             AND location_mode = 'managed';)sql";

// The owner is part of the key, so two owners can each hold a reference to the same path, while
// one owner cannot hold the same path twice with equal channel, kind, role and mode. SQLite treats
// NULLs in a unique index as distinct, so a row with NULL in one of these columns never collides
// with another.
const std::string_view kFileRefsIdentityIndexSql =
    R"sql(CREATE UNIQUE INDEX idx_file_refs_identity
           ON file_refs(
             owner_type,
             owner_id,
             manuscript_channel,
             resource_kind,
             file_role,
             location_mode,
             path_identity_key
           );)sql";

// With foreign key enforcement on, deleting an experiment or a run also deletes its rows here.
// Such cascaded deletes fire the compact trigger too, so removing a run from the database closes
// the gap it leaves in the sort order.
const std::string_view kRepresentativeRunsTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS experiment_representative_runs (
           id TEXT PRIMARY KEY,
           experiment_id TEXT NOT NULL,
           run_id TEXT NOT NULL,
           sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
           created_at TEXT NOT NULL,
           updated_at TEXT NOT NULL,
           FOREIGN KEY (experiment_id) REFERENCES experiments(id) ON DELETE CASCADE,
           FOREIGN KEY (run_id) REFERENCES experiment_runs(id) ON DELETE CASCADE
         ))sql";

// A run can be listed once per experiment. Because experiment_id leads the key, this index does
// not serve lookups by run alone.
const std::string_view kRepresentativeRunsExperimentRunIndexSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS uq_experiment_representative_runs_experiment_run
           ON experiment_representative_runs(experiment_id, run_id);)sql";

// SQLite checks uniqueness row by row during an UPDATE, so simply subtracting one from the later
// rows could collide midway, depending on the order in which they are visited. That is why the
// compact trigger moves them in two passes. Example: with orders 0, 1, 2, 3, deleting 1 leaves
// three rows. Orders 2 and 3 rise by 4 to 6 and 7, the second pass picks rows above 5 and lowers
// them by 5, and the result is 0, 1, 2.
const std::string_view kRepresentativeRunsExperimentSortIndexSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS uq_experiment_representative_runs_experiment_sort
           ON experiment_representative_runs(experiment_id, sort_order);)sql";

// Gives the ON DELETE CASCADE from experiment_runs an index to find child rows by run_id; without
// it SQLite would have to search the table for each deleted run.
const std::string_view kRepresentativeRunsRunIndexSql =
    R"sql(CREATE INDEX IF NOT EXISTS idx_experiment_representative_runs_run
           ON experiment_representative_runs(run_id);)sql";

// Lifting by one more than the number of rows left puts every later row above the
// highest sort order the dense list can hold (0 to that number) and keeps the rows
// apart from each other; the second update then selects exactly the lifted rows and
// lowers each to one below its old place.
const std::string_view kRepresentativeRunCompactTriggerSql =
    R"sql(CREATE TRIGGER IF NOT EXISTS trg_experiment_representative_runs_compact_after_delete
           AFTER DELETE ON experiment_representative_runs
           BEGIN
             UPDATE experiment_representative_runs
             SET sort_order = sort_order + 1 + (
                   SELECT COUNT(*) FROM experiment_representative_runs AS remaining
                   WHERE remaining.experiment_id = OLD.experiment_id
                 )
             WHERE experiment_id = OLD.experiment_id
               AND sort_order > OLD.sort_order;
             UPDATE experiment_representative_runs
             SET sort_order = sort_order - 2 - (
                   SELECT COUNT(*) FROM experiment_representative_runs AS remaining
                   WHERE remaining.experiment_id = OLD.experiment_id
                 ),
                 updated_at = CURRENT_TIMESTAMP
             WHERE experiment_id = OLD.experiment_id
               AND sort_order > OLD.sort_order + 1 + (
                   SELECT COUNT(*) FROM experiment_representative_runs AS remaining
                   WHERE remaining.experiment_id = OLD.experiment_id
                 );
           END;)sql";

// No foreign keys are declared, so a recovery row neither blocks the deletion of its run or files
// nor disappears with them. The CHECK lists are part of the stored table, and CREATE TABLE IF NOT
// EXISTS leaves an existing table untouched, so an edit to this text reaches only databases where
// the table is absent, or where step 35 still has to drop and rebuild it.
const std::string_view kRunSwitchRecoveriesTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS experiment_run_manuscript_switch_recoveries (
  recovery_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL UNIQUE,
  owner_type TEXT NOT NULL CHECK (owner_type = 'experimentRun'),
  run_id TEXT NOT NULL,
  experiment_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  manuscript_channel TEXT NOT NULL CHECK (manuscript_channel = 'primary'),
  phase TEXT NOT NULL CHECK (phase IN (
    'prepared','writeback_unknown','writeback_applied','db_commit_unknown','db_committed',
    'activation_pending','resolved','blocked','cancelled_safe'
  )),
  binding_id TEXT NOT NULL,
  expected_run_updated_at TEXT NOT NULL,
  expected_parent_updated_at TEXT NOT NULL,
  expected_binding_updated_at TEXT NOT NULL,
  old_current_file_ref_id TEXT NOT NULL,
  old_current_file_ref_updated_at TEXT NOT NULL,
  old_current_path_identity TEXT NOT NULL,
  old_current_location_mode TEXT NOT NULL CHECK (old_current_location_mode IN ('managed','external')),
  default_file_ref_id TEXT NOT NULL,
  default_file_ref_updated_at TEXT NOT NULL,
  default_path_identity TEXT NOT NULL,
  default_location_mode TEXT NOT NULL CHECK (default_location_mode IN ('managed','external')),
  target_file_ref_id TEXT NOT NULL,
  target_file_ref_updated_at TEXT NOT NULL,
  target_path_identity TEXT NOT NULL,
  target_location_mode TEXT NOT NULL CHECK (target_location_mode IN ('managed','external')),
  before_condition_summary TEXT,
  before_variable_parameter_summary TEXT,
  before_method_summary TEXT,
  before_result_summary TEXT,
  before_conclusion TEXT,
  before_summary_other TEXT,
  outline_replacements_json TEXT NOT NULL,
  run_title_snapshot TEXT NOT NULL,
  parent_title_snapshot TEXT NOT NULL,
  project_title_snapshot TEXT NOT NULL,
  rating_snapshot TEXT,
  tags_json TEXT NOT NULL,
  run_date_snapshot TEXT NOT NULL,
  run_time_snapshot TEXT NOT NULL,
  deterministic_writeback_version INTEGER NOT NULL CHECK (deterministic_writeback_version = 1),
  recorded_at TEXT NOT NULL,
  writeback_digest TEXT NOT NULL,
  writeback_byte_length INTEGER NOT NULL CHECK (writeback_byte_length >= 0),
  old_current_pre_revision TEXT NOT NULL,
  old_current_post_revision TEXT,
  writeback_verification_result TEXT,
  target_physical_revision TEXT NOT NULL,
  target_digest TEXT NOT NULL,
  target_byte_length INTEGER NOT NULL CHECK (target_byte_length >= 0),
  old_current_pre_digest TEXT NOT NULL,
  old_current_expected_post_digest TEXT NOT NULL,
  old_current_file_name TEXT NOT NULL,
  target_file_name TEXT NOT NULL,
  default_file_name TEXT NOT NULL,
  transaction_attempted_at TEXT,
  db_commit_observed_at TEXT,
  post_verify_status TEXT,
  operation_log_observed INTEGER NOT NULL DEFAULT 0 CHECK (operation_log_observed IN (0,1)),
  observed_current_file_ref_id TEXT,
  observed_default_file_ref_id TEXT,
  observed_outline_digest TEXT,
  activation_status TEXT NOT NULL DEFAULT 'pending',
  last_error_code TEXT,
  last_diagnostic_summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK (old_current_file_ref_id <> target_file_ref_id)
))sql";

// One unresolved recovery is allowed per run and channel. 'blocked' counts as unresolved: while a
// run has a 'blocked' row, inserting a 'prepared' one for the same channel fails, and it succeeds
// once the old row moves to 'resolved' or 'cancelled_safe'. The version row is part of this text,
// so running it again, as step 35 does, relies on OR IGNORE.
const std::string_view kRunSwitchRecoveriesIndexesSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_run_switch_recovery_unresolved_owner
  ON experiment_run_manuscript_switch_recoveries(run_id, manuscript_channel)
  WHERE phase NOT IN ('resolved','cancelled_safe');
CREATE INDEX IF NOT EXISTS idx_run_switch_recovery_operation
  ON experiment_run_manuscript_switch_recoveries(operation_id);
INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (32, 'experiment_run_switch_durable_recovery');)sql";

// The operation's details live in record_json, and only the values needed for lookups and
// constraints have their own columns. The phase column is limited to the listed spellings, so a
// phase unknown to this list makes the write fail.
const std::string_view kRunSaveAsOperationsTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS experiment_run_manuscript_save_as_operations (
  operation_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  target_path_identity TEXT NOT NULL,
  phase TEXT NOT NULL CHECK (phase IN (
    'prepared','file_create_unknown','file_created','metadata_commit_unknown',
    'metadata_committed','session_activation_pending','resolved','blocked','cancelled_safe'
  )),
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql";

// The unique key includes the target path, so a run may have several unresolved operations as long
// as their targets differ. Finished rows, in phase 'resolved' or 'cancelled_safe', drop out of the
// index and no longer reserve their target. The second index covers all phases, finished ones
// included.
const std::string_view kRunSaveAsOperationsIndexesSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_run_save_as_unresolved_target
  ON experiment_run_manuscript_save_as_operations(run_id, target_path_identity)
  WHERE phase NOT IN ('resolved','cancelled_safe');
CREATE INDEX IF NOT EXISTS idx_run_save_as_unresolved_owner
  ON experiment_run_manuscript_save_as_operations(run_id, phase);
INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (33, 'experiment_run_save_as_durable_operation');)sql";

// The phase spellings differ from those of the run table: 'create_unknown' here against
// 'file_create_unknown' there, 'metadata_registered' against 'metadata_committed',
// 'activation_pending' against 'session_activation_pending'. Code that handles both tables cannot
// pass a phase from one to the other unchanged, because the CHECK rejects the foreign spelling.
const std::string_view kExperimentSaveAsOperationsTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS experiment_manuscript_save_as_operations (
  operation_id TEXT PRIMARY KEY,
  experiment_id TEXT NOT NULL,
  target_path_identity TEXT NOT NULL,
  phase TEXT NOT NULL CHECK (phase IN (
    'prepared','create_unknown','file_created','metadata_unknown',
    'metadata_registered','activation_pending','resolved','blocked','cancelled_safe'
  )),
  record_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql";

// Follows the same rule as the run variant, with the experiment as owner: a target path is
// reserved only while its operation is unresolved, and 'blocked' keeps the reservation.
const std::string_view kExperimentSaveAsOperationsIndexesSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_experiment_save_as_unresolved_target
  ON experiment_manuscript_save_as_operations(experiment_id, target_path_identity)
  WHERE phase NOT IN ('resolved','cancelled_safe');
CREATE INDEX IF NOT EXISTS idx_experiment_save_as_unresolved_owner
  ON experiment_manuscript_save_as_operations(experiment_id, phase);
INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (36, 'experiment_manuscript_final_convergence');)sql";

// Unlike the table for runs, this one has foreign keys, and they name no delete action. With
// enforcement on, an experiment, binding or file reference cannot be deleted while a row here
// still points at it, even a row that is already resolved, so such rows have to go first.
const std::string_view kExperimentSwitchRecoveriesTableSql =
    R"sql(CREATE TABLE IF NOT EXISTS experiment_manuscript_switch_recoveries (
  operation_id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL CHECK (owner_type = 'experiment'),
  experiment_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  manuscript_channel TEXT NOT NULL CHECK (manuscript_channel = 'primary'),
  phase TEXT NOT NULL CHECK (phase IN (
    'prepared','writeback_unknown','writeback_applied','db_commit_unknown','db_committed',
    'activation_pending','resolved','blocked','cancelled_safe'
  )),
  binding_id TEXT NOT NULL,
  expected_owner_updated_at TEXT NOT NULL,
  expected_binding_updated_at TEXT NOT NULL,
  old_current_file_ref_id TEXT NOT NULL,
  old_current_file_ref_updated_at TEXT NOT NULL,
  old_current_path_identity TEXT NOT NULL,
  old_current_location_mode TEXT NOT NULL CHECK (old_current_location_mode IN ('managed','external')),
  default_file_ref_id TEXT NOT NULL,
  default_file_ref_updated_at TEXT NOT NULL,
  default_path_identity TEXT NOT NULL,
  default_location_mode TEXT NOT NULL CHECK (default_location_mode IN ('managed','external')),
  target_file_ref_id TEXT NOT NULL,
  target_file_ref_updated_at TEXT NOT NULL,
  target_path_identity TEXT NOT NULL,
  target_location_mode TEXT NOT NULL CHECK (target_location_mode IN ('managed','external')),
  before_purpose_and_question TEXT,
  before_condition_summary TEXT,
  before_method_summary TEXT,
  before_result_summary TEXT,
  before_conclusion_and_next_steps TEXT,
  before_other TEXT,
  outline_replacements_json TEXT NOT NULL,
  experiment_title_snapshot TEXT NOT NULL,
  project_title_snapshot TEXT NOT NULL,
  rating_snapshot TEXT,
  tags_json TEXT NOT NULL,
  deterministic_writeback_version INTEGER NOT NULL CHECK (deterministic_writeback_version = 1),
  recorded_at TEXT NOT NULL,
  writeback_digest TEXT NOT NULL,
  writeback_byte_length INTEGER NOT NULL CHECK (writeback_byte_length >= 0),
  old_current_pre_revision TEXT NOT NULL,
  old_current_post_revision TEXT,
  old_current_pre_digest TEXT NOT NULL,
  old_current_expected_post_digest TEXT NOT NULL,
  writeback_verification_result TEXT CHECK (writeback_verification_result IS NULL OR writeback_verification_result IN ('pre-write','exact-post','conflict')),
  target_physical_revision TEXT NOT NULL,
  target_digest TEXT NOT NULL,
  target_byte_length INTEGER NOT NULL CHECK (target_byte_length >= 0),
  old_current_file_name TEXT NOT NULL,
  target_file_name TEXT NOT NULL,
  default_file_name TEXT NOT NULL,
  correlation_id TEXT NOT NULL,
  activation_status TEXT NOT NULL DEFAULT 'pending',
  transaction_attempted_at TEXT,
  db_commit_observed_at TEXT,
  post_verify_status TEXT,
  operation_log_observed INTEGER NOT NULL DEFAULT 0 CHECK (operation_log_observed IN (0,1)),
  observed_current_file_ref_id TEXT,
  observed_default_file_ref_id TEXT,
  observed_outline_digest TEXT,
  last_error_code TEXT,
  last_diagnostic_summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK (old_current_file_ref_id <> target_file_ref_id),
  FOREIGN KEY (experiment_id) REFERENCES experiments(id),
  FOREIGN KEY (binding_id) REFERENCES manuscript_bindings(id),
  FOREIGN KEY (old_current_file_ref_id) REFERENCES file_refs(id),
  FOREIGN KEY (default_file_ref_id) REFERENCES file_refs(id),
  FOREIGN KEY (target_file_ref_id) REFERENCES file_refs(id)
))sql";

// This text writes no schema_migrations row, in contrast to the matching index texts for versions
// 32, 33 and 36. Both statements use IF NOT EXISTS, so it can be run repeatedly.
const std::string_view kExperimentSwitchRecoveriesIndexesSql =
    R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_experiment_switch_recovery_unresolved_owner
  ON experiment_manuscript_switch_recoveries(experiment_id, manuscript_channel)
  WHERE phase NOT IN ('resolved','cancelled_safe');
CREATE INDEX IF NOT EXISTS idx_experiment_switch_recovery_phase
  ON experiment_manuscript_switch_recoveries(phase);)sql";

// Deletes every experiment and run together with the rows that refer to them, then rebuilds the
// identity columns. Dependent rows go first because several deletes find their targets by
// selecting from experiments and experiment_runs, which must still be filled. Both tables must be
// empty before the ADD COLUMN statements, since SQLite refuses a NOT NULL column without a default
// on a table with rows. Deferred foreign keys last only until the surrounding transaction ends.
// Afterwards an insert must supply an identity, and one made only of spaces is rejected because it
// trims to length 0.
const std::string_view kV29CleanupSql =
    R"sql(PRAGMA defer_foreign_keys = ON;

         DELETE FROM manuscript_bindings
          WHERE owner_type IN ('experiment', 'experimentRun');
         DELETE FROM file_refs
          WHERE owner_type IN ('experiment', 'experimentRun');
         DELETE FROM experiment_representative_runs;
         DELETE FROM result_metrics
          WHERE experiment_id IN (SELECT id FROM experiments)
             OR run_id IN (SELECT id FROM experiment_runs);
         DELETE FROM result_items
          WHERE experiment_id IN (SELECT id FROM experiments)
             OR experiment_run_id IN (SELECT id FROM experiment_runs);
         DELETE FROM findings
          WHERE experiment_id IN (SELECT id FROM experiments);
         DELETE FROM outputs
          WHERE experiment_id IN (SELECT id FROM experiments);
         DELETE FROM literature_links
          WHERE target_type IN ('experiment', 'experimentRun');
         DELETE FROM output_source_links
          WHERE source_type IN ('experiment', 'experimentRun');
         DELETE FROM output_conversion_relations
          WHERE source_type IN ('experiment', 'experimentRun')
             OR target_type IN ('experiment', 'experimentRun');
         DELETE FROM research_trace_event_preferences
          WHERE target_type IN ('experiment', 'experimentRun');
         DELETE FROM recycle_entries
          WHERE entity_type IN ('experiment', 'experimentRun');
         DELETE FROM operation_logs
          WHERE module = 'experiment';
         DELETE FROM experiment_runs;
         DELETE FROM experiments;

         ALTER TABLE experiments DROP COLUMN workspace_title_identity;
         ALTER TABLE experiment_runs DROP COLUMN workspace_title_identity;
         ALTER TABLE experiments ADD COLUMN workspace_title_identity TEXT NOT NULL
           CHECK (length(trim(workspace_title_identity)) > 0);
         ALTER TABLE experiment_runs ADD COLUMN workspace_title_identity TEXT NOT NULL
           CHECK (length(trim(workspace_title_identity)) > 0);

         INSERT INTO schema_migrations (version, name)
         VALUES (29, 'experiment_workspace_identity_enforcement_and_dev_cleanup');)sql";

// The log insert must come before the update, because both select rows by the same condition_items
// text and the update replaces it with '[]'. The match is exact, so an extra space or a second
// item leaves a row alone. SET expressions read the old row, so purpose can test condition_summary
// while that is being cleared. Example: with summary 'faultType: unknown' and title and purpose
// both 'Gear test', purpose and summary become NULL; with any other summary only the items are
// cleared. Log ids are built from the experiment id, so they are the same on a repeat.
const std::string_view kV39GeneratedFieldReconciliationSql =
    R"sql(        INSERT OR IGNORE INTO operation_logs (
          id, operation_type, source, module, status, risk_level, target, summary,
          related_entities, impact_summary, confirmation, feedback, warnings, errors,
          skipped, is_recoverable, actor_id, actor_label, refresh_keys, schema_version,
          created_at, updated_at
        )
        SELECT
          'schema-v39-experiment-generated-fields-' || e.id,
          'migration', 'system', 'experiment', 'success', 'low',
          'experiment:' || e.id,
          'Removed generated legacy values from editable Experiment fields.',
          json_array(json_object('entityType', 'experiment', 'entityId', e.id)),
          'the generated condition item was cleared; the sentinel summary and equal title fallback were cleared when present; updated_at was preserved.',
          json_object('required', 0, 'reason', 'exact generated-sentinel reconciliation'),
          json_object('code', 'EXPERIMENT_GENERATED_FIELDS_RECONCILED', 'count', 1),
          '[]', '[]', '[]', 0, 'system', 'MorVik schema migration',
          json_array('experiments'), 1,
          strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
          strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
        FROM experiments e
        WHERE e.fault_type = 'unknown'
          AND e.condition_items = '[{"id":"legacy-fault-type","name":"faultType","value":"unknown","role":"sample"}]';

        UPDATE experiments AS e
        SET purpose = CASE
              WHEN e.condition_summary = 'faultType: unknown' AND e.purpose = e.title
              THEN NULL ELSE e.purpose END,
            condition_summary = CASE
              WHEN e.condition_summary = 'faultType: unknown'
              THEN NULL ELSE e.condition_summary END,
            condition_items = '[]'
        WHERE e.fault_type = 'unknown'
          AND e.condition_items = '[{"id":"legacy-fault-type","name":"faultType","value":"unknown","role":"sample"}]';

        INSERT OR IGNORE INTO schema_migrations (version, name)
        VALUES (39, 'experiment_generated_field_reconciliation');)sql";

namespace {

// OR IGNORE lets a step run again after its version row has been written, without failing on the
// duplicate.
constexpr std::string_view kV24MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (24, 'experiment_run_workspace_title_identity');)sql";
// The matching CREATE UNIQUE INDEX has no IF NOT EXISTS, so this drop is what lets the step run on
// a database that already has the index. It also replaces an index of the same name that was built
// from a different definition.
constexpr std::string_view kV25DropSql =
    R"sql(DROP INDEX IF EXISTS idx_file_refs_experiment_default_folder_owner;)sql";
constexpr std::string_view kV25MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (25, 'experiment_provisioning_identity');)sql";
// The first index is created again right after this by step 26; the managed manuscript index is
// not.
constexpr std::string_view kV26DropsSql =
    R"sql(DROP INDEX IF EXISTS idx_file_refs_experiment_run_default_folder_owner;
         DROP INDEX IF EXISTS idx_file_refs_experiment_run_managed_manuscript_owner;)sql";
constexpr std::string_view kV26MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (26, 'experiment_run_provisioning_identity');)sql";
constexpr std::string_view kV27MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (27, 'experiment_representative_run');)sql";
// The version is bound as ?1 while the name is fixed in the text, so the caller must pass 28 to
// keep the two in agreement.
constexpr std::string_view kV28MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (?1, 'experiment_file_body_single_source'))sql";
// Counts experiments with an identity someone has really set: not NULL, not blank, and not the
// 'experiment' default that step 24 gives to existing rows. Example: of three rows holding
// 'experiment', an empty string and 'Trial A', only the last is counted.
constexpr std::string_view kV29ExperimentIdentityCountSql =
    R"sql(SELECT COUNT(*) FROM experiments
         WHERE workspace_title_identity IS NOT NULL
           AND trim(workspace_title_identity) <> ''
           AND workspace_title_identity <> 'experiment')sql";
// Applies the same test to runs, whose step 24 default is 'run'. The literal here must stay equal
// to that default; otherwise untouched rows would count as set and step 29 would refuse to go on.
constexpr std::string_view kV29RunIdentityCountSql =
    R"sql(SELECT COUNT(*) FROM experiment_runs
         WHERE workspace_title_identity IS NOT NULL
           AND trim(workspace_title_identity) <> ''
           AND workspace_title_identity <> 'run')sql";
// The identity index is dropped so that step 30 can build it again from the current column list.
// The managed manuscript index for experiments is removed without a replacement.
constexpr std::string_view kV30DropsSql =
    R"sql(DROP INDEX IF EXISTS idx_file_refs_experiment_managed_manuscript_owner;
         DROP INDEX IF EXISTS idx_file_refs_identity;)sql";
constexpr std::string_view kV30MigrationRowSql =
    R"sql(INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (30, 'experiment_shared_open_file_ref_identity');)sql";
// Only removes an index and records the version. Step 26 drops the same index, and IF EXISTS makes
// the second drop harmless.
constexpr std::string_view kV31Sql =
    R"sql(DROP INDEX IF EXISTS idx_file_refs_experiment_run_managed_manuscript_owner;
         INSERT OR IGNORE INTO schema_migrations (version, name)
         VALUES (31, 'experiment_run_multi_manuscript_identity');)sql";
constexpr std::string_view kVersionedMigrationRowSql = "INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (?1, ?2)";
// Has no OR IGNORE, so a conflict with an existing row is reported as an error instead of being
// passed over. v35 reaches it only after checking that the row is not there yet.
constexpr std::string_view kV35MigrationRowSql = "INSERT INTO schema_migrations (version, name) VALUES (?1, ?2)";

}  // namespace

namespace {

using ladder::labelled;
using ladder::run_batch;
using ladder::StepLabel;

// The stage texts in these labels are separate from the names stored in schema_migrations and do
// not always correspond. Version 39, for instance, is labelled
// "experiment-title-purpose-sentinel-cleanup" but recorded as
// 'experiment_generated_field_reconciliation'. Neither can be derived from the other.
constexpr StepLabel kV24{"experiment-workspace-title-identity", 24, "experiments"};
constexpr StepLabel kV25{"experiment-provisioning-identity", 25, "file_refs"};
constexpr StepLabel kV26{"experiment-run-provisioning-identity", 26, "file_refs"};
constexpr StepLabel kV27{"experiment-representative-run", 27, "experiment_representative_runs"};
// Shares version and table with kV27 but has its own stage, so a failed trigger repair can be told
// apart from a failure of step 27 itself.
constexpr StepLabel kV27TriggerRepair{kRepresentativeRunCompactTriggerRepairStage, 27,
                                      "experiment_representative_runs"};
constexpr StepLabel kV28{"experiment-file-body-single-source", 28, "experiments"};
constexpr StepLabel kV29{"experiment-workspace-identity-enforcement", 29, "experiments"};
constexpr StepLabel kV30{"experiment-shared-open-file-ref-identity", 30, "file_refs"};
constexpr StepLabel kV31{"experiment-run-multi-manuscript-identity", 31, "file_refs"};
constexpr StepLabel kV32{"experiment-run-switch-durable-recovery", 32, "experiment_run_manuscript_switch_recoveries"};
constexpr StepLabel kV33{"experiment-run-save-as-durable-operation", 33,
                         "experiment_run_manuscript_save_as_operations"};
constexpr StepLabel kV34{"experiment-run-switch-context-snapshot", 34, "experiment_run_manuscript_switch_recoveries"};
constexpr StepLabel kV35{"experiment-run-switch-canonical-writeback", 35,
                         "experiment_run_manuscript_switch_recoveries"};
constexpr StepLabel kV36{"experiment-manuscript-final-convergence", 36, "experiment_manuscript_save_as_operations"};
constexpr StepLabel kV37{"experiment-manuscript-canonical-recovery-schema", 37,
                         "experiment_manuscript_switch_recoveries"};
constexpr StepLabel kV39{"experiment-title-purpose-sentinel-cleanup", 39, "experiments"};

// Drops and recreates the compact trigger unless its stored text is the current
// one; false when nothing had to change.
sqlite::Result<bool> ensure_current_compact_trigger(Connection& db) {
  auto table = table_exists(db, "experiment_representative_runs");
  if (!table) return std::unexpected(std::move(table).error());
  // Without the table there can be no trigger on it, and creating one would fail, so a database
  // that has not reached step 27 counts as needing no change.
  if (!*table) return false;
  auto current = representative_run_compact_trigger_is_current(db);
  if (!current) return std::unexpected(std::move(current).error());
  if (*current) return false;
  // The savepoint makes drop and create a single unit: if the create fails, the old trigger comes
  // back instead of the table being left without one. A savepoint also works inside a transaction
  // that is already open, where BEGIN would fail.
  if (auto r = db.exec("SAVEPOINT representative_run_compact_trigger;"); !r) {
    return std::unexpected(std::move(r).error());
  }
  auto replaced = db.exec(std::string("DROP TRIGGER IF EXISTS ") + kRepresentativeRunCompactTriggerName + ";\n" +
                          std::string(kRepresentativeRunCompactTriggerSql));
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow. The result
  // of this cleanup is ignored so that the caller receives the error that caused it.
  if (!replaced) {
    (void)db.exec("ROLLBACK TO representative_run_compact_trigger; RELEASE representative_run_compact_trigger;");
    return std::unexpected(std::move(replaced).error());
  }
  if (auto r = db.exec("RELEASE representative_run_compact_trigger;"); !r) return std::unexpected(std::move(r).error());
  return true;
}

sqlite::Result<void> v24(Connection& db) {
  // SQLite needs a non-NULL default to add a NOT NULL column to a table that has rows. The default
  // also marks rows whose identity was never set, which step 29 depends on.
  if (auto r = add_column_if_missing(db, "experiments", "workspace_title_identity", "TEXT NOT NULL DEFAULT 'experiment'");
      !r)
    return r;
  if (auto r = add_column_if_missing(db, "experiment_runs", "workspace_title_identity", "TEXT NOT NULL DEFAULT 'run'");
      !r)
    return r;
  return db.exec(kV24MigrationRowSql);
}

sqlite::Result<void> v27(Connection& db) {
  // The table comes first because the indexes and the trigger refer to it. The version row is
  // written before the trigger check below, so its presence alone does not prove that the trigger
  // text is current.
  if (auto r = run_batch(db, {kRepresentativeRunsTableSql, kRepresentativeRunsExperimentRunIndexSql,
                              kRepresentativeRunsExperimentSortIndexSql, kRepresentativeRunsRunIndexSql,
                              kRepresentativeRunCompactTriggerSql, kV27MigrationRowSql});
      !r)
    return r;
  // CREATE TRIGGER IF NOT EXISTS keeps an earlier form of the trigger.
  if (auto r = ensure_current_compact_trigger(db); !r) return std::unexpected(std::move(r).error());
  return {};
}

sqlite::Result<void> v28(Connection& db) {
  // Runs on every call, as nothing here looks for version 28 first. The version row is written
  // only if the field removal succeeds.
  if (auto r = remove_formal_outline_custom_fields(db, "experiments", {"generalNotes"}); !r) return r;
  return sqlite::execute(db, kV28MigrationRowSql, {std::int64_t{28}});
}

sqlite::Result<void> v29(Connection& db) {
  // This check has to come before the counts. Once version 29 is in place, new rows carry real
  // identities, so a repeated run would be refused, or would delete data if no such identity were
  // found.
  auto done = migration_row_exists(db, 29);
  if (!done) return std::unexpected(std::move(done).error());
  if (*done) return {};
  auto experiments = sqlite::query_int(db, kV29ExperimentIdentityCountSql);
  if (!experiments) return std::unexpected(std::move(experiments).error());
  auto runs = sqlite::query_int(db, kV29RunIdentityCountSql);
  if (!runs) return std::unexpected(std::move(runs).error());
  // A single set identity in either table stops the step before anything is deleted. The cleanup
  // therefore runs only when all experiments and runs still have a default or blank identity, or
  // when there are none.
  if (*experiments > 0 || *runs > 0) return std::unexpected(sqlite::Error{SQLITE_ERROR, kV29RefusalMessage});
  return db.exec(kV29CleanupSql);
}

// Kept apart from step_v32 so that v35 can rebuild the table through the same texts.
sqlite::Result<void> v32(Connection& db) {
  return run_batch(db, {kRunSwitchRecoveriesTableSql, kRunSwitchRecoveriesIndexesSql});
}

sqlite::Result<void> v34(Connection& db) {
  // The current table text already has these three columns, so the additions matter only for a
  // table created without them. The two NOT NULL columns need defaults for existing rows;
  // rating_snapshot may stay NULL and needs none.
  if (auto r = add_column_if_missing(db, "experiment_run_manuscript_switch_recoveries", "project_title_snapshot",
                                     "TEXT NOT NULL DEFAULT ''");
      !r)
    return r;
  if (auto r = add_column_if_missing(db, "experiment_run_manuscript_switch_recoveries", "rating_snapshot", "TEXT"); !r)
    return r;
  if (auto r = add_column_if_missing(db, "experiment_run_manuscript_switch_recoveries", "tags_json",
                                     "TEXT NOT NULL DEFAULT '[]'");
      !r)
    return r;
  return sqlite::execute(db, kVersionedMigrationRowSql,
                         {std::int64_t{34}, std::string("experiment_run_switch_context_snapshot")});
}

sqlite::Result<void> v35(Connection& db) {
  auto count = ladder::migration_row_count(db, 35);
  if (!count) return std::unexpected(std::move(count).error());
  // Guards the drop below, which discards all recovery rows. Without it, each further run would
  // lose the switches still in progress.
  if (*count == 1) return {};
  if (auto r = remove_formal_outline_custom_fields(db, "experiment_runs", {"generalNotes", "recordNotes"}); !r) return r;
  // The table has to be dropped because v32 creates it only if absent and would otherwise keep an
  // older set of columns. The rebuild tries to record version 32 again, which is ignored if
  // present, and version 35 is recorded last, so a failure on the way leaves the step to be
  // repeated.
  if (auto r = db.exec("DROP TABLE IF EXISTS experiment_run_manuscript_switch_recoveries;"); !r) return r;
  if (auto r = v32(db); !r) return r;
  return sqlite::execute(db, kV35MigrationRowSql,
                         {std::int64_t{35}, std::string("experiment_run_switch_canonical_writeback")});
}

}  // namespace

sqlite::Result<bool> representative_run_compact_trigger_is_current(Connection& db) {
  auto stored = object_sql(db, "trigger", kRepresentativeRunCompactTriggerName);
  if (!stored) return std::unexpected(std::move(stored).error());
  // A missing trigger counts as not current. SQLite leaves IF NOT EXISTS out of the text it
  // stores, so the constant goes through stored_create_text before the comparison. The texts must
  // then match exactly, which means that even a change of spacing in the constant causes existing
  // databases to have their trigger replaced.
  return stored->has_value() && **stored == stored_create_text(kRepresentativeRunCompactTriggerSql);
}

// Lets the trigger be repaired without running the whole of step 27, and writes no version row.
// True means the trigger was replaced or created; false covers both a current trigger and a
// missing table.
SchemaResult<bool> replace_legacy_representative_run_compact_trigger(Connection& db) {
  const StartStage stage(kV27TriggerRepair.stage);
  auto replaced = ensure_current_compact_trigger(db);
  if (!replaced) {
    return std::unexpected(schema_error(kMigrationFailed, kV27TriggerRepair.stage, kV27TriggerRepair.version,
                                        std::string(kV27TriggerRepair.table), std::move(replaced).error().message));
  }
  return *replaced;
}

SchemaResult<void> step_v24(Connection& db) { return labelled(kV24, v24(db)); }
SchemaResult<void> step_v25(Connection& db) {
  // The drop must precede the create, which would otherwise fail on an index that already exists.
  return labelled(kV25, run_batch(db, {kV25DropSql, kFileRefsExperimentDefaultFolderOwnerIndexSql, kV25MigrationRowSql}));
}
SchemaResult<void> step_v26(Connection& db) {
  return labelled(kV26,
                  run_batch(db, {kV26DropsSql, kFileRefsExperimentRunDefaultFolderOwnerIndexSql, kV26MigrationRowSql}));
}
SchemaResult<void> step_v27(Connection& db) { return labelled(kV27, v27(db)); }
SchemaResult<void> step_v28(Connection& db) { return labelled(kV28, v28(db)); }
SchemaResult<void> step_v29(Connection& db) { return labelled(kV29, v29(db)); }
SchemaResult<void> step_v30(Connection& db) {
  return labelled(kV30, run_batch(db, {kV30DropsSql, kFileRefsIdentityIndexSql, kV30MigrationRowSql}));
}
SchemaResult<void> step_v31(Connection& db) { return labelled(kV31, db.exec(kV31Sql)); }
SchemaResult<void> step_v32(Connection& db) { return labelled(kV32, v32(db)); }
SchemaResult<void> step_v33(Connection& db) {
  return labelled(kV33, run_batch(db, {kRunSaveAsOperationsTableSql, kRunSaveAsOperationsIndexesSql}));
}
SchemaResult<void> step_v34(Connection& db) { return labelled(kV34, v34(db)); }
SchemaResult<void> step_v35(Connection& db) { return labelled(kV35, v35(db)); }
SchemaResult<void> step_v36(Connection& db) {
  return labelled(kV36, run_batch(db, {kExperimentSaveAsOperationsTableSql, kExperimentSaveAsOperationsIndexesSql}));
}
SchemaResult<void> step_v37_recovery_schema(Connection& db) {
  // Success here does not mark version 37 as done, since neither text inserts a version row.
  return labelled(kV37, run_batch(db, {kExperimentSwitchRecoveriesTableSql, kExperimentSwitchRecoveriesIndexesSql}));
}
// Safe to repeat in effect: after the first run no row matches the sentinel condition, so nothing
// further is logged or cleared unless such values are written again.
SchemaResult<void> step_v39(Connection& db) { return labelled(kV39, db.exec(kV39GeneratedFieldReconciliationSql)); }

}  // namespace tarvend::store::schema
