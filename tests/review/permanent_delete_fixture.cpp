/*
 * Builds the rows, plans and command inputs for permanent delete tests. Rows go in by direct SQL,
 * an inventory read through a command supplies a plan's binding and file reference targets, and
 * the plan's sorted text and digest travel together in the prepare input. Each later input is cut
 * from the action that the previous stage returned, so the order is prepare, planning commit,
 * finalize. The soft delete must run first under the action "d-" plus the review id, because the
 * plan derives its recycle entry from that name.
 */
#include "permanent_delete_fixture.hpp"

#include "common/digest.hpp"
#include "common/json.hpp"

namespace tarvend::test::review_lifecycle {

namespace {

// An absent value becomes the bare keyword NULL, so the column is null instead of holding a quoted
// word.
std::string sql_text(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "NULL"; }

// Turns one inventory record into a plan target. The record's revision is an integer but the
// target carries it as decimal text, so 3 becomes "3".
json review_target(const json& record, const char* disposition, const char* reason) {
  return {{"targetId", record["id"]},
          {"expectedRevision", std::to_string(record["revision"].get<std::int64_t>())},
          {"ownerType", record["ownerType"]},
          {"ownerId", record["ownerId"]},
          {"manuscriptChannel", record["manuscriptChannel"]},
          {"disposition", disposition},
          {"reason", reason}};
}

}  // namespace

// A single quote inside the text is doubled, so it's becomes 'it''s' and the literal does not end
// early.
std::string sql_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

// Sorted keys make the text independent of the order in which the plan's fields were added; the
// order of array elements still counts.
std::string plan_text(const json& plan) { return tarvend::json::dump_sorted(plan); }

// Hashes exactly the text that prepare_input sends, so digest and text agree as long as both come
// from the same plan.
std::string plan_digest(const json& plan) { return tarvend::digest::sha256_hex(plan_text(plan)); }

// Both the path and its identity key are derived from the id: "f1" gives reviews/f1.md, so
// references with different ids never share a path.
void PermanentDeleteTest::add_file_ref(const std::string& id, const std::string& owner, const std::string& channel,
                                       const std::optional<std::string>& deleted_at,
                                       const std::string& owner_type) const {
  exec("INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, "
       "file_type, path, path_identity_key, title, created_at, updated_at, deleted_at) VALUES ('" + id + "', '" +
       owner_type + "', '" + owner + "', '" + channel + "', 'file', 'manuscript', 'managed', 'markdown', 'reviews/" +
       id + ".md', 'reviews/" + id + ".md', 't', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', " +
       sql_text(deleted_at) + ")");
}

// An empty current_file_ref is turned into nullopt and stored as NULL, not as an empty id.
void PermanentDeleteTest::add_binding(const std::string& id, const std::string& owner, const std::string& channel,
                                      const std::string& current_file_ref, const std::string& owner_type,
                                      const std::optional<std::string>& deleted_at) const {
  exec("INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, "
       "created_at, updated_at, deleted_at) VALUES ('" + id + "', '" + owner_type + "', '" + owner + "', '" + channel +
       "', " + sql_text(current_file_ref.empty() ? std::nullopt : std::optional(current_file_ref)) +
       ", '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', " +
       sql_text(deleted_at) + ")");
}

// The file references go in before the bindings that name them. Both bindings use the live "fa-"
// row, even the one on the other channel, so the deleted "fb-" row belongs to the review without
// any binding pointing at it.
void PermanentDeleteTest::add_review_metadata(const std::string& review) const {
  add_file_ref("fa-" + review, review);
  add_file_ref("fb-" + review, review, "dedicated_notes", "2025-02-01T00:00:00.000Z");
  add_binding("b1-" + review, review, "primary", "fa-" + review);
  add_binding("b2-" + review, review, "dedicated_notes", "fa-" + review);
}

// plan_from relies on the "d-" prefix used here to find the source action and its recycle entry.
std::string PermanentDeleteTest::soft_delete(const std::string& review) {
  const json done = soft_deleted("d-" + review, review);
  EXPECT_EQ(done["terminalResult"], "completed");
  return done["exactRecycleEntryId"];
}

json PermanentDeleteTest::inventory(const std::string& review) {
  return ok("read_review_permanent_delete_metadata_inventory", {{"reviewId", review}});
}

// Reads the inventory at the time of the call, so a plan made before a row changes keeps the older
// revisions.
json PermanentDeleteTest::plan_for(const std::string& action, const std::string& review) {
  return plan_from(action, review, inventory(review));
}

// Targets keep the order of the inventory. The link and change-log targets are fixed, so a plan
// has two targets more than the review has bindings and file references.
json PermanentDeleteTest::plan_from(const std::string& action, const std::string& review, const json& found) {
  // Starting from an explicit array makes a review without bindings yield [] and not null in the
  // plan text.
  json bindings = json::array();
  for (const auto& b : found["bindings"]) bindings.push_back(review_target(b, "DELETE", "Binding of the review"));
  json file_refs = json::array();
  for (const auto& f : found["fileRefs"]) {
    file_refs.push_back(review_target(f, "PERMANENTLY_TERMINALIZE", "File reference of the review"));
  }
  // For review "r1" this gives "d-r1" and the entry "review-lifecycle:d-r1:recycle-entry".
  const std::string source = "d-" + review;
  const std::string entry = "review-lifecycle:" + source + ":recycle-entry";
  // The recycle entry's revision is read from the database and stays a number, unlike the target
  // revisions, which are strings.
  return {{"impactPlanVersion", 1},
          {"lifecycleActionId", action},
          {"reviewId", review},
          {"projectId", "p1"},
          {"exactRecycleEntryId", entry},
          {"sourceDeleteActionId", source},
          {"expectedRecycleEntryRevision", count("SELECT revision FROM recycle_entries WHERE id = '" + entry + "'")},
          {"expectedPlanningEpoch", kEpoch},
          {"expectedPlanningRevision", "7"},
          {"expectedReviewUpdatedAt", kReviewTime},
          {"expectedReviewDeletedAt", kReviewTime},
          {"bindingTargets", bindings},
          {"fileRefTargets", file_refs},
          {"entityLinkTargets",
           json::array({{{"targetId", "link-1"}, {"expectedRevision", "1"}, {"disposition", "DELETE"},
                         {"reason", "Link from the review to its project"}}})},
          {"changeLogTargets",
           json::array({{{"targetId", "c1"}, {"expectedRevision", "3"}, {"disposition", "KEEP_AUDIT_ONLY"},
                         {"reason", "Change log kept for audit"}, {"ownerType", nullptr}}})},
          {"physicalFilesPreserved", true}};
}

// Copies the expectations out of the plan, so the input cannot disagree with the text it carries.
// The planned revision "8" is a literal that follows the "7" written by plan_from.
json PermanentDeleteTest::prepare_input(const json& plan) {
  const std::string action = plan["lifecycleActionId"];
  // Effect ids are built from the action id: "pd-1" gives "review-lifecycle:pd-1:operation-log".
  // The recycle effect also ends in the full entry id.
  const std::string base = "review-lifecycle:" + action;
  const std::string entry = plan["exactRecycleEntryId"];
  return {{"lifecycleActionId", action},
          {"reviewId", plan["reviewId"]},
          {"projectId", plan["projectId"]},
          {"expectedReviewUpdatedAt", plan["expectedReviewUpdatedAt"]},
          {"expectedReviewDeletedAt", plan["expectedReviewDeletedAt"]},
          {"expectedPlanningEpoch", plan["expectedPlanningEpoch"]},
          {"expectedPlanningRevision", plan["expectedPlanningRevision"]},
          {"plannedCommittedPlanningRevision", "8"},
          {"sourceDeleteActionId", plan["sourceDeleteActionId"]},
          {"exactRecycleEntryId", entry},
          {"expectedRecycleEntryRevision", plan["expectedRecycleEntryRevision"]},
          {"impactPlanVersion", 1},
          {"impactDigest", plan_digest(plan)},
          {"impactPlanJson", plan_text(plan)},
          {"confirmedAt", kConfirmedAt},
          {"planningEffectId", base + ":planning"},
          {"operationLogEffectId", base + ":operation-log"},
          {"bindingCleanupEffectId", base + ":binding-cleanup"},
          {"fileRefCleanupEffectId", base + ":file-ref-terminalize"},
          {"recycleTerminalEffectId", base + ":recycle-terminal:" + entry}};
}

// Takes the action returned by prepare and reports the planned revision as the committed one.
json PermanentDeleteTest::planning_commit_input(const json& action) {
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"impactDigest", action["impactDigest"]},
          {"committedPlanningEpoch", action["expectedPlanningEpoch"]},
          {"committedPlanningRevision", action["plannedCommittedPlanningRevision"]}};
}

