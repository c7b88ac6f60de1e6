/*
 * Ties the scanner, the audit scheduler, the slots and the heartbeats to one activation state
 * machine, which decides what work may start. A start-up scan or an audit retry first obtains a
 * generation from that machine, does its work, then hands the generation back with the outcome.
 * For these two, an event goes out only when the machine accepts what it is handed. The parts
 * share one RuntimeInner, which a background task holds strongly and the heartbeat tick only
 * weakly.
 */
#include "provisioning_runtime/runtime.hpp"

#include <stdexcept>

#include "common/fault_point.hpp"
#include "provisioning_journal/contract.hpp"
#include "provisioning_runtime/orchestration_source.hpp"

namespace tarvend::provisioning_runtime {

using Code = RuntimeSafeErrorCode;
using Inner = std::shared_ptr<RuntimeInner>;

namespace {

// "2025-01-31T09:15:02.123Z" from the runtime's wall clock.
std::string utc_now_text(const RuntimeInner& inner) {
  return time::rfc3339_utc_millis(static_cast<std::int64_t>(wall_clock_ms(*inner.claim_context->clock)));
}

const std::string& claim_owner_token(const RuntimeInner& inner) { return inner.claim_context->process_generation; }

RuntimeResult<ProductionRuntimeSnapshot> snapshot_of(const RuntimeInner& inner) {
  if (!inner.production) return std::unexpected(Code::RuntimeAdapterUnavailable);
  // Slots and heartbeats are read one after the other, each under its own lock, so the two figures
  // need not belong to the same instant.
  const auto slots = inner.slots->snapshot();
  const auto heartbeats = inner.heartbeat->entry_count();
  return inner.production->activation->snapshot(heartbeats, slots.abandoned_executions);
}

// Call it after the transition it reports: the revision and generation in the event come from a
// snapshot taken here, not from the caller. Without a snapshot no event is sent.
void notify_production_state(const RuntimeInner& inner, std::string_view kind) {
  auto snapshot = snapshot_of(inner);
  if (!snapshot) return;
  inner.production->events->notify(
      RuntimeStateNotification{std::string(kind), snapshot->revision, snapshot->startup_task_generation});
}

// Hands the spawner two callbacks, the work itself and the clean-up for a task that ended
// abnormally. Both capture the shared pointer, so the runtime outlives the task even if its owner
// lets go, and both carry the generation by which the activation state matches the result to this
// start.
void spawn_startup_task(const Inner& inner, std::uint64_t generation, bool retry) {
  const auto& production = *inner->production;
  production.spawner->spawn(
      [inner, generation, retry] {
        ProviderStartupOrchestrationSource source(inner->production->database, inner->owners);
        const std::string scan_time = utc_now_text(*inner);
        const std::string delivery_time = utc_now_text(*inner);
        const StartupScannerSnapshot result = inner->scanner->run_orchestrated(
            retry, source, claim_owner_token(*inner), scan_time, *inner->audit, delivery_time);
        // The scanner answers with a snapshot even when it refused or dropped the run, so any
        // state other than Completed is reported as a failure.
        if (inner->production->activation->complete_startup_task(generation, result)) {
          notify_production_state(*inner, result.state == StartupScannerState::Completed ? kStartupCompleted
                                                                                         : kStartupFailed);
        }
      },
      [inner, generation, retry] {
        // The scanner learns first, so that the retry the state machine now allows
        // finds it ready to run.
        inner->scanner->abandon_unfinished_run(retry);
        if (inner->production->activation->abort_startup_task(generation, retry)) {
          notify_production_state(*inner, kStartupFailed);
        }
      });
}

// What the audit retry's work yields.
struct AuditRetryOutcome {
  AuditBatchItemResult item;
  std::uint64_t remaining = 0;
  RuntimeIssueSummary issue_summary;
};

// Delivers the record first and scans afterwards, so that the new issue list and the remaining
// count reflect this delivery. What retry_one reports travels in the item; only a failed
// connection, scan or count ends the work with a code, and the caller then gets no item although
// the delivery was already tried.
std::expected<AuditRetryOutcome, Code> run_audit_retry_work(const RuntimeInner& inner,
                                                            const std::string& operation_id) {
  if (auto fault = fault::hit(kFaultAuditRetryWork)) throw std::runtime_error(*fault);
  const auto& database = inner.production->database;
  ProviderStartupOrchestrationSource store(database, inner.owners);
  AuditRetryOutcome out;
  out.item = inner.audit->retry_one(store, operation_id, utc_now_text(inner));

  const std::string scan_time = utc_now_text(inner);
  std::vector<RuntimeIssueCandidate> candidates;
  {
    // Each scan gets its own read-only connection, and the block closes it before the next one
    // opens.
    auto db = database->open_read_only();
    if (!db) return std::unexpected(Code::RuntimeDatabaseProviderFailed);
    auto business = scan_sqlite_runtime_candidates(*db, *inner.owners, claim_owner_token(inner), scan_time);
    if (!business) return std::unexpected(business.error());
    candidates = std::move(*business);
  }
  {
    auto db = database->open_read_only();
    if (!db) return std::unexpected(Code::RuntimeDatabaseProviderFailed);
    auto audit = scan_sqlite_audit_candidates(*db);
    if (!audit) return std::unexpected(audit.error());
    // Business candidates come first and audit candidates after them, the same order the start-up
    // scan passes to the normalization.
    candidates.insert(candidates.end(), std::make_move_iterator(audit->begin()),
                      std::make_move_iterator(audit->end()));
  }
  auto remaining = store.count_candidates();
  if (!remaining) return std::unexpected(remaining.error().code);
  out.remaining = *remaining;
  out.issue_summary = normalize_runtime_issues(candidates);
  return out;
}

}  // namespace

// The database, context, clock and owners each go to several parts, so they are copied at first
// and moved only at their last use. Moving one earlier would hand a null pointer to a part built
// later.
std::shared_ptr<ProvisioningRuntime> ProvisioningRuntime::new_production(
    std::shared_ptr<const RuntimeDatabaseProvider> database,
    std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context,
    std::shared_ptr<const time::MonotonicClock> monotonic_clock, std::shared_ptr<SchedulerTicker> ticker,
    std::shared_ptr<RuntimeTaskSpawner> spawner, std::shared_ptr<RuntimeEventSink> events,
    std::shared_ptr<const store::schema::OwnerSteps> owners, std::optional<SchemaCapability> validated_at_startup) {
  auto inner = std::make_shared<RuntimeInner>();
  auto capability = std::make_shared<ProviderSchemaCapability>(database, owners);
  // A capability passed in skips the check here, but the provider is still built and kept in the
  // inner object.
  const SchemaCapability found = validated_at_startup ? *validated_at_startup : capability->schema_capability();
  inner->schema_capability = std::move(capability);
  inner->claim_context = claim_context;
  inner->slots = std::make_shared<SlotCoordinator>();
  auto supervisor = std::make_shared<RetainedOwnershipSupervisor>(database, claim_context, inner->slots,
                                                                  monotonic_clock);
  inner->heartbeat = std::make_shared<HeartbeatScheduler>(monotonic_clock, std::move(ticker));
  inner->scanner = std::make_shared<StartupScanner>();
  inner->audit = std::make_shared<AuditScheduler>();
  auto activation = std::make_shared<ProductionActivationState>(found, claim_context->clock);
  inner->production = ProductionRuntimeDependencies{std::move(database), std::move(supervisor),
                                                    std::move(activation), std::move(spawner), std::move(events)};
  inner->owners = std::move(owners);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<ProvisioningRuntime>(new ProvisioningRuntime(std::move(inner)));
}

RuntimeResult<ProductionRuntimeSnapshot> ProvisioningRuntime::production_snapshot() const {
  return snapshot_of(*inner_);
}

RuntimeResult<ProductionRuntimeSnapshot> ProvisioningRuntime::mark_main_window_ready(std::string_view window_label) {
  if (!inner_->production) return std::unexpected(Code::RuntimeAdapterUnavailable);
  // Three answers are possible: an error, a generation when a scan is to start, or an empty
  // optional when there is nothing to start. The last is no error, and the caller still gets a
  // snapshot.
  auto start = inner_->production->activation->mark_main_window_ready(window_label);
  if (!start) return std::unexpected(start.error());
  if (*start) spawn_startup_task(inner_, **start, false);
  return snapshot_of(*inner_);
}

RuntimeResult<ProductionRuntimeSnapshot> ProvisioningRuntime::retry_production_startup_scan() {
  if (!inner_->production) return std::unexpected(Code::RuntimeAdapterUnavailable);
  auto generation = inner_->production->activation->begin_startup_retry();
  if (!generation) return std::unexpected(generation.error());
  // The state machine has already moved to the retry when the task is spawned, so a second request
  // is judged against that new state, not against the old failure.
  spawn_startup_task(inner_, *generation, true);
  return snapshot_of(*inner_);
}

RuntimeResult<ProductionRuntimeSnapshot> ProvisioningRuntime::retry_production_audit_one(
    const std::string& operation_id) {
  // Checked before the retry begins, so a malformed id leaves the activation state untouched.
  if (!provisioning_journal::is_identifier(operation_id)) return std::unexpected(Code::RuntimeInvalidResourceKey);
  if (!inner_->production) return std::unexpected(Code::RuntimeAdapterUnavailable);
  auto& activation = *inner_->production->activation;
  auto generation = activation.begin_audit_retry();
  if (!generation) return std::unexpected(generation.error());

  // Two layers keep the outcomes apart: an empty optional means the work threw, an unexpected
  // value means it failed with a code, and otherwise it holds the result. Once begin_audit_retry
  // has succeeded, each path below must hand the generation back through abort or complete, or the
  // retry would stay open.
  std::optional<std::expected<AuditRetryOutcome, Code>> work;
  try {
    work = run_audit_retry_work(*inner_, operation_id);
  } catch (...) {
    work.reset();
  }
  if (!work) {
    // The event depends on the abort being accepted, but the caller gets the error either way.
    if (activation.abort_audit_retry(*generation, Code::AuditRetryFailed)) {
      notify_production_state(*inner_, kAuditRetryFailed);
    }
    return std::unexpected(Code::AuditRetryFailed);
  }
  if (!*work) {
    if (activation.abort_audit_retry(*generation, work->error())) {
      notify_production_state(*inner_, kAuditRetryFailed);
    }
    return std::unexpected(work->error());
  }
  auto& outcome = **work;
  // If the state machine refuses the result, its error is returned and no completion event is
  // sent.
  if (auto completed = activation.complete_audit_retry(*generation, std::move(outcome.item), outcome.remaining,
                                                       std::move(outcome.issue_summary));
      !completed) {
    return std::unexpected(completed.error());
  }
  notify_production_state(*inner_, kAuditRetryCompleted);
  return snapshot_of(*inner_);
}

void ProvisioningRuntime::shutdown_production() {
  if (!inner_->production) return;
  // Activation goes first and also acts as the guard: a second call is turned away here, before
  // any part is touched again.
  if (!inner_->production->activation->begin_shutdown()) return;
  inner_->slots->begin_shutdown();
  inner_->heartbeat->shutdown();
  inner_->scanner->shutdown();
  inner_->audit->shutdown();
  // The parts are stopped by now, and the event below is sent after this step so that its revision
  // already includes the finished shutdown.
  inner_->production->activation->finish_shutdown();
  notify_production_state(*inner_, kShutdownStopped);
}

RuntimeResult<store::sqlite::Connection> ProvisioningRuntime::open_ownership() const {
  if (!inner_->production) return std::unexpected(Code::RuntimeAdapterUnavailable);
  return inner_->production->database->open_ownership();
}

void heartbeat_tick(const std::weak_ptr<RuntimeInner>& runtime) {
  // The runtime owns the heartbeat, which owns the ticker, so a strong reference held by the
  // ticker would keep them all alive in a cycle. The lock keeps the runtime alive for this one
  // tick; if it is already gone, the tick does nothing.
  auto inner = runtime.lock();
  if (!inner) return;
  // The scheduler has released its mutex by the time the report is walked, so the slot mutex is
  // not taken inside it.
  const HeartbeatTickReport report = inner->heartbeat->tick();
  for (const auto& removal : report.removals) {
    (void)inner->slots->release_by_operation(removal.operation_key, removal.generation);
  }
}

}  // namespace tarvend::provisioning_runtime
