/*
 * Turns the approval of a pending context request into a started follow-up call attempt. Raw JSON
 * first becomes a typed input; the command then runs the checks that need no store and keeps their
 * serialised texts in CheckedFollowup for the transaction to bind. Inside the transaction the
 * request, its source answer, the files and the new identity are all checked before the first
 * insert, and the request row is changed last. Success returns the conversation's readback with
 * the prepared attempt.
 */
#include "ai_operations/context_request_followup.hpp"

#include <array>
#include <tuple>

#include "ai_foundation/foundation.hpp"
#include "ai_material/context_request_codes.hpp"
#include "ai_material/file_ref_authorization.hpp"
#include "ai_material/followup_authorization.hpp"
#include "ai_material/records.hpp"
#include "ai_operations/call_facts.hpp"
#include "ai_operations/context_request_decisions.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/decision_frame.hpp"
#include "ai_operations/projection.hpp"
#include "ai_operations/trigger_validation.hpp"
#include "common/json.hpp"
#include "common/json_record_fields.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::CallAttemptPurpose;
using ai_foundation::fail;
using ai_material::AIContextRequestRecord;
using ai_material::ContextRequestState;
using ai_material::insert_authorized_file_refs;
using ai_material::MessageActionType;
using ai_material::normalized_authorized_file_ref_ids;
using ai_material::resolve_authorized_file_refs;
using ai_material::validate_context_request_followup_authorization_set;

