/*
 * Maps each of four enum classes to a fixed list of texts and back, so that code works with typed
 * values while rows and JSON hold plain text. The two conversion templates carry no table
 * themselves: they hand over to the store helpers, which draw on the EnumTexts specializations at
 * the end. A text belongs to an enumerator by its position, so the declaration order of an enum
 * and the order of its table must agree. Nothing here holds state that changes at run time.
 */
#pragma once
// The vocabulary of the Save As journal row: its stage, the two commit states, the
// reconciliation state and the forty failure codes. Each is written to SQL and JSON
// as the same text and read back only from exactly that text.
#include <array>
#include <optional>
#include <string_view>

#include "store/enum_text.hpp"

namespace tarvend::save_as {

// The order is the key to the text table: D1Confirmed is the third enumerator, value 2, and
// texts[2] is "d1_confirmed". A stage inserted in the middle shifts all later ones, so its text
// must go in at the same position. Completed, FinalizationCompensated, PreD1Closed,
// ReconciliationBlocked and D2ReconciledTerminal are absent from kActiveStages, and a new stage
// needs a decision about that list too.
enum class SaveAsOperationStage {
  PreD1Claimed,
  D1CommitUnknown,
  D1Confirmed,
  D2CommitUnknown,
  D2Confirmed,
  R3ActivationPending,
  P4PresentationPending,
  Completed,
  FinalizationCompensated,
  PreD1Closed,
  ReconciliationBlocked,
  // This stage and the conflict stage below still hold the target path identity, unlike
  // ReconciliationBlocked above and D2ReconciledTerminal at the end.
  D2ReconciliationContained,
  D2ReconciliationConflict,
  D2ReconciledTerminal,
};

// One type serves both the d1 and the d2 field of a row, so the compiler does not notice when the
// two are swapped. Unknown is kept apart from NotStarted so that an open outcome is not taken for
// a commit that never began.
enum class SaveAsCommitState { NotStarted, Unknown, Confirmed, Blocked };

enum class SaveAsReconciliationState { NotRequired, Pending, Claimed, Resolved, Blocked };

// The last twelve codes have texts that begin with D2_UNKNOWN_, the first 28 texts that begin with
// SAVE_AS_. A test for the SAVE_AS_ prefix therefore does not recognise every failure code.
enum class SaveAsFailureCode {
  SourceSnapshotInvalid,
  SourceRevisionStale,
  RuntimeGenerationStale,
  TargetCandidateInvalid,
  SourceTargetSamePath,
  SourceTargetSamePhysical,
  TargetAlreadyExists,
  ParentMissing,
  PermissionDenied,
  PathInvalid,
  GuardConflict,
  GuardStale,
  GuardReleaseFailed,
  J0ClaimConflict,
  J0CasConflict,
  // Its text is the same as kReadFailure in transitions.hpp, so the two spellings have to change
  // together.
  J0ResponseLoss,
  D1WriteFailed,
  D1FlushFailed,
  D1SyncFailed,
  D1ReadbackFailed,
  D1ReadbackMismatch,
  EncodingNewlineMismatch,
  HandoffMismatch,
  HandoffAlreadyConsumed,
  OperationStale,
  // A ClosePreD1 mutation carries this code unless its creator sets another.
  CancelledPreD1,
  // A BlockReconciliation mutation carries this code unless its creator sets another.
  PhysicalEffectUnknown,
  FormalResourceIsolationViolation,
  D2UnknownIdentityIncomplete,
  D2UnknownPhysicalTargetMissing,
  D2UnknownPhysicalProofMismatch,
  D2UnknownFenceConflict,
  D2UnknownStalePermit,
  D2UnknownFileRefConflict,
  D2UnknownCompetingOperation,
  D2UnknownUnexpectedFinalization,
  D2UnknownUnexpectedCustody,
  D2UnknownLateWriterRejected,
  D2UnknownTerminalStateConflict,
  D2UnknownSourceUnresolved,
};

template <class E>
constexpr std::string_view as_str(E value) {
  return store::enum_text(value);
}

// The value whose text is exactly `text`.
template <class E>
constexpr std::optional<E> parse(std::string_view text) {
  // E cannot be deduced from a string_view, so callers name it:
  // parse<SaveAsCommitState>("blocked") gives Blocked, while "Blocked" gives an empty optional,
  // which the caller must check before use.
  return store::enum_from_text<E>(text);
}

// The names that reader messages give the enumerations.
template <class E>
inline constexpr std::string_view kEnumTypeName = "enum";
// An enum without such a specialization still compiles and is simply called "enum" in messages.
template <>
inline constexpr std::string_view kEnumTypeName<SaveAsOperationStage> = "SaveAsOperationStage";
template <>
inline constexpr std::string_view kEnumTypeName<SaveAsCommitState> = "SaveAsCommitState";
template <>
inline constexpr std::string_view kEnumTypeName<SaveAsReconciliationState> = "SaveAsReconciliationState";
template <>
inline constexpr std::string_view kEnumTypeName<SaveAsFailureCode> = "SaveAsFailureCode";

// The nine stages in which a row holds its target path identity.
inline constexpr std::array kActiveStages{
    SaveAsOperationStage::PreD1Claimed,          SaveAsOperationStage::D1CommitUnknown,
    SaveAsOperationStage::D1Confirmed,           SaveAsOperationStage::D2CommitUnknown,
    SaveAsOperationStage::D2Confirmed,           SaveAsOperationStage::R3ActivationPending,
    SaveAsOperationStage::P4PresentationPending, SaveAsOperationStage::D2ReconciliationContained,
    SaveAsOperationStage::D2ReconciliationConflict,
};

}  // namespace tarvend::save_as

