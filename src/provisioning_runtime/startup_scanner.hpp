#pragma once
// The start-up scan: once per process (and once more after a failure) it reads the
// journal for operations that need attention, lets the audit scheduler deliver its
// start-up batch, reads the outbox again and turns everything into the issue list.
// It only reads, on read-only connections, and reads no Markdown file.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning_runtime/audit_scheduler.hpp"
#include "provisioning_runtime/codes.hpp"
#include "provisioning_runtime/issues.hpp"
#include "provisioning_runtime/ports.hpp"

namespace tarvend::provisioning_runtime {

// Fault point: a Fail arming makes the start-up scan throw right after it starts,
// as an unexpected failure inside the start-up task would.
inline constexpr const char* kFaultStartupScan = "provisioning_runtime.startup_scan";

enum class StartupScannerState : std::uint8_t {
  NotStarted,
  Running,
  Completed,
  FailedRetryAvailable,
  RunningRetry,
  FailedRetryExhausted,
};
std::string_view scanner_state_text(StartupScannerState state);

struct StartupScanPayload {
  RuntimeIssueSummary issue_summary;
  std::optional<AuditBatchSummary> audit_batch;
  std::uint64_t markdown_bytes_read = 0;
};

// What every run answers.
struct StartupScannerSnapshot {
  std::optional<RuntimeIssueSummary> issue_summary;
  std::optional<AuditBatchSummary> audit_batch;
  std::uint64_t markdown_bytes_read = 0;
  std::uint64_t run_counter = 0;
  StartupScannerState state = StartupScannerState::NotStarted;
  OptionalCode last_error_code;
};

// The journal as the scan reads it: the audit store's five operations and two scans.
class StartupOrchestrationSource : public AuditStore {
 public:
  virtual RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_business_candidates(
      const std::string& claim_owner_token, const std::string& now) = 0;
  virtual RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_final_audit_candidates() = 0;
};

// The candidates of every attempt that is active or ended unresolved, with what the
// claims and the step progress show; PROVISIONING_STARTUP_SCAN_FAILED on any failure,
// also when the schema is not available.
RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_sqlite_runtime_candidates(
    store::sqlite::Connection& db, const store::schema::OwnerSteps& owners, const std::string& claim_owner_token,
    const std::string& now);
// The candidates of the pending and failed outbox rows whose attempt exists.
RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_sqlite_audit_candidates(store::sqlite::Connection& db);

class StartupScanner {
 public:
  // Runs a scan (`retry`: the one retry after a failed first scan) unless one ran
  // already, is running, or the scanner is shut down; answers the snapshot after it.
  StartupScannerSnapshot run_orchestrated(bool retry, StartupOrchestrationSource& source,
                                          const std::string& claim_owner_token, const std::string& scan_time,
                                          AuditScheduler& audit, const std::string& delivery_time);
  // The start-up task ended abnormally (it threw or was dropped): the first scan
  // counts as failed with its one retry still available, the retry as exhausted,
  // and a run still going can no longer store its outcome.
  void abandon_unfinished_run(bool retry);
  // From now on no run starts and a running one's outcome is dropped.
  void shutdown();
  StartupScannerSnapshot snapshot() const;

 private:
  StartupScannerSnapshot snapshot_locked() const;

  mutable std::mutex mutex_;
  std::optional<StartupScanPayload> payload_;
  std::uint64_t run_counter_ = 0;
  bool shutdown_ = false;
  StartupScannerState state_ = StartupScannerState::NotStarted;
  OptionalCode last_error_code_;
};

}  // namespace tarvend::provisioning_runtime
