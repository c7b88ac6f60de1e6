/*
 * Turns the page's arguments into typed inputs, hands them to the conversation operations and
 * turns the results into replies. The readers find members by their position in a key array, so an
 * array and the indexes of its reader must change together. A reader stops at the first error and
 * its partly filled input is dropped. Create, prepare, retry or regenerate, and the two
 * settlements give a reader and an operation to strict_input_command. Managing reads its own
 * record because it also supplies a clock, while listing and reading a conversation have no input
 * record.
 */
#include "ai_operations/conversation_commands.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/strict_input_command.hpp"
#include "ai_operations/call_attempt_preparation.hpp"
#include "ai_operations/call_facts.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/conversation_management.hpp"
#include "ai_operations/readback.hpp"
#include "ai_operations/retry_regenerate.hpp"
#include "ai_operations/settlement.hpp"
#include "common/json.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_operations {

using ai_foundation::fail;
using ai_foundation::strict_input_command;

namespace {

using json::RecordFields;
using json::UnlistedMembers;

constexpr std::string_view kInputArgument = "input";

// The position of a key is the index its reader asks for: here 0 is id, 1 is stableKey and 2 is
// createdAt. Inserting a key anywhere but at the end shifts the indexes after it.
constexpr std::array<std::string_view, 3> kCreateKeys = {"id", "stableKey", "createdAt"};
constexpr std::array<std::string_view, 5> kManageKeys = {"conversationId", "expectedRevision", "action", "title",
                                                         "confirmed"};

constexpr std::array<std::string_view, 3> kNewMessageKeys = {"id", "content", "createdAt"};
constexpr std::array<std::string_view, 7> kPrepareOwnKeys = {
    "conversationId", "attemptId", "requestId", "purpose", "userMessage", "triggerMessageId", "triggerCallAttemptId"};
// The own keys take 0 to 6, the call facts start at 7, and the two trailing keys are read at 16
// and 17, which leaves nine places, 7 to 15, for the facts. A key added before the tail moves 16
// and 17 in read_prepare_input.
constexpr auto kPrepareKeys = keys_around_call_facts(
    kPrepareOwnKeys, std::array<std::string_view, 2>{"startedAt", "authorizedFileRefIds"});

// Indexes 4 to 7, from usage to standardResultBatch, are the nested records; each of them may be
// left out.
constexpr std::array<std::string_view, 9> kSettleSuccessKeys = {
    "attemptId",        "provider",       "model",
    "responseTruncated", "usage",         "assistantMessage",
    "contextRequest",   "standardResultBatch", "settledAt"};
constexpr std::array<std::string_view, 3> kUsageKeys = {"inputTokens", "outputTokens", "totalTokens"};
constexpr std::array<std::string_view, 6> kSettleFailureKeys = {"attemptId",      "errorCode",      "errorMessage",
                                                                "errorRetryable", "providerStatus", "settledAt"};

// Seven own keys, as many as in kPrepareOwnKeys, so startedAt falls on 16 here too. The start of
// the call facts is taken from size() and follows a change of length, but the literal 16 in the
// reader does not.
constexpr std::array<std::string_view, 7> kRetryRegenerateOwnKeys = {
    "conversationId",   "attemptId",           "requestId",
    "actionIntent",     "triggerMessageId",    "expectedSourceAttemptId",
    "expectedEffectiveMessageId"};
constexpr auto kRetryRegenerateKeys =
    keys_around_call_facts(kRetryRegenerateOwnKeys, std::array<std::string_view, 1>{"startedAt"});

// Reads the required texts of a record, in the order given, into their fields.
Result<void> read_texts(const RecordFields& record, std::initializer_list<std::pair<std::size_t, std::string*>> into) {
  // Fields before the failing one are already written when this returns an error, so a caller must
  // give up the whole input and not go on with it.
  for (auto [index, field] : into) {
    auto text = record.text(index);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return {};
}

// Serves both the userMessage of a prepared attempt and the assistantMessage of a successful
// settlement, so a change to its keys affects both commands.
Result<NewAIMessageInput> read_new_message_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct NewAIMessageInput", kNewMessageKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  NewAIMessageInput input;
  if (auto read = read_texts(*record, {{0, &input.id}, {1, &input.content}, {2, &input.created_at}}); !read) {
    return fail(read.error());
  }
  return input;
}

// Members the page does not list are passed over; absent and null optional members
// mean none.
Result<PrepareAICallAttemptInput> read_prepare_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct PrepareAICallAttemptInput", kPrepareKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  PrepareAICallAttemptInput input;
  auto texts = read_texts(*record, {{0, &input.conversation_id},
                                    {1, &input.attempt_id},
                                    {2, &input.request_id},
                                    {3, &input.purpose}});
  if (!texts) return fail(texts.error());
  // Once a message is present it must be complete: a missing id, content or createdAt inside it
  // fails the whole input instead of counting as no message.
  if (const nlohmann::json* message = record->present(4)) {
    auto read = read_new_message_input(*message);
    if (!read) return fail(read.error());
    input.user_message = std::move(*read);
  }
  // The literals 5 and 6 make the pairs hold an int, hence the cast to the index type. Both
  // targets have the same type, which the braced list needs for its deduction.
  for (auto [index, into] : {std::pair{5, &input.trigger_message_id}, std::pair{6, &input.trigger_call_attempt_id}}) {
    auto text = record->optional_text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  // The facts reader writes straight into input, starting at index 7, the first place after the
  // own keys. Own keys and facts must therefore stay adjacent in kPrepareKeys.
  if (auto facts = CallFactsReader(*record, kPrepareOwnKeys.size(), input).read(); !facts) return fail(facts.error());
  texts = read_texts(*record, {{16, &input.started_at}});
  if (!texts) return fail(texts.error());
  // Presence is asked first, so an absent or null list leaves the field at its default and only a
  // real value has to be a list of texts.
  if (record->present(17) != nullptr) {
    auto ids = record->texts(17);
    if (!ids) return fail(ids.error());
    input.authorized_file_ref_ids = std::move(*ids);
  }
  return input;
}

// The three counts are independent of each other: one may be given without the rest, and the total
// is taken as sent, with no comparison to the sum of the other two.
Result<AIUsageInput> read_usage_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct AIUsageInput", kUsageKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  AIUsageInput usage;
  for (auto [index, into] : {std::pair{0, &usage.input_tokens}, std::pair{1, &usage.output_tokens},
                             std::pair{2, &usage.total_tokens}}) {
    auto tokens = record->optional_i64(static_cast<std::size_t>(index));
    if (!tokens) return fail(tokens.error());
    *into = *tokens;
  }
  return usage;
}

