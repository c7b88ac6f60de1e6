// Permanent deletes driven through tarvend-invoke the way a caller must drive them:
// soft delete, inventory, a plan built from it, prepare, planning commit, finalize, with
// the rows of the database file checked after every step; then the guards refuse
// deleting what was made terminal.
#include "invoke_driver.hpp"
#include "permanent_delete_fixture.hpp"

namespace tarvend::test::review_lifecycle {
namespace {


// Runs the commands in the separate program while the fixture's own queries look at the database
// between requests. The helpers reduce the rows to short text that can be compared before and
// after a stage.
class ThroughInvokePermanently : public PermanentDeleteTest {
 public:
  // A completed soft delete of `review` by `action`, each stage a request.
  static void soft_delete_through(InvokeDriver& program, const std::string& action, const std::string& review) {
    // Each reply replaces the action, because the next input is built from the state the last
    // stage returned.
    json a = program.ok("prepare_review_lifecycle_action", {{"input", soft_delete_plan(action, review)}});
    a = program.ok("record_review_lifecycle_planning_commit", {{"input", planning_input(a)}});
    a = program.ok("record_review_lifecycle_operation_log", {{"input", log_input(a)}});
    a = program.ok("record_review_lifecycle_recycle_create", {{"input", recycle_create_input(a)}});
    a = program.ok("complete_review_lifecycle_action", {{"input", complete_input(a)}});
    // ASSERT_EQ needs a function returning void; on failure it leaves this helper only.
    ASSERT_EQ(a["terminalResult"], "completed");
  }

