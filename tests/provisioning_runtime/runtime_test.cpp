// The runtime as a whole: the start-up scan of a journal an earlier process left,
// its audit batch, the retries, shutdown racing background work, and installation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>

#include "app/registry.hpp"
#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "planning/owner_authority_lease.hpp"
#include "planning/planning_authority_transport.hpp"
#include "provisioning_runtime/commands.hpp"
#include "provisioning_runtime/install.hpp"
#include "provisioning_runtime/orchestration_source.hpp"
#include "provisioning_runtime/recovery_services.hpp"
#include "scan_scenario.hpp"
#include "shell/schema_owners.hpp"

namespace tarvend::test::runtime {
namespace {

using Code = pr::RuntimeSafeErrorCode;
using journal::rows;
using pr::StartupScannerState;

// Gives each test its own freshly seeded journal. The seeding connection is local to SetUp, so it
// is gone before a test builds its runtime over the file.
class ScannedScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = file_.open();
    seed_scan_scenario(db);
  }
  JournalFile file_;
};

// The spawner is the inline one, so the scan and the audit batch have both ended when
// mark_main_window_ready returns, and the snapshot can be read without waiting.
TEST_F(ScannedScenario, TheStartupScanReportsEveryIssueInOrderAndDeliversTheBatch) {
  auto r = make_runtime(file_.path(), kScenarioScanMs);
  auto ready = r.runtime->mark_main_window_ready("main");
  ASSERT_TRUE(ready);
  EXPECT_EQ(r.events->kinds(), std::vector<std::string>{"startup-completed"});
  const auto s = r.snapshot();
  EXPECT_EQ(pr::activation_status_text(s.activation_status), "active");
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::Completed);
  EXPECT_EQ(issue_lines(s.issue_summary), scenario_issue_lines());
  // The single audit issue belongs to op-logfail. Audit issues are gathered after the batch, so
  // the seven rows it delivered leave none behind.
  EXPECT_EQ(s.issue_summary.business_issue_count, 13u);
  EXPECT_EQ(s.issue_summary.audit_issue_count, 1u);

  // Oldest outbox rows first; the one whose log row cannot be written fails.
  ASSERT_TRUE(s.audit_summary);
  // The counts add up as 8 selected = 7 delivered + 1 failed. The batch also takes rows that
  // failed before, as op-again shows, and a failure in the middle does not stop the rows after it.
  // The failed row is not counted under remaining here, though a single retry of it does count it.
  EXPECT_EQ(pr::audit_summary_json(*s.audit_summary).dump(),
            R"({"selected":8,"delivered":7,"alreadyDelivered":0,"conflicted":0,"failed":1,"remaining":0,"items":[)"
            R"({"operationId":"op-retry","selectedStatus":"pending","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false},)"
            R"({"operationId":"op-repair","selectedStatus":"pending","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false},)"
            R"({"operationId":"op-decide","selectedStatus":"pending","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false},)"
            R"({"operationId":"op-stop","selectedStatus":"pending","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false},)"
            R"({"operationId":"op-recover","selectedStatus":"pending","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false},)"
            R"({"operationId":"op-logfail","selectedStatus":"pending","finalStatus":"failed","safeErrorCode":"PROVISIONING_AUDIT_BATCH_FAILED","operationLogProduced":false,"explicitRetryRequired":true},)"
            R"({"operationId":"op-done","selectedStatus":"pending","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false},)"
            R"({"operationId":"op-again","selectedStatus":"failed","finalStatus":"delivered","safeErrorCode":null,"operationLogProduced":true,"explicitRetryRequired":false}],)"
            R"("safeErrorCode":"PROVISIONING_AUDIT_BATCH_FAILED"})");
  // One failed row among delivered ones makes the audit status "partial". The snapshot's own error
  // code stays unset, because the scan itself completed.
  EXPECT_EQ(pr::audit_status_text(s.audit_status), "partial");
  EXPECT_FALSE(s.safe_error_code);

  auto db = file_.open();
  const std::string at = "2026-03-01T10:05:00.001Z";  // the delivery time: the runtime's frozen clock
  // A delivery attempt raises both the revision and the attempt count, whether it succeeds or not.
  // op-again ends at 2 and 2 because it entered the batch with an earlier failure already counted.
  // The op-logfail row keeps the detailed database error, while the summary above shows the
  // general batch code.
  EXPECT_EQ(rows(db, "SELECT operation_id, delivery_status, revision, delivery_attempt_count, operation_log_id, "
                     "error_code, updated_at, delivered_at FROM manuscript_provisioning_audit_outbox ORDER BY "
                     "operation_id"),
            (std::vector<std::string>{
                "op-again|delivered|2|2|op-again|NULL|" + at + "|" + at,
                "op-decide|delivered|1|1|op-decide|NULL|" + at + "|" + at,
                "op-done|delivered|1|1|op-done|NULL|" + at + "|" + at,
                "op-logfail|failed|1|1|NULL|PROVISIONING_OPERATION_DATABASE_ERROR|" + at + "|NULL",
                "op-recover|delivered|1|1|op-recover|NULL|" + at + "|" + at,
                "op-repair|delivered|1|1|op-repair|NULL|" + at + "|" + at,
                "op-retry|delivered|1|1|op-retry|NULL|" + at + "|" + at,
                "op-stop|delivered|1|1|op-stop|NULL|" + at + "|" + at,
            }));
  // A log row uses the operation id as its own id. The deleted row that already holds the id
  // op-logfail is therefore what blocks that delivery, and the failed attempt must leave it as it
  // was.
  EXPECT_EQ(rows(db, "SELECT id, status, is_recoverable, created_at, deleted_at IS NULL FROM operation_logs ORDER BY id"),
            (std::vector<std::string>{
                "op-again|partial|0|" + at + "|1",
                "op-decide|partial|1|" + at + "|1",
                "op-done|success|0|" + at + "|1",
                "op-logfail|partial|0|t|0",  // the deleted row, untouched
                "op-recover|partial|1|" + at + "|1",
                "op-repair|partial|0|" + at + "|1",
                "op-retry|partial|0|" + at + "|1",
                "op-stop|partial|0|" + at + "|1",
            }));
  // The scan itself wrote nothing else.
  journal::expect_sound(db);
}

