/*
 * Moves a started call attempt to succeeded or failed and stores what that outcome brings with it.
 * A command opens its connection, checks the input and hands a transaction body to
 * settle_then_read, which commits and then reads the conversation back. The body loads the attempt
 * first: a started one is updated together with its outputs, while one that is no longer started
 * goes to the idempotency check and is not written. Both branches return the conversation id,
 * which is all the readback needs. The stored status is what competing settlements share, so each
 * UPDATE tests it again.
 */
#include "ai_operations/settlement.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "ai_foundation/foundation.hpp"
#include "ai_material/file_ref_authorization.hpp"
#include "ai_operations/trigger_validation.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::AICallAttemptRecord;
using ai_foundation::CallAttemptPurpose;
using ai_foundation::CallAttemptStatus;
using ai_foundation::ColumnReader;
using ai_foundation::fail;
using ai_foundation::in_write_transaction;
using ai_foundation::MessageRole;
using ai_foundation::nullable_parameter;
using ai_foundation::read_rows;
using ai_foundation::require_text;
using ai_foundation::require_texts;
using ai_foundation::touch_conversation;
using ai_material::read_call_attempt_by_id;

namespace {

// An attempt that is no longer started matches no row, which move_out_of_started sees as a change
// count of 0. The values are bound by position, ?1 to ?9, so this text and the value list in
// settle_success_in_transaction have to change together.
constexpr std::string_view kSettleSuccess =
    "UPDATE ai_call_attempts SET result_message_id=?1, provider=?2, model=?3, status='succeeded', "
    "response_truncated=?4, usage_input_tokens=?5, usage_output_tokens=?6, usage_total_tokens=?7, settled_at=?8 "
    "WHERE id=?9 AND status='started'";
// Leaves provider, model, usage and result_message_id as the row has them; a failure writes its
// own columns beside them.
constexpr std::string_view kSettleFailure =
    "UPDATE ai_call_attempts SET status='failed', error_code=?1, error_message=?2, error_retryable=?3, "
    "provider_status=?4, settled_at=?5 WHERE id=?6 AND status='started'";

// An absent usage becomes one with three absent members, so both forms store three NULLs and
// compare equal on a replay.
AIUsageInput usage_of(const SettleAICallAttemptSuccessInput& input) { return input.usage.value_or(AIUsageInput{}); }

// Whether the outputs sent form a row of the outcome table for the stored purpose:
// a chat answer always has its message (and may ask for more context), an action
// draft has no output, a parse draft has its batch, or a message with a context
// request, or nothing at all in the first phase of a parse with supplemental context.
bool outputs_fit_purpose(const AICallAttemptRecord& stored, const SettleAICallAttemptSuccessInput& input) {
  const bool message = input.assistant_message.has_value();
  const bool request = input.context_request.has_value();
  const bool batch = input.standard_result_batch.has_value();
  switch (stored.purpose) {
    case CallAttemptPurpose::ChatResponse:
      // A context request makes no difference here, but a batch rules a chat answer out.
      return message && !batch;
    case CallAttemptPurpose::ActionDraftGeneration:
      return !message && !request && !batch;
    case CallAttemptPurpose::ParseDraft:
      // The tests build on each other: batch first, then message, then neither. A message without
      // a request is refused, so a parse cannot succeed on prose alone. With no batch and no
      // message, a lone request gives false, and no output at all is accepted for a phase A
      // attempt.
      if (batch) return !message && !request;
      if (message) return request;
      return !request && is_parse_supplemental_context_phase_a_attempt(stored);
  }
  // Reached for a purpose value outside the three cases, which then fits no outputs.
  return false;
}

// A compare-and-set on `status='started'`: a database error is the write failure with
// the store's text, a change count other than one is `conflict`.
Result<void> move_out_of_started(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Value>& values,
                                 std::string_view conflict) {
  if (auto updated = sqlite::execute(db, sql, values); !updated) {
    return fail(ai_foundation::code::kPostProviderPersistenceFailed, updated.error().message);
  }
  // Read directly after the UPDATE, because SQLite counts the rows of the latest finished write. A
  // count of 0 means the attempt was no longer started, and the error ends the transaction body
  // before anything further is written.
  if (db.changes() != 1) return fail(ai_foundation::code::kTerminalConflict, conflict);
  return {};
}

// Everything of a success settlement up to its COMMIT; the conversation it belongs to.
Result<std::string> settle_success_in_transaction(sqlite::Connection& db, const SettleAICallAttemptSuccessInput& input) {
  // Read under the write lock that BEGIN IMMEDIATE takes, so no other connection can change the
  // status between the test below and the UPDATE.
  auto stored = read_call_attempt_by_id(db, input.attempt_id);
  if (!stored) return fail(stored.error());
  if (stored->status != CallAttemptStatus::Started) {
    // A replay returns the same conversation id as a first settlement, so the caller gets its
    // readback either way. This comes before the purpose check: other outputs for a settled
    // attempt are a terminal conflict, not an invalid input.
    if (auto same = assert_idempotent_success(db, *stored, input); !same) return fail(same.error());
    return stored->conversation_id;
  }
  if (!outputs_fit_purpose(*stored, input)) {
    return fail(ai_foundation::code::kInputInvalid,
                "success output children do not match the canonical CallAttempt purpose");
  }
  std::optional<std::string> result_message_id;
  if (input.assistant_message) {
    // The message goes in before the status change because the UPDATE stores the id of the
    // inserted record in result_message_id.
    auto message = insert_message(db, stored->conversation_id, MessageRole::Assistant, *input.assistant_message);
    if (!message) return fail(message.error());
    result_message_id = std::move(message->id);
  }
  const AIUsageInput usage = usage_of(input);
  if (auto moved = move_out_of_started(
          db, kSettleSuccess,
          {nullable_parameter(result_message_id), input.provider, input.model,
           nullable_parameter(input.response_truncated), nullable_parameter(usage.input_tokens),
           nullable_parameter(usage.output_tokens), nullable_parameter(usage.total_tokens),
           input.settled_at, input.attempt_id},
          "CallAttempt changed before success settlement");
      !moved) {
    return fail(moved.error());
  }
  // outputs_fit_purpose lets a request through only beside a message, so result_message_id is set
  // here and the fallback text is not used.
  if (input.context_request) {
    if (auto stored_request = ai_material::insert_context_request(
            db, stored->conversation_id, result_message_id.value_or(""), input.attempt_id, *input.context_request);
        !stored_request) {
      return fail(stored_request.error());
    }
  }
  // The record passed on is the one read at the start: it still says started, although the row has
  // already moved to succeeded.
  if (input.standard_result_batch) {
    if (auto stored_batch = ai_results::insert_standard_result_batch(db, *stored, *input.standard_result_batch);
        !stored_batch) {
      return fail(stored_batch.error());
    }
  }
  if (auto touched = touch_conversation(db, stored->conversation_id, input.settled_at,
                                        ai_foundation::code::kPostProviderPersistenceFailed);
      !touched) {
    return fail(touched.error());
  }
  return stored->conversation_id;
}

// Follows the success body without its outputs: a started attempt is updated and its conversation
// touched, any other status is compared with the input and left as it is.
Result<std::string> settle_failure_in_transaction(sqlite::Connection& db, const SettleAICallAttemptFailureInput& input) {
  auto stored = read_call_attempt_by_id(db, input.attempt_id);
  if (!stored) return fail(stored.error());
  if (stored->status != CallAttemptStatus::Started) {
    if (auto same = assert_idempotent_failure(*stored, input); !same) return fail(same.error());
    return stored->conversation_id;
  }
  // The retryable flag is written as 1 or 0, so a failure settled here has a value in that column,
  // while message and provider status may be NULL.
  if (auto moved = move_out_of_started(db, kSettleFailure,
                                       {input.error_code, nullable_parameter(input.error_message),
                                        std::int64_t{input.error_retryable ? 1 : 0},
                                        nullable_parameter(input.provider_status), input.settled_at,
                                        input.attempt_id},
                                       "CallAttempt changed before failure settlement");
      !moved) {
    return fail(moved.error());
  }
  if (auto touched = touch_conversation(db, stored->conversation_id, input.settled_at,
                                        ai_foundation::code::kPostProviderPersistenceFailed);
      !touched) {
    return fail(touched.error());
  }
  return stored->conversation_id;
}

// The transaction of one settlement, then the readback of its conversation; a failed
// readback is returned although the outcome is committed.
template <class Body>
Result<AIConversationReadback> settle_then_read(sqlite::Connection& db, Body&& body) {
  // The body's conversation id becomes the result of the transaction. The readback below runs on
  // the same connection after the commit, so it shows the rows just written.
  auto conversation_id =
      in_write_transaction<std::string>(db, ai_foundation::code::kPostProviderPersistenceFailed, body);
  if (!conversation_id) return fail(conversation_id.error());
  return read_ai_conversation_in_connection(db, *conversation_id);
}

}  // namespace

