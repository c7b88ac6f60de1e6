/*
 * Checks that the message, attempt and context source references behind an AI call fit the purpose
 * of that call. The trigger checks read the stored conversation through the caller's connection,
 * while the constraint checks work on the JSON array of references alone. There, one descriptor is
 * picked out of the array, reduced to a few facts and put through four predicates that must all
 * hold. A broken rule comes back as an error code with a message, whereas the phase A check at the
 * end answers a plain bool. No transaction is opened here, so an answer still holds at a later
 * write only if the caller keeps both in one transaction.
 */
#include "ai_operations/trigger_validation.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "ai_foundation/foundation.hpp"
#include "ai_gateway/constraint_vocabulary.hpp"
#include "ai_gateway/context_source_refs.hpp"
#include "ai_operations/projection.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
namespace gw = ai_gateway;
using ai_foundation::AICallAttemptRecord;
using ai_foundation::CallAttemptPurpose;
using ai_foundation::fail;
using ai_foundation::read_call_attempts_without_authorizations;
using ai_foundation::read_failed;
using ai_foundation::read_rows;

namespace {

constexpr std::string_view kRelevantEffectiveDiscussionField = "relevantEffectiveDiscussion";
constexpr std::string_view kLegacyChatSourceMarker = "PRE_A3_ORDINARY_CHAT_SOURCE";

// The keys that make an entry a constraint descriptor even without its `field`.
constexpr std::array<std::string_view, 9> kDescriptorKeys = {
    "constraintCategory",     "constraintLifecycle",  "constraintRef",
    "constraintVersion",      "sharedInvariantRef",   "sharedInvariantVersion",
    "boundedPolicyRefs",      "boundedPolicyDocuments", "legacySourceMarker"};

// Shared by all four descriptor predicates, so the message alone does not tell which of them
// refused.
constexpr std::string_view kProvenanceIncomplete =
    "covered CallAttempt constraint provenance is incomplete or incompatible";

// Casts a wide net: an entry with one descriptor key counts even when its `field` is absent or
// different. A half-formed descriptor such as {"constraintRef": "x"} is therefore found and then
// refused by the validation, instead of passing as an ordinary source.
bool is_descriptor_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  if (gw::json_text_is(entry, "field", gw::kConstraintDescriptorField)) return true;
  for (std::string_view key : kDescriptorKeys) {
    if (entry.contains(key)) return true;
  }
  return false;
}

bool is_non_blank_text(const nlohmann::json* value) {
  // The order matters: `get_ref` throws on a value that is not a string, so the null and type
  // tests must come first. Accepting null lets callers hand over a member lookup directly.
  return value != nullptr && value->is_string() &&
         !unicode::trim_white_space_view(value->get_ref<const std::string&>()).empty();
}

// An array of texts that are not blank; `allow_empty` decides on [].
bool is_policy_ref_list(const nlohmann::json& descriptor, bool allow_empty) {
  // `allow_empty` excuses only an empty array; a missing key is refused either way.
  const nlohmann::json* refs = gw::json_member(descriptor, "boundedPolicyRefs");
  if (refs == nullptr || !refs->is_array() || (!allow_empty && refs->empty())) return false;
  for (const auto& ref : *refs) {
    if (!is_non_blank_text(&ref)) return false;
  }
  return true;
}

bool is_integer_at_least_one(const nlohmann::json& descriptor, std::string_view key) {
  const auto value = gw::json_non_negative_integer(descriptor, key);
  return value && *value >= 1;
}

// The category policy named by `constraint_ref`, at some version, over some shared
// invariant.
bool has_document_identity(const nlohmann::json& d, std::string_view constraint_ref) {
  // Versions are open-ended from 1 upwards here, unlike the Quick Analysis branch below, which
  // pins a range.
  return gw::json_text_is(d, "constraintRef", constraint_ref) && is_integer_at_least_one(d, "constraintVersion") &&
         is_non_blank_text(gw::json_member(d, "sharedInvariantRef")) &&
         is_integer_at_least_one(d, "sharedInvariantVersion");
}

