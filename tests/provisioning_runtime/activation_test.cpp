// The activation state machine: refusals change nothing, every effective transition
// moves the revision by one, and results of an outdated generation are dropped.
#include <gtest/gtest.h>

#include <array>

#include "runtime_fixture.hpp"

namespace tarvend::test::runtime {
namespace {

using Code = pr::RuntimeSafeErrorCode;
using pr::SchemaCapability;
using pr::StartupScannerState;

// Gives each test its own state machine with an available schema and a clock that starts at 1000
// and moves when a test sets it. Tests that need another capability or several runs build a local
// state on the same clock.
class Activation : public ::testing::Test {
 protected:
  // Must stay declared before state_, whose initializer uses it: members are built in declaration
  // order.
  std::shared_ptr<FixedRepositoryUtcClock> clock_ = std::make_shared<FixedRepositoryUtcClock>(1000);
  pr::ProductionActivationState state_{SchemaCapability::Available, clock_};

  // Taking a snapshot does not move the revision, so tests can call this between steps and still
  // compare exact revision numbers.
  pr::ProductionRuntimeSnapshot now() const { return state_.snapshot(0, 0); }

  // A scan result as the scanner answers a completed run.
  static pr::StartupScannerSnapshot completed(std::optional<pr::AuditBatchSummary> batch = pr::AuditBatchSummary{}) {
    // The default argument is an empty batch, not a missing one. The two lead to different audit
    // statuses, so a scan without a batch has to be asked for with std::nullopt.
    pr::StartupScannerSnapshot s;
    s.state = StartupScannerState::Completed;
    s.issue_summary = pr::RuntimeIssueSummary{};
    s.audit_batch = std::move(batch);
    return s;
  }
  // The answer has two layers: the outer one holds a refusal code or a value, the inner one is
  // empty when the call was accepted but started no task. A generation comes back when both are
  // filled. Otherwise the expectation fails and 0 is returned, the number a record holds before
  // its first task.
  std::uint64_t ready() {
    auto started = state_.mark_main_window_ready("main");
    EXPECT_TRUE(started && *started);
    return started && *started ? **started : 0;
  }
};

// Compares the whole JSON text, so a renamed, added or reordered key fails here as well as a
// changed default. The revision starts at 1, not 0, and both timestamps come from the clock.
TEST_F(Activation, AFreshRecordWaitsForTheMainWindow) {
  EXPECT_EQ(pr::snapshot_json(now()).dump(),
            R"({"activationStatus":"waiting-for-main-window","capabilityStatus":"available",)"
            R"("startupScanStatus":"not-started","auditStatus":"not-started","shutdownStatus":"running",)"
            R"("mainWindowReady":false,"startupTaskGeneration":0,"startupRetryConsumed":false,)"
            R"("issueSummary":{"issues":[],"businessIssueCount":0,"auditIssueCount":0},"auditSummary":null,)"
            R"("heartbeatRegistryCount":0,"abandonedExecutionCount":0,)"
            R"("safeTimestamps":{"initializedAtMs":1000,"updatedAtMs":1000},"safeErrorCode":null,)"
            R"("markdownBytesRead":0,"revision":1})");
}

TEST_F(Activation, TheInitialStateFollowsTheSchemaCapability) {
  struct Case {
    SchemaCapability capability;
    const char* activation;
    const char* capability_text;
    std::optional<Code> code;
  };
  // The failed read has its own safe code in the snapshot, yet the retries below are refused with
  // the same code in all three cases.
  const std::vector<Case> cases{
      {SchemaCapability::NotMigrated, "inactive", "unavailable-not-migrated", Code::RuntimeCapabilityUnavailable},
      {SchemaCapability::InvalidSchema, "inactive", "unavailable-invalid-schema", Code::RuntimeCapabilityUnavailable},
      {SchemaCapability::ReadFailed, "inactive", "read-failed", Code::RuntimeDatabaseProviderFailed},
  };
  for (const auto& c : cases) {
    pr::ProductionActivationState state(c.capability, clock_);
    auto s = state.snapshot(0, 0);
    EXPECT_EQ(pr::activation_status_text(s.activation_status), c.activation);
    EXPECT_EQ(pr::capability_status_text(s.capability_status), c.capability_text);
    EXPECT_EQ(s.safe_error_code, c.code);
    // Ready is recorded, but nothing starts and the runtime stays inactive.
    auto started = state.mark_main_window_ready("main");
    // The call is accepted but yields no generation. It still counts as a change, which takes the
    // revision from 1 to 2.
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    s = state.snapshot(0, 0);
    EXPECT_TRUE(s.main_window_ready);
    EXPECT_EQ(s.revision, 2u);
    EXPECT_EQ(pr::activation_status_text(s.activation_status), "inactive");
    EXPECT_EQ(state.begin_startup_retry().error(), Code::RuntimeCapabilityUnavailable);
    EXPECT_EQ(state.begin_audit_retry().error(), Code::RuntimeCapabilityUnavailable);
  }
}

TEST_F(Activation, OnlyTheWindowMainMarksReadyAndOnlyOnce) {
  // The label is compared exactly: a different case, a suffix, an empty text and a leading space
  // are all refused.
  for (const char* label : {"Main", "main2", "", " main"}) {
    EXPECT_EQ(state_.mark_main_window_ready(label).error(), Code::RuntimeInvalidReadyWindow) << label;
  }
  EXPECT_EQ(now().revision, 1u);
  // Moved between creation and the ready call, so that updated_at_ms shows the time of the change
  // and not that of the start.
  clock_->set(2000);
  EXPECT_EQ(ready(), 1u);
  auto s = now();
  EXPECT_EQ(s.revision, 2u);
  EXPECT_EQ(s.updated_at_ms, 2000u);
  EXPECT_EQ(pr::activation_status_text(s.activation_status), "activating");
  EXPECT_EQ(pr::audit_status_text(s.audit_status), "running");
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::Running);
  // A second ready call is no error; it answers with an empty inner value. No second task starts
  // and the revision stays at 2.
  auto again = state_.mark_main_window_ready("main");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(now().revision, 2u);
}

TEST_F(Activation, TheAuditStatusOfACompletedScanFollowsItsBatch) {
  auto batch = [](std::uint64_t selected, std::uint64_t failed, std::uint64_t conflicted, std::optional<Code> code) {
    pr::AuditBatchSummary b;
    b.selected = selected;
    b.failed = failed;
    b.conflicted = conflicted;
    b.safe_error_code = code;
    return b;
  };
  struct Case {
    std::optional<pr::AuditBatchSummary> batch;
    const char* expected;
  };
  // Without a safe code the batch is completed, whatever it selected. With a code, the counts
  // decide: 2 failed of 2 is failed, as is an empty batch, while 1 failed or 1 conflicted of 3 is
  // partial. A missing batch means that no audit ran.
  const std::vector<Case> cases{
      {std::nullopt, "not-started"},
      {batch(0, 0, 0, std::nullopt), "completed"},
      {batch(3, 0, 0, std::nullopt), "completed"},
      {batch(0, 0, 0, Code::AuditBatchFailed), "failed"},
      {batch(2, 2, 0, Code::AuditBatchFailed), "failed"},
      {batch(3, 1, 0, Code::AuditBatchFailed), "partial"},
      {batch(3, 0, 1, Code::AuditBatchFailed), "partial"},
  };
  for (const auto& c : cases) {
    pr::ProductionActivationState state(SchemaCapability::Available, clock_);
    auto started = state.mark_main_window_ready("main");
    ASSERT_TRUE(state.complete_startup_task(**started, completed(c.batch)));
    EXPECT_EQ(pr::audit_status_text(state.snapshot(0, 0).audit_status), c.expected);
    // The runtime becomes active in every case, since a failed audit does not hold back
    // activation.
    EXPECT_EQ(pr::activation_status_text(state.snapshot(0, 0).activation_status), "active");
  }
}

TEST_F(Activation, OneStartupRetryAfterAnAbortedTaskAndNoneAfterASuccess) {
  const auto first = ready();
  EXPECT_EQ(state_.begin_startup_retry().error(), Code::StartupScanAlreadyRunning);
  // A generation that is not the running one is turned away without effect, which is why the abort
  // with the right number still succeeds on the next line.
  EXPECT_FALSE(state_.abort_startup_task(first + 1, false));
  ASSERT_TRUE(state_.abort_startup_task(first, false));
  auto s = now();
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::FailedRetryAvailable);
  EXPECT_EQ(s.safe_error_code, Code::RuntimeStartupTaskFailed);
  EXPECT_EQ(pr::audit_status_text(s.audit_status), "not-started");
  EXPECT_FALSE(state_.abort_startup_task(first, false));  // no longer in flight