// Reads an optional member with its record's own reader; absent or null is none.
template <class T, class Reader>
Result<void> read_optional_member(const RecordFields& record, std::size_t index, std::optional<T>& into,
                                  Reader reader) {
  // T is deduced from the target field, so what the reader yields must be assignable to it. A
  // member that is present but malformed is an error and is never treated as none.
  if (const nlohmann::json* member = record.present(index)) {
    auto read = reader(*member);
    if (!read) return fail(read.error());
    into = std::move(*read);
  }
  return {};
}

// Members the page does not list are passed over; the two children are read strictly
// by their owners' readers.
Result<SettleAICallAttemptSuccessInput> read_settle_success_input(const nlohmann::json& value) {
  auto record =
      RecordFields::read(value, "struct SettleAICallAttemptSuccessInput", kSettleSuccessKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  SettleAICallAttemptSuccessInput input;
  // The members are read in key order, here and below, so when several are bad the error reported
  // belongs to the earliest one.
  if (auto read = read_texts(*record, {{0, &input.attempt_id}, {1, &input.provider}, {2, &input.model}}); !read) {
    return fail(read.error());
  }
  auto truncated = record->optional_boolean(3);
  if (!truncated) return fail(truncated.error());
  input.response_truncated = *truncated;
  // The braced list is built in full before the loop starts, so all four members are read even
  // when the first fails. The loop then returns the first error in list order. The members are
  // independent, so the extra reads do no harm.
  for (auto read : {read_optional_member(*record, 4, input.usage, read_usage_input),
                    read_optional_member(*record, 5, input.assistant_message, read_new_message_input),
                    read_optional_member(*record, 6, input.context_request,
                                         ai_material::read_new_context_request_input),
                    read_optional_member(*record, 7, input.standard_result_batch,
                                         ai_results::read_new_standard_result_batch_input)}) {
    if (!read) return fail(read.error());
  }
  if (auto read = read_texts(*record, {{8, &input.settled_at}}); !read) return fail(read.error());
  return input;
}

Result<SettleAICallAttemptFailureInput> read_settle_failure_input(const nlohmann::json& value) {
  auto record =
      RecordFields::read(value, "struct SettleAICallAttemptFailureInput", kSettleFailureKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  SettleAICallAttemptFailureInput input;
  if (auto read = read_texts(*record, {{0, &input.attempt_id}, {1, &input.error_code}}); !read) {
    return fail(read.error());
  }
  auto message = record->optional_text(2);
  if (!message) return fail(message.error());
  input.error_message = std::move(*message);
  // This flag is required, unlike responseTruncated in the success input, so the type is tested
  // here by hand. Only a JSON true or false passes; null, 1 or "true" is refused.
  auto retryable = record->member(3);
  if (!retryable) return fail(retryable.error());
  if (!(*retryable)->is_boolean()) return fail(json::invalid_type(**retryable, "a boolean"));
  input.error_retryable = (*retryable)->get<bool>();
  // The provider's status is optional, so a failure that never got one can still be settled.
  auto status = record->optional_i64(4);
  if (!status) return fail(status.error());
  input.provider_status = *status;
  if (auto read = read_texts(*record, {{5, &input.settled_at}}); !read) return fail(read.error());
  return input;
}

// The match is exact and case-sensitive: "retry" gives Retry, while "Retry" or an empty text is an
// unknown variant. A new intent needs its own comparison and a place in the error text.
Result<AIChatAttemptActionIntent> read_action_intent(const RecordFields& record, std::size_t index) {
  auto value = record.member(index);
  if (!value) return fail(value.error());
  auto intent = json::enumeration_text(**value, "AIChatAttemptActionIntent");
  if (!intent) return fail(intent.error());
  if (*intent == "retry") return AIChatAttemptActionIntent::Retry;
  if (*intent == "regenerate") return AIChatAttemptActionIntent::Regenerate;
  return fail("unknown variant `" + tarvend::json::excerpt(*intent) + "`, expected `retry` or `regenerate`");
}

// Members the page does not list are passed over; absent and null optional members
// mean none.
Result<PrepareAIRetryRegenerateAttemptInput> read_retry_regenerate_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct PrepareAIRetryRegenerateAttemptInput", kRetryRegenerateKeys,
                                   UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  PrepareAIRetryRegenerateAttemptInput input;
  auto texts = read_texts(*record, {{0, &input.conversation_id}, {1, &input.attempt_id}, {2, &input.request_id}});
  if (!texts) return fail(texts.error());
  auto intent = read_action_intent(*record, 3);
  if (!intent) return fail(intent.error());
  input.action_intent = *intent;
  texts = read_texts(*record, {{4, &input.trigger_message_id}, {5, &input.expected_source_attempt_id}});
  if (!texts) return fail(texts.error());
  // The expected message may be absent, and that absence is passed on to the operation as it is,
  // whereas the trigger message and the source attempt are required.
  auto expected = record->optional_text(6);
  if (!expected) return fail(expected.error());
  input.expected_effective_message_id = std::move(*expected);
  // Same layout as in read_prepare_input: the facts start at 7, after the own keys, and startedAt
  // follows them at 16.
  if (auto facts = CallFactsReader(*record, kRetryRegenerateOwnKeys.size(), input).read(); !facts) {
    return fail(facts.error());
  }
  texts = read_texts(*record, {{16, &input.started_at}});
  if (!texts) return fail(texts.error());
  return input;
}

// Members the page does not list are passed over.
Result<CreateAIConversationInput> read_create_conversation_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct CreateAIConversationInput", kCreateKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  CreateAIConversationInput input;
  if (auto read = read_texts(*record, {{0, &input.id}, {1, &input.stable_key}, {2, &input.created_at}}); !read) {
    return fail(read.error());
  }
  return input;
}

