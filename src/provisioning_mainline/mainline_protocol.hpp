#pragma once
// The two calls through which the page provisions an owner's manuscript under a
// durable operation. Begin checks the caller's lease, the target and the physical
// custody of what already lies on disk, then opens the target's root operation,
// answers its own active or completed one, or chains a retry or repair to one that
// ended otherwise. Finish re-derives every step the page reports from the disk and
// the store, moves each step's progress one boundary at a time to converged, and
// closes the operation with a classified terminal write that releases (or, when the
// effect is unknown, keeps) its claim and queues its audit record.
//
// An operation claimed by another process generation is never resumed or finished
// here. That process has ended (the start-up scan reports its claim as a crash), so
// the next begin of the target closes the operation as interrupted and retryable
// through the journal's own terminal write, and chains a retry to it as to any
// operation that ended without completing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_journal/step_records.hpp"
#include "provisioning_mainline/mainline_records.hpp"
#include "store/sqlite.hpp"

namespace tarvend::planning {
class OwnerAuthorityLeaseRegistry;
}
namespace tarvend::provisioning_runtime {
class ProvisioningRuntime;
}

namespace tarvend::provisioning_mainline {

// Fault points: after a begin's initializer committed (before its answer is built),
// and after each progress move of a finish.
inline constexpr const char* kFaultBeginInitialized = "provisioning_mainline.begin.initialized";
inline constexpr const char* kFaultFinishStepMoved = "provisioning_mainline.finish.step_moved";

inline constexpr const char* kMainlineVersion = "mv12-a3-mainline-v1";
inline constexpr const char* kContinuationTag = "a3-mounted-mainline-continuation";

inline constexpr const char* kReadFailed = "PROVISIONING_MAINLINE_READ_FAILED";
inline constexpr const char* kIdentityConflict = "PROVISIONING_MAINLINE_IDENTITY_CONFLICT";
inline constexpr const char* kActiveClaimMissing = "PROVISIONING_MAINLINE_ACTIVE_CLAIM_MISSING";
inline constexpr const char* kActiveClaimConflict = "PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT";
inline constexpr const char* kRecoveryRequired = "PROVISIONING_MAINLINE_RECOVERY_REQUIRED";
inline constexpr const char* kContinuationBlocked = "PROVISIONING_MAINLINE_CONTINUATION_BLOCKED";
inline constexpr const char* kChainInitPrefix = "PROVISIONING_MAINLINE_CHAIN_INIT_";
inline constexpr const char* kOperationIdInvalid = "PROVISIONING_MAINLINE_OPERATION_ID_INVALID";
inline constexpr const char* kReadyEvidenceIncomplete = "PROVISIONING_MAINLINE_READY_EVIDENCE_INCOMPLETE";
inline constexpr const char* kEffectOutcomeUnknown = "PROVISIONING_MAINLINE_EFFECT_OUTCOME_UNKNOWN";
inline constexpr const char* kPartial = "PROVISIONING_MAINLINE_PARTIAL";
inline constexpr const char* kInterrupted = "PROVISIONING_MAINLINE_INTERRUPTED";
// Step verification.
inline constexpr const char* kFileRefIdMissing = "PROVISIONING_MAINLINE_FILE_REF_ID_MISSING";
inline constexpr const char* kFileRefMissing = "PROVISIONING_MAINLINE_FILE_REF_MISSING";
inline constexpr const char* kBindingIdMissing = "PROVISIONING_MAINLINE_BINDING_ID_MISSING";
inline constexpr const char* kBindingMissing = "PROVISIONING_MAINLINE_BINDING_MISSING";
inline constexpr const char* kObservedIdentityConflict = "PROVISIONING_MAINLINE_OBSERVED_IDENTITY_CONFLICT";
inline constexpr const char* kManuscriptChannelMissing = "PROVISIONING_MAINLINE_MANUSCRIPT_CHANNEL_MISSING";
inline constexpr const char* kFileRefIdentityConflict = "PROVISIONING_MAINLINE_FILE_REF_IDENTITY_CONFLICT";
inline constexpr const char* kBindingIdentityConflict = "PROVISIONING_MAINLINE_BINDING_IDENTITY_CONFLICT";
inline constexpr const char* kFolderCustodyMissing = "PROVISIONING_MAINLINE_FOLDER_CUSTODY_MISSING";
inline constexpr const char* kManuscriptCustodyMissing = "PROVISIONING_MAINLINE_MANUSCRIPT_CUSTODY_MISSING";
inline constexpr const char* kCurrentCustodyMissing = "PROVISIONING_MAINLINE_CURRENT_CUSTODY_MISSING";
inline constexpr const char* kStepIdentityConflict = "PROVISIONING_MAINLINE_STEP_IDENTITY_CONFLICT";
inline constexpr const char* kEffectInvalid = "PROVISIONING_MAINLINE_EFFECT_INVALID";
inline constexpr const char* kStepEvidenceConflict = "PROVISIONING_MAINLINE_STEP_EVIDENCE_CONFLICT";
inline constexpr const char* kStepDidNotConverge = "PROVISIONING_MAINLINE_STEP_DID_NOT_CONVERGE";

// What the two calls take of the provisioning runtime: a fresh read-write
// connection per call (its failure text is the runtime code's name) and the
// process's claim-ownership context (process generation and repository clock).
struct MainlineServices {
  std::function<Result<store::sqlite::Connection>()> open_ownership;
  std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context;
};

MainlineServices services_of(const std::shared_ptr<provisioning_runtime::ProvisioningRuntime>& runtime);

Result<MainlineOperationView> provisioning_mainline_begin(std::string_view window,
                                                          planning::OwnerAuthorityLeaseRegistry& registry,
                                                          const MainlineServices& services,
                                                          const MainlineBeginInput& input);

Result<MainlineOperationView> provisioning_mainline_finish(std::string_view window,
                                                           planning::OwnerAuthorityLeaseRegistry& registry,
                                                           const MainlineServices& services,
                                                           const MainlineFinishInput& input);

// The finish on an open connection, after the lease and the plan's scope were checked.
Result<MainlineOperationView> finish_operation(store::sqlite::Connection& db, const MainlineServices& services,
                                               const MainlineFinishInput& input);

// Closes an active operation whose claim an ended process holds: terminal failed or
// partial (as its converged steps say), retryable with the next action retry, cause
// "PROVISIONING_MAINLINE_INTERRUPTED", its claim released and its audit record queued.
// Nothing on disk is touched. The closed attempt, or the journal's error code.
Result<provisioning_journal::ProvisioningOperationAttempt> close_interrupted_operation(
    store::sqlite::Connection& db, const MainlineServices& services, const provisioning_journal::DurableStepPlanRow& plan,
    const provisioning_journal::ProvisioningOperationAttempt& attempt,
    const provisioning_journal::ProvisioningActiveClaim& claim);

// What one finish call verifies its observed steps against. Rows moved here replace
// their entry in `rows`.
struct StepVerificationContext {
  store::sqlite::Connection& db;
  const provisioning_journal::DurableStepPlanRow& plan;
  const MainlineFinishInput& input;
  std::vector<provisioning_journal::DurableStepProgressRow>& rows;
  const provisioning_journal::ProvisioningActiveClaim& claim;
  const provisioning_journal::ClaimOwnershipRepositoryContext& clock;
};

Result<void> verify_observed_step(StepVerificationContext& context, const MainlineObservedStepInput& step);
Result<void> converge_observed_step(StepVerificationContext& context, std::size_t row_index,
                                    const MainlineObservedStepInput& step);

// The two operation ids: "prov-" and the SHA-256 of line-feed-joined lines.
std::string root_operation_id(const provisioning_journal::ProvisioningScopeIdentity& scope,
                              std::string_view resource_hash);
std::string continuation_operation_id(std::string_view predecessor_id, std::int64_t predecessor_revision,
                                      std::string_view action, std::string_view resource_hash);

}  // namespace tarvend::provisioning_mainline
