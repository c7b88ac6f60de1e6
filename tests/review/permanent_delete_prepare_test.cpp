// Preparing a permanent delete: every refusal, each on its own soft-deleted review with
// one bad input, plan or database change, leaves the database as it was; a repeated
// request answers with the stored action; the two reads answer null when there is
// nothing to show.
#include <functional>

#include "permanent_delete_fixture.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

using Change = std::function<void(json&)>;

// The three hooks act at different moments, and the moment decides which check is reached. A
// change to the plan goes into the text and its digest, while a change to the input leaves the
// digest as it was made for the original plan.
struct Refusal {
  const char* name;
  Change plan;   // applied to the plan before the input is built from it
  Change input;  // applied to the input afterwards
  // applied to the database once the plan was made
  std::function<void(PermanentDeleteTest&, const std::string& review)> database;
  std::string expected;  // a text that ends with ": " is a prefix of the answer
};

// Stands for no change in the plan and input hooks, which are called without a test. The database
// hook is left empty instead and is checked before its call.
void none(json&) {}

class PermanentPrepare : public PermanentDeleteTest {
 public:
  // A soft-deleted review with two bindings over one live file reference and a
  // soft-deleted file reference.
  void arrange(const std::string& review) {
    // The review's bindings and file references must exist before the soft delete, so that the
    // plan made afterwards finds them.
    add_review_metadata(review);
    soft_delete(review);
  }
};

// The entry id is built from the id of the soft delete that made it. For review r4 it is
// review-lifecycle:d-r4:recycle-entry.
std::string entry_of(const std::string& review) { return "review-lifecycle:d-" + review + ":recycle-entry"; }

