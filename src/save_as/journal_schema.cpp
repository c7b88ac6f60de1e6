/*
 * Creates the tables and indexes that hold Save As operations with their reconciliation receipts
 * and audit events, tells whether a database already has them in their current shape, and replaces
 * an older ordering index. One SQL batch serves both a fresh database and the rebuild inside the
 * ordering migration, so the two can't drift apart. schema_is_current only reads; the other two
 * functions write and record versions in schema_migrations, a table that this code doesn't create
 * and that must exist first. A failed statement comes back as an error, distinct from the answer
 * false.
 */
#include "save_as/journal_schema.hpp"

#include <string>

#include "store/schema/table_rebuild.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;

// The long CHECK ties stage to both commit states and the reconciliation state, so an UPDATE must
// set them together: moving d1_confirmed to d2_commit_unknown with d2_commit_state still
// not_started is refused. The result code is compared with IS because a CHECK passes on NULL,
// which = would give for a missing code. The partial unique index allows one operation per
// target_path_identity_key across its nine listed stages; a row that reaches completed,
// finalization_compensated, pre_d1_closed, reconciliation_blocked or d2_reconciled_terminal leaves
// the index and frees the target.
const std::string_view kJournalSchemaSql = R"sql(CREATE TABLE IF NOT EXISTS manuscript_save_as_operations (
  operation_id TEXT PRIMARY KEY CHECK (operation_id <> '' AND operation_id NOT GLOB '*[^A-Za-z0-9:_-]*'),
  revision INTEGER NOT NULL CHECK (revision >= 0),
  commit_fence_revision INTEGER NOT NULL DEFAULT 0 CHECK (commit_fence_revision >= 0),
  operation_generation INTEGER NOT NULL CHECK (operation_generation > 0),
  producer_process_generation TEXT NOT NULL,
  owner_type TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  channel TEXT NOT NULL CHECK (channel IN ('primary', 'literature_outline', 'dedicated_notes')),
  source_window_role TEXT NOT NULL CHECK (source_window_role IN ('current', 'independent')),
  source_file_ref_id TEXT,
  source_path_identity_key TEXT NOT NULL,
  source_revision TEXT NOT NULL,
  source_runtime_generation INTEGER NOT NULL CHECK (source_runtime_generation >= 0),
  snapshot_sha256 TEXT NOT NULL CHECK (length(snapshot_sha256) = 64 AND snapshot_sha256 NOT GLOB '*[^0-9a-f]*'),
  snapshot_byte_length INTEGER NOT NULL CHECK (snapshot_byte_length >= 0),
  encoding_contract_version TEXT NOT NULL,
  newline_contract_version TEXT NOT NULL,
  target_display_path TEXT NOT NULL,
  target_path_identity_key TEXT NOT NULL,
  target_location_mode TEXT NOT NULL CHECK (target_location_mode IN ('managed', 'external')),
  target_parent_path_identity_key TEXT NOT NULL,
  target_parent_physical_identity_hash TEXT NOT NULL CHECK (
    length(target_parent_physical_identity_hash) = 64
    AND target_parent_physical_identity_hash NOT GLOB '*[^0-9a-f]*'
  ),
  d1_physical_identity_hash TEXT CHECK (
    d1_physical_identity_hash IS NULL
    OR (length(d1_physical_identity_hash) = 64 AND d1_physical_identity_hash NOT GLOB '*[^0-9a-f]*')
  ),
  d1_readback_sha256 TEXT CHECK (
    d1_readback_sha256 IS NULL
    OR (length(d1_readback_sha256) = 64 AND d1_readback_sha256 NOT GLOB '*[^0-9a-f]*')
  ),
  d1_readback_revision TEXT,
  d1_byte_length INTEGER CHECK (d1_byte_length IS NULL OR d1_byte_length >= 0),
  d1_proof_generation INTEGER CHECK (d1_proof_generation IS NULL OR d1_proof_generation > 0),
  target_file_ref_id TEXT,
  d2_readback_revision TEXT,
  containment_fence_token TEXT,
  reconciliation_result_code TEXT CHECK (
    reconciliation_result_code IS NULL
    OR reconciliation_result_code NOT IN (
      'contained', 'conflict', 'reconciled_terminal',
      'd2_reconciliation_contained', 'd2_reconciliation_conflict', 'd2_reconciled_terminal'
    )
  ),
  reconciliation_resolved_at TEXT,
  stage TEXT NOT NULL CHECK (stage IN (
    'pre_d1_claimed', 'd1_commit_unknown', 'd1_confirmed', 'd2_commit_unknown', 'd2_confirmed',
    'r3_activation_pending', 'p4_presentation_pending', 'completed', 'finalization_compensated',
    'pre_d1_closed', 'reconciliation_blocked', 'd2_reconciliation_contained',
    'd2_reconciliation_conflict', 'd2_reconciled_terminal'
  )),
  d1_commit_state TEXT NOT NULL CHECK (d1_commit_state IN ('not_started', 'unknown', 'confirmed', 'blocked')),
  d2_commit_state TEXT NOT NULL CHECK (d2_commit_state IN ('not_started', 'unknown', 'confirmed', 'blocked')),
  reconciliation_state TEXT NOT NULL CHECK (
    reconciliation_state IN ('not_required', 'pending', 'claimed', 'resolved', 'blocked')
  ),
  blocking_code TEXT CHECK (blocking_code IS NULL OR blocking_code IN (
    'SAVE_AS_SOURCE_SNAPSHOT_INVALID', 'SAVE_AS_SOURCE_REVISION_STALE', 'SAVE_AS_RUNTIME_GENERATION_STALE',
    'SAVE_AS_TARGET_CANDIDATE_INVALID', 'SAVE_AS_SOURCE_TARGET_SAME_PATH', 'SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL',
    'SAVE_AS_TARGET_ALREADY_EXISTS', 'SAVE_AS_PARENT_MISSING', 'SAVE_AS_PERMISSION_DENIED',
    'SAVE_AS_PATH_INVALID', 'SAVE_AS_GUARD_CONFLICT', 'SAVE_AS_GUARD_STALE', 'SAVE_AS_GUARD_RELEASE_FAILED',
    'SAVE_AS_J0_CLAIM_CONFLICT', 'SAVE_AS_J0_CAS_CONFLICT', 'SAVE_AS_J0_RESPONSE_LOSS',
    'SAVE_AS_D1_WRITE_FAILED', 'SAVE_AS_D1_FLUSH_FAILED', 'SAVE_AS_D1_SYNC_FAILED',
    'SAVE_AS_D1_READBACK_FAILED', 'SAVE_AS_D1_READBACK_MISMATCH', 'SAVE_AS_ENCODING_NEWLINE_MISMATCH',
    'SAVE_AS_HANDOFF_MISMATCH', 'SAVE_AS_HANDOFF_ALREADY_CONSUMED', 'SAVE_AS_OPERATION_STALE',
    'SAVE_AS_CANCELLED_PRE_D1', 'SAVE_AS_PHYSICAL_EFFECT_UNKNOWN', 'SAVE_AS_FORMAL_RESOURCE_ISOLATION_VIOLATION',
    'D2_UNKNOWN_IDENTITY_INCOMPLETE', 'D2_UNKNOWN_PHYSICAL_TARGET_MISSING', 'D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH',
    'D2_UNKNOWN_FENCE_CONFLICT', 'D2_UNKNOWN_STALE_PERMIT', 'D2_UNKNOWN_FILE_REF_CONFLICT',
    'D2_UNKNOWN_COMPETING_OPERATION', 'D2_UNKNOWN_UNEXPECTED_FINALIZATION', 'D2_UNKNOWN_UNEXPECTED_CUSTODY',
    'D2_UNKNOWN_LATE_WRITER_REJECTED', 'D2_UNKNOWN_TERMINAL_STATE_CONFLICT', 'D2_UNKNOWN_SOURCE_UNRESOLVED'
  )),
  claim_token TEXT,
  claim_revision INTEGER CHECK (claim_revision IS NULL OR claim_revision >= 0),
  claim_process_generation TEXT,
  observation_generation INTEGER CHECK (observation_generation IS NULL OR observation_generation >= 0),
  observation_revision INTEGER CHECK (observation_revision IS NULL OR observation_revision >= 0),
  created_at TEXT NOT NULL CHECK (
    length(created_at) = 24
    AND created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'
  ),
  updated_at TEXT NOT NULL CHECK (
    length(updated_at) = 24
    AND updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'
  ),
  terminal_at TEXT CHECK (
    terminal_at IS NULL
    OR (length(terminal_at) = 24
      AND terminal_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z')
  ),
  CHECK (
    (stage = 'pre_d1_claimed' AND d1_commit_state = 'not_started' AND d2_commit_state = 'not_started'
      AND reconciliation_state = 'not_required')
    OR (stage = 'd1_commit_unknown' AND d1_commit_state = 'unknown' AND d2_commit_state = 'not_started'
      AND reconciliation_state IN ('pending', 'claimed', 'blocked'))
    OR (stage = 'd1_confirmed' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'not_started'
      AND reconciliation_state IN ('not_required', 'resolved'))
    OR (stage = 'd2_commit_unknown' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'unknown'
      AND reconciliation_state IN ('pending', 'claimed', 'blocked'))
    OR (stage IN ('d2_confirmed', 'r3_activation_pending', 'p4_presentation_pending', 'completed',
        'finalization_compensated')
      AND d1_commit_state = 'confirmed' AND d2_commit_state = 'confirmed'
      AND reconciliation_state IN ('not_required', 'resolved'))
    OR (stage = 'pre_d1_closed' AND d1_commit_state = 'not_started' AND d2_commit_state = 'not_started'
      AND reconciliation_state = 'not_required')
    OR (stage = 'reconciliation_blocked' AND d1_commit_state = 'blocked' AND d2_commit_state = 'not_started'
      AND reconciliation_state = 'blocked' AND blocking_code IS NOT NULL)
    OR (stage = 'reconciliation_blocked' AND d1_commit_state = 'confirmed'
      AND d2_commit_state IN ('blocked', 'confirmed')
      AND reconciliation_state = 'blocked' AND blocking_code IS NOT NULL)
    OR (stage = 'd2_reconciliation_contained' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'unknown'
      AND reconciliation_state = 'pending' AND containment_fence_token IS NOT NULL AND blocking_code IS NULL)
    OR (stage = 'd2_reconciliation_conflict' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'blocked'
      AND reconciliation_state = 'blocked' AND containment_fence_token IS NOT NULL
      AND blocking_code IS NOT NULL)
    OR (stage = 'd2_reconciled_terminal' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'confirmed'
      AND reconciliation_state = 'resolved' AND target_file_ref_id IS NOT NULL
      AND reconciliation_resolved_at IS NOT NULL
      AND reconciliation_result_code IS 'file_ref_reconciled_non_success')
  ),
  CHECK (
    (claim_token IS NULL AND claim_revision IS NULL AND claim_process_generation IS NULL)
    OR (claim_token IS NOT NULL AND claim_revision IS NOT NULL AND claim_process_generation IS NOT NULL)
  ),
  CHECK (stage != 'pre_d1_claimed' OR claim_token IS NOT NULL),
  CHECK (stage != 'd2_reconciled_terminal' OR terminal_at IS NOT NULL)
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_save_as_operations_active_target
ON manuscript_save_as_operations(target_path_identity_key)
WHERE stage IN (
  'pre_d1_claimed', 'd1_commit_unknown', 'd1_confirmed', 'd2_commit_unknown', 'd2_confirmed',
  'r3_activation_pending', 'p4_presentation_pending', 'd2_reconciliation_contained', 'd2_reconciliation_conflict'
);

CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_active_owner_channel_stage
ON manuscript_save_as_operations(owner_type, owner_id, channel, stage);

CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_reconcilable_order
ON manuscript_save_as_operations(updated_at, operation_id)
WHERE reconciliation_state IN ('pending', 'claimed');

CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_target_file_ref
ON manuscript_save_as_operations(target_file_ref_id)
WHERE target_file_ref_id IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_unresolved_source
ON manuscript_save_as_operations(owner_type, owner_id, channel, source_file_ref_id, stage)
WHERE source_file_ref_id IS NOT NULL
  AND stage IN ('d2_commit_unknown', 'd2_reconciliation_contained', 'd2_reconciliation_conflict');

CREATE TABLE IF NOT EXISTS save_as_reconciliation_action_receipts (
  operation_id TEXT NOT NULL REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,
  action_type TEXT NOT NULL CHECK (action_type IN ('containment','confirm','dismiss_notice','conflict')),
  action_id TEXT NOT NULL,
  expected_operation_revision INTEGER NOT NULL CHECK (expected_operation_revision >= 0),
  expected_fence_revision INTEGER NOT NULL CHECK (expected_fence_revision >= 0),
  actor_process_generation TEXT NOT NULL,
  result_code TEXT NOT NULL,
  resulting_operation_stage TEXT NOT NULL,
  resulting_operation_revision INTEGER NOT NULL CHECK (resulting_operation_revision >= 0),
  resulting_fence_revision INTEGER NOT NULL CHECK (resulting_fence_revision >= 0),
  target_file_ref_id TEXT,
  created_at TEXT NOT NULL,
  UNIQUE(operation_id, action_type, action_id)
);

CREATE INDEX IF NOT EXISTS idx_save_as_reconciliation_receipts_operation
ON save_as_reconciliation_action_receipts(operation_id, created_at);

CREATE TABLE IF NOT EXISTS save_as_reconciliation_audit_events (
  event_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,
  event_type TEXT NOT NULL,
  action_type TEXT CHECK (
    action_type IS NULL OR action_type IN ('containment','confirm','dismiss_notice','conflict')
  ),
  action_id TEXT,
  resulting_fence_revision INTEGER NOT NULL CHECK (resulting_fence_revision >= 0),
  actor_process_generation TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS uq_save_as_reconciliation_system_event
ON save_as_reconciliation_audit_events(operation_id, resulting_fence_revision, event_type)
WHERE action_id IS NULL;

INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (42, 'typed_owner_neutral_manuscript_save_as_operations');
INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (49, 'bare_d2_commit_unknown_durable_containment_protocol');)sql";

// Names the journal table's columns in the order its CREATE TABLE declares them. The ordering
// migration hands this list to the table rebuild, so a column added to the SQL belongs here too.
// The size 45 must grow with it: one name too many doesn't compile, while one too few leaves an
// empty text at the end.
const std::array<std::string_view, 45> kJournalColumns{
    "operation_id",
    "revision",
    "commit_fence_revision",
    "operation_generation",
    "producer_process_generation",
    "owner_type",
    "owner_id",
    "channel",
    "source_window_role",
    "source_file_ref_id",
    "source_path_identity_key",
    "source_revision",
    "source_runtime_generation",
    "snapshot_sha256",
    "snapshot_byte_length",
    "encoding_contract_version",
    "newline_contract_version",
    "target_display_path",
    "target_path_identity_key",
    "target_location_mode",
    "target_parent_path_identity_key",
    "target_parent_physical_identity_hash",
    "d1_physical_identity_hash",
    "d1_readback_sha256",
    "d1_readback_revision",
    "d1_byte_length",
    "d1_proof_generation",
    "target_file_ref_id",
    "d2_readback_revision",
    "containment_fence_token",
    "reconciliation_result_code",
    "reconciliation_resolved_at",
    "stage",
    "d1_commit_state",
    "d2_commit_state",
    "reconciliation_state",
    "blocking_code",
    "claim_token",
    "claim_revision",
    "claim_process_generation",
    "observation_generation",
    "observation_revision",
    "created_at",
    "updated_at",
    "terminal_at",
};

namespace {

// The presence of this index is what makes the ordering migration rebuild the table. The finishing
// SQL below spells the same name again in its DROP, and the two must stay equal: otherwise the
// index could survive and trigger the rebuild on a later run.
constexpr const char* kOlderOrderIndex = "idx_manuscript_save_as_operations_reconciliation_updated";
// A second name is needed because the creation batch uses CREATE TABLE IF NOT EXISTS under the
// real name. With the old table still in that place, the batch would leave it as it is and create
// no new one.
constexpr const char* kRenamedJournal = "manuscript_save_as_operations_v44";

// Each statement tolerates being run again: the DROP and CREATE test for existence, and the ledger
// row is ignored when it is already there. The new index sorts by updated_at and then
// operation_id, so two rows written in the same millisecond still have a fixed order. Because the
// times are texts of one fixed width, their text order is also their time order.
constexpr std::string_view kOrderingFinishSql = R"sql(DROP INDEX IF EXISTS idx_manuscript_save_as_operations_reconciliation_updated;
CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_reconcilable_order
ON manuscript_save_as_operations(updated_at, operation_id)
WHERE reconciliation_state IN ('pending', 'claimed');
INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (45, 'save_as_j0_invariants_and_deterministic_recovery_order');)sql";

// Passes a failed query on as an error instead of answering false, so that a schema that couldn't
// be read isn't mistaken for one that is absent or old.
sqlite::Result<bool> count_is(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& params,
                              std::int64_t expected) {
  auto n = sqlite::query_int(db, sql, params);
  if (!n) return std::unexpected(n.error());
  return *n == expected;
}

}  // namespace

