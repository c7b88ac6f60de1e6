#pragma once
// The provisioning runtime's closed set of error codes. Every runtime command, port,
// the start-up scanner and the audit scheduler fail with one of these. The page
// receives the upper-case wire text; start-up and the mainline write the enumerator's
// name (e.g. "RuntimeDatabaseProviderFailed").
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvend::provisioning_runtime {

enum class RuntimeSafeErrorCode {
  RuntimeBusy,
  RuntimeShuttingDown,
  RuntimeInvalidResourceKey,
  RuntimeEntryNotFound,
  RuntimeEntryGenerationConflict,
  RuntimeHeartbeatFailed,
  OperationStateUnavailable,
  RuntimeInvalidLifecycleTransition,
  ActiveClaimConflict,
  InternalFailure,
  StartupScanFailed,
  StartupScanAlreadyRunning,
  StartupScanRetryExhausted,
  RuntimeIssueInvalid,
  AuditBatchFailed,
  AuditRetryFailed,
  RecoverySnapshotInvalid,
  RecoveryPreconditionChanged,
  RecoveryDecisionBlocked,
  RecoveryDecisionBusy,
  SchemaCapabilityReadFailed,
  SnapshotCanonicalizationFailed,
  RuntimeAlreadyInitialized,
  RuntimeActivationFailed,
  RuntimeMainWindowNotReady,
  RuntimeInvalidReadyWindow,
  RuntimeCapabilityUnavailable,
  RuntimeAdapterUnavailable,
  RuntimeShutdownInProgress,
  RuntimeStartupTaskFailed,
  RuntimeIsolationRequired,
  RuntimeDatabaseProviderFailed,
};

inline constexpr std::size_t kRuntimeSafeErrorCodeCount = 32;

// "PROVISIONING_RUNTIME_BUSY", ...
std::string_view wire_text(RuntimeSafeErrorCode code);
// "RuntimeBusy", ...
std::string_view enumerator_name(RuntimeSafeErrorCode code);

// The absence of a code is its own value (JSON null).
using OptionalCode = std::optional<RuntimeSafeErrorCode>;

// The wire text as a JSON string, or null for none.
nlohmann::ordered_json code_json(OptionalCode code);

template <class T>
using RuntimeResult = std::expected<T, RuntimeSafeErrorCode>;

}  // namespace tarvend::provisioning_runtime
