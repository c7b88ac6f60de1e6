// The finalization row: the accepted presentation, the request for one owner mount,
// the claim by the running process, the pending list and the finalization clock.
#include <nlohmann/json.hpp>

#include "custody_fixture.hpp"

namespace tarvend::test::save_as_custody_flow {
namespace {

using Finalization = CustodyFlow;

// Follows one presentation through its first acceptance, a late repeat and four contradicting
// repeats. The receipt is read after the call, so the row is compared with the custody as stored.
TEST_F(Finalization, APresentationCreatesTheRowFromTheCustodyAndAnswersItsRepeat) {
  at_p4("op");
  const auto input = presentation_of("op");
  const auto row = must(sc::record_save_as_presentation_completed(env(), input));
  const auto receipt = custody("op");
  // A new row starts at revision 0 with equal timestamps. Issuing the request later moves it to
  // revision 1.
  EXPECT_EQ(row.revision, 0);
  EXPECT_EQ(row.finalization_state, "presentation_completed");
  EXPECT_EQ(row.receipt_id, receipt.receipt_id);
  EXPECT_EQ(row.owner_id, receipt.owner_id);
  EXPECT_EQ(row.candidate_file_ref_id, receipt.candidate_file_ref_id);
  EXPECT_EQ(row.p4_process_generation, kProducer);
  EXPECT_EQ(row.created_at, row.updated_at);
  // Request, decision, claim and terminal time belong to later steps and must be unset at this
  // point.
  EXPECT_FALSE(row.finalization_request_id || row.lifecycle_decision || row.claim_token || row.terminal_at);
  const auto json = sc::to_json_value(row);
  // Unset fields are written as null and not left out, so the object has 36 keys in every state;
  // the run through the program finds the same number on a finalized row. The last key is checked
  // because the order of the fields is kept as well.
  EXPECT_EQ(json.size(), 36u);
  EXPECT_TRUE(json.at("claimNamespace").is_null());
  EXPECT_EQ((--json.end()).key(), "terminalAt");
  // Neither the journal row nor the receipt is written.
  EXPECT_EQ(custody("op"), receipt);

  // A repeat answers from the row even once it has moved on, whatever revision it names.
  must(sc::issue_save_as_finalization_request(env(), request_of(row)));
  // On a first presentation a wrong revision is refused, as the next test shows. With a row
  // already there, the answer depends on the permit and the outcome, so revision 0 does no harm
  // and the caller gets the row in its present state.
  auto stale = input;
  stale.expected_operation_revision = 0;
  EXPECT_EQ(must(sc::record_save_as_presentation_completed(env(), stale)).finalization_state,
            "lifecycle_install_pending");
  // A repeat that differs in permit, outcome id, outcome revision or outcome code is a conflict
  // and not a repeat. Each change is made to a fresh copy of the accepted input, so one difference
  // at a time is tested.
  for (auto change : std::vector<std::function<void(sc::RecordPresentationCompletedInput&)>>{
           [](auto& i) { i.permit_id = "other"; }, [](auto& i) { i.terminal_outcome_id = "other"; },
           [](auto& i) { i.terminal_outcome_revision = 2; }, [](auto& i) { i.terminal_outcome_code = "UNKNOWN"; }}) {
    auto other = input;
    change(other);
    EXPECT_EQ(refusal(sc::record_save_as_presentation_completed(env(), other)),
              "SAVE_AS_P4_OUTCOME_ACCEPTANCE_CONFLICT");
  }
}

TEST_F(Finalization, APresentationIsAcceptedOnlyForASuccessOfTheRowAsRead) {
  at_p4("op");
  struct Case {
    const char* name;
    std::function<void(sc::RecordPresentationCompletedInput&)> change;
    const char* code;
  };
  // Each case spoils one field of an otherwise acceptable input. A missing journal row has its own
  // code, while the other cases share the revision conflict, so a caller cannot tell from the code
  // which field was wrong.
  const Case cases[] = {
      {"rejected outcome", [](auto& i) { i.terminal_outcome_code = "TERMINAL_REJECT"; },
       "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"blank permit", [](auto& i) { i.permit_id = "   "; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"blank outcome id", [](auto& i) { i.terminal_outcome_id = ""; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"outcome revision 0", [](auto& i) { i.terminal_outcome_revision = 0; },
       "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"stale journal revision", [](auto& i) { i.expected_operation_revision -= 1; },
       "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"another generation", [](auto& i) { i.operation_generation = 2; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"another process", [](auto& i) { i.process_generation = kSuccessor; },
       "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"another receipt", [](auto& i) { i.receipt_id = "other"; }, "SAVE_AS_FINALIZATION_REVISION_CONFLICT"},
      {"no journal row", [](auto& i) { i.operation_id = "nobody"; }, "SAVE_AS_OPERATION_NOT_FOUND"},
  };
  // The cases can share one operation because a refusal writes nothing. Had one been accepted, the
  // next would have met an existing row and been answered with a different code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = presentation_of("op");
    c.change(input);
    EXPECT_EQ(refusal(sc::record_save_as_presentation_completed(env(), input)), c.code);
  }
  // Still at r3: not presented.
  activated("op-r3");
  auto early = presentation_of("op-r3");
  EXPECT_EQ(refusal(sc::record_save_as_presentation_completed(env(), early)), "SAVE_AS_FINALIZATION_REVISION_CONFLICT");
  // Without a receipt.
  move(r3("op-bare"), sa::EnterP4PresentationPending{});
  auto bare = presentation_of("op");
  // The input is borrowed from "op" and then given the id and current revision of the operation
  // without a receipt. That gets it past the revision check, so the missing custody is what it is
  // refused for.
  bare.operation_id = "op-bare";
  bare.expected_operation_revision = row("op-bare").revision;
  EXPECT_EQ(refusal(sc::record_save_as_presentation_completed(env(), bare)), "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  // None of the refusals above may have left a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_finalizations"), 0);

