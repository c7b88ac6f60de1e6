#pragma once
// The program's envelope record with the same values as the hand-written default
// envelope of canonical_fixture.hpp, so a test can compare the encoder's bytes with
// the hand-written ones and change one field on either side.
#include <algorithm>

#include "canonical_fixture.hpp"
#include "formal_switch/digests.hpp"
#include "formal_switch/envelope.hpp"
#include "formal_switch/identities.hpp"

namespace tarvend::test::canonical {

inline ::tarvend::formal_switch::Bytes32 digest_of(std::uint8_t byte) {
  ::tarvend::formal_switch::Bytes32 out;
  out.fill(byte);
  return out;
}

inline ::tarvend::formal_switch::FormalSwitchImmutableEnvelopeV1 sample_envelope(
    const std::string& operation_id = "op-1") {
  ::tarvend::formal_switch::FormalSwitchImmutableEnvelopeV1 e;
  e.operation_id = operation_id;
  e.descriptor_identity = "descriptor";
  e.descriptor_version = 1;
  e.descriptor_hash = digest_of(0xd1);
  e.owner_type = ::tarvend::formal_switch::FormalSwitchOwnerType::Experiment;
  e.owner_id = "e1";
  e.manuscript_channel = ::tarvend::formal_switch::FormalSwitchManuscriptChannel::Primary;
  e.entry_kind = ::tarvend::formal_switch::FormalSwitchEntryKind::UserConfirmedSwitch;
  e.old_current_file_ref_identity = "fr-old";
  e.default_file_ref_identity = "fr-default";
  e.target_file_ref_identity = "fr-target";
  e.old_current_logical_session_identity = "session-old";
  e.target_logical_session_identity = "session-target";
  e.candidate = {"fr-target", "rev-candidate", digest_of(0xc1), 12, "utf-8"};
  e.replacement_dto = {{"summary", "new"}, {"other", std::nullopt}};
  e.owner_protected_row_digest = digest_of(0xa1);
  e.binding_digest = digest_of(0xa2);
  e.lifecycle_coverage_digest = digest_of(0xa3);
  e.old_current_expected_physical_revision = "rev-old";
  auto& p = e.settlement_plan;
  p.byte_start = 0;
  p.byte_end = 4;
  p.expected_whole_file_hash = digest_of(0xb1);
  p.expected_controlled_region_preimage_hash = digest_of(0xb2);
  p.replacement_bytes = raw("post");
  p.expected_whole_file_post_hash = digest_of(0xb3);
  p.bom_state = "ABSENT";
  p.line_ending_policy = "PRESERVE_SNAPSHOT_EXACT";
  p.boundary_newline_ownership = "NONE";
  p.write_once_operation_id = operation_id;
  e.transaction_payload = raw("payload");
  e.success_operation_log_id = "log-" + operation_id;
  e.formal_switch_operation_id = operation_id;
  e.activation_logical_identity = "activation-" + operation_id;
  e.finalization_identity = "finalization-" + operation_id;
  e.operation_custody_identity = "custody-" + operation_id;
  e.created_at_epoch_ms = 1000;
  return e;
}

// The hand-written fields with one field's value replaced.
inline std::vector<Field> with_field(std::vector<Field> fields, const std::string& name, Bytes value) {
  for (auto& field : fields) {
    if (field.first == name) field.second = std::move(value);
  }
  return fields;
}

// The user's confirmation of the envelope as the begin path builds it.
inline ::tarvend::formal_switch::FormalSwitchFinalConfirmationEvidenceV1 evidence_for(
    const ::tarvend::formal_switch::FormalSwitchImmutableEnvelopeV1& e) {
  return *::tarvend::formal_switch::confirmation_evidence_of(e, "preview-1");
}

// An envelope whose derived fields are filled in the order the begin path fills them,
// with its frozen evidence.
struct BoundSwitch {
  ::tarvend::formal_switch::FormalSwitchImmutableEnvelopeV1 envelope;
  ::tarvend::formal_switch::FormalSwitchFinalConfirmationEvidenceV1 evidence;
};

inline BoundSwitch bound_switch(::tarvend::formal_switch::FormalSwitchImmutableEnvelopeV1 e = sample_envelope()) {
  namespace fs = ::tarvend::formal_switch;
  e.transaction_payload = *fs::canonical_transaction_payload_bytes(e);
  e.finalization_identity = *fs::derive_finalization_identity(e);
  auto evidence = *fs::freeze_confirmation_identity(evidence_for(e));
  e.operation_custody_identity = evidence.confirmation_identity;
  return {std::move(e), std::move(evidence)};
}

}  // namespace tarvend::test::canonical
