/*
 * The code here ties a context capability to its committed receipt and writes the contract part of
 * the prompt. The check stops at the first failure, in the order stray receipt, unusable
 * capability, receipt mismatch. The renderer validates nothing: it picks the contract section from
 * the contracts present, then a gate from the category and those same contracts. The gate texts
 * refer by name to headings and JSON members written elsewhere in this code, so the two have to be
 * changed together.
 */
#include "ai_gateway/contract_sections.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "ai_gateway/constraint_vocabulary.hpp"
#include "ai_gateway/context_source_refs.hpp"
#include "ai_gateway/response_contracts.hpp"

namespace tarvend::ai_gateway {

namespace {

constexpr std::string_view kCapabilityReceiptWithoutCapability =
    "A Quick Analysis capability receipt cannot execute without its typed capability.";
constexpr std::string_view kCapabilityUnusable =
    "The run-scoped Quick Analysis Context capability is invalid or unsupported.";
constexpr std::string_view kCapabilityReceiptMismatch =
    "The Provider capability does not match the committed Quick Analysis run receipt.";

// Passed to valid_contract_text as the length limit for the capability's run id.
constexpr std::size_t kMaxRunIdChars = 200;

constexpr std::string_view kTypedResponseContractHeading = "## Typed Response Contract";
// The first line of the Parse Draft gate quotes this title, and the Normal QA gate quotes the one
// above. A renamed heading would leave its gate pointing at a section the prompt does not have.
constexpr std::string_view kParseDraftOutcomeContractHeading = "## Typed Parse Draft Outcome Contract";

constexpr std::string_view kOutcomeExampleRule =
    "The STANDARD_RESULT_BATCH item above is one legal ResultItem CREATE shape example only. Preserve the exact "
    "outcome/batch/version/results wrapper and exact four-key Result shape, then select each real whole capability "
    "tuple and object-specific payload from the contracts below.";

// The range 1-8 and the path resultItemContract.manuscriptEffects.allowedCapabilityTuples are
// literal text here, while the JSON section takes its values from the contract object. A change to
// max_results or to that layout has to be carried over by hand.
constexpr std::string_view kParseDraftGateLines[] = {
    "## Final carrier adherence gate",
    "This gate only enforces the sole active Typed Parse Draft Outcome Contract above; it does not define a second "
    "protocol.",
    "Emit exactly one raw JSON object matching exactly one permitted top-level outcome from that contract.",
    "For STANDARD_RESULT_BATCH, mechanically recheck before emission that results contains 1-8 items and every "
    "Result has exactly category, action, target, and payload.",
    "For every payload.manuscriptEffects child, form the exact child-effect tuple as [action, target.entityType, "
    "target.entityType, channel] joined with dots; it must appear verbatim in "
    "resultItemContract.manuscriptEffects.allowedCapabilityTuples, otherwise omit that child.",
    "Route uses target.entityType routeNode and Task uses target.entityType task; both have zero child-effect "
    "capability, so their payload must omit manuscriptEffects entirely.",
    "A successful batch must never use an empty results array as a fallback when a candidate violates the contract.",
    "A Markdown fence, prose, contract descriptor, bare nested payload, null alternate, or second outcome is invalid.",
};

// The wrapper literals are named, not quoted: the model finds their values under wrapperStart and
// wrapperEnd in the contract JSON, so those two member names must stay as context_request_object
// writes them.
constexpr std::string_view kNormalQaGateLines[] = {
    "## Final carrier adherence gate",
    "This gate only enforces the sole active Typed Response Contract above; it does not define a second protocol.",
    "If and only if the Context Request branch is selected, emit the exact wrapperStart literal, then the direct "
    "canonical payload JSON, then the exact wrapperEnd literal, and emit no other character.",
    "A bare payload, Markdown-fenced payload, contract descriptor, prefix, or suffix is invalid. Otherwise emit only "
    "the ordinary answer with no Context Request syntax.",
};

// The committed run receipts that carry a capability state.
std::vector<const json::Json*> capability_receipts(const json::Json& context_source_refs) {
  auto receipts = context_source_refs_with_field(context_source_refs, kQuickAnalysisRunAuthorizationField);
  // The test is for the key alone. A receipt whose state is null or of a wrong type still counts,
  // and is then refused when its values are compared; a receipt without the key is left out.
  // Calling contains is meaningful because the search returns objects only.
  std::erase_if(receipts, [](const json::Json* ref) { return !ref->contains("quickAnalysisContextCapabilityState"); });
  return receipts;
}

json::OrderedJson refs_json_array(const auto& refs) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& ref : refs) out.push_back(to_json(ref));
  return out;
}