// Takes the action returned by the planning commit, whose revision is newer than the one prepare
// returned. Tests can pass another terminal_at to provoke a refusal.
json PermanentDeleteTest::finalize_input(const json& action, const std::string& terminal_at) {
  return {{"lifecycleActionId", action["lifecycleActionId"]},
          {"expectedRevision", action["revision"]},
          {"impactDigest", action["impactDigest"]},
          {"terminalAt", terminal_at}};
}

json PermanentDeleteTest::prepared(const std::string& action, const std::string& review) {
  return ok("prepare_review_permanent_delete_action", {{"input", prepare_input(plan_for(action, review))}});
}

json PermanentDeleteTest::committed(const json& action) {
  return ok("record_review_permanent_delete_planning_commit", {{"input", planning_commit_input(action)}});
}

json PermanentDeleteTest::finalized(const json& action) {
  return ok("finalize_review_permanent_delete_metadata", {{"input", finalize_input(action)}});
}

// Dumps whole tables in a fixed order, so a change to another review's rows shows up as well.
std::string PermanentDeleteTest::metadata_state() const {
  return dump_table("manuscript_bindings") + dump_table("file_refs") + dump_table("recycle_entries") +
         dump_table("operation_logs") + dump_table("review_lifecycle_actions") +
         dump_table("review_lifecycle_action_targets");
}

}  // namespace tarvend::test::review_lifecycle
