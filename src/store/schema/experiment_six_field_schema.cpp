#include "store/schema/experiment_six_field_schema.hpp"

#include <sqlite3.h>

namespace tarvend::store::schema {
sqlite::Error invalid_query_error() { return sqlite::Error{SQLITE_MISUSE, std::string(kInvalidQueryMessage)}; }
}  // namespace tarvend::store::schema

namespace tarvend::store::schema::experiment_six_field_schema {
namespace {
sqlite::Error not_yet() { return sqlite::Error{SQLITE_ERROR, "experiment six-field schema is not built yet"}; }
}  // namespace
const std::string& six_field_table_sql() {
  static const std::string text;
  return text;
}
std::string six_field_table_sql_for(std::string_view, bool) { return {}; }
std::string combined_purpose_sql(std::string_view, std::string_view, std::string_view) { return "NULL"; }
sqlite::Result<bool> has_column(sqlite::Connection&, std::string_view, std::string_view) {
  return std::unexpected(not_yet());
}
sqlite::Result<void> apply_schema_migration(sqlite::Connection&) { return std::unexpected(not_yet()); }
sqlite::Result<void> validate_current_schema(sqlite::Connection&) { return std::unexpected(not_yet()); }
SchemaResult<void> step_v52(sqlite::Connection& db) {
  return run_schema_stage("experiment-six-field-schema-foundation", 52, "experiments", apply_schema_migration(db));
}
}  // namespace tarvend::store::schema::experiment_six_field_schema
