#pragma once
// The journal's schema steps and checks in the shape of the store's ladder hooks:
// failures as texts, which the ladder labels with its stage.
#include <expected>
#include <string>

#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal::hooks {

// Schema step 40.
std::expected<void, std::string> apply_operation_state_schema(store::sqlite::Connection& db);
// `validate_operation_state_contract` right after step 40.
std::expected<bool, std::string> operation_state_contract(store::sqlite::Connection& db,
                                                          bool include_literature_child_states);
// `validate_provisioning_contract`, after the fresh ladder's commit and at start-up.
std::expected<bool, std::string> provisioning_contract(store::sqlite::Connection& db);

}  // namespace tarvend::provisioning_journal::hooks
