// How much later app_health is answered while open_file starts a burst of openers:
// tarvend-invoke driven as the page drives it, with an opener that sleeps a while,
// 64 open_file requests sent at once and app_health right after them, against
// app_health sent alone. Reported: the time from sending app_health to reading its
// answer; the goal is that the burst adds no more than a few milliseconds. Beside
// them, the same burst with an opener that cannot be started: every start is tried
// and fails, so nothing runs that takes the processors, and what is left is the cost
// of 64 waiting requests and their starts alone.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "invoke_driver.hpp"

namespace tarvend::bench {
namespace {

using nlohmann::json;
using BurstClock = std::chrono::steady_clock;

// As many openers as may wait at once.
constexpr int kBurst = 64;

// What the burst's opener does.
enum class Opener {
  Sleeps,      // runs a while, as a viewer that xdg-open keeps in the foreground
  NotStarted,  // names no program: each start fails
};

// One tarvend-invoke with its opener, on a data home of its own.
class OpenBurstRun {
 public:
  OpenBurstRun(int burst, Opener opener)
      : home_(scratch_directory("open-burst-" + std::to_string(burst) + "-" + std::to_string(runs_++))),
        opener_(opener),
        invoke_(home_, environment()),
        burst_(burst) {
    if (!invoke_.started()) die("tarvend-invoke did not start");
    // A program past its first burst and its first answer.
    (void)health_answered();
  }

  ~OpenBurstRun() { (void)invoke_.finish(); }

  // Sends the burst (none when it is empty) and app_health right after it; the time
  // from sending app_health to reading its answer. Returns once every open is answered.
  BurstClock::duration health_answered() {
    std::vector<int> opens;
    for (int i = 0; i < burst_; ++i) opens.push_back(invoke_.request("open_file", {{"filePath", note().string()}}));
    const auto start = BurstClock::now();
    const int health = invoke_.request("app_health", json::object());
    if (invoke_.answer(health) != json({{"id", health}, {"ok", "Tarvend is running"}})) die("app_health failed");
    const auto answered = BurstClock::now() - start;
    for (const int open : opens) {
      const json answer = invoke_.answer(open);
      const bool as_meant = opener_ == Opener::Sleeps ? answer.contains("ok")
                                                      : answer.value("err", "").starts_with("native_open_spawn_failed");
      if (!as_meant) die("open_file was not answered as its opener ends: " + answer.dump());
    }
    return answered;
  }

 private:
  std::filesystem::path note() const { return home_ / "note.md"; }

  test::EnvChanges environment() const {
    std::ofstream(note()) << "# Note\n";
    const auto program = home_ / "sleeping-open";
    if (opener_ == Opener::NotStarted) return {{"TARVEND_TEST_OPEN_PROGRAM", (home_ / "no-such-opener").string()}};
    std::ofstream(program) << "#!/bin/sh\nexec sleep 0.2\n";
    ::chmod(program.c_str(), 0755);
    return {{"TARVEND_TEST_OPEN_PROGRAM", program.string()}};
  }

  static inline int runs_ = 0;  // each run on a data home of its own
  std::filesystem::path home_;
  Opener opener_;
  test::InvokeDriver invoke_;
  int burst_;
};

void BM_HealthDuringOpenBurst(benchmark::State& state) {
  OpenBurstRun run(static_cast<int>(state.range(0)), static_cast<Opener>(state.range(1)));
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(run.health_answered()).count());
  }
}

const bool kOpenBurstBenchmarksRegistered = [] {
  const std::string title = "app_health answered";
  const std::string burst = "during a burst of " + std::to_string(kBurst) + " open_file";
  const std::string alone = title + ":alone";
  const std::string during = title + ":" + burst;
  const std::string not_started = title + ":" + burst + " whose opener cannot start";
  const std::tuple<const std::string&, int, Opener> runs[] = {
      {alone, 0, Opener::Sleeps}, {during, kBurst, Opener::Sleeps}, {not_started, kBurst, Opener::NotStarted}};
  for (const auto& [name, size, opener] : runs) {
    benchmark::RegisterBenchmark(name.c_str(), BM_HealthDuringOpenBurst)
        ->Args({size, static_cast<int>(opener)})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(15)
        ->Repetitions(3);
  }
  register_pair(title + ", " + std::to_string(kBurst) + " open_file starting", during, {alone, not_started});
  return true;
}();

}  // namespace
}  // namespace tarvend::bench
