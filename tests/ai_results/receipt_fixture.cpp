/*
 * Builds JSON case documents in which a standard result and the receipt of the service that
 * carried it out agree with each other. Small helpers make the target and the receipt, and doc_of
 * joins them with the authorisation and parent. Each named builder then repeats the same ids,
 * channels and keys on both sides, so a test can start from a matching pair and break one member
 * with changed. result_of turns the result half of such a document into the record type. Documents
 * are returned by value and nothing mutable is shared, so builders can be called in any order.
 */
#include "receipt_fixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_results/payload_fingerprint.hpp"

namespace tarvend::test::receipts {

namespace {

// Parses a literal that is expected to be valid JSON. A bad literal marks the running test as
// failed and yields a null Json, so the caller carries on with null rather than dereferencing an
// empty parse result.
Json parsed(const char* text) {
  auto value = json::parse(text);
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and would not compile
  // in a function that returns a value. The test therefore keeps running past this line, which is
  // why the next one still checks value.
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// A case document: the result, the settlement's authorisation, no parent.
Json doc_of(const std::string& action, Json target, Json receipt, Json source = Json::object()) {
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, which is how these nested braces become members. The confirmed payload starts as an
  // empty object beside a constant fingerprint; builders that replace the payload later leave that
  // fingerprint as it is.
  Json result = {{"id", kResultId},
                 {"action", action},
                 {"target", std::move(target)},
                 {"source", std::move(source)},
                 {"confirmedPayload", Json::object()},
                 {"confirmedPayloadFingerprint", kStoredFingerprint},
                 {"parseCallAttemptId", "a1"}};
  // These four top-level names are what the pointers given to changed begin with, such as
  // /receipt/service. A builder that needs another authorisation or a parent overwrites aid or
  // parent after this call, as quick_candidate and experiment_run_create do.
  return {{"result", std::move(result)}, {"aid", kAuthorization}, {"parent", nullptr}, {"receipt", std::move(receipt)}};
}

// Wraps a readback in the six-member receipt envelope. The entity id is passed separately from the
// readback, so a caller that also puts an id inside the readback has to keep the two equal itself.
Json receipt_of(const std::string& module, const std::string& entity_type, const std::string& entity_id,
                const std::string& operation, const std::string& service, Json readback) {
  // Written last, so it replaces a projectId the caller may have supplied and matches the one
  // target_of writes. The readback must be an object (or null, which becomes one); indexing an
  // array by key throws. Callers that count readback members have to add one for this.
  readback["projectId"] = kProject;
  return {{"module", module},       {"entityType", entity_type}, {"entityId", entity_id},
          {"operation", operation}, {"service", service},        {"canonicalReadback", std::move(readback)}};
}

// The target of a create: it has no entityId, since the entity does not exist yet. Builders for
// updates and manuscripts add entityId, and where needed the channel or parent, to the returned
// object.
Json target_of(const std::string& module, const std::string& entity_type) {
  return {{"module", module}, {"entityType", entity_type}, {"projectId", kProject}};
}

// Hashes the body as a JSON string value, not as raw text, so the quotes and escapes of the
// canonical form take part: the body Body is hashed as "Body" with its quotation marks. Wrapping
// it in an object first gives a different input, as experiment_manuscript_receipt does for its
// payload fingerprint.
std::string body_fingerprint(const std::string& body) { return ai_results::mv14_a1_c4_canonical_fingerprint(Json(body)); }

// Two groups of six members each, with exactly one member filled in per group: method_overview is
// "m" and summary is "s". The others cover the ways of being blank: null, the empty string and, in
// limitations, a single space. The line breaks in the literal fall between members, so they do not
// enter a value.
Json structured_state() {
  return parsed(R"({"literature_outline":{"research_problem":"","application_object":null,"method_overview":"m",
    "main_conclusion":null,"limitations":" ","other":null},
    "dedicated_notes":{"summary":"s","project_relevance":null,"related_objects":null,"reusable_methods":null,
    "comparable_conclusions":null,"other":""}})");
}

}  // namespace

// Returns a variant of a document. The document is taken by value, so the caller's copy stays as
// it was, and the changes are applied in order, so a later one sees what an earlier one wrote. A
// change with a value sets the member at its JSON pointer; one without removes it.
Json changed(Json doc, const std::vector<Change>& changes) {
  for (const auto& change : changes) {
    const Json::json_pointer pointer(change.pointer);
    if (change.value) {
      // Indexing by pointer creates a missing object member, so a change can add as well as
      // replace. experiment_run_update relies on this: /result/target/entityId is absent from the
      // create document and appears here.
      doc[pointer] = *change.value;
    } else {
      // Removal goes through the parent, as nlohmann erases by key on the containing object. A key
      // that is already absent is ignored, but the parent has to be an object: for an array
      // element or a missing parent this erase throws, and an empty pointer has no last token to
      // take.
      doc[pointer.parent_pointer()].erase(pointer.back());
    }
  }
  return doc;
}

