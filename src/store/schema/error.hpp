#pragma once
// The one error record of schema admission, the ladder and start-up validation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

struct SchemaInitializationError {
  std::string message;
  std::string code;
  std::string stage;
  std::int64_t version = 0;
  std::optional<std::string> table;
  bool retryable = false;

  // "code={} stage={} version={} table={} retryable={} message={}" with "none" for a
  // missing table.
  std::string display() const;
  bool operator==(const SchemaInitializationError&) const = default;
};

template <class T>
using SchemaResult = std::expected<T, SchemaInitializationError>;

SchemaInitializationError schema_error(std::string code, std::string stage, std::int64_t version,
                                       std::optional<std::string> table, std::string message);

inline constexpr const char* kMigrationFailed = "DB_MIGRATION_FAILED";
inline constexpr const char* kSchemaVersionInvalid = "DB_SCHEMA_VERSION_INVALID";
inline constexpr const char* kSchemaInvariantFailed = "DB_SCHEMA_INVARIANT_FAILED";
inline constexpr const char* kRequiredTableMissing = "DB_REQUIRED_TABLE_MISSING";
inline constexpr const char* kRequiredColumnMissing = "DB_REQUIRED_COLUMN_MISSING";
inline constexpr const char* kSourceVersionUnsupported = "source-version-unsupported";
inline constexpr const char* kSourceSchemaInvalid = "source-schema-invalid";
inline constexpr const char* kTargetSchemaInvalid = "target-schema-invalid";

// Runs one stage operation and maps an SQLite failure to "DB_MIGRATION_FAILED" with
// the stage's labels.
template <class T>
SchemaResult<T> run_schema_stage(const char* stage, std::int64_t version, std::optional<std::string> table,
                                 sqlite::Result<T> result) {
  if (!result) return std::unexpected(schema_error(kMigrationFailed, stage, version, std::move(table), result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tarvend::store::schema
