#include "formal_switch/legacy_recovery_migration.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::formal_switch {
Result<void> migrate_legacy_experiment_switch_recoveries_in_connection(store::sqlite::Connection&) {
  return fail("legacy experiment switch recovery migration is not built yet");
}
std::string legacy_string(const nlohmann::json&, std::string_view) { return {}; }
Result<void> migration_audit(store::sqlite::Connection&, std::string_view, std::string_view, std::string_view,
                             std::string_view) {
  return fail("not built yet");
}
Result<bool> legacy_successor_proves_commit(store::sqlite::Connection&, std::string_view, std::string_view,
                                            std::string_view) {
  return fail("not built yet");
}
Result<bool> legacy_successor_observed_writeback(store::sqlite::Connection&, std::string_view, std::string_view,
                                                 std::string_view, std::string_view) {
  return fail("not built yet");
}
}  // namespace tarvend::formal_switch
