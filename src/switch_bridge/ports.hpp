#pragma once
// The bridge's side of the coordinators' two ports. The revalidation port re-reads,
// just before a switch is prepared, everything the switch depends on (binding,
// lifecycle, owner state and both files); it only reads and computes, the comparison
// is the caller's. The observed runtime port replays the front end's report of its
// editor: the back end cannot activate a manuscript itself, so it can only confirm
// what the front end says it did.
#include <string>

#include "common/error.hpp"
#include "formal_switch/execution.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/readers.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

// The five values of the front end's evidence, copied; nothing is checked here.
formal_switch::MountedRuntimeEvidenceV1 mounted(const ReferenceOwnerRuntimeEvidenceInput& input);

// Built for one begin request; borrows its connection and applier.
class BridgeRevalidationPort final : public formal_switch::FinalRevalidationPortV1 {
 public:
  struct Facts {
    std::string confirmation_identity;
    formal_switch::MountedRuntimeEvidenceV1 old_current_runtime;
    formal_switch::MountedRuntimeEvidenceV1 target_runtime;
    FileRefFacts old_current_file;
    FileRefFacts target_file;
  };
  BridgeRevalidationPort(store::sqlite::Connection& db, const formal_switch::FormalSwitchOwnerApplierV1& applier,
                         Facts facts)
      : db_(db), applier_(applier), facts_(std::move(facts)) {}

  Result<formal_switch::FinalRevalidationSnapshotV1> fresh_revalidate(
      const formal_switch::FormalSwitchImmutableEnvelopeV1& envelope,
      const formal_switch::Bytes32& payload_sha256) override;

 private:
  store::sqlite::Connection& db_;
  const formal_switch::FormalSwitchOwnerApplierV1& applier_;
  Facts facts_;
};

// Built for one resolveActivation request from the front end's report.
class ObservedRuntimePort final : public formal_switch::CanonicalRuntimeReacquisitionPortV1 {
 public:
  explicit ObservedRuntimePort(const ReferenceOwnerActivationInput& activation);

  // The report, when it names the expected activation identity and target file;
  // "FORMAL_SWITCH_ACTIVATION_IDENTITY_MISMATCH" otherwise.
  Result<formal_switch::RuntimeActivationSnapshotV1> fresh_reacquire(
      const formal_switch::CanonicalFormalSwitchFinalizationResultV1& expected) override;
  // The snapshot given, unchanged.
  Result<formal_switch::RuntimeActivationSnapshotV1> read_actual_state(
      const formal_switch::RuntimeActivationSnapshotV1& reacquired) override;
  // Changes nothing: succeeds exactly when the report says the target is active
  // ("FORMAL_SWITCH_RUNTIME_NOT_ACTIVE" otherwise).
  Result<void> activate_idempotently(const formal_switch::RuntimeActivationSnapshotV1& current,
                                     const formal_switch::CanonicalFormalSwitchFinalizationResultV1& expected) override;

 private:
  formal_switch::RuntimeActivationSnapshotV1 reported_;
};

}  // namespace tarvend::switch_bridge
