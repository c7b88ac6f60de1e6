/*
 * Supplies a formal switch with its last check before finalization and with the runtime state to
 * activate afterwards. The revalidation port reads the binding, lifecycle, owner fields and both
 * files again and condenses them into one snapshot, which also carries facts fixed beforehand. The
 * runtime port does no mounting of its own: it answers from the activation report it was built
 * with, after comparing that report with the expected result.
 */
#include "switch_bridge/ports.hpp"

#include "formal_switch/digests.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;

// The result is filled by position, so these values must stay in the order of the struct's
// members.
fs::MountedRuntimeEvidenceV1 mounted(const ReferenceOwnerRuntimeEvidenceInput& input) {
  return {input.actual_runtime_handle, input.runtime_generation, input.runtime_consumer_id, input.logical_identity,
          input.file_ref_id};
}

// The order follows the dependencies: coverage needs lifecycle and binding, and the row digest
// needs owner state and coverage. The first failing step ends the call with its own error, so no
// partial snapshot is returned.
Result<fs::FinalRevalidationSnapshotV1> BridgeRevalidationPort::fresh_revalidate(
    const fs::FormalSwitchImmutableEnvelopeV1& envelope, const fs::Bytes32& payload_sha256) {
  auto binding = fs::read_binding(db_, envelope);
  if (!binding) return std::unexpected(binding.error());
  auto lifecycle = applier_.read_owner_lifecycle(db_, envelope);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  auto coverage = fs::lifecycle_coverage_digest(envelope, *lifecycle, *binding);
  if (!coverage) return std::unexpected(coverage.error());
  auto state = applier_.read_owner_state(db_, envelope);
  if (!state) return std::unexpected(state.error());
  auto old_current = physical_snapshot(facts_.old_current_file);
  if (!old_current) return std::unexpected(old_current.error());
  auto target = physical_snapshot(facts_.target_file);
  if (!target) return std::unexpected(target.error());
  auto protected_row = fs::owner_protected_row_digest(envelope, *state, *coverage);
  if (!protected_row) return std::unexpected(protected_row.error());
  auto binding_digest = fs::binding_digest(*binding);
  if (!binding_digest) return std::unexpected(binding_digest.error());
  // Filled by position as well. File ids, the confirmation identity and both runtimes come from
  // the stored facts; revisions, hashes and the target's size come from the snapshots just taken.
  return fs::FinalRevalidationSnapshotV1{facts_.confirmation_identity,
                                         payload_sha256,
                                         facts_.target_file.id,
                                         target->revision,
                                         target->sha256,
                                         target->bytes.size(),
                                         facts_.old_current_file.id,
                                         old_current->revision,
                                         old_current->sha256,
                                         *protected_row,
                                         *binding_digest,
                                         *coverage,
                                         envelope.descriptor_identity,
                                         envelope.descriptor_version,
                                         envelope.descriptor_hash,
                                         facts_.old_current_runtime,
                                         facts_.target_runtime,
                                         true};
}

ObservedRuntimePort::ObservedRuntimePort(const ReferenceOwnerActivationInput& activation)
    : reported_{mounted(activation.runtime), activation.exact_active} {}

Result<fs::RuntimeActivationSnapshotV1> ObservedRuntimePort::fresh_reacquire(
    const fs::CanonicalFormalSwitchFinalizationResultV1& expected) {
  // Both the logical identity and the file reference must agree with the result. One mismatch is
  // enough to refuse, so a report about another file cannot stand for this activation.
  if (reported_.mounted.logical_identity != expected.activation_logical_identity ||
      reported_.mounted.file_ref_id != expected.target_file_ref_identity) {
    return fail("FORMAL_SWITCH_ACTIVATION_IDENTITY_MISMATCH");
  }
  return reported_;
}

Result<fs::RuntimeActivationSnapshotV1> ObservedRuntimePort::read_actual_state(
    const fs::RuntimeActivationSnapshotV1& reacquired) {
  // Hands back what it was given, so the state seen here is the one that fresh_reacquire returned.
  return reacquired;
}

Result<void> ObservedRuntimePort::activate_idempotently(const fs::RuntimeActivationSnapshotV1&,
                                                        const fs::CanonicalFormalSwitchFinalizationResultV1&) {
  // Starts nothing and changes nothing, so repeated calls give the same answer. Success depends
  // solely on the report's exact_active flag.
  if (!reported_.exact_active) return fail("FORMAL_SWITCH_RUNTIME_NOT_ACTIVE");
  return {};
}

}  // namespace tarvend::switch_bridge