// Turns the result half of a document into a record, taking the authorisation from aid; parent and
// receipt are not carried over. Members read with at are required, and a missing one throws
// instead of giving a half-filled record. Batch, ordinal, conversation and disposition are
// constants, so tests cannot vary them through the document.
ai_results::AIStandardResultRecord result_of(const Json& doc) {
  const Json& r = doc.at("result");
  ai_results::AIStandardResultRecord result;
  result.id = r.at("id").get<std::string>();
  result.batch_id = "b1";
  result.ordinal = 1;
  result.conversation_id = "c1";
  result.parse_call_attempt_id = r.at("parseCallAttemptId").get<std::string>();
  // The category follows from the action alone: NEW_MANUSCRIPT gives MANUSCRIPT_RESULT, while
  // CREATE, UPDATE or another string gives DATA_OPERATION. A test that changes /result/action
  // therefore changes the category too.
  result.category = r.at("action") == "NEW_MANUSCRIPT" ? "MANUSCRIPT_RESULT" : "DATA_OPERATION";
  result.action = r.at("action").get<std::string>();
  result.target = r.at("target");
  result.source = r.at("source");
  result.original_payload = Json::object();
  result.disposition = "PENDING";
  result.authorization_id = doc.at("aid").get<std::string>();
  // The payload and its fingerprint are the two optional members. Removing one with changed leaves
  // the record's field unset, whereas a JSON null still counts as present: the payload would then
  // be assigned null, and the fingerprint below would throw because null is not a string.
  if (r.contains("confirmedPayload")) result.confirmed_payload = r.at("confirmedPayload");
  if (r.contains("confirmedPayloadFingerprint")) {
    result.confirmed_payload_fingerprint = r.at("confirmedPayloadFingerprint").get<std::string>();
  }
  return result;
}

// One-byte ASCII characters, so the byte count and the code point count are the same and a size
// limit can be hit exactly: 3 gives "xxx", 0 gives the empty string.
std::string text_of_bytes(std::size_t bytes) { return std::string(bytes, 'x'); }

// The smallest receipt here: the readback is passed empty, so it ends up holding nothing but the
// projectId that receipt_of adds. The id t1 appears in the envelope alone.
Json task_create() {
  return doc_of("CREATE", target_of("task", "task"),
                receipt_of("task", "task", "t1", "CREATE", "planningService.createTask", Json::object()));
}

// Unlike the create, the target names the entity, and its t1 has to equal the entityId in the
// receipt envelope for the two sides to agree.
Json task_update() {
  Json target = target_of("task", "task");
  target["entityId"] = "t1";
  return doc_of("UPDATE", target, receipt_of("task", "task", "t1", "UPDATE", "planningService.updateTask", Json::object()));
}

// Pads the readback to a fixed size: id plus f1 to f13 makes 14 members, and the projectId from
// receipt_of brings it to 15. Changing the loop bound or adding a member shifts that total.
Json route_create() {
  Json readback = {{"id", "n1"}};
  for (int i = 1; i <= 13; ++i) readback["f" + std::to_string(i)] = i;
  return doc_of("CREATE", target_of("route", "routeNode"),
                receipt_of("route", "routeNode", "n1", "CREATE", "planningService.createRouteNode", readback));
}

// The readback identifies the review but carries nothing that points back to the result.
// review_update differs there, with a resultCorrelationId.
Json review_create() {
  return doc_of("CREATE", target_of("review", "review"),
                receipt_of("review", "review", "rv1", "CREATE", "planningService.createReviewWithTargets",
                           {{"id", "rv1"}}));
}

// Ties the readback to the result through resultCorrelationId, while rv1 stands in three places
// that must stay equal: the target, the envelope and the readback id.
Json review_update() {
  Json target = target_of("review", "review");
  target["entityId"] = "rv1";
  return doc_of("UPDATE", target,
                receipt_of("review", "review", "rv1", "UPDATE", "planningService.updateReview",
                           {{"id", "rv1"}, {"resultCorrelationId", kResultId}}));
}

// Repeats the result id, authorisation and stored fingerprint in the readback, so each link can be
// broken separately. brief is an empty string and structuredSummary an empty array, which keeps
// present-but-empty members in the matching case.
Json finding_create() {
  return doc_of("CREATE", target_of("finding", "finding"),
                receipt_of("finding", "finding", "f1", "CREATE", "outputConversionService.createFinding",
                           {{"id", "f1"},
                            {"resultId", kResultId},
                            {"authorizationId", kAuthorization},
                            {"confirmedPayloadFingerprint", kStoredFingerprint},
                            {"title", "A finding"},
                            {"brief", ""},
                            {"structuredSummary", Json::array()},
                            {"updatedAt", "2025-01-01T00:00:00Z"}}));
}

// Here the result id is stored under operationId, not resultId as in finding_create.
// current_form_parent and earlier_form_parent both build on this document, so a change here
// reaches them as well.
Json experiment_create() {
  return doc_of("CREATE", target_of("experiment", "experiment"),
                receipt_of("experiment", "experiment", "e1", "CREATE", "experimentService.createExperiment",
                           {{"id", "e1"},
                            {"operationId", kResultId},
                            {"authorizationId", kAuthorization},
                            {"confirmedPayloadFingerprint", kStoredFingerprint}}));
}

// The target does not say which experiment the run belongs to; that comes from the document's
// parent, set to e1 after doc_of has put null there. The readback's experimentId has to be the
// same e1.
Json experiment_run_create() {
  Json doc = doc_of("CREATE", target_of("experimentRun", "experimentRun"),
                    receipt_of("experimentRun", "experimentRun", "run1", "CREATE",
                               "experimentRunService.createExperimentRun",
                               {{"id", "run1"},
                                {"experimentId", "e1"},
                                {"operationId", kResultId},
                                {"authorizationId", kAuthorization},
                                {"confirmedPayloadFingerprint", kStoredFingerprint}}));
  doc["parent"] = "e1";
  return doc;
}

