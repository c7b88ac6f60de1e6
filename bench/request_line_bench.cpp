// A request line refused as malformed against the same line served, as tarvend-invoke
// reads them (line in, answer line out): a line of 10 MB and one of 50 MB, whose one
// long text has one bad byte (a raw control character) near its end, against the same
// line with an escape (a line break) in its place. The refusal should cost about what the
// served line costs, and grow with the line's length as the served one does.
#include <cstddef>
#include <string>

#include "bench_support.hpp"

namespace tarvend::bench {

namespace {

Workspace& line_workspace() {
  static Workspace instance(scratch_directory("request-line-home"));
  return instance;
}

// `app_health` with one text of `size` bytes among its arguments, whose last bytes but
// one are `tail` as written in the line.
std::string request_line(std::size_t size, const std::string& tail) {
  std::string line = R"({"id":1,"cmd":"app_health","args":{"content":")";
  line.append(size, 'a');
  line += tail;
  line += R"(a"}})";
  line += '\n';
  return line;
}

const std::string& line_of(std::size_t size, bool refused) {
  static std::string lines[2][2];
  std::string& line = lines[size > (std::size_t{20} << 20) ? 1 : 0][refused ? 1 : 0];
  if (line.empty()) line = request_line(size, refused ? std::string(1, '\x01') : std::string("\\n"));
  return line;
}

void BM_Line(benchmark::State& state, std::size_t size, bool refused) {
  auto& ws = line_workspace();
  const std::string& line = line_of(size, refused);
  const std::string expected = refused ? "invalid request line: not valid JSON at position" : "Tarvend is running";
  CountingStream out;
  for (auto _ : state) {
    out.reset();
    ws.serve_line(line, out);
    if (out.tail().find(expected) == std::string::npos) {
      state.SkipWithError(out.tail().c_str());
      break;
    }
  }
}

const bool kRequestLineBenchmarksRegistered = [] {
  for (const std::size_t megabytes : {std::size_t{10}, std::size_t{50}}) {
    const std::size_t size = megabytes << 20;
    const std::string title = "request line of " + std::to_string(megabytes) + " MB";
    const std::string refused = title + ", one bad byte near its end:Tarvend refuses";
    const std::string served = title + ":served";
    benchmark::RegisterBenchmark(refused.c_str(), BM_Line, size, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(served.c_str(), BM_Line, size, false)->Unit(benchmark::kMillisecond);
    register_pair(title + " refused as malformed", refused, {served}, PairOptions{false, 1.5, 0});
  }
  return true;
}();

}  // namespace

}  // namespace tarvend::bench
