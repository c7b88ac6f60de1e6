// Two process runs on one file, each with its own process generation, repository
// generation and connection, as after a restart or beside a second instance.
#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace tarvend::test::journal {
namespace {

using pj::DurablePlanOwnerType;

// The steps build on one another. Channel f1 is claimed by a, refused to b, released and then
// taken by b, while f2 must stay unclaimed until the token part is over, because op-a2 claims it
// only afterwards.
TEST(TwoProcesses, ClaimsAndTokensBelongToTheirProcess) {
  JournalFile file;
  auto a_db = file.open();
  auto b_db = file.open();
  const auto a = make_process("a");
  const auto b = make_process("b");
  seed_owner(a_db, DurablePlanOwnerType::Finding, "f1");
  seed_owner(a_db, DurablePlanOwnerType::Finding, "f2");
  const auto f1 = channel_scope(DurablePlanOwnerType::Finding, "f1");
  const auto f2 = channel_scope(DurablePlanOwnerType::Finding, "f2");

  // The first process's claim blocks the second's create-default.
  auto first = create_root(a_db, a, mainline_request(f1, "op-a1"));
  EXPECT_EQ(first.claim.claim_owner_token, "gen-a");
  // The snapshot is taken through the second connection after the first claim is stored, so
  // comparing it with the rows after the refusal shows that a refused create leaves nothing
  // behind, not even a half-written operation.
  const auto before = all_rows(b_db);
  auto blocked = pj::initialize_mainline_operation_atomically(b_db, b.context, mainline_request(f1, "op-b1"), b.builder);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "active-claim-conflict");
  EXPECT_EQ(all_rows(b_db), before);

  // Nor may the second move the first's steps.
  pj::ProgressAuthorityInput foreign{"op-a1", first.plan.plan_id, first.steps[0].step_id, first.claim.claim_id,
                                     "gen-b", "2026-03-01T10:01:00.000Z", 0};
  // The operation, plan, step and claim ids are all the real ones of op-a1 and only the token
  // gen-b is foreign, so the mismatch can come from nothing but the holder check.
  EXPECT_EQ(pj::mutate_progress(b_db, foreign, std::nullopt, pj::progress_target::Started{}).error().code,
            "claim-holder-mismatch");

  // A precondition token is redeemed only by the process that built it.
  ASSERT_TRUE(a_db.exec("BEGIN IMMEDIATE;"));
  auto token = a.builder.build_internal(a_db, {"op-a2", f2, std::nullopt, pj::DurablePlanIntent::CreateDefault}, false);
  // The rollback ends the write transaction, which would otherwise keep the second connection from
  // writing further down. The token is an ordinary value and is still redeemed after it.
  ASSERT_TRUE(a_db.exec("ROLLBACK;"));
  ASSERT_TRUE(token);
  EXPECT_TRUE(a.builder.canonical_hash_for_plan_insert(*token, "op-a2", f2, pj::DurablePlanIntent::CreateDefault));
  // Token, operation id, scope and intent are the same as in the accepted call above. Only the
  // builder differs, so the refusal shows that the token is tied to the builder's own process.
  auto refused = b.builder.canonical_hash_for_plan_insert(*token, "op-a2", f2, pj::DurablePlanIntent::CreateDefault);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), pj::ProvisioningFailureCode::DurableIdentityConflict);

  // A released claim frees the channel for the second process ...
  end_operation(a_db, terminal_input(a_db, "op-a1", "terminal-failed", "failed", "retryable", "retry"));
  // The id op-b1 can be used again because its refused attempt stored no rows.
  auto taken = pj::initialize_mainline_operation_atomically(b_db, b.context,
                                                            mainline_request(f1, "op-b1", "2026-03-01T12:00:00.000Z"),
                                                            b.builder);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->claim.claim_owner_token, "gen-b");

  // ... a retained one keeps it, against a new root and a retry alike.
  create_root(a_db, a, mainline_request(f2, "op-a2"));
  // Unlike the end of op-a1, this one asks for recovery and passes a trailing true. The claim row
  // of op-a2 therefore stays in the table although the operation has ended, and the last query of
  // the test finds it there.
  end_operation(a_db,
                terminal_input(a_db, "op-a2", "terminal-recovery-required", "failed", "provisioning-recovery-required",
                               "recover", "physical-only"),
                true);
  const auto retained = all_rows(b_db);
  auto kept = pj::initialize_mainline_operation_atomically(b_db, b.context,
                                                           mainline_request(f2, "op-b2", "2026-03-01T12:00:00.000Z"),
                                                           b.builder);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "active-claim-conflict");
  // A retry that names op-a2 as its predecessor meets a different refusal from a new root: the
  // outcome reports that the predecessor still needs recovery. Both refusals are compared with the
  // same snapshot, so neither may write.
  auto chained = pj::initialize_inner_with_connection(
      b_db, b.context, chained_request(f2, "op-b2", "op-a2", pj::DurablePlanIntent::Retry), b.builder);
  EXPECT_EQ(pj::outcome_name(chained.outcome), "PredecessorRecoveryRequired");
  EXPECT_EQ(all_rows(b_db), retained);
  // One row per held channel is left: f2 still belongs to op-a2 of the first process, and f1 now
  // belongs to op-b1 of the second. The released claim of op-a1 is gone.
  EXPECT_EQ(rows(b_db, "SELECT operation_id || ':' || claim_owner_token FROM manuscript_provisioning_active_claims "
                       "ORDER BY operation_id"),
            (std::vector<std::string>{"op-a2:gen-a", "op-b1:gen-b"}));
}

