#pragma once
// Migration 53: the formal switch operation table with its guards and the operation
// log's success identity, and the exact-shape check that start-up runs on it. All run
// on the caller's connection inside the caller's transaction; none begins or ends one.
// Errors are plain texts (a code, or a code, a colon and the store's text).
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

inline constexpr std::string_view kOperationsTable = "formal_switch_operations";
inline constexpr std::string_view kMigration53Name = "formal_switch_shared_durable_persistence_foundation";

// Runs migration 53 after its preconditions (registry, matrix, no partial schema,
// legacy recoveries drained, no success entry or id collision) and reads it back.
Result<void> apply_schema_migration(store::sqlite::Connection& db);

// True when the version-53 objects are present and exact, false when something is
// missing or different, or an error text.
Result<bool> schema_is_current(store::sqlite::Connection& db);

// The operation-log and id-collision prechecks of migration 53.
Result<void> validate_migration_prechecks(store::sqlite::Connection& db);

// White-space runs become one space and A-Z are lower-cased.
std::string normalized_sql(std::string_view sql);

}  // namespace tarvend::formal_switch
