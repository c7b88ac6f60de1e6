/*
 * Drives the start of a successor operation behind an ended one in a SQLite journal, checking both
 * the returned outcome and the rows left behind. The fixture creates op-root and ends it with a
 * chosen result tuple; tests then request a retry or repair naming it as predecessor. Refusals and
 * commits known not to have landed must leave the database unchanged, so snapshots are taken just
 * before the call and compared after it. An identical request sent again must find the first
 * successor instead of creating a second.
 */
#include <gtest/gtest.h>

#include "common/fault_point.hpp"
#include "journal_fixture.hpp"
#include "provisioning_journal/plan_identity.hpp"

namespace tarvend::test::journal {
namespace {

using pj::ChainedOutcome;
using pj::DurablePlanIntent;
using pj::DurablePlanOwnerType;

// A review whose root operation "op-root" ended as failed and retryable (or with
// the tuple a test chooses), waiting for its successor.
class ChainedTest : public ::testing::Test {
 public:  // the table cases arrange the fixture through a reference
  void SetUp() override { db_ = file_.open(); }
  // Faults are armed through free functions rather than fixture state, so a test that leaves early
  // on an ASSERT could otherwise hand an armed fault to the next one.
  void TearDown() override { fault::disarm_all(); }

  // The four texts must agree with each other, since the attempts table has check constraints over
  // them; the defaults describe a failure that asks for a retry. Ending the root also moves its
  // revision from 0 to 1.
  void end_root(const std::string& status = "terminal-failed", const std::string& phase = "failed",
                const std::string& classification = "retryable", const std::string& next_action = "retry",
                std::optional<std::string> partial_kind = std::nullopt, bool retain = false) {
    create_root(db_, process_, mainline_request(scope_, "op-root"));
    end_operation(db_, terminal_input(db_, "op-root", status, phase, classification, next_action, partial_kind),
                  retain);
  }
  // Runs on the fixture's own connection. Tests about locking call the initializer directly
  // instead, because they need a second connection to the same file.
  pj::ChainedAtomicInitializationResult chain(const pj::ChainedAtomicInitializationRequest& request) {
    return pj::initialize_inner_with_connection(db_, process_.context, request, process_.builder);
  }
  // The default revision of 1 is the one an ended root has. Passing 0 describes the root as it was
  // before it ended and is refused with PredecessorRevisionMismatch.
  pj::ChainedAtomicInitializationRequest retry(const std::string& op = "op-retry", std::int64_t revision = 1) const {
    return chained_request(scope_, op, "op-root", DurablePlanIntent::Retry, revision);
  }
  void expect_outcome(const pj::ChainedAtomicInitializationResult& r, ChainedOutcome expected,
                      const std::string& name = "") {
    // Comparing the names rather than the enum values makes a failed case print readable outcomes,
    // with the case name added after them.
    EXPECT_EQ(pj::outcome_name(r.outcome), pj::outcome_name(expected)) << name;
  }

