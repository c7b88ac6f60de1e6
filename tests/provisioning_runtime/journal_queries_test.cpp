// The journal's side of the runtime: which claims count as stale or left by a crash,
// the outbox reads, and the delivery of one outbox row into the operation log.
#include <gtest/gtest.h>

#include <algorithm>

#include "provisioning_journal/runtime_queries.hpp"
#include "runtime_fixture.hpp"

namespace tarvend::test::runtime {
namespace {

using journal::create_root;
using journal::end_operation;
using journal::exec;
using journal::make_process;
using journal::mainline_request;
using journal::rows;
using journal::terminal_input;
using pj::DurablePlanOwnerType;

// The time handed to the delivery. It differs from the times of the operations, so the rows show
// which columns the delivery sets.
constexpr const char* kDeliveredAt = "2026-03-02T08:00:00.000Z";

pj::ProvisioningScopeIdentity review(const std::string& id) {
  return journal::channel_scope(DurablePlanOwnerType::Review, id);
}

// An operation of review `owner` ended with the tuple, its outbox row pending.
void ended(sqlite::Connection& db, const std::string& op, const std::string& owner, const std::string& status,
           const std::string& phase, const std::string& classification, const std::string& next_action,
           bool retain = false) {
  create_root(db, make_process("earlier"), mainline_request(review(owner), op));
  if (status == "terminal-completed") journal::converge_steps(db, op);
  end_operation(db,
                terminal_input(db, op, status, phase, classification, next_action,
                               retain ? std::optional<std::string>("file-ref-registered") : std::nullopt),
                retain);
}

// The defaults fit a fresh outbox row: pending at revision 0. The status goes in twice, in the
// request and as the expected one, so this helper cannot make the two disagree; the cases that
// need that call deliver_audit directly.
pj::RepositoryResult<pj::ProvisioningAuditOutbox> deliver(sqlite::Connection& db, const std::string& op,
                                                          const std::string& status = "pending",
                                                          std::int64_t revision = 0) {
  return pj::deliver_audit(db, {op, status, kDeliveredAt, revision}, status);
}

class AuditDelivery : public ::testing::Test {
 protected:
  // Declared before the connection, so the file is there when the connection opens and outlives it
  // at the end: members are destroyed in reverse order.
  JournalFile file_;
  sqlite::Connection db_ = file_.open();
};

TEST_F(AuditDelivery, ACompletedOperationBecomesOneOperationLogRowAndTheOutboxRowIsDelivered) {
  ended(db_, "op-1", "rv1", "terminal-completed", "completed", "completed", "none");
  auto row = deliver(db_, "op-1");
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->delivery_status, "delivered");
  // The log row takes the operation's id as its own, success as the status of a completed
  // operation, and the delivery time for both created_at and updated_at. Reading the columns in
  // full also pins the JSON texts, key order included.
  EXPECT_EQ(rows(db_, "SELECT id, operation_type, source, module, status, risk_level, target, summary, "
                      "related_entities, impact_summary, confirmation, feedback, warnings, errors, skipped, "
                      "is_recoverable, recycle_entry_id, actor_id, actor_label, refresh_keys, schema_version, "
                      "created_at, updated_at, deleted_at FROM operation_logs"),
            std::vector<std::string>{
                "op-1|provisioning|system|provisioning|success|medium|"
                R"({"entityId":"rv1","entityType":"review","manuscriptChannel":"primary","operationId":"op-1"}|)"
                "Manuscript provisioning terminal-completed for review.|[]|NULL|NULL|"
                R"({"classification":"completed","nextAction":"none","originalCauseCode":null,"partialKind":null,)"
                R"("status":"terminal-completed"}|[]|[]|[]|0|NULL|local-user|Local user|["operationLog.changed"]|1|)"
                "2026-03-02T08:00:00.000Z|2026-03-02T08:00:00.000Z|NULL"});
  // The delivery raises revision and attempt count from 0 to 1, links the log row and sets both
  // the updated and the delivered time; the creation time stays. SELECT * pins the whole table, so
  // a new column shows here.
  EXPECT_EQ(rows(db_, "SELECT * FROM manuscript_provisioning_audit_outbox"),
            std::vector<std::string>{"op-1|delivered|1|1|op-1|NULL|2026-03-01T11:00:00.000Z|"
                                     "2026-03-02T08:00:00.000Z|2026-03-02T08:00:00.000Z"});
}

// Outcomes other than completed are logged as partial. The recoverable flag is 1 where recovery or
// a lifecycle decision is still due, and 0 for failed and blocked operations.
TEST_F(AuditDelivery, StatusAndRecoverableFlagFollowTheTerminalStatus) {
  struct Case {
    const char* status;
    const char* phase;
    const char* classification;
    const char* next_action;
    bool retain;
    const char* expected;  // status|is_recoverable|summary
  };
  const std::vector<Case> cases{
      {"terminal-recovery-required", "failed", "provisioning-recovery-required", "recover", true,
       "partial|1|Manuscript provisioning terminal-recovery-required for review."},
      {"terminal-lifecycle-required", "blocked", "lifecycle-decision-required", "lifecycle-decision", false,
       "partial|1|Manuscript provisioning terminal-lifecycle-required for review."},
      {"terminal-failed", "failed", "retryable", "retry", false,
       "partial|0|Manuscript provisioning terminal-failed for review."},
      {"terminal-blocked", "blocked", "blocked", "stop", false,
       "partial|0|Manuscript provisioning terminal-blocked for review."},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one database, so each gets its own operation and review: op-1 with rv1, op-2
    // with rv2. A claim retained by an earlier case thus belongs to another review.
    const std::string op = "op-" + std::to_string(++n);
    ended(db_, op, "rv" + std::to_string(n), c.status, c.phase, c.classification, c.next_action, c.retain);
    ASSERT_TRUE(deliver(db_, op)) << c.status;
    EXPECT_EQ(rows(db_, "SELECT status, is_recoverable, summary FROM operation_logs WHERE id='" + op + "'"),
              std::vector<std::string>{c.expected});
  }
}

TEST_F(AuditDelivery, ALiveLogRowOfTheSameIdCountsAsWrittenWithoutASecondRow) {
  ended(db_, "op-1", "rv1", "terminal-failed", "failed", "retryable", "retry");
  // The summary 'earlier' differs from the text a delivery would write, which is how the last
  // check tells that the row was neither replaced nor rewritten.
  exec(db_, "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
            "actor_id, actor_label, created_at, updated_at) VALUES ('op-1', 'provisioning', 'system', "
            "'provisioning', 'partial', 'medium', '{}', 'earlier', 'local-user', 'Local user', 't', 't')");
  auto row = deliver(db_, "op-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->delivery_status, "delivered");
  EXPECT_EQ(rows(db_, "SELECT id, summary FROM operation_logs"), std::vector<std::string>{"op-1|earlier"});
}

TEST_F(AuditDelivery, ALogRowThatIsDeletedOrAnotherModulesMakesTheDeliveryFailed) {
  // Each text completes the UPDATE below and spoils the log row in one way: the first marks it
  // deleted, the second gives it to another module. Such a row holds the id but does not count as
  // this operation's entry.
  for (const char* existing : {"module='provisioning', deleted_at='2026-01-01T00:00:00Z'", "module='review'"}) {
    JournalFile file;
    auto db = file.open();
    ended(db, "op-1", "rv1", "terminal-failed", "failed", "retryable", "retry");
    exec(db, "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
             "actor_id, actor_label, created_at, updated_at) VALUES ('op-1', 'provisioning', 'system', "
             "'provisioning', 'partial', 'medium', '{}', 'earlier', 'local-user', 'Local user', 't', 't')");
    exec(db, std::string("UPDATE operation_logs SET ") + existing);
    auto row = deliver(db, "op-1");
    // The call succeeds even though the log row could not be written: the failure is stored in the
    // outbox row.
    ASSERT_TRUE(row) << existing;
    // A failed attempt is counted and moves the revision like a delivered one, but leaves no log
    // id and no delivered time.
    EXPECT_EQ(rows(db, "SELECT delivery_status, revision, delivery_attempt_count, operation_log_id, error_code, "
                       "updated_at, delivered_at FROM manuscript_provisioning_audit_outbox"),
              std::vector<std::string>{"failed|1|1|NULL|PROVISIONING_OPERATION_DATABASE_ERROR|"
                                       "2026-03-02T08:00:00.000Z|NULL"})
        << existing;
    // A failed row is delivered again once the log row can be written.
    exec(db, "DELETE FROM operation_logs");
    // The failure left the row at status failed and revision 1, so the caller has to name these;
    // pending at 0 would now be refused as a conflict.
    auto again = deliver(db, "op-1", "failed", 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->delivery_status, "delivered");
    EXPECT_EQ(again->delivery_attempt_count, 2);
  }
}

TEST_F(AuditDelivery, AnOperationWithoutAChannelWritesANullChannelIntoTheTarget) {
  journal::seed_owner(db_, DurablePlanOwnerType::Literature, "lit1");
  create_root(db_, make_process("earlier"), mainline_request(journal::literature_aggregate_scope("lit1"), "op-agg"));
  end_operation(db_, terminal_input(db_, "op-agg", "terminal-failed", "failed", "retryable", "retry"));
  ASSERT_TRUE(deliver(db_, "op-agg"));
  // The channel key stays in the JSON with null rather than being left out, so the target has the
  // same four keys for both kinds of scope.
  EXPECT_EQ(rows(db_, "SELECT target FROM operation_logs"),
            std::vector<std::string>{
                R"({"entityId":"lit1","entityType":"literature","manuscriptChannel":null,"operationId":"op-agg"})"});
}

TEST_F(AuditDelivery, RefusalsChangeNothing) {
  ended(db_, "op-1", "rv1", "terminal-failed", "failed", "retryable", "retry");
  create_root(db_, make_process("earlier"), mainline_request(review("rv2"), "op-active"));
  // Ending an operation is what makes its outbox row, so an active one has none. The row is put in
  // by hand to get past the not-found check and reach the check for a terminal attempt.
  exec(db_, "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, created_at, updated_at) VALUES "
            "('op-active', 't', 't')");
  const auto before = journal::all_rows(db_);
  struct Case {
    const char* name;
    std::function<pj::RepositoryResult<pj::ProvisioningAuditOutbox>()> call;
    const char* code;
    const char* message;
  };
  // Several refusals share one code and differ in the message. A stale revision (7 against the
  // stored 0) or an unexpected stored status is told apart from a request that is inconsistent in
  // itself or asks for a delivered row.
  const std::vector<Case> cases{
      {"stale revision", [&] { return deliver(db_, "op-1", "pending", 7); }, "PROVISIONING_OUTBOX_DELIVERY_CONFLICT",
       "outbox revision or status changed"},
      {"status not as expected", [&] { return deliver(db_, "op-1", "failed", 0); },
       "PROVISIONING_OUTBOX_DELIVERY_CONFLICT", "outbox revision or status changed"},
      {"delivered asked for",
       [&] { return pj::deliver_audit(db_, {"op-1", "delivered", kDeliveredAt, 0}, "delivered"); },
       "PROVISIONING_OUTBOX_DELIVERY_CONFLICT", "outbox delivery action does not match expected status"},
      {"request and action disagree",
       [&] { return pj::deliver_audit(db_, {"op-1", "failed", kDeliveredAt, 0}, "pending"); },
       "PROVISIONING_OUTBOX_DELIVERY_CONFLICT", "outbox delivery action does not match expected status"},
      {"no outbox row", [&] { return deliver(db_, "op-none"); }, "PROVISIONING_OPERATION_NOT_FOUND",
       "audit outbox not found"},
      {"active attempt", [&] { return deliver(db_, "op-active"); }, "PROVISIONING_OUTBOX_DELIVERY_CONFLICT",
       "only terminal root or aggregate attempts produce user audit"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // Compared after each refusal, so a change is pinned on the case that made it. No attempt is
    // counted for a refusal, unlike for a failed log insert.
    EXPECT_EQ(journal::all_rows(db_), before) << c.name;
  }
  // The connection is left outside any transaction, ready for the next delivery.
  EXPECT_TRUE(deliver(db_, "op-1"));
}

// A log insert that SQLite answers by rolling the whole transaction back (as it does
// on a full disk or an I/O error) must not let the outbox change commit on its own.
TEST_F(AuditDelivery, AnInsertThatEndsTheTransactionLeavesTheOutboxRowUntouched) {
  ended(db_, "op-1", "rv1", "terminal-failed", "failed", "retryable", "retry");
  // RAISE(ROLLBACK) ends the transaction along with the insert. A delivery that went on would run
  // its outbox update outside a transaction, where SQLite commits each statement by itself.
  exec(db_, "CREATE TRIGGER test_log_rollback BEFORE INSERT ON operation_logs BEGIN SELECT RAISE(ROLLBACK, "
            "'disk full'); END");
  const auto before = journal::all_rows(db_);
  auto r = deliver(db_, "op-1");
  // An error comes back, not a row marked failed: with the transaction gone, the outcome is not
  // recorded and the row stays pending for a later attempt.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(r.error().message, "insert audit OperationLog: bounded SQLite operation failure");
  EXPECT_EQ(journal::all_rows(db_), before);
}

// An insert that fails with the transaction still open is a durable "failed" outcome.
TEST_F(AuditDelivery, AnInsertThatFailsInsideTheTransactionCommitsTheRowAsFailed) {
  ended(db_, "op-1", "rv1", "terminal-failed", "failed", "retryable", "retry");
  // RAISE(ABORT) undoes the insert alone and keeps the transaction open, so the failed status can
  // still be committed in it.
  exec(db_, "CREATE TRIGGER test_log_abort BEFORE INSERT ON operation_logs BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto r = deliver(db_, "op-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->delivery_status, "failed");
  EXPECT_EQ(r->error_code, "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(journal::count(db_, "SELECT COUNT(*) FROM operation_logs"), 0);
}

TEST(AuditOutboxReads, CandidatesArePendingAndFailedRowsByTimeThenIdWithinTheLimit) {
  JournalFile file;
  auto db = file.open();
  for (int i = 1; i <= 4; ++i) {
    ended(db, "op-" + std::to_string(i), "rv" + std::to_string(i), "terminal-failed", "failed", "retryable", "retry");
  }
  // op-2 and op-3 share one time that is earlier than that of op-4, so both come before it and
  // their ids decide between them.
  exec(db, "UPDATE manuscript_provisioning_audit_outbox SET updated_at='2026-01-01T00:00:00.000Z' "
           "WHERE operation_id IN ('op-3', 'op-2')");
  exec(db, "UPDATE manuscript_provisioning_audit_outbox SET delivery_status='failed', error_code='X' "
           "WHERE operation_id='op-4'");
  ASSERT_TRUE(deliver(db, "op-1"));
  auto ids = [&](std::uint64_t limit) {
    std::vector<std::string> out;
    auto listed = pj::list_audit_delivery_candidates(db, limit);
    EXPECT_TRUE(listed);
    for (const auto& row : *listed) out.push_back(row.operation_id + ":" + row.delivery_status);
    return out;
  };
  EXPECT_EQ(ids(pj::kNoCandidateLimit), (std::vector<std::string>{"op-2:pending", "op-3:pending", "op-4:failed"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"op-2:pending", "op-3:pending"}));
  // A limit of 0 returns nothing; the unlimited read has to be asked for with kNoCandidateLimit.
  EXPECT_TRUE(ids(0).empty());
  EXPECT_EQ(*pj::count_audit_delivery_candidates(db), 3u);
  // The star opens the result, and what is inside is an optional: a missing row, as for op-none
  // below, is a successful read with no value, not an error.
  EXPECT_EQ((*pj::read_audit_state(db, "op-1"))->delivery_status, "delivered");
  EXPECT_FALSE(*pj::read_audit_state(db, "op-none"));
}

// ---- Stale and crashed claims ----

class ClaimCandidates : public ::testing::Test {
 protected:
  // The claim of an active review operation of `process`, its heartbeat and progress
  // as given.
  void active(const std::string& op, const std::string& owner, const std::string& process,
              const std::string& heartbeat, const std::string& progress) {
    create_root(db_, make_process(process), mainline_request(review(owner), op));
    exec(db_, "UPDATE manuscript_provisioning_active_claims SET last_heartbeat_at='" + heartbeat +
                  "', last_progress_at='" + progress + "' WHERE operation_id='" + op + "'");
  }
  std::vector<std::string> found(const std::string& now) {
    // kThisGeneration stands for the running process: claims made by "now" are its own and judged
    // by age, while those made by "earlier" belong to another process.
    auto listed = pj::list_stale_or_crash_claim_candidates(db_, kThisGeneration, now);
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    for (const auto& c : *listed) out.push_back(c.claim.operation_id + ":" + c.reason);
    return out;
  }
  // The same where claims made at one time come in the order of their random ids.
  std::vector<std::string> found_sorted(const std::string& now) {
    auto out = found(now);
    std::sort(out.begin(), out.end());
    return out;
  }
  JournalFile file_;
  sqlite::Connection db_ = file_.open();
};

TEST_F(ClaimCandidates, ThisProcessesClaimIsStaleFromFiveMinutesOnEitherTimeForm) {
  // 2026-03-01T10:00:00Z is 1772359200000 ms.
  active("op-ms", "rv1", "now", "1772359200000", "2026-03-01T09:00:00.000Z");
  active("op-text", "rv2", "now", "2026-03-01T10:00:00.000Z", "2026-03-01T09:59:00.000Z");
  // One millisecond short of the limit of 300000; the next check lies one past it, at 300001. In
  // both rows the progress is older than the heartbeat, so the heartbeat sets the age.
  EXPECT_TRUE(found("2026-03-01T10:04:59.999Z").empty());  // 299999 ms
  EXPECT_EQ(found_sorted("2026-03-01T10:05:00.001Z"), (std::vector<std::string>{"op-ms:stale", "op-text:stale"}));
}

TEST_F(ClaimCandidates, TheLaterOfProgressAndHeartbeatCounts) {
  active("op-ms", "rv1", "now", "1772359200000", "2026-03-01T10:03:00.000Z");
  active("op-text", "rv2", "now", "2026-03-01T09:00:00.000Z", "2026-03-01T10:03:00.000Z");
  // Six minutes after the first heartbeat but three after the progress, so neither is stale. At
  // 10:08:00.001 the progress too is 300001 ms old.
  EXPECT_TRUE(found("2026-03-01T10:06:00.000Z").empty());
  EXPECT_EQ(found_sorted("2026-03-01T10:08:00.001Z"), (std::vector<std::string>{"op-ms:stale", "op-text:stale"}));
}

// An RFC 3339 heartbeat beside a time SQLite cannot read makes the test NULL: not
// stale. (A heartbeat without a "T" is read as a number of milliseconds, and text
// that is no number reads as 0 there.)
TEST_F(ClaimCandidates, AnEarlierProcessesClaimIsACrashWhateverItsTimesAndUnreadableTimesAreNotStale) {
  // The heartbeat equals the first time asked about, so its age is zero: belonging to another
  // process is enough to make it a crash.
  active("op-crash", "rv1", "earlier", "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z");
  active("op-odd", "rv2", "now", "2026-03-01T99:99", "later");
  // Here the heartbeat is readable and long past, yet the unreadable progress beside it is enough
  // to keep the claim from being stale.
  active("op-odd2", "rv3", "now", "2026-01-01T00:00:00.000Z", "zz-unreadable");
  EXPECT_EQ(found("2026-03-01T10:00:00.000Z"), std::vector<std::string>{"op-crash:crash"});
  EXPECT_EQ(found("2027-01-01T00:00:00.000Z"), std::vector<std::string>{"op-crash:crash"});
}

TEST_F(ClaimCandidates, OnlyClaimsOfActiveAttemptsAreListedInClaimOrder) {
  active("op-b", "rv1", "earlier", "1", "2026-03-01T10:00:00.000Z");
  active("op-a", "rv2", "earlier", "1", "2026-03-01T10:00:00.000Z");
  active("op-kept", "rv3", "earlier", "1", "2026-03-01T10:00:00.000Z");
  // op-b now has the earlier claim time, so it is listed ahead of op-a; sorted by id it would come
  // second.
  exec(db_, "UPDATE manuscript_provisioning_active_claims SET claimed_at='2026-02-01T00:00:00.000Z' "
            "WHERE operation_id='op-b'");
  // A retained claim of an operation that ended is no candidate.
  end_operation(db_,
                terminal_input(db_, "op-kept", "terminal-recovery-required", "failed",
                               "provisioning-recovery-required", "recover", "file-ref-registered"),
                true);
  EXPECT_EQ(found("2026-03-01T10:00:00.000Z"), (std::vector<std::string>{"op-b:crash", "op-a:crash"}));
}

}  // namespace
}  // namespace tarvend::test::runtime
