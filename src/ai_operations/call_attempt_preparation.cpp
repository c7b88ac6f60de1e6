/*
 * Records an AI call attempt before its provider is contacted and decides whether this caller may
 * make the call. Input is checked and serialised first, without the database. One write
 * transaction then either finds the request id already stored and compares the facts, or writes
 * the user message, the attempt, its file authorisations and the conversation's new time together.
 * The conversation is read back afterwards and returned with the flag that permits the provider
 * call. The transaction steps dereference optional fields on the strength of the earlier check, so
 * the checked input must come from the same input that is passed along with it.
 */
#include "ai_operations/call_attempt_preparation.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "ai_material/file_ref_authorization.hpp"
#include "ai_operations/trigger_validation.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::AICallAttemptRecord;
using ai_foundation::CallAttemptJsonTexts;
using ai_foundation::CallAttemptPurpose;
using ai_foundation::ColumnReader;
using ai_foundation::fail;
using ai_foundation::in_write_transaction;
using ai_foundation::json_text;
using ai_foundation::kNoRowsMessage;
using ai_foundation::MessageRole;
using ai_foundation::next_sequence;
using ai_foundation::nullable_parameter;
using ai_foundation::object_with_room;
using ai_foundation::read_rows;
using ai_foundation::require_text;
using ai_foundation::require_texts;
using ai_foundation::SequenceTable;
using ai_foundation::touch_conversation;
using ai_material::read_call_attempt_by_request_id;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kConversationRequired = "AI_DURABLE_CONVERSATION_REQUIRED";
constexpr std::string_view kAttachmentPurposeInvalid = "AI_ATTACHMENT_PURPOSE_INVALID";

// There are 17 parameters for 19 columns: the result message starts as NULL and the status as
// 'started', both fixed in the text. Binding is by position, so a column added in the middle
// shifts the numbers and the argument list in write_or_replay.
constexpr std::string_view kInsertAttempt =
    "INSERT INTO ai_call_attempts(id, request_id, conversation_id, sequence, purpose, trigger_message_id, "
    "trigger_call_attempt_id, result_message_id, provider, model, status, context_package_id, "
    "context_package_version, context_source_refs_json, warnings_json, budget_summary_json, prompt_package_id, "
    "prompt_created_at, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?9, 'started', ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17)";

// A text made only of white space counts as missing, so it cannot pass as a durable id.
bool present_and_not_blank(const std::optional<std::string>& text) {
  return text && !unicode::trim_white_space_view(*text).empty();
}

// What the attempt answers: the new user message of a chat turn, else the message the
// caller names.
std::optional<std::string> expected_trigger_message(const PrepareAICallAttemptInput& input,
                                                    CallAttemptPurpose purpose) {
  // A chat turn is triggered by the message it brings with it, so any trigger id named by the
  // caller plays no part here. The result is compared with the stored attempt when a request is
  // replayed.
  if (purpose == CallAttemptPurpose::ChatResponse) {
    return input.user_message ? std::optional<std::string>(input.user_message->id) : std::nullopt;
  }
  return input.trigger_message_id;
}

// Settles which optional fields are present for each purpose. establish_trigger_message
// dereferences them without testing again, so loosening a case here means adding a test there.
Result<void> check_purpose_shape(const PrepareAICallAttemptInput& input, CallAttemptPurpose purpose,
                                 const std::vector<std::string>& file_ref_ids) {
  switch (purpose) {
    case CallAttemptPurpose::ParseDraft:
      if (input.user_message || !present_and_not_blank(input.trigger_message_id)) {
        return fail(ai_foundation::code::kInputInvalid,
                    "parse_draft requires one existing durable trigger Message and no new user Message");
      }
      return {};
    case CallAttemptPurpose::ActionDraftGeneration:
      if (input.user_message || !present_and_not_blank(input.trigger_message_id) ||
          !present_and_not_blank(input.trigger_call_attempt_id)) {
        return fail(ai_foundation::code::kInputInvalid,
                    "action_draft_generation requires durable source message and attempt correlations");
      }
      // The ids are already normalised at this point, and even one is refused. A draft generation
      // refers back to an earlier attempt and gets no file permission of its own.
      if (!file_ref_ids.empty()) {
        return fail(kAttachmentPurposeInvalid, "Action Draft generation cannot acquire a new FileRef authorization set.");
      }
      return {};
    case CallAttemptPurpose::ChatResponse:
      if (!input.user_message)
        return fail(ai_foundation::code::kInputInvalid, "chat_response requires a new user message");
      return {};
  }
  return {};
}

