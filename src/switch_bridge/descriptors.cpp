/*
 * Holds the ordered key lists of the owner kinds and derives the switch descriptors and
 * replacement sets from them. owner_key_list picks the list and checks the review rules; the
 * descriptor and the normalized replacements both go through it, so they agree on keys and order.
 * A stored set is checked against a list given by the caller, and envelope times are checked for
 * range before they become text. The lists are constants, so the spans returned stay valid for the
 * life of the process.
 */
#include "switch_bridge/descriptors.hpp"

#include <array>
#include <set>

#include "common/time.hpp"

namespace tarvend::switch_bridge {

namespace {

using Keys = std::span<const std::string_view>;

// The order matters as well as the names: each list is joined into the descriptor text, which a
// begin hashes into its envelope. Renaming, moving or adding a key therefore changes the
// descriptor hash of later switches.
constexpr std::array<std::string_view, 6> kExperimentKeys = {
    "purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other"};
constexpr std::array<std::string_view, 6> kRunKeys = {"conditionSummary", "variableParameterSummary", "methodSummary",
                                                      "resultSummary",    "conclusionNotes",          "other"};
constexpr std::array<std::string_view, 7> kLiteratureOutlineKeys = {
    "summary",         "research_problem", "application_object", "method_overview", "main_conclusion",
    "limitations",     "other"};
// Here "summary" is a custom field like the other five, whereas the outline's "summary" is kept in
// a column of the record.
constexpr std::array<std::string_view, 6> kDedicatedNotesKeys = {
    "summary", "project_relevance", "related_objects", "reusable_methods", "comparable_conclusions", "other"};
constexpr std::array<std::string_view, 6> kResultItemKeys = {"summary",          "keyPhenomenon",   "conditionBrief",
                                                             "initialJudgement", "conversionValue", "other"};
constexpr std::array<std::string_view, 6> kFindingKeys = {"content", "supportingEvidence", "noveltyDifference",
                                                          "reliabilityJudgement", "boundaryOrMissingEvidence",
                                                          "other"};
constexpr std::array<std::string_view, 6> kOutputCandidateKeys = {
    "coreClaim", "outputType", "innovationContribution", "evidenceSummary", "risksAndGaps", "other"};
constexpr std::array<std::string_view, 6> kOutputGapKeys = {
    "gapDescription", "gapType", "affectedObject", "strengtheningPlan", "completionCriteria", "other"};
constexpr std::array<std::string_view, 6> kResearchOutputKeys = {
    "summary", "outputType", "coreContribution", "sourceChainSummary", "archiveUsage", "other"};
constexpr std::array<std::string_view, 7> kStageReviewKeys = {"stage_summary",  "key_progress",   "completed_items",
                                                              "major_problems", "cause_analysis", "next_plan",
                                                              "other"};
constexpr std::array<std::string_view, 7> kPeriodicReviewKeys = {
    "period_summary", "period_completed", "period_pending", "major_problems", "cause_analysis", "next_period_plan",
    "other"};
constexpr std::array<std::string_view, 7> kExperimentComparisonKeys = {
    "comparison_summary",     "comparison_targets",   "key_differences", "main_conclusions",
    "anomalies_and_problems", "next_experiment_plan", "other"};
constexpr std::array<std::string_view, 7> kLiteratureComparisonKeys = {
    "literature_overview",          "literature_scope",
    "method_differences",           "consensus_and_divergence",
    "research_gaps_and_references", "next_reading_or_research_plan",
    "other"};
constexpr std::array<std::string_view, 6> kCustomReviewKeys = {
    "custom_summary", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"};

// The descriptor identities of the kinds other than review, by kind position.
constexpr std::array<std::string_view, 9> kDescriptorIdentities = {
    "morvik.experiment.primary.formal-switch/v1",
    "morvik.experiment-run.primary.formal-switch/v1",
    "",  // literature: by channel
    "",  // review: by review type
    "morvik.result-item.primary.formal-switch/v1",
    "morvik.finding.primary.formal-switch/v1",
    "morvik.output-candidate.primary.formal-switch/v1",
    "morvik.output-gap.primary.formal-switch/v1",
    "morvik.research-output.primary.formal-switch/v1",
};

// Custom leaves the switch and takes the last return, which also gives a value outside the
// enumeration a list instead of undefined behaviour.
Keys review_keys(FormalSwitchReviewType type) {
  switch (type) {
    case FormalSwitchReviewType::Stage:
      return kStageReviewKeys;
    case FormalSwitchReviewType::Periodic:
      return kPeriodicReviewKeys;
    case FormalSwitchReviewType::ExperimentComparison:
      return kExperimentComparisonKeys;
    case FormalSwitchReviewType::LiteratureComparison:
      return kLiteratureComparisonKeys;
    case FormalSwitchReviewType::Custom:
      break;
  }
  return kCustomReviewKeys;
}

Keys kind_keys(ReferenceOwnerKind kind, ReferenceManuscriptChannel channel) {
  switch (kind) {
    case ReferenceOwnerKind::Experiment:
      return kExperimentKeys;
    case ReferenceOwnerKind::ExperimentRun:
      return kRunKeys;
    case ReferenceOwnerKind::Literature:
      // The two lists have seven and six elements and so differ in type; both are turned into
      // spans to give the conditional one common type.
      return channel == ReferenceManuscriptChannel::DedicatedNotes ? Keys(kDedicatedNotesKeys)
                                                                    : Keys(kLiteratureOutlineKeys);
    case ReferenceOwnerKind::ResultItem:
      return kResultItemKeys;
    case ReferenceOwnerKind::Finding:
      return kFindingKeys;
    case ReferenceOwnerKind::OutputCandidate:
      return kOutputCandidateKeys;
    case ReferenceOwnerKind::OutputGap:
      return kOutputGapKeys;
    // A review does not get this far through owner_key_list, which sends it to review_keys; it is
    // named here only to keep the switch complete.
    case ReferenceOwnerKind::Review:
    case ReferenceOwnerKind::ResearchOutput:
      break;
  }
  return kResearchOutputKeys;
}

// Each head part brings its own bar, and the loop adds bars only between keys: the head "review",
// "primary" with keys "a", "b" gives "review|primary|a|b", with no bar at the end.
std::string joined(std::initializer_list<std::string_view> head, Keys keys) {
  std::string text;
  for (const auto part : head) text.append(part).push_back('|');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) text.push_back('|');
    text.append(keys[i]);
  }
  return text;
}

// Experiments, runs and literature are left out, so an empty text given for them stays an empty
// text, distinct from no value.
bool empties_read_back_as_none(ReferenceOwnerKind kind) {
  return kind != ReferenceOwnerKind::Experiment && kind != ReferenceOwnerKind::ExperimentRun &&
         kind != ReferenceOwnerKind::Literature;
}

// Year 1 begins at this instant and year 10000 at the next.
constexpr std::int64_t kFirstRepresentableMs = -62'135'596'800'000;
// This bound is exclusive: the last instant accepted is 253402300799999, which is
// 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kPastRepresentableMs = 253'402'300'800'000;

}  // namespace

