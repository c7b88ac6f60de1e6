#pragma once
// The step-plan and progress repository: all-or-nothing creation of an operation
// (attempt, claim, immutable plan, intended steps, literature child summaries)
// inside the caller's transaction, the readers of plans, steps and child summaries,
// the compare-and-set moves of one step in their own transaction, the check that a
// terminal state is backed by the steps, and the literature projections.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_journal/step_records.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

// The repository's own codes.
inline constexpr const char* kPlanIdentityMismatch = "plan-identity-mismatch";
inline constexpr const char* kPlanStructureInvalid = "plan-structure-invalid";
inline constexpr const char* kActiveClaimConflict = "active-claim-conflict";
inline constexpr const char* kStructuralProgressCorruption = "structural-progress-corruption";
inline constexpr const char* kProgressPayloadConflict = "progress-payload-conflict";
inline constexpr const char* kAttemptNotActive = "attempt-not-active";
inline constexpr const char* kClaimHolderMismatch = "claim-holder-mismatch";
inline constexpr const char* kStepIdentityMismatch = "step-identity-mismatch";
inline constexpr const char* kProgressRevisionConflict = "progress-revision-conflict";
inline constexpr const char* kProgressTransitionInvalid = "progress-transition-invalid";
inline constexpr const char* kTerminalProgressIncomplete = "terminal-progress-incomplete";
inline constexpr const char* kLiteratureProjectionConflict = "literature-projection-conflict";

// The profile of every plan's precondition fingerprint.
inline constexpr const char* kFingerprintProfile = "restricted-jcs-sha256-v1";

// One planned step.
struct DurableStepSkeletonInput {
  std::string step_id;
  std::int64_t step_ordinal = 0;
  std::int64_t step_version = 1;
  DurableStepScope step_scope = DurableStepScope::Primary;
  DurableStepKind step_kind = DurableStepKind::EnsureDirectory;
};

// Everything a creation writes.
struct AtomicDurableAttemptInput {
  std::string operation_id;
  std::string claim_id;
  std::string owner_id;
  std::string trigger_kind;
  std::string created_at;
  std::string plan_id;
  std::string plan_identity_fingerprint;
  std::string precondition_snapshot_hash;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string planner_version;
  std::int64_t plan_version = 1;
  std::int64_t step_count = 0;
  PlanTemplateKind plan_template_kind = PlanTemplateKind::ManagedPrimary;
  std::vector<DurableStepSkeletonInput> steps;
  std::optional<std::string> aggregate_operation_id;
  DurablePlanScopeKind scope_kind = DurablePlanScopeKind::Channel;
  std::optional<DurableManuscriptChannel> manuscript_channel;
  DurablePlanIntent intent = DurablePlanIntent::CreateDefault;
  DurablePlanOwnerType owner_type = DurablePlanOwnerType::Review;
};

// The read-back of one operation.
struct AtomicDurableAttemptResult {
  ProvisioningOperationAttempt attempt;
  ProvisioningActiveClaim claim;
  DurableStepPlanRow plan;
  std::vector<DurableStepProgressRow> steps;
};

// ---- Creation (inside the caller's BEGIN IMMEDIATE; the caller rolls back on error) ----

RepositoryResult<AtomicDurableAttemptResult> create_attempt_claim_plan_and_steps_in_transaction(
    store::sqlite::Connection& db, const ClaimOwnershipRepositoryContext& context,
    const AtomicDurableAttemptInput& input);

RepositoryResult<void> validate_scope(const AtomicDurableAttemptInput& input);
RepositoryResult<void> validate_plan_and_steps(const AtomicDurableAttemptInput& input);

RepositoryResult<void> insert_plan(store::sqlite::Connection& db, const AtomicDurableAttemptInput& input);
RepositoryResult<void> insert_step(store::sqlite::Connection& db, std::string_view operation_id,
                                   std::string_view plan_id, const DurableStepSkeletonInput& step,
                                   std::string_view created_at);
// The two assigned child summaries of a literature aggregate (outline, then notes);
// nothing for any other scope.
RepositoryResult<void> initialize_literature_projection(store::sqlite::Connection& db,
                                                        const AtomicDurableAttemptInput& input);

// The number of active claims that cover the scope: for a literature aggregate any
// claim of the record, for a literature channel the aggregate's claim or one on the
// same channel, otherwise one on the same owner channel.
RepositoryResult<std::int64_t> count_conflicting_claims(store::sqlite::Connection& db,
                                                        DurablePlanOwnerType owner_type, std::string_view owner_id,
                                                        DurablePlanScopeKind scope_kind,
                                                        std::optional<DurableManuscriptChannel> channel);

// ---- Readers ----

RepositoryResult<std::optional<DurableStepPlanRow>> read_attempt_plan(store::sqlite::Connection& db,
                                                                      std::string_view operation_id);
