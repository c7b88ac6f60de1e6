// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"
#include "planning/commands.hpp"
#include "planning/task_checks.hpp"
#include "store/records/commands.hpp"
#include "store/commands.hpp"
#include "files/commands.hpp"
#include "provisioning_mainline/commands.hpp"
#include "switch_bridge/commands.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"app_health", RunMode::AtOnce, &app_health},
      {"commit_output_lifecycle_transaction", RunMode::AtOnce, &store::records::commit_output_lifecycle_transaction_command},
      {"db_count_records", RunMode::AtOnce, &store::records::db_count_records_command},
      {"db_get_deleted_record", RunMode::AtOnce, &store::records::db_get_deleted_record_command},
      {"db_get_record", RunMode::AtOnce, &store::records::db_get_record_command},
      {"db_get_runtime_identity", RunMode::AtOnce, &store::commands::db_get_runtime_identity},
      {"db_hard_delete_record", RunMode::AtOnce, &store::records::db_hard_delete_record_command},
      {"db_insert_record_if_absent", RunMode::AtOnce, &store::records::db_insert_record_if_absent_command},
      {"db_list_deleted_records", RunMode::AtOnce, &store::records::db_list_deleted_records_command},
      {"db_list_records", RunMode::AtOnce, &store::records::db_list_records_command},
      {"db_restore_record", RunMode::AtOnce, &store::records::db_restore_record_command},
      {"db_save_record", RunMode::AtOnce, &store::records::db_save_record_command<&planning::record_write_gate>},
      {"db_soft_delete_record", RunMode::AtOnce, &store::records::db_soft_delete_record_command},
      {"db_update_record", RunMode::AtOnce, &store::records::db_update_record_command<&planning::record_write_gate>},
      {"owner_authority_release", RunMode::AtOnce, &planning::owner_authority_release_command},
      {"owner_authority_try_acquire_many", RunMode::AtOnce, &planning::owner_authority_try_acquire_many_command},
      {"owner_authority_validate", RunMode::AtOnce, &planning::owner_authority_validate_command},
      {"planning_authority_register_producer", RunMode::AtOnce, &planning::planning_authority_register_producer_command},
      {"planning_authority_revoke_producer", RunMode::AtOnce, &planning::planning_authority_revoke_producer_command},
      {"planning_authority_submit_attestation", RunMode::AtOnce, &planning::planning_authority_submit_attestation_command},
      {"provision_experiment_manuscript", RunMode::AtOnce, &provisioning::provision_experiment_manuscript_command},
      {"provision_experiment_run_manuscript", RunMode::AtOnce, &provisioning::provision_experiment_run_manuscript_command},
      {"provision_managed_entry", RunMode::AtOnce, &provisioning::provision_managed_entry_command},
      {"read_explicit_manuscript_file", RunMode::AtOnce, &files::read_explicit_manuscript_file_command},
      {"reference_owner_formal_switch_bridge", RunMode::AtOnce,
       &switch_bridge::reference_owner_formal_switch_bridge_command},
      {"save_explicit_manuscript_file_atomic", RunMode::AtOnce, &files::save_explicit_manuscript_file_atomic_command},
  };
  return table;
}

}  // namespace tarvend::shell
