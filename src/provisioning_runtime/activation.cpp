/*
 * Moves one runtime record through start-up, audit retry and shutdown, and renders copies of it as
 * JSON. The work itself runs elsewhere: a mark or begin call hands out a generation number, and
 * the caller brings it back to the matching complete or abort call, which clears the in-flight
 * flag and stores the outcome. Start-up tasks and audit retries are numbered separately, yet
 * neither kind of retry begins while a task of either kind is in flight. Each accepted change
 * calls touch() once, and a refused call leaves the record as it was. The text and JSON functions
 * work on a snapshot and take no lock.
 */
#include "provisioning_runtime/activation.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::provisioning_runtime {

using Code = RuntimeSafeErrorCode;
using Audit = AuditActivationStatus;

namespace {

// The audit status a completed scan leaves, by the batch it delivered.
AuditActivationStatus audit_status_after_batch(const std::optional<AuditBatchSummary>& batch) {
  // No batch at all leaves the audit as not started, unlike a batch that selected nothing without
  // an error, which counts as completed.
  if (!batch) return Audit::NotStarted;
  if (!batch->safe_error_code && batch->failed == 0 && batch->conflicted == 0) return Audit::Completed;
  // Only batches with an error code, a failure or a conflict get here. With 3 selected, 3 failed
  // gives Failed and 1 failed gives Partial; an empty batch that carries an error code gives
  // Failed.
  if (batch->failed == batch->selected || batch->selected == 0) return Audit::Failed;
  return Audit::Partial;
}

}  // namespace

// The last enumerator breaks out to the final return, so every path yields a text. Without a
// default label, a compiler that checks switches can point out a new enumerator that has no text
// yet.
std::string_view activation_status_text(ActivationStatus status) {
  switch (status) {
    case ActivationStatus::Uninitialized: return "uninitialized";
    case ActivationStatus::WaitingForMainWindow: return "waiting-for-main-window";
    case ActivationStatus::Activating: return "activating";
    case ActivationStatus::Active: return "active";
    case ActivationStatus::Inactive: break;
  }
  return "inactive";
}

std::string_view capability_status_text(CapabilityStatus status) {
  switch (status) {
    case CapabilityStatus::Unchecked: return "unchecked";
    case CapabilityStatus::Available: return "available";
    case CapabilityStatus::UnavailableNotMigrated: return "unavailable-not-migrated";
    case CapabilityStatus::UnavailableInvalidSchema: return "unavailable-invalid-schema";
    case CapabilityStatus::ReadFailed: break;
  }
  return "read-failed";
}

std::string_view audit_status_text(AuditActivationStatus status) {
  switch (status) {
    case Audit::NotStarted: return "not-started";
    case Audit::Running: return "running";
    case Audit::Completed: return "completed";
    case Audit::Partial: return "partial";
    case Audit::Failed: break;
  }
  return "failed";
}

std::string_view shutdown_status_text(ShutdownStatus status) {
  switch (status) {
    case ShutdownStatus::Running: return "running";
    case ShutdownStatus::ShuttingDown: return "shutting-down";
    case ShutdownStatus::Stopped: break;
  }
  return "stopped";
}

// An ordered_json object keeps insertion order, so the order of these assignments is the key order
// of the reply.
nlohmann::ordered_json snapshot_json(const ProductionRuntimeSnapshot& s) {
  nlohmann::ordered_json out;
  out["activationStatus"] = activation_status_text(s.activation_status);
  out["capabilityStatus"] = capability_status_text(s.capability_status);
  out["startupScanStatus"] = scanner_state_text(s.startup_scan_status);
  out["auditStatus"] = audit_status_text(s.audit_status);
  out["shutdownStatus"] = shutdown_status_text(s.shutdown_status);
  out["mainWindowReady"] = s.main_window_ready;
  out["startupTaskGeneration"] = s.startup_task_generation;
  out["startupRetryConsumed"] = s.startup_retry_consumed;
  out["issueSummary"] = issue_summary_json(s.issue_summary);
  // A missing summary is written as null, which keeps the key present in every reply.
  out["auditSummary"] = s.audit_summary ? audit_summary_json(*s.audit_summary) : nlohmann::ordered_json(nullptr);
  out["heartbeatRegistryCount"] = s.heartbeat_registry_count;
  out["abandonedExecutionCount"] = s.abandoned_execution_count;
  nlohmann::ordered_json timestamps;
  timestamps["initializedAtMs"] = s.initialized_at_ms;
  timestamps["updatedAtMs"] = s.updated_at_ms;
  out["safeTimestamps"] = std::move(timestamps);
  out["safeErrorCode"] = code_json(s.safe_error_code);
  out["markdownBytesRead"] = s.markdown_bytes_read;
  out["revision"] = s.revision;
  return out;
}

