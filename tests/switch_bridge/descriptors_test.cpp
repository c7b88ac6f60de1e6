// What each owner kind switches: key lists, descriptors, the begin's replacement set
// normalised into key order, the stored set read back, and the time text.
#include "switch_bridge/descriptors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"

using namespace tarvend::switch_bridge;
using tarvend::Result;
namespace formal_switch = tarvend::formal_switch;
using Kind = ReferenceOwnerKind;
using Channel = ReferenceManuscriptChannel;
using Review = formal_switch::FormalSwitchReviewType;

namespace {

// One input per key, in the order given, with the key plus "!" as its value: "other" carries
// "other!". A value that ends up under the wrong key therefore shows in the compared text.
std::vector<ReferenceOwnerReplacementInput> inputs_for(std::span<const std::string_view> keys) {
  std::vector<ReferenceOwnerReplacementInput> out;
  for (const auto key : keys) out.push_back({std::string(key), std::string(key) + "!"});
  return out;
}

std::string normalized_text(const Result<std::vector<ReplacementItemV1>>& items) {
  if (!items) return items.error();
  std::string out;
  for (const auto& item : *items) out += item.stable_key + "=" + item.value.value_or("<none>") + ";";
  return out;
}

}  // namespace

// The text is the kind, the channel, the review type where there is one, and then the stable keys
// in their order, joined by "|". The two literature rows differ in the channel alone and get
// different keys.
TEST(SwitchDescriptors, IdentityAndTextFollowTheKeyList) {
  struct Case {
    Kind kind;
    Channel channel;
    std::optional<Review> review;
    const char* identity;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Kind::Experiment, Channel::Primary, std::nullopt, "morvik.experiment.primary.formal-switch/v1",
       "experiment|primary|purposeAndQuestion|conditionSummary|methodSummary|resultSummary|conclusionAndNextSteps|"
       "other"},
      {Kind::ExperimentRun, Channel::Primary, std::nullopt, "morvik.experiment-run.primary.formal-switch/v1",
       "experimentRun|primary|conditionSummary|variableParameterSummary|methodSummary|resultSummary|conclusionNotes|"
       "other"},
      {Kind::Literature, Channel::DedicatedNotes, std::nullopt, "morvik.literature.dedicated-notes.formal-switch/v1",
       "literature|dedicated_notes|summary|project_relevance|related_objects|reusable_methods|comparable_conclusions|"
       "other"},
      {Kind::Literature, Channel::LiteratureOutline, std::nullopt,
       "morvik.literature.literature-outline.formal-switch/v1",
       "literature|literature_outline|summary|research_problem|application_object|method_overview|main_conclusion|"
       "limitations|other"},
      {Kind::OutputGap, Channel::Primary, std::nullopt, "morvik.output-gap.primary.formal-switch/v1",
       "outputGap|primary|gapDescription|gapType|affectedObject|strengtheningPlan|completionCriteria|other"},
      {Kind::ResearchOutput, Channel::Primary, std::nullopt, "morvik.research-output.primary.formal-switch/v1",
       "researchOutput|primary|summary|outputType|coreContribution|sourceChainSummary|archiveUsage|other"},
      {Kind::Review, Channel::Primary, Review::Custom, "review/primary/custom/v1",
       "review|primary|custom|custom_summary|completed_items|major_problems|cause_analysis|next_plan|other"},
      {Kind::Review, Channel::Primary, Review::LiteratureComparison, "review/primary/literature_comparison/v1",
       "review|primary|literature_comparison|literature_overview|literature_scope|method_differences|"
       "consensus_and_divergence|research_gaps_and_references|next_reading_or_research_plan|other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    auto d = canonical_descriptor(c.kind, c.channel, c.review);
    // The check has to stop here, because the lines below read through the result. It leaves the
    // whole test, so the rows after a refused one are not run.
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->identity, c.identity);
    EXPECT_EQ(d->text, c.text);
  }
  // A review needs its type and a finding must not have one, with a separate code for each
  // refusal.
  EXPECT_EQ(canonical_descriptor(Kind::Review, Channel::Primary, std::nullopt).error(),
            "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  EXPECT_EQ(canonical_descriptor(Kind::Finding, Channel::Primary, Review::Stage).error(),
            "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
}

