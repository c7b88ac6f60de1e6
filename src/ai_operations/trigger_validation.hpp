#pragma once
// Checks on what a call attempt answers (its trigger message, for some purposes also a
// trigger attempt) and on the provenance its frozen context source refs carry: one
// ACTIVE constraint descriptor of a category that fits the purpose, with the documents
// and versions that category allows. They read on the caller's connection, inside the
// caller's transaction where there is one, and write nothing.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "ai_foundation/call_attempt.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

namespace code {
inline constexpr std::string_view kTriggerInvalid = "AI_DURABLE_TRIGGER_INVALID";
inline constexpr std::string_view kParseDraftTriggerInvalid = "AI_PARSE_DRAFT_TRIGGER_INVALID";
inline constexpr std::string_view kParseDraftSourceInvalid = "AI_PARSE_DRAFT_SOURCE_INVALID";
inline constexpr std::string_view kConstraintProvenanceInvalid = "AI_CONSTRAINT_PROVENANCE_INVALID";
inline constexpr std::string_view kConstraintPurposeIncompatible = "AI_CONSTRAINT_PURPOSE_INCOMPATIBLE";
inline constexpr std::string_view kConstraintDescriptorMissing = "AI_CONSTRAINT_DESCRIPTOR_MISSING";
}  // namespace code

// A parse draft answers an existing user text message of the conversation that its one
// frozen "relevantEffectiveDiscussion" source (with a fingerprint) lists.
Result<void> validate_parse_draft_trigger(store::sqlite::Connection& db, std::string_view conversation_id,
                                          std::string_view trigger_message_id,
                                          const nlohmann::json& context_source_refs);

// An action draft is drawn from the conversation's current effective answer and the
// chat attempt that produced it; an older or superseded answer, or a pair that does not
// belong together, is refused.
Result<void> validate_action_draft_trigger(store::sqlite::Connection& db, std::string_view conversation_id,
                                           std::string_view trigger_message_id,
                                           std::string_view trigger_call_attempt_id);

// Whether some chat-response attempt of that user turn had at least one authorised
// file. AI_DURABLE_READ_FAILED with the store's text on a read failure.
Result<bool> trigger_has_file_ref_authorization(store::sqlite::Connection& db, std::string_view conversation_id,
                                                std::string_view trigger_message_id);

// The one constraint descriptor among the refs (an entry whose `field` is
// "constraintDescriptor" or that has any of the descriptor's keys), or null when there
// is none. Refs that are no array, or two descriptors, are refused.
Result<const nlohmann::json*> a3_constraint_source_ref(const nlohmann::json& context_source_refs);

// Whether the refs carry exactly the provenance `purpose` demands: no descriptor for an
// action draft; otherwise one ACTIVE descriptor whose category, documents, versions and
// bounded policy fit the purpose (integers compared as JSON integers).
Result<void> validate_a3_constraint_source_refs(const nlohmann::json& context_source_refs,
                                                ai_foundation::CallAttemptPurpose purpose);

// The first, context-gathering phase of a parse draft with supplemental context: its
// success may carry no output at all.
bool is_parse_supplemental_context_phase_a_attempt(const ai_foundation::AICallAttemptRecord& record);

}  // namespace tarvend::ai_operations
