/*
 * Prepares a further attempt at the latest user turn: a retry after a failure or a regeneration of
 * a standing answer. The input is checked without the database first, then one immediate
 * transaction looks for an earlier identical preparation, judges eligibility on a fresh
 * projection, compares constraint descriptors with the source attempt and inserts the new row as
 * started. After the commit the conversation is read back, and the reply says whether the provider
 * may now be called. The order inside the transaction matters, since a repeated request must be
 * recognised before its own stored row can make it look ineligible.
 */
#include "ai_operations/retry_regenerate.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "ai_foundation/foundation.hpp"
#include "ai_material/file_ref_authorization.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/projection.hpp"
#include "ai_operations/readback.hpp"
#include "ai_operations/trigger_validation.hpp"
#include "common/json.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::AICallAttemptRecord;
using ai_foundation::CallAttemptJsonTexts;
using ai_foundation::CallAttemptPurpose;
using ai_foundation::CallAttemptStatus;
using ai_foundation::fail;
using ai_foundation::next_sequence;
using ai_foundation::nullable_parameter;
using ai_foundation::read_call_attempt_by_id_without_authorizations;
using ai_foundation::read_call_attempts_without_authorizations;
using ai_foundation::require_text;
using ai_foundation::require_texts;
using ai_foundation::SequenceTable;
using ai_material::read_call_attempt_by_request_id;

