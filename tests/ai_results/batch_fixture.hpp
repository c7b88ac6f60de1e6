/*
 * Builds the JSON batches and the call attempt that the batch validation tests start from. A
 * result is put together from a target and a common source; the ready-made results then add to the
 * source the selections their target needs, and a last step wraps them in a batch. The ids and
 * fingerprints c1, p1, r1, f1, crf and df appear both in the attempt's frozen refs and in the
 * results, so changing one side alone makes valid batches fail. The makers return new values and
 * share no state, so a test may alter what it gets.
 */
#pragma once
// Batches of standard results that pass every rule, built member by member so that a
// test changes one thing: results of each kind of target with the source of project
// p1 in conversation c1, and the parse call whose frozen context they match.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai_foundation/call_attempt.hpp"

namespace tarvend::test::results {

using Json = nlohmann::json;

// The call's frozen context: the route r1 of project p1 as primary, the project as
// scope, the discussion entry, and the finding f1 as a primary output.
inline ai_foundation::AICallAttemptRecord parse_attempt() {
  ai_foundation::AICallAttemptRecord attempt;
  attempt.id = "a1";
  attempt.conversation_id = "c1";
  attempt.purpose = ai_foundation::CallAttemptPurpose::ParseDraft;
  // Keep the route entry first: a test copies and removes it by index 0. There is exactly one
  // primary route here, and a route update needs that. The finding is primary too but has another
  // module, so it does not count as a second route.
  attempt.context_source_refs = Json::parse(R"([
    {"contextDisposition":"included","contextRole":"primary","module":"route","entityType":"routeNode",
     "entityId":"r1","isVerified":true},
    {"contextDisposition":"included","contextRole":"scope","module":"project","entityType":"project",
     "entityId":"p1","isVerified":true},
    {"module":"ai","entityType":"system","field":"relevantEffectiveDiscussion","parseProjectId":"p1",
     "parseRouteIds":["r1"],"parseContextMode":"route","parseContextReviewFingerprint":"crf",
     "parseDiscussionFingerprint":"df"},
    {"contextDisposition":"included","contextRole":"primary","module":"outputConversion","entityType":"finding",
     "entityId":"f1","isVerified":true}
  ])");
  return attempt;
}

// Context mode, both fingerprints and the project repeat the discussion entry of parse_attempt().
// The selections start empty, and a maker fills in what its target requires. The member "kept"
// belongs to no rule: batches carrying it pass, so a source may hold extra members, while an
// unknown member of the result itself is refused.
inline Json base_source() {
  return Json::parse(R"({
    "conversationId":"c1","projectId":"p1","contextMode":"route","contextReviewFingerprint":"crf",
    "discussionFingerprint":"df","triggerMessageId":"m1","discussionMessages":[],"selectedRouteIds":[],
    "selectedTaskIds":[],"selectedReviewIds":[],"selectedExperimentIds":[],"selectedExperimentRunIds":[],
    "experimentRunParentRelations":[],"selectedLiteratureIds":[],"literatureAssociationTuples":[],
    "literatureSelectionAggregateEligibility":"ALLOWED","authorizedMaterialFileRefIds":[],
    "approvedContextRequestContributions":[],"contextBudget":{},"kept":"as sent"})");
}

// The id, the proposal ref and the original ordinal all follow from `ordinal`: 2 gives "r-2",
// "p-2" and 2. Code that changes the ordinal afterwards has to change these as well, as
// experiment_then_run() does.
inline Json result(int ordinal, std::string category, std::string action, Json target) {
  return {{"id", "r-" + std::to_string(ordinal)},
          {"ordinal", ordinal},
          {"category", std::move(category)},
          {"action", std::move(action)},
          {"target", std::move(target)},
          {"source", base_source()},
          {"originalPayload", {{"_morvik", {{"protocol", "morvik-standard-result-proposal-v1"},
                                            {"proposalRef", "p-" + std::to_string(ordinal)},
                                            {"originalOrdinal", ordinal}}}}},
          {"visiblePayload", {{"title", "T"}}},
          {"visiblePayloadFingerprint", "mv13-a6-x"},
          {"validationIssues", Json::array()}};
}

inline Json target(std::string module, std::string entity_type, std::optional<std::string> entity_id = std::nullopt) {
  Json t = {{"module", std::move(module)}, {"entityType", std::move(entity_type)}, {"projectId", "p1"}};
  // Without an id the member is left out, not set to null. Creating depends on that, as a task
  // create that has an entityId is refused.
  if (entity_id) t["entityId"] = *entity_id;
  return t;
}

