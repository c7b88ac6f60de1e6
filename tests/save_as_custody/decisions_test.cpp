// The owner's install decisions and the three closing moves, which write the journal
// row and the finalization row together.
#include "custody_fixture.hpp"

namespace tarvend::test::save_as_custody_flow {
namespace {

class Decisions : public CustodyFlow {
 protected:
  // Builds an input that agrees with `row` on revision and claim, so a test can then spoil one
  // part. An unclaimed row gives an empty token, and empty ids get the defaults of receipt_for.
  sc::RecordLifecycleDecisionInput decision_input(const sc::SaveAsFinalizationRecord& row, const std::string& decision,
                                                  const std::string& decision_id = "",
                                                  const std::string& install_id = "") {
    return {row.revision, row.claim_token.value_or(""), receipt_for(row, decision, decision_id, install_id)};
  }
  // Carries the guards for both compensation and blocking, which take the same input.
  sc::CompleteCompensationInput close_input(const sc::SaveAsFinalizationRecord& row) {
    return {row.operation_id, row.revision, row.claim_token.value_or("")};
  }
  // Takes the candidate from its Save As run to a resolved clean-up.
  void resolve_custody(const std::string& id) {
    // Two hand-overs are needed because "r3_authority" may not pass a candidate straight to
    // "durable_cleanup". The automatic cycle then needs no claim, hence the absent token.
    const auto cleaning = transfer(transfer(custody(id), "outputs_adapter"), "durable_cleanup");
    must(sc::record_save_as_candidate_cleanup(
        env(), sc::RecordCandidateCleanupInput{id, cleaning.revision, cleaning.receipt_id, std::nullopt, "automatic",
                                               "closed", std::nullopt}));
  }
};

TEST_F(Decisions, TheDecisionTableDecidesWhichDecisionMovesWhichRow) {
  struct Case {
    std::vector<const char*> before;  // decisions already recorded
    const char* command;              // "decision" or "revoke"
    const char* decision;
    const char* decision_id;
    const char* outcome;  // the new state, or the refusal
  };
  // An install must first be prepared and then be installed under the same decision id. In the
  // fifth case "decision-1-op-4" prepares and installs; in the sixth the install comes under
  // "decision-2-op-5" and conflicts. A failure may come with or without a preparation, but not
  // after the install. A revoke needs an earlier preparation, uses an id of its own, and still
  // works after an install or a failed one.
  const Case cases[] = {
      {{}, "decision", "prepared", "decision-1", "lifecycle_prepared"},
      {{}, "decision", "installed", "decision-1", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{}, "decision", "owner_unavailable", "decision-1", "lifecycle_rejected"},
      {{}, "decision", "revoked", "decision-1", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{"prepared"}, "decision", "installed", "decision-1", "lifecycle_installed"},
      {{"prepared"}, "decision", "installed", "decision-2", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{"prepared"}, "decision", "prepared", "decision-2", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{"prepared"}, "decision", "install_failed", "decision-1", "lifecycle_rejected"},
      {{"prepared", "installed"}, "decision", "stale", "decision-1", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{}, "revoke", "revoked", "revoke-1", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{"prepared"}, "revoke", "revoked", "revoke-1", "revoked"},
      {{"prepared"}, "revoke", "rejected", "revoke-1", "SAVE_AS_LIFECYCLE_DECISION_CONFLICT"},
      {{"prepared", "installed"}, "revoke", "revoked", "revoke-1", "revoked"},
      {{"prepared", "identity_mismatch"}, "revoke", "revoked", "revoke-1", "revoked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The operation id is added to every decision id below, since decision ids are unique across
    // operations and the cases share one database.
    const std::string id = "op-" + std::to_string(n++);
    SCOPED_TRACE(id + ": " + c.command + " " + c.decision);
    auto row = claimed(id);
    for (const char* d : c.before) {
      // Earlier decisions are all recorded under "decision-1", so a case that names "decision-2"
      // brings a foreign id. Each result replaces `row`, because the next input needs the new
      // revision.
      row = must(sc::record_save_as_lifecycle_decision(env(), decision_input(row, d, "decision-1-" + id)));
    }
    const std::string decision_id = std::string(c.decision_id) + "-" + id;
    const auto input = decision_input(row, c.decision, decision_id);
    const auto result = std::string(c.command) == "revoke" ? sc::record_save_as_revoked_decision(env(), input)
                                                           : sc::record_save_as_lifecycle_decision(env(), input);
    const std::string outcome = c.outcome;
    // The expected outcome is a refusal when it has the code prefix and a state otherwise. A
    // refused decision must leave the finalization row unchanged.
    if (outcome.starts_with("SAVE_AS_")) {
      EXPECT_EQ(refusal(result), outcome);
      EXPECT_EQ(finalization(id), row);
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->finalization_state, outcome);
    EXPECT_EQ(result->revision, row.revision + 1);
    EXPECT_EQ(result->provisional_install_id, "install-" + id);
    // A revoke is kept beside the earlier decision, not over it: after "installed" and then
    // "revoked" the row still says "installed" and holds the revoke's id in its own field.
    if (std::string(c.command) == "revoke") {
      EXPECT_EQ(result->revoke_decision_id, decision_id);
      EXPECT_EQ(result->lifecycle_decision, row.lifecycle_decision);
    } else {
      EXPECT_EQ(result->lifecycle_decision, c.decision);
      EXPECT_EQ(result->lifecycle_decision_id, decision_id);
      EXPECT_EQ(result->lifecycle_decision_created_at, "2026-01-01T00:00:00Z");
    }
    // No decision closes the row, not even a rejection or a revoke. The terminal time is left to
    // the closing moves tested below.
    EXPECT_FALSE(result->terminal_at);
  }
}

TEST_F(Decisions, AReceiptMustProveTheRequestBeforeAnyClaimOrRevisionIsLookedAt) {
  const auto row = claimed("op");
  // Each change spoils one field of a receipt that otherwise proves the request, so each
  // comparison is tested alone.
  const std::vector<std::function<void(sc::LifecycleDecisionReceipt&)>> tampered{
      [](auto& r) { r.decision_version = 2; },           [](auto& r) { r.provisional_install_id = ""; },
      [](auto& r) { r.lifecycle_decision_id = ""; },     [](auto& r) { r.mount_generation = 2; },
      [](auto& r) { r.replacement_generation = 1; },     [](auto& r) { r.acknowledgement_nonce = "x"; },
      [](auto& r) { r.finalization_request_id = "x"; },  [](auto& r) { r.lease_token = "lease-2"; },
      [](auto& r) { r.candidate_file_ref_id = "other"; }, [](auto& r) { r.decision = "maybe"; },
  };
  for (const auto& change : tampered) {
    auto input = decision_input(row, "prepared");
    // Claim and revision are wrong as well. Had either been looked at first, the refusal would be
    // a conflict and not an identity mismatch.
    input.claim_token = "not-the-claim";
    input.expected_finalization_revision = 99;
    change(input.receipt);
    EXPECT_EQ(refusal(sc::record_save_as_lifecycle_decision(env(), input)),
              "SAVE_AS_LIFECYCLE_DECISION_IDENTITY_MISMATCH");
    // The decision here is no revoke either, and still the identity mismatch is what gets
    // reported.
    EXPECT_EQ(refusal(sc::record_save_as_revoked_decision(env(), input)),
              "SAVE_AS_LIFECYCLE_DECISION_IDENTITY_MISMATCH");
  }
  // Before the request nothing proves a decision.
  const auto unrequested = presented("op-2");
  // The presentation is accepted but no request has been issued, so there is nothing for the
  // receipt to match.
  EXPECT_EQ(refusal(sc::record_save_as_lifecycle_decision(env(), decision_input(unrequested, "prepared"))),
            "SAVE_AS_LIFECYCLE_DECISION_IDENTITY_MISMATCH");
  // Unclaimed: the decision is a conflict, a closing move a custody conflict.
  const auto unclaimed = requested("op-3");
  EXPECT_EQ(refusal(sc::record_save_as_lifecycle_decision(env(), decision_input(unclaimed, "prepared"))),
            "SAVE_AS_LIFECYCLE_DECISION_CONFLICT");
  EXPECT_EQ(refusal(sc::block_save_as_finalization(env(), close_input(unclaimed))),
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
}

TEST_F(Decisions, FinalizingClosesBothRowsWithOneTimeAndARepeatAnswersFromTheRow) {
  const auto row = installed("op");
  // The local `row` hides the fixture's method of that name, so the journal row has to be read
  // through `this`.
  const auto journal_before = this->row("op");
  const sc::FinalizeOperationInput input{"op", row.revision, *row.claim_token, "decision-op", "install-op"};

  // Custody must be with the outputs lifecycle.
  exec("UPDATE manuscript_save_as_candidate_custody SET current_custody_authority = 'outputs_adapter' "
       "WHERE operation_id = 'op'");
  // The input is right in every field, so the refusal comes only from the holder. The holder is
  // put back afterwards for the checks that follow.
  EXPECT_EQ(refusal(sc::finalize_save_as_operation(env(), input)), "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  exec("UPDATE manuscript_save_as_candidate_custody SET current_custody_authority = 'outputs_lifecycle' "
       "WHERE operation_id = 'op'");
  // Revision, claim token, decision id and install id are each made wrong in turn, and all four
  // give the same refusal.
  for (auto change : std::vector<std::function<void(sc::FinalizeOperationInput&)>>{
           [](auto& i) { i.expected_finalization_revision -= 1; }, [](auto& i) { i.claim_token = "x"; },
           [](auto& i) { i.lifecycle_decision_id = "x"; }, [](auto& i) { i.provisional_install_id = "x"; }}) {
    auto wrong = input;
    change(wrong);
    EXPECT_EQ(refusal(sc::finalize_save_as_operation(env(), wrong)), "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  }
  // After five refused attempts neither the journal row nor the finalization row may have changed.
  EXPECT_EQ(this->row("op"), journal_before);
  EXPECT_EQ(finalization("op"), row);

  // The clock stands behind the row's time: the write is one millisecond after it.
  exec("UPDATE manuscript_save_as_finalizations SET updated_at = '2026-06-01T00:00:00.000Z' WHERE operation_id = 'op'");
  // The stored time is 2026-06-01T00:00:00.000Z while the clock still stands at January, so the
  // write takes the stored time plus one millisecond, .001Z. This keeps a row's times moving
  // forward when the clock lags, and both rows get that same time.
  const auto done = must(sc::finalize_save_as_operation(env(), input));
  const auto journal = this->row("op");
  EXPECT_EQ(done.finalization_state, "finalized");
  EXPECT_EQ(done.custody_at_finalization, "outputs_lifecycle");
  EXPECT_EQ(done.revision, row.revision + 1);
  EXPECT_EQ(done.updated_at, "2026-06-01T00:00:00.001Z");
  EXPECT_EQ(done.terminal_at, done.updated_at);
  EXPECT_EQ(journal.stage, sa::SaveAsOperationStage::Completed);
  EXPECT_EQ(journal.revision, journal_before.revision + 1);
  // Closing raises the journal row's revision by one but leaves its commit fence revision alone.
  EXPECT_EQ(journal.commit_fence_revision, journal_before.commit_fence_revision);
  EXPECT_EQ(journal.updated_at, done.updated_at);
  EXPECT_EQ(journal.terminal_at, done.terminal_at);
  EXPECT_EQ(done.claim_token, row.claim_token);

  // Once the row is finalized the operation id is enough: revision 0 and empty ids would fail
  // every guard, yet the repeat gets the stored row.
  EXPECT_EQ(must(sc::finalize_save_as_operation(env(), sc::FinalizeOperationInput{"op", 0, "", "", ""})), done);
  // The recorded decision still answers from the row.
  auto again = decision_input(row, "installed");
  // Claim and revision no longer matter for a decision already on the row, but the receipt still
  // has to match it. The answer is the finalized row, not the row as it was when the decision was
  // recorded.
  again.claim_token = "x";
  again.expected_finalization_revision = 0;
  EXPECT_EQ(must(sc::record_save_as_lifecycle_decision(env(), again)), done);
  // Revision and request id are current, so it is the finalized state that refuses the claim.
  EXPECT_EQ(refusal(sc::claim_save_as_finalization(
                env(), kSuccessor, sc::ClaimFinalizationInput{"op", done.revision, *done.finalization_request_id, 1})),
            "SAVE_AS_FINALIZATION_CLAIM_CONFLICT");
}

TEST_F(Decisions, CompensationNeedsARejectedInstallAndAResolvedCandidate) {
  // The install is rejected but the candidate is still held, so compensation has to wait for the
  // clean-up.
  auto rejected = decide(claimed("op"), "rejected");
  EXPECT_EQ(refusal(sc::complete_save_as_finalization_compensation(env(), close_input(rejected))),
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  // The opposite half: the clean-up is resolved, but the install is only prepared and not
  // rejected. Blocking is refused here too, because it needs a candidate that is still held.
  const auto prepared = decide(claimed("op-prepared"), "prepared");
  resolve_custody("op-prepared");
  EXPECT_EQ(refusal(sc::complete_save_as_finalization_compensation(env(), close_input(prepared))),
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  EXPECT_EQ(refusal(sc::block_save_as_finalization(env(), close_input(prepared))),
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");

  resolve_custody("op");
  const auto journal_before = row("op");
  // `rejected` was read before the clean-up and still serves, because custody steps do not raise
  // the finalization row's revision.
  const auto done = must(sc::complete_save_as_finalization_compensation(env(), close_input(rejected)));
  const auto journal = row("op");
  EXPECT_EQ(done.finalization_state, "compensated");
  EXPECT_EQ(journal.stage, sa::SaveAsOperationStage::FinalizationCompensated);
  EXPECT_EQ(journal.reconciliation_state, sa::SaveAsReconciliationState::Resolved);
  EXPECT_FALSE(journal.blocking_code);
  EXPECT_EQ(journal.terminal_at, done.terminal_at);
  EXPECT_EQ(journal.revision, journal_before.revision + 1);
  EXPECT_EQ(journal.commit_fence_revision, journal_before.commit_fence_revision);
  // As with finalizing, a repeat is answered from the closed row without looking at revision or
  // claim.
  EXPECT_EQ(must(sc::complete_save_as_finalization_compensation(env(), sc::CompleteCompensationInput{"op", 0, ""})),
            done);
  EXPECT_EQ(refusal(sc::block_save_as_finalization(env(), close_input(done))),
            "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
}

TEST_F(Decisions, BlockingClosesAnOperationWhoseCandidateIsStillHeld) {
  const auto prepared = decide(claimed("op"), "prepared");
  // The holder and state allow blocking here, so the old revision alone causes the refusal.
  auto stale = close_input(prepared);
  stale.expected_finalization_revision -= 1;
  EXPECT_EQ(refusal(sc::block_save_as_finalization(env(), stale)), "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  // Blocking needs no rejected install: a prepared one is enough while the candidate is held.
  const auto blocked = must(sc::block_save_as_finalization(env(), close_input(prepared)));
  const auto journal = row("op");
  EXPECT_EQ(blocked.finalization_state, "finalization_blocked");
  EXPECT_EQ(journal.stage, sa::SaveAsOperationStage::ReconciliationBlocked);
  EXPECT_EQ(journal.reconciliation_state, sa::SaveAsReconciliationState::Blocked);
  EXPECT_EQ(journal.blocking_code, sa::SaveAsFailureCode::OperationStale);
  EXPECT_EQ(journal.updated_at, blocked.updated_at);
  // The custody receipt is read, never written.
  EXPECT_EQ(custody("op").custody_state, "activated_held");
  // A blocked row may still be claimed, but no revoke leaves it.
  const auto reclaimed = must(sc::claim_save_as_finalization(
      env(), kSuccessor, sc::ClaimFinalizationInput{"op", blocked.revision, *blocked.finalization_request_id, 1}));
  // The new claim gives the successor a token but does not reopen the row, whose state stays
  // blocked.
  EXPECT_EQ(reclaimed.finalization_state, "finalization_blocked");
  // The receipt and the new claim both match, so the refusal comes from the blocked state,
  // reported as a revision conflict.
  EXPECT_EQ(refusal(sc::record_save_as_revoked_decision(env(), decision_input(reclaimed, "revoked", "revoke-op"))),
            "SAVE_AS_FINALIZATION_REVISION_CONFLICT");
}

TEST_F(Decisions, ADecisionIdHeldByAnotherOperationWritesNothing) {
  decide(claimed("op-1"), "prepared");
  const auto other = claimed("op-2");
  // "decision-op-1" is the id that the first operation's decision took by default. The collision
  // comes back as an unknown response, not as a decision conflict, so a caller cannot tell it by
  // the conflict code.
  EXPECT_EQ(refusal(sc::record_save_as_lifecycle_decision(env(), decision_input(other, "prepared", "decision-op-1"))),
            "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN");
  // The whole row is compared, so a revision or time changed before the failure would show up
  // here.
  EXPECT_EQ(finalization("op-2"), other);
}

}  // namespace
}  // namespace tarvend::test::save_as_custody_flow