// Can be repeated on a current database, since existing tables, indexes and ledger rows are
// skipped. For the same reason it doesn't upgrade an older journal table: IF NOT EXISTS looks at
// the name, not at the columns. The batch has no BEGIN or COMMIT of its own, so unless the caller
// holds a transaction, a failure midway leaves the earlier statements in place.
sqlite::Result<void> apply_journal_schema(sqlite::Connection& db) { return db.exec(kJournalSchemaSql); }

// Answers true when the object counts, the ledger row and the stored table text all agree. The
// four queries run before any false is returned, so a read error wins over a mismatch. A database
// with just an empty schema_migrations gives counts of 0 and no table text, hence false; without
// schema_migrations the ledger query itself fails and the result is an error.
sqlite::Result<bool> schema_is_current(sqlite::Connection& db) {
  // Table names are unique in sqlite_master, so 3 means that each listed table exists; with one
  // missing the count is 2 and the check fails. The number must follow the list.
  auto tables = count_is(db,
                         "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                         "('manuscript_save_as_operations', 'save_as_reconciliation_action_receipts', "
                         "'save_as_reconciliation_audit_events')",
                         {}, 3);
  if (!tables) return tables;
  auto indexes = count_is(db,
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                          "('uq_manuscript_save_as_operations_active_target', "
                          "'idx_manuscript_save_as_operations_active_owner_channel_stage', "
                          "'idx_manuscript_save_as_operations_reconcilable_order', "
                          "'idx_manuscript_save_as_operations_target_file_ref', "
                          "'idx_manuscript_save_as_operations_unresolved_source', "
                          "'uq_save_as_reconciliation_system_event')",
                          {}, 6);
  if (!indexes) return indexes;
  // Version and name must match in the same row: a version 49 recorded under another name counts
  // as 0. This is the later of the two versions that the creation batch records.
  auto ledger = count_is(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1 AND name = ?2",
                         {std::int64_t{49}, std::string("bare_d2_commit_unknown_durable_containment_protocol")}, 1);
  if (!ledger) return ledger;
  auto sql = sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                 {std::string(kJournalTable)});
  if (!sql) return std::unexpected(sql.error());
  // The first star opens the result, the second the optional row value, and get_if then yields
  // null unless that value is text. The pointer refers into sql, which has to stay alive until the
  // search below is done.
  const std::string* text = *sql ? std::get_if<std::string>(&**sql) : nullptr;
  if (text == nullptr) return false;
  if (!*tables || !*indexes || !*ledger) return false;
  // Names and ledger alone don't prove the shape, because the creation batch skips an existing
  // table yet still records version 49. SQLite keeps the CREATE text in sqlite_master, so an older
  // table shows itself by a missing fragment: one without commit_fence_revision gives false even
  // when all the counts fit. The search is for plain substrings, so a change that keeps these six
  // names isn't noticed here.
  for (const char* fragment : {"commit_fence_revision", "producer_process_generation", "containment_fence_token",
                               "d2_reconciliation_contained", "d2_reconciliation_conflict", "d2_reconciled_terminal"}) {
    if (text->find(fragment) == std::string::npos) return false;
  }
  return true;
}

