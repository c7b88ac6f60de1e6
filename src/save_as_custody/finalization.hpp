#pragma once
// The finalization row of a presented Save As: the accepted presentation outcome
// creates it, the finalization request binds it to the installing owner mount, and a
// claim binds it to the running process. None of these writes the journal or the
// custody receipt; each checks and writes inside one BEGIN IMMEDIATE transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as_custody/frame.hpp"
#include "save_as_custody/records.hpp"

namespace tarvend::save_as_custody {

struct RecordPresentationCompletedInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::string receipt_id;
  std::string permit_id;
  std::int64_t operation_generation = 0;
  std::string process_generation;
  std::string terminal_outcome_id;
  std::string terminal_outcome_code;
  std::int64_t terminal_outcome_revision = 0;
};

struct IssueFinalizationRequestInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string receipt_id;
  std::string owner_instance_token;
  std::string mount_token;
  std::string lease_token;
  std::int64_t mount_generation = 0;
  std::int64_t replacement_generation = 0;
};

struct ClaimFinalizationInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string finalization_request_id;
  std::int64_t claim_generation = 0;
};

Result<RecordPresentationCompletedInput> presentation_input_from_json(const nlohmann::json& value);
Result<IssueFinalizationRequestInput> request_input_from_json(const nlohmann::json& value);
Result<ClaimFinalizationInput> finalization_claim_input_from_json(const nlohmann::json& value);

Outcome<SaveAsFinalizationRecord> record_save_as_presentation_completed(
    const save_as::JournalEnv& env, const RecordPresentationCompletedInput& input);
Outcome<SaveAsFinalizationRecord> issue_save_as_finalization_request(const save_as::JournalEnv& env,
                                                                     const IssueFinalizationRequestInput& input);
// `process_generation` is the running process's, from the guard authority.
Outcome<SaveAsFinalizationRecord> claim_save_as_finalization(const save_as::JournalEnv& env,
                                                             std::string_view process_generation,
                                                             const ClaimFinalizationInput& input);
Outcome<std::optional<SaveAsFinalizationRecord>> readback_save_as_finalization(const save_as::JournalEnv& env,
                                                                               std::string_view operation_id);
// Open finalizations whose journal row is neither blocked nor compensated, oldest
// update first, at most 1000 (at least one even for a limit of 0).
Outcome<std::vector<SaveAsFinalizationRecord>> list_pending_save_as_finalizations(const save_as::JournalEnv& env,
                                                                                  std::uint32_t limit);

// The effective row limit of a list: 1 for 0, at most 1000.
std::int64_t effective_list_limit(std::uint32_t limit);

}  // namespace tarvend::save_as_custody