  // The review's rows a permanent delete touches.
  std::string rows_of(const std::string& review, const std::string& action) const {
    // Four dumps joined in a fixed order: bindings, file references, recycle entries, operation
    // logs. Only chosen columns are selected, so the expected text can be written out in full.
    // Logs are filtered by the given action, which leaves out the log of the earlier soft delete.
    return dump_table("(SELECT id, revision, deleted_at FROM manuscript_bindings WHERE owner_id = '" + review + "')") +
           dump_table("(SELECT id, revision, deleted_at, permanent_delete_status, permanent_delete_lifecycle_action_id, "
                      "permanently_deleted_at FROM file_refs WHERE owner_id = '" + review + "')") +
           dump_table("(SELECT id, revision, can_restore, restore_status, terminal_lifecycle_action_id, terminal_at "
                      "FROM recycle_entries WHERE entity_id = '" + review + "')") +
           dump_table("(SELECT id, lifecycle_action_id, effect_type FROM operation_logs WHERE lifecycle_action_id = '" +
                      action + "')");
  }
  // Joins stage and revision into one value, such as "prepared:0", so a single comparison checks
  // both.
  std::string stage_of(const std::string& action) const {
    return text("SELECT current_stage || ':' || revision FROM review_lifecycle_actions WHERE lifecycle_action_id = '" +
                action + "'");
  }
};

// Follows one review through all stages: its rows must stay the same until finalize, which then
// changes them all at once, and a repeated finalize must change nothing more.
TEST_F(ThroughInvokePermanently, AReviewWithBindingsAndFileReferencesLosesItsMetadataButNotItsFiles) {
  add_file_ref("f1", "r1");
  add_file_ref("f2", "r1", "dedicated_notes", "2025-02-01T00:00:00.000Z");
  add_binding("b1", "r1", "primary", "f1");
  // The setup rows are written first; the fixture then lets go of its connection before the
  // program starts on the same data home.
  connection_.reset();
  InvokeDriver program(app_.data_home());
  soft_delete_through(program, "d-r1", "r1");
  // Baseline taken after the soft delete. It is compared again after the inventory, prepare and
  // planning commit, none of which may touch these rows.
  const std::string soft_deleted = rows_of("r1", "pd-1");

  const json found = program.ok("read_review_permanent_delete_metadata_inventory", {{"reviewId", "r1"}});
  EXPECT_EQ(found["bindings"].size(), 1u);
  // The already soft-deleted f2 is counted too, and id order puts it at index 1.
  EXPECT_EQ(found["fileRefs"].size(), 2u);
  EXPECT_EQ(found["fileRefs"][1]["deletedAt"], "2025-02-01T00:00:00.000Z");
  EXPECT_EQ(rows_of("r1", "pd-1"), soft_deleted);

  const json plan = plan_from("pd-1", "r1", found);
  const json prepared = program.ok("prepare_review_permanent_delete_action", {{"input", prepare_input(plan)}});
  EXPECT_EQ(prepared["impactDigest"], plan_digest(plan));
  EXPECT_EQ(stage_of("pd-1"), "prepared:0");
  // Five targets: one binding, two file references, the entity link and the change-log record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_action_targets WHERE lifecycle_action_id = 'pd-1'"), 5);
  EXPECT_EQ(rows_of("r1", "pd-1"), soft_deleted);
  // While the action is unfinished, the pending read returns the same object that prepare replied
  // with; after finalize it returns null.
  EXPECT_EQ(program.ok("read_pending_review_permanent_delete_action", {{"reviewId", "r1"}})["action"], prepared);

  const json committed = program.ok("record_review_permanent_delete_planning_commit",
                                    {{"input", planning_commit_input(prepared)}});
  EXPECT_EQ(stage_of("pd-1"), "planning_committed:1");
  EXPECT_EQ(rows_of("r1", "pd-1"), soft_deleted);

  // The input comes from the committed action, because the stage now stands at revision 1 and the
  // prepared reply still says 0.
  const json reply = program.ok("finalize_review_permanent_delete_metadata", {{"input", finalize_input(committed)}});
  EXPECT_EQ(reply["priorSuccess"], false);
  EXPECT_EQ(stage_of("pd-1"), "completed:2");
  const std::string t = kTerminalAt;
  // The binding row is gone, hence the leading "[]". Live f1 takes the terminal time as its
  // deleted_at, while f2 keeps its earlier one; both get the terminal time as
  // permanently_deleted_at. The recycle entry remains but can no longer be restored.
  EXPECT_EQ(rows_of("r1", "pd-1"),
            "[]" +
                json::array({{{"id", "f1"}, {"revision", 1}, {"deleted_at", t}, {"permanent_delete_status", "permanently_deleted"},
                              {"permanent_delete_lifecycle_action_id", "pd-1"}, {"permanently_deleted_at", t}},
                             {{"id", "f2"}, {"revision", 1}, {"deleted_at", "2025-02-01T00:00:00.000Z"},
                              {"permanent_delete_status", "permanently_deleted"},
                              {"permanent_delete_lifecycle_action_id", "pd-1"}, {"permanently_deleted_at", t}}})
                    .dump() +
                json::array({{{"id", "review-lifecycle:d-r1:recycle-entry"}, {"revision", 1}, {"can_restore", 0},
                              {"restore_status", "permanently_deleted"}, {"terminal_lifecycle_action_id", "pd-1"},
                              {"terminal_at", t}}})
                    .dump() +
                json::array({{{"id", "review-lifecycle:pd-1:operation-log"}, {"lifecycle_action_id", "pd-1"},
                              {"effect_type", "review_permanent_delete_operation_log"}}})
                    .dump());
  EXPECT_EQ(program.ok("read_pending_review_permanent_delete_action", {{"reviewId", "r1"}}), nullptr);

  // The reply lost: the repeat proves the same effects.
  const std::string finalized_rows = rows_of("r1", "pd-1");
  // The same input is sent again although its expected revision is 1 and the action now stands at
  // 2; it is answered as a prior success, not as a conflict.
  json repeat = program.ok("finalize_review_permanent_delete_metadata", {{"input", finalize_input(committed)}});
  EXPECT_EQ(repeat["priorSuccess"], true);
  // Only this flag may differ, so it is reset before the two replies are compared whole.
  repeat["priorSuccess"] = false;
  EXPECT_EQ(repeat, reply);
  EXPECT_EQ(rows_of("r1", "pd-1"), finalized_rows);
  EXPECT_EQ(program.finish(), 0);

  // The guards refuse deleting the terminal file reference and recycle entry.
  for (const auto& [sql, message] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE FROM file_refs WHERE id = 'f1'", "FILE_REF_PERMANENTLY_TERMINAL"},
           {"DELETE FROM recycle_entries WHERE id = 'review-lifecycle:d-r1:recycle-entry'",
            "RECYCLE_ENTRY_PERMANENTLY_TERMINAL"}}) {
    // These statements go straight to the database and not through a command, so the refusal comes
    // from the database itself.
    auto refused = db().exec(sql);
    // Must stop the test on failure, since the next line reads an error that exists only after a
    // refusal.
    ASSERT_FALSE(refused) << sql;
    EXPECT_EQ(refused.error().message, message);
  }
  EXPECT_EQ(rows_of("r1", "pd-1"), finalized_rows);
}

// With no targets at all, the plan can be compared byte for byte with text that plan_from did not
// produce, and the recycle entry must still become terminal.
TEST_F(ThroughInvokePermanently, AReviewWithoutMetadataTakesTheHandWrittenPlan) {
  connection_.reset();
  InvokeDriver program(app_.data_home());
  soft_delete_through(program, "d-empty", "r-empty");
  const json found = program.ok("read_review_permanent_delete_metadata_inventory", {{"reviewId", "r-empty"}});
  // A review without metadata yields empty arrays, not missing keys or an error.
  EXPECT_EQ(found, json({{"reviewId", "r-empty"}, {"bindings", json::array()}, {"fileRefs", json::array()}}));

  // Parsing the text and writing it out again must give the same bytes; this checks the sorted
  // form and the digest against fixed values.
  const json input = prepare_input(json::parse(std::string(kEmptyReviewPlan)));
  EXPECT_EQ(input["impactPlanJson"], std::string(kEmptyReviewPlan));
  EXPECT_EQ(input["impactDigest"], std::string(kEmptyReviewPlanDigest));
  const json prepared = program.ok("prepare_review_permanent_delete_action", {{"input", input}});
  EXPECT_EQ(prepared["impactPlanJson"], std::string(kEmptyReviewPlan));
  // The handwritten plan has four empty target lists, so no target rows are stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_action_targets WHERE lifecycle_action_id = 'pd-empty'"), 0);
  const json committed = program.ok("record_review_permanent_delete_planning_commit",
                                    {{"input", planning_commit_input(prepared)}});
  const json reply = program.ok("finalize_review_permanent_delete_metadata", {{"input", finalize_input(committed)}});
  EXPECT_EQ(reply["deletedBindingIds"], json::array());
  EXPECT_EQ(reply["terminalFileRefIds"], json::array());
  EXPECT_EQ(reply["operationLogId"], "review-lifecycle:pd-empty:operation-log");
  // The operation log keeps the complete plan text as its impact summary, unchanged.
  EXPECT_EQ(text("SELECT impact_summary FROM operation_logs WHERE lifecycle_action_id = 'pd-empty'"),
            kEmptyReviewPlan);
  EXPECT_EQ(text("SELECT restore_status FROM recycle_entries WHERE id = 'review-lifecycle:d-empty:recycle-entry'"),
            "permanently_deleted");

  // A refusal is a plain text, not an object.
  EXPECT_EQ(program.err("finalize_review_permanent_delete_metadata",
                        {{"input", finalize_input(committed, "  ")}}),
            "review_permanent_delete_finalization_input_invalid");
  EXPECT_EQ(program.err("read_review_permanent_delete_metadata_inventory", {{"reviewId", " "}}), "review_id_required");
  // Reading back an unknown action succeeds with null, so a caller can tell "no such action" from
  // a refusal.
  EXPECT_EQ(program.ok("readback_review_permanent_delete_action", {{"lifecycleActionId", "unknown"}}), nullptr);
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
