/*
 * Carries one recorded switch operation through its phases. drive_to_activation loops over
 * drive_pass, which picks its step by the phase text and gives back either nothing, meaning the
 * phase moved and the loop should read the operation again, or an answer that ends the drive.
 * Settlement of the files comes first, then the database step, then activation, and each of them
 * is begun and completed through the recovery coordinator, so an interrupted drive resumes from
 * the recorded phase. Conflicts and unclear outcomes go through park, which records the contained
 * or blocked phase before it reports the code.
 */
#include "switch_bridge/drive.hpp"

#include "formal_switch/coordinators.hpp"
#include "formal_switch/identities.hpp"
#include "formal_switch/phase_cas.hpp"
#include "formal_switch/recovery_drain.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_bridge/owners.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;
using store::sqlite::Connection;
using Operation = fs::VerifiedFormalSwitchOperation;
using DbKind = fs::FormalSwitchDbTransactionOutcome::Kind;

namespace {

// The owner kind, channel and applier that an operation's envelope names.
struct EnvelopeOwner {
  ReferenceOwnerKind kind;
  ReferenceManuscriptChannel channel;
  const fs::FormalSwitchOwnerApplierV1* applier;
};

// Parses in dependency order: the channel is read against the kind already found, and the applier
// is looked up by that kind. The first failure is returned as it is. The applier pointer is
// borrowed, so the result must not be used to free it.
Result<EnvelopeOwner> envelope_owner(const fs::FormalSwitchImmutableEnvelopeV1& envelope) {
  auto kind = parse_reference_owner_kind(as_str(envelope.owner_type));
  if (!kind) return std::unexpected(kind.error());
  auto channel = parse_reference_channel(*kind, as_str(envelope.manuscript_channel));
  if (!channel) return std::unexpected(channel.error());
  auto owner_applier = applier(*kind);
  if (!owner_applier) return std::unexpected(owner_applier.error());
  return EnvelopeOwner{*kind, *channel, *owner_applier};
}

// The target file must still be byte for byte the candidate the switch recorded.
// False when it differs; an error when it could not be looked at.
Result<bool> target_is_candidate(Connection& db, const Operation& operation, const EnvelopeOwner& owner) {
  const auto& e = operation.envelope;
  auto facts = read_file_ref(db, owner.kind, owner.channel, e.owner_id, e.target_file_ref_identity);
  if (!facts) return std::unexpected(facts.error());
  auto snapshot = physical_snapshot(*facts);
  if (!snapshot) return std::unexpected(snapshot.error());
  // All four must agree. A file with the same bytes but another physical revision still gives
  // false, which drive_pass treats as a conflict and contains, while a failed read is only
  // returned and leaves the phase alone.
  return snapshot->revision == e.candidate.physical_revision && snapshot->sha256 == e.candidate.sha256 &&
         snapshot->bytes.size() == e.candidate.byte_length && snapshot->encoding == e.candidate.encoding;
}

// Contains or blocks, then ends the drive with `code` (or the containment's error).
Result<ReferenceOwnerFormalSwitchBridgeResult> park(Connection& db, const Operation& operation, ContainmentMode mode,
                                                    std::int64_t now_ms, std::string code) {
  // Parking comes first, so a caller that receives `code` knows the contained or blocked phase was
  // recorded.
  if (auto parked = contain_or_block(db, operation, mode, now_ms); !parked) return std::unexpected(parked.error());
  return fail(std::move(code));
}

// What one pass did: moved the operation on (nothing to answer yet), or the answer.
using PassResult = std::optional<Result<ReferenceOwnerFormalSwitchBridgeResult>>;

// Wraps an answer, success or error, in an engaged optional. An error is still an answer: only
// std::nullopt tells the loop to make another pass.
PassResult answered(Result<ReferenceOwnerFormalSwitchBridgeResult> answer) { return PassResult(std::move(answer)); }

template <class T>
PassResult answered_error(const Result<T>& failed) {
  return answered(std::unexpected(failed.error()));
}

// Does the file side of the switch. It is entered right after begin_settlement or by a later drive
// that finds settlement_started, so it has to cope with a settlement that already took place.
PassResult settle(Connection& db, const Operation& operation, const EnvelopeOwner& owner, std::int64_t now_ms) {
  const auto& recovery = fs::formal_switch_engine().recovery();
  const auto& e = operation.envelope;
  auto old_current = read_file_ref(db, owner.kind, owner.channel, e.owner_id, e.old_current_file_ref_identity);
  if (!old_current) return answered_error(old_current);
  auto settled = fs::execute_settlement_atomic(e, resolved_old_current(*old_current));
  if (!settled) return answered_error(settled);
  switch (*settled) {
    // A conflict is contained and an unknown outcome is blocked; neither reaches
    // complete_settlement, so the phase never claims a settlement that was not confirmed.
    case fs::SettlementAtomicOutcome::Conflict:
      return answered(park(db, operation, ContainmentMode::Contain, now_ms, "FORMAL_SWITCH_SETTLEMENT_CONFLICT"));
    case fs::SettlementAtomicOutcome::Unknown:
      return answered(park(db, operation, ContainmentMode::Block, now_ms, "FORMAL_SWITCH_SETTLEMENT_UNKNOWN"));
    case fs::SettlementAtomicOutcome::Applied:
    // Counts as success, which lets a drive that stopped between the atomic settlement and
    // complete_settlement be taken up again. The outcome itself is passed on to
    // complete_settlement.
    case fs::SettlementAtomicOutcome::AlreadyApplied:
      break;
  }
  auto completed = recovery.complete_settlement(db, operation, *settled, now_ms);
  if (!completed) return answered_error(completed);
  return std::nullopt;
}

// Runs or resumes the owner's database change through its applier. Only a committed outcome lets
// complete_db move the phase on; the others end the drive, parked or with the phase untouched.
PassResult run_db_step(Connection& db, const Operation& operation, const EnvelopeOwner& owner,
                       std::string_view occurred_at, std::int64_t now_ms) {
  const auto& recovery = fs::formal_switch_engine().recovery();
  auto outcome = recovery.continue_db_only(db, operation, *owner.applier, occurred_at);
  if (!outcome) {
    // A state the classification cannot vouch for must not be written over.
    if (outcome.error().find("DURABLE_STATE_UNVERIFIABLE") != std::string::npos) {
      return answered(park(db, operation, ContainmentMode::Contain, now_ms, "FORMAL_SWITCH_DB_CAS_CONFLICT"));
    }
    // Other errors are returned without parking, so the operation stays in its present phase and a
    // later drive can try the step again.
    return answered_error(outcome);
  }
  switch (outcome->kind) {
    case DbKind::CasConflict:
      return answered(park(db, operation, ContainmentMode::Contain, now_ms, "FORMAL_SWITCH_DB_CAS_CONFLICT"));
    case DbKind::Inconsistent:
      return answered(park(db, operation, ContainmentMode::Block, now_ms, "FORMAL_SWITCH_DB_INCONSISTENT"));
    case DbKind::CommitUnknown:
      // Left in db_pending: the next continuation classifies what landed.
      return answered(fail(outcome->commit_failure));
    case DbKind::Committed:
    // The change landed in an earlier attempt whose phase update did not follow; complete_db now
    // brings the phase up to date.
    case DbKind::AlreadyCommitted:
      break;
  }
  auto completed = recovery.complete_db(db, operation, *outcome, now_ms);
  if (!completed) return answered_error(completed);
  return std::nullopt;
}

PassResult begin_activation(Connection& db, const Operation& operation, const EnvelopeOwner& owner,
                            std::int64_t now_ms) {
  // The database step must be exactly committed before the front end is asked to
  // activate anything.
  const auto state = fs::classify_durable_db_state(db, operation, *owner.applier);
  if (auto gate = fs::derive_pre_activation_finalization(operation, state); !gate) return answered_error(gate);
  // The gate's value is not kept: activation_result classifies and derives again from the
  // operation that begin_activation returns, so the answer is built from the record as it stands
  // after the phase change.
  auto started = fs::formal_switch_engine().recovery().begin_activation(db, operation, now_ms);
  if (!started) return answered_error(started);
  auto answer = activation_result(db, *started);
  if (!answer) return answered_error(answer);
  return answered(ReferenceOwnerFormalSwitchBridgeResult(std::move(*answer)));
}

// Chooses the step for the current phase. The phases up to db_pending first prove that the target
// file is still the candidate; from db_complete on that check is no longer made, since the
// database step is already behind.
PassResult drive_pass(Connection& db, const Operation& operation, std::string_view occurred_at, std::int64_t now_ms) {
  auto owner = envelope_owner(operation.envelope);
  if (!owner) return answered_error(owner);
  const auto& phase = operation.record.state.phase;
  if (phase == "prepared" || phase == "settlement_started" || phase == "settlement_complete" ||
      phase == "db_pending") {
    auto same = target_is_candidate(db, operation, *owner);
    if (!same) return answered_error(same);
    if (!*same) {
      return answered(
          park(db, operation, ContainmentMode::Contain, now_ms, "FORMAL_SWITCH_TARGET_CANDIDATE_CONFLICT"));
    }
  }
  const auto& recovery = fs::formal_switch_engine().recovery();
  if (phase == "prepared") {
    auto started = recovery.begin_settlement(db, operation, now_ms);
    if (!started) return answered_error(started);
    // Passes on the operation returned by begin_settlement, not the one read at the start of the
    // pass: if settle has to park, the compare-and-set uses the phase, revision and digest held in
    // that record.
    return settle(db, *started, *owner, now_ms);
  }
  if (phase == "settlement_started") return settle(db, operation, *owner, now_ms);
  if (phase == "settlement_complete") {
    auto pending = recovery.begin_db(db, operation, now_ms);
    if (!pending) return answered_error(pending);
    return std::nullopt;
  }
  if (phase == "db_pending") return run_db_step(db, operation, *owner, occurred_at, now_ms);
  if (phase == "db_complete") return begin_activation(db, operation, *owner, now_ms);
  // Asking again while activation is pending changes no phase; the same function that answered
  // after begin_activation builds the answer anew.
  if (phase == "activation_pending") {
    auto answer = activation_result(db, operation);
    if (!answer) return answered_error(answer);
    return answered(ReferenceOwnerFormalSwitchBridgeResult(std::move(*answer)));
  }
  if (phase == "resolved") return answered(ReferenceOwnerFormalSwitchBridgeResult(resolved_result(operation)));
  // Parked and cancelled operations are answered with an error and never moved on from here.
  if (phase == "contained" || phase == "blocked") return answered(fail("FORMAL_SWITCH_OPERATION_REQUIRES_ADJUDICATION"));
  if (phase == "cancelled_safe") return answered(fail("FORMAL_SWITCH_OPERATION_CANCELLED_SAFE"));
  // A phase text not listed above ends the drive at once instead of using up the step budget.
  return answered(fail("FORMAL_SWITCH_PHASE_UNKNOWN"));
}

}  // namespace