// Derived from the create so that the readback stays identical. The experiment moves from the
// document's parent into the target as parentExperimentId, and the parent is cleared; run1 in the
// target matches the id already in the receipt.
Json experiment_run_update() {
  return changed(experiment_run_create(), {{"/result/action", "UPDATE"},
                                           {"/result/target/entityId", "run1"},
                                           {"/result/target/parentExperimentId", "e1"},
                                           {"/receipt/operation", "UPDATE"},
                                           {"/receipt/service", "experimentRunService.updateExperimentRun"},
                                           {"/parent", nullptr}});
}

// primaryProjectId is present and null on both sides, which is not the same as leaving it out. The
// operationKey spells out r1:auth-1 as text while the neighbouring members use the constants, so
// changing kResultId or kAuthorization does not reach the key.
Json literature_create() {
  Json target = target_of("literature", "literature");
  target["primaryProjectId"] = nullptr;
  Json readback = {{"id", "lit1"},
                   {"primaryProjectId", nullptr},
                   {"operationKey", "a16-lit-create:r1:auth-1"},
                   {"resultId", kResultId},
                   {"authorizationId", kAuthorization},
                   {"confirmedPayloadFingerprint", kStoredFingerprint},
                   {"updatedAt", "2025-01-01T00:00:00Z"},
                   {"appliedUpdatedAt", "2025-01-01T00:00:00Z"},
                   {"authorNames", Json::array()},
                   {"keywords", Json::array()},
                   {"tags", Json::array()},
                   {"title", "A paper"},
                   {"structuredState", structured_state()}};
  // Fills the readback up to a fixed size: the 13 members above plus x1 to x7 make 20, and
  // receipt_of adds projectId for 21. A member added above calls for a shorter loop if the total
  // is to stay the same.
  for (int i = 1; i <= 7; ++i) readback["x" + std::to_string(i)] = nullptr;
  return doc_of("CREATE", target,
                receipt_of("literature", "literature", "lit1", "CREATE",
                           "literatureService.createLiteratureWithOperation", readback));
}

// Reuses the create document and moves the values that differ in pairs. primaryProjectId becomes
// pp1 in both target and readback, and the operation key takes the update prefix. The target
// expects the timestamp 00:00:00 while updatedAt and appliedUpdatedAt both read 00:00:01, so the
// write shows as one second after the version it was based on.
Json literature_update() {
  Json doc = literature_create();
  return changed(doc, {{"/result/action", "UPDATE"},
                       {"/result/target/entityId", "lit1"},
                       {"/result/target/primaryProjectId", "pp1"},
                       {"/result/target/expectedUpdatedAt", "2025-01-01T00:00:00Z"},
                       {"/receipt/operation", "UPDATE"},
                       {"/receipt/service", "literatureService.updateLiteratureWithExpectedUpdatedAtAndOperation"},
                       {"/receipt/canonicalReadback/primaryProjectId", "pp1"},
                       {"/receipt/canonicalReadback/operationKey", "a16-lit-update:r1:auth-1"},
                       {"/receipt/canonicalReadback/updatedAt", "2025-01-01T00:00:01Z"},
                       {"/receipt/canonicalReadback/appliedUpdatedAt", "2025-01-01T00:00:01Z"}});
}

// One entry of a payload's manuscriptEffects list. The receipt builders take the same channel and
// body as separate arguments, so a caller must pass equal values to both or the fingerprints will
// not match the payload.
Json manuscript_effect(const std::string& channel, const std::string& body) {
  return {{"channel", channel}, {"body", body}};
}

