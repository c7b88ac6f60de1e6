#pragma once
// The review lifecycle's schema steps and checks in the shape of the store's ladder
// hooks: failures as texts, which the ladder labels with its stage.
#include <cstdint>
#include <expected>
#include <string>

#include "store/sqlite.hpp"

namespace tarvend::review::hooks {

// Step 50; runs only when the ladder's source version is 49 or lower.
std::expected<void, std::string> apply_lifecycle_action_schema(store::sqlite::Connection& db,
                                                               std::int64_t source_version);
// Step 51; runs only when the ladder's source version is 50 or lower.
std::expected<void, std::string> apply_permanent_delete_schema(store::sqlite::Connection& db,
                                                               std::int64_t source_version);
// Step 54.
std::expected<void, std::string> apply_structured_state_schema(store::sqlite::Connection& db);

// Start-up checks.
std::expected<bool, std::string> lifecycle_action_schema_is_current(store::sqlite::Connection& db);
std::expected<bool, std::string> permanent_delete_schema_is_current(store::sqlite::Connection& db);
std::expected<bool, std::string> structured_state_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::review::hooks
