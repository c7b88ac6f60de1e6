// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"
#include "planning/commands.hpp"
#include "ai_gateway/commands.hpp"
#include "ai_ledger/commands.hpp"
#include "planning/task_checks.hpp"
#include "store/records/commands.hpp"
#include "store/commands.hpp"
#include "files/commands.hpp"
#include "provisioning_mainline/commands.hpp"
#include "switch_bridge/commands.hpp"
#include "experiment/commands.hpp"
#include "save_as/commands.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

// Builds the table on the first call, as a function-local static, so concurrent first callers wait
// for one initialisation and later calls reuse it. Rows stand in byte order of their names, where
// an underscore sorts before letters: read_markdown_file comes before readback_save_as_operation.
// Keep a new row in that order, since the vector itself neither sorts nor rejects a repeated name.
// Each string matches its adapter's function name without the _command suffix, where there is one.
// Three rows use TaskBlocking, namely run_ai_text, save_text_file and select_markdown_save_path;
// the others use AtOnce. The db_save_record and db_update_record adapters take
// planning::record_write_gate as a template argument, which binds the planning gate to these store
// adapters at compile time.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"acquire_save_as_target_guard", RunMode::AtOnce, &files::acquire_save_as_target_guard_command},
      {"app_health", RunMode::AtOnce, &app_health},
      {"atomic_commit_save_as_d2", RunMode::AtOnce, &save_as::atomic_commit_save_as_d2_command},
      {"audit_terminal_save_as_d2_integrity", RunMode::AtOnce, &save_as::audit_terminal_save_as_d2_integrity_command},
      {"claim_save_as_operation_observation", RunMode::AtOnce, &save_as::claim_save_as_operation_observation_command},
      {"clear_ai_provider_active_tuple", RunMode::AtOnce, &ai_gateway::clear_ai_provider_active_tuple_command},
      {"clear_ai_provider_api_key", RunMode::AtOnce, &ai_gateway::clear_ai_provider_api_key_command},
      {"commit_output_lifecycle_transaction", RunMode::AtOnce, &store::records::commit_output_lifecycle_transaction_command},
      {"configure_managed_root_first_time", RunMode::AtOnce, &files::configure_managed_root_first_time_command},
      {"confirm_contained_save_as_d2", RunMode::AtOnce, &save_as::confirm_contained_save_as_d2_command},
      {"contain_unknown_save_as_d2", RunMode::AtOnce, &save_as::contain_unknown_save_as_d2_command},
      {"create_managed_candidate_markdown", RunMode::AtOnce, &files::create_managed_candidate_markdown_command},
      {"create_managed_workspace_markdown_copy", RunMode::AtOnce, &files::create_managed_workspace_markdown_copy_command},
      {"create_save_as_operation", RunMode::AtOnce, &save_as::create_save_as_operation_command},
      {"db_add_representative_run", RunMode::AtOnce, &experiment::commands::db_add_representative_run},
      {"db_cleanup_experiment_run_file_refs", RunMode::AtOnce, &experiment::commands::db_cleanup_experiment_run_file_refs},
      {"db_cleanup_representative_run_relations", RunMode::AtOnce, &experiment::commands::db_cleanup_representative_run_relations},
      {"db_confirm_experiment_run_hard_metadata_delete", RunMode::AtOnce, &experiment::commands::db_confirm_experiment_run_hard_metadata_delete},
      {"db_convert_output_candidate", RunMode::AtOnce, &planning::db_convert_output_candidate_command},
      {"db_count_records", RunMode::AtOnce, &store::records::db_count_records_command},
      {"db_create_ai_conversation", RunMode::AtOnce, &ai_ledger::db_create_ai_conversation_command},
      {"db_get_deleted_record", RunMode::AtOnce, &store::records::db_get_deleted_record_command},
      {"db_get_record", RunMode::AtOnce, &store::records::db_get_record_command},
      {"db_get_representative_run_aggregate", RunMode::AtOnce, &experiment::commands::db_get_representative_run_aggregate},
      {"db_get_runtime_identity", RunMode::AtOnce, &store::commands::db_get_runtime_identity},
      {"db_hard_delete_record", RunMode::AtOnce, &store::records::db_hard_delete_record_command},
      {"db_insert_record_if_absent", RunMode::AtOnce, &store::records::db_insert_record_if_absent_command},
      {"db_inspect_experiment_run_lifecycle", RunMode::AtOnce, &experiment::commands::db_inspect_experiment_run_lifecycle},
      {"db_is_file_ref_referenced_by_binding", RunMode::AtOnce, &files::db_is_file_ref_referenced_by_binding_command},
      {"db_issue_experiment_run_lifecycle_preflight_token", RunMode::AtOnce, &experiment::commands::db_issue_experiment_run_lifecycle_preflight_token},
      {"db_list_ai_conversations", RunMode::AtOnce, &ai_ledger::db_list_ai_conversations_command},
      {"db_list_deleted_records", RunMode::AtOnce, &store::records::db_list_deleted_records_command},
      {"db_list_records", RunMode::AtOnce, &store::records::db_list_records_command},
      {"db_list_representative_runs", RunMode::AtOnce, &experiment::commands::db_list_representative_runs},
      {"db_manage_ai_conversation", RunMode::AtOnce, &ai_ledger::db_manage_ai_conversation_command},
      {"db_prepare_ai_call_attempt", RunMode::AtOnce, &ai_ledger::db_prepare_ai_call_attempt_command},
      {"db_read_ai_conversation", RunMode::AtOnce, &ai_ledger::db_read_ai_conversation_command},
      {"db_read_manuscript_binding_identity", RunMode::AtOnce, &files::db_read_manuscript_binding_identity_command},
      {"db_remove_representative_run", RunMode::AtOnce, &experiment::commands::db_remove_representative_run},
      {"db_restore_experiment_run_metadata", RunMode::AtOnce, &experiment::commands::db_restore_experiment_run_metadata},
      {"db_restore_record", RunMode::AtOnce, &store::records::db_restore_record_command},
      {"db_save_record", RunMode::AtOnce, &store::records::db_save_record_command<&planning::record_write_gate>},
      {"db_set_representative_run_order", RunMode::AtOnce, &experiment::commands::db_set_representative_run_order},
      {"db_soft_delete_experiment_run_metadata", RunMode::AtOnce, &experiment::commands::db_soft_delete_experiment_run_metadata},
      {"db_soft_delete_record", RunMode::AtOnce, &store::records::db_soft_delete_record_command},
      {"db_update_record", RunMode::AtOnce, &store::records::db_update_record_command<&planning::record_write_gate>},
      {"db_write_manuscript_binding", RunMode::AtOnce, &files::db_write_manuscript_binding_command},
      {"detach_save_as_target_guard_window", RunMode::AtOnce, &files::detach_save_as_target_guard_window_command},
      {"dismiss_contained_save_as_d2_notice", RunMode::AtOnce, &save_as::dismiss_contained_save_as_d2_notice_command},
      {"get_ai_provider_configuration_status", RunMode::AtOnce, &ai_gateway::get_ai_provider_configuration_status_command},
      {"inspect_local_path", RunMode::AtOnce, &files::inspect_local_path_command},
      {"list_reconcilable_save_as_operations", RunMode::AtOnce, &save_as::list_reconcilable_save_as_operations_command},
      {"list_reconciled_terminal_save_as_d2_operations", RunMode::AtOnce, &save_as::list_reconciled_terminal_save_as_d2_operations_command},
      {"list_visible_save_as_d2_containment", RunMode::AtOnce, &save_as::list_visible_save_as_d2_containment_command},
      {"manuscript_writable_admit", RunMode::AtOnce, &files::manuscript_writable_admit_command},
      {"manuscript_writable_detach_window", RunMode::AtOnce, &files::manuscript_writable_detach_window_command},
      {"manuscript_writable_release", RunMode::AtOnce, &files::manuscript_writable_release_command},
      {"manuscript_writable_renew", RunMode::AtOnce, &files::manuscript_writable_renew_command},
      {"manuscript_writable_retain", RunMode::AtOnce, &files::manuscript_writable_retain_command},
      {"manuscript_writable_validate", RunMode::AtOnce, &files::manuscript_writable_validate_command},
      {"observe_save_as_process_generation", RunMode::AtOnce, &files::observe_save_as_process_generation_command},
      {"observe_save_as_target_candidate", RunMode::AtOnce, &files::observe_save_as_target_candidate_command},
      {"open_file", RunMode::AtOnce, &files::open_file_command},
      {"open_folder", RunMode::AtOnce, &files::open_folder_command},
      {"owner_authority_release", RunMode::AtOnce, &planning::owner_authority_release_command},
      {"owner_authority_try_acquire_many", RunMode::AtOnce, &planning::owner_authority_try_acquire_many_command},
      {"owner_authority_validate", RunMode::AtOnce, &planning::owner_authority_validate_command},
      {"planning_authority_register_producer", RunMode::AtOnce, &planning::planning_authority_register_producer_command},
      {"planning_authority_revoke_producer", RunMode::AtOnce, &planning::planning_authority_revoke_producer_command},
      {"planning_authority_submit_attestation", RunMode::AtOnce, &planning::planning_authority_submit_attestation_command},
      {"planning_repository_commit", RunMode::AtOnce, &planning::planning_repository_commit_command},
      {"planning_repository_import", RunMode::AtOnce, &planning::planning_repository_import_command},
      {"planning_repository_read", RunMode::AtOnce, &planning::planning_repository_read_command},
      {"provision_experiment_manuscript", RunMode::AtOnce, &provisioning::provision_experiment_manuscript_command},
      {"provision_experiment_run_manuscript", RunMode::AtOnce, &provisioning::provision_experiment_run_manuscript_command},
      {"provision_managed_entry", RunMode::AtOnce, &provisioning::provision_managed_entry_command},
      {"read_bundled_demo_project_import", RunMode::AtOnce, &files::read_bundled_demo_project_import_command},
      {"read_explicit_manuscript_file", RunMode::AtOnce, &files::read_explicit_manuscript_file_command},
      {"read_managed_root_configuration", RunMode::AtOnce, &files::read_managed_root_configuration_command},
      {"read_markdown_file", RunMode::AtOnce, &files::read_markdown_file_command},
      {"readback_save_as_operation", RunMode::AtOnce, &save_as::readback_save_as_operation_command},
      {"reference_owner_formal_switch_bridge", RunMode::AtOnce,
       &switch_bridge::reference_owner_formal_switch_bridge_command},
      {"release_save_as_target_guard", RunMode::AtOnce, &files::release_save_as_target_guard_command},
      {"retain_save_as_target_guard", RunMode::AtOnce, &files::retain_save_as_target_guard_command},
      {"reveal_in_folder", RunMode::AtOnce, &files::reveal_in_folder_command},
      {"run_ai_text", RunMode::TaskBlocking, &ai_gateway::run_ai_text_command},
      {"save_ai_provider_active_tuple", RunMode::AtOnce, &ai_gateway::save_ai_provider_active_tuple_command},
      {"save_as_create_new_with_readback", RunMode::AtOnce, &save_as::save_as_create_new_with_readback_command},
      {"save_explicit_manuscript_file_atomic", RunMode::AtOnce, &files::save_explicit_manuscript_file_atomic_command},
      {"save_markdown_file", RunMode::AtOnce, &files::save_markdown_file_command},
      {"save_text_file", RunMode::TaskBlocking, &files::save_text_file_command},
      {"select_markdown_save_path", RunMode::TaskBlocking, &files::select_markdown_save_path_command},
      {"set_ai_provider_api_key", RunMode::AtOnce, &ai_gateway::set_ai_provider_api_key_command},
      {"transition_save_as_operation", RunMode::AtOnce, &save_as::transition_save_as_operation_command},
      {"validate_existing_folder", RunMode::AtOnce, &files::validate_existing_folder_command},
      {"validate_managed_folder", RunMode::AtOnce, &files::validate_managed_folder_command},
      {"validate_save_as_target_guard", RunMode::AtOnce, &files::validate_save_as_target_guard_command},
      {"write_current_markdown_file_atomic", RunMode::AtOnce, &files::write_current_markdown_file_atomic_command},
  };
  // Hands out a reference to the one shared vector, not a copy. Because the vector is static, the
  // reference and pointers to its rows outlive this call and stay usable until static objects are
  // destroyed at program exit. The const return type lets callers search the rows but not add or
  // change them, so a command is registered by editing the list above, not at run time. Nothing
  // modifies the vector after it is built, so its rows never move and concurrent reads need no
  // lock.
  return table;
}

}  // namespace tarvend::shell