// Receipt for one manuscript effect of a parent operation, built from the parent's result so that
// ids, action and project are copied rather than retyped. The result must have id, action,
// parseCallAttemptId and a target with module and projectId, or at throws. aid and owner_id are
// separate arguments, since a create target does not hold the owner's id.
Json shared_candidate_receipt(const Json& result, const std::string& aid, const std::string& owner_id,
                              const std::string& channel, const std::string& body, const std::string& file_ref) {
  const std::string rid = result.at("id").get<std::string>();
  // The effect gets an id of its own under the parent's: result r1 with channel primary gives
  // r1:manuscript:primary. It serves as both effectResultId and candidateRequestId below, and
  // current_form_parent and aggregate_parent build the same string again for their outcomes, so
  // the format has to change in all of these places together.
  const std::string effect = rid + ":manuscript:" + channel;
  const Json& target = result.at("target");
  // One binding is used for both bindingBefore and bindingAfter, which makes the two equal by
  // construction. Its current, default and folder ids follow the same channel-based pattern as the
  // separate before and after members below, so those have to be edited together.
  const Json binding = {{"id", "bind-" + channel},
                        {"ownerType", target.at("module")},
                        {"ownerId", owner_id},
                        {"manuscriptChannel", channel},
                        {"defaultFolderFileRefId", "folder-" + channel},
                        {"currentFileRefId", "current-" + channel},
                        {"defaultManuscriptFileRefId", "default-" + channel},
                        {"updatedAt", "2025-01-01T00:00:00Z"}};
  // Computed once and used for both the confirmed and the physical fingerprint, so they cannot
  // drift apart. The body is hashed and measured as given, with no line-ending conversion here;
  // physicalSizeBytes is body.size(), which counts UTF-8 bytes and not characters, so "Body" gives
  // 4 and a single é gives 2.
  const std::string fingerprint = body_fingerprint(body);
  Json readback = {{"projectId", target.at("projectId")},
                   {"parentAction", result.at("action")},
                   {"parentResultId", rid},
                   {"effectResultId", effect},
                   {"parseCallAttemptId", result.at("parseCallAttemptId")},
                   {"authorizationId", aid},
                   {"authorizationSource", "DERIVED_FROM_STANDARD_OPERATION_CONFIRMATION"},
                   {"ownerType", target.at("module")},
                   {"ownerId", owner_id},
                   {"manuscriptChannel", channel},
                   {"candidateRequestId", effect},
                   {"candidateFileRefId", file_ref},
                   {"candidatePath", "/root/" + owner_id + "/" + channel + "-candidate.md"},
                   {"candidatePathIdentityKey", "/root/" + owner_id + "/" + channel + "-candidate.md"},
                   {"candidateDirectoryPathIdentityKey", "/root/" + owner_id},
                   {"defaultFolderFileRefId", "folder-" + channel},
                   {"bindingBefore", binding},
                   {"bindingAfter", binding},
                   {"currentFileRefIdBefore", "current-" + channel},
                   {"currentFileRefIdAfter", "current-" + channel},
                   {"defaultManuscriptFileRefIdBefore", "default-" + channel},
                   {"defaultManuscriptFileRefIdAfter", "default-" + channel},
                   {"currentPathBefore", "/root/" + owner_id + "/current.md"},
                   {"currentPathAfter", "/root/" + owner_id + "/current.md"},
                   {"defaultPathBefore", "/root/" + owner_id + "/default.md"},
                   {"defaultPathAfter", "/root/" + owner_id + "/default.md"},
                   {"currentExactBytesPreserved", true},
                   {"defaultExactBytesPreserved", true},
                   {"bindingPreserved", true},
                   {"candidateDistinctFromCurrentAndDefault", true},
                   {"currentChanged", false},
                   {"defaultChanged", false},
                   {"formalSwitchInvoked", false},
                   {"confirmedBodyFingerprint", fingerprint},
                   {"physicalBodyFingerprint", fingerprint},
                   {"physicalEncoding", "utf-8"},
                   {"physicalSizeBytes", body.size()},
                   {"bodyNormalization", "CRLF_TO_LF_AT_STANDARD_RESULT_ADMISSION"},
                   {"terminalCommitState", "POST_PUBLISH_FILE_REF_PHYSICAL_AND_PROTECTED_BYTES_CONFIRMED"}};
  return {{"module", target.at("module")},
          {"entityType", "fileRef"},
          {"entityId", file_ref},
          {"operation", "NEW_MANUSCRIPT"},
          {"service", "candidateManuscriptService.saveCandidate"},
          {"canonicalReadback", std::move(readback)}};
}

// The experiment's counterpart to shared_candidate_receipt, with its own set of members and a
// fixed primary channel. Its resultId holds the id of the effect, not of the parent result, unlike
// save_as_experiment, where the manuscript is the result itself.
Json experiment_manuscript_receipt(const Json& result, const std::string& aid, const std::string& owner_id,
                                   const std::string& body, const std::string& file_ref) {
  const std::string effect = result.at("id").get<std::string>() + ":manuscript:primary";
  // The key nests the effect id: result r1 with authorisation auth-1 gives
  // a11-exp-man:r1:manuscript:primary:auth-1. candidateRequestId appends the generation, here :3,
  // so it has to follow operationGeneration when that changes. confirmedPayloadFingerprint covers
  // an object with the body as its one member, and so differs from the body fingerprint.
  const std::string operation = "a11-exp-man:" + effect + ":" + aid;
  const std::string fingerprint = body_fingerprint(body);
  const Json binding = {{"ownerType", "experiment"}, {"ownerId", owner_id}, {"currentFileRefId", "current-1"}};
  Json readback = {{"projectId", result.at("target").at("projectId")},
                   {"manuscriptChannel", "primary"},
                   {"fileRefId", file_ref},
                   {"resourceKind", "file"},
                   {"fileRole", "manuscript"},
                   {"physicalEncoding", "utf-8"},
                   {"documentLineEnding", "LF"},
                   {"confirmedBodyFingerprint", fingerprint},
                   {"physicalBodyFingerprint", fingerprint},
                   {"currentChanged", false},
                   {"formalSwitchInvoked", false},
                   {"experimentId", owner_id},
                   {"operationId", operation},
                   {"operationGeneration", 3},
                   {"candidateRequestId", operation + ":3"},
                   {"resultId", effect},
                   {"authorizationId", aid},
                   {"confirmedPayloadFingerprint", ai_results::mv14_a1_c4_canonical_fingerprint(Json{{"body", body}})},
                   {"candidateOccurredAt", "2025-01-01T00:00:00Z"},
                   {"sourceFileRefId", "current-1"},
                   {"sourcePathIdentityKey", "/root/e/current.md"},
                   {"candidatePathIdentityKey", "/root/e/new.md"},
                   {"sourceDirectoryPathIdentityKey", "/root/e"},
                   {"candidateDirectoryPathIdentityKey", "/root/e"},
                   {"targetLocationMode", "managed"},
                   {"operationStage", "completed"},
                   {"d1CommitState", "confirmed"},
                   {"d2CommitState", "confirmed"},
                   {"bindingBefore", binding},
                   {"bindingAfter", binding},
                   {"bindingPreserved", true},
                   {"defaultChanged", false},
                   {"readbackState", "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"}};
  return {{"module", "experiment"},
          {"entityType", "fileRef"},
          {"entityId", file_ref},
          {"operation", "NEW_MANUSCRIPT"},
          {"service", "experimentManuscriptSaveAsAdapter.saveAs"},
          {"canonicalReadback", std::move(readback)}};
}