  auto retry = state_.begin_startup_retry();
  ASSERT_TRUE(retry);
  // The retry runs under a new generation, 2 after 1, so a late answer from the aborted first task
  // can no longer match.
  EXPECT_EQ(*retry, first + 1);
  s = now();
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::RunningRetry);
  EXPECT_TRUE(s.startup_retry_consumed);
  // Starting the retry clears the code that the aborted task left behind.
  EXPECT_FALSE(s.safe_error_code);
  ASSERT_TRUE(state_.abort_startup_task(*retry, true));
  EXPECT_EQ(now().startup_scan_status, StartupScannerState::FailedRetryExhausted);
  EXPECT_EQ(state_.begin_startup_retry().error(), Code::StartupScanRetryExhausted);

  // A completed scan closes the retry too: the answer is the same exhausted code, although this
  // state never used its retry.
  pr::ProductionActivationState done(SchemaCapability::Available, clock_);
  ASSERT_TRUE(done.complete_startup_task(**done.mark_main_window_ready("main"), completed()));
  EXPECT_EQ(done.begin_startup_retry().error(), Code::StartupScanRetryExhausted);
}

TEST_F(Activation, AuditRetriesWaitForTheWindowAndTheScanAndRunOneAtATime) {
  EXPECT_EQ(state_.begin_audit_retry().error(), Code::RuntimeMainWindowNotReady);
  const auto first = ready();
  // The window is ready now, but the startup scan is still running, so the refusal has a different
  // code from the one before.
  EXPECT_EQ(state_.begin_audit_retry().error(), Code::AuditRetryFailed);
  ASSERT_TRUE(state_.complete_startup_task(first, completed()));
  auto retry = state_.begin_audit_retry();
  ASSERT_TRUE(retry);
  // While an audit retry is in flight it blocks a second one and also a startup retry, both with
  // the audit code.
  EXPECT_EQ(state_.begin_audit_retry().error(), Code::AuditRetryFailed);
  EXPECT_EQ(state_.begin_startup_retry().error(), Code::AuditRetryFailed);
  // An outdated generation is refused by both ways of ending the retry, and the retry stays in
  // flight. The abort with the right number then ends it, and the code given there becomes the one
  // in the snapshot.
  EXPECT_EQ(state_.complete_audit_retry(*retry + 1, {}, 0, {}).error(), Code::AuditRetryFailed);
  EXPECT_FALSE(state_.abort_audit_retry(*retry + 1, Code::AuditRetryFailed));
  ASSERT_TRUE(state_.abort_audit_retry(*retry, Code::RuntimeDatabaseProviderFailed));
  EXPECT_EQ(pr::audit_status_text(now().audit_status), "failed");
  EXPECT_EQ(now().safe_error_code, Code::RuntimeDatabaseProviderFailed);
}

