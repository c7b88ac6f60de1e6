#pragma once
// The candidate custody receipt table: who answers for a Save As candidate and its
// editor session until the receipt is resolved. Ladder step 46; the finalization
// migration runs the same text when it rebuilds the table.
#include <array>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::save_as_custody {

inline constexpr const char* kCustodyTable = "manuscript_save_as_candidate_custody";

// CREATE TABLE IF NOT EXISTS, CREATE INDEX IF NOT EXISTS and the ledger row 46.
extern const std::string_view kCustodySchemaSql;

// The 28 custody columns in table order.
extern const std::array<std::string_view, 28> kCustodyColumns;

store::sqlite::Result<void> apply_custody_schema(store::sqlite::Connection& db);

// True when the table, its index and the ledger row 46 each exist exactly once.
store::sqlite::Result<bool> custody_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::save_as_custody
