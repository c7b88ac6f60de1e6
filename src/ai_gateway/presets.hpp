#pragma once
// The fixed table of curated provider and model presets: which provider a call
// speaks to, at which chat-completions endpoint, with which model, under which
// key-chain account its key is kept, and how the request switches thinking off.
// Compiled in; it never changes at run time.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tarvend::ai_gateway {

enum class CanonicalAIProvider { Deepseek, Openai, TencentTokenhub, Kimi, Qwen, Gemini };

enum class ThinkingControl { DisabledThinking, EnableThinkingFalse, NoThinkingControl };

struct ProviderPreset {
  std::string provider;
  std::string display_name;
  std::string model;
  std::string endpoint;
  std::string credential_account;
  CanonicalAIProvider canonical_provider;
  ThinkingControl thinking_control;
  bool selectable;

  bool operator==(const ProviderPreset&) const = default;
};

// The application identifier, the key-chain service of every item.
inline constexpr std::string_view kCredentialService = "local.morvik.desktop";
// The key-chain account of the active provider/model choice.
inline constexpr std::string_view kActiveTupleAccount = "Tarvend/local.morvik.desktop/ai/active-provider-model";

// "deepseek", "openai", "tencent_tokenhub", "kimi", "qwen", "gemini".
std::string_view provider_id(CanonicalAIProvider provider);

// The twelve rows in table order; row 1 is the default active preset.
std::span<const ProviderPreset> preset_table();

// The provider's default preset (its first selectable row), or null. The text must
// equal a provider identifier exactly.
const ProviderPreset* provider_preset(std::string_view provider);

// The selectable row with exactly this provider and model, or null.
const ProviderPreset* provider_model_preset(std::string_view provider, std::string_view model);

// The loopback base that tests put in front of every preset's path: exactly
// "http://127.0.0.1:PORT", "http://localhost:PORT" or "http://[::1]:PORT" with a
// port from 1 to 65535. Anything else is refused, so a key never leaves the machine
// through this door.
std::expected<std::string, std::string> parse_loopback_endpoint_base(std::string_view text);

// The endpoint with its scheme, host and port replaced by `base`; the path stays.
std::string rebase_endpoint(std::string_view endpoint, std::string_view base);

}  // namespace tarvend::ai_gateway