// Builds a parent create with one manuscript effect per channel and body pair. The module
// literature selects the literature document, and any other name falls back to the experiment.
// With no effects the settlement is still written, with empty lists and a count of 1 for the
// business effect.
Json current_form_parent(const std::string& module, const std::vector<std::pair<std::string, std::string>>& effects) {
  Json doc = module == "literature" ? literature_create() : experiment_create();
  Json payload = {{"title", "t"}, {"manuscriptEffects", Json::array()}};
  for (const auto& [channel, body] : effects) payload["manuscriptEffects"].push_back(manuscript_effect(channel, body));
  doc["result"]["confirmedPayload"] = payload;
  // A copy taken before the settlement is attached to the same receipt further down. It goes into
  // the settlement as businessReceipt; taken after that step, it would contain the settlement as
  // well.
  const Json business = doc["receipt"];
  const std::string owner = business.at("entityId").get<std::string>();
  // Also a copy: the settled target gains the id of the entity that was created, while the target
  // in the result stays without one, as it was when the operation was requested.
  Json settled_target = doc["result"]["target"];
  settled_target["entityId"] = owner;
  Json settlement = {{"parentResultId", kResultId},
                     {"productAction", "CREATE"},
                     {"settledTarget", settled_target},
                     {"requestedBusinessEffect", true},
                     {"businessOutcome", "PROVEN_SUCCESS"},
                     {"businessReceipt", business},
                     {"requestedManuscriptEffects", Json::array()},
                     {"manuscriptOutcomes", Json::array()},
                     {"manuscriptReceipts", Json::array()},
                     {"settledEffectCount", effects.size() + 1},
                     {"outcomeClass", "FULL_SUCCESS"}};
  // Numbers the candidate files from 1, so the first effect gets fr-1 and the second fr-2. The
  // three lists grow in the same pass, which keeps them in the order of the payload's effects. Two
  // effects give a settledEffectCount of 3, with the business effect counted.
  int n = 0;
  for (const auto& [channel, body] : effects) {
    const Json receipt =
        shared_candidate_receipt(doc["result"], kAuthorization, owner, channel, body, "fr-" + std::to_string(++n));
    settlement["requestedManuscriptEffects"].push_back(channel);
    settlement["manuscriptOutcomes"].push_back({{"channel", channel},
                                                {"effectResultId", std::string(kResultId) + ":manuscript:" + channel},
                                                {"outcome", "PROVEN_SUCCESS"},
                                                {"receipt", receipt},
                                                {"failureCode", nullptr},
                                                {"failureMessage", nullptr}});
    settlement["manuscriptReceipts"].push_back({{"channel", channel}, {"receipt", receipt}});
  }
  doc["receipt"]["standardResultParentSettlement"] = settlement;
  return doc;
}

// A shorter settlement of six members: it has no parentResultId, settledTarget, outcomes or
// outcomeClass, and its manuscript receipt is the experiment adapter's. The count is the fixed 2,
// one business effect plus the one primary manuscript.
Json earlier_form_parent(const std::string& body) {
  Json doc = experiment_create();
  doc["result"]["confirmedPayload"] = {{"title", "t"}, {"manuscriptEffects", {manuscript_effect("primary", body)}}};
  const Json business = doc["receipt"];
  const Json receipt = experiment_manuscript_receipt(doc["result"], kAuthorization, "e1", body, "fr-1");
  // The brace depth decides the JSON shape. {"primary"} becomes a one-element array, and the extra
  // pair around the channel and receipt members makes an array holding one object; with one pair
  // fewer, manuscriptReceipts would be a plain object.
  doc["receipt"]["standardResultParentSettlement"] = {{"productAction", "CREATE"},
                                                      {"requestedBusinessEffect", true},
                                                      {"settledEffectCount", 2},
                                                      {"businessReceipt", business},
                                                      {"requestedManuscriptEffects", {"primary"}},
                                                      {"manuscriptReceipts", {{{"channel", "primary"}, {"receipt", receipt}}}}};
  return doc;
}