// Status and summary come from the same snapshot, so they belong to the same revision.
nlohmann::ordered_json audit_status_json(const ProductionRuntimeSnapshot& s) {
  nlohmann::ordered_json out;
  out["status"] = audit_status_text(s.audit_status);
  out["summary"] = s.audit_summary ? audit_summary_json(*s.audit_summary) : nlohmann::ordered_json(nullptr);
  return out;
}

ProductionActivationState::ProductionActivationState(SchemaCapability capability,
                                                     std::shared_ptr<const time::RepositoryUtcClock> clock)
    : clock_(std::move(clock)) {
  // One clock reading serves both times, so they are equal until the first change. The clock is
  // dereferenced here and in touch(), so it must not be null.
  record_.initialized_at_ms = record_.updated_at_ms = wall_clock_ms(*clock_);
  record_.revision = 1;
  // Only an available schema lifts this to WaitingForMainWindow. The capability is not changed
  // after construction, so with any other value no scan or retry can ever start.
  record_.activation_status = ActivationStatus::Inactive;
  switch (capability) {
    case SchemaCapability::Available:
      record_.activation_status = ActivationStatus::WaitingForMainWindow;
      record_.capability_status = CapabilityStatus::Available;
      break;
    case SchemaCapability::NotMigrated:
      record_.capability_status = CapabilityStatus::UnavailableNotMigrated;
      record_.safe_error_code = Code::RuntimeCapabilityUnavailable;
      break;
    case SchemaCapability::InvalidSchema:
      record_.capability_status = CapabilityStatus::UnavailableInvalidSchema;
      record_.safe_error_code = Code::RuntimeCapabilityUnavailable;
      break;
    case SchemaCapability::ReadFailed:
      record_.capability_status = CapabilityStatus::ReadFailed;
      record_.safe_error_code = Code::RuntimeDatabaseProviderFailed;
      break;
  }
}

// The revision is what tells two states apart, because two changes within one millisecond share
// the same updated-at time.
void ProductionActivationState::touch() {
  ++record_.revision;
  record_.updated_at_ms = wall_clock_ms(*clock_);
}

RuntimeResult<std::optional<std::uint64_t>> ProductionActivationState::mark_main_window_ready(
    std::string_view window_label) {
  if (window_label != kMainWindowLabel) return std::unexpected(Code::RuntimeInvalidReadyWindow);
  std::lock_guard lock(mutex_);
  if (record_.shutdown_status != ShutdownStatus::Running) return std::unexpected(Code::RuntimeShutdownInProgress);
  // A repeated ready signal is accepted but starts nothing: the empty optional keeps a second
  // caller from launching another scan.
  if (record_.main_window_ready) return std::optional<std::uint64_t>();
  record_.main_window_ready = true;
  touch();
  // Readiness is recorded even when the schema is unusable; the activation status then stays
  // Inactive.
  if (record_.capability_status != CapabilityStatus::Available) return std::optional<std::uint64_t>();
  // These writes follow touch() but belong to the same revision, since the lock is held until the
  // return and no snapshot can see the record half changed.
  record_.activation_status = ActivationStatus::Activating;
  record_.audit_status = Audit::Running;
  record_.startup_scan_status = StartupScannerState::Running;
  ++record_.startup_task_generation;
  startup_task_in_flight_ = true;
  return std::optional<std::uint64_t>(record_.startup_task_generation);
}

