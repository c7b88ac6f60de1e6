#pragma once
// The runtime's issue list: what the journal holds that needs the researcher's
// attention (operations still active, stale or left by an earlier process, waiting
// for a retry, a repair, a recovery or a decision, blocked, and audit records not yet
// in the operation log), one issue per operation and concern, most urgent first.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "provisioning_journal/operation_state.hpp"

namespace tarvend::provisioning_runtime {

enum class RuntimeIssueKind : std::uint8_t {
  ActiveOperation,
  StaleCandidate,
  CrashCandidate,
  Retryable,
  RepairRequired,
  RecoveryRequired,
  LifecycleDecisionRequired,
  Blocked,
  AuditPending,
  AuditFailed,
  UnresolvedRetained,
  StartupScanFailed,
  OperationStateUnavailable,
};

std::string_view issue_kind_text(RuntimeIssueKind kind);  // "active-operation", ...
std::string_view issue_kind_name(RuntimeIssueKind kind);  // "ActiveOperation", ... (inside keys)
int issue_kind_rank(RuntimeIssueKind kind);               // lower is more urgent

enum class RuntimeIssueAuthority : std::uint8_t { DurableOperationState, RuntimeDerived, None };
std::string_view issue_authority_text(RuntimeIssueAuthority authority);

struct LiteratureChildIssueSummary {
  std::string manuscript_channel;
  std::optional<std::string> operation_id;
  std::int64_t revision = 0;
  std::optional<std::string> phase;
  std::optional<std::string> operation_status;
  std::optional<std::string> result_classification;
  std::string updated_at;
  bool operator==(const LiteratureChildIssueSummary&) const = default;
};

// One attempt a scan looked at, before normalisation.
struct RuntimeIssueCandidate {
  std::string operation_id;
  std::string scope_kind;
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> manuscript_channel;
  std::string phase;
  std::string operation_status;
  std::optional<std::string> result_classification;
  std::optional<std::string> next_action;
  std::string updated_at;
  std::vector<LiteratureChildIssueSummary> literature_children;
  std::optional<std::string> audit_delivery_status;  // audit candidates only
  std::optional<std::string> safe_error_code;        // set by the progress check
  bool business_candidate = false;
  std::optional<RuntimeIssueKind> claim_issue_kind;  // stale or crash
};

struct RuntimeIssue {
  std::string key;
  RuntimeIssueKind kind = RuntimeIssueKind::ActiveOperation;
  RuntimeIssueAuthority authority = RuntimeIssueAuthority::RuntimeDerived;
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> manuscript_channel;
  std::string scope_kind;
  std::optional<std::string> operation_id;
  std::optional<std::string> phase;
  std::optional<std::string> result_classification;
  std::optional<std::string> next_action;
  std::string updated_at;
  std::optional<std::string> safe_error_code;
  std::vector<LiteratureChildIssueSummary> literature_children;
};

struct RuntimeIssueSummary {
  std::vector<RuntimeIssue> issues;
  std::uint64_t business_issue_count = 0;
  std::uint64_t audit_issue_count = 0;
};

RuntimeIssueCandidate candidate_from_attempt(const provisioning_journal::ProvisioningOperationAttempt& attempt,
                                             bool business_candidate,
                                             std::optional<RuntimeIssueKind> claim_issue_kind,
                                             std::vector<LiteratureChildIssueSummary> literature_children,
                                             std::optional<std::string> audit_delivery_status);

RuntimeIssue make_issue(RuntimeIssueKind kind, const RuntimeIssueCandidate& candidate);

// Rank, then the newer `updatedAt`, owner type, owner id, channel (none as
// "aggregate"), operation id (none first), key; texts by their bytes.
std::strong_ordering compare_issues(const RuntimeIssue& a, const RuntimeIssue& b);

// One business issue per operation (the most urgent kind found) and one audit issue
// per operation, sorted; literature children give none.
RuntimeIssueSummary normalize_runtime_issues(const std::vector<RuntimeIssueCandidate>& candidates);

nlohmann::ordered_json issue_json(const RuntimeIssue& issue);
nlohmann::ordered_json issue_summary_json(const RuntimeIssueSummary& summary);

}  // namespace tarvend::provisioning_runtime
