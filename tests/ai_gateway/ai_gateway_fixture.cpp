/*
 * Gives the gateway tests their scripted inputs and ways to inspect what comes out. An
 * InvokeSession queues numbered requests, sends them all to the program in one run and keeps the
 * answers by id, so requests are queued before run and answers read after it. RecordingEventSink
 * collects events from any thread, with its list and its count of attempts under one mutex. The
 * remaining helpers build the bodies and streams that a fake provider sends, the expected first
 * status, and a search through files on disk.
 */
#include "ai_gateway_fixture.hpp"

#include <fstream>
#include <iterator>

#include "invoke_driver.hpp"

namespace tarvend::test::ai_gateway {

// Counts each call, whatever it returns, so a test can tell how often the environment was
// consulted. The value is filled in only for Kind::Value; for other kinds it stays as constructed.
gw::EnvironmentSecret ScriptedEnvironment::read() {
  ++reads;
  gw::EnvironmentSecret out;
  out.kind = kind;
  if (kind == gw::EnvironmentSecret::Kind::Value) out.value = secret::SecretBytes(value);
  return out;
}

std::string key_account(std::string_view provider) {
  const gw::ProviderPreset* preset = gw::provider_preset(provider);
  EXPECT_NE(preset, nullptr) << provider;
  // EXPECT_NE records a failure but does not leave the function, so the pointer is tested again
  // before it is used.
  return preset != nullptr ? preset->credential_account : std::string();
}

ConfigurationUnderTest::ConfigurationUnderTest() {
  gw::ProviderConfigurationDeps deps;
  // The lambda keeps a pointer to this object and uses its stores at each call, so the object must
  // stay in place for as long as the service can open a store.
  deps.open_store = [this](const std::string& account) { return stores.open(account); };
  deps.environment = environment;
  service = std::make_unique<gw::ProviderConfigurationService>(std::move(deps));
}

secret::SecretBytes key_bytes(std::string_view key) { return secret::SecretBytes(key); }

int InvokeSession::request(const std::string& command, const json& args) {
  // Ids start at 1 and follow the order of the queue, so request id sits at requests_[id - 1]. The
  // failure messages in ok and ai_error index by that rule, so entries must not be removed or
  // reordered.
  const int id = static_cast<int>(requests_.size()) + 1;
  requests_.push_back({{"id", id}, {"cmd", command}, {"args", args}});
  return id;
}

std::filesystem::path InvokeSession::data_home() {
  // The static is made on the first call and shared by all sessions in the process, so what one
  // run leaves on disk is there for the next.
  static const TempDir shared;
  return shared.path();
}

ProgramRun InvokeSession::run(const EnvChanges& env, const std::vector<std::string>& wrapper) {
  InvokeDriver driver(data_home(), env, wrapper);
  // All lines are written and the input finished before any answer is looked at, so a request
  // cannot depend on an earlier answer of the same run. A request without an answer gets no entry,
  // which ok and ai_error then report. The queue is not cleared, so another run sends these lines
  // again.
  for (const auto& line : requests_) driver.send_line(line.dump());
  driver.finish();
  for (int id = 1; id <= static_cast<int>(requests_.size()); ++id) {
    if (const json answer = driver.answer(id); !answer.is_null()) {
      answers_[id] = answer;
      positions_[id] = driver.position(id);
    }
  }
  return driver.result();
}

// Unlike ok and ai_error, this does not fail the test when there is no answer but returns null, so
// a test can check that a request went unanswered.
json InvokeSession::answer(int id) const {
  const auto it = answers_.find(id);
  return it == answers_.end() ? json() : it->second;
}

json InvokeSession::ok(int id) const {
  const auto it = answers_.find(id);
  if (it == answers_.end()) {
    ADD_FAILURE() << "no answer to request " << id;
    return json();
  }
  EXPECT_TRUE(it->second.contains("ok")) << requests_[id - 1].dump() << " -> " << it->second.dump();
  return it->second.value("ok", json());
}

json InvokeSession::ai_error(int id) const {
  const auto it = answers_.find(id);
  if (it == answers_.end()) {
    ADD_FAILURE() << "no answer to request " << id;
    return json();
  }
  EXPECT_TRUE(it->second.contains("err") && it->second["err"].is_string())
      << requests_[id - 1].dump() << " -> " << it->second.dump();
  // The expectation above does not stop the function, so the shape is checked again before the
  // text is taken out. The error is JSON inside a JSON string, hence the second parse, which is
  // told not to throw and gives a discarded value on bad text.
  if (!it->second.contains("err") || !it->second["err"].is_string()) return json();
  const std::string text = it->second["err"].get<std::string>();
  const json record = json::parse(text, nullptr, false);
  EXPECT_FALSE(record.is_discarded()) << text;
  // The record's own text is compact with its keys in byte order.
  EXPECT_EQ(record.dump(), text);
  return record;
}

std::size_t InvokeSession::position(int id) const {
  const auto it = positions_.find(id);
  return it == positions_.end() ? std::string::npos : it->second;
}

EnvChanges memory_seams(const std::string& base_url) {
  return {{"TARVEND_TEST_CREDENTIAL_STORE", "memory"},
          {"TARVEND_TEST_PROVIDER_BASE_URL", base_url},
          {"DEEPSEEK_API_KEY", std::nullopt}};
}

json fresh_status() {
  // The raw string needs the json delimiter because the text contains )" itself, after "Qwen
  // (Singapore)"; a plain raw string would end there. One provider can appear with several models,
  // so an entry is identified by provider and model together.
  return json::parse(R"json({
    "provider":"deepseek","model":"deepseek-v4-flash","activeProvider":"deepseek","activeModel":"deepseek-v4-flash",
    "hasExplicitActiveTuple":false,
    "availablePresets":[
      {"provider":"deepseek","displayName":"DeepSeek","model":"deepseek-v4-flash"},
      {"provider":"openai","displayName":"OpenAI","model":"gpt-5.4-mini"},
      {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"glm-5.1"},
      {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"minimax-m3"},
      {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"mimo-v2.5-pro"},
      {"provider":"tencent_tokenhub","displayName":"Tencent TokenHub","model":"deepseek-v4-flash"},
      {"provider":"kimi","displayName":"Kimi","model":"kimi-k2.6"},
      {"provider":"qwen","displayName":"Qwen (Singapore)","model":"qwen3.7-plus"},
      {"provider":"gemini","displayName":"Gemini","model":"gemini-3.8-flash"}],
    "configurationRevision":1,"eligibility":"blocked","effectiveConfigured":false,"configuredSource":"none",
    "appOverrideConfigured":false,"localConfigurationState":"valid","validationState":"unverified"})json");
}

