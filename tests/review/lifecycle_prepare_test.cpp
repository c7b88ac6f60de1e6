// Prepare, complete and the reads of soft-delete and restore actions, through the
// command table: the plan's rules, replays, the one-pending-action rule, the restore
// entry checks, and the exact record the page receives.
#include <cctype>

#include "common/fault_point.hpp"
#include "lifecycle_fixture.hpp"
#include "shell/commands.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

// Expected for a plan whose values contradict each other: its operation type, states, planning
// revisions or derived effect ids.
constexpr const char* kInvariants = "lifecycle operation invariants or deterministic effect identities are invalid";
// Expected when the action id is empty, too long or has a character that is not allowed, and when
// the review or project id is empty.
constexpr const char* kIdentities = "action, Review, and Project identities are required";

using Prepare = LifecycleTest;

// True when `text` is a UTC time stamp with no fraction or one of 3, 6 or 9 digits.
// (Checked by hand: g++ 12 warns inside <regex> under the sanitizers.)
bool is_stamped_utc(const std::string& text) {
  auto shaped = [&](const std::string& pattern) {
    // Equal lengths are required first, since the loop below indexes both strings with one
    // counter.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The cast is needed because isdigit is undefined for a negative char value.
      const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
      // A # in the pattern stands for a digit, and any other character must match itself:
      // "2025-03" fits "####-##", while "2025/03" fails at the fifth character.
      if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
  };
  for (const char* fraction : {"", ".###", ".######", ".#########"}) {
    if (shaped(std::string("####-##-##T##:##:##") + fraction + "+00:00")) return true;
  }
  return false;
}

// Compares the reply as text, because nlohmann::json sorts object keys and a parsed comparison
// would lose the order the command wrote. Revision is a number here, while the planning revisions
// are texts.
TEST_F(Prepare, TheRecordHasItsTwentySevenKeysInOrderAndTheStampedTimes) {
  const std::string reply = ok_text("prepare_review_lifecycle_action", {{"input", soft_delete_plan("a1", "r1")}});
  const json action = json::parse(reply);
  // The time is taken from the reply itself, so the text comparison alone would accept whatever
  // stood there; hence the separate shape check. Using it for both createdAt and updatedAt
  // requires the two to be equal on a new action.
  const std::string stamped = action["createdAt"];
  EXPECT_TRUE(is_stamped_utc(stamped)) << stamped;
  EXPECT_EQ(reply,
            R"({"lifecycleActionId":"a1","revision":0,"operationType":"review_soft_delete","reviewId":"r1",)"
            R"("projectId":"p1","expectedReviewSourceState":"active","expectedReviewUpdatedAt":"2025-03-01T08:00:00.000Z",)"
            R"("expectedReviewDeletedAt":null,"targetReviewUpdatedAt":"2025-03-02T09:00:00.000Z",)"
            R"("targetReviewDeletedAt":"2025-03-02T09:00:00.000Z","expectedPlanningEpoch":")" +
                std::string(kEpoch) +
                R"(","expectedPlanningRevision":"7","plannedCommittedPlanningRevision":"8",)"
                R"("committedPlanningEpoch":null,"committedPlanningRevision":null,)"
                R"("planningEffectId":"review-lifecycle:a1:planning","sourceDeleteActionId":null,)"
                R"("exactRecycleEntryId":"review-lifecycle:a1:recycle-entry",)"
                R"("operationLogEffectId":"review-lifecycle:a1:operation-log",)"
                R"("recycleEffectId":"review-lifecycle:a1:recycle-create","currentStage":"prepared",)"
                R"("terminalResult":null,"lastErrorCode":null,"lastErrorRetryable":false,"createdAt":")" +
                stamped + R"(","updatedAt":")" + stamped + R"(","terminalAt":null})");
}

// Needs no database, so it is a plain TEST. The fraction takes the shortest of three, six or nine
// digits that loses nothing: 120000000 ns gives .120, not .12, and 1000 ns needs six digits,
// .000001. Zero nanoseconds give no fraction at all.
TEST(StampedTime, FractionsUseThreeSixOrNineDigitsAndThePlusZeroOffset) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // 1740816902 is 20148 whole days and 29702 seconds, and 29702 seconds are 8 hours, 15 minutes
  // and 2 seconds.
  for (const Case& c : {Case{0, 0, "1970-01-01T00:00:00+00:00"}, Case{1740816902, 120000000, "2025-03-01T08:15:02.120+00:00"},
                        Case{1740816902, 123456000, "2025-03-01T08:15:02.123456+00:00"},
                        Case{1740816902, 123456789, "2025-03-01T08:15:02.123456789+00:00"},
                        Case{1740816902, 1000, "2025-03-01T08:15:02.000001+00:00"}}) {
    EXPECT_EQ(review::rfc3339_offset_text(c.seconds, c.nanos), c.text);
  }
}

