#pragma once
// One streamed chat-completions call for a call attempt the page has prepared: the
// identity check, the configuration snapshot, admission into the stream registry, the
// authorised-material gate, `started`, the provider's event stream relayed as
// `delta` events, and exactly one terminal event. The command's own reply only says
// whether the terminal event reached the page.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/configuration.hpp"
#include "ai_gateway/exchange.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_gateway/material_gate.hpp"
#include "ai_gateway/prompt_envelope.hpp"
#include "ai_gateway/stream_coordinator.hpp"

namespace tarvend::ai_gateway {

// The largest streamed body, declared or received.
inline constexpr std::uint64_t kMaxStreamBodyBytes = 1'000'000;

struct AITextStreamRequest {
  ProviderPromptEnvelope prompt_envelope;
  std::vector<MaterialFreshnessReceipt> material_freshness_receipts;
  std::uint64_t expected_configuration_revision = 0;
  std::optional<ChatResponseFormat> response_format;
  std::string request_id;
  std::string conversation_id;
  std::string trigger_message_id;
  std::string call_attempt_id;
};

// Reads the argument `request`: an object (keys not listed ignored) or an array of
// the eight values in order; the envelope and the receipts are read strictly.
Decoded<AITextStreamRequest> decode_ai_text_stream_request(const json::Json& value);

// Whether the provider is asked for a JSON-object answer: only Parse Draft calls, and
// they always.
AIResult<bool> resolve_provider_response_format(std::string_view category, bool json_object_requested);

// How a provider exchange ended when it did not fail.
enum class StreamExchangeEnd {
  Completed,  // the answer is whole and relayed
  Abandoned,  // the stream was cancelled; the cancellation sent the terminal event
};

struct ProviderStreamCall {
  const ProviderPreset& preset;
  std::string_view api_key;
  std::string_view prompt;
  bool parse_draft = false;
  bool json_object_answer = false;
};

AIResult<StreamExchangeEnd> execute_provider_stream(const ProviderStreamCall& call, StreamCoordinator& coordinator,
                                                    const platform::http::Cancellation& cancellation,
                                                    const platform::http::Timeouts& timeouts);

// A stream checked and entered in the registry, not yet run. From admission on it can
// be cancelled, and its total time-out runs from the moment it was admitted.
struct AdmittedStream {
  AITextStreamRequest request;
  ProviderConfigurationSnapshot snapshot;
  std::string request_id;  // trimmed
  std::shared_ptr<StreamCoordinator> coordinator;
  std::shared_ptr<platform::http::Cancellation> cancellation;
  std::chrono::steady_clock::time_point admitted_at;
};

// What the stream's request gets when it arrives: the identity check, the
// configuration snapshot and the admission into the registry. A refusal sends no event.
AIResult<AdmittedStream> admit_ai_text_stream(AITextStreamRequest request, std::shared_ptr<StreamEventSink> sink,
                                              AIStreamingState& streams, ProviderConfigurationService& configuration);
// The rest, on the stream's own task: the gate, `started`, the provider exchange, the
// terminal event and the clean-up; the reply is null once the terminal event was
// delivered.
AIResult<void> run_admitted_stream(AdmittedStream& stream, AIStreamingState& streams,
                                   const AuthorizedMaterialRuntime& material);

// The time-outs of an exchange that may still use what is left of `total` since
// `since`; nullopt when nothing is left.
std::optional<platform::http::Timeouts> remaining_timeouts(const platform::http::Timeouts& total,
                                                           std::chrono::steady_clock::time_point since,
                                                           std::chrono::steady_clock::time_point now);

// Both in one go (admission, then the rest on the calling thread).
AIResult<void> stream_ai_text(const AITextStreamRequest& request, std::shared_ptr<StreamEventSink> sink,
                              AIStreamingState& streams, const AuthorizedMaterialRuntime& material,
                              ProviderConfigurationService& configuration);

}  // namespace tarvend::ai_gateway