  // Declared before db_, so on destruction the connection goes first and the file object after it.
  JournalFile file_;
  sqlite::Connection db_;
  JournalProcess process_ = make_process("a");
  // Review rv1 is used without seeding in these tests, whereas cases about finding f1 first call
  // seed_owner for it.
  pj::ProvisioningScopeIdentity scope_ = channel_scope(DurablePlanOwnerType::Review, "rv1");
};

TEST_F(ChainedTest, ARetryIsChainedToItsPredecessorAndAnIdenticalRequestReplays) {
  end_root();
  // At this point op-root is the one operation in the table, so these rows can later be compared
  // with a query restricted to op-root, after op-retry has been added beside it.
  const auto predecessor_rows = rows(db_, "SELECT * FROM manuscript_provisioning_operation_attempts");
  auto r = chain(retry());
  expect_outcome(r, ChainedOutcome::Initialized);
  ASSERT_TRUE(r.authority);
  const auto& authority = *r.authority;
  EXPECT_EQ(authority.operation_id, "op-retry");
  EXPECT_EQ(authority.predecessor_operation_id, "op-root");
  EXPECT_EQ(authority.root_operation_id, "op-root");
  EXPECT_EQ(authority.attempt_revision, 0);
  // The fingerprint and the plan id are pinned as literal hashes. A change to what enters the plan
  // identity, or to how it is serialized, fails here even if writer and reader still agree with
  // each other.
  EXPECT_EQ(authority.plan_identity_fingerprint, "a7f27dc19967421a1cb3a2f9506b74c4542e40d9b6bdd1a6a5c4954d28cd4f53");
  EXPECT_EQ(authority.plan_id, "a3cce02e65a1820e6afcf913f08df810525fce1f2854f5e5097196aa4ee0f581");
  EXPECT_EQ(authority.step_count, 7);
  ASSERT_TRUE(authority.claim_id);
  EXPECT_EQ(rows(db_, "SELECT intent, trigger_kind, phase, operation_status, previous_operation_id, "
                      "root_operation_id, started_at FROM manuscript_provisioning_operation_attempts WHERE "
                      "operation_id = 'op-retry'"),
            std::vector<std::string>{"retry|explicit-retry|preflight|active|op-root|op-root|2026-03-02T10:00:00.000Z"});
  // The two times come from different sources. The heartbeat 1772359200000 is in epoch
  // milliseconds and equals 2026-03-01T10:00:00Z, a day before claimed_at, so it is not derived
  // from the request's creation time.
  EXPECT_EQ(rows(db_, "SELECT claim_owner_token, claimed_at, last_heartbeat_at FROM "
                      "manuscript_provisioning_active_claims WHERE operation_id = 'op-retry'"),
            std::vector<std::string>{"gen-a|2026-03-02T10:00:00.000Z|1772359200000"});
  EXPECT_EQ(rows(db_, "SELECT planner_version, intent FROM manuscript_provisioning_step_plans WHERE operation_id = "
                      "'op-retry'"),
            std::vector<std::string>{"mv12-r1-r-v1|retry"});
  // One intended row for each of the plan's seven steps: a new successor starts with its whole
  // plan recorded and no step begun.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM manuscript_provisioning_step_progress WHERE operation_id = 'op-retry' AND "
                       "boundary = 'intended'"),
            7);
  // The predecessor is never changed.
  EXPECT_EQ(rows(db_, "SELECT * FROM manuscript_provisioning_operation_attempts WHERE operation_id = 'op-root'"),
            predecessor_rows);

  // Taken after the successor exists, so the comparison below proves that a replay writes nothing,
  // not even a fresh heartbeat.
  const auto after = all_rows(db_);
  auto again = chain(retry());
  expect_outcome(again, ChainedOutcome::AuthoritativeExisting);
  EXPECT_EQ(again.authority, r.authority);
  EXPECT_EQ(all_rows(db_), after);

  // The same successor id asked for at another time is not this request.
  auto later = retry();
  // One second is enough: the creation time belongs to the identity of the request, so reusing the
  // successor's id with another time is a conflict and not a replay.
  later.created_at = "2026-03-02T10:00:01.000Z";
  expect_outcome(chain(later), ChainedOutcome::IdentityConflict);

  // The successor of the successor still names the chain's first operation.
  end_operation(db_, terminal_input(db_, "op-retry", "terminal-partial", "partial", "repair-required", "repair",
                                    "multi-channel"));
  // The expected revision is 1 again because op-retry, created at revision 0, was moved on by its
  // own ending. The predecessor is now op-retry, while the root id must still be op-root.
  auto repair = chained_request(scope_, "op-repair", "op-retry", DurablePlanIntent::Repair, 1,
                                "2026-03-03T10:00:00.000Z");
  auto second = chain(repair);
  expect_outcome(second, ChainedOutcome::Initialized);
  EXPECT_EQ(second.authority->root_operation_id, "op-root");
  expect_sound(db_);
}