// Table-driven: each case changes one aspect of a plan that is otherwise valid, so the expected
// message can be traced to that change.
TEST_F(Prepare, APlanBreakingItsRulesIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    // Edits a freshly built plan in place; the choice between a restore and a soft delete is made
    // by the flag below.
    std::function<void(json&)> change;
    bool restore;
    const char* message;  // null: accepted
  };
  // 240 bytes is the longest action id accepted; the next case adds one more byte. The case
  // lambdas hold this string by reference, so it has to live as long as the table.
  const std::string long_id(240, 'x');
  // Gives the plan another action id and rebuilds the effect ids derived from it. Changing the id
  // alone would leave them naming the old action, and the 240-byte id could not be accepted.
  const auto rebase = [](json& plan, const std::string& id) {
    const std::string base = "review-lifecycle:" + id;
    plan["lifecycleActionId"] = id;
    plan["planningEffectId"] = base + ":planning";
    plan["operationLogEffectId"] = base + ":operation-log";
    // A soft delete makes its own recycle entry, so both recycle ids follow from its action id. A
    // restore names the entry of its source, which does not change with the restore's own id.
    if (plan["operationType"] == "review_soft_delete") {
      plan["exactRecycleEntryId"] = base + ":recycle-entry";
      plan["recycleEffectId"] = base + ":recycle-create";
    }
  };
  // The planned revision must be the expected one plus one, compared as numbers: "+8" follows "7"
  // just as "8" does, while "9" skips one and "0x8" is not read as a decimal. A permanent delete
  // is an unknown type to this command, although the table can hold such actions.
  const std::vector<Case> cases = {
      {"240-byte id", [&](json& p) { rebase(p, long_id); }, false, nullptr},
      {"241-byte id", [&](json& p) { rebase(p, long_id + "y"); }, false, kIdentities},
      {"empty id", [&](json& p) { rebase(p, ""); }, false, kIdentities},
      {"dot in id", [&](json& p) { rebase(p, "a.b"); }, false, kIdentities},
      {"slash in id", [&](json& p) { rebase(p, "a/b"); }, false, kIdentities},
      {"space in id", [&](json& p) { rebase(p, "a b"); }, false, kIdentities},
      {"empty review", [](json& p) { p["reviewId"] = ""; }, false, kIdentities},
      {"empty project", [](json& p) { p["projectId"] = ""; }, false, kIdentities},
      {"unknown type", [](json& p) { p["operationType"] = "review_permanent_delete"; }, false, kInvariants},
      {"8 after 7", [](json&) {}, false, nullptr},
      {"+8 after 7", [](json& p) { p["plannedCommittedPlanningRevision"] = "+8"; }, false, nullptr},
      {"9 after 7", [](json& p) { p["plannedCommittedPlanningRevision"] = "9"; }, false, kInvariants},
      {"empty revision", [](json& p) { p["expectedPlanningRevision"] = ""; }, false, kInvariants},
      {"negative revision", [](json& p) { p["expectedPlanningRevision"] = "-1"; }, false, kInvariants},
      {"hexadecimal revision", [](json& p) { p["plannedCommittedPlanningRevision"] = "0x8"; }, false, kInvariants},
      {"2^128-2 then 2^128-1",
       [](json& p) {
         // The largest step that still fits in an unsigned 128-bit number: a text ending in 454 is
         // followed by one ending in 455, which is 2^128-1.
         p["expectedPlanningRevision"] = "340282366920938463463374607431768211454";
         p["plannedCommittedPlanningRevision"] = "340282366920938463463374607431768211455";
       },
       false, nullptr},
      {"2^128-1 then overflow",
       [](json& p) {
         // Starting from 2^128-1 there is no next value in 128 bits. The plan is refused as
         // invalid rather than wrapping round to zero.
         p["expectedPlanningRevision"] = "340282366920938463463374607431768211455";
         p["plannedCommittedPlanningRevision"] = "340282366920938463463374607431768211456";
       },
       false, kInvariants},
      {"soft delete from deleted", [](json& p) { p["expectedReviewSourceState"] = "deleted"; }, false, kInvariants},
      {"soft delete without target deletion", [](json& p) { p["targetReviewDeletedAt"] = nullptr; }, false, kInvariants},
      {"soft delete with a source", [](json& p) { p["sourceDeleteActionId"] = "s"; }, false, kInvariants},
      {"soft delete naming another entry", [](json& p) { p["exactRecycleEntryId"] = "entry-9"; }, false, kInvariants},
      {"planning identity of another action",
       [](json& p) { p["planningEffectId"] = "review-lifecycle:zz:planning"; }, false, kInvariants},
      {"restore with an empty source", [](json& p) { p["sourceDeleteActionId"] = ""; }, true, kInvariants},
      {"restore keeping the deletion", [](json& p) { p["targetReviewDeletedAt"] = "t"; }, true, kInvariants},
      {"restore whose effect names another entry",
       [](json& p) { p["recycleEffectId"] = "review-lifecycle:b1:recycle-terminal:other"; }, true, kInvariants},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new plan for each case, so that one change cannot leak into the next. No recycle
    // entry exists in this test, so the restore cases also show that the plan's own rules are
    // checked before the entry is looked up.
    json plan = c.restore ? restore_plan("b1", "r1", "a1") : soft_delete_plan("a1", "r1");
    c.change(plan);
    if (c.message == nullptr) {
      const json action = prepare(plan);
      EXPECT_EQ(action["currentStage"], "prepared");
      // Removes the accepted action. Otherwise a1 would stay bound to this plan and keep r1
      // pending, and the row counts of the refused cases would not be zero.
      exec("DELETE FROM review_lifecycle_actions");
    } else {
      EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", plan}}),
                error_object("review_lifecycle_input_invalid", c.message));
      // A refused plan leaves no row behind, not even a failed one.
      EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_actions"), 0);
    }
  }
}

