/*
 * Defines the finalization table with its indexes and column list, brings a database to that
 * schema, and tests whether it is already there. Both functions judge the tables by searching the
 * CREATE TABLE text that SQLite keeps in sqlite_master for marker words. The migration works in a
 * fixed order: the journal and custody tables first, then removal of an outdated finalization
 * table, then the schema script. A schema change therefore has to keep the SQL, the column list
 * and the markers in step.
 */
#include "save_as_custody/finalization_schema.hpp"

#include <string>

#include "save_as/journal_schema.hpp"
#include "store/schema/table_rebuild.hpp"
#include "save_as_custody/custody_schema.hpp"

namespace tarvend::save_as_custody {

namespace sqlite = store::sqlite;

// Can be run repeatedly, but IF NOT EXISTS leaves a table of an older shape untouched. The table
// CHECKs hold three rules: the request columns are all null (only in presentation_completed) or
// all set, the claim columns likewise go together, and terminal_at is set exactly in the three
// closing states. The claim rule compares the namespace with IS because a CHECK that yields NULL
// passes; with = a null namespace would slip through. UNIQUE columns may be null in many rows,
// since SQLite treats nulls as distinct.
const std::string_view kFinalizationSchemaSql = R"sql(CREATE TABLE IF NOT EXISTS manuscript_save_as_finalizations (
  operation_id TEXT PRIMARY KEY REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  finalization_state TEXT NOT NULL CHECK (finalization_state IN (
    'presentation_completed','lifecycle_install_pending','lifecycle_prepared','lifecycle_installed',
    'finalization_pending','finalized','lifecycle_rejected','revoke_pending','revoked',
    'compensation_pending','compensated','finalization_blocked'
  )),
  receipt_id TEXT NOT NULL CHECK (receipt_id <> ''),
  owner_type TEXT NOT NULL CHECK (owner_type <> ''),
  owner_id TEXT NOT NULL CHECK (owner_id <> ''),
  channel TEXT NOT NULL CHECK (channel IN ('primary','literature_outline','dedicated_notes')),
  candidate_file_ref_id TEXT NOT NULL CHECK (candidate_file_ref_id <> ''),
  p4_permit_id TEXT NOT NULL CHECK (p4_permit_id <> ''),
  p4_operation_generation INTEGER NOT NULL CHECK (p4_operation_generation > 0),
  p4_process_generation TEXT NOT NULL CHECK (p4_process_generation <> ''),
  terminal_outcome_id TEXT NOT NULL CHECK (terminal_outcome_id <> ''),
  terminal_outcome_code TEXT NOT NULL CHECK (terminal_outcome_code IN (
    'TERMINAL_SUCCESS','TERMINAL_REJECT','TERMINAL_CANCEL','RETRYABLE_PRESENTATION_FAILURE',
    'STALE_OPERATION','STALE_PROCESS','CONFLICTING_CALLBACK','UNKNOWN'
  )),
  terminal_outcome_revision INTEGER NOT NULL CHECK (terminal_outcome_revision > 0),
  finalization_request_id TEXT UNIQUE,
  acknowledgement_nonce TEXT UNIQUE,
  owner_instance_token TEXT,
  mount_token TEXT,
  lease_token TEXT,
  mount_generation INTEGER CHECK (mount_generation IS NULL OR mount_generation > 0),
  replacement_generation INTEGER CHECK (replacement_generation IS NULL OR replacement_generation >= 0),
  provisional_install_id TEXT UNIQUE,
  lifecycle_decision_id TEXT UNIQUE,
  lifecycle_decision TEXT CHECK (lifecycle_decision IS NULL OR lifecycle_decision IN (
    'prepared','installed','rejected','stale','owner_unavailable','identity_mismatch','install_failed'
  )),
  lifecycle_decision_created_at TEXT,
  revoke_decision_id TEXT UNIQUE,
  revoke_decision_created_at TEXT,
  claim_token TEXT,
  claim_revision INTEGER CHECK (claim_revision IS NULL OR claim_revision >= 0),
  claim_process_generation TEXT,
  claim_generation INTEGER CHECK (claim_generation IS NULL OR claim_generation > 0),
  claim_namespace TEXT CHECK (claim_namespace IS NULL OR claim_namespace = 'save_as_finalization'),
  custody_at_finalization TEXT CHECK (
    custody_at_finalization IS NULL OR custody_at_finalization = 'outputs_lifecycle'
  ),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  terminal_at TEXT,
  CHECK (
    (finalization_request_id IS NULL AND acknowledgement_nonce IS NULL AND owner_instance_token IS NULL
      AND mount_token IS NULL AND lease_token IS NULL AND mount_generation IS NULL
      AND replacement_generation IS NULL AND finalization_state = 'presentation_completed')
    OR (finalization_request_id IS NOT NULL AND acknowledgement_nonce IS NOT NULL
      AND owner_instance_token IS NOT NULL AND mount_token IS NOT NULL AND lease_token IS NOT NULL
      AND mount_generation IS NOT NULL AND replacement_generation IS NOT NULL)
  ),
  CHECK (
    (claim_token IS NULL AND claim_revision IS NULL AND claim_process_generation IS NULL
      AND claim_generation IS NULL AND claim_namespace IS NULL)
    OR (claim_token IS NOT NULL AND claim_revision IS NOT NULL AND claim_process_generation IS NOT NULL
      AND claim_generation IS NOT NULL AND claim_namespace IS 'save_as_finalization')
  ),
  CHECK (
    (finalization_state IN ('finalized','compensated','finalization_blocked') AND terminal_at IS NOT NULL)
    OR (finalization_state NOT IN ('finalized','compensated','finalization_blocked') AND terminal_at IS NULL)
  ),
  UNIQUE (p4_process_generation, p4_permit_id)
);
CREATE INDEX IF NOT EXISTS idx_save_as_finalizations_pending_order
ON manuscript_save_as_finalizations(updated_at, operation_id)
WHERE finalization_state IN (
  'presentation_completed','lifecycle_install_pending','lifecycle_prepared','lifecycle_installed',
  'finalization_pending','lifecycle_rejected','revoke_pending','revoked','compensation_pending',
  'finalization_blocked'
);
CREATE INDEX IF NOT EXISTS idx_save_as_finalizations_claim
ON manuscript_save_as_finalizations(claim_namespace, claim_process_generation, operation_id)
WHERE claim_token IS NOT NULL;
INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (47, 'save_as_lifecycle_finalization_atomicity');
INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (48, 'save_as_p4_exact_outcome_acceptance');)sql";

