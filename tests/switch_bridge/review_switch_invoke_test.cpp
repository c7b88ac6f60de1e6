// A stage review switched through tarvend-invoke: its structured state is replaced
// through the review subsystem inside the switch's transaction, the success entry
// carries the review's post evidence, and another review type waits for the first.
#include "switch_fixture.hpp"

using nlohmann::json;
using namespace tarvend::test::bridge;

namespace {

// The seven keys are the section names handed to the review subsystem when the state is
// provisioned. The column list is empty because no summary columns are filled for a review, unlike
// the experiment and run owners of the fixture.
const SwitchOwner& stage_review_owner() {
  static const SwitchOwner owner{
      "review",
      "rv1",
      "b-rv1",
      "fr-rv1-old",
      "fr-rv1-default",
      "fr-rv1-target",
      {"stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"},
      {},
      "review_structured_states"};
  return owner;
}

// The review's state as the review subsystem reports it.
json provisioned_review(const SwitchHome& h) {
  // Gives each section its own text, such as "stage_summary before", so that a section left
  // unchanged or put in the wrong place shows in the later comparison.
  json sections = json::array();
  for (const auto& key : stage_review_owner().keys) sections.push_back({{"key", key}, {"content", key + " before"}});
  InvokeRun run;
  // A request returns a number, not a reply; the reply can be fetched by that number once run()
  // has carried out the queue. This run is finished before the caller queues anything, because the
  // begin input needs the revision and evidence it returns.
  const int provisioned =
      run.request("provision_review_structured_state",
                  {{"input", {{"reviewId", "rv1"}, {"reviewType", "stage"}, {"outlineSections", sections}}}});
  run.run(h.home());
  return json::parse(run.ok(provisioned));
}

// Adds to the common input what a review needs: its subtype, and the revision, descriptor and
// lifecycle evidence copied from the given state. The state must be the current one, as a begin
// with another revision is refused.
json review_begin_input(const SwitchHome& h, const json& state, const std::string& op) {
  auto input = h.begin_input(stage_review_owner(), op);
  input["ownerSubtype"] = "stage";
  input["expectedStructuredRevision"] = state["structuredRevision"];
  input["expectedDescriptorIdentity"] = state["descriptorIdentity"];
  input["expectedLifecycleEvidence"] = state["lifecycleEvidence"];
  input["replacements"][2]["value"] = "";  // the empty text is stored as no value
  return input;
}

}  // namespace

