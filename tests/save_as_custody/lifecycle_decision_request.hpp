/*
 * Turns a finalization row held as JSON into the nested input for a lifecycle decision, so a
 * caller supplies only the row and the decision text.
 */
#pragma once
// The lifecycle decision the page records for a claimed finalization row: its receipt
// carries the row's request, mount and candidate, and the decision taken.
#include <string>

#include <nlohmann/json.hpp>

namespace tarvend::test::save_as_custody {

// The row must be an object holding each key read here: operator[] on a const nlohmann value does
// not create a missing key. operationId must also be a string, or the conversion throws.
inline nlohmann::json lifecycle_decision_input(const nlohmann::json& row, const std::string& decision) {
  const std::string id = row["operationId"];
  // Both made-up ids derive from the operation id, so "op" gives "decision-op" and "install-op". A
  // second call for the same row therefore repeats the same decision id, even with another
  // decision.
  const nlohmann::json receipt = {{"decisionVersion", 1},
                                  {"lifecycleDecisionId", "decision-" + id},
                                  {"finalizationRequestId", row["finalizationRequestId"]},
                                  {"acknowledgementNonce", row["acknowledgementNonce"]},
                                  {"operationId", id},
                                  {"receiptId", row["receiptId"]},
                                  {"ownerType", row["ownerType"]},
                                  {"ownerId", row["ownerId"]},
                                  {"channel", row["channel"]},
                                  {"candidateFileRefId", row["candidateFileRefId"]},
                                  {"ownerInstanceToken", row["ownerInstanceToken"]},
                                  {"mountToken", row["mountToken"]},
                                  {"leaseToken", row["leaseToken"]},
                                  {"mountGeneration", row["mountGeneration"]},
                                  {"replacementGeneration", row["replacementGeneration"]},
                                  {"provisionalInstallId", "install-" + id},
                                  {"decision", decision},
                                  {"decisionCreatedAt", "2026-01-01T00:00:00Z"}};
  // The revision and claim token sit beside the receipt, not inside it.
  return {{"input",
           {{"expectedFinalizationRevision", row["revision"]}, {"claimToken", row["claimToken"]}, {"receipt", receipt}}}};
}

}  // namespace tarvend::test::save_as_custody
