// Save As driven through tarvend-invoke as the page drives it: in one process a Save As
// finalized, one rejected and compensated, one blocked while its candidate is held,
// one left at presentation and two left before it; a second process on the same data
// folder contains, lists and reconciles the one left at presentation (its source
// frozen meanwhile) and contains the two left before presentation.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "journal_fixture.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;
namespace sqlite = ::tarvend::store::sqlite;
using nlohmann::json;

// The helpers run the page's sequences of commands against whichever process they are given and
// return its JSON answers. Each later step takes its revisions and tokens from an earlier answer
// or a fresh readback, which is why rows are passed along instead of ids alone.
class CustodyThroughInvoke : public ::testing::Test {
 protected:
  // The temporary folder is resolved first, so that path keys built from it contain no symbolic
  // link.
  void SetUp() override {
    home_ = fs::canonical(dir_.path());
    folder_ = home_ / "manuscripts";
    fs::create_directories(folder_);
  }

  // The journal row the page creates for a Save As of `text` to `<id>.md`, from the
  // given source.
  json record(InvokeDriver& program, const std::string& id, const std::string& text, const std::string& source_id,
              const std::string& source_key, json& candidate) {
    // Prepares the record and fills `candidate`, but leaves the create command to the caller,
    // which lets a test send the same record twice.
    return save_as_journal::save_as_record(save_as_journal::page_calls(program), folder_ / (id + ".md"), id, text,
                                           source_id, source_key, candidate);
  }

  // A Save As written, registered and opened in an editor session, waiting for its
  // presentation. Returns the custody receipt.
  json to_presentation(InvokeDriver& program, const std::string& id, const std::string& source_id,
                       const std::string& source_key) {
    // The text contains the id, so each target file has content of its own.
    return save_as_journal::to_presentation(save_as_journal::page_calls(program), folder_ / (id + ".md"), id,
                                            "# " + id + "\n", source_id, source_key)
        .held;
  }

  json present(InvokeDriver& program, const std::string& id) {
    // The operation is read again so that the presentation names its current revision.
    const json op = program.ok("readback_save_as_operation", {{"operationId", id}});
    return save_as_journal::present_save_as(save_as_journal::page_calls(program), op);
  }

  // Presented, requested for mount "mount-1" and claimed by the running process.
  json claimed(InvokeDriver& program, const std::string& id) {
    // The returned row carries the claim token, which the closing commands require.
    return save_as_journal::claim_finalization(save_as_journal::page_calls(program), present(program, id));
  }

  // Answers with the row after the decision, so calls can be nested: the row from "prepared" goes
  // straight into "installed".
  json decide(InvokeDriver& program, const json& row, const std::string& decision) {
    return save_as_journal::decide_lifecycle(save_as_journal::page_calls(program), row, decision);
  }

  json transfer(InvokeDriver& program, const std::string& id, const std::string& next) {
    return save_as_journal::transfer_custody(save_as_journal::page_calls(program), id, next);
  }

  // The input shared by blocking and compensating. It names the revision of the row given, so that
  // row has to be the latest one for the operation.
  json close_input(const json& row) {
    return {{"operationId", row["operationId"]},
            {"expectedFinalizationRevision", row["revision"]},
            {"claimToken", row["claimToken"]}};
  }

  // Everything is read back just before use, so the revisions are current. The expected process
  // and runtime values are those stored by the process that made the operation, not those of the
  // process now asking.
  json window_p_input(InvokeDriver& program, const std::string& id) {
    const json op = program.ok("readback_save_as_operation", {{"operationId", id}});
    const json c = program.ok("readback_save_as_candidate_custody", {{"operationId", id}});
    return {{"operationId", id},
            {"expectedOperationRevision", op["revision"]},
            {"expectedCustodyRevision", c["revision"]},
            {"receiptId", c["receiptId"]},
            {"ownerType", op["ownerType"]},
            {"ownerId", op["ownerId"]},
            {"channel", op["channel"]},
            {"sourceFileRefId", op["sourceFileRefId"]},
            {"sourcePathIdentityKey", op["sourcePathIdentityKey"]},
            {"targetFileRefId", op["targetFileRefId"]},
            {"targetPathIdentityKey", op["targetPathIdentityKey"]},
            {"expectedProcessGeneration", op["producerProcessGeneration"]},
            {"expectedRuntimeHandle", c["runtimeHandle"]},
            {"expectedRuntimeConsumerId", c["runtimeConsumerId"]},
            {"expectedRuntimeGeneration", c["runtimeGeneration"]}};
  }

