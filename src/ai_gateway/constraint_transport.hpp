#pragma once
// The check that a streamed call carries exactly the constraint documents its call
// attempt froze: the descriptor is a canonical one, the executable bounded policy it
// selects fits the category and scope, the response contracts that go with them are
// present (and only those), the segments are the documents the descriptor names, and
// the descriptor equals the one committed with the attempt.
#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/prompt_envelope.hpp"
#include "common/json.hpp"

namespace tarvend::ai_gateway {

// Which executable bounded policy the descriptor selects; at most one is set.
struct ConstraintTransportFlags {
  bool context_request = false;               // morvik.ai.policy.context_request@5
  bool literature_objective_outline = false;  // morvik.ai.policy.literature_objective_outline@1
  bool parse_semantic_correction = false;     // morvik.ai.policy.parse_semantic_correction@1

  bool bounded_policy_selected() const {
    return context_request || literature_objective_outline || parse_semantic_correction;
  }
  bool operator==(const ConstraintTransportFlags&) const = default;
};

// `context_source_refs`: the call attempt's committed context source refs, a JSON
// array. The first refusal ends the checks.
AIResult<ConstraintTransportFlags> validate_frozen_constraint_transport(const ProviderPromptEnvelope& envelope,
                                                                        const json::Json& context_source_refs);

}  // namespace tarvend::ai_gateway
