#pragma once
// Readers of the commands' input records. Each accepts a JSON object (members in any
// order, other members ignored) or a JSON array of exactly the record's values in
// key order. The error is the reader's message, which names the expected record
// ("struct LifecycleOwnerInput") where it describes a wrong shape.
#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "experiment/experiment_run_file_ref_cleanup.hpp"
#include "experiment/experiment_run_lifecycle.hpp"
#include "experiment/representative_runs.hpp"

namespace tarvend::experiment {

Result<LifecycleOwnerInput> read_lifecycle_owner_input(const nlohmann::json& value);
Result<LifecycleMutationInput> read_lifecycle_mutation_input(const nlohmann::json& value);
Result<LifecycleTokenIssueInput> read_lifecycle_token_issue_input(const nlohmann::json& value);
Result<HardMetadataDeleteInput> read_hard_metadata_delete_input(const nlohmann::json& value);
Result<AddRepresentativeRunInput> read_add_representative_run_input(const nlohmann::json& value);
Result<RemoveRepresentativeRunInput> read_remove_representative_run_input(const nlohmann::json& value);
Result<SetRepresentativeRunOrderInput> read_set_representative_run_order_input(const nlohmann::json& value);
Result<CleanupRepresentativeRunRelationsInput> read_cleanup_representative_run_relations_input(
    const nlohmann::json& value);
Result<ExperimentRunFileRefCleanupInput> read_experiment_run_file_ref_cleanup_input(const nlohmann::json& value);

}  // namespace tarvend::experiment
