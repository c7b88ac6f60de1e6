// The middle stages of a soft delete and a restore: the exact rows they write, their
// replays after a lost reply, and the refusals of a step that does not belong.
#include "lifecycle_fixture.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

using Effects = LifecycleTest;

// This is compared as text with the stored column, so the order and spacing of the keys count as
// much as the keys themselves. The entry and both log rows are expected to carry the same string.
constexpr const char* kRefreshKeys =
    R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])";

// Runs a full delete as a1 and a full restore as b1, then compares whole rows. A column that
// changes without being listed here fails the test, so a schema change to either table has to be
// reflected in the expected rows.
TEST_F(Effects, ASoftDeleteThenItsRestoreWriteExactlyTheirLogRowsAndOneEntry) {
  const json deleted = soft_deleted("a1", "r1");
  // A prepared action starts at revision 0 and each of the four steps adds one: planning 1, log 2,
  // recycle 3, completion 4.
  EXPECT_EQ(deleted["revision"], 4);
  EXPECT_EQ(deleted["committedPlanningEpoch"], kEpoch);
  EXPECT_EQ(deleted["committedPlanningRevision"], "8");
  const json entry_after_delete = json::parse(dump_table("recycle_entries"));
  // The times are the plan's targetReviewDeletedAt, and both ids are built from the action id a1.
  // Flags are integers because dump_table reports the raw SQLite value, with NULL as null.
  const json expected_entry = {{"id", "review-lifecycle:a1:recycle-entry"},
                               {"entity_type", "review"},
                               {"entity_id", "r1"},
                               {"title", "Bearing review"},
                               {"summary", "Review metadata moved to recycle bin."},
                               {"module", "review"},
                               {"entity_deleted_at", "2025-03-02T09:00:00.000Z"},
                               {"deleted_by", "user"},
                               {"operation_log_id", "review-lifecycle:a1:operation-log"},
                               {"can_restore", 1},
                               {"cannot_restore_reason", nullptr},
                               {"known_impact_summary", nullptr},
                               {"restore_status", "not_started"},
                               {"refresh_keys", kRefreshKeys},
                               {"schema_version", 1},
                               {"created_at", "2025-03-02T09:00:00.000Z"},
                               {"updated_at", "2025-03-02T09:00:00.000Z"},
                               {"deleted_at", nullptr},
                               {"created_by_lifecycle_action_id", "a1"},
                               {"terminal_lifecycle_action_id", nullptr},
                               {"revision", 0},
                               {"terminal_at", nullptr}};
  ASSERT_EQ(entry_after_delete.size(), 1u);
  EXPECT_EQ(entry_after_delete[0], expected_entry);

  // The restore plan names a1 as its source, which makes it point at a1's entry, not at one of its
  // own.
  const json restored = drive(prepare(restore_plan("b1", "r1", "a1")));
  EXPECT_EQ(restored["terminalResult"], "completed");
  // Starting from the delete's row means every column not overridden below has to survive the
  // restore. The entry keeps a1 as its creator and a1's log as its operation_log_id, and
  // terminal_at stays null.
  json expected_restored = expected_entry;
  expected_restored["can_restore"] = 0;
  expected_restored["cannot_restore_reason"] = "Review has already been restored.";
  expected_restored["restore_status"] = "restored";
  expected_restored["summary"] = "Review metadata restored from recycle bin.";
  expected_restored["terminal_lifecycle_action_id"] = "b1";
  expected_restored["revision"] = 1;
  expected_restored["updated_at"] = "2025-03-03T10:00:00.000Z";
  // The one-element array also proves that the restore updates the existing row and adds no second
  // entry.
  EXPECT_EQ(json::parse(dump_table("recycle_entries")), json::array({expected_restored}));

  // dump_table sorts by the first column, so a1's row is expected at index 0 and b1's at index 1.
  const json logs = json::parse(dump_table("operation_logs"));
  ASSERT_EQ(logs.size(), 2u);
  // Builds the expected row from the five values that differ between the two logs. Both rows refer
  // to a1's recycle entry, since the restore works on the entry the delete made. The confirmation
  // text has "required" before "confirmedByUser", just as log_input sends it, so it must be stored
  // without being re-sorted.
  const auto log_row = [](const std::string& action, const std::string& type, const std::string& summary,
                          int recoverable, const std::string& at) {
    return json{{"id", "review-lifecycle:" + action + ":operation-log"},
                {"operation_type", type},
                {"source", "user"},
                {"module", "review"},
                {"status", "success"},
                {"risk_level", "high"},
                {"target", R"({"entityId":"r1","entityType":"review","title":"Bearing review"})"},
                {"summary", summary},
                {"related_entities", "[]"},
                {"impact_summary", nullptr},
                {"confirmation", R"({"required":true,"confirmedByUser":true})"},
                {"feedback", nullptr},
                {"warnings", "[]"},
                {"errors", "[]"},
                {"skipped", "[]"},
                {"is_recoverable", recoverable},
                {"recycle_entry_id", "review-lifecycle:a1:recycle-entry"},
                {"actor_id", "user"},
                {"actor_label", "Morvik user"},
                {"refresh_keys", kRefreshKeys},
                {"schema_version", 1},
                {"created_at", at},
                {"updated_at", at},
                {"deleted_at", nullptr},
                {"lifecycle_action_id", action},
                {"effect_type", "review_lifecycle_operation_log"},
                {"formal_switch_operation_id", nullptr}};
  };
  // A delete is marked recoverable with 1, while the restore below has 0. The two times come from
  // targetReviewUpdatedAt of each plan.
  EXPECT_EQ(logs[0], log_row("a1", "delete", "Bearing review moved to Review recycle area.", 1,
                             "2025-03-02T09:00:00.000Z"));
  EXPECT_EQ(logs[1], log_row("b1", "restore", "Bearing review restored from Review recycle area.", 0,
                             "2025-03-03T10:00:00.000Z"));
}

