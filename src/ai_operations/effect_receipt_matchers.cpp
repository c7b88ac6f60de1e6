/*
 * Judges stored JSON receipts against the result row they are meant to settle, by rebuilding the
 * expected ids and body fingerprints from that row and comparing member by member. The parent
 * matcher splits the settlement block from the rest of the receipt, picks the earlier or current
 * form by whether outcomeClass is present, and hands the manuscript receipts to the matcher of
 * that form. effect_result_id supplies the id that ties a manuscript receipt to its result and
 * channel. The matchers keep no state between calls. The batch resolver at the end is the one
 * function here that reads the database.
 */
#include "ai_operations/effect_receipt_matchers.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "ai_operations/readback.hpp"
#include "ai_results/payload_fingerprint.hpp"
#include "ai_results/receipt_terms.hpp"

namespace tarvend::ai_operations {

using ai_results::AIStandardResultRecord;
using ai_results::mv14_a1_c4_canonical_fingerprint;

namespace {

using ai_results::receipt::Member;
using json::Json;

// The settlement block sits inside the receipt under this key and is taken out before the rest is
// compared as the business receipt.
constexpr std::string_view kParentSettlementKey = "standardResultParentSettlement";
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxPathBytes = 4000;

// The body goes in as a JSON string value. This is the form that confirmedBodyFingerprint and
// physicalBodyFingerprint are compared with.
std::string body_fingerprint(std::string_view body) { return mv14_a1_c4_canonical_fingerprint(Json(body)); }

// Fingerprints an object with the single member "body" instead of the bare string. The save-as
// identity check needs this form for confirmedPayloadFingerprint, so the two helpers are not
// interchangeable.
std::string wrapped_body_fingerprint(std::string_view body) {
  return mv14_a1_c4_canonical_fingerprint(Json{{"body", body}});
}

// Gives an empty Member when nothing was confirmed, so the parent matcher can look up
// manuscriptEffects first and test for the payload afterwards.
Member confirmed_payload_of(const AIStandardResultRecord& result) {
  return result.confirmed_payload ? Member(*result.confirmed_payload) : Member();
}

// One manuscript effect of the confirmed payload: exactly `channel` and `body`, the
// channel not seen before, the body a non-blank text within the bound.
struct ManuscriptEffect {
  // Both members are views that own no text, so an effect must not outlive the payload JSON it was
  // read from.
  std::string_view channel;
  std::string_view body;
};
// Records the channel in seen as a side effect, so one set has to be shared by a whole loop over
// the effects; a second entry for "primary" then yields nothing. The body is tested first, which
// is what allows its text to be dereferenced in the last line.
std::optional<ManuscriptEffect> read_manuscript_effect(Member entry, std::set<std::string, std::less<>>& seen) {
  if (!entry.has_members(2) || !entry["body"].non_blank(kMaxManuscriptBodyBytes)) return std::nullopt;
  const auto channel = entry["channel"].text();
  if (!channel || !seen.emplace(*channel).second) return std::nullopt;
  return ManuscriptEffect{*channel, *entry["body"].text()};
}

// An entry of `manuscriptReceipts`: exactly `channel` and `receipt`.
bool receipt_entry_names(Member entry, std::string_view channel) {
  return entry.has_members(2) && entry["channel"].is(channel) && entry["receipt"].present();
}

// Judges the six-member block without outcomeClass. This form has no partial result: the business
// effect and the manuscripts must all have settled, and both manuscript lists must follow the
// order of the confirmed effects.
bool earlier_form_matches(const AIStandardResultRecord& result, std::string_view authorization_id, Member p,
                          const Json& business, const Json& effects) {
  if (result.action != "CREATE" && result.action != "UPDATE") return false;
  const std::size_t count = effects.size();
  if (count > 2 || !p.has_members(6) || !p["productAction"].is(result.action)) return false;
  // The business effect counts as one, so two manuscripts need settledEffectCount 3. A member that
  // is not a non-negative integer gives an empty optional, which differs from the expected count
  // and is refused too.
  if (!p["requestedBusinessEffect"].is_true() || p["settledEffectCount"].non_negative_integer() != count + 1) {
    return false;
  }
  // The block repeats the business receipt, and that copy must equal the outer receipt with the
  // block itself taken out.
  if (!ai_results::receipt::json_equal(p["businessReceipt"], business)) return false;
  const Member owner = Member(business)["entityId"];
  if (!owner.non_blank()) return false;
  // These length checks keep the index i in range for both arrays in the loop below.
  if (!p["requestedManuscriptEffects"].has_elements(count) || !p["manuscriptReceipts"].has_elements(count)) {
    return false;
  }
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const auto effect = read_manuscript_effect(Member(effects[i]), seen);
    if (!effect || !Member(p.get()->at("requestedManuscriptEffects")[i]).is(effect->channel)) return false;
    const Member entry(p.get()->at("manuscriptReceipts")[i]);
    if (!receipt_entry_names(entry, effect->channel)) return false;
    // The owner id comes from the business receipt, so a manuscript saved for another entity is
    // refused even if its own receipt is consistent.
    if (!mv14_a1_c4_parent_manuscript_receipt_matches(result, authorization_id, *owner.text(), effect->channel,
                                                      effect->body, *entry["receipt"].get())) {
      return false;
    }
  }
  return true;
}

// Whether the confirmed payload asks for a business effect of its own: always for a
// CREATE; for an UPDATE when it holds anything besides the manuscript effects.
std::optional<bool> business_effect_requested(const AIStandardResultRecord& result, const Json& payload) {
  if (result.action == "CREATE") return true;
  if (result.action == "UPDATE") {
    // An UPDATE payload holding just manuscriptEffects gives false; a "title" member beside it
    // would give true.
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() != "manuscriptEffects") return true;
    }
    return false;
  }
  // Other actions answer false, and the current form then refuses them, because its branch without
  // a business effect accepts only an UPDATE.
  return false;
}

