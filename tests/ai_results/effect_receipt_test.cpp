// The effect receipt contracts and matchers as tables: one valid receipt per kind,
// then one member changed at a time, each change with the answer it must give.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "ai_operations/effect_receipt_contracts.hpp"
#include "ai_operations/effect_receipt_matchers.hpp"
#include "ai_results/payload_fingerprint.hpp"
#include "receipt_fixture.hpp"

namespace tarvend::test::receipts {
namespace {

// Checks the receipt matchers by taking a valid document, changing it at JSON pointers and
// comparing the yes or no answer with the expected one. A document bundles what the matchers take
// apart: the result, the receipt, the authorisation id and the parent. Small adapters split it up,
// so hand-written case tables and a sweep over the scalar members of an object can drive the same
// checks. The tests go from the contract of each receipt kind to the parent settlement and then to
// the shared candidate receipt.
struct ReceiptCase {
  std::string name;
  Json base;
  // An empty list tests the base itself. In a change, std::nullopt takes the member away while
  // nullptr stores a JSON null; the difference matters, since several contracts count members and
  // a null member still counts.
  std::vector<Change> changes;
  bool holds;
};

// A JSON null stands for having no parent. The member itself must be there, because at throws on a
// missing key, so a case without a parent sets /parent to nullptr instead of removing it.
std::optional<std::string> parent_of(const Json& doc) {
  if (!doc.at("parent").is_string()) return std::nullopt;
  return doc.at("parent").get<std::string>();
}

// Asks the kind's contract alone. The tables that use it therefore get their answer from the
// contract and not from the operation and project comparisons that receipt_verifies adds.
bool contract_holds(const Json& doc) {
  return ai_operations::effect_contract_holds(doc.at("receipt"), result_of(doc), doc.at("aid").get<std::string>(),
                                              parent_of(doc));
}

bool settlement_matches(const Json& doc) {
  return ai_operations::mv14_a1_c4_parent_settlement_matches(result_of(doc), doc.at("aid").get<std::string>(),
                                                             doc.at("receipt"));
}

// What the settlement asks of a receipt once its shape passed: the parent settlement,
// the operation, the read-back's project and the kind's contract.
bool receipt_verifies(const Json& doc) {
  const Json& readback = doc.at("receipt").at("canonicalReadback");
  // The order matters: contains guards the read-back's projectId, because at on a missing member
  // throws instead of giving false. The target's projectId has no such guard, so a document whose
  // read-back names a project must name one in its target too.
  return settlement_matches(doc) && doc.at("receipt").at("operation") == doc.at("result").at("action") &&
         readback.contains("projectId") && readback.at("projectId") == doc.at("result").at("target").at("projectId") &&
         contract_holds(doc);
}

// The check is a plain function pointer, so the adapters above fit, and so would a lambda without
// captures. A failing case is reported by its name and does not stop the ones after it.
void expect_cases(const std::vector<ReceiptCase>& cases, bool (*holds)(const Json&)) {
  for (const auto& c : cases) {
    EXPECT_EQ(holds(changed(c.base, c.changes)), c.holds) << c.name;
  }
}

// These two prefixes end in a slash and take a member name directly. The prefixes given to
// expect_every_member_checked must not, because that function adds the slash itself.
const std::string kRb = "/receipt/canonicalReadback/";
const std::string kTarget = "/result/target/";

// Every text, boolean and integer member directly in the object at `prefix`, changed
// one at a time (a text lengthened, a boolean flipped, an integer raised), must break
// the match, except the `free` members whose value is only bounded.
void expect_every_member_checked(const std::string& name, const Json& doc, const std::string& prefix,
                                 const std::set<std::string>& free, bool (*holds)(const Json&)) {
  // The unchanged document must pass first. If it failed already, every changed copy would fail
  // too and each member would look checked. The assertion leaves only this helper, so the calling
  // test goes on with its next document.
  ASSERT_TRUE(holds(doc)) << name;
  const Json& object = doc.at(Json::json_pointer(prefix));
  for (auto it = object.begin(); it != object.end(); ++it) {
    Json other;
    if (it->is_string()) {
      // Lengthening always gives a different text, for example r1 becomes r1-changed, and adds
      // only 8 bytes, so a short text that is merely bounded stays within its bound and belongs in
      // free.
      other = it->get<std::string>() + "-changed";
    } else if (it->is_boolean()) {
      other = !it->get<bool>();
    } else if (it->is_number_integer()) {
      // Raising rather than lowering keeps a member with only a lower limit valid. A physical size
      // may be larger but not zero, which is why physicalSizeBytes is listed as free in several
      // calls below.
      other = it->get<std::int64_t>() + 1;
    } else {
      // Nulls, arrays, nested objects and fractions are passed over. A nested object is swept only
      // by a call of its own with a longer prefix, as done for bindingReadback, and otherwise
      // depends on the case tables.
      continue;
    }
    // The expectation works both ways: a member outside free must break the match, and a member in
    // free must leave it intact, so listing a checked member as free fails as well. The key goes
    // into the pointer unescaped, so swept keys may hold neither a slash nor a tilde.
    EXPECT_EQ(holds(changed(doc, {{prefix + "/" + it.key(), other}})), free.contains(it.key()))
        << name << ": " << it.key();
  }
}

// The sweep uses receipt_verifies and not contract_holds, so a member counts as checked when any
// step of the whole chain refuses it. A projectId, for instance, is compared there with the
// target's.
TEST(EffectContracts, EveryFixedMemberIsChecked) {
  const std::string rb = "/receipt/canonicalReadback";
  expect_every_member_checked("outputs", finding_create(), rb, {"title", "brief", "updatedAt"}, receipt_verifies);
  expect_every_member_checked("literature", literature_create(), rb, {"title"}, receipt_verifies);
  // The values of f1 to f13 are free but the members are still counted. The read-back has 15
  // members: the table below removes f13 to get 14 and adds f14 to get 16, and both are refused.
  expect_every_member_checked("route", route_create(), rb,
                              {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12", "f13"},
                              receipt_verifies);
  // With an empty free set no text, boolean or integer directly in this read-back may vary. Its
  // parentTarget is an object, which the sweep skips, so the case table changes an entityId inside
  // it instead.
  expect_every_member_checked("aggregate parent", aggregate_parent(), rb, {}, receipt_verifies);
  expect_every_member_checked("review candidate", review_candidate(), rb, {}, receipt_verifies);
  expect_every_member_checked("finding Quick Analysis candidate", quick_candidate("finding", "primary"), rb,
                              {"physicalSizeBytes"}, receipt_verifies);
  expect_every_member_checked("literature Quick Analysis candidate", quick_candidate("literature", "literature_outline"),
                              rb, {"physicalSizeBytes"}, receipt_verifies);
  // The source file and the two paths are free here because the sweep's change keeps them
  // acceptable: a source id only has to differ from the new file, and a candidate path with a
  // longer file name still lies in the same directory and still differs from the source path.
  expect_every_member_checked(
      "experiment Save As", save_as_experiment(), rb,
      {"candidateOccurredAt", "sourceFileRefId", "sourcePathIdentityKey", "candidatePathIdentityKey"}, receipt_verifies);
  expect_every_member_checked("run Save As", save_as_run(), rb,
                              {"candidateOccurredAt", "previousCurrentBodyFingerprint", "physicalSizeBytes"},
                              receipt_verifies);
  // The binding is swept on its own because the call above skips nested objects. Its current file
  // stays fixed, since it has to agree with the previous current file named in the read-back,
  // while the default manuscript only must not be the new file.
  expect_every_member_checked("run binding", save_as_run(), rb + "/bindingReadback", {"id", "defaultManuscriptFileRefId"},
                              receipt_verifies);
  // The two manuscript counts are free because raising them keeps them valid. The limit is below:
  // the Save As table refuses a count of 1 for the channel that was saved.
  expect_every_member_checked("literature Save As", save_as_literature("dedicated_notes"), rb,
                              {"candidateOccurredAt", "previousOutlineCurrentBodyFingerprint",
                               "previousDedicatedNotesCurrentBodyFingerprint", "physicalSizeBytes",
                               "outlineManuscriptCount", "dedicatedNotesManuscriptCount"},
                              receipt_verifies);
  // The outline binding is swept on a document saved to the outline channel, whereas the call
  // above uses one saved to the notes channel, so both literature forms pass through the whole
  // chain at least once.
  expect_every_member_checked("literature outline binding", save_as_literature("literature_outline"),
                              rb + "/outlineBindingReadback", {"defaultManuscriptFileRefId"}, receipt_verifies);
}

TEST(EffectContracts, PermittedEffectsOnly) {
  using ai_operations::EffectContract;
  using ai_operations::permitted_effect;
  // The four texts are judged together and the answer is the contract to apply, or nothing.
  // Comparing the answer with a contract also fails when it is empty, so these lines need no
  // separate test for a value.
  EXPECT_EQ(permitted_effect("task", "task", "CREATE", "planningService.createTask"), EffectContract::Planning);
  EXPECT_EQ(permitted_effect("outputGap", "outputGap", "CREATE", "outputConversionService.createOutputGapForDeposition"),
            EffectContract::Outputs);
  // The aggregate service is not tied to a list of modules. It needs the entity type to equal the
  // module and the operation to be UPDATE: anything/anything passes, while a/b with UPDATE and a/a
  // with CREATE are in the refused list.
  EXPECT_EQ(permitted_effect("anything", "anything", "UPDATE", "aiStandardResultAdapterService.aggregateParentReceipt"),
            EffectContract::AggregateParent);
  EXPECT_EQ(permitted_effect("literature", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"),
            EffectContract::QuickAnalysisCandidate);
  // Most of these are one step away from a permitted row: the right service with another
  // operation, another entity type or another module. The last differs only in the case of one
  // letter, so service names are compared exactly.
  const std::vector<std::array<const char*, 4>> refused = {
      {"task", "task", "UPDATE", "planningService.createTask"},
      {"task", "routeNode", "CREATE", "planningService.createTask"},
      {"route", "route", "CREATE", "planningService.createRouteNode"},
      {"finding", "finding", "CREATE", "outputConversionService.updateFinding"},
      {"a", "b", "UPDATE", "aiStandardResultAdapterService.aggregateParentReceipt"},
      {"a", "a", "CREATE", "aiStandardResultAdapterService.aggregateParentReceipt"},
      {"task", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"},
      {"review", "fileRef", "NEW_MANUSCRIPT", "experimentManuscriptSaveAsAdapter.saveAs"},
      {"task", "task", "CREATE", "planningService.createtask"},
  };
  for (const auto& [module, type, operation, service] : refused) {
    EXPECT_FALSE(permitted_effect(module, type, operation, service)) << module << " " << service;
  }
}

TEST(EffectContracts, PlanningReviewAndOutputs) {
  // Limits are tested on both sides: a title of 800 bytes passes and 801 fails, and updatedAt
  // passes at 80 and fails at 81. The route UPDATE case changes action, operation, service and
  // target entity together, because they have to agree. A null fingerprint in an outputs read-back
  // passes only when the result stores none, so a stored one cannot be dropped unnoticed.
  expect_cases(
      {
          {"task CREATE whose read-back holds only projectId", task_create(), {}, true},
          {"task CREATE for a route target", task_create(), {{kTarget + "module", "route"}}, false},
          {"task CREATE for another entity type", task_create(), {{kTarget + "entityType", "taskX"}}, false},
          {"task UPDATE", task_update(), {}, true},
          {"task UPDATE of another entity", task_update(), {{kTarget + "entityId", "t2"}}, false},
          {"task UPDATE without a target entity", task_update(), {{kTarget + "entityId", std::nullopt}}, false},
          {"route CREATE", route_create(), {}, true},
          {"route with 14 members", route_create(), {{kRb + "f13", std::nullopt}}, false},
          {"route with 16 members", route_create(), {{kRb + "f14", 14}}, false},
          {"route id not the entity", route_create(), {{kRb + "id", "n2"}}, false},
          {"route CREATE naming a target entity", route_create(), {{kTarget + "entityId", "n1"}}, false},
          {"route UPDATE", route_create(),
           {{"/result/action", "UPDATE"}, {"/receipt/operation", "UPDATE"},
            {"/receipt/service", "planningService.updateRouteNode"}, {kTarget + "entityId", "n1"}}, true},
          {"review CREATE", review_create(), {}, true},
          {"review CREATE naming a target entity", review_create(), {{kTarget + "entityId", "rv1"}}, false},
          {"review CREATE id not the entity", review_create(), {{kRb + "id", "rv2"}}, false},
          {"review UPDATE", review_update(), {}, true},
          {"review UPDATE of another result", review_update(), {{kRb + "resultCorrelationId", "r2"}}, false},
          {"finding CREATE", finding_create(), {}, true},
          {"outputs with 8 members", finding_create(), {{kRb + "brief", std::nullopt}}, false},
          {"outputs with 10 members", finding_create(), {{kRb + "more", 1}}, false},
          {"title of 800 bytes", finding_create(), {{kRb + "title", text_of_bytes(800)}}, true},
          {"title of 801 bytes", finding_create(), {{kRb + "title", text_of_bytes(801)}}, false},
          {"title of white space", finding_create(), {{kRb + "title", " \t "}}, false},
          {"brief not a text", finding_create(), {{kRb + "brief", nullptr}}, false},
          {"structured summary not an array", finding_create(), {{kRb + "structuredSummary", Json::object()}}, false},
          {"updatedAt of 80 bytes", finding_create(), {{kRb + "updatedAt", text_of_bytes(80)}}, true},
          {"updatedAt of 81 bytes", finding_create(), {{kRb + "updatedAt", text_of_bytes(81)}}, false},
          {"another result", finding_create(), {{kRb + "resultId", "r2"}}, false},
          {"another authorisation", finding_create(), {{"/aid", "auth-2"}}, false},
          {"another stored fingerprint", finding_create(), {{kRb + "confirmedPayloadFingerprint", "mv13-a6-ffffffff"}},
           false},
          {"fingerprint null while one is stored", finding_create(), {{kRb + "confirmedPayloadFingerprint", nullptr}},
           false},
          {"fingerprint null and none stored", finding_create(),
           {{kRb + "confirmedPayloadFingerprint", nullptr}, {"/result/confirmedPayloadFingerprint", std::nullopt}},
           true},
          {"target of another module", finding_create(), {{kTarget + "module", "resultItem"}}, false},
      },
      contract_holds);
}

TEST(EffectContracts, ExperimentsAndRuns) {
  // The parent of a run comes from different places. On CREATE the read-back's experimentId is
  // compared with the effective parent given beside the result, on UPDATE with the target's
  // parentExperimentId. Absent on both sides passes and absent on one side fails. Unlike the
  // outputs contract, an experiment read-back without its fingerprint member fails even when the
  // result stores none.
  expect_cases(
      {
          {"experiment CREATE", experiment_create(), {}, true},
          {"experiment operation id not the result", experiment_create(), {{kRb + "operationId", "r2"}}, false},
          {"experiment without a fingerprint", experiment_create(), {{kRb + "confirmedPayloadFingerprint", std::nullopt}},
           false},
          {"experiment without a fingerprint and none stored", experiment_create(),
           {{kRb + "confirmedPayloadFingerprint", std::nullopt}, {"/result/confirmedPayloadFingerprint", std::nullopt}},
           false},
          {"experiment CREATE naming a target entity", experiment_create(), {{kTarget + "entityId", "e1"}}, false},
          {"experiment UPDATE", experiment_create(),
           {{"/result/action", "UPDATE"}, {"/receipt/operation", "UPDATE"},
            {"/receipt/service", "experimentService.updateExperiment"}, {kTarget + "entityId", "e1"}}, true},
          {"run CREATE under the effective parent", experiment_run_create(), {}, true},
          {"run CREATE under another experiment", experiment_run_create(), {{kRb + "experimentId", "e2"}}, false},
          {"run CREATE without experiment but with a parent", experiment_run_create(),
           {{kRb + "experimentId", std::nullopt}}, false},
          {"run CREATE without experiment and without parent", experiment_run_create(),
           {{kRb + "experimentId", std::nullopt}, {"/parent", nullptr}}, true},
          {"run CREATE naming an experiment without parent", experiment_run_create(), {{"/parent", nullptr}}, false},
          {"run UPDATE", experiment_run_update(), {}, true},
          {"run UPDATE under another experiment", experiment_run_update(), {{kRb + "experimentId", "e2"}}, false},
          {"run UPDATE without the target's parent", experiment_run_update(), {{kRb + "experimentId", std::nullopt}},
           false},
          {"run UPDATE, both without parent", experiment_run_update(),
           {{kRb + "experimentId", std::nullopt}, {kTarget + "parentExperimentId", std::nullopt}}, true},
      },
      contract_holds);
}

TEST(EffectContracts, Literature) {
  // Update times are compared as text. 2025-01-01T00:00:00Z1 counts as later than
  // 2025-01-01T00:00:00Z because a longer text with the same beginning sorts after it, while an
  // equal time is refused. These cases change updatedAt and appliedUpdatedAt together, since the
  // two must be equal and a mismatch would otherwise cause the refusal. The operation key carries
  // the action in lower case, so a16-lit-CREATE fails.
  expect_cases(
      {
          {"literature CREATE", literature_create(), {}, true},
          {"CREATE whose target carries expectedUpdatedAt", literature_create(),
           {{kTarget + "expectedUpdatedAt", nullptr}}, false},
          {"20 members", literature_create(), {{kRb + "x7", std::nullopt}}, false},
          {"22 members", literature_create(), {{kRb + "x8", nullptr}}, false},
          {"operation key with the upper-case action", literature_create(),
           {{kRb + "operationKey", "a16-lit-CREATE:r1:auth-1"}}, false},
          {"structured state with a number", literature_create(),
           {{kRb + "structuredState/dedicated_notes/other", 5}}, false},
          {"structured state without limitations", literature_create(),
           {{kRb + "structuredState/literature_outline/limitations", std::nullopt}}, false},
          {"structured text of 45000 bytes", literature_create(),
           {{kRb + "structuredState/literature_outline/other", text_of_bytes(45000)}}, true},
          {"structured text of 45001 bytes", literature_create(),
           {{kRb + "structuredState/literature_outline/other", text_of_bytes(45001)}}, false},
          {"structured state with a third channel", literature_create(),
           {{kRb + "structuredState/more", Json::object()}}, false},
          {"CREATE with a primary project", literature_create(),
           {{kTarget + "primaryProjectId", "pp"}, {kRb + "primaryProjectId", "pp"}}, false},
          {"CREATE without the target's primary project", literature_create(),
           {{kTarget + "primaryProjectId", std::nullopt}}, false},
          {"appliedUpdatedAt not updatedAt", literature_create(), {{kRb + "appliedUpdatedAt", "2025"}}, false},
          {"tags not an array", literature_create(), {{kRb + "tags", "a"}}, false},
          {"blank title", literature_create(), {{kRb + "title", " "}}, false},
          {"literature UPDATE", literature_update(), {}, true},
          {"UPDATE at the expected time", literature_update(), {{kRb + "updatedAt", "2025-01-01T00:00:00Z"},
                                                                {kRb + "appliedUpdatedAt", "2025-01-01T00:00:00Z"}},
           false},
          {"UPDATE earlier than expected", literature_update(), {{kRb + "updatedAt", "2024-12-31T23:59:59Z"},
                                                                 {kRb + "appliedUpdatedAt", "2024-12-31T23:59:59Z"}},
           false},
          {"UPDATE longer text of the same prefix", literature_update(),
           {{kRb + "updatedAt", "2025-01-01T00:00:00Z1"}, {kRb + "appliedUpdatedAt", "2025-01-01T00:00:00Z1"}}, true},
          {"UPDATE with a lower-case create key", literature_update(),
           {{kRb + "operationKey", "a16-lit-create:r1:auth-1"}}, false},
          {"UPDATE of another primary project", literature_update(), {{kRb + "primaryProjectId", "pp2"}}, false},
      },
      contract_holds);
}

TEST(EffectContracts, AggregateParentAndReviewCandidate) {
  // The aggregate read-back must have exactly 5 members. The case without requestedBusinessEffect
  // adds another member to stay at 5, so it is the missing flag that gets refused and not the
  // count. The parent target is compared with the settled target inside the settlement block,
  // which is why removing that block fails this contract too.
  expect_cases(
      {
          {"aggregate parent", aggregate_parent(), {}, true},
          {"business effect requested", aggregate_parent(), {{kRb + "requestedBusinessEffect", true}}, false},
          {"business effect as a text", aggregate_parent(), {{kRb + "requestedBusinessEffect", "false"}}, false},
          {"business effect absent", aggregate_parent(),
           {{kRb + "requestedBusinessEffect", std::nullopt}, {kRb + "more", 1}}, false},
          {"4 members", aggregate_parent(), {{kRb + "parentAction", std::nullopt}}, false},
          {"6 members", aggregate_parent(), {{kRb + "more", 1}}, false},
          {"parent target not the settled target", aggregate_parent(), {{kRb + "parentTarget/entityId", "f2"}}, false},
          {"parent target with no settlement block", aggregate_parent(),
           {{"/receipt/standardResultParentSettlement", std::nullopt}}, false},
          {"another entity", aggregate_parent(), {{"/receipt/entityId", "f2"}}, false},
          {"parent action CREATE", aggregate_parent(), {{kRb + "parentAction", "CREATE"}}, false},
          {"review candidate", review_candidate(), {}, true},
          {"review candidate of another review", review_candidate(), {{kRb + "reviewId", "rv2"}}, false},
          {"review candidate, both without review", review_candidate(),
           {{kRb + "reviewId", std::nullopt}, {kTarget + "entityId", std::nullopt}}, true},
          {"review candidate on another channel", review_candidate(), {{kTarget + "manuscriptChannel", "notes"}}, false},
          {"review candidate with another request", review_candidate(), {{kRb + "candidateRequestId", "r2"}}, false},
          {"review candidate of another file", review_candidate(), {{kRb + "fileRefId", "fr2"}}, false},
      },
      contract_holds);
}

TEST(EffectContracts, QuickAnalysisCandidate) {
  // The three documents are built once and shared by the cases, which differ only in their change
  // lists. A finding has no sibling channel, while the two literature channels are each other's
  // sibling.
  const Json finding = quick_candidate("finding", "primary");
  const Json notes = quick_candidate("literature", "dedicated_notes");
  const Json outline = quick_candidate("literature", "literature_outline");
  // The read-back must have 39 members, so the case that removes three sibling members puts in a,
  // b and c to keep the count. Other cases change several places at once for the same reason: the
  // wrong authorisation is repeated in the read-back, and the notes channel is set in the target,
  // the read-back, both bindings and the source, so that only the rule under test is broken.
  expect_cases(
      {
          {"finding candidate", finding, {}, true},
          {"38 members", finding, {{kRb + "readbackState", std::nullopt}}, false},
          {"40 members", finding, {{kRb + "more", 1}}, false},
          {"sibling members absent for a finding", finding,
           {{kRb + "literatureSiblingChannel", std::nullopt},
            {kRb + "literatureSiblingBindingBefore", std::nullopt},
            {kRb + "literatureSiblingBindingAfter", std::nullopt}, {kRb + "a", 1}, {kRb + "b", 2}, {kRb + "c", 3}},
           false},
          {"authorisation not the run's, even when the read-back repeats it", finding,
           {{"/aid", "auth-9"}, {kRb + "authorizationId", "auth-9"}, {kRb + "operationId", "qa-candidate:r1:auth-9"}},
           false},
          {"another run", finding, {{kRb + "quickAnalysisRunId", "qa-run-2"}}, false},
          {"no Quick Analysis target", finding, {{"/result/source", Json::object()}}, false},
          {"Quick Analysis target of 6 members", finding, {{"/result/source/quickAnalysisTarget/whitelistFingerprint",
                                                            std::nullopt}}, false},
          {"Quick Analysis target in another project", finding,
           {{"/result/source/quickAnalysisTarget/projectOrScopeId", "p2"}}, false},
          {"binding after differs", finding, {{kRb + "bindingAfter/updatedAt", "later"}}, false},
          {"binding current file is the candidate", finding,
           {{kRb + "bindingBefore/currentFileRefId", "fr1"}, {kRb + "bindingAfter/currentFileRefId", "fr1"}}, false},
          {"source file is the candidate", finding, {{kRb + "sourceFileRefId", "fr1"}}, false},
          {"candidate directory elsewhere", finding, {{kRb + "candidateDirectoryPathIdentityKey", "/elsewhere"}},
           false},
          {"freshness token changed", finding, {{kRb + "sourceFreshnessTokenAfter", "tok-2"}}, false},
          {"physical body differs", finding, {{kRb + "physicalBodyFingerprint", "mv13-a6-00000002"}}, false},
          {"size zero", finding, {{kRb + "physicalSizeBytes", 0}}, false},
          {"a channel no Quick Analysis has", finding,
           {{kTarget + "manuscriptChannel", "notes"}, {kRb + "manuscriptChannel", "notes"},
            {kRb + "bindingBefore/manuscriptChannel", "notes"}, {kRb + "bindingAfter/manuscriptChannel", "notes"},
            {"/result/source/quickAnalysisTarget/channel", "notes"}},
           false},
          {"literature notes candidate", notes, {}, true},
          {"literature outline candidate", outline, {}, true},
          {"notes whose sibling is notes", notes, {{kRb + "literatureSiblingChannel", "dedicated_notes"}}, false},
          {"sibling binding changed", notes, {{kRb + "literatureSiblingBindingAfter/updatedAt", "later"}}, false},
          {"literature with null sibling", notes,
           {{kRb + "literatureSiblingChannel", nullptr}, {kRb + "literatureSiblingBindingBefore", nullptr},
            {kRb + "literatureSiblingBindingAfter", nullptr}},
           false},
      },
      contract_holds);
}

TEST(EffectContracts, SaveAs) {
  // The bases follow different rules for the generation. An experiment and a literature Save As
  // must carry one, whereas a run may leave it out provided the candidate request id is left out
  // as well.
  const Json experiment = save_as_experiment();
  const Json run = save_as_run();
  // The literature channels are not interchangeable. Each has its own operation key and its own
  // read-back state, and a notes document that carries the outline's key or state is refused.
  const Json notes = save_as_literature("dedicated_notes");
  const Json outline = save_as_literature("literature_outline");
  // A generation must be a positive JSON integer that fits in 64 signed bits: 3.0 fails as a
  // fraction, and 9223372036854775808 fails as one above the largest value although its request id
  // agrees with it. The request id ends in the generation, so the two change together where only
  // the range is meant. An authorisation fingerprint is the prefix mv13-a6- and 8 more characters,
  // 16 bytes in all, in either letter case.
  expect_cases(
      {
          {"experiment Save As", experiment, {}, true},
          {"experiment generation 0", experiment, {{kRb + "operationGeneration", 0}}, false},
          {"experiment generation negative", experiment, {{kRb + "operationGeneration", -3}}, false},
          {"experiment generation a fraction", experiment, {{kRb + "operationGeneration", 3.0}}, false},
          {"experiment generation missing", experiment, {{kRb + "operationGeneration", std::nullopt}}, false},
          {"experiment generation beyond i64", experiment,
           {{kRb + "operationGeneration", 9223372036854775808ULL},
            {kRb + "candidateRequestId", "a11-exp-man:r1:auth-1:9223372036854775808"}},
           false},
          {"experiment request of another generation", experiment,
           {{kRb + "candidateRequestId", "a11-exp-man:r1:auth-1:4"}}, false},
          {"experiment source file is the new file", experiment, {{kRb + "sourceFileRefId", "fr1"}}, false},
          {"experiment candidate path is the source path", experiment,
           {{kRb + "candidatePathIdentityKey", "/root/e1/a.md"}}, false},
          {"experiment candidate directory elsewhere", experiment,
           {{kRb + "candidateDirectoryPathIdentityKey", "/root/e2"}}, false},
          {"experiment on another channel", experiment, {{kTarget + "manuscriptChannel", "notes"}}, false},
          {"experiment current switched", experiment, {{kRb + "currentChanged", true}}, false},
          {"run Save As", run, {}, true},
          {"run without generation nor request", run,
           {{kRb + "operationGeneration", std::nullopt}, {kRb + "candidateRequestId", std::nullopt}}, true},
          {"run without generation but with a request", run, {{kRb + "operationGeneration", std::nullopt}}, false},
          {"run new file is the previous current", run,
           {{kRb + "previousCurrentFileRefId", "fr1"}, {kRb + "preservationOperationSourceFileRefId", "fr1"},
            {kRb + "bindingReadback/currentFileRefId", "fr1"}},
           false},
          {"run new file is the default manuscript", run, {{kRb + "bindingReadback/defaultManuscriptFileRefId", "fr1"}},
           false},
          {"run binding moved", run, {{kRb + "bindingReadback/currentFileRefId", "cur2"}}, false},
          {"run authorisation fingerprint upper case", run, {{kRb + "authorizationFingerprint", "mv13-a6-AAAABBBB"}},
           true},
          {"run authorisation fingerprint of 15 bytes", run, {{kRb + "authorizationFingerprint", "mv13-a6-aaaabbb"}},
           false},
          {"run authorisation fingerprint of 17 bytes", run,
           {{kRb + "authorizationFingerprint", "mv13-a6-aaaabbbb0"}}, false},
          {"run authorisation fingerprint of another prefix", run,
           {{kRb + "authorizationFingerprint", "mv12-a6-aaaabbbb"}}, false},
          {"run baseline of the literature", run,
           {{kRb + "preEffectBaselineSource", "CONFIRM_TIME_DUAL_CHANNEL_BASELINE"}}, false},
          {"run of another parent", run, {{kRb + "parentExperimentId", "e2"}}, false},
          {"literature notes Save As", notes, {}, true},
          {"literature outline Save As", outline, {}, true},
          {"literature with a body", notes, {{kRb + "body", "text"}}, false},
          {"literature with a target path", notes, {{kRb + "targetPath", "/x"}}, false},
          {"notes count below two", notes, {{kRb + "dedicatedNotesManuscriptCount", 1}}, false},
          {"outline count below two", outline, {{kRb + "outlineManuscriptCount", 1}}, false},
          {"new file is the outline's current", notes,
           {{kRb + "previousOutlineCurrentFileRefId", "fr1"}, {kRb + "outlineBindingReadback/currentFileRefId", "fr1"}},
           false},
          {"new file is the notes' default", notes,
           {{kRb + "dedicatedNotesBindingReadback/defaultManuscriptFileRefId", "fr1"}}, false},
          {"outline state on the notes channel", notes,
           {{kRb + "readbackState",
             "AUTHORITATIVE_LITERATURE_OUTLINE_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"}},
           false},
          {"literature on the primary channel", notes, {{kTarget + "manuscriptChannel", "primary"},
                                                        {kRb + "manuscriptChannel", "primary"}},
           false},
          {"literature key of the other channel", notes,
           {{kRb + "operationId", "a17-lit-outline-man:r1:auth-1"},
            {kRb + "candidateRequestId", "a17-lit-outline-man:r1:auth-1:2"}},
           false},
          {"literature without generation", notes,
           {{kRb + "operationGeneration", std::nullopt}, {kRb + "candidateRequestId", std::nullopt}}, false},
      },
      contract_holds);
}

TEST(EffectMatchers, ParentSettlementPresence) {
  // Presence is decided by the member and not by its value: with absent or empty manuscript
  // effects, even a settlement of null is refused. With manuscript effects the settlement is
  // required.
  expect_cases(
      {
          {"no manuscript effects, no settlement", task_create(), {}, true},
          {"no manuscript effects, a settlement", task_create(),
           {{"/receipt/standardResultParentSettlement", Json::object()}}, false},
          {"empty manuscript effects, a null settlement", task_create(),
           {{"/result/confirmedPayload/manuscriptEffects", Json::array()},
            {"/receipt/standardResultParentSettlement", nullptr}},
           false},
          {"empty manuscript effects, no settlement", task_create(),
           {{"/result/confirmedPayload/manuscriptEffects", Json::array()}}, true},
          {"manuscript effects, no settlement", earlier_form_parent("Body"),
           {{"/receipt/standardResultParentSettlement", std::nullopt}}, false},
      },
      settlement_matches);
}

TEST(EffectMatchers, EarlierFormSettlement) {
  const Json base = earlier_form_parent("Body");
  const std::string p = "/receipt/standardResultParentSettlement/";
  const std::string cr = p + "manuscriptReceipts/0/receipt/canonicalReadback/";
  // The operation id joins the key, the result, the channel and the authorisation. The request id
  // is this text followed by a colon and the generation, so the bare operation id is refused while
  // a generation is present.
  const std::string op = "a11-exp-man:r1:manuscript:primary:auth-1";
  // The settlement has 6 members and counts the business effect along with the manuscripts. One
  // business effect and one manuscript make a settledEffectCount of 2, so 1 and 3 are both
  // refused. A receipt without a generation passes only if its request id is gone too, and a
  // generation of 0 beside a request id fails.
  expect_cases(
      {
          {"earlier form", base, {}, true},
          {"five members", base, {{p + "productAction", std::nullopt}}, false},
          {"seven members", base, {{p + "more", 1}}, false},
          {"product action UPDATE", base, {{p + "productAction", "UPDATE"}}, false},
          {"no business effect", base, {{p + "requestedBusinessEffect", false}}, false},
          {"count one below", base, {{p + "settledEffectCount", 1}}, false},
          {"count one above", base, {{p + "settledEffectCount", 3}}, false},
          {"business receipt differs", base, {{p + "businessReceipt/entityId", "e2"}}, false},
          {"another requested channel", base, {{p + "requestedManuscriptEffects/0", "notes"}}, false},
          {"receipt entry of three members", base, {{p + "manuscriptReceipts/0/more", 1}}, false},
          {"generation 0 with a request id", base, {{cr + "operationGeneration", 0}}, false},
          {"generation missing with a request id", base, {{cr + "operationGeneration", std::nullopt}}, false},
          {"generation missing, no request id", base,
           {{cr + "operationGeneration", std::nullopt}, {cr + "candidateRequestId", std::nullopt}}, true},
          {"generation 3, request without it", base, {{cr + "candidateRequestId", op}}, false},
          {"operation id of another authorisation", base,
           {{cr + "operationId", "a11-exp-man:r1:manuscript:primary:auth-2"}}, false},
          {"byte-wise body fingerprint", base,
           {{"/result/confirmedPayload/manuscriptEffects/0/body", "L\xC3\xADnea"}}, false},
          {"another owner", base, {{cr + "experimentId", "e2"}}, false},
          {"another file", base, {{cr + "fileRefId", "fr-2"}}, false},
          {"current switched", base, {{cr + "currentChanged", true}}, false},
          {"candidate path is the source path", base, {{cr + "candidatePathIdentityKey", "/root/e/current.md"}}, false},
          {"manuscript receipt of seven members", base, {{p + "manuscriptReceipts/0/receipt/more", 1}}, false},
          {"three manuscript effects", base,
           {{"/result/confirmedPayload/manuscriptEffects/1", manuscript_effect("a", "b")},
            {"/result/confirmedPayload/manuscriptEffects/2", manuscript_effect("c", "d")}},
           false},
          {"a DELETE_SUGGESTION", base, {{"/result/action", "DELETE_SUGGESTION"}}, false},
      },
      settlement_matches);

  // The body fingerprint is over code points: a body with non-ASCII text matches the
  // receipt built for it and no receipt built from a byte-wise hash.
  const std::string body = "L\xC3\xADnea \xE4\xB8\xAD";
  // This body is 7 code points long but 10 bytes, because the accented letter takes 2 bytes and
  // the last character 3. Counting bytes instead of code points would therefore feed different
  // values into the hash.
  EXPECT_TRUE(settlement_matches(earlier_form_parent(body)));
}

TEST(EffectMatchers, CurrentFormWalk) {
  const std::string p = "/receipt/standardResultParentSettlement/";
  const Json two = current_form_parent("literature", {{"dedicated_notes", "Notes"}, {"literature_outline", "Outline"}});
  // A failed effect keeps all six members. Its receipt is null, and the code and message must say
  // why: a blank code or one of 201 bytes is refused in the table below.
  const Json failure = {{"channel", "literature_outline"},
                        {"effectResultId", "r1:manuscript:literature_outline"},
                        {"outcome", "PROVEN_NO_EFFECT_FAILURE"},
                        {"receipt", nullptr},
                        {"failureCode", "WRITE_FAILED"},
                        {"failureMessage", "disk full"}};
  // The copies for the first position change both channel and effectResultId, because the id ends
  // in the channel and an outcome whose id names another channel is refused for that alone.
  Json first_failure = failure;
  first_failure["channel"] = "dedicated_notes";
  first_failure["effectResultId"] = "r1:manuscript:dedicated_notes";
  // An effect that was not reached has neither a receipt nor a failure. It is accepted only behind
  // a failure, as the cases with it in second and in first place show.
  Json unreached = {{"channel", "literature_outline"},
                    {"effectResultId", "r1:manuscript:literature_outline"},
                    {"outcome", "NOT_REACHED"},
                    {"receipt", nullptr},
                    {"failureCode", nullptr},
                    {"failureMessage", nullptr}};
  Json first_unreached = unreached;
  first_unreached["channel"] = "dedicated_notes";
  first_unreached["effectResultId"] = "r1:manuscript:dedicated_notes";
  // manuscriptReceipts repeats the receipts of the successful outcomes only. When the second
  // effect fails the list must shrink to this one entry, and keeping both is refused.
  const Json only_first_receipt = Json::array({two[Json::json_pointer(p + "manuscriptReceipts/0")]});
  const Json second_receipt = two[Json::json_pointer(p + "manuscriptReceipts/1")];

  // The outcomes are read in order: successes may be followed by one failure, and what comes after
  // it was not reached, so failure then success is refused. The count is the business effect plus
  // the successes: two successes give 3 and FULL_SUCCESS, success then failure gives 2 and
  // PROVEN_PARTIAL, and failure then not reached gives 1. Cases that change an outcome also adjust
  // the receipts, count and class, so that only one rule is broken.
  expect_cases(
      {
          {"success + success, FULL_SUCCESS", two, {}, true},
          {"ten members", two, {{p + "outcomeClass", std::nullopt}, {p + "x", 1}}, false},
          {"twelve members", two, {{p + "x", 1}}, false},
          {"success + failure, PROVEN_PARTIAL, count 2", two,
           {{p + "manuscriptOutcomes/1", failure}, {p + "manuscriptReceipts", only_first_receipt},
            {p + "settledEffectCount", 2}, {p + "outcomeClass", "PROVEN_PARTIAL"}},
           true},
          {"success + failure called FULL_SUCCESS", two,
           {{p + "manuscriptOutcomes/1", failure}, {p + "manuscriptReceipts", only_first_receipt},
            {p + "settledEffectCount", 2}},
           false},
          {"success + failure with the count one above", two,
           {{p + "manuscriptOutcomes/1", failure}, {p + "manuscriptReceipts", only_first_receipt},
            {p + "settledEffectCount", 3}, {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
          {"success + failure keeping both receipts", two,
           {{p + "manuscriptOutcomes/1", failure}, {p + "settledEffectCount", 2}, {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
          {"failure + success", two,
           {{p + "manuscriptOutcomes/0", first_failure},
            {p + "manuscriptReceipts", Json::array({second_receipt})},
            {p + "settledEffectCount", 2}, {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
          {"failure + not reached, business requested", two,
           {{p + "manuscriptOutcomes/0", first_failure}, {p + "manuscriptOutcomes/1", unreached},
            {p + "manuscriptReceipts", Json::array()}, {p + "settledEffectCount", 1},
            {p + "outcomeClass", "PROVEN_PARTIAL"}},
           true},
          {"not reached first", two,
           {{p + "manuscriptOutcomes/0", first_unreached}, {p + "manuscriptOutcomes/1", unreached},
            {p + "manuscriptReceipts", Json::array()}, {p + "settledEffectCount", 1},
            {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
          {"failure with a blank code", two,
           {{p + "manuscriptOutcomes/1", changed(failure, {{"/failureCode", " "}})},
            {p + "manuscriptReceipts", only_first_receipt}, {p + "settledEffectCount", 2},
            {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
          {"failure code of 201 bytes", two,
           {{p + "manuscriptOutcomes/1", changed(failure, {{"/failureCode", text_of_bytes(201)}})},
            {p + "manuscriptReceipts", only_first_receipt}, {p + "settledEffectCount", 2},
            {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
          {"an unknown outcome", two, {{p + "manuscriptOutcomes/1/outcome", "MAYBE"}}, false},
          {"another outcome class", two, {{p + "outcomeClass", "PARTIAL"}}, false},
          {"effect result id of another channel", two,
           {{p + "manuscriptOutcomes/0/effectResultId", "r1:manuscript:literature_outline"}}, false},
          {"receipt entry differs from the outcome's", two,
           {{p + "manuscriptReceipts/0/receipt/entityId", "fr-9"}}, false},
          {"settled target without the new entity", two, {{p + "settledTarget/entityId", std::nullopt}}, false},
          {"business effect not requested on a CREATE", two, {{p + "requestedBusinessEffect", false}}, false},
          {"business receipt differs", two, {{p + "businessReceipt/entityId", "lit2"}}, false},
          {"two effects on one channel", two,
           {{"/result/confirmedPayload/manuscriptEffects/1/channel", "dedicated_notes"}}, false},
          {"three effects", two,
           {{"/result/confirmedPayload/manuscriptEffects/2", manuscript_effect("primary", "x")}}, false},
          {"body of spaces", two, {{"/result/confirmedPayload/manuscriptEffects/0/body", "   "}}, false},
          {"effect of three members", two, {{"/result/confirmedPayload/manuscriptEffects/0/more", 1}}, false},
      },
      settlement_matches);

  // The body bound: exactly 45000 bytes passes, one more fails.
  EXPECT_TRUE(settlement_matches(current_form_parent("experiment", {{"primary", text_of_bytes(45000)}})));
  EXPECT_FALSE(settlement_matches(current_form_parent("experiment", {{"primary", text_of_bytes(45001)}})));
  // A current form with no manuscript effects fails.
  EXPECT_FALSE(settlement_matches(
      changed(current_form_parent("experiment", {{"primary", "x"}}),
              {{"/result/confirmedPayload/manuscriptEffects", Json::array()}})));
}

TEST(EffectMatchers, EveryFixedMemberIsChecked) {
  const std::string p = "/receipt/standardResultParentSettlement";
  const Json earlier = earlier_form_parent("Body");
  expect_every_member_checked("earlier form", earlier, p, {}, settlement_matches);
  // The sweep does not go into nested objects, so the manuscript receipt and its read-back each
  // need their own call; the call on the settlement itself covers only its direct members.
  expect_every_member_checked("earlier-form manuscript", earlier, p + "/manuscriptReceipts/0/receipt", {},
                              settlement_matches);
  expect_every_member_checked(
      "earlier-form read-back", earlier, p + "/manuscriptReceipts/0/receipt/canonicalReadback",
      {"candidateOccurredAt", "sourceFileRefId", "sourcePathIdentityKey", "candidatePathIdentityKey"},
      settlement_matches);
  const Json current = current_form_parent("experiment", {{"primary", "Body"}});
  expect_every_member_checked("current form", current, p, {}, settlement_matches);
  // Null members are skipped here, so this call covers the texts of the first outcome. What a null
  // failure code or receipt may turn into is left to the walk table.
  expect_every_member_checked("current-form outcome", current, p + "/manuscriptOutcomes/0", {}, settlement_matches);
}

TEST(EffectMatchers, SharedCandidateMembers) {
  const Json doc = current_form_parent("experiment", {{"primary", "Body"}});
  static const Json receipt = shared_candidate_receipt(doc["result"], kAuthorization, "e1", "primary", "Body", "fr-1");
  // Static so that the lambda below can use it without capturing it. A lambda with a capture does
  // not convert to the function pointer that expect_every_member_checked takes.
  static const auto result = result_of(doc);
  const auto holds = [](const Json& wrapped) {
    return ai_operations::mv14_a1_e5_shared_candidate_receipt_matches(result, kAuthorization, "e1", "primary", "Body",
                                                                      wrapped.at("r"));
  };
  // The matcher takes a receipt and not a whole document, so the receipt is put under r to give
  // the sweep a document and a prefix to work with. The lambda takes it out again.
  const Json wrapped = {{"r", receipt}};
  expect_every_member_checked("shared candidate", wrapped, "/r", {}, holds);
  // The candidate's path and identity key are free because a longer file name stays in the same
  // directory, and the size because it only has to be above zero. The table in
  // SharedCandidateReceipt shows where each of these stops being accepted.
  expect_every_member_checked("shared candidate read-back", wrapped, "/r/canonicalReadback",
                              {"candidatePath", "candidatePathIdentityKey", "physicalSizeBytes"}, holds);
}

TEST(EffectMatchers, CurrentFormWithoutBusinessEffect) {
  const std::string p = "/receipt/standardResultParentSettlement/";
  const Json base = aggregate_parent();
  // An UPDATE may settle manuscripts without a business effect, but then the payload may hold
  // nothing beyond them, and the business outcome and receipt must agree. Nothing counts for the
  // business side here, so a failed manuscript leaves a count of 0 and is refused even as
  // PROVEN_PARTIAL. In the walk table a failure with count 1 passes, because there the business
  // effect had settled.
  expect_cases(
      {
          {"UPDATE of manuscripts only", base, {}, true},
          {"payload with one more member", base, {{"/result/confirmedPayload/title", "t"}}, false},
          {"business effect claimed", base, {{p + "requestedBusinessEffect", true}}, false},
          {"business outcome proven", base, {{p + "businessOutcome", "PROVEN_SUCCESS"}}, false},
          {"business receipt carried", base, {{p + "businessReceipt", Json::object()}}, false},
          {"target of another entity", base, {{kTarget + "entityId", "f2"}, {p + "settledTarget/entityId", "f2"}},
           false},
          {"failure with nothing settled", base,
           {{p + "manuscriptOutcomes/0/outcome", "PROVEN_NO_EFFECT_FAILURE"}, {p + "manuscriptOutcomes/0/receipt", nullptr},
            {p + "manuscriptOutcomes/0/failureCode", "X"}, {p + "manuscriptOutcomes/0/failureMessage", "Y"},
            {p + "manuscriptReceipts", Json::array()}, {p + "settledEffectCount", 0},
            {p + "outcomeClass", "PROVEN_PARTIAL"}},
           false},
      },
      settlement_matches);
}

TEST(EffectMatchers, SharedCandidateReceipt) {
  const Json doc = current_form_parent("experiment", {{"primary", "Body"}});
  const auto result = result_of(doc);
  const Json receipt = shared_candidate_receipt(doc["result"], kAuthorization, "e1", "primary", "Body", "fr-1");
  const std::string cr = "/canonicalReadback/";
  // The directory must be the one that holds the candidate: /root/e1/sub/x.md with /root/e1/sub
  // passes, but /root is refused, and so is a bare candidate.md, which has no directory part. The
  // case that makes fr-1 the current file changes the ids and bindings before and after alike, so
  // it fails because the new file is already the current one and not because the two sides differ.
  const std::vector<std::pair<std::vector<Change>, bool>> cases = {
      {{}, true},
      {{{cr + "more", 1}}, false},
      {{{cr + "terminalCommitState", std::nullopt}}, false},
      {{{"/more", 1}}, false},
      {{{cr + "candidateDirectoryPathIdentityKey", "/root"}}, false},
      {{{cr + "candidatePathIdentityKey", "candidate.md"}, {cr + "candidateDirectoryPathIdentityKey", "candidate.md"}},
       false},
      {{{cr + "candidatePathIdentityKey", "/root/e1/sub/x.md"}, {cr + "candidateDirectoryPathIdentityKey", "/root/e1/sub"}},
       true},
      {{{cr + "bindingAfter/updatedAt", "later"}}, false},
      {{{cr + "currentFileRefIdBefore", "fr-1"},
        {cr + "currentFileRefIdAfter", "fr-1"},
        {cr + "bindingBefore/currentFileRefId", "fr-1"},
        {cr + "bindingAfter/currentFileRefId", "fr-1"}},
       false},
      {{{cr + "candidatePath", "/root/e1/current.md"}}, false},
      {{{cr + "physicalSizeBytes", 0}}, false},
      {{{cr + "parseCallAttemptId", "a2"}}, false},
      {{{cr + "authorizationSource", "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION"}}, false},
      {{{cr + "confirmedBodyFingerprint", "mv13-a6-00000000"}}, false},
      {{{"/service", "reviewCandidateService.saveCandidate"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The cases have no names, so the index in the message is what identifies a failure: it is the
    // position in the list above, counted from 0.
    EXPECT_EQ(ai_operations::mv14_a1_e5_shared_candidate_receipt_matches(result, kAuthorization, "e1", "primary",
                                                                         "Body", changed(receipt, cases[i].first)),
              cases[i].second)
        << "case " << i;
  }
  // These two calls leave the receipt valid and change an argument instead, first the owner and
  // then the authorisation. They show that the receipt is held against what the caller passes and
  // not only against itself.
  EXPECT_FALSE(ai_operations::mv14_a1_e5_shared_candidate_receipt_matches(result, kAuthorization, "e2", "primary",
                                                                          "Body", receipt));
  EXPECT_FALSE(
      ai_operations::mv14_a1_e5_shared_candidate_receipt_matches(result, "auth-2", "e1", "primary", "Body", receipt));
}

}  // namespace
}  // namespace tarvend::test::receipts
