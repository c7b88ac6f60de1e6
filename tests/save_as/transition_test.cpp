// The seven intents from every stage that matters, the order in which an expectation
// is tested, the observation claim, and the times of a row.
#include <gtest/gtest.h>

#include <map>

#include "common/ids.hpp"
#include "journal_fixture.hpp"
#include "journal_rows.hpp"

namespace tarvend::test::save_as_journal {
namespace {

using sa::SaveAsFailureCode;

// Overrides that put a row written by the schema tests' builder into a stage.
const std::map<std::string, save_as_rows::Overrides>& stage_rows() {
  // The values are SQL literals with their own inner quotes, because they go into the text of an
  // INSERT. Entries name only what differs from the builder's row, which stands for a completed
  // operation as it is, so "completed" needs no override at all. That is also why d2_confirmed and
  // the two pending stages after it change nothing but the stage: their commit and reconciliation
  // states are the ones a completed row has. The contained stage must add a fence token to its
  // unknown D2 outcome.
  static const std::map<std::string, save_as_rows::Overrides> rows = {
      {"d1_commit_unknown",
       {{"stage", "'d1_commit_unknown'"}, {"d1_commit_state", "'unknown'"}, {"d2_commit_state", "'not_started'"},
        {"reconciliation_state", "'pending'"}, {"blocking_code", "'SAVE_AS_PHYSICAL_EFFECT_UNKNOWN'"}}},
      {"d1_confirmed",
       {{"stage", "'d1_confirmed'"}, {"d2_commit_state", "'not_started'"}, {"reconciliation_state", "'resolved'"}}},
      {"d2_commit_unknown",
       {{"stage", "'d2_commit_unknown'"}, {"d2_commit_state", "'unknown'"}, {"reconciliation_state", "'pending'"}}},
      {"d2_confirmed", {{"stage", "'d2_confirmed'"}}},
      {"r3_activation_pending", {{"stage", "'r3_activation_pending'"}}},
      {"p4_presentation_pending", {{"stage", "'p4_presentation_pending'"}}},
      {"d2_reconciliation_contained",
       {{"stage", "'d2_reconciliation_contained'"}, {"d2_commit_state", "'unknown'"},
        {"reconciliation_state", "'pending'"}, {"containment_fence_token", "'fence'"}}},
      {"completed", {}},
  };
  return rows;
}

// Puts an operation at a chosen stage and sends it one mutation. Rows written directly skip the
// moves that would normally lead to them, so a case tests one transition and does not depend on
// the earlier ones working.
class Transitions : public JournalTest {
 protected:
  // A row in `stage` (pre_d1_claimed by the real create, the others written directly).
  sa::SaveAsOperationRecord in_stage(const std::string& stage, const std::string& id) {
    // The first stage has no entry in the map, so it must be handled before the lookup. A stage
    // name missing from the map makes at() throw, which fails the test instead of inserting a
    // wrong row.
    if (stage == "pre_d1_claimed") return create(id);
    exec(save_as_rows::insert_journal_row(id, stage_rows().at(stage)));
    return row(id);
  }
  // The expectation is derived from the record passed in, not from a new read. A record that is
  // still current therefore passes the expectation checks and leaves the stage rules to decide,
  // while an older record is refused as stale. The observation test uses that second effect on
  // purpose.
  sa::JournalResult<sa::SaveAsOperationRecord> apply(const sa::SaveAsOperationRecord& r,
                                                     const sa::SaveAsOperationMutation& m) {
    return sa::transition_save_as_operation(env(),
                                            sa::SaveAsOperationTransitionInput{r.operation_id,
                                                                               sa::expectation_from_record(r), m});
  }
};

// A proof that is accepted from d1_commit_unknown. The two hashes use different letters, so a swap
// of the fields would show when the stored readback hash is compared with 64 times 'd'.
sa::ConfirmD1 good_proof() {
  return sa::ConfirmD1{std::string(64, 'c'), std::string(64, 'd'), "rev", 10, 1};
}

// Runs a table of stage and intent pairs, each on a row of its own. An accepted move is checked
// against the returned record and the stored row, a refused one against the row as it was before
// the call.
TEST_F(Transitions, EachIntentMovesOnlyFromItsStagesAndWritesItsComposite) {
  struct Case {
    const char* from;
    sa::SaveAsOperationMutation mutation;
    std::string outcome;  // the new state label, or the refusal's code
  };
  // Starts from the valid proof and changes one thing, so a refusal can only come from that field.
  // The cases show the limits: a byte length of 0 is accepted, while a proof generation of 0, an
  // empty readback revision, a hash of 63 characters or one with an upper-case letter is refused.
  auto proof = [](auto change) {
    auto p = good_proof();
    change(p);
    return p;
  };
  // A label reads stage/D1 state/D2 state/reconciliation state@revision. A created row starts at
  // revision 0, so its first move gives @1, while rows from the builder stand at revision 3 and
  // give @4. Blocking replaces the state that is still unknown: from d1_commit_unknown the D1
  // state becomes blocked, from d2_commit_unknown the D2 state does, and once both are confirmed
  // only the reconciliation state changes.
  const std::vector<Case> cases = {
      {"pre_d1_claimed", sa::EnterD1CommitUnknown{}, "d1_commit_unknown/unknown/not_started/pending@1"},
      {"pre_d1_claimed", sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1},
       "pre_d1_closed/not_started/not_started/not_required@1"},
      {"pre_d1_claimed", good_proof(), "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d1_commit_unknown", good_proof(), "d1_confirmed/confirmed/not_started/resolved@4"},
      {"d1_commit_unknown", proof([](auto& p) { p.d1_byte_length = 0; }),
       "d1_confirmed/confirmed/not_started/resolved@4"},
      {"d1_commit_unknown", proof([](auto& p) { p.d1_proof_generation = 0; }),
       "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d1_commit_unknown", proof([](auto& p) { p.d1_readback_revision.clear(); }),
       "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d1_commit_unknown", proof([](auto& p) { p.d1_physical_identity_hash.pop_back(); }),
       "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d1_commit_unknown", proof([](auto& p) { p.d1_readback_sha256[0] = 'C'; }),
       "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d1_commit_unknown", sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1}, "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d1_commit_unknown", sa::BlockReconciliation{SaveAsFailureCode::PermissionDenied},
       "reconciliation_blocked/blocked/not_started/blocked@4"},
      {"d1_confirmed", sa::EnterD2CommitUnknown{}, "d2_commit_unknown/confirmed/unknown/pending@4"},
      {"d1_confirmed", sa::BlockReconciliation{SaveAsFailureCode::OperationStale},
       "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"d2_commit_unknown", sa::BlockReconciliation{SaveAsFailureCode::OperationStale},
       "reconciliation_blocked/confirmed/blocked/blocked@4"},
      {"d2_confirmed", sa::EnterR3ActivationPending{}, "r3_activation_pending/confirmed/confirmed/resolved@4"},
      {"d2_confirmed", sa::EnterP4PresentationPending{}, "SAVE_AS_OPERATION_ILLEGAL_TRANSITION"},
      {"r3_activation_pending", sa::EnterP4PresentationPending{},
       "p4_presentation_pending/confirmed/confirmed/resolved@4"},
      {"r3_activation_pending", sa::BlockReconciliation{SaveAsFailureCode::OperationStale},
       "reconciliation_blocked/confirmed/confirmed/blocked@4"},
      {"p4_presentation_pending", sa::BlockReconciliation{SaveAsFailureCode::OperationStale},
       "reconciliation_blocked/confirmed/confirmed/blocked@4"},
      {"completed", sa::BlockReconciliation{SaveAsFailureCode::OperationStale},
       "SAVE_AS_OPERATION_TERMINAL_STATE_CONFLICT"},
  };
  // Ids follow the position in the table: op-0 is the first case, op-3 the first accepted proof
  // and op-10 the block with PermissionDenied. The checks after the loop read those three rows by
  // id, so a case inserted before them shifts the numbers and those ids must be changed too.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "op-" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.from) + " + " + std::string(sa::intent_name(c.mutation)));
    const auto before = in_stage(c.from, id);
    auto moved = apply(before, c.mutation);
    // Labels contain slashes and refusal codes do not, so the slash alone tells which of the two
    // the case expects.
    if (c.outcome.find('/') != std::string::npos) {
      ASSERT_TRUE(moved) << moved.error().code;
      EXPECT_EQ(sa::state_label(*moved), c.outcome);
      // The fence revision rises by exactly one with each accepted move, as the row revision does,
      // so a holder of the earlier record can be told apart by either number.
      EXPECT_EQ(moved->commit_fence_revision, before.commit_fence_revision + 1);
      // The times are strings of fixed width with the largest unit first, so comparing them as
      // text compares them in time.
      EXPECT_GT(moved->updated_at, before.updated_at);
      // An end stage is stamped with the move's time, any other is not.
      EXPECT_EQ(moved->terminal_at.has_value(), sa::is_terminal_stage(moved->stage));
      if (moved->terminal_at) {
        EXPECT_EQ(*moved->terminal_at, moved->updated_at);
      }
      // The returned record must be what the database now holds, because callers build their next
      // expectation from it without reading again.
      EXPECT_EQ(*moved, row(id));
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().code, c.outcome);
      // A refusal reports the state the row really has, and the row must come through untouched,
      // including its revision and times.
      EXPECT_EQ(moved.error().actual_state, sa::state_label(before));
      EXPECT_EQ(row(id), before);
    }
  }
  // What the intents write besides the composite.
  const auto entered = row("op-0");
  // Entering the unknown stage records why the operation is held up, before the outcome of the
  // physical write is known.
  EXPECT_EQ(entered.blocking_code, SaveAsFailureCode::PhysicalEffectUnknown);
  const auto confirmed = row("op-3");
  // The builder's row carried a blocking code for the unknown effect. Confirming D1 has to clear
  // it as well as store the proof, or a confirmed row would still look blocked.
  EXPECT_FALSE(confirmed.blocking_code);
  EXPECT_EQ(confirmed.d1_readback_sha256, std::string(64, 'd'));
  EXPECT_EQ(confirmed.d1_proof_generation, 1);
  EXPECT_EQ(row("op-10").blocking_code, SaveAsFailureCode::PermissionDenied);
}