// Takes the one failed row through a second failure, a delivery and a repeat after delivery, then
// asks for an operation that cannot be retried. The steps build on each other's journal state, so
// their order matters.
TEST_F(ScannedScenario, AFailedDeliveryIsRetriedOneAtATime) {
  auto r = make_runtime(file_.path(), kScenarioScanMs);
  ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
  // Still not writable: failed again, one attempt more.
  auto again = r.runtime->retry_production_audit_one("op-logfail");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->audit_summary);
  // With nothing delivered the status is "failed" and not "partial". Here remaining is 1, since
  // the row still waits for a delivery.
  EXPECT_EQ(pr::audit_summary_json(*again->audit_summary).dump(),
            R"({"selected":1,"delivered":0,"alreadyDelivered":0,"conflicted":0,"failed":1,"remaining":1,"items":[)"
            R"({"operationId":"op-logfail","selectedStatus":"failed","finalStatus":"failed",)"
            R"("safeErrorCode":"PROVISIONING_AUDIT_BATCH_FAILED","operationLogProduced":false,)"
            R"("explicitRetryRequired":true}],"safeErrorCode":"PROVISIONING_AUDIT_BATCH_FAILED"})");
  EXPECT_EQ(pr::audit_status_text(again->audit_status), "failed");
  {
    auto db = file_.open();
    // Removing the deleted log row frees its id, so the next retry can insert the real one. The
    // inner scope ends this connection before the runtime works on the file again.
    journal::exec(db, "DELETE FROM operation_logs WHERE id='op-logfail'");
  }
  auto delivered = r.runtime->retry_production_audit_one("op-logfail");
  ASSERT_TRUE(delivered);
  EXPECT_EQ(pr::audit_status_text(delivered->audit_status), "completed");
  EXPECT_EQ(delivered->audit_summary->delivered, 1u);
  EXPECT_EQ(delivered->audit_summary->remaining, 0u);
  EXPECT_FALSE(delivered->safe_error_code);
  // The issue list is read again: the audit issue is gone, the business issues stay.
  auto expected = scenario_issue_lines();
  // The audit issue is the last of the expected lines, so dropping the last entry leaves exactly
  // the business issues.
  expected.pop_back();
  EXPECT_EQ(issue_lines(delivered->issue_summary), expected);
  // A delivered row is answered as already delivered; a row never in the outbox or
  // still pending is a conflict.
  auto already = r.runtime->retry_production_audit_one("op-logfail");
  EXPECT_EQ(already->audit_summary->items.at(0).final_status, pr::AuditBatchItemFinalStatus::AlreadyDelivered);
  auto unknown = r.runtime->retry_production_audit_one("op-crash");
  // A conflict still names "failed" as the selected status and still asks for an explicit retry,
  // although nothing was delivered or changed.
  EXPECT_EQ(unknown->audit_summary->items.at(0),
            (pr::AuditBatchItemResult{"op-crash", "failed", pr::AuditBatchItemFinalStatus::Conflicted,
                                      Code::AuditRetryFailed, false, true}));
  EXPECT_EQ(pr::audit_status_text(unknown->audit_status), "partial");
  // One event comes from start-up and four from the retries. A failed delivery and a conflict also
  // end as "audit-retry-completed"; the failed kind is kept for work that throws.
  EXPECT_EQ(r.events->kinds(), (std::vector<std::string>{"startup-completed", "audit-retry-completed",
                                                         "audit-retry-completed", "audit-retry-completed",
                                                         "audit-retry-completed"}));
  auto db = file_.open();
  // The three attempts are the start-up batch, the failed retry and the successful one. Asking
  // again after delivery adds neither a revision nor an attempt.
  EXPECT_EQ(rows(db, "SELECT delivery_status, revision, delivery_attempt_count FROM "
                     "manuscript_provisioning_audit_outbox WHERE operation_id='op-logfail'"),
            std::vector<std::string>{"delivered|3|3"});
  // The repeated retry found the row delivered and wrote no second log row.
  EXPECT_EQ(journal::count(db, "SELECT COUNT(*) FROM operation_logs WHERE id='op-logfail'"), 1);
}