// Stands after the closing brace of save_as because a template can only be specialized from a
// namespace that encloses it. It must also come before the first use that instantiates the table
// for this enum; the templates above only name the helpers and instantiate them when called.
template <>
struct tarvend::store::EnumTexts<tarvend::save_as::SaveAsOperationStage> {
  // The array takes its length from the list, fourteen here, so a new stage needs its text added
  // by hand. These strings are the stored form: an enumerator can be renamed freely, but a changed
  // text no longer matches rows already written.
  static constexpr std::array texts{"pre_d1_claimed"sv,
                                    "d1_commit_unknown"sv,
                                    "d1_confirmed"sv,
                                    "d2_commit_unknown"sv,
                                    "d2_confirmed"sv,
                                    "r3_activation_pending"sv,
                                    "p4_presentation_pending"sv,
                                    "completed"sv,
                                    "finalization_compensated"sv,
                                    "pre_d1_closed"sv,
                                    "reconciliation_blocked"sv,
                                    "d2_reconciliation_contained"sv,
                                    "d2_reconciliation_conflict"sv,
                                    "d2_reconciled_terminal"sv};
};

template <>
struct tarvend::store::EnumTexts<tarvend::save_as::SaveAsCommitState> {
  static constexpr std::array texts{"not_started"sv, "unknown"sv, "confirmed"sv, "blocked"sv};
};

template <>
struct tarvend::store::EnumTexts<tarvend::save_as::SaveAsReconciliationState> {
  // "blocked" has index 4 here and index 3 in the commit state table, so a numeric value cannot be
  // carried from one enum to the other.
  static constexpr std::array texts{"not_required"sv, "pending"sv, "claimed"sv, "resolved"sv, "blocked"sv};
};

template <>
struct tarvend::store::EnumTexts<tarvend::save_as::SaveAsFailureCode> {
  // Index 27 holds the last SAVE_AS_ text and index 28 the first D2_UNKNOWN_ text, in line with
  // FormalResourceIsolationViolation and D2UnknownIdentityIncomplete. That border is a quick check
  // that an edit has not shifted the table.
  static constexpr std::array texts{"SAVE_AS_SOURCE_SNAPSHOT_INVALID"sv,
                                    "SAVE_AS_SOURCE_REVISION_STALE"sv,
                                    "SAVE_AS_RUNTIME_GENERATION_STALE"sv,
                                    "SAVE_AS_TARGET_CANDIDATE_INVALID"sv,
                                    "SAVE_AS_SOURCE_TARGET_SAME_PATH"sv,
                                    "SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL"sv,
                                    "SAVE_AS_TARGET_ALREADY_EXISTS"sv,
                                    "SAVE_AS_PARENT_MISSING"sv,
                                    "SAVE_AS_PERMISSION_DENIED"sv,
                                    "SAVE_AS_PATH_INVALID"sv,
                                    "SAVE_AS_GUARD_CONFLICT"sv,
                                    "SAVE_AS_GUARD_STALE"sv,
                                    "SAVE_AS_GUARD_RELEASE_FAILED"sv,
                                    "SAVE_AS_J0_CLAIM_CONFLICT"sv,
                                    "SAVE_AS_J0_CAS_CONFLICT"sv,
                                    "SAVE_AS_J0_RESPONSE_LOSS"sv,
                                    "SAVE_AS_D1_WRITE_FAILED"sv,
                                    "SAVE_AS_D1_FLUSH_FAILED"sv,
                                    "SAVE_AS_D1_SYNC_FAILED"sv,
                                    "SAVE_AS_D1_READBACK_FAILED"sv,
                                    "SAVE_AS_D1_READBACK_MISMATCH"sv,
                                    "SAVE_AS_ENCODING_NEWLINE_MISMATCH"sv,
                                    "SAVE_AS_HANDOFF_MISMATCH"sv,
                                    "SAVE_AS_HANDOFF_ALREADY_CONSUMED"sv,
                                    "SAVE_AS_OPERATION_STALE"sv,
                                    "SAVE_AS_CANCELLED_PRE_D1"sv,
                                    "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN"sv,
                                    "SAVE_AS_FORMAL_RESOURCE_ISOLATION_VIOLATION"sv,
                                    "D2_UNKNOWN_IDENTITY_INCOMPLETE"sv,
                                    "D2_UNKNOWN_PHYSICAL_TARGET_MISSING"sv,
                                    "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH"sv,
                                    "D2_UNKNOWN_FENCE_CONFLICT"sv,
                                    "D2_UNKNOWN_STALE_PERMIT"sv,
                                    "D2_UNKNOWN_FILE_REF_CONFLICT"sv,
                                    "D2_UNKNOWN_COMPETING_OPERATION"sv,
                                    "D2_UNKNOWN_UNEXPECTED_FINALIZATION"sv,
                                    "D2_UNKNOWN_UNEXPECTED_CUSTODY"sv,
                                    "D2_UNKNOWN_LATE_WRITER_REJECTED"sv,
                                    "D2_UNKNOWN_TERMINAL_STATE_CONFLICT"sv,
                                    "D2_UNKNOWN_SOURCE_UNRESOLVED"sv};
};