// A contained row is not treated as an end stage: the refusal is an illegal transition, not the
// terminal conflict a completed row gives. All seven intents are tried, among them
// BlockReconciliation, which does work from an uncontained d2_commit_unknown row.
TEST_F(Transitions, NoIntentLeavesAContainedRow) {
  // One row serves the whole loop, since a refused move leaves its revision alone and the same
  // record stays a current expectation.
  const auto contained = in_stage("d2_reconciliation_contained", "op-c");
  for (const sa::SaveAsOperationMutation& m :
       std::vector<sa::SaveAsOperationMutation>{sa::EnterD1CommitUnknown{}, good_proof(),
                                                sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1},
                                                sa::EnterD2CommitUnknown{}, sa::EnterR3ActivationPending{},
                                                sa::EnterP4PresentationPending{},
                                                sa::BlockReconciliation{SaveAsFailureCode::OperationStale}}) {
    auto moved = apply(contained, m);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "SAVE_AS_OPERATION_ILLEGAL_TRANSITION") << sa::intent_name(m);
  }
}

// Starts from a matching expectation for a fresh row and spoils it in one place, or in two where
// the case is about which check comes first. The intent itself would be legal, so each refusal
// comes from the expectation.
TEST_F(Transitions, TheExpectationIsTestedInItsFixedOrder) {
  const auto created = create("op-e");
  struct Case {
    const char* name;
    std::function<void(sa::SaveAsOperationExpectation&)> change;
    const char* code;
    std::optional<std::string> expected_state;
    std::optional<std::string> actual_state;
  };
  // Two cases spoil two fields at once to fix the order: a wrong producer generation wins over a
  // wrong owner, and a wrong revision wins over a missing claim token. Only the revision, fence
  // and composite cases carry states. The first two give bare numbers, such as "1" expected
  // against "0" stored, and the composite gives both full labels. The identity and token
  // mismatches report which kind of check failed and no values.
  const std::vector<Case> cases = {
      {"operation generation", [](auto& e) { e.identity.operation_generation = 2; },
       "SAVE_AS_OPERATION_GENERATION_MISMATCH", std::nullopt, std::nullopt},
      {"producer generation before owner", [](auto& e) {
         e.identity.producer_process_generation = kSuccessor;
         e.identity.owner_id = "other";
       }, "SAVE_AS_OPERATION_GENERATION_MISMATCH", std::nullopt, std::nullopt},
      {"owner", [](auto& e) { e.identity.channel = "dedicated_notes"; }, "SAVE_AS_OPERATION_OWNER_IDENTITY_MISMATCH",
       std::nullopt, std::nullopt},
      {"a null source file reference against a set one", [](auto& e) { e.identity.source_file_ref_id.reset(); },
       "SAVE_AS_OPERATION_IMMUTABLE_IDENTITY_MISMATCH", std::nullopt, std::nullopt},
      {"revision before claim", [](auto& e) {
         e.revision = 1;
         e.claim_token.reset();
       }, "SAVE_AS_OPERATION_REVISION_CONFLICT", "1", "0"},
      {"fence", [](auto& e) { e.commit_fence_revision = 3; }, "D2_UNKNOWN_FENCE_CONFLICT", "3", "0"},
      {"composite", [](auto& e) { e.reconciliation_state = sa::SaveAsReconciliationState::Pending; },
       "SAVE_AS_OPERATION_STAGE_CONFLICT", "pre_d1_claimed/not_started/not_started/pending@0",
       "pre_d1_claimed/not_started/not_started/not_required@0"},
      {"claim token null against a stored one", [](auto& e) { e.claim_token.reset(); },
       "SAVE_AS_OPERATION_CLAIM_TOKEN_MISMATCH", std::nullopt, std::nullopt},
      {"observation", [](auto& e) { e.observation_revision = 1; }, "SAVE_AS_OPERATION_OBSERVATION_TOKEN_MISMATCH",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that changes do not pile up from one case to the next.
    auto expected = sa::expectation_from_record(created);
    c.change(expected);
    auto moved = sa::transition_save_as_operation(
        env(), sa::SaveAsOperationTransitionInput{"op-e", expected, sa::EnterD1CommitUnknown{}});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, c.code);
    EXPECT_EQ(moved.error().category, "conflict");
    // Sending the same expectation again cannot help, so the refusal is not retryable; the caller
    // has to read the row again first.
    EXPECT_FALSE(moved.error().retryable);
    EXPECT_TRUE(moved.error().must_reread);
    EXPECT_EQ(moved.error().expected_state, c.expected_state);
    EXPECT_EQ(moved.error().actual_state, c.actual_state);
  }
  // One comparison after the loop is enough, because a write by any of the cases would have raised
  // the revision.
  EXPECT_EQ(row("op-e"), created);

  // On an end stage a stale revision is still reported before the stage.
  const auto closed = move(created, sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1});
  auto stale = sa::expectation_from_record(closed);
  // The closed row is at revision 1, so 0 is the image from before the closing move. Both the
  // revision and the stage now stand against the call, and the revision has to be the one
  // reported.
  stale.revision = 0;
  auto refused = sa::transition_save_as_operation(
      env(), sa::SaveAsOperationTransitionInput{"op-e", stale, sa::EnterD1CommitUnknown{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SAVE_AS_OPERATION_REVISION_CONFLICT");
  // With a current image the expectation passes, and only then does the end stage itself refuse
  // the move.
  auto terminal = apply(closed, sa::EnterD1CommitUnknown{});
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error().code, "SAVE_AS_OPERATION_TERMINAL_STATE_CONFLICT");
}

TEST_F(Transitions, AnIdOutsideTheDomainIsRefusedBeforeAnyTransaction) {
  // A held write lock would make any BEGIN IMMEDIATE wait and fail.
  auto holder = open();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  // A dot, a space and a slash are outside the id's domain. The default expectation matches no
  // row, but it does not matter here, since the id is refused first.
  for (const std::string id : {"", "a.b", "a b", "a/b"}) {
    SCOPED_TRACE(id);
    auto moved = sa::transition_save_as_operation(
        env(50), sa::SaveAsOperationTransitionInput{id, sa::SaveAsOperationExpectation{}, sa::EnterD1CommitUnknown{}});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "SAVE_AS_J0_INPUT_INVALID");
    // An input error is about the call and not about the row, so unlike a conflict it does not ask
    // for a new read.
    EXPECT_EQ(moved.error().field_class, "input");
    EXPECT_FALSE(moved.error().must_reread);
  }
  // The lock has to go before the claim below, which does reach the database to look for its row.
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  // A claim does not test the id: it finds no row.
  auto claimed = sa::claim_save_as_operation_observation(
      env(), kSuccessor, sa::SaveAsObservationClaimInput{"a.b", sa::SaveAsOperationExpectation{}, 1});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, "SAVE_AS_OPERATION_NOT_FOUND");
}