// Shows the limit of 32 rows for the start-up batch and the order in which rows are chosen:
// earliest end time first, then operation id.
TEST(StartupScan, FortyPendingRowsGiveThirtyTwoDeliveriesAndEightRemaining) {
  JournalFile file;
  {
    auto db = file.open();
    for (int i = 0; i < 40; ++i) {
      char id[16];
      // The zero padding makes text order equal number order, which the expected id lists below
      // depend on.
      std::snprintf(id, sizeof id, "op-%02d", i);
      journal::create_root(db, journal::make_process("earlier"),
                           journal::mainline_request(journal::channel_scope(pj::DurablePlanOwnerType::Review,
                                                                            std::string("rv-") + id),
                                                     id));
      auto input = journal::terminal_input(db, id, "terminal-failed", "failed", "retryable", "retry");
      // Two rows share each time: the operation id decides between them.
      char at[48];
      // Higher numbers get earlier times, the reverse of the order of creation. For 39 and 38 the
      // minute is 0, for 9 and 8 it is 15, and for 7 and 6 it is 16. The first 32 rows by time are
      // thus op-08 to op-39, and op-00 to op-07 are left over.
      std::snprintf(at, sizeof at, "2026-03-01T11:%02d:00.000Z", (39 - i) / 2);
      input.terminal_at = at;
      journal::end_operation(db, input);
    }
  }
  auto r = make_runtime(file.path());
  ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
  const auto s = r.snapshot();
  ASSERT_TRUE(s.audit_summary);
  EXPECT_EQ(s.audit_summary->selected, 32u);
  EXPECT_EQ(s.audit_summary->delivered, 32u);
  EXPECT_EQ(s.audit_summary->remaining, 8u);
  // Rows beyond the limit are not an error; they show up as remaining and as audit issues.
  EXPECT_FALSE(s.audit_summary->safe_error_code);
  // Both ended at 11:00, so the smaller id goes first.
  EXPECT_EQ(s.audit_summary->items.front().operation_id, "op-38");
  EXPECT_EQ(s.audit_summary->items.at(1).operation_id, "op-39");
  EXPECT_EQ(s.issue_summary.audit_issue_count, 8u);
  auto db = file.open();
  // The eight rows left over are still pending, untouched by the batch, so a later run can pick
  // them up.
  EXPECT_EQ(rows(db, "SELECT operation_id FROM manuscript_provisioning_audit_outbox WHERE delivery_status='pending' "
                     "ORDER BY operation_id"),
            (std::vector<std::string>{"op-00", "op-01", "op-02", "op-03", "op-04", "op-05", "op-06", "op-07"}));
  EXPECT_EQ(journal::count(db, "SELECT COUNT(*) FROM operation_logs"), 32);
}

// An empty journal still goes through the whole path: the batch runs, selects nothing and ends as
// "completed", so its summary is present and full of zeros instead of missing.
TEST(StartupScan, AnEmptyJournalCompletesWithNothingToReport) {
  JournalFile file;
  auto r = make_runtime(file.path());
  auto ready = r.runtime->mark_main_window_ready("main");
  ASSERT_TRUE(ready);
  const auto s = r.snapshot();
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::Completed);
  EXPECT_TRUE(s.issue_summary.issues.empty());
  EXPECT_EQ(pr::audit_summary_json(*s.audit_summary).dump(),
            R"({"selected":0,"delivered":0,"alreadyDelivered":0,"conflicted":0,"failed":0,"remaining":0,)"
            R"("items":[],"safeErrorCode":null})");
  EXPECT_EQ(pr::audit_status_text(s.audit_status), "completed");
  // mark ready, complete: two revision steps after the first.
  EXPECT_EQ(s.revision, 3u);
  // The notification carries the revision reached on completion, the same 3 that the snapshot
  // shows. The generation is still 1 because nothing has shut the runtime down.
  EXPECT_EQ(r.events->all().at(0).revision, 3u);
  EXPECT_EQ(r.events->all().at(0).generation, 1u);
}

// Covers a scan that reports an error, as opposed to a job that throws. The first failure leaves
// one retry, and the second uses it up.
TEST(StartupScan, AScanThatFailsLeavesOneRetryWhichCanFailForGood) {
  JournalFile file;
  auto r = make_runtime(file.path());
  // The scan fails: the journal's tables are not where it looks.
  {
    auto db = file.open();
    // The rename comes after make_runtime on purpose. A runtime built over a file that lacks a
    // journal table reports an invalid schema, which is a different case from a scan that fails.
    journal::exec(db, "ALTER TABLE manuscript_provisioning_active_claims RENAME TO hidden_claims");
  }
  // Marking the window ready succeeds even though the scan fails; the failure is found in the
  // state and not in the return value.
  ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
  auto s = r.snapshot();
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::FailedRetryAvailable);
  EXPECT_EQ(s.safe_error_code, Code::StartupScanFailed);
  // A failed scan ends before the audit batch, so no delivery has been tried.
  EXPECT_EQ(pr::audit_status_text(s.audit_status), "not-started");
  auto retried = r.runtime->retry_production_startup_scan();
  // The retry also returns a snapshot, as it was allowed to run; its failure is in the status.
  // Only the call after it is refused with an error, and that refusal sends no event, so the list
  // below holds two entries.
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->startup_scan_status, StartupScannerState::FailedRetryExhausted);
  EXPECT_EQ(r.runtime->retry_production_startup_scan().error(), Code::StartupScanRetryExhausted);
  EXPECT_EQ(r.events->kinds(), (std::vector<std::string>{"startup-failed", "startup-failed"}));
}

