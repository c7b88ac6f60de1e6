#pragma once
// The owner's install decisions on a claimed finalization, and the three closing
// moves that write the journal row and the finalization row in one transaction with
// one write time: finalized (installed), compensated (rejected or revoked, custody
// resolved) or blocked (the candidate still held).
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

struct LifecycleDecisionReceipt {
  std::int64_t decision_version = 0;
  std::string lifecycle_decision_id;
  std::string finalization_request_id;
  std::string acknowledgement_nonce;
  std::string operation_id;
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  std::string owner_instance_token;
  std::string mount_token;
  std::string lease_token;
  std::int64_t mount_generation = 0;
  std::int64_t replacement_generation = 0;
  std::string provisional_install_id;
  std::string decision;
  std::string decision_created_at;
};

// The input of both decision commands.
struct RecordLifecycleDecisionInput {
  std::int64_t expected_finalization_revision = 0;
  std::string claim_token;
  LifecycleDecisionReceipt receipt;
};

struct FinalizeOperationInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string claim_token;
  std::string lifecycle_decision_id;
  std::string provisional_install_id;
};

// The input of compensation and of blocking.
struct CompleteCompensationInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string claim_token;
};

Result<LifecycleDecisionReceipt> decision_receipt_from_json(const nlohmann::json& value);
Result<RecordLifecycleDecisionInput> decision_input_from_json(const nlohmann::json& value);
Result<FinalizeOperationInput> finalize_input_from_json(const nlohmann::json& value);
Result<CompleteCompensationInput> compensation_input_from_json(const nlohmann::json& value);

// The finalization state a decision moves the row to, given the row's state and its
// stored decision; none when the decision does not fit ("revoked" fits none here).
std::optional<std::string_view> decision_target_state(std::string_view decision, std::string_view state,
                                                      const std::optional<std::string>& stored_decision);

// Does `receipt` prove a decision on exactly this request and presented candidate?
bool receipt_matches(const SaveAsFinalizationRecord& row, const LifecycleDecisionReceipt& receipt);

Outcome<SaveAsFinalizationRecord> record_save_as_lifecycle_decision(const save_as::JournalEnv& env,
                                                                    const RecordLifecycleDecisionInput& input);
Outcome<SaveAsFinalizationRecord> record_save_as_revoked_decision(const save_as::JournalEnv& env,
                                                                  const RecordLifecycleDecisionInput& input);
Outcome<SaveAsFinalizationRecord> finalize_save_as_operation(const save_as::JournalEnv& env,
                                                             const FinalizeOperationInput& input);
Outcome<SaveAsFinalizationRecord> complete_save_as_finalization_compensation(const save_as::JournalEnv& env,
                                                                             const CompleteCompensationInput& input);
Outcome<SaveAsFinalizationRecord> block_save_as_finalization(const save_as::JournalEnv& env,
                                                             const CompleteCompensationInput& input);

}  // namespace tarvend::save_as_custody
