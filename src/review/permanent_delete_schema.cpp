/*
 * Brings a SQLite database to the schema that records permanent deletes and guards their final
 * state. The migration returns at once when the stored shape is current; otherwise it adds missing
 * columns, rebuilds the target or action table where needed, then runs the trigger drops and
 * creates the guard triggers, in that order. The currency checks read the ledger row, column
 * counts, trigger names and stored CREATE text, so an SQL constant and the check that looks for it
 * have to change together. Longer scripts are assembled once and kept as constant statics, which
 * leaves the connection as the state passed between steps.
 */
#include "review/permanent_delete_schema.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/schema/base_tables.hpp"

namespace tarvend::review {

namespace sqlite = store::sqlite;

namespace {

// The action goes between BEGIN and END as given, so it must carry its own closing semicolon, as
// abort_with and the two revision updates do. The text is a plain CREATE TRIGGER without IF NOT
// EXISTS, so it fails while a trigger of that name exists.
std::string guard(std::string_view name, std::string_view event, std::string_view when, std::string_view action) {
  return "CREATE TRIGGER " + std::string(name) + "\n" + std::string(event) + "\nWHEN " + std::string(when) +
         "\nBEGIN\n  " + std::string(action) + "\nEND;";
}

// RAISE(ABORT) undoes the statement that fired the trigger and reports the message as the SQLite
// error text, while an open transaction stays open. The message is put between single quotes
// unescaped, so a constant containing an apostrophe would break the trigger's SQL.
std::string abort_with(std::string_view message) { return "SELECT RAISE(ABORT, '" + std::string(message) + "');"; }

// A binding names a permanently terminal file reference.
constexpr std::string_view kNamesTerminalFileRef = R"sql(EXISTS (
  SELECT 1 FROM file_refs
  WHERE permanent_delete_status = 'permanently_deleted'
    AND id IN (NEW.default_folder_file_ref_id, NEW.default_manuscript_file_ref_id, NEW.current_file_ref_id)
))sql";

// The new file-reference row is neither live nor a complete permanent terminal.
constexpr std::string_view kFileRefShapeInvalid = R"sql(NOT (
  (NEW.permanent_delete_status IS NULL
    AND NEW.permanent_delete_lifecycle_action_id IS NULL
    AND NEW.permanently_deleted_at IS NULL)
  OR (NEW.permanent_delete_status IS 'permanently_deleted'
    AND NEW.permanent_delete_lifecycle_action_id IS NOT NULL
    AND NEW.permanently_deleted_at IS NOT NULL
    AND NEW.deleted_at IS NOT NULL)
))sql";

// The new recycle entry claims to be permanently terminal without the shape of one.
constexpr std::string_view kRecycleShapeInvalid = R"sql(NEW.restore_status = 'permanently_deleted' AND (
  NEW.can_restore IS NOT 0
  OR NEW.terminal_lifecycle_action_id IS NULL
  OR NEW.terminal_at IS NULL
  OR NEW.deleted_at IS NOT NULL
))sql";

// Another row of the same owner, channel and path identity is permanently terminal.
constexpr std::string_view kTerminalIdentityTaken = R"sql(EXISTS (
  SELECT 1 FROM file_refs
  WHERE %SELF%permanent_delete_status = 'permanently_deleted'
    AND owner_type = NEW.owner_type
    AND owner_id = NEW.owner_id
    AND manuscript_channel = NEW.manuscript_channel
    AND path_identity_key = NEW.path_identity_key
))sql";

// With true the clause reads WHERE id <> NEW.id AND permanent_delete_status = ..., which updates
// need because the old version of the row is still in the table when a BEFORE trigger runs. With
// false it starts at permanent_delete_status, as a row being inserted is not there yet. The four
// identity columns are compared with =, so a NULL in one of them matches nothing.
std::string identity_taken(bool exclude_self) {
  std::string sql(kTerminalIdentityTaken);
  // The 6 is the length of %SELF%, so a renamed placeholder needs a new length here. If find did
  // not locate the text, replace would throw std::out_of_range.
  sql.replace(sql.find("%SELF%"), 6, exclude_self ? "id <> NEW.id\n    AND " : "");
  return sql;
}

