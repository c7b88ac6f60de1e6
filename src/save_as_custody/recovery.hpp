#pragma once
// Recovery of Save As operations whose process ended before a formal end. Only
// process generations decide what an earlier process left: the one held by the guard
// authority against those the rows carry. Nothing here deletes or rewrites the new
// file or its file reference: an interrupted operation is fenced off (journal
// blocked, custody retired) and later closed preserving its target; one whose
// runtime holder vanished before presentation is fenced off for good.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"
#include "save_as_custody/frame.hpp"
#include "save_as_custody/records.hpp"

namespace tarvend::save_as_custody {

struct ContainInterruptedSaveAsInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_finalization_revision = 0;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
};

struct ReconcileInterruptedSaveAsInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_finalization_revision = 0;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string source_file_ref_id;
  std::string target_file_ref_id;
  std::string target_path_identity_key;
};

struct ContainPrePresentationMissingBindingInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::optional<std::string> source_file_ref_id;
  std::string source_path_identity_key;
  std::string target_file_ref_id;
  std::string target_path_identity_key;
  std::string expected_process_generation;
  std::string expected_runtime_handle;
  std::string expected_runtime_consumer_id;
  std::int64_t expected_runtime_generation = 0;
};

struct PrePresentationContainmentRecord {
  save_as::SaveAsOperationRecord operation;
  CandidateCustodyRecord custody;
  std::string blocking_code;
  bool source_proof_complete = false;
};

Result<ContainInterruptedSaveAsInput> contain_interrupted_input_from_json(const nlohmann::json& value);
Result<ReconcileInterruptedSaveAsInput> reconcile_interrupted_input_from_json(const nlohmann::json& value);
Result<ContainPrePresentationMissingBindingInput> window_p_input_from_json(const nlohmann::json& value);

nlohmann::ordered_json to_json_value(const PrePresentationContainmentRecord& record);

// The contained operations still waiting for the researcher's decision, oldest first.
Outcome<std::vector<SaveAsFinalizationRecord>> list_interrupted_save_as_finalizations(const save_as::JournalEnv& env,
                                                                                      std::uint32_t limit);
// None when the operation still belongs to the running process (`process_generation`).
Outcome<std::optional<SaveAsFinalizationRecord>> contain_interrupted_save_as_finalization(
    const save_as::JournalEnv& env, std::string_view process_generation, const ContainInterruptedSaveAsInput& input);
Outcome<SaveAsFinalizationRecord> reconcile_interrupted_save_as_preserving_target(
    const save_as::JournalEnv& env, const ReconcileInterruptedSaveAsInput& input);
Outcome<PrePresentationContainmentRecord> contain_pre_presentation_missing_binding_save_as(
    const save_as::JournalEnv& env, std::string_view process_generation,
    const ContainPrePresentationMissingBindingInput& input);

}  // namespace tarvend::save_as_custody
