/*
 * Writes the reconciliation trail on the caller's connection and opens no transaction of its own.
 * A repeated system event is ignored, while an action inserts its receipt and then its audit event
 * with plain INSERTs, so a constraint conflict there is an error. The receipt lookup lets a caller
 * recognise a repeated action before it inserts. An action's two rows stand or fall together only
 * inside a transaction that the caller holds.
 */
#include "save_as/reconciliation_events.hpp"

#include <string>

namespace tarvend::save_as {

namespace sqlite = store::sqlite;
using sqlite::Null;
using sqlite::Value;

sqlite::Result<void> record_system_reconciliation_event(sqlite::Connection& db, const SaveAsOperationRecord& row,
                                                        std::string_view event_type,
                                                        std::string_view actor_process_generation,
                                                        std::string_view created_at) {
  // For operation "op7" at fence revision 3 and event type "seen" the id is "save-as:op7:3:seen".
  // The same event at revision 4 gets a new id and so a row of its own.
  const std::string event_id = "save-as:" + row.operation_id + ":" + std::to_string(row.commit_fence_revision) + ":" +
                               std::string(event_type);
  // On a repeat the first row stays as it was, with its own actor and time. OR IGNORE also skips a
  // row that breaks a NOT NULL or CHECK constraint, so success does not prove that a row was
  // written.
  return sqlite::execute(db,
                         "INSERT OR IGNORE INTO save_as_reconciliation_audit_events (event_id, operation_id, "
                         "event_type, action_type, action_id, resulting_fence_revision, actor_process_generation, "
                         "created_at) VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, ?6)",
                         {event_id, row.operation_id, std::string(event_type), row.commit_fence_revision,
                          std::string(actor_process_generation), std::string(created_at)});
}

sqlite::Result<bool> receipt_exists(sqlite::Connection& db, std::string_view operation_id,
                                    std::string_view action_type, std::string_view action_id) {
  auto found = sqlite::query_int(db,
                                 "SELECT EXISTS (SELECT 1 FROM save_as_reconciliation_action_receipts "
                                 "WHERE operation_id = ?1 AND action_type = ?2 AND action_id = ?3)",
                                 {std::string(operation_id), std::string(action_type), std::string(action_id)});
  if (!found) return std::unexpected(found.error());
  // EXISTS yields 0 or 1, so a missing receipt comes back as false and an error means that the
  // query itself failed.
  return *found != 0;
}

sqlite::Result<void> record_reconciliation_action(sqlite::Connection& db, const SaveAsOperationRecord& before,
                                                  const SaveAsOperationRecord& after,
                                                  const ReconciliationAction& action) {
  const Value file_ref = after.target_file_ref_id ? Value(*after.target_file_ref_id) : Value(Null{});
  // The expected revisions come from the row before the action, the stage and resulting revisions
  // from the row after it. Both arguments have the same type, so swapping them would still
  // compile.
  auto receipt = sqlite::execute(
      db,
      "INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id, "
      "expected_operation_revision, expected_fence_revision, actor_process_generation, result_code, "
      "resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, target_file_ref_id, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {before.operation_id, std::string(action.action_type), std::string(action.action_id), before.revision,
       before.commit_fence_revision, std::string(action.actor_process_generation), std::string(action.result_code),
       std::string(as_str(after.stage)), after.revision, after.commit_fence_revision, file_ref,
       std::string(action.created_at)});
  // Returning here keeps an event from being written for an action whose receipt was refused.
  if (!receipt) return receipt;
  // This id carries the action's type and id instead of the fence revision, so it follows the
  // identity of the receipt.
  const std::string event_id =
      "save-as:" + before.operation_id + ":" + std::string(action.action_type) + ":" + std::string(action.action_id);
  return sqlite::execute(db,
                         "INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, "
                         "action_type, action_id, resulting_fence_revision, actor_process_generation, created_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         {event_id, before.operation_id, std::string(action.event_type),
                          std::string(action.action_type), std::string(action.action_id),
                          after.commit_fence_revision, std::string(action.actor_process_generation),
                          std::string(action.created_at)});
}

}  // namespace tarvend::save_as