// Bodies are paired with names by index, so reordering kGuardTriggerNames changes which body a
// name stands for. The first two entries keep revision counters moving: a row at revision 4
// updated without touching revision ends at 5, while a writer that sets 5 itself keeps it. The
// inner UPDATE changes revision, so the WHEN clause is false for it and the bump does not repeat.
// It is still an update of the row, so the BEFORE UPDATE guards on that table run for it as well.
std::array<std::string, 15> build_guard_triggers() {
  // File references and bindings are guarded from both sides: a live reference can turn terminal
  // once no binding with a NULL deleted_at names it, and from then on a binding insert or update
  // that names it is aborted. Live bindings therefore have to be removed or marked deleted first.
  // A terminal row keeps its status, action id and time and cannot be deleted, yet columns such as
  // revision may still change. Those comparisons use IS NOT because <> against NULL yields NULL,
  // which would let a change to NULL through.
  return {
      guard(kGuardTriggerNames[0], "AFTER UPDATE ON file_refs", "NEW.revision = OLD.revision",
            "UPDATE file_refs SET revision = OLD.revision + 1 WHERE id = NEW.id;"),
      guard(kGuardTriggerNames[1], "AFTER UPDATE ON manuscript_bindings", "NEW.revision = OLD.revision",
            "UPDATE manuscript_bindings SET revision = OLD.revision + 1 WHERE id = NEW.id;"),
      guard(kGuardTriggerNames[2], "BEFORE INSERT ON manuscript_bindings", kNamesTerminalFileRef,
            abort_with(kBindingFileRefPermanentlyTerminal)),
      guard(kGuardTriggerNames[3], "BEFORE UPDATE ON manuscript_bindings", kNamesTerminalFileRef,
            abort_with(kBindingFileRefPermanentlyTerminal)),
      guard(kGuardTriggerNames[4], "BEFORE UPDATE ON file_refs",
            "OLD.permanent_delete_status = 'permanently_deleted' AND (\n"
            "  NEW.permanent_delete_status IS NOT OLD.permanent_delete_status\n"
            "  OR NEW.permanent_delete_lifecycle_action_id IS NOT OLD.permanent_delete_lifecycle_action_id\n"
            "  OR NEW.permanently_deleted_at IS NOT OLD.permanently_deleted_at\n"
            "  OR NEW.deleted_at IS NULL\n"
            ")",
            abort_with(kFileRefPermanentlyTerminal)),
      guard(kGuardTriggerNames[5], "BEFORE UPDATE ON file_refs",
            "OLD.permanent_delete_status IS NULL\n"
            "  AND NEW.permanent_delete_status = 'permanently_deleted'\n"
            "  AND EXISTS (\n"
            "    SELECT 1 FROM manuscript_bindings\n"
            "    WHERE deleted_at IS NULL\n"
            "      AND (default_folder_file_ref_id = NEW.id\n"
            "        OR default_manuscript_file_ref_id = NEW.id\n"
            "        OR current_file_ref_id = NEW.id)\n"
            "  )",
            abort_with(kFileRefActiveBindingConflict)),
      guard(kGuardTriggerNames[6], "BEFORE DELETE ON file_refs", "OLD.permanent_delete_status = 'permanently_deleted'",
            abort_with(kFileRefPermanentlyTerminal)),
      guard(kGuardTriggerNames[7], "BEFORE INSERT ON file_refs", kFileRefShapeInvalid,
            abort_with(kFileRefPermanentTerminalShapeInvalid)),
      guard(kGuardTriggerNames[8], "BEFORE UPDATE ON file_refs", kFileRefShapeInvalid,
            abort_with(kFileRefPermanentTerminalShapeInvalid)),
      guard(kGuardTriggerNames[9], "BEFORE INSERT ON file_refs", identity_taken(false),
            abort_with(kFileRefPermanentIdentityReuseForbidden)),
      guard(kGuardTriggerNames[10], "BEFORE UPDATE ON file_refs",
            "NEW.permanent_delete_status IS NULL AND " + identity_taken(true),
            abort_with(kFileRefPermanentIdentityReuseForbidden)),
      guard(kGuardTriggerNames[11], "BEFORE UPDATE ON recycle_entries",
            "OLD.restore_status = 'permanently_deleted' AND (\n"
            "  NEW.restore_status IS NOT 'permanently_deleted'\n"
            "  OR NEW.can_restore IS NOT 0\n"
            "  OR NEW.terminal_lifecycle_action_id IS NOT OLD.terminal_lifecycle_action_id\n"
            "  OR NEW.terminal_at IS NOT OLD.terminal_at\n"
            "  OR NEW.deleted_at IS NOT NULL\n"
            ")",
            abort_with(kRecycleEntryPermanentlyTerminal)),
      guard(kGuardTriggerNames[12], "BEFORE DELETE ON recycle_entries", "OLD.restore_status = 'permanently_deleted'",
            abort_with(kRecycleEntryPermanentlyTerminal)),
      guard(kGuardTriggerNames[13], "BEFORE INSERT ON recycle_entries", kRecycleShapeInvalid,
            abort_with(kRecycleEntryPermanentTerminalShapeInvalid)),
      guard(kGuardTriggerNames[14], "BEFORE UPDATE ON recycle_entries", kRecycleShapeInvalid,
            abort_with(kRecycleEntryPermanentTerminalShapeInvalid)),
  };
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. Entries follow the index order of kGuardTriggerNames.
const std::array<std::string, 15>& guard_trigger_sql() {
  static const std::array<std::string, 15> sql = build_guard_triggers();
  return sql;
}

// Holds the same 35 columns in the same order as the CREATE TABLE text for the action table below.
// durable_core_is_current compares the stored table with a literal 35, so a new column means
// changing this list, its size, the table text and that literal.
const std::array<std::string_view, 35> kPermanentDeleteActionColumns{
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
    "expected_recycle_entry_revision",
    "impact_plan_version",
    "impact_digest",
    "impact_plan_json",
    "confirmed_at",
    "operation_log_effect_id",
    "recycle_effect_id",
    "binding_cleanup_effect_id",
    "file_ref_cleanup_effect_id",
    "recycle_terminal_effect_id",
    "current_stage",
    "terminal_result",
    "last_error_code",
    "last_error_retryable",
    "created_at",
    "updated_at",
    "terminal_at",
};

// Follows the column order of kActionTargetsBody, and its size equals the literal 9 that
// durable_core_is_current expects.
const std::array<std::string_view, 9> kActionTargetColumns{
    "lifecycle_action_id", "target_kind", "target_id", "expected_revision", "owner_type",
    "owner_id",            "manuscript_channel", "disposition", "reason",
};

// SQLite adds a NOT NULL column only with a non-null default, hence DEFAULT 0 for the revisions.
// Rows that exist when the columns are added get NULL in the others, which is the live form that
// the file_refs shape guard accepts.
const std::array<ColumnAddition, 6> kPermanentDeleteColumnAdditions{{
    {"file_refs", "revision", "INTEGER NOT NULL DEFAULT 0 CHECK (revision>=0)"},
    {"file_refs", "permanent_delete_status",
     "TEXT CHECK (permanent_delete_status IS NULL OR permanent_delete_status='permanently_deleted')"},
    {"file_refs", "permanent_delete_lifecycle_action_id", "TEXT"},
    {"file_refs", "permanently_deleted_at", "TEXT"},
    {"manuscript_bindings", "revision", "INTEGER NOT NULL DEFAULT 0 CHECK (revision>=0)"},
    {"recycle_entries", "terminal_at", "TEXT"},
}};

namespace {

// The target table's columns and checks; `{table}` is its name.
constexpr std::string_view kActionTargetsBody = R"sql( (
  lifecycle_action_id TEXT NOT NULL,
  target_kind TEXT NOT NULL CHECK (target_kind IN ('binding','file_ref','entity_link','change_log')),
  target_id TEXT NOT NULL,
  expected_revision TEXT NOT NULL,
  owner_type TEXT,
  owner_id TEXT,
  manuscript_channel TEXT,
  disposition TEXT NOT NULL CHECK (disposition IN ('DELETE','SANITIZE','KEEP_AUDIT_ONLY','PERMANENTLY_TERMINALIZE')),
  reason TEXT NOT NULL,
  PRIMARY KEY (lifecycle_action_id, target_kind, target_id),
  FOREIGN KEY (lifecycle_action_id) REFERENCES review_lifecycle_actions(lifecycle_action_id) ON DELETE CASCADE,
  CHECK (
    (target_kind = 'binding' AND disposition = 'DELETE'
      AND owner_type IS 'review' AND owner_id IS NOT NULL AND manuscript_channel IS NOT NULL)
    OR (target_kind = 'file_ref' AND disposition = 'PERMANENTLY_TERMINALIZE'
      AND owner_type IS 'review' AND owner_id IS NOT NULL AND manuscript_channel IS NOT NULL)
    OR (target_kind = 'entity_link' AND disposition = 'DELETE'
      AND owner_type IS NULL AND owner_id IS NULL AND manuscript_channel IS NULL)
    OR (target_kind = 'change_log' AND disposition IN ('DELETE','SANITIZE','KEEP_AUDIT_ONLY')
      AND owner_type IS NULL AND owner_id IS NULL AND manuscript_channel IS NULL)
  )
))sql";

