// A review's soft delete and then its restore driven through tarvend-invoke in the
// page's order: the planning commit made with planning_repository_commit and its
// epoch and revision recorded on the action, then the log and recycle steps and the
// completion; the refusals the page meets on the way; the structured state's
// evidence; and the rows the two actions leave in the database file.
#include "invoke_driver.hpp"
#include "lifecycle_fixture.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

// Builds a whole planning snapshot, since both import and commit send the full content rather than
// a change. With a null review, projects and reviews stay empty arrays; with a review, project p1
// under direction d1 is added too, because the review passed in names p1 as its project.
json snapshot_with(const json& review) {
  json snapshot = {{"app", "MorVik"}, {"schemaVersion", 1}, {"exportedAt", "2025-03-01T08:00:00.000Z"}};
  for (const char* key : {"projects", "routeNodes", "routeCheckpoints", "taskCheckpoints", "researchRoutines",
                          "routineCheckIns", "tasks", "reviews", "experimentSummaries", "entityLinks"}) {
    snapshot[key] = json::array();
  }
  // json::array is spelled out because a bare brace list of key and value pairs could be read by
  // nlohmann::json as an object. Here the result must be an array holding one object.
  snapshot["researchDirections"] = json::array({{{"id", "d1"}, {"title", "Default direction"}}});
  snapshot["changeLogs"] = json::array({{{"id", "c1"}, {"action", "planning.initialized"}}});
  if (!review.is_null()) {
    snapshot["projects"] = json::array({{{"id", "p1"}, {"directionId", "d1"}, {"name", "Bearings"}}});
    // The explicit json::array keeps the review wrapped in a one-element array.
    snapshot["reviews"] = json::array({review});
  }
  return snapshot;
}

// The page's planning side: one writer session on the running program.
class PlanningWriter {
 public:
  // Registers at once, so that read, import and commit can pass the session that the registration
  // answered with. The driver is held by reference and must outlive the writer.
  explicit PlanningWriter(InvokeDriver& program) : program_(program) {
    session_ = program_.ok("planning_authority_register_producer", {{"challengeChannel", "channel:1"}});
  }
  json read() { return program_.ok("planning_repository_read", {{"session", session_}}); }
  // Import sends the starting envelope itself, with the fixed epoch and revision "0", so the first
  // commit in the test is expected to arrive at "1".
  json import(const json& snapshot) {
    return program_.ok("planning_repository_import",
                       {{"session", session_},
                        {"envelope", {{"envelopeVersion", 1}, {"repositoryEpoch", kEpoch}, {"revision", "0"}, {"snapshot", snapshot}}}});
  }
  // Commits `snapshot` over `envelope`; the committed envelope.
  json commit(const json& envelope, const json& snapshot) {
    // The epoch and revision of the given envelope are sent as the expected ones. The caller
    // therefore has to pass the envelope from its latest read or commit, and keep the returned one
    // for the next call.
    const json answer = program_.ok("planning_repository_commit",
                                    {{"session", session_},
                                     {"request", {{"expectedEpoch", envelope["repositoryEpoch"]},
                                                  {"expectedRevision", envelope["revision"]},
                                                  {"nextSnapshot", snapshot}}}});
    // EXPECT is used since a fatal ASSERT needs a function returning void. The dumped answer shows
    // why a commit was not accepted.
    EXPECT_EQ(answer["status"], "committed") << answer.dump();
    return answer["envelope"];
  }

 private:
  // A reference, not a copy: the test and the writer talk to the same running program.
  InvokeDriver& program_;
  json session_;
};

using ThroughInvoke = LifecycleTest;