namespace {

// These take positions 0 to 5. read_prepare_followup_input reads by index, so a key moved here
// must move there as well.
constexpr std::array<std::string_view, 6> kFollowupOwnKeys = {"conversationId", "contextRequestId", "actionMessageId",
                                                               "attemptId",      "requestId",        "purpose"};
// The call facts' keys go between the two lists. With nineteen keys in all they take positions 6
// to 14, and the four trailing keys take 15 to 18, the indexes the reader uses.
constexpr auto kFollowupKeys = keys_around_call_facts(
    kFollowupOwnKeys, std::array<std::string_view, 4>{"expectedReviewedCandidates", "approvedRefs", "startedAt",
                                                      "authorizedFileRefIds"});

// Nineteen columns but seventeen parameters: result_message_id is NULL because there is no answer
// yet, and status is the literal 'started'. The values bound in approve_in_transaction must follow
// the placeholder order.
constexpr std::string_view kInsertFollowupAttempt =
    "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,"
    "trigger_call_attempt_id,result_message_id,provider,model,status,context_package_id,context_package_version,"
    "context_source_refs_json,warnings_json,budget_summary_json,prompt_package_id,prompt_created_at,started_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,NULL,?8,?9,'started',?10,?11,?12,?13,?14,?15,?16,?17)";

// The state='PENDING' condition lets the update succeed at most once. For a request already
// decided it matches no row, which the caller sees as a change count of 0.
constexpr std::string_view kApprovePending =
    "UPDATE ai_context_requests SET state='APPROVED',decision_action_message_id=?1,decision_type='APPROVE',"
    "decision_at=?2,decision_reason=NULL,approved_refs_json=?3,followup_call_attempt_id=?4 "
    "WHERE id=?5 AND conversation_id=?6 AND state='PENDING'";

// What the checks before the transaction establish.
struct CheckedFollowup {
  // The purpose text as an enum, set only after it matched one of the two accepted spellings.
  CallAttemptPurpose purpose = CallAttemptPurpose::ChatResponse;
  std::string context_source_refs_text;
  std::string warnings_text;
  // Empty when the input carries no budget summary; the row then gets SQL NULL.
  std::optional<std::string> budget_summary_text;
  std::string approved_refs_text;
  // The normalized ids, not the raw input list, are what the authorization check receives.
  std::vector<std::string> selected_file_ref_ids;
};

// Steps that read no store, in order; the first failure decides.
Result<CheckedFollowup> check_followup_input(const PrepareAIContextRequestFollowupInput& input) {
  // Length limits come first, so the later steps work on texts that passed them: 200 for each
  // identifier here, 40 for the purpose and 80 for the start time.
  auto texts = require_texts({{"conversationId", &input.conversation_id, 200},
                              {"contextRequestId", &input.context_request_id, 200},
                              {"actionMessageId", &input.action_message_id, 200},
                              {"attemptId", &input.attempt_id, 200},
                              {"requestId", &input.request_id, 200},
                              {"purpose", &input.purpose, 40}});
  if (!texts) return fail(texts.error());
  if (texts = require_call_fact_texts(input); !texts) return fail(texts.error());
  if (texts = ai_foundation::require_text("startedAt", input.started_at, 80); !texts) return fail(texts.error());
  // The follow-up has one identity under two names, and both columns of the new row receive it.
  // "a1" with "a1" passes; "a1" with "a2" is refused before the transaction starts.
  if (input.attempt_id != input.request_id) {
    return fail(ai_material::code::kAttemptIdentityConflict,
                "Context Request follow-up requires one canonical CallAttempt/request identity");
  }
  CheckedFollowup checked;
  // The comparison uses the store's own spelling of each enum value, so the purpose text bound to
  // the insert later is one the enum can be read back from.
  if (input.purpose == store::enum_text(CallAttemptPurpose::ChatResponse)) {
    checked.purpose = CallAttemptPurpose::ChatResponse;
  } else if (input.purpose == store::enum_text(CallAttemptPurpose::ParseDraft)) {
    checked.purpose = CallAttemptPurpose::ParseDraft;
  } else {
    return fail(ai_material::code::kFollowupInvalid,
                "Context Request follow-up purpose is outside the covered consumer set");
  }
  // An empty array passes this test; null, an object or a scalar does not.
  if (!input.context_source_refs.is_array() || !input.warnings.is_array()) {
    return fail(ai_material::code::kFollowupInvalid, "Context Request follow-up provenance is invalid");
  }
  auto refs = ai_foundation::json_text("contextSourceRefs", input.context_source_refs);
  if (!refs) return fail(refs.error());
  checked.context_source_refs_text = std::move(*refs);
  // Which references are acceptable depends on the purpose, so this has to come after the purpose
  // is settled.
  if (auto covered = validate_a3_constraint_source_refs(input.context_source_refs, checked.purpose); !covered) {
    return fail(covered.error());
  }
  auto warnings = ai_foundation::json_text("warnings", input.warnings);
  if (!warnings) return fail(warnings.error());
  checked.warnings_text = std::move(*warnings);
  if (input.budget_summary) {
    auto budget = ai_foundation::json_text("budgetSummary", *input.budget_summary);
    if (!budget) return fail(budget.error());
    checked.budget_summary_text = std::move(*budget);
  }
  // Only the check made by json_text matters here and the text is dropped: approvedRefs, which
  // must equal this value, is the one stored.
  if (auto expected = ai_foundation::json_text("expectedReviewedCandidates", input.expected_reviewed_candidates);
      !expected) {
    return fail(expected.error());
  }
  auto approved = ai_foundation::json_text("approvedRefs", input.approved_refs);
  if (!approved) return fail(approved.error());
  checked.approved_refs_text = std::move(*approved);
  // Approval covers the whole reviewed set: a subset or a reordering is refused.
  if (!json::same_value(input.expected_reviewed_candidates, input.approved_refs)) {
    return fail(ai_material::code::kReviewMismatch,
                "The approved Context Request refs must exactly match the reviewed set");
  }
  auto selected = normalized_authorized_file_ref_ids(input.authorized_file_ref_ids);
  if (!selected) return fail(selected.error());
  checked.selected_file_ref_ids = std::move(*selected);
  return checked;
}

// Whether the answer the request came from still stands: for a chat turn, the
// effective answer of the latest turn; for a parse draft, the succeeded draft itself.
bool source_is_current(CallAttemptPurpose purpose, const AIContextRequestRecord& request,
                       const ai_foundation::AICallAttemptRecord& source, const std::vector<AIMessageRecord>& messages,
                       const std::vector<ai_foundation::AICallAttemptRecord>& attempts) {
  // A follow-up continues its source under the same purpose. A parse draft follow-up to a chat
  // response is therefore stale, whatever the conversation looks like.
  if (source.purpose != purpose) return false;
  // A draft is judged by its own attempt alone, so later turns in the conversation do not make it
  // stale.
  if (purpose == CallAttemptPurpose::ParseDraft) {
    return source.status == ai_foundation::CallAttemptStatus::Succeeded &&
           source.result_message_id == request.source_message_id;
  }
  const auto projection = project_effective_conversation(request.conversation_id, messages, attempts);
  // All three must hold. Say the request came from answer m2 to user message m1: if another answer
  // or attempt becomes the effective one, the first two tests fail, and if m3 is now the latest
  // turn, the third fails because the source was triggered by m1.
  return projection.effective_assistant_message_id == request.source_message_id &&
         projection.effective_source_attempt_id == request.source_call_attempt_id &&
         projection.latest_turn_id == source.trigger_message_id;
}

sqlite::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? sqlite::Value(*text) : sqlite::Value(sqlite::Null{});
}

