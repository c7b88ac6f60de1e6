// The runtime through tarvend-invoke, as the page drives it: it waits for each answer
// and for the state-changed event before it sends its next request. Also the crash
// tests: a process ended at each statement of an audit delivery.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "common/fault_point.hpp"
#include "invoke_driver.hpp"
#include "scan_scenario.hpp"
#include "test_support.hpp"

namespace tarvend::test::runtime {
namespace {

using journal::rows;
// Ordered, so that an answer keeps the key order it came in.
using json = nlohmann::ordered_json;

// The payload of the next state-changed event of `kind` not waited for yet.
json wait_for_event(InvokeDriver& app, const std::string& kind) {
  // When no such event came, that is recorded as a failure and the caller gets a null value, since
  // ADD_FAILURE does not end the test.
  const std::string line = app.wait_for_event(kind);
  if (line.empty()) {
    ADD_FAILURE() << "no event " << kind;
    return json();
  }
  return json::parse(line)["payload"];
}

// Ends the input; every event line the program wrote, in order.
std::vector<std::string> finish(InvokeDriver& app) {
  // The input has to end before the lines are read: shutdown writes an event of its own, and the
  // list would lack it otherwise.
  EXPECT_EQ(app.finish(), 0) << app.result().err;
  return app.event_lines();
}

std::filesystem::path database_of(const std::filesystem::path& data_home) {
  return data_home / "local.morvik.desktop" / "morvik.sqlite3";
}

// The event lines of a kind.
std::vector<std::string> of_kind(const std::vector<std::string>& events, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (json::parse(e)["payload"].value("kind", "") == kind) out.push_back(e);
  }
  return out;
}

// Pins the counters of one run: the snapshot starts at revision 1 and generation 0, start-up ends
// at 3 and 1, shutdown at 5 and 2. Answers are compared as text, so a key added or moved fails the
// test.
TEST(RuntimeThroughInvoke, AFreshDirectoryFromFirstSnapshotToShutdown) {
  TempDir home;
  InvokeDriver app(home.path());
  // The snapshot as the page receives it, keys in their order.
  EXPECT_EQ(without_timestamps(app.ok_ordered("provisioning_runtime_get_snapshot")).dump(),
            R"({"activationStatus":"waiting-for-main-window","capabilityStatus":"available",)"
            R"("startupScanStatus":"not-started","auditStatus":"not-started","shutdownStatus":"running",)"
            R"("mainWindowReady":false,"startupTaskGeneration":0,"startupRetryConsumed":false,)"
            R"("issueSummary":{"issues":[],"businessIssueCount":0,"auditIssueCount":0},"auditSummary":null,)"
            R"("heartbeatRegistryCount":0,"abandonedExecutionCount":0,"safeErrorCode":null,"markdownBytesRead":0,)"
            R"("revision":1})");
  EXPECT_EQ(app.err_ordered("provisioning_runtime_mark_main_window_ready", json::object(), "side").dump(),
            R"("PROVISIONING_RUNTIME_INVALID_READY_WINDOW")");
  // A well-formed operation id gets as far as the window check and is refused there. The malformed
  // one after it is answered with the key error although the window is still not ready, so the key
  // is checked first.
  EXPECT_EQ(app.err_ordered("provisioning_runtime_retry_audit_one", {{"operationId", "op-1"}}).dump(),
            R"("PROVISIONING_RUNTIME_MAIN_WINDOW_NOT_READY")");
  EXPECT_EQ(app.err_ordered("provisioning_runtime_retry_audit_one", {{"operationId", "../op"}}).dump(),
            R"("PROVISIONING_RUNTIME_INVALID_RESOURCE_KEY")");
  auto ready = app.ok_ordered("provisioning_runtime_mark_main_window_ready");
  EXPECT_EQ(ready["mainWindowReady"], true);
  EXPECT_EQ(ready["startupTaskGeneration"], 1);
  const auto completed = wait_for_event(app, "startup-completed");
  auto snapshot = app.ok_ordered("provisioning_runtime_get_snapshot");
  EXPECT_EQ(snapshot["activationStatus"], "active");
  EXPECT_EQ(snapshot["startupScanStatus"], "completed");
  EXPECT_EQ(snapshot["auditStatus"], "completed");
  EXPECT_EQ(snapshot["revision"], completed["revision"]);
  EXPECT_EQ(app.ok_ordered("provisioning_runtime_get_audit_summary").dump(),
            R"({"status":"completed","summary":{"selected":0,"delivered":0,"alreadyDelivered":0,"conflicted":0,)"
            R"("failed":0,"remaining":0,"items":[],"safeErrorCode":null}})");
  EXPECT_EQ(app.ok_ordered("provisioning_runtime_get_startup_issues").dump(),
            R"({"issues":[],"businessIssueCount":0,"auditIssueCount":0})");
  EXPECT_EQ(app.err_ordered("provisioning_runtime_retry_startup_scan").dump(), R"("PROVISIONING_STARTUP_SCAN_RETRY_EXHAUSTED")");
  // A second ready changes nothing.
  EXPECT_EQ(app.ok_ordered("provisioning_runtime_mark_main_window_ready")["revision"], completed["revision"]);

  const auto events = finish(app);
  // The refused requests and the repeated ready call wrote no event. The count is asserted because
  // the lines are indexed below.
  ASSERT_EQ(events.size(), 2u);
  // The payload's keys in their order, as the line carries them.
  EXPECT_EQ(events[0], R"({"event":"provisioning-runtime-state-changed","payload":{"revision":3,"generation":1,)"
                       R"("kind":"startup-completed"}})");
  EXPECT_EQ(events[1], R"({"event":"provisioning-runtime-state-changed","payload":{"revision":5,"generation":2,)"
                       R"("kind":"shutdown-stopped"}})");
}

TEST(RuntimeThroughInvoke, AJournalAnEarlierProcessLeftIsReportedAndAFailedDeliveryRetried) {
  TempDir home;
  InvokeDriver(home.path()).finish();  // makes the database
  {
    auto db = sqlite::Connection::open(database_of(home.path()).string(), store::kReadWriteOpenFlags);
    ASSERT_TRUE(db);
    // SQLite keeps this setting per connection, so the seeding connection has to switch it on
    // itself.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON;"));
    seed_scan_scenario(*db);
  }
  InvokeDriver app(home.path());
  app.ok_ordered("provisioning_runtime_mark_main_window_ready");
  wait_for_event(app, "startup-completed");
  // Another process's claims, whatever their age, are crash candidates to this one.
  auto expected = scenario_issue_lines();
  // Both operations are taken out of the shared list and put back below as crash candidates. The
  // bars in the search text make it match a whole field, not part of a longer id.
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [](const std::string& l) {
                                  return l.find("|op-fresh|") != std::string::npos ||
                                         l.find("|op-stale|") != std::string::npos;
                                }),
                 expected.end());
  // The three crash candidates stand together because the list is compared in order. op-crash has
  // to be found here, as the insertion point is the place after it.
  const auto crash_end = std::find(expected.begin(), expected.end(), "crash-candidate|op-crash|null|null|null|[]");
  expected.insert(crash_end + 1, {"crash-candidate|op-fresh|null|null|null|[]",
                                  "crash-candidate|op-stale|null|null|null|[]"});
  auto issues = app.ok_ordered("provisioning_runtime_get_startup_issues");
  EXPECT_EQ(issue_lines(issues), expected);
  EXPECT_EQ(issues["businessIssueCount"], 13);
  EXPECT_EQ(issues["auditIssueCount"], 1);
  auto summary = app.ok_ordered("provisioning_runtime_get_audit_summary");
  // Seven delivered rows and one failed row make the pass partial; the failed one is the single
  // audit issue counted above.
  EXPECT_EQ(summary["status"], "partial");
  EXPECT_EQ(summary["summary"]["delivered"], 7);
  EXPECT_EQ(summary["summary"]["failed"], 1);

  // The log row that blocks op-logfail is still there, so this retry fails too. The request itself
  // is answered as a success: the failed delivery shows in the status and the error code.
  auto again = app.ok_ordered("provisioning_runtime_retry_audit_one", {{"operationId", "op-logfail"}});
  EXPECT_EQ(again["auditStatus"], "failed");
  EXPECT_EQ(again["safeErrorCode"], "PROVISIONING_AUDIT_BATCH_FAILED");
  {
    auto db = sqlite::Connection::open(database_of(home.path()).string(), store::kReadWriteOpenFlags);
    ASSERT_TRUE(db->exec("DELETE FROM operation_logs WHERE id='op-logfail'"));
  }
  auto delivered = app.ok_ordered("provisioning_runtime_retry_audit_one", {{"operationId", "op-logfail"}});
  EXPECT_EQ(delivered["auditStatus"], "completed");
  EXPECT_EQ(delivered["auditSummary"]["items"][0]["finalStatus"], "delivered");
  EXPECT_EQ(delivered["issueSummary"]["auditIssueCount"], 0);
  const auto events = finish(app);
  EXPECT_EQ(of_kind(events, "audit-retry-completed").size(), 2u);
  EXPECT_EQ(of_kind(events, "startup-completed").size(), 1u);

  auto db = sqlite::Connection::open(database_of(home.path()).string(), store::kReadWriteOpenFlags);
  EXPECT_EQ(journal::count(*db, "SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox WHERE "
                                "delivery_status <> 'delivered'"),
            0);
  // Seven rows from the start-up pass and one from the last retry; the row deleted above does not
  // count.
  EXPECT_EQ(journal::count(*db, "SELECT COUNT(*) FROM operation_logs WHERE module='provisioning'"), 8);
}

