/*
 * Decides whether a batch of proposed results may stand for a given call attempt, reading its
 * inputs without changing them. The entry point at the end checks the batch's own fields, then
 * takes the results in order, and the first refusal ends the whole batch. A result passes
 * identity, category and action, target, quick-analysis, provenance, frozen-reference and payload
 * steps in that sequence. What the early steps establish travels to the later ones in a struct of
 * references. The sequence matters, because later helpers index JSON members directly once an
 * earlier step has proved them present and of the right type.
 */
#include "ai_results/standard_result_batch.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>

#include "ai_foundation/foundation.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_results/records.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_results {

namespace {

using Json = nlohmann::json;
using Action = StandardResultAction;

constexpr std::string_view kBatchCount = "A Standard Result batch must contain between one and eight results";
constexpr std::string_view kIdentities = "Standard Result identities and ordinals must be unique and contiguous";
constexpr std::string_view kPairOutside = "Standard Result category/action pair is outside the shared contract";
// One text covers many different failures of the target, so it tells which step refused and not
// which member; a missing required text is reported by name instead, through
// required_json_text_field.
constexpr std::string_view kExactTarget =
    "Standard Results must use an exact canonical Route, Task, Finding, Review, Experiment, ExperimentRun, "
    "Literature, or Outputs target";
constexpr std::string_view kQuickTarget =
    "Quick Analysis Standard Results require one exact canonical owner/channel/source target";
constexpr std::string_view kProvenance = "Standard Result source provenance is incomplete or mismatched";
constexpr std::string_view kPayloadShapes = "Standard Result payloads and validation issues have invalid shapes";
// A run may lean on an experiment created in the same batch only when its `_morvik.protocol`
// equals this text exactly.
constexpr std::string_view kProposalProtocol = "morvik-standard-result-proposal-v1";

constexpr std::size_t kMaxResults = 8;
// These three limits count bytes of the stored text, not characters: 100 characters of three bytes
// each make 300 bytes, too long for an id but just within a label.
constexpr std::size_t kIdBytes = 200;
constexpr std::size_t kLabelBytes = 300;
constexpr std::size_t kTimeBytes = 80;

// Returning the bare std::unexpected, not a Result of one type, lets functions that yield nothing
// and functions that yield a text use the same helper.
std::unexpected<std::string> refuse_result(std::string_view message) {
  return ai_foundation::fail(code::kStandardResultInvalid, message);
}

// Trimming serves the test alone. The text keeps its surrounding spaces, which still count toward
// byte limits and exact comparisons.
bool text_not_blank(std::string_view text) { return !unicode::trim_white_space_view(text).empty(); }

// The member when `object` is an object that has it; null members count as present.
const Json* member_of(const Json& object, std::string_view key) {
  // The result points into `object`, so it is good only while that value lives unchanged. A value
  // that is not an object simply has no members, which lets callers look into nested values
  // without testing their type first.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both give null, so this cannot tell them apart. Blank
// texts and texts of any length are returned as they are.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = member_of(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The limit is inclusive: with 200, a text of 200 bytes passes and one of 201 fails, spaces at the
// ends included.
bool bounded_text(const Json* value, std::size_t max_bytes) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text.size() <= max_bytes && text_not_blank(text);
}

bool bounded_member(const Json& object, std::string_view key, std::size_t max_bytes) {
  return bounded_text(member_of(object, key), max_bytes);
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool text_member_is(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

// The unsigned test comes first because a value above the signed 64-bit maximum would turn
// negative when read as signed. A number written as 2.0 is floating point and is refused.
bool non_negative_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  return value->is_number_unsigned() || value->get<std::int64_t>() >= 0;
}

// Whether the object's member names are exactly these.
bool members_are(const Json& object, std::initializer_list<std::string_view> keys) {
  // Equal counts plus presence of each listed key gives equality of the two sets as long as the
  // list repeats no key. A member holding null still counts, so an extra `entityId: null` breaks
  // the match.
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::ranges::all_of(keys, [&](std::string_view key) { return object.contains(key); });
}

// Two optional members equal as JSON values; both absent also matches.
bool same_optional_member(const Json* a, const Json* b) {
  // Here `a == b` is true only when both pointers are null. A member that is present with the
  // value null therefore does not match one that is absent.
  if (a == nullptr || b == nullptr) return a == b;
  return json::same_value(*a, *b);
}

// An empty array passes, so a caller that needs at least one element must test for it separately.
// Callers have already proved that the argument is an array.
bool all_bounded_texts(const Json& array) {
  return std::ranges::all_of(array, [](const Json& element) { return bounded_text(&element, kIdBytes); });
}

bool array_holds_text(const Json& array, std::string_view text) {
  return array.is_array() && std::ranges::any_of(array, [&](const Json& element) { return is_text(element, text); });
}

// A result being checked, with what earlier steps have established.
struct ProposalUnderCheck {
  // The references and the pointer below borrow from the caller's attempt and batch, so this
  // struct must not outlive the check of one result.
  const ai_foundation::AICallAttemptRecord& attempt;
  const NewAIStandardResultBatchInput& batch;
  std::size_t position;  // 0-based
  const NewAIStandardResultInput& result;
  Action action;
  std::string module;
  // `source.quickAnalysisTarget` unless it is missing or null.
  const Json* quick_target;

  const Json& target() const { return result.target; }
  const Json& source() const { return result.source; }
  // At least one validation issue opens the shorter target shapes for literature and experiment
  // runs. Issues that are not an array count as none here and are refused later with the payload
  // shapes.
  bool flagged() const { return result.validation_issues.is_array() && !result.validation_issues.empty(); }
  // A member holding null counts as present: `primaryProjectId: null` is enough to close the short
  // literature shape to a flagged result.
  bool has(std::string_view key) const { return target().contains(key); }
};

// These modules get stricter treatment in two places: a new manuscript must bring a quick-analysis
// target, and an update or delete suggestion must match a verified frozen reference of the
// attempt.
constexpr std::string_view kOutputOwners[] = {"finding", "resultItem", "outputCandidate", "outputGap",
                                              "researchOutput"};

bool is_output_owner(std::string_view module) {
  return std::ranges::find(kOutputOwners, module) != std::end(kOutputOwners);
}

// The entity type each module's target names; none for a module outside the contract.
std::optional<std::string_view> entity_type_of(std::string_view module) {
  if (module == "route") return "routeNode";
  static constexpr std::string_view kSameName[] = {"task", "review", "experiment", "experimentRun", "literature"};
  // The view returned here is the argument itself, so it stays valid only as long as the caller's
  // module text.
  if (is_output_owner(module) || std::ranges::find(kSameName, module) != std::end(kSameName)) return module;
  return std::nullopt;
}

bool literature_channel(const Json* channel) {
  return channel != nullptr && channel->is_string() &&
         (*channel == "dedicated_notes" || *channel == "literature_outline");
}

// Reports the first missing or blank key in list order by its own name. Callers run it before
// comparing member sets, since a set mismatch would give just the general target text. Length is
// left to the caller.
Result<void> require_target_texts(const Json& target, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto text = required_json_text_field(target, key); !text) return fail(text.error());
  }
  return {};
}

