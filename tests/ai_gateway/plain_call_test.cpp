// The plain call in process, against the fake server with short time-outs: the
// bounds on what is read, broken and slow responses, and what happens before
// anything is sent.
#include <nlohmann/json.hpp>

#include "ai_gateway/plain_call.hpp"
#include "ai_gateway_fixture.hpp"
#include "fake_chat_server.hpp"

using namespace std::chrono_literals;

namespace tarvend::test::ai_gateway {
namespace {

// Short enough that a stalled reply ends a test quickly, yet well above the 50ms pause one error
// case makes before it cuts the connection.
const platform::http::Timeouts kShortTimeouts{500ms, 1500ms};

// A configuration whose every endpoint is the fake server, with Kimi active and keyed.
struct PlainCallUnderTest {
  // The save at the end leaves the configuration at revision 2, which is why run() passes 2 by
  // default. Tests that change the configuration once more through the service have to pass 3.
  PlainCallUnderTest() {
    gw::ProviderConfigurationDeps deps;
    // The callback keeps a pointer to this fixture, so the fixture must stay where it was built
    // for as long as the service lives.
    deps.open_store = [this](const std::string& account) { return stores.open(account); };
    deps.environment = environment;
    deps.endpoint_base = server.base_url();
    service = std::make_unique<gw::ProviderConfigurationService>(std::move(deps));
    // The key goes straight into the store slot instead of through the service, so the save below
    // is the one configuration change made here.
    stores.slot(key_account("kimi")).seed("sk-kimi");
    EXPECT_TRUE(service->save_active_tuple("kimi", "kimi-k2.6"));
  }

  // The revision stands for what the caller saw when it prepared the call. A number that differs
  // from the service's current one is refused before anything is sent.
  gw::AIResult<gw::AITextResponse> run(std::string_view prompt = "hello", std::uint64_t revision = 2) {
    return gw::run_ai_text(*service, prompt, revision, kShortTimeouts);
  }

  FakeChatServer server;
  ScriptedCredentialStores stores;
  std::shared_ptr<ScriptedEnvironment> environment = std::make_shared<ScriptedEnvironment>();
  // Declared last so that it is destroyed first, while the stores, environment and server its
  // dependencies refer to still exist.
  std::unique_ptr<gw::ProviderConfigurationService> service;
};

// An answer body of exactly `size` bytes.
std::string answer_body_of_size(std::size_t size) {
  // Measures the JSON around an empty answer, then fills the rest with 'a', which needs no escape
  // and so adds exactly one byte per character. The size must be at least that of the frame, or
  // the unsigned subtraction wraps round.
  const std::size_t frame = chat_answer_body("").size();
  return chat_answer_body(std::string(size - frame, 'a'));
}

// The last field is empty although the oversized replies below come with status 200; the provider
// errors further down do carry their 503.
gw::SafeAIError oversize() { return {"invalid_response", "Kimi 响应超过允许大小。", false, std::nullopt}; }

}  // namespace

TEST(PlainCall, SendsTheTrimmedPromptWithTheKeyAndAnswersTheFirstChoice) {
  PlainCallUnderTest t;
  // The reply gives a total token count and no finish reason, so the answer must show null for
  // truncated and for the two token counts that were not reported.
  t.server.enqueue(FakeReply::json(200, R"({"choices":[{"message":{"content":"hi there"}}],"usage":{"total_tokens":5}})"));
  const auto answer = t.run("  what now?\n");
  ASSERT_TRUE(answer) << gw::to_text(answer.error());
  EXPECT_EQ(tarvend::json::dump(gw::to_json(*answer)),
            R"({"text":"hi there","provider":"kimi","model":"kimi-k2.6","truncated":null,"usage":{"inputTokens":null,"outputTokens":null,"totalTokens":5}})");
  const auto requests = t.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The fake server's base replaces the host alone; the path is still the one from the Kimi
  // preset.
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-kimi");
  // Compared as text, so key order counts as well as content, and the prompt must have lost its
  // outer spaces and newline.
  EXPECT_EQ(requests[0].body,
            R"({"model":"kimi-k2.6","messages":[{"role":"user","content":"what now?"}],"stream":false,"thinking":{"type":"disabled"}})");
}

TEST(PlainCall, NothingIsSentWhenThePromptTheRevisionOrTheKeyIsNotRight) {
  {
    PlainCallUnderTest t;
    auto& slot = t.stores.slot(key_account("kimi"));
    // Taken after the setup, since saving the tuple may itself have read the slot.
    const int reads_before = slot.reads;
    EXPECT_EQ(t.run(" \n").error().code, "invalid_prompt");
    EXPECT_EQ(slot.reads, reads_before) << "the prompt is checked before the configuration";
  }
  {
    PlainCallUnderTest t;
    // Revision 1 is out of date because the fixture's save already moved the configuration to 2.
    EXPECT_EQ(t.run("hello", 1).error(),
              (gw::SafeAIError{"configuration_changed",
                               "AI provider configuration changed before network start. Retry the invocation.", true,
                               std::nullopt}));
  }
  {
    PlainCallUnderTest t;
    // Clearing the key also raises the revision, from 2 to 3. Passing 3 gets the call past the
    // revision check and on to the key lookup.
    ASSERT_TRUE(t.service->clear_api_key("kimi"));
    EXPECT_EQ(t.run("hello", 3).error().code, "missing_api_key");
  }
  {
    PlainCallUnderTest t;
    // Set after the fixture is built, so the failure hits the call and not the setup. A store that
    // cannot be read is reported differently from one that holds no key.
    t.stores.slot(key_account("kimi")).fail_reads = true;
    EXPECT_EQ(t.run().error().code, "secure_store_unavailable");
  }
  // None of these reached the server.
  PlainCallUnderTest t;
  EXPECT_EQ(t.run("", 2).error().code, "invalid_prompt");
  EXPECT_TRUE(t.server.requests().empty());
}

TEST(PlainCall, DeepSeekWithoutAStoredKeyCallsWithTheEnvironmentKey) {
  PlainCallUnderTest t;
  // With no active tuple the call falls back to DeepSeek, as the request path below shows. This is
  // the second change, hence revision 3.
  ASSERT_TRUE(t.service->clear_active_tuple());
  t.environment->kind = gw::EnvironmentSecret::Kind::Value;
  // The spaces must be gone from the Authorization header.
  t.environment->value = " sk-from-env ";
  t.server.enqueue(FakeReply::json(200, chat_answer_body("ok")));
  ASSERT_TRUE(t.run("hello", 3));
  ASSERT_EQ(t.server.requests().size(), 1u);
  EXPECT_EQ(t.server.requests()[0].target, "/chat/completions");
  EXPECT_EQ(t.server.requests()[0].header("Authorization"), "Bearer sk-from-env");
}

// The limit is inclusive: 1,000,000 bytes pass and one more is refused.
TEST(PlainCall, TheSuccessfulBodyIsBoundedToAMillionBytesDeclaredOrReceived) {
  struct Case {
    const char* name;
    FakeReply reply;
    bool oversize;
  };
  const std::string exact = answer_body_of_size(1'000'000);
  const std::string over = answer_body_of_size(1'000'001);
  // The chunked case sends 600,000 and then 400,001 bytes. Neither chunk is over the limit alone,
  // so the running total has to be checked as the body arrives.
  const std::vector<Case> cases = {
      // Declared too large: refused without waiting for a body that never comes.
      {"declared 1,000,001", FakeReply().head(200, {{"Content-Length", "1000001"}}).stall(), true},
      {"exactly 1,000,000", FakeReply::json(200, exact), false},
      {"1,000,001 without a declared length",
       FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).chunk(over.substr(0, 600'000)).chunk(over.substr(600'000)).last_chunk(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCallUnderTest t;
    t.server.enqueue(c.reply);
    const auto answer = t.run();
    if (c.oversize) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), oversize());
    } else {
      ASSERT_TRUE(answer) << gw::to_text(answer.error());
      // A body within the byte limit can still hold too long an answer: nearly a million
      // characters are cut to 12,000 and flagged as truncated.
      EXPECT_EQ(answer->truncated, true);
      EXPECT_EQ(answer->text, std::string(12000, 'a'));
    }
  }
}