namespace {

// The page shows these lower-case codes to the user as they are; their messages are
// fixed and never carry the database's own text.
constexpr std::string_view kIdentityConflict = "attempt_identity_conflict";
constexpr std::string_view kNotLatest = "retry_regenerate_not_latest";
constexpr std::string_view kNotEligible = "retry_regenerate_not_eligible";
constexpr std::string_view kActiveConflict = "retry_regenerate_active_conflict";
constexpr std::string_view kReauthorizationRequired = "retry_regenerate_attachment_reauthorization_required";
// Covers failures to begin, insert, update or commit, and also context references or warnings that
// are not arrays.
constexpr std::string_view kPrepareFailed = "retry_regenerate_prepare_failed";

constexpr std::string_view kInheritanceInvalid = "AI_CONSTRAINT_RETRY_INHERITANCE_INVALID";
constexpr std::string_view kLegacyMarkerMissing = "AI_CONSTRAINT_LEGACY_SOURCE_MARKER_MISSING";
constexpr std::string_view kLegacyChatSource = "PRE_A3_ORDINARY_CHAT_SOURCE";

// What a retry or regeneration must carry over unchanged from its source's descriptor.
constexpr std::array<std::string_view, 11> kInheritedDescriptorKeys = {
    "constraintCategory",     "constraintLifecycle",       "constraintRef",       "constraintVersion",
    "constraintContentHash",  "sharedInvariantRef",        "sharedInvariantVersion", "sharedInvariantContentHash",
    "boundedPolicyRefs",      "boundedPolicyDocuments",    "boundedPolicyContentHash"};

// Nineteen columns take sixteen parameters: purpose, the empty result and the started status are
// fixed in the text, so the bound values must keep the order ?1 to ?16.
constexpr std::string_view kInsertRetryAttempt =
    "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,"
    "trigger_call_attempt_id,result_message_id,provider,model,status,context_package_id,context_package_version,"
    "context_source_refs_json,warnings_json,budget_summary_json,prompt_package_id,prompt_created_at,started_at) "
    "VALUES (?1,?2,?3,?4,'chat_response',?5,?6,NULL,?7,?8,'started',?9,?10,?11,?12,?13,?14,?15,?16)";

// Whether the stored attempt with the input's id is this very preparation. The start
// time, the intent and the expected answer are not compared.
bool is_same_preparation(const AICallAttemptRecord& stored, const PrepareAIRetryRegenerateAttemptInput& input) {
  // The source attempt is part of the identity: reusing an id against another source is a
  // conflict, not a replay.
  return stored.id == input.attempt_id && stored.request_id == input.request_id &&
         stored.conversation_id == input.conversation_id && stored.purpose == CallAttemptPurpose::ChatResponse &&
         stored.trigger_message_id == input.trigger_message_id &&
         stored.trigger_call_attempt_id == input.expected_source_attempt_id && same_call_facts(stored, input);
}

// The turn may be asked again in the way the intent names, judged on the projection
// of the rows inside the transaction.
Result<void> check_eligibility(const AIConversationProjectionCore& core,
                               const PrepareAIRetryRegenerateAttemptInput& input) {
  if (core.latest_turn_id != input.trigger_message_id) {
    return fail(kNotLatest, "Retry/Regenerate is limited to the latest canonical user turn.");
  }
  if (input.action_intent == AIChatAttemptActionIntent::Regenerate) {
    // Both the answer and the attempt that produced it must be those the page saw. If it saw the
    // answer of attempt 1 and attempt 2 has since succeeded with a valid answer, the regeneration
    // is refused; had attempt 2 failed, attempt 1 would still match.
    if (core.effective_source_attempt_id != input.expected_source_attempt_id ||
        core.effective_assistant_message_id != input.expected_effective_message_id) {
      return fail(kNotEligible, "The expected assistant result is no longer the canonical effective result.");
    }
    return {};
  }
  // A retry looks at the latest attempt even when an older answer still stands. A started attempt
  // is refused here, before the check for active attempts is reached.
  if (core.latest_attempt_id != input.expected_source_attempt_id ||
      core.latest_attempt_status != CallAttemptStatus::Failed) {
    return fail(kNotEligible, "The expected failed or cancelled CallAttempt is no longer the latest attempt.");
  }
  return {};
}

// What the transaction found: the attempt it wrote (authorised), or the same attempt
// stored earlier (authorised only while still `started`).
struct RetryPreparationOutcome {
  // Nothing was written; it also picks the message for a failed commit.
  bool replay = false;
  bool provider_invocation_authorized = false;
};

// Runs inside the caller's immediate transaction and neither commits nor rolls back. Each failure
// is returned as it occurs, and the caller then drops the transaction with whatever was written.
Result<RetryPreparationOutcome> prepare_in_transaction(sqlite::Connection& db,
                                                       const PrepareAIRetryRegenerateAttemptInput& input,
                                                       const CallAttemptJsonTexts& checked) {
  // Comes first because the row stored by an earlier identical call may now be the turn's latest
  // attempt, or still active, and the checks further down could then refuse the repeat.
  auto existing = read_call_attempt_by_id_without_authorizations(db, input.attempt_id);
  if (!existing) return fail(existing.error());
  if (*existing) {
    if (!is_same_preparation(**existing, input)) {
      return fail(kIdentityConflict, "The proposed CallAttempt identity is already bound to different canonical facts.");
    }
    // A finished attempt is replayed with false, so the provider is not called again for work
    // already done; one still started is authorised again.
    return RetryPreparationOutcome{true, (*existing)->status == CallAttemptStatus::Started};
  }
  auto by_request = read_call_attempt_by_request_id(db, input.request_id);
  if (!by_request) return fail(by_request.error());
  if (*by_request) {
    return fail(kIdentityConflict, "The proposed request identity is already bound to another CallAttempt.");
  }
  if (auto conversation = read_conversation_record(db, input.conversation_id); !conversation) {
    return fail(kNotLatest, "The selected canonical Conversation is unavailable.");
  }
  auto messages = read_messages(db, input.conversation_id);
  if (!messages) return fail(messages.error());
  auto attempts = read_call_attempts_without_authorizations(db, input.conversation_id);
  if (!attempts) return fail(attempts.error());
  const auto core = project_effective_conversation(input.conversation_id, *messages, *attempts);
  if (auto eligible = check_eligibility(core, input); !eligible) return fail(eligible.error());
  const auto source = std::find_if(attempts->begin(), attempts->end(), [&](const AICallAttemptRecord& attempt) {
    return attempt.id == input.expected_source_attempt_id;
  });
  if (source == attempts->end()) {
    return fail(kNotEligible, "The expected failed or cancelled CallAttempt is no longer the latest attempt.");
  }
  if (auto inherited = validate_retry_constraint_inheritance(*source, input.context_source_refs); !inherited) {
    return fail(inherited.error());
  }
  // Eligibility saw only chat attempts of the latest turn. This also catches a started attempt of
  // another turn or purpose.
  auto active = active_ai_attempt_exists_for_conversation(db, input.conversation_id);
  if (!active) return fail(active.error());
  if (*active) return fail(kActiveConflict, "Another canonical AI invocation is already active.");
  auto used_files = trigger_has_file_ref_authorization(db, input.conversation_id, input.trigger_message_id);
  if (!used_files) return fail(used_files.error());
  if (*used_files) {
    return fail(kReauthorizationRequired,
                "This user turn used local material. Select current materials and send a new message instead.");
  }
  // Numbered under the write lock, so no other connection can take the same place before the
  // insert.
  auto sequence = next_sequence(db, SequenceTable::CallAttempts, input.conversation_id);
  if (!sequence) return fail(sequence.error());
  if (auto inserted = sqlite::execute(
          db, kInsertRetryAttempt,
          {input.attempt_id, input.request_id, input.conversation_id, *sequence, input.trigger_message_id,
           input.expected_source_attempt_id, input.provider, input.model, input.context_package_id,
           input.context_package_version, checked.context_source_refs, checked.warnings,
           nullable_parameter(checked.budget_summary), input.prompt_package_id, input.prompt_created_at,
           input.started_at});
      !inserted) {
    return fail(kPrepareFailed, "Retry/Regenerate could not create the canonical CallAttempt.");
  }
  // Same transaction as the insert, so the attempt and the conversation's new time are stored
  // together or not at all.
  if (auto touched = sqlite::execute(db, "UPDATE ai_conversations SET updated_at=?1 WHERE id=?2",
                                     {input.started_at, input.conversation_id});
      !touched) {
    return fail(kPrepareFailed, "Retry/Regenerate could not update the canonical Conversation.");
  }
  return RetryPreparationOutcome{false, true};
}

}  // namespace

