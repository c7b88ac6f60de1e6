// The planning commit and the finalization of a permanent delete: the effects of a
// finalization and its replay, the guards that keep them fixed afterwards, the
// conflicts each refused with nothing changed, and the operation-log row written once
// and recognised.
#include <functional>

#include "permanent_delete_fixture.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

// Sets up reviews for finalization. The review id is part of the row ids, so one test can hold
// many reviews side by side: for r1 the soft delete is d-r1 and the permanent delete pd-r1.
class PermanentFinalize : public PermanentDeleteTest {
 public:
  // A soft-deleted review with two bindings over its live file reference, a
  // soft-deleted file reference, and a soft-deleted binding of another owner that
  // still names the live one.
  void arrange(const std::string& review) {
    add_review_metadata(review);
    // This binding belongs to an experiment and is already soft-deleted, so it must neither block
    // the finalization nor be changed by it. A live one in its place is a conflict, as the case
    // with the "by-" binding shows.
    add_binding("bx-" + review, "e-" + review, "primary", "fa-" + review, "experiment", "2025-02-02T00:00:00.000Z");
    soft_delete(review);
  }
  // Arranged, prepared and its planning commit recorded.
  json ready(const std::string& review) {
    // Finalization accepts an action only at planning_committed, so this goes through the soft
    // delete, the prepare and the planning commit in that order.
    arrange(review);
    return committed(prepared("pd-" + review, review));
  }
};