// Preparing again with equal values returns the stored record with its original times, before and
// after completion. It does not start a second action.
TEST_F(Prepare, TheSamePlanReplaysAtAnyStageAndAnyChangedValueIsAnIdentityConflict) {
  const json plan = soft_delete_plan("a1", "r1");
  const json first = prepare(plan);
  EXPECT_EQ(prepare(plan), first);
  const json done = drive(first);
  EXPECT_EQ(done["terminalResult"], "completed");
  EXPECT_EQ(prepare(plan), done);
  // Four sample values from the plan, changed one at a time after the action has completed: a
  // finished action keeps its identity, so its id cannot be reused for another plan.
  for (const char* key : {"targetReviewUpdatedAt", "projectId", "expectedPlanningEpoch", "expectedReviewUpdatedAt"}) {
    json changed = plan;
    changed[key] = "other";
    EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", changed}}),
              error_object("review_lifecycle_identity_conflict", "lifecycleActionId is already bound to different identity"))
        << key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_actions"), 1);
}

TEST_F(Prepare, AReviewHasOnePendingActionOfAnyType) {
  // a1 stays pending through the whole test and still counts in the list further down.
  prepare(soft_delete_plan("a1", "r1"));
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", soft_delete_plan("a2", "r1")}}),
            error_object("review_lifecycle_pending_conflict", "Review already has pending action a1"));
  // Another review is free.
  prepare(soft_delete_plan("a3", "r2"));
  // A pending permanent delete blocks too, although the page never sees it as pending.
  exec("DELETE FROM review_lifecycle_actions WHERE review_id = 'r2'");
  // The action a3 was deleted just before, so the conflict on r2 below can come from the permanent
  // delete alone.
  add_permanent_delete_action("pd", "r2");
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", soft_delete_plan("a4", "r2")}}),
            error_object("review_lifecycle_pending_conflict", "Review already has pending action pd"));
  // Reading by review answers null for the permanent delete that has just blocked a4. A null here
  // therefore does not promise that a prepare will succeed.
  EXPECT_EQ(ok("read_pending_review_lifecycle_action", {{"reviewId", "r2"}}), nullptr);
  const json pending = ok("list_pending_review_lifecycle_actions", json::object());
  // The two are a1 and pd, since a3 was deleted: the list does include the permanent delete.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(ok("readback_review_lifecycle_action", {{"lifecycleActionId", "pd"}})["operationType"],
            "review_permanent_delete");
}