// All cases run in one database, and changes made by earlier rows stay there. That is why every
// row gets a review of its own and the state is compared per row.
TEST_F(PermanentPrepare, EachRefusalAnswersItsTextAndLeavesEverythingAsItWas) {
  const std::vector<Refusal> cases = {
      {"action id of 241 bytes", none, [](json& in) { in["lifecycleActionId"] = std::string(241, 'a'); }, {},
       "review_permanent_delete_input_invalid"},
      {"action id with a slash", none, [](json& in) { in["lifecycleActionId"] = "pd/1"; }, {},
       "review_permanent_delete_input_invalid"},
      {"action id with a blank", none, [](json& in) { in["lifecycleActionId"] = "pd 1"; }, {},
       "review_permanent_delete_input_invalid"},
      {"negative entry revision", none, [](json& in) { in["expectedRecycleEntryRevision"] = -1; }, {},
       "review_permanent_delete_input_invalid"},
      {"plan version 2", none, [](json& in) { in["impactPlanVersion"] = 2; }, {},
       "review_permanent_delete_input_invalid"},
      {"blank confirmation time", none, [](json& in) { in["confirmedAt"] = " \t"; }, {},
       "review_permanent_delete_input_invalid"},
      {"recycle effect of another entry", none,
       [](json& in) {
         // The action part is right and only the entry at the end is wrong, for example
         // review-lifecycle:pd-r6:recycle-terminal:other. It shows that the entry is compared too.
         in["recycleTerminalEffectId"] = "review-lifecycle:" + in["lifecycleActionId"].get<std::string>() +
                                         ":recycle-terminal:other";
       },
       {}, "review_permanent_delete_effect_identity_invalid"},
      {"log effect of another action", none, [](json& in) { in["operationLogEffectId"] = "review-lifecycle:x:operation-log"; },
       {}, "review_permanent_delete_effect_identity_invalid"},
      {"planned revision two ahead", none, [](json& in) { in["plannedCommittedPlanningRevision"] = "9"; }, {},
       "review_permanent_delete_planning_revision_invalid"},
      {"expected revision not decimal", none, [](json& in) { in["expectedPlanningRevision"] = "abc"; }, {},
       "review_permanent_delete_planning_revision_invalid"},
      {"largest 128-bit revision", none,
       [](json& in) { in["expectedPlanningRevision"] = "340282366920938463463374607431768211455"; }, {},
       "review_permanent_delete_planning_revision_invalid"},
      {"plan not JSON", none, [](json& in) { in["impactPlanJson"] = "{\"bindingTargets\":"; }, {},
       "impact_plan_json_invalid"},
      {"plan with a blank", none, [](json& in) { in["impactPlanJson"] = in["impactPlanJson"].get<std::string>() + " "; },
       {}, "impact_plan_digest_mismatch"},
      {"plan with an escaped slash", [](json& p) { p["changeLogTargets"][0]["reason"] = "kept a/b"; },
       [](json& in) {
         // The plan hook has put a/b into the reason, so find succeeds; without it replace would
         // throw. Both spellings mean the same in JSON, yet the plan is refused, because its text
         // must be the exact canonical bytes.
         std::string text = in["impactPlanJson"];
         text.replace(text.find("a/b"), 3, "a\\/b");
         in["impactPlanJson"] = text;
       },
       {}, "impact_plan_digest_mismatch"},
      {"plan with an escaped non-ASCII letter", [](json& p) { p["changeLogTargets"][0]["reason"] = "kept é"; },
       [](json& in) {
         // The letter takes more than one byte in UTF-8, so its size is asked for instead of being
         // written as 1. The canonical text holds the letter itself, and the escaped spelling no
         // longer matches the digest.
         std::string text = in["impactPlanJson"];
         text.replace(text.find("é"), std::string("é").size(), "\\u00e9");
         in["impactPlanJson"] = text;
       },
       {}, "impact_plan_digest_mismatch"},
      {"plan repeating a member", none,
       [](json& in) { in["impactPlanJson"] = "{\"projectId\":\"p1\"," + in["impactPlanJson"].get<std::string>().substr(1); },
       {}, "impact_plan_digest_mismatch"},
      {"upper-case digest", none,
       [](json& in) {
         std::string digest = in["impactDigest"];
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF. Digits stay as they are, so only the case of the letters differs, and
         // that is enough for a mismatch.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         in["impactDigest"] = digest;
       },
       {}, "impact_plan_digest_mismatch"},
      {"unknown plan member", [](json& p) { p["note"] = "x"; }, none, {}, "impact_plan_contract_invalid"},
      {"plan version as 1.0", [](json& p) { p["impactPlanVersion"] = 1.0; }, none, {}, "impact_plan_contract_invalid"},
      {"physical files not preserved", [](json& p) { p["physicalFilesPreserved"] = false; }, none, {},
       "impact_plan_identity_mismatch"},
      {"input of another project", none, [](json& in) { in["projectId"] = "p2"; }, {}, "impact_plan_identity_mismatch"},
      {"input of another deletion time", none, [](json& in) { in["expectedReviewDeletedAt"] = "2025-03-03"; }, {},
       "impact_plan_identity_mismatch"},
      {"binding on an empty channel", [](json& p) { p["bindingTargets"][0]["manuscriptChannel"] = ""; }, none, {},
       "impact_plan_target_disposition_invalid"},
      {"blank reason", [](json& p) { p["fileRefTargets"][1]["reason"] = "   "; }, none, {}, "impact_plan_target_invalid"},
      {"file reference to be deleted", [](json& p) { p["fileRefTargets"][0]["disposition"] = "DELETE"; }, none, {},
       "impact_plan_target_disposition_invalid"},
      {"entity link kept for audit", [](json& p) { p["entityLinkTargets"][0]["disposition"] = "KEEP_AUDIT_ONLY"; },
       none, {}, "impact_plan_target_disposition_invalid"},
      {"change log with an owner", [](json& p) { p["changeLogTargets"][0]["ownerId"] = "x"; }, none, {},
       "impact_plan_target_disposition_invalid"},
      {"recycle entry at another revision", [](json& p) { p["expectedRecycleEntryRevision"] = 4; }, none, {},
       "recycle_entry_conflict"},
      {"recycle entry restored", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         // A restored entry changes in both columns. The next row clears can_restore alone, which
         // shows that the flag is enough for a refusal.
         t.exec("UPDATE recycle_entries SET restore_status = 'restored', can_restore = 0 WHERE id = '" +
                entry_of(review) + "'");
       },
       "recycle_entry_conflict"},
      {"recycle entry not restorable", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         t.exec("UPDATE recycle_entries SET can_restore = 0 WHERE id = '" + entry_of(review) + "'");
       },
       "recycle_entry_conflict"},
      {"recycle entry deleted", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         // The value need not be a real time: the entry counts as deleted once the column is not
         // null.
         t.exec("UPDATE recycle_entries SET deleted_at = 't' WHERE id = '" + entry_of(review) + "'");
       },
       "recycle_entry_conflict"},
      {"recycle entry of another soft delete", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         // The entry keeps its id, so looking it up still succeeds. The conflict comes from the
         // recorded creator, which must be the soft delete named in the plan.
         t.exec("UPDATE recycle_entries SET created_by_lifecycle_action_id = 'other' WHERE id = '" + entry_of(review) +
                "'");
       },
       "recycle_entry_conflict"},
      {"recycle entry missing", [](json& p) { p["exactRecycleEntryId"] = "review-lifecycle:none:recycle-entry"; }, none,
       {}, "recycle_entry_conflict"},
      {"binding added since the plan", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         // The plan was made with two bindings. A third one that it doesn't list must stop the
         // delete, or it would be missing from what the user confirmed.
         t.add_binding("b3-" + review, review, "literature_outline", "fa-" + review);
       },
       "impact_plan_metadata_inventory_conflict"},
      {"binding revision moved on", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         // No revision is written here, because updating the row moves it. The plan still expects
         // "0", so it describes a binding that has since changed.
         t.exec("UPDATE manuscript_bindings SET updated_at = 'later' WHERE id = 'b1-" + review + "'");
       },
       "impact_plan_metadata_inventory_conflict"},
      {"binding revision written 00", [](json& p) { p["bindingTargets"][0]["expectedRevision"] = "00"; }, none, {},
       "impact_plan_metadata_inventory_conflict"},
      {"binding revision written +0", [](json& p) { p["bindingTargets"][0]["expectedRevision"] = "+0"; }, none, {},
       "impact_plan_metadata_inventory_conflict"},
      {"bindings in descending order",
       [](json& p) { std::swap(p["bindingTargets"][0], p["bindingTargets"][1]); }, none, {},
       "impact_plan_metadata_inventory_conflict"},
      {"file reference left out", [](json& p) { p["fileRefTargets"].erase(1); }, none, {},
       "impact_plan_metadata_inventory_conflict"},
      {"file reference already permanently deleted", none, none,
       [](PermanentDeleteTest& t, const std::string& review) {
         // The reference now belongs to the finished action 'other'. The answer says so, instead
         // of the inventory conflict that other changes to the listed rows get.
         t.exec("UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', "
                "permanent_delete_lifecycle_action_id = 'other', permanently_deleted_at = 't' WHERE id = 'fb-" +
                review + "'");
       },
       "already_terminal_by_other_action"},
      {"another pending action of the review", none, none,
       [](PermanentDeleteTest& t, const std::string& review) { t.add_permanent_delete_action("other-" + review, review); },
       "review_lifecycle_pending_conflict"},
      {"change-log targets out of order",
       [](json& p) {
         // Starts from a copy of a valid target, so the new one is refused for its place and not
         // for its contents.
         json second = p["changeLogTargets"][0];
         // The inventory covers bindings and file references only, so it can't catch this order.
         // The mismatch shows when the stored action is read back, and whatever was written by
         // then must be undone.
         second["targetId"] = "c0";
         p["changeLogTargets"].push_back(second);
       },
       none, {}, "permanent_action_readback_mismatch"},
      {"entity link listed twice",
       [](json& p) { p["entityLinkTargets"].push_back(p["entityLinkTargets"][0]); }, none, {},
       "permanent_action_target_insert_failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string review = "r" + std::to_string(n++);
    // The plan is made after the soft delete because it names the recycle entry and the deletion
    // time, which exist only from then on.
    arrange(review);
    json plan = plan_for("pd-" + review, review);
    c.plan(plan);
    // The plan's text and digest are fixed here. Later changes to the input are not carried over
    // into the digest.
    json input = prepare_input(plan);
    c.input(input);
    if (c.database) c.database(*this, review);  // after the plan was made
    // Taken after the row's own database change, so that the comparison at the end shows only what
    // prepare did.
    const std::string before = metadata_state();
    const json refused = err("prepare_review_permanent_delete_action", {{"input", input}});
    ASSERT_TRUE(refused.is_string()) << refused.dump();
    const std::string text = refused;
    // Such an answer goes on with details of the failure, which are not compared.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // Matters most for the entity link listed twice: its second insert fails when the first is
    // already written, so an unchanged state proves the rollback.
    EXPECT_EQ(metadata_state(), before);
  }
}

