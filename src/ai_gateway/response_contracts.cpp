/*
 * Builds the one accepted Standard Result contract and checks typed response contracts against
 * fixed texts and bounds. The Standard Result check compares the whole value with a contract built
 * once from the pair tables below, so editing a table or literal changes what is accepted as well
 * as what is generated. The Context Request contract has a variable index, so it is checked rule
 * by rule: names and sizes, requestable refs, already supplied refs, then the overlap of both
 * lists. The first broken rule decides the message. The example outcome is written by hand, apart
 * from the contract, so the two must be kept in step.
 */
#include "ai_gateway/response_contracts.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>

#include "common/unicode.hpp"

namespace tarvend::ai_gateway {

namespace {

constexpr std::string_view kContextRequestContractUnknown =
    "The typed Context Request response contract is unknown or outside its exact bounds.";
constexpr std::string_view kRequestableIndexMalformed = "The typed Context Request requestable index is malformed.";
constexpr std::string_view kResearchObjectBodyContent =
    "AI Research Objects cannot expose BODY_CONTENT through Context Request.";
constexpr std::string_view kIndexCrossesProject = "The typed Context Request index cannot cross Project scope.";
constexpr std::string_view kIndexDuplicateRef = "The typed Context Request index contains a duplicate canonical ref.";
constexpr std::string_view kAlreadySuppliedMalformed =
    "The typed Context Request already-supplied index is malformed or crosses Project scope.";
constexpr std::string_view kReadvertisedContribution =
    "The typed Context Request index re-advertises an already-supplied contribution.";
constexpr std::string_view kStandardResultContractUnknown =
    "The typed Standard Result outcome contract is unknown or outside its exact bounds.";

// The requestable list must also hold at least one entry, while the already supplied list may be
// empty.
constexpr std::size_t kMaxRequestableRefs = 64;
constexpr std::size_t kMaxAlreadySuppliedRefs = 64;
// Text limits count Unicode characters, not bytes: a ref id of 200 two-byte characters takes 400
// bytes and still fits.
constexpr std::size_t kMaxRefTextChars = 200;
constexpr std::size_t kMaxLabelChars = 160;

bool is_ref_kind(std::string_view kind) { return kind == kFileRefKind || kind == kResearchObjectKind; }
bool is_contribution_kind(std::string_view kind) { return kind == kIdentityMetadata || kind == kBodyContent; }

// The manuscript pairs (entity type, channel) in contract order; each gives a CREATE
// and an UPDATE tuple.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kManuscriptPairs = {{
    {"experiment", "primary"},
    {"experimentRun", "primary"},
    {"literature", "literature_outline"},
    {"literature", "dedicated_notes"},
    {"review", "primary"},
    {"resultItem", "primary"},
    {"finding", "primary"},
    {"outputCandidate", "primary"},
    {"outputGap", "primary"},
    {"researchOutput", "primary"},
}};

// The data-operation pairs (module, entity type) in contract order; each gives a
// CREATE, an UPDATE and a DELETE tuple. Finding precedes resultItem here, unlike above.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kCapabilityPairs = {{
    {"route", "routeNode"},
    {"task", "task"},
    {"review", "review"},
    {"experiment", "experiment"},
    {"experimentRun", "experimentRun"},
    {"literature", "literature"},
    {"finding", "finding"},
    {"resultItem", "resultItem"},
    {"outputCandidate", "outputCandidate"},
    {"outputGap", "outputGap"},
    {"researchOutput", "researchOutput"},
}};

