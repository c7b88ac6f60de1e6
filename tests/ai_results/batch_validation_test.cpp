// The rules a parse-draft batch must meet before anything of it is stored: one table
// of batches, each changed from a valid one, against the first refusal it must meet.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai_results/standard_result_batch.hpp"
#include "batch_fixture.hpp"

namespace tarvend::ai_results {
namespace {

using Json = nlohmann::json;
using namespace test::results;

std::string text_of(std::size_t characters, const std::string& unit = "x") {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += unit;
  return out;
}

// Two error codes are in use. This one reports broken rules about results, targets and sources;
// the one below reports texts that are blank or too long and members that are too large.
std::string invalid(const std::string& message) { return "code=AI_STANDARD_RESULT_INVALID message=" + message; }
std::string input_invalid(const std::string& message) { return "code=AI_DURABLE_INPUT_INVALID message=" + message; }

// The answer when a target's members are present but do not fit together, are too long, or name
// something unknown. A required member that is absent or blank gets its own "is required" message
// instead.
const std::string kExact = invalid(
    "Standard Results must use an exact canonical Route, Task, Finding, Review, Experiment, ExperimentRun, "
    "Literature, or Outputs target");
// Covers both directions: a Quick Analysis target that is needed but absent or wrong, and one
// given where none is allowed.
const std::string kQuick = invalid("Quick Analysis Standard Results require one exact canonical owner/channel/source target");
// Shared by many source rules, so the row's name has to say which one is meant.
const std::string kProvenance = invalid("Standard Result source provenance is incomplete or mismatched");
const std::string kCount = invalid("A Standard Result batch must contain between one and eight results");
const std::string kIdentities = invalid("Standard Result identities and ordinals must be unique and contiguous");
const std::string kPair = invalid("Standard Result category/action pair is outside the shared contract");

// A row holds a function that makes its batch, not the batch, so the JSON is built only when the
// loop reaches the row.
struct BatchCase {
  std::string name;
  std::function<Json()> batch;
  std::string expected;  // empty: the batch passes
};

// Runs the two stages in the order the rules need: the reader turns JSON into a typed batch, and
// only a batch it accepts is validated. The prefix "reader: " keeps the stages apart, so a row
// also fails if the right complaint comes from the wrong stage.
std::string outcome(const Json& batch) {
  auto read = read_new_standard_result_batch_input(batch);
  if (!read) return "reader: " + read.error();
  // Validation runs against a newly built attempt with the unchanged frozen refs, so a row can
  // only vary the batch.
  auto valid = validate_standard_result_batch(parse_attempt(), *read);
  return valid ? std::string() : valid.error();
}

// One result changed by `change`, alone in its batch.
std::function<Json()> one(std::function<Json()> make, std::function<void(Json&)> change = {}) {
  // Captures by value, since the returned function is stored in the table and called long after
  // one() has returned.
  return [make, change] {
    Json r = make();
    // `change` is empty by default, and calling an empty std::function throws.
    if (change) change(r);
    return batch_of({r});
  };
}

// A batch may break several rules, and the test fixes which refusal comes first. Adding a rule or
// moving a check can therefore alter the expected text of rows that have nothing to do with it.
TEST(StandardResultBatchValidation, FirstFailingRuleDecides) {
  const std::vector<BatchCase> cases = {
      // Batches that pass.
      {"task create", one(task_create), ""},
      {"route update on the frozen route", one(route_update), ""},
      {"finding update on the frozen output", one([] {
         // "f1" is a primary output in the frozen refs, and that alone backs the update: the
         // source's selections stay empty.
         return result(1, "DATA_OPERATION", "UPDATE", target("finding", "finding", "f1"));
       }), ""},
      {"finding manuscript with its quick analysis target", one(finding_manuscript), ""},
      {"review manuscript on any channel", one([] {
         Json t = target("review", "review", "v1");
         // A review takes the channel "notes" and needs no Quick Analysis target. An experiment
         // with the same channel is refused further down, so the allowed channels depend on the
         // module.
         t["manuscriptChannel"] = "notes";
         return result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", t);
       }), ""},
      {"literature update", one(literature_update), ""},
      {"literature create with a null primary project", one([] {
         Json t = target("literature", "literature");
         // Null counts as naming no project. Giving "p1" here instead is refused in a later row.
         t["primaryProjectId"] = nullptr;
         return result(1, "DATA_OPERATION", "CREATE", t);
       }), ""},
      {"literature manuscript under its quick analysis target", one(literature_manuscript), ""},
      {"literature quick analysis manuscript on channel primary", one(literature_manuscript, [](Json& r) {
         // Both channels are changed, so target and Quick Analysis target still agree and the
         // refusal is about the channel "primary" itself.
         r["target"]["manuscriptChannel"] = "primary";
         r["source"]["quickAnalysisTarget"]["channel"] = "primary";
       }), kExact},
      {"literature expectedUpdatedAt of 80 bytes", one(literature_update, [](Json& r) {
         // 40 characters of two bytes make exactly 80 bytes, the longest value that passes.
         r["target"]["expectedUpdatedAt"] = text_of(40, "\u00e9");
       }), ""},
      {"experiment run whose parent is created earlier in the batch", [] { return experiment_then_run(result(2, "DATA_OPERATION", "CREATE", run_target())); }, ""},
      {"flagged experiment run of the base members with a sibling parent", [] {
         // The target has no parent members at all. It passes because the issue MISSING_PARENT
         // flags the gap and the proposal data added by experiment_then_run() points to the
         // experiment "p-1" in the same batch.
         Json run = result(2, "DATA_OPERATION", "CREATE", target("experimentRun", "experimentRun"));
         run["validationIssues"] = {{{"code", "MISSING_PARENT"}}};
         return experiment_then_run(run);
       }, ""},
      {"experiment run under the one selected experiment", one([] {
         // No experiment is created in this batch, so the parent "e1" is backed by being the only
         // selected experiment.
         return result(1, "DATA_OPERATION", "CREATE", run_target());
       }, [](Json& r) { r["source"]["selectedExperimentIds"] = {"e1"}; }), ""},
      {"experiment run update under its related parent", one([] {
         return result(1, "DATA_OPERATION", "UPDATE", run_target("run1"));
       }, [](Json& r) {
         // The text "t" passes, so no date format is asked for here.
         r["target"]["expectedUpdatedAt"] = "t";
         r["source"]["selectedExperimentRunIds"] = {"run1"};
         // The relation ties "run1" to its parent "e1" in project p1. It stands in for an
         // experiment selection, which stays empty in this row.
         r["source"]["experimentRunParentRelations"] = {
             {{"runId", "run1"}, {"parentExperimentId", "e1"}, {"projectId", "p1"}, {"selectionOrder", 0}}};
       }), ""},
      {"eight results", [] {
         std::vector<Json> results;
         // Counting from 1 keeps ordinals and ids unique and contiguous, so that only the number
         // of results is tested; eight is the highest that passes.
         for (int i = 1; i <= 8; ++i) results.push_back(result(i, "DATA_OPERATION", "CREATE", target("task", "task")));
         return batch_of(results);
       }, ""},
      {"a result id of 200 two-byte characters", one(task_create, [](Json& r) { r["id"] = text_of(200, "\u00e9"); }), ""},
      {"a member of exactly 131072 bytes", one(task_create, [](Json& r) {
         // The text is wrapped as {"t":"..."}, which adds 8 bytes, so 131072 - 8 characters give a
         // member of exactly 131072 bytes.
         r["visiblePayload"] = {{"t", text_of(131072 - 8)}};
       }), ""},
      {"a null target snapshot fingerprint", one(task_create, [](Json& r) { r["targetSnapshotFingerprint"] = nullptr; }), ""},

      // The batch itself.
      {"batch id of 201 characters before the count", [] {
         // Two faults at once: the id is too long and there are no results. The answer names the
         // id, so the id is checked before the count.
         Json b = batch_of({});
         b["id"] = text_of(201);
         return b;
       }, input_invalid("standardResultBatch.id must contain 1..=200 characters")},
      {"batch id of spaces", [] {
         Json b = batch_of({task_create()});
         // Three characters would be within the limit, but a text of blanks counts as empty and
         // gets the same message as a wrong length.
         b["id"] = "   ";
         return b;
       }, input_invalid("standardResultBatch.id must contain 1..=200 characters")},
      {"createdAt of 81 characters", [] {
         Json b = batch_of({task_create()});
         b["createdAt"] = text_of(81);
         return b;
       }, input_invalid("standardResultBatch.createdAt must contain 1..=80 characters")},
      {"no result", [] { return batch_of({}); }, kCount},
      {"nine results", [] {
         std::vector<Json> results;
         for (int i = 1; i <= 9; ++i) results.push_back(result(i, "DATA_OPERATION", "CREATE", target("task", "task")));
         return batch_of(results);
       }, kCount},

      // Identity, order and pair.
      {"result id of 201 characters", one(task_create, [](Json& r) { r["id"] = text_of(201); }),
       input_invalid("standardResult.id must contain 1..=200 characters")},
      {"blank visible fingerprint", one(task_create, [](Json& r) { r["visiblePayloadFingerprint"] = " "; }),
       input_invalid("standardResult.visiblePayloadFingerprint must contain 1..=200 characters")},
      {"ordinals 1, 3", [] {
         // The ids "r-1" and "r-3" are unique and the ordinals rise, so what is refused is the gap
         // at 2.
         return batch_of({task_create(), result(3, "DATA_OPERATION", "CREATE", target("task", "task"))});
       }, kIdentities},
      {"ordinals 2, 1", [] {
         // Ordinals 1 and 2 are both there, but the array has to list them in that order.
         return batch_of({result(2, "DATA_OPERATION", "CREATE", target("task", "task")), task_create()});
       }, kIdentities},
      {"one id twice", [] {
         Json second = result(2, "DATA_OPERATION", "CREATE", target("task", "task"));
         // The ordinal stays 2, which is right for its place, so only the repeated id is wrong.
         second["id"] = "r-1";
         return batch_of({task_create(), second});
       }, kIdentities},
      {"manuscript result that creates", one(task_create, [](Json& r) { r["category"] = "MANUSCRIPT_RESULT"; }), kPair},
      {"data operation with a new manuscript", one(finding_manuscript, [](Json& r) { r["category"] = "DATA_OPERATION"; }),
       kPair},

      // Required target members and the exact target.
      {"target that is no object", one(task_create, [](Json& r) { r["target"] = Json::array(); }),
       invalid("Standard Result module is required")},
      {"blank project id", one(task_create, [](Json& r) { r["target"]["projectId"] = " "; }),
       invalid("Standard Result projectId is required")},
      {"update without entity id", one(route_update, [](Json& r) { r["target"].erase("entityId"); }),
       invalid("Standard Result entityId is required")},
      {"task create with an entity id", one(task_create, [](Json& r) { r["target"]["entityId"] = "t1"; }), kExact},
      {"route target of entity type route", one(route_update, [](Json& r) { r["target"]["entityType"] = "route"; }),
       kExact},
      {"unknown module", one(task_create, [](Json& r) { r["target"]["module"] = r["target"]["entityType"] = "note"; }),
       kExact},
      {"project id of 201 bytes", one(task_create, [](Json& r) { r["target"]["projectId"] = text_of(201); }), kExact},
      {"entity id of 101 two-byte characters", one(route_update, [](Json& r) {
         // 101 characters make 202 bytes, so this length is counted in bytes. The result id is
         // counted in characters: 200 two-byte ones pass in an earlier row.
         r["target"]["entityId"] = text_of(101, "\u00e9");
       }), kExact},
      {"route new manuscript", one([] {
         Json t = target("route", "routeNode", "r1");
         t["manuscriptChannel"] = "primary";
         // The route is the frozen one and the channel "primary" is valid for a finding, so what
         // is refused is a new manuscript for a route.
         return result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", t);
       }), kExact},
      {"experiment manuscript on channel notes", one([] {
         Json t = target("experiment", "experiment", "e1");
         t["manuscriptChannel"] = "notes";
         return result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", t);
       }), kExact},
      {"review manuscript without channel", one([] {
         // A missing channel is reported by name, while a wrong channel gets the general target
         // refusal.
         return result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", target("review", "review", "v1"));
       }), invalid("Standard Result manuscriptChannel is required")},
      {"literature create naming its project", one([] {
         Json t = target("literature", "literature");
         t["primaryProjectId"] = "p1";
         return result(1, "DATA_OPERATION", "CREATE", t);
       }), kExact},
      {"literature expectedUpdatedAt of 81 bytes", one(literature_update, [](Json& r) {
         // One byte more than the longest value that passes: 40 * 2 + 1 = 81 bytes, though only 41
         // characters.
         r["target"]["expectedUpdatedAt"] = text_of(40, "\u00e9") + "x";
       }), kExact},
      {"literature update without expectedUpdatedAt", one(literature_update, [](Json& r) {
         r["target"].erase("expectedUpdatedAt");
       }), invalid("Standard Result expectedUpdatedAt is required")},
      {"experiment run with parent but no parent label", one([] {
         Json t = run_target();
         // This run carries no MISSING_PARENT issue, so the full set of parent members is
         // required.
         t.erase("parentExperimentLabel");
         return result(1, "DATA_OPERATION", "CREATE", t);
       }), invalid("Standard Result parentExperimentLabel is required")},
      {"flagged experiment run whose sibling parent comes later", [] {
         Json run = result(1, "DATA_OPERATION", "CREATE", target("experimentRun", "experimentRun"));
         run["validationIssues"] = {{{"code", "MISSING_PARENT"}}};
         // The ref "p-2" does exist in the batch, but as the second result. A run may only refer
         // back to an experiment that stands before it.
         run["originalPayload"]["_morvik"]["parentProposalRef"] = "p-2";
         return batch_of({run, result(2, "DATA_OPERATION", "CREATE", target("experiment", "experiment"))});
       }, kProvenance},

      // The Quick Analysis target.
      {"finding manuscript without quick analysis target", one(finding_manuscript, [](Json& r) {
         r["source"].erase("quickAnalysisTarget");
       }), kQuick},
      {"create with a quick analysis target", one(task_create, [](Json& r) {
         r["source"]["quickAnalysisTarget"] = quick_target("task", "t1", "primary");
       }), kQuick},
      {"task manuscript with a quick analysis target", one([] {
         // The target has no manuscriptChannel, yet the answer is about the Quick Analysis target.
         // A review without a channel is refused for the channel, so that requirement does not
         // hold for a task.
         Json r = result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", target("task", "task", "t1"));
         r["source"]["quickAnalysisTarget"] = quick_target("task", "t1", "primary");
         return r;
       }), kQuick},
      {"quick analysis target for another owner", one(finding_manuscript, [](Json& r) {
         // "f2" is well formed but is not the finding the result is for.
         r["source"]["quickAnalysisTarget"]["ownerId"] = "f2";
       }), kQuick},
      {"quick analysis target with an eighth member", one(finding_manuscript, [](Json& r) {
         r["source"]["quickAnalysisTarget"]["extra"] = 1;
       }), kQuick},

      // Provenance.
      {"source of another conversation", one(task_create, [](Json& r) { r["source"]["conversationId"] = "c2"; }),
       kProvenance},
      {"blank source conversation", one(task_create, [](Json& r) { r["source"]["conversationId"] = " "; }),
       invalid("Standard Result conversationId is required")},
      {"source of another project", one(task_create, [](Json& r) { r["source"]["projectId"] = "p2"; }), kProvenance},
      {"trigger message id of 201 bytes", one(task_create, [](Json& r) {
         // Too long a trigger id counts as bad provenance, unlike a too long result id, which is
         // reported as invalid input.
         r["source"]["triggerMessageId"] = text_of(201);
       }), kProvenance},
      {"selected task ids that are no list", one(task_create, [](Json& r) { r["source"]["selectedTaskIds"] = "t1"; }),
       kProvenance},
      {"literature selection not allowed", one(task_create, [](Json& r) {
         // The result creates a task and selects no literature, yet the source's literature
         // eligibility is still checked.
         r["source"]["literatureSelectionAggregateEligibility"] = "DENIED";
       }), kProvenance},
      {"experiment update of an unselected experiment", one([] {
         return result(1, "DATA_OPERATION", "UPDATE", target("experiment", "experiment", "e1"));
       }, [](Json& r) { r["source"]["selectedExperimentIds"] = {"e2"}; }), kProvenance},
      {"experiment run under two selected experiments", one([] {
         // "e1" is among the selected experiments, but with two of them the selection no longer
         // settles the parent.
         return result(1, "DATA_OPERATION", "CREATE", run_target());
       }, [](Json& r) { r["source"]["selectedExperimentIds"] = {"e1", "e2"}; }), kProvenance},
      {"literature tuple of another project", one(literature_update, [](Json& r) {
         r["source"]["literatureAssociationTuples"][0]["canonicalProjectId"] = "p2";
       }), kProvenance},
      {"literature tuples sharing a selection order", one(literature_update, [](Json& r) {
         r["source"]["selectedLiteratureIds"] = {"l1", "l2"};
         // Both ids are selected and both have a tuple, so only the repeated order 3 is wrong.
         r["source"]["literatureAssociationTuples"] = {literature_tuple("l1", 3), literature_tuple("l2", 3)};
       }), kProvenance},
      {"route update naming two selected routes", one(route_update, [](Json& r) {
         // The updated route is in the selection, but a second one beside it is enough to refuse.
         r["source"]["selectedRouteIds"] = {"r1", "r2"};
       }), kProvenance},
      {"route update on another route", one(route_update, [](Json& r) {
         r["target"]["entityId"] = "r2";
         // Target and selection agree on "r2" here, so the refusal comes from the frozen refs,
         // whose primary route is "r1".
         r["source"]["selectedRouteIds"] = {"r2"};
       }), kProvenance},
      {"route update whose context mode moved", one(route_update, [](Json& r) { r["source"]["contextMode"] = "task"; }),
       kProvenance},
      {"route update whose context mode is gone on one side only", one(route_update, [](Json& r) {
         // The frozen discussion entry still says "route". A value absent on one side counts as a
         // mismatch, not as nothing to compare.
         r["source"].erase("contextMode");
       }), kProvenance},
      {"finding update outside the frozen outputs", one([] {
         return result(1, "DATA_OPERATION", "UPDATE", target("finding", "finding", "f2"));
       }), kProvenance},
      {"context budget that is no object", one(task_create, [](Json& r) { r["source"]["contextBudget"] = Json::array(); }),
       kProvenance},

      // Payloads, size and snapshot.
      {"visible payload that is an array", one(task_create, [](Json& r) { r["visiblePayload"] = Json::array(); }),
       invalid("Standard Result payloads and validation issues have invalid shapes")},
      {"validation issues that are an object", one(task_create, [](Json& r) { r["validationIssues"] = Json::object(); }),
       invalid("Standard Result payloads and validation issues have invalid shapes")},
      {"a member of 131073 bytes", one(task_create, [](Json& r) {
         // One byte above the largest member that passes: 131073 - 8 characters plus the 8 bytes
         // around them.
         r["visiblePayload"] = {{"t", text_of(131073 - 8)}};
       }), input_invalid("standardResult exceeds the safe trace limit")},
      {"an empty target snapshot fingerprint", one(task_create, [](Json& r) { r["targetSnapshotFingerprint"] = ""; }),
       input_invalid("standardResult.targetSnapshotFingerprint must contain 1..=200 characters")},

      // The reader, before any rule.
      {"a fractional ordinal", one(task_create, [](Json& r) { r["ordinal"] = 1.0; }),
       "reader: invalid type: floating point `1.0`, expected i64"},
      {"an unknown result member", one(task_create, [](Json& r) { r["note"] = "x"; }),
       "reader: unknown field `note`, expected one of `id`, `ordinal`, `category`, `action`, `target`, `source`, "
       "`originalPayload`, `visiblePayload`, `visiblePayloadFingerprint`, `targetSnapshotFingerprint`, "
       "`validationIssues`"},
      {"a missing createdAt", [] {
         Json b = batch_of({task_create()});
         // The reader needs the member to be there at all; a createdAt that is present but too
         // long is left to the validation.
         b.erase("createdAt");
         return b;
       }, "reader: missing field `createdAt`"},
  };
  for (const BatchCase& c : cases) {
    // An empty expected text stands for a batch that passes, which matches what outcome() returns
    // then.
    EXPECT_EQ(outcome(c.batch()), c.expected) << c.name;
  }
}

// Varies the attempt and keeps the batch fixed, the reverse of the table above. The same route
// update passes there against the unchanged refs.
TEST(StandardResultBatchValidation, FrozenRouteNeedsExactlyOnePrimaryRoute) {
  Json batch = batch_of({route_update()});
  auto input = read_new_standard_result_batch_input(batch).value();
  auto attempt = parse_attempt();
  // Index 0 is the route entry of parse_attempt(); the copy differs only in its id, so it is a
  // full second primary route.
  Json second = attempt.context_source_refs[0];
  second["entityId"] = "r9";
  attempt.context_source_refs.push_back(second);
  // "r1" is still among the frozen routes, so finding the target there is not enough: with two
  // primary routes the update is refused.
  EXPECT_EQ(validate_standard_result_batch(attempt, input).error(), kProvenance);
  attempt.context_source_refs.erase(0);
  // The first removal took out "r1", and this one takes out the appended "r9" at the end. The
  // project, the discussion and the finding are left, so there is now no primary route.
  attempt.context_source_refs.erase(attempt.context_source_refs.size() - 1);
  EXPECT_EQ(validate_standard_result_batch(attempt, input).error(), kProvenance);
}

TEST(StandardResultBatchValidation, ArrayFormMatchesTheObjectForm) {
  Json r = task_create();
  // Without names the position decides the member, in the order in which the reader lists its
  // known fields. The null holds the tenth place, that of targetSnapshotFingerprint; leaving it
  // out would shift the validation issues into it.
  Json positional = Json::array({r["id"], r["ordinal"], r["category"], r["action"], r["target"], r["source"],
                                 r["originalPayload"], r["visiblePayload"], r["visiblePayloadFingerprint"], nullptr,
                                 r["validationIssues"]});
  // The batch itself is positional as well: id, results, createdAt.
  auto read = read_new_standard_result_batch_input(Json::array({"b1", Json::array({positional}), "t"}));
  // ASSERT stops the test here, because the lines below use the value that was read.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->results.at(0).id, "r-1");
  // A null in the optional place is read as no fingerprint, whereas an empty text there would be
  // refused by the validation.
  EXPECT_FALSE(read->results.at(0).target_snapshot_fingerprint);
  EXPECT_TRUE(validate_standard_result_batch(parse_attempt(), *read));
}

}  // namespace
}  // namespace tarvend::ai_results
