// The pieces every provider call shares: the AI error record, the prompt check, the
// request bodies, the status translation and the reading of a plain answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_gateway/exchange.hpp"

using namespace tarvend::ai_gateway;
using nlohmann::json;

namespace {

// Appends `piece` whole each time, so `times` counts characters when the piece is one character,
// however many bytes it takes: 301 copies of "界" are 301 characters but 903 bytes. Zero copies
// give an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The lookup result is dereferenced with no check, so callers must pass an id that has a preset,
// as "deepseek", "qwen" and "openai" do here.
const ProviderPreset& preset_of(const char* provider) { return *provider_preset(provider); }

}  // namespace

TEST(AIErrorRecord, IsCompactSortedWithStatusOnlyWhenGivenAndAMessageOfAtMost300Characters) {
  // Comparing the whole text pins the member order and the lack of spaces. With no fourth argument
  // the status member is absent, not null.
  EXPECT_EQ(ai_error_json("timeout", "AI 请求超时，请稍后重试。", true),
            R"({"code":"timeout","message":"AI 请求超时，请稍后重试。","retryable":true})");
  EXPECT_EQ(ai_error_json("rate_limited", "m", true, 429), R"({"code":"rate_limited","message":"m","retryable":true,"status":429})");
  // The cut counts characters, not bytes, and adds no marker.
  const std::string long_message = repeat("界", 301);
  // The message is 903 bytes long and must come back as 300 characters, or 900 bytes. Status 0 is
  // passed on purpose: it must be written like any other number, not taken for a missing one.
  const auto record = json::parse(ai_error_json("provider_error", long_message, false, 0));
  EXPECT_EQ(record["message"], repeat("界", 300));
  EXPECT_EQ(record["status"], 0);
  // Read back into its typed form.
  const auto typed = parse_ai_error(ai_error_json("auth_error", "x", false, 401));
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, (SafeAIError{"auth_error", "x", false, 401}));
  // This text lacks `retryable`, which the typed form needs. The missing status is no fault in
  // itself, since the writer leaves it out when none is given.
  EXPECT_FALSE(parse_ai_error(R"({"code":"x","message":"y"})"));
}

TEST(Prompt, IsTrimmedAndBoundedInCharacters) {
  // A case either has `sent`, the text that must come out, or a `message`, the refusal the caller
  // must see. The loop reads only the one that applies.
  struct Case {
    std::string prompt;
    std::optional<std::string> sent;  // nullopt: refused
    std::string message;
  };
  const std::string too_long = "输入内容过长，请控制在 45000 个字符以内。";
  // The first two rows show that a prompt of whitespace only, the ideographic space U+3000
  // included, is refused just like an empty one. The padded row holds 45004 characters before
  // trimming and 45000 after, so it passes only if the trim comes before the length check. The
  // 45000 copies of "中" take 135000 bytes and still pass.
  const std::vector<Case> cases = {
      {" \n\t\u3000 ", std::nullopt, "请输入要发送给 AI 的问题。"},
      {"", std::nullopt, "请输入要发送给 AI 的问题。"},
      {"  hello \n", "hello", ""},
      {repeat("中", 45000), repeat("中", 45000), ""},
      {"  " + repeat("a", 45000) + "  ", repeat("a", 45000), ""},
      {repeat("a", 45001), std::nullopt, too_long},
      {repeat("中", 45001), std::nullopt, too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt.substr(0, 20));
    const auto result = validate_prompt(c.prompt);
    // This must be fatal: the branches below dereference `*c.sent` or call `error()`, which is
    // valid only when the outcome has the expected kind.
    ASSERT_EQ(result.has_value(), c.sent.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.sent);
    } else {
      // A refusal carries no status, because no request was made, and is not retryable, because
      // the same prompt would be refused again.
      EXPECT_EQ(result.error(), (SafeAIError{"invalid_prompt", c.message, false, std::nullopt}));
    }
  }
}