Result<CallAttemptJsonTexts> check_retry_regenerate_input(const PrepareAIRetryRegenerateAttemptInput& input) {
  if (auto ok = require_texts({{"conversationId", &input.conversation_id, 200},
                               {"attemptId", &input.attempt_id, 200},
                               {"requestId", &input.request_id, 200},
                               {"triggerMessageId", &input.trigger_message_id, 200},
                               {"expectedSourceAttemptId", &input.expected_source_attempt_id, 200}});
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = require_call_fact_texts(input); !ok) return fail(ok.error());
  if (auto ok = require_text("startedAt", input.started_at, 80); !ok) return fail(ok.error());
  // One identity serves as both keys: attempt "a1" with request "a2" is refused.
  if (input.attempt_id != input.request_id) {
    return fail(kIdentityConflict, "Retry/Regenerate requires one canonical CallAttempt/request identity.");
  }
  if (input.action_intent == AIChatAttemptActionIntent::Regenerate) {
    // An absent id is tested as an empty text, so it meets the same rule as an empty one.
    if (auto ok = require_text("expectedEffectiveMessageId", input.expected_effective_message_id.value_or(""), 200);
        !ok) {
      return fail(ok.error());
    }
  } else if (input.expected_effective_message_id) {
    // Presence alone decides: even an empty text is refused for a retry.
    return fail(kNotEligible, "Retry cannot bind an effective assistant result.");
  }
  if (!input.context_source_refs.is_array() || !input.warnings.is_array()) {
    return fail(kPrepareFailed, "Retry/Regenerate context provenance is invalid.");
  }
  return new_attempt_json_texts(input.context_source_refs, input.warnings, input.budget_summary,
                                CallAttemptPurpose::ChatResponse);
}

