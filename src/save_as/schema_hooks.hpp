#pragma once
// The Save As journal's schema steps and probe in the shape of the store's ladder
// hooks: failures as texts, which the ladder labels with its stage.
#include <expected>
#include <string>

#include "store/sqlite.hpp"

namespace tarvend::save_as::hooks {

// Ladder step 42 (writes the ledger rows 42 and 49).
std::expected<void, std::string> apply_journal_schema(store::sqlite::Connection& db);
// Ladder step 45.
std::expected<void, std::string> apply_deterministic_ordering_migration(store::sqlite::Connection& db);
// The post-commit check of the fresh path and the start-up check.
std::expected<bool, std::string> schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::save_as::hooks