TEST(RuntimeThroughInvoke, AStartupTaskThatFailsUnexpectedlyLeavesExactlyOneRetry) {
  TempDir home;
  // The fault makes the first scan fail. The retry below runs in the same process with the same
  // setting and completes, so the point fires once.
  InvokeDriver app(home.path(), {{"TARVEND_FAULT_POINTS", std::string(pr::kFaultStartupScan) + "=fail"}});
  app.ok_ordered("provisioning_runtime_mark_main_window_ready");
  wait_for_event(app, "startup-failed");
  auto failed = app.ok_ordered("provisioning_runtime_get_snapshot");
  EXPECT_EQ(failed["startupScanStatus"], "failed-retry-available");
  EXPECT_EQ(failed["safeErrorCode"], "PROVISIONING_RUNTIME_STARTUP_TASK_FAILED");
  auto retry = app.ok_ordered("provisioning_runtime_retry_startup_scan");
  // The answer that accepts the retry already shows it as spent, and a further one is refused even
  // though this one completes.
  EXPECT_EQ(retry["startupRetryConsumed"], true);
  wait_for_event(app, "startup-completed");
  EXPECT_EQ(app.ok_ordered("provisioning_runtime_get_snapshot")["startupScanStatus"], "completed");
  EXPECT_EQ(app.err_ordered("provisioning_runtime_retry_startup_scan").dump(), R"("PROVISIONING_STARTUP_SCAN_RETRY_EXHAUSTED")");
  const auto events = finish(app);
  EXPECT_EQ(of_kind(events, "startup-failed").size(), 1u);
  EXPECT_EQ(of_kind(events, "startup-completed").size(), 1u);
}

