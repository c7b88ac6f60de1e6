#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "schema_fixture.hpp"

namespace pj = tarvend::provisioning_journal;
namespace fx = tarvend::test::schema;

namespace {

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
  EXPECT_EQ(pj::as_str(pj::DurablePlanOwnerType::ExperimentRun), "experimentRun");
}

std::vector<std::string> in_list(std::string_view create_sql, const std::string& column) {
  return tarvend::test::schema::quoted_list_after(create_sql, column + " IN (");
}

// The step-41 tables admit exactly the texts of the contract's enumerations.
TEST(ProvisioningContract, StepTablesAdmitExactlyTheEnumerationTexts) {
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
  const auto child = pj::kLiteratureChildStatesBuildCreateSql;
  EXPECT_EQ(in_list(child, "current_operation_scope_kind"), fx::enum_texts<pj::LiteratureCurrentOperationScopeKind>());
  EXPECT_EQ(in_list(child, "child_summary_status"), fx::enum_texts<pj::LiteratureChildSummaryStatus>());
  EXPECT_EQ(in_list(child, "result_classification"), fx::enum_texts<pj::ProvisioningResultClassification>());
  EXPECT_EQ(in_list(child, "next_action"), fx::enum_texts<pj::ProvisioningNextAction>());
  EXPECT_EQ(in_list(child, "default_readiness"), fx::enum_texts<pj::LiteratureDefaultReadiness>());
  EXPECT_EQ(in_list(child, "final_verification_outcome"), fx::enum_texts<pj::LiteratureFinalVerificationOutcome>());
}

}  // namespace