// A member the record does not list is refused.
Result<ManageConversationInput> read_manage_conversation_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct ManageConversationInput", kManageKeys, UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  ManageConversationInput input;
  auto id = record->text(0);
  if (!id) return fail(id.error());
  input.conversation_id = std::move(*id);
  // The revision is required, because the operation compares it with the stored one to detect a
  // change made since the page last read the conversation.
  auto revision = record->i64(1);
  if (!revision) return fail(revision.error());
  input.expected_revision = *revision;
  // Any text is accepted as the action here. An unknown one is refused later by
  // apply_lifecycle_action, with the same code as an action that the current state does not allow.
  auto action = record->text(2);
  if (!action) return fail(action.error());
  input.action = std::move(*action);
  // Title and confirmed stay optional for every action at this point. That rename needs a title
  // and permanentDelete a confirmation is enforced by the operation.
  auto title = record->optional_text(3);
  if (!title) return fail(title.error());
  input.title = std::move(*title);
  auto confirmed = record->optional_boolean(4);
  if (!confirmed) return fail(confirmed.error());
  input.confirmed = *confirmed;
  return input;
}

// Works for any record that has a to_json overload. The error text goes out unchanged, which lets
// the bare management codes reach the page.
template <class T>
app::Reply ledger_reply(const Result<T>& result) {
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json(*result));
}


}  // namespace

