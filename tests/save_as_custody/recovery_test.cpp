// Recovery of interrupted operations: the containment of one left at presentation,
// its list and its reconciliation that keeps the target, and the containment of one
// whose runtime holder vanished before presentation.
#include "custody_fixture.hpp"

namespace tarvend::test::save_as_custody_flow {
namespace {

// The helpers build each input from the rows as they stand at the time of the call. A test can
// thus start from an input that matches and spoil one field, which ties the refusal to that field.
class Recovery : public CustodyFlow {
 protected:
  // The three revisions belong to three different rows: operation, finalization, custody. The
  // finalization row must exist, as its revision and receipt are read here.
  sc::ContainInterruptedSaveAsInput contain_input(const std::string& id) {
    return {id, row(id).revision, finalization(id).revision, custody(id).revision, finalization(id).receipt_id};
  }
  // The answer has two levels: an error is a refusal, while a success holding nothing means the
  // operation was left alone. The default generation is one other than the producer's.
  sc::Outcome<std::optional<sc::SaveAsFinalizationRecord>> contain(const std::string& id,
                                                                   const std::string& generation = kSuccessor) {
    return sc::contain_interrupted_save_as_finalization(env(), generation, contain_input(id));
  }
  sc::ReconcileInterruptedSaveAsInput reconcile_input(const std::string& id) {
    const auto op = row(id);
    // Unlike contain_input, this tolerates an operation without a finalization row and sends
    // revision 0, so a test can reach the refusal that the reconciliation itself gives.
    const auto f = sc::readback_save_as_finalization(env(), id);
    const std::int64_t finalization_revision = f && *f ? (*f)->revision : 0;
    return {id,          op.revision,  finalization_revision, custody(id).revision,       custody(id).receipt_id,
            op.owner_type, op.owner_id, op.channel,              op.source_file_ref_id.value_or(""),
            op.target_file_ref_id.value_or(""), op.target_path_identity_key};
  }
  // The ids keep the order of the listing, so comparing with a vector checks order as well as
  // membership.
  std::vector<std::string> interrupted(std::uint32_t limit = 100) {
    std::vector<std::string> out;
    for (const auto& r : must(sc::list_interrupted_save_as_finalizations(env(), limit))) out.push_back(r.operation_id);
    return out;
  }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (const auto& r : must(sc::list_pending_save_as_finalizations(env(), 100))) out.push_back(r.operation_id);
    return out;
  }

