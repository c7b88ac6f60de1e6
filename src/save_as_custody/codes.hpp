/*
 * Holds only string_view constants, in two namespaces: code for failures and text for the values
 * that rows carry. Using the same constant where a text is written and where it is compared keeps
 * both sides equal. Unlike the enums in save_as/types.hpp, these have no type of their own, so the
 * compiler accepts a state where an authority or a failure is meant. None of the failure texts is
 * among those of SaveAsFailureCode, so parsing one as that enum gives an empty result.
 */
#pragma once
// The bare failure texts of the custody, finalization and recovery commands, and the
// state, authority and decision texts their rows carry. Each is written once here.
#include <string_view>

namespace tarvend::save_as_custody::code {

// Custody receipt.
inline constexpr std::string_view kCustodyStorageFailed = "SAVE_AS_CUSTODY_STORAGE_FAILED";
inline constexpr std::string_view kCustodyReadbackFailed = "SAVE_AS_CUSTODY_READBACK_FAILED";
inline constexpr std::string_view kCustodyNotFound = "SAVE_AS_CUSTODY_NOT_FOUND";
// Custody says RESPONSE_LOSS where the finalization and recovery codes say RESPONSE_UNKNOWN, so a
// search for one suffix does not find them all.
inline constexpr std::string_view kCustodyResponseLoss = "SAVE_AS_CUSTODY_RESPONSE_LOSS";
inline constexpr std::string_view kCustodyRevisionConflict = "SAVE_AS_CUSTODY_REVISION_CONFLICT";
inline constexpr std::string_view kCustodyIdentityMismatch = "SAVE_AS_CUSTODY_IDENTITY_MISMATCH";
inline constexpr std::string_view kCustodyAlreadyExists = "SAVE_AS_CUSTODY_ALREADY_EXISTS";
inline constexpr std::string_view kCustodyAuthorityInvalid = "SAVE_AS_CUSTODY_AUTHORITY_INVALID";
inline constexpr std::string_view kCustodyTransferInvalid = "SAVE_AS_CUSTODY_TRANSFER_INVALID";
// This text and the three cleanup texts below have no CUSTODY part, so a match on the prefix
// SAVE_AS_CUSTODY_ passes over them.
inline constexpr std::string_view kOperationNotFound = "SAVE_AS_OPERATION_NOT_FOUND";
inline constexpr std::string_view kCleanupClaimConflict = "SAVE_AS_CLEANUP_CLAIM_CONFLICT";
inline constexpr std::string_view kCleanupCycleInvalid = "SAVE_AS_CLEANUP_CYCLE_INVALID";
inline constexpr std::string_view kCleanupResultInvalid = "SAVE_AS_CLEANUP_RESULT_INVALID";

// Finalization.
inline constexpr std::string_view kFinalizationResponseUnknown = "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN";
// Listed with the finalization codes, but its text does not begin with SAVE_AS_FINALIZATION_; the
// two decision codes below differ in the same way.
inline constexpr std::string_view kP4OutcomeAcceptanceConflict = "SAVE_AS_P4_OUTCOME_ACCEPTANCE_CONFLICT";
inline constexpr std::string_view kFinalizationCustodyConflict = "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT";
inline constexpr std::string_view kFinalizationRevisionConflict = "SAVE_AS_FINALIZATION_REVISION_CONFLICT";
inline constexpr std::string_view kFinalizationNotFound = "SAVE_AS_FINALIZATION_NOT_FOUND";
inline constexpr std::string_view kFinalizationRequestConflict = "SAVE_AS_FINALIZATION_REQUEST_CONFLICT";
inline constexpr std::string_view kFinalizationClaimConflict = "SAVE_AS_FINALIZATION_CLAIM_CONFLICT";
// The text says LIFECYCLE_DECISION where the constant says only Decision, so look for the constant
// by its text and not by a name derived from it.
inline constexpr std::string_view kDecisionIdentityMismatch = "SAVE_AS_LIFECYCLE_DECISION_IDENTITY_MISMATCH";
inline constexpr std::string_view kDecisionConflict = "SAVE_AS_LIFECYCLE_DECISION_CONFLICT";

// Recovery.
inline constexpr std::string_view kContainmentResponseUnknown = "SAVE_AS_INTERRUPTED_CONTAINMENT_RESPONSE_UNKNOWN";
inline constexpr std::string_view kContainmentRevisionConflict = "SAVE_AS_INTERRUPTED_CONTAINMENT_REVISION_CONFLICT";
inline constexpr std::string_view kContainmentIdentityConflict = "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT";
// Ends in a colon, as does the custody code below, which leaves room for a detail straight after
// it. Once a detail is appended, an equality test against the constant fails and only a prefix
// test matches.
inline constexpr std::string_view kContainmentOperationFailed = "SAVE_AS_INTERRUPTED_CONTAINMENT_OPERATION_FAILED:";
inline constexpr std::string_view kContainmentCustodyFailed = "SAVE_AS_INTERRUPTED_CONTAINMENT_CUSTODY_FAILED:";
inline constexpr std::string_view kReconciliationResponseUnknown =
    "SAVE_AS_INTERRUPTED_RECONCILIATION_RESPONSE_UNKNOWN";
inline constexpr std::string_view kReconciliationRevisionConflict =
    "SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT";
inline constexpr std::string_view kReconciliationIdentityConflict =
    "SAVE_AS_INTERRUPTED_RECONCILIATION_IDENTITY_CONFLICT";
// The texts of this group are not uniform: this one contains CONTAINMENT, the next does not, and
// neither constant name shows the difference. A prefix test on SAVE_AS_WINDOW_P_CONTAINMENT_
// therefore covers only part of the group.
inline constexpr std::string_view kWindowPResponseUnknown = "SAVE_AS_WINDOW_P_CONTAINMENT_RESPONSE_UNKNOWN";
inline constexpr std::string_view kWindowPFinalizationExists = "SAVE_AS_WINDOW_P_FINALIZATION_ALREADY_EXISTS";
inline constexpr std::string_view kWindowPIdentityConflict = "SAVE_AS_WINDOW_P_CONTAINMENT_IDENTITY_CONFLICT";
inline constexpr std::string_view kWindowPTargetProofFailed = "SAVE_AS_WINDOW_P_TARGET_PROOF_FAILED";
inline constexpr std::string_view kWindowPTargetIdentityConflict = "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT";
inline constexpr std::string_view kWindowPSourceProofFailed = "SAVE_AS_WINDOW_P_SOURCE_PROOF_FAILED";
inline constexpr std::string_view kWindowPStateConflict = "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT";
inline constexpr std::string_view kWindowPProcessStillCurrent = "SAVE_AS_WINDOW_P_PROCESS_STILL_CURRENT";
// This code and the next end in a colon like their interrupted counterparts, so the same prefix
// comparison applies once something follows the colon.
inline constexpr std::string_view kWindowPOperationFailed = "SAVE_AS_WINDOW_P_CONTAINMENT_OPERATION_FAILED:";
inline constexpr std::string_view kWindowPCustodyFailed = "SAVE_AS_WINDOW_P_CONTAINMENT_CUSTODY_FAILED:";
inline constexpr std::string_view kWindowPRevisionConflict = "SAVE_AS_WINDOW_P_CONTAINMENT_REVISION_CONFLICT";

}  // namespace tarvend::save_as_custody::code