// Texts are checked before usage, so an input with an overlong model and a negative token count
// reports the model.
Result<void> check_success_input(const SettleAICallAttemptSuccessInput& input) {
  if (auto ok = require_texts({{"attemptId", &input.attempt_id, 200},
                             {"provider", &input.provider, 120},
                             {"model", &input.model, 200},
                             {"settledAt", &input.settled_at, 80}});
      !ok) {
    return ok;
  }
  const AIUsageInput usage = usage_of(input);
  // An absent count passes and so does 0, while -1 is refused. The total is taken as sent and not
  // compared with the other two.
  for (const auto& tokens : {usage.input_tokens, usage.output_tokens, usage.total_tokens}) {
    if (tokens && *tokens < 0) return fail(ai_foundation::code::kInputInvalid, "usage tokens cannot be negative");
  }
  return {};
}

Result<void> check_failure_input(const SettleAICallAttemptFailureInput& input) {
  if (auto ok = require_texts({{"attemptId", &input.attempt_id, 200},
                             {"errorCode", &input.error_code, 120},
                             {"settledAt", &input.settled_at, 80}});
      !ok) {
    return ok;
  }
  if (input.error_message) {
    // The limit of 300 applies when a message was sent; a failure without one is accepted.
    if (auto ok = require_text("errorMessage", *input.error_message, 300); !ok) return ok;
  }
  // There is a lower bound and no upper one: 99 is refused, 100 and 503 pass, and an absent status
  // is accepted.
  if (input.provider_status && *input.provider_status < 100) {
    return fail(ai_foundation::code::kInputInvalid, "providerStatus is invalid");
  }
  return {};
}