TEST(StartupScan, AStartupJobThatThrowsLeavesExactlyOneRetryThatScans) {
  JournalFile file;
  {
    auto db = file.open();
    journal::create_root(db, journal::make_process("earlier"),
                         journal::mainline_request(journal::channel_scope(pj::DurablePlanOwnerType::Review, "rv1"),
                                                   "op-1"));
  }
  auto r = make_runtime(file.path());
  // The fault makes the job itself throw. The inline spawner then runs the abort action, which
  // records RuntimeStartupTaskFailed where a scan that returns an error would record
  // StartupScanFailed.
  fault::arm(pr::kFaultStartupScan, fault::Action::Fail);
  ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
  // No fault may stay armed here, or the retry below and later tests could meet it.
  fault::disarm_all();
  auto s = r.snapshot();
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::FailedRetryAvailable);
  EXPECT_EQ(s.safe_error_code, Code::RuntimeStartupTaskFailed);
  // Activation is separate from the scan: the runtime is active although its start-up job failed.
  EXPECT_EQ(pr::activation_status_text(s.activation_status), "active");
  EXPECT_EQ(r.events->kinds(), std::vector<std::string>{"startup-failed"});

  auto retried = r.runtime->retry_production_startup_scan();
  ASSERT_TRUE(retried);
  // The retry counts as used once it is taken, even when it succeeds. That is why another call
  // further down is refused although the scan has completed.
  EXPECT_TRUE(retried->startup_retry_consumed);
  s = r.snapshot();
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::Completed);
  // The operation was made by the process "earlier" and never ended, so a runtime of generation
  // gen-now sees it as left behind by a crash.
  EXPECT_EQ(issue_lines(s.issue_summary), std::vector<std::string>{"crash-candidate|op-1|null|null|null|[]"});
  EXPECT_EQ(r.runtime->retry_production_startup_scan().error(), Code::StartupScanRetryExhausted);
  EXPECT_EQ(r.events->kinds(), (std::vector<std::string>{"startup-failed", "startup-completed"}));
}

TEST(StartupScan, AStartupJobDroppedUnrunCountsAsFailed) {
  JournalFile file;
  auto r = make_runtime(file.path(), kScanClockMs, true);
  ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
  // Dropping the job fires its abort action through the guard, so a job that never ran ends in the
  // same state as one that threw.
  r.held_spawner->drop_next();
  EXPECT_EQ(r.snapshot().startup_scan_status, StartupScannerState::FailedRetryAvailable);
  // With the held spawner this call returns before the scan has run. The new job waits in the
  // queue until run_next.
  ASSERT_TRUE(r.runtime->retry_production_startup_scan());
  r.held_spawner->run_next();
  EXPECT_EQ(r.snapshot().startup_scan_status, StartupScannerState::Completed);
}

// The held job lets the shutdown land between the start of the scan and its work. The journal
// holds an ended operation whose outbox row is pending, so a late job that did its work would
// leave a visible trace.
TEST(StartupScan, AShutdownWhileTheScanRunsDiscardsItsResult) {
  JournalFile file;
  {
    auto db = file.open();
    journal::create_root(db, journal::make_process("earlier"),
                         journal::mainline_request(journal::channel_scope(pj::DurablePlanOwnerType::Review, "rv1"),
                                                   "op-1"));
    journal::end_operation(db, journal::terminal_input(db, "op-1", "terminal-failed", "failed", "retryable", "retry"));
  }
  auto r = make_runtime(file.path(), kScanClockMs, true);
  auto ready = r.runtime->mark_main_window_ready("main");
  ASSERT_TRUE(ready);
  // The job has not run yet, so activation is still under way; with the inline spawner the status
  // would already be "active".
  EXPECT_EQ(pr::activation_status_text(ready->activation_status), "activating");
  r.runtime->shutdown_production();
  r.runtime->shutdown_production();  // a second exit event does nothing more
  // The job was queued before the shutdown and still gets to run, but it must leave the state, the
  // events and the journal alone.
  r.held_spawner->run_next();
  const auto s = r.snapshot();
  EXPECT_EQ(pr::shutdown_status_text(s.shutdown_status), "stopped");
  // The status stays at Running because that was the last state stored before the shutdown, and
  // the late outcome is not allowed to replace it.
  EXPECT_EQ(s.startup_scan_status, StartupScannerState::Running);
  EXPECT_EQ(s.safe_error_code, Code::RuntimeShutdownInProgress);
  EXPECT_TRUE(s.issue_summary.issues.empty());
  ASSERT_EQ(r.events->all().size(), 1u);
  // The shutdown raised the generation from 1 to 2. The revision is compared with a snapshot taken
  // after the late job, so this also proves that the job did not move the revision.
  EXPECT_EQ(pr::notification_json(r.events->all()[0]).dump(),
            R"({"revision":)" + std::to_string(s.revision) + R"(,"generation":2,"kind":"shutdown-stopped"})");
  // Nothing was delivered by a runtime that is shutting down.
  auto db = file.open();
  EXPECT_EQ(journal::count(db, "SELECT COUNT(*) FROM operation_logs"), 0);
  EXPECT_EQ(r.runtime->retry_production_startup_scan().error(), Code::RuntimeShutdownInProgress);
  EXPECT_EQ(r.runtime->retry_production_audit_one("op-1").error(), Code::RuntimeShutdownInProgress);
  // A malformed key is refused as such even during shutdown, so the key is checked before the
  // runtime's state.
  EXPECT_EQ(r.runtime->retry_production_audit_one("a/b").error(), Code::RuntimeInvalidResourceKey);
  EXPECT_EQ(r.runtime->mark_main_window_ready("main").error(), Code::RuntimeShutdownInProgress);
}