// The action id is what makes a request a repeat. The same id with the same input answers with the
// stored action, the same id with other input is an identity conflict, and a new id for the same
// review is a pending conflict.
TEST_F(PermanentPrepare, TheSameRequestTwiceMakesOneActionAndAnyOtherOneIsAConflict) {
  arrange("r1");
  const json input = prepare_input(plan_for("pd-1", "r1"));
  const json first = ok("prepare_review_permanent_delete_action", {{"input", input}});
  EXPECT_EQ(first["currentStage"], "prepared");
  EXPECT_EQ(first["revision"], 0);
  EXPECT_EQ(first["impactPlanJson"], input["impactPlanJson"]);
  // Equality with the first reply, revision included, shows that the repeat only reads and doesn't
  // update the stored action.
  EXPECT_EQ(ok("prepare_review_permanent_delete_action", {{"input", input}}), first);
  // The filter on the operation type is needed because the soft delete made by arrange is a
  // lifecycle action as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_actions WHERE operation_type = 'review_permanent_delete'"), 1);
  // Two bindings, two file references, one entity link, one change-log record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_action_targets WHERE lifecycle_action_id = 'pd-1'"), 6);
  // The query yields 1 only if both pairs of columns are equal. A null in either pair can't give
  // 1, so the check also proves that the columns are filled.
  EXPECT_EQ(text("SELECT recycle_effect_id = recycle_terminal_effect_id AND target_review_deleted_at = "
                 "expected_review_deleted_at FROM review_lifecycle_actions WHERE lifecycle_action_id = 'pd-1'"),
            "1");

  const std::string before = metadata_state();
  json other_time = input;
  // The confirmation time is not part of the plan, so text and digest stay the same. The conflict
  // shows that matching digests alone don't make two requests equal.
  other_time["confirmedAt"] = "2025-05-02T00:00:00+00:00";
  json plan = plan_for("pd-1", "r1");
  // The input is built again from the changed plan, so its digest fits its text and the refusal
  // can come only from the stored action.
  plan["changeLogTargets"][0]["reason"] = "Another reason";
  const json other_reason = prepare_input(plan);
  for (const json& changed : {other_time, other_reason}) {
    EXPECT_EQ(err("prepare_review_permanent_delete_action", {{"input", changed}}),
              "review_lifecycle_identity_conflict");
  }
  // The id pd-2 is new, so nothing stored can clash with it by id. It is refused because pd-1 is
  // still pending for the same review.
  EXPECT_EQ(err("prepare_review_permanent_delete_action", {{"input", prepare_input(plan_for("pd-2", "r1"))}}),
            "review_lifecycle_pending_conflict");
  EXPECT_EQ(metadata_state(), before);
}

