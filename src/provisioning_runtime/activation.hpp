#pragma once
// The activation state machine: one lock-guarded record that decides whether the
// start-up scan may start or be retried, whether a single audit may be retried, and
// when the runtime shuts down. Background results carry the generation they were
// started under; a result of an outdated generation (after a shutdown or a newer
// start) changes nothing. The record's read model is the runtime snapshot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/time.hpp"
#include "provisioning_runtime/audit_scheduler.hpp"
#include "provisioning_runtime/codes.hpp"
#include "provisioning_runtime/issues.hpp"
#include "provisioning_runtime/ports.hpp"
#include "provisioning_runtime/startup_scanner.hpp"

namespace tarvend::provisioning_runtime {

enum class ActivationStatus : std::uint8_t { Uninitialized, WaitingForMainWindow, Activating, Active, Inactive };
enum class CapabilityStatus : std::uint8_t {
  Unchecked,
  Available,
  UnavailableNotMigrated,
  UnavailableInvalidSchema,
  ReadFailed,
};
enum class AuditActivationStatus : std::uint8_t { NotStarted, Running, Completed, Partial, Failed };
enum class ShutdownStatus : std::uint8_t { Running, ShuttingDown, Stopped };

std::string_view activation_status_text(ActivationStatus status);
std::string_view capability_status_text(CapabilityStatus status);
std::string_view audit_status_text(AuditActivationStatus status);
std::string_view shutdown_status_text(ShutdownStatus status);

struct ProductionRuntimeSnapshot {
  ActivationStatus activation_status = ActivationStatus::Uninitialized;
  CapabilityStatus capability_status = CapabilityStatus::Unchecked;
  StartupScannerState startup_scan_status = StartupScannerState::NotStarted;
  AuditActivationStatus audit_status = AuditActivationStatus::NotStarted;
  ShutdownStatus shutdown_status = ShutdownStatus::Running;
  bool main_window_ready = false;
  std::uint64_t startup_task_generation = 0;
  bool startup_retry_consumed = false;
  RuntimeIssueSummary issue_summary;
  std::optional<AuditBatchSummary> audit_summary;
  std::uint64_t heartbeat_registry_count = 0;
  std::uint64_t abandoned_execution_count = 0;
  std::uint64_t initialized_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  OptionalCode safe_error_code;
  std::uint64_t markdown_bytes_read = 0;
  std::uint64_t revision = 0;
};

nlohmann::ordered_json snapshot_json(const ProductionRuntimeSnapshot& snapshot);
// The reply of the audit summary command: {"status", "summary"}.
nlohmann::ordered_json audit_status_json(const ProductionRuntimeSnapshot& snapshot);

inline constexpr std::string_view kMainWindowLabel = "main";

class ProductionActivationState {
 public:
  // The initial record for the schema capability found at construction.
  ProductionActivationState(SchemaCapability capability, std::shared_ptr<const time::RepositoryUtcClock> clock);

  // A start-up generation to start, nothing to start, or a refusal.
  RuntimeResult<std::optional<std::uint64_t>> mark_main_window_ready(std::string_view window_label);
  bool complete_startup_task(std::uint64_t generation, const StartupScannerSnapshot& result);
  bool abort_startup_task(std::uint64_t generation, bool is_retry);
  RuntimeResult<std::uint64_t> begin_startup_retry();
  RuntimeResult<std::uint64_t> begin_audit_retry();
  RuntimeResult<void> complete_audit_retry(std::uint64_t generation, AuditBatchItemResult item,
                                           std::uint64_t remaining, RuntimeIssueSummary issue_summary);
  bool abort_audit_retry(std::uint64_t generation, RuntimeSafeErrorCode code);
  bool begin_shutdown();
  void finish_shutdown();
  ProductionRuntimeSnapshot snapshot(std::uint64_t heartbeat_registry_count,
                                     std::uint64_t abandoned_execution_count) const;

 private:
  // Revision plus one, updated-at now; under the lock.
  void touch();

  std::shared_ptr<const time::RepositoryUtcClock> clock_;
  mutable std::mutex mutex_;
  ProductionRuntimeSnapshot record_;  // the counts given by the caller are not kept
  std::uint64_t audit_retry_generation_ = 0;
  bool startup_task_in_flight_ = false;
  bool audit_retry_in_flight_ = false;
};

}  // namespace tarvend::provisioning_runtime