TEST_F(Prepare, ARestoreNamesARestorableEntryThatItsSourceCreated) {
  // No entry yet: the soft delete has not reached its recycle step.
  const json deleting = prepare(soft_delete_plan("a1", "r1"));
  // r1 has the pending action a1, yet the answer is about the entry: for a restore the entry is
  // checked before the one-pending-action rule.
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", restore_plan("b1", "r1", "a1")}}),
            error_object("recycle_entry_conflict", "exact recycle entry does not exist"));
  // Runs a1 to completion, which creates the recycle entry that the plans below name.
  drive(deleting);

  // The entry of another review, or of another source, does not match.
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", restore_plan("b1", "r9", "a1")}}),
            error_object("recycle_entry_conflict", "exact recycle entry does not match source delete action"));
  // The plan still names a1's entry, and only the source differs, so the mismatch is between the
  // entry's creator and the claimed source.
  json other_source = restore_plan("b1", "r1", "a1");
  other_source["sourceDeleteActionId"] = "zz";
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", other_source}}),
            error_object("recycle_entry_conflict", "exact recycle entry does not match source delete action"));

  // An entry no lifecycle action created.
  exec("INSERT INTO recycle_entries (id, entity_type, entity_id, title, module, entity_deleted_at, deleted_by, "
       "can_restore, restore_status, created_at, updated_at) VALUES ('legacy', 'review', 'r5', 'Old', 'review', 't', "
       "'user', 1, 'not_started', 't', 't')");
  // The entry id and the effect id change together, because the effect id must end in the entry it
  // names. With just one changed, the plan would be refused as invalid before reaching the legacy
  // check. The row inserted above leaves its creating action unset.
  json legacy = restore_plan("b2", "r5", "a0");
  legacy["exactRecycleEntryId"] = "legacy";
  legacy["recycleEffectId"] = "review-lifecycle:b2:recycle-terminal:legacy";
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", legacy}}),
            error_object("recycle_entry_legacy_unbound", "legacy Review recycle entry is not bound to a lifecycle action"));

  // Once restored, the entry is no longer restorable, even for the same restore plan.
  const json plan = restore_plan("b1", "r1", "a1");
  // While the restore is pending its entry can still be restored, so the same plan replays as
  // usual.
  const json restoring = prepare(plan);
  EXPECT_EQ(prepare(plan), restoring);
  const json restored = drive(restoring);
  EXPECT_EQ(restored["terminalResult"], "completed");
  // Unlike a completed soft delete, a completed restore does not replay through prepare. The entry
  // check comes first and finds an entry that has already been restored.
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", plan}}),
            error_object("recycle_entry_conflict", "exact recycle entry does not match source delete action"));
}

TEST_F(Prepare, CompleteNeedsTheRecycleStageAtTheReadRevisionAndThenReplays) {
  json action = prepare(soft_delete_plan("a1", "r1"));
  // Stops at the log stage, one step short of what completion needs.
  action = log(planning(action));
  const std::string before = dump_table("review_lifecycle_actions");
  EXPECT_EQ(err("complete_review_lifecycle_action", {{"input", complete_input(action)}}),
            error_object("review_lifecycle_stage_conflict", "complete stage CAS expectation failed"));
  action = recycle_create(action);
  json stale = complete_input(action);
  // The recycle step has moved the action to revision 3, so 2 is the revision a caller would hold
  // from before it. The stage is right here, and the revision alone causes the refusal.
  stale["expectedRevision"] = 2;
  EXPECT_EQ(err("complete_review_lifecycle_action", {{"input", stale}}),
            error_object("review_lifecycle_stage_conflict", "complete stage CAS expectation failed"));
  EXPECT_NE(dump_table("review_lifecycle_actions"), before);  // the recycle step moved it
  const json done = complete(action);
  EXPECT_EQ(done["currentStage"], "completed");
  EXPECT_EQ(done["terminalResult"], "completed");
  // Prepare starts at 0, and planning, log, recycle and completion add one each.
  EXPECT_EQ(done["revision"], 4);
  // Completion writes one time to both fields.
  EXPECT_EQ(done["terminalAt"], done["updatedAt"]);
  // Whatever it expects, a repeated completion answers with the completed action.
  EXPECT_EQ(ok("complete_review_lifecycle_action",
               {{"input", {{"lifecycleActionId", "a1"}, {"expectedRevision", 0}, {"expectedStage", "prepared"}}}}),
            done);
  // Replaying applies to actions that exist; an unknown id is an error here, whereas the readback
  // answers null for one.
  EXPECT_EQ(err("complete_review_lifecycle_action",
                {{"input", {{"lifecycleActionId", "nope"}, {"expectedRevision", 0}, {"expectedStage", "prepared"}}}}),
            error_object("review_lifecycle_action_not_found", "action not found"));
}

