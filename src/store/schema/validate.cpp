#include "store/schema/validate.hpp"

namespace tarvend::store::schema {
SchemaResult<void> validate_current_schema(sqlite::Connection&, const OwnerSteps&) {
  return std::unexpected(schema_error(kSchemaInvariantFailed, "required-table-check", 59, std::nullopt,
                                      "start-up schema validation is not built yet"));
}
SchemaResult<void> validate_global_schema_current(sqlite::Connection& db, const OwnerSteps& owners) {
  return validate_current_schema(db, owners);
}
sqlite::Result<bool> manuscript_binding_schema_is_current(sqlite::Connection&) { return false; }
sqlite::Result<bool> manuscript_channel_schema_is_current(sqlite::Connection&) { return false; }
sqlite::Result<bool> managed_root_setting_schema_is_current(sqlite::Connection&) { return false; }
}  // namespace tarvend::store::schema
