#pragma once
// The failure codes of the context-request loop: creation, the three decisions and
// the follow-up authorisation. The page treats every code beginning with
// "AI_CONTEXT_REQUEST_" as a refused decision and shows its message.
#include <string_view>

namespace tarvend::ai_material::code {

inline constexpr std::string_view kContextRequestInvalid = "AI_CONTEXT_REQUEST_INVALID";
inline constexpr std::string_view kNotFound = "AI_CONTEXT_REQUEST_NOT_FOUND";
inline constexpr std::string_view kTerminalConflict = "AI_CONTEXT_REQUEST_TERMINAL_CONFLICT";
inline constexpr std::string_view kDecisionFailed = "AI_CONTEXT_REQUEST_DECISION_FAILED";
inline constexpr std::string_view kActionInvalid = "AI_CONTEXT_REQUEST_ACTION_INVALID";
inline constexpr std::string_view kPrepareFailed = "AI_CONTEXT_REQUEST_PREPARE_FAILED";
inline constexpr std::string_view kStale = "AI_CONTEXT_REQUEST_STALE";
inline constexpr std::string_view kSourceStale = "AI_CONTEXT_REQUEST_SOURCE_STALE";
inline constexpr std::string_view kReviewMismatch = "AI_CONTEXT_REQUEST_REVIEW_MISMATCH";
inline constexpr std::string_view kCandidateUnavailable = "AI_CONTEXT_REQUEST_CANDIDATE_UNAVAILABLE";
inline constexpr std::string_view kContributionUnsupported = "AI_CONTEXT_REQUEST_CONTRIBUTION_UNSUPPORTED";
inline constexpr std::string_view kCrossProject = "AI_CONTEXT_REQUEST_CROSS_PROJECT";
inline constexpr std::string_view kBodyAuthorizationRequired = "AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED";
inline constexpr std::string_view kActiveConflict = "AI_CONTEXT_REQUEST_ACTIVE_CONFLICT";
inline constexpr std::string_view kAttemptIdentityConflict = "AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT";
inline constexpr std::string_view kFollowupInvalid = "AI_CONTEXT_REQUEST_FOLLOWUP_INVALID";
// The ledger's code for a settlement that cannot be kept after the provider answered,
// and for a replay that does not match what was kept.
inline constexpr std::string_view kPostProviderPersistenceFailed = "AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED";
inline constexpr std::string_view kDurableTerminalConflict = "AI_DURABLE_TERMINAL_CONFLICT";

}  // namespace tarvend::ai_material::code