// Literature: the Quick Analysis shape, then the flagged shapes, then the table.
Result<void> check_literature_target(const ProposalUnderCheck& p) {
  const Json& t = p.target();
  // This shape may omit primaryProjectId because a quick-analysis target comes with it. Only the
  // shape is settled here; whether the two targets agree is left to check_quick_analysis_target,
  // which runs next. A target that does not fit falls through to the shapes below.
  if (p.action == Action::NewManuscript && p.quick_target != nullptr && p.quick_target->is_object() &&
      members_are(t, {"module", "entityType", "projectId", "entityId", "manuscriptChannel"}) &&
      literature_channel(member_of(t, "manuscriptChannel"))) {
    return {};
  }
  // A mismatch inside this block is not yet a refusal; it falls through to the strict rules. For
  // example, an update with just module, entityType, projectId and entityId is accepted by this
  // function when flagged, while without issues it is refused with expectedUpdatedAt named as
  // required.
  if (p.flagged() && !p.has("primaryProjectId") && !p.has("expectedUpdatedAt")) {
    switch (p.action) {
      case Action::Create:
        if (members_are(t, {"module", "entityType", "projectId"})) return {};
        break;
      case Action::Update:
      case Action::DeleteSuggestion:
        if (members_are(t, {"module", "entityType", "projectId", "entityId"})) return {};
        break;
      case Action::NewManuscript:
        if (members_are(t, {"module", "entityType", "projectId", "entityId", "manuscriptChannel"})) return {};
        break;
    }
  }
  if (p.action == Action::Update) {
    if (auto read = require_target_texts(t, {"expectedUpdatedAt"}); !read) return read;
    if (!bounded_member(t, "expectedUpdatedAt", kTimeBytes)) return refuse_result(kExactTarget);
  }
  if (p.action == Action::NewManuscript) {
    if (auto read = require_target_texts(t, {"manuscriptChannel"}); !read) return read;
    if (!literature_channel(member_of(t, "manuscriptChannel"))) return refuse_result(kExactTarget);
  }
  // The member must be present even when its value is null: missing and null are different answers
  // here.
  const Json* primary = member_of(t, "primaryProjectId");
  if (primary == nullptr) return refuse_result(kExactTarget);
  if (!primary->is_null()) {
    // A create must send null. For the other actions a text has to equal the target's own
    // projectId, so "p1" beside project "p1" fits and "p2" does not. Indexing projectId directly
    // relies on check_exact_target having tested it first.
    if (p.action == Action::Create || !bounded_text(primary, kIdBytes) || !json::same_value(*primary, t["projectId"])) {
      return refuse_result(kExactTarget);
    }
  }
  // The checks above looked at single members; this final comparison is what refuses additional
  // ones, such as an entityId on a create.
  bool exact = false;
  switch (p.action) {
    case Action::Create:
      exact = members_are(t, {"module", "entityType", "projectId", "primaryProjectId"});
      break;
    case Action::Update:
      exact = members_are(t, {"module", "entityType", "projectId", "entityId", "primaryProjectId", "expectedUpdatedAt"});
      break;
    case Action::DeleteSuggestion:
      exact = members_are(t, {"module", "entityType", "projectId", "entityId", "primaryProjectId"});
      break;
    case Action::NewManuscript:
      exact = members_are(t, {"module", "entityType", "projectId", "entityId", "primaryProjectId", "manuscriptChannel"});
      break;
  }
  return exact ? Result<void>{} : refuse_result(kExactTarget);
}

