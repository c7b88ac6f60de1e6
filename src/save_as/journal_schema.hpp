#pragma once
// The Save As journal's schema: the journal schema batch (ladder step 42, also run
// by migration 45 and by the finalization rebuild), its probe, and migration 45.
#include <array>
#include <cstdint>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::save_as {

inline constexpr const char* kJournalTable = "manuscript_save_as_operations";
inline constexpr const char* kActionReceiptsTable = "save_as_reconciliation_action_receipts";
inline constexpr const char* kAuditEventsTable = "save_as_reconciliation_audit_events";

// Creates, each only if missing, the journal table with its constraints and five
// indexes, the two reconciliation tables with their indexes, and inserts the ledger
// rows 42 and 49 with INSERT OR IGNORE.
extern const std::string_view kJournalSchemaSql;

// The 45 journal columns in table order: every reader selects exactly these.
extern const std::array<std::string_view, 45> kJournalColumns;

// The batch above, on the caller's connection.
store::sqlite::Result<void> apply_journal_schema(store::sqlite::Connection& db);

// True when the three tables, the six probed indexes and the ledger row 49 exist and
// the journal's stored text names the columns and stages of the current shape.
store::sqlite::Result<bool> schema_is_current(store::sqlite::Connection& db);

// Migration 45: rebuilds a journal of the older shape (the one with
// idx_manuscript_save_as_operations_reconciliation_updated) and always ends with the
// reconcilable-order index and the ledger row 45.
store::sqlite::Result<void> apply_deterministic_ordering_migration(store::sqlite::Connection& db);

}  // namespace tarvend::save_as
