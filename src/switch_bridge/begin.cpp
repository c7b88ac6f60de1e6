/*
 * Turns a begin input into a prepared switch operation. Checks come in stages: the input first,
 * then the file references and both files, then the owner's binding, lifecycle and state, and the
 * first failure ends the begin. The envelope is filled along the way and passed half built to the
 * owner's applier, so the fields naming the owner must be set before those reads. The digests and
 * identities are added last, and the finished envelope goes with the frozen confirmation evidence
 * to the final revalidation.
 */
#include "switch_bridge/begin.hpp"

#include "common/time.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "formal_switch/digests.hpp"
#include "formal_switch/phase_cas.hpp"
#include "switch_bridge/appliers.hpp"
#include "switch_bridge/descriptors.hpp"
#include "switch_bridge/drive.hpp"
#include "switch_bridge/owners.hpp"
#include "switch_bridge/ports.hpp"
#include "switch_bridge/readers.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;
using store::sqlite::Connection;

namespace {

constexpr std::string_view kInputInvalid = "FORMAL_SWITCH_BRIDGE_INPUT_INVALID";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Blank means that nothing is left after trimming white space, so "  " counts as missing just like
// "".
bool is_blank_input(std::string_view text) { return unicode::trim_white_space_view(text).empty(); }

// Another unresolved switch of the same review and channel must be of the same review
// type: a review's recoveries are looked for under one type at a time.
Result<void> no_cross_subtype_recovery(Connection& db, const ReferenceOwnerBeginInput& in,
                                       fs::FormalSwitchReviewType review_type) {
  // A failed read stops the begin; it must not pass for a list with nothing pending.
  auto summaries = fs::read_unresolved_operation_summaries(db);
  if (!summaries) return std::unexpected(summaries.error());
  for (const auto& s : *summaries) {
    // Skipping the operation's own id keeps a begin repeated under the same id from conflicting
    // with itself here; other owners and channels do not matter.
    if (s.operation_id == in.operation_id || s.owner_type != in.owner_type || s.owner_id != in.owner_id ||
        s.manuscript_channel != in.manuscript_channel) {
      continue;
    }
    // With a stage switch still unresolved, a periodic begin on the same review and channel fails,
    // while another stage begin passes this check.
    if (s.owner_subtype != as_str(review_type)) return fail("FORMAL_SWITCH_REVIEW_CROSS_SUBTYPE_RECOVERY_PENDING");
  }
  return {};
}

// The runtime must name both the file reference and the session identity derived from the same
// input, so evidence for another file or owner does not match. The handle and consumer id need
// only be non-blank here.
bool runtime_is_consistent(const ReferenceOwnerRuntimeEvidenceInput& runtime, std::string_view file_ref_id,
                           std::string_view logical_identity) {
  return runtime.file_ref_id == file_ref_id && runtime.logical_identity == logical_identity &&
         !is_blank_input(runtime.actual_runtime_handle) && !is_blank_input(runtime.runtime_consumer_id);
}

// The consistency rules of the input alone.
bool input_is_consistent(const ReferenceOwnerBeginInput& in, std::int64_t occurred_ms, ReferenceOwnerKind kind,
                         const SwitchDescriptor& descriptor) {
  const auto sessions = session_identities(in);
  // A review must bring all three pieces of evidence, with a revision of zero or more. For the
  // other kinds all three must be absent, so a stray one fails the begin instead of being ignored.
  const bool review_evidence =
      kind == ReferenceOwnerKind::Review
          ? in.expected_structured_revision && *in.expected_structured_revision >= 0 &&
                in.expected_descriptor_identity == descriptor.identity && in.expected_lifecycle_evidence &&
                !is_blank_input(*in.expected_lifecycle_evidence)
          : !in.expected_structured_revision && !in.expected_descriptor_identity && !in.expected_lifecycle_evidence;
  // The time arrives twice, as text and as milliseconds, and both must name the same instant:
  // "1970-01-01T00:00:01Z" goes only with 1000. The two runtimes are checked crosswise against
  // their own file and session, so swapping current and target fails.
  return !is_blank_input(in.operation_id) && !is_blank_input(in.owner_id) && !is_blank_input(in.occurred_at) &&
         occurred_ms == in.occurred_at_epoch_ms && !is_blank_input(in.preview_snapshot_identity) &&
         in.old_current_file_ref_id != in.target_file_ref_id &&
         runtime_is_consistent(in.current_runtime, in.old_current_file_ref_id, sessions.current) &&
         runtime_is_consistent(in.target_runtime, in.target_file_ref_id, sessions.target) && review_evidence;
}

fs::SettlementPlanV1 whole_file_plan(const ReferenceOwnerBeginInput& in, const files::ExplicitPhysicalSnapshot& old) {
  fs::SettlementPlanV1 plan;
  // The controlled region is the whole old file: for a file of 120 bytes the range runs from 0 to
  // 120, and for an empty one from 0 to 0.
  plan.byte_start = 0;
  plan.byte_end = old.bytes.size();
  plan.expected_whole_file_hash = old.sha256;
  plan.expected_controlled_region_preimage_hash = fs::sha256_of(fs::bytes_of(old.bytes));
  const auto post = fs::bytes_of(in.expected_old_current_post_text);
  // The replacement bytes and the post hash below come from the same text, so they cannot
  // disagree.
  plan.replacement_bytes.assign(post.begin(), post.end());
  plan.expected_whole_file_post_hash = fs::sha256_of(post);
  // Any encoding other than "utf-8-bom" is taken as having no mark; the caller has already checked
  // that the post text agrees with this.
  plan.bom_state = old.encoding == "utf-8-bom" ? "UTF8_BOM" : "ABSENT";
  plan.line_ending_policy = "PRESERVE_SNAPSHOT_EXACT";
  plan.boundary_newline_ownership = "NONE";
  plan.write_once_operation_id = in.operation_id;
  return plan;
}

bool binding_names_given_files(const fs::BindingStateV1& b, const ReferenceOwnerBeginInput& in,
                               ReferenceManuscriptChannel channel) {
  // The input may be older than the binding: if the current or default file was changed since, the
  // ids differ and the begin is refused. A deleted binding is refused even when every id matches.
  return b.current_file_ref_id == in.old_current_file_ref_id &&
         b.default_manuscript_file_ref_id == in.default_file_ref_id && b.owner_type == in.owner_type &&
         b.owner_id == in.owner_id && b.manuscript_channel == as_str(channel) && !b.deleted_at;
}

bool lifecycle_admits_switch(ReferenceOwnerKind kind, const fs::OwnerLifecycleV1& lifecycle,
                             const fs::OwnerProtectedStateV1& state) {
  // Literature records and reviews may stand without a project; an owner of any other kind without
  // one cannot be switched.
  const bool needs_project = kind != ReferenceOwnerKind::Literature && kind != ReferenceOwnerKind::Review;
  if (needs_project && !state.project_id) return false;
  if (lifecycle.owner_deleted_at) return false;
  // One deleted parent anywhere in the chain is enough to refuse, even if the owner itself is not
  // deleted; an empty chain passes.
  for (const auto& parent : lifecycle.parent_chain) {
    if (parent.deleted_at) return false;
  }
  return true;
}

}  // namespace

