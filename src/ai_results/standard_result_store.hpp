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

#include "ai_results/standard_result_inputs.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_foundation {
struct AICallAttemptRecord;
}  // namespace tarvend::ai_foundation

namespace tarvend::ai_results {

// Validates the batch against its parse-draft attempt and stores one PENDING row per
// result, inside the settlement's BEGIN IMMEDIATE transaction after the attempt moved
// to succeeded. Errors are AI-store error texts; the caller rolls back.
Result<void> insert_standard_result_batch(store::sqlite::Connection& db,
                                          const ai_foundation::AICallAttemptRecord& attempt,
                                          const NewAIStandardResultBatchInput& batch);

// The replay check of a settlement arriving again for an attempt that already
// succeeded: the stored results of the attempt against the replayed batch (none when
// the input carries none). Succeeds without effect when both are absent or the same.
Result<void> assert_idempotent_standard_result_batch(store::sqlite::Connection& db,
                                                     const ai_foundation::AICallAttemptRecord& attempt,
                                                     const std::optional<NewAIStandardResultBatchInput>& batch);

}  // namespace tarvend::ai_results