// Follows one action from planning commit to completion, checks each table it touches, then sends
// the request again.
TEST_F(PermanentFinalize, TheFinalizationAppliesThePlanOnceAndItsRepeatProvesIt) {
  const json action = ready("r1");
  EXPECT_EQ(action["currentStage"], "planning_committed");
  // The planning commit moves the revision from 0 to 1 and the finalization from 1 to 2.
  // Finalizing goes straight to completed in one step, without stopping at the log or recycle
  // stages.
  EXPECT_EQ(action["revision"], 1);
  EXPECT_EQ(action["committedPlanningRevision"], "8");
  const json reply = finalized(action);
  const json completed = reply["action"];
  EXPECT_EQ(completed["currentStage"], "completed");
  EXPECT_EQ(completed["terminalResult"], "completed");
  EXPECT_EQ(completed["revision"], 2);
  // Both times come from the request and not from a clock, which is what makes them comparable
  // here.
  EXPECT_EQ(completed["terminalAt"], kTerminalAt);
  EXPECT_EQ(completed["updatedAt"], kTerminalAt);
  // The reply lists only the review's own bindings; bx-r1 of the other owner must not appear.
  EXPECT_EQ(reply["deletedBindingIds"], json({"b1-r1", "b2-r1"}));
  // The file reference that was already soft-deleted is listed too, because it also becomes
  // terminal.
  EXPECT_EQ(reply["terminalFileRefIds"], json({"fa-r1", "fb-r1"}));
  EXPECT_EQ(reply["operationLogId"], "review-lifecycle:pd-r1:operation-log");
  // The entry carries the id of the soft delete d-r1, which created it. The permanent delete
  // closes that entry and does not make one of its own.
  EXPECT_EQ(reply["recycleEntryId"], "review-lifecycle:d-r1:recycle-entry");
  EXPECT_EQ(reply["priorSuccess"], false);

  // The bindings are gone; the other owner's soft-deleted binding stays as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_id = 'r1'"), 0);
  // The query joins id and revision without a separator, so "fa-r10" reads as fa-r1 at revision 0:
  // the binding was not written to.
  EXPECT_EQ(text("SELECT current_file_ref_id || revision FROM manuscript_bindings WHERE id = 'bx-r1'"), "fa-r10");
  // The file references are terminal; a soft-deleted one keeps its time.
  EXPECT_EQ(text("SELECT deleted_at || '|' || permanent_delete_status || '|' || permanent_delete_lifecycle_action_id "
                 "|| '|' || permanently_deleted_at || '|' || updated_at || '|' || revision FROM file_refs WHERE id = "
                 "'fa-r1'"),
            std::string(kTerminalAt) + "|permanently_deleted|pd-r1|" + kTerminalAt + "|" + kTerminalAt + "|1");
  // Its deletion time stays at the earlier soft delete, yet the revision still rises to 1 because
  // the row became terminal.
  EXPECT_EQ(text("SELECT deleted_at || '|' || revision FROM file_refs WHERE id = 'fb-r1'"),
            "2025-02-01T00:00:00.000Z|1");
  // Closing the entry changes its status, reason, owner action and revision together, so it can no
  // longer be offered for restore.
  EXPECT_EQ(text("SELECT can_restore || '|' || cannot_restore_reason || '|' || restore_status || '|' || "
                 "terminal_lifecycle_action_id || '|' || terminal_at || '|' || revision FROM recycle_entries WHERE "
                 "id = 'review-lifecycle:d-r1:recycle-entry'"),
            std::string("0|Review metadata was permanently deleted from Morvik; physical files were preserved.|"
                        "permanently_deleted|pd-r1|") + kTerminalAt + "|1");
  // The log row, every column.
  EXPECT_EQ(dump_table("(SELECT * FROM operation_logs WHERE lifecycle_action_id = 'pd-r1')"),
            json::array({{{"id", "review-lifecycle:pd-r1:operation-log"},
                          {"operation_type", "permanently_delete"},
                          {"source", "user"},
                          {"module", "review"},
                          {"status", "success"},
                          {"risk_level", "high"},
                          {"target", R"({"entityId":"r1","entityType":"review","title":"[permanently deleted Review]"})"},
                          {"summary", "Review metadata permanently deleted; physical files preserved."},
                          {"related_entities", "[]"},
                          {"impact_summary", completed["impactPlanJson"]},
                          {"confirmation", R"({"confirmedAt":")" + std::string(kConfirmedAt) + R"(","impactDigest":")" +
                                               completed["impactDigest"].get<std::string>() +
                                               R"(","impactPlanVersion":1,"lifecycleActionId":"pd-r1"})"},
                          {"feedback", nullptr},
                          {"formal_switch_operation_id", nullptr},
                          {"warnings", "[]"},
                          {"errors", "[]"},
                          {"skipped", "[]"},
                          {"is_recoverable", 0},
                          {"recycle_entry_id", "review-lifecycle:d-r1:recycle-entry"},
                          {"actor_id", "user"},
                          {"actor_label", "Morvik user"},
                          {"refresh_keys",
                           R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])"},
                          {"schema_version", 1},
                          {"created_at", kTerminalAt},
                          {"updated_at", kTerminalAt},
                          {"deleted_at", nullptr},
                          {"lifecycle_action_id", "pd-r1"},
                          {"effect_type", "review_permanent_delete_operation_log"}}})
                .dump());

  // A repeat with any revision and time proves the same effects and changes nothing.
  const std::string after = metadata_state();
  // Both the time and the revision 17 are wrong for the stored action. The replay is accepted all
  // the same, because it is judged by the stored effects and not by these two fields.
  json again = finalize_input(action, "2030-01-01T00:00:00+00:00");
  again["expectedRevision"] = 17;
  const json replay = ok("finalize_review_permanent_delete_metadata", {{"input", again}});
  // The flag is the only permitted difference. Comparing the whole reply also shows that the
  // action kept its first terminal time and did not take the one from 2030.
  json expected = reply;
  expected["priorSuccess"] = true;
  EXPECT_EQ(replay, expected);
  EXPECT_EQ(metadata_state(), after);
  // So does a late planning commit.
  EXPECT_EQ(err("record_review_permanent_delete_planning_commit", {{"input", planning_commit_input(action)}}),
            "review_permanent_delete_planning_cas_conflict");
  // And a late prepare finds the entry terminal.
  EXPECT_EQ(err("prepare_review_permanent_delete_action", {{"input", prepare_input(plan_for("pd-r1", "r1"))}}),
            "recycle_entry_conflict");
}

