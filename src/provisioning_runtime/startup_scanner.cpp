/*
 * Turns journal rows into issue candidates and runs the start-up scan as a small state machine.
 * The two scan functions read through a connection the caller supplies, while the scanner reaches
 * the journal only through its source. A run claims its turn under the mutex, works without it,
 * then takes it again to store the outcome. The run counter links the two locked parts, so a run
 * that was abandoned meanwhile cannot overwrite the newer state.
 */
#include "provisioning_runtime/startup_scanner.hpp"

#include <map>
#include <stdexcept>

#include "common/fault_point.hpp"
#include "provisioning_journal/runtime_queries.hpp"
#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_runtime {

namespace pj = provisioning_journal;
using State = StartupScannerState;
using Code = RuntimeSafeErrorCode;

namespace {

// A literature aggregate's child summary as the issue list shows it.
LiteratureChildIssueSummary child_issue_summary(const pj::LiteratureChildProgressProjection& row) {
  LiteratureChildIssueSummary child;
  child.manuscript_channel = std::string(pj::as_str(row.manuscript_channel));
  child.operation_id = row.current_operation_id;
  child.revision = row.revision;
  // Both texts follow from the one status: an assigned child shows as active in preflight, and an
  // unresolved one as failed.
  switch (row.child_summary_status) {
    case pj::LiteratureChildSummaryStatus::Assigned:
      child.phase = "preflight";
      child.operation_status = "active";
      break;
    case pj::LiteratureChildSummaryStatus::TerminalCompleted:
      child.phase = "completed";
      child.operation_status = "terminal-completed";
      break;
    case pj::LiteratureChildSummaryStatus::TerminalUnresolved:
      child.phase = "failed";
      child.operation_status = "terminal-failed";
      break;
  }
  if (row.result_classification) child.result_classification = std::string(pj::as_str(*row.result_classification));
  child.updated_at = row.updated_at;
  return child;
}

// An empty boundary equals none of the three values, so an operation without an open step answers
// false.
bool boundary_calls_for_recovery(std::optional<pj::DurableStepBoundary> boundary) {
  using B = pj::DurableStepBoundary;
  return boundary == B::Started || boundary == B::EffectObserved || boundary == B::ReadbackVerified;
}

// What the step progress says about a candidate, replacing its classification where
// the steps block it or call for recovery.
void apply_progress_check(RuntimeIssueCandidate& candidate, const pj::StartupProgressProjection& progress) {
  // A fault in the steps outranks everything else and applies whatever the operation status is, so
  // no recovery is offered on progress that cannot be relied on.
  if (progress.fault_code) {
    candidate.result_classification = "blocked";
    candidate.next_action = "stop";
    candidate.safe_error_code = progress.fault_code;
    return;
  }
  // Only an active operation can need recovery: either a step was left open at one of the
  // boundaries above, or the steps have converged but the operation was not closed. With 5 of 5
  // converged it is marked for recovery; with 3 of 5 and no open boundary the candidate keeps its
  // classification.
  if (candidate.operation_status == "active" &&
      (boundary_calls_for_recovery(progress.furthest_open_boundary) ||
       progress.converged_count == progress.step_count)) {
    candidate.result_classification = "provisioning-recovery-required";
    candidate.next_action = "recover";
    candidate.safe_error_code = "durable-progress-recovery-required";
  }
}

}  // namespace

std::string_view scanner_state_text(StartupScannerState state) {
  switch (state) {
    case State::NotStarted: return "not-started";
    case State::Running: return "running";
    case State::Completed: return "completed";
    case State::FailedRetryAvailable: return "failed-retry-available";
    case State::RunningRetry: return "running-retry";
    // Leaves the switch for the return below, which also gives a value outside the enumeration a
    // text.
    case State::FailedRetryExhausted: break;
  }
  return "failed-retry-exhausted";
}

RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_sqlite_runtime_candidates(
    store::sqlite::Connection& db, const store::schema::OwnerSteps& owners, const std::string& claim_owner_token,
    const std::string& now) {
  const auto failed = std::unexpected(Code::StartupScanFailed);
  // Checked before any query, so the journal tables are read only under a schema the owners'
  // checks accept.
  if (check_sqlite_schema_capability(db, owners) != SchemaCapability::Available) return failed;
  auto attempts = pj::list_runtime_issue_candidate_attempts(db);
  if (!attempts) return failed;
  auto claims = pj::list_stale_or_crash_claim_candidates(db, claim_owner_token, now);
  if (!claims) return failed;
  // In claim order: a later claim of the same operation decides.
  std::map<std::string, RuntimeIssueKind> claim_kinds;
  for (const auto& claim : *claims) {
    // If an operation has a crash claim followed by a stale one, the second assignment replaces
    // the first and the operation counts as stale.
    claim_kinds.insert_or_assign(claim.claim.operation_id, claim.reason == pj::kCrashReason
                                                               ? RuntimeIssueKind::CrashCandidate
                                                               : RuntimeIssueKind::StaleCandidate);
  }
  std::vector<RuntimeIssueCandidate> out;
  for (const auto& attempt : *attempts) {
    // Stays empty for an attempt without a suspicious claim; the attempt is still listed. A claim
    // whose operation is not among the attempts adds no candidate.
    std::optional<RuntimeIssueKind> claim_kind;
    if (auto found = claim_kinds.find(attempt.operation_id); found != claim_kinds.end()) claim_kind = found->second;
    std::vector<LiteratureChildIssueSummary> children;
    if (attempt.scope_kind == "literature-aggregate") {
      auto rows = pj::read_literature_child_projections(db, attempt.operation_id);
      // One unreadable row set fails the whole scan instead of yielding a list that silently lacks
      // an issue.
      if (!rows) return failed;
      for (const auto& row : *rows) children.push_back(child_issue_summary(row));
    }
    auto candidate = candidate_from_attempt(attempt, true, claim_kind, std::move(children), std::nullopt);
    auto progress = pj::read_startup_progress_projection(db, attempt.operation_id);
    if (!progress) return failed;
    // Has to follow the building of the candidate, because it overwrites the classification, next
    // action and error code set there.
    apply_progress_check(candidate, *progress);
    out.push_back(std::move(candidate));
  }
  return out;
}

RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_sqlite_audit_candidates(store::sqlite::Connection& db) {
  auto rows = pj::list_audit_delivery_candidates(db, pj::kNoCandidateLimit);
  if (!rows) return std::unexpected(Code::StartupScanFailed);
  std::vector<RuntimeIssueCandidate> out;
  for (const auto& row : *rows) {
    // A row whose attempt is gone or unreadable is no issue and no failure.
    auto attempt = pj::read_operation_attempt(db, row.operation_id);
    if (!attempt || !*attempt) continue;
    // No claim kind and no children are passed; what marks this candidate is the delivery status
    // of its outbox row.
    out.push_back(candidate_from_attempt(**attempt, false, std::nullopt, {}, row.delivery_status));
  }
  return out;
}

// ---- The scanner ----

StartupScannerSnapshot StartupScanner::snapshot_locked() const {
  // The caller must already hold the mutex. It is not recursive, so locking it again here would
  // deadlock. Without a payload the summary and batch stay empty and the byte count 0.
  StartupScannerSnapshot snapshot;
  if (payload_) {
    snapshot.issue_summary = payload_->issue_summary;
    snapshot.audit_batch = payload_->audit_batch;
    snapshot.markdown_bytes_read = payload_->markdown_bytes_read;
  }
  snapshot.run_counter = run_counter_;
  snapshot.state = state_;
  snapshot.last_error_code = last_error_code_;
  return snapshot;
}

StartupScannerSnapshot StartupScanner::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

