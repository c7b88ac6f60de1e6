#pragma once
// The batch of standard result proposals as a parse-draft success settlement carries
// it, and the strict reader of that member. The batch rules and the store both work
// on these records.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvend::ai_results {

namespace code {
inline constexpr std::string_view kStandardResultInvalid = "AI_STANDARD_RESULT_INVALID";
}  // namespace code

struct NewAIStandardResultInput {
  std::string id;
  std::int64_t ordinal = 0;
  std::string category;
  std::string action;
  nlohmann::json target;
  nlohmann::json source;
  nlohmann::json original_payload;
  nlohmann::json visible_payload;
  std::string visible_payload_fingerprint;
  std::optional<std::string> target_snapshot_fingerprint;
  nlohmann::json validation_issues;
};

struct NewAIStandardResultBatchInput {
  std::string id;
  std::vector<NewAIStandardResultInput> results;
  std::string created_at;
};

// The strict reader of the settlement's `standardResultBatch` member and of each of its
// results: an object with the record's keys (a member the record does not name is
// refused, a required one missing is "missing field `KEY`") or an array of exactly the
// record's values in declared order; an ordinal must be a JSON integer.
Result<NewAIStandardResultBatchInput> read_new_standard_result_batch_input(const nlohmann::json& value);

}  // namespace tarvend::ai_results
