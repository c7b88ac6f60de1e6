/*
 * Forwards each hook to its counterpart in the review namespace and converts the result with
 * as_owner_result. The two version-gated steps may skip; the other hooks forward on each call.
 */
#include "review/schema_hooks.hpp"

#include "review/lifecycle_action_schema.hpp"
#include "review/permanent_delete_schema.hpp"
#include "review/structured_state_schema.hpp"
#include "store/schema/owner_results.hpp"

namespace tarvend::review::hooks {

using store::schema::as_owner_result;

std::expected<void, std::string> apply_lifecycle_action_schema(store::sqlite::Connection& db,
                                                               std::int64_t source_version) {
  // Version 49 still runs the step; 50 or higher reports success without touching the connection.
  if (source_version > 49) return {};
  return as_owner_result(apply_lifecycle_action_schema_migration(db));
}

std::expected<void, std::string> apply_permanent_delete_schema(store::sqlite::Connection& db,
                                                               std::int64_t source_version) {
  if (source_version > 50) return {};
  return as_owner_result(apply_permanent_delete_schema_migration(db));
}

std::expected<void, std::string> apply_structured_state_schema(store::sqlite::Connection& db) {
  // The review:: qualifier is needed: unqualified, the name would find this hook itself. The three
  // checks below rely on it in the same way.
  return as_owner_result(review::apply_structured_state_schema(db));
}

std::expected<bool, std::string> lifecycle_action_schema_is_current(store::sqlite::Connection& db) {
  return as_owner_result(review::lifecycle_action_schema_is_current(db));
}

std::expected<bool, std::string> permanent_delete_schema_is_current(store::sqlite::Connection& db) {
  return as_owner_result(review::permanent_delete_schema_is_current(db));
}

std::expected<bool, std::string> structured_state_schema_is_current(store::sqlite::Connection& db) {
  return as_owner_result(review::structured_state_schema_is_current(db));
}

}  // namespace tarvend::review::hooks
