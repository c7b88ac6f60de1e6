#pragma once
// The candidate custody receipt: who answers for a Save As candidate and its editor
// session from planning until the receipt is resolved. Planning and recovery
// activation check and write inside one BEGIN IMMEDIATE transaction; activation,
// transfer, the clean-up claim and the clean-up result are each one compare-and-set
// UPDATE in autocommit mode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as_custody/frame.hpp"
#include "save_as_custody/records.hpp"

namespace tarvend::save_as_custody {

struct PlanCandidateCustodyInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::string candidate_file_ref_id;
  std::string runtime_consumer_id;
};

struct RecordCandidateActivationInput {
  std::string operation_id;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
  std::string runtime_handle;
  std::int64_t runtime_generation = 0;
};

struct RecordCandidateRecoveryActivationInput {
  std::string operation_id;
  std::string receipt_id;
  std::int64_t expected_custody_revision = 0;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  std::optional<std::string> expected_runtime_handle;
  std::string expected_runtime_consumer_id;
  std::optional<std::int64_t> expected_runtime_generation;
  std::string runtime_handle;
  std::string runtime_consumer_id;
  std::int64_t runtime_generation = 0;
};

struct TransferCandidateCustodyInput {
  std::string operation_id;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
  std::string next_authority;
};

struct ClaimCandidateCleanupInput {
  std::string operation_id;
  std::int64_t expected_custody_revision = 0;
};

struct RecordCandidateCleanupInput {
  std::string operation_id;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
  std::optional<std::string> cleanup_claim_token;
  std::string cycle;
  std::string result;
  std::optional<std::string> error_code;
};

Result<PlanCandidateCustodyInput> plan_input_from_json(const nlohmann::json& value);
Result<RecordCandidateActivationInput> activation_input_from_json(const nlohmann::json& value);
Result<RecordCandidateRecoveryActivationInput> recovery_activation_input_from_json(const nlohmann::json& value);
Result<TransferCandidateCustodyInput> transfer_input_from_json(const nlohmann::json& value);
Result<ClaimCandidateCleanupInput> cleanup_claim_input_from_json(const nlohmann::json& value);
Result<RecordCandidateCleanupInput> cleanup_input_from_json(const nlohmann::json& value);

// May custody pass from `current` to `next`? The allowed hand-overs.
bool transfer_allowed(std::string_view current, std::string_view next);

// What one clean-up result makes of a receipt.
struct CleanupEffect {
  std::string_view custody_state;
  std::string_view authority;
  bool resolves = false;       // runtime handle and claim token cleared, resolution times set
  bool counts_attempt = false;  // adds to the total (and, in an automatic cycle, the automatic) count
};
std::optional<CleanupEffect> cleanup_effect(std::string_view result);

Outcome<CandidateCustodyRecord> plan_save_as_candidate_custody(const save_as::JournalEnv& env,
                                                               const PlanCandidateCustodyInput& input);
Outcome<CandidateCustodyRecord> record_save_as_candidate_activation(const save_as::JournalEnv& env,
                                                                    const RecordCandidateActivationInput& input);
Outcome<CandidateCustodyRecord> record_save_as_candidate_recovery_activation(
    const save_as::JournalEnv& env, const RecordCandidateRecoveryActivationInput& input);
Outcome<CandidateCustodyRecord> transfer_save_as_candidate_custody(const save_as::JournalEnv& env,
                                                                   const TransferCandidateCustodyInput& input);
Outcome<CandidateCustodyRecord> claim_save_as_candidate_cleanup(const save_as::JournalEnv& env,
                                                                const ClaimCandidateCleanupInput& input);
Outcome<CandidateCustodyRecord> record_save_as_candidate_cleanup(const save_as::JournalEnv& env,
                                                                 const RecordCandidateCleanupInput& input);
Outcome<std::optional<CandidateCustodyRecord>> readback_save_as_candidate_custody(const save_as::JournalEnv& env,
                                                                                  std::string_view operation_id);

}  // namespace tarvend::save_as_custody
