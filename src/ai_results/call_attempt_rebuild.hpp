#pragma once
// The rebuild of `ai_call_attempts` that version 58 runs on a file whose stored table
// predates the 'parse_draft' purpose.
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_results {

// The name the call-attempt table has while it is rebuilt.
inline constexpr std::string_view kCallAttemptsMovedTable = "ai_call_attempts_v57";

// Rebuilds `ai_call_attempts` with the version-55 definition on the caller's open
// transaction, with foreign keys on.
//
// The table is moved aside under legacy renaming, created anew and filled with every
// row. With foreign keys on, SQLite points the foreign keys of every referencing table
// at the moved table when it is renamed, and dropping the moved table would then
// cascade into those tables (the file authorisations) or be refused by them (context
// requests). So each referencing table is rebuilt as well, from its own stored
// statement, which names `ai_call_attempts`, with its rows, indexes and triggers.
// A referencing table that is itself referenced is refused before anything changes.
// Afterwards every table touched must hold the rows it held before and pass
// foreign_key_check; otherwise the step fails and the caller rolls back.
Result<void> rebuild_call_attempts(store::sqlite::Connection& db);

}  // namespace tarvend::ai_results