// Steps inside the transaction up to the conversation touch.
Result<DecisionOutcome> approve_in_transaction(sqlite::Connection& db, const PrepareAIContextRequestFollowupInput& input,
                                               const CheckedFollowup& checked) {
  // The record itself is not used. Reading it first makes an unknown conversation fail as such,
  // not as a missing request.
  if (auto conversation = read_conversation_record(db, input.conversation_id); !conversation) {
    return fail(conversation.error());
  }
  auto request = context_request_for_conversation(db, input.conversation_id, input.context_request_id);
  if (!request) return fail(request.error());
  // Any state other than pending is final here, so repeating an approval that already succeeded
  // ends in this conflict.
  if (request->state != store::enum_text(ContextRequestState::Pending)) {
    return fail(ai_material::code::kTerminalConflict, "This Context Request already has a terminal decision");
  }
  // The input's two lists were already found equal, so this one comparison ties both to the stored
  // set. If the store holds [a, b] and the caller reviewed [a], the approval is refused.
  if (!json::same_value(request->reviewed_candidates, input.expected_reviewed_candidates)) {
    return fail(ai_material::code::kReviewMismatch, "The canonical reviewed Context Request set has changed");
  }
  auto messages = read_messages(db, input.conversation_id);
  if (!messages) return fail(messages.error());
  auto attempts = ai_foundation::read_call_attempts_without_authorizations(db, input.conversation_id);
  if (!attempts) return fail(attempts.error());
  // Only this conversation's attempts are searched, so a source that is not among them counts as
  // stale.
  const auto source =
      std::ranges::find(*attempts, request->source_call_attempt_id, &ai_foundation::AICallAttemptRecord::id);
  if (source == attempts->end()) return fail(ai_material::code::kStale, "Context Request source attempt is missing");
  if (!source_is_current(checked.purpose, *request, *source, *messages, *attempts)) {
    return fail(ai_material::code::kStale,
                "The Context Request source is no longer the effective latest Conversation result");
  }
  // The check works from the stored request and source together with the caller's refs and file
  // selection. Its result, not the caller's list, decides which files are resolved below.
  auto authorized = validate_context_request_followup_authorization_set(
      db, {input.approved_refs, input.context_source_refs, *request, *source, checked.selected_file_ref_ids});
  if (!authorized) return fail(authorized.error());
  // Asked before the insert, which itself adds a started attempt to this conversation.
  auto active = active_ai_attempt_exists_for_conversation(db, input.conversation_id);
  if (!active) return fail(active.error());
  if (*active) return fail(ai_material::code::kActiveConflict, "Another canonical AI invocation is already active");
  auto by_id = ai_foundation::read_call_attempt_by_id_without_authorizations(db, input.attempt_id);
  if (!by_id) return fail(by_id.error());
  auto by_request = ai_material::read_call_attempt_by_request_id(db, input.request_id);
  if (!by_request) return fail(by_request.error());
  // The two lookups cover both columns, since an existing row may hold the value in either one. A
  // hit is a conflict even when that row came from the same input.
  if (*by_id || *by_request) {
    return fail(ai_material::code::kAttemptIdentityConflict,
                "The proposed Context Request follow-up identity is already in use");
  }
  auto files = resolve_authorized_file_refs(db, *authorized);
  if (!files) return fail(files.error());
  // The message is written before the attempt, because the attempt names it as its trigger. It
  // shares started_at with the attempt and the decision.
  auto message = insert_context_request_action_message(db, input.conversation_id, input.action_message_id,
                                                       store::enum_text(MessageActionType::ApproveContextRequest),
                                                       input.context_request_id, input.started_at);
  if (!message) return fail(message.error());
  auto sequence = ai_foundation::next_sequence(db, ai_foundation::SequenceTable::CallAttempts, input.conversation_id);
  if (!sequence) return fail(sequence.error());
  // The trigger message is the new approval and the trigger attempt is the request's source, so
  // the row links back both to the user's decision and to the answer that asked for context.
  auto inserted = sqlite::execute(
      db, kInsertFollowupAttempt,
      {input.attempt_id, input.request_id, input.conversation_id, *sequence, input.purpose, input.action_message_id,
       request->source_call_attempt_id, input.provider, input.model, input.context_package_id,
       input.context_package_version, checked.context_source_refs_text, checked.warnings_text,
       optional_text_value(checked.budget_summary_text), input.prompt_package_id, input.prompt_created_at,
       input.started_at});
  if (!inserted) return fail(ai_material::code::kPrepareFailed, inserted.error().message);
  // The file authorizations are stored under the attempt's id, so they follow its row.
  if (auto stored = insert_authorized_file_refs(db, input.attempt_id, input.started_at, *files); !stored) {
    return fail(stored.error());
  }
  auto approved = sqlite::execute(db, kApprovePending,
                                  {input.action_message_id, input.started_at, checked.approved_refs_text,
                                   input.attempt_id, input.context_request_id, input.conversation_id});
  if (!approved) return fail(ai_material::code::kPrepareFailed, approved.error().message);
  // changes() reports on the latest write, so no other statement may run between the update and
  // this test. A count of 0 means the request was no longer pending, and the failure must also
  // discard the message and attempt written above.
  if (db.changes() != 1) {
    return fail(ai_material::code::kTerminalConflict, "Context Request decision changed before approval could commit");
  }
  return DecisionOutcome::Changed;
}

}  // namespace

