/*
 * Derives the hashes that tie a user's confirmation, the immutable envelope and the finished
 * switch together, and uses them to admit an operation to durable storage. Confirmation evidence
 * is built from an envelope, then frozen with a hash of its own fields, and the envelope must
 * carry that hash as its custody identity. Preparation checks this binding, has the port re-read
 * the current facts, compares them, stores the encoded envelope and reads it back. After the
 * commit, the finalization identity is derived again from the envelope and must equal the one
 * stored in it.
 */
#include "formal_switch/identities.hpp"

#include "formal_switch/digests.hpp"

namespace tarvend::formal_switch {

namespace {

// The identity text of a document: the hexadecimal SHA-256 of its canonical bytes.
Result<std::string> identity_text(const CanonicalValue& value) {
  auto digest = document_sha256(value);
  if (!digest) return std::unexpected(digest.error());
  return hex(*digest);
}

}  // namespace

// Leaves out confirmation_identity, since that field is the hash of this document. Freezing and
// validation both build it here, so they hash the same fields. Keys, value kinds and the version
// text all enter the hash: changing one alters every identity, and evidence frozen earlier would
// no longer validate.
CanonicalValue confirmation_identity_value(const FormalSwitchFinalConfirmationEvidenceV1& e) {
  return cv::object({
      {"contractVersion", cv::string("FormalSwitchFinalConfirmationEvidenceV1")},
      {"operationId", cv::string(e.operation_id)},
      {"ownerType", cv::string(e.owner_type)},
      {"ownerId", cv::string(e.owner_id)},
      {"manuscriptChannel", cv::string(e.manuscript_channel)},
      {"entryKind", cv::string(e.entry_kind)},
      {"oldCurrentFileRefIdentity", cv::string(e.old_current_file_ref_identity)},
      {"targetFileRefIdentity", cv::string(e.target_file_ref_identity)},
      {"candidateFileRefIdentity", cv::string(e.candidate_file_ref_identity)},
      {"candidatePhysicalRevision", cv::string(e.candidate_physical_revision)},
      {"candidateSha256", cv::bytes(e.candidate_sha256)},
      {"candidateByteLength", cv::u64(e.candidate_byte_length)},
      {"replacementDtoSha256", cv::bytes(e.replacement_dto_sha256)},
      {"descriptorIdentity", cv::string(e.descriptor_identity)},
      {"descriptorVersion", cv::u64(e.descriptor_version)},
      {"descriptorSha256", cv::bytes(e.descriptor_sha256)},
      {"previewSnapshotIdentity", cv::string(e.preview_snapshot_identity)},
  });
}

// The result is not finished: confirmation_identity is still empty until
// freeze_confirmation_identity fills it. The preview snapshot is a parameter because the binding
// check has no envelope field to compare it with.
Result<FormalSwitchFinalConfirmationEvidenceV1> confirmation_evidence_of(const FormalSwitchImmutableEnvelopeV1& e,
                                                                         std::string preview_snapshot_identity) {
  auto replacement = replacement_dto_sha256(e.replacement_dto);
  if (!replacement) return std::unexpected(replacement.error());
  FormalSwitchFinalConfirmationEvidenceV1 ev;
  ev.operation_id = e.operation_id;
  ev.owner_type = as_str(e.owner_type);
  ev.owner_id = e.owner_id;
  ev.manuscript_channel = as_str(e.manuscript_channel);
  ev.entry_kind = as_str(e.entry_kind);
  ev.old_current_file_ref_identity = e.old_current_file_ref_identity;
  ev.target_file_ref_identity = e.target_file_ref_identity;
  ev.candidate_file_ref_identity = e.candidate.file_ref_identity;
  ev.candidate_physical_revision = e.candidate.physical_revision;
  ev.candidate_sha256 = e.candidate.sha256;
  ev.candidate_byte_length = e.candidate.byte_length;
  ev.replacement_dto_sha256 = *replacement;
  ev.descriptor_identity = e.descriptor_identity;
  ev.descriptor_version = e.descriptor_version;
  ev.descriptor_sha256 = e.descriptor_hash;
  ev.preview_snapshot_identity = std::move(preview_snapshot_identity);
  return ev;
}

// Whatever identity the evidence arrives with is ignored and replaced, so freezing it twice gives
// the same text. Any field changed after this call makes validate_confirmation_binding fail.
Result<FormalSwitchFinalConfirmationEvidenceV1> freeze_confirmation_identity(
    FormalSwitchFinalConfirmationEvidenceV1 evidence) {
  auto identity = identity_text(confirmation_identity_value(evidence));
  if (!identity) return std::unexpected(identity.error());
  evidence.confirmation_identity = std::move(*identity);
  return evidence;
}

// Checks two things: that the evidence still hashes to the identity it carries, and that the
// envelope names that identity and agrees field by field. The preview snapshot identity is covered
// by the hash alone.
Result<void> validate_confirmation_binding(const FormalSwitchImmutableEnvelopeV1& envelope,
                                           const FormalSwitchFinalConfirmationEvidenceV1& e) {
  auto recomputed = identity_text(confirmation_identity_value(e));
  if (!recomputed) return std::unexpected(recomputed.error());
  auto replacement = replacement_dto_sha256(envelope.replacement_dto);
  const auto& c = envelope.candidate;
  // The first two comparisons form a chain: recomputed hash, evidence identity, envelope custody
  // identity. An edited evidence field breaks the first link, and evidence frozen for another
  // envelope breaks the second.
  const bool bound =
      e.confirmation_identity == *recomputed && envelope.operation_custody_identity == e.confirmation_identity &&
      e.operation_id == envelope.operation_id && e.owner_type == as_str(envelope.owner_type) &&
      e.owner_id == envelope.owner_id && e.manuscript_channel == as_str(envelope.manuscript_channel) &&
      e.entry_kind == as_str(envelope.entry_kind) &&
      e.old_current_file_ref_identity == envelope.old_current_file_ref_identity &&
      e.target_file_ref_identity == envelope.target_file_ref_identity &&
      e.candidate_file_ref_identity == c.file_ref_identity && e.candidate_physical_revision == c.physical_revision &&
      e.candidate_sha256 == c.sha256 && e.candidate_byte_length == c.byte_length;
  if (!bound) return fail("FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH");
  // The replacement digest is the eighth comparison; its own error comes first.
  if (!replacement) return std::unexpected(replacement.error());
  if (e.replacement_dto_sha256 != *replacement || e.descriptor_identity != envelope.descriptor_identity ||
      e.descriptor_version != envelope.descriptor_version || e.descriptor_sha256 != envelope.descriptor_hash) {
    return fail("FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH");
  }
  return {};
}

// Holds the replacement values as a digest, so the payload pins them without containing them. It
// names the success log entry but not the finalization identity, because that identity hashes the
// envelope's transaction payload and therefore has to be derived after it.
Result<Bytes> canonical_transaction_payload_bytes(const FormalSwitchImmutableEnvelopeV1& e) {
  auto replacement = replacement_dto_sha256(e.replacement_dto);
  if (!replacement) return std::unexpected(replacement.error());
  return canonical_bytes(cv::object({
      {"transactionPayloadVersion", cv::u64(e.transaction_payload_version)},
      {"operationId", cv::string(e.operation_id)},
      {"ownerType", cv::string(as_str(e.owner_type))},
      {"ownerId", cv::string(e.owner_id)},
      {"manuscriptChannel", cv::string(as_str(e.manuscript_channel))},
      {"targetFileRefIdentity", cv::string(e.target_file_ref_identity)},
      {"defaultFileRefIdentity", cv::string(e.default_file_ref_identity)},
      {"replacementDtoSha256", cv::bytes(*replacement)},
      {"ownerProtectedRowDigest", cv::bytes(e.owner_protected_row_digest)},
      {"bindingDigest", cv::bytes(e.binding_digest)},
      {"lifecycleCoverageDigest", cv::bytes(e.lifecycle_coverage_digest)},
      {"successOperationLogId", cv::string(e.success_operation_log_id)},
  }));
}

// Hashes the transaction payload as the envelope holds it, without building it anew. The
// envelope's finalization_identity is not an input, so the value can be computed before that field
// is filled and computed again later for comparison.
Result<std::string> derive_finalization_identity(const FormalSwitchImmutableEnvelopeV1& e) {
  return identity_text(cv::object({
      {"contractVersion", cv::string("CanonicalFormalSwitchFinalizationResultV1")},
      {"operationId", cv::string(e.operation_id)},
      {"ownerType", cv::string(as_str(e.owner_type))},
      {"ownerId", cv::string(e.owner_id)},
      {"manuscriptChannel", cv::string(as_str(e.manuscript_channel))},
      {"targetFileRefIdentity", cv::string(e.target_file_ref_identity)},
      {"activationLogicalIdentity", cv::string(e.activation_logical_identity)},
      {"successOperationLogId", cv::string(e.success_operation_log_id)},
      {"transactionPayloadSha256", cv::bytes(sha256_of(e.transaction_payload))},
  }));
}

// The caller classifies the database first; NotApplied, Diverged and Unverifiable are all refused
// with one code, so activation gets an expected state only for an exactly committed switch.
Result<CanonicalFormalSwitchFinalizationResultV1> derive_pre_activation_finalization(
    const VerifiedFormalSwitchOperation& operation, DurableDbState classification) {
  if (classification != DurableDbState::CommittedExactly) return fail("FORMAL_SWITCH_FINALIZATION_DB_POST_NOT_EXACT");
  const auto& e = operation.envelope;
  auto identity = derive_finalization_identity(e);
  if (!identity) return std::unexpected(identity.error());
  // The stored identity is compared with a fresh derivation, so an envelope whose fields and
  // identity disagree goes no further.
  if (*identity != e.finalization_identity) return fail("FORMAL_SWITCH_FINALIZATION_IDENTITY_MISMATCH");
  const auto digest = exact_digest(operation.record.payload_sha256);
  if (!digest) return fail("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  // The values are matched to the struct's fields by position. Seven neighbouring fields are
  // strings, so two swapped entries would still compile; keep this order in step with the
  // declaration.
  return CanonicalFormalSwitchFinalizationResultV1{e.operation_id,
                                                   std::string(as_str(e.owner_type)),
                                                   e.owner_id,
                                                   std::string(as_str(e.manuscript_channel)),
                                                   e.target_file_ref_identity,
                                                   e.activation_logical_identity,
                                                   std::move(*identity),
                                                   *digest};
}

namespace {

// Two absent runtimes agree, and one present against one absent does not. Presence is compared
// first, so when seen has a value, given has one too and both can be dereferenced.
bool same_mounted(const std::optional<MountedRuntimeEvidenceV1>& seen,
                  const std::optional<MountedRuntimeEvidenceV1>& given) {
  return seen.has_value() == given.has_value() && (!seen || *seen == *given);
}

// Every fact of the fresh re-read must be the one the envelope and the evidence fix.
bool snapshot_agrees(const FinalRevalidationSnapshotV1& s, const FormalSwitchImmutableEnvelopeV1& e,
                     const FormalSwitchFinalConfirmationEvidenceV1& evidence, const Bytes32& payload_sha256,
                     const std::optional<MountedRuntimeEvidenceV1>& old_mounted,
                     const std::optional<MountedRuntimeEvidenceV1>& target_mounted) {
  // Equality with the caller's runtimes is not enough, as both could describe the wrong
  // manuscript; a mounted runtime is therefore also checked against the session and file
  // identities in the envelope. An unmounted one passes that part. The expected hash of the old
  // file comes from the settlement plan, and fresh defaults to false, so a snapshot not marked
  // complete is refused.
  return s.payload_sha256 == payload_sha256 && s.confirmation_identity == evidence.confirmation_identity &&
         s.target_file_ref_id == e.target_file_ref_identity &&
         s.candidate_physical_revision == e.candidate.physical_revision && s.candidate_sha256 == e.candidate.sha256 &&
         s.candidate_byte_length == e.candidate.byte_length &&
         s.old_current_file_ref_id == e.old_current_file_ref_identity &&
         s.old_current_physical_revision == e.old_current_expected_physical_revision &&
         s.old_current_whole_file_sha256 == e.settlement_plan.expected_whole_file_hash &&
         s.owner_protected_row_digest == e.owner_protected_row_digest && s.binding_digest == e.binding_digest &&
         s.lifecycle_coverage_digest == e.lifecycle_coverage_digest && s.descriptor_identity == e.descriptor_identity &&
         s.descriptor_version == e.descriptor_version && s.descriptor_sha256 == e.descriptor_hash && s.fresh &&
         same_mounted(s.old_current_mounted, old_mounted) && same_mounted(s.target_mounted, target_mounted) &&
         (!s.old_current_mounted ||
          validate_mounted_runtime(*s.old_current_mounted, e.old_current_logical_session_identity,
                                   e.old_current_file_ref_identity)) &&
         (!s.target_mounted ||
          validate_mounted_runtime(*s.target_mounted, e.target_logical_session_identity, e.target_file_ref_identity));
}

}  // namespace

// The envelope is encoded once, and those bytes serve for the hash given to the port, the stored
// row and the read-back comparison. Encoding it again between these steps would loosen the link
// between what was checked and what was stored.
Result<FormalSwitchPreparedOperationV1> revalidate_and_prepare_exact(
    store::sqlite::Connection& db, const FormalSwitchImmutableEnvelopeV1& envelope,
    const FormalSwitchFinalConfirmationEvidenceV1& evidence,
    const std::optional<MountedRuntimeEvidenceV1>& old_current_mounted,
    const std::optional<MountedRuntimeEvidenceV1>& target_mounted, FinalRevalidationPortV1& port) {
  // Evidence that does not fit the envelope is turned away before the port or the database is
  // used.
  if (auto bound = validate_confirmation_binding(envelope, evidence); !bound) return std::unexpected(bound.error());
  auto bytes = encode_envelope(envelope);
  if (!bytes) return std::unexpected(bytes.error());
  const Bytes32 payload_sha256 = sha256_of(*bytes);
  auto snapshot = port.fresh_revalidate(envelope, payload_sha256);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The port's reads took time: the confirmation is checked once more.
  if (auto bound = validate_confirmation_binding(envelope, evidence); !bound) return std::unexpected(bound.error());
  // Comes before the insert, so a changed file, owner row or runtime leaves no prepared operation
  // behind from this call.
  if (!snapshot_agrees(*snapshot, envelope, evidence, payload_sha256, old_current_mounted, target_mounted)) {
    return fail("FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT");
  }
  auto prepared = prepare_encoded_operation(db, *bytes);
  if (!prepared) return std::unexpected(prepared.error());
  using Kind = FormalSwitchPrepareOutcome::Kind;
  // AlreadyPrepared is accepted so that a repeated call for the same operation can go on; the
  // read-back below still requires the stored bytes to be these. Any other outcome is a conflict.
  if (prepared->kind != Kind::Inserted && prepared->kind != Kind::AlreadyPrepared) {
    return fail("FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
  }
  auto operation = read_verified_operation_for_continuation(db, envelope.operation_id);
  if (!operation) return std::unexpected(operation.error());
  const auto stored_digest = exact_digest(operation->record.payload_sha256);
  // Both the stored payload and its recorded digest must match, since either could differ alone.
  // The test for a missing digest stands before the dereference and has to stay there.
  if (operation->record.immutable_payload != *bytes || !stored_digest || *stored_digest != payload_sha256) {
    return fail("FORMAL_SWITCH_REVALIDATION_PREPARE_HASH_MISMATCH");
  }
  // The bytes are moved out only now, after their last comparison; the digest was taken from them
  // earlier and is returned beside them.
  return FormalSwitchPreparedOperationV1{std::move(*operation), std::move(*bytes), payload_sha256};
}

}  // namespace tarvend::formal_switch