// The same request is sent at several stages of the successor's life, and the outcome follows the
// successor's current state. The steps after the second file is opened build on each other, so
// their order matters.
TEST_F(ChainedTest, AnExistingSuccessorIsReportedAsItStands) {
  end_root();
  ASSERT_EQ(chain(retry()).outcome, ChainedOutcome::Initialized);
  end_operation(db_, terminal_input(db_, "op-retry", "terminal-blocked", "blocked", "blocked", "stop"));
  auto terminal = chain(retry());
  expect_outcome(terminal, ChainedOutcome::TerminalExisting);
  ASSERT_TRUE(terminal.authority);
  // Ending the successor raised its revision from 0 to 1 and released its claim, which is why the
  // authority returned here carries no claim id.
  EXPECT_EQ(terminal.authority->attempt_revision, 1);
  EXPECT_FALSE(terminal.authority->claim_id);

  // A successor ended as recovery-required (its claim released).
  JournalFile other;
  // Starts again on an empty journal, because op-retry has already ended as blocked in the first
  // one.
  db_ = other.open();
  end_root();
  ASSERT_EQ(chain(retry()).outcome, ChainedOutcome::Initialized);
  end_operation(db_, terminal_input(db_, "op-retry", "terminal-recovery-required", "partial",
                                    "provisioning-recovery-required", "recover", "physical-only"));
  expect_outcome(chain(retry()), ChainedOutcome::RecoveryRequiredExisting);

  // A durable fact that changed since the successor was planned.
  seed_managed_root(db_, "/r");
  // The successor is still recorded as recovery-required, yet staleness is reported: a changed
  // durable fact takes precedence over the successor's own terminal state.
  expect_outcome(chain(retry()), ChainedOutcome::DurableAuthorityStale);

  // A successor without a plan cannot be proven.
  exec(db_, "PRAGMA foreign_keys = OFF; DELETE FROM manuscript_provisioning_step_progress WHERE operation_id = "
            "'op-retry'; DELETE FROM manuscript_provisioning_step_plans WHERE operation_id = 'op-retry'");
  expect_outcome(chain(retry()), ChainedOutcome::ProvisioningRecoveryRequired);
  // db_ is a fixture member and would outlive the local file object, so it is closed before that
  // object is destroyed.
  db_.close();
}

TEST_F(ChainedTest, RequestsRefusedBeforeAnySql) {
  end_root();
  const auto before = all_rows(db_);
  auto holder = file_.open();
  // Holds the write lock during the table below. A malformed request must still come back as
  // IdentityConflict, which shows that its fields are checked before the database is touched.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));  // any SQL would find the database busy
  struct Case {
    const char* name;
    std::function<void(pj::ChainedAtomicInitializationRequest&)> change;
  };
  // Each entry breaks one field of an otherwise valid request. The offset time names the same
  // instant as a Z time would, yet is refused, so the exact text form counts and not just the
  // moment it denotes.
  const std::vector<Case> cases{
      {"its own predecessor", [](auto& r) { r.predecessor_operation_id = r.operation_id; }},
      {"negative expected revision", [](auto& r) { r.predecessor_expected_revision = -1; }},
      {"authorization id of 129 bytes", [](auto& r) { r.authorization_id = std::string(129, 'a'); }},
      {"owner id with a space", [](auto& r) { r.scope.owner_id = "rv 1"; }},
      {"illegal scope", [](auto& r) { r.scope.manuscript_channel = pj::DurableManuscriptChannel::DedicatedNotes; }},
      {"offset time", [](auto& r) { r.created_at = "2026-03-02T10:00:00+00:00"; }},
      {"upper-case placement hash", [](auto& r) { r.canonical_placement_identity_hash[3] = 'F'; }},
      {"create-default", [](auto& r) { r.intent = DurablePlanIntent::CreateDefault; }},
  };
  for (const auto& c : cases) {
    // A fresh valid request per case keeps one change from hiding the effect of another.
    auto r = retry();
    c.change(r);
    expect_outcome(chain(r), ChainedOutcome::IdentityConflict, c.name);
  }
  // The counterpart to the table: a well-formed request passes the field checks, reaches the lock
  // and reports RepositoryBusy. Without it, the table would not show that the lock was really in
  // the way.
  auto busy = file_.open(0);
  expect_outcome(pj::initialize_inner_with_connection(busy, process_.context, retry(), process_.builder),
                 ChainedOutcome::RepositoryBusy);
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  EXPECT_EQ(all_rows(db_), before);
}