json::OrderedJson context_request_object(const ProviderContextRequestResponseContract& contract) {
  return {
      {"alreadySuppliedRefs", refs_json_array(contract.already_supplied_refs)},
      {"contract", contract.contract},
      {"payloadShape", context_request_payload_shape()},
      {"requestableRefs", refs_json_array(contract.requestable_refs)},
      {"wrapperEnd", contract.wrapper_end},
      {"wrapperStart", contract.wrapper_start},
  };
}

// A null `context_request` means that this run may not ask for more context. The pointer steers
// both the outcomes and the ref lists, so the model is not offered AI_CONTEXT_REQUEST without the
// refs it could request. Unlike context_request_object, this writes no wrapper literals, because
// here the request is itself a top-level JSON outcome.
json::OrderedJson parse_draft_object(const ProviderStandardResultResponseContract& contract,
                                     const ProviderContextRequestResponseContract* context_request) {
  json::OrderedJson object = json::OrderedJson::object();
  object["allowedCapabilityTuples"] = contract.allowed_capability_tuples;
  object["contract"] = contract.contract;
  object["exactTopLevelOutcomeExampleRule"] = kOutcomeExampleRule;
  json::OrderedJson outcomes = json::OrderedJson::object();
  if (context_request != nullptr) {
    outcomes["AI_CONTEXT_REQUEST"] = {{"contextRequest", context_request_payload_shape()},
                                      {"outcome", "AI_CONTEXT_REQUEST"}};
  }
  outcomes["STANDARD_RESULT_BATCH"] = standard_result_batch_outcome_shape();
  object["exactTopLevelOutcomes"] = std::move(outcomes);
  object["maxResults"] = contract.max_results;
  object["outputSerialization"] = to_json(contract.output_serialization);
  object["resultItemContract"] = to_json(contract.result_item_contract);
  if (context_request != nullptr) {
    object["alreadySuppliedRefs"] = refs_json_array(context_request->already_supplied_refs);
    // The contract name comes from the standard result contract, while the two ref lists around it
    // come from the context request contract; the envelope has to supply both consistently.
    object["contextRequestContract"] = contract.context_request_contract;
    object["requestableRefs"] = refs_json_array(context_request->requestable_refs);
  } else {
    // With no context request the single permitted outcome is stated outright, in place of the
    // three members above.
    object["runScopedAllowedOutcome"] = "STANDARD_RESULT_BATCH";
  }
  return object;
}