// An empty plan is still a valid plan: with no bindings or file references to handle, the log row,
// the entry and the action must still be finished.
TEST_F(PermanentFinalize, AReviewWithoutMetadataStillLogsClosesItsEntryAndCompletes) {
  soft_delete("r0");
  const json plan = plan_for("pd-r0", "r0");
  // Makes sure the review really has nothing planned, since otherwise the empty lists below would
  // prove something else.
  ASSERT_TRUE(plan["bindingTargets"].empty());
  const json reply =
      finalized(committed(ok("prepare_review_permanent_delete_action", {{"input", prepare_input(plan)}})));
  // The reply must hold empty arrays; a null or a missing key would not compare equal.
  EXPECT_EQ(reply["deletedBindingIds"], json::array());
  EXPECT_EQ(reply["terminalFileRefIds"], json::array());
  EXPECT_EQ(reply["action"]["terminalResult"], "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id = 'pd-r0'"), 1);
  EXPECT_EQ(text("SELECT restore_status FROM recycle_entries WHERE terminal_lifecycle_action_id = 'pd-r0'"),
            "permanently_deleted");
}

// Sends plain SQL past the lifecycle functions, so the refusals come from the database's own
// guards.
TEST_F(PermanentFinalize, AfterCompletionTheGuardsKeepTheResultFixed) {
  finalized(ready("r1"));
  struct Forbidden {
    std::string sql;
    std::string message;
  };
  // A terminal file reference has two guards: handing it to another action breaks its finality,
  // while clearing its deletion time breaks the shape a terminal row must have. The last case
  // shows that even another review may not bind to it again.
  const std::vector<Forbidden> cases = {
      {"DELETE FROM file_refs WHERE id = 'fa-r1'", "FILE_REF_PERMANENTLY_TERMINAL"},
      {"UPDATE file_refs SET permanent_delete_lifecycle_action_id = 'other' WHERE id = 'fb-r1'",
       "FILE_REF_PERMANENTLY_TERMINAL"},
      {"UPDATE file_refs SET deleted_at = NULL WHERE id = 'fb-r1'", "FILE_REF_PERMANENT_TERMINAL_SHAPE_INVALID"},
      {"DELETE FROM recycle_entries WHERE id = 'review-lifecycle:d-r1:recycle-entry'",
       "RECYCLE_ENTRY_PERMANENTLY_TERMINAL"},
      {"UPDATE recycle_entries SET restore_status = 'not_started', can_restore = 1 WHERE id = "
       "'review-lifecycle:d-r1:recycle-entry'",
       "RECYCLE_ENTRY_PERMANENTLY_TERMINAL"},
      {"INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, "
       "created_at, updated_at) VALUES ('bn', 'review', 'r2', 'primary', 'fa-r1', 't', 't')",
       "MANUSCRIPT_BINDING_FILE_REF_PERMANENTLY_TERMINAL"},
  };
  const std::string before = metadata_state();
  // A refused statement leaves nothing behind, so the cases can share one database. The message
  // must match exactly, because it is the guard's whole text.
  for (const auto& c : cases) {
    auto refused = db().exec(c.sql);
    ASSERT_FALSE(refused) << c.sql;
    EXPECT_EQ(refused.error().message, c.message) << c.sql;
  }
  EXPECT_EQ(metadata_state(), before);
}

// One way to spoil a finalization that is otherwise ready. The change may alter stored rows
// through the fixture, the request through the input, or both.
struct Conflict {
  const char* name;
  std::function<void(PermanentDeleteTest&, const std::string& review, json& input)> change;
  std::string expected;
};

