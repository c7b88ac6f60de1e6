#pragma once
// A standard result (one proposal of a parse-draft answer) as the store returns it to
// the conversation readback and to the decisions on it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_results {

struct AIStandardResultRecord {
  std::string id;
  std::string batch_id;
  std::int64_t ordinal = 0;
  std::string conversation_id;
  std::string parse_call_attempt_id;
  std::string category;
  std::string action;
  nlohmann::json target;
  nlohmann::json source;
  nlohmann::json original_payload;
  nlohmann::json visible_payload;
  std::string visible_payload_fingerprint;
  std::optional<std::string> target_snapshot_fingerprint;
  nlohmann::json validation_issues;
  std::string disposition;
  std::optional<std::string> confirmation_started_at;
  std::optional<std::string> authorization_id;
  std::optional<nlohmann::json> confirmed_payload;
  std::optional<std::string> confirmed_payload_fingerprint;
  std::optional<std::string> decided_at;
  std::optional<nlohmann::json> effect_receipt;
  std::optional<std::string> failure_code;
  std::optional<std::string> failure_message;
  std::string created_at;
  std::string updated_at;
};

// Members in declared order; an absent optional member is left out.
nlohmann::ordered_json to_json(const AIStandardResultRecord& record);

// The conversation's results in ascending `created_at`, then `batch_id`, then
// `ordinal`, their JSON columns parsed. AI_DURABLE_READ_FAILED with the store's or the
// column reader's text, or "invalid LABEL JSON"; the first bad row ends the read.
Result<std::vector<AIStandardResultRecord>> read_standard_results(store::sqlite::Connection& db,
                                                                  std::string_view conversation_id);

// The result `result_id` among the conversation's; AI_STANDARD_RESULT_NOT_FOUND "The
// Standard Result does not belong to this Conversation" when none of them has that id
// (a result of another conversation included). Read errors pass through unchanged.
Result<AIStandardResultRecord> standard_result_for_conversation(store::sqlite::Connection& db,
                                                                std::string_view conversation_id,
                                                                std::string_view result_id);

}  // namespace tarvend::ai_results
