#pragma once
// The one picture of a conversation that the page works from: the conversation, every
// message, the effective discussion, every call attempt with its authorised files, the
// context requests, the standard results and what retry and regenerate may do next.
// Every command that changes a conversation answers with it after its COMMIT.
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "ai_foundation/call_attempt.hpp"
#include "ai_material/context_requests.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/projection.hpp"
#include "ai_results/standard_results.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

struct AIConversationReadback {
  AIConversationRecord conversation;
  std::vector<AIMessageRecord> messages;
  std::vector<AIMessageRecord> projected_messages;
  std::vector<ai_foundation::AICallAttemptRecord> call_attempts;
  std::vector<ai_material::AIContextRequestRecord> context_requests;
  std::vector<ai_results::AIStandardResultRecord> standard_results;
  AIRetryRegenerateProjection retry_regenerate;
};

// {conversation, messages, projectedMessages, callAttempts, contextRequests,
// standardResults, retryRegenerate}, every array present.
nlohmann::ordered_json to_json(const AIConversationReadback& readback);

// Reads the whole picture on `db`. On a connection outside any transaction (after a
// command's COMMIT, or for the read command) every statement runs in one read
// transaction, so a command committing meanwhile shows in all parts or in none; inside
// the caller's own transaction it reads what that transaction sees. The first failure
// is returned unchanged and no partial picture is ever returned.
Result<AIConversationReadback> read_ai_conversation_in_connection(store::sqlite::Connection& db,
                                                                  std::string_view conversation_id);

// The read command: its own connection, the readback, the connection closed.
Result<AIConversationReadback> db_read_ai_conversation(app::AppHandle& app, std::string_view conversation_id);

}  // namespace tarvend::ai_operations
