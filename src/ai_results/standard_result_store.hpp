#pragma once
// The batch of standard result proposals a parse-draft success settlement may carry:
// stored in the settlement's own transaction, so that the settled attempt and its
// proposals appear together or not at all, and compared (never written again) when the
// same settlement is replayed.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_ledger {
struct AICallAttemptRecord;
}  // namespace tarvend::ai_ledger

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

// Validates the batch against its parse-draft attempt and stores one PENDING row per
// result, inside the settlement's BEGIN IMMEDIATE transaction after the attempt moved
// to succeeded. Errors are AI-store error texts; the caller rolls back.
Result<void> insert_standard_result_batch(store::sqlite::Connection& db, const ai_ledger::AICallAttemptRecord& attempt,
                                          const NewAIStandardResultBatchInput& batch);

// The replay check of a settlement arriving again for an attempt that already
// succeeded: the stored results of the attempt against the replayed batch (none when
// the input carries none). Succeeds without effect when both are absent or the same.
Result<void> assert_idempotent_standard_result_batch(store::sqlite::Connection& db,
                                                     const ai_ledger::AICallAttemptRecord& attempt,
                                                     const std::optional<NewAIStandardResultBatchInput>& batch);

}  // namespace tarvend::ai_results
