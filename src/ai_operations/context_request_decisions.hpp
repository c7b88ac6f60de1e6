#pragma once
// The user's decisions on a pending context request that create no follow-up: the
// rejection (an action message records it in the conversation) and the marking as
// stale (the request can no longer be honoured; no message). Each lands once: a
// repeated decision is a conflict, never a replay, and the request keeps its first.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "ai_material/context_requests.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/readback.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

struct DecideAIContextRequestInput {
  std::string conversation_id;
  std::string context_request_id;
  std::string action_message_id;
  std::string decided_at;
};

struct MarkAIContextRequestStaleInput {
  std::string conversation_id;
  std::string context_request_id;
  std::string reason;
  std::string decided_at;
};

// Each an object of exactly its four keys (unknown keys refused) or an array of its
// four values in key order.
Result<DecideAIContextRequestInput> read_decide_context_request_input(const nlohmann::json& value);
Result<MarkAIContextRequestStaleInput> read_mark_context_request_stale_input(const nlohmann::json& value);

// The request with that id among the conversation's own; a request of another
// conversation is AI_CONTEXT_REQUEST_NOT_FOUND like an unknown one.
Result<ai_material::AIContextRequestRecord> context_request_for_conversation(store::sqlite::Connection& db,
                                                                             std::string_view conversation_id,
                                                                             std::string_view context_request_id);

// Appends the user's action message ("APPROVE_CONTEXT_REQUEST" or
// "REJECT_CONTEXT_REQUEST", which is also its content) naming the request, with the
// conversation's next sequence, inside the caller's transaction.
Result<AIMessageRecord> insert_context_request_action_message(
    store::sqlite::Connection& db, std::string_view conversation_id, std::string_view action_message_id,
    std::string_view action_type, std::string_view context_request_id, std::string_view created_at);

Result<AIConversationReadback> db_reject_ai_context_request(app::AppHandle& app,
                                                            const DecideAIContextRequestInput& input);
Result<AIConversationReadback> db_mark_ai_context_request_stale(app::AppHandle& app,
                                                                const MarkAIContextRequestStaleInput& input);

}  // namespace tarvend::ai_operations
