/*
 * Translates an envelope between its struct and one canonical byte document, and enforces the
 * rules both directions share. Writing runs validate, builds the field tree in envelope_value and
 * encodes it; reading runs read_envelope, then validate, then a fresh encoding that must equal the
 * input. The writer's field list and the reader's calls have to agree in name, order, type and
 * count, so a field added to one belongs in the other too. A projection is a flat copy of selected
 * fields with signed versions, also taken only after validate.
 */
#include "formal_switch/envelope.hpp"

#include <algorithm>
#include <limits>

namespace tarvend::formal_switch {

namespace {

// The position of the text in the table becomes the enumerator's value, and as_str indexes the
// same table the other way. Table and enum must keep one order: Literature is 2, so its text has
// to be the third entry.
template <class Enum, std::size_t N>
Result<Enum> parse_wire_text(std::string_view text, const std::array<std::string_view, N>& texts,
                             std::string_view code) {
  const auto it = std::find(texts.begin(), texts.end(), text);
  if (it == texts.end()) return fail(std::string(code));
  return static_cast<Enum>(it - texts.begin());
}

// Texts that validate accepts in the settlement plan. They are tested for membership only and
// never turned into numbers, so unlike the enum tables their order carries no meaning.
constexpr std::array<std::string_view, 2> kBomStates{"ABSENT", "UTF8_BOM"};
constexpr std::string_view kLineEndingPolicy = "PRESERVE_SNAPSHOT_EXACT";
constexpr std::array<std::string_view, 4> kBoundaryOwnerships{"NONE", "LEADING", "TRAILING", "BOTH"};

template <std::size_t N>
bool is_one_of(const std::string& text, const std::array<std::string_view, N>& texts) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

CanonicalValue envelope_digest_value(const Bytes32& digest) { return cv::bytes(digest); }

// The writer's side of the schema: 35 top-level entries, the number read_envelope passes to
// document, in the order in which it reads them. Changing a name, type or position here alters the
// bytes, and envelopes stored before the change no longer pass verify_canonical_bytes.
CanonicalValue envelope_value(const FormalSwitchImmutableEnvelopeV1& e) {
  const auto& c = e.candidate;
  const auto& p = e.settlement_plan;
  return cv::object({
      {"operationId", cv::string(e.operation_id)},
      {"payloadVersion", cv::u64(e.payload_version)},
      {"canonicalEncodingVersion", cv::string(e.canonical_encoding_version)},
      {"engineContractVersion", cv::u64(e.engine_contract_version)},
      {"descriptorIdentity", cv::string(e.descriptor_identity)},
      {"descriptorVersion", cv::u64(e.descriptor_version)},
      {"descriptorHash", envelope_digest_value(e.descriptor_hash)},
      {"candidateContractVersion", cv::u64(e.candidate_contract_version)},
      {"settlementPlanVersion", cv::u64(e.settlement_plan_version)},
      {"transactionPayloadVersion", cv::u64(e.transaction_payload_version)},
      {"recoveryPayloadVersion", cv::u64(e.recovery_payload_version)},
      {"ownerType", cv::string(as_str(e.owner_type))},
      {"ownerId", cv::string(e.owner_id)},
      {"manuscriptChannel", cv::string(as_str(e.manuscript_channel))},
      {"entryKind", cv::string(as_str(e.entry_kind))},
      {"ownerSubtype", e.owner_subtype ? cv::string(as_str(*e.owner_subtype)) : cv::absent()},
      {"oldCurrentFileRefIdentity", cv::string(e.old_current_file_ref_identity)},
      {"defaultFileRefIdentity", cv::string(e.default_file_ref_identity)},
      {"targetFileRefIdentity", cv::string(e.target_file_ref_identity)},
      {"oldCurrentLogicalSessionIdentity", cv::string(e.old_current_logical_session_identity)},
      {"targetLogicalSessionIdentity", cv::string(e.target_logical_session_identity)},
      {"candidate", cv::object({
                        {"fileRefIdentity", cv::string(c.file_ref_identity)},
                        {"physicalRevision", cv::string(c.physical_revision)},
                        {"sha256", envelope_digest_value(c.sha256)},
                        {"byteLength", cv::u64(c.byte_length)},
                        {"encoding", cv::string(c.encoding)},
                    })},
      {"replacementDto", stable_key_values(e.replacement_dto)},
      {"ownerProtectedRowDigest", envelope_digest_value(e.owner_protected_row_digest)},
      {"bindingDigest", envelope_digest_value(e.binding_digest)},
      {"lifecycleCoverageDigest", envelope_digest_value(e.lifecycle_coverage_digest)},
      {"oldCurrentExpectedPhysicalRevision", cv::string(e.old_current_expected_physical_revision)},
      {"settlementPlan",
       cv::object({
           {"byteStart", cv::u64(p.byte_start)},
           {"byteEnd", cv::u64(p.byte_end)},
           {"expectedWholeFileHash", envelope_digest_value(p.expected_whole_file_hash)},
           {"expectedControlledRegionPreimageHash", envelope_digest_value(p.expected_controlled_region_preimage_hash)},
           {"replacementBytes", cv::bytes(p.replacement_bytes)},
           {"expectedWholeFilePostHash", envelope_digest_value(p.expected_whole_file_post_hash)},
           {"bomState", cv::string(p.bom_state)},
           {"lineEndingPolicy", cv::string(p.line_ending_policy)},
           {"boundaryNewlineOwnership", cv::string(p.boundary_newline_ownership)},
           {"writeOnceOperationId", cv::string(p.write_once_operation_id)},
       })},
      {"transactionPayload", cv::bytes(e.transaction_payload)},
      {"successOperationLogId", cv::string(e.success_operation_log_id)},
      {"formalSwitchOperationId", cv::string(e.formal_switch_operation_id)},
      {"activationLogicalIdentity", cv::string(e.activation_logical_identity)},
      {"finalizationIdentity", cv::string(e.finalization_identity)},
      {"operationCustodyIdentity", cv::string(e.operation_custody_identity)},
      {"createdAtEpochMs", cv::i64(e.created_at_epoch_ms)},
  });
}

// The strict reader: the envelope's fields in schema order, the first error kept.
template <class Enum, class Parse>
void read_enumeration(StrictReader& in, std::string_view name, Enum& out, Parse parse) {
  std::string wire;
  in.text(name, wire);
  // After a failed read wire holds nothing usable, so it is not parsed and out keeps its default.
  if (!in.ok()) return;
  auto value = parse(wire);
  if (value) {
    out = *value;
  } else {
    in.refuse(value.error());
  }
}

// An absent slot leaves out empty, a string is parsed, and another tag, null included, is refused;
// accepting null as well would give one envelope two encodings. Whether the subtype fits the owner
// type is left to validate.
void read_owner_subtype(StrictReader& in, std::optional<FormalSwitchReviewType>& out) {
  const auto slot = in.slot("ownerSubtype");
  // An empty slot means the read itself failed, which differs from a slot that was read and
  // carries the absent tag.
  if (!slot || *slot == tag::kAbsent) return;
  if (*slot != tag::kString) return in.refuse("CANONICAL_OWNER_SUBTYPE_TAG");
  std::optional<std::string> wire;
  in.slot_text(wire);
  if (!wire) return;
  auto type = parse_review_type(*wire);
  if (type) {
    out = *type;
  } else {
    in.refuse(type.error());
  }
}

void read_replacements(StrictReader& in, std::vector<ReplacementItemV1>& items) {
  const std::uint64_t count = in.array("replacementDto");
  // The count comes from the input: nothing is reserved for it, so a count that the
  // rest of the input cannot hold ends in a truncation, not in an allocation.
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
    ReplacementItemV1 item;
    in.object(2);
    in.text("stableKey", item.stable_key);
    const auto slot = in.slot("value");
    // A null slot matches neither branch and leaves value empty, which stays distinct from an
    // empty string, where value holds a text of length 0.
    if (slot && *slot == tag::kString) {
      in.slot_text(item.value);
    } else if (slot && *slot != tag::kNull) {
      in.refuse("CANONICAL_REPLACEMENT_VALUE_TAG");
    }
    // An item cut short by an error is still appended, but the loop then stops and read_envelope
    // drops the whole envelope.
    items.push_back(std::move(item));
  }
}

// Fills e without checking after each call: the reader keeps the first error and status reports it
// at the end, so a half-filled envelope is never returned. Only the form is checked here; rules
// between fields, such as equal operation ids, belong to validate.
Result<FormalSwitchImmutableEnvelopeV1> read_envelope(ByteView bytes) {
  FormalSwitchImmutableEnvelopeV1 e;
  StrictReader in(bytes);
  in.document(35);
  in.text("operationId", e.operation_id);
  in.u64("payloadVersion", e.payload_version);
  in.text("canonicalEncodingVersion", e.canonical_encoding_version);
  in.u64("engineContractVersion", e.engine_contract_version);
  in.text("descriptorIdentity", e.descriptor_identity);
  in.u64("descriptorVersion", e.descriptor_version);
  in.bytes32("descriptorHash", e.descriptor_hash);
  in.u64("candidateContractVersion", e.candidate_contract_version);
  in.u64("settlementPlanVersion", e.settlement_plan_version);
  in.u64("transactionPayloadVersion", e.transaction_payload_version);
  in.u64("recoveryPayloadVersion", e.recovery_payload_version);
  read_enumeration(in, "ownerType", e.owner_type, parse_owner_type);
  in.text("ownerId", e.owner_id);
  read_enumeration(in, "manuscriptChannel", e.manuscript_channel, parse_manuscript_channel);
  read_enumeration(in, "entryKind", e.entry_kind, parse_entry_kind);
  read_owner_subtype(in, e.owner_subtype);
  in.text("oldCurrentFileRefIdentity", e.old_current_file_ref_identity);
  in.text("defaultFileRefIdentity", e.default_file_ref_identity);
  in.text("targetFileRefIdentity", e.target_file_ref_identity);
  in.text("oldCurrentLogicalSessionIdentity", e.old_current_logical_session_identity);
  in.text("targetLogicalSessionIdentity", e.target_logical_session_identity);
  auto& c = e.candidate;
  // The next five reads belong to this nested object. Nothing closes it, so the count alone marks
  // where the top level resumes, with replacementDto.
  in.object("candidate", 5);
  in.text("fileRefIdentity", c.file_ref_identity);
  in.text("physicalRevision", c.physical_revision);
  in.bytes32("sha256", c.sha256);
  in.u64("byteLength", c.byte_length);
  in.text("encoding", c.encoding);
  read_replacements(in, e.replacement_dto);
  in.bytes32("ownerProtectedRowDigest", e.owner_protected_row_digest);
  in.bytes32("bindingDigest", e.binding_digest);
  in.bytes32("lifecycleCoverageDigest", e.lifecycle_coverage_digest);
  in.text("oldCurrentExpectedPhysicalRevision", e.old_current_expected_physical_revision);
  auto& p = e.settlement_plan;
  // Ten fields, byteStart to writeOnceOperationId; transactionPayload is top-level again.
  in.object("settlementPlan", 10);
  in.u64("byteStart", p.byte_start);
  in.u64("byteEnd", p.byte_end);
  in.bytes32("expectedWholeFileHash", p.expected_whole_file_hash);
  in.bytes32("expectedControlledRegionPreimageHash", p.expected_controlled_region_preimage_hash);
  in.bytes("replacementBytes", p.replacement_bytes);
  in.bytes32("expectedWholeFilePostHash", p.expected_whole_file_post_hash);
  in.text("bomState", p.bom_state);
  in.text("lineEndingPolicy", p.line_ending_policy);
  in.text("boundaryNewlineOwnership", p.boundary_newline_ownership);
  in.text("writeOnceOperationId", p.write_once_operation_id);
  in.bytes("transactionPayload", e.transaction_payload);
  in.text("successOperationLogId", e.success_operation_log_id);
  in.text("formalSwitchOperationId", e.formal_switch_operation_id);
  in.text("activationLogicalIdentity", e.activation_logical_identity);
  in.text("finalizationIdentity", e.finalization_identity);
  in.text("operationCustodyIdentity", e.operation_custody_identity);
  in.i64("createdAtEpochMs", e.created_at_epoch_ms);
  // Called before status is taken, so that an error raised here is reported too.
  in.done();
  if (auto status = in.status(); !status) return std::unexpected(status.error());
  return e;
}

// Versions are unsigned in the envelope and signed in the projection. 9223372036854775807 passes
// unchanged; one more would turn negative in the cast and is refused.
Result<std::int64_t> signed_version(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("CANONICAL_VERSION_RANGE");
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

// The as_str overloads use the value as an index without a range check, so it must be a declared
// enumerator.
std::string_view as_str(FormalSwitchOwnerType value) { return kOwnerTypeTexts[static_cast<std::size_t>(value)]; }
std::string_view as_str(FormalSwitchManuscriptChannel value) {
  return kManuscriptChannelTexts[static_cast<std::size_t>(value)];
}
std::string_view as_str(FormalSwitchEntryKind value) { return kEntryKindTexts[static_cast<std::size_t>(value)]; }
std::string_view as_str(FormalSwitchReviewType value) { return kReviewTypeTexts[static_cast<std::size_t>(value)]; }

// The field readers above call these parsers, so their codes also surface as the error of a stored
// envelope that holds an unknown text.
Result<FormalSwitchOwnerType> parse_owner_type(std::string_view text) {
  return parse_wire_text<FormalSwitchOwnerType>(text, kOwnerTypeTexts, "CANONICAL_OWNER_TYPE_UNKNOWN");
}
Result<FormalSwitchManuscriptChannel> parse_manuscript_channel(std::string_view text) {
  return parse_wire_text<FormalSwitchManuscriptChannel>(text, kManuscriptChannelTexts,
                                                        "CANONICAL_MANUSCRIPT_CHANNEL_UNKNOWN");
}
Result<FormalSwitchEntryKind> parse_entry_kind(std::string_view text) {
  return parse_wire_text<FormalSwitchEntryKind>(text, kEntryKindTexts, "CANONICAL_ENTRY_KIND_UNKNOWN");
}
Result<FormalSwitchReviewType> parse_review_type(std::string_view text) {
  return parse_wire_text<FormalSwitchReviewType>(text, kReviewTypeTexts, "CANONICAL_REVIEW_TYPE_UNKNOWN");
}

// Judges the envelope by its own fields, without looking at files or recomputing digests. The
// order of the checks matters: an envelope that breaks two rules reports the earlier one, so
// moving a check can change the code a caller sees.
Result<void> FormalSwitchImmutableEnvelopeV1::validate() const {
  // The operation id is held in three places that must agree, so testing operation_id for
  // emptiness covers the other two.
  if (operation_id.empty() || owner_id.empty() || formal_switch_operation_id != operation_id ||
      settlement_plan.write_once_operation_id != operation_id) {
    return fail("CANONICAL_OPERATION_IDENTITY_MISMATCH");
  }
  // These six numbers must be exactly 1. The descriptor_version is not among them: further down it
  // only has to be nonzero.
  if (canonical_encoding_version != kCanonicalEncodingVersion || payload_version != 1 || engine_contract_version != 1 ||
      candidate_contract_version != 1 || settlement_plan_version != 1 || transaction_payload_version != 1 ||
      recovery_payload_version != 1) {
    return fail("CANONICAL_CONTRACT_VERSION_UNKNOWN");
  }
  const bool literature = owner_type == FormalSwitchOwnerType::Literature;
  const bool primary = manuscript_channel == FormalSwitchManuscriptChannel::Primary;
  // Equal flags mean a wrong pair. Literature with Primary gives true and true, Experiment with
  // LiteratureOutline gives false and false, and both are refused. What remains is Literature with
  // LiteratureOutline or DedicatedNotes, and any other owner type with Primary.
  if (literature == primary) return fail("CANONICAL_OWNER_CHANNEL_MISMATCH");
  // A subtype is present exactly when the owner is a Review; each way of breaking this has its own
  // code.
  if (owner_type == FormalSwitchOwnerType::Review && !owner_subtype) return fail("CANONICAL_REVIEW_TYPE_REQUIRED");
  if (owner_type != FormalSwitchOwnerType::Review && owner_subtype) return fail("CANONICAL_REVIEW_TYPE_FORBIDDEN");
  // The operation ids and owner_id are not listed because the first check covers them; the plan's
  // three policy texts are left to the last check.
  const std::string* required[] = {&descriptor_identity,
                                   &old_current_file_ref_identity,
                                   &default_file_ref_identity,
                                   &target_file_ref_identity,
                                   &old_current_logical_session_identity,
                                   &target_logical_session_identity,
                                   &candidate.file_ref_identity,
                                   &candidate.physical_revision,
                                   &candidate.encoding,
                                   &old_current_expected_physical_revision,
                                   &success_operation_log_id,
                                   &activation_logical_identity,
                                   &finalization_identity,
                                   &operation_custody_identity};
  // One flag gathers descriptor_version, the fourteen texts and the replacement keys, so the code
  // does not tell which was missing. A replacement without a value is accepted, and so is an empty
  // list.
  bool missing = descriptor_version == 0;
  for (const auto* text : required) missing = missing || text->empty();
  for (const auto& item : replacement_dto) missing = missing || item.stable_key.empty();
  if (missing) return fail("CANONICAL_REQUIRED_IDENTITY_MISSING");
  // Equal bounds pass: 40 to 40 is an empty range, while 41 to 40 is refused. No file length is
  // compared here.
  if (settlement_plan.byte_start > settlement_plan.byte_end) return fail("CANONICAL_SETTLEMENT_RANGE_INVALID");
  if (!is_one_of(settlement_plan.bom_state, kBomStates) || settlement_plan.line_ending_policy != kLineEndingPolicy ||
      !is_one_of(settlement_plan.boundary_newline_ownership, kBoundaryOwnerships)) {
    return fail("CANONICAL_SETTLEMENT_CONTRACT_INVALID");
  }
  return {};
}

// Because validate runs first, six of the seven versions are known to be 1 when they are
// converted, and signed_version can refuse only descriptor_version, which validate does not bound
// from above.
Result<FormalSwitchEnvelopeProjection> FormalSwitchImmutableEnvelopeV1::projection() const {
  if (auto r = validate(); !r) return std::unexpected(r.error());
  FormalSwitchEnvelopeProjection p;
  p.operation_id = operation_id;
  p.owner_type = as_str(owner_type);
  p.owner_id = owner_id;
  p.manuscript_channel = as_str(manuscript_channel);
  p.entry_kind = as_str(entry_kind);
  p.owner_subtype = owner_subtype ? std::string(as_str(*owner_subtype)) : std::string();
  p.canonical_encoding_version = canonical_encoding_version;
  p.descriptor_identity = descriptor_identity;
  p.descriptor_hash = descriptor_hash;
  p.created_at_epoch_ms = created_at_epoch_ms;
  // Pairs each unsigned version with the address of its signed counterpart in p, so one loop
  // converts and checks them all. A version added to the projection needs a row here, or it stays
  // 0.
  const std::pair<std::uint64_t, std::int64_t*> versions[] = {
      {payload_version, &p.payload_version},
      {engine_contract_version, &p.engine_contract_version},
      {descriptor_version, &p.descriptor_version},
      {candidate_contract_version, &p.candidate_contract_version},
      {settlement_plan_version, &p.settlement_plan_version},
      {transaction_payload_version, &p.transaction_payload_version},
      {recovery_payload_version, &p.recovery_payload_version},
  };
  for (const auto& [value, target] : versions) {
    auto v = signed_version(value);
    if (!v) return std::unexpected(v.error());
    *target = *v;
  }
  return p;
}

// An invalid envelope is refused before any byte is produced, so a document written here meets the
// same rules that verify_canonical_bytes applies on reading.
Result<Bytes> encode_envelope(const FormalSwitchImmutableEnvelopeV1& envelope) {
  if (auto r = envelope.validate(); !r) return std::unexpected(r.error());
  return canonical_bytes(envelope_value(envelope));
}

// Accepts bytes only when they are exactly what encode_envelope writes for the envelope they hold.
Result<FormalSwitchImmutableEnvelopeV1> verify_canonical_bytes(ByteView bytes) {
  auto envelope = read_envelope(bytes);
  if (!envelope) return envelope;
  if (auto r = envelope->validate(); !r) return std::unexpected(r.error());
  // Catches input that the reader can parse but the writer would have written differently, which
  // leaves each envelope a single accepted byte form.
  if (auto r = require_same_bytes(bytes, encode_envelope(*envelope)); !r) return std::unexpected(r.error());
  return envelope;
}

}  // namespace tarvend::formal_switch