Result<Keys> owner_key_list(ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
                            const std::optional<FormalSwitchReviewType>& review_type) {
  if (kind != ReferenceOwnerKind::Review) {
    if (review_type) return fail("FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
    return kind_keys(kind, channel);
  }
  // The channel is checked before the type, so a review with both wrong reports the channel.
  if (channel != ReferenceManuscriptChannel::Primary) return fail("FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
  if (!review_type) return fail("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  return review_keys(*review_type);
}

Result<SwitchDescriptor> canonical_descriptor(ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
                                              const std::optional<FormalSwitchReviewType>& review_type) {
  auto keys = owner_key_list(kind, channel, review_type);
  if (!keys) return std::unexpected(keys.error());
  if (kind == ReferenceOwnerKind::Review) {
    // The type can be read without a check because owner_key_list has already failed for a review
    // without one.
    const auto type = as_str(*review_type);
    return SwitchDescriptor{"review/primary/" + std::string(type) + "/v1", joined({"review", "primary", type}, *keys)};
  }
  // The kind's numeric value is the index, so the table must follow the order of
  // ReferenceOwnerKind; a kind inserted there without an entry here would shift the identities
  // after it.
  std::string identity(kDescriptorIdentities[static_cast<std::size_t>(kind)]);
  if (kind == ReferenceOwnerKind::Literature) {
    identity = channel == ReferenceManuscriptChannel::DedicatedNotes
                   ? "morvik.literature.dedicated-notes.formal-switch/v1"
                   : "morvik.literature.literature-outline.formal-switch/v1";
  }
  return SwitchDescriptor{std::move(identity), joined({as_str(kind), as_str(channel)}, *keys)};
}

Result<std::vector<ReplacementItemV1>> normalized_replacements(
    ReferenceOwnerKind kind, ReferenceManuscriptChannel channel,
    const std::optional<FormalSwitchReviewType>& review_type,
    const std::vector<ReferenceOwnerReplacementInput>& replacements) {
  auto keys = owner_key_list(kind, channel, review_type);
  if (!keys) return std::unexpected(keys.error());
  constexpr std::string_view kInvalid = "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID";
  if (replacements.size() != keys->size()) return fail(std::string(kInvalid));
  // The map holds views and pointers into the caller's vector, which must stay unchanged while the
  // map is in use.
  std::map<std::string_view, const ReferenceOwnerReplacementInput*> given;
  for (const auto& item : replacements) given.emplace(item.stable_key, &item);
  // emplace keeps the first of two equal keys, so a duplicate shows as a smaller map: six items
  // with one key given twice leave five entries.
  if (given.size() != replacements.size()) return fail(std::string(kInvalid));
  std::vector<ReplacementItemV1> items;
  // Unknown keys need no check of their own: with equal counts and no duplicates, finding every
  // expected key leaves no room for another.
  for (const auto key : *keys) {
    const auto it = given.find(key);
    if (it == given.end()) return fail(std::string(kInvalid));
    auto value = it->second->value;
    // An experiment's result summary is stored NOT NULL: no value means empty.
    if (kind == ReferenceOwnerKind::Experiment && key == "resultSummary" && !value) value = "";
    // Reviews and research outputs store no value as the empty text and read the empty
    // text back as no value: an empty text kept here could never be read back, and the
    // database step's exact check of the written fields would fail on every attempt.
    if (empties_read_back_as_none(kind) && value && value->empty()) value.reset();
    items.push_back({std::string(key), std::move(value)});
  }
  return items;
}

Result<ReplacementMap> replacement_map(const std::vector<ReplacementItemV1>& items,
                                       std::span<const std::string_view> expected_keys) {
  constexpr std::string_view kInvalid = "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID";
  if (items.size() != expected_keys.size()) return fail(std::string(kInvalid));
  ReplacementMap map;
  // A repeated key overwrites the earlier value here, but the size comparison that follows then
  // rejects the whole set.
  for (const auto& item : items) map[item.stable_key] = item.value;
  if (map.size() != items.size()) return fail(std::string(kInvalid));
  for (const auto key : expected_keys) {
    if (!map.contains(std::string(key))) return fail(std::string(kInvalid));
  }
  return map;
}

Result<std::string> timestamp_from_envelope(std::int64_t epoch_ms) {
  // The range is checked before formatting because a year outside 1 to 9999 does not fit the
  // four-digit year of RFC 3339.
  if (epoch_ms < kFirstRepresentableMs || epoch_ms >= kPastRepresentableMs) {
    return fail("FORMAL_SWITCH_TIMESTAMP_INVALID");
  }
  return time::rfc3339_utc_millis(epoch_ms);
}

}  // namespace tarvend::switch_bridge
