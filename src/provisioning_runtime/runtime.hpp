#pragma once
// The provisioning runtime: the one process-lifetime object of provisioning. It is
// installed before any window exists, waits for the main window to report ready,
// then scans the journal in the background (delivering the start-up audit batch on
// the way) and serves its snapshot, issues and audit summary; it allows one start-up
// retry and single audit retries, tells the page of every completed transition by
// the state-changed event, and shuts down first when the program exits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/activation.hpp"
#include "provisioning_runtime/audit_scheduler.hpp"
#include "provisioning_runtime/codes.hpp"
#include "provisioning_runtime/ports.hpp"
#include "provisioning_runtime/registries.hpp"
#include "provisioning_runtime/startup_scanner.hpp"

namespace tarvend::provisioning_runtime {

// Fault point: a Fail arming makes the single audit retry's work throw at its start,
// as an unexpected failure inside it would.
inline constexpr const char* kFaultAuditRetryWork = "provisioning_runtime.audit_retry";

// The kinds of the state-changed event.
inline constexpr const char* kStartupCompleted = "startup-completed";
inline constexpr const char* kStartupFailed = "startup-failed";
inline constexpr const char* kAuditRetryCompleted = "audit-retry-completed";
inline constexpr const char* kAuditRetryFailed = "audit-retry-failed";
inline constexpr const char* kShutdownStopped = "shutdown-stopped";

struct ProductionRuntimeDependencies {
  std::shared_ptr<const RuntimeDatabaseProvider> database;
  std::shared_ptr<RetainedOwnershipSupervisor> supervisor;
  std::shared_ptr<ProductionActivationState> activation;
  std::shared_ptr<RuntimeTaskSpawner> spawner;
  std::shared_ptr<RuntimeEventSink> events;
};

struct RuntimeInner {
  std::shared_ptr<const SchemaCapabilityProvider> schema_capability;
  std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context;
  std::shared_ptr<SlotCoordinator> slots;
  std::shared_ptr<HeartbeatScheduler> heartbeat;
  std::shared_ptr<StartupScanner> scanner;
  std::shared_ptr<AuditScheduler> audit;
  // Present once the runtime is installed for production.
  std::optional<ProductionRuntimeDependencies> production;
  // The schema owners' checks, for the scans' capability check.
  std::shared_ptr<const store::schema::OwnerSteps> owners;
};

class ProvisioningRuntime {
 public:
  // Checks the schema capability once, now, and builds every part in its initial
  // state. `claim_context` carries the process generation (the claim owner token the
  // scans compare) and the wall clock of every time the runtime stamps.
  // `validated_at_startup`: the capability the store's start-up validation of this
  // very file has just established (the same checks, on its own connection), taken
  // as found instead of validating the whole schema a second time.
  static std::shared_ptr<ProvisioningRuntime> new_production(
      std::shared_ptr<const RuntimeDatabaseProvider> database,
      std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context,
      std::shared_ptr<const time::MonotonicClock> monotonic_clock, std::shared_ptr<SchedulerTicker> ticker,
      std::shared_ptr<RuntimeTaskSpawner> spawner, std::shared_ptr<RuntimeEventSink> events,
      std::shared_ptr<const store::schema::OwnerSteps> owners,
      std::optional<SchemaCapability> validated_at_startup = std::nullopt);

  // Starts the start-up scan on the first call from the window "main" (when the
  // schema is available); answers the snapshot taken after that.
  RuntimeResult<ProductionRuntimeSnapshot> mark_main_window_ready(std::string_view window_label);
  RuntimeResult<ProductionRuntimeSnapshot> production_snapshot() const;
  // The one retry after a failed start-up scan, in the background.
  RuntimeResult<ProductionRuntimeSnapshot> retry_production_startup_scan();
  // Delivers one failed audit record again and refreshes the issue list; runs where
  // it is called (the command puts it on the blocking pool).
  RuntimeResult<ProductionRuntimeSnapshot> retry_production_audit_one(const std::string& operation_id);
  // Stops every part; a second call does nothing. Does not wait for background work.
  void shutdown_production();

  // A read-write connection for the provisioning mainline's begin and finish.
  RuntimeResult<store::sqlite::Connection> open_ownership() const;
  const std::shared_ptr<RuntimeInner>& inner() const { return inner_; }

 private:
  explicit ProvisioningRuntime(std::shared_ptr<RuntimeInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<RuntimeInner> inner_;
};

// The heartbeat tick the ticker is bound to (holding the runtime weakly): due
// heartbeats, then the release of every removed execution's slot.
void heartbeat_tick(const std::weak_ptr<RuntimeInner>& runtime);

}  // namespace tarvend::provisioning_runtime