// Experiment runs: as literature, except that the parent members are read (and a
// missing one named) before the member set is compared.
Result<void> check_experiment_run_target(const ProposalUnderCheck& p) {
  const Json& t = p.target();
  // The quick-analysis shape leaves out the parent members, and its channel must be "primary". As
  // with literature, agreement with the quick-analysis target itself is tested later.
  if (p.action == Action::NewManuscript && p.quick_target != nullptr && p.quick_target->is_object() &&
      members_are(t, {"module", "entityType", "projectId", "entityId", "manuscriptChannel"}) &&
      text_member_is(t, "manuscriptChannel", "primary")) {
    return {};
  }
  // The short form is open only when all four members are absent. A flagged target that carries
  // parentExperimentId alone is held to the full rules and is refused because
  // parentExperimentLabel is required.
  if (p.flagged() && !p.has("parentExperimentId") && !p.has("parentExperimentLabel") && !p.has("projectLabel") &&
      !p.has("expectedUpdatedAt")) {
    // A flagged new manuscript shares the four-member shape with updates and delete suggestions,
    // so one that names a manuscriptChannel does not match here and goes on to the full rules.
    const bool exact = p.action == Action::Create
                           ? members_are(t, {"module", "entityType", "projectId"})
                           : members_are(t, {"module", "entityType", "projectId", "entityId"});
    if (exact) return {};
  }
  if (auto read = require_target_texts(t, {"parentExperimentId", "parentExperimentLabel", "projectLabel"}); !read) {
    return read;
  }
  // The reads above proved the texts present and not blank; this adds the size limits, 200 bytes
  // for the id and 300 for the labels.
  if (!bounded_member(t, "parentExperimentId", kIdBytes) || !bounded_member(t, "parentExperimentLabel", kLabelBytes) ||
      !bounded_member(t, "projectLabel", kLabelBytes)) {
    return refuse_result(kExactTarget);
  }
  if (p.action == Action::Update) {
    if (auto read = require_target_texts(t, {"expectedUpdatedAt"}); !read) return read;
    if (!bounded_member(t, "expectedUpdatedAt", kTimeBytes)) return refuse_result(kExactTarget);
  }
  if (p.action == Action::NewManuscript) {
    if (auto read = require_target_texts(t, {"manuscriptChannel"}); !read) return read;
    if (!text_member_is(t, "manuscriptChannel", "primary")) return refuse_result(kExactTarget);
  }
  // The member set is compared last, so a missing parent, timestamp or channel has already been
  // reported by name and what remains to catch is mostly a superfluous member.
  bool exact = false;
  switch (p.action) {
    case Action::Create:
      exact = members_are(t, {"module", "entityType", "projectId", "parentExperimentId", "parentExperimentLabel",
                              "projectLabel"});
      break;
    case Action::Update:
      exact = members_are(t, {"module", "entityType", "projectId", "entityId", "parentExperimentId",
                              "parentExperimentLabel", "projectLabel", "expectedUpdatedAt"});
      break;
    case Action::DeleteSuggestion:
      exact = members_are(t, {"module", "entityType", "projectId", "entityId", "parentExperimentId",
                              "parentExperimentLabel", "projectLabel"});
      break;
    case Action::NewManuscript:
      exact = members_are(t, {"module", "entityType", "projectId", "entityId", "parentExperimentId",
                              "parentExperimentLabel", "projectLabel", "manuscriptChannel"});
      break;
  }
  return exact ? Result<void>{} : refuse_result(kExactTarget);
}

// Task, route, review, experiment and the output owners: the base members, the
// entity id unless the result creates, and a channel on a new manuscript.
Result<void> check_plain_target(const ProposalUnderCheck& p) {
  const Json& t = p.target();
  switch (p.action) {
    case Action::Create:
      return members_are(t, {"module", "entityType", "projectId"}) ? Result<void>{} : refuse_result(kExactTarget);
    case Action::Update:
    case Action::DeleteSuggestion:
      return members_are(t, {"module", "entityType", "projectId", "entityId"}) ? Result<void>{}
                                                                                : refuse_result(kExactTarget);
    case Action::NewManuscript:
      break;
  }
  // A route has no manuscript shape at all. A task has one without a channel, so a task target
  // that includes manuscriptChannel is refused by the member set. Both must be settled before the
  // channel is read as required below.
  if (p.module == "route") return refuse_result(kExactTarget);
  if (p.module == "task") {
    return members_are(t, {"module", "entityType", "projectId", "entityId"}) ? Result<void>{}
                                                                              : refuse_result(kExactTarget);
  }
  if (auto read = require_target_texts(t, {"manuscriptChannel"}); !read) return read;
  // A review may name any channel that is not blank and fits in 200 bytes; the other modules that
  // get this far must say "primary".
  const bool channel_fits = p.module == "review" ? bounded_member(t, "manuscriptChannel", kIdBytes)
                                                 : text_member_is(t, "manuscriptChannel", "primary");
  if (!channel_fits || !members_are(t, {"module", "entityType", "projectId", "entityId", "manuscriptChannel"})) {
    return refuse_result(kExactTarget);
  }
  return {};
}