// An update that asks for a manuscript and no business change. The settlement therefore has a null
// businessReceipt, the outcome NOT_REQUESTED and a count of 1, while the outer receipt comes from
// the aggregate service and carries the settlement. requestedBusinessEffect is false in both the
// outer readback and the settlement and must agree.
Json aggregate_parent() {
  Json target = target_of("finding", "finding");
  target["entityId"] = "f1";
  // The empty receipt is a placeholder. The manuscript receipt needs the finished result to copy
  // its ids from, so the real receipt is built afterwards and put in just before the return.
  Json doc = doc_of("UPDATE", target, Json::object());
  doc["result"]["confirmedPayload"] = {{"manuscriptEffects", {manuscript_effect("primary", "Body")}}};
  Json business = receipt_of("finding", "finding", "f1", "UPDATE",
                             "aiStandardResultAdapterService.aggregateParentReceipt",
                             {{"parentResultId", kResultId},
                              {"parentAction", "UPDATE"},
                              {"parentTarget", target},
                              {"requestedBusinessEffect", false}});
  const Json receipt = shared_candidate_receipt(doc["result"], kAuthorization, "f1", "primary", "Body", "fr-1");
  Json settlement = {{"parentResultId", kResultId},
                     {"productAction", "UPDATE"},
                     {"settledTarget", target},
                     {"requestedBusinessEffect", false},
                     {"businessOutcome", "NOT_REQUESTED"},
                     {"businessReceipt", nullptr},
                     {"requestedManuscriptEffects", {"primary"}},
                     {"manuscriptOutcomes",
                      {{{"channel", "primary"},
                        {"effectResultId", std::string(kResultId) + ":manuscript:primary"},
                        {"outcome", "PROVEN_SUCCESS"},
                        {"receipt", receipt},
                        {"failureCode", nullptr},
                        {"failureMessage", nullptr}}}},
                     {"manuscriptReceipts", {{{"channel", "primary"}, {"receipt", receipt}}}},
                     {"settledEffectCount", 1},
                     {"outcomeClass", "FULL_SUCCESS"}};
  business["standardResultParentSettlement"] = settlement;
  doc["receipt"] = business;
  return doc;
}

// For a manuscript the receipt describes the new file, so entityType is fileRef and entityId
// equals the readback's fileRefId, while the review's own id sits in the target and in reviewId.
// operationId and candidateRequestId are both the bare result id, with no prefix or generation.
Json review_candidate() {
  Json target = target_of("review", "review");
  target["entityId"] = "rv1";
  target["manuscriptChannel"] = "primary";
  return doc_of("NEW_MANUSCRIPT", target,
                receipt_of("review", "fileRef", "fr1", "NEW_MANUSCRIPT", "reviewCandidateService.saveCandidate",
                           {{"reviewId", "rv1"},
                            {"manuscriptChannel", "primary"},
                            {"operationId", kResultId},
                            {"candidateRequestId", kResultId},
                            {"fileRefId", "fr1"}}));
}

// The authorisation here comes from a run instead of a user's confirmation: its text ends in
// qa-run-1, the same id as quickAnalysisRunId in the readback. src1 and dir1 tie three places
// together, namely the result's source, the readback and the binding's current file and folder.
// operationId embeds the whole authorisation after qa-candidate:r1:.
Json quick_candidate(const std::string& module, const std::string& channel) {
  const std::string aid = "quick-analysis-run-authorization:qa-run-1";
  Json target = target_of(module, module);
  target["entityId"] = "o1";
  target["manuscriptChannel"] = channel;
  const Json source = {{"quickAnalysisTarget",
                        {{"ownerType", module},
                         {"ownerId", "o1"},
                         {"channel", channel},
                         {"projectOrScopeId", kProject},
                         {"sourceFileRefId", "src1"},
                         {"sourceDirectoryFileRefId", "dir1"},
                         {"whitelistFingerprint", "wl-1"}}}};
  const Json binding = {{"id", "b1"},
                        {"ownerType", module},
                        {"ownerId", "o1"},
                        {"manuscriptChannel", channel},
                        {"defaultFolderFileRefId", "dir1"},
                        {"currentFileRefId", "src1"},
                        {"defaultManuscriptFileRefId", "dm1"},
                        {"updatedAt", "2025-01-01T00:00:00Z"}};
  Json readback = {{"quickAnalysisRunId", "qa-run-1"},
                   {"sourceFileRefId", "src1"},
                   {"sourceDirectoryFileRefId", "dir1"},
                   {"bindingBefore", binding},
                   {"bindingAfter", binding},
                   {"literatureSiblingChannel", nullptr},
                   {"literatureSiblingBindingBefore", nullptr},
                   {"literatureSiblingBindingAfter", nullptr},
                   {"ownerId", "o1"},
                   {"ownerType", module},
                   {"manuscriptChannel", channel},
                   {"resultId", kResultId},
                   {"authorizationId", aid},
                   {"authorizationSource", "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION"},
                   {"operationId", "qa-candidate:r1:" + aid},
                   {"candidateRequestId", kResultId},
                   {"fileRefId", "fr1"},
                   {"resourceKind", "file"},
                   {"fileRole", "manuscript"},
                   {"locationMode", "managed"},
                   {"sourceDirectoryPathIdentityKey", "/root/o1"},
                   {"candidateDirectoryPathIdentityKey", "/root/o1"},
                   {"candidateTerminalCommitState", "POST_PUBLISH_READBACK_CONFIRMED"},
                   {"candidateDirectoryAgreement", true},
                   {"sourceFreshnessPreserved", true},
                   {"sourceFreshnessTokenBefore", "tok-1"},
                   {"sourceFreshnessTokenAfter", "tok-1"},
                   {"bindingPreserved", true},
                   {"literatureSiblingBindingPreserved", true},
                   {"currentChanged", false},
                   {"defaultChanged", false},
                   {"formalSwitchInvoked", false},
                   {"confirmedPayloadFingerprint", kStoredFingerprint},
                   {"confirmedBodyFingerprint", "mv13-a6-00000001"},
                   {"physicalBodyFingerprint", "mv13-a6-00000001"},
                   {"physicalEncoding", "utf-8"},
                   {"physicalSizeBytes", 10},
                   {"readbackState", "CANDIDATE_FILE_REF_PHYSICAL_BODY_SOURCE_AND_BINDING_PRESERVED"}};
  // Literature has two manuscript channels, so its receipt also shows the binding of the one not
  // written: dedicated_notes gives literature_outline as the sibling, and any other channel gives
  // dedicated_notes. Before and after share one object and are equal. Other modules keep the three
  // null members set above, so the keys exist in either case.
  if (module == "literature") {
    const std::string sibling = channel == "dedicated_notes" ? "literature_outline" : "dedicated_notes";
    const Json sibling_binding = {{"id", "b2"},
                                  {"ownerType", "literature"},
                                  {"ownerId", "o1"},
                                  {"manuscriptChannel", sibling},
                                  {"defaultFolderFileRefId", "dir1"},
                                  {"currentFileRefId", "sib-cur"},
                                  {"defaultManuscriptFileRefId", "sib-def"},
                                  {"updatedAt", "2025-01-01T00:00:00Z"}};
    readback["literatureSiblingChannel"] = sibling;
    readback["literatureSiblingBindingBefore"] = sibling_binding;
    readback["literatureSiblingBindingAfter"] = sibling_binding;
  }
  Json doc = doc_of("NEW_MANUSCRIPT", target,
                    receipt_of(module, "fileRef", "fr1", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate",
                               readback),
                    source);
  // doc_of has filled in kAuthorization; without this line the document's aid would not match the
  // authorizationId and operationId in the receipt.
  doc["aid"] = aid;
  return doc;
}

