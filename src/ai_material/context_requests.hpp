#pragma once
// A context request as the conversation readback carries it: the assistant's ask for
// more material, with its decision once there is one.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

struct AIContextRequestRecord {
  std::string id;
  std::string conversation_id;
  std::string source_message_id;
  std::string source_call_attempt_id;
  nlohmann::json source;
  std::string reason;
  nlohmann::json requested_refs;
  nlohmann::json reviewed_candidates;
  std::string state;  // as stored, not interpreted
  std::optional<std::string> decision_action_message_id;
  std::optional<std::string> decision_type;
  std::optional<std::string> decision_at;
  std::optional<std::string> decision_reason;
  std::optional<nlohmann::json> approved_refs;
  std::optional<std::string> followup_call_attempt_id;
  std::string created_at;
};

// Keys in declared order; an absent decision field is left out.
nlohmann::ordered_json to_json(const AIContextRequestRecord& record);

// The conversation's requests in ascending `created_at`, then `id`, their JSON columns
// parsed. AI_DURABLE_READ_FAILED with the store's text, or "invalid LABEL JSON"; one
// bad row fails the whole read.
Result<std::vector<AIContextRequestRecord>> read_context_requests(store::sqlite::Connection& db,
                                                                  std::string_view conversation_id);

}  // namespace tarvend::ai_material