// Tests the members common to all modules, then hands over to the module's own shape rules. Later
// steps index projectId without looking it up first, which is sound only because this runs before
// them.
Result<void> check_exact_target(const ProposalUnderCheck& p) {
  const Json& t = p.target();
  if (!bounded_member(t, "projectId", kIdBytes)) return refuse_result(kExactTarget);
  const auto entity_type = entity_type_of(p.module);
  // A module outside the contract has no entity type and stops here, so the plain branch below
  // never has to deal with an unknown name.
  if (!entity_type || !text_member_is(t, "entityType", *entity_type)) return refuse_result(kExactTarget);
  // A stray entityId on a create is also measured here, although the shapes for creates refuse it
  // afterwards in any case.
  if (p.has("entityId") && !bounded_member(t, "entityId", kIdBytes)) return refuse_result(kExactTarget);
  if (p.module == "literature") return check_literature_target(p);
  if (p.module == "experimentRun") return check_experiment_run_target(p);
  return check_plain_target(p);
}

// The quick-analysis target is required, optional or forbidden depending on action and module. A
// new manuscript for a finding must have one, a new manuscript for a review may have one, and an
// update of a review or any result for a task must not.
Result<void> check_quick_analysis_target(const ProposalUnderCheck& p) {
  const bool manuscript = p.action == Action::NewManuscript;
  const bool required = manuscript && is_output_owner(p.module);
  const bool allowed = required || (manuscript && (p.module == "review" || p.module == "experiment" ||
                                                   p.module == "experimentRun" || p.module == "literature"));
  const Json* q = p.quick_target;
  if (q == nullptr) return required ? refuse_result(kQuickTarget) : Result<void>{};
  if (!allowed) return refuse_result(kQuickTarget);
  const Json& t = p.target();
  const std::string* owner_type = text_member(*q, "ownerType");
  const std::string* channel = text_member(*q, "channel");
  const std::string* target_channel = text_member(t, "manuscriptChannel");
  const std::string* owner_id = text_member(*q, "ownerId");
  const std::string* entity_id = text_member(t, "entityId");
  const std::string* scope = text_member(*q, "projectOrScopeId");
  // Both targets must describe the same thing: ownerType equals the module, ownerId the entityId,
  // channel the manuscriptChannel, and projectOrScopeId the projectId. The null tests stand before
  // the dereferences, and the channel lookup comes last because it needs both texts. A
  // quick-analysis value that is not an object has no members and fails at the first test.
  const bool exact =
      members_are(*q, {"ownerType", "ownerId", "channel", "projectOrScopeId", "sourceFileRefId",
                       "sourceDirectoryFileRefId", "whitelistFingerprint"}) &&
      owner_type != nullptr && *owner_type == p.module && owner_id != nullptr && entity_id != nullptr &&
      *owner_id == *entity_id && channel != nullptr && target_channel != nullptr && *channel == *target_channel &&
      scope != nullptr && text_member_is(t, "projectId", *scope) &&
      bounded_member(*q, "sourceFileRefId", kIdBytes) && bounded_member(*q, "sourceDirectoryFileRefId", kIdBytes) &&
      bounded_member(*q, "whitelistFingerprint", kIdBytes) &&
      ai_gateway::is_canonical_quick_owner_channel(*owner_type, *channel);
  return exact ? Result<void>{} : refuse_result(kQuickTarget);
}

// The sibling-parent rule: the run's parent experiment is created earlier in the same
// batch, named by its proposal reference.
bool sibling_parent_holds(const ProposalUnderCheck& p) {
  // Returning false is not a refusal in itself; module_provenance_holds then tries the parent
  // relations recorded in the source.
  const Json* meta = member_of(p.result.original_payload, "_morvik");
  if (meta == nullptr || !meta->is_object() || !text_member_is(*meta, "protocol", kProposalProtocol) ||
      !bounded_member(*meta, "proposalRef", kIdBytes) || !bounded_member(*meta, "parentProposalRef", kIdBytes)) {
    return false;
  }
  const Json* original_ordinal = member_of(*meta, "originalOrdinal");
  // The recorded ordinal must be the result's present one, so a result at position 2 must carry
  // originalOrdinal 3. The ordinal was already checked to be position plus one, so the cast to
  // unsigned cannot change its value.
  if (!non_negative_integer(original_ordinal) ||
      original_ordinal->get<std::uint64_t>() != static_cast<std::uint64_t>(p.result.ordinal)) {
    return false;
  }
  const std::string& parent_ref = (*meta)["parentProposalRef"].get_ref<const std::string&>();
  const Json* project = member_of(p.target(), "projectId");
  // Only earlier positions are searched: an experiment at ordinal 1 can be the parent of a run at
  // ordinal 2, but not the reverse. Results found here have already passed all their checks, since
  // a refusal would have ended the batch.
  for (std::size_t i = 0; i < p.position; ++i) {
    const NewAIStandardResultInput& earlier = p.batch.results[i];
    const Json* earlier_meta = member_of(earlier.original_payload, "_morvik");
    const Json* earlier_ref = earlier_meta != nullptr ? member_of(*earlier_meta, "proposalRef") : nullptr;
    if (earlier.category == "DATA_OPERATION" && earlier.action == "CREATE" &&
        text_member_is(earlier.target, "module", "experiment") &&
        text_member_is(earlier.target, "entityType", "experiment") &&
        same_optional_member(member_of(earlier.target, "projectId"), project) && earlier_ref != nullptr &&
        is_text(*earlier_ref, parent_ref)) {
      return true;
    }
  }
  return false;
}

