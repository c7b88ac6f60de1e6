/*
 * Builds a provisioning runtime that a test can drive step by step over a journal file.
 * make_runtime joins a frozen clock, a recorder of notifications and one of two spawners; the
 * chosen spawner decides whether background work ends inside the call that starts it or waits for
 * the test. Both spawners tie a job to an abort guard, which is discarded when the job returns and
 * fired when it throws. The remaining helpers write journal progress directly and make snapshots
 * comparable.
 */
#include "runtime_fixture.hpp"

#include "shell/schema_owners.hpp"

namespace tarvend::test::runtime {

void InlineSpawner::spawn(std::function<void()> job, std::function<void()> abort) {
  ++spawned_;
  // The exception stops here, so whoever spawned the job learns of the failure through the abort
  // action alone, before spawn returns.
  pr::RuntimeTaskAbortGuard guard(std::move(abort));
  try {
    job();
  } catch (...) {
    guard.abort();
    return;
  }
  guard.discard();
}

void HeldSpawner::spawn(std::function<void()> job, std::function<void()> abort) {
  // The guard takes over the abort action now, so a job that is still waiting is already covered.
  jobs_.push_back({std::move(job), std::make_shared<pr::RuntimeTaskAbortGuard>(std::move(abort))});
}

void HeldSpawner::run_next() {
  ASSERT_FALSE(jobs_.empty());
  // The entry leaves the queue before its job runs, so a job that spawns another can push to jobs_
  // without disturbing this one.
  Held next = std::move(jobs_.front());
  jobs_.erase(jobs_.begin());
  try {
    next.job();
  } catch (...) {
    next.guard->abort();
    return;
  }
  next.guard->discard();
}

void HeldSpawner::drop_next() {
  ASSERT_FALSE(jobs_.empty());
  // Neither abort() nor discard() is called: destroying the guard with its entry is what reports
  // the lost job.
  jobs_.erase(jobs_.begin());
}

void RecordingEvents::notify(const pr::RuntimeStateNotification& notification) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
}

std::vector<std::string> RecordingEvents::kinds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& n : notifications_) out.push_back(n.kind);
  return out;
}

std::vector<pr::RuntimeStateNotification> RecordingEvents::all() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

pr::ProductionRuntimeSnapshot RuntimeUnderTest::snapshot() const {
  auto s = runtime->production_snapshot();
  // A fatal assertion cannot be used in a function that returns a value, so a failed read is
  // recorded and an empty snapshot goes back.
  EXPECT_TRUE(s);
  return s ? *s : pr::ProductionRuntimeSnapshot{};
}

RuntimeUnderTest make_runtime(const std::filesystem::path& database, std::int64_t clock_ms, bool held) {
  RuntimeUnderTest r;
  r.clock = std::make_shared<FixedRepositoryUtcClock>(clock_ms);
  r.events = std::make_shared<RecordingEvents>();
  std::shared_ptr<pr::RuntimeTaskSpawner> spawner;
  // One of the two spawner pointers stays null, so a test may use held_spawner only after asking
  // for held jobs.
  if (held) {
    r.held_spawner = std::make_shared<HeldSpawner>();
    spawner = r.held_spawner;
  } else {
    r.inline_spawner = std::make_shared<InlineSpawner>();
    spawner = r.inline_spawner;
  }
  auto provider = pr::SqliteRuntimeDatabaseProvider::new_production_initialized(database.string());
  EXPECT_TRUE(provider);
  auto context = std::make_shared<const pj::ClaimOwnershipRepositoryContext>(
      pj::ClaimOwnershipRepositoryContext{kThisGeneration, r.clock});
  r.runtime = pr::ProvisioningRuntime::new_production(
      provider ? *provider : nullptr, context, std::make_shared<ManualMonotonicClock>(), std::make_shared<IdleTicker>(),
      spawner, r.events, std::make_shared<const store::schema::OwnerSteps>(shell::all_owner_steps()));
  return r;
}

void start_first_step(sqlite::Connection& db, const std::string& operation_id) {
  auto claim = pj::read_active_claim_for_operation(db, operation_id);
  ASSERT_TRUE(claim && *claim);
  auto steps = pj::read_attempt_step_progress(db, operation_id);
  ASSERT_TRUE(steps && !steps->empty());
  const auto& step = steps->front();
  // Claim id, owner token and step revision come from the rows just read; another write to the
  // step in between would make this revision stale.
  pj::ProgressAuthorityInput authority{operation_id, step.plan_id, step.step_id, (*claim)->claim_id,
                                       (*claim)->claim_owner_token, "2026-03-01T10:01:00.000Z",
                                       step.progress_revision};
  auto moved = pj::mutate_progress(db, authority, std::nullopt, pj::progress_target::Started{});
  ASSERT_TRUE(moved) << moved.error().code;
}

nlohmann::ordered_json without_timestamps(nlohmann::ordered_json snapshot) {
  snapshot.erase("safeTimestamps");
  return snapshot;
}

}  // namespace tarvend::test::runtime