// What the stored target-table text must contain to be the current shape.
constexpr std::string_view kChangeLogDispositions = "disposition IN ('DELETE','SANITIZE','KEEP_AUDIT_ONLY')";

// Both rebuild scripts run this once the target table has its final name. Dropping a table drops
// its indexes too, so the index name is free by then. Run before the drop, IF NOT EXISTS would
// skip it because of the old table's index, and the drop would then leave none.
constexpr std::string_view kTargetIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_review_lifecycle_action_targets_action_kind\n"
    "ON review_lifecycle_action_targets(lifecycle_action_id, target_kind, target_id);";

}  // namespace

namespace {

// The new constraints arrive by creating a second table, copying the rows, dropping the old table
// and renaming. The copy names 27 of the 35 columns; the other eight stay NULL, as the third
// table-level CHECK demands of soft-delete and restore rows. A review_permanent_delete row in the
// old table would break the second one and fail the copy. SQLite lets a CHECK pass when it
// evaluates to NULL, so tests on nullable columns use IS or add IS NOT NULL. The partial unique
// index allows one row per review while terminal_result is NULL.
constexpr std::string_view kActionTableV51Sql = R"sql(CREATE TABLE review_lifecycle_actions_v51 (
  lifecycle_action_id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  operation_type TEXT NOT NULL CHECK (operation_type IN (
    'review_soft_delete', 'review_restore', 'review_permanent_delete'
  )),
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
  expected_recycle_entry_revision INTEGER,
  impact_plan_version INTEGER,
  impact_digest TEXT,
  impact_plan_json TEXT,
  confirmed_at TEXT,
  operation_log_effect_id TEXT NOT NULL UNIQUE,
  recycle_effect_id TEXT NOT NULL UNIQUE,
  binding_cleanup_effect_id TEXT UNIQUE,
  file_ref_cleanup_effect_id TEXT UNIQUE,
  recycle_terminal_effect_id TEXT UNIQUE,
  current_stage TEXT NOT NULL CHECK (current_stage IN (
    'prepared', 'planning_committed', 'operation_log_recorded', 'recycle_effect_recorded', 'completed'
  )),
  terminal_result TEXT CHECK (terminal_result IS NULL OR terminal_result IN (
    'completed', 'cancelled_before_mutation', 'planning_conflict', 'identity_conflict',
    'source_state_conflict', 'recycle_entry_conflict', 'already_terminal_by_other_action',
    'non_retryable_failure', 'impact_plan_conflict'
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
    OR (operation_type = 'review_permanent_delete' AND expected_review_source_state = 'deleted'
      AND expected_review_deleted_at IS NOT NULL AND target_review_deleted_at IS expected_review_deleted_at
      AND source_delete_action_id IS NOT NULL)
  ),
  CHECK (
    operation_type <> 'review_permanent_delete'
    OR (expected_recycle_entry_revision IS NOT NULL AND expected_recycle_entry_revision >= 0
      AND impact_plan_version IS 1
      AND impact_digest IS NOT NULL AND length(impact_digest) = 64
      AND impact_digest NOT GLOB '*[^0-9a-f]*'
      AND impact_plan_json IS NOT NULL AND confirmed_at IS NOT NULL
      AND binding_cleanup_effect_id IS NOT NULL AND file_ref_cleanup_effect_id IS NOT NULL
      AND recycle_terminal_effect_id IS NOT NULL
      AND current_stage IN ('prepared', 'planning_committed', 'completed'))
  ),
  CHECK (
    operation_type = 'review_permanent_delete'
    OR (expected_recycle_entry_revision IS NULL AND impact_plan_version IS NULL AND impact_digest IS NULL
      AND impact_plan_json IS NULL AND confirmed_at IS NULL AND binding_cleanup_effect_id IS NULL
      AND file_ref_cleanup_effect_id IS NULL AND recycle_terminal_effect_id IS NULL)
  ),
  CHECK (terminal_result IS NOT 'completed' OR current_stage = 'completed'),
  CHECK ((committed_planning_epoch IS NULL) = (committed_planning_revision IS NULL))
);
INSERT INTO review_lifecycle_actions_v51 (
  lifecycle_action_id, revision, operation_type, review_id, project_id, expected_review_source_state,
  expected_review_updated_at, expected_review_deleted_at, target_review_updated_at, target_review_deleted_at,
  expected_planning_epoch, expected_planning_revision, planned_committed_planning_revision,
  committed_planning_epoch, committed_planning_revision, planning_effect_id, source_delete_action_id,
  exact_recycle_entry_id, operation_log_effect_id, recycle_effect_id, current_stage, terminal_result,
  last_error_code, last_error_retryable, created_at, updated_at, terminal_at
)
SELECT
  lifecycle_action_id, revision, operation_type, review_id, project_id, expected_review_source_state,
  expected_review_updated_at, expected_review_deleted_at, target_review_updated_at, target_review_deleted_at,
  expected_planning_epoch, expected_planning_revision, planned_committed_planning_revision,
  committed_planning_epoch, committed_planning_revision, planning_effect_id, source_delete_action_id,
  exact_recycle_entry_id, operation_log_effect_id, recycle_effect_id, current_stage, terminal_result,
  last_error_code, last_error_retryable, created_at, updated_at, terminal_at
FROM review_lifecycle_actions;
DROP TABLE review_lifecycle_actions;
ALTER TABLE review_lifecycle_actions_v51 RENAME TO review_lifecycle_actions;
CREATE UNIQUE INDEX IF NOT EXISTS uq_review_lifecycle_actions_pending_review
ON review_lifecycle_actions(review_id) WHERE terminal_result IS NULL;
CREATE INDEX IF NOT EXISTS idx_review_lifecycle_actions_review_created
ON review_lifecycle_actions(review_id, created_at DESC);)sql";

