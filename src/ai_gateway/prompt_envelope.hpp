#pragma once
// The typed prompt envelope of one streamed provider call: which constraint documents
// govern it, the research context, the earlier conversation, the question, the
// answer-length preference, the budgets, the receipt of the FileRefs authorised for
// the call and the response contracts. The page sends it inside the streaming request;
// it is read strictly (prompt_records.hpp), checked against the call attempt, composed
// into the one provider prompt and dropped with the call: never stored, never sent back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/prompt_records.hpp"
#include "ai_gateway/response_contracts.hpp"
#include "common/json.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::string_view kDefaultOutputDetailPreference = "STANDARD";

// "STANDARD", the preference of an envelope that names none.
std::string default_output_detail_preference();

struct ProviderPromptEnvelope {
  ProviderConstraintDescriptor constraint_descriptor;
  std::vector<ProviderConstraintSemanticSegment> constraint_segments;
  std::string research_context;
  std::optional<std::string> run_scoped_directive;
  std::vector<ProviderPromptHistoryMessage> conversation_history;
  std::string user_question;
  std::string output_detail_preference = std::string(kDefaultOutputDetailPreference);
  std::optional<ProviderQuickAnalysisContextCapability> quick_analysis_context_capability;
  std::optional<ProviderContextRequestFollowupState> context_request_followup_state;
  std::vector<ProviderCurrentCallAuthorizedMaterialRef> current_call_authorized_material_refs;
  std::optional<ProviderOneShotLocalAttachment> one_shot_local_attachment;
  std::optional<ProviderContextRequestResponseContract> context_request_response_contract;
  std::optional<ProviderStandardResultResponseContract> standard_result_response_contract;
  std::optional<ProviderParseDynamicContextBudget> parse_dynamic_context_budget;
  std::uint64_t final_prompt_hard_budget = 0;

  bool operator==(const ProviderPromptEnvelope&) const = default;
};

// Reads the value at the streaming request's `promptEnvelope`.
Decoded<ProviderPromptEnvelope> decode_prompt_envelope(const json::Json& value);

}  // namespace tarvend::ai_gateway
