#pragma once
// Which domain operation may report which effect of a standard result, and what its
// receipt's `canonicalReadback` must then prove: one contract per kind of effect.
// Each contract is a pure yes-or-no over the receipt, the stored result, the
// settlement's authorisation id and, for an experiment run created under a parent from
// the same batch, that parent.
#include <optional>
#include <string>
#include <string_view>

#include "ai_results/standard_results.hpp"
#include "common/json.hpp"

namespace tarvend::ai_operations {

enum class EffectContract {
  Planning,
  Review,
  Outputs,
  Experiment,
  ExperimentRun,
  Literature,
  AggregateParent,
  ReviewCandidate,
  QuickAnalysisCandidate,
  SaveAsExperiment,
  SaveAsRun,
  SaveAsLiterature,
};

// The contract of a permitted (module, entityType, operation, service) combination;
// nullopt for every other.
std::optional<EffectContract> permitted_effect(std::string_view module, std::string_view entity_type,
                                               std::string_view operation, std::string_view service);

// The receipt's own contract (selected from its four members) holds. `effective_parent`
// is the parent experiment an experiment-run CREATE must name, when there is one.
bool effect_contract_holds(const json::Json& receipt, const ai_results::AIStandardResultRecord& result,
                           std::string_view authorization_id, const std::optional<std::string>& effective_parent);

}  // namespace tarvend::ai_operations