// The scanner on its own: a shutdown that lands while a scan reads the journal.
class ShutdownMidScan final : public pr::StartupOrchestrationSource {
 public:
  // Holds a plain reference, so the scanner must outlive this source.
  explicit ShutdownMidScan(pr::StartupScanner& scanner) : scanner_(scanner) {}
  pr::AuditStoreResult<std::vector<pr::AuditStoreOutbox>> list_candidates(std::uint64_t) override { return {}; }
  pr::AuditStoreResult<std::uint64_t> count_candidates() override { return 0u; }
  pr::AuditStoreResult<std::optional<pr::AuditStoreOutbox>> read_outbox(const std::string&) override {
    return std::nullopt;
  }
  pr::AuditStoreResult<void> deliver_pending(const pr::AuditStoreOutbox&, const std::string&) override { return {}; }
  pr::AuditStoreResult<void> retry_failed(const pr::AuditStoreOutbox&, const std::string&) override { return {}; }
  pr::RuntimeResult<std::vector<pr::RuntimeIssueCandidate>> scan_business_candidates(const std::string&,
                                                                                     const std::string&) override {
    // This calls back into the scanner from inside its own run, so run_orchestrated must not hold
    // a lock that shutdown() needs while it reads the source. The call then returns an ordinary
    // empty result, which leaves the shutdown as the one reason to reject the outcome.
    scanner_.shutdown();
    return std::vector<pr::RuntimeIssueCandidate>{};
  }
  pr::RuntimeResult<std::vector<pr::RuntimeIssueCandidate>> scan_final_audit_candidates() override {
    return std::vector<pr::RuntimeIssueCandidate>{};
  }

 private:
  pr::StartupScanner& scanner_;
};

TEST(StartupScanner, AnOutcomeThatArrivesAfterShutdownIsNotStored) {
  pr::StartupScanner scanner;
  pr::AuditScheduler audit;
  ShutdownMidScan source(scanner);
  // The scan reads its source without an error, yet the state stays at Running and no issue
  // summary is stored, because the scanner was shut down on the way.
  auto s = scanner.run_orchestrated(false, source, kThisGeneration, "t", audit, "t");
  EXPECT_EQ(s.state, StartupScannerState::Running);
  EXPECT_EQ(s.last_error_code, Code::RuntimeShuttingDown);
  EXPECT_FALSE(s.issue_summary);
  // Later runs do not start.
  s = scanner.run_orchestrated(true, source, kThisGeneration, "t", audit, "t");
  // The counter still stands at 1 from the first call, so the second one was turned away before it
  // counted as a run.
  EXPECT_EQ(s.run_counter, 1u);
}

TEST(AuditScheduler, TheStartupBatchRunsOnceAndNothingRunsAfterShutdown) {
  JournalFile file;
  auto provider = *pr::SqliteRuntimeDatabaseProvider::new_production_initialized(file.path().string());
  // This is the real store over an empty journal, so the first batch has nothing to deliver and
  // ends without an error.
  pr::ProviderStartupOrchestrationSource store(
      provider, std::make_shared<const store::schema::OwnerSteps>(shell::all_owner_steps()));
  pr::AuditScheduler audit;
  EXPECT_FALSE(audit.run_startup_batch(store, "t").safe_error_code);
  // The second batch is refused for being second and not for what the store holds, since the same
  // empty store was accepted just before.
  auto second = audit.run_startup_batch(store, "t");
  EXPECT_EQ(second.safe_error_code, Code::AuditBatchFailed);
  EXPECT_TRUE(second.items.empty());
  audit.shutdown();
  // A retry after shutdown is answered with a failed item. The store does not know op-1, so a
  // scheduler that looked it up first would report a conflict instead.
  EXPECT_EQ(audit.retry_one(store, "op-1", "t"),
            (pr::AuditBatchItemResult{"op-1", "failed", pr::AuditBatchItemFinalStatus::Failed,
                                      Code::RuntimeShuttingDown, false, true}));
  // A new scheduler is needed here: the other one has used its start-up batch and could refuse for
  // that reason too.
  pr::AuditScheduler stopped;
  stopped.shutdown();
  EXPECT_EQ(stopped.run_startup_batch(store, "t").safe_error_code, Code::RuntimeShuttingDown);
}

TEST(AuditRetry, RefusalsComeBeforeAnyWorkAndSendNothing) {
  JournalFile file;
  auto r = make_runtime(file.path());
  EXPECT_EQ(r.runtime->retry_production_audit_one("op-1").error(), Code::RuntimeMainWindowNotReady);
  // The window is still not ready, yet these ids get the key error, so the key is checked first.
  // They are an empty id, one of 129 characters, one with a slash and one with a space.
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("op 1")}) {
    EXPECT_EQ(r.runtime->retry_production_audit_one(id).error(), Code::RuntimeInvalidResourceKey) << id;
  }
  // 128 characters is the longest id accepted. It passes the key check and is stopped by the next
  // one, the window that is not ready.
  EXPECT_TRUE(r.runtime->retry_production_audit_one(std::string(128, 'a')).error() ==
              Code::RuntimeMainWindowNotReady);
  EXPECT_TRUE(r.events->kinds().empty());
  // A refusal changes no state, so the revision is still the first one.
  EXPECT_EQ(r.snapshot().revision, 1u);
}

