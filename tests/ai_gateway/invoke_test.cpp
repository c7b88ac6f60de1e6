// The gateway commands driven through tarvend-invoke exactly as the page drives
// them: in-memory key-chain slots and every preset's endpoint on the fake server
// (the two test seams), or the real key-chain store with no Secret Service to reach.
#include <dlfcn.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ai_gateway_fixture.hpp"
#include "app/async_runtime.hpp"
#include "fake_chat_server.hpp"
#include "platform/http_client.hpp"

using namespace std::chrono_literals;

namespace tarvend::test::ai_gateway {
namespace {

// Builds an expected error record for whole-object comparison. The `status` member is left out
// altogether when no HTTP status is given, so a record that carried a `status` of null would not
// match; only outcomes that come from a provider's non-200 answer pass one.
json record_json(const std::string& code, const std::string& message, bool retryable,
            std::optional<int> status = std::nullopt) {
  json out = {{"code", code}, {"message", message}, {"retryable", retryable}};
  if (status) out["status"] = *status;
  return out;
}

// One record serves several refusals below: a model outside the curated list, a provider id nobody
// knows, and a provider id in the wrong case. The caller cannot tell them apart by the record.
const json kNotCuratedRecord = record_json("invalid_provider_configuration",
                                "The active AI provider/model selection is not a canonical curated preset.", false);

// An answer with its token usage.
std::string answer_with_usage(std::string_view content) {
  // The usage member is spliced in just before the last character, which works only while
  // chat_answer_body ends with the object's closing brace and nothing after it, not even a
  // newline. The counts add up, 11 + 3 = 14, and come back renamed as inputTokens, outputTokens
  // and totalTokens.
  std::string body = chat_answer_body(content);
  body.insert(body.size() - 1, R"(,"usage":{"prompt_tokens":11,"completion_tokens":3,"total_tokens":14})");
  return body;
}

}  // namespace

// The requests are queued first and answered by one run of the program, so they share one
// configuration whose revision starts at 1. Only accepted changes raise it: key set 2, choice
// saved 3, key cleared 4, choice cleared 5. The refused and read-only commands in between must
// leave the number alone, or the later expectations shift.
TEST(GatewayThroughInvoke, TheConfigurationCommandsReportRaiseTheRevisionAndRefuseWithExactRecords) {
  FakeChatServer server;
  InvokeSession s;
  const int fresh = s.request("get_ai_provider_configuration_status", {{"provider", nullptr}});
  const int fresh_without_key = s.request("get_ai_provider_configuration_status", json::object());
  // Both values carry blanks on purpose: the provider has to come back as plain "kimi", so ids are
  // trimmed before they are looked up.
  const int set_key = s.request("set_ai_provider_api_key", {{"provider", " kimi "}, {"apiKey", "  sk-kimi-0123456789  "}});
  const int save = s.request("save_ai_provider_active_tuple", {{"provider", "kimi"}, {"model", "kimi-k2.6"}});
  // The provider itself is curated, as the glm-5.1 answer further down shows; it is the pairing
  // with this model that is refused.
  const int uncurated = s.request("save_ai_provider_active_tuple", {{"provider", "tencent_tokenhub"}, {"model", "hy3"}});
  const int unknown = s.request("get_ai_provider_configuration_status", {{"provider", "mistral"}});
  // The tab sits in the middle of the key, where trimming cannot reach it, so the
  // control-character rule is what refuses it.
  const int bad_key = s.request("set_ai_provider_api_key", {{"provider", "kimi"}, {"apiKey", "sk\tkimi"}});
  // Blanks around an id are forgiven but its case is not: " kimi " was accepted above, "Kimi" is
  // unknown.
  const int unknown_key_provider = s.request("set_ai_provider_api_key", {{"provider", "Kimi"}, {"apiKey", "sk-x"}});
  // Asks about a provider other than the active one. The answer then holds both views: `model` is
  // the asked provider's own, while `activeModel` stays with the saved Kimi choice.
  const int asked_for = s.request("get_ai_provider_configuration_status", {{"provider", "tencent_tokenhub"}});
  const int clear_key = s.request("clear_ai_provider_api_key", {{"provider", "kimi"}});
  // An argument the command does not know is ignored, and the command still succeeds with revision
  // 5.
  const int clear_choice = s.request("clear_ai_provider_active_tuple", {{"ignored", true}});
  // The required argument is missing altogether, which is caught before the gateway sees the call;
  // a blank or malformed key would get an AI record instead.
  const int missing_key = s.request("set_ai_provider_api_key", {{"provider", "kimi"}});
  const auto run = s.run(memory_seams(server.base_url()));
  ASSERT_EQ(run.status, 0) << run.err;

  EXPECT_EQ(s.ok(fresh), fresh_status());
  EXPECT_EQ(s.ok(fresh_without_key), fresh_status());
  const json keyed = s.ok(set_key);
  EXPECT_EQ(keyed["provider"], "kimi");
  EXPECT_EQ(keyed["configurationRevision"], 2);
  EXPECT_EQ(keyed["eligibility"], "eligible");
  EXPECT_EQ(keyed["configuredSource"], "app_config");
  const json saved = s.ok(save);
  EXPECT_EQ(saved["activeProvider"], "kimi");
  EXPECT_EQ(saved["hasExplicitActiveTuple"], true);
  EXPECT_EQ(saved["configurationRevision"], 3);
  EXPECT_EQ(s.ai_error(uncurated), kNotCuratedRecord);
  EXPECT_EQ(s.ai_error(unknown), kNotCuratedRecord);
  EXPECT_EQ(s.ai_error(bad_key),
            record_json("invalid_provider_configuration",
                   "The API key must be nonblank, contain no control characters, and be at most 2048 bytes.", false));
  EXPECT_EQ(s.ai_error(unknown_key_provider), kNotCuratedRecord);
  EXPECT_EQ(s.ok(asked_for)["model"], "glm-5.1");
  EXPECT_EQ(s.ok(asked_for)["activeModel"], "kimi-k2.6");
  EXPECT_EQ(s.ok(asked_for)["configurationRevision"], 3);
  EXPECT_EQ(s.ok(clear_key)["configurationRevision"], 4);
  EXPECT_EQ(s.ok(clear_key)["appOverrideConfigured"], false);
  const json cleared = s.ok(clear_choice);
  // With the explicit choice gone the active provider falls back to the default, DeepSeek, even
  // though Kimi was the last one configured.
  EXPECT_EQ(cleared["activeProvider"], "deepseek");
  EXPECT_EQ(cleared["configurationRevision"], 5);
  // An argument error is the registry's own text, not an AI record.
  EXPECT_EQ(s.answer(missing_key),
            json({{"id", missing_key},
                  {"err", "invalid args `apiKey` for command `set_ai_provider_api_key`: command "
                          "set_ai_provider_api_key missing required key apiKey"}}));

  // The key went to the in-memory store only.
  EXPECT_EQ(run.out.find("sk-kimi-0123456789"), std::string::npos);
  EXPECT_EQ(run.err.find("sk-kimi-0123456789"), std::string::npos);
  EXPECT_FALSE(found_in_files(s.data_home(), "sk-kimi-0123456789"));
}

// Each preset gets its own session but all share one server, so its request list grows by one each
// round. That makes the count i + 1 both a check that exactly one request was sent and the
// guarantee that back() belongs to the current preset.
TEST(GatewayThroughInvoke, EachCuratedPresetSendsItsExactRequestAndTheAnswerComesBack) {
  struct Preset {
    const char* provider;
    const char* model;
    // The scheme, host and port are replaced by the fake server's, so the path is the part of each
    // preset's endpoint that can still be checked here.
    const char* path;
    const char* thinking;  // what the body ends with after "stream":false
  };
  const std::string disabled = R"(,"thinking":{"type":"disabled"})";
  const std::vector<Preset> presets = {
      {"deepseek", "deepseek-v4-flash", "/chat/completions", R"(,"thinking":{"type":"disabled"})"},
      {"openai", "gpt-5.4-mini", "/v1/chat/completions", ""},
      {"tencent_tokenhub", "glm-5.1", "/v1/chat/completions", R"(,"thinking":{"type":"disabled"})"},
      {"tencent_tokenhub", "minimax-m3", "/v1/chat/completions", R"(,"thinking":{"type":"disabled"})"},
      {"tencent_tokenhub", "mimo-v2.5-pro", "/v1/chat/completions", ""},
      {"tencent_tokenhub", "deepseek-v4-flash", "/v1/chat/completions", R"(,"thinking":{"type":"disabled"})"},
      {"kimi", "kimi-k2.6", "/v1/chat/completions", R"(,"thinking":{"type":"disabled"})"},
      {"qwen", "qwen3.7-plus", "/compatible-mode/v1/chat/completions", R"(,"enable_thinking":false)"},
      {"gemini", "gemini-3.8-flash", "/v1beta/openai/chat/completions", ""},
  };
  FakeChatServer server;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const Preset& p = presets[i];
    SCOPED_TRACE(std::string(p.provider) + "/" + p.model);
    // The last preset's answer is one character too long and comes back cut.
    const std::string answer = i + 1 == presets.size() ? std::string(12001, 'z') : std::string("answer from ") + p.model;
    // The reply has to be queued before the program runs. Every round uses exactly one, so a
    // preset that sent nothing would leave its answer for the next one; the ASSERT on the request
    // count stops the test before that can mislead.
    server.enqueue(FakeReply::json(200, answer_with_usage(answer)));
    InvokeSession s;
    const std::string key = std::string("sk-") + p.provider + "-secret";
    s.request("set_ai_provider_api_key", {{"provider", p.provider}, {"apiKey", "  " + key + " "}});
    s.request("save_ai_provider_active_tuple", {{"provider", p.provider}, {"model", p.model}});
    // Revision 3 is 1 at the start, 2 after the key and 3 after the choice. This holds for the
    // DeepSeek row as well: saving an explicit choice counts as a change even for the provider
    // that is active by default. The newline and blanks around the prompt must be gone from the
    // body checked below.
    const int call =
        s.request("run_ai_text", {{"prompt", std::string("\n  hello ") + p.model + "  "}, {"expectedConfigurationRevision", 3}});
    const auto run = s.run(memory_seams(server.base_url()));
    ASSERT_EQ(run.status, 0) << run.err;

    ASSERT_EQ(server.requests().size(), i + 1);
    const RecordedRequest request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, p.path);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is compared as text, not as parsed JSON, so member order, spacing and the thinking
    // switch at the end are all fixed. A change that only reorders members will fail here.
    EXPECT_EQ(request.body, std::string(R"({"model":")") + p.model + R"(","messages":[{"role":"user","content":"hello )" +
                                p.model + R"("}],"stream":false)" + p.thinking + "}");
    // Only the last row is cut: 12001 characters go in and 12000 come out with `truncated` true.
    // For the other rows the member is present and null, not false and not absent.
    const bool cut = i + 1 == presets.size();
    const json expected = {{"text", cut ? std::string(12000, 'z') : answer},
                           {"provider", p.provider},
                           {"model", p.model},
                           {"truncated", cut ? json(true) : json(nullptr)},
                           {"usage", {{"inputTokens", 11}, {"outputTokens", 3}, {"totalTokens", 14}}}};
    EXPECT_EQ(s.ok(call), expected);
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_FALSE(found_in_files(s.data_home(), key));
  }
}