// Gathered once per validation and passed to the predicates. `category` points into the
// descriptor's JSON, so these facts must not outlive the array of references.
struct DescriptorFacts {
  CallAttemptPurpose purpose;
  const std::string* category;  // null when no text
  // Worked out from the whole array of references, not from the descriptor alone.
  bool literature_outline;
};

bool is(const DescriptorFacts& f, CallAttemptPurpose purpose, std::string_view category) {
  return f.purpose == purpose && f.category != nullptr && *f.category == category;
}

// A: the category fits the purpose, with the documents it names.
bool category_fits_purpose(const nlohmann::json& d, const DescriptorFacts& f) {
  // Purpose and category are matched as a pair, so a parse category on a chat call falls through
  // to the final refusal. Parse Draft may name no bounded policies at all, while normal QA must
  // name at least one.
  if (is(f, CallAttemptPurpose::ParseDraft, gw::kParseDraftCategory)) {
    return has_document_identity(d, gw::kParseDraftConstraintRef) && is_policy_ref_list(d, true);
  }
  if (is(f, CallAttemptPurpose::ChatResponse, gw::kNormalQaCategory)) {
    return has_document_identity(d, gw::kNormalQaConstraintRef) && is_policy_ref_list(d, false);
  }
  if (is(f, CallAttemptPurpose::ChatResponse, gw::kQuickAnalysisCategory)) {
    // Quick Analysis takes constraint versions 2 to 4 and one exact shared invariant. Its
    // `boundedPolicyRefs` must be present and empty: [] passes, a missing key does not.
    const auto version = gw::json_non_negative_integer(d, "constraintVersion");
    const nlohmann::json* refs = gw::json_member(d, "boundedPolicyRefs");
    return gw::json_text_is(d, "constraintRef", gw::kQuickAnalysisConstraintRef) && version && *version >= 2 &&
           *version <= 4 && gw::json_text_is(d, "sharedInvariantRef", gw::kSharedInvariantRef) &&
           gw::json_non_negative_integer_is(d, "sharedInvariantVersion", gw::kSharedInvariantVersion) &&
           refs != nullptr && refs->is_array() && refs->empty();
  }
  return false;
}

// B: a Quick Analysis chat of version 3 is never a literature outline, of version 4
// always one.
bool literature_outline_rule_holds(const nlohmann::json& d, const DescriptorFacts& f) {
  // Other pairs are not judged by this rule, and a Quick Analysis of version 2 passes with or
  // without an outline.
  if (!is(f, CallAttemptPurpose::ChatResponse, gw::kQuickAnalysisCategory)) return true;
  const auto version = gw::json_non_negative_integer(d, "constraintVersion");
  if (version == 3u) return !f.literature_outline;
  if (version == 4u) return f.literature_outline;
  return true;
}

// C: at most one executable bounded policy, at a version its purpose and category allow.
bool bounded_policy_document_fits(const nlohmann::json& d, const DescriptorFacts& f) {
  const nlohmann::json* documents = gw::json_member(d, "boundedPolicyDocuments");
  // The documents are optional: a missing key and an empty array both pass, and only a document
  // that is present has to fit.
  if (documents == nullptr) return true;
  if (!documents->is_array() || documents->size() > 1) return false;
  if (documents->empty()) return true;
  const nlohmann::json& policy = documents->front();
  const std::string* id = gw::json_text_member(policy, "documentId");
  const auto version = gw::json_non_negative_integer(policy, "semanticVersion");
  if (id == nullptr || !version) return false;
  const bool parse_draft = is(f, CallAttemptPurpose::ParseDraft, gw::kParseDraftCategory);
  // No purpose or category is asked for here, so versions 3 to 5 fit each pair that
  // `category_fits_purpose` accepts.
  if (*id == gw::kContextRequestPolicyId) return *version >= 3 && *version <= 5;
  // Together with rule B this shuts out Quick Analysis version 3: the policy needs
  // `literature_outline` true, rule B needs it false, so one of the two refuses.
  if (*id == gw::kLiteratureObjectiveOutlinePolicyId) {
    return *version == 1 && f.literature_outline &&
           (parse_draft || is(f, CallAttemptPurpose::ChatResponse, gw::kQuickAnalysisCategory));
  }
  if (*id == gw::kParseSemanticCorrectionPolicyId) return *version == 1 && parse_draft;
  // An unknown policy id refuses the whole descriptor rather than being ignored.
  return false;
}

