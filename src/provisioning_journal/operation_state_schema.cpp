/*
 * Creates the SQLite tables that track provisioning operations and checks that a live database
 * still has the expected shape. One function runs a single SQL script; the other reads the
 * database back and compares column names, pieces of the stored CREATE text, index definitions and
 * the migration record. The expected shape is stated a second time in the column arrays and
 * contract lists, so a change to the script usually needs a matching change there, or validation
 * turns false. Validation only reads: a mismatch comes back as false, while a query that could not
 * be completed comes back as an error.
 */
#include "provisioning_journal/operation_state_schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "provisioning_journal/shape_probes.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

const std::string_view kOperationStateSchemaSql = R"sql(CREATE TABLE IF NOT EXISTS manuscript_provisioning_operation_attempts (
  operation_id TEXT PRIMARY KEY,
  scope_kind TEXT NOT NULL CHECK (
    scope_kind IN ('channel', 'literature-aggregate', 'literature-child')
  ),
  owner_type TEXT NOT NULL CHECK (
    owner_type IN (
      'experiment', 'experimentRun', 'literature', 'review', 'resultItem',
      'finding', 'outputCandidate', 'outputGap', 'researchOutput'
    )
  ),
  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),
  manuscript_channel TEXT CHECK (
    manuscript_channel IS NULL
    OR manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes')
  ),
  aggregate_operation_id TEXT,
  intent TEXT NOT NULL CHECK (intent IN ('create-default', 'retry', 'repair', 'recover')),
  trigger_kind TEXT NOT NULL CHECK (
    trigger_kind IN ('owner-create', 'explicit-retry', 'explicit-repair', 'explicit-recovery')
  ),
  phase TEXT NOT NULL CHECK (
    phase IN (
      'preflight', 'inspection', 'physical-create-or-reuse', 'file-ref-register',
      'binding-write', 'authoritative-readback', 'final-verification',
      'completed', 'blocked', 'partial', 'failed'
    )
  ),
  operation_status TEXT NOT NULL CHECK (
    operation_status IN (
      'active', 'terminal-completed', 'terminal-failed', 'terminal-partial',
      'terminal-blocked', 'terminal-recovery-required', 'terminal-lifecycle-required'
    )
  ),
  result_classification TEXT CHECK (
    result_classification IS NULL
    OR result_classification IN (
      'completed', 'retryable', 'repair-required',
      'provisioning-recovery-required', 'lifecycle-decision-required', 'blocked'
    )
  ),
  next_action TEXT CHECK (
    next_action IS NULL
    OR next_action IN ('none', 'retry', 'repair', 'recover', 'lifecycle-decision', 'stop')
  ),
  original_cause_code TEXT,
  partial_kind TEXT CHECK (
    partial_kind IS NULL
    OR partial_kind IN (
      'physical-only', 'file-ref-registered', 'binding-written-not-verified',
      'multi-channel', 'parent-ready-child-failed'
    )
  ),
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  previous_operation_id TEXT,
  root_operation_id TEXT,
  folder_effect TEXT NOT NULL DEFAULT 'none' CHECK (
    folder_effect IN ('none', 'created', 'reused')
  ),
  manuscript_effect TEXT NOT NULL DEFAULT 'none' CHECK (
    manuscript_effect IN ('none', 'created', 'reused')
  ),
  file_ref_effect TEXT NOT NULL DEFAULT 'none' CHECK (
    file_ref_effect IN ('none', 'created', 'reused')
  ),
  binding_effect TEXT NOT NULL DEFAULT 'none' CHECK (
    binding_effect IN ('none', 'created', 'reused', 'updated')
  ),
  default_folder_file_ref_id TEXT,
  default_manuscript_file_ref_id TEXT,
  binding_id TEXT,
  final_verification_outcome TEXT NOT NULL DEFAULT 'not-run' CHECK (
    final_verification_outcome IN ('not-run', 'passed', 'not-passed', 'not-verified')
  ),
  inspector_version TEXT,
  verifier_version TEXT,
  facts_schema_version INTEGER NOT NULL DEFAULT 1 CHECK (facts_schema_version = 1),
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  terminal_at TEXT,
  CHECK (
    (scope_kind = 'channel'
      AND aggregate_operation_id IS NULL
      AND manuscript_channel IS NOT NULL
      AND (
        (owner_type = 'literature'
          AND manuscript_channel IN ('literature_outline', 'dedicated_notes'))
        OR (owner_type <> 'literature' AND manuscript_channel = 'primary')
      ))
    OR
    (scope_kind = 'literature-aggregate'
      AND owner_type = 'literature'
      AND manuscript_channel IS NULL
      AND aggregate_operation_id IS NULL)
    OR
    (scope_kind = 'literature-child'
      AND owner_type = 'literature'
      AND manuscript_channel IN ('literature_outline', 'dedicated_notes')
      AND aggregate_operation_id IS NOT NULL)
  ),
  CHECK (
    (intent = 'create-default' AND trigger_kind = 'owner-create')
    OR (intent = 'retry' AND trigger_kind = 'explicit-retry')
    OR (intent = 'repair' AND trigger_kind = 'explicit-repair')
    OR (intent = 'recover' AND trigger_kind = 'explicit-recovery')
  ),
  CHECK (
    (previous_operation_id IS NULL AND root_operation_id IS NULL)
    OR (previous_operation_id IS NOT NULL AND root_operation_id IS NOT NULL)
  ),
  CHECK (previous_operation_id IS NULL OR previous_operation_id <> operation_id),
  CHECK (root_operation_id IS NULL OR root_operation_id <> operation_id),
  CHECK (aggregate_operation_id IS NULL OR aggregate_operation_id <> operation_id),
  CHECK (
    (operation_status = 'active'
      AND phase IN (
        'preflight', 'inspection', 'physical-create-or-reuse', 'file-ref-register',
        'binding-write', 'authoritative-readback', 'final-verification'
      )
      AND result_classification IS NULL
      AND next_action IS NULL
      AND terminal_at IS NULL)
    OR
    (operation_status = 'terminal-completed'
      AND phase = 'completed'
      AND result_classification = 'completed'
      AND next_action = 'none'
      AND final_verification_outcome = 'passed'
      AND terminal_at IS NOT NULL)
    OR
    (operation_status = 'terminal-failed'
      AND phase = 'failed'
      AND (
        (result_classification = 'retryable' AND next_action = 'retry')
        OR (result_classification = 'repair-required' AND next_action = 'repair')
      )
      AND terminal_at IS NOT NULL)
    OR
    (operation_status = 'terminal-partial'
      AND phase = 'partial'
      AND partial_kind IS NOT NULL
      AND (
        (result_classification = 'retryable' AND next_action = 'retry')
        OR (result_classification = 'repair-required' AND next_action = 'repair')
      )
      AND terminal_at IS NOT NULL)
    OR
    (operation_status = 'terminal-recovery-required'
      AND phase IN ('failed', 'partial')
      AND result_classification = 'provisioning-recovery-required'
      AND next_action = 'recover'
      AND partial_kind IS NOT NULL
      AND terminal_at IS NOT NULL)
    OR
    (operation_status = 'terminal-lifecycle-required'
      AND phase IN ('blocked', 'failed')
      AND result_classification = 'lifecycle-decision-required'
      AND next_action = 'lifecycle-decision'
      AND terminal_at IS NOT NULL)
    OR
    (operation_status = 'terminal-blocked'
      AND phase IN ('blocked', 'failed')
      AND (
        (result_classification = 'repair-required'
          AND next_action = 'repair'
          AND phase = 'blocked')
        OR (result_classification = 'blocked' AND next_action = 'stop')
      )
      AND terminal_at IS NOT NULL)
  ),
  UNIQUE (operation_id, owner_type, owner_id, scope_kind),
  UNIQUE (
    operation_id, owner_type, owner_id, scope_kind,
    manuscript_channel, aggregate_operation_id
  ),
  FOREIGN KEY (previous_operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (aggregate_operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS manuscript_provisioning_active_claims (
  claim_id TEXT PRIMARY KEY,
  scope_kind TEXT NOT NULL CHECK (scope_kind IN ('channel', 'literature-aggregate')),
  owner_type TEXT NOT NULL CHECK (
    owner_type IN (
      'experiment', 'experimentRun', 'literature', 'review', 'resultItem',
      'finding', 'outputCandidate', 'outputGap', 'researchOutput'
    )
  ),
  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),
  manuscript_channel TEXT CHECK (
    manuscript_channel IS NULL
    OR manuscript_channel IN ('primary', 'literature_outline', 'dedicated_notes')
  ),
  operation_id TEXT NOT NULL UNIQUE,
  claim_owner_token TEXT NOT NULL CHECK (length(claim_owner_token) > 0),
  claim_revision INTEGER NOT NULL DEFAULT 0 CHECK (claim_revision >= 0),
  claimed_at TEXT NOT NULL,
  last_heartbeat_at TEXT NOT NULL,
  last_progress_at TEXT NOT NULL,
  stale_observed_at TEXT,
  stale_observed_by_token TEXT,
  CHECK (
    (scope_kind = 'channel'
      AND manuscript_channel IS NOT NULL
      AND (
        (owner_type = 'literature'
          AND manuscript_channel IN ('literature_outline', 'dedicated_notes'))
        OR (owner_type <> 'literature' AND manuscript_channel = 'primary')
      ))
    OR
    (scope_kind = 'literature-aggregate'
      AND owner_type = 'literature'
      AND manuscript_channel IS NULL)
  ),
  CHECK (
    (stale_observed_at IS NULL AND stale_observed_by_token IS NULL)
    OR (stale_observed_at IS NOT NULL AND stale_observed_by_token IS NOT NULL)
  ),
  FOREIGN KEY (operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS manuscript_provisioning_literature_child_states (
  aggregate_operation_id TEXT NOT NULL,
  owner_type TEXT NOT NULL DEFAULT 'literature' CHECK (owner_type = 'literature'),
  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),
  aggregate_scope_kind TEXT NOT NULL DEFAULT 'literature-aggregate'
    CHECK (aggregate_scope_kind = 'literature-aggregate'),
  manuscript_channel TEXT NOT NULL CHECK (
    manuscript_channel IN ('literature_outline', 'dedicated_notes')
  ),
  current_child_operation_id TEXT,
  current_child_scope_kind TEXT NOT NULL DEFAULT 'literature-child'
    CHECK (current_child_scope_kind = 'literature-child'),
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  phase TEXT CHECK (
    phase IS NULL OR phase IN (
      'preflight', 'inspection', 'physical-create-or-reuse', 'file-ref-register',
      'binding-write', 'authoritative-readback', 'final-verification',
      'completed', 'blocked', 'partial', 'failed'
    )
  ),
  operation_status TEXT CHECK (
    operation_status IS NULL OR operation_status IN (
      'active', 'terminal-completed', 'terminal-failed', 'terminal-partial',
      'terminal-blocked', 'terminal-recovery-required', 'terminal-lifecycle-required'
    )
  ),
  result_classification TEXT CHECK (
    result_classification IS NULL OR result_classification IN (
      'completed', 'retryable', 'repair-required',
      'provisioning-recovery-required', 'lifecycle-decision-required', 'blocked'
    )
  ),
  next_action TEXT CHECK (
    next_action IS NULL
    OR next_action IN ('none', 'retry', 'repair', 'recover', 'lifecycle-decision', 'stop')
  ),
  default_readiness TEXT NOT NULL DEFAULT 'not-verified' CHECK (
    default_readiness IN ('ready', 'not-ready', 'not-verified')
  ),
  final_verification_outcome TEXT NOT NULL DEFAULT 'not-run' CHECK (
    final_verification_outcome IN ('not-run', 'passed', 'not-passed', 'not-verified')
  ),
  original_cause_code TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (aggregate_operation_id, manuscript_channel),
  CHECK (
    (current_child_operation_id IS NULL
      AND phase IS NULL
      AND operation_status IS NULL
      AND result_classification IS NULL
      AND next_action IS NULL)
    OR
    (current_child_operation_id IS NOT NULL
      AND phase IS NOT NULL
      AND operation_status IS NOT NULL
      AND (
        (operation_status = 'active'
          AND phase IN (
            'preflight', 'inspection', 'physical-create-or-reuse', 'file-ref-register',
            'binding-write', 'authoritative-readback', 'final-verification'
          )
          AND result_classification IS NULL
          AND next_action IS NULL)
        OR
        (operation_status = 'terminal-completed'
          AND phase = 'completed'
          AND result_classification = 'completed'
          AND next_action = 'none')
        OR
        (operation_status = 'terminal-failed'
          AND phase = 'failed'
          AND (
            (result_classification = 'retryable' AND next_action = 'retry')
            OR (result_classification = 'repair-required' AND next_action = 'repair')
          ))
        OR
        (operation_status = 'terminal-partial'
          AND phase = 'partial'
          AND result_classification IN ('retryable', 'repair-required')
          AND next_action IN ('retry', 'repair'))
        OR
        (operation_status = 'terminal-recovery-required'
          AND phase IN ('failed', 'partial')
          AND result_classification = 'provisioning-recovery-required'
          AND next_action = 'recover')
        OR
        (operation_status = 'terminal-lifecycle-required'
          AND phase IN ('blocked', 'failed')
          AND result_classification = 'lifecycle-decision-required'
          AND next_action = 'lifecycle-decision')
        OR
        (operation_status = 'terminal-blocked'
          AND phase IN ('blocked', 'failed')
          AND (
            (result_classification = 'repair-required' AND next_action = 'repair')
            OR (result_classification = 'blocked' AND next_action = 'stop')
          ))
      ))
  ),
  FOREIGN KEY (
    aggregate_operation_id, owner_type, owner_id, aggregate_scope_kind
  ) REFERENCES manuscript_provisioning_operation_attempts(
    operation_id, owner_type, owner_id, scope_kind
  ) ON DELETE CASCADE,
  FOREIGN KEY (
    current_child_operation_id, owner_type, owner_id, current_child_scope_kind,
    manuscript_channel, aggregate_operation_id
  ) REFERENCES manuscript_provisioning_operation_attempts(
    operation_id, owner_type, owner_id, scope_kind,
    manuscript_channel, aggregate_operation_id
  ) ON DELETE RESTRICT
);

CREATE TABLE IF NOT EXISTS manuscript_provisioning_audit_outbox (
  operation_id TEXT PRIMARY KEY,
  delivery_status TEXT NOT NULL DEFAULT 'pending' CHECK (
    delivery_status IN ('pending', 'delivered', 'failed')
  ),
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  delivery_attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (delivery_attempt_count >= 0),
  operation_log_id TEXT,
  error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  delivered_at TEXT,
  CHECK (
    (delivery_status = 'pending'
      AND operation_log_id IS NULL
      AND delivered_at IS NULL)
    OR
    (delivery_status = 'delivered'
      AND operation_log_id IS NOT NULL
      AND error_code IS NULL
      AND delivered_at IS NOT NULL)
    OR
    (delivery_status = 'failed'
      AND operation_log_id IS NULL
      AND error_code IS NOT NULL
      AND delivered_at IS NULL)
  ),
  FOREIGN KEY (operation_id)
    REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_provisioning_channel_claim
ON manuscript_provisioning_active_claims(owner_type, owner_id, manuscript_channel)
WHERE scope_kind = 'channel';

CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_provisioning_literature_aggregate_claim
ON manuscript_provisioning_active_claims(owner_type, owner_id)
WHERE scope_kind = 'literature-aggregate';

CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_provisioning_current_child_operation
ON manuscript_provisioning_literature_child_states(current_child_operation_id)
WHERE current_child_operation_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_resource_history
ON manuscript_provisioning_operation_attempts(
  owner_type, owner_id, manuscript_channel, started_at
);

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_status_updated
ON manuscript_provisioning_operation_attempts(operation_status, updated_at);

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_previous
ON manuscript_provisioning_operation_attempts(previous_operation_id);

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_root
ON manuscript_provisioning_operation_attempts(root_operation_id);

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_aggregate
ON manuscript_provisioning_operation_attempts(aggregate_operation_id);

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_claim_progress
ON manuscript_provisioning_active_claims(last_progress_at);

CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_outbox_delivery
ON manuscript_provisioning_audit_outbox(delivery_status, updated_at);

INSERT OR IGNORE INTO schema_migrations (version, name)
VALUES (40, 'manuscript_provisioning_operation_state');)sql";

// Order matters, because validation compares these names position by position with the live table.
// The row-level CHECKs tie several of these columns together, so a status change has to be made in
// one UPDATE. For example, moving an active row to terminal-completed must at the same time set
// phase to completed, result_classification to completed, next_action to none,
// final_verification_outcome to passed and terminal_at to a value; changing operation_status alone
// is rejected. An array size larger than the number of names would leave empty trailing entries
// and make validation fail.
const std::array<std::string_view, 31> kAttemptColumns{
    "operation_id",      "scope_kind",         "owner_type",
    "owner_id",          "manuscript_channel", "aggregate_operation_id",
    "intent",            "trigger_kind",       "phase",
    "operation_status",  "result_classification", "next_action",
    "original_cause_code", "partial_kind",     "revision",
    "previous_operation_id", "root_operation_id", "folder_effect",
    "manuscript_effect", "file_ref_effect",    "binding_effect",
    "default_folder_file_ref_id", "default_manuscript_file_ref_id", "binding_id",
    "final_verification_outcome", "inspector_version", "verifier_version",
    "facts_schema_version", "started_at",      "updated_at",
    "terminal_at"};

// An operation holds at most one claim, since operation_id is unique here. Claims are also unique
// per resource through two partial indexes, one for each scope_kind. An aggregate claim has a NULL
// manuscript_channel, and SQLite treats NULLs in a unique index as distinct, so one index over
// owner_type, owner_id and manuscript_channel would let two aggregate claims for the same owner
// coexist. The two stale_observed columns must be set and cleared together.
const std::array<std::string_view, 13> kActiveClaimColumns{
    "claim_id",          "scope_kind",        "owner_type",       "owner_id",
    "manuscript_channel", "operation_id",     "claim_owner_token", "claim_revision",
    "claimed_at",        "last_heartbeat_at", "last_progress_at", "stale_observed_at",
    "stale_observed_by_token"};

// A row is keyed by aggregate and channel. While current_child_operation_id is NULL, phase,
// operation_status, result_classification and next_action must be NULL too, and SQLite skips the
// child foreign key. The two scope kind columns hold fixed values so that they can take part in
// the composite foreign keys: a child pointer resolves only to a literature-child attempt with the
// same owner, channel and aggregate.
const std::array<std::string_view, 16> kLiteratureChildStateV40Columns{
    "aggregate_operation_id", "owner_type",       "owner_id",
    "aggregate_scope_kind",   "manuscript_channel", "current_child_operation_id",
    "current_child_scope_kind", "revision",       "phase",
    "operation_status",       "result_classification", "next_action",
    "default_readiness",      "final_verification_outcome", "original_cause_code",
    "updated_at"};

// With operation_id as primary key, there is one outbox row per operation at most. A delivered row
// needs operation_log_id and delivered_at and must have no error_code; a failed row needs an
// error_code and neither of the others. A pending row may carry an error_code, so a failed row can
// go back to pending without losing its last error.
const std::array<std::string_view, 9> kAuditOutboxColumns{
    "operation_id",     "delivery_status", "revision",   "delivery_attempt_count", "operation_log_id",
    "error_code",       "created_at",      "updated_at", "delivered_at"};

namespace {

// Expected shape of one table. The columns must match exactly, in order and number, while the
// fragments are only searched for as substrings of the normalized CREATE text.
struct TableContract {
  const char* table;
  std::vector<std::string_view> columns;
  // Only the stored text is normalized, so fragments must already be lower case with single
  // spaces. Spaces next to brackets count: a line break after an opening bracket in the script
  // becomes one space, hence "foreign key ( aggregate_operation_id" for the child states but
  // "foreign key (operation_id)" for claims.
  std::vector<std::string_view> fragments;
};

// Expected shape of one named index. The condition includes the word "where", and whether it is
// null also decides if the live index must be partial.
struct IndexContract {
  const char* table;
  const char* index;
  std::vector<std::string_view> columns;
  bool unique;
  const char* condition;  // lower-case, single-spaced; null for a plain index
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The column lists are copied from the arrays above, which remain the one place to edit them.
const std::vector<TableContract>& table_contracts() {
  // Finding a fragment once is enough: the three foreign keys of the attempts table share a single
  // "on delete restrict" entry. Reformatting the script can break a match without changing its
  // meaning, for example by joining the lines of the child states' aggregate foreign key, which
  // removes the spaces inside its brackets.
  static const std::vector<TableContract> contracts{
      {kAttemptsTable,
       {kAttemptColumns.begin(), kAttemptColumns.end()},
       {"check (revision >= 0)", "facts_schema_version = 1", "foreign key (previous_operation_id)",
        "foreign key (root_operation_id)", "foreign key (aggregate_operation_id)", "on delete restrict"}},
      {kActiveClaimsTable,
       {kActiveClaimColumns.begin(), kActiveClaimColumns.end()},
       {"check (claim_revision >= 0)", "stale_observed_at is null and stale_observed_by_token is null",
        "foreign key (operation_id)", "on delete restrict"}},
      {kLiteratureChildStatesTable,
       {kLiteratureChildStateV40Columns.begin(), kLiteratureChildStateV40Columns.end()},
       {"check (revision >= 0)", "default_readiness in ('ready', 'not-ready', 'not-verified')",
        "foreign key ( aggregate_operation_id, owner_type, owner_id, aggregate_scope_kind )", "on delete cascade",
        "on delete restrict"}},
      {kAuditOutboxTable,
       {kAuditOutboxColumns.begin(), kAuditOutboxColumns.end()},
       {"delivery_status in ('pending', 'delivered', 'failed')", "check (revision >= 0)",
        "check (delivery_attempt_count >= 0)", "foreign key (operation_id)", "on delete restrict"}},
  };
  return contracts;
}

// Mirrors the CREATE INDEX statements of the script, so an index added, renamed or reordered there
// needs the same edit here. Indexes that are not listed are ignored by validation, including the
// automatic ones SQLite makes for PRIMARY KEY and UNIQUE constraints.
const std::vector<IndexContract>& index_contracts() {
  static const std::vector<IndexContract> contracts{
      {kActiveClaimsTable, "uq_manuscript_provisioning_channel_claim", {"owner_type", "owner_id", "manuscript_channel"},
       true, "where scope_kind = 'channel'"},
      {kActiveClaimsTable, "uq_manuscript_provisioning_literature_aggregate_claim", {"owner_type", "owner_id"}, true,
       "where scope_kind = 'literature-aggregate'"},
      {kLiteratureChildStatesTable, "uq_manuscript_provisioning_current_child_operation",
       {"current_child_operation_id"}, true, "where current_child_operation_id is not null"},
      {kAttemptsTable, "idx_manuscript_provisioning_attempt_resource_history",
       {"owner_type", "owner_id", "manuscript_channel", "started_at"}, false, nullptr},
      {kAttemptsTable, "idx_manuscript_provisioning_attempt_status_updated", {"operation_status", "updated_at"}, false,
       nullptr},
      {kAttemptsTable, "idx_manuscript_provisioning_attempt_previous", {"previous_operation_id"}, false, nullptr},
      {kAttemptsTable, "idx_manuscript_provisioning_attempt_root", {"root_operation_id"}, false, nullptr},
      {kAttemptsTable, "idx_manuscript_provisioning_attempt_aggregate", {"aggregate_operation_id"}, false, nullptr},
      {kActiveClaimsTable, "idx_manuscript_provisioning_claim_progress", {"last_progress_at"}, false, nullptr},
      {kAuditOutboxTable, "idx_manuscript_provisioning_outbox_delivery", {"delivery_status", "updated_at"}, false,
       nullptr},
  };
  return contracts;
}

// Unlike std::isspace, this does not depend on the locale and is well defined for negative char
// values, which bytes of UTF-8 text can produce.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Shared by the three loops of the validator, so that the columns, the CREATE text and the index
// of the child states table are left out together. The string_view makes this a comparison of
// characters rather than of pointers.
bool skipped(const char* table, bool include_literature_child_states) {
  return !include_literature_child_states && std::string_view(table) == kLiteratureChildStatesTable;
}

// The stored CREATE text of an object. A missing row is the query's "no rows"
// failure; a NULL text is absent.
sqlite::Result<std::optional<std::string>> stored_sql(sqlite::Connection& db, const char* type,
                                                      std::string_view name) {
  // The type is pasted into the statement, so callers must pass a fixed literal such as "table" or
  // "index"; only the name is bound as a parameter.
  auto stmt = db.prepare(std::string("SELECT sql FROM sqlite_master WHERE type='") + type + "' AND name=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, name); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sqlite::Error{SQLITE_DONE, "query returned no rows"});
  // SQLite stores NULL here for automatic indexes. The text is returned as an owning string, so it
  // can be used after the statement is gone.
  return stmt->column_optional_text(0);
}

// The four-iterator form of std::equal also compares lengths, so a missing or extra name gives
// false instead of reading past the shorter range. Order counts: owner_id, owner_type does not
// equal owner_type, owner_id.
template <class Range>
bool same_names(const std::vector<std::string>& actual, const Range& expected) {
  return std::equal(actual.begin(), actual.end(), expected.begin(), expected.end());
}

}  // namespace

// Folds ASCII letters to lower case and turns each run of whitespace into one space, so "CHECK (\n
// Owner_Type" becomes "check ( owner_type". Quoted literals get no special treatment:
// 'experimentRun' becomes 'experimentrun', and a fragment that mentions it would have to be
// spelled that way.
std::string normalize_create_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      // The space is only remembered here and written before the next visible character. Leading
      // whitespace is dropped because out is still empty, and trailing whitespace because no
      // character follows it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Only A to Z are changed, so bytes of multi-byte characters pass through as they are.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The schema_migrations table must exist beforehand, because the script inserts into it without
// creating it, and OR IGNORE does not cover a missing table. Success does not prove that tables
// which were already there have the right shape; validate_operation_state_contract tells that.
sqlite::Result<void> apply_operation_state_schema(sqlite::Connection& db) { return db.exec(kOperationStateSchemaSql); }

// Returns true only if every check passes, and stops at the first mismatch or error without saying
// which check it was. Passing false for the flag leaves out the child states table and its index,
// but the migration record is still required.
sqlite::Result<bool> validate_operation_state_contract(sqlite::Connection& db, bool include_literature_child_states) {
  // The columns of all tables are compared before any stored text is read, so a column difference
  // is reported as false before stored_sql can turn a missing object into an error.
  for (const auto& t : table_contracts()) {
    if (skipped(t.table, include_literature_child_states)) continue;
    auto cols = read_columns(db, t.table);
    if (!cols) return std::unexpected(cols.error());
    std::vector<std::string> names;
    for (const auto& c : *cols) names.push_back(c.name);
    // A column appended later with ALTER TABLE also fails here, even though the original columns
    // are intact.
    if (!same_names(names, t.columns)) return false;
  }
  for (const auto& t : table_contracts()) {
    if (skipped(t.table, include_literature_child_states)) continue;
    auto sql = stored_sql(db, "table", t.table);
    if (!sql) return std::unexpected(sql.error());
    // A table with NULL text counts as a mismatch, whereas the index check below treats NULL as an
    // error.
    if (!*sql) return false;
    const std::string normalized = normalize_create_text(**sql);
    for (auto fragment : t.fragments) {
      if (normalized.find(fragment) == std::string::npos) return false;
    }
  }
  for (const auto& ix : index_contracts()) {
    if (skipped(ix.table, include_literature_child_states)) continue;
    auto list = read_index_list(db, ix.table);
    if (!list) return std::unexpected(list.error());
    auto row = std::find_if(list->begin(), list->end(), [&](const IndexListRow& r) { return r.name == ix.index; });
    if (row == list->end()) return false;
    // A condition in the contract requires a partial index, and no condition requires a full one.
    // If the channel claim index existed without its WHERE clause, partial would be false where
    // true is expected, and the result is false.
    if (row->unique != ix.unique || row->partial != (ix.condition != nullptr)) return false;
    auto cols = read_index_columns(db, ix.index);
    if (!cols) return std::unexpected(cols.error());
    if (!same_names(*cols, ix.columns)) return false;
    // The partial flag shows only that some WHERE clause exists, so the stored text is needed to
    // tell scope_kind = 'channel' from scope_kind = 'literature-aggregate'.
    if (ix.condition != nullptr) {
      auto sql = stored_sql(db, "index", ix.index);
      if (!sql) return std::unexpected(sql.error());
      // Automatic indexes, which have NULL text, are not partial and were already turned away by
      // the flag comparison, so NULL at this point is unexpected and reported as an error.
      if (!*sql) return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "stored index text is NULL"});
      if (normalize_create_text(**sql).find(ix.condition) == std::string::npos) return false;
    }
  }
  // Both constants must agree with the values 40 and 'manuscript_provisioning_operation_state'
  // inserted at the end of the script. Version and name have to match in the same row: if the
  // insert was ignored because version 40 was already recorded under another name, the count is 0.
  auto rows = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1 AND name = ?2",
                                {kOperationStateVersion, std::string(kOperationStateMigrationName)});
  if (!rows) return std::unexpected(rows.error());
  // No matching row and duplicate rows both give false.
  return *rows == 1;
}

}  // namespace tarvend::provisioning_journal
