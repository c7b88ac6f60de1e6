#pragma once
// The generic record commands and the output lifecycle command: thin adapters that
// read the arguments, call one store operation and answer with its value or its
// error text. The save and update commands also take the planning gate, which the
// command table supplies from the planning subsystem.
#include <nlohmann/json.hpp>  // the two gate templates below return replies by value

#include "app/registry.hpp"
#include "store/records/planning_gate.hpp"

namespace tarvend::store::records {

app::Reply save_record_command(app::Invocation& inv, const PlanningWriteGate& gate);
app::Reply update_record_command(app::Invocation& inv, const PlanningWriteGate& gate);

// {tableName, record} -> null
template <PlanningWriteGateSource gate>
app::Reply db_save_record_command(app::Invocation& inv) {
  return save_record_command(inv, gate());
}
// {tableName, id, record, expectedUpdatedAt?} -> boolean
template <PlanningWriteGateSource gate>
app::Reply db_update_record_command(app::Invocation& inv) {
  return update_record_command(inv, gate());
}

// {tableName, record} -> boolean
app::Reply db_insert_record_if_absent_command(app::Invocation& inv);
// {tableName, id} -> record or null
app::WrittenReply db_get_record_command(app::Invocation& inv);
// {tableName} -> array of records
app::WrittenReply db_list_records_command(app::Invocation& inv);
// {tableName} -> integer
app::Reply db_count_records_command(app::Invocation& inv);
// {tableName, id} -> record or null
app::WrittenReply db_get_deleted_record_command(app::Invocation& inv);
// {tableName} -> array of records
app::WrittenReply db_list_deleted_records_command(app::Invocation& inv);
// {tableName, id, updatedAt, deletedAt} -> boolean
app::Reply db_soft_delete_record_command(app::Invocation& inv);
// {tableName, id, updatedAt} -> record or null
app::WrittenReply db_restore_record_command(app::Invocation& inv);
// {tableName, id} -> boolean
app::Reply db_hard_delete_record_command(app::Invocation& inv);
// {input} -> CommitOutputLifecycleTransactionResult
app::Reply commit_output_lifecycle_transaction_command(app::Invocation& inv);

}  // namespace tarvend::store::records