StartupScannerSnapshot StartupScanner::run_orchestrated(bool retry, StartupOrchestrationSource& source,
                                                        const std::string& claim_owner_token,
                                                        const std::string& scan_time, AuditScheduler& audit,
                                                        const std::string& delivery_time) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) {
      last_error_code_ = Code::RuntimeShuttingDown;
      return snapshot_locked();
    }
    State next;
    if (!retry && state_ == State::NotStarted) {
      next = State::Running;
    } else if (retry && state_ == State::FailedRetryAvailable) {
      next = State::RunningRetry;
    } else {
      // A refused run changes nothing: a second first run, or a retry before any failure, just
      // gets the current snapshot.
      return snapshot_locked();
    }
    // The number taken here is this run's ticket. If run 1 is abandoned, the counter goes to 2,
    // and the check at the end finds 2 instead of 1 and drops the outcome.
    run = ++run_counter_;
    state_ = next;
    payload_.reset();
    last_error_code_.reset();
  }

  // Plays a scan that ends with an unexpected failure part-way.
  if (auto fault = fault::hit(kFaultStartupScan)) throw std::runtime_error(*fault);

  std::expected<StartupScanPayload, Code> outcome = std::unexpected(Code::StartupScanFailed);
  // Comes before the delivery: if this scan fails, no audit batch is run at all.
  auto business = source.scan_business_candidates(claim_owner_token, scan_time);
  if (!business) {
    outcome = std::unexpected(business.error());
  } else {
    AuditBatchSummary batch = audit.run_startup_batch(source, delivery_time);
    // Must follow the batch, so that the list shows the outbox as the deliveries left it.
    auto final_audit = source.scan_final_audit_candidates();
    if (final_audit) {
      business->insert(business->end(), std::make_move_iterator(final_audit->begin()),
                       std::make_move_iterator(final_audit->end()));
    } else {
      // A failed second reading does not fail the run. The business issues are kept, and only the
      // batch summary carries the error, in place of any code it had.
      batch.safe_error_code = Code::AuditBatchFailed;
    }
    try {
      outcome = StartupScanPayload{normalize_runtime_issues(*business), std::move(batch), 0};
    } catch (...) {
      // Turns an exception from building the payload into an ordinary failed outcome, so the state
      // below still leaves Running.
      outcome = std::unexpected(Code::RuntimeStartupTaskFailed);
    }
  }

  std::lock_guard lock(mutex_);
  // Shutdown or abandonment may have come while the lock was free. State and payload are then left
  // as they are, and only the error code is set.
  if (run_counter_ != run || shutdown_) {
    last_error_code_ = Code::RuntimeShuttingDown;
    return snapshot_locked();
  }
  if (!outcome) {
    // The first failure leaves one retry open; a failed retry closes it for good.
    state_ = retry ? State::FailedRetryExhausted : State::FailedRetryAvailable;
    payload_.reset();
    last_error_code_ = outcome.error();
  } else {
    state_ = State::Completed;
    payload_ = std::move(*outcome);
    last_error_code_.reset();
  }
  return snapshot_locked();
}

void StartupScanner::abandon_unfinished_run(bool retry) {
  std::lock_guard lock(mutex_);
  // The states before the run are accepted too, because a task can be dropped before it ever
  // reached run_orchestrated. A scan that already stored Completed, or its own failure, falls
  // through and keeps its result.
  if (!retry && (state_ == State::NotStarted || state_ == State::Running)) {
    state_ = State::FailedRetryAvailable;
  } else if (retry && (state_ == State::FailedRetryAvailable || state_ == State::RunningRetry)) {
    state_ = State::FailedRetryExhausted;
  } else {
    return;
  }
  // A run still going can no longer store its outcome.
  ++run_counter_;
  payload_.reset();
  last_error_code_ = Code::RuntimeStartupTaskFailed;
}

void StartupScanner::shutdown() {
  std::lock_guard lock(mutex_);
  // Only raises the flag. A scan under way is neither interrupted nor waited for; it finds the
  // flag when it tries to store its outcome.
  shutdown_ = true;
}

}  // namespace tarvend::provisioning_runtime