// Judges the eleven-member block with outcomeClass. It settles the owner and target first, then
// the business part, then walks the manuscripts in payload order, and last holds the counts
// against the claimed outcome class.
bool current_form_matches(const AIStandardResultRecord& result, std::string_view authorization_id, Member p,
                          const Json& business, const Json& effects) {
  const std::size_t count = effects.size();
  if (count < 1 || count > 2 || !p.has_members(11)) return false;
  const Member b(business);
  if (!b["entityId"].non_blank(kMaxIdBytes)) return false;
  const Member target(result.target);
  if (!ai_results::receipt::text_agrees(b["module"], target["module"]) ||
      !ai_results::receipt::text_agrees(b["entityType"], target["entityType"]) || !b["operation"].is(result.action)) {
    return false;
  }
  const std::string_view owner = *b["entityId"].text();

  // The parent matcher has already refused a result without a confirmed payload, which is what
  // allows this dereference; a new caller must keep that check.
  const Json& payload = *result.confirmed_payload;
  if (!p["requestedBusinessEffect"].is_boolean() || !payload.is_object()) return false;
  const bool requested = p["requestedBusinessEffect"].is_true();
  // The claim in the block is compared with what the payload really asks for, so a settlement
  // cannot drop a requested business effect by declaring it unrequested.
  if (requested != business_effect_requested(result, payload)) return false;

  // Works on a copy, since a CREATE is compared with the stored target plus the new id: with owner
  // "e1" the expected target gains entityId "e1". Other actions compare the stored target
  // unchanged.
  Json settled_target = result.target;
  if (result.action == "CREATE" && settled_target.is_object()) settled_target["entityId"] = owner;

  if (!p["parentResultId"].is(result.id) || !p["productAction"].is(result.action) ||
      !ai_results::receipt::json_equal(p["settledTarget"], settled_target) ||
      !p["requestedManuscriptEffects"].has_elements(count) || !p["manuscriptOutcomes"].has_elements(count) ||
      !p["manuscriptReceipts"].is_array()) {
    return false;
  }

  // With a business effect the outer receipt must be the real one, so the aggregate service is
  // refused. Without one the aggregate service is required, businessReceipt is null, and the owner
  // has to be the entity that the UPDATE already targets.
  if (requested) {
    if (!p["businessOutcome"].is("PROVEN_SUCCESS") ||
        !ai_results::receipt::json_equal(p["businessReceipt"], business) || b["service"].is(kAggregateParentService)) {
      return false;
    }
  } else if (result.action != "UPDATE" || !p["businessOutcome"].is("NOT_REQUESTED") ||
             !p["businessReceipt"].is_null() || !b["service"].is(kAggregateParentService) ||
             !ai_results::receipt::same_text(target["entityId"], b["entityId"])) {
    return false;
  }

  // A run of successes, then at most one proven failure, then only entries never reached.
  const Json& receipts = *p["manuscriptReceipts"].get();
  // manuscriptOutcomes has one entry per requested effect while manuscriptReceipts lists just the
  // successes, so this counter also serves as the index into receipts.
  std::size_t successes = 0;
  std::size_t failures = 0;
  std::size_t unreached = 0;
  bool stopped = false;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const auto effect = read_manuscript_effect(Member(effects[i]), seen);
    if (!effect) return false;
    const Member outcome(p.get()->at("manuscriptOutcomes")[i]);
    // Position i must mean the same channel in the payload, the requested list and the outcomes,
    // so a reordered list is refused.
    if (!outcome.has_members(6) || !Member(p.get()->at("requestedManuscriptEffects")[i]).is(effect->channel) ||
        !outcome["channel"].is(effect->channel) ||
        !outcome["effectResultId"].is(effect_result_id(result.id, effect->channel))) {
      return false;
    }
    if (outcome["outcome"].is("PROVEN_SUCCESS")) {
      if (stopped || !outcome["receipt"].present() || !outcome["failureCode"].is_null() ||
          !outcome["failureMessage"].is_null()) {
        return false;
      }
      // The outcome word alone is not enough: the receipt has to pass the shared candidate matcher
      // for this channel and body.
      if (!mv14_a1_e5_shared_candidate_receipt_matches(result, authorization_id, owner, effect->channel, effect->body,
                                                       *outcome["receipt"].get())) {
        return false;
      }
      // Tested before indexing, because reading past the end of a const array is undefined in
      // nlohmann::json.
      if (successes >= receipts.size()) return false;
      const Member entry(receipts[successes]);
      if (!entry.has_members(2) || !entry["channel"].is(effect->channel) ||
          !ai_results::receipt::json_equal(entry["receipt"], outcome["receipt"])) {
        return false;
      }
      ++successes;
    } else if (outcome["outcome"].is("PROVEN_NO_EFFECT_FAILURE")) {
      // A failure must carry a code and a message within their bounds. Setting stopped below also
      // limits failures to one, since a second would be refused by this same test.
      if (stopped || !outcome["receipt"].is_null() || !outcome["failureCode"].non_blank(200) ||
          !outcome["failureMessage"].non_blank(4000)) {
        return false;
      }
      ++failures;
      stopped = true;
    } else if (outcome["outcome"].is("NOT_REACHED")) {
      // An unreached entry needs an earlier failure to explain it, so a list that starts with
      // NOT_REACHED is refused.
      if (!stopped || !outcome["receipt"].is_null() || !outcome["failureCode"].is_null() ||
          !outcome["failureMessage"].is_null()) {
        return false;
      }
      ++unreached;
    } else {
      return false;
    }
  }

  // For a CREATE with two manuscripts whose second fails, settled is 1 + 1 = 2. The size test also
  // refuses surplus receipts that the loop had no reason to look at.
  const std::size_t settled = (requested ? 1 : 0) + successes;
  if (receipts.size() != successes || p["settledEffectCount"].non_negative_integer() != settled) return false;
  if (p["outcomeClass"].is("FULL_SUCCESS")) return failures == 0 && unreached == 0 && successes == count;
  // A partial outcome needs something settled. In the CREATE example failures is 1 and 1 + 0 + 1
  // equals the count of 2, so it passes. A manuscripts-only UPDATE whose first effect fails has
  // settled 0 and is refused.
  if (p["outcomeClass"].is("PROVEN_PARTIAL")) return failures == 1 && settled != 0 && successes + unreached + 1 == count;
  return false;
}

