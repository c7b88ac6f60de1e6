#pragma once
// The soft delete and restore of an output-chain record (result item, finding,
// output candidate, output gap, research output) together with its operation-log row
// and its recycle-bin row, in one BEGIN IMMEDIATE transaction that reads the three
// rows back and commits only when all are in the promised state.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "app/app.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::records {

struct CommitOutputLifecycleTransactionInput {
  std::string mode;         // "softDelete" or "restore"
  std::string owner_type;   // "resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"
  std::string owner_id;
  std::string occurred_at;  // written unchanged
  nlohmann::json operation_log_record;
  std::optional<nlohmann::json> recycle_entry_record;  // soft delete
  std::optional<std::string> recycle_entry_id;         // restore
};

// Reads the input from an object (keys `mode`, `ownerType`, `ownerId`, `occurredAt`,
// `operationLogRecord`, `recycleEntryRecord`, `recycleEntryId`) or from an array of
// the seven values in that order; the error is the reader's message.
Result<CommitOutputLifecycleTransactionInput> read_commit_output_lifecycle_input(const nlohmann::json& value);

struct CommitOutputLifecycleTransactionResult {
  std::optional<std::string> owner_deleted_at;
  std::string operation_log_id;
  std::string recycle_entry_id;
  std::string recycle_restore_status;
  bool recycle_can_restore = false;
};

// The reply object, keys in declared order: committed, ownerDeletedAt,
// operationLogId, recycleEntryId, recycleRestoreStatus, recycleCanRestore,
// durableReadbackConfirmed.
nlohmann::ordered_json to_json(const CommitOutputLifecycleTransactionResult& result);

// On the caller's connection (which must not be inside a transaction).
Result<CommitOutputLifecycleTransactionResult> commit_output_lifecycle_transaction_on(
    sqlite::Connection& db, const CommitOutputLifecycleTransactionInput& input);

// Opens its own connection and closes it before it returns.
Result<CommitOutputLifecycleTransactionResult> commit_output_lifecycle_transaction(
    app::AppHandle& app, const CommitOutputLifecycleTransactionInput& input);

}  // namespace tarvend::store::records