// Writes the user message (for a chat turn) after checking the trigger, and gives the
// message the attempt answers.
Result<std::string> establish_trigger_message(sqlite::Connection& db, const PrepareAICallAttemptInput& input,
                                              CallAttemptPurpose purpose) {
  // The two draft purposes only validate a message that already exists; the chat turn is the one
  // case that inserts one. That is why this runs inside the transaction: if a later step fails,
  // the new message must not remain without its attempt.
  switch (purpose) {
    case CallAttemptPurpose::ActionDraftGeneration: {
      auto valid = validate_action_draft_trigger(db, input.conversation_id, *input.trigger_message_id,
                                                 *input.trigger_call_attempt_id);
      if (!valid) return fail(valid.error());
      return *input.trigger_message_id;
    }
    case CallAttemptPurpose::ChatResponse: {
      // The id is taken from the inserted record, and it becomes the attempt's trigger_message_id.
      auto message = insert_message(db, input.conversation_id, MessageRole::User, *input.user_message);
      if (!message) return fail(message.error());
      return std::move(message->id);
    }
    case CallAttemptPurpose::ParseDraft: {
      auto valid = validate_parse_draft_trigger(db, input.conversation_id, *input.trigger_message_id,
                                                input.context_source_refs);
      if (!valid) return fail(valid.error());
      return *input.trigger_message_id;
    }
  }
  return fail(ai_foundation::code::kInputInvalid, "unsupported purpose");
}

// Steps inside the transaction up to (not including) the COMMIT: whether this
// preparation wrote the attempt (true) or found the same call already stored (false).
Result<bool> write_or_replay(sqlite::Connection& db, const PrepareAICallAttemptInput& input,
                             const CheckedPrepareInput& checked) {
  // The request id is looked up before anything is written, so a repeated request adds no second
  // message, attempt or sequence number. Lookup and insert share one transaction, so the answer
  // still holds when the row is written.
  auto stored = read_call_attempt_by_request_id(db, input.request_id);
  if (!stored) return fail(stored.error());
  if (*stored) {
    if (auto same = assert_idempotent_prepare(db, **stored, input); !same) return fail(same.error());
    // False withholds permission for the provider call. The preparation that first stored this
    // attempt was given it, and a repeat must not start the same call again.
    return false;
  }
  // A replay has returned before this point, so the test applies to new attempts only. The record
  // itself is not needed, just the fact that it can be read.
  if (auto conversation = read_conversation_record(db, input.conversation_id); !conversation) {
    return fail(kConversationRequired, "selected canonical Conversation must exist before provider pre-gate");
  }
  // Resolved ahead of the trigger, so a file that is refused ends the preparation before the user
  // message is inserted.
  auto files = ai_material::resolve_authorized_file_refs(db, checked.file_ref_ids);
  if (!files) return fail(files.error());
  auto trigger = establish_trigger_message(db, input, checked.purpose);
  if (!trigger) return fail(trigger.error());
  // Taken in the transaction that also inserts the row, so the number and the attempt that uses it
  // are committed or rolled back together.
  auto sequence = next_sequence(db, SequenceTable::CallAttempts, input.conversation_id);
  if (!sequence) return fail(sequence.error());
  auto inserted = sqlite::execute(
      db, kInsertAttempt,
      {input.attempt_id, input.request_id, input.conversation_id, *sequence, input.purpose, *trigger,
       nullable_parameter(input.trigger_call_attempt_id), input.provider, input.model, input.context_package_id,
       input.context_package_version, checked.json_texts.context_source_refs, checked.json_texts.warnings,
       nullable_parameter(checked.json_texts.budget_summary), input.prompt_package_id, input.prompt_created_at,
       input.started_at});
  if (!inserted) return fail(ai_foundation::code::kPreProviderPersistenceFailed, inserted.error().message);
  // This must follow the attempt insert, because each authorisation row has a foreign key to the
  // attempt. The attempt's start time is passed along, so no separate clock reading enters the
  // record.
  if (auto authorized = ai_material::insert_authorized_file_refs(db, input.attempt_id, input.started_at, *files);
      !authorized) {
    return fail(authorized.error());
  }
  if (auto touched = touch_conversation(db, input.conversation_id, input.started_at,
                                        ai_foundation::code::kPreProviderPersistenceFailed);
      !touched) {
    return fail(touched.error());
  }
  return true;
}

}  // namespace