// Each case prepares a predecessor that should fail, or pass, one particular gate. Where several
// gates would refuse the request, the expected outcome also fixes which of them is consulted
// first.
TEST_F(ChainedTest, PredecessorGatesAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ChainedTest&)> arrange;
    // Built after arrange has run, so it picks up a scope_ that arrange replaced, as the
    // deleted-owner cases do.
    std::function<pj::ChainedAtomicInitializationRequest(ChainedTest&)> request;
    ChainedOutcome outcome;
  };
  const auto plain_retry = [](ChainedTest& t) { return t.retry(); };
  const auto plain_repair = [](ChainedTest& t) {
    return chained_request(t.scope_, "op-repair", "op-root", DurablePlanIntent::Repair);
  };
  const std::vector<Case> cases{
      {"unknown predecessor", [](ChainedTest& t) { t.end_root(); },
       [](ChainedTest& t) { return chained_request(t.scope_, "op-retry", "op-none", DurablePlanIntent::Retry); },
       ChainedOutcome::PredecessorNotFound},
      {"predecessor in another scope",
       [](ChainedTest& t) {
         t.end_root();
         // The finding exists as an owner, so the refusal comes from the scope differing from that
         // of op-root and not from a missing owner.
         seed_owner(t.db_, DurablePlanOwnerType::Finding, "f1");
       },
       [](ChainedTest&) {
         return chained_request(channel_scope(DurablePlanOwnerType::Finding, "f1"), "op-retry", "op-root",
                                DurablePlanIntent::Retry);
       },
       ChainedOutcome::IdentityConflict},
      {"predecessor revision moved on", [](ChainedTest& t) { t.end_root(); },
       [](const ChainedTest& t) { return t.retry("op-retry", 0); }, ChainedOutcome::PredecessorRevisionMismatch},
      {"predecessor needs recovery",
       [](ChainedTest& t) {
         // The final true asks end_operation to retain, unlike the recovery-required successor in
         // the earlier test, whose claim was released.
         t.end_root("terminal-recovery-required", "failed", "provisioning-recovery-required", "recover",
                    "physical-only", true);
       },
       plain_retry, ChainedOutcome::PredecessorRecoveryRequired},
      {"predecessor asks to stop",
       [](ChainedTest& t) { t.end_root("terminal-blocked", "blocked", "blocked", "stop"); }, plain_retry,
       ChainedOutcome::PredecessorActionMismatch},
      {"retry of a predecessor that asks for a repair",
       [](ChainedTest& t) { t.end_root("terminal-failed", "failed", "repair-required", "repair"); }, plain_retry,
       ChainedOutcome::PredecessorActionMismatch},
      {"repair of a blocked predecessor that asks for one",
       [](ChainedTest& t) { t.end_root("terminal-blocked", "blocked", "repair-required", "repair"); }, plain_repair,
       ChainedOutcome::Initialized},
      {"retry of a blocked predecessor",
       [](ChainedTest& t) {
         t.end_root("terminal-blocked", "blocked", "blocked", "stop");
         // Produces a row the schema would refuse: blocked, but marked as retryable. The action
         // now matches the request, so what remains to stop the retry is the blocked status
         // itself. The checks are switched back on before the initializer runs.
         exec(t.db_, "PRAGMA ignore_check_constraints = ON; UPDATE manuscript_provisioning_operation_attempts SET "
                     "result_classification = 'retryable', next_action = 'retry'; PRAGMA ignore_check_constraints = OFF");
       },
       plain_retry, ChainedOutcome::RetryNotAllowed},
      {"retry over a step begun with nothing known",
       [](ChainedTest& t) {
         // end_root cannot be used here, because the first step has to be started between creating
         // the operation and ending it.
         create_root(t.db_, t.process_, mainline_request(t.scope_, "op-root"));
         auto root = *pj::read_atomic_attempt(t.db_, "op-root");
         // The progress write has to prove its authority with the plan, step, claim and owner
         // token, so these are read back from the attempt just created.
         pj::ProgressAuthorityInput begin{"op-root", root.plan.plan_id, root.steps[0].step_id, root.claim.claim_id,
                                          root.claim.claim_owner_token, "2026-03-01T10:06:00.000Z", 0};
         ASSERT_TRUE(pj::mutate_progress(t.db_, begin, std::nullopt, pj::progress_target::Started{}));
         end_operation(t.db_, terminal_input(t.db_, "op-root", "terminal-failed", "failed", "retryable", "retry"));
       },
       // The predecessor's record calls it retryable; the retry plans every step afresh.
       plain_retry, ChainedOutcome::Initialized},
      {"retry for an owner deleted since",
       [](ChainedTest& t) {
         // The scope is replaced before end_root, which creates the root in whatever scope_ holds
         // at that moment.
         t.scope_ = channel_scope(DurablePlanOwnerType::Finding, "f1");
         seed_owner(t.db_, DurablePlanOwnerType::Finding, "f1");
         t.end_root();
         // Deleting the owner after the root has ended leaves a predecessor that still asks for a
         // retry, so the refusal is due to the owner alone.
         exec(t.db_, "UPDATE findings SET deleted_at = '2026-03-01T12:00:00Z'");
       },
       plain_retry, ChainedOutcome::RetryNotAllowed},
      {"repair for an owner deleted since",
       [](ChainedTest& t) {
         t.scope_ = channel_scope(DurablePlanOwnerType::Finding, "f1");
         seed_owner(t.db_, DurablePlanOwnerType::Finding, "f1");
         // The root must ask for a repair here, or the request would stop at
         // PredecessorActionMismatch before the deleted owner mattered.
         t.end_root("terminal-failed", "failed", "repair-required", "repair");
         exec(t.db_, "UPDATE findings SET deleted_at = '2026-03-01T12:00:00Z'");
       },
       plain_repair, ChainedOutcome::RepairNotAllowed},
      {"another successor already continues the predecessor",
       [](ChainedTest& t) {
         t.end_root();
         // op-first is both a successor of op-root and the active operation on the channel. The
         // expected outcome shows that the leaf check comes before the claim check.
         ASSERT_EQ(t.chain(t.retry("op-first")).outcome, ChainedOutcome::Initialized);
       },
       plain_retry, ChainedOutcome::PredecessorNotCurrentLeaf},
      {"another operation holds the channel",
       [](ChainedTest& t) {
         t.end_root();
         // Ending op-root freed the channel, which lets op-other take it. op-other is a separate
         // root and not a successor, so op-root is still a leaf and the claim is what blocks the
         // retry.
         create_root(t.db_, t.process_, mainline_request(t.scope_, "op-other", "2026-03-01T12:00:00.000Z"));
       },
       plain_retry, ChainedOutcome::ActiveClaimConflict},
      {"no clock", [](ChainedTest& t) {
         t.end_root();
         // Set last, because end_root uses the same process to create the root.
         t.process_.clock->set(-1);
       },
       plain_retry, ChainedOutcome::RepositoryUnavailable},
  };
  for (const auto& c : cases) {
    JournalFile file;
    // Replaces the connection made in SetUp, and the process and scope are rebuilt too, so neither
    // a disabled clock nor a finding scope carries over into the next case.
    db_ = file.open();
    process_ = make_process("a");
    scope_ = channel_scope(DurablePlanOwnerType::Review, "rv1");
    c.arrange(*this);
    // Taken after arrange, so a difference can come only from the chained call itself.
    const auto before = all_rows(db_);
    auto r = chain(c.request(*this));
    expect_outcome(r, c.outcome, c.name);
    if (c.outcome != ChainedOutcome::Initialized) {
      EXPECT_FALSE(r.authority) << c.name;
      EXPECT_EQ(all_rows(db_), before) << c.name;
    }
    db_.close();
  }
}

