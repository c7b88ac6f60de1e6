/*
 * Brings a database to step 50 and tells whether it is already there. The migration first adds the
 * missing columns to the log and recycle tables, then runs one script that creates the action
 * table, the indexes and the ledger row; the order matters because three of the indexes are built
 * on the added columns. The check is separate and writes nothing: it counts names in SQLite's own
 * catalogue and in the ledger. The column list defined here also fixes the order in which action
 * rows are selected and read.
 */
#include "review/lifecycle_action_schema.hpp"

#include "store/schema/probes.hpp"

namespace tarvend::review {

namespace sqlite = store::sqlite;

// `row_action` reads by position, so a change of order or length here must be made there as well.
// The array would still compile with fewer than 27 names, and the remaining entries would be
// empty.
const std::array<std::string_view, 27> kActionColumns{
    "lifecycle_action_id",
    "revision",
    "operation_type",
    "review_id",
    "project_id",
    "expected_review_source_state",
    "expected_review_updated_at",
    "expected_review_deleted_at",
    "target_review_updated_at",
    "target_review_deleted_at",
    "expected_planning_epoch",
    "expected_planning_revision",
    "planned_committed_planning_revision",
    "committed_planning_epoch",
    "committed_planning_revision",
    "planning_effect_id",
    "source_delete_action_id",
    "exact_recycle_entry_id",
    "operation_log_effect_id",
    "recycle_effect_id",
    "current_stage",
    "terminal_result",
    "last_error_code",
    "last_error_retryable",
    "created_at",
    "updated_at",
    "terminal_at",
};

// The table itself keeps several rules. A review has at most one action whose `terminal_result` is
// NULL, so a second one can be inserted only after the first has ended. The result 'completed'
// needs the stage 'completed'; `IS NOT` lets a NULL result pass. The committed epoch and revision
// are both NULL or both set. A soft delete has no source action, while a restore must name one. An
// existing table is left as it is, whatever its constraints.
const std::string_view kLifecycleActionSchemaSql = R"sql(CREATE TABLE IF NOT EXISTS review_lifecycle_actions (
  lifecycle_action_id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  operation_type TEXT NOT NULL CHECK (operation_type IN ('review_soft_delete', 'review_restore')),
  review_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  expected_review_source_state TEXT NOT NULL CHECK (expected_review_source_state IN ('active', 'deleted')),
  expected_review_updated_at TEXT NOT NULL,
  expected_review_deleted_at TEXT,
  target_review_updated_at TEXT NOT NULL,
  target_review_deleted_at TEXT,
  expected_planning_epoch TEXT NOT NULL,
  expected_planning_revision TEXT NOT NULL,
  planned_committed_planning_revision TEXT NOT NULL,
  committed_planning_epoch TEXT,
  committed_planning_revision TEXT,
  planning_effect_id TEXT NOT NULL UNIQUE,
  source_delete_action_id TEXT,
  exact_recycle_entry_id TEXT NOT NULL,
  operation_log_effect_id TEXT NOT NULL UNIQUE,
  recycle_effect_id TEXT NOT NULL UNIQUE,
  current_stage TEXT NOT NULL CHECK (current_stage IN (
    'prepared', 'planning_committed', 'operation_log_recorded', 'recycle_effect_recorded', 'completed'
  )),
  terminal_result TEXT CHECK (terminal_result IS NULL OR terminal_result IN (
    'completed', 'cancelled_before_mutation', 'planning_conflict', 'identity_conflict',
    'source_state_conflict', 'recycle_entry_conflict', 'already_terminal_by_other_action',
    'non_retryable_failure'
  )),
  last_error_code TEXT,
  last_error_retryable INTEGER NOT NULL DEFAULT 0 CHECK (last_error_retryable IN (0, 1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  terminal_at TEXT,
  CHECK (
    (operation_type = 'review_soft_delete' AND expected_review_source_state = 'active'
      AND expected_review_deleted_at IS NULL AND target_review_deleted_at IS NOT NULL
      AND source_delete_action_id IS NULL)
    OR (operation_type = 'review_restore' AND expected_review_source_state = 'deleted'
      AND expected_review_deleted_at IS NOT NULL AND target_review_deleted_at IS NULL
      AND source_delete_action_id IS NOT NULL)
  ),
  CHECK (terminal_result IS NOT 'completed' OR current_stage = 'completed'),
  CHECK ((committed_planning_epoch IS NULL) = (committed_planning_revision IS NULL))
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_review_lifecycle_actions_pending_review
ON review_lifecycle_actions(review_id) WHERE terminal_result IS NULL;
CREATE INDEX IF NOT EXISTS idx_review_lifecycle_actions_review_created
ON review_lifecycle_actions(review_id, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS uq_operation_logs_review_lifecycle_effect
ON operation_logs(lifecycle_action_id, effect_type) WHERE lifecycle_action_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_recycle_entries_created_by_review_lifecycle_action
ON recycle_entries(created_by_lifecycle_action_id) WHERE created_by_lifecycle_action_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_recycle_entries_terminal_review_lifecycle_action
ON recycle_entries(terminal_lifecycle_action_id) WHERE terminal_lifecycle_action_id IS NOT NULL;
INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (50, 'review_lifecycle_durable_action_authority');)sql";

// The four text columns are nullable, so rows that existed before get NULL and stay outside the
// partial unique indexes. `revision` is NOT NULL and needs its default for SQLite to add it to a
// filled table; those rows start at 0.
const std::array<ColumnAddition, 5> kLifecycleActionColumnAdditions{{
    {"operation_logs", "lifecycle_action_id", "TEXT"},
    {"operation_logs", "effect_type", "TEXT"},
    {"recycle_entries", "created_by_lifecycle_action_id", "TEXT"},
    {"recycle_entries", "terminal_lifecycle_action_id", "TEXT"},
    {"recycle_entries", "revision", "INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0)"},
}};

// Stops at the first failure and returns it; later entries are then not tried.
sqlite::Result<void> add_missing_columns(sqlite::Connection& db, std::span<const ColumnAddition> additions) {
  for (const auto& a : additions) {
    if (auto r = store::schema::add_column_if_missing(db, a.table, a.column, a.definition); !r) return r;
  }
  return {};
}

// The columns come first: the script's indexes on `operation_logs` and `recycle_entries` name
// them, and creating an index on an absent column fails. The script contains no BEGIN, so a caller
// that wants all or nothing has to open the transaction.
sqlite::Result<void> apply_lifecycle_action_schema_migration(sqlite::Connection& db) {
  if (auto r = add_missing_columns(db, kLifecycleActionColumnAdditions); !r) return r;
  return db.exec(kLifecycleActionSchemaSql);
}

sqlite::Result<bool> lifecycle_action_schema_is_current(sqlite::Connection& db) {
  auto columns = sqlite::query_int(db,
                                   "SELECT COUNT(*) FROM pragma_table_info('review_lifecycle_actions') WHERE name IN "
                                   "('lifecycle_action_id', 'operation_type', 'planning_effect_id', "
                                   "'operation_log_effect_id', 'recycle_effect_id', 'current_stage')");
  if (!columns) return std::unexpected(columns.error());
  // Only names are counted, not definitions. The plain index on review and creation time is not
  // among them, nor are the columns added to the two other tables.
  auto indexes = sqlite::query_int(db,
                                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                                   "('uq_review_lifecycle_actions_pending_review', "
                                   "'uq_operation_logs_review_lifecycle_effect', "
                                   "'uq_recycle_entries_created_by_review_lifecycle_action', "
                                   "'uq_recycle_entries_terminal_review_lifecycle_action')");
  if (!indexes) return std::unexpected(indexes.error());
  // Version and name must both match, so another step recorded under number 50 does not count. If
  // the ledger table is absent, the query fails and the caller gets an error instead of false.
  auto ledger = sqlite::query_int(db,
                                  "SELECT COUNT(*) FROM schema_migrations WHERE version = 50 AND "
                                  "name = 'review_lifecycle_durable_action_authority'");
  if (!ledger) return std::unexpected(ledger.error());
  return *columns == 6 && *indexes == 4 && *ledger == 1;
}

}  // namespace tarvend::review