// The owner's save-as adapter of the earlier form, chosen by the target module and the
// manuscript channel.
struct EarlierManuscriptKind {
  // The module and channel together select a row; the other members are the values the receipt is
  // then held to.
  std::string_view module;
  std::string_view channel;
  std::string_view service;
  // Names the canonicalReadback member that holds the owner's id, such as runId for an experiment
  // run.
  std::string_view owner_member;
  std::string_view operation_prefix;  // empty for a review
  std::string_view readback_state;    // empty for a review
};
// Each module and channel pair occurs once, which the lookup relies on: it does not stop at the
// first hit, so a later duplicate would win. A row for a new module also needs its own branch in
// the matcher, or it would be judged by the literature checks at the end.
constexpr std::array<EarlierManuscriptKind, 5> kEarlierManuscriptKinds = {{
    {"review", "primary", "reviewCandidateService.saveCandidate", "reviewId", "", ""},
    {"experiment", "primary", "experimentManuscriptSaveAsAdapter.saveAs", "experimentId", "a11-exp-man",
     "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"},
    {"experimentRun", "primary", "experimentRunManuscriptSaveAsAdapter.saveAs", "runId", "a14-run-man",
     "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"},
    {"literature", "dedicated_notes", "literatureManuscriptSaveAsAdapter.saveAs", "literatureId", "a18-lit-notes-man",
     "AUTHORITATIVE_LITERATURE_DEDICATED_NOTES_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"},
    {"literature", "literature_outline", "literatureManuscriptSaveAsAdapter.saveAs", "literatureId",
     "a17-lit-outline-man",
     "AUTHORITATIVE_LITERATURE_OUTLINE_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED"},
}};