TEST(RequestBodies, CarryEachPresetsThinkingControlInTheirOwnMemberOrder) {
  // The plain body is compared as text because its order is fixed: model, messages, stream, then
  // the preset's own thinking control.
  EXPECT_EQ(request_body_text(build_chat_request("hi", preset_of("deepseek"))),
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hi"}],"stream":false,"thinking":{"type":"disabled"}})");
  EXPECT_EQ(request_body_text(build_chat_request("hi", preset_of("qwen"))),
            R"({"model":"qwen3.7-plus","messages":[{"role":"user","content":"hi"}],"stream":false,"enable_thinking":false})");
  // This preset adds no thinking member at all. The quotes in the prompt check that the text is
  // escaped rather than pasted into the body.
  EXPECT_EQ(request_body_text(build_chat_request("hi \"q\"", preset_of("openai"))),
            R"({"model":"gpt-5.4-mini","messages":[{"role":"user","content":"hi \"q\""}],"stream":false})");
  // The streamed body is a JSON value: its members come in byte order.
  EXPECT_EQ(tarvend::json::dump(build_stream_chat_request("hi", preset_of("deepseek"), true)),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"deepseek-v4-flash","response_format":{"type":"json_object"},"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})");
  // With the last argument false there is no `response_format` member, while `stream_options`
  // still asks for usage. In byte order `enable_thinking` moves to the front, although the plain
  // body has it last.
  EXPECT_EQ(tarvend::json::dump(build_stream_chat_request("hi", preset_of("qwen"), false)),
            R"({"enable_thinking":false,"messages":[{"content":"hi","role":"user"}],"model":"qwen3.7-plus","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(RequestBodies, AResponseFormatIsReadStrictly) {
  EXPECT_TRUE(read_chat_response_format(json::parse(R"({"type":"json_object"})")));
  // The positional form is accepted too: an array whose single element stands for `type`.
  EXPECT_TRUE(read_chat_response_format(json::parse(R"(["json_object"])")));
  // Each input departs from the accepted forms in one way: an extra member, a missing one, another
  // value, an empty positional array, or a bare string. The second item is the part of the error
  // text that must name that fault.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"type":"json_object","strict":true})", "unknown field `strict`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"text"})", "unknown variant `text`"},
      {R"([])", "invalid length 0"},
      {R"("json_object")", "invalid type"},
  };
  for (const auto& [text, fault] : refused) {
    const auto read = read_chat_response_format(json::parse(text));
    ASSERT_FALSE(read) << text;
    // Only the fragment is searched for, so the rest of the wording may change without breaking
    // the test.
    EXPECT_NE(read.error().find(fault), std::string::npos) << read.error();
  }
}

// Neither failure brings an HTTP response, so both records have no status, and both are retryable.
// Only the connection failure names the provider in its message.
TEST(TransportFailures, TimeOutsAndOtherFailuresHaveTheirOwnRecords) {
  EXPECT_EQ(request_error("DeepSeek", tarvend::platform::http::FailureKind::Timeout),
            (SafeAIError{"timeout", "AI 请求超时，请稍后重试。", true, std::nullopt}));
  EXPECT_EQ(request_error("Kimi", tarvend::platform::http::FailureKind::Transport),
            (SafeAIError{"network_error", "无法连接 Kimi，请检查网络后重试。", true, std::nullopt}));
}