std::string gate_lines_text(std::span<const std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    // The newline goes before each line but the first, so the gate text ends without one.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

AIResult<void> validate_quick_analysis_context_capability(const ProviderPromptEnvelope& envelope,
                                                          bool expects_context_request_contract,
                                                          const json::Json& context_source_refs) {
  const auto receipts = capability_receipts(context_source_refs);
  if (!envelope.quick_analysis_context_capability) {
    // No capability and no receipt with a capability state is the ordinary case and passes.
    // Receipts without a state do not matter here, since capability_receipts has dropped them.
    if (receipts.empty()) return {};
    return std::unexpected(material_prompt_assembly_failed(kCapabilityReceiptWithoutCapability));
  }
  const auto& capability = *envelope.quick_analysis_context_capability;
  const bool has_contract = envelope.context_request_response_contract.has_value();
  // State and number must agree: 1 with CONTEXT_ALLOWED or 0 with CONTEXT_EXHAUSTED. For 1 with
  // CONTEXT_EXHAUSTED both flags are false and the capability is unusable.
  const bool allowed = capability.remaining == 1 && capability.state == kContextAllowed;
  const bool exhausted = capability.remaining == 0 && capability.state == kContextExhausted;
  // An allowed capability needs the contract present exactly when the constraint documents expect
  // it, so absent and not expected is also in order. An exhausted one needs it neither present nor
  // expected: remaining 0 with a contract in the envelope is refused, which keeps a spent run from
  // asking again.
  const bool contract_use_in_order = (allowed && has_contract == expects_context_request_contract) ||
                                     (exhausted && !has_contract && !expects_context_request_contract);
  const auto& category = envelope.constraint_descriptor.category;
  const bool usable = (category == kParseDraftCategory || category == kQuickAnalysisCategory) &&
                      contract_use_in_order && valid_contract_text(capability.run_id, kMaxRunIdChars) &&
                      capability.whole_run_budget_limit == 1 && (allowed || exhausted) && receipts.size() == 1;
  // This return must stay ahead of receipts.front(): `usable` includes the test that there is
  // exactly one receipt.
  if (!usable) return std::unexpected(material_prompt_assembly_failed(kCapabilityUnusable));

  const json::Json& receipt = *receipts.front();
  // The run id has to stand in the receipt twice, as entityId and as quickAnalysisRunId. The
  // remaining budget is compared with the capability's own, so a capability with remaining 0 fails
  // against a receipt that still says 1, and the reverse fails too.
  const bool matches =
      json_text_is(receipt, "entityId", capability.run_id) &&
      json_text_is(receipt, "quickAnalysisRunId", capability.run_id) &&
      json_non_negative_integer_is(receipt, "quickAnalysisAutoContextBudgetLimit", 1) &&
      json_non_negative_integer_is(receipt, "quickAnalysisAutoContextBudgetRemaining", capability.remaining) &&
      json_text_is(receipt, "quickAnalysisContextCapabilityState", capability.state);
  if (!matches) return std::unexpected(material_prompt_assembly_failed(kCapabilityReceiptMismatch));
  return {};
}

// Both contract forms embed this shape, so an edit changes what Normal QA and Parse Draft prompts
// show alike. The texts describe the values wanted, but version is the literal number 1. The
// explicit array() call makes requestedRefs a list holding one object without relying on how
// nested braces are interpreted.
json::OrderedJson context_request_payload_shape() {
  return {
      {"assistantText", "string"},
      {"reason", "string"},
      {"requestedRefs", json::OrderedJson::array({{{"contributionKind", "IDENTITY_METADATA | BODY_CONTENT"},
                                                   {"refId", "exact requestable refId"},
                                                   {"refKind", "AI_RESEARCH_OBJECT | FILE_REF"}}})},
      {"version", 1},
  };
}

std::vector<std::string> render_contract_sections(const ProviderPromptEnvelope& envelope) {
  std::vector<std::string> sections;
  const auto& context_request = envelope.context_request_response_contract;
  const auto& standard_result = envelope.standard_result_response_contract;
  // The standard result contract takes precedence. When both are present the context request is
  // folded into its JSON, so the prompt gets at most one contract section.
  if (standard_result) {
    const auto object = parse_draft_object(*standard_result, context_request ? &*context_request : nullptr);
    sections.push_back(std::string(kParseDraftOutcomeContractHeading) + "\n" + json::dump_sorted(object));
  } else if (context_request) {
    sections.push_back(std::string(kTypedResponseContractHeading) + "\n" +
                       json::dump_sorted(context_request_object(*context_request)));
  }

  const auto& category = envelope.constraint_descriptor.category;
  // Each gate condition includes a contract that has already produced a section, so a gate cannot
  // appear alone. A QUICK_ANALYSIS envelope with a context request contract matches neither branch
  // and gets the contract section without a gate.
  if (category == kParseDraftCategory && standard_result) {
    sections.push_back(gate_lines_text(kParseDraftGateLines));
  } else if (category == kNormalQaCategory && context_request) {
    sections.push_back(gate_lines_text(kNormalQaGateLines));
  }
  return sections;
}

}  // namespace tarvend::ai_gateway
