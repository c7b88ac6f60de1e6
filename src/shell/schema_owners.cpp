#include "shell/schema_owners.hpp"

#include "formal_switch/foundation_schema.hpp"
#include "formal_switch/legacy_recovery_migration.hpp"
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

  return owners;
}

}  // namespace tarvend::shell