// Looks for the older index, rebuilds the table if it is there, then runs the finishing batch in
// either case. A second run finds the index gone, skips the rebuild and changes nothing more. The
// rebuild is given apply_journal_schema as its creator, so the table comes out in its current
// shape rather than the one it had at version 45.
sqlite::Result<void> apply_deterministic_ordering_migration(sqlite::Connection& db) {
  auto older = sqlite::query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1",
                                 {std::string(kOlderOrderIndex)});
  if (!older) return std::unexpected(older.error());
  // Index names are unique within the database, so the count is 0 or 1, and 0 covers both a fresh
  // journal and one already migrated.
  if (*older == 1) {
    // Migration 45 names four of the journal's indexes; the rebuild drops every
    // index of the table (the unresolved-source one too), and the batch brings
    // the current ones back.
    auto rebuilt =
        store::schema::rebuild_tables(db, {{kJournalTable, kRenamedJournal, &apply_journal_schema, kJournalColumns}});
    // Returning here keeps the finishing batch from recording version 45 for a rebuild that
    // failed.
    if (!rebuilt) return rebuilt;
  }
  // Also needed without a rebuild, to record version 45 and to create the ordering index where it
  // is missing. Once the rebuild has removed the older index, the DROP finds nothing and does no
  // harm.
  return db.exec(kOrderingFinishSql);
}

}  // namespace tarvend::save_as
