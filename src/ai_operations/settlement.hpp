#pragma once
// Settling a call attempt: every provider invocation ends in exactly one durable
// outcome, its answer (with the assistant message and, depending on the attempt's
// purpose, one context request or one batch of standard results) or its failure. The
// move out of `started` is a compare-and-set inside one BEGIN IMMEDIATE transaction
// together with everything the outcome adds; a settled attempt never changes again.
// Sending the same outcome again writes nothing and answers the readback; any other
// outcome is refused.
#include <cstdint>
#include <optional>
#include <string>

#include "ai_foundation/call_attempt.hpp"
#include "ai_material/context_request_store.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/readback.hpp"
#include "ai_results/standard_result_store.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

// Each absent member stores NULL in its own column.
struct AIUsageInput {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> total_tokens;
};

struct SettleAICallAttemptSuccessInput {
  std::string attempt_id;
  std::string provider;
  std::string model;
  std::optional<bool> response_truncated;
  std::optional<AIUsageInput> usage;
  std::optional<NewAIMessageInput> assistant_message;
  std::optional<ai_material::NewAIContextRequestInput> context_request;
  std::optional<ai_results::NewAIStandardResultBatchInput> standard_result_batch;
  std::string settled_at;
};

struct SettleAICallAttemptFailureInput {
  std::string attempt_id;
  std::string error_code;
  std::optional<std::string> error_message;
  bool error_retryable = false;
  std::optional<std::int64_t> provider_status;
  std::string settled_at;
};

// The checks that need no store, in order; the first failing one decides.
Result<void> check_success_input(const SettleAICallAttemptSuccessInput& input);
Result<void> check_failure_input(const SettleAICallAttemptFailureInput& input);

// The transaction bodies, on the command's connection: BEGIN IMMEDIATE, the attempt,
// the replay check or the outcome, COMMIT, then the readback of the conversation.
Result<AIConversationReadback> settle_ai_call_attempt_success_in_connection(store::sqlite::Connection& db,
                                                                            const SettleAICallAttemptSuccessInput& input);
Result<AIConversationReadback> settle_ai_call_attempt_failure_in_connection(store::sqlite::Connection& db,
                                                                            const SettleAICallAttemptFailureInput& input);

// Whether an already settled attempt is settled exactly as the input says: terminal
// facts, the result message and the children. AI_DURABLE_TERMINAL_CONFLICT otherwise.
Result<void> assert_idempotent_success(store::sqlite::Connection& db, const ai_foundation::AICallAttemptRecord& stored,
                                       const SettleAICallAttemptSuccessInput& input);
Result<void> assert_idempotent_failure(const ai_foundation::AICallAttemptRecord& stored,
                                       const SettleAICallAttemptFailureInput& input);

// The commands: their own connection, the checks, the transaction, the readback.
Result<AIConversationReadback> db_settle_ai_call_attempt_success(app::AppHandle& app,
                                                                 const SettleAICallAttemptSuccessInput& input);
Result<AIConversationReadback> db_settle_ai_call_attempt_failure(app::AppHandle& app,
                                                                 const SettleAICallAttemptFailureInput& input);

}  // namespace tarvend::ai_operations