// Expects the new target table to exist already under its temporary name. Copied rows have to pass
// the CHECK that ties target_kind to a disposition and to the owner columns, so a single row
// outside those combinations fails the INSERT.
constexpr std::string_view kTargetsCopySql = R"sql(INSERT INTO review_lifecycle_action_targets_v51 (
  lifecycle_action_id, target_kind, target_id, expected_revision, owner_type, owner_id, manuscript_channel,
  disposition, reason
)
SELECT
  lifecycle_action_id, target_kind, target_id, expected_revision, owner_type, owner_id, manuscript_channel,
  disposition, reason
FROM review_lifecycle_action_targets;
DROP TABLE review_lifecycle_action_targets;
ALTER TABLE review_lifecycle_action_targets_v51 RENAME TO review_lifecycle_action_targets;
)sql";

// The version and name must equal the pair that durable_core_is_current counts. If they differed,
// the core would still look outdated after a rebuild. OR IGNORE leaves a row that is already
// recorded untouched.
constexpr std::string_view kLedgerRow51Sql =
    "INSERT OR IGNORE INTO schema_migrations(version, name)\n"
    "VALUES (51, 'review_permanent_delete_durable_authority_foundation');";

}  // namespace

// Needs an existing action table to copy from and no target table, because the target table is
// made with a plain CREATE TABLE. The action table is replaced first, so the foreign key of the
// target table refers to the renamed result, and the ledger row comes after the statements it
// records.
const std::string& action_table_rebuild_sql() {
  static const std::string sql = std::string(kActionTableV51Sql) + "\nCREATE TABLE review_lifecycle_action_targets" +
                                 std::string(kActionTargetsBody) + ";\n" + std::string(kTargetIndexSql) + "\n" +
                                 std::string(kLedgerRow51Sql);
  return sql;
}

