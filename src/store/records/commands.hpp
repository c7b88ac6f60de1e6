#pragma once
// The generic record commands and the output lifecycle command: thin adapters that
// read the arguments, call one store operation and answer with its value or its
// error text. The save and update commands also take the planning gate, which the
// command table supplies from the planning subsystem.
#include <nlohmann/json.hpp>  // the two gate templates below return replies by value

#include "shell/core/registry.hpp"
#include "store/records/planning_gate.hpp"

namespace tarvend::store::records {

shell::Reply save_record_command(shell::Invocation& inv, const PlanningWriteGate& gate);
shell::Reply update_record_command(shell::Invocation& inv, const PlanningWriteGate& gate);

// {tableName, record} -> null
template <PlanningWriteGateSource gate>
shell::Reply db_save_record_command(shell::Invocation& inv) {
  return save_record_command(inv, gate());
}
// {tableName, id, record, expectedUpdatedAt?} -> boolean
template <PlanningWriteGateSource gate>
shell::Reply db_update_record_command(shell::Invocation& inv) {
  return update_record_command(inv, gate());
}

// {tableName, record} -> boolean
shell::Reply db_insert_record_if_absent_command(shell::Invocation& inv);
// {tableName, id} -> record or null
shell::Reply db_get_record_command(shell::Invocation& inv);
// {tableName} -> array of records
shell::Reply db_list_records_command(shell::Invocation& inv);
// {tableName} -> integer
shell::Reply db_count_records_command(shell::Invocation& inv);
// {tableName, id} -> record or null
shell::Reply db_get_deleted_record_command(shell::Invocation& inv);
// {tableName} -> array of records
shell::Reply db_list_deleted_records_command(shell::Invocation& inv);
// {tableName, id, updatedAt, deletedAt} -> boolean
shell::Reply db_soft_delete_record_command(shell::Invocation& inv);
// {tableName, id, updatedAt} -> record or null
shell::Reply db_restore_record_command(shell::Invocation& inv);
// {tableName, id} -> boolean
shell::Reply db_hard_delete_record_command(shell::Invocation& inv);
// {input} -> CommitOutputLifecycleTransactionResult
shell::Reply commit_output_lifecycle_transaction_command(shell::Invocation& inv);

}  // namespace tarvend::store::records