  std::string database() const { return (home_ / "local.morvik.desktop" / store::kDatabaseFileName).string(); }

  // The file reference row of `id` as text, to compare before and after.
  std::string file_ref_text(const std::string& id) const {
    // Opened read-only, so that looking at the row cannot change what is being compared.
    auto db = sqlite::Connection::open(database(), store::kReadOnlyOpenFlags);
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT * FROM file_refs WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_text(1, id));
    std::string out;
    auto more = stmt->step();
    // A missing row gives an empty text. The caller has to rule that out, or two missing rows
    // would compare as equal.
    if (!more || !*more) return out;
    // Every column is included, so a change to any of them shows in the comparison.
    for (int i = 0; i < stmt->column_count(); ++i) out += stmt->column_text(i) + "|";
    return out;
  }

  std::string source_key(const std::string& name) const { return (folder_ / (name + ".md")).string(); }

  TempDir dir_;
  fs::path home_;
  fs::path folder_;
};

TEST_F(CustodyThroughInvoke, SaveAsRunsToEachEndAndALaterProcessRecoversWhatWasLeftOpen) {
  std::string main_target_key;
  {
    // The block ends this process before the second one starts, which is what makes its unfinished
    // work belong to an earlier process.
    InvokeDriver first(home_);

    // Finalized: installed and handed over to the owner's outputs lifecycle.
    const json held = to_presentation(first, "op-main", "source-main", source_key("source-main"));
    EXPECT_EQ(held["custodyState"], "activated_held");
    EXPECT_EQ(held.size(), 28u);
    // Read from the inside out: claim, then prepared, then installed, each step using the row
    // returned by the one before.
    const json installed = decide(first, decide(first, claimed(first, "op-main"), "prepared"), "installed");
    // Built once and sent twice. The refused attempt leaves the finalization row as it was and the
    // transfers touch the custody, so the same revision still fits the second time.
    const json finalize = save_as_journal::finalization_input(installed);
    // Not before the outputs lifecycle holds the candidate.
    EXPECT_EQ(first.err("finalize_save_as_operation", {{"input", finalize}}), "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
    // The candidate reaches the outputs lifecycle in two steps, by way of the adapter.
    transfer(first, "op-main", "outputs_adapter");
    transfer(first, "op-main", "outputs_lifecycle");
    const json finalized = first.ok("finalize_save_as_operation", {{"input", finalize}});
    EXPECT_EQ(finalized["finalizationState"], "finalized");
    EXPECT_EQ(finalized.size(), 36u);
    const json completed = first.ok("readback_save_as_operation", {{"operationId", "op-main"}});
    EXPECT_EQ(completed["stage"], "completed");
    // The operation and its finalization carry the same closing time.
    EXPECT_EQ(completed["terminalAt"], finalized["terminalAt"]);
    // The custody can still be passed on after the finalization is closed.
    EXPECT_EQ(transfer(first, "op-main", "installed_session")["currentCustodyAuthority"], "installed_session");
    // The finalized file's identity key is kept, to serve as the source of a later Save As.
    main_target_key = completed["targetPathIdentityKey"];

    // Rejected, its candidate closed by the clean-up, then compensated.
    to_presentation(first, "op-rejected", "source-rejected", source_key("source-rejected"));
    const json rejected = decide(first, claimed(first, "op-rejected"), "rejected");
    transfer(first, "op-rejected", "outputs_adapter");
    const json cleaning = transfer(first, "op-rejected", "durable_cleanup");
    // Handing the candidate to the clean-up is not enough. Compensation is refused until the
    // clean-up has reported it closed.
    EXPECT_EQ(first.err("complete_save_as_finalization_compensation", {{"input", close_input(rejected)}}),
              "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
    // Uses the custody revision after the last transfer, since each transfer returns the receipt
    // as it then stands.
    const json closed = first.ok("record_save_as_candidate_cleanup",
                                 {{"input", {{"operationId", "op-rejected"},
                                             {"expectedCustodyRevision", cleaning["revision"]},
                                             {"receiptId", cleaning["receiptId"]},
                                             {"cycle", "automatic"},
                                             {"result", "closed"}}}});
    EXPECT_EQ(closed["custodyState"], "cleanup_resolved");
    // The input is the same as in the refused attempt, because the clean-up changed the custody
    // and not the finalization row.
    const json compensated =
        first.ok("complete_save_as_finalization_compensation", {{"input", close_input(rejected)}});
    EXPECT_EQ(compensated["finalizationState"], "compensated");
    EXPECT_EQ(first.ok("readback_save_as_operation", {{"operationId", "op-rejected"}})["stage"],
              "finalization_compensated");

    // Blocked while the candidate is still held.
    to_presentation(first, "op-blocked", "source-blocked", source_key("source-blocked"));
    // No transfer comes first here: blocking needs the claim but not a custody that has been
    // handed over.
    const json blocked = first.ok("block_save_as_finalization", {{"input", close_input(claimed(first, "op-blocked"))}});
    EXPECT_EQ(blocked["finalizationState"], "finalization_blocked");
    // Blocking the finalization also blocks the operation in the journal, with its own code.
    const json blocked_op = first.ok("readback_save_as_operation", {{"operationId", "op-blocked"}});
    EXPECT_EQ(blocked_op["stage"], "reconciliation_blocked");
    EXPECT_EQ(blocked_op["blockingCode"], "SAVE_AS_OPERATION_STALE");

    // Left at presentation; two left before it, one saved as from the finalized file.
    to_presentation(first, "op-left", "source-left", source_key("source-left"));
    present(first, "op-left");
    // Still this process's own: nothing to contain.
    const json left = first.ok("readback_save_as_finalization", {{"operationId", "op-left"}});
    const json left_op = first.ok("readback_save_as_operation", {{"operationId", "op-left"}});
    // Asking is not an error for a process that still owns the operation. The answer is null, and
    // the row stays open for the second process to find.
    EXPECT_TRUE(first.ok("contain_interrupted_save_as_finalization",
                         {{"input", {{"operationId", "op-left"},
                                     {"expectedOperationRevision", left_op["revision"]},
                                     {"expectedFinalizationRevision", left["revision"]},
                                     {"expectedCustodyRevision", 1},
                                     {"receiptId", left["receiptId"]}}}})
                    .is_null());
    // The two differ in their source. This one names the file reference and identity key of the
    // finalized op-main, the next a source that no earlier operation produced. Neither is
    // presented, so they have no finalization row.
    to_presentation(first, "op-wp-complete", "save-as-d2-op-main", main_target_key);
    to_presentation(first, "op-wp-incomplete", "source-gone", source_key("source-gone"));
    // The process has to end cleanly before the file and the database are read from outside it.
    EXPECT_EQ(first.finish(), 0);
  }
  const std::string left_text = file_contents(folder_ / "op-left.md");
  const std::string left_ref = file_ref_text("save-as-d2-op-left");
  // Without this check the comparison at the end could pass with two empty texts.
  ASSERT_FALSE(left_ref.empty());

  InvokeDriver second(home_);
  // The page's scan: the pending finalizations of an earlier process are contained.
  const json pending = second.ok("list_pending_save_as_finalizations", {{"limit", 100}});
  // One entry out of six operations: op-main and op-rejected are closed, op-blocked is blocked,
  // and the last two were not presented and have no finalization.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["operationId"], "op-left");
  const json op = second.ok("readback_save_as_operation", {{"operationId", "op-left"}});
  const json custody = second.ok("readback_save_as_candidate_custody", {{"operationId", "op-left"}});
  // Three revisions are named, one each for the operation, the finalization and the custody, all
  // as the second process reads them.
  const json contain = {{"operationId", "op-left"},
                        {"expectedOperationRevision", op["revision"]},
                        {"expectedFinalizationRevision", pending[0]["revision"]},
                        {"expectedCustodyRevision", custody["revision"]},
                        {"receiptId", pending[0]["receiptId"]}};
  const json contained = second.ok("contain_interrupted_save_as_finalization", {{"input", contain}});
  // Containment leaves the finalization row as it was. What changes is the journal, which is
  // blocked, and the custody, which is retired.
  EXPECT_EQ(contained, pending[0]);
  // Repeating it with the revisions from before the first call gives the same answer, so the page
  // may scan again.
  EXPECT_EQ(second.ok("contain_interrupted_save_as_finalization", {{"input", contain}}), pending[0]);
  const json listed = second.ok("list_interrupted_save_as_finalizations", {{"limit", 10}});
  // The operation has moved from the pending list to the interrupted one, and the pending list is
  // now empty.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["operationId"], "op-left");
  EXPECT_EQ(second.ok("list_pending_save_as_finalizations", {{"limit", 100}}), json::array());

  // Its source is frozen for a new Save As until the researcher decides.
  json candidate;
  const json again = record(second, "op-again", "# again\n", "source-left", source_key("source-left"), candidate);
  // The error is an object with a reason, and the record is kept to be sent again once the source
  // is free.
  const json frozen = second.err("create_save_as_operation", {{"record", again}});
  ASSERT_TRUE(frozen.is_object()) << frozen.dump();
  EXPECT_EQ(frozen["reason"],
            "source FileRef is frozen by an interrupted Save As operation pending explicit reconciliation");

  // Kept: the target, its file reference, the finalization and the custody untouched.
  const json blocked_op = second.ok("readback_save_as_operation", {{"operationId", "op-left"}});
  // The custody is read again because containment changed it, and the reconciliation below has to
  // name its new revision.
  const json retired = second.ok("readback_save_as_candidate_custody", {{"operationId", "op-left"}});
  EXPECT_EQ(retired["custodyState"], "process_generation_retired");
  // Besides the three revisions, the input repeats the owner, channel, source and target, so the
  // decision is tied to this exact operation.
  const json reconciled = second.ok("reconcile_interrupted_save_as_preserving_target",
                                    {{"input", {{"operationId", "op-left"},
                                                {"expectedOperationRevision", blocked_op["revision"]},
                                                {"expectedFinalizationRevision", contained["revision"]},
                                                {"expectedCustodyRevision", retired["revision"]},
                                                {"receiptId", retired["receiptId"]},
                                                {"ownerType", "experiment"},
                                                {"ownerId", "exp-1"},
                                                {"channel", "primary"},
                                                {"sourceFileRefId", "source-left"},
                                                {"targetFileRefId", blocked_op["targetFileRefId"]},
                                                {"targetPathIdentityKey", blocked_op["targetPathIdentityKey"]}}}});
  // The finalization row is still the one that containment returned, so the decision is recorded
  // in the journal.
  EXPECT_EQ(reconciled, contained);
  EXPECT_EQ(second.ok("readback_save_as_candidate_custody", {{"operationId", "op-left"}}), retired);
  const json closed_op = second.ok("readback_save_as_operation", {{"operationId", "op-left"}});
  // The operation ends as compensated although the target is kept, and it still names the same
  // file reference.
  EXPECT_EQ(closed_op["stage"], "finalization_compensated");
  EXPECT_EQ(closed_op["targetFileRefId"], blocked_op["targetFileRefId"]);
  EXPECT_EQ(second.ok("list_interrupted_save_as_finalizations", {{"limit", 10}}), json::array());
  // The very record refused above is now accepted, since the closed operation no longer freezes
  // its source.
  EXPECT_EQ(second.ok("create_save_as_operation", {{"record", again}})["stage"], "pre_d1_claimed");

  // Before presentation, without the runtime holder: contained for good, by the proof
  // of its source.
  const json complete = second.ok("contain_pre_presentation_missing_binding_save_as",
                                  {{"input", window_p_input(second, "op-wp-complete")}});
  // With its source proved, the operation is blocked because the runtime that held the candidate
  // is gone.
  EXPECT_EQ(complete["blockingCode"], "SAVE_AS_RUNTIME_GENERATION_STALE");
  EXPECT_EQ(complete["sourceProofComplete"], true);
  // The single command blocks the operation and retires its custody, and returns both.
  EXPECT_EQ(complete["operation"]["stage"], "reconciliation_blocked");
  EXPECT_EQ(complete["custody"]["custodyState"], "process_generation_retired");
  const json incomplete = second.ok("contain_pre_presentation_missing_binding_save_as",
                                    {{"input", window_p_input(second, "op-wp-incomplete")}});
  // The same command accepts a source it cannot prove as well. The operation is contained with a
  // different code, and the proof is marked incomplete.
  EXPECT_EQ(incomplete["blockingCode"], "SAVE_AS_SOURCE_SNAPSHOT_INVALID");
  EXPECT_EQ(incomplete["sourceProofComplete"], false);
  EXPECT_EQ(second.finish(), 0);

  // Compared after the second process has ended, so nothing it did up to its exit can have changed
  // the kept file or its reference unnoticed.
  EXPECT_EQ(file_contents(folder_ / "op-left.md"), left_text);
  EXPECT_EQ(file_ref_text("save-as-d2-op-left"), left_ref);
}

}  // namespace
}  // namespace tarvend::test
