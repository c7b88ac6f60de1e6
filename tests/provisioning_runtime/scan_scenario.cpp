/*
 * Seeds a provisioning journal with operations in many different states and turns a scan's report
 * on it into plain text lines that can be compared one by one. seed_scan_scenario writes the rows,
 * scenario_issue_lines holds the lines they should lead to, and issue_lines brings a real summary
 * into the same form. Seed and expectation are tied together by operation id, so changing a seeded
 * row usually means changing its line as well. The scan has to run at kScenarioScanMs, because the
 * claim ages of op-fresh and op-stale are measured against that clock.
 */
#include "scan_scenario.hpp"

namespace tarvend::test::runtime {

namespace {

using journal::create_root;
using journal::end_operation;
using journal::exec;
using journal::make_process;
using journal::mainline_request;
using journal::terminal_input;
using pj::DurablePlanOwnerType;

pj::ProvisioningScopeIdentity scenario_review(const std::string& id) {
  return journal::channel_scope(DurablePlanOwnerType::Review, id);
}

// A review operation of the earlier process ended with the tuple at `terminal_at`.
void ended_at(sqlite::Connection& db, const std::string& op, const std::string& status, const std::string& phase,
              const std::string& classification, const std::string& next_action, const std::string& terminal_at,
              bool retain = false) {
  // The text after "op-" also names the review, so op-retry belongs to rv-retry and no two ended
  // operations share a scope. An id shorter than three characters would make substr throw.
  create_root(db, make_process("earlier"), mainline_request(scenario_review("rv-" + op.substr(3)), op));
  // Only a completed ending has its steps converged first; the other endings leave them as
  // create_root wrote them.
  if (status == "terminal-completed") journal::converge_steps(db, op);
  auto input = terminal_input(db, op, status, phase, classification, next_action,
                              status == "terminal-recovery-required" ? std::optional<std::string>("file-ref-registered")
                                                                     : std::nullopt);
  // Set between terminal_input and end_operation so that each ending carries its own time, from
  // 11:00 for op-retry to 11:07 for op-again.
  input.terminal_at = terminal_at;
  end_operation(db, input, retain);
}

// A JSON null and the string "null" give the same text here; a value of another type makes get
// throw.
std::string json_line_text(const nlohmann::json& value) { return value.is_null() ? "null" : value.get<std::string>(); }

}  // namespace

// A failed ASSERT_TRUE only returns from this function, which therefore has to return void. The
// caller then carries on with a half-seeded journal unless it checks for a fatal failure itself.
void seed_scan_scenario(sqlite::Connection& db) {
  const auto earlier = make_process("earlier");
  const auto now = make_process("now");
  // Active, left by the earlier process: untouched, with a started step, without a plan.
  create_root(db, earlier, mainline_request(scenario_review("rv-crash"), "op-crash"));
  create_root(db, earlier, mainline_request(scenario_review("rv-started"), "op-started"));
  // The started step is what sets this operation apart from op-crash: it is expected as
  // recovery-required, where op-crash is only a crash-candidate.
  start_first_step(db, "op-started");
  // Attempt and claim are inserted directly instead of through create_root, which is how the
  // operation comes to have no plan. Both describe the same moment: 1772357400000 ms is
  // 2026-03-01T09:30:00.000Z.
  ASSERT_TRUE(pj::insert_attempt(db, "op-noplan", "channel", "review", "rv-noplan", "primary", std::nullopt,
                                 "create-default", "owner-create", "2026-03-01T09:30:00.000Z"));
  ASSERT_TRUE(pj::insert_claim(db, "claim-noplan", "channel", "review", "rv-noplan", "primary", "op-noplan",
                               "gen-earlier", "2026-03-01T09:30:00.000Z", "1772357400000"));
  // A literature aggregate of the earlier process and a child of it.
  journal::seed_owner(db, DurablePlanOwnerType::Literature, "lit1");
  create_root(db, earlier, mainline_request(journal::literature_aggregate_scope("lit1"), "op-agg"));
  // The child gets no claim here and no expected line of its own. The two children listed under
  // op-agg both show op-agg as their operation id, not op-child.
  ASSERT_TRUE(pj::insert_attempt(db, "op-child", "literature-child", "literature", "lit1", "dedicated_notes",
                                 "op-agg", "create-default", "owner-create", journal::kCreatedAt));
  // Ended, each waiting for something, each with its outbox row.
  ended_at(db, "op-retry", "terminal-failed", "failed", "retryable", "retry", "2026-03-01T11:00:00.000Z");
  ended_at(db, "op-repair", "terminal-failed", "failed", "repair-required", "repair", "2026-03-01T11:01:00.000Z");
  ended_at(db, "op-decide", "terminal-lifecycle-required", "blocked", "lifecycle-decision-required",
           "lifecycle-decision", "2026-03-01T11:02:00.000Z");
  ended_at(db, "op-stop", "terminal-blocked", "blocked", "blocked", "stop", "2026-03-01T11:03:00.000Z");
  ended_at(db, "op-recover", "terminal-recovery-required", "failed", "provisioning-recovery-required", "recover",
           "2026-03-01T11:04:00.000Z", true);
  ended_at(db, "op-logfail", "terminal-failed", "failed", "retryable", "retry", "2026-03-01T11:05:00.000Z");
  // Nothing is left to do after this ending, so no expected line mentions op-done.
  ended_at(db, "op-done", "terminal-completed", "completed", "completed", "none", "2026-03-01T11:06:00.000Z");
  // This has to come before the outbox update below, which finds its row by operation id and would
  // otherwise change nothing without an error.
  ended_at(db, "op-again", "terminal-failed", "failed", "retryable", "retry", "2026-03-01T11:07:00.000Z");
  // An outbox row whose first delivery failed in the earlier process.
  exec(db, "UPDATE manuscript_provisioning_audit_outbox SET delivery_status='failed', revision=1, "
           "delivery_attempt_count=1, error_code='PROVISIONING_OPERATION_DATABASE_ERROR' WHERE operation_id='op-again'");
  // A log row of the same id, deleted: this one's delivery cannot write its log row.
  exec(db, "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
           "actor_id, actor_label, created_at, updated_at, deleted_at) VALUES ('op-logfail', 'provisioning', "
           "'system', 'provisioning', 'partial', 'medium', '{}', 'deleted', 'local-user', 'Local user', 't', 't', "
           "'2026-03-01T12:00:00.000Z')");
  // Active, of the scanning process: one 299999 ms and one 300001 ms old at the scan.
  create_root(db, now, mainline_request(scenario_review("rv-fresh"), "op-fresh"));
  // The scan runs at kClockMs + 300001, so a heartbeat at kClockMs + 2 is 300001 - 2 = 299999 ms
  // old. The update matches op-fresh alone, and op-stale keeps the heartbeat it is created with.
  exec(db, "UPDATE manuscript_provisioning_active_claims SET last_heartbeat_at='" +
               std::to_string(journal::kClockMs + 2) + "' WHERE operation_id='op-fresh'");
  create_root(db, now, mainline_request(scenario_review("rv-stale"), "op-stale"));
}

std::vector<std::string> scenario_issue_lines() {
  const std::string children =
      "[dedicated_notes:op-agg:0:preflight:active:null:2026-03-01T10:00:00.000Z,"
      "literature_outline:op-agg:0:preflight:active:null:2026-03-01T10:00:00.000Z]";
  // The order is part of the expectation. The three retryable lines, for example, run from the
  // latest ending to the earliest: 11:07, 11:05, 11:00. op-logfail appears twice, once for its
  // retry and once for the audit delivery that fails.
  return {
      "blocked|op-stop|blocked|stop|null|[]",
      "lifecycle-decision-required|op-decide|lifecycle-decision-required|lifecycle-decision|null|[]",
      "blocked|op-noplan|blocked|stop|active-attempt-plan-missing|[]",
      "recovery-required|op-recover|provisioning-recovery-required|recover|null|[]",
      "recovery-required|op-started|provisioning-recovery-required|recover|durable-progress-recovery-required|[]",
      "repair-required|op-repair|repair-required|repair|null|[]",
      "retryable|op-again|retryable|retry|null|[]",
      "retryable|op-logfail|retryable|retry|null|[]",
      "retryable|op-retry|retryable|retry|null|[]",
      "crash-candidate|op-agg|null|null|null|" + children,
      "crash-candidate|op-crash|null|null|null|[]",
      "stale-candidate|op-stale|null|null|null|[]",
      "active-operation|op-fresh|null|null|null|[]",
      "audit-failed|op-logfail|retryable|retry|null|[]",
  };
}

// Dumps the summary to text and parses it again, so the comparison covers what a reader of the
// JSON would get, then hands over to the overload below.
std::vector<std::string> issue_lines(const pr::RuntimeIssueSummary& summary) {
  return issue_lines(nlohmann::json::parse(pr::issue_summary_json(summary).dump()));
}

// Every field is read with at, so a missing key throws instead of giving an empty part. Only the
// fields passed through json_line_text may be null; a null kind, manuscriptChannel or updatedAt
// throws too.
std::vector<std::string> issue_lines(const nlohmann::json& summary) {
  std::vector<std::string> out;
  for (const auto& issue : summary.at("issues")) {
    std::string children = "[";
    for (const auto& child : issue.at("literatureChildren")) {
      // The text already holds the opening bracket, so a size above 1 means a child came before
      // and a comma is due. An issue without children ends as "[]".
      if (children.size() > 1) children += ",";
      children += child.at("manuscriptChannel").get<std::string>() + ":" + json_line_text(child.at("operationId")) +
                  ":" + std::to_string(child.at("revision").get<std::int64_t>()) + ":" +
                  json_line_text(child.at("phase")) + ":" + json_line_text(child.at("operationStatus")) + ":" +
                  json_line_text(child.at("resultClassification")) + ":" + child.at("updatedAt").get<std::string>();
    }
    children += "]";
    out.push_back(issue.at("kind").get<std::string>() + "|" + json_line_text(issue.at("operationId")) + "|" +
                  json_line_text(issue.at("resultClassification")) + "|" + json_line_text(issue.at("nextAction")) +
                  "|" + json_line_text(issue.at("safeErrorCode")) + "|" + children);
  }
  return out;
}

}  // namespace tarvend::test::runtime