bool ProductionActivationState::complete_startup_task(std::uint64_t generation, const StartupScannerSnapshot& result) {
  std::lock_guard lock(mutex_);
  // The generation alone is not enough, as it stays current after the task has ended. Once
  // generation 1 has completed the counter still reads 1, and only the cleared flag turns away a
  // second report for it.
  if (record_.shutdown_status != ShutdownStatus::Running || generation != record_.startup_task_generation ||
      !startup_task_in_flight_) {
    return false;
  }
  startup_task_in_flight_ = false;
  record_.startup_scan_status = result.state;
  record_.safe_error_code = result.last_error_code;
  // A failed scan also ends in Active: its state and error code carry the failure, and
  // begin_audit_retry demands Active.
  record_.activation_status = ActivationStatus::Active;
  // Without an issue summary the record keeps its earlier issue and audit summaries and its byte
  // count; only the audit status is set back.
  if (!result.issue_summary) {
    record_.audit_status = Audit::NotStarted;
  } else {
    record_.issue_summary = *result.issue_summary;
    record_.markdown_bytes_read = result.markdown_bytes_read;
    record_.audit_status = audit_status_after_batch(result.audit_batch);
    record_.audit_summary = result.audit_batch;
  }
  touch();
  return true;
}

bool ProductionActivationState::abort_startup_task(std::uint64_t generation, bool is_retry) {
  std::lock_guard lock(mutex_);
  if (record_.shutdown_status != ShutdownStatus::Running || generation != record_.startup_task_generation ||
      !startup_task_in_flight_) {
    return false;
  }
  startup_task_in_flight_ = false;
  // The caller says which run this was. FailedRetryAvailable is the one state begin_startup_retry
  // accepts, so an aborted first run may be retried and an aborted retry may not.
  record_.startup_scan_status =
      is_retry ? StartupScannerState::FailedRetryExhausted : StartupScannerState::FailedRetryAvailable;
  record_.audit_status = Audit::NotStarted;
  record_.activation_status = ActivationStatus::Active;
  record_.safe_error_code = Code::RuntimeStartupTaskFailed;
  touch();
  return true;
}

RuntimeResult<std::uint64_t> ProductionActivationState::begin_startup_retry() {
  std::lock_guard lock(mutex_);
  if (record_.shutdown_status != ShutdownStatus::Running) return std::unexpected(Code::RuntimeShutdownInProgress);
  if (record_.capability_status != CapabilityStatus::Available) {
    return std::unexpected(Code::RuntimeCapabilityUnavailable);
  }
  // The in-flight checks come before the state check, so a caller asking during a scan hears that
  // it is running and not that the retry is exhausted.
  if (startup_task_in_flight_) return std::unexpected(Code::StartupScanAlreadyRunning);
  if (audit_retry_in_flight_) return std::unexpected(Code::AuditRetryFailed);
  // Any state other than FailedRetryAvailable, NotStarted included, gets the same exhausted
  // answer.
  if (record_.startup_scan_status != StartupScannerState::FailedRetryAvailable || record_.startup_retry_consumed) {
    return std::unexpected(Code::StartupScanRetryExhausted);
  }
  // The retry needs its own number because the in-flight flag is set again: with the retry running
  // as generation 2, a late report for generation 1 would otherwise be taken as its result.
  ++record_.startup_task_generation;
  startup_task_in_flight_ = true;
  // Consumed at the start and never reset, so a retry that is aborted is used up as well.
  record_.startup_retry_consumed = true;
  record_.audit_status = Audit::Running;
  record_.startup_scan_status = StartupScannerState::RunningRetry;
  record_.safe_error_code.reset();
  touch();
  return record_.startup_task_generation;
}

RuntimeResult<std::uint64_t> ProductionActivationState::begin_audit_retry() {
  std::lock_guard lock(mutex_);
  if (record_.shutdown_status != ShutdownStatus::Running) return std::unexpected(Code::RuntimeShutdownInProgress);
  if (record_.capability_status != CapabilityStatus::Available) {
    return std::unexpected(Code::RuntimeCapabilityUnavailable);
  }
  if (!record_.main_window_ready) return std::unexpected(Code::RuntimeMainWindowNotReady);
  // Active is reached only when a start-up task has completed or been aborted, so an audit retry
  // cannot overtake the first scan.
  if (record_.activation_status != ActivationStatus::Active || startup_task_in_flight_ || audit_retry_in_flight_ ||
      record_.audit_status == Audit::Running) {
    return std::unexpected(Code::AuditRetryFailed);
  }
  // No consumed flag exists here: audit retries may be repeated, one at a time, each under a new
  // number.
  ++audit_retry_generation_;
  audit_retry_in_flight_ = true;
  record_.audit_status = Audit::Running;
  record_.safe_error_code.reset();
  touch();
  return audit_retry_generation_;
}