// ---- A process ended in the middle of an audit delivery ----

struct DeliveryCrashPoint {
  const char* point;
  // The process ends at this hit of the point, counted from 1: kFaultWrite with 2 lets the log row
  // be written and stops at the outbox update.
  std::uint64_t nth;
};

TEST(DeliveryCrash, AProcessEndedAtEachStatementLeavesNothingAndTheNextStartDeliversOnce) {
  const std::vector<DeliveryCrashPoint> points{{sqlite::kFaultBegin, 1},
                                               {sqlite::kFaultWrite, 1},  // the log row
                                               {sqlite::kFaultWrite, 2},  // the outbox compare-and-set
                                               {sqlite::kFaultCommit, 1}};
  // Leaves one ended operation whose outbox row is pending. The connection closes when the lambda
  // returns, so it is not open at the fork below; SQLite connections must not be carried into a
  // child process.
  auto one_pending_row = [](const JournalFile& file) {
    auto db = file.open();
    journal::create_root(db, journal::make_process("earlier"),
                         journal::mainline_request(journal::channel_scope(pj::DurablePlanOwnerType::Review, "rv1"),
                                                   "op-1"));
    journal::end_operation(db, journal::terminal_input(db, "op-1", "terminal-failed", "failed", "retryable", "retry"));
  };
  // The start-up of a runtime with one row to deliver writes exactly these
  // statements: one transaction, the log row and the compare-and-set.
  {
    JournalFile file;
    one_pending_row(file);
    for (const char* point : {sqlite::kFaultBegin, sqlite::kFaultWrite, sqlite::kFaultCommit}) {
      // Armed for hit 1000, the points do not fire and merely count their hits, which stay at 1, 2
      // and 1.
      fault::arm(point, fault::Action::Fail, 1000);
    }
    auto r = make_runtime(file.path());
    ASSERT_TRUE(r.runtime->mark_main_window_ready("main"));
    // These counts show that the list of crash points covers the delivery. A statement added to it
    // changes a count here, and the list then needs another entry.
    EXPECT_EQ(fault::hits(sqlite::kFaultBegin), 1u);
    EXPECT_EQ(fault::hits(sqlite::kFaultWrite), 2u);
    EXPECT_EQ(fault::hits(sqlite::kFaultCommit), 1u);
    fault::disarm_all();
  }
  for (const auto& at : points) {
    SCOPED_TRACE(std::string(at.point) + "@" + std::to_string(at.nth));
    JournalFile file;
    one_pending_row(file);
    std::vector<std::string> before;
    {
      auto db = file.open();
      before = journal::all_rows(db);
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // Armed in the child alone, so the parent can deliver later, and before the runtime is made,
      // as in the counting block, so that the hit numbers agree.
      fault::arm(at.point, fault::Action::Exit, at.nth);
      auto r = make_runtime(file.path());
      (void)r.runtime->mark_main_window_ready("main");
      // Reached when the fault did not end the child. _exit keeps it from running on into the
      // parent's part of the test and from the exit handlers it inherited.
      _exit(0);
    }
    int status = 0;
    (void)test::reap_within(pid, "the child process", &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);
    {
      auto db = file.open();
      // Even at the commit point nothing of the delivery may remain: a log row without its outbox
      // change, or the reverse, would show as a difference here.
      EXPECT_EQ(journal::all_rows(db), before);
    }
    auto next = make_runtime(file.path());
    ASSERT_TRUE(next.runtime->mark_main_window_ready("main"));
    EXPECT_EQ(next.snapshot().audit_summary->delivered, 1u);
    auto db = file.open();
    // One attempt and revision 1, as if the ended process had not tried: its attempt was rolled
    // back with the rest.
    EXPECT_EQ(rows(db, "SELECT delivery_status, revision, delivery_attempt_count FROM "
                       "manuscript_provisioning_audit_outbox"),
              std::vector<std::string>{"delivered|1|1"});
    EXPECT_EQ(journal::count(db, "SELECT COUNT(*) FROM operation_logs"), 1);
    journal::expect_sound(db);
  }
}

}  // namespace
}  // namespace tarvend::test::runtime
