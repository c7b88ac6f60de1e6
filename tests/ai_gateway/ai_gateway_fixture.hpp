#pragma once
// Shared pieces of the gateway tests: a provider configuration over scripted
// key-chain slots and a scripted environment, and runs of tarvend-invoke with the
// test seams against the fake chat-completions server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_gateway/configuration.hpp"
#include "ai_gateway/stream_coordinator.hpp"
#include "fake_chat_server.hpp"
#include "child_process.hpp"
#include "scripted_credential_store.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_gateway {

using nlohmann::json;
namespace gw = ::tarvend::ai_gateway;

// DEEPSEEK_API_KEY as the test sets it.
class ScriptedEnvironment final : public gw::EnvironmentSecretReader {
 public:
  gw::EnvironmentSecret read() override;
  gw::EnvironmentSecret::Kind kind = gw::EnvironmentSecret::Kind::Absent;
  std::string value;
  int reads = 0;
};

// "Tarvend/local.morvik.desktop/ai/SLUG/api-key" of the provider's slot.
std::string key_account(std::string_view provider);

// A service over scripted slots, with the slots and the environment at hand.
struct ConfigurationUnderTest {
  ConfigurationUnderTest();
  ScriptedCredentialStore& key_slot(std::string_view provider) { return stores.slot(key_account(provider)); }
  ScriptedCredentialStore& tuple_slot() { return stores.slot(std::string(gw::kActiveTupleAccount)); }

  ScriptedCredentialStores stores;
  std::shared_ptr<ScriptedEnvironment> environment = std::make_shared<ScriptedEnvironment>();
  std::unique_ptr<gw::ProviderConfigurationService> service;
};

// The key as SecretBytes, as the command adapter hands it over.
secret::SecretBytes key_bytes(std::string_view key);

// Requests for one run of tarvend-invoke and its answers by id.
class InvokeSession {
 public:
  // Queues a request; returns its id.
  int request(const std::string& command, const json& args);
  // Runs the program over the queued requests with the given environment changes,
  // behind `wrapper` (a program that runs the command it is given) when one is named.
  ProgramRun run(const EnvChanges& env, const std::vector<std::string>& wrapper = {});

  // The whole answer line of a request.
  json answer(int id) const;
  json ok(int id) const;
  // The rejection text parsed as the AI error record it must be.
  json ai_error(int id) const;
  // The position of an answer among the output lines.
  std::size_t position(int id) const;
  // XDG_DATA_HOME of the run, shared by every session of this test binary: the
  // database is built once (the key-chain slots are in memory and empty at every
  // start all the same). The streams of the child are kept apart from it.
  static std::filesystem::path data_home();

 private:
  std::vector<json> requests_;
  std::map<int, json> answers_;
  std::map<int, std::size_t> positions_;
};

// The memory store and the fake server's base in front of every preset.
EnvChanges memory_seams(const std::string& base_url);

// The status record of a fresh system: DeepSeek, no key, revision 1.
json fresh_status();

// A plain chat-completions answer whose first choice says `content`.
std::string chat_answer_body(std::string_view content);

// Whether `needle` occurs in any file below `dir`.
bool found_in_files(const std::filesystem::path& dir, std::string_view needle);

// A stream's event sink that keeps every event as its compact text; it refuses every
// event from the `refuse_from`-th attempt on (counted from 0).
class RecordingEventSink final : public gw::StreamEventSink {
 public:
  bool send(const ::tarvend::json::OrderedJson& event) override;
  std::vector<std::string> texts();
  std::vector<json> parsed();
  std::size_t attempts();
  // Waits until `count` events were taken (false after `timeout`).
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);

  std::atomic<std::size_t> refuse_from{SIZE_MAX};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::size_t attempts_ = 0;
};

// A server-sent event carrying `data`: "data: DATA" and a blank line.
std::string sse_event(std::string_view data);
// A chunk whose first choice carries `content` (and a finish reason when given).
std::string sse_chunk(std::string_view content, std::optional<std::string_view> finish_reason = std::nullopt);
// A streamed 200 answer sent chunked, one network piece per event.
FakeReply streamed_reply(const std::vector<std::string>& events);

}  // namespace tarvend::test::ai_gateway
