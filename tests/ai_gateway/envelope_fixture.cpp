/*
 * Builds the JSON prompt envelopes, response contracts, receipts and request bodies that AI
 * gateway tests feed in or compare against. The three envelope builders share one path: a
 * constraint descriptor is made first, the policy segments are derived from it, and both go into a
 * common envelope. Further helpers extend a finished envelope, reduce its descriptor to a stored
 * reference, or wrap it in a stream request. The JSON builders keep no state between calls, so a
 * test can alter its copy freely. The last two helpers decode an envelope and load a golden file,
 * and both report trouble as a non-fatal test failure.
 */
#include "envelope_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvend::test::ai_gateway {

namespace {

// The shared invariant's ref and version 2 are fixed here and written again in
// shared_invariant_segment; change both together or descriptor and segment will disagree. Pass an
// empty JSON array when there are no bounded refs, so the field is [] and not null.
json descriptor(std::string_view category, std::string_view ref, int version, json bounded_refs) {
  return {{"category", category},
          {"lifecycle", "ACTIVE"},
          {"constraintRef", ref},
          {"constraintVersion", version},
          {"sharedInvariantRef", "morvik.ai.constraint.shared_invariant"},
          {"sharedInvariantVersion", 2},
          {"boundedPolicyRefs", std::move(bounded_refs)}};
}

json shared_invariant_segment() {
  return {{"kind", "shared_invariant"},
          {"ref", "morvik.ai.constraint.shared_invariant"},
          {"version", 2},
          {"text", kSharedInvariantText}};
}

// Copies category, ref, version and bounded refs out of the descriptor, so the segment can't drift
// from it: a descriptor at version 16 gives a segment at version 16. The descriptor must already
// hold these keys, because reading a missing key through a const json is undefined.
json category_segment(const json& descriptor, std::string_view text) {
  return {{"kind", "category_policy"},
          {"category", descriptor["category"]},
          {"ref", descriptor["constraintRef"]},
          {"version", descriptor["constraintVersion"]},
          {"boundedPolicyRefs", descriptor["boundedPolicyRefs"]},
          {"text", text}};
}

json envelope_of(json descriptor, std::string_view policy_text, std::string_view question) {
  // The segments have to be built before the return statement moves the descriptor away;
  // category_segment would otherwise read a moved-from value. The order in the array is shared
  // invariant first, then category policy.
  json segments = json::array({shared_invariant_segment(), category_segment(descriptor, policy_text)});
  return {{"constraintDescriptor", std::move(descriptor)},
          {"constraintSegments", std::move(segments)},
          {"researchContext", ""},
          {"conversationHistory", json::array()},
          {"userQuestion", question},
          {"finalPromptHardBudget", 45000}};
}

}  // namespace

json normal_qa_envelope() {
  return envelope_of(descriptor("NORMAL_QA", "morvik.ai.constraint.normal_qa", 16,
                                json::array({"morvik.ai.policy.normal_qa.presentation"})),
                     kNormalQaPolicyText, "What changed?");
}

// Starts from the common envelope and adds two fields the other categories don't get: the result
// contract and a dynamic context budget. Its maxCharacters repeats the 45000 that envelope_of
// writes as finalPromptHardBudget, as a separate literal.
json parse_draft_envelope() {
  json envelope = envelope_of(descriptor("PARSE_DRAFT", "morvik.ai.constraint.parse_draft", 26, json::array()),
                              kParseDraftPolicyText, "Parse the draft.");
  envelope["standardResultResponseContract"] = standard_result_contract_json();
  envelope["parseDynamicContextBudget"] = {{"classification", "PARSE_DYNAMIC_CONTEXT_BUDGET"},
                                           {"maxCharacters", 45000},
                                           {"runScopedDynamicSegments", json::array()}};
  return envelope;
}

// The version reaches both the descriptor and the category segment, so a caller can ask for
// different versions and still get a consistent pair. The policy text stays the same whatever
// version is passed.
json quick_analysis_envelope(int version) {
  return envelope_of(descriptor("QUICK_ANALYSIS", "morvik.ai.constraint.quick_analysis", version, json::array()),
                     kQuickAnalysisPolicyText, "Write the summary.");
}

