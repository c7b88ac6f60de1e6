/*
 * Passes the journal's schema step and its two structural checks through as_owner_result, which
 * gives their results the form the ladder expects. No transaction is opened here.
 */
#include "provisioning_journal/schema_hooks.hpp"

#include "provisioning_journal/operation_state_schema.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "store/schema/owner_results.hpp"

namespace tarvend::provisioning_journal::hooks {

using store::schema::as_owner_result;

std::expected<void, std::string> apply_operation_state_schema(store::sqlite::Connection& db) {
  // The qualified name is needed: unqualified, it would find this hook itself.
  return as_owner_result(provisioning_journal::apply_operation_state_schema(db));
}

std::expected<bool, std::string> operation_state_contract(store::sqlite::Connection& db,
                                                          bool include_literature_child_states) {
  // A shape mismatch is the value false, not an error.
  return as_owner_result(validate_operation_state_contract(db, include_literature_child_states));
}

std::expected<bool, std::string> provisioning_contract(store::sqlite::Connection& db) {
  return as_owner_result(validate_provisioning_contract(db));
}

}  // namespace tarvend::provisioning_journal::hooks
