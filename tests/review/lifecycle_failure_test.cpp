// Recording a failed step on its action: the outcomes the command accepts, what a
// retryable and a terminal failure leave behind, and the replay of a terminal one.
#include "lifecycle_fixture.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

// The revision and stage come from the action as passed in, so handing over an older copy gives a
// stale expectation. Pass null as terminal for a retryable failure; a terminal one needs a result.
json failure_input(const json& action, const std::string& code, bool retryable, const json& terminal) {
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"expectedStage", action["currentStage"]},
          {"errorCode", code},
          {"retryable", retryable},
          {"terminalResult", terminal}};
}

using Failure = LifecycleTest;

// Two shapes are accepted: a retryable failure without a terminal result, and a non-retryable one
// whose result is on the list. The refused rows break this one way at a time: both at once,
// neither, an empty code, a result outside the list, or a different letter case.
TEST_F(Failure, OnlyTheListedOutcomesAreAcceptedAndNothingElseTouchesTheAction) {
  struct Case {
    const char* code;
    bool retryable;
    json terminal;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"review_lifecycle_retryable_failure", true, nullptr, true},
      {"x", false, "planning_conflict", true},
      {"x", false, "identity_conflict", true},
      {"x", false, "source_state_conflict", true},
      {"x", false, "non_retryable_failure", true},
      {"x", false, "recycle_entry_conflict", true},
      {"x", false, "cancelled_before_mutation", true},
      {"x", false, "already_terminal_by_other_action", true},
      {"x", true, "planning_conflict", false},
      {"x", false, nullptr, false},
      {"", true, nullptr, false},
      {"x", false, "completed", false},
      {"x", false, "impact_plan_conflict", false},
      {"x", false, "Planning_conflict", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.terminal.dump());
    // Each case gets its own action and review, such as a0 on r-a0. Refused and retryable cases
    // leave their action pending, which would block the next prepare on a shared review.
    const std::string id = "a" + std::to_string(n++);
    const json action = prepare(soft_delete_plan(id, "r-" + id));
    const std::string before = dump_table("review_lifecycle_actions");
    if (!c.accepted) {
      EXPECT_EQ(err("record_review_lifecycle_action_failure", {{"input", failure_input(action, c.code, c.retryable, c.terminal)}}),
                error_object("review_lifecycle_input_invalid", "failure outcome is invalid"));
      // The dump covers the actions of earlier cases too, so a refusal may not alter any row of
      // the table.
      EXPECT_EQ(dump_table("review_lifecycle_actions"), before);
      continue;
    }
    const json failed = ok("record_review_lifecycle_action_failure",
                           {{"input", failure_input(action, c.code, c.retryable, c.terminal)}});
    // Recording a failure counts as a change and raises the revision from 0 to 1, but the stage
    // stays where the failed step left it.
    EXPECT_EQ(failed["revision"], 1);
    EXPECT_EQ(failed["currentStage"], "prepared");
    EXPECT_EQ(failed["lastErrorCode"], c.code);
    EXPECT_EQ(failed["lastErrorRetryable"], c.retryable);
    EXPECT_EQ(failed["terminalResult"], c.terminal);
    // terminalAt is set exactly when the failure is final.
    EXPECT_EQ(failed["terminalAt"].is_null(), c.retryable);
    // A terminal action no longer blocks its review; a retryable one still does.
    EXPECT_EQ(ok("read_pending_review_lifecycle_action", {{"reviewId", "r-" + id}}).is_null(), !c.retryable);
  }
}

