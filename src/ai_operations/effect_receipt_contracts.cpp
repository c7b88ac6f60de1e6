/*
 * Decides whether a receipt reported for a standard result names a permitted effect, and whether
 * the receipt proves it. effect_contract_holds takes five texts from the receipt, permitted_effect
 * turns four of them into a contract, and a switch hands one shared Evidence value to the checker
 * for that contract. The checkers write nothing and keep no state between calls; between them they
 * compare the receipt and its read-back with the stored target and source, the result id, the
 * authorization id and the entity id. A missing text, an unlisted combination or a failed
 * comparison gives plain false, with no reason reported.
 */
#include "ai_operations/effect_receipt_contracts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "ai_gateway/freshness_receipts.hpp"
#include "ai_operations/effect_receipt_matchers.hpp"
#include "ai_results/receipt_terms.hpp"

namespace tarvend::ai_operations {

using ai_results::AIStandardResultRecord;

namespace {

using ai_results::receipt::json_equal;
using ai_results::receipt::Member;
using ai_results::receipt::same_text;
using ai_results::receipt::text_agrees;
using ai_results::receipt::value_agrees;
using json::Json;

// The first four fields together are the key and the fifth is the answer. A row matches only when
// all four texts are equal, so a known service under another operation does not match it.
struct PermittedEffect {
  std::string_view module;
  std::string_view entity_type;
  std::string_view operation;
  std::string_view service;
  EffectContract contract;
};

// No key occurs twice, so the order of the rows has no effect. The size is part of the type: a
// 27th row does not compile until 26 is raised, while raising it without adding a row leaves one
// with empty texts and the first contract, Planning.
constexpr std::array<PermittedEffect, 26> kPermittedEffects = {{
    {"task", "task", "CREATE", "planningService.createTask", EffectContract::Planning},
    {"task", "task", "UPDATE", "planningService.updateTask", EffectContract::Planning},
    {"route", "routeNode", "CREATE", "planningService.createRouteNode", EffectContract::Planning},
    {"route", "routeNode", "UPDATE", "planningService.updateRouteNode", EffectContract::Planning},
    {"review", "review", "CREATE", "planningService.createReviewWithTargets", EffectContract::Review},
    {"review", "review", "UPDATE", "planningService.updateReview", EffectContract::Review},
    {"finding", "finding", "CREATE", "outputConversionService.createFinding", EffectContract::Outputs},
    {"finding", "finding", "UPDATE", "outputConversionService.updateFinding", EffectContract::Outputs},
    {"resultItem", "resultItem", "CREATE", "outputConversionService.createResultItem", EffectContract::Outputs},
    {"resultItem", "resultItem", "UPDATE", "outputConversionService.updateResultItem", EffectContract::Outputs},
    {"outputCandidate", "outputCandidate", "CREATE", "outputConversionService.createOutputCandidate",
     EffectContract::Outputs},
    {"outputCandidate", "outputCandidate", "UPDATE", "outputConversionService.updateOutputCandidate",
     EffectContract::Outputs},
    {"outputGap", "outputGap", "CREATE", "outputConversionService.createOutputGapForDeposition",
     EffectContract::Outputs},
    {"outputGap", "outputGap", "UPDATE", "outputConversionService.updateOutputGap", EffectContract::Outputs},
    {"researchOutput", "researchOutput", "CREATE", "outputService.create", EffectContract::Outputs},
    {"researchOutput", "researchOutput", "UPDATE", "outputService.update", EffectContract::Outputs},
    {"experiment", "experiment", "CREATE", "experimentService.createExperiment", EffectContract::Experiment},
    {"experiment", "experiment", "UPDATE", "experimentService.updateExperiment", EffectContract::Experiment},
    {"experimentRun", "experimentRun", "CREATE", "experimentRunService.createExperimentRun",
     EffectContract::ExperimentRun},
    {"experimentRun", "experimentRun", "UPDATE", "experimentRunService.updateExperimentRun",
     EffectContract::ExperimentRun},
    {"literature", "literature", "CREATE", "literatureService.createLiteratureWithOperation",
     EffectContract::Literature},
    {"literature", "literature", "UPDATE", "literatureService.updateLiteratureWithExpectedUpdatedAtAndOperation",
     EffectContract::Literature},
    {"review", "fileRef", "NEW_MANUSCRIPT", "reviewCandidateService.saveCandidate", EffectContract::ReviewCandidate},
    {"experiment", "fileRef", "NEW_MANUSCRIPT", "experimentManuscriptSaveAsAdapter.saveAs",
     EffectContract::SaveAsExperiment},
    {"experimentRun", "fileRef", "NEW_MANUSCRIPT", "experimentRunManuscriptSaveAsAdapter.saveAs",
     EffectContract::SaveAsRun},
    {"literature", "fileRef", "NEW_MANUSCRIPT", "literatureManuscriptSaveAsAdapter.saveAs",
     EffectContract::SaveAsLiterature},
}};

// The modules under which the shared candidate service may report a new manuscript. Task and route
// are not among them, so such a receipt gets no contract. For each name here the module is also
// the entity type, which quick_analysis_candidate_contract relies on when it checks the target.
constexpr std::array<std::string_view, 9> kQuickCandidateModules = {
    "review", "finding", "resultItem", "outputCandidate", "outputGap", "researchOutput", "experiment", "experimentRun",
    "literature"};

// What every contract reads: the receipt's members, its read-back, the stored result.
struct Evidence {
  Member receipt;
  Member readback;
  Member target;
  Member source;
  // Held by reference, as is `effective_parent`, and the texts are views: Evidence owns none of
  // them and must not outlive the effect_contract_holds call that builds it.
  const AIStandardResultRecord& result;
  // Taken from the stored result and not from the receipt, so a read-back that must repeat it is
  // tied to this one result.
  std::string_view rid;
  // The authorization id passed in by the caller, likewise independent of what the receipt says.
  std::string_view aid;
  std::string_view entity;  // the receipt's entityId (E)
  std::string_view module;  // the receipt's module
  std::string_view operation;
  // Read only by experiment_contract, for the CREATE of an experiment run.
  const std::optional<std::string>& effective_parent;