// D: a frozen ACTIVE descriptor, possibly inherited from a chat before descriptors.
bool lifecycle_and_marker_hold(const nlohmann::json& d) {
  const nlohmann::json* marker = gw::json_member(d, "legacySourceMarker");
  return gw::json_text_is(d, "constraintLifecycle", gw::kActiveLifecycle) &&
         (marker == nullptr || gw::json_text_is(d, "legacySourceMarker", kLegacyChatSourceMarker));
}

}  // namespace

Result<void> validate_parse_draft_trigger(sqlite::Connection& db, std::string_view conversation_id,
                                          std::string_view trigger_message_id, const nlohmann::json& context_source_refs) {
  // Stays false when no row matches, so an unknown message, one from another conversation and one
  // of the wrong role or kind all get the same refusal.
  bool user_text = false;
  auto read = read_rows(db, "SELECT role,message_kind FROM ai_messages WHERE id=?1 AND conversation_id=?2",
                        {trigger_message_id, conversation_id}, [&](const sqlite::Statement& row) -> Result<void> {
                          user_text = row.column_text(0) == "user" && row.column_text(1) == "text";
                          return {};
                        });
  if (!read) return read;
  if (!user_text) {
    return fail(code::kParseDraftTriggerInvalid, "Parse Draft requires an existing durable user text Message trigger");
  }
  const auto discussions = gw::context_source_refs_with_field(context_source_refs, kRelevantEffectiveDiscussionField);
  bool contains_trigger = false;
  // Zero or several discussion entries leave `contains_trigger` false and are refused below. The
  // fingerprint only has to be non-blank; it is not compared with the messages.
  if (discussions.size() == 1 && is_non_blank_text(gw::json_member(*discussions.front(), "parseDiscussionFingerprint"))) {
    const nlohmann::json* ids = gw::json_member(*discussions.front(), "parseDiscussionMessageIds");
    if (ids != nullptr && ids->is_array()) {
      for (const auto& id : *ids) {
        // Ids that are not strings are skipped, not refused; one matching id is enough.
        if (id.is_string() && id.get_ref<const std::string&>() == trigger_message_id) contains_trigger = true;
      }
    }
  }
  if (!contains_trigger) {
    return fail(code::kParseDraftSourceInvalid,
                "Parse Draft requires one frozen relevant-effective-discussion source containing its trigger");
  }
  return {};
}

Result<void> validate_action_draft_trigger(sqlite::Connection& db, std::string_view conversation_id,
                                           std::string_view trigger_message_id,
                                           std::string_view trigger_call_attempt_id) {
  auto messages = read_messages(db, conversation_id);
  if (!messages) return fail(messages.error());
  auto attempts = read_call_attempts_without_authorizations(db, conversation_id);
  if (!attempts) return fail(attempts.error());
  // The effective response is projected afresh from the stored messages and attempts, and both
  // message and attempt must match it. The right message paired with another attempt's id is
  // refused.
  const auto core = project_effective_conversation(conversation_id, *messages, *attempts);
  if (core.effective_assistant_message_id == trigger_message_id &&
      core.effective_source_attempt_id == trigger_call_attempt_id) {
    return {};
  }
  return fail(code::kTriggerInvalid, "Action Draft trigger is not the current effective durable chat response");
}

Result<bool> trigger_has_file_ref_authorization(sqlite::Connection& db, std::string_view conversation_id,
                                                std::string_view trigger_message_id) {
  // EXISTS yields one row holding 0 or 1, so several authorizations count the same as one. The
  // inner join leaves out attempts without an authorization.
  auto exists = sqlite::query_int(
      db,
      "SELECT EXISTS(SELECT 1 FROM ai_call_attempts attempt JOIN ai_call_attempt_file_ref_authorizations "
      "authorization ON authorization.call_attempt_id=attempt.id WHERE attempt.conversation_id=?1 AND "
      "attempt.trigger_message_id=?2 AND attempt.purpose='chat_response')",
      {std::string(conversation_id), std::string(trigger_message_id)});
  if (!exists) return read_failed(exists.error());
  return *exists != 0;
}