// Replaces just the target table and keeps its rows; the action table and the ledger are left
// alone. kActionTargetsBody carries no table name, so the same columns and checks serve here under
// the temporary name and in action_table_rebuild_sql under the final one.
const std::string& action_targets_rebuild_sql() {
  static const std::string sql = "CREATE TABLE review_lifecycle_action_targets_v51" + std::string(kActionTargetsBody) +
                                 ";\n" + std::string(kTargetsCopySql) + std::string(kTargetIndexSql);
  return sql;
}


namespace {

sqlite::Result<std::int64_t> count(sqlite::Connection& db, std::string_view sql,
                                   const std::vector<sqlite::Value>& params = {}) {
  return sqlite::query_int(db, sql, params);
}

}  // namespace

// The stored CREATE text of the target table contains the change-log dispositions;
// a missing text does not.
sqlite::Result<bool> target_table_supports_change_log_delete(sqlite::Connection& db) {
  auto sql = sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1",
                                 {std::string(kActionTargetsTable)});
  if (!sql) return std::unexpected(sql.error());
  // A missing row and a value that is not text both end as a null pointer, so they answer false
  // instead of raising an error.
  const std::string* text = *sql ? std::get_if<std::string>(&**sql) : nullptr;
  // This is a plain text match, so spacing and quoting inside the constant must stay identical to
  // the table CHECK. The column-level disposition list does not match by accident: there
  // 'KEEP_AUDIT_ONLY' is followed by a comma, while the constant has a closing parenthesis.
  return text != nullptr && text->find(kChangeLogDispositions) != std::string::npos;
}