// Has exactly seven members, and an eighth makes the target invalid. Owner type, owner id and
// channel must repeat those of the result's own target.
inline Json quick_target(std::string owner, std::string owner_id, std::string channel) {
  return {{"ownerType", std::move(owner)},  {"ownerId", std::move(owner_id)}, {"channel", std::move(channel)},
          {"projectOrScopeId", "p1"},       {"sourceFileRefId", "fr1"},       {"sourceDirectoryFileRefId", "fr0"},
          {"whitelistFingerprint", "wl1"}};
}

// `order` must differ between the tuples of one source: two tuples that both have order 3 are
// refused. The canonical project has to be the project of the result.
inline Json literature_tuple(std::string id, int order) {
  return {{"literatureId", std::move(id)},
          {"projectAssociationKind", "assigned"},
          {"canonicalProjectId", "p1"},
          {"lifecycleEligibility", "eligible"},
          {"conversationProjectEligibilityDisposition", "allowed_same_project"},
          {"selectionOrder", order},
          {"normalizedProjectionFingerprint", "npf"}};
}

// Parent id and parent label go together: with the id present, a missing label is refused. The
// parent "e1" still has to be backed by the source or by an earlier result of the batch.
inline Json run_target(std::optional<std::string> entity_id = std::nullopt) {
  Json t = target("experimentRun", "experimentRun", std::move(entity_id));
  t["parentExperimentId"] = "e1";
  t["parentExperimentLabel"] = "Experiment one";
  t["projectLabel"] = "Project one";
  return t;
}

// An empty list gives an empty `results` array, which the reader accepts and the count rule then
// refuses.
inline Json batch_of(std::vector<Json> results) {
  return {{"id", "b1"}, {"results", std::move(results)}, {"createdAt", "2026-01-01T00:00:00Z"}};
}

inline Json task_create() { return result(1, "DATA_OPERATION", "CREATE", target("task", "task")); }

inline Json route_update() {
  Json r = result(1, "DATA_OPERATION", "UPDATE", target("route", "routeNode", "r1"));
  // The selection must be exactly the one route that is updated, and that route must also be the
  // frozen primary one.
  r["source"]["selectedRouteIds"] = {"r1"};
  return r;
}

inline Json literature_update() {
  Json t = target("literature", "literature", "l1");
  t["primaryProjectId"] = "p1";
  t["expectedUpdatedAt"] = "2026-01-01T00:00:00Z";
  Json r = result(1, "DATA_OPERATION", "UPDATE", t);
  // The literature id has to appear three times: as target, in the selection and in a tuple.
  r["source"]["selectedLiteratureIds"] = {"l1"};
  r["source"]["literatureAssociationTuples"] = {literature_tuple("l1", 0)};
  return r;
}

inline Json finding_manuscript() {
  Json t = target("finding", "finding", "f1");
  t["manuscriptChannel"] = "primary";
  Json r = result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", t);
  // Required for a finding manuscript, with owner, id and channel equal to the target set above.
  r["source"]["quickAnalysisTarget"] = quick_target("finding", "f1", "primary");
  return r;
}

// A new literature note under a Quick Analysis target: no primary project member.
inline Json literature_manuscript() {
  Json t = target("literature", "literature", "l1");
  t["manuscriptChannel"] = "dedicated_notes";
  Json r = result(1, "MANUSCRIPT_RESULT", "NEW_MANUSCRIPT", t);
  r["source"]["selectedLiteratureIds"] = {"l1"};
  r["source"]["literatureAssociationTuples"] = {literature_tuple("l1", 0)};
  // The channel "dedicated_notes" stands here and in the target. Both have to change together, or
  // the two no longer agree.
  r["source"]["quickAnalysisTarget"] = quick_target("literature", "l1", "dedicated_notes");
  return r;
}

// An experiment created first and a run whose parent is that experiment.
inline Json experiment_then_run(Json run) {
  // Overwrites whatever ordinal, id and proposal data the run came with, so that it fits the
  // second place. The parent ref "p-1" is the proposal ref that result(1, ...) gives the
  // experiment.
  run["ordinal"] = 2;
  run["id"] = "r-2";
  run["originalPayload"]["_morvik"] = {{"protocol", "morvik-standard-result-proposal-v1"},
                                       {"proposalRef", "p-2"},
                                       {"originalOrdinal", 2},
                                       {"parentProposalRef", "p-1"}};
  // The experiment has to stand before the run, because a parent that comes later in the batch is
  // refused.
  return batch_of({result(1, "DATA_OPERATION", "CREATE", target("experiment", "experiment")), std::move(run)});
}

}  // namespace tarvend::test::results