Result<void> require_legacy_drained(Connection& db) {
  auto snapshot = fs::read_old_recovery_drain_snapshot(db);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!snapshot->drained()) return fail("LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  return {};
}

// Filled by position, so the order here must follow the member order of ResolvedOldCurrentFileV1;
// two swapped members of the same type would still compile.
fs::ResolvedOldCurrentFileV1 resolved_old_current(const FileRefFacts& facts) {
  return {facts.id, facts.path, facts.path_identity_key, facts.file_name, facts.location_mode, facts.managed_root};
}

ResolvedResult resolved_result(const Operation& operation) {
  const auto& e = operation.envelope;
  ResolvedResult result;
  result.operation_id = e.operation_id;
  result.owner_type = std::string(as_str(e.owner_type));
  result.owner_id = e.owner_id;
  result.manuscript_channel = std::string(as_str(e.manuscript_channel));
  result.owner_subtype = envelope_subtype_text(e);
  result.target_file_ref_id = e.target_file_ref_identity;
  result.default_file_ref_id = e.default_file_ref_identity;
  return result;
}

// Classifies the durable database state on each call instead of relying on an earlier answer, then
// takes the identities from the derived finalization. The channel text comes from the parsed
// channel, and the subtype and default file from the envelope.
Result<ActivationRequiredResult> activation_result(Connection& db, const Operation& operation) {
  auto owner = envelope_owner(operation.envelope);
  if (!owner) return std::unexpected(owner.error());
  const auto state = fs::classify_durable_db_state(db, operation, *owner->applier);
  auto finalization = fs::derive_pre_activation_finalization(operation, state);
  if (!finalization) return std::unexpected(finalization.error());
  ActivationRequiredResult result;
  result.operation_id = finalization->operation_id;
  result.owner_type = finalization->owner_type;
  result.owner_id = finalization->owner_id;
  result.manuscript_channel = std::string(as_str(owner->channel));
  result.owner_subtype = envelope_subtype_text(operation.envelope);
  result.target_file_ref_id = finalization->target_file_ref_identity;
  result.default_file_ref_id = operation.envelope.default_file_ref_identity;
  result.activation_logical_identity = finalization->activation_logical_identity;
  result.finalization_identity = finalization->finalization_identity;
  return result;
}