// A Save As that is a result in its own right, not an effect of a parent, so resultId is the plain
// result id. The generation 3 appears twice, as operationGeneration and as the suffix of
// candidateRequestId: a11-exp-man:r1:auth-1:3.
Json save_as_experiment() {
  Json target = target_of("experiment", "experiment");
  target["entityId"] = "e1";
  target["manuscriptChannel"] = "primary";
  const std::string key = "a11-exp-man:r1:auth-1";
  return doc_of("NEW_MANUSCRIPT", target,
                receipt_of("experiment", "fileRef", "fr1", "NEW_MANUSCRIPT", "experimentManuscriptSaveAsAdapter.saveAs",
                           {{"experimentId", "e1"},
                            {"manuscriptChannel", "primary"},
                            {"resultId", kResultId},
                            {"authorizationId", kAuthorization},
                            {"operationGeneration", 3},
                            {"operationId", key},
                            {"candidateRequestId", key + ":3"},
                            {"candidateOccurredAt", "2025-01-01T00:00:00Z"},
                            {"fileRefId", "fr1"},
                            {"sourceFileRefId", "src1"},
                            {"sourcePathIdentityKey", "/root/e1/a.md"},
                            {"candidatePathIdentityKey", "/root/e1/b.md"},
                            {"sourceDirectoryPathIdentityKey", "/root/e1"},
                            {"candidateDirectoryPathIdentityKey", "/root/e1"},
                            {"resourceKind", "file"},
                            {"fileRole", "manuscript"},
                            {"targetLocationMode", "managed"},
                            {"operationStage", "completed"},
                            {"d1CommitState", "confirmed"},
                            {"d2CommitState", "confirmed"},
                            {"confirmedPayloadFingerprint", kStoredFingerprint},
                            {"confirmedBodyFingerprint", "mv13-a6-00000001"},
                            {"physicalBodyFingerprint", "mv13-a6-00000001"},
                            {"physicalEncoding", "utf-8"},
                            {"documentLineEnding", "LF"},
                            {"bindingPreserved", true},
                            {"currentChanged", false},
                            {"defaultChanged", false},
                            {"formalSwitchInvoked", false},
                            {"readbackState", "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"}}));
}

namespace {

// The members the run and literature Save As adapters share beyond the experiment's.
Json independent_save_as_readback(const std::string& key) {
  // The key is the caller's full operation id, and the generation 2 is repeated as its suffix:
  // a14-run-man:r1:auth-1 gives a candidateRequestId ending in auth-1:2. The confirmed, latest
  // visible and physical body fingerprints are the same value and have to move together. Channel,
  // owner and binding members are left for the caller to merge in.
  return {{"resultId", kResultId},
          {"authorizationId", kAuthorization},
          {"authorizationFingerprint", "mv13-a6-aaaabbbb"},
          {"operationGeneration", 2},
          {"operationId", key},
          {"candidateRequestId", key + ":2"},
          {"candidateOccurredAt", "2025-01-01T00:00:00Z"},
          {"fileRefId", "fr1"},
          {"artifactAssociation", "INDEPENDENT_MANAGED_MANUSCRIPT"},
          {"targetIdentityDigest", "mv13-a6-ccccdddd"},
          {"resourceKind", "file"},
          {"fileRole", "manuscript"},
          {"targetLocationMode", "managed"},
          {"operationStage", "completed"},
          {"d1CommitState", "confirmed"},
          {"d2CommitState", "confirmed"},
          {"confirmedPayloadFingerprint", kStoredFingerprint},
          {"confirmedBodyFingerprint", "mv13-a6-00000001"},
          {"latestVisibleSourceBodyFingerprint", "mv13-a6-00000001"},
          {"physicalBodyFingerprint", "mv13-a6-00000001"},
          {"physicalEncoding", "utf-8"},
          {"physicalSizeBytes", 10},
          {"bodyNormalization", "CRLF_TO_LF"},
          {"documentLineEnding", "LF"},
          {"documentTerminalNewline", "one LF for the complete MorVik Markdown document"},
          {"currentChanged", false},
          {"defaultChanged", false},
          {"formalSwitchInvoked", false}};
}

}  // namespace

