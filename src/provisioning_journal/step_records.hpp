#pragma once
// The row records of the step plans, the step progress and the literature child
// summaries, with readers that re-check every stored row against the record's rules
// each time it is read and refuse a row that breaks one instead of repairing it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

// Reasons of a refused row besides "column-type-invalid" and "enum-decode-invalid".
inline constexpr const char* kHashVocabularyInvalid = "hash-vocabulary-invalid";
inline constexpr const char* kTimestampInvalid = "timestamp-invalid";
inline constexpr const char* kStepProgressFactsInvalid = "step-progress-facts-invalid";

// Exactly 64 characters of 0-9 and a-f.
bool is_hash_text(std::string_view text);
// 20 to 40 bytes, last byte 'Z', and an RFC 3339 date and time (so no numeric offset).
bool is_utc_timestamp(std::string_view text);

// One row of `manuscript_provisioning_step_plans`.
struct DurableStepPlanRow {
  std::string plan_id;
  std::string operation_id;
  std::int64_t plan_version = 1;
  PlanTemplateKind plan_template_kind = PlanTemplateKind::ManagedPrimary;
  std::string plan_identity_fingerprint;
  std::string precondition_snapshot_hash;
  PlanFingerprintProfile fingerprint_profile = PlanFingerprintProfile::RestrictedJcsSha256V1;
  DurablePlanOwnerType owner_type = DurablePlanOwnerType::Review;
  std::string owner_id;
  DurablePlanScopeKind scope_kind = DurablePlanScopeKind::Channel;
  std::optional<DurableManuscriptChannel> manuscript_channel;
  DurablePlanIntent intent = DurablePlanIntent::CreateDefault;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::int64_t step_count = 0;
  std::string planner_version;
  std::string created_at;
  bool operator==(const DurableStepPlanRow&) const = default;
};

// One row of `manuscript_provisioning_step_progress`.
struct DurableStepProgressRow {
  std::string step_id;
  std::string plan_id;
  std::string operation_id;
  std::int64_t step_ordinal = 0;
  DurableStepKind step_kind = DurableStepKind::EnsureDirectory;
  DurableStepScope step_scope = DurableStepScope::Primary;
  std::int64_t step_version = 1;
  bool is_required = true;
  DurableStepBoundary boundary = DurableStepBoundary::Intended;
  DurableStepEffectOutcome effect_outcome = DurableStepEffectOutcome::Unobserved;
  DurableStepReadbackOutcome readback_outcome = DurableStepReadbackOutcome::NotRun;
  std::optional<std::string> observed_identity_hash;
  std::optional<std::string> resource_record_id;
  std::int64_t effect_facts_schema_version = 1;
  std::int64_t progress_revision = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> effect_observed_at;
  std::optional<std::string> readback_verified_at;
  std::optional<std::string> converged_at;
  bool operator==(const DurableStepProgressRow&) const = default;
};

// One row of `manuscript_provisioning_literature_child_states`.
struct LiteratureChildProgressProjection {
  std::string aggregate_operation_id;
  DurablePlanOwnerType owner_type = DurablePlanOwnerType::Literature;
  std::string owner_id;
  DurableManuscriptChannel manuscript_channel = DurableManuscriptChannel::LiteratureOutline;
  std::string current_operation_id;
  LiteratureCurrentOperationScopeKind current_operation_scope_kind =
      LiteratureCurrentOperationScopeKind::LiteratureAggregate;
  std::int64_t revision = 0;
  LiteratureChildSummaryStatus child_summary_status = LiteratureChildSummaryStatus::Assigned;
  std::optional<ProvisioningResultClassification> result_classification;
  std::optional<ProvisioningNextAction> next_action;
  LiteratureDefaultReadiness default_readiness = LiteratureDefaultReadiness::NotVerified;
  LiteratureFinalVerificationOutcome final_verification_outcome = LiteratureFinalVerificationOutcome::NotRun;
  std::optional<std::string> original_cause_code;
  std::string updated_at;
  bool operator==(const LiteratureChildProgressProjection&) const = default;
};

// The fixed SELECT lists of the three readers (columns in table order, FROM the
// table); callers append their WHERE clause.
const std::string& step_plan_select();
const std::string& step_progress_select();
const std::string& literature_child_select();

Decoded<DurableStepPlanRow> durable_step_plan_from_row(const store::sqlite::Statement& row);
Decoded<DurableStepProgressRow> durable_step_progress_from_row(const store::sqlite::Statement& row);
Decoded<LiteratureChildProgressProjection> literature_child_projection_from_row(const store::sqlite::Statement& row);

// The admitted combinations of a step's boundary facts and of a child summary.
bool boundary_facts_are_valid(const DurableStepProgressRow& row);
bool literature_projection_facts_are_valid(const LiteratureChildProgressProjection& row);

}  // namespace tarvend::provisioning_journal