// A binding read back around the write: owner type, owner and channel as expected.
bool binding_names(Member binding, std::string_view owner_type, std::string_view owner, std::string_view channel) {
  return binding.is_object() && binding["ownerType"].is(owner_type) && binding["ownerId"].is(owner) &&
         binding["manuscriptChannel"].is(channel);
}

// The Save As operation's own identity, shared by the experiment, run and literature
// adapters of the earlier form.
bool save_as_identity_matches(Member cr, const EarlierManuscriptKind& kind, std::string_view effect_id,
                              std::string_view authorization_id, std::string_view body) {
  // For an experiment with result "r1", channel "primary" and authorization "a9" this gives
  // "a11-exp-man:r1:manuscript:primary:a9".
  const std::string operation_id =
      std::string(kind.operation_prefix) + ":" + std::string(effect_id) + ":" + std::string(authorization_id);
  // With operationGeneration 2 the request id must be the operation id followed by ":2". Without a
  // positive generation a textual request id is refused.
  const bool by_generation = cr["operationGeneration"].positive_integer();
  const bool request_matches =
      by_generation ? cr["candidateRequestId"].is(operation_id + ":" +
                                                  std::to_string(*cr["operationGeneration"].non_negative_integer()))
                    : !cr["candidateRequestId"].is_string();
  // Both commit states have to be confirmed and the stage completed, so a save that stopped
  // halfway does not count as proof.
  return cr["operationId"].is(operation_id) && request_matches && cr["resultId"].is(effect_id) &&
         cr["authorizationId"].is(authorization_id) &&
         cr["confirmedPayloadFingerprint"].is(wrapped_body_fingerprint(body)) &&
         cr["targetLocationMode"].is("managed") && cr["operationStage"].is("completed") &&
         cr["d1CommitState"].is("confirmed") && cr["d2CommitState"].is("confirmed") && cr["defaultChanged"].is_false() &&
         cr["readbackState"].is(kind.readback_state);
}

}  // namespace

// Receipts hold this exact string, so a change of its format would stop receipts already written
// from matching. Result "r1" with channel "primary" gives "r1:manuscript:primary".
std::string effect_result_id(std::string_view result_id, std::string_view channel) {
  return std::string(result_id) + ":manuscript:" + std::string(channel);
}

// A receipt for a result without manuscript effects passes as long as it carries no block, so true
// does not by itself mean that a manuscript was proven.
bool mv14_a1_c4_parent_settlement_matches(const AIStandardResultRecord& result, std::string_view authorization_id,
                                          const Json& receipt) {
  const Member p = Member(receipt)[kParentSettlementKey];
  const Member effects = confirmed_payload_of(result)["manuscriptEffects"];
  // The receipt is const and its block is no part of the business receipt, so the key is erased
  // from a copy.
  Json business = receipt;
  if (business.is_object()) business.erase(std::string(kParentSettlementKey));
  if (!p.is_object() || !p["outcomeClass"].present()) {
    // Without confirmed manuscript effects the block must be absent. With effects but no block, p
    // is empty and the earlier form refuses it at its member count.
    if (!result.confirmed_payload || !effects.is_array() || effects.get()->empty()) return !p.present();
    return earlier_form_matches(result, authorization_id, p, business, *effects.get());
  }
  // An empty effects array gets past this test but is refused by the current form, which needs at
  // least one.
  if (!result.confirmed_payload || !effects.is_array()) return false;
  return current_form_matches(result, authorization_id, p, business, *effects.get());
}

