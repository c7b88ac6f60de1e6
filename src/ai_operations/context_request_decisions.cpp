/*
 * Settles a pending context request as rejected or stale. Each command opens a connection, checks
 * its input texts and passes a callback to run_conversation_decision. The callback looks the
 * request up within its conversation and then runs an UPDATE that still demands the PENDING state,
 * so a request that is already settled is not overwritten. Rejection inserts an action message
 * before that UPDATE and stores its id on the request; stale marking stores a reason and writes no
 * message.
 */
#include "ai_operations/context_request_decisions.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <tuple>

#include "ai_foundation/foundation.hpp"
#include "ai_material/context_request_codes.hpp"
#include "ai_material/records.hpp"
#include "ai_operations/decision_frame.hpp"
#include "common/json_record_fields.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::fail;
using ai_material::AIContextRequestRecord;
using ai_material::ContextRequestState;
using ai_material::MessageActionType;
using ai_material::read_context_requests;

namespace {

// The order here must match the order of the field pointers given to read_four_texts. Keys and
// fields are paired by position alone and are all strings, so a swap would compile and fill the
// wrong field.
constexpr std::array<std::string_view, 4> kDecideKeys = {"conversationId", "contextRequestId", "actionMessageId",
                                                         "decidedAt"};
constexpr std::array<std::string_view, 4> kMarkStaleKeys = {"conversationId", "contextRequestId", "reason",
                                                            "decidedAt"};

// Six parameters fill nine columns: ?4 is used twice, so the action type's text is also the
// message's content, while role and message kind are fixed.
constexpr std::string_view kInsertActionMessage =
    "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,message_kind,action_type,action_ref_id,"
    "created_at) VALUES (?1,?2,?3,'user',?4,'context_request_action',?4,?5,?6)";

// The state in the WHERE clause makes this a compare-and-set: a request already decided matches no
// row and keeps its first decision.
constexpr std::string_view kRejectPending =
    "UPDATE ai_context_requests SET state='REJECTED',decision_action_message_id=?1,decision_type='REJECT', "
    "decision_at=?2,decision_reason=NULL WHERE id=?3 AND conversation_id=?4 AND state='PENDING'";

// Leaves decision_action_message_id alone, since marking a request stale inserts no action
// message.
constexpr std::string_view kMarkPendingStale =
    "UPDATE ai_context_requests SET state='STALE_OR_INVALID',decision_type='STALE',decision_at=?1,"
    "decision_reason=?2 WHERE id=?3 AND conversation_id=?4 AND state='PENDING'";

// Reads a record of four required texts into the fields given, in key order.
template <std::size_t N>
Result<void> read_four_texts(const nlohmann::json& value, std::string_view record,
                             const std::array<std::string_view, N>& keys, const std::array<std::string*, N>& into) {
  auto fields = json::RecordFields::read(value, record, keys, json::UnlistedMembers::Refused);
  if (!fields) return fail(fields.error());
  // N is taken from the keys. A shorter braced list of fields would still compile, with null
  // pointers at its end that this loop would write through, so each key needs its field.
  for (std::size_t i = 0; i < N; ++i) {
    auto text = fields->text(i);
    if (!text) return fail(text.error());
    *into[i] = std::move(*text);
  }
  return {};
}

// Runs a compare-and-set on a pending request: a store failure is the decision's
// failure with the store's text (a trigger's abort code included), a missed row the
// conflict `missed`.
Result<DecisionOutcome> decide_pending(sqlite::Connection& db, std::string_view sql,
                                       const std::vector<sqlite::Value>& params, std::string_view missed) {
  auto updated = sqlite::execute(db, sql, params);
  if (!updated) return fail(ai_material::code::kDecisionFailed, updated.error().message);
  // The count belongs to the last statement on this connection, so it must be read before another
  // one runs. It is 0 when the id, the conversation or the PENDING state does not match.
  if (db.changes() != 1) return fail(ai_material::code::kTerminalConflict, missed);
  return DecisionOutcome::Changed;
}

// A decision command: its own connection, its input texts checked, then the frame.
Result<AIConversationReadback> decide_on_own_connection(app::AppHandle& app, std::initializer_list<BoundedText> texts,
                                                        const ConversationDecision& decision,
                                                        const DecisionWork& work) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  // Checked after the connection opens but before the frame runs: a failed open is reported ahead
  // of a bad text, and a bad text keeps the decision from starting.
  if (auto ok = require_texts(texts); !ok) return fail(ok.error());
  return run_conversation_decision(*db, decision, work);
}

}  // namespace

Result<DecideAIContextRequestInput> read_decide_context_request_input(const nlohmann::json& value) {
  DecideAIContextRequestInput input;
  auto read = read_four_texts(value, "struct DecideAIContextRequestInput", kDecideKeys,
                              {&input.conversation_id, &input.context_request_id, &input.action_message_id,
                               &input.decided_at});
  if (!read) return fail(read.error());
  return input;
}

Result<MarkAIContextRequestStaleInput> read_mark_context_request_stale_input(const nlohmann::json& value) {
  MarkAIContextRequestStaleInput input;
  auto read = read_four_texts(value, "struct MarkAIContextRequestStaleInput", kMarkStaleKeys,
                              {&input.conversation_id, &input.context_request_id, &input.reason, &input.decided_at});
  if (!read) return fail(read.error());
  return input;
}