TEST(StatusErrors, EachStatusMapsToItsRecordWithTheProvidersSafeDetail) {
  // The status is not repeated as an expected value: the record must carry the same number that
  // went in.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
    std::string message;
    bool retryable;
  };
  // One body serves statuses 401, 429 and 418, which shows that the status decides whether the
  // provider's code is quoted: 429 leaves it out.
  const std::string invalid_key = R"({"error":{"code":"invalid_api_key","param":null}})";
  // The rows for 400 and 422 fix which provider tokens may be quoted. The number 1234 is written
  // as text and " model " is trimmed, while a token with an inner space, a non-ASCII letter, a
  // boolean or an array is dropped. Eighty characters pass and 81 do not. When neither token
  // survives, the parentheses go too. Statuses 500 and 599 are retryable; 302, 418 and 600,
  // outside that range, give the unusual-status message and are not.
  const std::vector<Case> cases = {
      {401, invalid_key, "auth_error", "DeepSeek 认证或权限校验失败。（Provider code=invalid_api_key）", false},
      {403, "not json", "auth_error", "DeepSeek 认证或权限校验失败。", false},
      {400, R"({"error":{"code":1234,"param":"messages[0].content"}})", "invalid_request",
       "AI 请求参数无效。（Provider code=1234, param=messages[0].content）", false},
      {422, R"({"error":{"code":"has space","param":" model "}})", "invalid_request",
       "AI 请求参数无效。（Provider param=model）", false},
      {400, R"({"error":{"code":")" + std::string(81, 'c') + R"("}})", "invalid_request", "AI 请求参数无效。", false},
      {400, R"({"error":{"code":")" + std::string(80, 'c') + R"("}})", "invalid_request",
       "AI 请求参数无效。（Provider code=" + std::string(80, 'c') + "）", false},
      {400, R"({"error":{"code":true,"param":["x"]}})", "invalid_request", "AI 请求参数无效。", false},
      {400, R"({"error":"bad"})", "invalid_request", "AI 请求参数无效。", false},
      {400, R"({"error":{"code":"é"}})", "invalid_request", "AI 请求参数无效。", false},
      {402, R"({"error":{"code":"insufficient_quota"}})", "quota_error",
       "DeepSeek 账户余额或额度不足。（Provider code=insufficient_quota）", false},
      {429, invalid_key, "rate_limited", "AI 请求过于频繁，请稍后重试。", true},
      {500, "", "provider_error", "DeepSeek 服务暂时不可用，请稍后重试。", true},
      {503, R"({"error":{"code":"overloaded","param":"model"}})", "provider_error",
       "DeepSeek 服务暂时不可用，请稍后重试。（Provider code=overloaded, param=model）", true},
      {599, "{}", "provider_error", "DeepSeek 服务暂时不可用，请稍后重试。", true},
      {418, invalid_key, "provider_error", "DeepSeek 返回了异常状态。（Provider code=invalid_api_key）", false},
      {302, "", "provider_error", "DeepSeek 返回了异常状态。", false},
      {600, "", "provider_error", "DeepSeek 返回了异常状态。", false},
      // The key of the call is made of token characters: a token that echoes it, or a
      // long piece of it, is left out, while the other member stays.
      {401, R"({"error":{"code":"bad_key_sk-test-Secret42","param":"model"}})", "auth_error",
       "DeepSeek 认证或权限校验失败。（Provider param=model）", false},
      {401, R"({"error":{"code":"invalid_api_key","param":"sk-test-Secret42"}})", "auth_error",
       "DeepSeek 认证或权限校验失败。（Provider code=invalid_api_key）", false},
      {400, R"({"error":{"code":"Secret42","param":"sk-test-"}})", "invalid_request", "AI 请求参数无效。", false},
      {400, R"({"error":{"code":"Secret4","param":"sk-test"}})", "invalid_request",
       "AI 请求参数无效。（Provider code=Secret4, param=sk-test）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The last argument is the key of the call. "Secret42" and "sk-test-" are eight-character
    // pieces of it and are dropped, while "Secret4" and "sk-test" have seven and stay.
    EXPECT_EQ(http_status_error_with_body("DeepSeek", c.status, c.body, "sk-test-Secret42"),
              (SafeAIError{c.code, c.message, c.retryable, c.status}));
  }
}

TEST(StatusErrors, AProviderTokenSharingEightCharactersWithTheKeyInAnyCaseIsLeftOut) {
  // The key has 24 characters in mixed case, so a lower-cased or upper-cased echo differs from it
  // byte for byte and is found only by a comparison that ignores case.
  const std::string key = "sk-Q7xLm2AbCdEfGhWd9KpT4";
  struct Case {
    std::string key;
    std::string token;
    bool kept;
  };
  // In the second row the head "sk-Q7xLm2" shares nine characters with the key, which is enough to
  // drop a token whose middle is masked. The row of two sevens shows that separate runs are not
  // added up: "AbCdEfG" and "Wd9KpT4" make fourteen shared characters, but neither reaches eight.
  // An empty key matches nothing, so the token stays.
  const std::vector<Case> cases = {
      {key, "key." + key.substr(0, key.size() - 1), false},
      {key, "sk-Q7xLm2...Wd9KpT4", false},
      {key, "SK-Q7XLM2ABCDEFGHWD9KPT4", false},
      {key, "x_abcdefgh_y", false},  // eight from the middle, lower-cased
      {key, "hwd9kpt4", false},      // the last eight
      {key, "invalid_api_key", true},
      {key, "sk-Q7xL", true},               // seven only
      {key, "xxAbCdEfGxx.Wd9KpT4", true},   // runs of seven and seven
      {key, "1234", true},
      // A key shorter than the run is looked for whole, in any case.
      {"Ab1x", "code.AB1X", false},
      {"Ab1x", "code.AB1", true},
      {"", "invalid_api_key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.token);
    const json value = c.token;
    const auto token = safe_provider_error_token(&value, c.key);
    if (c.kept) {
      // A kept token must come back unchanged, in its own letter case: folding is for the
      // comparison only.
      EXPECT_EQ(token, c.token);
    } else {
      EXPECT_EQ(token, std::nullopt);
    }
  }
  // The same through a status record, for the code and the parameter alike.
  const std::string body = R"({"error":{"code":"key.)" + key.substr(0, key.size() - 1) +
                           R"(","param":"SK-Q7XLM2ABCDEFGHWD9KPT4"}})";
  // Both tokens echo the key, so the message must end without the parentheses that would hold
  // them.
  EXPECT_EQ(http_status_error_with_body("DeepSeek", 401, body, key).message, "DeepSeek 认证或权限校验失败。");
}

