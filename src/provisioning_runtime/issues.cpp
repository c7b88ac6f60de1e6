/*
 * Turns provisioning operation attempts into the sorted issue list shown on the page. An attempt
 * is first copied into a candidate together with what the caller learned about its claim, its
 * children and its audit delivery. Normalizing then derives up to one business issue and one audit
 * issue per operation, sorts them by urgency and counts each sort separately, and the JSON
 * functions write the result. The issue kind table drives the texts, the keys and the ranking, so
 * its order must match the enumeration.
 */
#include "provisioning_runtime/issues.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <nlohmann/json.hpp>

namespace tarvend::provisioning_runtime {

namespace {

// `text` goes to the page, `name` starts the issue key, and `rank` decides urgency.
struct IssueKindFacts {
  std::string_view text;
  std::string_view name;
  // Lower is more urgent. Ranks need not be unique: Blocked and LifecycleDecisionRequired share 0,
  // and the later sort fields separate them.
  int rank;
};

// In the enumeration's order.
constexpr std::array<IssueKindFacts, 13> kIssueKinds{{
    {"active-operation", "ActiveOperation", 5},
    {"stale-candidate", "StaleCandidate", 4},
    {"crash-candidate", "CrashCandidate", 4},
    {"retryable", "Retryable", 3},
    {"repair-required", "RepairRequired", 2},
    {"recovery-required", "RecoveryRequired", 1},
    {"lifecycle-decision-required", "LifecycleDecisionRequired", 0},
    {"blocked", "Blocked", 0},
    {"audit-pending", "AuditPending", 8},
    {"audit-failed", "AuditFailed", 7},
    {"unresolved-retained", "UnresolvedRetained", 6},
    {"startup-scan-failed", "StartupScanFailed", 9},
    {"operation-state-unavailable", "OperationStateUnavailable", 9},
}};

// The enumerator's value is the index and is not range-checked, so a new kind needs its row at the
// same position.
const IssueKindFacts& facts_of(RuntimeIssueKind kind) { return kIssueKinds[static_cast<std::size_t>(kind)]; }

// The business kind of a candidate: its classification first, else whether it is
// still active (and what its claim showed).
RuntimeIssueKind business_kind_of(const RuntimeIssueCandidate& candidate) {
  // A missing or unknown classification matches none of the tests below and falls through to the
  // operation's status.
  const std::string classification = candidate.result_classification.value_or("");
  if (classification == "blocked") return RuntimeIssueKind::Blocked;
  if (classification == "retryable") return RuntimeIssueKind::Retryable;
  if (classification == "repair-required") return RuntimeIssueKind::RepairRequired;
  if (classification == "lifecycle-decision-required") return RuntimeIssueKind::LifecycleDecisionRequired;
  if (classification == "provisioning-recovery-required") return RuntimeIssueKind::RecoveryRequired;
  if (candidate.operation_status == "active") {
    // The claim's finding counts only here: an active operation with a stale claim becomes
    // StaleCandidate, but one already classified as retryable stays Retryable.
    return candidate.claim_issue_kind.value_or(RuntimeIssueKind::ActiveOperation);
  }
  return RuntimeIssueKind::UnresolvedRetained;
}

nlohmann::ordered_json optional_text_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json child_json(const LiteratureChildIssueSummary& child) {
  nlohmann::ordered_json out;
  out["manuscriptChannel"] = child.manuscript_channel;
  out["operationId"] = optional_text_json(child.operation_id);
  out["revision"] = child.revision;
  out["phase"] = optional_text_json(child.phase);
  out["operationStatus"] = optional_text_json(child.operation_status);
  out["resultClassification"] = optional_text_json(child.result_classification);
  out["updatedAt"] = child.updated_at;
  return out;
}

}  // namespace

std::string_view issue_kind_text(RuntimeIssueKind kind) { return facts_of(kind).text; }
std::string_view issue_kind_name(RuntimeIssueKind kind) { return facts_of(kind).name; }
int issue_kind_rank(RuntimeIssueKind kind) { return facts_of(kind).rank; }

std::string_view issue_authority_text(RuntimeIssueAuthority authority) {
  switch (authority) {
    case RuntimeIssueAuthority::DurableOperationState: return "durable-operation-state";
    case RuntimeIssueAuthority::RuntimeDerived: return "runtime-derived";
    // None leaves the switch and shares the final return, which also gives a value outside the
    // enumeration a text.
    case RuntimeIssueAuthority::None: break;
  }
  return "none";
}

RuntimeIssueCandidate candidate_from_attempt(const provisioning_journal::ProvisioningOperationAttempt& attempt,
                                             bool business_candidate,
                                             std::optional<RuntimeIssueKind> claim_issue_kind,
                                             std::vector<LiteratureChildIssueSummary> literature_children,
                                             std::optional<std::string> audit_delivery_status) {
  // The attempt is copied and may be released afterwards. `safe_error_code` is not filled from it
  // and keeps the candidate's default.
  RuntimeIssueCandidate c;
  c.operation_id = attempt.operation_id;
  c.scope_kind = attempt.scope_kind;
  c.owner_type = attempt.owner_type;
  c.owner_id = attempt.owner_id;
  c.manuscript_channel = attempt.manuscript_channel;
  c.phase = attempt.phase;
  c.operation_status = attempt.operation_status;
  c.result_classification = attempt.result_classification;
  c.next_action = attempt.next_action;
  c.updated_at = attempt.updated_at;
  c.literature_children = std::move(literature_children);
  c.audit_delivery_status = std::move(audit_delivery_status);
  c.business_candidate = business_candidate;
  c.claim_issue_kind = claim_issue_kind;
  return c;
}

RuntimeIssue make_issue(RuntimeIssueKind kind, const RuntimeIssueCandidate& candidate) {
  RuntimeIssue issue;
  issue.kind = kind;
  // Issues built here are derived from candidates, so they are never marked as durable operation
  // state.
  issue.authority = RuntimeIssueAuthority::RuntimeDerived;
  issue.owner_type = candidate.owner_type;
  issue.owner_id = candidate.owner_id;
  issue.manuscript_channel = candidate.manuscript_channel;
  issue.scope_kind = candidate.scope_kind;
  issue.operation_id = candidate.operation_id;
  issue.phase = candidate.phase;
  issue.result_classification = candidate.result_classification;
  issue.next_action = candidate.next_action;
  issue.updated_at = candidate.updated_at;
  issue.safe_error_code = candidate.safe_error_code;
  issue.literature_children = candidate.literature_children;
  // The key identifies an issue by kind and owner, not by phase or time, so it stays the same
  // while an operation progresses within one kind. A retryable operation op-7 without a channel
  // gives "Retryable|<owner type>|<owner id>|<scope>|aggregate|op-7"; when its kind changes, it
  // gets a new key.
  issue.key = std::string(issue_kind_name(kind)) + "|" + candidate.owner_type + "|" + candidate.owner_id + "|" +
              candidate.scope_kind + "|" + candidate.manuscript_channel.value_or("aggregate") + "|" +
              candidate.operation_id;
  return issue;
}

// Each field is consulted only when all earlier ones are equal, which gives a repeatable order
// whatever order the candidates arrived in. Rank comes first, so an old blocked issue stands above
// a retryable one updated just now.
std::strong_ordering compare_issues(const RuntimeIssue& a, const RuntimeIssue& b) {
  if (auto c = issue_kind_rank(a.kind) <=> issue_kind_rank(b.kind); c != 0) return c;
  if (auto c = b.updated_at <=> a.updated_at; c != 0) return c;  // the newer first
  if (auto c = a.owner_type <=> b.owner_type; c != 0) return c;
  if (auto c = a.owner_id <=> b.owner_id; c != 0) return c;
  // A missing channel sorts as the word "aggregate", the same substitute the key uses, and so
  // falls among the named channels alphabetically.
  if (auto c = a.manuscript_channel.value_or("aggregate") <=> b.manuscript_channel.value_or("aggregate"); c != 0)
    return c;
  if (auto c = a.operation_id <=> b.operation_id; c != 0) return c;  // none before any
  return a.key <=> b.key;
}

RuntimeIssueSummary normalize_runtime_issues(const std::vector<RuntimeIssueCandidate>& candidates) {
  // Both maps are keyed by operation id, so repeated candidates for one operation collapse to one
  // entry in each. They are separate because an operation can need attention for its work and its
  // audit at once: a blocked one with a failed audit yields two issues, of ranks 0 and 7, and adds
  // 1 to each count.
  std::map<std::string, RuntimeIssue> business;
  std::map<std::string, RuntimeIssue> audit;
  for (const auto& candidate : candidates) {
    // A child row raises neither a business nor an audit issue of its own; children are shown
    // through the `literature_children` of the candidate that carries them.
    if (candidate.scope_kind == "literature-child") continue;
    if (candidate.business_candidate) {
      RuntimeIssue issue = make_issue(business_kind_of(candidate), candidate);
      auto held = business.find(candidate.operation_id);
      if (held == business.end()) {
        business.emplace(candidate.operation_id, std::move(issue));
      } else if (issue_kind_rank(issue.kind) < issue_kind_rank(held->second.kind)) {
        // Only a strictly more urgent kind replaces the held issue. ActiveOperation (5) followed
        // by Retryable (3) ends as Retryable, while a second candidate of equal rank is dropped
        // and the first one stays.
        held->second = std::move(issue);
      }
    }
    // Audit issues do not depend on `business_candidate`. A missing status, or one other than
    // failed and pending, adds nothing.
    if (candidate.audit_delivery_status == "failed") {
      // Here the last candidate wins regardless of rank, unlike the business map: failed followed
      // by pending leaves AuditPending.
      audit.insert_or_assign(candidate.operation_id, make_issue(RuntimeIssueKind::AuditFailed, candidate));
    } else if (candidate.audit_delivery_status == "pending") {
      audit.insert_or_assign(candidate.operation_id, make_issue(RuntimeIssueKind::AuditPending, candidate));
    }
  }
  RuntimeIssueSummary summary;
  // The counts are distinct operations, not candidates, and together they equal the length of the
  // issue list.
  summary.business_issue_count = business.size();
  summary.audit_issue_count = audit.size();
  // The issues are moved out, so the maps hold only emptied values after these two loops.
  for (auto& [id, issue] : business) summary.issues.push_back(std::move(issue));
  for (auto& [id, issue] : audit) summary.issues.push_back(std::move(issue));
  std::stable_sort(summary.issues.begin(), summary.issues.end(),
                   [](const RuntimeIssue& a, const RuntimeIssue& b) { return compare_issues(a, b) < 0; });
  return summary;
}

nlohmann::ordered_json issue_json(const RuntimeIssue& issue) {
  nlohmann::ordered_json out;
  out["key"] = issue.key;
  // The page gets the lower-case kind text, while the key written above it contains the
  // enumerator's name.
  out["kind"] = issue_kind_text(issue.kind);
  out["authority"] = issue_authority_text(issue.authority);
  out["ownerType"] = issue.owner_type;
  out["ownerId"] = issue.owner_id;
  out["manuscriptChannel"] = optional_text_json(issue.manuscript_channel);
  out["scopeKind"] = issue.scope_kind;
  out["operationId"] = optional_text_json(issue.operation_id);
  out["phase"] = optional_text_json(issue.phase);
  out["resultClassification"] = optional_text_json(issue.result_classification);
  out["nextAction"] = optional_text_json(issue.next_action);
  out["updatedAt"] = issue.updated_at;
  out["safeErrorCode"] = optional_text_json(issue.safe_error_code);
  // Created before the loop so that an issue without children sends an empty array, not null.
  out["literatureChildren"] = nlohmann::ordered_json::array();
  for (const auto& child : issue.literature_children) out["literatureChildren"].push_back(child_json(child));
  return out;
}

nlohmann::ordered_json issue_summary_json(const RuntimeIssueSummary& summary) {
  nlohmann::ordered_json out;
  out["issues"] = nlohmann::ordered_json::array();
  // Keeps the order given by the summary; sorting has to happen before this call.
  for (const auto& issue : summary.issues) out["issues"].push_back(issue_json(issue));
  out["businessIssueCount"] = summary.business_issue_count;
  out["auditIssueCount"] = summary.audit_issue_count;
  return out;
}

}  // namespace tarvend::provisioning_runtime
