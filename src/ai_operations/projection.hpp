#pragma once
// The effective discussion of a conversation: each user turn followed by the one
// answer that stands for it, the facts about the latest turn on which retry,
// regenerate and action drafts decide, and what the page may offer next.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_foundation/call_attempt.hpp"
#include "ai_operations/conversation.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

struct AIConversationProjectionCore {
  std::vector<AIMessageRecord> projected_messages;  // ascending sequence
  std::optional<std::string> latest_turn_id;
  // Present together, and only for the latest turn.
  std::optional<std::string> effective_assistant_message_id;
  std::optional<std::string> effective_source_attempt_id;
  // The latest turn's chat attempt with the highest sequence, whatever its status.
  std::optional<std::string> latest_attempt_id;
  std::optional<ai_foundation::CallAttemptStatus> latest_attempt_status;
  // Some succeeded chat attempt had a missing or implausible answer and was passed over.
  bool malformed_success_ignored = false;
};

struct AIRetryRegenerateProjection {
  std::optional<std::string> latest_turn_id;
  std::optional<std::string> effective_assistant_message_id;
  std::optional<std::string> effective_source_attempt_id;
  std::optional<std::string> latest_attempt_id;
  std::optional<ai_foundation::CallAttemptStatus> latest_attempt_status;
  bool retry_eligible = false;
  bool regenerate_eligible = false;
  bool attachment_reauthorization_required = false;
  bool active_conflict = false;
  bool malformed_success_ignored = false;  // written as `safeIntegrityState`
};

// Keys in declared order, an absent identifier left out; `safeIntegrityState` is "ok"
// or "malformed_success_ignored".
nlohmann::ordered_json to_json(const AIRetryRegenerateProjection& projection);

// Pure and linear in the rows given: messages are found by identifier, attempts by
// the turn they answer. Only chat-response attempts take part.
AIConversationProjectionCore project_effective_conversation(
    std::string_view conversation_id, const std::vector<AIMessageRecord>& messages,
    const std::vector<ai_foundation::AICallAttemptRecord>& attempts);

// Retry is offered after a failed latest attempt, regenerate while an answer stands;
// neither while the latest turn used authorised files or an attempt is in progress.
AIRetryRegenerateProjection retry_regenerate_projection(const AIConversationProjectionCore& core,
                                                        bool attachment_reauthorization_required, bool active_conflict);

// Whether an attempt of the conversation, of any purpose, is still `started`. Decisions
// on it are only sound inside the caller's BEGIN IMMEDIATE transaction.
Result<bool> active_ai_attempt_exists_for_conversation(store::sqlite::Connection& db, std::string_view conversation_id);

}  // namespace tarvend::ai_operations