  // The window-P input for an operation at presentation without a finalization row.
  sc::ContainPrePresentationMissingBindingInput window_p_input(const std::string& id) {
    // A missing target, handle or runtime generation becomes an empty string or 0, but the source
    // id stays optional, so a test can clear it. After a containment the handle is gone, so an
    // input built then differs from one built before.
    const auto op = row(id);
    const auto c = custody(id);
    return {id,
            op.revision,
            c.revision,
            c.receipt_id,
            op.owner_type,
            op.owner_id,
            op.channel,
            op.source_file_ref_id,
            op.source_path_identity_key,
            op.target_file_ref_id.value_or(""),
            op.target_path_identity_key,
            op.producer_process_generation,
            c.runtime_handle.value_or(""),
            c.runtime_consumer_id,
            c.runtime_generation.value_or(0)};
  }
  // A live file reference for the operation's source.
  void register_source(const std::string& id) {
    // The operation must still have its source id, since it is dereferenced here. Each value
    // carries its own SQL quotes. The path key is copied from the operation so that the reference
    // agrees with it.
    const auto op = row(id);
    insert_required("file_refs", {{"id", "'" + *op.source_file_ref_id + "'"},
                                  {"owner_type", "'experiment'"},
                                  {"owner_id", "'exp-1'"},
                                  {"manuscript_channel", "'primary'"},
                                  {"resource_kind", "'file'"},
                                  {"file_role", "'manuscript'"},
                                  {"path_identity_key", "'" + op.source_path_identity_key + "'"}});
  }
};

// Follows one containment through all three rows: the journal row is blocked, the custody is
// retired, and the finalization row stays as it was.
TEST_F(Recovery, OnlyALaterProcessContainsAnOperationLeftAtPresentation) {
  presented("op");
  const auto before_op = row("op");
  const auto before_custody = custody("op");
  const auto before_row = finalization("op");
  // The generation that produced the operation may still finish it, so the call succeeds with an
  // empty answer, not a refusal, and the rows below must be unchanged.
  for (const auto* generation : {kProducer}) {
    auto still_ours = contain("op", generation);
    ASSERT_TRUE(still_ours);
    EXPECT_FALSE(*still_ours);
  }
  EXPECT_EQ(row("op"), before_op);
  EXPECT_EQ(custody("op"), before_custody);

  // Puts a known time on the finalization row. The containment must stamp a later one: from 00.000
  // the journal row gets 00.001, and terminal_at and resolved_at carry that same value.
  exec("UPDATE manuscript_save_as_finalizations SET updated_at = '2026-03-01T00:00:00.000Z'");
  auto contained = contain("op");
  ASSERT_TRUE(contained && *contained);
  // The finalization row comes back with its state and revision untouched; the block is recorded
  // on the journal row alone.
  EXPECT_EQ((*contained)->finalization_state, "presentation_completed");
  EXPECT_EQ((*contained)->revision, before_row.revision);
  const auto op = row("op");
  EXPECT_EQ(op.stage, sa::SaveAsOperationStage::ReconciliationBlocked);
  EXPECT_EQ(op.reconciliation_state, sa::SaveAsReconciliationState::Blocked);
  EXPECT_EQ(op.blocking_code, sa::SaveAsFailureCode::OperationStale);
  EXPECT_EQ(op.revision, before_op.revision + 1);
  // The row's revision rises by one, but the commit fence does not move with it.
  EXPECT_EQ(op.commit_fence_revision, before_op.commit_fence_revision);
  EXPECT_EQ(op.updated_at, "2026-03-01T00:00:00.001Z");
  EXPECT_EQ(op.terminal_at, op.updated_at);
  const auto retired = custody("op");
  EXPECT_EQ(retired.custody_state, "process_generation_retired");
  EXPECT_EQ(retired.current_custody_authority, "resolved");
  EXPECT_FALSE(retired.runtime_handle);
  EXPECT_EQ(retired.final_close_result, "process_generation_retired");
  EXPECT_EQ(retired.resolved_at, op.updated_at);
  // Retiring drops the handle without counting as an attempt to close it, so the total stays while
  // the custody revision rises by one.
  EXPECT_EQ(retired.total_close_attempt_count, before_custody.total_close_attempt_count);
  EXPECT_EQ(retired.revision, before_custody.revision + 1);

  // The finalization row still reads presentation_completed, yet the operation must leave the
  // pending list and appear only among the interrupted ones.
  EXPECT_EQ(pending(), std::vector<std::string>{});
  EXPECT_EQ(interrupted(), std::vector<std::string>{"op"});
  // A repeat with the revisions it read before answers from the rows and writes nothing.
  const sc::ContainInterruptedSaveAsInput stale{"op", before_op.revision, before_row.revision, before_custody.revision,
                                                before_row.receipt_id};
  // The operation and custody revisions named here are now each one behind the rows. The repeat is
  // still accepted, so a caller that lost the first answer can ask again with the same input.
  auto again = sc::contain_interrupted_save_as_finalization(env(), kSuccessor, stale);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **contained);
  EXPECT_EQ(row("op"), op);
}

