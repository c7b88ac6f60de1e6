#pragma once
// Readers of the review lifecycle's input records. Each accepts a JSON object (members
// in any order, other members ignored, an optional member absent or null) or a JSON
// array of exactly the record's values in declared order. The error is the reader's
// message; where it describes a wrong shape it names the record ("struct
// PrepareActionInput").
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "review/lifecycle_action.hpp"
#include "review/permanent_delete.hpp"
#include "review/structured_state_inputs.hpp"

namespace tarvend::review {

Result<PrepareActionInput> read_prepare_action_input(const nlohmann::json& value);
Result<CompleteActionInput> read_complete_action_input(const nlohmann::json& value);
Result<RecordPlanningCommitInput> read_record_planning_commit_input(const nlohmann::json& value);
Result<OperationLogEffectInput> read_operation_log_effect_input(const nlohmann::json& value);
Result<RecycleCreateEffectInput> read_recycle_create_effect_input(const nlohmann::json& value);
Result<RecycleRestoreEffectInput> read_recycle_restore_effect_input(const nlohmann::json& value);
Result<RecordActionFailureInput> read_record_action_failure_input(const nlohmann::json& value);

Result<permanent_delete::PreparePermanentDeleteInput> read_prepare_permanent_delete_input(const nlohmann::json& value);
Result<permanent_delete::RecordPermanentPlanningCommitInput> read_record_permanent_planning_commit_input(
    const nlohmann::json& value);
Result<permanent_delete::FinalizePermanentDeleteInput> read_finalize_permanent_delete_input(
    const nlohmann::json& value);

// A JSON array of ReviewOutlineSectionRecord.
Result<std::vector<structured_state::OutlineSection>> read_outline_sections(const nlohmann::json& value);
Result<structured_state::ProvisionInput> read_provision_input(const nlohmann::json& value);
Result<std::vector<structured_state::ProvisionInput>> read_provision_inputs(const nlohmann::json& value);
Result<structured_state::ReplaceInput> read_replace_input(const nlohmann::json& value);
Result<std::vector<std::string>> read_text_list(const nlohmann::json& value);

}  // namespace tarvend::review