namespace tarvend::save_as_custody::text {

// Custody states.
inline constexpr std::string_view kActivationPlanned = "activation_planned";
inline constexpr std::string_view kActivatedHeld = "activated_held";
inline constexpr std::string_view kTransferPending = "transfer_pending";
inline constexpr std::string_view kTransferred = "transferred";
// Four custody states begin with cleanup_, from this one to cleanup_resolved. The authority
// durable_cleanup only ends with the word, so a test for the prefix does not mix the two.
inline constexpr std::string_view kCleanupClaimed = "cleanup_claimed";
inline constexpr std::string_view kCleanupRetryable = "cleanup_retryable";
inline constexpr std::string_view kCleanupBlocked = "cleanup_blocked";
inline constexpr std::string_view kCleanupResolved = "cleanup_resolved";
inline constexpr std::string_view kProcessGenerationRetired = "process_generation_retired";

// Custody authorities.
inline constexpr std::string_view kR3Authority = "r3_authority";
inline constexpr std::string_view kSharedRecovery = "shared_recovery";
inline constexpr std::string_view kOutputsAdapter = "outputs_adapter";
inline constexpr std::string_view kOutputsLifecycle = "outputs_lifecycle";
inline constexpr std::string_view kInstalledSession = "installed_session";
inline constexpr std::string_view kDurableCleanup = "durable_cleanup";
// An authority, not to be confused with the state cleanup_resolved. It has the same spelling as
// the text of SaveAsReconciliationState::Resolved, so the field a value was read from decides what
// it means.
inline constexpr std::string_view kResolved = "resolved";

// Finalization states.
inline constexpr std::string_view kPresentationCompleted = "presentation_completed";
// "lifecycle_install_pending" and "lifecycle_installed" both begin with "lifecycle_install", so
// compare the whole text and not a shortened one.
inline constexpr std::string_view kLifecycleInstallPending = "lifecycle_install_pending";
inline constexpr std::string_view kLifecyclePrepared = "lifecycle_prepared";
inline constexpr std::string_view kLifecycleInstalled = "lifecycle_installed";
inline constexpr std::string_view kFinalized = "finalized";
inline constexpr std::string_view kLifecycleRejected = "lifecycle_rejected";
inline constexpr std::string_view kRevokePending = "revoke_pending";
inline constexpr std::string_view kRevoked = "revoked";
// The journal stage has the longer text "finalization_compensated", so this state and that stage
// never compare equal and each needs its own constant.
inline constexpr std::string_view kCompensated = "compensated";
inline constexpr std::string_view kFinalizationBlocked = "finalization_blocked";

}  // namespace tarvend::save_as_custody::text
