// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"
#include "planning/task_checks.hpp"
#include "store/records/commands.hpp"
#include "store/commands.hpp"
#include "files/commands.hpp"
#include "experiment/commands.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"app_health", RunMode::AtOnce, &app_health},
      {"commit_output_lifecycle_transaction", RunMode::AtOnce, &store::records::commit_output_lifecycle_transaction_command},
      {"db_add_representative_run", RunMode::AtOnce, &experiment::commands::db_add_representative_run},
      {"db_cleanup_experiment_run_file_refs", RunMode::AtOnce, &experiment::commands::db_cleanup_experiment_run_file_refs},
      {"db_cleanup_representative_run_relations", RunMode::AtOnce, &experiment::commands::db_cleanup_representative_run_relations},
      {"db_confirm_experiment_run_hard_metadata_delete", RunMode::AtOnce, &experiment::commands::db_confirm_experiment_run_hard_metadata_delete},
      {"db_count_records", RunMode::AtOnce, &store::records::db_count_records_command},
      {"db_get_deleted_record", RunMode::AtOnce, &store::records::db_get_deleted_record_command},
      {"db_get_record", RunMode::AtOnce, &store::records::db_get_record_command},
      {"db_get_representative_run_aggregate", RunMode::AtOnce, &experiment::commands::db_get_representative_run_aggregate},
      {"db_get_runtime_identity", RunMode::AtOnce, &store::commands::db_get_runtime_identity},
      {"db_hard_delete_record", RunMode::AtOnce, &store::records::db_hard_delete_record_command},
      {"db_insert_record_if_absent", RunMode::AtOnce, &store::records::db_insert_record_if_absent_command},
      {"db_inspect_experiment_run_lifecycle", RunMode::AtOnce, &experiment::commands::db_inspect_experiment_run_lifecycle},
      {"db_issue_experiment_run_lifecycle_preflight_token", RunMode::AtOnce, &experiment::commands::db_issue_experiment_run_lifecycle_preflight_token},
      {"db_list_deleted_records", RunMode::AtOnce, &store::records::db_list_deleted_records_command},
      {"db_list_records", RunMode::AtOnce, &store::records::db_list_records_command},
      {"db_list_representative_runs", RunMode::AtOnce, &experiment::commands::db_list_representative_runs},
      {"db_remove_representative_run", RunMode::AtOnce, &experiment::commands::db_remove_representative_run},
      {"db_restore_experiment_run_metadata", RunMode::AtOnce, &experiment::commands::db_restore_experiment_run_metadata},
      {"db_restore_record", RunMode::AtOnce, &store::records::db_restore_record_command},
      {"db_save_record", RunMode::AtOnce, &store::records::db_save_record_command<&planning::record_write_gate>},
      {"db_set_representative_run_order", RunMode::AtOnce, &experiment::commands::db_set_representative_run_order},
      {"db_soft_delete_experiment_run_metadata", RunMode::AtOnce, &experiment::commands::db_soft_delete_experiment_run_metadata},
      {"db_soft_delete_record", RunMode::AtOnce, &store::records::db_soft_delete_record_command},
      {"db_update_record", RunMode::AtOnce, &store::records::db_update_record_command<&planning::record_write_gate>},
      {"read_explicit_manuscript_file", RunMode::AtOnce, &files::read_explicit_manuscript_file_command},
      {"save_explicit_manuscript_file_atomic", RunMode::AtOnce, &files::save_explicit_manuscript_file_atomic_command},
  };
  return table;
}

}  // namespace tarvend::shell