// Reads the members by position and stops at the first failure. The reads do not follow key order:
// startedAt at 17 comes before the context facts and the two ref lists, which decides the error
// reported when several members are bad.
Result<PrepareAIContextRequestFollowupInput> read_prepare_followup_input(const nlohmann::json& value) {
  auto record = json::RecordFields::read(value, "struct PrepareAIContextRequestFollowupInput", kFollowupKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  PrepareAIContextRequestFollowupInput input;
  for (auto [index, into] : std::array{std::pair{0, &input.conversation_id}, std::pair{1, &input.context_request_id},
                                       std::pair{2, &input.action_message_id}, std::pair{3, &input.attempt_id},
                                       std::pair{4, &input.request_id}, std::pair{5, &input.purpose}}) {
    auto text = record->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  // The facts begin right after the six own keys, and the reader fills the AICallFacts base of
  // input.
  const CallFactsReader facts(*record, kFollowupOwnKeys.size(), input);
  if (auto texts = facts.package_texts(); !texts) return fail(texts.error());
  if (auto texts = facts.prompt_texts(); !texts) return fail(texts.error());
  auto started_at = record->text(17);
  if (!started_at) return fail(started_at.error());
  input.started_at = std::move(*started_at);
  if (auto context = facts.context(); !context) return fail(context.error());
  // Both lists are copied as raw JSON without a look at their shape; check_followup_input later
  // serialises and compares them.
  for (auto [index, into] : std::array{std::pair{15, &input.expected_reviewed_candidates}, std::pair{16, &input.approved_refs}}) {
    auto member = record->member(static_cast<std::size_t>(index));
    if (!member) return fail(member.error());
    *into = **member;
  }
  // Absent is an empty selection; null is no list and is refused like any other type.
  if (record->member(18)) {
    auto ids = record->texts(18);
    if (!ids) return fail(ids.error());
    input.authorized_file_ref_ids = std::move(*ids);
  }
  return input;
}

Result<PreparedAICallAttempt> db_prepare_ai_context_request_followup(
    app::AppHandle& app, const PrepareAIContextRequestFollowupInput& input) {
  // The connection is opened before the input is checked, so a store that cannot be opened is the
  // error reported even for an invalid input.
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  auto checked = check_followup_input(input);
  if (!checked) return fail(checked.error());
  const ConversationDecision decision{input.conversation_id, input.started_at, ai_material::code::kPrepareFailed};
  // The callback holds input and checked by reference, so both must stay alive until this call
  // returns.
  auto readback = run_conversation_decision(
      *db, decision, [&](sqlite::Connection& c) { return approve_in_transaction(c, input, *checked); });
  if (!readback) return fail(readback.error());
  // The flag is true on every success, because a repeated approval fails and never returns the
  // earlier attempt.
  return PreparedAICallAttempt{true, std::move(*readback)};
}

}  // namespace tarvend::ai_operations
