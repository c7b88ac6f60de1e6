#pragma once
// The three identities that tie a switch together from the user's confirmation to
// the activation of the new manuscript (confirmation identity, transaction payload,
// finalization identity), and the final revalidation that stands between a begin
// request and the immutable operation row.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "formal_switch/canonical.hpp"
#include "formal_switch/envelope.hpp"
#include "formal_switch/execution.hpp"
#include "formal_switch/operation_store.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

// The user's final confirmation of one switch.
struct FormalSwitchFinalConfirmationEvidenceV1 {
  std::string confirmation_identity;  // empty until frozen; never covered by the identity
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string entry_kind;
  std::string old_current_file_ref_identity;
  std::string target_file_ref_identity;
  std::string candidate_file_ref_identity;
  std::string candidate_physical_revision;
  Bytes32 candidate_sha256{};
  std::uint64_t candidate_byte_length = 0;
  Bytes32 replacement_dto_sha256{};
  std::string descriptor_identity;
  std::uint64_t descriptor_version = 0;
  Bytes32 descriptor_sha256{};
  std::string preview_snapshot_identity;
};

// What the final revalidation returns: the operation as read back after preparation,
// its encoded envelope and their SHA-256.
struct FormalSwitchPreparedOperationV1 {
  VerifiedFormalSwitchOperation operation;
  Bytes envelope_bytes;
  Bytes32 payload_sha256{};
};

// The confirmation evidence of an envelope as the user confirmed it with the preview
// of `preview_snapshot_identity`; its identity is still to be frozen.
Result<FormalSwitchFinalConfirmationEvidenceV1> confirmation_evidence_of(const FormalSwitchImmutableEnvelopeV1& envelope,
                                                                         std::string preview_snapshot_identity);
CanonicalValue confirmation_identity_value(const FormalSwitchFinalConfirmationEvidenceV1& evidence);
// The evidence with its confirmation identity set (any earlier text replaced).
Result<FormalSwitchFinalConfirmationEvidenceV1> freeze_confirmation_identity(
    FormalSwitchFinalConfirmationEvidenceV1 evidence);
// "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH" at the first field that disagrees.
Result<void> validate_confirmation_binding(const FormalSwitchImmutableEnvelopeV1& envelope,
                                           const FormalSwitchFinalConfirmationEvidenceV1& evidence);
// The canonical bytes of what the database step will write (unhashed).
Result<Bytes> canonical_transaction_payload_bytes(const FormalSwitchImmutableEnvelopeV1& envelope);
Result<std::string> derive_finalization_identity(const FormalSwitchImmutableEnvelopeV1& envelope);
Result<CanonicalFormalSwitchFinalizationResultV1> derive_pre_activation_finalization(
    const VerifiedFormalSwitchOperation& operation, DurableDbState classification);

// Checks the confirmation, has the port re-read everything the switch depends on,
// compares that with the envelope, prepares the operation and reads it back.
Result<FormalSwitchPreparedOperationV1> revalidate_and_prepare_exact(
    store::sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope,
    const FormalSwitchFinalConfirmationEvidenceV1& evidence,
    const std::optional<MountedRuntimeEvidenceV1>& old_current_mounted,
    const std::optional<MountedRuntimeEvidenceV1>& target_mounted, FinalRevalidationPortV1& port);

}  // namespace tarvend::formal_switch