// Finds the table row for the target's module and the channel, checks what the kinds have in
// common, then ends in a branch per module. A pair without a row, such as "review" with
// "dedicated_notes", is refused.
bool mv14_a1_c4_parent_manuscript_receipt_matches(const AIStandardResultRecord& result,
                                                  std::string_view authorization_id, std::string_view owner_entity_id,
                                                  std::string_view channel, std::string_view body,
                                                  const Json& manuscript_receipt) {
  const Member target(result.target);
  const EarlierManuscriptKind* kind = nullptr;
  for (const auto& candidate : kEarlierManuscriptKinds) {
    if (target["module"].is(candidate.module) && channel == candidate.channel) kind = &candidate;
  }
  if (kind == nullptr) return false;

  const Member r(manuscript_receipt);
  const Member cr = r["canonicalReadback"];
  if (!r.has_members(6) || !cr.is_object() || !r["module"].is(kind->module) || !r["entityType"].is("fileRef") ||
      !r["entityId"].non_blank(kMaxIdBytes) || !r["operation"].is("NEW_MANUSCRIPT") || !r["service"].is(kind->service)) {
    return false;
  }
  const std::string_view file_ref = *r["entityId"].text();
  // Recomputed from the body that was confirmed. The confirmed and the physical fingerprint must
  // both equal it, which ties the saved file's content to the confirmation.
  const std::string fingerprint = body_fingerprint(body);
  if (!ai_results::receipt::text_agrees(cr["projectId"], target["projectId"]) || !cr["manuscriptChannel"].is(channel) ||
      !cr["fileRefId"].is(file_ref) || !cr["resourceKind"].is("file") || !cr["fileRole"].is("manuscript") ||
      !cr["physicalEncoding"].is("utf-8") || !cr["documentLineEnding"].is("LF") ||
      !cr["confirmedBodyFingerprint"].is(fingerprint) || !cr["physicalBodyFingerprint"].is(fingerprint) ||
      !cr["currentChanged"].is_false() || !cr["formalSwitchInvoked"].is_false() ||
      !cr[kind->owner_member].is(owner_entity_id)) {
    return false;
  }

  const std::string effect_id = effect_result_id(result.id, channel);
  // A review uses the effect id itself as operation and request id, with no prefix or
  // authorization, so it has to return before the save-as identity check.
  if (kind->module == "review") {
    return cr["operationId"].is(effect_id) && cr["candidateRequestId"].is(effect_id) &&
           ai_results::receipt::value_agrees(cr["bindingBefore"], cr["bindingAfter"]);
  }
  if (!save_as_identity_matches(cr, *kind, effect_id, authorization_id, body)) return false;

  if (kind->module == "experiment") {
    const Member source_key = cr["sourcePathIdentityKey"];
    // The new manuscript must differ from its source by reference id and by path key, yet lie in
    // the same directory.
    return cr["candidateOccurredAt"].non_blank(80) && cr["sourceFileRefId"].non_blank() &&
           !cr["sourceFileRefId"].is(file_ref) && source_key.non_blank() &&
           cr["candidatePathIdentityKey"].non_blank() &&
           !(source_key.is_string() && ai_results::receipt::same_text(cr["candidatePathIdentityKey"], source_key)) &&
           ai_results::receipt::value_agrees(cr["sourceDirectoryPathIdentityKey"],
                                             cr["candidateDirectoryPathIdentityKey"]) &&
           ai_results::receipt::value_agrees(cr["bindingBefore"], cr["bindingAfter"]) &&
           cr["bindingPreserved"].is_true();
  }

  // The run and literature adapters keep an independent file and prove both bindings.
  if (!cr["authorizationFingerprint"].well_formed_fingerprint() ||
      !ai_results::receipt::value_agrees(cr["latestVisibleSourceBodyFingerprint"], cr["confirmedBodyFingerprint"]) ||
      !cr["artifactAssociation"].is("INDEPENDENT_MANAGED_MANUSCRIPT") ||
      !cr["targetIdentityDigest"].well_formed_fingerprint()) {
    return false;
  }
  if (kind->module == "experimentRun") {
    // The source of the save, the previous current file and the file the binding still names must
    // agree, which shows that the run kept its current manuscript.
    const Member binding = cr["bindingReadback"];
    return ai_results::receipt::value_agrees(cr["parentExperimentId"], target["parentExperimentId"]) &&
           ai_results::receipt::text_agrees(cr["preservationOperationSourceFileRefId"],
                                            cr["previousCurrentFileRefId"]) &&
           binding_names(binding, "experimentRun", owner_entity_id, "primary") &&
           ai_results::receipt::text_agrees(binding["currentFileRefId"], cr["previousCurrentFileRefId"]) &&
           cr["bindingPreserved"].is_true();
  }
  // The table lets just two literature channels get this far, so anything but the outline means
  // the notes. The choice decides which previous file the source is compared with.
  const std::string_view previous_current =
      channel == "literature_outline" ? "previousOutlineCurrentFileRefId" : "previousDedicatedNotesCurrentFileRefId";
  // Both bindings are checked whichever channel was saved, so a save of the notes that disturbed
  // the outline is refused.
  return ai_results::receipt::value_agrees(cr["primaryProjectId"], target["primaryProjectId"]) &&
         ai_results::receipt::text_agrees(cr["preservationOperationSourceFileRefId"], cr[previous_current]) &&
         binding_names(cr["outlineBindingReadback"], "literature", owner_entity_id, "literature_outline") &&
         binding_names(cr["dedicatedNotesBindingReadback"], "literature", owner_entity_id, "dedicated_notes") &&
         cr["outlineBindingPreserved"].is_true() && cr["dedicatedNotesPreserved"].is_true();
}