TEST_F(Recovery, AnOperationBlockedForAnotherReasonIsNeverTakenForContained) {
  // Blocked by the generic journal move, with the stale code or another one, while its
  // candidate is still held: not contained, so never listed and never reconcilable.
  presented("op-generic");
  presented("op-stale-code");
  move(row("op-generic"), sa::BlockReconciliation{sa::SaveAsFailureCode::PhysicalEffectUnknown});
  // This is the very code a containment writes, so the code alone cannot mark an operation as
  // contained. The custody tells them apart: here it is still activated_held, not
  // process_generation_retired.
  move(row("op-stale-code"), sa::BlockReconciliation{sa::SaveAsFailureCode::OperationStale});
  for (const std::string id : {"op-generic", "op-stale-code"}) {
    SCOPED_TRACE(id);
    const auto before = row(id);
    // contain reads the revisions afresh, after the move, so the refusal does not come from
    // outdated numbers.
    EXPECT_EQ(refusal(contain(id)), "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT");
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(custody(id).custody_state, "activated_held");
  }
  EXPECT_EQ(interrupted(), std::vector<std::string>{});
}

// Each operation is spoiled in its own way, so every refusal has a single cause. The last two
// cases lack a row altogether.
TEST_F(Recovery, ContainmentRefusesWhatItCannotFenceOff) {
  presented("op-cleaned");
  presented("op-no-source");
  presented("op-stale");
  // A candidate already closed by a clean-up: the retirement changes no row.
  const auto cleaning = transfer(transfer(custody("op-cleaned"), "outputs_adapter"), "durable_cleanup");
  must(sc::record_save_as_candidate_cleanup(
      env(), sc::RecordCandidateCleanupInput{"op-cleaned", cleaning.revision, cleaning.receipt_id, std::nullopt,
                                             "automatic", "closed", std::nullopt}));
  // The input is read after the clean-up and so is current; the conflict comes from the custody
  // being closed already. The journal row must stay at its stage, with no half of the containment
  // left behind.
  EXPECT_EQ(refusal(contain("op-cleaned")), "SAVE_AS_INTERRUPTED_CONTAINMENT_REVISION_CONFLICT");
  EXPECT_EQ(row("op-cleaned").stage, sa::SaveAsOperationStage::P4PresentationPending);

  exec("UPDATE manuscript_save_as_operations SET source_file_ref_id = NULL WHERE operation_id = 'op-no-source'");
  EXPECT_EQ(refusal(contain("op-no-source")), "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT");

  // Only the finalization revision is off, by one, which shows that it is checked as well as the
  // other two.
  auto stale = contain_input("op-stale");
  stale.expected_finalization_revision += 1;
  EXPECT_EQ(refusal(sc::contain_interrupted_save_as_finalization(env(), kSuccessor, stale)),
            "SAVE_AS_INTERRUPTED_CONTAINMENT_REVISION_CONFLICT");
  // A missing operation is reported as such, not as a conflict with the zero revisions. The next
  // case does the same for an operation that exists but has no finalization row.
  EXPECT_EQ(refusal(sc::contain_interrupted_save_as_finalization(
                env(), kSuccessor, sc::ContainInterruptedSaveAsInput{"nobody", 0, 0, 0, ""})),
            "SAVE_AS_OPERATION_NOT_FOUND");
  at_p4("op-unpresented");
  EXPECT_EQ(refusal(sc::contain_interrupted_save_as_finalization(
                env(), kSuccessor, sc::ContainInterruptedSaveAsInput{"op-unpresented", 0, 0, 0, ""})),
            "SAVE_AS_FINALIZATION_NOT_FOUND");
}