TEST_F(Prepare, TheReadsFindNothingAsNullAndListNewestFirst) {
  EXPECT_EQ(ok("readback_review_lifecycle_action", {{"lifecycleActionId", "none"}}), nullptr);
  EXPECT_EQ(ok("read_pending_review_lifecycle_action", {{"reviewId", ""}}), nullptr);
  EXPECT_EQ(ok("list_pending_review_lifecycle_actions", {{"ignored", 1}}), json::array());
  // Each action gets its own review, since a review can have one pending action. They are made in
  // the order c, b, a, d, which differs from the order expected below.
  for (const char* id : {"c", "b", "a", "d"}) prepare(soft_delete_plan(id, std::string("r-") + id));
  exec("UPDATE review_lifecycle_actions SET updated_at = 'u1', created_at = 'c1' WHERE lifecycle_action_id IN ('a','b')");
  exec("UPDATE review_lifecycle_actions SET updated_at = 'u1', created_at = 'c2' WHERE lifecycle_action_id = 'c'");
  exec("UPDATE review_lifecycle_actions SET updated_at = 'u0' WHERE lifecycle_action_id = 'd'");
  // The latest update comes first, then the latest creation: c, a and b share u1, and c leads with
  // c2 over c1. a and b tie on both times, and a comes first although b was prepared earlier. d is
  // last with u0.
  std::vector<std::string> order;
  for (const auto& a : ok("list_pending_review_lifecycle_actions", json::object())) order.push_back(a["lifecycleActionId"]);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(ok("read_pending_review_lifecycle_action", {{"reviewId", "r-a"}})["lifecycleActionId"], "a");
  // The flag reads as a boolean from the stored 0 or 1.
  exec("UPDATE review_lifecycle_actions SET last_error_retryable = 1 WHERE lifecycle_action_id = 'a'");
  // nlohmann::json does not treat the number 1 as equal to true, so a flag passed on as stored
  // would fail here.
  EXPECT_EQ(ok("readback_review_lifecycle_action", {{"lifecycleActionId", "a"}})["lastErrorRetryable"], true);
}

TEST_F(Prepare, InputsAreReadAsObjectsOrArraysAndBadShapesAreTheRegistrysRefusal) {
  json plan = soft_delete_plan("a1", "r1");
  json as_array = json::array();
  // The array form has no names, so position decides the meaning: these 17 keys must stay in the
  // order in which the command reads its fields. Swapping two of them would put a value into the
  // wrong field.
  for (const char* key : {"lifecycleActionId", "operationType", "reviewId", "projectId", "expectedReviewSourceState",
                          "expectedReviewUpdatedAt", "expectedReviewDeletedAt", "targetReviewUpdatedAt",
                          "targetReviewDeletedAt", "expectedPlanningEpoch", "expectedPlanningRevision",
                          "plannedCommittedPlanningRevision", "planningEffectId", "sourceDeleteActionId",
                          "exactRecycleEntryId", "operationLogEffectId", "recycleEffectId"}) {
    // Null values are pushed as well; leaving them out would shift the fields behind them.
    as_array.push_back(plan[key]);
  }
  EXPECT_EQ(prepare(as_array)["lifecycleActionId"], "a1");
  // Uses r2 because r1 already has a1 pending. Both erased fields are null in a soft-delete plan,
  // and leaving them out is accepted as the same thing.
  json missing_optional = soft_delete_plan("a2", "r2");
  missing_optional.erase("expectedReviewDeletedAt");
  missing_optional.erase("sourceDeleteActionId");
  EXPECT_EQ(prepare(missing_optional)["lifecycleActionId"], "a2");

  // These refusals come while the arguments are being read, before the lifecycle rules, so they
  // are plain texts instead of error objects.
  const std::string prefix = "invalid args `input` for command `prepare_review_lifecycle_action`: ";
  json missing = plan;
  // Unlike the two fields above, the review id has no default, and leaving it out is refused even
  // though a1 already exists.
  missing.erase("reviewId");
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", missing}}), prefix + "missing field `reviewId`");
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", json::array({"a"})}}),
            prefix + "invalid length 1, expected struct PrepareActionInput with 17 elements");
  EXPECT_EQ(err("prepare_review_lifecycle_action", {{"input", "text"}}),
            prefix + "invalid type: string \"text\", expected struct PrepareActionInput");
  // A number given as text is not converted. The message also names the field inside the input
  // that failed.
  EXPECT_EQ(err("complete_review_lifecycle_action",
                {{"input", {{"lifecycleActionId", "a1"}, {"expectedRevision", "0"}, {"expectedStage", "x"}}}}),
            "invalid args `input` for command `complete_review_lifecycle_action`: expectedRevision: invalid type: string \"0\", "
            "expected i64");
  // Sent as raw text because a json object keeps one value per key and could not carry the
  // repeated field to the command.
  auto repeated = app_.invoke_text(shell::command_table(), "prepare_review_lifecycle_action",
                                   R"({"input":{"reviewId":"r1","reviewId":"r2"}})");
  // Fatal, because error() may be read only once the reply is known to be a refusal.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), prefix + "duplicate field `reviewId`");
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