  bool target_is(std::string_view target_module, std::string_view target_entity_type) const {
    return target["module"].is(target_module) && target["entityType"].is(target_entity_type);
  }
  // A creation names no entity yet; an update names the one the receipt wrote.
  bool target_entity_matches() const {
    // With "t1" stored in the target, an UPDATE receipt for "t1" passes and one for "t2" fails; a
    // CREATE fails too, because the target already holds an id. A null id suits only a CREATE.
    return operation == "CREATE" ? !target["entityId"].is_string() : target["entityId"].is(entity);
  }
  // `confirmedPayloadFingerprint` is the fingerprint the claim stored, or both absent.
  bool stored_fingerprint_rule() const {
    // This form lets a result without a stored fingerprint pass. experiment_contract needs one to
    // exist and therefore makes its own test instead of calling this.
    return text_agrees(readback["confirmedPayloadFingerprint"], result.confirmed_payload_fingerprint);
  }
  bool readback_is(std::string_view key, std::string_view expected) const { return readback[key].is(expected); }
};

// Builds the keys that receipts are compared with. Nothing is put between the pieces, so callers
// pass the colons themselves, and a changed piece or order makes matching receipts fail.
std::string joined(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (const auto text : texts) out += text;
  return out;
}

bool planning_contract(const Evidence& e) {
  // A task is decided on the stored target alone, whereas a route node must also show its id in
  // the read-back.
  if (e.module == "task") return e.target_is("task", "task") && (e.operation == "CREATE" || e.target["entityId"].is(e.entity));
  return e.target_is("route", "routeNode") && e.target_entity_matches() && e.readback.has_members(15) &&
         e.readback_is("id", e.entity);
}

bool review_contract(const Evidence& e) {
  if (!e.target_is("review", "review") || !e.target_entity_matches() || !e.readback_is("id", e.entity)) return false;
  // An update must also carry this result's id as `resultCorrelationId`; for a creation that
  // member is not consulted.
  return e.operation == "CREATE" || e.readback_is("resultCorrelationId", e.rid);
}

bool outputs_contract(const Evidence& e) {
  // One check serves all five output modules, because each uses the same name for module and
  // entity type and `e.module` can stand for both. The title must not be blank, while `brief` only
  // has to be a string.
  return e.target_is(e.module, e.module) && e.target_entity_matches() && e.readback.has_members(9) &&
         e.readback_is("id", e.entity) && e.readback_is("resultId", e.rid) && e.readback_is("authorizationId", e.aid) &&
         e.stored_fingerprint_rule() && e.readback["title"].non_blank(800) && e.readback["brief"].is_string() &&
         e.readback["structuredSummary"].is_array() && e.readback["updatedAt"].non_blank(80);
}

// `owner` is the name expected as both module and entity type, "experiment" or "experimentRun".
// The checks up to the early return are common to both; only a run goes on to prove its parent.
bool experiment_contract(const Evidence& e, std::string_view owner) {
  const auto& stored = e.result.confirmed_payload_fingerprint;
  // The stored fingerprint is mandatory here. `!stored` has to stay ahead of `*stored`, since the
  // short circuit is what keeps an empty optional from being dereferenced.
  if (!e.target_is(owner, owner) || !e.target_entity_matches() || !e.readback_is("id", e.entity) ||
      !e.readback_is("operationId", e.rid) || !e.readback_is("authorizationId", e.aid) || !stored ||
      !e.readback_is("confirmedPayloadFingerprint", *stored)) {
    return false;
  }
  if (owner == "experiment") return true;
  // A new run is held to the parent the caller passes in: with an effective parent of "x1" the
  // read-back must name "x1". An update ignores that argument and is held to the parent recorded
  // in the stored target.
  if (e.operation == "CREATE") return text_agrees(e.readback["experimentId"], e.effective_parent);
  return text_agrees(e.readback["experimentId"], e.target["parentExperimentId"]);
}

// Changes only A to Z and keeps every other byte, whatever the locale, so "CREATE" becomes
// "create". The literature operation key is compared exactly and needs this form.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool literature_contract(const Evidence& e) {
  const Member& r = e.readback;
  if (!e.target_is("literature", "literature")) return false;
  if (e.operation == "CREATE") {
    // A creation replaces no earlier version, so a target that carries an expected time cannot
    // belong to one.
    if (e.target["expectedUpdatedAt"].present()) return false;
  } else {
    const auto expected = e.target["expectedUpdatedAt"].text();
    const auto updated = r["updatedAt"].text();
    // The update must have moved the time forward; an equal time fails. Bytes are compared, not
    // clock values, so the order is right only while both texts share one fixed-width format:
    // "10:00" sorts after "09:00", but not after "9:00".
    if (!expected || !updated || !ai_results::receipt::byte_order_greater(*updated, *expected)) return false;
  }
  // The member test stands first because the matcher call dereferences `get()`, which relies on
  // the read-back being there.
  if (!r.has_members(21) || !mv14_a1_f27_literature_structured_state_matches(*r.get())) return false;
  // For an UPDATE with result id "r1" and authorization id "a1" the key is "a16-lit-update:r1:a1".
  // Since it contains all three, a read-back from another operation, result or authorization does
  // not match.
  const std::string operation_key = joined({"a16-lit-", ascii_lower(e.operation), ":", e.rid, ":", e.aid});
  if (!e.readback_is("id", e.entity) || !value_agrees(r["primaryProjectId"], e.target["primaryProjectId"]) ||
      !e.readback_is("operationKey", operation_key) || !e.readback_is("resultId", e.rid) ||
      !e.readback_is("authorizationId", e.aid) || !e.stored_fingerprint_rule() || !r["updatedAt"].non_blank(80) ||
      !same_text(r["appliedUpdatedAt"], r["updatedAt"]) || !r["authorNames"].is_array() ||
      !r["keywords"].is_array() || !r["tags"].is_array() || !r["title"].non_blank()) {
    return false;
  }
  if (e.operation == "CREATE") {
    // The test above only asks that the two project values agree. A creation is held to more: both
    // must be null, so one that names the same project on both sides gets past that test and fails
    // here.
    return e.target["primaryProjectId"].is_null() && r["primaryProjectId"].is_null() &&
           !e.target["entityId"].is_string();
  }
  return e.target["entityId"].is(e.entity);
}

bool aggregate_parent_contract(const Evidence& e) {
  // The settlement sits in the receipt beside `canonicalReadback`, so comparing `parentTarget`
  // with it checks two parts of the receipt against each other. The tie to the stored result comes
  // from the target and result id comparisons.
  const Member settlement = e.receipt["standardResultParentSettlement"];
  // permitted_effect accepts any module for this service as long as the entity type equals it. The
  // stored target has to confirm that pair here, or a receipt could name a module the result was
  // never aimed at.
  return same_text(e.target["module"], e.receipt["module"]) &&
         same_text(e.target["entityType"], e.receipt["entityType"]) && e.target["entityId"].is(e.entity) &&
         e.readback.has_members(5) && e.readback_is("parentResultId", e.rid) &&
         e.readback_is("parentAction", "UPDATE") &&
         value_agrees(e.readback["parentTarget"], settlement["settledTarget"]) &&
         e.readback["requestedBusinessEffect"].is_false();
}

bool review_candidate_contract(const Evidence& e) {
  // The receipt's entity is the new file, not the review: `entityId` is matched with `fileRefId`,
  // while the review id is matched with the target's own `entityId`. The result id has to appear
  // as both operation id and request id.
  return e.target_is("review", "review") && text_agrees(e.readback["reviewId"], e.target["entityId"]) &&
         e.target["manuscriptChannel"].is("primary") && e.readback_is("manuscriptChannel", "primary") &&
         e.readback_is("operationId", e.rid) && e.readback_is("candidateRequestId", e.rid) &&
         e.readback_is("fileRefId", e.entity);
}

// The owner binding of a Quick Analysis candidate, and of the literature record's other
// channel: 8 members naming the owner, the channel and a non-blank id and time.
bool quick_binding_names(const Evidence& e, Member binding, std::string_view owner_type, Member channel) {
  // The channel comes from the caller, not from the target, so that the same test works for the
  // channel being written and for the literature record's other one. The owner id is always the
  // target's entity.
  return binding.has_members(8) && binding["id"].non_blank() && binding["ownerType"].is(owner_type) &&
         text_agrees(binding["ownerId"], e.target["entityId"]) && text_agrees(binding["manuscriptChannel"], channel) &&
         binding["updatedAt"].non_blank();
}

// Three proofs are worked out first, for the earlier binding, the run's target and the literature
// sibling. The return joins them with the remaining member checks, so all of them must hold.
bool quick_analysis_candidate_contract(const Evidence& e) {
  const Member& r = e.readback;
  const Member channel = e.target["manuscriptChannel"];
  const Member before = r["bindingBefore"];
  // Before the save, the binding must already point to the source file and its folder. Neither its
  // current nor its default file may be the new entity, which shows that the candidate is a
  // separate file.
  const bool binding_before =
      quick_binding_names(e, before, e.module, channel) &&
      text_agrees(before["defaultFolderFileRefId"], r["sourceDirectoryFileRefId"]) &&
      text_agrees(before["currentFileRefId"], r["sourceFileRefId"]) && !before["currentFileRefId"].is(e.entity) &&
      !before["defaultManuscriptFileRefId"].is(e.entity);

  const Member quick = e.source["quickAnalysisTarget"];
  // The target recorded in the result's source is compared on two sides: owner, channel and
  // project with the stored target, source file and folder with the read-back. A receipt for
  // another file of the same owner therefore fails.
  const bool quick_target = quick.has_members(7) && quick["ownerType"].is(e.module) &&
                            text_agrees(quick["ownerId"], e.target["entityId"]) && text_agrees(quick["channel"], channel) &&
                            same_text(quick["projectOrScopeId"], e.target["projectId"]) &&
                            text_agrees(quick["sourceFileRefId"], r["sourceFileRefId"]) &&
                            text_agrees(quick["sourceDirectoryFileRefId"], r["sourceDirectoryFileRefId"]) &&
                            quick["whitelistFingerprint"].non_blank(200);

  bool sibling = false;
  if (e.module == "literature") {
    // The two literature channels are each other's sibling. Any other channel gets none and is
    // stopped by the `empty()` test below, which fails the whole contract.
    const std::string_view sibling_channel = channel.is("dedicated_notes")      ? "literature_outline"
                                             : channel.is("literature_outline") ? "dedicated_notes"
                                                                                : "";
    const Member sibling_before = r["literatureSiblingBindingBefore"];
    // quick_binding_names takes the channel as a Member, so the name is wrapped in a Json; being a
    // named local, it stays alive through the expression below.
    const Json sibling_name(sibling_channel);
    // A save to "dedicated_notes" must report "literature_outline" as the sibling, and that
    // sibling's binding must be equal before and after the save.
    sibling = !sibling_channel.empty() && r["literatureSiblingChannel"].is(sibling_channel) &&
              quick_binding_names(e, sibling_before, "literature", Member(sibling_name)) &&
              sibling_before["manuscriptChannel"].is(sibling_channel) &&
              json_equal(r["literatureSiblingBindingAfter"], sibling_before);
  } else {
    // The other modules have no second channel, so these three members must be null.
    // `literatureSiblingBindingPreserved` must still be true for them at the return.
    sibling = r["literatureSiblingChannel"].is_null() && r["literatureSiblingBindingBefore"].is_null() &&
              r["literatureSiblingBindingAfter"].is_null();
  }

  // Both optionals are dereferenced in the chain below, `channel_text` after its own test and
  // `run_id` after the non-blank test of `quickAnalysisRunId`. Keep each test to the left of its
  // dereference when reordering.
  const auto run_id = r["quickAnalysisRunId"].text();
  const auto channel_text = channel.text();
  // The authorization id is derived from the run. For run "q7" it must be
  // "quick-analysis-run-authorization:q7", and with result "r1" the operation id is then
  // "qa-candidate:r1:quick-analysis-run-authorization:q7". The binding after the save is compared
  // as a whole with `before`, so a change to any of its members fails.
  return binding_before && quick_target && sibling && e.target_is(e.module, e.module) && r.has_members(39) &&
         text_agrees(r["ownerId"], e.target["entityId"]) && e.readback_is("ownerType", e.module) &&
         text_agrees(r["manuscriptChannel"], channel) && channel_text &&
         ai_gateway::is_canonical_quick_owner_channel(e.module, *channel_text) && e.readback_is("resultId", e.rid) &&
         e.readback_is("authorizationId", e.aid) &&
         e.readback_is("authorizationSource", "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION") &&
         r["quickAnalysisRunId"].non_blank() && e.aid == joined({"quick-analysis-run-authorization:", *run_id}) &&
         e.readback_is("operationId", joined({"qa-candidate:", e.rid, ":", e.aid})) &&
         e.readback_is("candidateRequestId", e.rid) && e.readback_is("fileRefId", e.entity) &&
         e.readback_is("resourceKind", "file") && e.readback_is("fileRole", "manuscript") &&
         e.readback_is("locationMode", "managed") && r["sourceFileRefId"].non_blank() &&
         !r["sourceFileRefId"].is(e.entity) && r["sourceDirectoryFileRefId"].non_blank() &&
         r["candidateDirectoryPathIdentityKey"].non_blank() &&
         json_equal(r["candidateDirectoryPathIdentityKey"], r["sourceDirectoryPathIdentityKey"]) &&
         e.readback_is("candidateTerminalCommitState", "POST_PUBLISH_READBACK_CONFIRMED") &&
         r["candidateDirectoryAgreement"].is_true() && r["sourceFreshnessPreserved"].is_true() &&
         r["sourceFreshnessTokenBefore"].non_blank() &&
         json_equal(r["sourceFreshnessTokenAfter"], r["sourceFreshnessTokenBefore"]) && r["bindingAfter"].is_object() &&
         json_equal(r["bindingAfter"], before) && r["bindingPreserved"].is_true() &&
         r["literatureSiblingBindingPreserved"].is_true() && r["currentChanged"].is_false() &&
         r["defaultChanged"].is_false() && r["formalSwitchInvoked"].is_false() && e.stored_fingerprint_rule() &&
         r["confirmedBodyFingerprint"].non_blank() &&
         json_equal(r["physicalBodyFingerprint"], r["confirmedBodyFingerprint"]) &&
         e.readback_is("physicalEncoding", "utf-8") && r["physicalSizeBytes"].positive_integer() &&
         e.readback_is("readbackState", "CANDIDATE_FILE_REF_PHYSICAL_BODY_SOURCE_AND_BINDING_PRESERVED");
}

// The run's own binding, read back unchanged after the new file was written.
bool run_binding_rules(const Evidence& e) {
  const Member& r = e.readback;
  const Member binding = r["bindingReadback"];
  // The file that was current before the save must be the operation's source and must still be
  // current in the binding. Neither it nor the default may be the new entity: the save added a
  // file without switching the run to it.
  return json_equal(r["preservationOperationSourceFileRefId"], r["previousCurrentFileRefId"]) &&
         binding.is_object() && same_text(binding["currentFileRefId"], r["previousCurrentFileRefId"]) &&
         !r["previousCurrentFileRefId"].is(e.entity) && binding["defaultManuscriptFileRefId"].non_empty() &&
         !binding["defaultManuscriptFileRefId"].is(e.entity) && binding["id"].non_empty() &&
         binding["ownerType"].is("experimentRun") && text_agrees(binding["ownerId"], r["runId"]) &&
         binding["manuscriptChannel"].is("primary") && r["previousCurrentBodyFingerprint"].non_empty();
}

// Both literature channels' bindings, read back unchanged.
bool dual_channel_binding_rules(const Evidence& e, bool outline) {
  const Member& r = e.readback;
  const Member outline_binding = r["outlineBindingReadback"];
  const Member notes_binding = r["dedicatedNotesBindingReadback"];
  const Member previous_outline = r["previousOutlineCurrentFileRefId"];
  const Member previous_notes = r["previousDedicatedNotesCurrentFileRefId"];
  // The channel that received the file must count at least two manuscripts, the earlier one and
  // the new one, and the other channel at least one. For an outline save, 2 outlines and 1 note
  // pass, while 1 and 2 fail. The counts are optionals, tested before they are dereferenced.
  const auto outline_count = r["outlineManuscriptCount"].non_negative_integer();
  const auto notes_count = r["dedicatedNotesManuscriptCount"].non_negative_integer();
  // `outline` says which channel was written and so whose earlier file must be the source. The
  // binding checks cover both channels either way, because a save to one must leave the other as
  // it was.
  return json_equal(r["preservationOperationSourceFileRefId"], outline ? previous_outline : previous_notes) &&
         outline_binding.is_object() && same_text(outline_binding["currentFileRefId"], previous_outline) &&
         previous_outline.non_empty() && !previous_outline.is(e.entity) &&
         outline_binding["defaultManuscriptFileRefId"].non_empty() &&
         !outline_binding["defaultManuscriptFileRefId"].is(e.entity) && notes_binding.is_object() &&
         same_text(notes_binding["currentFileRefId"], previous_notes) && previous_notes.non_empty() &&
         notes_binding["defaultManuscriptFileRefId"].non_empty() &&
         !notes_binding["defaultManuscriptFileRefId"].is(e.entity) &&
         outline_binding["ownerType"].is("literature") &&
         text_agrees(outline_binding["ownerId"], r["literatureId"]) &&
         outline_binding["manuscriptChannel"].is("literature_outline") && notes_binding["ownerType"].is("literature") &&
         text_agrees(notes_binding["ownerId"], r["literatureId"]) &&
         notes_binding["manuscriptChannel"].is("dedicated_notes") &&
         r["previousOutlineCurrentBodyFingerprint"].non_empty() &&
         r["previousDedicatedNotesCurrentBodyFingerprint"].non_empty() && outline_count &&
         *outline_count >= (outline ? 2U : 1U) && notes_count && *notes_count >= (outline ? 1U : 2U);
}

// Works in stages: the switch sets the expected key and the rules of the kind, the next block adds
// proofs for run and literature files, and the return checks what all kinds share.
bool save_as_contract(const Evidence& e, EffectContract kind) {
  const Member& r = e.readback;
  const Member channel = e.target["manuscriptChannel"];
  const Member generation = r["operationGeneration"];
  constexpr auto kMaxGeneration = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // False when the generation is absent and also when it is zero, not an integer or above the
  // signed 64-bit maximum. The run case uses `present()` to tell absence from a bad value.
  const bool has_generation = generation.positive_integer(kMaxGeneration);
  std::string key;
  bool kind_rules = false;
  switch (kind) {
    case EffectContract::SaveAsExperiment:
      key = joined({"a11-exp-man:", e.rid, ":", e.aid});
      // The path keys must differ while the directory keys are the same: the new file lies beside
      // its source and does not replace it.
      kind_rules = e.target_is("experiment", "experiment") && text_agrees(r["experimentId"], e.target["entityId"]) &&
                   channel.is("primary") && e.readback_is("manuscriptChannel", "primary") && has_generation &&
                   r["sourceFileRefId"].non_blank() && !r["sourceFileRefId"].is(e.entity) &&
                   r["sourcePathIdentityKey"].non_blank() && r["candidatePathIdentityKey"].non_blank() &&
                   !same_text(r["candidatePathIdentityKey"], r["sourcePathIdentityKey"]) &&
                   r["sourceDirectoryPathIdentityKey"].non_blank() &&
                   same_text(r["candidateDirectoryPathIdentityKey"], r["sourceDirectoryPathIdentityKey"]) &&
                   same_text(r["physicalBodyFingerprint"], r["confirmedBodyFingerprint"]) &&
                   r["bindingPreserved"].is_true() &&
                   e.readback_is("readbackState", "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED");
      break;
    case EffectContract::SaveAsRun:
      key = joined({"a14-run-man:", e.rid, ":", e.aid});
      // A run may leave the generation out, but one that is present must be valid; the other kinds
      // always require it. Either of two baseline sources is accepted.
      kind_rules = e.target_is("experimentRun", "experimentRun") && text_agrees(r["runId"], e.target["entityId"]) &&
                   text_agrees(r["parentExperimentId"], e.target["parentExperimentId"]) && channel.is("primary") &&
                   e.readback_is("manuscriptChannel", "primary") && (!generation.present() || has_generation) &&
                   e.readback_is("preservationProofMode",
                                 "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_EXACT_OPERATION_READBACK") &&
                   run_binding_rules(e) &&
                   (e.readback_is("preEffectBaselineSource", "CANONICAL_NO_BINDING_WRITE_OPERATION_PROOF") ||
                    e.readback_is("preEffectBaselineSource", "CONFIRM_TIME_RUNTIME_BASELINE")) &&
                   e.readback_is("firstProvisioningDisposition", "NOT_APPLICABLE_WITH_CURRENT_RUN_CREATION_CONTRACT") &&
                   r["bindingPreserved"].is_true() &&
                   e.readback_is("readbackState", "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED");
      break;
    // SaveAsLiterature is the one remaining kind that effect_contract_holds sends here. A new
    // save-as kind needs its own case, or it would be judged by the literature rules.
    default: {
      const bool outline = channel.is("literature_outline");
      // The channel selects the key prefix, the source file, the count limits and the final state
      // text, so an unknown one has to leave before any of them is chosen.
      if (!outline && !channel.is("dedicated_notes")) return false;
      key = joined({outline ? "a17-lit-outline-man:" : "a18-lit-notes-man:", e.rid, ":", e.aid});
      // Besides the proofs it requires, this case refuses a read-back in which `body` or
      // `targetPath` is present.
      kind_rules =
          e.target_is("literature", "literature") && text_agrees(r["literatureId"], e.target["entityId"]) &&
          value_agrees(r["primaryProjectId"], e.target["primaryProjectId"]) &&
          same_text(r["manuscriptChannel"], channel) && has_generation &&
          e.readback_is("preservationProofMode",
                        "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_DUAL_CHANNEL_EXACT_READBACK") &&
          dual_channel_binding_rules(e, outline) &&
          (e.readback_is("preEffectBaselineSource", "CANONICAL_NO_BINDING_WRITE_OPERATION_PROOF") ||
           e.readback_is("preEffectBaselineSource", "CONFIRM_TIME_DUAL_CHANNEL_BASELINE")) &&
          e.readback_is("firstProvisioningDisposition", "NOT_APPLICABLE_WITH_CURRENT_CONTRACT") &&
          r["outlineBindingPreserved"].is_true() && r["dedicatedNotesPreserved"].is_true() &&
          !r["body"].present() && !r["targetPath"].present() &&
          e.readback_is("readbackState",
                        outline ? "AUTHORITATIVE_LITERATURE_OUTLINE_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"
                                : "AUTHORITATIVE_LITERATURE_DEDICATED_NOTES_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_"
                                  "BINDING_PRESERVED");
      break;
    }
  }
  if (!kind_rules) return false;

  // The run and literature adapters keep an independent file with its own proofs.
  if (kind != EffectContract::SaveAsExperiment) {
    // The source body and the physical body are each compared with the confirmed fingerprint, so
    // all three must be the same. The experiment case has already compared its physical body and
    // skips this block.
    if (!r["authorizationFingerprint"].well_formed_fingerprint() ||
        !e.readback_is("artifactAssociation", "INDEPENDENT_MANAGED_MANUSCRIPT") ||
        !r["targetIdentityDigest"].well_formed_fingerprint() ||
        !same_text(r["latestVisibleSourceBodyFingerprint"], r["confirmedBodyFingerprint"]) ||
        !same_text(r["physicalBodyFingerprint"], r["confirmedBodyFingerprint"]) ||
        !r["physicalSizeBytes"].positive_integer() || !e.readback_is("bodyNormalization", "CRLF_TO_LF") ||
        !e.readback_is("documentTerminalNewline", "one LF for the complete MorVik Markdown document")) {
      return false;
    }
  }

  // A request id carries the operation's generation when there is one.
  const bool request_matches =
      has_generation ? e.readback_is("candidateRequestId",
                                     key + ":" + std::to_string(*generation.non_negative_integer()))
                     : !r["candidateRequestId"].present();
  // With key "a14-run-man:r1:a1" and generation 3 the request id must be "a14-run-man:r1:a1:3";
  // without a generation that member must not be present. The operation id is the bare key in both
  // cases.
  return request_matches && e.readback_is("resultId", e.rid) && e.readback_is("authorizationId", e.aid) &&
         e.readback_is("operationId", key) && r["candidateOccurredAt"].non_blank(80) &&
         e.readback_is("fileRefId", e.entity) && e.readback_is("resourceKind", "file") &&
         e.readback_is("fileRole", "manuscript") && e.readback_is("targetLocationMode", "managed") &&
         e.readback_is("operationStage", "completed") && e.readback_is("d1CommitState", "confirmed") &&
         e.readback_is("d2CommitState", "confirmed") && e.stored_fingerprint_rule() &&
         r["confirmedBodyFingerprint"].non_empty() && e.readback_is("physicalEncoding", "utf-8") &&
         e.readback_is("documentLineEnding", "LF") && r["currentChanged"].is_false() &&
         r["defaultChanged"].is_false() && r["formalSwitchInvoked"].is_false();
}

}  // namespace