// An aggregate covers the outline and the notes channel together, so a claim on either one stands
// in its way. Once it runs, each channel gets its own child state, and the end of the operation
// has to settle the two separately.
TEST(TwoProcesses, ALiteratureAggregateOfTheSecondProcess) {
  JournalFile file;
  auto a_db = file.open();
  auto b_db = file.open();
  const auto a = make_process("a");
  const auto b = make_process("b");
  seed_owner(a_db, DurablePlanOwnerType::Literature, "lit1");
  create_root(a_db, a, mainline_request(literature_channel_scope("lit1", pj::DurableManuscriptChannel::LiteratureOutline),
                                        "op-a-outline"));
  // The first process's channel claim blocks the aggregate.
  auto blocked = pj::initialize_mainline_operation_atomically(
      b_db, b.context, mainline_request(literature_aggregate_scope("lit1"), "op-b-agg"), b.builder);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "active-claim-conflict");
  // This end releases the outline claim. Without it the create below would be refused just like
  // the one above.
  end_operation(a_db, terminal_input(a_db, "op-a-outline", "terminal-blocked", "blocked", "blocked", "stop"));

  create_root(b_db, b, mainline_request(literature_aggregate_scope("lit1"), "op-b-agg", "2026-03-01T12:00:00.000Z"));
  // The rows are written through b_db and counted through a_db, so the two assigned child states
  // are seen from the other connection.
  EXPECT_EQ(count(a_db, "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states WHERE "
                        "aggregate_operation_id = 'op-b-agg' AND child_summary_status = 'assigned'"),
            2);
  // Folder steps and the notes channel converge (ordinals 0, 1 and 6..9), the
  // outline channel does not.
  converge_steps(b_db, "op-b-agg", 2);
  auto steps = *pj::read_attempt_step_progress(b_db, "op-b-agg");
  // The outer star opens the result and the inner one the optional claim inside it. The claim is
  // read once, and its revision serves all sixteen moves below, four steps with four moves each.
  auto claim = **pj::read_active_claim_for_operation(b_db, "op-b-agg");
  for (std::size_t i = 6; i <= 9; ++i) {
    // Each step counts its own progress revision from 0. A move has to name the current revision,
    // so the value returned by one move is carried into the next.
    std::int64_t revision = 0;
    for (const pj::ProgressTarget& move :
         std::vector<pj::ProgressTarget>{pj::progress_target::Started{},
                                         pj::progress_target::EffectObserved{pj::DurableStepEffectOutcome::Reused,
                                                                             std::string(64, 'b'), std::nullopt},
                                         pj::progress_target::ReadbackVerified{}, pj::progress_target::Converged{}}) {
      pj::ProgressAuthorityInput by_b{"op-b-agg", steps[i].plan_id, steps[i].step_id, claim.claim_id,
                                      claim.claim_owner_token, "2026-03-01T12:05:00.000Z", revision};
      auto moved = pj::mutate_progress(b_db, by_b, claim.claim_revision, move);
      ASSERT_TRUE(moved) << moved.error().code;
      revision = moved->row.progress_revision;
    }
  }
  // Ordinals 2 to 5 were left unconverged, so the operation can only end as partial.
  auto in = terminal_input(b_db, "op-b-agg", "terminal-partial", "partial", "repair-required", "repair", "multi-channel");
  // The cause ends up on the unresolved outline child only. The completed notes child shows NULL
  // in that column.
  in.original_cause_code = "physical-unavailable";
  end_operation(b_db, in);
  EXPECT_EQ(rows(a_db, "SELECT manuscript_channel, child_summary_status, result_classification, next_action, "
                       "default_readiness, final_verification_outcome, original_cause_code FROM "
                       "manuscript_provisioning_literature_child_states WHERE aggregate_operation_id = 'op-b-agg' "
                       "ORDER BY manuscript_channel"),
            (std::vector<std::string>{"dedicated_notes|terminal-completed|completed|none|ready|passed|NULL",
                                      "literature_outline|terminal-unresolved|repair-required|repair|not-ready|"
                                      "not-passed|physical-unavailable"}));
  expect_sound(a_db);
}

}  // namespace
}  // namespace tarvend::test::journal
