#pragma once
// What every provider call shares: the prompt check, the chat-completions request
// bodies (plain and streamed), the HTTP client with its time-outs, the translation
// of a transport failure or of a provider's non-success status into an AI error
// record, and the reading of a plain chat-completions answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/presets.hpp"
#include "common/json.hpp"
#include "platform/http_client.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::size_t kMaxPromptChars = 45000;
inline constexpr std::size_t kMaxAnswerChars = 12000;
inline constexpr std::size_t kMaxErrorBodyBytes = 16384;
inline constexpr std::size_t kMaxProviderTokenBytes = 80;

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatStreamOptions {
  bool include_usage = false;
};

enum class ChatResponseFormatType { JsonObject };

struct ChatResponseFormat {
  ChatResponseFormatType type = ChatResponseFormatType::JsonObject;
};

struct ChatThinking {
  std::string type;
};

// The request body; absent optional members are left out, never written as null.
struct ChatCompletionsRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  std::optional<ChatStreamOptions> stream_options;
  std::optional<ChatResponseFormat> response_format;
  std::optional<ChatThinking> thinking;
  std::optional<bool> enable_thinking;
};

// Token usage as the page sees it.
struct AIUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
};

// The answer of a plain call.
struct AITextResponse {
  std::string text;
  std::string provider;
  std::string model;
  // true when the answer was cut to 12000 characters; absent (null) otherwise.
  std::optional<bool> truncated;
  std::optional<AIUsage> usage;
};

// {text, provider, model, truncated, usage} in this order.
json::OrderedJson to_json(const AITextResponse& response);

// The trimmed prompt, or `invalid_prompt` when it is blank or longer than 45000
// characters after trimming.
AIResult<std::string> validate_prompt(std::string_view prompt);

// The plain request and its body text (members in field order).
ChatCompletionsRequest build_chat_request(std::string_view prompt, const ProviderPreset& preset);
std::string request_body_text(const ChatCompletionsRequest& request);

// The streamed request as a JSON value; written compactly its members come in byte
// order.
json::Json build_stream_chat_request(std::string_view prompt, const ProviderPreset& preset, bool json_object_answer);

// Reads a response format sent by the page: an object with exactly the member
// `type` (or a one-element array holding it), whose only value is "json_object".
std::expected<ChatResponseFormat, std::string> read_chat_response_format(const json::Json& value);

// A new client per call: 10 s to connect, 30 s for the whole exchange. One that cannot
// be made fails with "AI 请求初始化失败。", followed by why where that is known:
// "（libcurl.so.4 cannot be loaded: libcurl.so.4: cannot open shared object file: No such
// file or directory）".
AIResult<platform::http::Client> build_ai_http_client(platform::http::Timeouts timeouts = {});

// A failure to send or to read a response body.
SafeAIError request_error(std::string_view label, platform::http::FailureKind failure);

// A short code or parameter of a provider's error object, or nothing. A token that
// shares a run of 8 characters with the API key of the call, letters compared without
// case, is nothing too (a key shorter than that: a token holding it whole): a key is
// made of token characters, and a provider that echoes any of it must not show it.
std::optional<std::string> safe_provider_error_token(const json::Json* value, std::string_view api_key);

// The record of a non-2xx status; `body` is at most the first 16384 bytes; `api_key`
// is the key the call was made with.
SafeAIError http_status_error_with_body(std::string_view label, std::uint16_t status, std::string_view body,
                                        std::string_view api_key);

// Reads a plain chat-completions answer.
AIResult<AITextResponse> parse_chat_completions_response(std::string_view body, std::string_view provider,
                                                         std::string_view model, std::string_view label);

}  // namespace tarvend::ai_gateway