// Success with a null pointer means no descriptor was found; whether that is acceptable depends on
// the purpose, so the caller decides. A non-null result points into the argument, which must stay
// alive and unchanged while it is used.
Result<const nlohmann::json*> a3_constraint_source_ref(const nlohmann::json& context_source_refs) {
  if (!context_source_refs.is_array()) {
    return fail(code::kConstraintProvenanceInvalid, "contextSourceRefs must be an array for constraint correlation");
  }
  const nlohmann::json* found = nullptr;
  for (const auto& entry : context_source_refs) {
    if (!is_descriptor_entry(entry)) continue;
    // A second descriptor is refused even when it equals the first.
    if (found != nullptr) {
      return fail(code::kConstraintProvenanceInvalid, "covered calls must carry exactly one constraint descriptor");
    }
    found = &entry;
  }
  return found;
}

Result<void> validate_a3_constraint_source_refs(const nlohmann::json& context_source_refs, CallAttemptPurpose purpose) {
  // Runs before the purpose is looked at, so an action draft carrying two descriptors fails with
  // the provenance code, not the purpose one.
  auto descriptor = a3_constraint_source_ref(context_source_refs);
  if (!descriptor) return fail(descriptor.error());
  // The rule is reversed for action drafts: they must carry no descriptor, and the other purposes
  // must carry one.
  if (purpose == CallAttemptPurpose::ActionDraftGeneration) {
    if (*descriptor == nullptr) return {};
    return fail(code::kConstraintPurposeIncompatible, "action_draft_generation is outside A3 descriptor coverage");
  }
  if (*descriptor == nullptr) {
    return fail(code::kConstraintDescriptorMissing, "covered calls require one frozen ACTIVE constraint descriptor");
  }
  // The first dereference opens the Result, the second follows the pointer, which the check above
  // has shown is not null.
  const nlohmann::json& d = **descriptor;
  const DescriptorFacts facts{purpose, gw::json_text_member(d, "constraintCategory"),
                              gw::is_literature_outline_call(context_source_refs)};
  if (category_fits_purpose(d, facts) && literature_outline_rule_holds(d, facts) &&
      bounded_policy_document_fits(d, facts) && lifecycle_and_marker_hold(d)) {
    return {};
  }
  return fail(code::kConstraintProvenanceInvalid, kProvenanceIncomplete);
}

// True only for an attempt whose single workflow entry names the attempt itself, as both logical
// attempt and entity, with its one request still unspent: limit 1, remaining 1, continuations 0.
// An entry copied from another attempt carries that attempt's id and gives false.
bool is_parse_supplemental_context_phase_a_attempt(const AICallAttemptRecord& record) {
  if (record.purpose != CallAttemptPurpose::ParseDraft || !record.context_source_refs.is_array()) return false;
  const auto workflows =
      gw::context_source_refs_with_field(record.context_source_refs, gw::kParseSupplementalContextWorkflowField);
  if (workflows.size() != 1) return false;
  const nlohmann::json& w = *workflows.front();
  return gw::json_text_is(w, "parseSupplementalContextWorkflowKind", gw::kParseDraftCategory) &&
         gw::json_text_is(w, "parseSupplementalContextPhase", "PHASE_A_ELIGIBLE") &&
         gw::json_text_is(w, "parseSupplementalContextLogicalAttemptId", record.id) &&
         gw::json_text_is(w, "entityId", record.id) &&
         gw::json_non_negative_integer_is(w, "parseSupplementalContextRequestLimit", 1) &&
         gw::json_non_negative_integer_is(w, "parseSupplementalContextRequestRemaining", 1) &&
         gw::json_non_negative_integer_is(w, "parseSupplementalContextAutomaticContinuationCount", 0);
}

}  // namespace tarvend::ai_operations