// The 36 columns in the order of the CREATE TABLE text above. A new column needs an entry here and
// a larger array size.
const std::array<std::string_view, 36> kFinalizationColumns{
    "operation_id",
    "revision",
    "finalization_state",
    "receipt_id",
    "owner_type",
    "owner_id",
    "channel",
    "candidate_file_ref_id",
    "p4_permit_id",
    "p4_operation_generation",
    "p4_process_generation",
    "terminal_outcome_id",
    "terminal_outcome_code",
    "terminal_outcome_revision",
    "finalization_request_id",
    "acknowledgement_nonce",
    "owner_instance_token",
    "mount_token",
    "lease_token",
    "mount_generation",
    "replacement_generation",
    "provisional_install_id",
    "lifecycle_decision_id",
    "lifecycle_decision",
    "lifecycle_decision_created_at",
    "revoke_decision_id",
    "revoke_decision_created_at",
    "claim_token",
    "claim_revision",
    "claim_process_generation",
    "claim_generation",
    "claim_namespace",
    "custody_at_finalization",
    "created_at",
    "updated_at",
    "terminal_at",
};

namespace {

// Names handed to the rebuild for the old journal and custody tables. They differ from the live
// names, so the exact name tests in this code do not match them.
constexpr const char* kRenamedJournal = "manuscript_save_as_operations_v46";
constexpr const char* kRenamedCustody = "manuscript_save_as_candidate_custody_v46";

// COUNT(*) gives 0 when nothing matches, so a missing table or index is an ordinary number to the
// callers and an error means that the query itself failed.
sqlite::Result<std::int64_t> count(sqlite::Connection& db, std::string_view sql) { return sqlite::query_int(db, sql); }

}  // namespace

