/*
 * Holds the preset rows in one function-local static array and answers lookups by scanning it in
 * order. The pointers and the span handed out refer into that array, so callers own nothing and
 * must not free them. Lookups pass over rows that are not selectable, while the span shows those
 * too. Two text helpers, independent of the table, check a loopback base and put it in front of an
 * endpoint's path; a checked base ends in its port, so the path's leading slash is the only one at
 * the joint.
 */
#include "ai_gateway/presets.hpp"

#include <array>

namespace tarvend::ai_gateway {
namespace {

// The providers' API hosts, https only. All rows of one provider share its host.
constexpr std::string_view kDeepseekHost = "https://api.deepseek.com";
constexpr std::string_view kOpenaiHost = "https://api.openai.com";
constexpr std::string_view kTencentTokenhubHost = "https://tokenhub.tencentcloudmaas.com";
constexpr std::string_view kKimiHost = "https://api.moonshot.cn";
constexpr std::string_view kQwenHost = "https://dashscope-intl.aliyuncs.com";
constexpr std::string_view kGeminiHost = "https://generativelanguage.googleapis.com";

// The slug is separate from the provider identifier: "tencent-tokenhub" here, "tencent_tokenhub"
// in provider_id. Rows with the same slug share one account and so one key. Changing the pattern
// points lookups at a different account name.
std::string account_of(std::string_view slug) {
  return "Tarvend/local.morvik.desktop/ai/" + std::string(slug) + "/api-key";
}

// Host and path are joined with nothing in between, so the path must open with "/" and the host
// must not end with one. The provider text comes from provider_id, which keeps it in step with the
// enum value stored in the same row.
ProviderPreset row(CanonicalAIProvider provider, std::string_view display_name, std::string_view model,
                   std::string_view host, std::string_view path, std::string_view slug, ThinkingControl thinking,
                   bool selectable) {
  return ProviderPreset{std::string(provider_id(provider)),
                        std::string(display_name),
                        std::string(model),
                        std::string(host) + std::string(path),
                        account_of(slug),
                        provider,
                        thinking,
                        selectable};
}

// Row order carries meaning, because provider_preset takes the first selectable match. A new row
// needs the array size raised in both places; with fewer rows than the size, the rest would be
// blank, unselectable entries.
const std::array<ProviderPreset, 12>& table() {
  using P = CanonicalAIProvider;
  using T = ThinkingControl;
  static const std::array<ProviderPreset, 12> rows = {
      row(P::Deepseek, "DeepSeek", "deepseek-v4-flash", kDeepseekHost, "/chat/completions", "deepseek",
          T::DisabledThinking, true),
      row(P::Openai, "OpenAI", "gpt-5.4-mini", kOpenaiHost, "/v1/chat/completions", "openai", T::NoThinkingControl,
          true),
      row(P::TencentTokenhub, "Tencent TokenHub", "hy3", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::DisabledThinking, false),
      row(P::TencentTokenhub, "Tencent TokenHub", "glm-5.1", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::DisabledThinking, true),
      row(P::TencentTokenhub, "Tencent TokenHub", "glm-5.3-flash", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::NoThinkingControl, false),
      row(P::TencentTokenhub, "Tencent TokenHub", "minimax-m3", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::DisabledThinking, true),
      row(P::TencentTokenhub, "Tencent TokenHub", "mimo-v2.5-pro", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::NoThinkingControl, true),
      row(P::TencentTokenhub, "Tencent TokenHub", "deepseek-v4-flash", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::DisabledThinking, true),
      row(P::TencentTokenhub, "Tencent TokenHub", "kimi-k3", kTencentTokenhubHost, "/v1/chat/completions",
          "tencent-tokenhub", T::NoThinkingControl, false),
      row(P::Kimi, "Kimi", "kimi-k2.6", kKimiHost, "/v1/chat/completions", "kimi", T::DisabledThinking, true),
      row(P::Qwen, "Qwen (Singapore)", "qwen3.7-plus", kQwenHost, "/compatible-mode/v1/chat/completions", "qwen",
          T::EnableThinkingFalse, true),
      row(P::Gemini, "Gemini", "gemini-3.8-flash", kGeminiHost, "/v1beta/openai/chat/completions", "gemini",
          T::NoThinkingControl, true),
  };
  return rows;
}

}  // namespace

std::string_view provider_id(CanonicalAIProvider provider) {
  switch (provider) {
    case CanonicalAIProvider::Deepseek: return "deepseek";
    case CanonicalAIProvider::Openai: return "openai";
    case CanonicalAIProvider::TencentTokenhub: return "tencent_tokenhub";
    case CanonicalAIProvider::Kimi: return "kimi";
    case CanonicalAIProvider::Qwen: return "qwen";
    case CanonicalAIProvider::Gemini: return "gemini";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // newly added provider. This line serves values outside the enumerators.
  return "";
}

std::span<const ProviderPreset> preset_table() { return table(); }

// For "tencent_tokenhub" the scan passes "hy3", which is not selectable, and returns the "glm-5.1"
// row.
const ProviderPreset* provider_preset(std::string_view provider) {
  for (const auto& preset : table()) {
    if (preset.selectable && preset.provider == provider) return &preset;
  }
  return nullptr;
}

// Both texts are needed: "deepseek-v4-flash" occurs under two providers. An unselectable row such
// as "hy3" gives null here although preset_table lists it.
const ProviderPreset* provider_model_preset(std::string_view provider, std::string_view model) {
  for (const auto& preset : table()) {
    if (preset.selectable && preset.provider == provider && preset.model == model) return &preset;
  }
  return nullptr;
}

std::expected<std::string, std::string> parse_loopback_endpoint_base(std::string_view text) {
  const std::string refusal = "must be http://127.0.0.1:PORT, http://localhost:PORT or http://[::1]:PORT";
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (!text.starts_with(host)) continue;
    const std::string_view port = text.substr(host.size());
    // At most five characters keeps the value at or below 99999, so the arithmetic below cannot
    // overflow. Refusing a leading zero rules out port 0 as well as spellings such as "080".
    if (port.empty() || port.size() > 5 || port.front() == '0') return std::unexpected(refusal);
    unsigned value = 0;
    for (char c : port) {
      // Requiring digits up to the end also refuses a trailing slash, a path or an "@" after the
      // port.
      if (c < '0' || c > '9') return std::unexpected(refusal);
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::unexpected(refusal);
    return std::string(text);
  }
  return std::unexpected(refusal);
}

std::string rebase_endpoint(std::string_view endpoint, std::string_view base) {
  const auto scheme_end = endpoint.find("://");
  // Skipping the three characters of "://" keeps its slashes from being taken for the start of the
  // path. Text without a scheme counts as all path; a host with no slash after it has an empty
  // path, and the result is then just the base.
  const auto path_start = scheme_end == std::string_view::npos ? 0 : endpoint.find('/', scheme_end + 3);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view() : endpoint.substr(path_start);
  return std::string(base) + std::string(path);
}

}  // namespace tarvend::ai_gateway
