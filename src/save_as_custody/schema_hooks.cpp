/*
 * Forwards four schema steps and checks to the custody module, passing each result through
 * as_owner_result so that failures come back as text.
 */
#include "save_as_custody/schema_hooks.hpp"

#include "save_as_custody/custody_schema.hpp"
#include "save_as_custody/finalization_schema.hpp"
#include "store/schema/owner_results.hpp"

namespace tarvend::save_as_custody::hooks {

using store::schema::as_owner_result;

// The save_as_custody:: qualifier is needed: the bare name would find this function first and
// recurse without end.
std::expected<void, std::string> apply_custody_schema(store::sqlite::Connection& db) {
  return as_owner_result(save_as_custody::apply_custody_schema(db));
}

std::expected<void, std::string> apply_finalization_schema_migration(store::sqlite::Connection& db) {
  return as_owner_result(save_as_custody::apply_finalization_schema_migration(db));
}

// False is a successful answer; only the error side means the check itself failed.
std::expected<bool, std::string> custody_schema_is_current(store::sqlite::Connection& db) {
  return as_owner_result(save_as_custody::custody_schema_is_current(db));
}

std::expected<bool, std::string> finalization_schema_is_current(store::sqlite::Connection& db) {
  return as_owner_result(save_as_custody::finalization_schema_is_current(db));
}

}  // namespace tarvend::save_as_custody::hooks