TEST(SwitchReplacements, TheBeginsSetIsPutIntoKeyOrderExactlyOnce) {
  const auto experiment_keys = *owner_key_list(Kind::Experiment, Channel::Primary, std::nullopt);
  auto reversed = inputs_for(experiment_keys);
  std::reverse(reversed.begin(), reversed.end());
  // Two values are taken out of one set to tell the rules apart: the null at index 3 has to come
  // back as an empty string, the null at index 5 as a null.
  auto without_values = inputs_for(experiment_keys);
  without_values[3].value.reset();  // resultSummary
  without_values[5].value.reset();  // other
  auto twice = inputs_for(experiment_keys);
  // The set still has six entries, so a count alone would let it pass: purposeAndQuestion is there
  // twice and conditionSummary is missing.
  twice[1].stable_key = twice[0].stable_key;
  auto seventh = inputs_for(experiment_keys);
  seventh.push_back({"extra", "x"});
  auto other_case = inputs_for(experiment_keys);
  other_case[3].stable_key = "ResultSummary";
  const auto stage_keys = *owner_key_list(Kind::Review, Channel::Primary, Review::Stage);

  struct Case {
    const char* what;
    Kind kind;
    Channel channel;
    std::optional<Review> review;
    std::vector<ReferenceOwnerReplacementInput> inputs;
    std::string expected;
  };
  const std::string invalid = "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID";
  // The last three rows show that kind, channel and type are checked before the set. An empty set
  // for an experiment gives the set's own code, but for a review that lacks its type, or a run
  // that has one, the answer is about the type.
  const std::vector<Case> cases = {
      {"reverse order", Kind::Experiment, Channel::Primary, std::nullopt, reversed,
       "purposeAndQuestion=purposeAndQuestion!;conditionSummary=conditionSummary!;methodSummary=methodSummary!;"
       "resultSummary=resultSummary!;conclusionAndNextSteps=conclusionAndNextSteps!;other=other!;"},
      {"no values: the experiment's result summary becomes empty", Kind::Experiment, Channel::Primary, std::nullopt,
       without_values,
       "purposeAndQuestion=purposeAndQuestion!;conditionSummary=conditionSummary!;methodSummary=methodSummary!;"
       "resultSummary=;conclusionAndNextSteps=conclusionAndNextSteps!;other=<none>;"},
      {"a key twice", Kind::Experiment, Channel::Primary, std::nullopt, twice, invalid},
      {"a seventh key", Kind::Experiment, Channel::Primary, std::nullopt, seventh, invalid},
      {"an empty set", Kind::Experiment, Channel::Primary, std::nullopt, {}, invalid},
      {"a key in another case", Kind::Experiment, Channel::Primary, std::nullopt, other_case, invalid},
      {"a stage set for a periodic review", Kind::Review, Channel::Primary, Review::Periodic,
       inputs_for(stage_keys), invalid},
      {"a review on another channel", Kind::Review, Channel::DedicatedNotes, Review::Stage, inputs_for(stage_keys),
       "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {"a review without type", Kind::Review, Channel::Primary, std::nullopt, {},
       "FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED"},
      {"a review type on a run", Kind::ExperimentRun, Channel::Primary, Review::Stage, {},
       "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalized_text(normalized_replacements(c.kind, c.channel, c.review, c.inputs)), c.expected);
  }
  // Only the run's own null stays null: no other kind fills its result summary.
  auto run_inputs = inputs_for(*owner_key_list(Kind::ExperimentRun, Channel::Primary, std::nullopt));
  // Index 3 is the result summary in the run's list as well, after conditionSummary,
  // variableParameterSummary and methodSummary.
  run_inputs[3].value.reset();
  EXPECT_EQ(normalized_replacements(Kind::ExperimentRun, Channel::Primary, std::nullopt, run_inputs)->at(3).value,
            std::nullopt);
}

TEST(SwitchReplacements, AStoredSetIsReadBackAsAMapOfExactlyTheKeys) {
  // The keys are listed as b, a and the entries arrive as a, b: the two orders need not agree. The
  // null under b is kept, since an entry without a value is not a missing key.
  const std::vector<std::string_view> keys = {"b", "a"};
  auto map = replacement_map({{"a", "1"}, {"b", std::nullopt}}, keys);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (ReplacementMap{{"a", "1"}, {"b", std::nullopt}}));
  const std::string invalid = "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID";
  // The first two sets have the right count but hold a twice or the foreign key c; the third lacks
  // b.
  EXPECT_EQ(replacement_map({{"a", "1"}, {"a", "2"}}, keys).error(), invalid);
  EXPECT_EQ(replacement_map({{"a", "1"}, {"c", "2"}}, keys).error(), invalid);
  EXPECT_EQ(replacement_map({{"a", "1"}}, keys).error(), invalid);
}

TEST(SwitchTimestamps, EnvelopeMillisecondsBecomeUtcTextWithMilliseconds) {
  struct Case {
    std::int64_t ms;
    const char* expected;
  };
  // The range is the years 0001 to 9999 with both ends included, and one millisecond past either
  // end is refused. For -1 the split into seconds has to round down: it is .999 of the last second
  // of 1969, not a negative part of second 0. The smallest 64-bit number has to end in the same
  // refusal.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1767323045678, "2026-01-02T03:04:05.678Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {-62'135'596'800'001, "FORMAL_SWITCH_TIMESTAMP_INVALID"},
      {253'402'300'800'000, "FORMAL_SWITCH_TIMESTAMP_INVALID"},
      {std::numeric_limits<std::int64_t>::min(), "FORMAL_SWITCH_TIMESTAMP_INVALID"},
  };
  for (const auto& c : cases) {
    auto text = timestamp_from_envelope(c.ms);
    EXPECT_EQ(text ? *text : text.error(), c.expected) << c.ms;
  }
}