TEST(PlainAnswer, IsReadStrictlyFromTheFirstChoiceAndCutAt12000Characters) {
  // `answer_json` decides which fields count: when it is set, `code` and `message` stay empty and
  // are not read.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> answer_json;  // the reply as JSON, or nullopt for a failure
    std::string code;
    std::string message;
  };
  // This is a bare member without outer braces, so that it can be spliced into a body after its
  // `choices`.
  const std::string usage = R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})";
  // The reply keeps the answer's own spaces, as " hi " shows, although a blank answer is refused.
  // `truncated` is null, not false, when nothing was cut. Three failures are kept apart: a body of
  // the wrong shape, an empty choices list, and null or blank content. A first choice without a
  // message fails even when a second one has text, so there is no falling back to later choices.
  const std::vector<Case> cases = {
      {"answer with usage", R"({"choices":[{"message":{"role":"assistant","content":" hi "}}],)" + usage + "}",
       R"({"text":" hi ","provider":"kimi","model":"kimi-k2.6","truncated":null,"usage":{"inputTokens":3,"outputTokens":4,"totalTokens":7}})",
       "", ""},
      {"only total tokens", R"({"id":"x","choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":9}})",
       R"({"text":"a","provider":"kimi","model":"kimi-k2.6","truncated":null,"usage":{"inputTokens":null,"outputTokens":null,"totalTokens":9}})",
       "", ""},
      {"usage null", R"({"choices":[{"message":{"content":"a"}}],"usage":null})",
       R"({"text":"a","provider":"kimi","model":"kimi-k2.6","truncated":null,"usage":null})", "", ""},
      {"exactly 12000", R"({"choices":[{"message":{"content":")" + repeat("字", 12000) + R"("}}]})",
       R"({"text":")" + repeat("字", 12000) + R"(","provider":"kimi","model":"kimi-k2.6","truncated":null,"usage":null})", "", ""},
      {"12001 cut", R"({"choices":[{"message":{"content":")" + repeat("字", 12001) + R"("}}]})",
       R"({"text":")" + repeat("字", 12000) + R"(","provider":"kimi","model":"kimi-k2.6","truncated":true,"usage":null})", "", ""},
      {"second choice ignored", R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
       R"({"text":"first","provider":"kimi","model":"kimi-k2.6","truncated":null,"usage":null})", "", ""},
      {"not json", "<html>", std::nullopt, "invalid_response", "Kimi 返回了无法解析的响应。"},
      {"no choices member", R"({"data":[]})", std::nullopt, "invalid_response", "Kimi 返回了无法解析的响应。"},
      {"content of wrong type", R"({"choices":[{"message":{"content":5}}]})", std::nullopt, "invalid_response",
       "Kimi 返回了无法解析的响应。"},
      {"negative token count", R"({"choices":[{"message":{"content":"a"}}],"usage":{"total_tokens":-1}})",
       std::nullopt, "invalid_response", "Kimi 返回了无法解析的响应。"},
      {"no choices", R"({"choices":[]})", std::nullopt, "empty_choices", "Kimi 未返回可用结果。"},
      {"first choice without message", R"({"choices":[{"message":null},{"message":{"content":"second"}}]})",
       std::nullopt, "invalid_response", "Kimi 响应缺少消息内容。"},
      {"content null", R"({"choices":[{"message":{"content":null}}]})", std::nullopt, "empty_content",
       "Kimi 返回了空内容。"},
      {"blank content", R"({"choices":[{"message":{"content":" \n\t"}}]})", std::nullopt, "empty_content",
       "Kimi 返回了空内容。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_chat_completions_response(c.body, "kimi", "kimi-k2.6", "Kimi");
    ASSERT_EQ(result.has_value(), c.answer_json.has_value());
    if (result) {
      // The reply is compared as text, so the order text, provider, model, truncated, usage is
      // part of what is checked.
      EXPECT_EQ(tarvend::json::dump(to_json(*result)), *c.answer_json);
    } else {
      // No status is expected, since the parser gets only the body. None of these failures is
      // retryable.
      EXPECT_EQ(result.error(), (SafeAIError{c.code, c.message, false, std::nullopt}));
    }
  }
}
