#pragma once
// The error codes of the experiment and run metadata lifecycle. A failure is the code
// alone, or "LIFECYCLE_TRANSACTION_FAILED: " followed by the SQL library's (or the
// clock's) message.
#include <string>
#include <string_view>

namespace tarvend::experiment {

inline constexpr std::string_view kOwnerNotFound = "LIFECYCLE_OWNER_NOT_FOUND";
inline constexpr std::string_view kOwnerNotDeleted = "LIFECYCLE_OWNER_NOT_DELETED";
inline constexpr std::string_view kOwnerChanged = "LIFECYCLE_OWNER_CHANGED";
inline constexpr std::string_view kBindingInvalid = "LIFECYCLE_BINDING_INVALID";
inline constexpr std::string_view kRunsExist = "LIFECYCLE_RUNS_EXIST";
inline constexpr std::string_view kMetricsExist = "LIFECYCLE_METRICS_EXIST";
inline constexpr std::string_view kSourceDependenciesExist = "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST";
inline constexpr std::string_view kBusinessDependenciesExist = "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST";
inline constexpr std::string_view kPreflightConsumed = "LIFECYCLE_PREFLIGHT_CONSUMED";
inline constexpr std::string_view kPreflightExpired = "LIFECYCLE_PREFLIGHT_EXPIRED";
inline constexpr std::string_view kPostCommitVerifyFailed = "LIFECYCLE_POST_COMMIT_VERIFY_FAILED";
inline constexpr std::string_view kTransactionFailedPrefix = "LIFECYCLE_TRANSACTION_FAILED: ";

// "LIFECYCLE_TRANSACTION_FAILED: " followed by `message`.
inline std::string transaction_failed(std::string_view message) {
  return std::string(kTransactionFailedPrefix) + std::string(message);
}

}  // namespace tarvend::experiment
