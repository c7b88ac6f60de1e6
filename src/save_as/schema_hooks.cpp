/*
 * Forwards three journal schema calls to the functions of the same names in the enclosing
 * namespace and turns each outcome into the std::string error form through as_owner_result;
 * without the save_as:: qualifier each hook would call itself.
 */
#include "save_as/schema_hooks.hpp"

#include "save_as/journal_schema.hpp"
#include "store/schema/owner_results.hpp"

namespace tarvend::save_as::hooks {

using store::schema::as_owner_result;

std::expected<void, std::string> apply_journal_schema(store::sqlite::Connection& db) {
  return as_owner_result(save_as::apply_journal_schema(db));
}

std::expected<void, std::string> apply_deterministic_ordering_migration(store::sqlite::Connection& db) {
  return as_owner_result(save_as::apply_deterministic_ordering_migration(db));
}

std::expected<bool, std::string> schema_is_current(store::sqlite::Connection& db) {
  return as_owner_result(save_as::schema_is_current(db));
}

}  // namespace tarvend::save_as::hooks