// Two operations are contained so that reconciling one can be seen to leave the other on the list.
TEST_F(Recovery, ReconciliationClosesTheJournalRowAndKeepsEverythingOfTheTarget) {
  presented("op");
  presented("op-b");
  ASSERT_TRUE(must(contain("op")).has_value());
  ASSERT_TRUE(must(contain("op-b")).has_value());
  // A limit of 0 still lists one of the two contained operations, so the limit has a floor of one.
  EXPECT_EQ(interrupted(0), std::vector<std::string>{"op"});

  // Here a revision that is one too low is answered as an identity conflict, the same code as for
  // a wrong target path below.
  auto stale = reconcile_input("op");
  stale.expected_custody_revision -= 1;
  EXPECT_EQ(refusal(sc::reconcile_interrupted_save_as_preserving_target(env(), stale)),
            "SAVE_AS_INTERRUPTED_RECONCILIATION_IDENTITY_CONFLICT");
  auto other_target = reconcile_input("op");
  other_target.target_path_identity_key = "/elsewhere.md";
  EXPECT_EQ(refusal(sc::reconcile_interrupted_save_as_preserving_target(env(), other_target)),
            "SAVE_AS_INTERRUPTED_RECONCILIATION_IDENTITY_CONFLICT");

  // Counts the target's live reference; a soft-deleted one has deleted_at set and would not count.
  const auto ref_count = [&] {
    return count("SELECT count(*) FROM file_refs WHERE id = 'save-as-d2-op' AND deleted_at IS NULL");
  };
  const auto custody_before = custody("op");
  const auto finalization_before = finalization("op");
  const auto op_before = row("op");
  // The answer is the finalization row exactly as it was before, and the custody does not change
  // either. Only the journal row is written, with its revision going up by one.
  const auto reconciled = must(sc::reconcile_interrupted_save_as_preserving_target(env(), reconcile_input("op")));
  EXPECT_EQ(reconciled, finalization_before);
  EXPECT_EQ(custody("op"), custody_before);
  EXPECT_EQ(ref_count(), 1);
  const auto op = row("op");
  EXPECT_EQ(op.stage, sa::SaveAsOperationStage::FinalizationCompensated);
  EXPECT_EQ(op.reconciliation_state, sa::SaveAsReconciliationState::Resolved);
  EXPECT_FALSE(op.blocking_code);
  // The target reference and the hash read back from it must outlast the compensated stage, since
  // the saved file is kept.
  EXPECT_EQ(op.target_file_ref_id, op_before.target_file_ref_id);
  EXPECT_EQ(op.d1_readback_sha256, op_before.d1_readback_sha256);
  EXPECT_EQ(op.revision, op_before.revision + 1);
  EXPECT_EQ(interrupted(), std::vector<std::string>{"op-b"});
  // A repeat answers from the rows whatever it names.
  auto anything = reconcile_input("op");
  // A wrong owner and revision 0 would not match the rows, but an operation already resolved is
  // answered before either is compared.
  anything.owner_id = "someone";
  anything.expected_operation_revision = 0;
  EXPECT_EQ(must(sc::reconcile_interrupted_save_as_preserving_target(env(), anything)), reconciled);
  EXPECT_EQ(row("op"), op);
}