ordered_json to_json(const PreparedAICallAttempt& prepared) {
  ordered_json out = object_with_room(2);
  out["providerInvocationAuthorized"] = prepared.provider_invocation_authorized;
  out["readback"] = to_json(prepared.readback);
  return out;
}

// Serialises the JSON columns and stops at the first problem, so the order of the blocks decides
// which error a caller sees when several values are bad. The purpose is needed because the source
// references are validated against it.
Result<CallAttemptJsonTexts> new_attempt_json_texts(const nlohmann::json& context_source_refs,
                                                    const nlohmann::json& warnings,
                                                    const std::optional<nlohmann::json>& budget_summary,
                                                    CallAttemptPurpose purpose) {
  CallAttemptJsonTexts texts;
  auto refs_text = json_text("contextSourceRefs", context_source_refs);
  if (!refs_text) return fail(refs_text.error());
  texts.context_source_refs = std::move(*refs_text);
  if (auto covered = validate_a3_constraint_source_refs(context_source_refs, purpose); !covered) {
    return fail(covered.error());
  }
  auto warnings_text = json_text("warnings", warnings);
  if (!warnings_text) return fail(warnings_text.error());
  texts.warnings = std::move(*warnings_text);
  // An absent budget summary leaves its text unset, and the insert then binds NULL.
  if (budget_summary) {
    auto budget_text = json_text("budgetSummary", *budget_summary);
    if (!budget_text) return fail(budget_text.error());
    texts.budget_summary = std::move(*budget_text);
  }
  return texts;
}

// Does everything that can be decided from the input alone, so bad input is refused before a write
// transaction is opened. The result carries the parsed purpose, the serialised texts and the
// normalised file ids, which spares the transaction from working them out again.
Result<CheckedPrepareInput> check_prepare_input(const PrepareAICallAttemptInput& input) {
  if (auto ok = require_texts({{"conversationId", &input.conversation_id, 200},
                               {"attemptId", &input.attempt_id, 200},
                               {"requestId", &input.request_id, 200},
                               {"purpose", &input.purpose, 40}});
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = require_call_fact_texts(input); !ok) return fail(ok.error());
  if (auto ok = require_text("startedAt", input.started_at, 80); !ok) return fail(ok.error());
  CheckedPrepareInput checked;
  const auto purpose = store::enum_from_text<CallAttemptPurpose>(input.purpose);
  if (!purpose) return fail(ai_foundation::code::kInputInvalid, "unsupported purpose");
  checked.purpose = *purpose;
  // Tested before serialisation, since an object or a plain value could also be turned into valid
  // JSON text and would then be stored where a list is expected.
  if (!input.context_source_refs.is_array() || !input.warnings.is_array()) {
    return fail(ai_foundation::code::kInputInvalid, "contextSourceRefs and warnings must be arrays");
  }
  auto json_texts = new_attempt_json_texts(input.context_source_refs, input.warnings, input.budget_summary, checked.purpose);
  if (!json_texts) return fail(json_texts.error());
  checked.json_texts = std::move(*json_texts);
  auto files = ai_material::normalized_authorized_file_ref_ids(input.authorized_file_ref_ids);
  if (!files) return fail(files.error());
  checked.file_ref_ids = std::move(*files);
  // Comes last because it needs both the parsed purpose and the normalised file ids.
  if (auto shaped = check_purpose_shape(input, checked.purpose, checked.file_ref_ids); !shaped) {
    return fail(shaped.error());
  }
  return checked;
}

