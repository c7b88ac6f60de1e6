#pragma once
// The context request a success settlement may carry: the assistant's structured ask
// for more material, stored in the settlement's own transaction so that the answer
// and its request appear together or not at all, and compared (never written again)
// when the same settlement is replayed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_ledger {
struct AICallAttemptRecord;
struct SettleAICallAttemptSuccessInput;
}  // namespace tarvend::ai_ledger

namespace tarvend::ai_material {

namespace code {
inline constexpr std::string_view kContextRequestInvalid = "AI_CONTEXT_REQUEST_INVALID";
}  // namespace code

struct NewAIContextRequestInput {
  std::string id;
  nlohmann::json source;
  std::string reason;
  nlohmann::json requested_refs;
  nlohmann::json reviewed_candidates;
  std::string initial_state;
  std::optional<std::string> invalid_reason;
  std::string created_at;
};

// The strict reader of the settlement's `contextRequest` member: an object with the
// eight keys (a member the record does not name is refused, a required one missing is
// "missing field `KEY`") or an array of exactly the eight values in declared order.
Result<NewAIContextRequestInput> read_new_context_request_input(const nlohmann::json& value);

// Stores the request of a settling attempt inside the settlement's BEGIN IMMEDIATE
// transaction, after its assistant message (the source message) is written and the
// attempt moved to succeeded. Errors are AI-store error texts; the caller rolls back.
Result<void> insert_context_request(store::sqlite::Connection& db, std::string_view conversation_id,
                                    std::string_view source_message_id, std::string_view source_call_attempt_id,
                                    const NewAIContextRequestInput& input);

// The replay check of a settlement arriving again for an attempt that already
// succeeded: the stored request of the attempt against the input's `contextRequest`.
// Succeeds without effect when both are absent or equal.
Result<void> assert_idempotent_context_request(store::sqlite::Connection& db,
                                               const ai_ledger::AICallAttemptRecord& attempt,
                                               const ai_ledger::SettleAICallAttemptSuccessInput& input);

}  // namespace tarvend::ai_material
