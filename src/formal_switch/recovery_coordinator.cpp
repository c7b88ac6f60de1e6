/*
 * Carries a switch operation through settlement, database and activation, each opened by a begin
 * step and closed by a complete step or by resolve. Each step writes one phase change through
 * advance_phase_cas and returns a freshly verified Operation with the raised revision, so callers
 * must go on with the returned value, not the one they passed in. continue_db_only belongs between
 * begin_db and complete_db and decides from the durable state whether the transaction still has to
 * run. The local activation coordinator yields the ActivationConvergence value that resolve takes,
 * holding one lock per identity while it works.
 */
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "formal_switch/coordinators.hpp"
#include "formal_switch/phase_cas.hpp"

namespace tarvend::formal_switch {

using store::sqlite::Connection;
using Operation = CanonicalFormalSwitchRecoveryCoordinatorV1::Operation;
using DbKind = FormalSwitchDbTransactionOutcome::Kind;

namespace {

// The re-read record with its freshly decoded envelope.
Result<Operation> verified(FormalSwitchOperationRecord record) {
  // Decoded while the record is still whole; the record is moved only in the return, once the
  // envelope has verified.
  auto envelope = verify_payload_integrity(record);
  if (!envelope) return std::unexpected(envelope.error());
  return Operation{std::move(record), std::move(*envelope)};
}

// One phase step: the compare-and-set from the expected phase to `next`, then the
// step's fault point (hit only once the advance is durable).
Result<Operation> advance(Connection& db, const Operation& operation, std::string_view expected_phase,
                          FormalSwitchOperationState next, std::int64_t now_ms, std::string_view fault_after) {
  const auto digest = exact_digest(operation.record.payload_sha256);
  if (!digest) return fail("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  PhaseAdvance step;
  // The id comes from the envelope, revision and digest from the record, and the expected phase
  // from the calling step, so an Operation used twice is refused. After begin_settlement the row
  // is at settlement_started, and a second begin_settlement with the old value ends in
  // FORMAL_SWITCH_PHASE_CAS_FAILED:PhaseConflict.
  step.operation_id = operation.envelope.operation_id;
  step.expected_phase = std::string(expected_phase);
  step.expected_phase_revision = operation.record.phase_revision;
  step.expected_payload_sha256 = *digest;
  step.next = std::move(next);
  step.now_epoch_ms = now_ms;
  auto advanced = advance_phase_cas(db, step);
  if (!advanced) return fail("FORMAL_SWITCH_PHASE_CAS_FAILED:" + advanced.error().debug_text());
  auto result = verified(std::move(*advanced));
  if (!result) return result;
  // A fault returned here reports an error although the row has moved on, so the caller's
  // Operation is then one phase and one revision behind the stored row.
  if (!fault_after.empty()) {
    if (auto fault = fault::hit(fault_after)) return fail(*fault);
  }
  return result;
}

FormalSwitchOperationState state(std::string phase, std::string settlement, std::string db, std::string activation,
                                 std::optional<std::string> terminal = {}) {
  return {std::move(phase), std::move(settlement), std::move(db), std::move(activation), std::move(terminal)};
}

}  // namespace

// The outcome is stored as UNKNOWN before the settlement is reported, so a run cut off in between
// leaves a row that shows the doubt instead of one that still looks merely prepared.
Result<Operation> CanonicalFormalSwitchRecoveryCoordinatorV1::begin_settlement(Connection& db,
                                                                               const Operation& operation,
                                                                               std::int64_t now_ms) const {
  return advance(db, operation, "prepared",
                 state("settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING"), now_ms,
                 kFaultAfterBeginSettlement);
}

Result<Operation> CanonicalFormalSwitchRecoveryCoordinatorV1::complete_settlement(Connection& db,
                                                                                  const Operation& operation,
                                                                                  SettlementAtomicOutcome outcome,
                                                                                  std::int64_t now_ms) const {
  // The matrix cannot record these as a completed settlement.
  if (outcome == SettlementAtomicOutcome::Conflict) return fail("FORMAL_SWITCH_SETTLEMENT_CONFLICT");
  if (outcome == SettlementAtomicOutcome::Unknown) return fail("FORMAL_SWITCH_SETTLEMENT_UNKNOWN");
  // Both refusals above return before any write, so the row stays at settlement_started with its
  // outcome UNKNOWN.
  const char* settlement = outcome == SettlementAtomicOutcome::Applied ? "APPLIED" : "ALREADY_APPLIED";
  return advance(db, operation, "settlement_started",
                 state("settlement_complete", settlement, "NOT_APPLIED", "PENDING"), now_ms, {});
}

Result<Operation> CanonicalFormalSwitchRecoveryCoordinatorV1::begin_db(Connection& db, const Operation& operation,
                                                                       std::int64_t now_ms) const {
  // The settlement outcome is copied from the record, here and in the later steps, because the
  // UPDATE rewrites all three outcome columns; a constant in its place would erase what
  // complete_settlement stored.
  return advance(db, operation, "settlement_complete",
                 state("db_pending", operation.record.state.settlement_outcome, "NOT_APPLIED", "PENDING"),
                 now_ms, kFaultAfterBeginDb);
}

Result<FormalSwitchDbTransactionOutcome> CanonicalFormalSwitchRecoveryCoordinatorV1::continue_db_only(
    Connection& db, const Operation& operation, const FormalSwitchOwnerApplierV1& applier,
    std::string_view occurred_at) const {
  // The record is the caller's copy, so its payload is verified again before its phase and
  // outcomes are relied upon.
  if (auto ok = verify_payload_integrity(operation.record); !ok) return std::unexpected(ok.error());
  const auto& s = operation.record.state;
  // NOT_REQUIRED is let in beside the two values complete_settlement writes. UNKNOWN is not, so
  // the database step cannot run while the settlement is in doubt.
  const bool settled =
      s.settlement_outcome == "APPLIED" || s.settlement_outcome == "ALREADY_APPLIED" ||
      s.settlement_outcome == "NOT_REQUIRED";
  if (s.phase != "db_pending" || !settled || s.db_outcome != "NOT_APPLIED" || s.activation_outcome != "PENDING") {
    return fail("FORMAL_SWITCH_DB_ONLY_CONTINUATION_NOT_ADMISSIBLE");
  }
  // A database step cut short anywhere, a commit whose answer was lost included, is
  // recognised here and never repeated.
  switch (classify_durable_db_state(db, operation, applier)) {
    // complete_db stores this as ALREADY_COMMITTED and moves on just as after a fresh commit.
    case DurableDbState::CommittedExactly:
      return FormalSwitchDbTransactionOutcome{DbKind::AlreadyCommitted, {}};
    case DurableDbState::NotApplied:
      return transaction_.execute(db, operation, applier, occurred_at);
    // Divergence is handed back as an outcome, not as an error; complete_db turns it into
    // FORMAL_SWITCH_DB_INCONSISTENT and writes nothing.
    case DurableDbState::Diverged:
      return FormalSwitchDbTransactionOutcome{DbKind::Inconsistent, {}};
    case DurableDbState::Unverifiable:
      break;
  }
  // Without a verdict on the durable state, neither running nor skipping the transaction can be
  // justified. This method has not advanced the phase, so the operation stays at db_pending.
  return fail("FORMAL_SWITCH_DB_DURABLE_STATE_UNVERIFIABLE");
}

Result<Operation> CanonicalFormalSwitchRecoveryCoordinatorV1::complete_db(Connection& db, const Operation& operation,
                                                                          const FormalSwitchDbTransactionOutcome& outcome,
                                                                          std::int64_t now_ms) const {
  // The three refused outcomes leave the row at db_pending with NOT_APPLIED, the state
  // continue_db_only asks for, so a commit of unknown result can be settled there by classifying
  // the durable state.
  switch (outcome.kind) {
    case DbKind::CasConflict:
      return fail("FORMAL_SWITCH_DB_CAS_CONFLICT");
    case DbKind::Inconsistent:
      return fail("FORMAL_SWITCH_DB_INCONSISTENT");
    case DbKind::CommitUnknown:
      return fail(outcome.commit_failure);
    case DbKind::Committed:
    case DbKind::AlreadyCommitted:
      break;
  }
  const char* db_outcome = outcome.kind == DbKind::Committed ? "COMMITTED" : "ALREADY_COMMITTED";
  return advance(db, operation, "db_pending",
                 state("db_complete", operation.record.state.settlement_outcome, db_outcome, "PENDING"),
                 now_ms, kFaultAfterCompleteDb);
}

Result<Operation> CanonicalFormalSwitchRecoveryCoordinatorV1::begin_activation(Connection& db,
                                                                               const Operation& operation,
                                                                               std::int64_t now_ms) const {
  const auto& s = operation.record.state;
  // PENDING is carried unchanged through every step up to here; resolve is what replaces it.
  return advance(db, operation, "db_complete",
                 state("activation_pending", s.settlement_outcome, s.db_outcome, "PENDING"), now_ms,
                 kFaultAfterBeginActivation);
}

Result<Operation> CanonicalFormalSwitchRecoveryCoordinatorV1::resolve(Connection& db, const Operation& operation,
                                                                      ActivationConvergence convergence,
                                                                      std::int64_t now_ms) const {
  const auto& s = operation.record.state;
  // Both converged values lead to resolved and differ only in the stored text: Activated gives
  // APPLIED, AlreadyActive gives ALREADY_ACTIVE.
  if (convergence != ActivationConvergence::NotConverged) {
    const char* activation = convergence == ActivationConvergence::Activated ? "APPLIED" : "ALREADY_ACTIVE";
    return advance(db, operation, "activation_pending",
                   state("resolved", s.settlement_outcome, s.db_outcome, activation, "RESOLVED"), now_ms,
                   {});
  }
  // A target that could not be shown active ends as contained, with activation UNKNOWN and a
  // terminal code, after which advance_phase_cas answers TerminalConflict. The settlement and
  // database outcomes are kept as recorded.
  const auto digest = exact_digest(operation.record.payload_sha256);
  if (!digest) return fail("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  auto contained = mark_contained_or_blocked_cas(db, operation.envelope.operation_id, "activation_pending",
                                                 operation.record.phase_revision, *digest, true,
                                                 {s.settlement_outcome, s.db_outcome, "UNKNOWN"}, now_ms);
  if (!contained) return fail("FORMAL_SWITCH_CONTAINMENT_CAS_FAILED:" + contained.error().debug_text());
  return verified(std::move(*contained));
}

CanonicalLocalActivationCoordinatorV1::CanonicalLocalActivationCoordinatorV1() : locks_({}) {}

// converge adds an entry for each new identity and removes none. A map lock that cannot be taken
// also gives 0, so 0 does not prove that the map is empty.
std::size_t CanonicalLocalActivationCoordinatorV1::identity_count() {
  return locks_.locked([](auto& map) { return map.size(); }).value_or(0);
}

// Reads the state, activates only if needed and reads again. A failed lock, reacquisition or read
// gives NotConverged, which resolve turns into containment, so doubt is not reported as success.
ActivationConvergence CanonicalLocalActivationCoordinatorV1::converge(
    const CanonicalFormalSwitchFinalizationResultV1& expected, CanonicalRuntimeReacquisitionPortV1& port) {
  using enum ActivationConvergence;
  // The map's lock is held only for the lookup; the identity's lock for the whole
  // convergence, so convergences of one identity never overlap.
  auto identity_lock = locks_.locked([&](auto& map) {
    auto& entry = map[expected.activation_logical_identity];
    // A new key starts with a null pointer, so the lock is built on first use. The shared_ptr is
    // returned by value, which keeps the identity's lock alive after the map's lock is released.
    if (!entry) entry = std::make_shared<IdentityLock>(kFaultActivationLocked);
    return entry;
  });
  if (!identity_lock) return NotConverged;
  auto converged = (*identity_lock)->locked([&](std::monostate&) {
    auto reacquired = port.fresh_reacquire(expected);
    if (!reacquired) return NotConverged;
    auto actual = port.read_actual_state(*reacquired);
    if (!actual) return NotConverged;
    const auto& m = actual->mounted;
    // Checked before activation, so that nothing is activated on a mount of another identity or
    // file. A handle or consumer id made only of white space counts as missing.
    if (m.logical_identity != expected.activation_logical_identity ||
        m.file_ref_id != expected.target_file_ref_identity || unicode::trim_white_space(m.actual_runtime_handle).empty() ||
        unicode::trim_white_space(m.runtime_consumer_id).empty()) {
      return NotConverged;
    }
    if (actual->exact_active) return AlreadyActive;
    if (port.activate_idempotently(*actual, expected)) {
      // The port's success alone is not proof: if it returns true but the state read back is not
      // exactly active, or now names another identity or file, the answer is NotConverged.
      auto again = port.read_actual_state(*actual);
      const bool exact = again && again->exact_active &&
                         again->mounted.logical_identity == expected.activation_logical_identity &&
                         again->mounted.file_ref_id == expected.target_file_ref_identity;
      return exact ? Activated : NotConverged;
    }
    // The target may be active even though the activation call reported failure, so the state read
    // back decides; this call cannot claim the change, hence AlreadyActive and not Activated.
    auto again = port.read_actual_state(*actual);
    return again && again->exact_active ? AlreadyActive : NotConverged;
  });
  return converged.value_or(NotConverged);
}

CanonicalFormalSwitchEngineV1& formal_switch_engine() {
  // Built on first use, once even with several threads, and never deleted, so it stays usable
  // while other static objects are destroyed at exit.
  static CanonicalFormalSwitchEngineV1* engine = new CanonicalFormalSwitchEngineV1();
  return *engine;
}

}  // namespace tarvend::formal_switch