// The content is pasted in without escaping, so it must already be valid inside a JSON string: a
// quote or line break has to come escaped.
std::string chat_answer_body(std::string_view content) {
  return R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(content) + R"("}}]})";
}

bool found_in_files(const std::filesystem::path& dir, std::string_view needle) {
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened gives the end iterator
  // instead of an exception, so the answer is then false.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string bytes = file_contents(it->path());
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool RecordingEventSink::send(const ::tarvend::json::OrderedJson& event) {
  std::lock_guard lock(mutex_);
  // The count goes up even for a refused event, and the value before the increment is compared.
  // With refuse_from at 2, the first two sends (0 and 1) are kept and the third is refused. A
  // refused event is not recorded and wakes no waiter.
  if (attempts_++ >= refuse_from.load()) return false;
  events_.push_back(::tarvend::json::dump(event));
  changed_.notify_all();
  return true;
}

std::vector<std::string> RecordingEventSink::texts() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<json> RecordingEventSink::parsed() {
  std::vector<json> out;
  // Works on the copy that texts() makes under the lock, so parsing does not hold up senders.
  for (const auto& text : texts()) out.push_back(json::parse(text));
  return out;
}

std::size_t RecordingEventSink::attempts() {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool RecordingEventSink::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is checked before waiting and after each wake-up, so events that arrived earlier
  // count and a spurious wake-up does no harm. False means that the time ran out with fewer than
  // count recorded events.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

// The blank line is what ends an event in this format; without it a reader would go on collecting
// lines into the same event.
std::string sse_event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::string sse_chunk(std::string_view content, std::optional<std::string_view> finish_reason) {
  json choice = {{"index", 0}, {"delta", {{"content", content}}}};
  // Without a reason the key is left out altogether, not set to null.
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  return sse_event(json({{"model", "m"}, {"choices", json::array({choice})}}).dump());
}

FakeReply streamed_reply(const std::vector<std::string>& events) {
  FakeReply reply;
  reply.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  for (const auto& event : events) reply.chunk(event);
  // Each event travels as its own chunk, and this closing chunk marks the end of the body. Without
  // it a client would take the reply as cut short or keep waiting.
  reply.last_chunk();
  return reply;
}

}  // namespace tarvend::test::ai_gateway