TEST(AuditRetry, WorkThatThrowsEndsTheRetryAsFailed) {
  JournalFile file;
  auto r = make_runtime(file.path());
  ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
  // Armed after start-up has finished, so the fault meets the retry's own work and nothing before
  // it.
  fault::arm(pr::kFaultAuditRetryWork, fault::Action::Fail);
  // Work that throws gives the caller an error and sends "audit-retry-failed", unlike a delivery
  // that fails in the ordinary way, which returns a summary with a failed item.
  EXPECT_EQ(r.runtime->retry_production_audit_one("op-1").error(), Code::AuditRetryFailed);
  fault::disarm_all();
  const auto s = r.snapshot();
  EXPECT_EQ(pr::audit_status_text(s.audit_status), "failed");
  EXPECT_EQ(s.safe_error_code, Code::AuditRetryFailed);
  EXPECT_EQ(r.events->kinds(), (std::vector<std::string>{"startup-completed", "audit-retry-failed"}));
  // The next retry is allowed.
  EXPECT_TRUE(r.runtime->retry_production_audit_one("op-1"));
}

// ---- Schema capability and the database provider ----

TEST(SchemaCapability, OnlyTheWholeCurrentSchemaIsAvailable) {
  // `change` is one SQL statement run on a good file before the runtime is built; an empty one
  // leaves the file as it is.
  struct Case {
    const char* name;
    const char* change;
    pr::SchemaCapability expected;
  };
  // The good files have version 61. A lower version counts as not migrated, and a higher one as
  // invalid. At version 61 a missing table is invalid too, whether it belongs to the journal or to
  // the rest of the store.
  const std::vector<Case> cases{
      {"current", "", pr::SchemaCapability::Available},
      {"version 0", "PRAGMA user_version = 0", pr::SchemaCapability::NotMigrated},
      {"version 60", "PRAGMA user_version = 60", pr::SchemaCapability::NotMigrated},
      {"version 62", "PRAGMA user_version = 62", pr::SchemaCapability::InvalidSchema},
      {"journal table missing", "DROP TABLE manuscript_provisioning_step_progress",
       pr::SchemaCapability::InvalidSchema},
      {"store table missing", "DROP TABLE recycle_entries", pr::SchemaCapability::InvalidSchema},
  };
  for (const auto& c : cases) {
    JournalFile file;
    if (*c.change != '\0') {
      auto db = file.open();
      // With foreign keys on, SQLite deletes a table's rows before dropping it and can refuse when
      // other rows refer to them. The setting belongs to this connection alone.
      journal::exec(db, "PRAGMA foreign_keys = OFF");
      journal::exec(db, c.change);
    }
    auto r = make_runtime(file.path());
    EXPECT_EQ(pr::capability_status_text(r.snapshot().capability_status),
              pr::capability_status_text([&] {
                // Turns the expected capability into the status shown in a snapshot. ReadFailed
                // leaves the switch and reaches the last return, so the lambda returns a value on
                // that path too.
                switch (c.expected) {
                  case pr::SchemaCapability::Available: return pr::CapabilityStatus::Available;
                  case pr::SchemaCapability::NotMigrated: return pr::CapabilityStatus::UnavailableNotMigrated;
                  case pr::SchemaCapability::InvalidSchema: return pr::CapabilityStatus::UnavailableInvalidSchema;
                  case pr::SchemaCapability::ReadFailed: break;
                }
                return pr::CapabilityStatus::ReadFailed;
              }()))
        << c.name;
  }
}