// Covers malformed requests, requests that do not fit the action, and rows that moved on after the
// plan was made. Each group has its own error code, so a caller can tell a bad request from a
// stale plan.
TEST_F(PermanentFinalize, EachConflictIsRefusedWithNothingChanged) {
  using T = PermanentDeleteTest;
  const std::vector<Conflict> cases = {
      {"action still prepared", [](T& t, const std::string& r, json&) {
         // The committed planning values are cleared along with the stage, so the row looks like
         // one whose planning commit has not happened yet.
         t.exec("UPDATE review_lifecycle_actions SET current_stage = 'prepared', committed_planning_epoch = NULL, "
                "committed_planning_revision = NULL WHERE lifecycle_action_id = 'pd-" + r + "'");
       }, "review_permanent_delete_finalization_stage_conflict"},
      {"stale expected revision", [](T&, const std::string&, json& in) { in["expectedRevision"] = 0; },
       "review_permanent_delete_finalization_stage_conflict"},
      {"upper-case digest", [](T&, const std::string&, json& in) {
         // Upper-case digits pass the format check, so the request is not called invalid. The
         // comparison with the stored digest is case-sensitive, and that is where it fails.
         std::string digest = in["impactDigest"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         in["impactDigest"] = digest;
       }, "review_permanent_delete_impact_digest_conflict"},
      {"another digest", [](T&, const std::string&, json& in) { in["impactDigest"] = std::string(64, '0'); },
       "review_permanent_delete_impact_digest_conflict"},
      {"digest of 63 digits", [](T&, const std::string&, json& in) {
         // Dropping the first of 64 digits leaves 63, which fails the format check before any
         // digest is compared.
         in["impactDigest"] = in["impactDigest"].get<std::string>().substr(1);
       }, "review_permanent_delete_finalization_input_invalid"},
      {"digest with a letter beyond f", [](T&, const std::string&, json& in) {
         // The length stays at 64, so only the letter g can be the reason for the refusal.
         in["impactDigest"] = "g" + in["impactDigest"].get<std::string>().substr(1);
       }, "review_permanent_delete_finalization_input_invalid"},
      {"blank finalization time", [](T&, const std::string&, json& in) { in["terminalAt"] = "   "; },
       "review_permanent_delete_finalization_input_invalid"},
      {"negative revision", [](T&, const std::string&, json& in) { in["expectedRevision"] = -1; },
       "review_permanent_delete_finalization_input_invalid"},
      {"action id of 241 bytes", [](T&, const std::string&, json& in) { in["lifecycleActionId"] = std::string(241, 'a'); },
       "review_permanent_delete_finalization_input_invalid"},
      {"action id with a slash", [](T&, const std::string&, json& in) { in["lifecycleActionId"] = "pd/x"; },
       "review_permanent_delete_finalization_input_invalid"},
      {"unknown action", [](T&, const std::string&, json& in) { in["lifecycleActionId"] = "pd-none"; },
       "review_lifecycle_action_not_found"},
      {"a soft delete's id", [](T&, const std::string& r, json& in) { in["lifecycleActionId"] = "d-" + r; },
       "review_lifecycle_action_not_found"},
      {"binding added since the plan", [](T& t, const std::string& r, json&) {
         t.add_binding("b3-" + r, r, "literature_outline", "fa-" + r);
       }, "metadata_plan_conflict"},
      {"soft-deleted binding added since the plan", [](T& t, const std::string& r, json&) {
         // Even a soft-deleted binding counts when it belongs to the review: the plan has to match
         // all of them, not just the live ones.
         t.add_binding("b0-" + r, r, "literature_outline", "fb-" + r, "review", "2025-02-03T00:00:00.000Z");
       }, "metadata_plan_conflict"},
      {"binding revision moved on", [](T& t, const std::string& r, json&) {
         // Any write to a planned binding makes the plan stale, even one that only sets its update
         // time.
         t.exec("UPDATE manuscript_bindings SET updated_at = 'later' WHERE id = 'b2-" + r + "'");
       }, "metadata_plan_conflict"},
      {"file reference added since the plan", [](T& t, const std::string& r, json&) {
         t.add_file_ref("fc-" + r, r, "literature_outline");
       }, "metadata_plan_conflict"},
      {"file reference permanently deleted by another action", [](T& t, const std::string& r, json&) {
         // Uses fb because it already has a deletion time, which a terminal row must have. The
         // revision is held at 0, so the conflict comes from the terminal state and not from a
         // moved revision.
         t.exec("UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', "
                "permanent_delete_lifecycle_action_id = 'other', permanently_deleted_at = 't', revision = 0 "
                "WHERE id = 'fb-" + r + "'");
       }, "metadata_plan_conflict"},
      {"live binding of another owner on a planned file reference", [](T& t, const std::string& r, json&) {
         // Deleting the file reference would leave this live binding of another owner pointing at
         // a terminal row.
         t.add_binding("by-" + r, "e2-" + r, "primary", "fa-" + r, "experiment");
       }, "metadata_plan_conflict"},
      {"recycle entry at another revision", [](T& t, const std::string& r, json&) {
         t.exec("UPDATE recycle_entries SET revision = revision + 1 WHERE id = 'review-lifecycle:d-" + r +
                ":recycle-entry'");
       }, "metadata_plan_conflict"},
      {"recycle entry restored", [](T& t, const std::string& r, json&) {
         t.exec("UPDATE recycle_entries SET restore_status = 'restored', can_restore = 0 WHERE id = "
                "'review-lifecycle:d-" + r + ":recycle-entry'");
       }, "metadata_plan_conflict"},
      {"log row of the action that differs", [](T& t, const std::string& r, json&) {
         // The row has the id, action and effect type that the finalization would write, but
         // different content. It must not be taken for the action's own earlier log row, nor be
         // overwritten.
         t.exec("INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
                "related_entities, warnings, errors, skipped, is_recoverable, actor_id, actor_label, refresh_keys, "
                "schema_version, created_at, updated_at, lifecycle_action_id, effect_type) VALUES "
                "('review-lifecycle:pd-" + r + ":operation-log', 'permanently_delete', 'user', 'review', 'success', "
                "'high', 't', 'Another summary', '[]', '[]', '[]', '[]', 0, 'user', 'u', '[]', 1, 't', 't', 'pd-" + r +
                "', 'review_permanent_delete_operation_log')");
       }, "review_permanent_delete_operation_log_identity_conflict"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new review, r0, r1 and so on, because the refused actions and spoiled rows
    // of earlier cases stay in the database.
    const std::string review = "r" + std::to_string(n++);
    const json action = ready(review);
    json input = finalize_input(action);
    c.change(*this, review, input);
    // Taken after the change, so that the snapshot contains the spoiled rows and shows only what
    // the refused call itself did.
    const std::string before = metadata_state();
    EXPECT_EQ(err("finalize_review_permanent_delete_metadata", {{"input", input}}), c.expected);
    EXPECT_EQ(metadata_state(), before);
  }
}

// A log row that is already there counts as this action's own when its meaning agrees, even if
// descriptive fields differ.
TEST_F(PermanentFinalize, AnExistingLogRowOfTheActionIsRecognisedWhateverItsTimesAndLabels) {
  const json action = ready("r1");
  // Source, risk level, actor, refresh keys and times all differ from what the finalization
  // writes. Target, summary, impact plan, confirmation and recycle entry agree, and these are
  // enough here.
  exec("INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
       "related_entities, impact_summary, confirmation, warnings, errors, skipped, is_recoverable, recycle_entry_id, "
       "actor_id, actor_label, refresh_keys, schema_version, created_at, updated_at, lifecycle_action_id, effect_type) "
       "VALUES ('review-lifecycle:pd-r1:operation-log', 'permanently_delete', 'system', 'review', 'success', 'low', "
       "'{\"entityId\":\"r1\",\"entityType\":\"review\",\"title\":\"[permanently deleted Review]\"}', "
       "'Review metadata permanently deleted; physical files preserved.', '[]', " +
       sql_quote(action["impactPlanJson"]) + ", " +
       sql_quote(R"({"confirmedAt":")" + std::string(kConfirmedAt) + R"(","impactDigest":")" +
                    action["impactDigest"].get<std::string>() + R"(","impactPlanVersion":1,"lifecycleActionId":"pd-r1"})") +
       ", '[]', '[]', '[]', 0, 'review-lifecycle:d-r1:recycle-entry', 'u', 'Someone', '[]', 1, 'earlier', 'earlier', "
       "'pd-r1', 'review_permanent_delete_operation_log')");
  const json reply = finalized(action);
  EXPECT_EQ(reply["operationLogId"], "review-lifecycle:pd-r1:operation-log");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id = 'pd-r1'"), 1);
  // The old time is still there, so the row was accepted as it stood and not rewritten.
  EXPECT_EQ(text("SELECT created_at FROM operation_logs WHERE lifecycle_action_id = 'pd-r1'"), "earlier");
}

