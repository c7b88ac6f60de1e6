#pragma once
// The journal's structured error and its JSON rejection.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "save_as/types.hpp"

namespace tarvend::save_as {

// Whether the write that an error ends may have become durable. A failed COMMIT (or a
// reply lost after it) leaves the outcome open: the caller must read the row back
// before it acts again. Every other failure rolled back and wrote nothing.
enum class WriteOutcome { NotWritten, Unknown };

struct SaveAsOperationAuthorityError {
  std::string category;  // "conflict", "validation" or "storage"
  std::string code;      // a SaveAsFailureCode text or a journal code
  std::string reason;
  std::string field_class;  // "identity", "state", "fence", "token", "input" or "storage"
  std::optional<std::string> expected_state;
  std::optional<std::string> actual_state;
  bool retryable = false;
  bool must_reread = true;
  std::string terminal_impact = "operation_retained";
  // Not part of the rejection: what the caller knows of its write.
  WriteOutcome outcome = WriteOutcome::NotWritten;

  bool commit_outcome_unknown() const { return outcome == WriteOutcome::Unknown; }
};

template <class T>
using JournalResult = std::expected<T, SaveAsOperationAuthorityError>;

// Journal codes besides the forty failure codes.
namespace code {
inline constexpr std::string_view kOperationNotFound = "SAVE_AS_OPERATION_NOT_FOUND";
inline constexpr std::string_view kGenerationMismatch = "SAVE_AS_OPERATION_GENERATION_MISMATCH";
inline constexpr std::string_view kOwnerIdentityMismatch = "SAVE_AS_OPERATION_OWNER_IDENTITY_MISMATCH";
inline constexpr std::string_view kImmutableIdentityMismatch = "SAVE_AS_OPERATION_IMMUTABLE_IDENTITY_MISMATCH";
inline constexpr std::string_view kRevisionConflict = "SAVE_AS_OPERATION_REVISION_CONFLICT";
inline constexpr std::string_view kStageConflict = "SAVE_AS_OPERATION_STAGE_CONFLICT";
inline constexpr std::string_view kClaimTokenMismatch = "SAVE_AS_OPERATION_CLAIM_TOKEN_MISMATCH";
inline constexpr std::string_view kObservationTokenMismatch = "SAVE_AS_OPERATION_OBSERVATION_TOKEN_MISMATCH";
inline constexpr std::string_view kTerminalStateConflict = "SAVE_AS_OPERATION_TERMINAL_STATE_CONFLICT";
inline constexpr std::string_view kIllegalTransition = "SAVE_AS_OPERATION_ILLEGAL_TRANSITION";
inline constexpr std::string_view kReadbackMismatch = "SAVE_AS_OPERATION_READBACK_MISMATCH";
inline constexpr std::string_view kIllegalSameStageIntent = "SAVE_AS_J0_ILLEGAL_SAME_STAGE_INTENT";
inline constexpr std::string_view kInputInvalid = "SAVE_AS_J0_INPUT_INVALID";
}  // namespace code

// The common constructor: mustReread true, terminalImpact "operation_retained".
SaveAsOperationAuthorityError authority_error(std::string_view category, std::string_view code,
                                              std::string_view reason, std::string_view field_class,
                                              std::optional<std::string> expected_state,
                                              std::optional<std::string> actual_state, bool retryable);
SaveAsOperationAuthorityError authority_error(std::string_view category, SaveAsFailureCode code,
                                              std::string_view reason, std::string_view field_class,
                                              std::optional<std::string> expected_state,
                                              std::optional<std::string> actual_state, bool retryable);

// A conflict (retryable false, mustReread true).
SaveAsOperationAuthorityError conflict_error(std::string_view code, std::string_view reason,
                                             std::string_view field_class,
                                             std::optional<std::string> expected_state = std::nullopt,
                                             std::optional<std::string> actual_state = std::nullopt);
SaveAsOperationAuthorityError conflict_error(SaveAsFailureCode code, std::string_view reason,
                                             std::string_view field_class,
                                             std::optional<std::string> expected_state = std::nullopt,
                                             std::optional<std::string> actual_state = std::nullopt);

// A failed store step: SAVE_AS_J0_RESPONSE_LOSS, category and fieldClass "storage",
// retryable and mustReread true, a fixed reason that names the step.
SaveAsOperationAuthorityError storage_error(std::string_view reason);
// The same for a failed COMMIT: the write may have landed.
SaveAsOperationAuthorityError commit_lost_error(std::string_view reason);

// An input refusal: SAVE_AS_J0_INPUT_INVALID, "validation", fieldClass "input",
// retryable and mustReread false.
SaveAsOperationAuthorityError input_error(std::string_view reason);

// The rejection value: the nine keys, sorted by their bytes, the state keys null when
// absent.
nlohmann::ordered_json to_json_value(const SaveAsOperationAuthorityError& error);

}  // namespace tarvend::save_as
