#pragma once
// The immutable envelope of one formal switch operation: 35 fields that fix who is
// switched, from which file to which, with which replacement values, under which
// byte-range settlement plan, with which digests of the state that must not change,
// and under which identities the later steps log, activate and finalize. It is stored
// once as a versioned canonical document and every later step reads it back through
// the strict reader here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "formal_switch/canonical.hpp"
#include "formal_switch/registry.hpp"

namespace tarvend::formal_switch {

// The four enumerations of the envelope; each value has exactly one wire text, and
// parsing compares the whole text exactly, case included.
enum class FormalSwitchOwnerType : std::uint8_t {
  Experiment,
  ExperimentRun,
  Literature,
  Review,
  ResultItem,
  Finding,
  OutputCandidate,
  OutputGap,
  ResearchOutput,
};
enum class FormalSwitchManuscriptChannel : std::uint8_t { Primary, LiteratureOutline, DedicatedNotes };
enum class FormalSwitchEntryKind : std::uint8_t { UserConfirmedSwitch, RepairConfirmedSwitch };
enum class FormalSwitchReviewType : std::uint8_t {
  Stage,
  Periodic,
  ExperimentComparison,
  LiteratureComparison,
  Custom
};

std::string_view as_str(FormalSwitchOwnerType value);
std::string_view as_str(FormalSwitchManuscriptChannel value);
std::string_view as_str(FormalSwitchEntryKind value);
std::string_view as_str(FormalSwitchReviewType value);

// "CANONICAL_OWNER_TYPE_UNKNOWN", "CANONICAL_MANUSCRIPT_CHANNEL_UNKNOWN",
// "CANONICAL_ENTRY_KIND_UNKNOWN", "CANONICAL_REVIEW_TYPE_UNKNOWN".
Result<FormalSwitchOwnerType> parse_owner_type(std::string_view text);
Result<FormalSwitchManuscriptChannel> parse_manuscript_channel(std::string_view text);
Result<FormalSwitchEntryKind> parse_entry_kind(std::string_view text);
Result<FormalSwitchReviewType> parse_review_type(std::string_view text);

struct CandidateIdentityV1 {
  std::string file_ref_identity;
  std::string physical_revision;
  Bytes32 sha256{};
  std::uint64_t byte_length = 0;
  std::string encoding;
};

struct ReplacementItemV1 {
  std::string stable_key;
  std::optional<std::string> value;  // written as null when there is none
};

struct SettlementPlanV1 {
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  Bytes32 expected_whole_file_hash{};
  Bytes32 expected_controlled_region_preimage_hash{};
  Bytes replacement_bytes;
  Bytes32 expected_whole_file_post_hash{};
  // Kept as texts; validation restricts them.
  std::string bom_state;
  std::string line_ending_policy;
  std::string boundary_newline_ownership;
  std::string write_once_operation_id;
};

struct FormalSwitchEnvelopeProjection;

struct FormalSwitchImmutableEnvelopeV1 {
  std::string operation_id;
  std::uint64_t payload_version = 1;
  std::string canonical_encoding_version{kCanonicalEncodingVersion};
  std::uint64_t engine_contract_version = 1;
  std::string descriptor_identity;
  std::uint64_t descriptor_version = 0;
  Bytes32 descriptor_hash{};
  std::uint64_t candidate_contract_version = 1;
  std::uint64_t settlement_plan_version = 1;
  std::uint64_t transaction_payload_version = 1;
  std::uint64_t recovery_payload_version = 1;
  FormalSwitchOwnerType owner_type = FormalSwitchOwnerType::Experiment;
  std::string owner_id;
  FormalSwitchManuscriptChannel manuscript_channel = FormalSwitchManuscriptChannel::Primary;
  FormalSwitchEntryKind entry_kind = FormalSwitchEntryKind::UserConfirmedSwitch;
  std::optional<FormalSwitchReviewType> owner_subtype;  // written as absent, never null
  std::string old_current_file_ref_identity;
  std::string default_file_ref_identity;
  std::string target_file_ref_identity;
  std::string old_current_logical_session_identity;
  std::string target_logical_session_identity;
  CandidateIdentityV1 candidate;
  std::vector<ReplacementItemV1> replacement_dto;
  Bytes32 owner_protected_row_digest{};
  Bytes32 binding_digest{};
  Bytes32 lifecycle_coverage_digest{};
  std::string old_current_expected_physical_revision;
  SettlementPlanV1 settlement_plan;
  Bytes transaction_payload;
  std::string success_operation_log_id;
  std::string formal_switch_operation_id;
  std::string activation_logical_identity;
  std::string finalization_identity;
  std::string operation_custody_identity;
  std::int64_t created_at_epoch_ms = 0;

  // The first failed rule's code.
  Result<void> validate() const;
  Result<FormalSwitchEnvelopeProjection> projection() const;
};

// The envelope values that the operation row repeats in its own columns.
struct FormalSwitchEnvelopeProjection {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string entry_kind;
  std::string owner_subtype;  // empty when the envelope has none
  std::string canonical_encoding_version;
  std::string descriptor_identity;
  Bytes32 descriptor_hash{};
  std::int64_t payload_version = 0;
  std::int64_t engine_contract_version = 0;
  std::int64_t descriptor_version = 0;
  std::int64_t candidate_contract_version = 0;
  std::int64_t settlement_plan_version = 0;
  std::int64_t transaction_payload_version = 0;
  std::int64_t recovery_payload_version = 0;
  std::int64_t created_at_epoch_ms = 0;
};

// The envelope's versioned canonical document.
Result<Bytes> encode_envelope(const FormalSwitchImmutableEnvelopeV1& envelope);
// The strict reader of a stored envelope.
Result<FormalSwitchImmutableEnvelopeV1> verify_canonical_bytes(ByteView bytes);

// A list of (stable key, optional value) records as the array of two-field objects
// "stableKey", "value" (null when there is none): the envelope's `replacementDto`,
// the replacement digest and the owner's protected fields all take this form.
template <class Items>
CanonicalValue stable_key_values(const Items& items) {
  CanonicalValue::Array array;
  array.reserve(items.size());
  for (const auto& item : items) {
    array.push_back(
        cv::object({{"stableKey", cv::string(item.stable_key)}, {"value", cv::string_or_null(item.value)}}));
  }
  return cv::array(std::move(array));
}

}  // namespace tarvend::formal_switch
