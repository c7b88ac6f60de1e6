// The issue list: one business and one audit issue per operation, the most urgent
// kind kept, literature children left out, the whole list in its fixed order.
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"

namespace tarvend::test::runtime {
namespace {

using pr::RuntimeIssueKind;

// A business candidate whose phase and owner follow from the arguments: candidate("op-a",
// "active") gives owner "rv-op-a" in phase preflight, while an ended status gives phase failed.
pr::RuntimeIssueCandidate candidate(const std::string& op, const std::string& status,
                                    std::optional<std::string> classification = std::nullopt,
                                    const std::string& updated_at = "2026-03-01T10:00:00.000Z") {
  pr::RuntimeIssueCandidate c;
  c.operation_id = op;
  c.scope_kind = "channel";
  c.owner_type = "review";
  c.owner_id = "rv-" + op;
  c.manuscript_channel = "primary";
  c.phase = status == "active" ? "preflight" : "failed";
  c.operation_status = status;
  c.result_classification = std::move(classification);
  c.updated_at = updated_at;
  c.business_candidate = true;
  return c;
}

// Makes the audit side of a copy: with business_candidate off, the classification yields no
// business issue, and the delivery status decides whether an audit issue arises.
pr::RuntimeIssueCandidate audit_candidate(pr::RuntimeIssueCandidate c, const std::string& delivery_status) {
  c.business_candidate = false;
  c.claim_issue_kind.reset();
  c.audit_delivery_status = delivery_status;
  return c;
}

std::vector<std::string> kinds_of(const pr::RuntimeIssueSummary& summary) {
  std::vector<std::string> out;
  for (const auto& issue : summary.issues) {
    // Gives texts such as "blocked:op" in list order, so one comparison checks both which issues
    // are kept and how they are sorted.
    out.push_back(std::string(pr::issue_kind_text(issue.kind)) + ":" + issue.operation_id.value_or("-"));
  }
  return out;
}

// A classification other than completed decides first: an active operation marked retryable stays
// retryable although its claim looks like a crash. Failing that, an active operation takes the
// kind of its claim, or is a plain active operation if the claim has none. One that has ended is
// then an unresolved retained issue.
TEST(IssueKinds, ClassificationDecidesThenActivityThenTheClaim) {
  struct Case {
    const char* status;
    std::optional<std::string> classification;
    std::optional<RuntimeIssueKind> claim;
    RuntimeIssueKind expected;
  };
  const std::vector<Case> cases{
      {"terminal-blocked", "blocked", std::nullopt, RuntimeIssueKind::Blocked},
      {"active", "retryable", RuntimeIssueKind::CrashCandidate, RuntimeIssueKind::Retryable},
      {"terminal-failed", "repair-required", std::nullopt, RuntimeIssueKind::RepairRequired},
      {"terminal-lifecycle-required", "lifecycle-decision-required", std::nullopt,
       RuntimeIssueKind::LifecycleDecisionRequired},
      {"active", "provisioning-recovery-required", RuntimeIssueKind::StaleCandidate,
       RuntimeIssueKind::RecoveryRequired},
      {"active", std::nullopt, RuntimeIssueKind::CrashCandidate, RuntimeIssueKind::CrashCandidate},
      {"active", std::nullopt, RuntimeIssueKind::StaleCandidate, RuntimeIssueKind::StaleCandidate},
      {"active", "completed", std::nullopt, RuntimeIssueKind::ActiveOperation},
      {"terminal-completed", "completed", std::nullopt, RuntimeIssueKind::UnresolvedRetained},
      {"terminal-failed", std::nullopt, std::nullopt, RuntimeIssueKind::UnresolvedRetained},
  };
  for (const auto& c : cases) {
    auto in = candidate("op", c.status, c.classification);
    in.claim_issue_kind = c.claim;
    const auto summary = pr::normalize_runtime_issues({in});
    ASSERT_EQ(summary.issues.size(), 1u) << c.status;
    EXPECT_EQ(summary.issues[0].kind, c.expected) << c.status << " " << c.classification.value_or("none");
  }
}

TEST(IssueKinds, TheMoreUrgentKindOfAnOperationStaysWhicheverComesFirst) {
  auto urgent = candidate("op", "terminal-blocked", "blocked");
  auto mild = candidate("op", "terminal-failed", "retryable");
  // Business candidates of one operation become one issue. Both input orders are tried, as the
  // result has to come from the rank and not from the position.
  EXPECT_EQ(kinds_of(pr::normalize_runtime_issues({mild, urgent})), std::vector<std::string>{"blocked:op"});
  EXPECT_EQ(kinds_of(pr::normalize_runtime_issues({urgent, mild})), std::vector<std::string>{"blocked:op"});
  // Equal rank: the first one found stays.
  auto lifecycle = candidate("op", "terminal-lifecycle-required", "lifecycle-decision-required");
  // It takes a strictly more urgent candidate to replace the one already found. Blocked ranks
  // level with lifecycle-decision-required, so here it does not displace it.
  EXPECT_EQ(kinds_of(pr::normalize_runtime_issues({lifecycle, urgent})),
            std::vector<std::string>{"lifecycle-decision-required:op"});
}

TEST(IssueKinds, AnOperationCanHaveABusinessAndAnAuditIssueAndChildrenHaveNone) {
  auto active = candidate("op-a", "active");
  // The same operation as `active`, yet not merged with it: business and audit issues are kept
  // apart.
  auto pending = audit_candidate(candidate("op-a", "terminal-failed", "retryable"), "pending");
  auto failed = audit_candidate(candidate("op-b", "terminal-failed", "retryable"), "failed");
  auto delivered = audit_candidate(candidate("op-c", "terminal-failed", "retryable"), "delivered");
  auto child = candidate("op-child", "active");
  child.scope_kind = "literature-child";
  auto child_audit = audit_candidate(child, "pending");
  // Six candidates go in and three issues come out. The delivered row yields none, and both
  // candidates with the child scope are dropped. The failed delivery is listed before the pending
  // one, although op-b sorts after op-a.
  const auto summary = pr::normalize_runtime_issues({active, pending, failed, delivered, child, child_audit});
  EXPECT_EQ(kinds_of(summary),
            (std::vector<std::string>{"active-operation:op-a", "audit-failed:op-b", "audit-pending:op-a"}));
  EXPECT_EQ(summary.business_issue_count, 1u);
  EXPECT_EQ(summary.audit_issue_count, 2u);
}

TEST(IssueOrder, RankThenNewerFirstThenOwnerChannelOperationAndKey) {
  // Status and classification stay the same, so these candidates share one rank and the later sort
  // keys decide between them.
  auto at = [](const std::string& op, const std::string& time, const std::string& owner_id,
               std::optional<std::string> channel = "primary") {
    auto c = candidate(op, "terminal-failed", "retryable", time);
    c.owner_id = owner_id;
    c.manuscript_channel = std::move(channel);
    return c;
  };
  const auto summary = pr::normalize_runtime_issues({
      at("op-old", "2026-03-01T09:00:00.000Z", "a"),
      at("op-new", "2026-03-01T11:00:00.000Z", "z"),
      at("op-b2", "2026-03-01T10:00:00.000Z", "b"),
      at("op-b1", "2026-03-01T10:00:00.000Z", "b", std::nullopt),  // "aggregate" sorts before "primary"
      at("op-a", "2026-03-01T10:00:00.000Z", "a"),
      candidate("op-blocked", "terminal-blocked", "blocked", "2026-01-01T00:00:00.000Z"),
  });
  // The blocked one leads although it is the oldest. op-new follows for its 11:00 despite owner z,
  // and op-old with 09:00 comes last. Of the three at 10:00, owner a goes before owner b, and
  // within b the missing channel goes before primary.
  EXPECT_EQ(kinds_of(summary), (std::vector<std::string>{"blocked:op-blocked", "retryable:op-new", "retryable:op-a",
                                                         "retryable:op-b1", "retryable:op-b2",
                                                         "retryable:op-old"}));
}

TEST(IssueOrder, AnAbsentOperationIdComesFirstAndTheKeyDecidesLast) {
  pr::RuntimeIssue a;
  a.kind = RuntimeIssueKind::Blocked;
  a.key = "b";
  pr::RuntimeIssue b = a;
  b.operation_id = "op";
  EXPECT_TRUE(pr::compare_issues(a, b) < 0);
  b.operation_id.reset();
  b.key = "a";
  EXPECT_TRUE(pr::compare_issues(a, b) > 0);
  // Bytes, not letters: "Z" (0x5A) before "a".
  a.owner_type = "Z";
  b.owner_type = "a";
  // The owner type is compared before the key: a still has the later key, "b" against "a", and yet
  // goes first.
  EXPECT_TRUE(pr::compare_issues(a, b) < 0);
}

TEST(IssueJson, KeysInOrderNullsWrittenAndTheKeyNamesTheIssue) {
  auto in = candidate("op-1", "active");
  // An absent channel is written as null in its own field but as "aggregate" inside the key.
  in.manuscript_channel.reset();
  in.scope_kind = "literature-aggregate";
  in.owner_type = "literature";
  in.owner_id = "lit1";
  // Children travel inside the issue of their aggregate, although a candidate with the child scope
  // gets no issue of its own.
  in.literature_children.push_back({"dedicated_notes", "op-1", 0, "preflight", "active", std::nullopt,
                                    "2026-03-01T10:00:00.000Z"});
  const auto summary = pr::normalize_runtime_issues({in});
  // The key joins kind, owner type, owner id, scope, channel and operation with bars, and spells
  // the kind ActiveOperation where the kind field has active-operation.
  EXPECT_EQ(pr::issue_summary_json(summary).dump(),
            R"({"issues":[{"key":"ActiveOperation|literature|lit1|literature-aggregate|aggregate|op-1",)"
            R"("kind":"active-operation","authority":"runtime-derived","ownerType":"literature","ownerId":"lit1",)"
            R"("manuscriptChannel":null,"scopeKind":"literature-aggregate","operationId":"op-1","phase":"preflight",)"
            R"("resultClassification":null,"nextAction":null,"updatedAt":"2026-03-01T10:00:00.000Z",)"
            R"("safeErrorCode":null,"literatureChildren":[{"manuscriptChannel":"dedicated_notes","operationId":"op-1",)"
            R"("revision":0,"phase":"preflight","operationStatus":"active","resultClassification":null,)"
            R"("updatedAt":"2026-03-01T10:00:00.000Z"}]}],"businessIssueCount":1,"auditIssueCount":0})");
}

}  // namespace
}  // namespace tarvend::test::runtime