// Parks by compare-and-set on the phase, phase revision and payload digest of the record passed
// in. If the stored operation has changed since that record was read, the mark is refused and
// reported as a containment failure.
Result<void> contain_or_block(Connection& db, const Operation& operation, ContainmentMode mode, std::int64_t now_ms) {
  const auto& record = operation.record;
  const auto digest = fs::exact_digest(record.payload_sha256);
  if (!digest) return fail("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  // Outcomes already recorded are carried over, so parking does not erase how far the operation
  // got.
  fs::Outcomes keep{record.state.settlement_outcome, record.state.db_outcome, record.state.activation_outcome};
  // Left as they stand, both would be refused as invalid transitions and the operation
  // would hold its owner's slot half-way for good.
  if (mode == ContainmentMode::Contain && record.state.phase == "db_pending") keep.db = "UNKNOWN";
  // For example, a target conflict found in settlement_complete asks for Contain but is marked
  // with the contain flag false, its outcomes unchanged. In db_pending the flag stays true and
  // only the database outcome becomes UNKNOWN. A Block request passes through both lines
  // untouched.
  if (mode == ContainmentMode::Contain && record.state.phase == "settlement_complete") mode = ContainmentMode::Block;
  auto parked = fs::mark_contained_or_blocked_cas(db, operation.envelope.operation_id, record.state.phase,
                                                  record.phase_revision, *digest, mode == ContainmentMode::Contain,
                                                  keep, now_ms);
  if (!parked) return fail("FORMAL_SWITCH_CONTAINMENT_FAILED:" + parked.error().debug_text());
  return {};
}

Result<ReferenceOwnerFormalSwitchBridgeResult> drive_to_activation(Connection& db, std::string_view operation_id,
                                                                   std::string_view occurred_at,
                                                                   std::int64_t occurred_at_ms) {
  if (auto drained = require_legacy_drained(db); !drained) return std::unexpected(drained.error());
  fs::formal_switch_engine();
  // Allows at most ten passes, counting budget from 10 down to 1. An answer leaves the loop early.
  for (int budget = kDriveStepBudget; budget > 0; --budget) {
    // Read again for each pass because the previous one changed the phase, and the next step needs
    // the current record for its own compare-and-set.
    auto operation = fs::read_verified_operation_for_continuation(db, operation_id);
    if (!operation) return std::unexpected(operation.error());
    if (auto answer = drive_pass(db, *operation, occurred_at, occurred_at_ms)) return std::move(*answer);
  }
  // Reached only when ten passes in a row gave no answer. Nothing is parked here, so the operation
  // keeps the last phase recorded.
  return fail("FORMAL_SWITCH_DRIVE_LIMIT_EXCEEDED");
}

}  // namespace tarvend::switch_bridge
