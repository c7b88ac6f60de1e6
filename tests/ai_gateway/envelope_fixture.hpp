#pragma once
// Prompt envelopes as the page sends them (JSON), the context source refs a prepared
// call attempt commits with them, and the golden prompt files written by hand.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ai_gateway/prompt_envelope.hpp"

namespace tarvend::test::ai_gateway {

using nlohmann::json;

// Segment texts of the fixture's constraint documents.
inline constexpr std::string_view kSharedInvariantText = "Keep to the facts.";
inline constexpr std::string_view kNormalQaPolicyText = "Answer as the research assistant.";
inline constexpr std::string_view kParseDraftPolicyText = "Turn the draft into standard results.";
inline constexpr std::string_view kQuickAnalysisPolicyText = "Write the requested body.";
inline constexpr std::string_view kContextRequestPolicyText = "Ask for context only when it is missing.";

// A bare NORMAL_QA envelope: two segments, empty research context and history, the
// question "What changed?", the hard budget 45000.
json normal_qa_envelope();
// A PARSE_DRAFT envelope: two segments, the canonical Standard Result contract, the
// dynamic-context budget with no segments.
json parse_draft_envelope();
// A QUICK_ANALYSIS envelope of the given version: two segments.
json quick_analysis_envelope(int version);

// Selects the Context Request policy and adds its segment and a contract of one
// requestable FileRef "fr-2" (project "p1") and one already-supplied "fr-1" body.
void add_context_request(json& envelope);

// The canonical Standard Result contract as the page writes it.
json standard_result_contract_json();
// A Context Request contract with the given indexes.
json context_request_contract_json(json requestable, json already_supplied);

// The committed constraint descriptor ref of an envelope's descriptor.
json committed_descriptor_ref(const json& envelope);
// The committed refs of a call attempt: its descriptor ref only.
json committed_refs(const json& envelope);
// A Quick Analysis run receipt committed with a call attempt.
json run_receipt(std::string_view run_id, int remaining, std::string_view state, std::string_view owner_type = "review",
                 std::string_view channel = "primary");

// The preparation of call attempt `id` in conversation "c1" (db_prepare_ai_call_attempt),
// triggered by "ai-message-user-ID" asking the fixture's question, with `files`
// authorised.
json call_attempt_preparation(const std::string& id, const json& files);
// The `request` of stream_ai_text for that attempt at configuration revision 2, with
// the material freshness receipts of the authorised files.
json stream_request(const std::string& id, const json& receipts = json::array());

// Decodes or fails the test.
tarvend::ai_gateway::ProviderPromptEnvelope decoded(const json& envelope);

// The content of a golden file under tests/ai_gateway/golden, byte for byte.
std::string golden(std::string_view name);

}  // namespace tarvend::test::ai_gateway