TEST_F(ThroughInvoke, ASoftDeleteAndItsRestoreInThePagesOrder) {
  // Closes the fixture's own connection before the program starts on the same data directory. The
  // direct SQL checks come back only after the program has finished.
  connection_.reset();
  InvokeDriver program(app_.data_home());
  PlanningWriter planning(program);
  planning.import(snapshot_with(nullptr));
  const json review = {{"id", "r1"}, {"projectId", "p1"}, {"title", "Bearing review"},
                       {"updatedAt", "2025-03-01T08:00:00.000Z"}, {"deletedAt", nullptr}};
  // The review enters planning through a commit over the imported envelope, which moves the
  // revision from "0" to "1". A fatal check follows, because the plans below are built on that
  // number.
  json envelope = planning.commit(planning.read(), snapshot_with(review));
  ASSERT_EQ(envelope["revision"], "1");
  json sections = json::array();
  for (const char* key : {"stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis",
                          "next_plan", "other"}) {
    sections.push_back({{"key", key}, {"content", ""}});
  }
  // Seven stage sections with empty content are enough to provision the state. No lifecycle action
  // exists yet, so its evidence ends in none; that text is offered again further down, once an
  // action is pending.
  const json state = program.ok("provision_review_structured_state",
                                {{"input", {{"reviewId", "r1"}, {"reviewType", "stage"}, {"outlineSections", sections}}}});
  EXPECT_EQ(state["lifecycleEvidence"], "review-lifecycle/v1:none");

  // Soft delete: nothing pending, then the plan from the envelope.
  EXPECT_EQ(program.ok("read_pending_review_lifecycle_action", {{"reviewId", "r1"}}), nullptr);
  // The plan expects the revision just committed, "1", and so has to announce "2" as the one its
  // own planning commit will produce.
  const json plan = soft_delete_plan("a1", "r1", envelope["revision"]);
  json action = program.ok("prepare_review_lifecycle_action", {{"input", plan}});
  EXPECT_EQ(action["plannedCommittedPlanningRevision"], "2");

  // The refusals the page meets with a pending action.
  EXPECT_EQ(program.err("prepare_review_lifecycle_action", {{"input", soft_delete_plan("a2", "r1", "1")}}),
            error_object("review_lifecycle_pending_conflict", "Review already has pending action a1"));
  // The same action id with one changed value is an identity conflict, although a1 is also the
  // pending action of r1. A different id, as with a2 above, meets the pending conflict instead.
  json changed = plan;
  changed["targetReviewUpdatedAt"] = "2025-03-09T00:00:00.000Z";
  EXPECT_EQ(program.err("prepare_review_lifecycle_action", {{"input", changed}}),
            error_object("review_lifecycle_identity_conflict", "lifecycleActionId is already bound to different identity"));
  // The action is still at prepared. The log step is accepted only after the planning commit has
  // been recorded on it.
  EXPECT_EQ(program.err("record_review_lifecycle_operation_log", {{"input", log_input(action)}}),
            error_object("review_lifecycle_stage_conflict", "log requires Planning stage"));
  // The evidence was right at provisioning but is stale now that a1 is pending, so the content
  // cannot be replaced in the middle of a delete. This refusal is a plain text, not the lifecycle
  // error object.
  EXPECT_EQ(program.err("replace_review_structured_state",
                        {{"input", {{"reviewId", "r1"}, {"expectedStructuredRevision", 0},
                                    {"expectedDescriptorIdentity", "review/primary/stage/v1"},
                                    {"expectedLifecycleEvidence", "review-lifecycle/v1:none"},
                                    {"reviewType", "stage"}, {"outlineSections", sections}}}}),
            json("REVIEW_STRUCTURED_LIFECYCLE_STALE"));

  // The planning commit: the review at its target values and the effect entry.
  json deleted_review = review;
  // The times come from the prepared action, not from a clock, so the planning data and the action
  // agree on the same values.
  deleted_review["updatedAt"] = action["targetReviewUpdatedAt"];
  deleted_review["deletedAt"] = action["targetReviewDeletedAt"];
  json next = snapshot_with(deleted_review);
  // The change log entry takes the action's planning effect id as its own id and repeats the
  // action id in its note, which ties the planning commit to a1.
  next["changeLogs"].push_back({{"id", action["planningEffectId"]}, {"entityType", "review"}, {"entityId", "r1"},
                                {"action", "deleted"}, {"note", "Review lifecycle deleted; lifecycleActionId=a1"},
                                {"createdBy", "user"}, {"createdAt", action["targetReviewUpdatedAt"]},
                                {"schemaVersion", 1}});
  envelope = planning.commit(envelope, next);
  // The expected revision and stage come from the prepared record, while the epoch and revision to
  // record come from the envelope that the commit returned. Recording before the commit would
  // leave nothing to take them from.
  json recorded = program.ok("record_review_lifecycle_planning_commit",
                             {{"input", {{"lifecycleActionId", "a1"}, {"expectedRevision", action["revision"]},
                                         {"expectedStage", action["currentStage"]},
                                         {"committedPlanningEpoch", envelope["repositoryEpoch"]},
                                         {"committedPlanningRevision", envelope["revision"]}}}});
  EXPECT_EQ(recorded["committedPlanningEpoch"], kEpoch);
  EXPECT_EQ(recorded["committedPlanningRevision"], "2");
  // A stale stage is refused with the exact object.
  EXPECT_EQ(program.err("complete_review_lifecycle_action", {{"input", complete_input(recorded)}}),
            error_object("review_lifecycle_stage_conflict", "complete stage CAS expectation failed"));
  // The arguments are still built from the record made before the refused completion. Their
  // acceptance shows that the refusal moved neither the revision nor the stage.
  action = program.ok("record_review_lifecycle_operation_log", {{"input", log_input(recorded)}});
  action = program.ok("record_review_lifecycle_recycle_create", {{"input", recycle_create_input(action)}});
  action = program.ok("complete_review_lifecycle_action", {{"input", complete_input(action)}});
  EXPECT_EQ(action["terminalResult"], "completed");
  const json deleted_state = program.ok("read_review_structured_states", {{"reviewIds", {"r1"}}});
  // The evidence matches the finished action: id a1, action revision 4 after prepare at 0 and four
  // steps, the operation type, and committed planning revision 2.
  EXPECT_EQ(deleted_state[0]["lifecycleEvidence"], "review-lifecycle/v1:committed:a1:4:review_soft_delete:2");
  EXPECT_EQ(deleted_state[0]["lifecycleStatus"], "deleted");

  // Restore: the entry read as the page reads it, then the same road.
  const json entry = program.ok("db_get_record", {{"tableName", "recycle_entries"}, {"id", "review-lifecycle:a1:recycle-entry"}});
  EXPECT_EQ(entry["created_by_lifecycle_action_id"], "a1");
  // The restore starts from planning revision "2", which the soft delete committed, and names a1
  // as the delete it undoes.
  json restoring = program.ok("prepare_review_lifecycle_action", {{"input", restore_plan("b1", "r1", "a1", "2")}});
  json restored_review = deleted_review;
  restored_review["updatedAt"] = restoring["targetReviewUpdatedAt"];
  restored_review["deletedAt"] = nullptr;
  // Starting from the committed snapshot keeps the soft delete's change log entry, so the restore
  // adds its own after it. A fresh snapshot_with would drop the earlier entry.
  next = envelope["snapshot"];
  next["reviews"] = json::array({restored_review});
  next["changeLogs"].push_back({{"id", restoring["planningEffectId"]}, {"entityType", "review"}, {"entityId", "r1"},
                                {"action", "restored"}, {"note", "Review lifecycle restored; lifecycleActionId=b1"},
                                {"createdBy", "user"}, {"createdAt", restoring["targetReviewUpdatedAt"]},
                                {"schemaVersion", 1}});
  envelope = planning.commit(envelope, next);
  // Revision 0 and prepared are where a newly prepared action stands, so they can be written out
  // here.
  restoring = program.ok("record_review_lifecycle_planning_commit",
                         {{"input", {{"lifecycleActionId", "b1"}, {"expectedRevision", 0}, {"expectedStage", "prepared"},
                                     {"committedPlanningEpoch", envelope["repositoryEpoch"]},
                                     {"committedPlanningRevision", envelope["revision"]}}}});
  restoring = program.ok("record_review_lifecycle_operation_log", {{"input", log_input(restoring)}});
  // Two expectations travel together: the action's current revision and stage, and the revision of
  // the entry as read before the restore. The restore time is the review's target time, which the
  // entry's last update shows in the final check.
  json restore_input = {{"lifecycleActionId", "b1"},
                        {"expectedActionRevision", restoring["revision"]},
                        {"expectedActionStage", restoring["currentStage"]},
                        {"exactRecycleEntryId", restoring["exactRecycleEntryId"]},
                        {"expectedEntryRevision", entry["revision"]},
                        {"sourceDeleteActionId", "a1"},
                        {"restoredAt", restoring["targetReviewUpdatedAt"]}};
  restoring = program.ok("record_review_lifecycle_recycle_restore", {{"input", restore_input}});
  restoring = program.ok("complete_review_lifecycle_action", {{"input", complete_input(restoring)}});
  EXPECT_EQ(restoring["terminalResult"], "completed");
  // The soft delete committed "2", so the restore's planning commit is the next one, "3".
  EXPECT_EQ(restoring["committedPlanningRevision"], "3");
  EXPECT_EQ(program.ok("list_pending_review_lifecycle_actions", json::object()), json::array());
  const json active = program.ok("read_review_structured_states", {{"reviewIds", {"r1"}}});
  EXPECT_EQ(active[0]["lifecycleStatus"], "active");
  // The program has to end before the SQL checks, which read the file through the fixture.
  EXPECT_EQ(program.finish(), 0);

  // The rows in the file: one log row per action, one entry created by the soft
  // delete and made terminal by the restore.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 2);
  // In SQLite a NULL in a || chain makes the whole text NULL, and group_concat skips it. A row
  // with an unset column would thus vanish from the result, so the comparison also proves that
  // these columns are filled. Both rows name a1's entry, because the restore reuses it.
  EXPECT_EQ(text("SELECT group_concat(operation_type || ':' || is_recoverable || ':' || recycle_entry_id || ':' || "
                 "lifecycle_action_id || ':' || created_at, ' | ') FROM (SELECT * FROM operation_logs ORDER BY id)"),
            "delete:1:review-lifecycle:a1:recycle-entry:a1:2025-03-02T09:00:00.000Z | "
            "restore:0:review-lifecycle:a1:recycle-entry:b1:2025-03-03T10:00:00.000Z");
  // One row tells both halves: a1 created the entry and b1 ended it, leaving it restored and no
  // longer restorable at revision 1. The deletion time stays that of the soft delete, while the
  // update time is the restore's.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || restore_status || ':' || can_restore || ':' || revision || ':' || "
                 "created_by_lifecycle_action_id || ':' || terminal_lifecycle_action_id || ':' || entity_deleted_at || "
                 "':' || updated_at) FROM recycle_entries"),
            "review-lifecycle:a1:recycle-entry:restored:0:1:a1:b1:2025-03-02T09:00:00.000Z:2025-03-03T10:00:00.000Z");
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
