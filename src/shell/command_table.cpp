// Every command name the page may call, registered once, with the adapter that
// serves it and where it runs.
#include "shell/commands.hpp"
#include "ai_gateway/commands.hpp"
#include "planning/task_checks.hpp"
#include "store/records/commands.hpp"
#include "store/commands.hpp"
#include "files/commands.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"app_health", RunMode::AtOnce, &app_health},
      {"clear_ai_provider_active_tuple", RunMode::AtOnce, &ai_gateway::clear_ai_provider_active_tuple_command},
      {"clear_ai_provider_api_key", RunMode::AtOnce, &ai_gateway::clear_ai_provider_api_key_command},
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
      {"get_ai_provider_configuration_status", RunMode::AtOnce, &ai_gateway::get_ai_provider_configuration_status_command},
      {"read_explicit_manuscript_file", RunMode::AtOnce, &files::read_explicit_manuscript_file_command},
      {"run_ai_text", RunMode::TaskBlocking, &ai_gateway::run_ai_text_command},
      {"save_ai_provider_active_tuple", RunMode::AtOnce, &ai_gateway::save_ai_provider_active_tuple_command},
      {"save_explicit_manuscript_file_atomic", RunMode::AtOnce, &files::save_explicit_manuscript_file_atomic_command},
      {"set_ai_provider_api_key", RunMode::AtOnce, &ai_gateway::set_ai_provider_api_key_command},
  };
  return table;
}

}  // namespace tarvend::shell