// Planning leaves the action at revision 1 and the failure raises it to 2. Work has to go on from
// the action the failure returned, because the copy held before it is now stale.
TEST_F(Failure, ARetryableFailureKeepsTheStageUntilTheNextStepClearsIt) {
  json action = planning(prepare(soft_delete_plan("a1", "r1")));
  const json input = failure_input(action, "review_lifecycle_retryable_failure", true, nullptr);
  const json failed = ok("record_review_lifecycle_action_failure", {{"input", input}});
  EXPECT_EQ(failed["lastErrorCode"], "review_lifecycle_retryable_failure");
  EXPECT_EQ(failed["revision"], 2);
  // A retryable failure has no replay: the identical input still expects revision 1 and is
  // refused, so a caller who lost the reply has to read the action again.
  EXPECT_EQ(err("record_review_lifecycle_action_failure", {{"input", input}}),
            error_object("review_lifecycle_stage_conflict", "failure stage CAS expectation failed"));
  // The old revision no longer advances; the new one does and clears the failure.
  EXPECT_EQ(err("record_review_lifecycle_operation_log", {{"input", log_input(action)}}),
            error_object("review_lifecycle_stage_conflict", "effect stage CAS expectation failed"));
  const json logged = log(failed);
  // The next successful step wipes the error fields, so they describe only a failure that has not
  // been overcome yet.
  EXPECT_EQ(logged["lastErrorCode"], nullptr);
  EXPECT_EQ(logged["lastErrorRetryable"], false);
  EXPECT_EQ(logged["currentStage"], "operation_log_recorded");
}

// The action fails after its log row was written. It ends at that stage, keeps the row, and from
// then on accepts only a repeat of the same failure.
TEST_F(Failure, ATerminalFailureEndsTheActionAtItsStageAndOnlyItsExactRepeatReplays) {
  const json logged = log(planning(prepare(soft_delete_plan("a1", "r1"))));
  const json input = failure_input(logged, "review_lifecycle_source_state_conflict", false, "source_state_conflict");
  const json ended = ok("record_review_lifecycle_action_failure", {{"input", input}});
  EXPECT_EQ(ended["currentStage"], "operation_log_recorded");
  EXPECT_EQ(ended["terminalResult"], "source_state_conflict");
  EXPECT_EQ(ended["terminalAt"], ended["updatedAt"]);
  // A terminal failure does not undo earlier effects.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id = 'a1'"), 1);
  // The same failure again answers with the stored action, whatever it expects.
  json again = input;
  // The action is past revision 0, yet the call is answered: for a repeat, the code, the retryable
  // flag and the result are what must match.
  again["expectedRevision"] = 0;
  EXPECT_EQ(ok("record_review_lifecycle_action_failure", {{"input", again}}), ended);
  // Each variant departs from the recorded failure, by its code, by its result, or by being
  // retryable. None may overwrite the first outcome.
  for (const json& other : {failure_input(logged, "another_code", false, "source_state_conflict"),
                            failure_input(logged, "review_lifecycle_source_state_conflict", false, "planning_conflict"),
                            failure_input(logged, "review_lifecycle_source_state_conflict", true, nullptr)}) {
    EXPECT_EQ(err("record_review_lifecycle_action_failure", {{"input", other}}),
              error_object("review_lifecycle_terminal_conflict", "action is already terminal"));
  }
  // No step advances a terminal action; the review is free for a new one.
  EXPECT_EQ(err("record_review_lifecycle_recycle_create", {{"input", recycle_create_input(ended)}}),
            error_object("review_lifecycle_stage_conflict", "effect stage CAS expectation failed"));
  // Ending a1 empties the pending list, and that is what allows a2 to be prepared on the same
  // review.
  EXPECT_TRUE(ok("list_pending_review_lifecycle_actions", json::object()).empty());
  EXPECT_EQ(prepare(soft_delete_plan("a2", "r1"))["currentStage"], "prepared");

  // Uses another review because a2 is still pending on r1. A completed action is as final as a
  // failed one, so no failure can be recorded on it.
  const json completed = soft_deleted("a3", "r3");
  EXPECT_EQ(err("record_review_lifecycle_action_failure",
                {{"input", failure_input(completed, "x", false, "non_retryable_failure")}}),
            error_object("review_lifecycle_terminal_conflict", "action is already terminal"));
  // terminalResult is left out altogether, and the answer is still "not found" and not an invalid
  // input.
  EXPECT_EQ(err("record_review_lifecycle_action_failure",
                {{"input", {{"lifecycleActionId", "none"}, {"expectedRevision", 0}, {"expectedStage", "prepared"},
                            {"errorCode", "x"}, {"retryable", true}}}}),
            error_object("review_lifecycle_action_not_found", "action not found"));
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
