/*
 * Follows a durable plan from its creation to the end of its operation. Creation writes attempt,
 * claim, plan and steps inside one transaction opened by the caller, after checking the request
 * and looking for a competing claim. Each step then moves through intended, started, effect
 * observed, readback verified and converged, and each move must present the claim and the step's
 * current revision. The terminal check and the start-up view read the same step rows to decide
 * whether an operation may end and how far it got. The last test covers literature children, which
 * work under their aggregate's claim.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "provisioning_journal/plan_identity.hpp"

namespace tarvend::test::journal {
namespace {

using pj::DurablePlanOwnerType;
namespace target = pj::progress_target;

// A well-formed creation of a create-default operation for `scope`.
pj::AtomicDurableAttemptInput creation_input(const pj::ProvisioningScopeIdentity& scope, const std::string& op) {
  // The plan is built first and its ids, fingerprint and steps are copied into the request, so the
  // parts agree with one another. Tests start from this valid request and spoil one part.
  // plan_version keeps its default, which creation accepts.
  auto descriptor = pj::canonical_family_descriptor(scope, descriptor_key_of(scope));
  EXPECT_TRUE(descriptor);
  const std::optional<std::string> no_parent;
  const pj::PlanIdentityRequest identity{op, scope, descriptor->descriptor_key, kResourceHash, kPlacementHash,
                                         no_parent, pj::DurablePlanIntent::CreateDefault, "planner-test"};
  auto plan = pj::build_canonical_plan(*descriptor, pj::plan_identity_members(identity, *descriptor), op);
  pj::AtomicDurableAttemptInput in;
  in.operation_id = op;
  in.claim_id = "claim-" + op;
  in.owner_id = scope.owner_id;
  in.owner_type = scope.owner_type;
  in.scope_kind = scope.scope_kind;
  in.manuscript_channel = scope.manuscript_channel;
  in.trigger_kind = "owner-create";
  in.intent = pj::DurablePlanIntent::CreateDefault;
  in.created_at = kCreatedAt;
  in.plan_id = plan->plan_id;
  in.plan_identity_fingerprint = plan->plan_identity_fingerprint;
  in.precondition_snapshot_hash = std::string(64, 'd');
  in.canonical_resource_identity_hash = kResourceHash;
  in.canonical_placement_identity_hash = kPlacementHash;
  in.planner_version = "planner-test";
  in.plan_template_kind = descriptor->template_kind;
  in.steps = pj::step_skeletons(*plan);
  // Taken from the list because creation compares the two; the "step count beside the list" case
  // breaks exactly this link.
  in.step_count = static_cast<std::int64_t>(in.steps.size());
  return in;
}

// The immediate transaction takes SQLite's write lock at the start, so no other connection can add
// a claim between the conflict check and the insert. A refused creation is not committed, and the
// error is handed back for the test to inspect.
pj::RepositoryResult<pj::AtomicDurableAttemptResult> create_in_transaction(sqlite::Connection& db,
                                                                          const pj::ClaimOwnershipRepositoryContext& c,
                                                                          const pj::AtomicDurableAttemptInput& in) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  EXPECT_TRUE(tx);
  auto created = pj::create_attempt_claim_plan_and_steps_in_transaction(db, c, in);
  if (created) {
    EXPECT_TRUE(tx->commit());
  }
  return created;
}

TEST(StepPlanCreation, RequestsThatCanNeverBeValid) {
  JournalFile file;
  auto db = file.open();
  auto process = make_process("a");
  const auto review = channel_scope(DurablePlanOwnerType::Review, "rv1");
  // Compared again after the loop, to show that none of the refused requests left a row behind.
  const auto before = all_rows(db);
  struct Case {
    const char* name;
    std::function<void(pj::AtomicDurableAttemptInput&)> change;
    const char* code;
    const char* message;
  };
  // One message per group of checks: who and what the attempt is for, the plan's own values, and
  // the list of steps. A request gets the message of its group, not the name of the wrong field.
  const char* kIdentity = "attempt, owner, scope, channel or intent identity is invalid";
  const char* kPlan = "immutable Plan identity, version, hash or step count is invalid";
  const char* kStep = "Step skeleton identity, ordinal, version or uniqueness is invalid";
  // The retry case uses the trigger that belongs to it, so the intent itself is what this entry
  // point turns away. The recover case keeps owner-create and fails on the pairing. Of the two bad
  // times, one has an offset in place of Z and the other has no zone at all. The ordinal gap gives
  // the second step 2 where 1 is due, since ordinals count up from 0.
  const std::vector<Case> cases{
      {"retry", [](auto& in) { in.intent = pj::DurablePlanIntent::Retry, in.trigger_kind = "explicit-retry"; },
       "plan-identity-mismatch", "ordinary Retry/Repair must use the sealed-token chained initializer"},
      {"recover with the create trigger", [](auto& in) { in.intent = pj::DurablePlanIntent::Recover; },
       "plan-identity-mismatch", kIdentity},
      {"literature child",
       [](auto& in) {
         in.owner_type = DurablePlanOwnerType::Literature;
         in.scope_kind = pj::DurablePlanScopeKind::LiteratureChild;
         in.manuscript_channel = pj::DurableManuscriptChannel::LiteratureOutline;
       },
       "plan-identity-mismatch", kIdentity},
      {"channel scope naming an aggregate", [](auto& in) { in.aggregate_operation_id = "op-agg"; },
       "plan-identity-mismatch", kIdentity},
      {"offset time", [](auto& in) { in.created_at = "2026-03-01T10:00:00+00:00"; }, "plan-identity-mismatch",
       kIdentity},
      {"19-byte time", [](auto& in) { in.created_at = "2026-03-01T10:00:00"; }, "plan-identity-mismatch", kIdentity},
      {"empty claim id", [](auto& in) { in.claim_id.clear(); }, "plan-identity-mismatch", kIdentity},
      {"no steps", [](auto& in) { in.steps.clear(), in.step_count = 0; }, "plan-structure-invalid", kPlan},
      {"step count beside the list", [](auto& in) { in.step_count = 6; }, "plan-structure-invalid", kPlan},
      {"upper-case plan id", [](auto& in) { in.plan_id[0] = 'A'; }, "plan-structure-invalid", kPlan},
      {"plan version 2", [](auto& in) { in.plan_version = 2; }, "plan-structure-invalid", kPlan},
      {"ordinal gap", [](auto& in) { in.steps[1].step_ordinal = 2; }, "plan-structure-invalid", kStep},
      {"repeated step id", [](auto& in) { in.steps[2].step_id = in.steps[1].step_id; }, "plan-structure-invalid",
       kStep},
      {"repeated scope and kind", [](auto& in) { in.steps[2].step_kind = in.steps[1].step_kind; },
       "plan-structure-invalid", kStep},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so one change does not carry over into the next.
    auto in = creation_input(review, "op-1");
    c.change(in);
    auto r = create_in_transaction(db, process.context, in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  EXPECT_EQ(all_rows(db), before);

  // The request is valid this time, so the clock is the cause: a reading before 1970 gives no
  // value to stamp the claim with. It has the database error code but a message of its own.
  process.clock->set(-5);
  auto no_clock = create_in_transaction(db, process.context, creation_input(review, "op-1"));
  ASSERT_FALSE(no_clock);
  EXPECT_EQ(no_clock.error().code, "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(no_clock.error().message, "repository ownership clock unavailable");

  // A recovery plan may have no steps.
  auto recover = creation_input(review, "op-r");
  // Recover needs its own trigger. With that pair a step count of 0 is accepted, which the "no
  // steps" case above was refused for under create-default.
  recover.intent = pj::DurablePlanIntent::Recover;
  recover.trigger_kind = "explicit-recovery";
  recover.steps.clear();
  recover.step_count = 0;
  // The process is shared with the part above, where its clock was left at -5; without this the
  // creation would fail for the same reason.
  process.clock->set(kClockMs);
  auto recovered = create_in_transaction(db, process.context, recover);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(recovered->steps.empty());
}

TEST(StepPlanCreation, ClaimConflictForms) {
  struct Case {
    const char* name;
    pj::ProvisioningScopeIdentity held;
    pj::ProvisioningScopeIdentity requested;
    bool conflict;
  };
  using C = pj::DurableManuscriptChannel;
  // A claim blocks requests for the same owner type, owner id and channel. For literature an
  // aggregate and a channel also block each other, whichever came first, while the two channels
  // may be held side by side. The claim table itself accepts a channel beside an aggregate, so
  // creation has to catch that pair.
  const std::vector<Case> cases{
      {"same owner channel", channel_scope(DurablePlanOwnerType::Finding, "f1"),
       channel_scope(DurablePlanOwnerType::Finding, "f1"), true},
      {"another owner", channel_scope(DurablePlanOwnerType::Finding, "f1"),
       channel_scope(DurablePlanOwnerType::Finding, "f2"), false},
      {"same id, another owner type", channel_scope(DurablePlanOwnerType::Finding, "x1"),
       channel_scope(DurablePlanOwnerType::Review, "x1"), false},
      {"channel under a claimed aggregate", literature_aggregate_scope("l1"),
       literature_channel_scope("l1", C::DedicatedNotes), true},
      {"aggregate over a claimed channel", literature_channel_scope("l1", C::LiteratureOutline),
       literature_aggregate_scope("l1"), true},
      {"the other literature channel", literature_channel_scope("l1", C::LiteratureOutline),
       literature_channel_scope("l1", C::DedicatedNotes), false},
      {"same literature channel", literature_channel_scope("l1", C::LiteratureOutline),
       literature_channel_scope("l1", C::LiteratureOutline), true},
  };
  // Each case gets its own database, since a claim left by one case could conflict with the next.
  for (const auto& c : cases) {
    JournalFile file;
    auto db = file.open();
    auto process = make_process("a");
    ASSERT_TRUE(create_in_transaction(db, process.context, creation_input(c.held, "op-held"))) << c.name;
    auto r = create_in_transaction(db, process.context, creation_input(c.requested, "op-new"));
    // Compared in both directions, so a pair that should go through also fails the test if it is
    // refused for some unrelated reason.
    EXPECT_EQ(!r.has_value(), c.conflict) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code, "active-claim-conflict") << c.name;
      EXPECT_EQ(r.error().message, "resource already has an active durable claim") << c.name;
    }
  }
}

TEST(StepPlanCreation, TheAtomicReadbackNamesWhatIsMissing) {
  JournalFile file;
  auto db = file.open();
  ASSERT_TRUE(create_in_transaction(db, make_process("a").context,
                                    creation_input(channel_scope(DurablePlanOwnerType::Review, "rv1"), "op-1")));
  // An unknown operation is reported as not found. Once the attempt exists, a missing plan is
  // reported as corruption, because creation writes them together.
  auto missing = pj::read_atomic_attempt(db, "op-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "PROVISIONING_OPERATION_NOT_FOUND");
  EXPECT_EQ(missing.error().message, "atomic Attempt missing");
  exec(db, "PRAGMA foreign_keys = OFF; DELETE FROM manuscript_provisioning_step_plans");
  auto no_plan = pj::read_atomic_attempt(db, "op-1");
  ASSERT_FALSE(no_plan);
  EXPECT_EQ(no_plan.error().code, "structural-progress-corruption");
  EXPECT_EQ(no_plan.error().message, "atomic Plan missing");
  // Foreign keys are still off on this connection. The plan is gone as well, yet the claim is the
  // part named, so the readback looks for the claim before the plan.
  exec(db, "DELETE FROM manuscript_provisioning_active_claims");
  auto no_claim = pj::read_atomic_attempt(db, "op-1");
  ASSERT_FALSE(no_claim);
  EXPECT_EQ(no_claim.error().message, "atomic Claim missing");
}

// ---- Progress moves ----

class ProgressTest : public ::testing::Test {
 protected:
  // Creates op-1 with its claim, plan and steps before each test. op_ keeps the ids and the holder
  // token that authority() later presents, so the connection must be open and the operation stored
  // before any move.
  void SetUp() override {
    db_ = file_.open();
    op_ = create_root(db_, process_, mainline_request(channel_scope(DurablePlanOwnerType::Review, "rv1"), "op-1"));
  }

  // Presents the genuine ids and token for one step. The revision is the one the caller believes
  // is stored for that step, and tests pass an old one on purpose.
  pj::ProgressAuthorityInput authority(std::size_t step, const std::string& at, std::int64_t revision) const {
    return {"op-1", op_.plan.plan_id, op_.steps[step].step_id, op_.claim.claim_id, op_.claim.claim_owner_token, at,
            revision};
  }
  // The empty third argument leaves the claim revision unchecked. RefusedMovesLeaveTheFileAsItWas
  // passes 3 there and gets a holder mismatch.
  pj::RepositoryResult<pj::ProgressMoveResult> move(std::size_t step, const pj::ProgressTarget& t,
                                                   const std::string& at, std::int64_t revision) {
    return pj::mutate_progress(db_, authority(step, at, revision), std::nullopt, t);
  }
  // The defaults form a valid observation: 64 lower-case hex characters, a short record id and the
  // outcome Created. A test replaces just the part it wants refused.
  static pj::ProgressTarget observed(const std::string& hash = std::string(64, 'a'),
                                     std::optional<std::string> record = "fr-1",
                                     pj::DurableStepEffectOutcome effect = pj::DurableStepEffectOutcome::Created) {
    return target::EffectObserved{effect, hash, std::move(record)};
  }
  static void expect_error(const pj::RepositoryResult<pj::ProgressMoveResult>& r, const std::string& code,
                           const std::string& message) {
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().message, message);
  }

  // Members are destroyed in reverse order, so the connection declared after the file closes
  // before the file object goes away.
  JournalFile file_;
  sqlite::Connection db_;
  JournalProcess process_ = make_process("a");
  pj::AtomicDurableAttemptResult op_;
};

constexpr const char* kT1 = "2026-03-01T10:01:00.000Z";
constexpr const char* kT2 = "2026-03-01T10:02:00.000Z";

TEST_F(ProgressTest, AMoveLandsOnceAndItsRepeatIsAlreadyApplied) {
  auto started = move(0, target::Started{}, kT1, 0);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(started->already_applied);
  EXPECT_EQ(started->row.boundary, pj::DurableStepBoundary::Started);
  EXPECT_EQ(started->row.progress_revision, 1);
  EXPECT_EQ(started->row.started_at, kT1);
  EXPECT_EQ(started->row.updated_at, kT1);

  // An exact repeat succeeds although its revision 0 is behind the stored 1, so a caller that lost
  // the reply can simply send the move again. Nothing is written: the row, revision included, is
  // the same as before.
  auto repeat = move(0, target::Started{}, kT1, 0);  // stale revision, identical tuple
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->already_applied);
  EXPECT_EQ(repeat->row, started->row);

  // With another time the move is no longer a repeat. The old revision 0 is then a revision
  // conflict, while the current revision 1 gets past that check and fails because "started"
  // already holds a different time.
  expect_error(move(0, target::Started{}, kT2, 0), "progress-revision-conflict", "Progress revision no longer matches");
  expect_error(move(0, target::Started{}, kT2, 1), "progress-payload-conflict",
               "same boundary already contains different structured facts");
}

TEST_F(ProgressTest, StepsAdvanceOneBoundaryAtATime) {
  // The step is still at "intended" with revision 0, so the revision is right and the skipped
  // boundary is what gets refused.
  expect_error(move(0, target::ReadbackVerified{}, kT1, 0), "progress-transition-invalid",
               "Progress boundary transition is not legal");
  expect_error(move(0, observed(), kT1, 0), "progress-transition-invalid", "Progress boundary transition is not legal");
  ASSERT_TRUE(move(0, target::Started{}, kT1, 0));
  expect_error(move(0, target::ReadbackVerified{}, kT1, 1), "progress-transition-invalid",
               "Progress boundary transition is not legal");
  auto effect = move(0, observed(), kT2, 1);
  ASSERT_TRUE(effect);
  EXPECT_EQ(effect->row.observed_identity_hash, std::string(64, 'a'));
  EXPECT_EQ(effect->row.resource_record_id, "fr-1");
  // Each move adds its own time and leaves the earlier ones alone: started_at stays at kT1 while
  // effect_observed_at takes kT2.
  EXPECT_EQ(effect->row.started_at, kT1);
  EXPECT_EQ(effect->row.effect_observed_at, kT2);
  expect_error(move(0, target::Converged{}, kT2, 2), "progress-transition-invalid",
               "Progress boundary transition is not legal");
  ASSERT_TRUE(move(0, target::ReadbackVerified{}, kT2, 2));
  auto converged = move(0, target::Converged{}, "2026-03-01T10:03:00.000Z", 3);
  ASSERT_TRUE(converged);
  EXPECT_EQ(converged->row.effect_outcome, pj::DurableStepEffectOutcome::Created);
  EXPECT_EQ(converged->row.converged_at, "2026-03-01T10:03:00.000Z");
  // Four moves, each adding one: started 1, effect observed 2, readback verified 3, converged 4.
  EXPECT_EQ(converged->row.progress_revision, 4);
  // Converged is final.
  expect_error(move(0, target::Started{}, kT1, 4), "progress-transition-invalid",
               "Progress boundary transition is not legal");

  // A proven absence stays at "started" and is final too.
  ASSERT_TRUE(move(1, target::Started{}, kT1, 0));
  // Step 1 has a revision count of its own, starting at 0 while step 0 already stands at 4. The
  // absence is recorded in the readback outcome, not as a further boundary.
  auto absent = move(1, target::NoEffectProven{}, kT2, 1);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->row.readback_outcome, pj::DurableStepReadbackOutcome::VerifiedAbsent);
  EXPECT_EQ(absent->row.started_at, kT1);
  EXPECT_TRUE(move(1, target::NoEffectProven{}, kT2, 1)->already_applied);
  // Revision 2 is current after the two moves, so this refusal is about the proven absence and not
  // about a stale number.
  expect_error(move(1, observed(), kT2, 2), "progress-transition-invalid", "Progress boundary transition is not legal");
}

TEST_F(ProgressTest, RefusedMovesLeaveTheFileAsItWas) {
  // Step 0 stands at "started" with revision 1, so an observed effect sent with revision 1 would
  // be legal. Each case below can then fail only through the one part it changes.
  ASSERT_TRUE(move(0, target::Started{}, kT1, 0));
  const auto before = all_rows(db_);
  const char* kFacts = "observed effect facts are invalid";
  struct Case {
    const char* name;
    pj::RepositoryResult<pj::ProgressMoveResult> result;
    const char* code;
    const char* message;
  };
  // Each copy replaces one identity and keeps the rest genuine. The unknown step id is still 64
  // hex characters, so it fails because no such step exists and not because of its form.
  auto other_holder = authority(0, kT2, 1);
  other_holder.claim_owner_token = "gen-b";
  auto unknown_step = authority(0, kT2, 1);
  unknown_step.step_id = std::string(64, '0');
  auto unknown_operation = authority(0, kT2, 1);
  unknown_operation.operation_id = "op-none";
  // The moves run while this list is being built, one after another; the loop below only looks at
  // the stored results. Since they share one step, a move that went through by mistake would also
  // upset the cases after it.
  const std::vector<Case> cases{
      {"no-effect-proven as an observed effect",
       move(0, observed(std::string(64, 'a'), "fr-1", pj::DurableStepEffectOutcome::NoEffectProven), kT2, 1),
       "progress-payload-conflict", kFacts},
      {"unobserved effect", move(0, observed(std::string(64, 'a'), "fr-1", pj::DurableStepEffectOutcome::Unobserved), kT2, 1),
       "progress-payload-conflict", kFacts},
      {"upper-case hash", move(0, observed(std::string(64, 'A')), kT2, 1), "progress-payload-conflict", kFacts},
      {"63-character hash", move(0, observed(std::string(63, 'a')), kT2, 1), "progress-payload-conflict", kFacts},
      {"129-byte record id", move(0, observed(std::string(64, 'a'), std::string(129, 'r')), kT2, 1),
       "progress-payload-conflict", kFacts},
      {"another holder", pj::mutate_progress(db_, other_holder, std::nullopt, observed()), "claim-holder-mismatch",
       "active Claim identity or holder does not match"},
      {"another claim revision", pj::mutate_progress(db_, authority(0, kT2, 1), 3, observed()),
       "claim-holder-mismatch", "active Claim identity or holder does not match"},
      {"unknown step", pj::mutate_progress(db_, unknown_step, std::nullopt, observed()), "step-identity-mismatch",
       "scoped Step identity not found"},
      {"unknown operation", pj::mutate_progress(db_, unknown_operation, std::nullopt, observed()),
       "PROVISIONING_OPERATION_NOT_FOUND", "Attempt missing"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().code, c.code) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
  }
  EXPECT_EQ(all_rows(db_), before);

  // A bad time is refused before any transaction: another writer holding the
  // database does not matter.
  auto holder = file_.open();
  // The second connection now holds the write lock. A move that opened its own transaction first
  // would run into that lock and report a storage failure instead of the bad timestamp.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  for (const char* at : {"2026-03-01T10:02:00", "2026-03-01T10:02:00.000+01:00"}) {
    expect_error(move(0, observed(), at, 1), "progress-payload-conflict", "Progress timestamp is invalid");
  }
  // The lock has to be released here, because ending the operation next needs to write.
  ASSERT_TRUE(holder.exec("ROLLBACK;"));

  end_operation(db_, terminal_input(db_, "op-1", "terminal-failed", "failed", "retryable", "retry"));
  // The same observation would have been the next legal move; the ended attempt is the reason it
  // is turned away.
  expect_error(move(0, observed(), kT2, 1), "attempt-not-active", "Progress requires an active Attempt");
}

TEST_F(ProgressTest, TheTerminalCheckAndTheStartUpView) {
  // Leaves the seven steps in four states: steps 0 to 2 converged, step 3 started, step 4 with its
  // effect observed, and the last two still intended.
  converge_steps(db_, "op-1", 3);
  ASSERT_TRUE(move(3, target::Started{}, kT1, 0));
  ASSERT_TRUE(move(4, target::Started{}, kT1, 0));
  ASSERT_TRUE(move(4, observed(), kT2, 1));

  auto view = pj::read_startup_progress_projection(db_, "op-1");
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->fault_code);
  EXPECT_EQ(view->step_count, 7);
  EXPECT_EQ(view->converged_count, 3);
  // Converged steps are left out while others are open, so the answer is the most advanced of the
  // remaining four, which is step 4.
  EXPECT_EQ(view->furthest_open_boundary, pj::DurableStepBoundary::EffectObserved);

  // Completion needs the required steps converged, and here three of seven are. A failed ending
  // accepts the same state and returns the counts.
  auto completed = pj::validate_terminal_progress(db_, "op-1", "terminal-completed");
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().code, "terminal-progress-incomplete");
  EXPECT_EQ(completed.error().message, "completed terminal requires every required Step converged");
  auto failed = pj::validate_terminal_progress(db_, "op-1", "terminal-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->converged_count, 3);
  EXPECT_EQ(failed->row_count, 7);

  converge_steps(db_, "op-1");
  EXPECT_TRUE(pj::validate_terminal_progress(db_, "op-1", "terminal-completed"));
  view = pj::read_startup_progress_projection(db_, "op-1");
  // With no open step left the view reports Converged, not an empty value. Empty is the answer
  // when the plan is missing, as the end of this test shows.
  EXPECT_EQ(view->furthest_open_boundary, pj::DurableStepBoundary::Converged);

  // A plan and steps that no longer agree.
  exec(db_, "PRAGMA foreign_keys = OFF; DELETE FROM manuscript_provisioning_step_progress WHERE step_ordinal = 2");
  // One step row is gone while the plan still counts seven. Even a failed ending is refused then,
  // because partial progress is acceptable but a damaged structure is not.
  auto broken = pj::validate_terminal_progress(db_, "op-1", "terminal-failed");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "structural-progress-corruption");
  EXPECT_EQ(broken.error().message, "Plan and required Step structure is inconsistent");
  // The start-up view reports the same damage as a fault code inside a successful result, whereas
  // the terminal check returns an error.
  EXPECT_EQ(pj::read_startup_progress_projection(db_, "op-1")->fault_code, "plan-step-structure-invalid");
  exec(db_, "DELETE FROM manuscript_provisioning_step_progress; DELETE FROM manuscript_provisioning_step_plans");
  auto no_plan = pj::validate_terminal_progress(db_, "op-1", "terminal-failed");
  ASSERT_FALSE(no_plan);
  EXPECT_EQ(no_plan.error().message, "Attempt has no immutable Plan");
  auto missing = pj::read_startup_progress_projection(db_, "op-1");
  EXPECT_EQ(missing->fault_code, "active-attempt-plan-missing");
  EXPECT_FALSE(missing->furthest_open_boundary);
}

// A literature child operation (written by an earlier version of the program)
// moves under its aggregate's claim, and its summary row follows its end.
TEST(LiteratureChildOperations, MoveUnderTheAggregateClaimAndSyncTheirOwnRow) {
  JournalFile file;
  auto db = file.open();
  seed_owner(db, DurablePlanOwnerType::Literature, "lit1");
  auto aggregate = create_root(db, make_process("a"), mainline_request(literature_aggregate_scope("lit1"), "op-agg"));
  auto child = creation_input(literature_channel_scope("lit1", pj::DurableManuscriptChannel::DedicatedNotes),
                              "op-child");
  // Changed after the plan was built from the channel scope. Creation refuses this scope kind, so
  // the rows are inserted one by one below: attempt, then plan, then steps, each naming the one
  // before.
  child.scope_kind = pj::DurablePlanScopeKind::LiteratureChild;
  ASSERT_TRUE(pj::insert_attempt(db, "op-child", "literature-child", "literature", "lit1", "dedicated_notes",
                                 "op-agg", "create-default", "owner-create", kCreatedAt));
  ASSERT_TRUE(pj::insert_plan(db, child));
  for (const auto& step : child.steps) ASSERT_TRUE(pj::insert_step(db, "op-child", child.plan_id, step, kCreatedAt));
  exec(db, "UPDATE manuscript_provisioning_literature_child_states SET current_operation_id = 'op-child', "
           "current_operation_scope_kind = 'literature-child' WHERE manuscript_channel = 'dedicated_notes'");

  // Operation, plan and step are the child's, while claim id and holder token come from the
  // aggregate. The child has no claim row of its own, so the move depends on finding its
  // aggregate's.
  pj::ProgressAuthorityInput as_aggregate{"op-child", child.plan_id, child.steps[0].step_id,
                                          aggregate.claim.claim_id, aggregate.claim.claim_owner_token, kT1, 0};
  EXPECT_TRUE(pj::mutate_progress(db, as_aggregate, std::nullopt, target::Started{}));

  auto attempt = **pj::read_operation_attempt(db, "op-child");
  auto input = terminal_input(db, "op-child", "terminal-failed", "failed", "repair-required", "repair");
  ASSERT_TRUE(pj::sync_literature_terminal_projection(db, attempt, input));
  // The failed, repair-required ending becomes terminal-unresolved in the summary, with readiness
  // not-ready and verification not-passed. The leading 1 is the row's revision after the sync.
  EXPECT_EQ(rows(db, "SELECT revision, child_summary_status, result_classification, next_action, default_readiness, "
                     "final_verification_outcome FROM manuscript_provisioning_literature_child_states WHERE "
                     "manuscript_channel = 'dedicated_notes'"),
            std::vector<std::string>{"1|terminal-unresolved|repair-required|repair|not-ready|not-passed"});

  // Once the row names another operation the sync refuses.
  exec(db, "UPDATE manuscript_provisioning_literature_child_states SET current_operation_id = 'op-agg', "
           "current_operation_scope_kind = 'literature-aggregate' WHERE manuscript_channel = 'dedicated_notes'");
  // Attempt and input are the ones that just succeeded, so the changed current operation is the
  // cause. A child may write its summary only while the row still names it; otherwise an old
  // ending could overwrite a newer operation's state.
  auto refused = pj::sync_literature_terminal_projection(db, attempt, input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "literature-projection-conflict");
  EXPECT_EQ(refused.error().message, "terminal Literature projection authority changed");
}

}  // namespace
}  // namespace tarvend::test::journal