TEST_F(ChainedTest, ABusyCommitIsKnownNotToHaveLanded) {
  end_root();
  const auto before = all_rows(db_);
  auto reader = file_.open();
  // A plain BEGIN takes no lock in SQLite; the SELECT takes the shared lock, which lasts until the
  // ROLLBACK. The writer can therefore begin and insert, but its COMMIT cannot get exclusive
  // access. That is why the outcome differs from RepositoryBusy, where the transaction could not
  // even start.
  ASSERT_TRUE(reader.exec("BEGIN; SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts;"));
  auto writer = file_.open(0);
  auto r = pj::initialize_inner_with_connection(writer, process_.context, retry(), process_.builder);
  expect_outcome(r, ChainedOutcome::KnownNotCommitted);
  EXPECT_FALSE(r.authority);
  // The reader must let go before the retry at the end, or that commit would be blocked as well.
  ASSERT_TRUE(reader.exec("ROLLBACK;"));
  EXPECT_EQ(all_rows(db_), before);
  // Nothing landed, so the same request now creates the successor.
  expect_outcome(chain(retry()), ChainedOutcome::Initialized);
}

// Both faults strike once the commit has landed. The caller is told that recovery is required and
// gets no authority, although the row exists; sending the same request again settles the matter.
TEST_F(ChainedTest, ALandedCommitThatCannotBeConfirmedReplaysAsExisting) {
  for (const char* point : {sqlite::kFaultAfterCommit, pj::kFaultChainedVerify}) {
    JournalFile file;
    db_ = file.open();
    end_root();
    // Armed after end_root, so the fault hits the chained call and not the writes that prepare the
    // root.
    fault::arm(point, fault::Action::Fail);
    auto r = chain(retry());
    fault::disarm_all();
    expect_outcome(r, ChainedOutcome::ProvisioningRecoveryRequired, point);
    EXPECT_FALSE(r.authority);
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts WHERE operation_id = "
                         "'op-retry'"),
              1)
        << point;
    auto replay = chain(retry());
    expect_outcome(replay, ChainedOutcome::AuthoritativeExisting, point);
    EXPECT_TRUE(replay.authority) << point;
    // BEGIN IMMEDIATE fails inside an open transaction, so its success shows that the failed
    // confirmation left none behind.
    EXPECT_TRUE(db_.exec("BEGIN IMMEDIATE; ROLLBACK;")) << "no transaction left open";
    db_.close();
  }
}

