#pragma once
// An output candidate becomes a research output only here: in one BEGIN IMMEDIATE
// transaction the user's confirmation, the candidate's freshness, its blocking
// output gaps, its planning task and the two records the page prepared are checked;
// then the output is inserted, the candidate marked converted, the "converted_to"
// relation inserted and the output read back. That live relation marks a finished
// conversion: a repeated call answers the same output with created false, so a reply
// lost on the way to the page can simply be asked for again.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::planning {

namespace conversion_errors {
inline constexpr std::string_view kConfirmationRequired = "OUTPUT_CONVERSION_CONFIRMATION_REQUIRED";
inline constexpr std::string_view kCandidateRequired = "OUTPUT_CANDIDATE_REQUIRED";
inline constexpr std::string_view kTargetMissing = "OUTPUT_CONVERSION_TARGET_MISSING";
inline constexpr std::string_view kTargetDeleted = "OUTPUT_CONVERSION_TARGET_DELETED";
inline constexpr std::string_view kCandidateMissing = "OUTPUT_CANDIDATE_MISSING";
inline constexpr std::string_view kCandidateStale = "OUTPUT_CANDIDATE_STALE_OR_INCONSISTENT";
inline constexpr std::string_view kUnresolvedGaps = "OUTPUT_UNRESOLVED_GAPS";
inline constexpr std::string_view kRecordInvalid = "OUTPUT_RECORD_INVALID";
inline constexpr std::string_view kProvenanceRequired = "OUTPUT_PROVENANCE_REQUIRED";
inline constexpr std::string_view kProvenanceMismatch = "OUTPUT_PROVENANCE_MISMATCH";
inline constexpr std::string_view kRelationMismatchCandidate = "OUTPUT_CANDIDATE_RELATION_MISMATCH";
inline constexpr std::string_view kProjectRequired = "OUTPUT_PROJECT_REQUIRED";
inline constexpr std::string_view kIdRequired = "OUTPUT_ID_REQUIRED";
inline constexpr std::string_view kIdCollision = "OUTPUT_ID_COLLISION";
inline constexpr std::string_view kTimeRequired = "OUTPUT_TIME_REQUIRED";
inline constexpr std::string_view kRelationInvalid = "OUTPUT_RELATION_INVALID";
inline constexpr std::string_view kRelationMismatch = "OUTPUT_RELATION_MISMATCH";
inline constexpr std::string_view kReadbackMissing = "OUTPUT_READBACK_MISSING";
}  // namespace conversion_errors

// The conversion on the caller's connection (foreign keys on), in its own
// transaction. `input` holds candidateId, expectedCandidateUpdatedAt,
// confirmedByUser, allowUnresolvedGaps, outputRecord and relationRecord. The reply
// is {created, output} with the output row as stored; any refusal rolls everything
// back.
Result<nlohmann::ordered_json> convert_output_candidate(store::sqlite::Connection& db, const nlohmann::json& input);

// The command's operation: opens its own connection and closes it before replying.
Result<nlohmann::ordered_json> db_convert_output_candidate(app::AppHandle& app, const nlohmann::json& input);

}  // namespace tarvend::planning