// A null descriptor means none was found, which is distinct from an error. A source with a
// descriptor demands equal inherited keys; a source without one demands a marked descriptor on the
// new attempt.
Result<void> validate_retry_constraint_inheritance(const AICallAttemptRecord& source,
                                                   const nlohmann::json& context_source_refs) {
  auto source_descriptor = a3_constraint_source_ref(source.context_source_refs);
  if (!source_descriptor) return fail(source_descriptor.error());
  auto new_descriptor = a3_constraint_source_ref(context_source_refs);
  if (!new_descriptor) return fail(new_descriptor.error());
  const nlohmann::json* now = *new_descriptor;
  if (const nlohmann::json* before = *source_descriptor) {
    // A key missing on both sides counts as equal, and missing on one side as changed. A source
    // with constraintVersion 2 refuses a new descriptor that has 3 or lacks the key, and no new
    // descriptor at all passes only if the source held none of the listed keys.
    const auto same_key = [&](std::string_view key) {
      const auto was = before->find(key);
      if (now == nullptr) return was == before->end();
      const auto is = now->find(key);
      if (was == before->end() || is == now->end()) return was == before->end() && is == now->end();
      return json::same_value(*was, *is);
    };
    if (!std::all_of(kInheritedDescriptorKeys.begin(), kInheritedDescriptorKeys.end(), same_key)) {
      return fail(kInheritanceInvalid, "Retry/Regenerate cannot silently change the source constraint descriptor");
    }
    return {};
  }
  const auto marker = now != nullptr ? now->find("legacySourceMarker") : nlohmann::json::const_iterator();
  // The order guards each step: null before end, end before the type, and the type before get_ref,
  // which throws on a value that is not a string.
  if (now == nullptr || marker == now->end() || !marker->is_string() || marker->get_ref<const std::string&>() != kLegacyChatSource) {
    return fail(kLegacyMarkerMissing, "A retry from a legacy ordinary source must mark the new A3-native attempt");
  }
  return {};
}

Result<PreparedAICallAttempt> prepare_ai_retry_regenerate_attempt_in_connection(
    sqlite::Connection& db, const PrepareAIRetryRegenerateAttemptInput& input,
    const CallAttemptJsonTexts& checked) {
  // The write lock is taken before the first read, so what the checks find still holds when the
  // row is inserted.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return fail(kPrepareFailed, "Retry/Regenerate could not acquire the canonical prepare transaction.");
  auto outcome = prepare_in_transaction(db, input, checked);
  if (!outcome) return fail(outcome.error());  // the transaction rolls back as it goes
  // A replay commits too, though it wrote nothing. Ending the transaction first lets the readback
  // open a snapshot of its own and show stored facts only.
  if (auto committed = tx->commit(); !committed) {
    return fail(kPrepareFailed, outcome->replay ? "Retry/Regenerate authoritative replay could not be completed."
                                                : "Retry/Regenerate canonical preparation could not be committed.");
  }
  // A failure here leaves the attempt committed; a repeated preparation replays it.
  auto readback = read_ai_conversation_in_connection(db, input.conversation_id);
  if (!readback) return fail(readback.error());
  return PreparedAICallAttempt{outcome->provider_invocation_authorized, std::move(*readback)};
}

// Opens the connection before testing the input, so a failed open is reported first; the input is
// still tested before the write lock is taken.
Result<PreparedAICallAttempt> db_prepare_ai_retry_regenerate_attempt(app::AppHandle& app,
                                                                     const PrepareAIRetryRegenerateAttemptInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  auto checked = check_retry_regenerate_input(input);
  if (!checked) return fail(checked.error());
  return prepare_ai_retry_regenerate_attempt_in_connection(*db, input, *checked);
}

}  // namespace tarvend::ai_operations