// The planning step may only record the epoch and revision fixed when the action was prepared. The
// test covers a mismatch before the commit, the commit itself, an exact repeat, and a mismatch
// afterwards.
TEST_F(Effects, ThePlanningStepRecordsThePlannedCommitOnceAndReplaysIt) {
  const json prepared = prepare(soft_delete_plan("a1", "r1"));
  struct Case {
    const char* name;
    const char* key;
    json value;
  };
  // Each case spoils a single field of an otherwise valid input. "+8" equals the planned "8" as a
  // number but is still refused, so the revision has to match in its written form. The last case
  // expects revision 1 while the action is still at 0.
  for (const Case& c : {Case{"another revision", "committedPlanningRevision", "9"},
                        Case{"the same revision written otherwise", "committedPlanningRevision", "+8"},
                        Case{"another epoch", "committedPlanningEpoch", "other"},
                        Case{"a later stage expected", "expectedStage", "planning_committed"},
                        Case{"a stale revision", "expectedRevision", 1}}) {
    SCOPED_TRACE(c.name);
    // Rebuilt on every pass so that the change made by one case does not carry over into the next.
    json input = planning_input(prepared);
    input[c.key] = c.value;
    EXPECT_EQ(err("record_review_lifecycle_planning_commit", {{"input", input}}),
              error_object("review_lifecycle_stage_conflict", "Planning stage CAS expectation failed"));
  }
  // Five refusals must leave the action exactly as it was prepared, including its revision of 0,
  // or the commit below would not be accepted.
  EXPECT_EQ(ok("readback_review_lifecycle_action", {{"lifecycleActionId", "a1"}}), prepared);
  const json committed = planning(prepared);
  EXPECT_EQ(committed["revision"], 1);
  // A repeat after the reply was lost answers with the stored action, unchanged.
  EXPECT_EQ(planning(prepared), committed);
  // The same wrong revision "9" was a stage conflict before the commit. Now that the step is
  // recorded, the input is compared with the stored values instead, and the answer is an identity
  // conflict.
  json other = planning_input(prepared);
  other["committedPlanningRevision"] = "9";
  EXPECT_EQ(err("record_review_lifecycle_planning_commit", {{"input", other}}),
            error_object("review_lifecycle_identity_conflict", "Planning correlation readback does not match action"));
}

