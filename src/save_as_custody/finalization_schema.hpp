#pragma once
// The Save As finalization table (ladder steps 47 and 48), its migration, which can
// also rebuild an older journal and custody table, and its probe.
#include <array>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::save_as_custody {

inline constexpr const char* kFinalizationsTable = "manuscript_save_as_finalizations";

// The table IF NOT EXISTS, its two indexes IF NOT EXISTS and the ledger rows 47
// and 48 with INSERT OR IGNORE.
extern const std::string_view kFinalizationSchemaSql;

// The 36 finalization columns in table order.
extern const std::array<std::string_view, 36> kFinalizationColumns;

// The stage for ledger rows 47 and 48 on the ladder's connection. A journal table
// that predates the stage "finalization_compensated" is rebuilt with the custody
// table (their rows, and the rows and references of every other table that refers
// to the journal, kept); a finalization table without `p4_permit_id` is replaced by
// the empty current one.
store::sqlite::Result<void> apply_finalization_schema_migration(store::sqlite::Connection& db);

// True when the finalization table's text names every column and value of its
// final shape, both indexes and the ledger row 48 exist, and the journal's text
// admits "finalization_compensated".
store::sqlite::Result<bool> finalization_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::save_as_custody