bool experiment_run_relations_hold(const ProposalUnderCheck& p) {
  const Json& s = p.source();
  const Json& t = p.target();
  // Direct indexing is possible because check_source_provenance has proved these members to be
  // present arrays before calling down to here.
  const Json& run_ids = s["selectedExperimentRunIds"];
  const Json& relations = s["experimentRunParentRelations"];
  // The equal counts and the search below work together: when the run ids are distinct, each
  // relation ends up belonging to exactly one run. Relations are found by runId, so their order in
  // the array is free.
  if (!all_bounded_texts(run_ids) || relations.size() != run_ids.size()) return false;
  const Json* project = member_of(t, "projectId");
  for (const Json& run_id : run_ids) {
    const bool related = std::ranges::any_of(relations, [&](const Json& relation) {
      const Json* relation_run = member_of(relation, "runId");
      const Json* relation_project = member_of(relation, "projectId");
      // A relation for the right run still fails if it belongs to a project other than the
      // target's.
      return relation_run != nullptr && is_text(*relation_run, run_id.get_ref<const std::string&>()) &&
             bounded_member(relation, "parentExperimentId", kIdBytes) &&
             relation_project != nullptr && project != nullptr && json::same_value(*relation_project, *project) &&
             non_negative_integer(member_of(relation, "selectionOrder"));
    });
    if (!related) return false;
  }
  if (p.action == Action::Create) {
    const Json& experiments = s["selectedExperimentIds"];
    if (!all_bounded_texts(experiments)) return false;
    std::set<std::string> distinct_experiments;
    for (const Json& id : experiments) distinct_experiments.insert(id.get<std::string>());
    // The set is smaller than the array when an id was repeated, and a repeated selection is
    // refused, not merged.
    if (distinct_experiments.size() != experiments.size()) return false;
    std::optional<std::string> parent;
    // The parent must be unambiguous. One selected experiment is the parent. With none selected,
    // the relations decide: parents e7 and e7 give e7, while e7 and e8, or no relations at all,
    // give no parent and the create fails. Two or more selected experiments also leave it unset.
    if (experiments.size() == 1) {
      parent = experiments[0].get<std::string>();
    } else if (experiments.empty()) {
      std::set<std::string> parents;
      for (const Json& relation : relations) {
        const std::string* named = text_member(relation, "parentExperimentId");
        if (named == nullptr) return false;
        parents.insert(*named);
      }
      if (parents.size() == 1) parent = *parents.begin();
    }
    return parent && text_member_is(t, "parentExperimentId", *parent);
  }
  const std::string* entity_id = text_member(t, "entityId");
  if (entity_id == nullptr || !array_holds_text(run_ids, *entity_id)) return false;
  const Json* target_parent = member_of(t, "parentExperimentId");
  // Run and parent must match within the same relation; a sibling run that has the right parent
  // does not count.
  return std::ranges::any_of(relations, [&](const Json& relation) {
    return text_member_is(relation, "runId", *entity_id) &&
           same_optional_member(member_of(relation, "parentExperimentId"), target_parent);
  });
}

// The caller must have proved literature_id to be a text, because reading it by reference throws
// otherwise. The member set is compared first, which makes the direct indexing below it valid.
bool literature_tuple_fits(const Json& tuple, const Json& literature_id, const Json& project_id) {
  if (!members_are(tuple, {"literatureId", "projectAssociationKind", "canonicalProjectId", "lifecycleEligibility",
                           "conversationProjectEligibilityDisposition", "selectionOrder",
                           "normalizedProjectionFingerprint"})) {
    return false;
  }
  if (!is_text(tuple["literatureId"], literature_id.get_ref<const std::string&>()) || !text_member_is(tuple, "lifecycleEligibility", "eligible") ||
      !non_negative_integer(member_of(tuple, "selectionOrder")) ||
      !bounded_member(tuple, "normalizedProjectionFingerprint", kIdBytes)) {
    return false;
  }
  const Json& canonical = tuple["canonicalProjectId"];
  // Two combinations are accepted. An "assigned" item must have the target's project as its
  // canonical project and the disposition "allowed_same_project"; a "projectless" one must have
  // null there and "allowed_global_projectless". Mixing the two, such as "assigned" with null,
  // fails.
  if (text_member_is(tuple, "projectAssociationKind", "assigned")) {
    return canonical.is_string() && json::same_value(canonical, project_id) &&
           text_member_is(tuple, "conversationProjectEligibilityDisposition", "allowed_same_project");
  }
  return text_member_is(tuple, "projectAssociationKind", "projectless") && canonical.is_null() &&
         text_member_is(tuple, "conversationProjectEligibilityDisposition", "allowed_global_projectless");
}