// Judges a manuscript saved as a candidate beside the current and default files. The checks go
// from identity to location, binding, untouched files and last the content, and the first group
// that fails ends the matching.
bool mv14_a1_e5_shared_candidate_receipt_matches(const AIStandardResultRecord& result,
                                                 std::string_view authorization_id, std::string_view owner_entity_id,
                                                 std::string_view channel, std::string_view body,
                                                 const Json& manuscript_receipt) {
  const Member target(result.target);
  const Member r(manuscript_receipt);
  const Member cr = r["canonicalReadback"];
  // The checks below name 39 read-back members, so the exact count refuses an additional one. A
  // new member needs both a check and a higher count.
  if (!r.has_members(6) || !cr.has_members(39)) return false;
  // The target's module and entity type must be the same word, such as "experiment" for both;
  // ownerType further down is compared with the module alone.
  if (!ai_results::receipt::text_agrees(target["module"], target["entityType"]) ||
      !ai_results::receipt::text_agrees(r["module"], target["module"]) || !r["entityType"].is("fileRef") ||
      !r["entityId"].non_blank(kMaxIdBytes) || !r["operation"].is("NEW_MANUSCRIPT") ||
      !r["service"].is(kSharedCandidateService)) {
    return false;
  }
  const std::string_view file_ref = *r["entityId"].text();
  // In this form the request id is the effect id alone, so the authorization is proven by its own
  // member instead of being part of an id.
  const std::string effect_id = effect_result_id(result.id, channel);

  // Identity.
  if (!ai_results::receipt::text_agrees(cr["projectId"], target["projectId"]) ||
      !cr["parentAction"].is(result.action) || !cr["parentResultId"].is(result.id) ||
      !cr["effectResultId"].is(effect_id) || !cr["parseCallAttemptId"].is(result.parse_call_attempt_id) ||
      !cr["authorizationId"].is(authorization_id) ||
      !cr["authorizationSource"].is("DERIVED_FROM_STANDARD_OPERATION_CONFIRMATION") ||
      !ai_results::receipt::text_agrees(cr["ownerType"], target["module"]) || !cr["ownerId"].is(owner_entity_id) ||
      !cr["manuscriptChannel"].is(channel) || !cr["candidateRequestId"].is(effect_id) ||
      !cr["candidateFileRefId"].is(file_ref)) {
    return false;
  }

  // Where the candidate lies: its directory key is its path key up to the last "/".
  if (!cr["candidatePath"].non_blank(kMaxPathBytes) || !cr["candidatePathIdentityKey"].non_blank(kMaxPathBytes) ||
      !cr["candidateDirectoryPathIdentityKey"].non_blank(kMaxPathBytes)) {
    return false;
  }
  const std::string_view path_key = *cr["candidatePathIdentityKey"].text();
  // Path key "p/exp/v2.md" needs the directory key "p/exp". A key without a slash is refused, and
  // so is "/v2.md", since its directory would be empty and the check above wants a non-blank one.
  const auto slash = path_key.rfind('/');
  if (slash == std::string_view::npos || !cr["candidateDirectoryPathIdentityKey"].is(path_key.substr(0, slash))) {
    return false;
  }

  // The binding is the same before and after.
  const Member before = cr["bindingBefore"];
  // Six of the eight binding members are compared one by one here; the other two are covered just
  // by the agreement of before and after.
  if (!cr["defaultFolderFileRefId"].non_blank(kMaxIdBytes) ||
      !ai_results::receipt::value_agrees(before, cr["bindingAfter"]) || !before.has_members(8) ||
      !ai_results::receipt::text_agrees(before["ownerType"], target["module"]) ||
      !before["ownerId"].is(owner_entity_id) || !before["manuscriptChannel"].is(channel) ||
      !ai_results::receipt::text_agrees(before["defaultFolderFileRefId"], cr["defaultFolderFileRefId"]) ||
      !ai_results::receipt::value_agrees(before["currentFileRefId"], cr["currentFileRefIdBefore"]) ||
      !ai_results::receipt::value_agrees(before["defaultManuscriptFileRefId"],
                                         cr["defaultManuscriptFileRefIdBefore"])) {
    return false;
  }

  // The current and default files are untouched and differ from the candidate.
  const Member current_before = cr["currentFileRefIdBefore"];
  const Member default_before = cr["defaultManuscriptFileRefIdBefore"];
  // The current and default files are each compared with the candidate but not with each other, so
  // one file may fill both roles.
  if (!ai_results::receipt::value_agrees(current_before, cr["currentFileRefIdAfter"]) ||
      !ai_results::receipt::value_agrees(default_before, cr["defaultManuscriptFileRefIdAfter"]) ||
      !current_before.non_blank(kMaxIdBytes) || !default_before.non_blank(kMaxIdBytes) || current_before.is(file_ref) ||
      default_before.is(file_ref) ||
      !ai_results::receipt::value_agrees(cr["currentPathBefore"], cr["currentPathAfter"]) ||
      !ai_results::receipt::value_agrees(cr["defaultPathBefore"], cr["defaultPathAfter"]) ||
      !cr["currentPathBefore"].non_blank(kMaxPathBytes) || !cr["defaultPathBefore"].non_blank(kMaxPathBytes) ||
      ai_results::receipt::same_text(cr["candidatePath"], cr["currentPathBefore"]) ||
      ai_results::receipt::same_text(cr["candidatePath"], cr["defaultPathBefore"])) {
    return false;
  }

  // The fingerprint is what ties the file to the confirmed body; physicalSizeBytes only has to be
  // positive and is not compared with the body's length.
  const std::string fingerprint = body_fingerprint(body);
  return cr["currentExactBytesPreserved"].is_true() && cr["defaultExactBytesPreserved"].is_true() &&
         cr["bindingPreserved"].is_true() && cr["candidateDistinctFromCurrentAndDefault"].is_true() &&
         cr["currentChanged"].is_false() && cr["defaultChanged"].is_false() && cr["formalSwitchInvoked"].is_false() &&
         cr["confirmedBodyFingerprint"].is(fingerprint) && cr["physicalBodyFingerprint"].is(fingerprint) &&
         cr["physicalEncoding"].is("utf-8") && cr["physicalSizeBytes"].positive_integer() &&
         cr["bodyNormalization"].is("CRLF_TO_LF_AT_STANDARD_RESULT_ADMISSION") &&
         cr["terminalCommitState"].is("POST_PUBLISH_FILE_REF_PHYSICAL_AND_PROTECTED_BYTES_CONFIRMED");
}

