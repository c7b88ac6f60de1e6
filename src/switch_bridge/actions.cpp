#include "switch_bridge/actions.hpp"

#include "formal_switch/execution.hpp"
#include "formal_switch/operation_store.hpp"
#include "formal_switch/phase_cas.hpp"
#include "formal_switch/recovery_drain.hpp"
#include "store/db.hpp"
#include "switch_bridge/owners.hpp"

namespace tarvend::switch_bridge {

using store::sqlite::Connection;
namespace fs = formal_switch;

namespace {

// Listing and discovering refuse while an older experiment or run switch recovery is
// not settled: its switches must be drained before new ones are looked at.
Result<void> require_legacy_drained(Connection& db) {
  auto snapshot = fs::read_old_recovery_drain_snapshot(db);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!snapshot->drained()) return fail("LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  return {};
}

std::optional<std::string> subtype_text(const fs::FormalSwitchImmutableEnvelopeV1& envelope) {
  if (!envelope.owner_subtype) return std::nullopt;
  return std::string(as_str(*envelope.owner_subtype));
}

// One summary: state from the listing entry, files and creation time from the
// envelope, parent and project from the owner's row.
Result<ReferenceOwnerRecoverySummary> recovery_summary(Connection& db, const fs::FormalSwitchOperationSummaryV1& entry,
                                                       const fs::FormalSwitchImmutableEnvelopeV1& envelope,
                                                       ReferenceOwnerKind kind, ReferenceManuscriptChannel channel) {
  auto relationships = reference_owner_relationships(db, kind, entry.owner_id);
  if (!relationships) return std::unexpected(relationships.error());
  return ReferenceOwnerRecoverySummary{entry.operation_id,
                                       entry.owner_type,
                                       entry.owner_id,
                                       std::string(as_str(channel)),
                                       subtype_text(envelope),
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

Result<ReferenceOwnerFormalSwitchBridgeResult> not_available_yet(const ReferenceOwnerFormalSwitchBridgeRequest& r) {
  // Read whole and refused before anything is looked at or written.
  return fail("FORMAL_SWITCH_ACTION_NOT_AVAILABLE:" + std::string(action_name(r)));
}

template <class T>
Result<ReferenceOwnerFormalSwitchBridgeResult> as_bridge_result(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return ReferenceOwnerFormalSwitchBridgeResult(std::move(*result));
}

}  // namespace

Result<LegacyDrainResult> inspect_legacy_drain(Connection& db) {
  auto s = fs::read_old_recovery_drain_snapshot(db);
  if (!s) return std::unexpected(s.error());
  return LegacyDrainResult{s->experiment_unresolved, s->experiment_unknown, s->run_unresolved, s->run_unknown};
}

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
  if (record.state.phase != "prepared") return fail("FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
  const auto digest = fs::exact_digest(record.payload_sha256);
  if (!digest) return fail("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  fs::PhaseAdvance cancel;
  cancel.operation_id = request.operation_id;
  cancel.expected_phase = "prepared";
  cancel.expected_phase_revision = record.phase_revision;
  cancel.expected_payload_sha256 = *digest;
  // The prepared state's outcomes, unchanged, with the cancelled phase and its code.
  cancel.next = {"cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"};
  cancel.now_epoch_ms = request.occurred_at_epoch_ms;
  auto advanced = fs::advance_phase_cas(db, cancel);
  if (!advanced) return fail("FORMAL_SWITCH_SAFE_CANCEL_FAILED:" + advanced.error().debug_text());
  return CanceledResult{request.operation_id};
}

Result<ReferenceOwnerFormalSwitchBridgeResult> dispatch_bridge_request(
    Connection& db, const ReferenceOwnerFormalSwitchBridgeRequest& request) {
  if (std::holds_alternative<InspectLegacyDrainRequest>(request)) return as_bridge_result(inspect_legacy_drain(db));
  if (const auto* list = std::get_if<ListRecoveriesRequest>(&request))
    return as_bridge_result(list_recoveries(db, *list));
  if (std::holds_alternative<DiscoverRecoveriesRequest>(request)) return as_bridge_result(discover_recoveries(db));
  if (const auto* cancel = std::get_if<CancelPreparedRequest>(&request))
    return as_bridge_result(cancel_prepared(db, *cancel));
  return not_available_yet(request);
}

Result<ReferenceOwnerFormalSwitchBridgeResult> reference_owner_formal_switch_bridge(
    app::AppHandle& app, const ReferenceOwnerFormalSwitchBridgeRequest& request) {
  auto db = store::open_connection(app);
  if (!db) return std::unexpected(db.error());
  return dispatch_bridge_request(*db, request);
}

}  // namespace tarvend::switch_bridge