// Returns false for a shape that needs work and an error when a query itself fails, and callers
// rely on that difference. schema_migrations must exist beforehand, since a query on a missing
// table is an error and not a count of zero.
sqlite::Result<bool> durable_core_is_current(sqlite::Connection& db) {
  auto ledger = count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=?1 AND name=?2",
                      {std::int64_t{51}, std::string("review_permanent_delete_durable_authority_foundation")});
  if (!ledger) return std::unexpected(ledger.error());
  if (*ledger != 1) return false;
  auto action_columns = count(db, "SELECT COUNT(*) FROM pragma_table_info('review_lifecycle_actions')");
  if (!action_columns) return std::unexpected(action_columns.error());
  if (*action_columns != 35) return false;
  auto target_columns = count(db, "SELECT COUNT(*) FROM pragma_table_info('review_lifecycle_action_targets')");
  if (!target_columns) return std::unexpected(target_columns.error());
  if (*target_columns != 9) return false;
  // Four columns on file_refs plus one each on the other two tables make 6. A database lacking
  // just terminal_at adds up to 5 and is reported as outdated.
  auto added = count(db,
                     "SELECT (SELECT COUNT(*) FROM pragma_table_info('file_refs') WHERE name IN ('revision', "
                     "'permanent_delete_status', 'permanent_delete_lifecycle_action_id', 'permanently_deleted_at')) "
                     "+ (SELECT COUNT(*) FROM pragma_table_info('manuscript_bindings') WHERE name = 'revision') "
                     "+ (SELECT COUNT(*) FROM pragma_table_info('recycle_entries') WHERE name = 'terminal_at')");
  if (!added) return std::unexpected(added.error());
  if (*added != 6) return false;
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='review_lifecycle_actions'");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // The column count above has already found 35 columns under this name, so the absence of a
  // stored table text is treated as an error and not as an old shape.
  if (!*row) return std::unexpected(sqlite::Error{SQLITE_DONE, "query returned no rows"});
  const std::string actions = stmt->column_text(0);
  // Column counts cannot show which values a CHECK accepts, so one operation type and one terminal
  // result are looked up in the stored text as evidence of the widened lists.
  if (actions.find("review_permanent_delete") == std::string::npos ||
      actions.find("impact_plan_conflict") == std::string::npos) {
    return false;
  }
  return target_table_supports_change_log_delete(db);
}