// Compares from the cheapest to the widest: the facts on the attempt's row, then the message row,
// then the context request and the batch. It reads and compares but writes nothing itself.
Result<void> assert_idempotent_success(sqlite::Connection& db, const AICallAttemptRecord& stored,
                                       const SettleAICallAttemptSuccessInput& input) {
  const AIUsageInput usage = usage_of(input);
  const std::optional<std::string> message_id =
      input.assistant_message ? std::optional<std::string>(input.assistant_message->id) : std::nullopt;
  // The settlement time is one of the facts, so the same answer sent again with a new settledAt is
  // a conflict. Absent optionals are equal to each other and different from any value, which makes
  // a message added or left out on the second call a conflict too.
  const bool same_facts = stored.status == CallAttemptStatus::Succeeded && stored.provider == input.provider &&
                          stored.model == input.model && stored.response_truncated == input.response_truncated &&
                          stored.usage_input_tokens == usage.input_tokens &&
                          stored.usage_output_tokens == usage.output_tokens &&
                          stored.usage_total_tokens == usage.total_tokens && stored.result_message_id == message_id &&
                          stored.settled_at == input.settled_at;
  if (!same_facts)
    return fail(ai_foundation::code::kTerminalConflict, "CallAttempt terminal success cannot be overwritten");
  if (input.assistant_message) {
    const NewAIMessageInput& sent = *input.assistant_message;
    // Stays false when no row has this id, so a missing message counts as a different one.
    bool same_message = false;
    auto read = read_rows(db, "SELECT role,content,created_at FROM ai_messages WHERE id=?1", {sent.id},
                          [&](const sqlite::Statement& row) -> Result<void> {
                            ColumnReader c(row);
                            same_message = c.text(0) == "assistant" && c.text(1) == sent.content &&
                                           c.text(2) == sent.created_at;
                            if (!c.ok()) return fail(c.error());
                            return {};
                          });
    // A failed read is returned as itself before the flag is looked at; otherwise it would pass
    // for a conflict.
    if (!read) return read;
    if (!same_message)
      return fail(ai_foundation::code::kTerminalConflict, "CallAttempt result Message cannot be overwritten");
  }
  // The request is handed on even when it is absent, and the batch below likewise, so that a
  // replay which leaves out a child is compared as well.
  if (auto same = ai_material::assert_idempotent_context_request(db, stored.id, message_id, input.context_request);
      !same) {
    return same;
  }
  return ai_results::assert_idempotent_standard_result_batch(db, stored, input.standard_result_batch);
}

Result<void> assert_idempotent_failure(const AICallAttemptRecord& stored, const SettleAICallAttemptFailureInput& input) {
  // The input flag is wrapped in an optional, so a stored row without a retryable value equals
  // neither true nor false and is refused.
  const bool same_facts = stored.status == CallAttemptStatus::Failed && stored.error_code == input.error_code &&
                          stored.error_message == input.error_message &&
                          stored.error_retryable == std::optional<bool>(input.error_retryable) &&
                          stored.provider_status == input.provider_status && stored.settled_at == input.settled_at;
  if (!same_facts)
    return fail(ai_foundation::code::kTerminalConflict, "CallAttempt terminal outcome cannot be overwritten");
  return {};
}

// Does not run check_success_input; a caller that brings its own connection has to do so first.
// The same holds for the failure variant and check_failure_input.
Result<AIConversationReadback> settle_ai_call_attempt_success_in_connection(sqlite::Connection& db,
                                                                            const SettleAICallAttemptSuccessInput& input) {
  return settle_then_read(db, [&] { return settle_success_in_transaction(db, input); });
}

Result<AIConversationReadback> settle_ai_call_attempt_failure_in_connection(sqlite::Connection& db,
                                                                            const SettleAICallAttemptFailureInput& input) {
  return settle_then_read(db, [&] { return settle_failure_in_transaction(db, input); });
}

Result<AIConversationReadback> db_settle_ai_call_attempt_success(app::AppHandle& app,
                                                                 const SettleAICallAttemptSuccessInput& input) {
  // The connection is opened before the input is checked, so when both would fail the caller sees
  // the store's error.
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  if (auto ok = check_success_input(input); !ok) return fail(ok.error());
  return settle_ai_call_attempt_success_in_connection(*db, input);
}

Result<AIConversationReadback> db_settle_ai_call_attempt_failure(app::AppHandle& app,
                                                                 const SettleAICallAttemptFailureInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  if (auto ok = check_failure_input(input); !ok) return fail(ok.error());
  return settle_ai_call_attempt_failure_in_connection(*db, input);
}

}  // namespace tarvend::ai_operations
