#pragma once
// One non-streamed chat-completions call to the active provider and model, answered
// with the whole assistant text at once. Not registered anywhere, not cancellable,
// and it leaves nothing behind.
#include <cstdint>
#include <string_view>

#include "ai_gateway/configuration.hpp"
#include "ai_gateway/exchange.hpp"

namespace tarvend::ai_gateway {

// The largest successful body (declared or received).
inline constexpr std::uint64_t kMaxResponseBytes = 1'000'000;

// `timeouts` are the production ones except in tests.
AIResult<AITextResponse> run_ai_text(ProviderConfigurationService& configuration, std::string_view prompt,
                                     std::uint64_t expected_configuration_revision,
                                     platform::http::Timeouts timeouts = {});

}  // namespace tarvend::ai_gateway
