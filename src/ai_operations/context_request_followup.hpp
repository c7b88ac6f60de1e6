#pragma once
// Approving a pending context request: in one BEGIN IMMEDIATE transaction the user's
// approval message, the follow-up call attempt (started, answering that message, its
// trigger attempt the request's source) with exactly the files it may read, and the
// request APPROVED with a link to the attempt. Nothing contacts a provider here, and a
// second approval of the same request is refused, never replayed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai_operations/call_attempt_preparation.hpp"
#include "ai_operations/call_facts.hpp"
#include "app/app.hpp"
#include "common/error.hpp"

namespace tarvend::ai_operations {

struct PrepareAIContextRequestFollowupInput : AICallFacts {
  std::string conversation_id;
  std::string context_request_id;
  std::string action_message_id;
  std::string attempt_id;
  std::string request_id;
  std::string purpose;
  // In the input's keys, the call facts' keys come here.
  nlohmann::json expected_reviewed_candidates;
  nlohmann::json approved_refs;
  std::string started_at;
  std::vector<std::string> authorized_file_ref_ids;  // absent: none; null is refused
};

// An object of exactly its nineteen keys (unknown keys refused; `budgetSummary` and
// `authorizedFileRefIds` may be absent) or an array of its nineteen values in order.
Result<PrepareAIContextRequestFollowupInput> read_prepare_followup_input(const nlohmann::json& value);

// The command: its own connection, the checks that need no store, the transaction,
// and the conversation read after the commit.
Result<PreparedAICallAttempt> db_prepare_ai_context_request_followup(app::AppHandle& app,
                                                                     const PrepareAIContextRequestFollowupInput& input);

}  // namespace tarvend::ai_operations