// Merges the run's own members into the shared readback. update would overwrite a member of the
// same name, but the two sets do not overlap. cur1 stands for the unchanged current manuscript in
// three places, and its body fingerprint ends in 2 while the new body's ends in 1, so the two
// cannot be confused.
Json save_as_run() {
  Json target = target_of("experimentRun", "experimentRun");
  target["entityId"] = "run1";
  target["parentExperimentId"] = "e1";
  target["manuscriptChannel"] = "primary";
  Json readback = independent_save_as_readback("a14-run-man:r1:auth-1");
  readback.update(Json{{"runId", "run1"},
                       {"parentExperimentId", "e1"},
                       {"manuscriptChannel", "primary"},
                       {"preservationProofMode",
                        "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_EXACT_OPERATION_READBACK"},
                       {"preservationOperationSourceFileRefId", "cur1"},
                       {"previousCurrentFileRefId", "cur1"},
                       {"bindingReadback",
                        {{"id", "b1"},
                         {"ownerType", "experimentRun"},
                         {"ownerId", "run1"},
                         {"manuscriptChannel", "primary"},
                         {"currentFileRefId", "cur1"},
                         {"defaultManuscriptFileRefId", "dm1"}}},
                       {"previousCurrentBodyFingerprint", "mv13-a6-00000002"},
                       {"preEffectBaselineSource", "CONFIRM_TIME_RUNTIME_BASELINE"},
                       {"firstProvisioningDisposition", "NOT_APPLICABLE_WITH_CURRENT_RUN_CREATION_CONTRACT"},
                       {"bindingPreserved", true},
                       {"readbackState", "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"}});
  return doc_of("NEW_MANUSCRIPT", target,
                receipt_of("experimentRun", "fileRef", "fr1", "NEW_MANUSCRIPT",
                           "experimentRunManuscriptSaveAsAdapter.saveAs", readback));
}

// Serves both literature channels. The binding readbacks of outline and notes are present
// whichever is written, and the choice shows in the key prefix, the source file, the counts and
// the readbackState. A channel other than literature_outline takes the notes values, though
// manuscriptChannel still shows the name that was passed. Writing the outline gives counts of 2
// and 1, writing the notes 1 and 2.
Json save_as_literature(const std::string& channel) {
  const bool outline = channel == "literature_outline";
  Json target = target_of("literature", "literature");
  target["entityId"] = "lit1";
  target["primaryProjectId"] = "pp1";
  target["manuscriptChannel"] = channel;
  // The std::string around the choice is needed because two character pointers cannot be joined
  // with +. The outline gives a17-lit-outline-man:r1:auth-1 and the notes
  // a18-lit-notes-man:r1:auth-1; the r1:auth-1 part is fixed text here too.
  Json readback = independent_save_as_readback(std::string(outline ? "a17-lit-outline-man" : "a18-lit-notes-man") +
                                               ":r1:auth-1");
  readback.update(Json{
      {"literatureId", "lit1"},
      {"primaryProjectId", "pp1"},
      {"manuscriptChannel", channel},
      {"preservationProofMode", "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_DUAL_CHANNEL_EXACT_READBACK"},
      {"preservationOperationSourceFileRefId", outline ? "out1" : "notes1"},
      {"previousOutlineCurrentFileRefId", "out1"},
      {"previousDedicatedNotesCurrentFileRefId", "notes1"},
      {"outlineBindingReadback",
       {{"ownerType", "literature"},
        {"ownerId", "lit1"},
        {"manuscriptChannel", "literature_outline"},
        {"currentFileRefId", "out1"},
        {"defaultManuscriptFileRefId", "odm1"}}},
      {"dedicatedNotesBindingReadback",
       {{"ownerType", "literature"},
        {"ownerId", "lit1"},
        {"manuscriptChannel", "dedicated_notes"},
        {"currentFileRefId", "notes1"},
        {"defaultManuscriptFileRefId", "ndm1"}}},
      {"previousOutlineCurrentBodyFingerprint", "mv13-a6-00000003"},
      {"previousDedicatedNotesCurrentBodyFingerprint", "mv13-a6-00000004"},
      {"outlineManuscriptCount", outline ? 2 : 1},
      {"dedicatedNotesManuscriptCount", outline ? 1 : 2},
      {"preEffectBaselineSource", "CONFIRM_TIME_DUAL_CHANNEL_BASELINE"},
      {"firstProvisioningDisposition", "NOT_APPLICABLE_WITH_CURRENT_CONTRACT"},
      {"outlineBindingPreserved", true},
      {"dedicatedNotesPreserved", true},
      {"readbackState",
       outline ? "AUTHORITATIVE_LITERATURE_OUTLINE_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"
               : "AUTHORITATIVE_LITERATURE_DEDICATED_NOTES_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"}});
  return doc_of("NEW_MANUSCRIPT", target,
                receipt_of("literature", "fileRef", "fr1", "NEW_MANUSCRIPT", "literatureManuscriptSaveAsAdapter.saveAs",
                           readback));
}

}  // namespace tarvend::test::receipts