RuntimeResult<void> ProductionActivationState::complete_audit_retry(std::uint64_t generation,
                                                                    AuditBatchItemResult item,
                                                                    std::uint64_t remaining,
                                                                    RuntimeIssueSummary issue_summary) {
  std::lock_guard lock(mutex_);
  if (record_.shutdown_status != ShutdownStatus::Running) return std::unexpected(Code::RuntimeShutdownInProgress);
  if (!audit_retry_in_flight_ || generation != audit_retry_generation_) {
    return std::unexpected(Code::AuditRetryFailed);
  }
  audit_retry_in_flight_ = false;
  // The single item is wrapped as a batch of one, so readers of the snapshot see the same shape as
  // after a scan. It replaces the previous summary.
  AuditBatchSummary summary;
  summary.selected = 1;
  summary.remaining = remaining;
  summary.safe_error_code = item.safe_error_code;
  switch (item.final_status) {
    case AuditBatchItemFinalStatus::Delivered:
      summary.delivered = 1;
      // An item that was delivered but still carries an error code counts as delivered, yet leaves
      // the audit Partial.
      record_.audit_status = item.safe_error_code ? Audit::Partial : Audit::Completed;
      break;
    case AuditBatchItemFinalStatus::AlreadyDelivered:
      summary.already_delivered = 1;
      record_.audit_status = item.safe_error_code ? Audit::Partial : Audit::Completed;
      break;
    case AuditBatchItemFinalStatus::Conflicted:
      summary.conflicted = 1;
      record_.audit_status = Audit::Partial;
      break;
    case AuditBatchItemFinalStatus::Failed:
      summary.failed = 1;
      record_.audit_status = Audit::Failed;
      break;
  }
  // The code has to be read before the next line moves the item into the summary.
  record_.safe_error_code = item.safe_error_code;
  summary.items.push_back(std::move(item));
  record_.audit_summary = std::move(summary);
  record_.issue_summary = std::move(issue_summary);
  touch();
  return {};
}

bool ProductionActivationState::abort_audit_retry(std::uint64_t generation, RuntimeSafeErrorCode code) {
  std::lock_guard lock(mutex_);
  if (record_.shutdown_status != ShutdownStatus::Running || !audit_retry_in_flight_ ||
      generation != audit_retry_generation_) {
    return false;
  }
  // With no item result to store, the earlier audit and issue summaries stay as they are.
  audit_retry_in_flight_ = false;
  record_.audit_status = Audit::Failed;
  record_.safe_error_code = code;
  touch();
  return true;
}

bool ProductionActivationState::begin_shutdown() {
  std::lock_guard lock(mutex_);
  // Only the first call answers true, so a single caller gets to carry out the shutdown.
  if (record_.shutdown_status != ShutdownStatus::Running) return false;
  // Whatever is still running can no longer complete or abort anything.
  startup_task_in_flight_ = false;
  audit_retry_in_flight_ = false;
  ++record_.startup_task_generation;
  ++audit_retry_generation_;
  record_.shutdown_status = ShutdownStatus::ShuttingDown;
  // Nothing resets this code later, so the stopped record still shows it.
  record_.safe_error_code = Code::RuntimeShutdownInProgress;
  touch();
  return true;
}

void ProductionActivationState::finish_shutdown() {
  std::lock_guard lock(mutex_);
  // A call before begin_shutdown, or a second one, is ignored and does not raise the revision.
  if (record_.shutdown_status != ShutdownStatus::ShuttingDown) return;
  record_.shutdown_status = ShutdownStatus::Stopped;
  touch();
}

ProductionRuntimeSnapshot ProductionActivationState::snapshot(std::uint64_t heartbeat_registry_count,
                                                              std::uint64_t abandoned_execution_count) const {
  std::lock_guard lock(mutex_);
  // The whole record is copied under the lock, so all its fields belong to one revision. The two
  // counts go into the copy only, so snapshots of equal revision can still differ in them.
  ProductionRuntimeSnapshot out = record_;
  out.heartbeat_registry_count = heartbeat_registry_count;
  out.abandoned_execution_count = abandoned_execution_count;
  return out;
}

}  // namespace tarvend::provisioning_runtime
