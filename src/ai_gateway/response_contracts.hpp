#pragma once
// The typed response contracts a provider call may be bound to: the Context Request
// contract (the provider may ask for more material from a closed index, between two
// wrapper literals) and the Standard Result contract of a Parse Draft call (one raw
// JSON object: a batch of one to eight standard results). The page builds both; the
// validators here accept only the canonical contract texts and a well-formed index.
// Every refusal is a `material_prompt_assembly_failed` record, not retryable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/prompt_records.hpp"
#include "common/json.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::string_view kMaterialPromptAssemblyFailed = "material_prompt_assembly_failed";

inline constexpr std::string_view kContextRequestContractName = "MORVIK_CONTEXT_REQUEST_V1";
inline constexpr std::string_view kContextRequestWrapperStart = "<morvik_context_request>";
inline constexpr std::string_view kContextRequestWrapperEnd = "</morvik_context_request>";
inline constexpr std::string_view kStandardResultContractName = "MORVIK_STANDARD_RESULT_OUTCOME_V2";

inline constexpr std::string_view kIdentityMetadata = "IDENTITY_METADATA";
inline constexpr std::string_view kBodyContent = "BODY_CONTENT";
inline constexpr std::string_view kFileRefKind = "FILE_REF";
inline constexpr std::string_view kResearchObjectKind = "AI_RESEARCH_OBJECT";

struct ProviderContextRequestResponseContract {
  std::string contract;
  std::string wrapper_start;
  std::string wrapper_end;
  std::vector<ProviderContextRequestableRef> requestable_refs;
  std::vector<ProviderContextRequestAlreadySuppliedRef> already_supplied_refs;
  std::vector<std::string> contribution_kinds;

  bool operator==(const ProviderContextRequestResponseContract&) const = default;
};

struct ProviderStandardResultOutputSerializationContract {
  std::string response_type;
  std::string markdown_fences;
  std::string prose_prefix_or_suffix;
  std::string multiple_top_level_objects;
  std::string partial_or_truncated_json;

  bool operator==(const ProviderStandardResultOutputSerializationContract&) const = default;
};

// JSON keys CREATE, UPDATE, DELETE.
struct ProviderStandardResultTargetExactKeysByAction {
  std::vector<std::string> create;
  std::vector<std::string> update;
  std::vector<std::string> remove;

  bool operator==(const ProviderStandardResultTargetExactKeysByAction&) const = default;
};

struct ProviderStandardResultManuscriptEffectsContract {
  std::string payload_key;
  std::vector<std::string> allowed_parent_actions;
  std::vector<std::string> exact_effect_keys;
  std::uint64_t maximum_effects_per_parent = 0;
  std::vector<std::string> allowed_capability_tuples;
  std::string presentation;

  bool operator==(const ProviderStandardResultManuscriptEffectsContract&) const = default;
};

struct ProviderStandardResultItemContract {
  std::vector<std::string> exact_keys;
  std::string capability_selection_rule;
  ProviderStandardResultTargetExactKeysByAction target_exact_keys_by_action;
  ProviderStandardResultManuscriptEffectsContract manuscript_effects;
  std::vector<std::string> payload_rules;

  bool operator==(const ProviderStandardResultItemContract&) const = default;
};

struct ProviderStandardResultResponseContract {
  std::string contract;
  ProviderStandardResultOutputSerializationContract output_serialization;
  ProviderStandardResultItemContract result_item_contract;
  std::vector<std::string> allowed_capability_tuples;
  std::uint64_t min_results = 0;
  std::uint64_t max_results = 0;
  std::string context_request_contract;

  bool operator==(const ProviderStandardResultResponseContract&) const = default;
};

Decoded<ProviderContextRequestResponseContract> decode_context_request_response_contract(const json::Json& value);
Decoded<ProviderStandardResultResponseContract> decode_standard_result_response_contract(const json::Json& value);

// The JSON values of the Standard Result sub-contracts, keys in record order (the
// prompt writes them with sorted keys).
json::OrderedJson to_json(const ProviderStandardResultOutputSerializationContract& contract);
json::OrderedJson to_json(const ProviderStandardResultItemContract& contract);

// The 20 manuscript child-effect tuples ("CREATE.experiment.experiment.primary", ...)
// and the 33 capability tuples ("DATA_OPERATION.CREATE.route.routeNode", ...), in
// contract order.
std::vector<std::string> standard_result_manuscript_capability_tuples();
std::vector<std::string> standard_result_capability_tuples();

// The one Standard Result contract the gateway accepts.
const ProviderStandardResultResponseContract& canonical_standard_result_response_contract();

// Not blank, equal to its own trimmed form, no NUL, at most `max_chars` characters.
bool valid_contract_text(std::string_view text, std::size_t max_chars);

AIResult<void> validate_context_request_response_contract(const ProviderContextRequestResponseContract& contract);
AIResult<void> validate_standard_result_response_contract(const ProviderStandardResultResponseContract& contract);

// The example outcome the prompt shows the provider: one ResultItem CREATE.
json::OrderedJson standard_result_batch_outcome_shape();

// A refusal of the contract, capability and constraint checks.
SafeAIError material_prompt_assembly_failed(std::string_view message);

}  // namespace tarvend::ai_gateway