// Follows the log step from too early, through a stale expectation, to success and its replays.
// The row count is checked after the stale attempt and at the end, because a refused or repeated
// call must not add a log row.
TEST_F(Effects, TheLogStepReplaysOnItsIdentityAndRollsBackWhenItsExpectationIsStale) {
  const json prepared = prepare(soft_delete_plan("a1", "r1"));
  // The input states the action's true stage, "prepared", so this is refused for the stage itself
  // and not for a wrong expectation.
  EXPECT_EQ(err("record_review_lifecycle_operation_log", {{"input", log_input(prepared)}}),
            error_object("review_lifecycle_stage_conflict", "log requires Planning stage"));
  const json committed = planning(prepared);
  json stale = log_input(committed);
  // Planning moved the action to revision 1, so 0 is one step behind.
  stale["expectedRevision"] = 0;
  EXPECT_EQ(err("record_review_lifecycle_operation_log", {{"input", stale}}),
            error_object("review_lifecycle_stage_conflict", "effect stage CAS expectation failed"));
  // The log row and the stage change must stand or fall together. A row left here would belong to
  // an action that never reached the log stage.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);

  // The title mixes quotes, a dash, Chinese characters and a slash. In the stored target only the
  // quotes may be escaped; the rest has to stay as plain UTF-8.
  const std::string title = "Say \"hi\" — 轴承/复盘";
  const json logged = log(committed, title);
  EXPECT_EQ(text("SELECT target FROM operation_logs"),
            R"({"entityId":"r1","entityType":"review","title":"Say \"hi\" — 轴承/复盘"})");
  // Replays: other confirmation and time are accepted, another summary is not.
  json replay = log_input(committed, title);
  replay["confirmationJson"] = "{}";
  replay["createdAt"] = "later";
  // The input still expects revision 1 and stage planning_committed although the action is now at
  // revision 2. A replay is recognised by the effect already stored, not by those expectations,
  // which is what lets a caller repeat a step whose reply was lost.
  EXPECT_EQ(ok("record_review_lifecycle_operation_log", {{"input", replay}}), logged);
  replay["summary"] = "another summary";
  EXPECT_EQ(err("record_review_lifecycle_operation_log", {{"input", replay}}),
            error_object("review_lifecycle_identity_conflict", "operation log effect mismatch"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
}

// Sends the create and restore steps to actions of the wrong operation, and checks which create
// calls count as a repeat. Creation belongs to the delete and terminalization to the restore, and
// neither may serve the other.
TEST_F(Effects, EachRecycleStepServesOnlyItsOwnOperation) {
  json deleting = log(planning(prepare(soft_delete_plan("a1", "r1"))));
  json wrong = recycle_create_input(deleting);
  // The action has already moved on to operation_log_recorded, so this expectation is one stage
  // behind, and no entry may be left after the refusal.
  wrong["expectedStage"] = "planning_committed";
  EXPECT_EQ(err("record_review_lifecycle_recycle_create", {{"input", wrong}}),
            error_object("review_lifecycle_stage_conflict", "effect stage CAS expectation failed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries"), 0);
  // Revision 2 and the stage are the action's current ones, which leaves its being a delete as the
  // reason for the refusal. The input is spelled out because a delete's plan has null for
  // sourceDeleteActionId, which recycle_restore_input would copy.
  json as_restore = {{"lifecycleActionId", "a1"},         {"expectedActionRevision", 2},
                     {"expectedActionStage", "operation_log_recorded"}, {"exactRecycleEntryId", "review-lifecycle:a1:recycle-entry"},
                     {"expectedEntryRevision", 0},         {"sourceDeleteActionId", "a1"},
                     {"restoredAt", "t"}};
  EXPECT_EQ(err("record_review_lifecycle_recycle_restore", {{"input", as_restore}}),
            error_object("recycle_entry_conflict", "restore action entry identity mismatch"));
  const json created = recycle_create(deleting);
  EXPECT_EQ(recycle_create(deleting), created);  // replay
  // Unlike createdAt in the log step, deletedAt is part of what identifies this effect, so a
  // repeat with another time is a mismatch and not a replay.
  json other_time = recycle_create_input(deleting);
  other_time["deletedAt"] = "another time";
  EXPECT_EQ(err("record_review_lifecycle_recycle_create", {{"input", other_time}}),
            error_object("review_lifecycle_identity_conflict", "recycle create effect mismatch"));
  // A pending action blocks its review, so a1 has to be finished before a restore of r1 can be
  // prepared.
  complete(created);

  json restoring = prepare(restore_plan("b1", "r1", "a1"));
  json create_for_restore = recycle_create_input(restoring);
  // A restore has no target deletion time, so recycle_create_input yields null here. A string is
  // put in its place so that the refusal concerns the operation and not a missing value.
  create_for_restore["deletedAt"] = "t";
  EXPECT_EQ(err("record_review_lifecycle_recycle_create", {{"input", create_for_restore}}),
            error_object("review_lifecycle_identity_conflict", "recycle create requires delete action"));
  drive(restoring);
  // The soft delete's entry is restored now: its creation no longer replays.
  EXPECT_EQ(err("record_review_lifecycle_recycle_create", {{"input", recycle_create_input(deleting)}}),
            error_object("review_lifecycle_identity_conflict", "recycle create effect mismatch"));
}

// The restore step checks the entry's own revision besides the action's. Once it has written, it
// must know its write again from the entry, both before and after the action completes.
TEST_F(Effects, TheRestoreStepHoldsToTheEntryRevisionAndRecognisesItsOwnWrite) {
  soft_deleted("a1", "r1");
  json restoring = log(planning(prepare(restore_plan("b1", "r1", "a1"))));
  json stale = recycle_restore_input(restoring);
  // The entry is new and still at revision 0. The two tables are dumped together around the call
  // because this step writes to both, and neither may change when it is refused.
  stale["expectedEntryRevision"] = 5;
  const std::string before = dump_table("recycle_entries") + dump_table("review_lifecycle_actions");
  EXPECT_EQ(err("record_review_lifecycle_recycle_restore", {{"input", stale}}),
            error_object("recycle_entry_conflict", "restore entry expected-revision contract failed"));
  EXPECT_EQ(dump_table("recycle_entries") + dump_table("review_lifecycle_actions"), before);

  // Built once and reused for every repeat below. Building it again after the restore would read
  // entry revision 1, and the calls would no longer be exact repeats of the first.
  const json input = recycle_restore_input(restoring);
  const json restored = ok("record_review_lifecycle_recycle_restore", {{"input", input}});
  EXPECT_EQ(restored["currentStage"], "recycle_effect_recorded");
  EXPECT_EQ(ok("record_review_lifecycle_recycle_restore", {{"input", input}}), restored);
  const json done = complete(restored);
  // After completion the same repeat answers with the completed action: a replay returns the
  // action as it stands now, not a saved copy of the first reply.
  EXPECT_EQ(ok("record_review_lifecycle_recycle_restore", {{"input", input}}), done);
  // Terminalized by another action, the entry no longer shows this restore's write.
  exec("UPDATE recycle_entries SET terminal_lifecycle_action_id = 'someone-else'");
  EXPECT_EQ(err("record_review_lifecycle_recycle_restore", {{"input", input}}),
            error_object("already_terminal_by_other_action", "entry is terminalized by another action"));
}

// The restore is valid in every respect except that the entry has lost the id of the action that
// created it. Without that link it cannot be tied to the source delete, so the step refuses it.
TEST_F(Effects, AnEntryNoActionCreatedIsLegacyAndRefused) {
  soft_deleted("a1", "r1");
  json restoring = log(planning(prepare(restore_plan("b1", "r1", "a1"))));
  exec("UPDATE recycle_entries SET created_by_lifecycle_action_id = NULL");
  EXPECT_EQ(err("record_review_lifecycle_recycle_restore", {{"input", recycle_restore_input(restoring)}}),
            error_object("recycle_entry_legacy_unbound", "legacy entry is unbound"));
}

// The action is inserted by SQL and then read back, so the inputs below carry its real revision
// and stage. The planning and log steps refuse it by operation with a code of their own, while
// recycle creation and completion answer with their ordinary conflicts.
TEST_F(Effects, APermanentDeleteActionIsNotAdvancedHere) {
  add_permanent_delete_action("pd", "r1");
  const json action = ok("readback_review_lifecycle_action", {{"lifecycleActionId", "pd"}});
  EXPECT_EQ(err("record_review_lifecycle_planning_commit", {{"input", planning_input(action)}}),
            error_object("review_lifecycle_operation_requires_dedicated_authority",
                         "permanent delete Planning CAS uses the dedicated v51 foundation"));
  EXPECT_EQ(err("record_review_lifecycle_operation_log", {{"input", log_input(action)}}),
            error_object("review_lifecycle_operation_requires_dedicated_authority",
                         "permanent delete effects require the future atomic finalizer"));
  EXPECT_EQ(err("record_review_lifecycle_recycle_create", {{"input", recycle_create_input(action)}}),
            error_object("review_lifecycle_identity_conflict", "recycle create requires delete action"));
  EXPECT_EQ(err("complete_review_lifecycle_action", {{"input", complete_input(action)}}),
            error_object("review_lifecycle_stage_conflict", "complete stage CAS expectation failed"));
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