TEST_F(PermanentPrepare, TheReadsAnswerTheActionWithItsTargetsOrNull) {
  arrange("r1");
  const json action = prepared("pd-1", "r1");
  const json read = ok("readback_review_permanent_delete_action", {{"lifecycleActionId", "pd-1"}});
  EXPECT_EQ(read["action"], action);
  ASSERT_EQ(read["targets"].size(), 6u);
  // Targets are listed by kind, with bindings first and b1 before b2. The revision is the text "0"
  // as in the plan, where the inventory gives the number 0.
  EXPECT_EQ(read["targets"][0], json({{"targetKind", "binding"}, {"targetId", "b1-r1"}, {"expectedRevision", "0"},
                                      {"ownerType", "review"}, {"ownerId", "r1"}, {"manuscriptChannel", "primary"},
                                      {"disposition", "DELETE"}, {"reason", "Binding of the review"}}));
  // Two bindings, two file references and one entity link take places 0 to 4, so the single
  // change-log target is at 5.
  EXPECT_EQ(read["targets"][5]["targetKind"], "change_log");
  // The owner is present as null and not left out. Reading an absent key of a const json object
  // would be undefined.
  EXPECT_EQ(read["targets"][5]["ownerType"], nullptr);
  // Looking up by review gives the same answer as by action id while the action is pending.
  EXPECT_EQ(ok("read_pending_review_permanent_delete_action", {{"reviewId", "r1"}}), read);

  // Nothing to show: an unknown id, a soft delete's id, a review whose only pending
  // action is a soft delete.
  EXPECT_EQ(ok("readback_review_permanent_delete_action", {{"lifecycleActionId", "nope"}}), nullptr);
  EXPECT_EQ(ok("readback_review_permanent_delete_action", {{"lifecycleActionId", "d-r1"}}), nullptr);
  // This soft delete is prepared and goes no further, so r2 has a pending action, but of the other
  // type.
  prepare(soft_delete_plan("s2", "r2"));
  EXPECT_EQ(ok("read_pending_review_permanent_delete_action", {{"reviewId", "r2"}}), nullptr);
  // A blank id is an error and not a null answer, so a caller can tell a bad request from a review
  // with nothing pending.
  EXPECT_EQ(err("read_pending_review_permanent_delete_action", {{"reviewId", "  "}}), "review_id_required");
  EXPECT_EQ(err("read_review_permanent_delete_metadata_inventory", {{"reviewId", " \n"}}), "review_id_required");
}