TEST(ReviewSwitchThroughInvoke, AStageReviewIsSwitchedWithItsPostEvidenceAndHoldsItsSlotAgainstAnotherType) {
  SwitchHome h;
  const auto& o = stage_review_owner();
  // SwitchHome prepares manuscripts for the experiment and the run by itself, so the review's
  // files and binding are added here, before begin_input reads the files' revisions.
  h.add_manuscripts(o);
  const auto before = provisioned_review(h);
  const auto input = review_begin_input(h, before, "op-rv");
  // Differs from the stage input in subtype and descriptor but names the same review and the same
  // current revision, so that the refusal comes from the pending stage switch and not from stale
  // evidence.
  auto periodic = h.begin_input(o, "op-rv-periodic");
  periodic["ownerSubtype"] = "periodic";
  periodic["expectedStructuredRevision"] = before["structuredRevision"];
  periodic["expectedDescriptorIdentity"] = "review/primary/periodic/v1";
  periodic["expectedLifecycleEvidence"] = before["lifecycleEvidence"];
  // One above the real revision is enough to make the evidence wrong while the rest of the input
  // stays valid.
  auto stale = review_begin_input(h, before, "op-rv-stale");
  stale["expectedStructuredRevision"] = before["structuredRevision"].get<std::int64_t>() + 1;

  InvokeRun run;
  // The queue order carries the test. The stale begin goes first, while the state is untouched;
  // the other type and the listing must come after the accepted begin and before the resolve,
  // while op-rv is still pending; and the final read comes last to see the result.
  const int refused_stale = run.bridge(begin_request(stale));
  const int begin = run.bridge(begin_request(input));
  const int other_type = run.bridge(begin_request(periodic));
  const int listed = run.bridge({{"action", "listRecoveries"},
                                 {"ownerType", "review"},
                                 {"ownerId", "rv1"},
                                 {"manuscriptChannel", "primary"},
                                 {"ownerSubtype", "stage"}});
  const int resolve = run.bridge(resolve_request("op-rv", h.activation(o)));
  const int read = run.request("read_review_structured_states", {{"reviewIds", json::array({"rv1"})}});
  run.run(h.home());

  EXPECT_EQ(run.err(refused_stale), "FORMAL_SWITCH_REVIEW_STRUCTURED_EVIDENCE_CONFLICT");
  EXPECT_EQ(json::parse(run.ok(begin))["status"], "activationRequired");
  EXPECT_EQ(run.err(other_type), "FORMAL_SWITCH_REVIEW_CROSS_SUBTYPE_RECOVERY_PENDING");
  EXPECT_EQ(json::parse(run.ok(listed))["items"][0]["phaseRevision"], 5);
  EXPECT_EQ(json::parse(run.ok(resolve))["status"], "resolved");

  const auto after = json::parse(run.ok(read))[0];
  // Exactly one step up, although three begins were sent: the two refused ones leave the revision
  // alone.
  EXPECT_EQ(after["structuredRevision"], before["structuredRevision"].get<std::int64_t>() + 1);
  EXPECT_EQ(after["updatedAt"], "2026-01-02T03:04:05.678Z");
  json sections = json::array();
  // Two of the seven sections end up empty: index 2, which was given "", and the last, index 6,
  // whose replacement carries no value. The others read like "stage_summary after".
  for (std::size_t i = 0; i < o.keys.size(); ++i) {
    const std::string content = i == 2 || i + 1 == o.keys.size() ? "" : o.keys[i] + " after";
    sections.push_back({{"key", o.keys[i]}, {"content", content}});
  }
  EXPECT_EQ(after["outlineSections"], sections);
  EXPECT_EQ(h.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b-rv1'"), o.target_ref);

  // The query has no filter because the switch is expected to leave a single log entry. Evidence
  // and revision are compared with the state read after the switch, not with the values sent in
  // begin.
  const auto confirmation = json::parse(h.text("SELECT confirmation FROM operation_logs"));
  const json evidence = {{"contractVersion", "ReviewFormalSwitchExactPostEvidenceV1"},
                         {"descriptorIdentity", "review/primary/stage/v1"},
                         {"lifecycleEvidence", after["lifecycleEvidence"]},
                         {"lifecycleStatus", "active"},
                         {"ownerSubtype", "stage"},
                         {"reviewId", "rv1"},
                         {"structuredRevision", after["structuredRevision"]},
                         {"updatedAt", "2026-01-02T03:04:05.678Z"}};
  EXPECT_EQ(confirmation["exactPostEvidence"]["ownerSpecificPostEvidence"], evidence);
}

TEST(ReviewSwitchThroughInvoke, AReviewSwitchFailedInItsDatabaseStepChangesNothingAndTheNextContinueFinishesIt) {
  SwitchHome h;
  const auto& o = stage_review_owner();
  h.add_manuscripts(o);
  const auto before = provisioned_review(h);
  const auto input = review_begin_input(h, before, "op-rv-fail");
  InvokeRun failed;
  const int begin = failed.bridge(begin_request(input));
  // Queued behind the failing begin in the same run, so it shows what the process itself reads
  // after the failure. The run still exits with 0, as the failure is reported in the begin's
  // reply.
  const int unchanged = failed.request("read_review_structured_states", {{"reviewIds", json::array({"rv1"})}});
  EXPECT_EQ(failed.run_armed(h.home(), "store.commit=fail"), 0);
  EXPECT_TRUE(failed.err(begin).starts_with("FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:")) << failed.err(begin);
  // Compares the whole state, so revision, time, evidence and sections must all be as before. The
  // binding and the empty log are checked from outside the process.
  EXPECT_EQ(json::parse(failed.ok(unchanged))[0], before);
  EXPECT_EQ(h.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b-rv1'"), o.old_ref);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM operation_logs"), 0);

  InvokeRun next;
  // A fresh run is given the operation id and no input, so what the switch needs must have
  // outlived the failed transaction. The revision then rises by one, not two, since the failed
  // attempt left no step behind.
  const int continued = next.bridge(continue_request("op-rv-fail"));
  const int read = next.request("read_review_structured_states", {{"reviewIds", json::array({"rv1"})}});
  next.run(h.home());
  EXPECT_EQ(json::parse(next.ok(continued))["status"], "activationRequired");
  EXPECT_EQ(json::parse(next.ok(read))[0]["structuredRevision"], before["structuredRevision"].get<std::int64_t>() + 1);
  EXPECT_EQ(h.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b-rv1'"), o.target_ref);
}
