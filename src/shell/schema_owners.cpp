#include "shell/schema_owners.hpp"

#include "ai_ledger/conversation_management_schema.hpp"
#include "ai_ledger/schema.hpp"
#include "ai_material/schema.hpp"
#include "ai_results/schema.hpp"
#include "formal_switch/foundation_schema.hpp"
#include "formal_switch/legacy_recovery_migration.hpp"
#include "planning/schema.hpp"
#include "provisioning_journal/schema_hooks.hpp"
#include "provisioning_journal/step_progress_schema.hpp"

namespace tarvend::shell {

store::schema::OwnerSteps all_owner_steps() {
  store::schema::OwnerSteps owners;

  // Formal switch.
  owners.legacy_experiment_switch_recoveries = &formal_switch::migrate_legacy_experiment_switch_recoveries_in_connection;
  owners.formal_switch_v53 = &formal_switch::apply_schema_migration;
  owners.formal_switch_schema_is_current = &formal_switch::schema_is_current;

  // Provisioning operation journal.
  owners.provisioning_v40_tables = &provisioning_journal::hooks::apply_operation_state_schema;
  owners.provisioning_operation_state_contract = &provisioning_journal::hooks::operation_state_contract;
  owners.provisioning_v41_step_progress = &provisioning_journal::apply_v41_in_transaction;
  owners.provisioning_contract_is_valid = &provisioning_journal::hooks::provisioning_contract;

  // AI ledger, material authorisation and standard results.
  owners.ai_ledger_v55 = &ai_ledger::apply_v55;
  owners.ai_durable_foundation_is_current = &ai_ledger::schema_is_current;
  owners.ai_material_v56 = &ai_material::apply_file_ref_authorization;
  owners.ai_attachment_authorization_is_current = &ai_material::attachment_authorization_schema_is_current;
  owners.ai_material_v57 = &ai_material::apply_context_requests;
  owners.ai_context_request_is_current = &ai_material::context_request_schema_is_current;
  owners.ai_results_v58 = &ai_results::apply_standard_result_schema_migration;
  owners.ai_standard_result_is_current = &ai_results::standard_result_schema_is_current;
  owners.conversation_lifecycle_v61 = &ai_ledger::apply_conversation_lifecycle;
  owners.conversation_validate_schema = &ai_ledger::validate_conversation_lifecycle_schema;

  // Planning repository.
  owners.planning_install_schema = &planning::install_schema;
  owners.planning_validate_schema = &planning::validate_schema;

  return owners;
}

}  // namespace tarvend::shell