// Changes the envelope in place, in three spots that belong together: the descriptor lists the
// policy document, a segment carries its text, and a contract describes the reply. The 5 in the
// descriptor and the 5 in the segment must match. Call it once per envelope: a second call
// overwrites the descriptor list and the contract but appends a second bounded_policy segment.
void add_context_request(json& envelope) {
  envelope["constraintDescriptor"]["executableBoundedPolicies"] =
      json::array({{{"documentId", "morvik.ai.policy.context_request"}, {"semanticVersion", 5}}});
  envelope["constraintSegments"].push_back({{"kind", "bounded_policy"},
                                            {"ref", "morvik.ai.policy.context_request"},
                                            {"version", 5},
                                            {"text", kContextRequestPolicyText}});
  // The two lists name different files: fr-2 can still be requested, while the body of fr-1 counts
  // as already supplied.
  envelope["contextRequestResponseContract"] = context_request_contract_json(
      json::array({{{"refKind", "FILE_REF"},
                    {"refId", "fr-2"},
                    {"projectId", "p1"},
                    {"label", "methods.md"},
                    {"allowedContributionKinds", {"IDENTITY_METADATA", "BODY_CONTENT"}}}}),
      json::array(
          {{{"refKind", "FILE_REF"}, {"refId", "fr-1"}, {"projectId", "p1"}, {"contributionKind", "BODY_CONTENT"}}}));
}

// Only the two ref lists vary; they are moved in unchecked, so a ref placed in both lists would
// stay in both. The contract name is also spelled out at the end of the standard result contract
// and has to stay equal there.
json context_request_contract_json(json requestable, json already_supplied) {
  return {{"contract", "MORVIK_CONTEXT_REQUEST_V1"},
          {"wrapperStart", "<morvik_context_request>"},
          {"wrapperEnd", "</morvik_context_request>"},
          {"requestableRefs", std::move(requestable)},
          {"alreadySuppliedRefs", std::move(already_supplied)},
          {"contributionKinds", {"IDENTITY_METADATA", "BODY_CONTENT"}}};
}

