// The custody receipt: planning and its replay, activation, recovery activation, the
// hand-over table, the clean-up claim and the clean-up result table.
#include <set>

#include <nlohmann/json.hpp>

#include "custody_fixture.hpp"

namespace tarvend::test::save_as_custody_flow {
namespace {

using Custody = CustodyFlow;

// The operation id and the expected revision come from `row`, so a test names a stale or missing
// operation by editing its copy of the record.
sc::Outcome<sc::CandidateCustodyRecord> plan(const sa::JournalEnv& e, const sa::SaveAsOperationRecord& row,
                                             const std::string& file_ref, const std::string& consumer) {
  return sc::plan_save_as_candidate_custody(e, sc::PlanCandidateCustodyInput{row.operation_id, row.revision, file_ref,
                                                                             consumer});
}

TEST_F(Custody, PlanningCreatesOneReceiptAndAnswersARepeatFromIt) {
  const auto row = r3("op");
  const auto first = must(plan(env(), row, *row.target_file_ref_id, "consumer-1"));
  EXPECT_EQ(first.revision, 0);
  EXPECT_EQ(first.custody_state, "activation_planned");
  EXPECT_EQ(first.current_custody_authority, "r3_authority");
  EXPECT_EQ(first.activation_authority, "r3_authority");
  EXPECT_EQ(first.process_generation, kProducer);
  EXPECT_EQ(first.candidate_file_ref_id, *row.target_file_ref_id);
  EXPECT_EQ(first.created_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(first.receipt_id.size(), 36u);
  const auto json = sc::to_json_value(first);
  EXPECT_EQ(json.size(), 28u);
  EXPECT_TRUE(json.at("runtimeHandle").is_null());
  // The first and last keys pin the field order of the JSON. A key-sorted object could not end
  // with "resolvedAt", because "runtimeHandle", present above, sorts after it.
  EXPECT_EQ(json.begin().key(), "operationId");
  EXPECT_EQ((--json.end()).key(), "resolvedAt");

  // A repeat, even after the receipt moved on, answers with the stored receipt.
  must(sc::record_save_as_candidate_activation(
      env(), sc::RecordCandidateActivationInput{"op", 0, first.receipt_id, "handle-1", 1}));
  // The arguments are those of the first plan, but the stored receipt has since been activated.
  // The answer must show "activated_held", not a fresh planned receipt, and must keep the receipt
  // id.
  const auto again = must(plan(env(), row, *row.target_file_ref_id, "consumer-1"));
  EXPECT_EQ(again.receipt_id, first.receipt_id);
  EXPECT_EQ(again.custody_state, "activated_held");

  // Both calls meet an existing receipt yet fail differently: another consumer collides with the
  // stored receipt, while a file reference that is not the row's target is an identity mismatch.
  EXPECT_EQ(refusal(plan(env(), row, *row.target_file_ref_id, "consumer-2")), "SAVE_AS_CUSTODY_ALREADY_EXISTS");
  EXPECT_EQ(refusal(plan(env(), row, "other-ref", "consumer-1")), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
}

TEST_F(Custody, PlanningRefusesARowItDoesNotMatch) {
  const auto row = r3("op");
  auto behind = row;
  // Only the copy is changed, so the plan expects a revision one below the stored one.
  behind.revision -= 1;
  EXPECT_EQ(refusal(plan(env(), behind, *row.target_file_ref_id, "c")), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  // Blank includes the no-break space U+00A0, so a trim that knows only ASCII white space would
  // wrongly accept this consumer.
  EXPECT_EQ(refusal(plan(env(), row, *row.target_file_ref_id, " \t\u00a0")), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  auto missing = row;
  missing.operation_id = "nobody";
  EXPECT_EQ(refusal(plan(env(), missing, *row.target_file_ref_id, "c")), "SAVE_AS_OPERATION_NOT_FOUND");

  // This operation has not been moved to r3_activation_pending, the point from which the other
  // tests plan.
  const auto early = d1_confirmed("op-early");
  EXPECT_EQ(refusal(plan(env(), early, "save-as-d2-op-early", "c")), "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  // None of the refusals above may leave a receipt behind. The count has to come before the
  // accepted plan below, which inserts one.
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_candidate_custody"), 0);

  // A padded consumer is not blank and is kept as sent.
  EXPECT_EQ(must(plan(env(), row, *row.target_file_ref_id, " c ")).runtime_consumer_id, " c ");
}

TEST_F(Custody, ActivationHoldsTheSessionOnceAndTheTableRefusesABadGeneration) {
  const auto p = planned("op");
  // Generation 0 is stopped by the table, so it comes back as a storage failure and not as a
  // conflict. The receipt stays planned at revision 0, which the accepted activation below depends
  // on.
  EXPECT_EQ(refusal(sc::record_save_as_candidate_activation(
                env(), sc::RecordCandidateActivationInput{"op", 0, p.receipt_id, "h", 0})),
            "SAVE_AS_CUSTODY_STORAGE_FAILED");
  EXPECT_EQ(refusal(sc::record_save_as_candidate_activation(
                env(), sc::RecordCandidateActivationInput{"op", 0, "other", "h", 1})),
            "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  // An empty handle counts as a handle: it is stored as an empty string, not as null. The
  // generation is taken as given, here 3, and need not start at 1.
  const auto held = must(sc::record_save_as_candidate_activation(
      env(), sc::RecordCandidateActivationInput{"op", 0, p.receipt_id, "", 3}));
  EXPECT_EQ(held.runtime_handle, "");
  EXPECT_EQ(held.runtime_generation, 3);
  EXPECT_EQ(held.revision, 1);
  // Revision 1 and the receipt id are both right here, so the conflict comes from the receipt
  // being activated already.
  EXPECT_EQ(refusal(sc::record_save_as_candidate_activation(
                env(), sc::RecordCandidateActivationInput{"op", 1, p.receipt_id, "h", 1})),
            "SAVE_AS_CUSTODY_REVISION_CONFLICT");
}

// Repeats what `r` says about its owner, candidate and present session, then asks for "handle-2"
// and "consumer-2" under `generation`. The old session values are expectations checked against the
// stored receipt. The fields are filled by position, so their order must follow the input struct.
sc::RecordCandidateRecoveryActivationInput reopen(const sc::CandidateCustodyRecord& r, std::int64_t generation) {
  return sc::RecordCandidateRecoveryActivationInput{r.operation_id, r.receipt_id, r.revision, r.owner_type,
                                                    r.owner_id, r.channel, r.candidate_file_ref_id, r.runtime_handle,
                                                    r.runtime_consumer_id, r.runtime_generation, "handle-2",
                                                    "consumer-2", generation};
}

TEST_F(Custody, RecoveryActivationReopensTheCandidateAndAnswersItsRepeat) {
  const auto held = activated("op");
  // The two bad generations fail at different depths: -1 is refused as an identity mismatch, while
  // 0 gets as far as the write and fails there as a storage error.
  EXPECT_EQ(refusal(sc::record_save_as_candidate_recovery_activation(env(), reopen(held, -1))),
            "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  EXPECT_EQ(refusal(sc::record_save_as_candidate_recovery_activation(env(), reopen(held, 0))),
            "SAVE_AS_CUSTODY_STORAGE_FAILED");
  auto wrong_owner = reopen(held, 2);
  wrong_owner.owner_id = "someone-else";
  EXPECT_EQ(refusal(sc::record_save_as_candidate_recovery_activation(env(), wrong_owner)),
            "SAVE_AS_CUSTODY_IDENTITY_MISMATCH");
  // The owner is right this time, but the expected session generation is 9 where the receipt holds
  // 1. A stale session is a revision conflict, whereas a wrong owner is an identity mismatch.
  auto stale_session = reopen(held, 2);
  stale_session.expected_runtime_generation = 9;
  EXPECT_EQ(refusal(sc::record_save_as_candidate_recovery_activation(env(), stale_session)),
            "SAVE_AS_CUSTODY_REVISION_CONFLICT");

  const auto reopened = must(sc::record_save_as_candidate_recovery_activation(env(), reopen(held, 2)));
  EXPECT_EQ(reopened.custody_state, "transferred");
  EXPECT_EQ(reopened.current_custody_authority, "shared_recovery");
  EXPECT_EQ(reopened.runtime_handle, "handle-2");
  EXPECT_EQ(reopened.runtime_consumer_id, "consumer-2");
  // The new session and the move to shared recovery are one write, so the revision rises by one
  // and not by two.
  EXPECT_EQ(reopened.revision, held.revision + 1);
  // The repeat still names the old revision, handle and consumer, none of which match the stored
  // receipt now. It gets the reopened receipt back unchanged, with no further revision.
  EXPECT_EQ(must(sc::record_save_as_candidate_recovery_activation(env(), reopen(held, 2))), reopened);

  // A final holder is not reopened.
  transfer(transfer(reopened, "outputs_lifecycle"), "installed_session");
  // The input is built from the receipt as it now stands, so revision and session match and only
  // the holder, "installed_session", is left to refuse it.
  EXPECT_EQ(refusal(sc::record_save_as_candidate_recovery_activation(env(), reopen(custody("op"), 3))),
            "SAVE_AS_CUSTODY_REVISION_CONFLICT");
}

// Tries 6 holders against 5 targets, 30 pairs in all: 9 are allowed, 5 name the present holder
// again and 16 are refused. A new holder or a new allowed move has to be entered in these lists as
// well.
TEST_F(Custody, TheHandOverTableDecidesEveryPairOfHolders) {
  const std::set<std::string> allowed{
      "r3_authority>shared_recovery",    "r3_authority>outputs_adapter",     "r3_authority>outputs_lifecycle",
      "shared_recovery>outputs_adapter", "shared_recovery>outputs_lifecycle", "outputs_adapter>durable_cleanup",
      "outputs_adapter>outputs_lifecycle", "outputs_lifecycle>durable_cleanup", "outputs_lifecycle>installed_session"};
  const std::vector<std::string> holders{"r3_authority",      "shared_recovery",   "outputs_adapter",
                                         "outputs_lifecycle", "installed_session", "durable_cleanup"};
  // "r3_authority" is left out because it is no valid target at all and is refused with a
  // different code, as the next test shows.
  const std::vector<std::string> targets{"shared_recovery", "outputs_adapter", "durable_cleanup", "outputs_lifecycle",
                                         "installed_session"};
  const std::string id = "op";
  activated(id);
  for (const auto& from : holders) {
    for (const auto& to : targets) {
      SCOPED_TRACE(from + " > " + to);
      // The holder is written straight into the table, so one receipt can start from each holder
      // in turn whatever the previous pair did to it. `before` must be read after this write, or
      // the revision and the comparison below would describe the wrong row.
      exec("UPDATE manuscript_save_as_candidate_custody SET current_custody_authority = '" + from +
           "', custody_state = 'transferred' WHERE operation_id = '" + id + "'");
      const auto before = custody(id);
      auto moved = sc::transfer_save_as_candidate_custody(
          env(), sc::TransferCandidateCustodyInput{id, before.revision, before.receipt_id, to});
      if (from == to) {
        // Handing over to the present holder counts as a repeat: the receipt comes back as it was,
        // with the same revision. This also holds for the final holders, "installed_session" and
        // "durable_cleanup".
        EXPECT_EQ(must(moved), before);
      } else if (allowed.contains(from + ">" + to)) {
        ASSERT_TRUE(moved) << moved.error().text;
        EXPECT_EQ(moved->current_custody_authority, to);
        EXPECT_EQ(moved->custody_state, "transferred");
        EXPECT_EQ(moved->revision, before.revision + 1);
      } else {
        EXPECT_EQ(refusal(moved), "SAVE_AS_CUSTODY_TRANSFER_INVALID");
        // A refused move must leave the whole receipt as it was, including its revision and times.
        EXPECT_EQ(custody(id), before);
      }
    }
  }
}

TEST_F(Custody, AHandOverNamesItsReceiptRevisionAndAHeldSession) {
  const auto held = activated("op");
  // Revision and receipt id are passed apart from the record, so a test can make one of them wrong
  // while the rest stays true.
  auto to = [&](const sc::CandidateCustodyRecord& r, std::int64_t revision, const std::string& receipt,
                const std::string& next) {
    return sc::transfer_save_as_candidate_custody(env(),
                                                  sc::TransferCandidateCustodyInput{r.operation_id, revision, receipt, next});
  };
  // These two names are refused as targets in themselves, before the table of pairs matters. A
  // valid target that the present holder may not hand to gets SAVE_AS_CUSTODY_TRANSFER_INVALID
  // instead.
  EXPECT_EQ(refusal(to(held, held.revision, held.receipt_id, "resolved")), "SAVE_AS_CUSTODY_AUTHORITY_INVALID");
  EXPECT_EQ(refusal(to(held, held.revision, held.receipt_id, "r3_authority")), "SAVE_AS_CUSTODY_AUTHORITY_INVALID");
  EXPECT_EQ(refusal(to(held, held.revision, "other", "outputs_adapter")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(refusal(to(held, held.revision + 1, held.receipt_id, "outputs_adapter")),
            "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  const auto moved = must(to(held, held.revision, held.receipt_id, "outputs_adapter"));
  // The repeat of an accepted hand-over answers from the receipt, stale revision and all.
  EXPECT_EQ(must(to(held, held.revision, held.receipt_id, "outputs_adapter")), moved);

  const auto plan_only = planned("op-planned");
  // The receipt was never activated, so even an allowed pair is refused, as a revision conflict.
  // The forbidden pair on the next line still reports an invalid transfer, which shows that the
  // table of pairs is consulted before the state of the receipt.
  EXPECT_EQ(refusal(to(plan_only, 0, plan_only.receipt_id, "outputs_adapter")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  EXPECT_EQ(refusal(to(plan_only, 0, plan_only.receipt_id, "installed_session")), "SAVE_AS_CUSTODY_TRANSFER_INVALID");
  EXPECT_EQ(refusal(to(plan_only, 0, plan_only.receipt_id, "outputs_adapter")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  auto missing = plan_only;
  missing.operation_id = "nobody";
  EXPECT_EQ(refusal(to(missing, 0, plan_only.receipt_id, "outputs_adapter")), "SAVE_AS_CUSTODY_NOT_FOUND");
}

// The claim token is taken from `r`: a record returned by a claim carries the right one, and a
// test forges or drops it by editing a copy. Without an error code the input holds none, which
// clears the last one stored.
sc::Outcome<sc::CandidateCustodyRecord> clean(const sa::JournalEnv& e, const sc::CandidateCustodyRecord& r, const std::string& cycle,
                                              const std::string& result,
                                              std::optional<std::string> error_code = std::nullopt) {
  return sc::record_save_as_candidate_cleanup(
      e, sc::RecordCandidateCleanupInput{r.operation_id, r.revision, r.receipt_id, r.cleanup_claim_token, cycle,
                                               result, std::move(error_code)});
}

sc::CandidateCustodyRecord claim_cleanup(const sa::JournalEnv& e, const sc::CandidateCustodyRecord& r) {
  return must(sc::claim_save_as_candidate_cleanup(e, sc::ClaimCandidateCleanupInput{r.operation_id, r.revision}),
              "clean-up claim");
}

TEST_F(Custody, EachCleanUpResultMovesTheReceiptAsItsRowSays) {
  // The two counts are what the result adds to the receipt as it stood just before, not totals. A
  // retryable failure in an explicit cycle, for example, adds 0 to the automatic count and 1 to
  // the total. Results for a session that was not closed by an attempt, such as "not_activated",
  // add 0 to both.
  struct Case {
    const char* result;
    const char* cycle;
    const char* state;
    const char* authority;
    bool handle_kept;
    std::int64_t automatic_added;
    std::int64_t total_added;
    bool resolves;
  };
  const Case cases[] = {
      {"closed", "automatic", "cleanup_resolved", "resolved", false, 1, 1, true},
      {"closed", "explicit", "cleanup_resolved", "resolved", false, 0, 1, true},
      {"already_absent", "automatic", "cleanup_resolved", "resolved", false, 1, 1, true},
      {"not_activated", "explicit", "cleanup_resolved", "resolved", false, 0, 0, true},
      {"process_generation_retired", "automatic", "process_generation_retired", "resolved", false, 0, 0, true},
      {"retryable_failure", "automatic", "cleanup_retryable", "durable_cleanup", true, 1, 1, false},
      {"retryable_failure", "explicit", "cleanup_retryable", "durable_cleanup", true, 0, 1, false},
      {"cleanup_blocked", "explicit", "cleanup_blocked", "durable_cleanup", true, 0, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.result) + " / " + c.cycle);
    const std::string id = "op-" + std::to_string(n++);
    // The candidate passes through "outputs_adapter" because "r3_authority" may not hand over to
    // "durable_cleanup" directly.
    auto r = transfer(transfer(activated(id), "outputs_adapter"), "durable_cleanup");
    const bool explicit_cycle = std::string(c.cycle) == "explicit";
    // An explicit result needs a claim, and a receipt that was only transferred cannot be claimed.
    // One failed automatic attempt makes it claimable first; its counts are already in `r` and so
    // do not disturb the differences checked below.
    if (explicit_cycle) r = claim_cleanup(env(), must(clean(env(), r, "automatic", "retryable_failure")));
    // The set-up ran at the start time, so a stamp of 00:00:05 can only come from the clean-up
    // result itself.
    clock_.set(kStartMs + 5000);
    // "E1" is sent with every result, the successful ones too, because the code is stored whatever
    // the result was.
    const auto after = must(clean(env(), r, c.cycle, c.result, "E1"));
    EXPECT_EQ(after.custody_state, c.state);
    EXPECT_EQ(after.current_custody_authority, c.authority);
    EXPECT_EQ(after.runtime_handle.has_value(), c.handle_kept);
    // A result ends the claim whether it succeeded or failed, so another explicit attempt has to
    // claim again.
    EXPECT_FALSE(after.cleanup_claim_token);
    EXPECT_EQ(after.initial_automatic_attempt_count, r.initial_automatic_attempt_count + c.automatic_added);
    EXPECT_EQ(after.total_close_attempt_count, r.total_close_attempt_count + c.total_added);
    // The explicit cycle count rises when a receipt is claimed, not when the result arrives, so it
    // must be unchanged here.
    EXPECT_EQ(after.explicit_cleanup_cycle_count, r.explicit_cleanup_cycle_count);
    EXPECT_EQ(after.revision, r.revision + 1);
    EXPECT_EQ(after.last_error_code, "E1");
    EXPECT_EQ(after.last_attempt_at, "2026-01-01T00:00:05.000Z");
    EXPECT_EQ(after.updated_at, "2026-01-01T00:00:05.000Z");
    if (c.resolves) {
      EXPECT_EQ(after.final_close_result, c.result);
      EXPECT_EQ(after.resolved_reason, c.result);
      EXPECT_EQ(after.resolved_at, "2026-01-01T00:00:05.000Z");
    } else {
      EXPECT_FALSE(after.final_close_result || after.resolved_reason || after.resolved_at);
    }
    // Puts the clock back so that the next case runs its set-up at the start time again.
    clock_.set(kStartMs);
  }
}

TEST_F(Custody, CleanUpCyclesKeepTheirRules) {
  auto r = transfer(transfer(activated("op"), "outputs_adapter"), "durable_cleanup");
  // Cycle and result are both unknown in this call, and the cycle is the one reported. The next
  // line corrects the cycle to bring out the refusal of the result.
  EXPECT_EQ(refusal(clean(env(), r, "manual", "nonsense")), "SAVE_AS_CLEANUP_CYCLE_INVALID");
  EXPECT_EQ(refusal(clean(env(), r, "automatic", "nonsense")), "SAVE_AS_CLEANUP_RESULT_INVALID");
  // Not claimable while held or transferred.
  EXPECT_EQ(refusal(sc::claim_save_as_candidate_cleanup(env(), sc::ClaimCandidateCleanupInput{"op", r.revision})),
            "SAVE_AS_CLEANUP_CLAIM_CONFLICT");
  // A claim on an operation without a receipt is reported as the same claim conflict, not as a
  // missing receipt.
  EXPECT_EQ(refusal(sc::claim_save_as_candidate_cleanup(env(), sc::ClaimCandidateCleanupInput{"nobody", 0})),
            "SAVE_AS_CLEANUP_CLAIM_CONFLICT");

  r = must(clean(env(), r, "automatic", "retryable_failure", "E1"));
  // An automatic result has no claim behind it, so sending any token with one is a conflict, even
  // though revision and receipt id are current.
  auto with_token = r;
  with_token.cleanup_claim_token = "t";
  EXPECT_EQ(refusal(clean(env(), with_token, "automatic", "closed")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  // Without an error code the last one is cleared.
  r = must(clean(env(), r, "automatic", "retryable_failure"));
  EXPECT_FALSE(r.last_error_code);
  EXPECT_EQ(r.initial_automatic_attempt_count, 2);
  // Two automatic attempts are the limit. The revision is current, so this third one is refused
  // only because of the count, and further attempts must go through an explicit claim. The table
  // itself also refuses a count of 3.
  EXPECT_EQ(refusal(clean(env(), r, "automatic", "retryable_failure")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");

  const auto claimed_once = claim_cleanup(env(), r);
  EXPECT_EQ(claimed_once.custody_state, "cleanup_claimed");
  EXPECT_EQ(claimed_once.explicit_cleanup_cycle_count, 1);
  ASSERT_TRUE(claimed_once.cleanup_claim_token);
  // A claim is exclusive: the current revision does not allow a second one while the first is
  // open.
  EXPECT_EQ(refusal(sc::claim_save_as_candidate_cleanup(
                env(), sc::ClaimCandidateCleanupInput{"op", claimed_once.revision})),
            "SAVE_AS_CLEANUP_CLAIM_CONFLICT");
  // The explicit result must carry the token of the open claim. A wrong token and a missing one
  // are refused alike, and neither uses up the claim, which serves the accepted attempt below.
  auto wrong = claimed_once;
  wrong.cleanup_claim_token = "another";
  EXPECT_EQ(refusal(clean(env(), wrong, "explicit", "closed")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");
  wrong.cleanup_claim_token.reset();
  EXPECT_EQ(refusal(clean(env(), wrong, "explicit", "closed")), "SAVE_AS_CUSTODY_REVISION_CONFLICT");

  // A failed explicit attempt drops the claim, so the receipt can be claimed again.
  const auto failed = must(clean(env(), claimed_once, "explicit", "cleanup_blocked"));
  EXPECT_FALSE(failed.cleanup_claim_token);
  EXPECT_EQ(failed.runtime_handle, "handle-1");
  const auto second = claim_cleanup(env(), failed);
  EXPECT_EQ(second.explicit_cleanup_cycle_count, 2);
  // Each claim gets a new token, so a late result from the first cycle cannot pass for one of the
  // second.
  EXPECT_NE(second.cleanup_claim_token, claimed_once.cleanup_claim_token);
  const auto closed = must(clean(env(), second, "explicit", "closed"));
  EXPECT_EQ(closed.custody_state, "cleanup_resolved");
  // A resolved receipt still takes a result when revision, receipt and cycle match.
  EXPECT_EQ(must(clean(env(), closed, "explicit", "already_absent")).final_close_result, "already_absent");
}

TEST_F(Custody, APlannedReceiptNeverOpenedIsResolvedWithoutAnAttempt) {
  const auto p = planned("op");
  // The receipt is still planned and under "r3_authority", with no hand-over to durable clean-up.
  // "not_activated" is accepted in that state, and as no session was opened there is no close
  // attempt to count.
  const auto done = must(clean(env(), p, "automatic", "not_activated"));
  EXPECT_EQ(done.custody_state, "cleanup_resolved");
  EXPECT_EQ(done.initial_automatic_attempt_count, 0);
  EXPECT_EQ(done.total_close_attempt_count, 0);
}

TEST_F(Custody, TheReadBackIsNullWithoutAReceiptAndTheReceiptGoesWithItsJournalRow) {
  planned("op");
  // The answer has two layers: the read itself succeeds, and the value inside is empty when the
  // operation has no receipt.
  auto none = sc::readback_save_as_candidate_custody(env(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  exec("DELETE FROM manuscript_save_as_operations WHERE operation_id = 'op'");
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_candidate_custody"), 0);
}

}  // namespace
}  // namespace tarvend::test::save_as_custody_flow