TEST(PlainCall, AnErrorBodyGivesItsDetailFromItsFirst16384BytesOnly) {
  const std::string error_object = R"({"error":{"code":"overloaded","param":"model"}})";
  const std::string detail = "Kimi 服务暂时不可用，请稍后重试。（Provider code=overloaded, param=model）";
  const std::string no_detail = "Kimi 服务暂时不可用，请稍后重试。";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string message;
  };
  // In the first case the 47-byte object is followed by spaces, so the first 16384 bytes still
  // parse. In the second the bound falls inside the "pad" string, which leaves invalid JSON and no
  // detail. The last two promise 5000 bytes and never deliver them; what did arrive is parsed all
  // the same.
  const std::vector<Case> cases = {
      {"valid JSON within the first 16384 bytes", FakeReply::json(503, error_object + std::string(20000 - error_object.size(), ' ')),
       detail},
      {"cut by the bound into invalid JSON",
       FakeReply::json(503, R"({"error":{"code":"overloaded","param":"model"},"pad":")" + std::string(20000, 'p') + "\"}"),
       no_detail},
      {"connection cut after the error object",
       FakeReply().head(503, {{"Content-Length", "5000"}}).write(error_object).pause(50ms).cut(), detail},
      {"stalled after the error object", FakeReply().head(503, {{"Content-Length", "5000"}}).write(error_object).stall(),
       detail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCallUnderTest t;
    t.server.enqueue(c.reply);
    // Once the 503 head is in, a later cut or stall does not turn the result into a transport
    // error.
    EXPECT_EQ(t.run().error(), (gw::SafeAIError{"provider_error", c.message, true, 503}));
  }
}

TEST(PlainCall, ABrokenOrSlowExchangeIsATransportRecord) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string code;
  };
  // A partial body under status 200 is not used, unlike the partial error bodies above: a stall
  // gives "timeout" and a closed connection gives "network_error".
  const std::vector<Case> cases = {
      {"no head before the time-out", FakeReply().stall(), "timeout"},
      {"body stalls", FakeReply().head(200, {{"Content-Length", "500"}}).write("{\"choices\":").stall(), "timeout"},
      {"body cut", FakeReply().head(200, {{"Content-Length", "500"}}).write("{\"choices\":").cut(), "network_error"},
      {"connection cut at once", FakeReply().cut(), "network_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCallUnderTest t;
    t.server.enqueue(c.reply);
    const auto answer = t.run();
    ASSERT_FALSE(answer);
    // Neither record carries a status, even where a 200 head had arrived before the failure.
    EXPECT_EQ(answer.error(), c.code == "timeout"
                                  ? (gw::SafeAIError{"timeout", "AI 请求超时，请稍后重试。", true, std::nullopt})
                                  : (gw::SafeAIError{"network_error", "无法连接 Kimi，请检查网络后重试。", true, std::nullopt}));
  }
}

}  // namespace tarvend::test::ai_gateway
