#pragma once
// Schema step 50 of the review lifecycle: the lifecycle action table in its
// version-50 shape, the columns and unique indexes it adds to `operation_logs` and
// `recycle_entries`, and the step's currency check.
#include <array>
#include <span>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::review {

inline constexpr const char* kActionsTable = "review_lifecycle_actions";

// The 27 columns of step 50 in table order: the action column list every read of an
// action selects.
extern const std::array<std::string_view, 27> kActionColumns;

// CREATE TABLE IF NOT EXISTS of the version-50 table, its two indexes, the three
// unique indexes on the log and recycle tables, and the ledger row 50.
extern const std::string_view kLifecycleActionSchemaSql;

struct ColumnAddition {
  const char* table;
  const char* column;
  const char* definition;
};
extern const std::array<ColumnAddition, 5> kLifecycleActionColumnAdditions;

// Step 50 on the caller's connection; running it twice changes nothing.
store::sqlite::Result<void> apply_lifecycle_action_schema_migration(store::sqlite::Connection& db);

// True when the action table has its six identity columns, the four unique indexes
// exist and the ledger row 50 exists.
store::sqlite::Result<bool> lifecycle_action_schema_is_current(store::sqlite::Connection& db);

// Adds each column that is missing; an existing column is not compared.
store::sqlite::Result<void> add_missing_columns(store::sqlite::Connection& db,
                                                std::span<const ColumnAddition> additions);

}  // namespace tarvend::review
