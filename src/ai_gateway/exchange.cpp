/*
 * This code turns a prompt into a chat completions request, and the answer or failure into the
 * gateway's own types. A prompt is meant to pass validate_prompt first, since the builders do not
 * check it; one template then writes the JSON for both plain and streamed calls. Failures are
 * mapped by where they arise: client setup, transport, HTTP status or an unusable answer body.
 * Text from a provider's error body enters a message only through safe_provider_error_token.
 */
#include "ai_gateway/exchange.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace tarvend::ai_gateway {
namespace {

// Presets differ in how thinking is switched off: one sends a `thinking` object with type
// disabled, another sends `enable_thinking` as false, and NoThinkingControl leaves both fields out
// of the request.
void add_thinking_control(ChatCompletionsRequest& request, ThinkingControl control) {
  switch (control) {
    case ThinkingControl::DisabledThinking: request.thinking = ChatThinking{"disabled"}; break;
    case ThinkingControl::EnableThinkingFalse: request.enable_thinking = false; break;
    case ThinkingControl::NoThinkingControl: break;
  }
}

// Written once for two JSON types, so that plain and streamed requests cannot drift apart:
// request_body_text uses OrderedJson, and the streamed call returns json::Json. Optional members
// that are unset are left out, not sent as null.
template <class J>
J request_value(const ChatCompletionsRequest& request) {
  J out = J::object();
  out["model"] = request.model;
  J messages = J::array();
  for (const auto& message : request.messages) {
    J item = J::object();
    item["role"] = message.role;
    item["content"] = message.content;
    messages.push_back(std::move(item));
  }
  out["messages"] = std::move(messages);
  out["stream"] = request.stream;
  if (request.stream_options) out["stream_options"] = J{{"include_usage", request.stream_options->include_usage}};
  if (request.response_format) out["response_format"] = J{{"type", "json_object"}};
  if (request.thinking) out["thinking"] = J{{"type", request.thinking->type}};
  // The condition asks whether the optional is set, not what it holds, so a stored false is still
  // sent.
  if (request.enable_thinking) out["enable_thinking"] = *request.enable_thinking;
  return out;
}

// An unknown count is written as null, which keeps it distinct from a reported 0.
json::OrderedJson usage_json(const std::optional<std::uint64_t>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// Reading the answer body: members not listed are ignored; a listed member of the
// wrong type makes the whole body unreadable.
struct ReadChoice {
  // Kept apart from `content` so that a choice without a message ends as invalid_response, and a
  // message without content as empty_content.
  bool has_message = false;
  std::optional<std::string> content;
};

struct ReadResponse {
  std::vector<ReadChoice> choices;
  std::optional<AIUsage> usage;
};

// A member that is absent or null.
const json::Json* member(const json::Json& object, const char* key) {
  // Callers have already checked that `object` is an object. Treating null like a missing member
  // lets a body with a null usage be read as one without usage.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// False means a wrong type, not absence: a missing count returns true and leaves `out` unset. 12
// is accepted; -1, 12.0 and the text 12 are not, and any of them makes the whole body unreadable.
bool read_token_count(const json::Json& usage, const char* key, std::optional<std::uint64_t>& out) {
  const json::Json* value = member(usage, key);
  if (value == nullptr) return true;
  if (!value->is_number_unsigned()) return false;
  out = value->get<std::uint64_t>();
  return true;
}

std::optional<ReadResponse> read_response(const json::Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto choices = body.find("choices");
  // A missing or null choices list is unreadable, while an empty one passes here and is reported
  // later as empty_choices.
  if (choices == body.end() || !choices->is_array()) return std::nullopt;
  ReadResponse out;
  // Each choice is checked although only the first is used for the answer, so a malformed second
  // choice also refuses the body.
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return std::nullopt;
    ReadChoice read;
    if (const json::Json* message = member(choice, "message")) {
      if (!message->is_object()) return std::nullopt;
      read.has_message = true;
      if (const json::Json* content = member(*message, "content")) {
        if (!content->is_string()) return std::nullopt;
        read.content = content->get<std::string>();
      }
    }
    out.choices.push_back(std::move(read));
  }
  if (const json::Json* usage = member(body, "usage")) {
    if (!usage->is_object()) return std::nullopt;
    AIUsage read;
    if (!read_token_count(*usage, "prompt_tokens", read.input_tokens) ||
        !read_token_count(*usage, "completion_tokens", read.output_tokens) ||
        !read_token_count(*usage, "total_tokens", read.total_tokens)) {
      return std::nullopt;
    }
    out.usage = read;
  }
  return out;
}

bool is_token_character(char c) {
  // Brackets and dots let parameter paths such as messages[0].content through; spaces, quotes,
  // slashes and non-ASCII bytes are not in the set.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '[' || c == ']';
}

}  // namespace

json::OrderedJson to_json(const AITextResponse& response) {
  json::OrderedJson out = json::OrderedJson::object();
  out["text"] = response.text;
  out["provider"] = response.provider;
  out["model"] = response.model;
  out["truncated"] = response.truncated ? json::OrderedJson(*response.truncated) : json::OrderedJson(nullptr);
  if (response.usage) {
    out["usage"] = json::OrderedJson{{"inputTokens", usage_json(response.usage->input_tokens)},
                                     {"outputTokens", usage_json(response.usage->output_tokens)},
                                     {"totalTokens", usage_json(response.usage->total_tokens)}};
  } else {
    out["usage"] = nullptr;
  }
  return out;
}

AIResult<std::string> validate_prompt(std::string_view prompt) {
  std::string trimmed = unicode::trim_white_space(prompt);
  if (trimmed.empty()) return std::unexpected(ai_error("invalid_prompt", "请输入要发送给 AI 的问题。", false));
  // The limit applies to the trimmed text, which is also what is returned, and counts Unicode
  // scalars: a Chinese character of three UTF-8 bytes counts as one.
  if (unicode::scalar_count(trimmed) > kMaxPromptChars) {
    return std::unexpected(ai_error(
        "invalid_prompt", "输入内容过长，请控制在 " + std::to_string(kMaxPromptChars) + " 个字符以内。", false));
  }
  return trimmed;
}

ChatCompletionsRequest build_chat_request(std::string_view prompt, const ProviderPreset& preset) {
  ChatCompletionsRequest request;
  request.model = preset.model;
  request.messages.push_back(ChatMessage{"user", std::string(prompt)});
  request.stream = false;
  add_thinking_control(request, preset.thinking_control);
  return request;
}

std::string request_body_text(const ChatCompletionsRequest& request) {
  return json::dump(request_value<json::OrderedJson>(request));
}

json::Json build_stream_chat_request(std::string_view prompt, const ProviderPreset& preset, bool json_object_answer) {
  ChatCompletionsRequest request = build_chat_request(prompt, preset);
  // Starts from the plain request, so the model, message and thinking control are the same in
  // both; only the streaming members and the answer format are added. Usage has to be asked for
  // explicitly, because a stream does not carry it by default.
  request.stream = true;
  request.stream_options = ChatStreamOptions{true};
  if (json_object_answer) request.response_format = ChatResponseFormat{ChatResponseFormatType::JsonObject};
  return request_value<json::Json>(request);
}

AIResult<platform::http::Client> build_ai_http_client(platform::http::Timeouts timeouts) {
  auto client = platform::http::Client::create(timeouts);
  if (!client) {
    // Why, where the client knows (libcurl that cannot be loaded), after the record's
    // own words, as a provider's error code follows its own.
    const std::string& cause = client.error().cause;
    return std::unexpected(
        ai_error("unknown_error", "AI 请求初始化失败。" + (cause.empty() ? std::string() : "（" + cause + "）"), false));
  }
  return std::move(*client);
}

SafeAIError request_error(std::string_view label, platform::http::FailureKind failure) {
  if (failure == platform::http::FailureKind::Timeout) {
    return ai_error("timeout", "AI 请求超时，请稍后重试。", true);
  }
  return ai_error("network_error", "无法连接 " + std::string(label) + "，请检查网络后重试。", true);
}

namespace {

// Changes A to Z only and leaves other bytes alone, so the length stays the same and the locale
// plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `token` carries enough of the key to help guess it: any run of 8 characters
// the two share, letters compared without case (a provider may echo a key changed in
// case, cut short, masked in the middle or with a prefix of its own). A key shorter
// than the run is looked for whole.
bool shares_key_run(std::string_view token, std::string_view api_key) {
  // Without this exit an empty key would give a run of length 0, which is found in any text, and
  // each token would be refused.
  if (api_key.empty()) return false;
  constexpr std::size_t kShortestKeyRun = 8;
  const std::string key = ascii_lower(api_key);
  const std::string text = ascii_lower(token);
  // With the key abcdefghijkl the run is 8, and the token x-CDEFGHIJ is caught because cdefghij
  // occurs in both. With a key of 5 characters the run is 5, the whole key.
  const std::size_t run = std::min(kShortestKeyRun, key.size());
  if (text.size() < run) return false;
  for (std::size_t at = 0; at + run <= text.size(); ++at) {
    if (key.find(std::string_view(text).substr(at, run)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Numbers and texts end as one string and pass the same tests, so a numeric code 1211 becomes the
// text 1211. A token that fails is dropped whole, not shortened or masked. The size is measured
// after trimming.
std::optional<std::string> safe_provider_error_token(const json::Json* value, std::string_view api_key) {
  if (value == nullptr) return std::nullopt;
  std::string token;
  if (value->is_number()) {
    token = json::dump(*value);
  } else if (value->is_string()) {
    token = unicode::trim_white_space(value->get_ref<const std::string&>());
  } else {
    return std::nullopt;
  }
  if (token.empty() || token.size() > kMaxProviderTokenBytes) return std::nullopt;
  for (char c : token) {
    if (!is_token_character(c)) return std::nullopt;
  }
  if (shares_key_run(token, api_key)) return std::nullopt;
  return token;
}

SafeAIError http_status_error_with_body(std::string_view label, std::uint16_t status, std::string_view body,
                                        std::string_view api_key) {
  std::string detail;
  // The detail is optional: a body that is not JSON, has no error object or yields no acceptable
  // token leaves it empty, and the status alone decides the error.
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      std::vector<std::string> parts;
      for (const char* key : {"code", "param"}) {
        const auto it = error->find(key);
        if (auto token = safe_provider_error_token(it == error->end() ? nullptr : &*it, api_key)) {
          parts.push_back(std::string(key) + "=" + *token);
        }
      }
      // The loop tries two keys, so there are at most two parts. A code of invalid_value with a
      // param of model gives code=invalid_value, param=model inside the brackets; if one is
      // refused, the other stands alone.
      if (!parts.empty()) {
        detail = "（Provider " + parts.front();
        if (parts.size() == 2) detail += ", " + parts.back();
        detail += "）";
      }
    }
  }
  const std::string name(label);
  if (status == 400 || status == 422) return ai_error("invalid_request", "AI 请求参数无效。" + detail, false, status);
  if (status == 401 || status == 403) {
    return ai_error("auth_error", name + " 认证或权限校验失败。" + detail, false, status);
  }
  if (status == 402) return ai_error("quota_error", name + " 账户余额或额度不足。" + detail, false, status);
  if (status == 429) return ai_error("rate_limited", "AI 请求过于频繁，请稍后重试。", true, status);
  if (status >= 500 && status <= 599) {
    return ai_error("provider_error", name + " 服务暂时不可用，请稍后重试。" + detail, true, status);
  }
  // Takes the statuses not matched above, such as 404. The flag before the status is true for 429
  // and 500 to 599, whose messages invite a retry, and false here.
  return ai_error("provider_error", name + " 返回了异常状态。" + detail, false, status);
}

AIResult<AITextResponse> parse_chat_completions_response(std::string_view body, std::string_view provider,
                                                         std::string_view model, std::string_view label) {
  const std::string name(label);
  auto parsed = json::parse(body);
  std::optional<ReadResponse> read;
  if (parsed) read = read_response(*parsed);
  // Text that is no JSON and JSON of the wrong shape both leave `read` empty and get the same
  // error.
  if (!read) return std::unexpected(ai_error("invalid_response", name + " 返回了无法解析的响应。", false));
  if (read->choices.empty()) return std::unexpected(ai_error("empty_choices", name + " 未返回可用结果。", false));
  const ReadChoice& first = read->choices.front();
  if (!first.has_message) return std::unexpected(ai_error("invalid_response", name + " 响应缺少消息内容。", false));
  // Trimming serves only this test for blank content; the answer keeps its own leading and
  // trailing white space.
  if (!first.content || unicode::trim_white_space(*first.content).empty()) {
    return std::unexpected(ai_error("empty_content", name + " 返回了空内容。", false));
  }
  auto [text, cut] = truncate_to_chars(*first.content, kMaxAnswerChars);
  AITextResponse response;
  response.text = std::move(text);
  response.provider = std::string(provider);
  // Provider and model are the caller's values; a model name in the body is not read.
  response.model = std::string(model);
  // Set only when text was cut; otherwise it stays unset and to_json writes null, not false.
  if (cut) response.truncated = true;
  response.usage = read->usage;
  return response;
}

}  // namespace tarvend::ai_gateway
