/*
 * Creates the receipt table, its state index and ledger row 46 from one SQL text, and tells
 * whether a database already has all three. Applying and checking are separate calls: the first
 * runs the text, the second looks the results up by name and does not compare column definitions.
 * The rules for a receipt's shape sit in the table's CHECK constraints, so an update that leaves a
 * half-resolved receipt fails in SQLite itself. The table, index and ledger names are spelled out
 * again in the check and have to change together with the text.
 */
#include "save_as_custody/custody_schema.hpp"

#include <cstdint>

namespace tarvend::save_as_custody {

namespace sqlite = store::sqlite;

// IF NOT EXISTS means an edited column or CHECK does not reach a table that is already there; that
// takes a rebuild. The first table-level CHECK ties the two closed states to authority 'resolved',
// no handle, no claim token, and a set resolved_at and final_close_result, so one UPDATE has to
// change them all. The second keeps a planned receipt free of handle and generation. The automatic
// count stops at 2: an update to 3 is refused. Deleting the operation deletes its receipt when
// foreign keys are enforced.
const std::string_view kCustodySchemaSql = R"sql(CREATE TABLE IF NOT EXISTS manuscript_save_as_candidate_custody (
  operation_id TEXT PRIMARY KEY REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  receipt_version INTEGER NOT NULL CHECK (receipt_version = 1),
  receipt_id TEXT NOT NULL UNIQUE CHECK (receipt_id <> ''),
  operation_generation INTEGER NOT NULL CHECK (operation_generation > 0),
  process_generation TEXT NOT NULL CHECK (process_generation <> ''),
  owner_type TEXT NOT NULL CHECK (owner_type <> ''),
  owner_id TEXT NOT NULL CHECK (owner_id <> ''),
  channel TEXT NOT NULL CHECK (channel IN ('primary','literature_outline','dedicated_notes')),
  candidate_file_ref_id TEXT NOT NULL CHECK (candidate_file_ref_id <> ''),
  candidate_role TEXT NOT NULL CHECK (candidate_role = 'save_as_target'),
  runtime_handle TEXT,
  runtime_consumer_id TEXT NOT NULL CHECK (runtime_consumer_id <> ''),
  runtime_generation INTEGER CHECK (runtime_generation IS NULL OR runtime_generation > 0),
  activation_authority TEXT NOT NULL CHECK (activation_authority = 'r3_authority'),
  current_custody_authority TEXT NOT NULL CHECK (current_custody_authority IN (
    'r3_authority','shared_recovery','outputs_adapter','outputs_lifecycle',
    'installed_session','durable_cleanup','resolved'
  )),
  custody_state TEXT NOT NULL CHECK (custody_state IN (
    'activation_planned','activated_held','transfer_pending','transferred',
    'close_pending','residual_unclaimed','cleanup_claimed','cleanup_retryable',
    'cleanup_blocked','cleanup_resolved','process_generation_retired'
  )),
  cleanup_claim_token TEXT,
  initial_automatic_attempt_count INTEGER NOT NULL DEFAULT 0
    CHECK (initial_automatic_attempt_count BETWEEN 0 AND 2),
  explicit_cleanup_cycle_count INTEGER NOT NULL DEFAULT 0
    CHECK (explicit_cleanup_cycle_count >= 0),
  total_close_attempt_count INTEGER NOT NULL DEFAULT 0
    CHECK (total_close_attempt_count >= 0),
  last_attempt_at TEXT,
  last_error_code TEXT,
  final_close_result TEXT,
  resolved_reason TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK (
    (custody_state IN ('cleanup_resolved','process_generation_retired')
      AND current_custody_authority = 'resolved'
      AND runtime_handle IS NULL AND cleanup_claim_token IS NULL
      AND resolved_at IS NOT NULL AND final_close_result IS NOT NULL)
    OR
    (custody_state NOT IN ('cleanup_resolved','process_generation_retired')
      AND current_custody_authority <> 'resolved'
      AND resolved_at IS NULL)
  ),
  CHECK (
    (custody_state = 'activation_planned' AND runtime_handle IS NULL AND runtime_generation IS NULL)
    OR custody_state <> 'activation_planned'
  )
);
CREATE INDEX IF NOT EXISTS idx_save_as_candidate_custody_state
ON manuscript_save_as_candidate_custody(custody_state, updated_at, operation_id);
INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (46, 'save_as_candidate_custody_receipt_and_exact_cleanup');)sql";

// Has to follow the CREATE TABLE text by hand; nothing here compares the two. A name dropped
// without lowering the size would leave an empty view at the end.
const std::array<std::string_view, 28> kCustodyColumns{
    "operation_id",
    "revision",
    "receipt_version",
    "receipt_id",
    "operation_generation",
    "process_generation",
    "owner_type",
    "owner_id",
    "channel",
    "candidate_file_ref_id",
    "candidate_role",
    "runtime_handle",
    "runtime_consumer_id",
    "runtime_generation",
    "activation_authority",
    "current_custody_authority",
    "custody_state",
    "cleanup_claim_token",
    "initial_automatic_attempt_count",
    "explicit_cleanup_cycle_count",
    "total_close_attempt_count",
    "last_attempt_at",
    "last_error_code",
    "final_close_result",
    "resolved_reason",
    "created_at",
    "updated_at",
    "resolved_at",
};

// Opens no transaction of its own. The script's last statement writes to schema_migrations, so
// that table has to exist beforehand.
sqlite::Result<void> apply_custody_schema(sqlite::Connection& db) { return db.exec(kCustodySchemaSql); }

sqlite::Result<bool> custody_schema_is_current(sqlite::Connection& db) {
  // A failed query is passed on as an error and not read as "not current". That includes a
  // database without schema_migrations, where the ledger query cannot be prepared.
  auto table = sqlite::query_int(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'manuscript_save_as_candidate_custody'");
  if (!table) return std::unexpected(table.error());
  auto index = sqlite::query_int(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_save_as_candidate_custody_state'");
  if (!index) return std::unexpected(index.error());
  auto ledger = sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?1 AND name = ?2",
                                  {std::int64_t{46}, std::string("save_as_candidate_custody_receipt_and_exact_cleanup")});
  if (!ledger) return std::unexpected(ledger.error());
  return *table == 1 && *index == 1 && *ledger == 1;
}

}  // namespace tarvend::save_as_custody
