/*
 * Keeps two fixed texts for each runtime error code in one table and looks them up by the
 * enumerator's numeric value. One text goes to the page, the other is the enumerator's name for
 * start-up and mainline messages. The JSON form is built on the page text, so a code has the same
 * spelling in a rejected command and inside a reply. Nothing here holds state, and the returned
 * views point at string literals, so they stay valid for the life of the process.
 */
#include "provisioning_runtime/codes.hpp"

#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace tarvend::provisioning_runtime {

namespace {

// The two texts are kept side by side because neither follows from the other by a rule:
// InternalFailure has RUNTIME in its wire text, while ActiveClaimConflict has not.
struct CodeTexts {
  std::string_view wire;
  std::string_view name;
};

// In the enumeration's order.
constexpr std::array<CodeTexts, kRuntimeSafeErrorCodeCount> kCodeTexts{{
    {"PROVISIONING_RUNTIME_BUSY", "RuntimeBusy"},
    {"PROVISIONING_RUNTIME_SHUTTING_DOWN", "RuntimeShuttingDown"},
    {"PROVISIONING_RUNTIME_INVALID_RESOURCE_KEY", "RuntimeInvalidResourceKey"},
    {"PROVISIONING_RUNTIME_ENTRY_NOT_FOUND", "RuntimeEntryNotFound"},
    {"PROVISIONING_RUNTIME_ENTRY_GENERATION_CONFLICT", "RuntimeEntryGenerationConflict"},
    {"PROVISIONING_RUNTIME_HEARTBEAT_FAILED", "RuntimeHeartbeatFailed"},
    {"PROVISIONING_OPERATION_STATE_UNAVAILABLE", "OperationStateUnavailable"},
    {"PROVISIONING_RUNTIME_INVALID_LIFECYCLE_TRANSITION", "RuntimeInvalidLifecycleTransition"},
    {"PROVISIONING_ACTIVE_CLAIM_CONFLICT", "ActiveClaimConflict"},
    {"PROVISIONING_RUNTIME_INTERNAL_FAILURE", "InternalFailure"},
    {"PROVISIONING_STARTUP_SCAN_FAILED", "StartupScanFailed"},
    {"PROVISIONING_STARTUP_SCAN_ALREADY_RUNNING", "StartupScanAlreadyRunning"},
    {"PROVISIONING_STARTUP_SCAN_RETRY_EXHAUSTED", "StartupScanRetryExhausted"},
    {"PROVISIONING_RUNTIME_ISSUE_INVALID", "RuntimeIssueInvalid"},
    {"PROVISIONING_AUDIT_BATCH_FAILED", "AuditBatchFailed"},
    {"PROVISIONING_AUDIT_RETRY_FAILED", "AuditRetryFailed"},
    {"PROVISIONING_RECOVERY_SNAPSHOT_INVALID", "RecoverySnapshotInvalid"},
    {"PROVISIONING_RECOVERY_PRECONDITION_CHANGED", "RecoveryPreconditionChanged"},
    {"PROVISIONING_RECOVERY_DECISION_BLOCKED", "RecoveryDecisionBlocked"},
    {"PROVISIONING_RECOVERY_DECISION_BUSY", "RecoveryDecisionBusy"},
    {"PROVISIONING_SCHEMA_CAPABILITY_READ_FAILED", "SchemaCapabilityReadFailed"},
    {"PROVISIONING_SNAPSHOT_CANONICALIZATION_FAILED", "SnapshotCanonicalizationFailed"},
    {"PROVISIONING_RUNTIME_ALREADY_INITIALIZED", "RuntimeAlreadyInitialized"},
    {"PROVISIONING_RUNTIME_ACTIVATION_FAILED", "RuntimeActivationFailed"},
    {"PROVISIONING_RUNTIME_MAIN_WINDOW_NOT_READY", "RuntimeMainWindowNotReady"},
    {"PROVISIONING_RUNTIME_INVALID_READY_WINDOW", "RuntimeInvalidReadyWindow"},
    {"PROVISIONING_RUNTIME_CAPABILITY_UNAVAILABLE", "RuntimeCapabilityUnavailable"},
    {"PROVISIONING_RUNTIME_ADAPTER_UNAVAILABLE", "RuntimeAdapterUnavailable"},
    {"PROVISIONING_RUNTIME_SHUTDOWN_IN_PROGRESS", "RuntimeShutdownInProgress"},
    {"PROVISIONING_RUNTIME_STARTUP_TASK_FAILED", "RuntimeStartupTaskFailed"},
    {"PROVISIONING_RUNTIME_ISOLATION_REQUIRED", "RuntimeIsolationRequired"},
    {"PROVISIONING_RUNTIME_DATABASE_PROVIDER_FAILED", "RuntimeDatabaseProviderFailed"},
}};

}  // namespace

// The index is not range-checked, so the table and the enumeration must change together.
// RuntimeBusy is 0 and reads the first row; two swapped rows would still compile and report the
// wrong code.
std::string_view wire_text(RuntimeSafeErrorCode code) { return kCodeTexts[static_cast<std::size_t>(code)].wire; }

std::string_view enumerator_name(RuntimeSafeErrorCode code) {
  return kCodeTexts[static_cast<std::size_t>(code)].name;
}

// A missing code becomes an explicit null, so the field that holds it is still present in the
// object.
nlohmann::ordered_json code_json(OptionalCode code) {
  return code ? nlohmann::ordered_json(wire_text(*code)) : nlohmann::ordered_json(nullptr);
}

}  // namespace tarvend::provisioning_runtime