TEST_F(ChainedTest, AnInsertThatFailsIsAnInvariantFailure) {
  end_root();
  // A stray plan under the successor's plan id (left by some earlier damage).
  auto descriptor = pj::canonical_family_descriptor(scope_, "managed-primary-v1");
  auto request = retry();
  // Rebuilds the identity the initializer will compute for this request: the common members plus
  // the three that tie a successor to its predecessor. If one were missing, the plan id would
  // differ and the stray row would collide with nothing.
  auto members = pj::plan_identity_members({request.operation_id, scope_, request.descriptor_key, kResourceHash,
                                            kPlacementHash, request.parent_shared_identity_hash,
                                            DurablePlanIntent::Retry, pj::kChainedPlannerVersion},
                                           *descriptor);
  members["authorizationId"] = request.authorization_id;
  members["predecessorExpectedRevision"] = request.predecessor_expected_revision;
  members["predecessorOperationId"] = request.predecessor_operation_id;
  auto plan = pj::build_canonical_plan(*descriptor, members, request.operation_id);
  // The attempt goes in before the plan that refers to it. Owner rv9 keeps the stray out of rv1's
  // scope, so the gates pass and the failure arises at the insert.
  ASSERT_TRUE(pj::insert_attempt(db_, "op-stray", "channel", "review", "rv9", "primary", std::nullopt,
                                 "create-default", "owner-create", kCreatedAt));
  // Copies the hashes from op-root's plan but takes the precomputed plan id, the one value that
  // has to collide.
  exec(db_, "INSERT INTO manuscript_provisioning_step_plans (plan_id, operation_id, plan_version, plan_template_kind, "
            "plan_identity_fingerprint, precondition_snapshot_hash, owner_type, owner_id, scope_kind, "
            "manuscript_channel, intent, canonical_resource_identity_hash, canonical_placement_identity_hash, "
            "step_count, planner_version, created_at) SELECT '" + plan->plan_id + "', 'op-stray', 1, "
            "'managed-primary', plan_identity_fingerprint, precondition_snapshot_hash, 'review', 'rv9', 'channel', "
            "'primary', 'create-default', canonical_resource_identity_hash, canonical_placement_identity_hash, 7, "
            "'p', created_at FROM manuscript_provisioning_step_plans WHERE operation_id = 'op-root'");
  const auto before = all_rows(db_);
  expect_outcome(chain(request), ChainedOutcome::InternalInvariantFailure);
  // The failure comes in the middle of writing the successor, so equal rows prove that what was
  // already inserted has been rolled back.
  EXPECT_EQ(all_rows(db_), before);
}

// expect_outcome compares these names, so they matter to the tests above as well as to people
// reading logs.
TEST(ChainedOutcomeNames, AreTheDebugTexts) {
  EXPECT_EQ(pj::outcome_name(ChainedOutcome::Initialized), "Initialized");
  EXPECT_EQ(pj::outcome_name(ChainedOutcome::KnownNotCommitted), "KnownNotCommitted");
  EXPECT_EQ(pj::outcome_name(ChainedOutcome::InternalInvariantFailure), "InternalInvariantFailure");
}

}  // namespace
}  // namespace tarvend::test::journal