// The member count together with six distinct names leaves no room for an unknown member, so
// callers must not pass a name twice. An empty text passes, as just the upper bound is tested, and
// the string test comes first because text() is then dereferenced.
bool mv14_a1_f27_structured_text_object_matches(const Json& value, std::span<const std::string_view> names) {
  const Member object(value);
  if (!object.has_members(6) || names.size() != 6) return false;
  for (const auto name : names) {
    const Member member = object[name];
    if (!member.is_null() && !(member.is_string() && member.text()->size() <= kMaxManuscriptBodyBytes)) return false;
  }
  return true;
}

bool mv14_a1_f27_literature_structured_state_matches(const Json& canonical_readback) {
  // Both lists contain "other", so what tells the two objects apart is the key each sits under,
  // not that name.
  static constexpr std::array<std::string_view, 6> kOutline = {"research_problem", "application_object",
                                                               "method_overview",  "main_conclusion",
                                                               "limitations",      "other"};
  static constexpr std::array<std::string_view, 6> kNotes = {"summary",          "project_relevance",
                                                             "related_objects",  "reusable_methods",
                                                             "comparable_conclusions", "other"};
  const Member state = Member(canonical_readback)["structuredState"];
  if (!state.has_members(2)) return false;
  const Member outline = state["literature_outline"];
  const Member notes = state["dedicated_notes"];
  // Presence is tested first because get() is dereferenced for both calls.
  return outline.present() && notes.present() && mv14_a1_f27_structured_text_object_matches(*outline.get(), kOutline) &&
         mv14_a1_f27_structured_text_object_matches(*notes.get(), kNotes);
}

