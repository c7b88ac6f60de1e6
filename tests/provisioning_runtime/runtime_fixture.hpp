#pragma once
// The runtime tests play processes on version-61 files made by the real ladder (the
// journal tests' files): an earlier process leaves operations behind through the
// journal's own writes, and a runtime of another generation, with its clock frozen
// and its background work run where the test says, scans them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../provisioning_journal/journal_fixture.hpp"
#include "fake_clock.hpp"
#include "provisioning_runtime/runtime.hpp"
#include "test_support.hpp"

namespace tarvend::test::runtime {

namespace pr = provisioning_runtime;
namespace pj = provisioning_journal;
namespace sqlite = store::sqlite;
using journal::JournalFile;

// Runs each job where it is spawned; a job that throws has its abort action run.
class InlineSpawner final : public pr::RuntimeTaskSpawner {
 public:
  void spawn(std::function<void()> job, std::function<void()> abort) override;
  int spawned() const { return spawned_; }

 private:
  int spawned_ = 0;
};

// Keeps the jobs until the test runs them, as a slow blocking pool would.
class HeldSpawner final : public pr::RuntimeTaskSpawner {
 public:
  void spawn(std::function<void()> job, std::function<void()> abort) override;
  std::size_t held() const { return jobs_.size(); }
  // Runs the oldest held job (its abort action if it throws).
  void run_next();
  // Drops the oldest held job unrun, as a pool that shuts down would.
  void drop_next();

 private:
  struct Held {
    std::function<void()> job;
    std::shared_ptr<pr::RuntimeTaskAbortGuard> guard;
  };
  std::vector<Held> jobs_;
};

class RecordingEvents final : public pr::RuntimeEventSink {
 public:
  void notify(const pr::RuntimeStateNotification& notification) override;
  std::vector<std::string> kinds() const;
  std::vector<pr::RuntimeStateNotification> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<pr::RuntimeStateNotification> notifications_;
};

// A ticker that is never expected to start.
class IdleTicker final : public pr::SchedulerTicker {
 public:
  pr::RuntimeResult<pr::TickerStart> start() override { return pr::TickerStart::Started; }
  void stop() override { ++stops; }
  int stops = 0;
};

inline constexpr const char* kThisGeneration = "gen-now";
// The scan's wall clock: an hour after the journal fixture's operations were made.
inline constexpr std::int64_t kScanClockMs = journal::kClockMs + 3600000;

// A runtime over `file` as the process "gen-now" with its clock at `clock_ms`.
struct RuntimeUnderTest {
  std::shared_ptr<FixedRepositoryUtcClock> clock;
  std::shared_ptr<InlineSpawner> inline_spawner;
  std::shared_ptr<HeldSpawner> held_spawner;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<pr::ProvisioningRuntime> runtime;

  pr::ProductionRuntimeSnapshot snapshot() const;
};

// `held` keeps background jobs for the test to run; otherwise they run inline.
RuntimeUnderTest make_runtime(const std::filesystem::path& database, std::int64_t clock_ms = kScanClockMs,
                              bool held = false);

// Moves the first step of an operation to "started" as its claim holder.
void start_first_step(sqlite::Connection& db, const std::string& operation_id);

// The JSON of a snapshot without its time stamps.
nlohmann::ordered_json without_timestamps(nlohmann::ordered_json snapshot);

}  // namespace tarvend::test::runtime