TEST_F(PermanentPrepare, TheInventoryListsEveryBindingAndFileReferenceOfTheReview) {
  // f2 is added before f1, yet f1 must come first in the answer, so the order is by id and not by
  // insertion.
  add_file_ref("f2", "r1");
  // Has a deletion time, and must still be listed: a permanent delete covers soft-deleted
  // references too.
  add_file_ref("f1", "r1", "dedicated_notes", "2025-02-01T00:00:00.000Z");
  // Belongs to another review and must not appear in the answer for r1.
  add_file_ref("f3", "r9");
  add_binding("b1", "r1", "primary", "f2");
  // Changes only the title, to show that any such update moves the revision from 0 to 1 and so
  // makes an older plan stale.
  exec("UPDATE file_refs SET title = 'moved' WHERE id = 'f2'");
  const json found = inventory("r1");
  EXPECT_EQ(found["reviewId"], "r1");
  ASSERT_EQ(found["bindings"].size(), 1u);
  // Compares the whole object, so an added or dropped member fails as well. Unset values are given
  // as null.
  EXPECT_EQ(found["bindings"][0],
            json({{"id", "b1"}, {"revision", 0}, {"ownerType", "review"}, {"ownerId", "r1"},
                  {"manuscriptChannel", "primary"}, {"deletedAt", nullptr}, {"permanentDeleteStatus", nullptr}}));
  ASSERT_EQ(found["fileRefs"].size(), 2u);
  EXPECT_EQ(found["fileRefs"][0]["id"], "f1");
  EXPECT_EQ(found["fileRefs"][0]["deletedAt"], "2025-02-01T00:00:00.000Z");
  EXPECT_EQ(found["fileRefs"][1]["id"], "f2");
  EXPECT_EQ(found["fileRefs"][1]["revision"], 1);  // the update moved it
  // An unknown review is no error: the reply has the usual shape with two empty lists.
  const json nothing = inventory("r-none");
  EXPECT_EQ(nothing, json({{"reviewId", "r-none"}, {"bindings", json::array()}, {"fileRefs", json::array()}}));
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
