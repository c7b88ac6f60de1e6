#pragma once
// The journal's reconciliation trail: action receipts (one per action identity, which
// makes a repeated action idempotent) with their audit events, and the system audit
// events recorded at most once per operation, fence revision and event type.
#include <string_view>

#include "save_as/record.hpp"
#include "store/sqlite.hpp"

namespace tarvend::save_as {

// Inserts "save-as:" + id + ":" + fence revision + ":" + type with INSERT OR IGNORE, so
// a repeat is dropped without error.
store::sqlite::Result<void> record_system_reconciliation_event(store::sqlite::Connection& db,
                                                               const SaveAsOperationRecord& row,
                                                               std::string_view event_type,
                                                               std::string_view actor_process_generation,
                                                               std::string_view created_at);

// Whether a receipt of this operation, action type and action id exists.
store::sqlite::Result<bool> receipt_exists(store::sqlite::Connection& db, std::string_view operation_id,
                                           std::string_view action_type, std::string_view action_id);

struct ReconciliationAction {
  std::string_view action_type;  // "containment", "confirm", "dismiss_notice" or "conflict"
  std::string_view action_id;
  std::string_view actor_process_generation;
  std::string_view result_code;
  std::string_view event_type;
  std::string_view created_at;
};

// The receipt (from the row before and after the action) and then its audit event.
store::sqlite::Result<void> record_reconciliation_action(store::sqlite::Connection& db,
                                                         const SaveAsOperationRecord& before,
                                                         const SaveAsOperationRecord& after,
                                                         const ReconciliationAction& action);

}  // namespace tarvend::save_as
