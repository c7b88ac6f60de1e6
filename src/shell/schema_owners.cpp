/*
 * Gathers the addresses of the subsystems' schema steps and checks into one table, through which
 * the schema engine reaches them. No step or check runs here and no database is touched; each
 * assignment only stores an address. Start-up builds the table twice: startup_owner_steps adds the
 * fresh image and passes its table to initialize_database, and setup_step gives a second one,
 * without that image, to the provisioning runtime.
 */
#include "shell/schema_owners.hpp"

#include "ai_foundation/schema.hpp"
#include "ai_material/schema.hpp"
#include "ai_operations/conversation_management_schema.hpp"
#include "ai_results/schema.hpp"
#include "formal_switch/foundation_schema.hpp"
#include "formal_switch/legacy_recovery_migration.hpp"
#include "planning/schema.hpp"
#include "provisioning_journal/schema_hooks.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "review/schema_hooks.hpp"
#include "save_as/schema_hooks.hpp"
#include "save_as_custody/schema_hooks.hpp"

namespace tarvend::shell {

// The order of the assignments has no effect, since each fills a different field; the groups below
// only keep one area's steps and checks together. A step and its check are separate fields, so
// changing one leaves the other pointing where it did.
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

  // Save As journal, custody and finalization.
  owners.save_as_v42_tables = &save_as::hooks::apply_journal_schema;
  owners.save_as_v45_deterministic_ordering = &save_as::hooks::apply_deterministic_ordering_migration;
  owners.save_as_schema_is_current = &save_as::hooks::schema_is_current;
  // From here the functions come from save_as_custody, though the fields keep the save_as prefix.
  owners.save_as_custody_v46 = &save_as_custody::hooks::apply_custody_schema;
  owners.save_as_candidate_custody_is_current = &save_as_custody::hooks::custody_schema_is_current;
  // One function fills the single field for versions 47 and 48.
  owners.save_as_finalization_v47_v48 = &save_as_custody::hooks::apply_finalization_schema_migration;
  owners.save_as_finalization_is_current = &save_as_custody::hooks::finalization_schema_is_current;

  // Review lifecycle.
  owners.review_lifecycle_v50 = &review::hooks::apply_lifecycle_action_schema;
  owners.review_lifecycle_action_is_current = &review::hooks::lifecycle_action_schema_is_current;
  owners.review_permanent_delete_v51 = &review::hooks::apply_permanent_delete_schema;
  owners.review_permanent_delete_is_current = &review::hooks::permanent_delete_schema_is_current;
  owners.review_structured_state_v54 = &review::hooks::apply_structured_state_schema;
  owners.review_structured_state_is_current = &review::hooks::structured_state_schema_is_current;

  // AI ledger, material authorisation and standard results.
  owners.ai_ledger_v55 = &ai_foundation::apply_v55;
  owners.ai_durable_foundation_is_current = &ai_foundation::schema_is_current;
  owners.ai_material_v56 = &ai_material::apply_file_ref_authorization;
  owners.ai_attachment_authorization_is_current = &ai_material::attachment_authorization_schema_is_current;
  owners.ai_material_v57 = &ai_material::apply_context_requests;
  owners.ai_context_request_is_current = &ai_material::context_request_schema_is_current;
  owners.ai_results_v58 = &ai_results::apply_standard_result_schema_migration;
  owners.ai_standard_result_is_current = &ai_results::standard_result_schema_is_current;
  // The highest version number in this table, matching the version 61 that setup_step relies on
  // when it tells the provisioning runtime the schema is already validated.
  owners.conversation_lifecycle_v61 = &ai_operations::apply_conversation_lifecycle;
  owners.conversation_validate_schema = &ai_operations::validate_conversation_lifecycle_schema;

  // Planning repository.
  owners.planning_install_schema = &planning::install_schema;
  owners.planning_validate_schema = &planning::validate_schema;

  // Returned by value, so the image startup_owner_steps adds stays in its own table.
  return owners;
}

}  // namespace tarvend::shell