// Parsed afresh on each call, and malformed text would throw from json::parse. The main list gives
// CREATE, UPDATE and DELETE for each of eleven entity types. The manuscript effect list holds
// CREATE and UPDATE only, in line with allowedParentActions, and has no entry for route or task.
// Array order matters when JSON values are compared, so keep the tuples in sequence.
json standard_result_contract_json() {
  // Typed out as the page's fixed definition reads, not built from the gateway's lists.
  return json::parse(R"({
    "contract": "MORVIK_STANDARD_RESULT_OUTCOME_V2",
    "outputSerialization": {
      "responseType": "ONE_COMPLETE_JSON_OBJECT",
      "markdownFences": "FORBIDDEN",
      "prosePrefixOrSuffix": "FORBIDDEN",
      "multipleTopLevelObjects": "FORBIDDEN",
      "partialOrTruncatedJson": "FORBIDDEN"
    },
    "resultItemContract": {
      "exactKeys": ["category", "action", "target", "payload"],
      "capabilitySelectionRule": "COPY_ONE_WHOLE_ALLOWED_CAPABILITY_TUPLE_WITHOUT_SUBSTITUTION",
      "targetExactKeysByAction": {
        "CREATE": ["projectId", "entityType"],
        "UPDATE": ["projectId", "entityType", "entityId"],
        "DELETE": ["projectId", "entityType", "entityId"]
      },
      "manuscriptEffects": {
        "payloadKey": "manuscriptEffects",
        "allowedParentActions": ["CREATE", "UPDATE"],
        "exactEffectKeys": ["channel", "body"],
        "maximumEffectsPerParent": 2,
        "allowedCapabilityTuples": [
          "CREATE.experiment.experiment.primary", "UPDATE.experiment.experiment.primary",
          "CREATE.experimentRun.experimentRun.primary", "UPDATE.experimentRun.experimentRun.primary",
          "CREATE.literature.literature.literature_outline", "UPDATE.literature.literature.literature_outline",
          "CREATE.literature.literature.dedicated_notes", "UPDATE.literature.literature.dedicated_notes",
          "CREATE.review.review.primary", "UPDATE.review.review.primary",
          "CREATE.resultItem.resultItem.primary", "UPDATE.resultItem.resultItem.primary",
          "CREATE.finding.finding.primary", "UPDATE.finding.finding.primary",
          "CREATE.outputCandidate.outputCandidate.primary", "UPDATE.outputCandidate.outputCandidate.primary",
          "CREATE.outputGap.outputGap.primary", "UPDATE.outputGap.outputGap.primary",
          "CREATE.researchOutput.researchOutput.primary", "UPDATE.researchOutput.researchOutput.primary"
        ],
        "presentation": "SUBORDINATE_TO_ONE_PARENT_CARD_AND_ONE_USER_DECISION"
      },
      "payloadRules": [
        "ONE_BOUNDED_MODULE_LOCAL_JSON_OBJECT",
        "TARGET_IDENTITY_FIELDS_FORBIDDEN_IN_PAYLOAD",
        "ONLY_TYPED_MORVIK_BATCH_LOCAL_REFERENCES_ALLOWED"
      ]
    },
    "allowedCapabilityTuples": [
      "DATA_OPERATION.CREATE.route.routeNode", "DATA_OPERATION.UPDATE.route.routeNode", "DATA_OPERATION.DELETE.route.routeNode",
      "DATA_OPERATION.CREATE.task.task", "DATA_OPERATION.UPDATE.task.task", "DATA_OPERATION.DELETE.task.task",
      "DATA_OPERATION.CREATE.review.review", "DATA_OPERATION.UPDATE.review.review", "DATA_OPERATION.DELETE.review.review",
      "DATA_OPERATION.CREATE.experiment.experiment", "DATA_OPERATION.UPDATE.experiment.experiment",
      "DATA_OPERATION.DELETE.experiment.experiment",
      "DATA_OPERATION.CREATE.experimentRun.experimentRun", "DATA_OPERATION.UPDATE.experimentRun.experimentRun",
      "DATA_OPERATION.DELETE.experimentRun.experimentRun",
      "DATA_OPERATION.CREATE.literature.literature", "DATA_OPERATION.UPDATE.literature.literature",
      "DATA_OPERATION.DELETE.literature.literature",
      "DATA_OPERATION.CREATE.finding.finding", "DATA_OPERATION.UPDATE.finding.finding", "DATA_OPERATION.DELETE.finding.finding",
      "DATA_OPERATION.CREATE.resultItem.resultItem", "DATA_OPERATION.UPDATE.resultItem.resultItem",
      "DATA_OPERATION.DELETE.resultItem.resultItem",
      "DATA_OPERATION.CREATE.outputCandidate.outputCandidate", "DATA_OPERATION.UPDATE.outputCandidate.outputCandidate",
      "DATA_OPERATION.DELETE.outputCandidate.outputCandidate",
      "DATA_OPERATION.CREATE.outputGap.outputGap", "DATA_OPERATION.UPDATE.outputGap.outputGap",
      "DATA_OPERATION.DELETE.outputGap.outputGap",
      "DATA_OPERATION.CREATE.researchOutput.researchOutput", "DATA_OPERATION.UPDATE.researchOutput.researchOutput",
      "DATA_OPERATION.DELETE.researchOutput.researchOutput"
    ],
    "minResults": 1,
    "maxResults": 8,
    "contextRequestContract": "MORVIK_CONTEXT_REQUEST_V1"
  })");
}

// Flattens the descriptor into a reference entry, renaming category and lifecycle to
// constraintCategory and constraintLifecycle and leaving out the policy texts. To get the context
// request policy into boundedPolicyDocuments, call add_context_request on the envelope first.
json committed_descriptor_ref(const json& envelope) {
  const json& d = envelope["constraintDescriptor"];
  json documents = json::array();
  // The contains check is needed because the descriptor is const and the key exists only after
  // add_context_request; without it the documents stay an empty array.
  if (d.contains("executableBoundedPolicies")) documents = d["executableBoundedPolicies"];
  return {{"field", "constraintDescriptor"},
          {"constraintCategory", d["category"]},
          {"constraintLifecycle", d["lifecycle"]},
          {"constraintRef", d["constraintRef"]},
          {"constraintVersion", d["constraintVersion"]},
          {"sharedInvariantRef", d["sharedInvariantRef"]},
          {"sharedInvariantVersion", d["sharedInvariantVersion"]},
          {"boundedPolicyRefs", d.value("boundedPolicyRefs", json::array())},
          {"boundedPolicyDocuments", std::move(documents)}};
}

