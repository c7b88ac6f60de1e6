#pragma once
// A journal as an earlier process leaves it, seeded through the journal's own writes
// on a version-61 file: operations still active (one with a started step, one with
// no plan, a literature aggregate and child), terminal ones waiting for a retry, a
// repair, a recovery, a decision or a stop, outbox rows pending and failed, and two
// claims of the scanning process just under and just over five minutes old.
#include <string>
#include <vector>

#include "runtime_fixture.hpp"

namespace tarvend::test::runtime {

// The scanning runtime's clock: 300001 ms after the fixture's operations were made.
inline constexpr std::int64_t kScenarioScanMs = journal::kClockMs + 300001;

void seed_scan_scenario(sqlite::Connection& db);

// What the scan of that journal reports, one line per issue in order:
// kind|operationId|resultClassification|nextAction|safeErrorCode|children.
std::vector<std::string> scenario_issue_lines();

std::vector<std::string> issue_lines(const pr::RuntimeIssueSummary& summary);
std::vector<std::string> issue_lines(const nlohmann::json& summary);

}  // namespace tarvend::test::runtime
