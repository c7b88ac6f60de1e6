#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/step_progress_schema.hpp"

namespace pj = tarvend::provisioning_journal;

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

// The IN list that a CHECK of `create_sql` gives `column`, in order.
std::vector<std::string> in_list(std::string_view create_sql, const std::string& column) {
  const std::string head = column + " IN (";
  const auto at = create_sql.find(head);
  EXPECT_NE(at, std::string_view::npos) << column;
  if (at == std::string_view::npos) return {};
  const auto end = create_sql.find(')', at);
  std::string_view list = create_sql.substr(at + head.size(), end - at - head.size());
  std::vector<std::string> values;
  while (true) {
    const auto open = list.find('\'');
    if (open == std::string_view::npos) break;
    const auto close = list.find('\'', open + 1);
    values.emplace_back(list.substr(open + 1, close - open - 1));
    list.remove_prefix(close + 1);
  }
  return values;
}

template <class E>
std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (auto t : tarvend::store::EnumTexts<E>::texts) out.emplace_back(t);
  return out;
}

// The step-41 tables admit exactly the texts of the contract's enumerations.
TEST(ProvisioningContract, StepTablesAdmitExactlyTheEnumerationTexts) {
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "plan_template_kind"), texts<pj::PlanTemplateKind>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "owner_type"), texts<pj::DurablePlanOwnerType>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "scope_kind"), texts<pj::DurablePlanScopeKind>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "manuscript_channel"), texts<pj::DurableManuscriptChannel>());
  EXPECT_EQ(in_list(pj::kStepPlansCreateSql, "intent"), texts<pj::DurablePlanIntent>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "step_kind"), texts<pj::DurableStepKind>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "step_scope"), texts<pj::DurableStepScope>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "boundary"), texts<pj::DurableStepBoundary>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "effect_outcome"), texts<pj::DurableStepEffectOutcome>());
  EXPECT_EQ(in_list(pj::kStepProgressCreateSql, "readback_outcome"), texts<pj::DurableStepReadbackOutcome>());
  const auto child = pj::kLiteratureChildStatesBuildCreateSql;
  EXPECT_EQ(in_list(child, "current_operation_scope_kind"), texts<pj::LiteratureCurrentOperationScopeKind>());
  EXPECT_EQ(in_list(child, "child_summary_status"), texts<pj::LiteratureChildSummaryStatus>());
  EXPECT_EQ(in_list(child, "result_classification"), texts<pj::ProvisioningResultClassification>());
  EXPECT_EQ(in_list(child, "next_action"), texts<pj::ProvisioningNextAction>());
  EXPECT_EQ(in_list(child, "default_readiness"), texts<pj::LiteratureDefaultReadiness>());
  EXPECT_EQ(in_list(child, "final_verification_outcome"), texts<pj::LiteratureFinalVerificationOutcome>());
}

}  // namespace