TEST_F(Recovery, AWindowPContainmentProvesTheTargetAndNamesTheSourceProof) {
  // All four stand at presentation without a finalization row. Only op-complete gets a source
  // reference, and only op-presented then gets a finalization, so each one leads to a different
  // outcome.
  for (const std::string id : {"op-complete", "op-incomplete", "op-deleted-target", "op-presented"}) at_p4(id);
  register_source("op-complete");
  must(sc::record_save_as_presentation_completed(env(), presentation_of("op-presented")));
  auto window_p = [&](const sc::ContainPrePresentationMissingBindingInput& input,
                      const std::string& current = kSuccessor) {
    return sc::contain_pre_presentation_missing_binding_save_as(env(), current, input);
  };

  EXPECT_EQ(refusal(window_p(window_p_input("op-presented"))), "SAVE_AS_WINDOW_P_FINALIZATION_ALREADY_EXISTS");
  // With the producer still current the containment is refused outright, whereas contain answers
  // the same situation with an empty success.
  EXPECT_EQ(refusal(window_p(window_p_input("op-complete"), kProducer)), "SAVE_AS_WINDOW_P_PROCESS_STILL_CURRENT");
  auto stale_session = window_p_input("op-complete");
  stale_session.expected_runtime_generation = 7;
  // Two things are wrong here, the runtime generation and the still current producer. The state
  // conflict is the one reported, so the session is compared before the process is judged.
  EXPECT_EQ(refusal(window_p(stale_session, kProducer)), "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT");
  auto no_source_id = window_p_input("op-complete");
  // The journal row does have a source id, so leaving it out counts as a mismatch, not as an
  // unknown source.
  no_source_id.source_file_ref_id.reset();
  EXPECT_EQ(refusal(window_p(no_source_id)), "SAVE_AS_WINDOW_P_CONTAINMENT_IDENTITY_CONFLICT");
  // A soft-deleted target reference no longer proves the target. That refuses the containment,
  // while a missing source proof, as in op-incomplete, only changes the blocking code.
  exec("UPDATE file_refs SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = 'save-as-d2-op-deleted-target'");
  EXPECT_EQ(refusal(window_p(window_p_input("op-deleted-target"))), "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT");
  EXPECT_EQ(row("op-deleted-target").stage, sa::SaveAsOperationStage::P4PresentationPending);

  // Kept from before the containment because the repeat further down must send the old revisions
  // and the old handle.
  const auto complete_input = window_p_input("op-complete");
  const auto op_before = row("op-complete");
  const auto complete = must(window_p(complete_input));
  EXPECT_EQ(complete.blocking_code, "SAVE_AS_RUNTIME_GENERATION_STALE");
  EXPECT_TRUE(complete.source_proof_complete);
  EXPECT_EQ(complete.operation.stage, sa::SaveAsOperationStage::ReconciliationBlocked);
  EXPECT_EQ(complete.operation.blocking_code, sa::SaveAsFailureCode::RuntimeGenerationStale);
  EXPECT_EQ(complete.operation.revision, op_before.revision + 1);
  EXPECT_EQ(complete.custody.custody_state, "process_generation_retired");
  EXPECT_FALSE(complete.custody.runtime_handle);
  EXPECT_EQ(complete.custody.resolved_at, complete.operation.updated_at);
  // The containment does not make up a finalization row for a presentation that was never
  // recorded.
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_finalizations WHERE operation_id = 'op-complete'"), 0);
  const auto json = sc::to_json_value(complete);
  // The sizes pin the number of keys in the JSON, so a field added to or dropped from either
  // record fails here.
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(json.at("operation").size(), 45u);
  EXPECT_EQ(json.at("custody").size(), 28u);

  // A repeat answers from the rows while the proof holds; not once the source is gone.
  EXPECT_EQ(must(window_p(complete_input)).operation, complete.operation);
  // The source is proved anew on a repeat. Once its reference is deleted, the stored block no
  // longer agrees with the proof and the same input is refused.
  exec("UPDATE file_refs SET deleted_at = '2026-01-01T00:00:00.000Z' WHERE id = 'source-ref-op-complete'");
  EXPECT_EQ(refusal(window_p(complete_input)), "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT");

  // Without a source reference the operation is contained all the same, but under a code that
  // names the source, not the runtime generation.
  const auto incomplete = must(window_p(window_p_input("op-incomplete")));
  EXPECT_EQ(incomplete.blocking_code, "SAVE_AS_SOURCE_SNAPSHOT_INVALID");
  EXPECT_FALSE(incomplete.source_proof_complete);
  // Not listed, and the reconciliation has no finalization to keep.
  EXPECT_EQ(interrupted(), std::vector<std::string>{});
  EXPECT_EQ(refusal(sc::reconcile_interrupted_save_as_preserving_target(env(), reconcile_input("op-incomplete"))),
            "SAVE_AS_FINALIZATION_NOT_FOUND");
}

}  // namespace
}  // namespace tarvend::test::save_as_custody_flow