app::Reply db_create_ai_conversation_command(app::Invocation& inv) {
  return strict_input_command<CreateAIConversationInput>(inv, read_create_conversation_input,
                                                         db_create_ai_conversation);
}

app::Reply db_list_ai_conversations_command(app::Invocation& inv) {
  // An error here rejects the whole command; no partial list is sent.
  auto list = db_list_ai_conversations(inv.app());
  if (!list) return app::reject_text(list.error());
  // Starting from an explicit array makes an empty list answer [] where a default-constructed
  // value would answer null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& summary : *list) out.push_back(to_json(summary));
  return app::ok(std::move(out));
}

app::Reply db_read_ai_conversation_command(app::Invocation& inv) {
  // The identifier is an argument of its own, not a member of an `input` record.
  TARVEND_ARG(conversation_id, inv.text("conversationId"));
  return ledger_reply(db_read_ai_conversation(inv.app(), conversation_id));
}

app::Reply db_prepare_ai_call_attempt_command(app::Invocation& inv) {
  return strict_input_command<PrepareAICallAttemptInput>(inv, read_prepare_input, db_prepare_ai_call_attempt);
}

app::Reply db_prepare_ai_retry_regenerate_attempt_command(app::Invocation& inv) {
  return strict_input_command<PrepareAIRetryRegenerateAttemptInput>(inv, read_retry_regenerate_input,
                                                                    db_prepare_ai_retry_regenerate_attempt);
}

// This command and the failure one below are the two ways to settle an attempt. An attempt still
// in status 'started' makes the manage command answer that the conversation is busy.
app::Reply db_settle_ai_call_attempt_success_command(app::Invocation& inv) {
  return strict_input_command<SettleAICallAttemptSuccessInput>(inv, read_settle_success_input,
                                                               db_settle_ai_call_attempt_success);
}

app::Reply db_settle_ai_call_attempt_failure_command(app::Invocation& inv) {
  return strict_input_command<SettleAICallAttemptFailureInput>(inv, read_settle_failure_input,
                                                               db_settle_ai_call_attempt_failure);
}

app::Reply db_manage_ai_conversation_command(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<ManageConversationInput>(kInputArgument, read_manage_conversation_input));
  // The clock has no state, so one static instance can serve all calls. The operation sees only
  // the LifecycleTimeSource interface and can be given a fixed time instead.
  static const SystemLifecycleTimeSource clock;
  return ledger_reply(db_manage_ai_conversation(inv.app(), input, clock));
}

}  // namespace tarvend::ai_operations
