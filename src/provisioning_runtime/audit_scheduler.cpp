/*
 * Delivers waiting audit rows through an AuditStore, either as one batch at start-up or singly by
 * operation id, and reports each outcome as an item. The row's delivery status picks the store
 * call; after a successful call the row is read back, and the stored status decides the outcome. A
 * store error on one row becomes that row's item, so the rest of the batch goes on. The mutex
 * guards just the two flags and is released before the store is used, so a shutdown refuses new
 * runs without waiting for one under way.
 */
#include "provisioning_runtime/audit_scheduler.hpp"

#include <nlohmann/json.hpp>

#include "provisioning_journal/runtime_queries.hpp"

namespace tarvend::provisioning_runtime {

namespace pj = provisioning_journal;
using Code = RuntimeSafeErrorCode;
using Final = AuditBatchItemFinalStatus;

namespace {

// For a batch that ended before any row was handled. Nothing is selected but a code is set, which
// the activation record turns into a failed audit.
AuditBatchSummary empty_summary(RuntimeSafeErrorCode code, std::uint64_t remaining = 0) {
  AuditBatchSummary summary;
  summary.remaining = remaining;
  summary.safe_error_code = code;
  return summary;
}

// Makes no store call. Whether a log was produced is read from the presence of the log id, not
// from the status.
AuditBatchItemResult already_delivered_item(const AuditStoreOutbox& row) {
  return AuditBatchItemResult{row.operation_id, "delivered", Final::AlreadyDelivered, std::nullopt,
                              row.operation_log_id.has_value(), false};
}

// Each item raises exactly one count, so after a batch the four counts add up to the number
// selected.
void count_item(AuditBatchSummary& summary, const AuditBatchItemResult& item) {
  switch (item.final_status) {
    case Final::Delivered: ++summary.delivered; break;
    case Final::AlreadyDelivered: ++summary.already_delivered; break;
    case Final::Conflicted: ++summary.conflicted; break;
    case Final::Failed: ++summary.failed; break;
  }
}

}  // namespace

AuditStoreOutbox audit_store_outbox(const pj::ProvisioningAuditOutbox& row) {
  return AuditStoreOutbox{row.operation_id, row.delivery_status, row.operation_log_id, row.error_code, row.revision};
}

// A delivery conflict does not count as failed, so failed_item reports it as conflicted; every
// other repository error becomes a failure.
AuditStoreError map_repository_error(const pj::ProvisioningOperationRepositoryError& error) {
  if (error.code == pj::kOutboxDeliveryConflictCode) return AuditStoreError{false, Code::AuditRetryFailed};
  return AuditStoreError{true, Code::AuditBatchFailed};
}

std::string_view final_status_text(AuditBatchItemFinalStatus status) {
  switch (status) {
    case Final::Delivered: return "delivered";
    case Final::AlreadyDelivered: return "already-delivered";
    case Final::Conflicted: return "conflicted";
    case Final::Failed: break;
  }
  return "failed";
}

// Gives Conflicted when the error does not count as failed. In both cases no log is claimed and an
// explicit retry is asked for.
AuditBatchItemResult failed_item(const std::string& operation_id, const std::string& selected_status,
                                 bool counts_as_failed, RuntimeSafeErrorCode code) {
  return AuditBatchItemResult{operation_id, selected_status, counts_as_failed ? Final::Failed : Final::Conflicted,
                              code, false, true};
}

nlohmann::ordered_json audit_item_json(const AuditBatchItemResult& item) {
  nlohmann::ordered_json out;
  out["operationId"] = item.operation_id;
  out["selectedStatus"] = item.selected_status;
  out["finalStatus"] = final_status_text(item.final_status);
  out["safeErrorCode"] = code_json(item.safe_error_code);
  out["operationLogProduced"] = item.operation_log_produced;
  out["explicitRetryRequired"] = item.explicit_retry_required;
  return out;
}

nlohmann::ordered_json audit_summary_json(const AuditBatchSummary& summary) {
  nlohmann::ordered_json out;
  out["selected"] = summary.selected;
  out["delivered"] = summary.delivered;
  out["alreadyDelivered"] = summary.already_delivered;
  out["conflicted"] = summary.conflicted;
  out["failed"] = summary.failed;
  out["remaining"] = summary.remaining;
  // Set to an array up front, so a summary without items yields [] and not null.
  out["items"] = nlohmann::ordered_json::array();
  for (const auto& item : summary.items) out["items"].push_back(audit_item_json(item));
  out["safeErrorCode"] = code_json(summary.safe_error_code);
  return out;
}

// ---- Scheduler ----

AuditBatchSummary AuditScheduler::run_startup_batch(AuditStore& store, const std::string& delivered_at) {
  {
    // Check and set share one lock, so two callers cannot both start the batch.
    std::lock_guard lock(mutex_);
    if (shutdown_requested_) return empty_summary(Code::RuntimeShuttingDown);
    if (startup_batch_started_) return empty_summary(Code::AuditBatchFailed);
    // Set before the store is asked and never cleared, so a failed count or listing also uses up
    // this scheduler's one batch.
    startup_batch_started_ = true;
  }
  auto count = store.count_candidates();
  if (!count) return empty_summary(count.error().code);
  auto rows = store.list_candidates(kStartupAuditBatchLimit);
  if (!rows) return empty_summary(rows.error().code, *count);

  AuditBatchSummary summary;
  summary.selected = rows->size();
  // Count and list are separate calls, so more rows may be listed than were counted. Counted 10
  // and listed 4 leaves 6; counted 2 and listed 3 gives 0 where a plain subtraction would go below
  // zero.
  summary.remaining = *count > summary.selected ? *count - summary.selected : 0;
  for (const auto& row : *rows) {
    AuditBatchItemResult item;
    if (row.delivery_status == "pending" || row.delivery_status == "failed") {
      item = deliver_selected(store, row, delivered_at);
    } else if (row.delivery_status == "delivered") {
      item = already_delivered_item(row);
    } else {
      // A status that is none of the three known ones is not sent to the store and is reported as
      // conflicted.
      item = failed_item(row.operation_id, row.delivery_status, false, Code::AuditBatchFailed);
    }
    count_item(summary, item);
    summary.items.push_back(std::move(item));
  }
  // One conflicted or failed item is enough to mark the whole batch; rows already delivered are
  // not.
  if (summary.conflicted > 0 || summary.failed > 0) summary.safe_error_code = Code::AuditBatchFailed;
  return summary;
}

AuditBatchItemResult AuditScheduler::deliver_selected(AuditStore& store, const AuditStoreOutbox& row,
                                                      const std::string& delivered_at) {
  // The item reports the status the row had when it was selected. Callers pass only pending or
  // failed rows, since everything but "pending" goes to retry_failed.
  const std::string& selected = row.delivery_status;
  auto delivered = selected == "pending" ? store.deliver_pending(row, delivered_at)
                                         : store.retry_failed(row, delivered_at);
  if (!delivered) {
    return failed_item(row.operation_id, selected, delivered.error().counts_as_failed, delivered.error().code);
  }
  auto after = store.read_outbox(row.operation_id);
  if (!after) return failed_item(row.operation_id, selected, after.error().counts_as_failed, after.error().code);
  // A row that is gone after its delivery is a conflict, not a failure.
  if (!*after) return failed_item(row.operation_id, selected, false, Code::AuditBatchFailed);
  const AuditStoreOutbox& now = **after;
  // Starts out as a conflict, which stands if the row reads neither delivered nor failed, for
  // example still pending. A failed row keeps the code and the retry flag set here.
  AuditBatchItemResult item{row.operation_id, selected, Final::Conflicted, Code::AuditBatchFailed,
                            now.operation_log_id.has_value(), true};
  if (now.delivery_status == "delivered") {
    item.final_status = Final::Delivered;
    item.safe_error_code.reset();
    item.explicit_retry_required = false;
  } else if (now.delivery_status == "failed") {
    item.final_status = Final::Failed;
  }
  return item;
}

AuditBatchItemResult AuditScheduler::retry_one(AuditStore& store, const std::string& operation_id,
                                               const std::string& delivered_at) {
  {
    std::lock_guard lock(mutex_);
    if (shutdown_requested_) return failed_item(operation_id, "failed", true, Code::RuntimeShuttingDown);
  }
  auto row = store.read_outbox(operation_id);
  if (!row) return failed_item(operation_id, "failed", row.error().counts_as_failed, row.error().code);
  if (!*row) return failed_item(operation_id, "failed", false, Code::AuditRetryFailed);
  // Only a failed row is delivered from here. A pending one falls through to the refusal at the
  // end, and a delivered one is reported without another store call.
  if ((*row)->delivery_status == "failed") return deliver_selected(store, **row, delivered_at);
  if ((*row)->delivery_status == "delivered") return already_delivered_item(**row);
  return failed_item(operation_id, "failed", false, Code::AuditRetryFailed);
}

void AuditScheduler::shutdown() {
  std::lock_guard lock(mutex_);
  // Never cleared. A batch already past its check does not look at it again and works through its
  // remaining rows.
  shutdown_requested_ = true;
}

}  // namespace tarvend::provisioning_runtime