// Reads the conversation's requests and searches them by id, so a request belonging to another
// conversation gives the same kNotFound as one that does not exist.
Result<AIContextRequestRecord> context_request_for_conversation(sqlite::Connection& db,
                                                                std::string_view conversation_id,
                                                                std::string_view context_request_id) {
  auto requests = read_context_requests(db, conversation_id);
  if (!requests) return fail(requests.error());
  for (auto& request : *requests) {
    if (request.id == context_request_id) return std::move(request);
  }
  return fail(ai_material::code::kNotFound, "The canonical Context Request is unavailable in this Conversation");
}

Result<AIMessageRecord> insert_context_request_action_message(sqlite::Connection& db, std::string_view conversation_id,
                                                              std::string_view action_message_id,
                                                              std::string_view action_type,
                                                              std::string_view context_request_id,
                                                              std::string_view created_at) {
  // The conversation id is not checked here; both commands below check it before their callback
  // runs, and another caller has to do so itself.
  for (auto [label, text, max] : {std::tuple{"actionMessageId", action_message_id, 200},
                                  std::tuple{"contextRequestId", context_request_id, 200},
                                  std::tuple{"action.createdAt", created_at, 80}}) {
    if (auto ok = ai_foundation::require_text(label, text, static_cast<std::size_t>(max)); !ok) return fail(ok.error());
  }
  // Parsing the text before the insert keeps an unknown action out of the table, and the parsed
  // value goes into the returned record.
  const auto action = store::enum_from_text<MessageActionType>(action_type);
  if (!action) return fail(ai_material::code::kActionInvalid, "Unsupported Context Request action.");
  // Number and insert belong together: another message inserted into this conversation between
  // them could take the same place in the sequence.
  auto sequence = ai_foundation::next_sequence(db, ai_foundation::SequenceTable::Messages, conversation_id);
  if (!sequence) return fail(sequence.error());
  auto inserted = sqlite::execute(db, kInsertActionMessage,
                                  {std::string(action_message_id), std::string(conversation_id), *sequence,
                                   std::string(action_type), std::string(context_request_id), std::string(created_at)});
  if (!inserted) return fail(ai_foundation::code::kPreProviderPersistenceFailed, inserted.error().message);
  // Built from the values just inserted, not read back, so it must change along with
  // kInsertActionMessage; the content is again the action type's text.
  return AIMessageRecord{std::string(action_message_id),
                         std::string(conversation_id),
                         *sequence,
                         ai_foundation::MessageRole::User,
                         std::string(action_type),
                         ai_foundation::MessageKind::ContextRequestAction,
                         *action,
                         std::string(context_request_id),
                         std::string(created_at)};
}

Result<AIConversationReadback> db_reject_ai_context_request(app::AppHandle& app,
                                                            const DecideAIContextRequestInput& input) {
  // The action message writer holds the decision time to 80 characters.
  return decide_on_own_connection(
      app,
      {{"conversationId", &input.conversation_id, 200},
       {"contextRequestId", &input.context_request_id, 200},
       {"actionMessageId", &input.action_message_id, 200},
       {"decidedAt", &input.decided_at, 200}},
      {input.conversation_id, input.decided_at, ai_material::code::kDecisionFailed},
      [&](sqlite::Connection& c) -> Result<DecisionOutcome> {
        auto request = context_request_for_conversation(c, input.conversation_id, input.context_request_id);
        if (!request) return fail(request.error());
        // Stops before the action message is written. Without this check, a request already
        // settled would get a message inserted first and only then fail at the UPDATE.
        if (request->state != store::enum_text(ContextRequestState::Pending)) {
          return fail(ai_material::code::kTerminalConflict, "This Context Request already has a terminal decision");
        }
        // A decidedAt of 100 characters passes the bound of 200 above but is refused here, under
        // the label action.createdAt, and only once the request has been found pending.
        auto message = insert_context_request_action_message(
            c, input.conversation_id, input.action_message_id,
            store::enum_text(MessageActionType::RejectContextRequest), input.context_request_id, input.decided_at);
        if (!message) return fail(message.error());
        // Runs after the insert because it records that message's id as the decision's. A miss
        // here carries the same conflict code as the state check above, with a different text.
        return decide_pending(
            c, kRejectPending,
            {input.action_message_id, input.decided_at, input.context_request_id, input.conversation_id},
            "Context Request decision changed before rejection could commit");
      });
}

Result<AIConversationReadback> db_mark_ai_context_request_stale(app::AppHandle& app,
                                                                const MarkAIContextRequestStaleInput& input) {
  // No action message writer follows to hold decidedAt to 80 characters, so that bound is set
  // directly in this list.
  return decide_on_own_connection(
      app,
      {{"conversationId", &input.conversation_id, 200},
       {"contextRequestId", &input.context_request_id, 200},
       {"reason", &input.reason, 600},
       {"decidedAt", &input.decided_at, 80}},
      {input.conversation_id, input.decided_at, ai_material::code::kDecisionFailed},
      [&](sqlite::Connection& c) -> Result<DecisionOutcome> {
        // Found in this conversation; whether it is still pending is the
        // compare-and-set's to say.
        auto request = context_request_for_conversation(c, input.conversation_id, input.context_request_id);
        // Only the lookup's failure matters here. Without it, an unknown id would miss in the
        // UPDATE and be reported as a conflict, not as kNotFound.
        if (!request) return fail(request.error());
        // Marking the same request stale twice is not a silent success: the second UPDATE finds no
        // PENDING row, changes 0 rows and returns kTerminalConflict.
        return decide_pending(
            c, kMarkPendingStale, {input.decided_at, input.reason, input.context_request_id, input.conversation_id},
            "Context Request decision changed before stale marking could commit");
      });
}

}  // namespace tarvend::ai_operations
