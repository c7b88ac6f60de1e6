#pragma once
// The review structured state table (ladder step 54) and its start-up check.
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::review {

inline constexpr const char* kStructuredStatesTable = "review_structured_states";

// CREATE TABLE IF NOT EXISTS review_structured_states (...) and the ledger row 54.
extern const std::string_view kStructuredStateSchemaSql;

store::sqlite::Result<void> apply_structured_state_schema(store::sqlite::Connection& db);

// True when the table exists with its seven columns, the ledger row 54 exists and
// the stored text carries the descriptor and JSON checks.
store::sqlite::Result<bool> structured_state_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::review