// All calls run in one session and may reach the server in any order, so each reply is tied to its
// call by a marker in the prompt instead of by a queue.
TEST(GatewayThroughInvoke, EveryProviderOutcomeBecomesItsRecordAndAStaleRevisionSendsNothing) {
  struct Case {
    std::string marker;
    FakeReply reply;
    json expected;
  };
  // The same body is used for 401 and 429 to show that the provider's code is appended to the
  // message for the first but left out for the second.
  const std::string invalid_key = R"({"error":{"code":"invalid_api_key","param":null}})";
  // `status` appears only for non-200 answers; a 200 whose content is unusable has none. In this
  // table only 429, 503 and the broken connection may be retried. The oversize row announces
  // 1000001 bytes and then sends nothing, so it must be refused from the header alone, otherwise
  // it would end as a time-out. The cut row promises 400 bytes and closes early, which counts as a
  // network error and not as an unreadable answer.
  const std::vector<Case> cases = {
      {"case-401", FakeReply::json(401, invalid_key),
       record_json("auth_error", "DeepSeek 认证或权限校验失败。（Provider code=invalid_api_key）", false, 401)},
      {"case-402", FakeReply::json(402, R"({"error":{"code":"insufficient_quota"}})"),
       record_json("quota_error", "DeepSeek 账户余额或额度不足。（Provider code=insufficient_quota）", false, 402)},
      {"case-422", FakeReply::json(422, "not json"), record_json("invalid_request", "AI 请求参数无效。", false, 422)},
      {"case-429", FakeReply::json(429, invalid_key), record_json("rate_limited", "AI 请求过于频繁，请稍后重试。", true, 429)},
      {"case-503", FakeReply::json(503, R"({"error":{"code":"overloaded","param":"model"}})"),
       record_json("provider_error", "DeepSeek 服务暂时不可用，请稍后重试。（Provider code=overloaded, param=model）", true, 503)},
      {"case-418", FakeReply::json(418, "{}"), record_json("provider_error", "DeepSeek 返回了异常状态。", false, 418)},
      {"case-oversize", FakeReply().head(200, {{"Content-Length", "1000001"}}).stall(),
       record_json("invalid_response", "DeepSeek 响应超过允许大小。", false)},
      {"case-unreadable", FakeReply::json(200, "<html>busy</html>"),
       record_json("invalid_response", "DeepSeek 返回了无法解析的响应。", false)},
      {"case-no-choices", FakeReply::json(200, R"({"choices":[]})"), record_json("empty_choices", "DeepSeek 未返回可用结果。", false)},
      {"case-no-message", FakeReply::json(200, R"({"choices":[{}]})"),
       record_json("invalid_response", "DeepSeek 响应缺少消息内容。", false)},
      {"case-blank", FakeReply::json(200, answer_with_usage("  ")), record_json("empty_content", "DeepSeek 返回了空内容。", false)},
      {"case-cut", FakeReply().head(200, {{"Content-Length", "400"}}).write(R"({"choices":)").cut(),
       record_json("network_error", "无法连接 DeepSeek，请检查网络后重试。", true)},
  };
  FakeChatServer server;
  for (const auto& c : cases) server.route(c.marker, c.reply);
  // A good answer waits for the stale call, so if it were sent it would succeed and the error
  // check below would fail visibly.
  server.route("case-stale", FakeReply::json(200, answer_with_usage("must not be asked")));

  InvokeSession s;
  s.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-deepseek-key"}});
  std::vector<int> calls;
  // Revision 2 is the state after the key was set. Calls do not raise it, so every row can expect
  // the same number.
  for (const auto& c : cases) calls.push_back(s.request("run_ai_text", {{"prompt", c.marker}, {"expectedConfigurationRevision", 2}}));
  // Revision 1 was right before the key was set, so this is what a page would send if it had not
  // seen the change.
  const int stale = s.request("run_ai_text", {{"prompt", "case-stale"}, {"expectedConfigurationRevision", 1}});
  const int blank = s.request("run_ai_text", {{"prompt", " \n "}, {"expectedConfigurationRevision", 2}});
  const auto run = s.run(memory_seams(server.base_url()));
  ASSERT_EQ(run.status, 0) << run.err;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].marker);
    EXPECT_EQ(s.ai_error(calls[i]), cases[i].expected);
  }
  EXPECT_EQ(s.ai_error(stale),
            record_json("configuration_changed", "AI provider configuration changed before network start. Retry the invocation.", true));
  EXPECT_EQ(s.ai_error(blank), record_json("invalid_prompt", "请输入要发送给 AI 的问题。", false));
  // Two checks together prove that nothing extra went out: no body mentions the stale marker, and
  // the total equals the number of table rows, which also rules out the blank prompt and any
  // silent retry.
  for (const auto& request : server.requests()) EXPECT_EQ(request.body.find("case-stale"), std::string::npos);
  EXPECT_EQ(server.requests().size(), cases.size());
}

