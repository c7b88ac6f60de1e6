/*
 * These constants give the gateway's checks and its prompt rendering one spelling to compare
 * against. They are matched exactly, case included, so a changed letter here makes refs and
 * envelopes committed with the old text stop matching. Versions are 64-bit unsigned integers, the
 * type json_non_negative_integer returns, so a version read from JSON can be compared without
 * conversion.
 */
#pragma once
// The fixed texts that name a call's constraint documents, categories, allowances and
// the committed context source refs that the gateway's checks look for.
#include <cstdint>
#include <string_view>

namespace tarvend::ai_gateway {

// Constraint categories.
inline constexpr std::string_view kNormalQaCategory = "NORMAL_QA";
// QUICK_ANALYSIS and PARSE_DRAFT are the two categories in which
// validate_quick_analysis_context_capability accepts a capability; a NORMAL_QA envelope that
// carries one is refused.
inline constexpr std::string_view kQuickAnalysisCategory = "QUICK_ANALYSIS";
inline constexpr std::string_view kParseDraftCategory = "PARSE_DRAFT";

inline constexpr std::string_view kActiveLifecycle = "ACTIVE";

// Constraint documents.
inline constexpr std::string_view kSharedInvariantRef = "morvik.ai.constraint.shared_invariant";
inline constexpr std::uint64_t kSharedInvariantVersion = 2;
inline constexpr std::string_view kNormalQaConstraintRef = "morvik.ai.constraint.normal_qa";
inline constexpr std::string_view kParseDraftConstraintRef = "morvik.ai.constraint.parse_draft";
inline constexpr std::string_view kQuickAnalysisConstraintRef = "morvik.ai.constraint.quick_analysis";
inline constexpr std::string_view kNormalQaPresentationPolicyRef = "morvik.ai.policy.normal_qa.presentation";

// Executable bounded policies.
inline constexpr std::string_view kContextRequestPolicyId = "morvik.ai.policy.context_request";
// Id and version together give the form morvik.ai.policy.context_request@5 noted beside
// ConstraintTransportFlags, so a new version has to be entered in both places.
inline constexpr std::uint64_t kContextRequestPolicyVersion = 5;
inline constexpr std::string_view kLiteratureObjectiveOutlinePolicyId = "morvik.ai.policy.literature_objective_outline";
inline constexpr std::uint64_t kLiteratureObjectiveOutlinePolicyVersion = 1;
inline constexpr std::string_view kParseSemanticCorrectionPolicyId = "morvik.ai.policy.parse_semantic_correction";
inline constexpr std::uint64_t kParseSemanticCorrectionPolicyVersion = 1;

// Segment kinds.
inline constexpr std::string_view kSharedInvariantSegment = "shared_invariant";
inline constexpr std::string_view kCategoryPolicySegment = "category_policy";
inline constexpr std::string_view kBoundedPolicySegment = "bounded_policy";

// Context Request allowances.
inline constexpr std::string_view kContextAllowed = "CONTEXT_ALLOWED";
// Goes with a remaining budget of 0, as CONTEXT_ALLOWED goes with 1. The capability check refuses
// either state when it is paired with the other number.
inline constexpr std::string_view kContextExhausted = "CONTEXT_EXHAUSTED";
inline constexpr std::string_view kSameConversationApprovedFollowup = "SAME_CONVERSATION_APPROVED_FOLLOWUP";
inline constexpr std::string_view kSameParseAttemptAutomaticFollowup = "SAME_PARSE_ATTEMPT_AUTOMATIC_FOLLOWUP";

// The `field` of committed context source refs.
inline constexpr std::string_view kQuickAnalysisRunAuthorizationField = "quickAnalysisRunAuthorization";
inline constexpr std::string_view kQuickFollowupAuthorizationField = "quickAnalysisContextFollowupAuthorization";
inline constexpr std::string_view kParseSupplementalContextWorkflowField = "parseSupplementalContextWorkflow";
inline constexpr std::string_view kConstraintDescriptorField = "constraintDescriptor";

// The owner and channel of a literature outline run.
inline constexpr std::string_view kLiteratureOwnerType = "literature";
// is_literature_outline_call wants this channel and the owner type above in the same run receipt;
// one without the other does not make an outline call.
inline constexpr std::string_view kLiteratureOutlineChannel = "literature_outline";

}  // namespace tarvend::ai_gateway