bool literature_provenance_holds(const ProposalUnderCheck& p) {
  const Json& s = p.source();
  const Json& t = p.target();
  const Json& ids = s["selectedLiteratureIds"];
  const Json& tuples = s["literatureAssociationTuples"];
  // Ids and tuples are paired by index, so the counts must agree before the loop below reads
  // `tuples[i]`.
  if (!all_bounded_texts(ids) || tuples.size() != ids.size()) return false;
  std::set<std::string> distinct_ids;
  for (const Json& id : ids) distinct_ids.insert(id.get<std::string>());
  if (distinct_ids.size() != ids.size()) return false;
  std::set<std::uint64_t> orders;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& tuple = tuples[i];
    if (!literature_tuple_fits(tuple, ids[i], t["projectId"])) return false;
    // Selection orders must differ but need not be contiguous or sorted: 0, 5, 2 passes, while 0,
    // 2, 2 fails on the third. Reading them as unsigned relies on the tuple check just above.
    if (!orders.insert(tuple["selectionOrder"].get<std::uint64_t>()).second) return false;
  }
  // A create names no entity to compare, and a manuscript with a quick-analysis target may have no
  // primaryProjectId, so both are exempt. Otherwise the tuple of the target's own entity must
  // agree with the target: null with null, or a text with the same text. Tuples of other entities
  // are passed over.
  if (p.action != Action::Create && !(p.action == Action::NewManuscript && p.quick_target != nullptr)) {
    const Json* entity_id = member_of(t, "entityId");
    for (const Json& tuple : tuples) {
      if (entity_id != nullptr && json::same_value(tuple["literatureId"], *entity_id) &&
          !same_optional_member(member_of(tuple, "canonicalProjectId"), member_of(t, "primaryProjectId"))) {
        return false;
      }
    }
  }
  if (p.action != Action::Create) {
    const std::string* entity_id = text_member(t, "entityId");
    // The loop above says nothing when no tuple names the entity, so membership in the selection
    // is tested on its own.
    if (entity_id == nullptr || !array_holds_text(ids, *entity_id)) return false;
  }
  return true;
}

// Modules without a rule of their own here, such as task, review and route, pass; what routes and
// output owners need for changes is tested in check_frozen_targets.
bool module_provenance_holds(const ProposalUnderCheck& p) {
  if (p.module == "experiment" && p.action != Action::Create) {
    const Json& experiments = p.source()["selectedExperimentIds"];
    const std::string* entity_id = text_member(p.target(), "entityId");
    return !experiments.empty() && all_bounded_texts(experiments) && entity_id != nullptr &&
           array_holds_text(experiments, *entity_id);
  }
  if (p.module == "experimentRun") {
    // A parent created in the same batch is tried first, because such a run needs no selected runs
    // or relations in its source to prove where it belongs.
    if (p.action == Action::Create && sibling_parent_holds(p)) return true;
    return experiment_run_relations_hold(p);
  }
  if (p.module == "literature") return literature_provenance_holds(p);
  return true;
}

// Ties the source to the attempt's conversation and the target's project, then checks the evidence
// for the module. The result is refused as soon as one link is missing or differs.
Result<void> check_source_provenance(const ProposalUnderCheck& p) {
  const Json& s = p.source();
  if (!s.is_object()) return refuse_result(kProvenance);
  auto conversation = required_json_text_field(s, "conversationId");
  if (!conversation) return fail(conversation.error());
  if (*conversation != p.attempt.conversation_id) return refuse_result(kProvenance);
  auto project = required_json_text_field(s, "projectId");
  if (!project) return fail(project.error());
  if (!text_member_is(p.target(), "projectId", *project)) return refuse_result(kProvenance);
  for (std::string_view key : {"contextReviewFingerprint", "discussionFingerprint", "triggerMessageId"}) {
    auto text = required_json_text_field(s, key);
    if (!text) return fail(text.error());
    if (text->size() > kIdBytes) return refuse_result(kProvenance);
  }
  // These arrays may be empty but must be there. The loop has to come before
  // module_provenance_holds, which indexes several of them on a const value, where a missing key
  // would be undefined behavior.
  for (std::string_view key : {"discussionMessages", "selectedTaskIds", "selectedReviewIds", "selectedExperimentIds",
                               "selectedExperimentRunIds", "experimentRunParentRelations", "selectedLiteratureIds",
                               "literatureAssociationTuples"}) {
    const Json* array = member_of(s, key);
    if (array == nullptr || !array->is_array()) return refuse_result(kProvenance);
  }
  if (!text_member_is(s, "literatureSelectionAggregateEligibility", "ALLOWED") || !module_provenance_holds(p)) {
    return refuse_result(kProvenance);
  }
  return {};
}

// What a call's frozen context source refs say.
bool entry_is(const Json& entry, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // The listed members must match as texts, while further members of the entry are ignored, unlike
  // in members_are.
  return std::ranges::all_of(members, [&](const auto& m) { return text_member_is(entry, m.first, m.second); });
}

