// How much later a stream's first delta comes while other streams wait on a provider
// that never answers: tarvend-invoke driven as the page drives it, with 0, 10 and 50
// streams stalled at the fake provider before the measured stream is sent. Reported:
// the time from sending the measured stream's request to reading its first delta, and
// each stalled case against the one with none stalled; the goal is flat (a ratio
// near 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "envelope_fixture.hpp"
#include "fake_chat_server.hpp"
#include "invoke_driver.hpp"

namespace tarvend::bench {
namespace {

using nlohmann::json;
using StalledClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

json stream_args(const std::string& id, int channel) {
  return {{"request", test::ai_gateway::stream_request(id)}, {"onEvent", "channel:" + std::to_string(channel)}};
}

test::FakeReply quick_stream_reply() {
  test::FakeReply reply;
  reply.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  reply.chunk(R"(data: {"choices":[{"index":0,"delta":{"content":"First"}}]})" "\n\n");
  reply.chunk(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n");
  reply.chunk("data: [DONE]\n\n");
  reply.last_chunk();
  return reply;
}

// One tarvend-invoke with `stalled` streams waiting on the provider.
class StalledRun {
 public:
  explicit StalledRun(int stalled)
      : home_(scratch_directory("stalled-streams-" + std::to_string(stalled) + "-" + std::to_string(runs_++))),
        invoke_(home_, environment()) {
    if (!invoke_.started()) die("tarvend-invoke did not start");
    call("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", "sk-bench"}});
    call("db_create_ai_conversation",
         {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    // One stream first, so that every case measures a program past its first call.
    (void)first_delta();
    // The stalled streams must all have taken their stalling replies before a measured
    // stream is sent, or a measured one could take a stall and a stalled one its reply.
    const std::size_t before = server_.requests().size();
    for (int i = 0; i < stalled; ++i) {
      server_.enqueue(test::FakeReply().head(200, {{"Transfer-Encoding", "chunked"}}).stall());
      const std::string id = "stalled-" + std::to_string(i);
      call("db_prepare_ai_call_attempt", test::ai_gateway::call_attempt_preparation(id, json::array()));
      stalled_.push_back(id);
      send("stream_ai_text", stream_args(id, next_channel_++));
    }
    if (!server_.wait_for_requests(before + static_cast<std::size_t>(stalled), 60s)) die("the stalled streams did not all reach the provider");
  }

  ~StalledRun() {
    for (const auto& id : stalled_) call("cancel_ai_text_stream", {{"requestId", id}, {"callAttemptId", id}});
    (void)invoke_.finish();
  }

  // Sends one more stream (its reply comes at once) and waits for its first delta; the
  // time from sending to reading it.
  StalledClock::duration first_delta() {
    const std::string id = "measured-" + std::to_string(measured_++);
    call("db_prepare_ai_call_attempt", test::ai_gateway::call_attempt_preparation(id, json::array()));
    server_.enqueue(quick_stream_reply());
    const int channel = next_channel_++;
    const auto start = StalledClock::now();
    send("stream_ai_text", stream_args(id, channel));
    std::optional<StalledClock::duration> first;
    for (std::size_t seen = 0; !first; ++seen) {
      if (!invoke_.wait_channel(channel, seen + 1)) die("tarvend-invoke ended before the measured stream did");
      if (invoke_.channel(channel)[seen]["eventKind"] == "delta") first = StalledClock::now() - start;
    }
    if (invoke_.answer(last_id_).is_null()) die("tarvend-invoke ended before the measured stream did");
    return *first;
  }

 private:
  test::EnvChanges environment() const {
    return {{"TARVEND_TEST_CREDENTIAL_STORE", "memory"},
            {"TARVEND_TEST_PROVIDER_BASE_URL", server_.base_url()},
            {"TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", "30000"},
            {"DEEPSEEK_API_KEY", std::nullopt}};
  }

  int send(const std::string& command, const json& args) {
    last_id_ = invoke_.request(command, args);
    return last_id_;
  }

  // Sends and waits for the answer; any answer that is not "ok" stops the run.
  void call(const std::string& command, const json& args) {
    const json value = invoke_.answer(send(command, args));
    if (value.is_null()) die(command + ": tarvend-invoke ended");
    if (!value.contains("ok")) die(command + " was refused: " + value.dump());
  }

  static inline int runs_ = 0;  // each run on a data home of its own
  test::FakeChatServer server_;
  std::filesystem::path home_;
  test::InvokeDriver invoke_;
  std::vector<std::string> stalled_;
  int last_id_ = 0;
  int next_channel_ = 1;
  int measured_ = 0;
};

void BM_FirstDeltaWithStalledStreams(benchmark::State& state) {
  StalledRun run(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(run.first_delta()).count());
  }
}

const bool kStalledStreamBenchmarksRegistered = [] {
  const std::string title = "first delta of a stream";
  const std::string none = title + ":no other stream stalled";
  for (const int stalled : {0, 10, 50}) {
    const std::string name = stalled == 0 ? none : title + ":" + std::to_string(stalled) + " streams stalled";
    benchmark::RegisterBenchmark(name.c_str(), BM_FirstDeltaWithStalledStreams)
        ->Arg(stalled)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(15)
        ->Repetitions(3);
    if (stalled != 0) register_pair(title + ", " + std::to_string(stalled) + " stalled", name, {none});
  }
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