// Decides whether a known request id is an honest repeat. The same attempt id, conversation,
// purpose, trigger and files pass; the same request id with one more file, for instance, is an
// idempotency conflict. It changes nothing, so a refusal leaves the stored attempt as it was.
Result<void> assert_idempotent_prepare(sqlite::Connection& db, const AICallAttemptRecord& stored,
                                       const PrepareAICallAttemptInput& input) {
  const auto purpose = store::enum_from_text<CallAttemptPurpose>(input.purpose);
  auto files = ai_material::normalized_authorized_file_ref_ids(input.authorized_file_ref_ids);
  if (!files) return fail(files.error());
  std::vector<std::string> stored_files;
  // The ids are compared as a list, element by element, so the stored files must be in the same
  // order as the normalised input. A difference in order alone would count as a conflict.
  for (const auto& file : stored.authorized_file_refs) stored_files.push_back(file.file_ref_id);
  // The purpose is tested first because the later terms dereference it; an unknown purpose makes
  // the whole comparison false and ends as a conflict.
  const bool same_call =
      purpose && stored.id == input.attempt_id && stored.conversation_id == input.conversation_id &&
      stored.purpose == *purpose && stored.trigger_message_id == expected_trigger_message(input, *purpose) &&
      stored.trigger_call_attempt_id == input.trigger_call_attempt_id && same_call_facts(stored, input) &&
      stored_files == *files;
  if (!same_call)
    return fail(ai_foundation::code::kIdempotencyConflict, "request identity was replayed with different call facts");
  // Without a new message there is no text to compare, and the trigger id has already been matched
  // above.
  if (!input.user_message) return {};

  std::optional<std::pair<std::string, std::string>> message;  // role, content
  auto read = read_rows(db, "SELECT role,content,created_at FROM ai_messages WHERE id=?1", {input.user_message->id},
                        [&](const sqlite::Statement& row) -> Result<void> {
                          ColumnReader c(row);
                          // The columns are read first and the reader is asked for errors
                          // afterwards, so the pair may be trusted only once that check has
                          // passed.
                          message.emplace(c.text(0), c.text(1));
                          if (!c.ok()) return fail(c.error());
                          return {};
                        });
  if (!read) return read;
  // The stored attempt names this message as its trigger, so a missing row is a failed read and
  // not a sign of different input.
  if (!message) return fail(ai_foundation::code::kReadFailed, kNoRowsMessage);
  // The id alone does not prove a repeat: the same id sent with edited wording would otherwise be
  // accepted while the stored message kept the old text.
  if (message->first != "user" || message->second != input.user_message->content) {
    return fail(ai_foundation::code::kIdempotencyConflict,
                "request identity was replayed with a different user message");
  }
  return {};
}

Result<PreparedAICallAttempt> prepare_ai_call_attempt_in_connection(sqlite::Connection& db,
                                                                    const PrepareAICallAttemptInput& input,
                                                                    const CheckedPrepareInput& checked) {
  // The flag returned is true when the attempt was written and false when it was replayed. Two
  // identical preparations in a row give true and then false, both with a readback of the
  // conversation.
  auto authorized = in_write_transaction<bool>(db, ai_foundation::code::kPreProviderPersistenceFailed,
                                               [&] { return write_or_replay(db, input, checked); });
  if (!authorized) return fail(authorized.error());
  // A failure here leaves the attempt committed; a repeated preparation replays it.
  auto readback = read_ai_conversation_in_connection(db, input.conversation_id);
  if (!readback) return fail(readback.error());
  return PreparedAICallAttempt{*authorized, std::move(*readback)};
}

// The connection is opened before the input is checked, so when the store cannot be opened and the
// input is also bad, the caller sees the store's error.
Result<PreparedAICallAttempt> db_prepare_ai_call_attempt(app::AppHandle& app, const PrepareAICallAttemptInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  auto checked = check_prepare_input(input);
  if (!checked) return fail(checked.error());
  return prepare_ai_call_attempt_in_connection(*db, input, *checked);
}

}  // namespace tarvend::ai_operations