// A replay reads the effects back each time, so the completed action alone does not earn a success
// reply.
TEST_F(PermanentFinalize, AReplayFailsWhenTheReviewGainedMetadataSinceCompletion) {
  const json first = ready("r1");
  finalized(first);
  // The guards let a title change through on a terminal row, but the replay notices that the row
  // is no longer as the finalization left it.
  exec("UPDATE file_refs SET title = 'renamed' WHERE id = 'fa-r1'");
  EXPECT_EQ(err("finalize_review_permanent_delete_metadata", {{"input", finalize_input(first)}}),
            "review_permanent_delete_file_ref_terminal_readback_conflict");

  // Starts over with another review, since the renamed file reference already makes every replay
  // for r1 fail.
  const json second = ready("r2");
  finalized(second);
  // Nobody planned this binding, and deleting it during a replay would go beyond what was
  // confirmed. The replay therefore reports it.
  add_binding("b9-r2", "r2", "primary", "");
  EXPECT_EQ(err("finalize_review_permanent_delete_metadata", {{"input", finalize_input(second)}}),
            "review_permanent_delete_unplanned_binding_conflict");
}

TEST_F(PermanentFinalize, ThePlanningCommitRecordsOnlyThePlannedCommitAndReplaysIt) {
  arrange("r1");
  const json action = prepared("pd-r1", "r1");
  const json input = planning_commit_input(action);
  // Copies the good input and changes one field, so each refusal can be traced to that field
  // alone.
  const auto with = [&](const char* key, const json& value) {
    json changed = input;
    changed[key] = value;
    return changed;
  };
  // The plan fixed the epoch and the revision "8" in advance, so any other commit is refused. The
  // expected revision 1 is wrong because a prepared action is still at 0.
  for (const json& refused :
       {with("committedPlanningEpoch", "another-epoch"), with("committedPlanningRevision", "9"),
        with("impactDigest", std::string(64, 'a')), with("expectedRevision", 1)}) {
    EXPECT_EQ(err("record_review_permanent_delete_planning_commit", {{"input", refused}}),
              "review_permanent_delete_planning_cas_conflict")
        << refused.dump();
  }
  // The id d-r1 does exist, but as a soft delete. This operation finds permanent deletes only, so
  // it answers as if there were no such action.
  EXPECT_EQ(err("record_review_permanent_delete_planning_commit", {{"input", with("lifecycleActionId", "d-r1")}}),
            "review_lifecycle_action_not_found");
  // An id that is too long is simply not found here, whereas the finalization calls the same
  // length invalid input.
  EXPECT_EQ(err("record_review_permanent_delete_planning_commit",
                {{"input", with("lifecycleActionId", std::string(241, 'a'))}}),
            "review_lifecycle_action_not_found");
  // The unchanged input succeeds after all those refusals, which shows that none of them moved the
  // action's revision or stage.
  const json recorded = ok("record_review_permanent_delete_planning_commit", {{"input", input}});
  EXPECT_EQ(recorded["currentStage"], "planning_committed");
  EXPECT_EQ(recorded["committedPlanningEpoch"], kEpoch);
  // A repeat answers the stored row whatever revision it expects; another commit is refused.
  EXPECT_EQ(ok("record_review_permanent_delete_planning_commit", {{"input", with("expectedRevision", 5)}}), recorded);
  // Revisions are compared as text and not as numbers, so "8 " with a trailing space is a
  // different commit from "8".
  EXPECT_EQ(err("record_review_permanent_delete_planning_commit", {{"input", with("committedPlanningRevision", "8 ")}}),
            "review_permanent_delete_planning_cas_conflict");
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