RepositoryResult<std::vector<DurableStepProgressRow>> read_attempt_step_progress(store::sqlite::Connection& db,
                                                                                 std::string_view operation_id);
RepositoryResult<std::optional<DurableStepProgressRow>> read_step_progress(store::sqlite::Connection& db,
                                                                           std::string_view operation_id,
                                                                           std::string_view plan_id,
                                                                           std::string_view step_id);
RepositoryResult<AtomicDurableAttemptResult> read_atomic_attempt(store::sqlite::Connection& db,
                                                                 std::string_view operation_id);
// The children of an aggregate by channel ("dedicated_notes" first).
RepositoryResult<std::vector<LiteratureChildProgressProjection>> read_literature_child_projections(
    store::sqlite::Connection& db, std::string_view aggregate_operation_id);

// Total and converged steps of one scope of an operation ((0, 0) without steps).
struct ScopeStepCounts {
  std::int64_t total = 0;
  std::int64_t converged = 0;
};
store::sqlite::Result<ScopeStepCounts> count_scope_steps(store::sqlite::Connection& db,
                                                         std::string_view operation_id, DurableStepScope scope);

// ---- Progress moves ----

struct ProgressAuthorityInput {
  std::string operation_id;
  std::string plan_id;
  std::string step_id;
  std::string claim_id;
  std::string claim_owner_token;
  std::string occurred_at;
  std::int64_t expected_progress_revision = 0;
};

namespace progress_target {
struct Started {};
struct NoEffectProven {};
struct EffectObserved {
  DurableStepEffectOutcome effect_outcome = DurableStepEffectOutcome::Created;
  std::string observed_identity_hash;
  std::optional<std::string> resource_record_id;
};
struct ReadbackVerified {};
struct Converged {};
}  // namespace progress_target

using ProgressTarget = std::variant<progress_target::Started, progress_target::NoEffectProven,
                                    progress_target::EffectObserved, progress_target::ReadbackVerified,
                                    progress_target::Converged>;

struct ProgressMoveResult {
  DurableStepProgressRow row;
  bool already_applied = false;
};

// One boundary forward for one step, in its own BEGIN IMMEDIATE, guarded by the
// operation's active claim (a literature child's by its aggregate's) and the row's
// progress revision; an identical repeat is answered as already applied. The
// connection must not be inside a transaction.
RepositoryResult<ProgressMoveResult> mutate_progress(store::sqlite::Connection& db,
                                                     const ProgressAuthorityInput& authority,
                                                     std::optional<std::int64_t> expected_claim_revision,
                                                     const ProgressTarget& target);

// The progress tuple a move writes (boundary, outcomes, the six optional texts).
struct ProgressTuple {
  DurableStepBoundary boundary = DurableStepBoundary::Intended;
  DurableStepEffectOutcome effect_outcome = DurableStepEffectOutcome::Unobserved;
  DurableStepReadbackOutcome readback_outcome = DurableStepReadbackOutcome::NotRun;
  std::optional<std::string> observed_identity_hash;
  std::optional<std::string> resource_record_id;
  std::optional<std::string> started_at;
  std::optional<std::string> effect_observed_at;
  std::optional<std::string> readback_verified_at;
  std::optional<std::string> converged_at;
};

ProgressTuple target_tuple(const ProgressTarget& target, const DurableStepProgressRow& current,
                           std::string_view occurred_at);
bool target_matches(const DurableStepProgressRow& current, const ProgressTuple& target);
bool transition_allowed(const ProgressTarget& target, const DurableStepProgressRow& current);

// ---- Terminal check and literature projections (inside the terminal transaction) ----

struct TerminalProgressSummary {
  std::string operation_id;
  std::int64_t step_count = 0;
  std::int64_t row_count = 0;
  std::int64_t converged_count = 0;
};

RepositoryResult<TerminalProgressSummary> validate_terminal_progress(store::sqlite::Connection& db,
                                                                     std::string_view operation_id,
                                                                     std::string_view terminal_operation_status);

// Brings the child summaries in line with a terminal write: a literature child's own
// row, or each channel of a literature aggregate by that channel's steps.
RepositoryResult<void> sync_literature_terminal_projection(store::sqlite::Connection& db,
                                                           const ProvisioningOperationAttempt& attempt,
                                                           const TerminalAttemptInput& input);

struct StartupProgressProjection {
  std::string operation_id;
  std::optional<std::string> fault_code;  // "active-attempt-plan-missing", "plan-step-structure-invalid"
  std::int64_t step_count = 0;
  std::int64_t converged_count = 0;
  std::optional<DurableStepBoundary> furthest_open_boundary;
};

RepositoryResult<StartupProgressProjection> read_startup_progress_projection(store::sqlite::Connection& db,
                                                                             std::string_view operation_id);

}  // namespace tarvend::provisioning_journal