// A dot is written only once there is text before it, so an empty first part would vanish without
// a dot. The tables above hold no empty parts.
std::string dotted_tuple(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

// Several members are filled from brace lists by position, so the values must follow the field
// order of the structs in the header. Two swapped strings would still compile.
ProviderStandardResultResponseContract build_canonical_standard_result_contract() {
  ProviderStandardResultResponseContract contract;
  contract.contract = std::string(kStandardResultContractName);
  contract.output_serialization = {"ONE_COMPLETE_JSON_OBJECT", "FORBIDDEN", "FORBIDDEN", "FORBIDDEN", "FORBIDDEN"};
  auto& item = contract.result_item_contract;
  item.exact_keys = {"category", "action", "target", "payload"};
  item.capability_selection_rule = "COPY_ONE_WHOLE_ALLOWED_CAPABILITY_TUPLE_WITHOUT_SUBSTITUTION";
  // The order is create, update, remove. Only CREATE goes without entityId.
  item.target_exact_keys_by_action = {
      {"projectId", "entityType"}, {"projectId", "entityType", "entityId"}, {"projectId", "entityType", "entityId"}};
  // By position: payload key, parent actions, effect keys, at most 2 effects per parent, tuple
  // list, presentation. DELETE is no parent action here, which agrees with the tuple list, built
  // from CREATE and UPDATE alone.
  item.manuscript_effects = {"manuscriptEffects",
                             {"CREATE", "UPDATE"},
                             {"channel", "body"},
                             2,
                             standard_result_manuscript_capability_tuples(),
                             "SUBORDINATE_TO_ONE_PARENT_CARD_AND_ONE_USER_DECISION"};
  item.payload_rules = {"ONE_BOUNDED_MODULE_LOCAL_JSON_OBJECT", "TARGET_IDENTITY_FIELDS_FORBIDDEN_IN_PAYLOAD",
                        "ONLY_TYPED_MORVIK_BATCH_LOCAL_REFERENCES_ALLOWED"};
  contract.allowed_capability_tuples = standard_result_capability_tuples();
  contract.min_results = 1;
  contract.max_results = 8;
  contract.context_request_contract = std::string(kContextRequestContractName);
  return contract;
}

}  // namespace

SafeAIError material_prompt_assembly_failed(std::string_view message) {
  return ai_error(kMaterialPromptAssemblyFailed, message, false);
}

// The action loop is the inner one, so both tuples of a pair stand together: the pair literature
// and dedicated_notes gives CREATE.literature.literature.dedicated_notes, then the same with
// UPDATE. The order counts, because contracts are compared as vectors.
std::vector<std::string> standard_result_manuscript_capability_tuples() {
  std::vector<std::string> tuples;
  for (const auto& [entity_type, channel] : kManuscriptPairs) {
    for (std::string_view action : {"CREATE", "UPDATE"})
      tuples.push_back(dotted_tuple({action, entity_type, entity_type, channel}));
  }
  return tuples;
}

// The three actions of one pair come out together: the CREATE, UPDATE and DELETE tuples of
// route.routeNode precede the first task tuple.
std::vector<std::string> standard_result_capability_tuples() {
  std::vector<std::string> tuples;
  for (const auto& [module, entity_type] : kCapabilityPairs) {
    for (std::string_view action : {"CREATE", "UPDATE", "DELETE"}) {
      tuples.push_back(dotted_tuple({"DATA_OPERATION", action, module, entity_type}));
    }
  }
  return tuples;
}

// Built on the first call. C++ makes the initialisation of a local static thread-safe, and later
// calls share the same constant object.
const ProviderStandardResultResponseContract& canonical_standard_result_response_contract() {
  static const ProviderStandardResultResponseContract contract = build_canonical_standard_result_contract();
  return contract;
}

bool valid_contract_text(std::string_view text, std::size_t max_chars) {
  // Tested first, so that trimming and counting work on valid UTF-8 only.
  if (!unicode::is_valid_utf8(text)) return false;
  const std::string_view trimmed = unicode::trim_white_space_view(text);
  // The trimmed view is a part of the same text, so comparing sizes is enough to detect outer
  // white space: a leading space before "ab" gives 3 bytes against 2, and the text is refused.
  return !trimmed.empty() && trimmed.size() == text.size() && text.find('\0') == std::string_view::npos &&
         unicode::scalar_count(text) <= max_chars;
}