// Only the JSON value true counts; the text "true" or the number 1 does not.
bool verified(const Json& entry) {
  const Json* flag = member_of(entry, "isVerified");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// The distinct entity ids (not blank, at most 200 bytes) of the entries that match.
template <class Match>
std::set<std::string> distinct_entity_ids(const Json& refs, Match&& match) {
  // The set merges repeated ids, so three entries that name one project yield one id. Entries that
  // match but have an unusable id are skipped without an error.
  std::set<std::string> ids;
  for (const Json& entry : refs) {
    if (!match(entry)) continue;
    const Json* id = member_of(entry, "entityId");
    if (bounded_text(id, kIdBytes)) ids.insert(id->get<std::string>());
  }
  return ids;
}

// Two values that are equal texts, or both not texts (missing included).
bool frozen_pair_matches(const Json* frozen, const Json* sent) {
  const bool frozen_text = frozen != nullptr && frozen->is_string();
  const bool sent_text = sent != nullptr && sent->is_string();
  if (frozen_text != sent_text) return false;
  return !frozen_text || frozen->get_ref<const std::string&>() == sent->get_ref<const std::string&>();
}

// For a change to an existing route, the target, the source's selection and the attempt's own
// recorded references must all name the same single route and project. Agreement between target
// and source alone is not enough, because both arrive with the result.
bool frozen_route_holds(const ProposalUnderCheck& p) {
  const Json& t = p.target();
  const Json& s = p.source();
  const Json& refs = p.attempt.context_source_refs;
  if (!text_member_is(t, "entityType", "routeNode") || !bounded_member(t, "entityId", kIdBytes) ||
      !bounded_member(t, "projectId", kIdBytes) || !refs.is_array()) {
    return false;
  }
  // Taking references without a further type test is possible because both members were proved to
  // be texts just above.
  const std::string& entity_id = t["entityId"].get_ref<const std::string&>();
  const std::string& project_id = t["projectId"].get_ref<const std::string&>();
  const Json* selected = member_of(s, "selectedRouteIds");
  if (selected == nullptr || !selected->is_array() || selected->size() != 1 || !is_text((*selected)[0], entity_id)) {
    return false;
  }
  // Matches are counted through to the end of the list instead of stopping at the first, so that a
  // second primary route or discussion entry is noticed and refused.
  const Json* primary = nullptr;
  const Json* discussion = nullptr;
  std::size_t primaries = 0;
  std::size_t discussions = 0;
  for (const Json& entry : refs) {
    if (entry_is(entry, {{"contextDisposition", "included"},
                         {"contextRole", "primary"},
                         {"module", "route"},
                         {"entityType", "routeNode"}}) &&
        verified(entry)) {
      primary = &entry;
      ++primaries;
    }
    // Unlike the primary route entry, the discussion entry is accepted without a verified flag or
    // a disposition.
    if (entry_is(entry, {{"module", "ai"}, {"entityType", "system"}, {"field", "relevantEffectiveDiscussion"}})) {
      discussion = &entry;
      ++discussions;
    }
  }
  // The count is tested before the dereference: with no match the pointer is still null.
  if (primaries != 1 || !text_member_is(*primary, "entityId", entity_id)) return false;
  const auto scopes = distinct_entity_ids(refs, [](const Json& entry) {
    return entry_is(entry, {{"contextDisposition", "included"},
                            {"contextRole", "scope"},
                            {"module", "project"},
                            {"entityType", "project"}});
  });
  // Scope entries are judged by distinct id, so the same project listed twice still passes here,
  // whereas two primary entries for the same route do not.
  if (scopes.size() != 1 || *scopes.begin() != project_id) return false;
  if (discussions != 1 || !text_member_is(*discussion, "parseProjectId", project_id)) return false;
  const Json* route_ids = member_of(*discussion, "parseRouteIds");
  if (route_ids == nullptr || !route_ids->is_array() || route_ids->size() != 1 || !is_text((*route_ids)[0], entity_id)) {
    return false;
  }
  // The source's two fingerprints were already proved to be texts by check_source_provenance, so
  // the frozen ones must be equal texts. The context mode may be absent, provided it is not a text
  // on either side.
  return frozen_pair_matches(member_of(*discussion, "parseContextMode"), member_of(s, "contextMode")) &&
         frozen_pair_matches(member_of(*discussion, "parseContextReviewFingerprint"),
                             member_of(s, "contextReviewFingerprint")) &&
         frozen_pair_matches(member_of(*discussion, "parseDiscussionFingerprint"),
                             member_of(s, "discussionFingerprint"));
}

bool frozen_outputs_hold(const ProposalUnderCheck& p) {
  const Json& refs = p.attempt.context_source_refs;
  const std::string* entity_id = text_member(p.target(), "entityId");
  if (entity_id == nullptr || !refs.is_array()) return false;
  // The frozen entry's module differs from the target's: a "researchOutput" is recorded under
  // "output", a "finding" or another output owner under "outputConversion", with the target's
  // module appearing as the entity type.
  const std::string_view owner_module = p.module == "researchOutput" ? "output" : "outputConversion";
  const auto ids = distinct_entity_ids(refs, [&](const Json& entry) {
    return entry_is(entry, {{"contextDisposition", "included"},
                            {"contextRole", "primary"},
                            {"entityType", p.module},
                            {"module", owner_module}}) &&
           verified(entry);
  });
  // Two different verified primary ids are refused even when one of them is the target; the same
  // id recorded twice still counts as one.
  return ids.size() == 1 && *ids.begin() == *entity_id;
}

// Only updates and delete suggestions need this evidence. Creates and new manuscripts return at
// once, as do modules other than route and the output owners.
Result<void> check_frozen_targets(const ProposalUnderCheck& p) {
  const bool changes_existing = p.action == Action::Update || p.action == Action::DeleteSuggestion;
  if (!changes_existing) return {};
  if (p.module == "route" && !frozen_route_holds(p)) return refuse_result(kProvenance);
  if (is_output_owner(p.module) && !frozen_outputs_hold(p)) return refuse_result(kProvenance);
  return {};
}

Result<void> check_one_result(const ai_foundation::AICallAttemptRecord& attempt,
                              const NewAIStandardResultBatchInput& batch, std::size_t position) {
  const NewAIStandardResultInput& r = batch.results[position];
  if (auto ok = ai_foundation::require_text("standardResult.id", r.id, kIdBytes); !ok) return ok;
  if (auto ok = ai_foundation::require_text("standardResult.visiblePayloadFingerprint", r.visible_payload_fingerprint,
                                            kIdBytes);
      !ok) {
    return ok;
  }
  // Looking back at earlier results is enough, because the second of two equal ids is the one that
  // gets refused. Ordinals start at 1, so the result at position 0 must carry 1 and a gap or a
  // swap fails at the first wrong place.
  const bool repeated = std::ranges::any_of(batch.results.begin(), batch.results.begin() + position,
                                            [&](const NewAIStandardResultInput& earlier) { return earlier.id == r.id; });
  if (r.ordinal != static_cast<std::int64_t>(position + 1) || repeated) return refuse_result(kIdentities);

  const auto category = store::enum_from_text<StandardResultCategory>(r.category);
  const auto action = store::enum_from_text<StandardResultAction>(r.action);
  // Both texts must be known values before the pair is judged, since action_allowed takes the enum
  // values and not the texts.
  if (!category || !action || !action_allowed(*category, *action)) return refuse_result(kPairOutside);

  auto module = required_json_text_field(r.target, "module");
  if (!module) return fail(module.error());
  if (auto read = require_target_texts(r.target, {"entityType", "projectId"}); !read) return read;
  // A create has no existing entity to name; the other actions must name one, and a missing id is
  // reported by name here before the shape rules run.
  if (*action != Action::Create) {
    if (auto read = require_target_texts(r.target, {"entityId"}); !read) return read;
  }
  const Json* quick = member_of(r.source, "quickAnalysisTarget");
  // An explicit null is treated as if the member were absent, so later steps need just one pointer
  // test.
  if (quick != nullptr && quick->is_null()) quick = nullptr;
  const ProposalUnderCheck p{attempt, batch, position, r, *action, std::move(*module), quick};

  // The order of these four is a dependency: the target check proves projectId and the shapes, the
  // provenance check proves the source's texts and arrays, and the frozen check builds on both.
  if (auto ok = check_exact_target(p); !ok) return ok;
  if (auto ok = check_quick_analysis_target(p); !ok) return ok;
  if (auto ok = check_source_provenance(p); !ok) return ok;
  if (auto ok = check_frozen_targets(p); !ok) return ok;
  // These three source members must exist with the right JSON type, though their contents are not
  // examined here. A failure is reported as incomplete provenance.
  const Json* material = member_of(r.source, "authorizedMaterialFileRefIds");
  const Json* contributions = member_of(r.source, "approvedContextRequestContributions");
  const Json* budget = member_of(r.source, "contextBudget");
  if (material == nullptr || !material->is_array() || contributions == nullptr || !contributions->is_array() ||
      budget == nullptr || !budget->is_object()) {
    return refuse_result(kProvenance);
  }
  if (!r.original_payload.is_object() || !r.visible_payload.is_object() || !r.validation_issues.is_array()) {
    return refuse_result(kPayloadShapes);
  }
  // The texts produced are discarded; what matters is that json_text accepts all five values, and
  // its own error is passed on when it does not.
  for (const Json* value : {&r.target, &r.source, &r.original_payload, &r.visible_payload, &r.validation_issues}) {
    if (auto text = ai_foundation::json_text("standardResult", *value); !text) return fail(text.error());
  }
  // The snapshot fingerprint is optional, but one that is given must meet the same text rule and
  // 200-byte limit as the other fingerprint.
  if (r.target_snapshot_fingerprint) {
    return ai_foundation::require_text("standardResult.targetSnapshotFingerprint", *r.target_snapshot_fingerprint,
                                       kIdBytes);
  }
  return {};
}

}  // namespace