TEST(DatabaseProvider, OpensAnExistingFileOnlyWithForeignKeysOnAndNeverCreatesIt) {
  TempDir dir;
  // A missing file and a directory give the same error, so the caller cannot tell the two apart by
  // code.
  EXPECT_EQ(pr::SqliteRuntimeDatabaseProvider::new_production_initialized((dir.path() / "none.sqlite3").string())
                .error(),
            Code::RuntimeDatabaseProviderFailed);
  EXPECT_EQ(pr::SqliteRuntimeDatabaseProvider::new_production_initialized(dir.path().string()).error(),
            Code::RuntimeDatabaseProviderFailed);

  JournalFile file;
  auto provider = *pr::SqliteRuntimeDatabaseProvider::new_production_initialized(file.path().string());
  EXPECT_EQ(provider->safe_source_id(), "production-initialized");
  // Runs the same check on the three ways to open the database. SQLite keeps the foreign key
  // setting per connection, so each one has to switch it on for itself.
  for (auto open : {&pr::RuntimeDatabaseProvider::open_read_only, &pr::RuntimeDatabaseProvider::open_audit,
                    &pr::RuntimeDatabaseProvider::open_ownership}) {
    // The outer parentheses are needed because a call binds tighter than `.*`.
    auto db = ((*provider).*open)();
    ASSERT_TRUE(db);
    EXPECT_EQ(journal::count(*db, "PRAGMA foreign_keys"), 1);
  }
  auto read_only = provider->open_read_only();
  // The same statement fails here and succeeds on the audit connection below, so the failure comes
  // from the read-only mode and not from the SQL.
  EXPECT_FALSE(read_only->exec("CREATE TABLE t (x)"));
  auto writable = provider->open_audit();
  EXPECT_TRUE(writable->exec("CREATE TABLE t (x)"));
  writable->close();

  // The provider was made while the file existed. Opening after the removal must fail again
  // instead of letting SQLite create an empty database, which the last check confirms.
  std::filesystem::remove(file.path());
  EXPECT_EQ(provider->open_audit().error(), Code::RuntimeDatabaseProviderFailed);
  EXPECT_EQ(provider->open_read_only().error(), Code::RuntimeDatabaseProviderFailed);
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

// ---- Installation ----

pr::RuntimeInstallation installation_for(const std::filesystem::path& database) {
  // One process generation goes to the claim context, the transport, the leases and the
  // installation itself, so they speak for the same process. The transport and the installation
  // also share one monotonic clock.
  pr::RuntimeInstallation in;
  in.database_path = database.string();
  auto clock = std::make_shared<FixedRepositoryUtcClock>(kScanClockMs);
  in.claim_context = std::make_shared<const pj::ClaimOwnershipRepositoryContext>(
      pj::ClaimOwnershipRepositoryContext{kThisGeneration, clock});
  in.process_generation = kThisGeneration;
  auto monotonic = std::make_shared<ManualMonotonicClock>();
  in.transport = planning::PlanningAuthorityTransportFoundation::create(kThisGeneration, monotonic);
  in.leases = planning::OwnerAuthorityLeaseRegistry::from_process_generation(kThisGeneration);
  in.monotonic_clock = monotonic;
  in.owners = shell::all_owner_steps();
  in.spawner = std::make_shared<InlineSpawner>();
  in.events = std::make_shared<RecordingEvents>();
  return in;
}

TEST(Installation, RegistersTheServicesThenTheRuntimeOnceAndOnlyOverAnExistingFile) {
  JournalFile file;
  TestApp missing;
  EXPECT_EQ(pr::install_provisioning_runtime(missing.app(), installation_for(file.path().parent_path() / "none"))
                .error(),
            Code::RuntimeDatabaseProviderFailed);
  // The database is checked before anything is registered, so a failed installation leaves the
  // application's state empty.
  EXPECT_TRUE(missing.app().state().registration_order().empty());

  TestApp app;
  ASSERT_TRUE(pr::install_provisioning_runtime(app.app(), installation_for(file.path())));
  const auto first = app.app().state().get<pr::ProvisioningRuntime>();
  ASSERT_TRUE(first);
  const auto order = app.app().state().registration_order();
  ASSERT_EQ(order.size(), 8u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The runtime comes last, after the services. Names are compared by searching for a part, so
    // extra text around a type name does not matter, but the position of each entry does.
    static const char* const kExpected[] = {
        "ProductionAdapterRegistry",       "CanonicalRecoveryNeedBridge",
        "CanonicalRecoveryApplicationOrchestration", "ReviewRecoveryApplicationService",
        "ExperimentRecoveryApplicationService",      "SharedExecutorFoundationProvider",
        "ProvisioningRecoveryRuntimeFacade",         "ProvisioningRuntime"};
    EXPECT_NE(order[i].find(kExpected[i]), std::string::npos) << order[i];
  }
  // A second installation is refused as a whole: the runtime is still the same object and the
  // count stays at eight, so no service was registered twice.
  EXPECT_EQ(pr::install_provisioning_runtime(app.app(), installation_for(file.path())).error(),
            Code::RuntimeAlreadyInitialized);
  EXPECT_EQ(app.app().state().get<pr::ProvisioningRuntime>(), first);
  EXPECT_EQ(app.app().state().registration_order().size(), 8u);
  // An error code has two texts: the upper-case one with a prefix that commands send, and the
  // plain name of the enumerator.
  EXPECT_EQ(pr::wire_text(Code::RuntimeAlreadyInitialized), "PROVISIONING_RUNTIME_ALREADY_INITIALIZED");
  EXPECT_EQ(pr::enumerator_name(Code::RuntimeDatabaseProviderFailed), "RuntimeDatabaseProviderFailed");
}

TEST(Installation, TheCommandsRejectWithTheCodeAsAJsonString) {
  JournalFile file;
  TestApp app;
  ASSERT_TRUE(pr::install_provisioning_runtime(app.app(), installation_for(file.path())));
  const std::vector<app::CommandEntry> commands{
      {"provisioning_runtime_get_snapshot", app::RunMode::AtOnce, &pr::provisioning_runtime_get_snapshot_command},
      {"provisioning_runtime_mark_main_window_ready", app::RunMode::AtOnce,
       &pr::provisioning_runtime_mark_main_window_ready_command},
      {"provisioning_runtime_retry_audit_one", app::RunMode::TaskBlocking,
       &pr::provisioning_runtime_retry_audit_one_command},
  };
  // The last argument is the label of the calling window. "side" is not the main window, so the
  // command refuses and gives the code as a bare JSON string.
  auto refused = app.invoke(commands, "provisioning_runtime_mark_main_window_ready", nlohmann::json::object(), "side");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), app::Value("PROVISIONING_RUNTIME_INVALID_READY_WINDOW"));
  auto missing = app.invoke(commands, "provisioning_runtime_retry_audit_one", nlohmann::json::object());
  ASSERT_FALSE(missing);
  // A missing argument is caught while the arguments are read, before the command's own work, so
  // the answer is a sentence and not one of the runtime's codes.
  EXPECT_EQ(missing.error(), app::Value("invalid args `operationId` for command `provisioning_runtime_retry_audit_one`: "
                                        "command provisioning_runtime_retry_audit_one missing required key operationId"));
  auto snapshot = app.invoke(commands, "provisioning_runtime_get_snapshot", nlohmann::json::object());
  ASSERT_TRUE(snapshot);
  // The two refused calls left the state alone, so the revision is still 1.
  EXPECT_EQ((*snapshot)["revision"], 1);

  // Nothing was installed in this application, so the command fails when it looks up the runtime.
  TestApp bare;
  auto no_runtime = bare.invoke(commands, "provisioning_runtime_get_snapshot", nlohmann::json::object());
  ASSERT_FALSE(no_runtime);
  EXPECT_EQ(no_runtime.error(),
            app::Value("state not managed for field `runtime` on command `provisioning_runtime_get_snapshot`"));
}