// Safe to repeat in the sense that each step tests for its own need: a current database skips the
// rebuild and the drop, and the script then finds its objects present. The journal comes before
// the finalization table, which references it by foreign key.
sqlite::Result<void> apply_finalization_schema_migration(sqlite::Connection& db) {
  // The stage name occurs in the table's stored SQL only if its definition knows that stage. A
  // journal that does not exist also counts 0 and takes the same branch as an old one.
  auto current_journal = count(db,
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                               "name = 'manuscript_save_as_operations' AND sql LIKE '%finalization_compensated%'");
  if (!current_journal) return std::unexpected(current_journal.error());
  if (*current_journal == 0) {
    // The journal predates the stage "finalization_compensated": it is rebuilt with
    // the custody table, each from its current schema text.
    auto rebuilt = store::schema::rebuild_tables(
        db, {{save_as::kJournalTable, kRenamedJournal, &save_as::apply_journal_schema, save_as::kJournalColumns},
             {kCustodyTable, kRenamedCustody, &apply_custody_schema, kCustodyColumns}});
    // Stops before the finalization table is touched, so a failed rebuild does not go on to the
    // drop.
    if (!rebuilt) return rebuilt;
  }
  // A finalization table without p4_permit_id has the older shape. A table that is absent counts 0
  // as well and needs no drop.
  auto older_finalizations = count(db,
                                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                   "name = 'manuscript_save_as_finalizations' AND sql NOT LIKE '%p4_permit_id%'");
  if (!older_finalizations) return std::unexpected(older_finalizations.error());
  if (*older_finalizations == 1) {
    // The old rows are discarded, not copied. Dropping the table also removes its indexes, and the
    // script below creates both again.
    if (auto r = db.exec("DROP TABLE manuscript_save_as_finalizations;"); !r) return r;
  }
  // Runs on every path, so a missing index or ledger row is added even when neither table had to
  // change.
  return db.exec(kFinalizationSchemaSql);
}

// Read-only counterpart of the migration. False means that some part is absent or outdated; an
// error means that a query failed, for instance because schema_migrations does not exist.
sqlite::Result<bool> finalization_schema_is_current(sqlite::Connection& db) {
  // Markers from the request, decision and outcome columns must all occur in the stored SQL, so a
  // table of the older shape without p4_permit_id counts 0. A marker column that is renamed in the
  // schema must be renamed here too.
  auto table = count(db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                     "name = 'manuscript_save_as_finalizations' AND sql LIKE '%finalization_request_id%' "
                     "AND sql LIKE '%acknowledgement_nonce%' AND sql LIKE '%provisional_install_id%' "
                     "AND sql LIKE '%lifecycle_decision_id%' AND sql LIKE '%p4_permit_id%' "
                     "AND sql LIKE '%terminal_outcome_id%' AND sql LIKE '%terminal_outcome_revision%' "
                     "AND sql LIKE '%save_as_finalization%'");
  if (!table) return std::unexpected(table.error());
  auto indexes = count(db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                       "('idx_save_as_finalizations_pending_order', 'idx_save_as_finalizations_claim')");
  if (!indexes) return std::unexpected(indexes.error());
  // Only version 48 is looked up. The schema script inserts 47 just before it, so the later row
  // stands for the whole script.
  auto ledger = count(db,
                      "SELECT COUNT(*) FROM schema_migrations WHERE version = 48 AND "
                      "name = 'save_as_p4_exact_outcome_acceptance'");
  if (!ledger) return std::unexpected(ledger.error());
  // The same test that decides the rebuild in the migration; keep the two identical, or a database
  // could be reported outdated without the migration changing it.
  auto journal = count(db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                       "name = 'manuscript_save_as_operations' AND sql LIKE '%finalization_compensated%'");
  if (!journal) return std::unexpected(journal.error());
  // Both indexes are required, hence 2. With one of them missing the counts are 1, 1, 1 and 1, and
  // the result is false although both tables are right.
  return *table == 1 && *indexes == 2 && *ledger == 1 && *journal == 1;
}

}  // namespace tarvend::save_as_custody