// Checks the triggers by name and count, not by body. A database that already has all the names
// and a current core is left as it is, so an edited trigger body under an unchanged name would not
// reach it.
sqlite::Result<bool> permanent_delete_schema_is_current(sqlite::Connection& db) {
  std::string names;
  for (auto name : kGuardTriggerNames) {
    if (!names.empty()) names += ", ";
    names += "'" + std::string(name) + "'";
  }
  // The names are spliced in as quoted literals, for example 'a', 'b', so they must not contain
  // apostrophes. They must also differ from each other, because a repeated name would match one
  // trigger and leave the count below the array size.
  auto triggers = count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (" + names + ")");
  if (!triggers) return std::unexpected(triggers.error());
  if (*triggers != static_cast<std::int64_t>(kGuardTriggerNames.size())) return false;
  return durable_core_is_current(db);
}

// Can be run again: a finished database leaves at the first check, and a partly updated one goes
// through the steps with the table rebuilds decided by what is found. This body starts no
// transaction itself, so what remains after a failure halfway depends on what the caller has open.
sqlite::Result<void> apply_permanent_delete_schema_migration(sqlite::Connection& db) {
  // A current shape ends the step at once; a failing check only means the step runs.
  if (auto current = permanent_delete_schema_is_current(db); current && *current) return {};
  // Has to come before the core check below, which counts these columns. With one missing, an
  // otherwise current database would be sent into the action table rebuild.
  if (auto r = add_missing_columns(db, kPermanentDeleteColumnAdditions); !r) return r;
  auto tables = count(db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('review_lifecycle_actions', 'review_lifecycle_action_targets')");
  if (!tables) return std::unexpected(tables.error());
  // The target table is rebuilt separately only when both tables exist. With fewer there may be no
  // target rows to copy, and action_table_rebuild_sql creates the target table in its current form
  // anyway.
  if (*tables == 2) {
    auto current_targets = target_table_supports_change_log_delete(db);
    if (!current_targets) return std::unexpected(current_targets.error());
    if (!*current_targets) {
      if (auto r = db.exec(action_targets_rebuild_sql()); !r) return r;
    }
  }
  // Checked again here because the added columns and a rebuilt target table may already have
  // completed the core. Unlike the check at the top, a failure now ends the migration, since the
  // choice to rebuild depends on the answer.
  auto core = durable_core_is_current(db);
  if (!core) return std::unexpected(core.error());
  if (!*core) {
    if (auto r = db.exec(action_table_rebuild_sql()); !r) return r;
  }
  // The drops go ahead of the loop because the guard texts cannot replace a trigger that exists.
  // Creating the triggers last also keeps them off the table rebuilds above.
  if (auto r = db.exec(store::schema::base_tables::kReviewGuardTriggerDrops); !r) return r;
  for (const auto& sql : guard_trigger_sql()) {
    if (auto r = db.exec(sql); !r) return r;
  }
  return {};
}

}  // namespace tarvend::review
