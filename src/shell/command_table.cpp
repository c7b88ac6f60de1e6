// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"
#include "planning/commands.hpp"
#include "ai_gateway/commands.hpp"
#include "planning/task_checks.hpp"
#include "store/records/commands.hpp"
#include "store/commands.hpp"
#include "files/commands.hpp"
#include "provisioning_mainline/commands.hpp"
#include "switch_bridge/commands.hpp"
#include "experiment/commands.hpp"
#include "review/commands.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"acquire_save_as_target_guard", RunMode::AtOnce, &files::acquire_save_as_target_guard_command},
      {"app_health", RunMode::AtOnce, &app_health},
      {"clear_ai_provider_active_tuple", RunMode::AtOnce, &ai_gateway::clear_ai_provider_active_tuple_command},
      {"clear_ai_provider_api_key", RunMode::AtOnce, &ai_gateway::clear_ai_provider_api_key_command},
      {"commit_output_lifecycle_transaction", RunMode::AtOnce, &store::records::commit_output_lifecycle_transaction_command},
      {"complete_review_lifecycle_action", RunMode::AtOnce, &review::commands::complete_review_lifecycle_action},
      {"configure_managed_root_first_time", RunMode::AtOnce, &files::configure_managed_root_first_time_command},
      {"db_add_representative_run", RunMode::AtOnce, &experiment::commands::db_add_representative_run},
      {"db_cleanup_experiment_run_file_refs", RunMode::AtOnce, &experiment::commands::db_cleanup_experiment_run_file_refs},
      {"db_cleanup_representative_run_relations", RunMode::AtOnce, &experiment::commands::db_cleanup_representative_run_relations},
      {"db_confirm_experiment_run_hard_metadata_delete", RunMode::AtOnce, &experiment::commands::db_confirm_experiment_run_hard_metadata_delete},
      {"db_convert_output_candidate", RunMode::AtOnce, &planning::db_convert_output_candidate_command},
      {"db_count_records", RunMode::AtOnce, &store::records::db_count_records_command},
      {"db_get_deleted_record", RunMode::AtOnce, &store::records::db_get_deleted_record_command},
      {"db_get_record", RunMode::AtOnce, &store::records::db_get_record_command},
      {"db_get_representative_run_aggregate", RunMode::AtOnce, &experiment::commands::db_get_representative_run_aggregate},
      {"db_get_runtime_identity", RunMode::AtOnce, &store::commands::db_get_runtime_identity},
      {"db_hard_delete_record", RunMode::AtOnce, &store::records::db_hard_delete_record_command},
      {"db_insert_record_if_absent", RunMode::AtOnce, &store::records::db_insert_record_if_absent_command},
      {"db_inspect_experiment_run_lifecycle", RunMode::AtOnce, &experiment::commands::db_inspect_experiment_run_lifecycle},
      {"db_is_file_ref_referenced_by_binding", RunMode::AtOnce, &files::db_is_file_ref_referenced_by_binding_command},
      {"db_issue_experiment_run_lifecycle_preflight_token", RunMode::AtOnce, &experiment::commands::db_issue_experiment_run_lifecycle_preflight_token},
      {"db_list_deleted_records", RunMode::AtOnce, &store::records::db_list_deleted_records_command},
      {"db_list_records", RunMode::AtOnce, &store::records::db_list_records_command},
      {"db_list_representative_runs", RunMode::AtOnce, &experiment::commands::db_list_representative_runs},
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
      {"get_ai_provider_configuration_status", RunMode::AtOnce, &ai_gateway::get_ai_provider_configuration_status_command},
      {"list_pending_review_lifecycle_actions", RunMode::AtOnce, &review::commands::list_pending_review_lifecycle_actions},
      {"manuscript_writable_admit", RunMode::AtOnce, &files::manuscript_writable_admit_command},
      {"manuscript_writable_detach_window", RunMode::AtOnce, &files::manuscript_writable_detach_window_command},
      {"manuscript_writable_release", RunMode::AtOnce, &files::manuscript_writable_release_command},
      {"manuscript_writable_renew", RunMode::AtOnce, &files::manuscript_writable_renew_command},
      {"manuscript_writable_retain", RunMode::AtOnce, &files::manuscript_writable_retain_command},
      {"manuscript_writable_validate", RunMode::AtOnce, &files::manuscript_writable_validate_command},
      {"migrate_review_structured_states", RunMode::AtOnce, &review::commands::migrate_review_structured_states},
      {"observe_save_as_process_generation", RunMode::AtOnce, &files::observe_save_as_process_generation_command},
      {"observe_save_as_target_candidate", RunMode::AtOnce, &files::observe_save_as_target_candidate_command},
      {"owner_authority_release", RunMode::AtOnce, &planning::owner_authority_release_command},
      {"owner_authority_try_acquire_many", RunMode::AtOnce, &planning::owner_authority_try_acquire_many_command},
      {"owner_authority_validate", RunMode::AtOnce, &planning::owner_authority_validate_command},
      {"planning_authority_register_producer", RunMode::AtOnce, &planning::planning_authority_register_producer_command},
      {"planning_authority_revoke_producer", RunMode::AtOnce, &planning::planning_authority_revoke_producer_command},
      {"planning_authority_submit_attestation", RunMode::AtOnce, &planning::planning_authority_submit_attestation_command},
      {"planning_repository_commit", RunMode::AtOnce, &planning::planning_repository_commit_command},
      {"planning_repository_import", RunMode::AtOnce, &planning::planning_repository_import_command},
      {"planning_repository_read", RunMode::AtOnce, &planning::planning_repository_read_command},
      {"prepare_review_lifecycle_action", RunMode::AtOnce, &review::commands::prepare_review_lifecycle_action},
      {"provision_experiment_manuscript", RunMode::AtOnce, &provisioning::provision_experiment_manuscript_command},
      {"provision_experiment_run_manuscript", RunMode::AtOnce, &provisioning::provision_experiment_run_manuscript_command},
      {"provision_managed_entry", RunMode::AtOnce, &provisioning::provision_managed_entry_command},
      {"provision_review_structured_state", RunMode::AtOnce, &review::commands::provision_review_structured_state},
      {"read_explicit_manuscript_file", RunMode::AtOnce, &files::read_explicit_manuscript_file_command},
      {"read_managed_root_configuration", RunMode::AtOnce, &files::read_managed_root_configuration_command},
      {"read_pending_review_lifecycle_action", RunMode::AtOnce, &review::commands::read_pending_review_lifecycle_action},
      {"read_review_structured_states", RunMode::AtOnce, &review::commands::read_review_structured_states},
      {"readback_review_lifecycle_action", RunMode::AtOnce, &review::commands::readback_review_lifecycle_action},
      {"record_review_lifecycle_action_failure", RunMode::AtOnce, &review::commands::record_review_lifecycle_action_failure},
      {"record_review_lifecycle_operation_log", RunMode::AtOnce, &review::commands::record_review_lifecycle_operation_log},
      {"record_review_lifecycle_planning_commit", RunMode::AtOnce, &review::commands::record_review_lifecycle_planning_commit},
      {"record_review_lifecycle_recycle_create", RunMode::AtOnce, &review::commands::record_review_lifecycle_recycle_create},
      {"record_review_lifecycle_recycle_restore", RunMode::AtOnce, &review::commands::record_review_lifecycle_recycle_restore},
      {"reference_owner_formal_switch_bridge", RunMode::AtOnce,
       &switch_bridge::reference_owner_formal_switch_bridge_command},
      {"release_save_as_target_guard", RunMode::AtOnce, &files::release_save_as_target_guard_command},
      {"replace_review_structured_state", RunMode::AtOnce, &review::commands::replace_review_structured_state},
      {"retain_save_as_target_guard", RunMode::AtOnce, &files::retain_save_as_target_guard_command},
      {"run_ai_text", RunMode::TaskBlocking, &ai_gateway::run_ai_text_command},
      {"save_ai_provider_active_tuple", RunMode::AtOnce, &ai_gateway::save_ai_provider_active_tuple_command},
      {"save_explicit_manuscript_file_atomic", RunMode::AtOnce, &files::save_explicit_manuscript_file_atomic_command},
      {"set_ai_provider_api_key", RunMode::AtOnce, &ai_gateway::set_ai_provider_api_key_command},
      {"validate_save_as_target_guard", RunMode::AtOnce, &files::validate_save_as_target_guard_command},
  };
  return table;
}

}  // namespace tarvend::shell