// Three sessions run one after another with the same environment. Each starts with an empty
// in-memory store, so the stored key of the second is not there in the third, which has to set it
// again before clearing it. The server is shared, hence the running request counts 1, 2 and 3.
TEST(GatewayThroughInvoke, TheDeepSeekEnvironmentKeyServesOnlyWhileItsItemIsAbsent) {
  FakeChatServer server;
  // The marker is the common start of the three prompts, so one route answers them all.
  server.route("ask", FakeReply::json(200, answer_with_usage("ok")));
  EnvChanges env = memory_seams(server.base_url());
  env.emplace_back("DEEPSEEK_API_KEY", "  sk-from-environment ");

  // No item: the environment key is reported and used.
  InvokeSession first;
  const int status = first.request("get_ai_provider_configuration_status", {{"provider", nullptr}});
  // Revision 1, because a key from the environment is found, not configured: it makes the provider
  // eligible without raising the number.
  const int call = first.request("run_ai_text", {{"prompt", "ask one"}, {"expectedConfigurationRevision", 1}});
  ASSERT_EQ(first.run(env).status, 0);
  EXPECT_EQ(first.ok(status)["configuredSource"], "environment_fallback");
  EXPECT_EQ(first.ok(status)["eligibility"], "eligible");
  EXPECT_EQ(first.ok(status)["effectiveConfigured"], true);
  EXPECT_EQ(first.ok(status)["appOverrideConfigured"], false);
  EXPECT_EQ(first.ok(call)["text"], "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  // The variable was given with blanks around it; the header must hold the trimmed key.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-from-environment");

  // A stored item takes over.
  InvokeSession second;
  const int keyed = second.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-stored"}});
  // The environment key is still set during this run, so the header check below shows which of the
  // two wins.
  second.request("run_ai_text", {{"prompt", "ask two"}, {"expectedConfigurationRevision", 2}});
  ASSERT_EQ(second.run(env).status, 0);
  EXPECT_EQ(second.ok(keyed)["configuredSource"], "app_config");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer sk-stored");

  // Cleared again, the environment key is back.
  InvokeSession third;
  third.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-stored"}});
  const int cleared = third.request("clear_ai_provider_api_key", {{"provider", "deepseek"}});
  // Setting the key gives 2 and clearing it gives 3, although the effective key is the
  // environment's before and after.
  third.request("run_ai_text", {{"prompt", "ask three"}, {"expectedConfigurationRevision", 3}});
  ASSERT_EQ(third.run(env).status, 0);
  EXPECT_EQ(third.ok(cleared)["configuredSource"], "environment_fallback");
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].header("Authorization"), "Bearer sk-from-environment");
}

