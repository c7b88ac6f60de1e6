/*
 * Carries out the bridge actions on an open connection, each reading the operation back from the
 * database, so that nothing is remembered between calls. A request enters through the dispatch,
 * which picks one action by the request's type and widens its result to the common one. A switch
 * is prepared and driven by one call, then waits in the phase activation_pending until a later
 * call reports the activated target and resolves it. The listings pair each unresolved entry with
 * its verified envelope. Errors are returned as values, and the first one met ends the action.
 */
#include "switch_bridge/actions.hpp"

#include "common/fault_point.hpp"
#include "formal_switch/coordinators.hpp"
#include "formal_switch/digests.hpp"
#include "formal_switch/identities.hpp"
#include "formal_switch/operation_store.hpp"
#include "formal_switch/phase_cas.hpp"
#include "formal_switch/recovery_drain.hpp"
#include "store/db.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_bridge/begin.hpp"
#include "switch_bridge/drive.hpp"
#include "switch_bridge/owners.hpp"
#include "switch_bridge/ports.hpp"
#include "switch_bridge/target_cleanup.hpp"

namespace tarvend::switch_bridge {

using store::sqlite::Connection;
namespace fs = formal_switch;

namespace {

// One summary: state from the listing entry, files and creation time from the
// envelope, parent and project from the owner's row.
Result<ReferenceOwnerRecoverySummary> recovery_summary(Connection& db, const fs::FormalSwitchOperationSummaryV1& entry,
                                                       const fs::FormalSwitchImmutableEnvelopeV1& envelope,
                                                       ReferenceOwnerKind kind, ReferenceManuscriptChannel channel) {
  // Looked up before the summary is built, so that a failed lookup gives an error and not a
  // summary that lacks its parent and project.
  auto relationships = reference_owner_relationships(db, kind, entry.owner_id);
  if (!relationships) return std::unexpected(relationships.error());
  // Filled by position: the order here must follow the struct's declaration, since two neighbours
  // of one type could be swapped and still compile. Phase and revision come from the listing
  // entry, not from the later read of the operation.
  return ReferenceOwnerRecoverySummary{entry.operation_id,
                                       entry.owner_type,
                                       entry.owner_id,
                                       std::string(as_str(channel)),
                                       envelope_subtype_text(envelope),
                                       entry.phase,
                                       entry.phase_revision,
                                       entry.terminal_code,
                                       envelope.old_current_file_ref_identity,
                                       envelope.default_file_ref_identity,
                                       envelope.target_file_ref_identity,
                                       std::move(relationships->parent_owner_id),
                                       std::move(relationships->project_id),
                                       envelope.created_at_epoch_ms};
}

// The binding already names the target once the database step has committed.
bool binding_names_switch_target(const fs::BindingStateV1& b, const fs::FormalSwitchImmutableEnvelopeV1& e,
                                 ReferenceOwnerKind kind, ReferenceManuscriptChannel channel) {
  // Every part must hold. A binding that names the target file but carries a deletion time, or
  // belongs to another owner or channel, does not count.
  return b.current_file_ref_id == e.target_file_ref_identity && b.owner_type == as_str(kind) &&
         b.owner_id == e.owner_id && b.manuscript_channel == as_str(channel) && !b.deleted_at;
}

// Lifts an action's own result type into the common one and moves the error across unchanged.
// Begin and continue return the common type already and need no lifting.
template <class T>
Result<ReferenceOwnerFormalSwitchBridgeResult> as_bridge_result(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return ReferenceOwnerFormalSwitchBridgeResult(std::move(*result));
}

}  // namespace

// Unlike the two listings, this does not require the legacy recoveries to be drained first, so it
// can still report on them while the listings refuse. The values are placed by position:
// experiment before run, unresolved before unknown.
Result<LegacyDrainResult> inspect_legacy_drain(Connection& db) {
  auto s = fs::read_old_recovery_drain_snapshot(db);
  if (!s) return std::unexpected(s.error());
  return LegacyDrainResult{s->experiment_unresolved, s->experiment_unknown, s->run_unresolved, s->run_unknown};
}

// The owner type is parsed first because channel and subtype are judged by the kind it gives. An
// owner with no matching operation gets an empty list, not an error.
Result<RecoveriesResult> list_recoveries(Connection& db, const ListRecoveriesRequest& request) {
  if (auto drained = require_legacy_drained(db); !drained) return std::unexpected(drained.error());
  auto kind = parse_reference_owner_kind(request.owner_type);
  if (!kind) return std::unexpected(kind.error());
  auto channel = parse_reference_channel(*kind, request.manuscript_channel);
  if (!channel) return std::unexpected(channel.error());
  auto subtype = canonical_owner_subtype(*kind, request.owner_subtype);
  if (!subtype) return std::unexpected(subtype.error());
  fs::formal_switch_engine();
  auto listing = fs::read_unresolved_operation_summaries(db);
  if (!listing) return std::unexpected(listing.error());
  RecoveriesResult result;
  for (const auto& entry : *listing) {
    // Picked by owner alone; channel and subtype are compared against the envelope.
    if (entry.owner_type != as_str(*kind) || entry.owner_id != request.owner_id) continue;
    // Read before channel and subtype are compared, so an operation of this owner that cannot be
    // read fails the whole listing, even if it belongs to another channel. A list that is returned
    // has therefore dropped no unreadable entry of this owner.
    auto operation = fs::read_verified_operation_for_continuation(db, entry.operation_id);
    if (!operation) return std::unexpected(operation.error());
    const auto& envelope = operation->envelope;
    if (envelope.manuscript_channel != *channel || envelope.owner_subtype != *subtype) continue;
    auto summary = recovery_summary(db, entry, envelope, *kind, *channel);
    if (!summary) return std::unexpected(summary.error());
    result.items.push_back(std::move(*summary));
  }
  return result;
}

// Takes no filter from the caller: kind and channel come from each stored operation. Only an entry
// whose owner type does not parse is passed over; any later failure ends the whole call.
Result<RecoveriesResult> discover_recoveries(Connection& db) {
  if (auto drained = require_legacy_drained(db); !drained) return std::unexpected(drained.error());
  fs::formal_switch_engine();
  auto listing = fs::read_unresolved_operation_summaries(db);
  if (!listing) return std::unexpected(listing.error());
  RecoveriesResult result;
  for (const auto& entry : *listing) {
    auto kind = parse_reference_owner_kind(entry.owner_type);
    if (!kind) continue;  // not a reference owner
    auto operation = fs::read_verified_operation_for_continuation(db, entry.operation_id);
    if (!operation) return std::unexpected(operation.error());
    // The stored channel goes through the same parser as a requested one, so a channel that the
    // parser refuses for this kind is an error here, not a skipped entry.
    auto channel = parse_reference_channel(*kind, as_str(operation->envelope.manuscript_channel));
    if (!channel) return std::unexpected(channel.error());
    auto summary = recovery_summary(db, entry, operation->envelope, *kind, *channel);
    if (!summary) return std::unexpected(summary.error());
    result.items.push_back(std::move(*summary));
  }
  return result;
}

Result<CanceledResult> cancel_prepared(Connection& db, const CancelPreparedRequest& request) {
  fs::formal_switch_engine();
  auto operation = fs::read_verified_operation_for_continuation(db, request.operation_id);
  if (!operation) return std::unexpected(operation.error());
  const auto& record = operation->record;
  // Any other phase is refused, including cancelled_safe: a second cancel of the same operation
  // fails, whereas a repeated report of a resolved switch succeeds.
  if (record.state.phase != "prepared") return fail("FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
  const auto digest = fs::exact_digest(record.payload_sha256);
  if (!digest) return fail("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  fs::PhaseAdvance cancel;
  cancel.operation_id = request.operation_id;
  cancel.expected_phase = "prepared";
  // Phase, revision and payload digest are those just read, and the write is a compare-and-set on
  // them. If the operation was read at revision 1 and another connection moves it to 2 before the
  // write, the expected 1 no longer matches and the cancel fails instead of overwriting that
  // progress.
  cancel.expected_phase_revision = record.phase_revision;
  cancel.expected_payload_sha256 = *digest;
  // The prepared state's outcomes, unchanged, with the cancelled phase and its code.
  cancel.next = {"cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"};
  cancel.now_epoch_ms = request.occurred_at_epoch_ms;
  auto advanced = fs::advance_phase_cas(db, cancel);
  // The cause is kept as text after the colon, so callers that test for this code must compare the
  // prefix, not the whole message.
  if (!advanced) return fail("FORMAL_SWITCH_SAFE_CANCEL_FAILED:" + advanced.error().debug_text());
  return CanceledResult{request.operation_id};
}

Result<ReferenceOwnerFormalSwitchBridgeResult> begin_switch(Connection& db, const BeginRequest& request) {
  auto prepared = build_and_prepare(db, request.input);
  if (!prepared) return std::unexpected(prepared.error());
  // Stands between preparing and driving, so a test can stop the call with the operation prepared
  // but not driven; the armed message becomes the error.
  if (auto fault = fault::hit(kFaultAfterPrepare)) return fail(*fault);
  return drive_to_activation(db, request.input.operation_id, request.input.occurred_at,
                             request.input.occurred_at_epoch_ms);
}

// Shares the drive with begin_switch but prepares nothing: the operation id and the times are all
// that the drive is given in either case.
Result<ReferenceOwnerFormalSwitchBridgeResult> continue_switch(Connection& db, const ContinueRequest& request) {
  return drive_to_activation(db, request.operation_id, request.occurred_at, request.occurred_at_epoch_ms);
}

// Checks the phase, the binding and then the target file itself against the report before
// converging, and leaves the resolving write to the end. A report that fails a check thus returns
// before that write is tried.
Result<ResolvedResult> resolve_activation(Connection& db, const ResolveActivationRequest& request) {
  auto& engine = fs::formal_switch_engine();
  auto operation = fs::read_verified_operation_for_continuation(db, request.operation_id);
  if (!operation) return std::unexpected(operation.error());
  // A repeated report of a resolved switch succeeds without looking at anything.
  if (operation->record.state.phase == "resolved") return resolved_result(*operation);
  if (operation->record.state.phase != "activation_pending") return fail("FORMAL_SWITCH_ACTIVATION_PHASE_INVALID");
  const auto& e = operation->envelope;
  auto kind = parse_reference_owner_kind(as_str(e.owner_type));
  if (!kind) return std::unexpected(kind.error());
  auto channel = parse_reference_channel(*kind, as_str(e.manuscript_channel));
  if (!channel) return std::unexpected(channel.error());
  auto binding = fs::read_binding(db, e);
  if (!binding) return std::unexpected(binding.error());
  if (!binding_names_switch_target(*binding, e, *kind, *channel)) {
    return fail("FORMAL_SWITCH_ACTIVATION_BINDING_CONFLICT");
  }
  auto target = read_file_ref(db, *kind, *channel, e.owner_id, e.target_file_ref_identity);
  if (!target) return std::unexpected(target.error());
  auto snapshot = physical_snapshot(*target);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The report must match the file as it is read now, in both revision and length. With a reported
  // length of 120 and 121 bytes read, the call ends in a conflict even if the revisions agree.
  const auto& activation = request.activation;
  if (activation.authoritative_physical_revision != snapshot->revision ||
      activation.authoritative_raw_byte_length != snapshot->bytes.size()) {
    return fail("FORMAL_SWITCH_ACTIVATION_ACTUAL_TARGET_CONFLICT");
  }
  auto owner_applier = applier(*kind);
  if (!owner_applier) return std::unexpected(owner_applier.error());
  // The database state is classified afresh with the owner's applier, and the finalization that
  // converges below is derived from that, not from the report. The report enters only through the
  // port.
  const auto state = fs::classify_durable_db_state(db, *operation, **owner_applier);
  auto finalization = fs::derive_pre_activation_finalization(*operation, state);
  if (!finalization) return std::unexpected(finalization.error());
  ObservedRuntimePort port(activation);
  const auto convergence = engine.local_activation().converge(*finalization, port);
  // Not converged: the database step has committed, so the switch stays waiting for
  // activation; the front end activates the target and reports again.
  if (convergence == fs::ActivationConvergence::NotConverged) return fail("FORMAL_SWITCH_ACTIVATION_CONVERGENCE_UNKNOWN");
  auto resolved = engine.recovery().resolve(db, *operation, convergence, request.occurred_at_epoch_ms);
  if (!resolved) return std::unexpected(resolved.error());
  // A successful return is not taken as proof: the phase that came back must be resolved, or the
  // caller gets the same code as for a report that did not converge.
  if (resolved->record.state.phase != "resolved") return fail("FORMAL_SWITCH_ACTIVATION_CONVERGENCE_UNKNOWN");
  return resolved_result(*resolved);
}

Result<ReferenceOwnerFormalSwitchBridgeResult> dispatch_bridge_request(
    Connection& db, const ReferenceOwnerFormalSwitchBridgeRequest& request) {
  if (std::holds_alternative<InspectLegacyDrainRequest>(request)) return as_bridge_result(inspect_legacy_drain(db));
  if (const auto* list = std::get_if<ListRecoveriesRequest>(&request))
    return as_bridge_result(list_recoveries(db, *list));
  if (std::holds_alternative<DiscoverRecoveriesRequest>(request)) return as_bridge_result(discover_recoveries(db));
  if (const auto* cancel = std::get_if<CancelPreparedRequest>(&request))
    return as_bridge_result(cancel_prepared(db, *cancel));
  if (const auto* begin = std::get_if<BeginRequest>(&request)) return begin_switch(db, *begin);
  if (const auto* next = std::get_if<ContinueRequest>(&request)) return continue_switch(db, *next);
  if (const auto* resolve = std::get_if<ResolveActivationRequest>(&request))
    return as_bridge_result(resolve_activation(db, *resolve));
  // Takes whatever the tests above left over. A new request type needs its own branch before this
  // line, or std::get throws std::bad_variant_access when one arrives.
  const auto& cleanup = std::get<CleanupTargetRequest>(request);
  return as_bridge_result(cleanup_target_once(db, cleanup.operation_id, cleanup.cleanup));
}

Result<ReferenceOwnerFormalSwitchBridgeResult> reference_owner_formal_switch_bridge(
    app::AppHandle& app, const ReferenceOwnerFormalSwitchBridgeRequest& request) {
  auto db = store::open_connection(app);
  if (!db) return std::unexpected(db.error());
  return dispatch_bridge_request(*db, request);
}

}  // namespace tarvend::switch_bridge