// ---- Pieces of the ports ----

TEST(DescriptorDigest, EachPartIsPrefixedByItsLengthAsEightBigEndianBytes) {
  // Worked out by hand: "d" then 00..01 "a" then 00..02 "bc".
  std::string bytes = "d";
  // The pieces must stay separate. "\x01a" in one literal would be read as the single byte 0x1a,
  // and a literal that starts with zero bytes would end at the first of them when turned into a
  // string.
  bytes += std::string(7, '\0') + "\x01" + "a";
  bytes += std::string(7, '\0') + "\x02" + "bc";
  // The lengths keep the borders between parts: {"a", "bc"} and {"ab", "c"} join to the same
  // letters but carry the lengths 1, 2 and 2, 1. The leading "d" has no length before it.
  EXPECT_EQ(pr::length_prefixed_hash("d", {"a", "bc"}), digest::sha256_hex(bytes));
  // The digests are fixed values, so a change to what goes into a descriptor, or to the way it is
  // hashed, shows up here.
  const auto registry = pr::ProductionAdapterRegistry::build_review_and_experiment_primary("/db");
  EXPECT_EQ(registry->core().review_primary.descriptor_digest,
            "a9ac77015e813c7026ac154359c99a02280301a9e808efd4903e3bd3f0c6173f");
  EXPECT_EQ(registry->core().experiment_primary.descriptor_digest,
            "3e9d617152cf5845ad034ee776ec7f645bb25d39ea96b75db9f04307e963db17");
}

TEST(TaskSpawner, TheAbortActionRunsOnceOnlyForAJobThatThrows) {
  struct Case {
    bool throws;
    int aborts;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    // A new runtime for each case keeps the counts apart. The counters are atomic because the job
    // may run on another thread than the test.
    app::AsyncRuntime async(1, 1);
    pr::AppShellRuntimeTaskSpawner spawner(async);
    std::atomic<int> ran{0};
    std::atomic<int> aborted{0};
    spawner.spawn(
        [&, throws = c.throws] {
          ++ran;
          if (throws) throw std::runtime_error("unexpected");
        },
        [&] { ++aborted; });
    // The counts may be read only after the job and a possible abort action have ended.
    async.wait_idle();
    async.shutdown();
    EXPECT_EQ(ran.load(), 1) << c.throws;
    EXPECT_EQ(aborted.load(), c.aborts) << c.throws;
  }
}

TEST(Ticker, BindsOneCallbackAndStartsOnlyWithOne) {
  app::AsyncRuntime async(1, 1);
  auto state = std::make_shared<pr::AsyncTickerState>(std::chrono::milliseconds(1));
  pr::AppShellAsyncHeartbeatTicker ticker(state, async);
  // A stop without a start must not advance the generation, which the exact count at the end
  // depends on.
  ticker.stop();  // never started: nothing happens
  EXPECT_EQ(state->generation.load(), 0u);
  // Without a callback the start is refused and the ticker is not left marked as running, so a
  // later start can still succeed.
  EXPECT_EQ(ticker.start().error(), Code::RuntimeActivationFailed);
  EXPECT_FALSE(state->running.load());

  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  ASSERT_TRUE(ticker.bind_tick([&] {
    std::lock_guard lock(mutex);
    ++ticks;
    ticked.notify_all();
  }));
  // The first callback stays bound; a second one is refused and does not replace it.
  EXPECT_EQ(ticker.bind_tick([] {}).error(), Code::RuntimeAlreadyInitialized);
  EXPECT_EQ(*ticker.start(), pr::TickerStart::Started);
  // Starting twice is not an error, but the second call begins nothing new and leaves the
  // generation alone.
  EXPECT_EQ(*ticker.start(), pr::TickerStart::AlreadyRunning);
  {
    std::unique_lock lock(mutex);
    // The condition also covers a tick that came before the wait began. The 60 seconds are an
    // upper limit for a slow machine; the wait normally ends at the first tick.
    ASSERT_TRUE(ticked.wait_for(lock, std::chrono::seconds(60), [&] { return ticks > 0; }));
  }
  ticker.stop();
  EXPECT_FALSE(state->running.load());
  // The one real start and the one real stop have each raised the generation by one, from 0 to 2.
  EXPECT_EQ(state->generation.load(), 2u);
  // The callback refers to the mutex, the condition variable and the counter, which are destroyed
  // before `async` when the test ends. The runtime is therefore shut down while they still exist.
  async.shutdown();
}

}  // namespace
}  // namespace tarvend::test::runtime