SwitchSessionIdentities session_identities(const ReferenceOwnerBeginInput& in) {
  // Owner type "experiment", id "e1", channel "primary" and old file "f1" give
  // "experiment:e1:primary:current:f1". The activation identity names no file, so it is the same
  // for each switch of that owner and channel.
  const std::string owner = in.owner_type + ":" + in.owner_id + ":" + in.manuscript_channel;
  return {owner + ":current:" + in.old_current_file_ref_id, owner + ":independent:" + in.target_file_ref_id,
          owner + ":current"};
}

Result<fs::FormalSwitchPreparedOperationV1> build_and_prepare(Connection& db, const ReferenceOwnerBeginInput& in,
                                                              TargetCleanupProcessState& cleanup) {
  // The input alone.
  if (auto drained = require_legacy_drained(db); !drained) return std::unexpected(drained.error());
  // The kind is parsed before the channel because which channels are admitted depends on it.
  auto kind = parse_reference_owner_kind(in.owner_type);
  if (!kind) return std::unexpected(kind.error());
  auto channel = parse_reference_channel(*kind, in.manuscript_channel);
  if (!channel) return std::unexpected(channel.error());
  auto owner_applier = applier(*kind);
  if (!owner_applier) return std::unexpected(owner_applier.error());
  // Two levels are unwrapped here: the outer one tells whether the subtype was acceptable, the
  // inner one whether the owner has a review type at all.
  auto review_type = canonical_owner_subtype(*kind, in.owner_subtype);
  if (!review_type) return std::unexpected(review_type.error());
  if (*review_type) {
    if (auto alone = no_cross_subtype_recovery(db, in, **review_type); !alone) return std::unexpected(alone.error());
  }
  auto descriptor = canonical_descriptor(*kind, *channel, *review_type);
  if (!descriptor) return std::unexpected(descriptor.error());
  const auto occurred_ms = time::parse_rfc3339_ms(in.occurred_at);
  if (!occurred_ms) return fail("FORMAL_SWITCH_OCCURRED_AT_INVALID");
  if (!input_is_consistent(in, *occurred_ms, *kind, *descriptor)) return fail(std::string(kInputInvalid));
  // The owner rows are stamped with this time only in the database step, after the old
  // file was rewritten; a time that cannot be written there must stop the switch now,
  // while nothing has been prepared, or it could never finish nor be cancelled.
  if (auto stamp = timestamp_from_envelope(in.occurred_at_epoch_ms); !stamp) return std::unexpected(stamp.error());

  // The file references and both files as they are on disk.
  auto old_ref = read_file_ref(db, *kind, *channel, in.owner_id, in.old_current_file_ref_id);
  if (!old_ref) return std::unexpected(old_ref.error());
  auto default_ref = read_file_ref(db, *kind, *channel, in.owner_id, in.default_file_ref_id);
  if (!default_ref) return std::unexpected(default_ref.error());
  auto target_ref = read_file_ref(db, *kind, *channel, in.owner_id, in.target_file_ref_id);
  if (!target_ref) return std::unexpected(target_ref.error());
  // Two different reference ids can still lead to one file, which the id comparison in
  // input_is_consistent cannot see. Switching a file to itself is refused here by path identity.
  if (target_ref->path_identity_key == old_ref->path_identity_key) return fail("FORMAL_SWITCH_TARGET_CONFLICT");
  auto old_snapshot = physical_snapshot(*old_ref);
  if (!old_snapshot) return std::unexpected(old_snapshot.error());
  auto target_snapshot = physical_snapshot(*target_ref);
  if (!target_snapshot) return std::unexpected(target_snapshot.error());
  // Both files must still be at the revisions the input names; otherwise the confirmed texts and
  // the target were chosen from content that is no longer on disk.
  if (old_snapshot->revision != in.old_current_physical_revision ||
      target_snapshot->revision != in.target_physical_revision) {
    return fail("FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT");
  }
  // A file of exactly kMaxManuscriptBytes still passes; one byte more is refused.
  if (old_snapshot->bytes.size() > files::kMaxManuscriptBytes ||
      target_snapshot->bytes.size() > files::kMaxManuscriptBytes) {
    return fail(std::string(files::code::kFileTooLarge));
  }
  // The post text becomes the old file's whole content, which the settlement would
  // refuse as too large only after the operation was prepared.
  if (in.expected_old_current_post_text.size() > files::kMaxManuscriptBytes) {
    return fail(std::string(files::code::kFileTooLarge));
  }
  // The confirmed post text keeps the old file's byte-order mark, or its absence.
  if (in.expected_old_current_post_text.starts_with(kByteOrderMark) != (old_snapshot->encoding == "utf-8-bom")) {
    return fail("FORMAL_SWITCH_OLD_CURRENT_ENCODING_CONFLICT");
  }
  auto replacements = normalized_replacements(*kind, *channel, *review_type, in.replacements);
  if (!replacements) return std::unexpected(replacements.error());

  const auto sessions = session_identities(in);
  fs::FormalSwitchImmutableEnvelopeV1 e;
  e.operation_id = in.operation_id;
  e.descriptor_identity = descriptor->identity;
  e.descriptor_version = 1;
  // The hash is taken over the descriptor's text, not its identity, so a changed or reordered key
  // list gives another hash even under the same identity.
  e.descriptor_hash = fs::sha256_of(fs::bytes_of(descriptor->text));
  e.owner_type = *kind;
  e.owner_id = in.owner_id;
  e.manuscript_channel = *channel;
  e.entry_kind = fs::FormalSwitchEntryKind::UserConfirmedSwitch;
  e.owner_subtype = *review_type;
  e.old_current_file_ref_identity = old_ref->id;
  e.default_file_ref_identity = default_ref->id;
  e.target_file_ref_identity = target_ref->id;
  e.old_current_logical_session_identity = in.current_runtime.logical_identity;
  e.target_logical_session_identity = in.target_runtime.logical_identity;
  e.candidate = {target_ref->id, target_snapshot->revision, target_snapshot->sha256, target_snapshot->bytes.size(),
                 target_snapshot->encoding};
  e.replacement_dto = std::move(*replacements);
  e.old_current_expected_physical_revision = old_snapshot->revision;
  // The plan is built from the snapshot whose revision was checked above; reading the file again
  // here could mix two states of it.
  e.settlement_plan = whole_file_plan(in, *old_snapshot);
  e.success_operation_log_id = in.operation_id;
  e.formal_switch_operation_id = in.operation_id;
  e.activation_logical_identity = sessions.activation;
  // This identity and the custody identity below are derived from the envelope itself further
  // down, so both hold a fixed text until then.
  e.finalization_identity = "pending";
  e.operation_custody_identity = "pending";
  e.created_at_epoch_ms = in.occurred_at_epoch_ms;

  // The owner: its binding, lifecycle and protected state.
  auto binding = fs::read_binding(db, e);
  if (!binding) return std::unexpected(binding.error());
  if (!binding_names_given_files(*binding, in, *channel)) return fail("FORMAL_SWITCH_BINDING_IDENTITY_CONFLICT");
  auto lifecycle = (*owner_applier)->read_owner_lifecycle(db, e);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  // The coverage digest takes in both the lifecycle and the binding, which is why both are read
  // before it.
  auto coverage = fs::lifecycle_coverage_digest(e, *lifecycle, *binding);
  if (!coverage) return std::unexpected(coverage.error());
  e.lifecycle_coverage_digest = *coverage;
  auto binding_digest = fs::binding_digest(*binding);
  if (!binding_digest) return std::unexpected(binding_digest.error());
  e.binding_digest = *binding_digest;
  auto state = (*owner_applier)->read_owner_state(db, e);
  if (!state) return std::unexpected(state.error());
  // A review's structured state must still be the one the page confirmed against.
  if (*kind == ReferenceOwnerKind::Review) {
    auto review = review_state(db, e);
    if (!review) return std::unexpected(review.error());
    // input_is_consistent has already ensured that the three expected values are present for a
    // review. A status other than "active" is refused even when all three match.
    if (review->structured_revision != in.expected_structured_revision ||
        review->descriptor_identity != in.expected_descriptor_identity ||
        review->lifecycle_evidence != in.expected_lifecycle_evidence || review->lifecycle_status != "active") {
      return fail("FORMAL_SWITCH_REVIEW_STRUCTURED_EVIDENCE_CONFLICT");
    }
  }
  if (!lifecycle_admits_switch(*kind, *lifecycle, *state)) return fail("FORMAL_SWITCH_OWNER_LIFECYCLE_CONFLICT");

  // The digests and identities, in the order each depends on the one before.
  auto protected_row = fs::owner_protected_row_digest(e, *state, e.lifecycle_coverage_digest);
  if (!protected_row) return std::unexpected(protected_row.error());
  e.owner_protected_row_digest = *protected_row;
  auto payload = fs::canonical_transaction_payload_bytes(e);
  if (!payload) return std::unexpected(payload.error());
  e.transaction_payload = std::move(*payload);
  auto finalization = fs::derive_finalization_identity(e);
  if (!finalization) return std::unexpected(finalization.error());
  e.finalization_identity = std::move(*finalization);
  auto unfrozen = fs::confirmation_evidence_of(e, in.preview_snapshot_identity);
  if (!unfrozen) return std::unexpected(unfrozen.error());
  auto evidence = fs::freeze_confirmation_identity(std::move(*unfrozen));
  if (!evidence) return std::unexpected(evidence.error());
  // The frozen confirmation identity becomes the custody identity and is also handed to the port
  // below, so the envelope and the re-read refer to the same confirmation.
  e.operation_custody_identity = evidence->confirmation_identity;

  const auto old_runtime = mounted(in.current_runtime);
  const auto target_runtime = mounted(in.target_runtime);
  BridgeRevalidationPort port(db, **owner_applier,
                              {evidence->confirmation_identity, old_runtime, target_runtime, *old_ref, *target_ref});
  auto prepared = fs::revalidate_and_prepare_exact(db, e, *evidence, old_runtime, target_runtime, port);
  if (!prepared) return prepared;

  // The id is recorded only after the preparation succeeded, so a refused begin is not noted as
  // begun by this process.
  if (auto recorded = cleanup.record_begun(in.operation_id); !recorded) return std::unexpected(recorded.error());
  return prepared;
}

}  // namespace tarvend::switch_bridge
