/*
 * Checks that a prompt envelope carries exactly the constraint that was committed for the call,
 * and returns flags naming the executable policy it selected. The descriptor is first held against
 * the known refs and versions; then come the scope rules, the response contracts and the segments,
 * and last the committed copy inside the context source refs. Checking stops at the first failure,
 * and later steps rely on what earlier ones established, so their order must be kept.
 */
#include "ai_gateway/constraint_transport.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ai_gateway/constraint_vocabulary.hpp"
#include "ai_gateway/context_source_refs.hpp"
#include "ai_gateway/contract_sections.hpp"
#include "ai_gateway/response_contracts.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_gateway {

namespace {

constexpr std::string_view kDescriptorUnknown =
    "The frozen provider constraint descriptor is unknown, unsupported, or not ACTIVE.";
constexpr std::string_view kQuickVersionScopeMismatch =
    "The active Quick constraint version does not match the exact frozen owner/channel.";
constexpr std::string_view kPolicyUnknown = "The executable bounded policy identity is unknown or unsupported.";
constexpr std::string_view kSemanticCorrectionOutsideParse =
    "The Parse semantic-correction bounded policy is outside PARSE_DRAFT.";
constexpr std::string_view kLiteratureOutlineOutsideScope =
    "The Literature objective-outline bounded policy is outside its exact Quick owner/channel scope.";
constexpr std::string_view kParseDraftNeedsStandardResult =
    "PARSE_DRAFT requires the typed Standard Result outcome contract.";
constexpr std::string_view kStandardResultOutsideParse =
    "The Standard Result outcome contract cannot execute outside PARSE_DRAFT.";
constexpr std::string_view kSegmentCountMismatch =
    "The provider envelope constraint segment count does not match the frozen descriptor.";
constexpr std::string_view kSegmentsMismatch =
    "The typed provider constraint segments do not match the frozen descriptor.";
constexpr std::string_view kBoundedPolicySegmentMismatch =
    "The executable bounded policy segment is missing or incompatible.";
constexpr std::string_view kContextRequestPolicyNeedsContract =
    "The Context Request bounded policy requires its typed response contract.";
constexpr std::string_view kContextRequestContractWithoutPolicy =
    "A typed Context Request response contract cannot execute without its bounded policy.";
constexpr std::string_view kCommittedDescriptorCount =
    "The durable CallAttempt must contain exactly one constraint descriptor.";
constexpr std::string_view kCommittedDescriptorMismatch =
    "The provider envelope does not match the committed CallAttempt constraint descriptor.";

// Counted in Unicode scalar values, not bytes: 45000 two-byte characters fit although they take
// 90000 bytes.
constexpr std::size_t kMaxConstraintTextChars = 45000;

// The keys any one of which makes a committed ref a constraint descriptor ref.
constexpr std::array<std::string_view, 5> kDescriptorRefKeys = {
    "constraintCategory", "constraintRef", "constraintVersion", "sharedInvariantRef", "sharedInvariantVersion"};

// Accepts only the combinations written out here, so a new constraint version has to be added
// before descriptors carrying it pass. Comparing the whole ref list also rejects extra or repeated
// policies.
bool is_canonical_descriptor(const ProviderConstraintDescriptor& descriptor) {
  if (descriptor.lifecycle != kActiveLifecycle || descriptor.shared_invariant_ref != kSharedInvariantRef ||
      descriptor.shared_invariant_version != kSharedInvariantVersion) {
    return false;
  }
  const auto& category = descriptor.category;
  const auto& refs = descriptor.bounded_policy_refs;
  if (category == kNormalQaCategory) {
    return descriptor.constraint_ref == kNormalQaConstraintRef && descriptor.constraint_version == 16 &&
           refs == std::vector<std::string>{std::string(kNormalQaPresentationPolicyRef)};
  }
  if (category == kParseDraftCategory) {
    return descriptor.constraint_ref == kParseDraftConstraintRef && descriptor.constraint_version == 26 && refs.empty();
  }
  if (category == kQuickAnalysisCategory) {
    return descriptor.constraint_ref == kQuickAnalysisConstraintRef && descriptor.constraint_version >= 2 &&
           descriptor.constraint_version <= 4 && refs.empty();
  }
  return false;
}

// The flags stay at their defaults unless there is exactly one executable policy and both its id
// and version match. An empty list and an unrecognised policy look alike here; the validator tells
// them apart by testing whether the list is empty.
ConstraintTransportFlags selected_policy_flags(const ProviderConstraintDescriptor& descriptor) {
  ConstraintTransportFlags flags;
  if (descriptor.executable_bounded_policies.size() != 1) return flags;
  const auto& identity = descriptor.executable_bounded_policies.front();
  flags.context_request =
      identity.document_id == kContextRequestPolicyId && identity.semantic_version == kContextRequestPolicyVersion;
  flags.literature_objective_outline = identity.document_id == kLiteratureObjectiveOutlinePolicyId &&
                                       identity.semantic_version == kLiteratureObjectiveOutlinePolicyVersion;
  flags.parse_semantic_correction = identity.document_id == kParseSemanticCorrectionPolicyId &&
                                    identity.semantic_version == kParseSemanticCorrectionPolicyVersion;
  return flags;
}

bool is_constraint_text(std::string_view text) {
  return !unicode::trim_white_space_view(text).empty() && text.find('\0') == std::string_view::npos &&
         unicode::scalar_count(text) <= kMaxConstraintTextChars;
}

bool segments_match_descriptor(const std::vector<ProviderConstraintSemanticSegment>& segments,
                               const ProviderConstraintDescriptor& descriptor) {
  // Indexes without a size test, so the caller must have checked the segment count first. The
  // order is fixed: shared invariant, then category policy.
  const auto& invariant = segments[0];
  const auto& policy = segments[1];
  // Comparing the invariant's version with the constant is the same as using the descriptor's,
  // because is_canonical_descriptor has passed by now. The invariant must carry neither a category
  // nor policy refs.
  return invariant.kind == kSharedInvariantSegment && invariant.ref == descriptor.shared_invariant_ref &&
         invariant.version == kSharedInvariantVersion && !invariant.category && invariant.bounded_policy_refs.empty() &&
         policy.kind == kCategoryPolicySegment && policy.category == descriptor.category &&
         policy.ref == descriptor.constraint_ref && policy.version == descriptor.constraint_version &&
         policy.bounded_policy_refs == descriptor.bounded_policy_refs && is_constraint_text(invariant.text) &&
         is_constraint_text(policy.text);
}

// Covers the third segment, present only when a policy was selected. Its ref and version come from
// the executable policy's identity, and it must name no category or further policies.
bool bounded_policy_segment_matches(const ProviderConstraintSemanticSegment& segment,
                                    const ProviderExecutableBoundedPolicyIdentity& identity) {
  return segment.kind == kBoundedPolicySegment && !segment.category && segment.ref == identity.document_id &&
         segment.version == identity.semantic_version && segment.bounded_policy_refs.empty() &&
         is_constraint_text(segment.text);
}

// One descriptor key is enough, so an incomplete descriptor also counts. It then either makes the
// count differ from one or fails the full comparison, instead of being passed over.
bool is_constraint_descriptor_ref(const json::Json& ref) {
  if (!ref.is_object()) return false;
  if (json_text_is(ref, "field", kConstraintDescriptorField)) return true;
  return std::ranges::any_of(kDescriptorRefKeys, [&](std::string_view key) { return ref.contains(key); });
}

// The texts of a committed array in order, other entries skipped; a missing key or
// a value that is no array reads as an empty list.
std::vector<std::string> committed_texts(const json::Json& ref, std::string_view key) {
  // An empty result equals an empty bounded_policy_refs, so a descriptor without policy refs
  // matches a committed ref that leaves the key out.
  std::vector<std::string> texts;
  const auto* list = json_member(ref, key);
  if (list == nullptr || !list->is_array()) return texts;
  for (const auto& entry : *list) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

// Position matters: entry i is compared with policy i, so the same documents in another order do
// not match. A missing list counts as 0 entries and matches only an empty policy list, in which
// case the null pointer is not touched.
bool committed_documents_match(const json::Json& ref,
                               const std::vector<ProviderExecutableBoundedPolicyIdentity>& policies) {
  const auto* list = json_member(ref, "boundedPolicyDocuments");
  const bool listed = list != nullptr && list->is_array();
  const std::size_t count = listed ? list->size() : 0;
  if (count != policies.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = (*list)[i];
    if (!json_text_is(entry, "documentId", policies[i].document_id) ||
        !json_non_negative_integer_is(entry, "semanticVersion", policies[i].semantic_version)) {
      return false;
    }
  }
  return true;
}

bool committed_descriptor_matches(const json::Json& ref, const ProviderConstraintDescriptor& descriptor) {
  return json_text_is(ref, "constraintCategory", descriptor.category) &&
         json_text_is(ref, "constraintLifecycle", descriptor.lifecycle) &&
         json_text_is(ref, "constraintRef", descriptor.constraint_ref) &&
         json_non_negative_integer_is(ref, "constraintVersion", descriptor.constraint_version) &&
         json_text_is(ref, "sharedInvariantRef", descriptor.shared_invariant_ref) &&
         json_non_negative_integer_is(ref, "sharedInvariantVersion", kSharedInvariantVersion) &&
         committed_texts(ref, "boundedPolicyRefs") == descriptor.bounded_policy_refs &&
         committed_documents_match(ref, descriptor.executable_bounded_policies);
}

// Gives the refusals worded in this file one error kind, told apart by message; errors from the
// contract validators are passed on as they are.
std::unexpected<SafeAIError> transport_refusal(std::string_view message) {
  return std::unexpected(material_prompt_assembly_failed(message));
}

}  // namespace

AIResult<ConstraintTransportFlags> validate_frozen_constraint_transport(const ProviderPromptEnvelope& envelope,
                                                                        const json::Json& context_source_refs) {
  const auto& descriptor = envelope.constraint_descriptor;
  const auto& category = descriptor.category;
  // Has to come first, since the segment checks compare against the descriptor's own fields and
  // prove little until those are known to be canonical.
  if (!is_canonical_descriptor(descriptor)) return transport_refusal(kDescriptorUnknown);

  const ConstraintTransportFlags flags = selected_policy_flags(descriptor);
  const bool literature_outline_scope = is_literature_outline_call(context_source_refs);

  if (category == kQuickAnalysisCategory) {
    const auto version = descriptor.constraint_version;
    // Version 4 needs the outline scope and version 3 must be outside it; version 2 is not
    // restricted here.
    if ((version == 4 && !literature_outline_scope) || (version == 3 && literature_outline_scope)) {
      return transport_refusal(kQuickVersionScopeMismatch);
    }
  }
  // Having no policy is fine, but a policy that set no flag is refused: a wrong version or two
  // policies at once both end here.
  if (!descriptor.executable_bounded_policies.empty() && !flags.bounded_policy_selected()) {
    return transport_refusal(kPolicyUnknown);
  }
  if (flags.parse_semantic_correction && category != kParseDraftCategory) {
    return transport_refusal(kSemanticCorrectionOutsideParse);
  }
  if (flags.literature_objective_outline &&
      (!(category == kParseDraftCategory || category == kQuickAnalysisCategory) || !literature_outline_scope)) {
    return transport_refusal(kLiteratureOutlineOutsideScope);
  }

  // The contract is demanded in this category and forbidden in the others, so category and
  // contract cannot drift apart.
  if (category == kParseDraftCategory) {
    if (!envelope.standard_result_response_contract) return transport_refusal(kParseDraftNeedsStandardResult);
    if (auto valid = validate_standard_result_response_contract(*envelope.standard_result_response_contract); !valid) {
      return std::unexpected(valid.error());
    }
  } else if (envelope.standard_result_response_contract) {
    return transport_refusal(kStandardResultOutsideParse);
  }

  const auto& segments = envelope.constraint_segments;
  // Two segments are the base and a third goes with a selected policy. This runs before the two
  // matching steps because they index segments without testing the size.
  if (segments.size() != (flags.bounded_policy_selected() ? 3U : 2U)) return transport_refusal(kSegmentCountMismatch);
  if (!segments_match_descriptor(segments, descriptor)) return transport_refusal(kSegmentsMismatch);
  // The flag test comes first in the condition: without a selected policy there is neither a
  // segments[2] nor a first executable policy to read.
  if (flags.bounded_policy_selected() &&
      !bounded_policy_segment_matches(segments[2], descriptor.executable_bounded_policies.front())) {
    return transport_refusal(kBoundedPolicySegmentMismatch);
  }

  // Policy and contract have to come together; either one alone is refused.
  if (flags.context_request) {
    if (!envelope.context_request_response_contract) return transport_refusal(kContextRequestPolicyNeedsContract);
    if (auto valid = validate_context_request_response_contract(*envelope.context_request_response_contract); !valid) {
      return std::unexpected(valid.error());
    }
  } else if (envelope.context_request_response_contract) {
    return transport_refusal(kContextRequestContractWithoutPolicy);
  }

  if (auto capability =
          validate_quick_analysis_context_capability(envelope, flags.context_request, context_source_refs);
      !capability) {
    return std::unexpected(capability.error());
  }

  // Holds pointers into context_source_refs, which is not changed here and outlives the list. If
  // it is not an array the list stays empty and the count test refuses the call.
  std::vector<const json::Json*> committed;
  if (context_source_refs.is_array()) {
    for (const auto& ref : context_source_refs) {
      if (is_constraint_descriptor_ref(ref)) committed.push_back(&ref);
    }
  }
  if (committed.size() != 1) return transport_refusal(kCommittedDescriptorCount);
  // A descriptor can be canonical and still not be the one committed: version 3 in the envelope
  // against a committed version 4 is refused here.
  if (!committed_descriptor_matches(*committed.front(), descriptor))
    return transport_refusal(kCommittedDescriptorMismatch);
  return flags;
}

}  // namespace tarvend::ai_gateway
