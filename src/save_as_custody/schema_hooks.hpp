#pragma once
// The custody and finalization schema steps and probes in the shape of the store's
// ladder hooks: failures as texts, which the ladder labels with its stage.
#include <expected>
#include <string>

#include "store/sqlite.hpp"

namespace tarvend::save_as_custody::hooks {

// Ladder step 46.
std::expected<void, std::string> apply_custody_schema(store::sqlite::Connection& db);
// Ladder step 47 (ledger rows 47 and 48).
std::expected<void, std::string> apply_finalization_schema_migration(store::sqlite::Connection& db);
// Start-up checks.
std::expected<bool, std::string> custody_schema_is_current(store::sqlite::Connection& db);
std::expected<bool, std::string> finalization_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::save_as_custody::hooks