// Works in two steps: the proposal metadata names the parent by reference, and the parent's own
// receipt then has to prove which entity it made.
Result<std::optional<std::string>> confirmed_same_batch_experiment_parent_entity_id(
    store::sqlite::Connection& db, const AIStandardResultRecord& result) {
  static constexpr std::string_view kProtocol = "morvik-standard-result-proposal-v1";
  const Member meta = Member(result.original_payload)["_morvik"];
  const auto own_ordinal = meta["originalOrdinal"].non_negative_integer();
  // The negative test comes before the cast, which would turn -1 into a huge unsigned number. The
  // ordinal in the payload has to equal the row's, so metadata carried over from another position
  // does not count.
  if (!meta.is_object() || !meta["protocol"].is(kProtocol) || result.ordinal < 0 || !own_ordinal ||
      *own_ordinal != static_cast<std::uint64_t>(result.ordinal) || !meta["parentProposalRef"].non_blank(kMaxIdBytes)) {
    return std::optional<std::string>();
  }
  // Read after the metadata has qualified, so a result without a parent reference costs no query.
  auto conversation = read_ai_conversation_in_connection(db, result.conversation_id);
  if (!conversation) return std::unexpected(conversation.error());

  const Member project = Member(result.target)["projectId"];
  // Points into conversation and is valid just while that read-back lives, which is why the id is
  // copied into a string on return.
  const AIStandardResultRecord* parent = nullptr;
  std::size_t matches = 0;
  for (const auto& sibling : conversation->standard_results) {
    const Member sibling_target(sibling.target);
    const Member sibling_meta = Member(sibling.original_payload)["_morvik"];
    const auto sibling_ordinal = sibling_meta["originalOrdinal"].non_negative_integer();
    // For a run at ordinal 3, a confirmed experiment at ordinal 1 can match and one at 4 cannot,
    // even when it carries the right reference.
    const bool selected = sibling.id != result.id && sibling.batch_id == result.batch_id &&
                          sibling.parse_call_attempt_id == result.parse_call_attempt_id &&
                          sibling.ordinal < result.ordinal && sibling.category == "DATA_OPERATION" &&
                          sibling.action == "CREATE" && sibling.disposition == "CONFIRMED" &&
                          sibling_target["module"].is("experiment") && sibling_target["entityType"].is("experiment") &&
                          ai_results::receipt::text_agrees(sibling_target["projectId"], project) &&
                          sibling_meta.is_object() && sibling_meta["protocol"].is(kProtocol) && sibling.ordinal >= 0 &&
                          sibling_ordinal && *sibling_ordinal == static_cast<std::uint64_t>(sibling.ordinal) &&
                          ai_results::receipt::same_text(sibling_meta["proposalRef"], meta["parentProposalRef"]);
    if (selected) {
      parent = &sibling;
      ++matches;
    }
  }
  // Two results with the same proposalRef are ambiguous and yield none rather than the last one
  // found. Once matches is 1, parent is set.
  if (matches != 1 || !parent->effect_receipt) return std::optional<std::string>();

  const Member r(*parent->effect_receipt);
  const Member readback = r["canonicalReadback"];
  // The read-back must name the same entity as the receipt and give the parent's result id as
  // operationId, so a receipt of some other creation does not supply the id.
  if (r["module"].is("experiment") && r["entityType"].is("experiment") && r["operation"].is("CREATE") &&
      r["service"].is("experimentService.createExperiment") && r["entityId"].non_blank(kMaxIdBytes) &&
      readback.is_object() && ai_results::receipt::same_text(readback["id"], r["entityId"]) &&
      ai_results::receipt::text_agrees(readback["projectId"], project) && readback["operationId"].is(parent->id)) {
    return std::optional<std::string>(std::string(*r["entityId"].text()));
  }
  return std::optional<std::string>();
}

}  // namespace tarvend::ai_operations