  // A permit is accepted once per process generation.
  must(sc::record_save_as_presentation_completed(env(), presentation_of("op")));
  at_p4("op-2");
  // The second operation is ready to be presented and differs from the first in its id, but it
  // names the first one's permit in the same process. The clash surfaces as an unknown response,
  // and the row count stays at 1.
  auto reused = presentation_of("op-2");
  reused.permit_id = "permit-op";
  EXPECT_EQ(refusal(sc::record_save_as_presentation_completed(env(), reused)), "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN");
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_finalizations"), 1);
}

TEST_F(Finalization, TheRequestBindsOneMountAndAnswersItsRepeat) {
  const auto row = presented("op");
  auto zero_mount = request_of(row);
  // Mount generations count from 1, so 0 is refused before anything is written.
  zero_mount.mount_generation = 0;
  EXPECT_EQ(refusal(sc::issue_save_as_finalization_request(env(), zero_mount)),
            "SAVE_AS_FINALIZATION_REVISION_CONFLICT");
  auto missing = request_of(row);
  missing.operation_id = "nobody";
  EXPECT_EQ(refusal(sc::issue_save_as_finalization_request(env(), missing)), "SAVE_AS_FINALIZATION_NOT_FOUND");

  const auto issued = must(sc::issue_save_as_finalization_request(env(), request_of(row)));
  EXPECT_EQ(issued.revision, 1);
  EXPECT_EQ(issued.finalization_state, "lifecycle_install_pending");
  // The first request for a row has replacement generation 0.
  EXPECT_EQ(issued.replacement_generation, 0);
  ASSERT_TRUE(issued.finalization_request_id && issued.acknowledgement_nonce);
  EXPECT_NE(*issued.finalization_request_id, *issued.acknowledgement_nonce);
  // The input is still built from the row at revision 0 although the stored row is at revision 1.
  // An identical request is recognised and gets the same id and nonce back, without another
  // revision.
  EXPECT_EQ(must(sc::issue_save_as_finalization_request(env(), request_of(row))), issued);
  auto other_lease = request_of(row);
  // A different lease makes it another request, and the mount already bound is not replaced by it.
  other_lease.lease_token = "lease-2";
  EXPECT_EQ(refusal(sc::issue_save_as_finalization_request(env(), other_lease)),
            "SAVE_AS_FINALIZATION_REQUEST_CONFLICT");
}

TEST_F(Finalization, AClaimIsExclusiveToItsProcessAndTakenOverAfterARestart) {
  const auto presented_row = presented("op");
  // At revision 0 no request has been issued, so there is nothing that could be claimed.
  EXPECT_EQ(refusal(sc::claim_save_as_finalization(env(), kProducer, sc::ClaimFinalizationInput{"op", 0, "", 1})),
            "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
  const auto issued = must(sc::issue_save_as_finalization_request(env(), request_of(presented_row)));
  const auto request = *issued.finalization_request_id;
  // Fixes the operation and the request, leaving the three values that decide a claim: the
  // process, the expected revision and the claim generation.
  auto claim = [&](const std::string& generation, std::int64_t revision, std::int64_t claim_generation) {
    return sc::claim_save_as_finalization(env(), generation,
                                          sc::ClaimFinalizationInput{"op", revision, request, claim_generation});
  };
  // Claim generations also start at 1.
  EXPECT_EQ(refusal(claim(kProducer, issued.revision, 0)), "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
  const auto first = must(claim(kProducer, issued.revision, 1));
  // The claim records the revision that it produced itself, not the one it was asked with.
  EXPECT_EQ(first.claim_revision, first.revision);
  EXPECT_EQ(first.claim_namespace, "save_as_finalization");
  EXPECT_EQ(first.claim_process_generation, kProducer);
  // The same process repeating its claim with the old revision gets the same row, token included,
  // so a lost answer can be asked for again.
  EXPECT_EQ(must(claim(kProducer, issued.revision, 1)), first);
  // The holder cannot move on to claim generation 2 by itself, even with the current revision.
  EXPECT_EQ(refusal(claim(kProducer, first.revision, 2)), "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");

  // The next process takes it over with the current revision; the old token is gone.
  EXPECT_EQ(refusal(claim(kSuccessor, issued.revision, 1)), "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
  // A takeover needs the revision left by the first claim, whereas the one from before that claim
  // was refused just above. It writes a new token and raises the revision by one, so the earlier
  // process no longer holds the valid token.
  const auto taken = must(claim(kSuccessor, first.revision, 1));
  EXPECT_EQ(taken.claim_process_generation, kSuccessor);
  EXPECT_NE(taken.claim_token, first.claim_token);
  EXPECT_EQ(taken.claim_revision, first.revision + 1);
}

TEST_F(Finalization, ThePendingListSkipsClosedAndBlockedOperationsInUpdateOrder) {
  // Two ids differ only in case, so that the order between equal times becomes visible.
  for (const std::string id : {"op-b", "op-B", "op-a"}) presented(id);
  // Times are written straight into the table to give op-a the earliest one and the other two the
  // same one.
  exec("UPDATE manuscript_save_as_finalizations SET updated_at = '2026-01-01T00:00:00.000Z'");
  exec("UPDATE manuscript_save_as_finalizations SET updated_at = '2025-12-31T00:00:00.000Z' "
       "WHERE operation_id = 'op-a'");
  presented("op-blocked");
  // Blocking changes the journal row and not the finalization row, so the list has to take the
  // journal into account to leave this operation out.
  move(row("op-blocked"), sa::BlockReconciliation{sa::SaveAsFailureCode::PhysicalEffectUnknown});
  auto ids = [&](std::uint32_t limit) {
    std::vector<std::string> out;
    for (const auto& r : must(sc::list_pending_save_as_finalizations(env(), limit))) out.push_back(r.operation_id);
    return out;
  };
  // op-a comes first by time. The other two tie and are ordered by id in byte order, where 'B'
  // (66) comes before 'b' (98).
  EXPECT_EQ(ids(100), (std::vector<std::string>{"op-a", "op-B", "op-b"}));
  // A limit of 0 is raised to 1, and 5000 is cut to 1000 below.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"op-a"}));
  EXPECT_EQ(sc::effective_list_limit(5000), 1000);
  auto none = sc::readback_save_as_finalization(env(), "nobody");
  ASSERT_TRUE(none);
  // The outer result succeeded and the inner value is empty: an unknown operation is an answer,
  // not an error.
  EXPECT_FALSE(*none);
}

TEST_F(Finalization, TheClockRepeatsATimeButNeverGoesBehindTheLastOne) {
  // The fixed clock reads 2026-01-01T00:00:00.000Z, and the four cases vary the last recorded time
  // around it.
  const FixedRepositoryUtcClock at{kStartMs};
  // When the last time is two seconds ahead of the clock, the result is that time plus one
  // millisecond.
  EXPECT_EQ(sc::now_after("2026-01-01T00:00:02.000Z", at), "2026-01-01T00:00:02.001Z");
  // An equal time is repeated as it is, without the extra millisecond.
  EXPECT_EQ(sc::now_after("2026-01-01T00:00:00.000Z", at), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(sc::now_after("2025-12-31T23:59:59.999Z", at), "2026-01-01T00:00:00.000Z");
  // A last time that cannot be parsed is ignored and the clock is used.
  EXPECT_EQ(sc::now_after("not a time", at), "2026-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tarvend::test::save_as_custody_flow
