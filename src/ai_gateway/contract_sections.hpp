#pragma once
// What the response contracts need of the whole envelope: the check
// that ties the envelope's Quick Analysis context capability to the run receipt
// committed with the call attempt, and the last two sections of the prompt (the exact
// contract JSON the provider is shown, and the closing carrier adherence gate).
#include <string>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/prompt_envelope.hpp"
#include "common/json.hpp"

namespace tarvend::ai_gateway {

// `expects_context_request_contract`: whether the call's constraint documents select
// the Context Request policy (the caller has already required the contract to be
// present exactly then). `context_source_refs`: the call attempt's committed context
// source refs, a JSON array.
AIResult<void> validate_quick_analysis_context_capability(const ProviderPromptEnvelope& envelope,
                                                          bool expects_context_request_contract,
                                                          const json::Json& context_source_refs);

// The Context Request payload shape the provider is shown.
json::OrderedJson context_request_payload_shape();

// The contract section and the carrier adherence gate, as far as the envelope's
// contracts call for them: none, the contract section alone, or both, in this order.
std::vector<std::string> render_contract_sections(const ProviderPromptEnvelope& envelope);

}  // namespace tarvend::ai_gateway
