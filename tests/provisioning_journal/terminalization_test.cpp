/*
 * Tests the two writes that end a provisioning attempt, one dropping the attempt's active claim
 * and the other keeping it. A typical test creates an operation, builds a terminal input, calls
 * one of the two wrappers and looks at the returned attempt or error. Where a refusal must leave
 * no trace, it compares a snapshot of the rows from before the call with the rows after it. The
 * last tests follow the consequences: whether a channel can be claimed again, and what a
 * literature aggregate writes into its child summaries.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace tarvend::test::journal {
namespace {

using pj::DurablePlanOwnerType;

class TerminalizationTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = file_.open(); }

  // A fresh review operation with its own owner.
  std::string new_operation() {
    // The counter gives each operation its own owner, 'rv1' with 'op-1', then 'rv2' with 'op-2',
    // so a claim still held by one cannot block the next in the same test.
    const std::string n = std::to_string(++operations_);
    create_root(db_, process_, mainline_request(channel_scope(DurablePlanOwnerType::Review, "rv" + n), "op-" + n));
    return "op-" + n;
  }
  pj::RepositoryResult<pj::TerminalWriteResult> release(const pj::TerminalAttemptInput& in) {
    return pj::terminalize_attempt_release_claim_and_enqueue_audit(db_, in);
  }
  pj::RepositoryResult<pj::TerminalWriteResult> retain(const pj::TerminalAttemptInput& in) {
    return pj::terminalize_attempt_retain_claim_and_enqueue_audit(db_, in);
  }

  // Members are destroyed in reverse order, so the connection closes before the file object goes
  // away.
  JournalFile file_;
  sqlite::Connection db_;
  JournalProcess process_ = make_process("a");
  int operations_ = 0;
};

struct TupleCase {
  const char* status;
  const char* phase;
  const char* classification;
  const char* next_action;
  // Empty means that the input carries no partial kind. The admitted partial and recovery-required
  // tuples have one, and the other admitted tuples do not.
  std::optional<std::string> partial_kind;
  bool in_taxonomy;
};

// A tuple is judged as a whole, not field by field. With 'terminal-blocked', the phase 'failed' is
// admitted for 'blocked' and 'stop', and 'repair-required' is admitted in the phase 'blocked', but
// 'failed' together with 'repair-required' is refused.
TEST_F(TerminalizationTest, OnlyTheFrozenTaxonomyEndsAnOperation) {
  const std::optional<std::string> kind = "physical-only";
  const std::vector<TupleCase> cases{
      {"terminal-completed", "completed", "completed", "none", std::nullopt, true},
      {"terminal-failed", "failed", "retryable", "retry", std::nullopt, true},
      {"terminal-failed", "failed", "repair-required", "repair", std::nullopt, true},
      {"terminal-partial", "partial", "retryable", "retry", kind, true},
      {"terminal-partial", "partial", "repair-required", "repair", kind, true},
      {"terminal-recovery-required", "failed", "provisioning-recovery-required", "recover", kind, true},
      {"terminal-recovery-required", "partial", "provisioning-recovery-required", "recover", kind, true},
      {"terminal-lifecycle-required", "blocked", "lifecycle-decision-required", "lifecycle-decision", std::nullopt,
       true},
      {"terminal-lifecycle-required", "failed", "lifecycle-decision-required", "lifecycle-decision", std::nullopt,
       true},
      {"terminal-blocked", "blocked", "repair-required", "repair", std::nullopt, true},
      {"terminal-blocked", "blocked", "blocked", "stop", std::nullopt, true},
      {"terminal-blocked", "failed", "blocked", "stop", std::nullopt, true},
      {"terminal-blocked", "failed", "repair-required", "repair", std::nullopt, false},
      {"terminal-partial", "partial", "retryable", "retry", std::nullopt, false},
      {"terminal-recovery-required", "failed", "provisioning-recovery-required", "recover", std::nullopt, false},
      {"terminal-failed", "partial", "retryable", "retry", std::nullopt, false},
      {"terminal-failed", "failed", "retryable", "repair", std::nullopt, false},
      {"terminal-completed", "completed", "retryable", "retry", std::nullopt, false},
      {"active", "preflight", "completed", "none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto op = new_operation();
    // A completed attempt with unfinished steps is refused for its progress. Converging them
    // first, also for the completed row outside the taxonomy, leaves the tuple as the only thing
    // to refuse.
    if (std::string(c.status) == "terminal-completed") converge_steps(db_, op);
    auto in = terminal_input(db_, op, c.status, c.phase, c.classification, c.next_action, c.partial_kind);
    // Taken after the steps have converged, so the comparison covers only what the terminal write
    // does.
    const auto before = all_rows(db_);
    auto r = release(in);
    // The name leaves out the next action and the partial kind, so an admitted and a refused row
    // can share it, such as 'terminal-failed/failed/retryable' with 'retry' and with 'repair'.
    const std::string name = std::string(c.status) + "/" + c.phase + "/" + c.classification;
    if (!c.in_taxonomy) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().code, "PROVISIONING_OPERATION_INVALID_INPUT") << name;
      EXPECT_EQ(r.error().message, "terminal tuple is not part of the frozen taxonomy") << name;
      EXPECT_EQ(all_rows(db_), before) << name;
      continue;
    }
    ASSERT_TRUE(r) << name << ": " << r.error().code << " " << r.error().message;
    // One call returns both the ended attempt and its new outbox record. The attempt moves from
    // revision 0 to 1, and the times in both come from the input's terminal_at, not from a clock.
    const auto& [attempt, outbox] = *r;
    EXPECT_EQ(attempt.operation_status, c.status);
    EXPECT_EQ(attempt.phase, c.phase);
    EXPECT_EQ(attempt.revision, 1);
    EXPECT_EQ(attempt.terminal_at, in.terminal_at);
    EXPECT_EQ(attempt.updated_at, in.terminal_at);
    EXPECT_EQ(attempt.partial_kind, c.partial_kind);
    EXPECT_EQ(outbox, (pj::ProvisioningAuditOutbox{op, "pending", 0, 0, std::nullopt, std::nullopt, in.terminal_at,
                                                   in.terminal_at, std::nullopt}));
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE operation_id = '" + op + "'"),
              0);
  }
  // Completed needs a passed final verification.
  const auto op = new_operation();
  // With the steps converged, the verification outcome is all that is left to refuse. It counts as
  // invalid input, unlike unfinished steps, which have their own error code.
  converge_steps(db_, op);
  auto in = terminal_input(db_, op, "terminal-completed", "completed", "completed", "none");
  in.final_verification_outcome = "not-passed";
  EXPECT_EQ(release(in).error().code, "PROVISIONING_OPERATION_INVALID_INPUT");
}

// The message shows which comparison failed. A repeated release finds no claim, because the first
// one removed it, so the error speaks of the claim and carries none. A repeated retain still has
// its claim and fails on the attempt instead. Both errors carry the current attempt, so the caller
// can see how the operation ended.
TEST_F(TerminalizationTest, AnOperationEndsExactlyOnce) {
  const auto a = new_operation();
  const auto in = terminal_input(db_, a, "terminal-failed", "failed", "retryable", "retry");
  ASSERT_TRUE(release(in));
  const auto after = all_rows(db_);
  auto again = release(in);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "PROVISIONING_OPERATION_CAS_CONFLICT");
  EXPECT_EQ(again.error().message, "attempt or claim expected revision/owner no longer matches");
  ASSERT_TRUE(again.error().current_attempt);
  EXPECT_EQ(again.error().current_attempt->operation_status, "terminal-failed");
  EXPECT_FALSE(again.error().current_claim);
  EXPECT_EQ(all_rows(db_), after);

  const auto b = new_operation();
  const auto kept = terminal_input(db_, b, "terminal-recovery-required", "partial", "provisioning-recovery-required",
                                   "recover", "file-ref-registered");
  ASSERT_TRUE(retain(kept));
  auto retained_again = retain(kept);
  ASSERT_FALSE(retained_again);
  EXPECT_EQ(retained_again.error().message, "attempt expected revision or state no longer matches");
  ASSERT_TRUE(retained_again.error().current_attempt);
  EXPECT_EQ(retained_again.error().current_attempt->operation_status, "terminal-recovery-required");
  EXPECT_EQ(retained_again.error().current_attempt->revision, 1);
}

// The refusals share one operation and one snapshot. That works only because none of them writes:
// the attempt has to stay at revision 0 with its claim for the next input to be wrong in just one
// respect.
TEST_F(TerminalizationTest, StaleExpectationsAreConflictsThatWriteNothing) {
  const auto op = new_operation();
  const auto before = all_rows(db_);
  auto stale_revision = terminal_input(db_, op, "terminal-failed", "failed", "retryable", "retry");
  stale_revision.expected_revision = -1;
  auto r = release(stale_revision);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PROVISIONING_OPERATION_CAS_CONFLICT");
  EXPECT_EQ(r.error().message, "attempt expected revision or state no longer matches");
  ASSERT_TRUE(r.error().current_attempt);
  EXPECT_EQ(r.error().current_attempt->revision, 0);

  auto stale_phase = terminal_input(db_, op, "terminal-failed", "failed", "retryable", "retry");
  stale_phase.expected_phase = "inspection";
  EXPECT_EQ(release(stale_phase).error().message, "attempt expected revision or state no longer matches");

  auto other_holder = terminal_input(db_, op, "terminal-failed", "failed", "retryable", "retry");
  // The revision and phase still match here, so the holder alone causes the conflict. The error
  // returns the claim as stored, held by 'gen-a'.
  other_holder.claim_owner_token = "gen-b";
  auto refused = release(other_holder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "attempt or claim expected revision/owner no longer matches");
  ASSERT_TRUE(refused.error().current_claim);
  EXPECT_EQ(refused.error().current_claim->claim_owner_token, "gen-a");

  // The tuple and the expectations are right, but no step has converged. This is reported under
  // its own code, not as a conflict.
  auto incomplete = terminal_input(db_, op, "terminal-completed", "completed", "completed", "none");
  auto not_converged = release(incomplete);
  ASSERT_FALSE(not_converged);
  EXPECT_EQ(not_converged.error().code, "terminal-progress-incomplete");

  auto missing = terminal_input(db_, op, "terminal-failed", "failed", "retryable", "retry");
  // The input is built for the real operation and renamed afterwards, so only the id is wrong.
  missing.operation_id = "op-none";
  EXPECT_EQ(release(missing).error().message, "attempt not found");
  EXPECT_EQ(all_rows(db_), before);
}

TEST_F(TerminalizationTest, ARetainedClaimMustBeTheRevisionTheCallerRead) {
  const auto op = new_operation();
  auto in = terminal_input(db_, op, "terminal-recovery-required", "failed", "provisioning-recovery-required", "recover",
                           "physical-only");
  // The new claim is not at revision 5. Retain has to notice this because the claim outlives the
  // write, whereas release is about to delete it.
  in.expected_claim_revision = 5;
  const auto before = all_rows(db_);
  auto refused = retain(in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PROVISIONING_OPERATION_CAS_CONFLICT");
  EXPECT_EQ(refused.error().message, "attempt or retained claim expected revision/owner no longer matches");
  EXPECT_EQ(all_rows(db_), before);
  // Release compares only the claim's id and holder, and admits this tuple too.
  ASSERT_TRUE(release(in));
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM manuscript_provisioning_active_claims"), 0);
}

TEST_F(TerminalizationTest, RetainRefusesOtherTuplesBeforeTouchingTheDatabase) {
  const auto op = new_operation();
  auto holder = file_.open();
  // BEGIN IMMEDIATE takes SQLite's single write lock, so no other connection can start a write
  // until the ROLLBACK below. The operation has to be created before this point, since creating it
  // writes.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  // An invalid-input error instead of a database error, while the lock is held, shows that the
  // tuple is checked before a transaction is begun.
  auto refused = retain(terminal_input(db_, op, "terminal-failed", "failed", "retryable", "retry"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PROVISIONING_OPERATION_INVALID_INPUT");
  EXPECT_EQ(refused.error().message, "retained Claim requires the frozen recovery-required terminal tuple");
  // The release variant does reach the database, which is busy.
  auto busy_db = file_.open(0);
  // The same tuple is valid for release, so this call gets past the input check and fails at the
  // first step that needs the lock.
  auto busy = pj::terminalize_attempt_release_claim_and_enqueue_audit(
      busy_db, terminal_input(db_, op, "terminal-failed", "failed", "retryable", "retry"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(busy.error().message, "begin terminal transaction: bounded SQLite operation failure");
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
}

TEST_F(TerminalizationTest, AReleasedClaimFreesTheChannelAndARetainedOneKeepsIt) {
  seed_owner(db_, DurablePlanOwnerType::Finding, "f1");
  seed_owner(db_, DurablePlanOwnerType::Finding, "f2");
  const auto f1 = channel_scope(DurablePlanOwnerType::Finding, "f1");
  const auto f2 = channel_scope(DurablePlanOwnerType::Finding, "f2");
  create_root(db_, process_, mainline_request(f1, "op-f1"));
  create_root(db_, process_, mainline_request(f2, "op-f2"));
  end_operation(db_, terminal_input(db_, "op-f1", "terminal-blocked", "blocked", "blocked", "stop"));
  // The final `true` keeps the claim; the call for 'op-f1' leaves it out and the claim is
  // released.
  end_operation(db_,
                terminal_input(db_, "op-f2", "terminal-recovery-required", "failed", "provisioning-recovery-required",
                               "recover", "physical-only"),
                true);
  // Both new operations ask for a channel whose earlier operation has ended. The claim decides,
  // not the status: 'f1' is free again, while 'f2' is still held by the ended 'op-f2'.
  EXPECT_TRUE(pj::initialize_mainline_operation_atomically(db_, process_.context, mainline_request(f1, "op-f1b"),
                                                           process_.builder));
  auto kept = pj::initialize_mainline_operation_atomically(db_, process_.context, mainline_request(f2, "op-f2b"),
                                                           process_.builder);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "active-claim-conflict");
  EXPECT_EQ(rows(db_, "SELECT operation_id FROM manuscript_provisioning_active_claims ORDER BY operation_id"),
            (std::vector<std::string>{"op-f1b", "op-f2"}));
}

TEST_F(TerminalizationTest, ALiteratureAggregateSyncsEachChannelByItsOwnSteps) {
  seed_owner(db_, DurablePlanOwnerType::Literature, "lit1");
  create_root(db_, process_, mainline_request(literature_aggregate_scope("lit1"), "op-agg"));
  // The aggregate's folder steps and the whole outline channel converge; the notes
  // channel does not.
  converge_steps(db_, "op-agg", 6);
  end_operation(db_, terminal_input(db_, "op-agg", "terminal-failed", "failed", "retryable", "retry"));
  // The outline child is completed and ready although the aggregate failed, because its own steps
  // converged. The notes child takes over the aggregate's classification and next action,
  // 'retryable' and 'retry'. The ORDER BY fixes the order of the expected rows.
  EXPECT_EQ(rows(db_, "SELECT manuscript_channel, revision, child_summary_status, result_classification, next_action, "
                      "default_readiness, final_verification_outcome, original_cause_code, updated_at FROM "
                      "manuscript_provisioning_literature_child_states ORDER BY manuscript_channel"),
            (std::vector<std::string>{
                "dedicated_notes|1|terminal-unresolved|retryable|retry|not-ready|not-passed|NULL|2026-03-01T11:00:00.000Z",
                "literature_outline|1|terminal-completed|completed|none|ready|passed|NULL|2026-03-01T11:00:00.000Z"}));

  // A summary row that no longer names the aggregate stops the whole terminal write.
  seed_owner(db_, DurablePlanOwnerType::Literature, "lit2");
  create_root(db_, process_, mainline_request(literature_aggregate_scope("lit2"), "op-agg2"));
  // 'op-agg' is an existing operation, so the row is wrong only about which operation it follows.
  // The outline row of the same aggregate stays correct.
  exec(db_, "UPDATE manuscript_provisioning_literature_child_states SET current_operation_id = 'op-agg' WHERE "
            "aggregate_operation_id = 'op-agg2' AND manuscript_channel = 'dedicated_notes'");
  const auto before = all_rows(db_);
  auto refused = release(terminal_input(db_, "op-agg2", "terminal-failed", "failed", "retryable", "retry"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "literature-projection-conflict");
  EXPECT_EQ(refused.error().message, "aggregate terminal Literature projection authority changed");
  // One mismatched child is enough to undo everything: the attempt, its claim and the matching
  // outline summary are all as they were.
  EXPECT_EQ(all_rows(db_), before);
}

}  // namespace
}  // namespace tarvend::test::journal