TEST_F(Activation, ACompletedAuditRetryReplacesTheSummaryByItsItem) {
  using Final = pr::AuditBatchItemFinalStatus;
  struct Case {
    Final final_status;
    std::optional<Code> code;
    const char* audit_status;
    std::array<std::uint64_t, 4> counts;  // delivered, already, conflicted, failed
  };
  // The item's final status chooses which of the four counters becomes 1. A delivered item that
  // carries a code still counts as delivered, but makes the audit partial instead of completed.
  const std::vector<Case> cases{
      {Final::Delivered, std::nullopt, "completed", {1, 0, 0, 0}},
      {Final::Delivered, Code::AuditBatchFailed, "partial", {1, 0, 0, 0}},
      {Final::AlreadyDelivered, std::nullopt, "completed", {0, 1, 0, 0}},
      {Final::Conflicted, Code::AuditRetryFailed, "partial", {0, 0, 1, 0}},
      {Final::Failed, Code::AuditBatchFailed, "failed", {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    pr::ProductionActivationState state(SchemaCapability::Available, clock_);
    ASSERT_TRUE(state.complete_startup_task(**state.mark_main_window_ready("main"), completed()));
    auto retry = state.begin_audit_retry();
    pr::RuntimeIssueSummary issues;
    // The 7 here and the 5 passed as remaining differ from the values of the startup scan, so
    // finding them in the snapshot proves that they were replaced.
    issues.business_issue_count = 7;
    const pr::AuditBatchItemResult item{"op-1", "failed", c.final_status, c.code, false, true};
    ASSERT_TRUE(state.complete_audit_retry(*retry, item, 5, issues));
    const auto s = state.snapshot(0, 0);
    EXPECT_EQ(pr::audit_status_text(s.audit_status), c.audit_status);
    ASSERT_TRUE(s.audit_summary);
    EXPECT_EQ(s.audit_summary->selected, 1u);
    EXPECT_EQ(s.audit_summary->remaining, 5u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array<std::uint64_t, 4>{s.audit_summary->delivered, s.audit_summary->already_delivered,
                                            s.audit_summary->conflicted, s.audit_summary->failed}),
              c.counts);
    EXPECT_EQ(s.audit_summary->items, std::vector<pr::AuditBatchItemResult>{item});
    EXPECT_EQ(s.audit_summary->safe_error_code, c.code);
    EXPECT_EQ(s.safe_error_code, c.code);
    EXPECT_EQ(s.issue_summary.business_issue_count, 7u);
  }
}

// Follows the revision through a shutdown: 1 at the start, 2 after ready, 3 when shutdown begins
// and 4 when it finishes. Repeated and refused calls in between add nothing.
TEST_F(Activation, ShutdownVoidsWhatIsRunningAndRefusesEveryChange) {
  const auto first = ready();
  ASSERT_TRUE(state_.begin_shutdown());
  EXPECT_EQ(now().revision, 3u);
  // Even the current generation is refused once shutdown has begun, so a scan that ends late
  // cannot change the record.
  EXPECT_FALSE(state_.complete_startup_task(first, completed()));
  EXPECT_FALSE(state_.begin_shutdown());
  state_.finish_shutdown();
  // Finishing twice is harmless: the revision checked below is 4, not 5.
  state_.finish_shutdown();
  auto s = now();
  EXPECT_EQ(s.revision, 4u);
  EXPECT_EQ(pr::shutdown_status_text(s.shutdown_status), "stopped");
  EXPECT_EQ(s.safe_error_code, Code::RuntimeShutdownInProgress);
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::Running);  // the last status stays
  EXPECT_EQ(state_.mark_main_window_ready("main").error(), Code::RuntimeShutdownInProgress);
  EXPECT_EQ(state_.begin_startup_retry().error(), Code::RuntimeShutdownInProgress);
  EXPECT_EQ(state_.begin_audit_retry().error(), Code::RuntimeShutdownInProgress);
  EXPECT_EQ(now().revision, 4u);
}

}  // namespace
}  // namespace tarvend::test::runtime