// The clock stands still between the moves. Each move must still be later than the last one, so
// the row's time advances by one millisecond past its previous value: .000 at creation, .001 after
// the first move and .002 after the second.
TEST_F(Transitions, MovesInOneMillisecondGetStrictlyIncreasingTimes) {
  const auto created = create("op-t");
  EXPECT_EQ(created.created_at, "2026-01-01T00:00:00.000Z");
  const auto entered = move(created, sa::EnterD1CommitUnknown{});
  const auto blocked = move(entered, sa::BlockReconciliation{SaveAsFailureCode::GuardStale});
  EXPECT_EQ(entered.updated_at, "2026-01-01T00:00:00.001Z");
  EXPECT_EQ(blocked.updated_at, "2026-01-01T00:00:00.002Z");
  EXPECT_EQ(blocked.terminal_at, blocked.updated_at);
  // A clock gone back an hour changes nothing of that.
  clock_.set(kStartMs - 3'600'000);
  const auto other = move(create("op-u"), sa::EnterD1CommitUnknown{});
  EXPECT_EQ(other.created_at, "2025-12-31T23:00:00.000Z");
  EXPECT_EQ(other.updated_at, "2025-12-31T23:00:00.001Z");
}

// Claims are made as kSuccessor, a process other than the producer. Each claim names an
// observation generation, which must be above the stored one.
TEST_F(Transitions, AnObservationClaimTakesOverAnOpenOutcomeWithAHigherGeneration) {
  const auto entered = move(create("op-o"), sa::EnterD1CommitUnknown{});
  auto claim = [&](const sa::SaveAsOperationRecord& seen, std::int64_t generation) {
    return sa::claim_save_as_operation_observation(
        env(), kSuccessor,
        sa::SaveAsObservationClaimInput{seen.operation_id, sa::expectation_from_record(seen), generation});
  };
  // The row starts at observation generation 0, so a claim with 0 is not higher and is refused.
  auto same = claim(entered, 0);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code, "SAVE_AS_J0_ILLEGAL_SAME_STAGE_INTENT");
  EXPECT_EQ(same.error().actual_state, sa::state_label(entered));

  auto first = claim(entered, 1);
  ASSERT_TRUE(first) << first.error().code;
  // The stage and the commit states stay as they are. Only the reconciliation state goes from
  // pending to claimed, and the row revision from 1 to 2.
  EXPECT_EQ(sa::state_label(*first), "d1_commit_unknown/unknown/not_started/claimed@2");
  EXPECT_EQ(first->claim_revision, 2);
  EXPECT_EQ(first->observation_revision, 1);
  EXPECT_EQ(first->observation_generation, 1);
  EXPECT_EQ(first->claim_process_generation, kSuccessor);
  EXPECT_TRUE(ids::is_uuid_v4(first->claim_token.value_or("")));
  // A claim changes who observes the outcome and not what is known about it, so the reason for the
  // block must survive it.
  EXPECT_EQ(first->blocking_code, entered.blocking_code);
  EXPECT_EQ(first->commit_fence_revision, entered.commit_fence_revision + 1);

  // A second claim hands the claim over; the first claimer's image is stale.
  auto second = claim(*first, 5);
  ASSERT_TRUE(second);
  EXPECT_NE(second->claim_token, first->claim_token);
  // The first claimer still holds revision 2 while the row is now at 3, so its move is refused.
  // The move from the second claimer's record, made next, goes through and closes the operation.
  auto late = apply(*first, sa::BlockReconciliation{SaveAsFailureCode::OperationStale});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "SAVE_AS_OPERATION_REVISION_CONFLICT");
  EXPECT_TRUE(apply(*second, sa::BlockReconciliation{SaveAsFailureCode::OperationStale}));

  // No claim on an outcome already proven.
  const auto confirmed = in_stage("d1_confirmed", "op-p");
  // Generation 9 is well above the stored one, so it is the stage that refuses the claim and not
  // the number.
  auto refused = claim(confirmed, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SAVE_AS_J0_ILLEGAL_SAME_STAGE_INTENT");
}

}  // namespace
}  // namespace tarvend::test::save_as_journal
