// A streamed answer of many small chunks from the fake provider, through the real HTTP
// client, the event-stream parser, the stream coordinator and a sink that stamps the
// moment each delta leaves, against the bare client reading the same bytes. Reported:
// the time from a chunk's arrival at the client to its delta leaving the coordinator
// (median and 99th percentile, in microseconds) and the whole stream's ratio; the
// goal is at most 1 ms per chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_gateway/stream_coordinator.hpp"
#include "ai_gateway/stream_parser.hpp"
#include "bench_support.hpp"
#include "fake_chat_server.hpp"
#include "platform/http_client.hpp"

namespace tarvend::bench {
namespace {

namespace gw = ::tarvend::ai_gateway;
namespace http = ::tarvend::platform::http;
using StreamClock = std::chrono::steady_clock;

constexpr int kStreamChunks = 2000;

// The streamed body: one event per network piece, each a few characters of content, the
// whole answer well inside the 12000-character cap so that every chunk becomes a delta.
test::FakeReply many_chunk_reply() {
  test::FakeReply reply;
  reply.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
  for (int i = 0; i < kStreamChunks; ++i) {
    nlohmann::json chunk = {{"model", "m"}, {"choices", {{{"index", 0}, {"delta", {{"content", "w" + std::to_string(i % 10) + " "}}}}}}};
    reply.chunk("data: " + chunk.dump() + "\n\n");
  }
  reply.chunk("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  reply.last_chunk();
  return reply;
}

test::FakeChatServer& stream_server() {
  static test::FakeChatServer* server = [] {
    auto* made = new test::FakeChatServer();
    made->route("", many_chunk_reply());
    return made;
  }();
  return *server;
}

// Stamps each delta against the arrival of the chunk that carried it.
class StampingSink final : public gw::StreamEventSink {
 public:
  bool send(const json::OrderedJson& event) override {
    const auto now = StreamClock::now();
    (void)json::dump(event);  // the event is written as the channel would write it
    latencies.push_back(std::chrono::duration<double, std::micro>(now - arrival).count());
    return true;
  }
  StreamClock::time_point arrival;
  std::vector<double> latencies;
};

class RelayReader final : public http::ResponseReader {
 public:
  RelayReader(gw::StreamCoordinator& coordinator, StampingSink& sink) : coordinator_(coordinator), sink_(sink) {}
  http::Flow on_head(const http::ResponseHead&) override { return http::Flow::Continue; }
  http::Flow on_body(std::string_view chunk) override {
    sink_.arrival = StreamClock::now();
    auto frames = parser_.push(chunk);
    if (!frames) return http::Flow::Stop;
    auto relayed = coordinator_.process_frames(*frames);
    return !relayed || *relayed ? http::Flow::Stop : http::Flow::Continue;
  }

 private:
  gw::StreamCoordinator& coordinator_;
  StampingSink& sink_;
  gw::ChatCompletionsSseParser parser_;
};

class CountingReader final : public http::ResponseReader {
 public:
  http::Flow on_head(const http::ResponseHead&) override { return http::Flow::Continue; }
  http::Flow on_body(std::string_view chunk) override {
    bytes += chunk.size();
    return http::Flow::Continue;
  }
  std::size_t bytes = 0;
};

void post_or_die(http::ResponseReader& reader) {
  auto client = http::Client::create();
  if (!client) die("the HTTP client could not be made");
  const auto sent = client->post({stream_server().base_url() + "/v1/chat/completions", "sk-bench", "{}"}, reader);
  if (!sent) die("the streamed exchange failed");
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_StreamRelay(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    auto sink = std::make_shared<StampingSink>();
    gw::StreamCoordinator coordinator({"r1", "c1", "m1", "r1"}, sink, "deepseek", "deepseek-v4-flash");
    if (!coordinator.started()) die("started was refused");
    RelayReader reader(coordinator, *sink);
    post_or_die(reader);
    if (sink->latencies.size() != kStreamChunks + 1) {
      die("not every chunk became a delta: " + std::to_string(sink->latencies.size()) + " events");
    }
    latencies.insert(latencies.end(), sink->latencies.begin() + 1, sink->latencies.end());
  }
  state.counters["chunk_to_delta_median_us"] = percentile(latencies, 0.5);
  state.counters["chunk_to_delta_p99_us"] = percentile(latencies, 0.99);
}

void BM_StreamBareClient(benchmark::State& state) {
  for (auto _ : state) {
    CountingReader reader;
    post_or_die(reader);
    benchmark::DoNotOptimize(reader.bytes);
  }
}

const bool kStreamBenchmarksRegistered = [] {
  const std::string title = "AI stream of " + std::to_string(kStreamChunks) + " chunks";
  const std::string tarvend = title + ":Tarvend client, parser, coordinator, stamping sink";
  const std::string bare = title + ":bare client reading the same bytes";
  benchmark::RegisterBenchmark(tarvend.c_str(), BM_StreamRelay)->Unit(benchmark::kMillisecond)->Iterations(20);
  benchmark::RegisterBenchmark(bare.c_str(), BM_StreamBareClient)->Unit(benchmark::kMillisecond)->Iterations(20);
  register_pair(title, tarvend, {bare});
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
