/*
 * Pins down the vocabulary and rules of the provisioning contract without opening a database. The
 * first part checks that enumeration texts parse exactly and that the CHECK lists in the table
 * definitions hold the same texts in the same order. The second part checks scope validation, the
 * descriptor chosen for a scope and key, and the matching of step lists against templates. These
 * build on each other: a descriptor needs a valid scope, and its steps follow the order of a
 * template.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "schema_fixture.hpp"

namespace pj = tarvend::provisioning_journal;
namespace fx = tarvend::test::schema;

namespace {

// Parsing does no trimming, case folding or swapping of hyphen and underscore, and an empty text
// is an error like the others. Stored values must therefore match to the byte.
TEST(ProvisioningContract, ParsesOnlyExactTexts) {
  EXPECT_EQ(pj::from_str<pj::DurableManuscriptChannel>("literature_outline"),
            pj::DurableManuscriptChannel::LiteratureOutline);
  for (const char* bad : {"Literature_outline", "literature-outline", " primary", "primary ", "", "PRIMARY"}) {
    auto parsed = pj::from_str<pj::DurableManuscriptChannel>(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(), "enum-decode-invalid");
  }
  // The same text is a different position in different enumerations.
  EXPECT_EQ(pj::from_str<pj::DurableStepScope>("literature-aggregate"), pj::DurableStepScope::LiteratureAggregate);
  EXPECT_EQ(static_cast<int>(pj::DurableStepScope::LiteratureAggregate), 1);
  EXPECT_EQ(pj::from_str<pj::DurablePlanScopeKind>("literature-aggregate"),
            pj::DurablePlanScopeKind::LiteratureAggregate);
  EXPECT_EQ(static_cast<int>(pj::DurablePlanScopeKind::LiteratureAggregate), 1);
  EXPECT_FALSE(pj::from_str<pj::DurableManuscriptChannel>("literature-aggregate").has_value());
  // Owner types use camel case here, unlike the hyphenated scope texts, so one spelling rule
  // cannot be applied to the whole contract.
  EXPECT_EQ(pj::as_str(pj::DurablePlanOwnerType::ExperimentRun), "experimentRun");
}

// Looks for the column name followed by the literal text " IN (", so a constraint written with
// other spacing or case would not be found under this key.
std::vector<std::string> in_list(std::string_view create_sql, const std::string& column) {
  return tarvend::test::schema::quoted_list_after(create_sql, column + " IN (");
}

// The step-41 tables admit exactly the texts of the contract's enumerations.
TEST(ProvisioningContract, StepTablesAdmitExactlyTheEnumerationTexts) {
  // Vectors are compared element by element, so order counts as well as content. Adding an
  // enumerator without extending the matching CHECK list, or listing it in another position, fails
  // here.
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "plan_template_kind"), fx::enum_texts<pj::PlanTemplateKind>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "owner_type"), fx::enum_texts<pj::DurablePlanOwnerType>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "scope_kind"), fx::enum_texts<pj::DurablePlanScopeKind>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "manuscript_channel"), fx::enum_texts<pj::DurableManuscriptChannel>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "intent"), fx::enum_texts<pj::DurablePlanIntent>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "step_kind"), fx::enum_texts<pj::DurableStepKind>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "step_scope"), fx::enum_texts<pj::DurableStepScope>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "boundary"), fx::enum_texts<pj::DurableStepBoundary>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "effect_outcome"), fx::enum_texts<pj::DurableStepEffectOutcome>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "readback_outcome"), fx::enum_texts<pj::DurableStepReadbackOutcome>());
  // The literature child table keeps its own copies of these lists, so it has to be changed along
  // with the enumerations too.
  const auto child = pj::kLiteratureChildStatesBuildCreateSql;
  EXPECT_EQ(in_list(child, "current_operation_scope_kind"), fx::enum_texts<pj::LiteratureCurrentOperationScopeKind>());
  EXPECT_EQ(in_list(child, "child_summary_status"), fx::enum_texts<pj::LiteratureChildSummaryStatus>());
  EXPECT_EQ(in_list(child, "result_classification"), fx::enum_texts<pj::ProvisioningResultClassification>());
  EXPECT_EQ(in_list(child, "next_action"), fx::enum_texts<pj::ProvisioningNextAction>());
  EXPECT_EQ(in_list(child, "default_readiness"), fx::enum_texts<pj::LiteratureDefaultReadiness>());
  EXPECT_EQ(in_list(child, "final_verification_outcome"), fx::enum_texts<pj::LiteratureFinalVerificationOutcome>());
}

}  // namespace

namespace tarvend::provisioning_journal {
namespace {

using Kind = DurableStepKind;
using Scope = DurableStepScope;

// Flattens each step to "scope:kind", such as "primary:ensure-directory", so that a mismatch
// prints as readable text.
std::vector<std::string> step_texts(const std::vector<RequiredStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(std::string(as_str(s.scope)) + ":" + std::string(as_str(s.kind)));
  return out;
}

TEST(ProvisioningScope, OwnerIdsAreIdentifiersBeforeAnyCombinationIsLookedAt) {
  const auto scope = [](std::string id, DurablePlanOwnerType owner, DurablePlanScopeKind kind,
                        std::optional<DurableManuscriptChannel> channel) {
    // Returns the validation result itself, so callers can check the kind of error and not just
    // that there was one.
    return ProvisioningScopeIdentity{owner, std::move(id), kind, channel}.validate();
  };
  using O = DurablePlanOwnerType;
  using K = DurablePlanScopeKind;
  using C = DurableManuscriptChannel;
  // 128 characters is the longest length accepted; 129 is in the refused list below. That list
  // also has an id ending in the two UTF-8 bytes of an accented letter, so letters outside ASCII
  // do not qualify.
  EXPECT_TRUE(scope(std::string(128, 'a'), O::Review, K::Channel, C::Primary));
  EXPECT_TRUE(scope("A-z.0_9", O::Finding, K::Channel, C::Primary));
  for (const std::string& bad : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                                std::string("caf\xc3\xa9")}) {
    // Even with a combination that has no family the identifier fails first.
    auto r = scope(bad, O::Review, K::LiteratureAggregate, std::nullopt);
    ASSERT_FALSE(r) << bad;
    // Review with an aggregate scope is itself illegal, so InvalidIdentifier rather than
    // ContractMismatch proves which check runs first.
    EXPECT_EQ(r.error(), ContractError::InvalidIdentifier) << bad;
  }
  struct Case {
    O owner;
    K kind;
    std::optional<C> channel;
    bool legal;
  };
  // A channel scope needs a channel and an aggregate must not have one. The channel must also suit
  // the owner: literature takes dedicated notes but not primary, while a review takes primary but
  // not the outline.
  for (const auto& c : std::vector<Case>{{O::Review, K::Channel, C::Primary, true},
                                         {O::Review, K::Channel, std::nullopt, false},
                                         {O::Review, K::Channel, C::LiteratureOutline, false},
                                         {O::Experiment, K::LiteratureChild, C::Primary, false},
                                         {O::Literature, K::Channel, C::Primary, false},
                                         {O::Literature, K::Channel, C::DedicatedNotes, true},
                                         {O::Literature, K::LiteratureChild, C::LiteratureOutline, true},
                                         {O::Literature, K::LiteratureAggregate, std::nullopt, true},
                                         {O::Literature, K::LiteratureAggregate, C::LiteratureOutline, false}}) {
    auto r = scope("x1", c.owner, c.kind, c.channel);
    EXPECT_EQ(r.has_value(), c.legal) << as_str(c.owner) << " " << as_str(c.kind);
    if (!r) {
      // The id x1 is well formed, so a refusal here must come from the combination.
      EXPECT_EQ(r.error(), ContractError::ContractMismatch);
    }
  }
}

// A descriptor is selected by scope and key together, and it fixes the template, the policy ids,
// the allowed intents and the ordered steps of a plan.
TEST(ProvisioningFamilies, DescriptorsOfEveryFamily) {
  using O = DurablePlanOwnerType;
  using K = DurablePlanScopeKind;
  using C = DurableManuscriptChannel;
  auto review = canonical_family_descriptor({O::Review, "rv1", K::Channel, C::Primary}, "managed-primary-v1");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->template_kind, PlanTemplateKind::ManagedPrimary);
  EXPECT_EQ(review->port_id, "managed-primary-port-v1");
  EXPECT_EQ(review->filename_policy_id, "managed-primary-filename-v1");
  // The order is part of the expectation: the directory comes before the manuscript in it, both
  // come before their filerefs, and the owner metadata comes last.
  EXPECT_EQ(step_texts(review->required_steps),
            (std::vector<std::string>{"primary:ensure-directory", "primary:ensure-manuscript",
                                      "primary:register-folder-fileref", "primary:register-manuscript-fileref",
                                      "primary:establish-binding", "primary:converge-default-current",
                                      "primary:converge-owner-metadata"}));
  EXPECT_EQ(review->allowed_intents, (std::vector<DurablePlanIntent>{DurablePlanIntent::CreateDefault,
                                                                     DurablePlanIntent::Retry,
                                                                     DurablePlanIntent::Repair}));
  // The version is part of the key. An unknown one is refused instead of falling back to v1.
  EXPECT_FALSE(canonical_family_descriptor({O::Review, "rv1", K::Channel, C::Primary}, "managed-primary-v2"));

  auto run = canonical_family_descriptor({O::ExperimentRun, "run1", K::Channel, C::Primary}, "managed-primary-v1");
  ASSERT_TRUE(run);
  // The key is the same as for the review, but the owner type changes the template: a run, an
  // experiment and a review each get a different one.
  EXPECT_EQ(run->template_kind, PlanTemplateKind::ExperimentRunPrimary);
  EXPECT_EQ(canonical_family_descriptor({O::Experiment, "e1", K::Channel, C::Primary}, "managed-primary-v1")
                ->template_kind,
            PlanTemplateKind::ExperimentPrimary);

  auto notes =
      canonical_family_descriptor({O::Literature, "l1", K::Channel, C::DedicatedNotes}, "literature-channel-v1");
  ASSERT_TRUE(notes);
  // Four steps against seven for a primary plan: the directory, folder fileref and owner metadata
  // steps are absent from a single literature channel.
  EXPECT_EQ(step_texts(notes->required_steps),
            (std::vector<std::string>{"dedicated_notes:ensure-manuscript", "dedicated_notes:register-manuscript-fileref",
                                      "dedicated_notes:establish-binding", "dedicated_notes:converge-default-current"}));
  // A child scope is a legal identity with a channel template but no family.
  const ProvisioningScopeIdentity child{O::Literature, "l1", K::LiteratureChild, C::DedicatedNotes};
  EXPECT_TRUE(child.validate());
  EXPECT_TRUE(canonical_template_order(PlanTemplateKind::LiteratureChannel, K::LiteratureChild, C::DedicatedNotes));
  // Validation and template lookup both succeed for this scope, so the mismatch arises in the
  // choice of family.
  EXPECT_EQ(canonical_family_descriptor(child, "literature-channel-v1").error(), ContractError::ContractMismatch);

  auto aggregate =
      canonical_family_descriptor({O::Literature, "l1", K::LiteratureAggregate, std::nullopt}, "literature-aggregate-v1");
  ASSERT_TRUE(aggregate);
  // Eleven steps, opened by the directory and closed by the owner metadata, both in the aggregate
  // scope; steps of the separate channels have to lie between them.
  ASSERT_EQ(aggregate->required_steps.size(), 11u);
  EXPECT_EQ(aggregate->required_steps.front(), (RequiredStep{Scope::LiteratureAggregate, Kind::EnsureDirectory}));
  EXPECT_EQ(aggregate->required_steps.back(), (RequiredStep{Scope::LiteratureAggregate, Kind::ConvergeOwnerMetadata}));
  EXPECT_EQ(aggregate->readback_policy_id, "literature-aggregate-readback-v1");
  EXPECT_EQ(aggregate->family_scope_kind, K::LiteratureAggregate);
  // Apart from the space in its id this scope is legal and the key is known, so the identifier
  // error is passed on from scope validation.
  EXPECT_EQ(canonical_family_descriptor({O::Review, "bad id", K::Channel, C::Primary}, "managed-primary-v1").error(),
            ContractError::InvalidIdentifier);
}

TEST(ProvisioningFamilies, StepSetsAndTemplateSelections) {
  const RequiredStep a{Scope::Primary, Kind::EnsureDirectory};
  // An empty list and a repeated step are both invalid as a step set, though an empty list does
  // count as a match for a template further down.
  EXPECT_FALSE(validate_step_set({}));
  EXPECT_FALSE(validate_step_set({a, a}));
  // Every distinct (scope, kind) pair there is: 28 steps.
  std::vector<RequiredStep> every;
  // Walks through 4 scopes and 7 kinds: i = 5 gives scope 1 and kind 1, i = 27 gives scope 3 and
  // kind 6. The casts rely on the enumerators being numbered from 0 without gaps.
  for (int i = 0; i < 28; ++i) every.push_back({static_cast<Scope>(i % 4), static_cast<Kind>(i / 4)});
  EXPECT_TRUE(validate_step_set(every));
  // The 29th entry repeats the first, so the duplicate lies as far apart as possible and a check
  // of neighbours alone would miss it.
  every.push_back(every.front());
  EXPECT_FALSE(validate_step_set(every));

  using K = DurablePlanScopeKind;
  const auto primary = *canonical_template_order(PlanTemplateKind::ManagedPrimary, K::Channel,
                                                 DurableManuscriptChannel::Primary);
  // The result has three states: true, false, or no value when the template, scope kind and
  // channel do not select a template at all.
  const auto match = [](const std::vector<RequiredStep>& steps, PlanTemplateKind t, K k,
                        std::optional<DurableManuscriptChannel> c) { return steps_match_template(steps, t, k, c); };
  EXPECT_EQ(match(primary, PlanTemplateKind::ManagedPrimary, K::Channel, DurableManuscriptChannel::Primary), true);
  // A selection may leave steps out as long as the rest keep their order; positions 1, 4 and 6
  // rise, so they match.
  EXPECT_EQ(match({primary[1], primary[4], primary[6]}, PlanTemplateKind::ManagedPrimary, K::Channel,
                  DurableManuscriptChannel::Primary),
            true);
  EXPECT_EQ(match({}, PlanTemplateKind::ManagedPrimary, K::Channel, DurableManuscriptChannel::Primary), true);
  // The braces take two iterators here, giving the same seven steps in reverse. The content is
  // right and the order wrong, which is enough to fail.
  EXPECT_EQ(match({primary.rbegin(), primary.rend()}, PlanTemplateKind::ManagedPrimary, K::Channel,
                  DurableManuscriptChannel::Primary),
            false);
  EXPECT_EQ(match({primary[2], primary[2]}, PlanTemplateKind::ManagedPrimary, K::Channel,
                  DurableManuscriptChannel::Primary),
            false);
  // A primary template needs its channel. Without one there is nothing to compare with, so the
  // answer is no value and not false.
  EXPECT_FALSE(match(primary, PlanTemplateKind::ManagedPrimary, K::Channel, std::nullopt).has_value());

  const RequiredStep dir{Scope::LiteratureAggregate, Kind::EnsureDirectory};
  const RequiredStep folder{Scope::LiteratureAggregate, Kind::RegisterFolderFileref};
  const RequiredStep meta{Scope::LiteratureAggregate, Kind::ConvergeOwnerMetadata};
  const RequiredStep outline{Scope::LiteratureOutline, Kind::EnsureManuscript};
  const RequiredStep notes{Scope::DedicatedNotes, Kind::EnsureManuscript};
  // Fixes the aggregate selection, whose channel must be absent, so that the cases below differ
  // only in their steps.
  const auto aggregate = [&](const std::vector<RequiredStep>& steps) {
    return match(steps, PlanTemplateKind::LiteratureAggregate, K::LiteratureAggregate, std::nullopt);
  };
  // The accepted shape: the directory and folder steps first, then those of the channels, then the
  // owner metadata.
  EXPECT_EQ(aggregate({dir, folder, outline, notes, meta}), true);
  EXPECT_EQ(aggregate({dir, outline, folder, notes, meta}), false);  // a channel step before the folder step
  EXPECT_EQ(aggregate({dir, folder, outline, meta, notes}), false);  // a notes step after the metadata step
  // The step kind does occur in an aggregate, but the primary scope does not, so a step has to
  // match on both parts.
  EXPECT_EQ(aggregate({dir, folder, {Scope::Primary, Kind::EnsureManuscript}}), false);
  // The same directory step without a channel would be compared with the template; naming a
  // channel makes the selection itself invalid.
  EXPECT_FALSE(match({dir}, PlanTemplateKind::LiteratureAggregate, K::LiteratureAggregate,
                     DurableManuscriptChannel::LiteratureOutline)
                   .has_value());
}

}  // namespace
}  // namespace tarvend::provisioning_journal
