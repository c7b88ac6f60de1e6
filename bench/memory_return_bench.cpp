// What tarvend-invoke keeps of a very large request: resident memory after one export
// of 100 MB (save_text_file, its dialog answered with a scratch file) and 1,000 small
// requests after it, against its level before the export. Goal: at most 64 MB above.
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "invoke_driver.hpp"

namespace tarvend::bench {
namespace {

constexpr std::size_t kLargeRequestBytes = std::size_t{100} << 20;
constexpr int kSmallRequests = 1000;

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

// Small requests of the kinds a page sends all the time, answered one after another.
bool small_requests(test::InvokeDriver& invoke, int count) {
  for (int i = 0; i < count; ++i) {
    const nlohmann::json answer =
        i % 2 == 0 ? invoke.call("app_health", nlohmann::json::object())
                   : invoke.call("db_list_records", {{"tableName", "literatures"}});
    if (!answer.contains("ok")) return false;
  }
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> large_request_then_small_ones() {
  const auto home = scratch_directory("memory-return");
  test::InvokeDriver invoke(home, {});
  if (!invoke.started() || !small_requests(invoke, 20)) return std::nullopt;
  const auto before = resident_bytes(invoke.pid());

  const int id = invoke.next_id();
  invoke.send_text(R"({"id":)" + std::to_string(id) +
                   R"(,"cmd":"save_text_file","args":{"defaultFileName":"export.json","contents":")" +
                   std::string(kLargeRequestBytes, 'x') + "\"}}\n");
  invoke.dialog((home / "export.json").string());
  if (!invoke.answer(id).contains("ok")) return std::nullopt;
  std::filesystem::remove(home / "export.json");
  if (!small_requests(invoke, kSmallRequests)) return std::nullopt;
  const auto after = resident_bytes(invoke.pid());
  if (invoke.finish() != 0 || !before || !after) return std::nullopt;
  return std::pair{*before, *after};
}

const bool kMemoryReturnProbeRegistered = [] {
  register_resident_probe({"tarvend-invoke, one 100 MB export then 1,000 small requests", std::uint64_t{64} << 20,
                           &large_request_then_small_ones});
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