// The test seams accept a narrow set of values, and a bad one ends the program before any command
// is served instead of being ignored. Ignoring it could send test traffic to a real provider or
// use the real key-chain.
TEST(GatewayThroughInvoke, ASeamValueThatIsNotAllowedStopsStartUpWithOneLineNamingIt) {
  struct Case {
    EnvChanges env;
    std::string line;
  };
  const std::string stream_timeout_refused = "TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS must be 1 to 30000 milliseconds\n";
  const std::string base_refused =
      "TARVEND_TEST_PROVIDER_BASE_URL must be http://127.0.0.1:PORT, http://localhost:PORT or http://[::1]:PORT\n";
  // The time-out rows sit just outside the range of 1 to 30000, at 0 and 30001, plus one value
  // with a unit that is not a plain number. The address rows include a private network address:
  // only loopback is accepted, not merely anything local.
  const std::vector<Case> cases = {
      {{{"TARVEND_TEST_PROVIDER_BASE_URL", "https://api.deepseek.com"}}, base_refused},
      {{{"TARVEND_TEST_PROVIDER_BASE_URL", "http://192.168.1.10:8080"}}, base_refused},
      {{{"TARVEND_TEST_PROVIDER_BASE_URL", ""}}, base_refused},
      {{{"TARVEND_TEST_CREDENTIAL_STORE", "file"}}, "TARVEND_TEST_CREDENTIAL_STORE must be memory\n"},
      {{{"TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", "0"}}, stream_timeout_refused},
      {{{"TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", "30001"}}, stream_timeout_refused},
      {{{"TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", "5s"}}, stream_timeout_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    InvokeSession s;
    // The command has nothing to do with AI, so its missing answer shows that start-up itself was
    // stopped and not just the gateway.
    s.request("app_health", json::object());
    const auto run = s.run(c.env);
    EXPECT_NE(run.status, 0);
    // Compared whole, so the one line must be everything the program writes to its error stream.
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
}

TEST(GatewayThroughInvoke, AClosedPortIsANetworkError) {
  InvokeSession s;
  s.request("set_ai_provider_api_key", {{"provider", "qwen"}, {"apiKey", "sk-qwen"}});
  s.request("save_ai_provider_active_tuple", {{"provider", "qwen"}, {"model", "qwen3.7-plus"}});
  // Revision 3 again: the key and then the choice were set. The refusal therefore comes from the
  // connection and not from the revision check.
  const int call = s.request("run_ai_text", {{"prompt", "hello"}, {"expectedConfigurationRevision", 3}});
  ASSERT_EQ(s.run(memory_seams("http://127.0.0.1:" + std::to_string(unused_loopback_port()))).status, 0);
  EXPECT_EQ(s.ai_error(call), record_json("network_error", "无法连接 Qwen (Singapore)，请检查网络后重试。", true));
}

// The server accepts the request and never answers, so this test really takes thirty seconds. The
// status request is sent after the call and must still be answered first.
TEST(GatewayThroughInvoke, AProviderThatStallsTimesOutAfterThirtySecondsWhileOtherCommandsAreAnswered) {
  FakeChatServer server;
  server.route("stall", FakeReply().stall());
  InvokeSession s;
  s.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-deepseek"}});
  const int call = s.request("run_ai_text", {{"prompt", "stall"}, {"expectedConfigurationRevision", 2}});
  const int status = s.request("get_ai_provider_configuration_status", {{"provider", nullptr}});
  // The clock covers the whole run, start-up and shutdown included, so only a lower bound can be
  // checked; an upper one would depend on the speed of the machine.
  const auto started = std::chrono::steady_clock::now();
  const auto run = s.run(memory_seams(server.base_url()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(s.ai_error(call), record_json("timeout", "AI 请求超时，请稍后重试。", true));
  EXPECT_EQ(s.ok(status)["configurationRevision"], 2);
  // The status was answered while the call was still waiting for the provider.
  EXPECT_LT(s.position(status), s.position(call));
  EXPECT_GE(elapsed, 30s) << "the total time-out covers the whole exchange";
  // The program must close its side of the timed-out connection, not leave it to the provider.
  EXPECT_TRUE(server.wait_client_closed(0, 5s));
}

namespace {

// Two plain calls "hello", sent side by side once the key is set, to the fake provider,
// which answers each it gets "Hi."; their ids.
std::pair<int, int> two_plain_calls(InvokeSession& s, FakeChatServer& server) {
  server.route("hello", FakeReply::json(200, chat_answer_body("Hi.")));
  s.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-deepseek"}});
  // Both calls expect revision 2, since the first does not change the configuration. The ids are
  // returned in sending order, which says nothing about which finishes first.
  const int first = s.request("run_ai_text", {{"prompt", "hello"}, {"expectedConfigurationRevision", 2}});
  return {first, s.request("run_ai_text", {{"prompt", "hello"}, {"expectedConfigurationRevision", 2}})};
}

// The session's run against the fake provider, with `faults` armed in the program.
ProgramRun run_with_faults(InvokeSession& s, const FakeChatServer& server, const std::string& faults) {
  EnvChanges env = memory_seams(server.base_url());
  // An entry is a fault point's name followed by "=fail", optionally with a colon and a text that
  // the fault point uses, as the library test below does.
  env.emplace_back("TARVEND_FAULT_POINTS", faults);
  return s.run(env);
}

}  // namespace

// When the HTTP client's handles cannot be made (no memory or descriptor left), the
// call fails with its record and the program goes on: the next call is served.
TEST(GatewayThroughInvoke, AClientThatCannotBeMadeFailsTheCallAndTheNextOneIsServed) {
  FakeChatServer server;
  InvokeSession s;
  const auto [first, second] = two_plain_calls(s, server);
  // This fault spoils one client only, which is why exactly one of the two calls can still be
  // served.
  const auto run = run_with_faults(s, server, "platform.http.client=fail");
  ASSERT_EQ(run.status, 0) << run.err;
  // The two run side by side: either may be the one whose client was not made.
  const int failed = s.answer(first).contains("err") ? first : second;
  const int served = failed == first ? second : first;
  EXPECT_EQ(s.ai_error(failed), record_json("unknown_error", "AI 请求初始化失败。", false));
  EXPECT_EQ(s.ok(served)["text"], "Hi.");
  // One request for two calls: the call without a client never reached the provider.
  EXPECT_EQ(server.requests().size(), 1U);
}

// Where libcurl cannot be loaded, every call fails with the set-up record, which names
// the library and the loader's text after its own words; nothing goes to the provider,
// and the program goes on serving its other commands.
TEST(GatewayThroughInvoke, ALibraryThatCannotBeLoadedIsNamedWithTheLoadersText) {
  const std::string library = "libtarvend-absent-http.so.0";
  // The test loads the same absent name itself to learn the loader's wording, which differs
  // between systems. dlerror has to be read straight after the failed dlopen, and its text is
  // copied because a later loader call may overwrite it.
  ASSERT_EQ(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
  const std::string loader_text = ::dlerror();
  FakeChatServer server;
  InvokeSession s;
  const auto [plain, again] = two_plain_calls(s, server);
  const int health = s.request("app_health", json::object());
  // The text after the colon is the library name the program tries to load in place of its usual
  // one.
  const auto run = run_with_faults(s, server, std::string(platform::http::kFaultLibraryName) + "=fail:" + library);
  ASSERT_EQ(run.status, 0) << run.err;
  const json record =
      record_json("unknown_error", "AI 请求初始化失败。（" + library + " cannot be loaded: " + loader_text + "）", false);
  // Both calls are checked because the failure must last: the second must get the same full
  // record, loader text included, not a shorter one or a success.
  EXPECT_EQ(s.ai_error(plain), record);
  EXPECT_EQ(s.ai_error(again), record);
  EXPECT_EQ(s.ok(health), "Tarvend is running");
  EXPECT_TRUE(server.requests().empty());
}

// Far more plain calls than may wait at once, to a provider that holds each for a
// while, under the usual desktop limit of 1,024 open files (which the program cannot
// raise here): those over the bound are refused at once with a retryable record and
// never sent, the others are answered, and the database and file commands sent among
// them succeed. Without the bound the calls' descriptors used up the limit.
TEST(GatewayThroughInvoke, CallsBeyondTheWaitingBoundAreRefusedAndTheRestOfTheProgramIsUnharmed) {
  // Without prlimit the descriptor limit cannot be set from outside, and the test would prove
  // nothing about it.
  if (!program_on_path("prlimit")) TARVEND_SKIP_UNLESS_EVERY_ROAD("needs prlimit (util-linux)");
  // Must stay well above app::kMaxWaitingTasks. If that bound is ever raised to this number or
  // more, no call is refused and the check on `refused` fails.
  constexpr int kCalls = 400;
  FakeChatServer server;
  const std::string body = chat_answer_body("Held answer.");
  // The two-second pause keeps the accepted calls waiting while the rest arrive, so that the bound
  // is really reached.
  server.route("held question", FakeReply()
                                    .pause(2000ms)
                                    .head(200, {{"Content-Type", "application/json"},
                                                {"Content-Length", std::to_string(body.size())}})
                                    .write(body));
  TempDir files;
  const auto note = files.path() / "meanwhile.md";
  InvokeSession s;
  s.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-deepseek"}});
  std::vector<int> calls;
  int saved = 0;
  int read = 0;
  int written = 0;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(s.request("run_ai_text", {{"prompt", "held question"}, {"expectedConfigurationRevision", 2}}));
    // The other commands go in halfway, after 201 calls have been sent, so they compete with calls
    // that are still held. The read comes after the save and must see its record.
    if (i == kCalls / 2) {
      saved = s.request("db_save_record",
                        {{"tableName", "literatures"},
                         {"record",
                          {{"id", "saved-among-held-calls"}, {"title", "T"}, {"reading_status", "unread"},
                           {"created_at", "t0"}, {"updated_at", "t0"}}}});
      read = s.request("db_get_record", {{"tableName", "literatures"}, {"id", "saved-among-held-calls"}});
      written = s.request("save_markdown_file",
                          {{"filePath", note.string()}, {"content", "# Meanwhile\n"}, {"overwriteConfirmed", false}});
    }
  }
  const int health = s.request("app_health", json::object());
  // Both the soft and the hard limit are set to 1024; with only the soft one lowered the program
  // could raise it again.
  const auto run = s.run(memory_seams(server.base_url()), {"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_EQ(run.status, 0) << run.err;
  // "runtime error" is the phrase the undefined-behaviour sanitizer prints, and its reports need
  // not change the exit status, so the error stream is searched for it.
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;

  // The text comes from the runtime that refuses the task, so rewording it there does not break
  // this test; the code and the retry flag are fixed here.
  const json refusal = record_json("capacity_exhausted", app::waiting_refusal_text(app::WaitingRefusal::Full), true);
  std::size_t answered = 0;
  std::size_t refused = 0;
  for (const int call : calls) {
    if (s.answer(call).contains("ok")) {
      EXPECT_EQ(s.ok(call)["text"], "Held answer.");
      ++answered;
    } else {
      EXPECT_EQ(s.ai_error(call), refusal);
      ++refused;
    }
  }
  // At least as many calls as the bound are served, and possibly more, because a place freed by a
  // finished call may be taken by a later one. The exact number depends on timing.
  EXPECT_GE(answered, app::kMaxWaitingTasks);
  EXPECT_GT(refused, 0U);
  // Equal counts mean that every answered call was sent exactly once and that no refused one was
  // sent at all.
  EXPECT_EQ(server.requests().size(), answered);
  EXPECT_TRUE(s.ok(saved).is_null());
  EXPECT_EQ(s.ok(read)["title"], "T");
  EXPECT_EQ(s.ok(written)["overwritten"], false);
  EXPECT_EQ(file_contents(note), "# Meanwhile\n");
  EXPECT_EQ(s.ok(health), "Tarvend is running");
}

// The real credential store is used here, in two surroundings where it cannot work. Each operation
// has to fail with its own record, and neither the key being saved nor the environment key may be
// used or written anywhere as a substitute.
TEST(GatewayThroughInvoke, WithoutASecretServiceEveryStoreOperationFailsAndTheKeyGoesNowhere) {
  if (!program_on_path("dbus-run-session")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("needs dbus-run-session (scripts/install-deps.sh installs it)");
  }
  FakeChatServer server;
  const std::string key = "sk-never-stored-0123456789";
  TempDir scratch;
  const auto config = scratch.path() / "session-without-services.conf";
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the bus reads it. The configuration names no service directories, so the bus has
  // nothing to start when the Secret Service is asked for.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" << scratch.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
  struct Variant {
    const char* name;
    std::vector<std::string> wrapper;
    EnvChanges env;
  };
  // The first variant points at a socket that is never created, so connecting fails; in the second
  // the connection works and the service is what is absent. The "--" separates the wrapper's own
  // options from the program it starts.
  const std::vector<Variant> variants = {
      {"no session bus", {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch.path() / "no-bus").string()}}},
      {"a private bus without a Secret Service", {"dbus-run-session", "--config-file=" + config.string(), "--"}, {}},
  };
  // Shared by the status and the call: when the stored choice cannot be read, the gateway reports
  // that instead of assuming the default provider. Reading may be tried again, whereas the failed
  // writes below are not marked retryable.
  const json unreadable = record_json("secure_store_unavailable",
                                 "The active AI provider selection could not be read from the operating system store.", true);
  const json choice_not_saved = record_json(
      "settings_persistence_failed", "The active AI provider/model selection could not be saved and read back safely.", false);
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    InvokeSession s;
    const int status = s.request("get_ai_provider_configuration_status", {{"provider", nullptr}});
    const int set_key = s.request("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", key}});
    const int clear_key = s.request("clear_ai_provider_api_key", {{"provider", "deepseek"}});
    const int save = s.request("save_ai_provider_active_tuple", {{"provider", "kimi"}, {"model", "kimi-k2.6"}});
    const int clear_choice = s.request("clear_ai_provider_active_tuple", json::object());
    const int call = s.request("run_ai_text", {{"prompt", "hello"}, {"expectedConfigurationRevision", 1}});
    // Entries without a value take the variable out of the environment, so the in-memory store is
    // off and no display is available. The DeepSeek key is set as bait: falling back to it would
    // show up as a request on the server.
    EnvChanges env = {{"TARVEND_TEST_CREDENTIAL_STORE", std::nullopt},
                      {"TARVEND_TEST_PROVIDER_BASE_URL", server.base_url()},
                      {"DEEPSEEK_API_KEY", "sk-environment-key"},
                      {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}};
    // The variant's own entries are added after the common ones, before the run receives the whole
    // list.
    env.insert(env.end(), v.env.begin(), v.env.end());
    const auto run = s.run(env, v.wrapper);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(s.ai_error(status), unreadable);
    EXPECT_EQ(s.ai_error(set_key),
              record_json("settings_persistence_failed", "The API key could not be saved to the operating system credential store.", false));
    EXPECT_EQ(s.ai_error(clear_key),
              record_json("settings_persistence_failed", "The application API key override could not be cleared.", false));
    EXPECT_EQ(s.ai_error(save), choice_not_saved);
    EXPECT_EQ(s.ai_error(clear_choice), choice_not_saved);
    EXPECT_EQ(s.ai_error(call), unreadable);
    EXPECT_TRUE(server.requests().empty()) << "nothing falls back to the environment key";
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_EQ(run.err.find(key), std::string::npos);
    EXPECT_FALSE(found_in_files(s.data_home(), key));
  }
}

}  // namespace tarvend::test::ai_gateway