// json::array forces a one-element array, where plain braces around a single object could be taken
// as a copy of that object.
json committed_refs(const json& envelope) { return json::array({committed_descriptor_ref(envelope)}); }

// The run id fills both entityId and quickAnalysisRunId. The limit is fixed at 1, while remaining
// is written as given and not checked against it, so 1 describes an unused budget and 0 a spent
// one.
json run_receipt(std::string_view run_id, int remaining, std::string_view state, std::string_view owner_type,
                 std::string_view channel) {
  return {{"field", "quickAnalysisRunAuthorization"},
          {"entityId", run_id},
          {"quickAnalysisRunId", run_id},
          {"quickAnalysisOwnerType", owner_type},
          {"quickAnalysisChannel", channel},
          {"quickAnalysisAutoContextBudgetLimit", 1},
          {"quickAnalysisAutoContextBudgetRemaining", remaining},
          {"quickAnalysisContextCapabilityState", state}};
}

// One id serves as attempt id, request id and suffix of the user message id. Passing the same id
// to stream_request makes the two bodies line up: "a1" gives message id "ai-message-user-a1" here
// and the same triggerMessageId there, both in conversation c1.
json call_attempt_preparation(const std::string& id, const json& files) {
  // The source ref is taken from the same normal QA envelope that stream_request sends, so the
  // prepared descriptor and the streamed one agree. The module and entityType fields are added
  // only for this use.
  json descriptor = committed_descriptor_ref(normal_qa_envelope());
  descriptor["module"] = "ai";
  descriptor["entityType"] = "system";
  return {{"input",
           {{"conversationId", "c1"},
            {"attemptId", id},
            {"requestId", id},
            {"purpose", "chat_response"},
            {"userMessage", {{"id", "ai-message-user-" + id}, {"content", "What changed?"}, {"createdAt", "2025-03-01T10:00:00.000Z"}}},
            {"provider", "deepseek"},
            {"model", "deepseek-v4-flash"},
            {"contextPackageId", "package-1"},
            {"contextPackageVersion", "v3"},
            {"contextSourceRefs", json::array({{{"field", "project"}, {"entityId", "p1"}, {"label", "Pilot"}}, descriptor})},
            {"warnings", json::array()},
            {"promptPackageId", "prompt-1"},
            {"promptCreatedAt", "2025-03-01T09:59:59.000Z"},
            {"startedAt", "2025-03-01T10:00:00.000Z"},
            {"authorizedFileRefIds", files}}}};
}

// Derives the authorized material refs from the receipts, so both lists name the same files in the
// same order. Each receipt must have a fileRefId.
json stream_request(const std::string& id, const json& receipts) {
  json envelope = normal_qa_envelope();
  // Set before the loop so that an empty receipt list still sends [] and doesn't leave the field
  // out.
  envelope["currentCallAuthorizedMaterialRefs"] = json::array();
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    // Ordinals count from 1: receipts[0] becomes ordinal 1, receipts[1] ordinal 2.
    envelope["currentCallAuthorizedMaterialRefs"].push_back({{"ordinal", i + 1}, {"refId", receipts[i]["fileRefId"]}});
  }
  return {{"promptEnvelope", envelope},
          {"materialFreshnessReceipts", receipts},
          {"expectedConfigurationRevision", 2},
          {"requestId", id},
          {"conversationId", "c1"},
          {"triggerMessageId", "ai-message-user-" + id},
          {"callAttemptId", id}};
}

// For tests that need a valid envelope. On refusal the failure is recorded but the test keeps
// running with a default-constructed envelope, so later checks may fail as a consequence; the
// first message gives the reason.
tarvend::ai_gateway::ProviderPromptEnvelope decoded(const json& envelope) {
  auto read = tarvend::ai_gateway::decode_prompt_envelope(envelope);
  if (!read) {
    ADD_FAILURE() << "envelope refused: " << read.error();
    return {};
  }
  return *read;
}

std::string golden(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(TARVEND_AI_GATEWAY_GOLDEN_DIR) / name;
  // Binary mode keeps line endings untouched, so the result can be compared byte for byte on
  // platforms that would translate them in text mode.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no golden file " << path;
    // A missing file and an empty one both return an empty string; only the missing one records a
    // failure.
    return {};
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace tarvend::test::ai_gateway