AIResult<void> validate_context_request_response_contract(const ProviderContextRequestResponseContract& contract) {
  // The kinds must be exactly IDENTITY_METADATA, then BODY_CONTENT; a reversed or shorter list is
  // refused. The test for an empty requestable list must stay ahead of the call to front() below.
  if (contract.contract != kContextRequestContractName || contract.wrapper_start != kContextRequestWrapperStart ||
      contract.wrapper_end != kContextRequestWrapperEnd ||
      contract.contribution_kinds !=
          std::vector<std::string>{std::string(kIdentityMetadata), std::string(kBodyContent)} ||
      contract.requestable_refs.empty() || contract.requestable_refs.size() > kMaxRequestableRefs ||
      contract.already_supplied_refs.size() > kMaxAlreadySuppliedRefs) {
    return std::unexpected(material_prompt_assembly_failed(kContextRequestContractUnknown));
  }

  // The first ref sets the project for the whole index. Its own text is checked in the first pass
  // of the loop.
  const std::string& project_id = contract.requestable_refs.front().project_id;
  // The key leaves out label and kinds, so one ref listed twice is a duplicate even if its labels
  // differ or its kinds are split over two entries.
  std::set<std::pair<std::string, std::string>> seen_refs;
  for (const auto& ref : contract.requestable_refs) {
    const auto& kinds = ref.allowed_contribution_kinds;
    const bool well_formed = is_ref_kind(ref.ref_kind) && valid_contract_text(ref.ref_id, kMaxRefTextChars) &&
                             valid_contract_text(ref.project_id, kMaxRefTextChars) &&
                             valid_contract_text(ref.label, kMaxLabelChars) && !kinds.empty() && kinds.size() <= 2 &&
                             std::ranges::all_of(kinds, is_contribution_kind);
    if (!well_formed) return std::unexpected(material_prompt_assembly_failed(kRequestableIndexMalformed));
    if (ref.ref_kind == kResearchObjectKind && std::ranges::find(kinds, kBodyContent) != kinds.end()) {
      return std::unexpected(material_prompt_assembly_failed(kResearchObjectBodyContent));
    }
    if (ref.project_id != project_id) return std::unexpected(material_prompt_assembly_failed(kIndexCrossesProject));
    if (!seen_refs.emplace(ref.ref_kind, ref.ref_id).second) {
      return std::unexpected(material_prompt_assembly_failed(kIndexDuplicateRef));
    }
  }

  // Here the contribution kind belongs to the key: one ref may appear once for each kind, but not
  // twice with the same kind.
  std::set<std::tuple<std::string, std::string, std::string>> supplied;
  for (const auto& ref : contract.already_supplied_refs) {
    // The insertion stands last in the chain, so only entries that passed the other tests enter
    // the set. Bad form, a foreign project, object body content and duplicates share one message
    // here, unlike in the loop above.
    const bool well_formed =
        is_ref_kind(ref.ref_kind) && valid_contract_text(ref.ref_id, kMaxRefTextChars) &&
        valid_contract_text(ref.project_id, kMaxRefTextChars) && is_contribution_kind(ref.contribution_kind) &&
        !(ref.ref_kind == kResearchObjectKind && ref.contribution_kind == kBodyContent) &&
        ref.project_id == project_id && supplied.emplace(ref.ref_kind, ref.ref_id, ref.contribution_kind).second;
    if (!well_formed) return std::unexpected(material_prompt_assembly_failed(kAlreadySuppliedMalformed));
  }

  // A ref may stand in both lists if the kinds differ. A FILE_REF supplied with IDENTITY_METADATA
  // may still offer BODY_CONTENT, but offering IDENTITY_METADATA again is refused. The supplied
  // set must be complete before this runs.
  for (const auto& ref : contract.requestable_refs) {
    for (const auto& kind : ref.allowed_contribution_kinds) {
      if (supplied.contains({ref.ref_kind, ref.ref_id, kind})) {
        return std::unexpected(material_prompt_assembly_failed(kReadvertisedContribution));
      }
    }
  }
  return {};
}

AIResult<void> validate_standard_result_response_contract(const ProviderStandardResultResponseContract& contract) {
  // The nested structs default their comparison too, so every field counts, including the order
  // and number of list entries. A contract with only some of the tuples is refused.
  if (contract != canonical_standard_result_response_contract()) {
    return std::unexpected(material_prompt_assembly_failed(kStandardResultContractUnknown));
  }
  return {};
}

json::OrderedJson standard_result_batch_outcome_shape() {
  // nlohmann reads a brace list as an object when each element is a pair that starts with a
  // string, which is how the nested objects here are formed.
  json::OrderedJson metadata = {
      {"protocol", "morvik-standard-result-proposal-v1"}, {"originalOrdinal", 1}, {"proposalRef", "proposal-1"}};
  // The target has no entityId because the action is CREATE, in line with the exact keys in the
  // contract. Texts in angle brackets are placeholders.
  json::OrderedJson result = {
      {"category", "DATA_OPERATION"},
      {"action", "CREATE"},
      {"target", {{"projectId", "<exact frozen Project id>"}, {"entityType", "resultItem"}}},
      {"payload", {{"title", "<business identity>"}, {"_morvik", std::move(metadata)}}},
  };
  // The explicit array call matters: a bare brace list around a single JSON value may be taken as
  // that value itself instead of an array of one.
  json::OrderedJson batch = {{"version", 1}, {"results", json::OrderedJson::array({std::move(result)})}};
  return {{"outcome", "STANDARD_RESULT_BATCH"}, {"batch", std::move(batch)}};
}

}  // namespace tarvend::ai_gateway
