#pragma once
// The rules a parse-draft batch must meet before any of it is stored: its shape, the
// identity and order of its results, the exact target each one names and the frozen
// context of the call that produced it.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ai_foundation/call_attempt.hpp"
#include "ai_results/standard_result_inputs.hpp"
#include "common/error.hpp"

namespace tarvend::ai_results {

// The member `key` of an object when it is a text that is not blank (White_Space
// trimmed); otherwise AI_STANDARD_RESULT_INVALID "Standard Result KEY is required".
Result<std::string> required_json_text_field(const nlohmann::json& value, std::string_view key);

// Whether a parse-draft call's batch may be stored for that call: success, or the
// error text of the first rule that fails. Reads nothing but its arguments.
Result<void> validate_standard_result_batch(const ai_foundation::AICallAttemptRecord& attempt,
                                            const NewAIStandardResultBatchInput& batch);

}  // namespace tarvend::ai_results