// A missing member, a member of another type and a blank text give the same message, for example
// "Standard Result projectId is required". On success the caller gets an untrimmed copy, with no
// limit on its length.
Result<std::string> required_json_text_field(const Json& value, std::string_view key) {
  const std::string* text = text_member(value, key);
  if (text == nullptr || !text_not_blank(*text)) {
    return refuse_result("Standard Result " + std::string(key) + " is required");
  }
  return *text;
}

// Success means that all the results passed; there is no partial acceptance and no list of errors,
// just the first one met.
Result<void> validate_standard_result_batch(const ai_foundation::AICallAttemptRecord& attempt,
                                            const NewAIStandardResultBatchInput& batch) {
  if (auto ok = ai_foundation::require_text("standardResultBatch.id", batch.id, kIdBytes); !ok) return ok;
  if (auto ok = ai_foundation::require_text("standardResultBatch.createdAt", batch.created_at, kTimeBytes); !ok)
    return ok;
  // One to eight results are allowed, so an empty batch is refused instead of passing with nothing
  // to check.
  if (batch.results.empty() || batch.results.size() > kMaxResults) return refuse_result(kBatchCount);
  // The results must be taken in order, because the repeated-id test and the sibling-parent rule
  // look only at positions already checked.
  for (std::size_t position = 0; position < batch.results.size(); ++position) {
    if (auto ok = check_one_result(attempt, batch, position); !ok) return ok;
  }
  return {};
}

}  // namespace tarvend::ai_results