std::optional<EffectContract> permitted_effect(std::string_view module, std::string_view entity_type,
                                               std::string_view operation, std::string_view service) {
  // The table is searched first; the two shared services are handled after it because they serve
  // more than one module.
  for (const auto& effect : kPermittedEffects) {
    if (effect.module == module && effect.entity_type == entity_type && effect.operation == operation &&
        effect.service == service) {
      return effect.contract;
    }
  }
  // Any module is accepted here if the entity type repeats it; whether it is the right one is left
  // to aggregate_parent_contract.
  if (service == kAggregateParentService && operation == "UPDATE" && entity_type == module) {
    return EffectContract::AggregateParent;
  }
  // The receipt's entity type is the file's, "fileRef", and the module tells whose file it is. The
  // module must be in the list above.
  if (service == kSharedCandidateService && entity_type == "fileRef" && operation == "NEW_MANUSCRIPT" &&
      std::ranges::find(kQuickCandidateModules, module) != kQuickCandidateModules.end()) {
    return EffectContract::QuickAnalysisCandidate;
  }
  return std::nullopt;
}

bool effect_contract_holds(const Json& receipt, const AIStandardResultRecord& result,
                           std::string_view authorization_id, const std::optional<std::string>& effective_parent) {
  const Member r(receipt);
  const auto module = r["module"].text();
  const auto entity_type = r["entityType"].text();
  const auto operation = r["operation"].text();
  const auto service = r["service"].text();
  const auto entity = r["entityId"].text();
  // All five texts are dereferenced below, so a receipt that lacks even one must be turned away
  // first.
  if (!module || !entity_type || !operation || !service || !entity) return false;
  // The contract is selected from the receipt alone, without a look at the stored target. That is
  // why the checkers compare the target's module and entity type themselves.
  const auto contract = permitted_effect(*module, *entity_type, *operation, *service);
  if (!contract) return false;
  // The values are matched to Evidence's fields by position. Five text views stand in a row, so
  // swapping two, such as the result and authorization ids, would still compile and make the
  // checks compare the wrong texts.
  const Evidence e{r,         r["canonicalReadback"], Member(result.target), Member(result.source), result, result.id,
                   authorization_id, *entity, *module, *operation, effective_parent};
  // There is no default label, which lets a compiler warn when a new EffectContract value has no
  // case here.
  switch (*contract) {
    case EffectContract::Planning: return planning_contract(e);
    case EffectContract::Review: return review_contract(e);
    case EffectContract::Outputs: return outputs_contract(e);
    case EffectContract::Experiment: return experiment_contract(e, "experiment");
    case EffectContract::ExperimentRun: return experiment_contract(e, "experimentRun");
    case EffectContract::Literature: return literature_contract(e);
    case EffectContract::AggregateParent: return aggregate_parent_contract(e);
    case EffectContract::ReviewCandidate: return review_candidate_contract(e);
    case EffectContract::QuickAnalysisCandidate: return quick_analysis_candidate_contract(e);
    case EffectContract::SaveAsExperiment:
    case EffectContract::SaveAsRun:
    case EffectContract::SaveAsLiterature: return save_as_contract(e, *contract);
  }
  // Reached only for a value without a case, which is refused like any other receipt that proves
  // nothing.
  return false;
}

}  // namespace tarvend::ai_operations
