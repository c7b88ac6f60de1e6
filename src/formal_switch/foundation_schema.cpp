#include "formal_switch/foundation_schema.hpp"

namespace tarvend::formal_switch {
Result<void> apply_schema_migration(store::sqlite::Connection&) {
  return fail("FORMAL_SWITCH_V53_MIGRATION_FAILED:not built yet");
}
Result<bool> schema_is_current(store::sqlite::Connection&) { return false; }
Result<void> validate_migration_prechecks(store::sqlite::Connection&) { return fail("not built yet"); }
std::string normalized_sql(std::string_view sql) { return std::string(sql); }
}  // namespace tarvend::formal_switch
