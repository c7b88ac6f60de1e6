/*
 * Builds the nested JSON request by copying fields from a journal row under the request's own
 * names, so `revision` becomes `j0Revision` and `producerProcessGeneration` becomes
 * `processGeneration`. The candidate and the guard proof go in unchanged. The digest comes from
 * the row but the byte length is counted from `text`, so a text other than the frozen one gives a
 * request whose parts disagree.
 */
#pragma once
// The exclusive-creation request the page sends for a journal row it has just created:
// the row's frozen source, the reserved target candidate and the guard's proof.
#include <string>

#include <nlohmann/json.hpp>

namespace tarvend::test::save_as_journal {

// `row` must hold each key read below: on a const JSON object `operator[]` cannot insert a missing
// key, and reading one is undefined.
inline nlohmann::json d1_request_json(const nlohmann::json& row, const nlohmann::json& candidate,
                                      const nlohmann::json& guard_proof, const std::string& text) {
  return {{"source",
           {{"operationId", row["operationId"]},
            {"operationGeneration", row["operationGeneration"]},
            {"processGeneration", row["producerProcessGeneration"]},
            {"sourcePathIdentityKey", row["sourcePathIdentityKey"]},
            {"sourceRevision", row["sourceRevision"]},
            {"sourceRuntimeGeneration", row["sourceRuntimeGeneration"]},
            {"snapshotSha256", row["snapshotSha256"]},
            {"snapshotByteLength", text.size()},
            {"encodingContractVersion", row["encodingContractVersion"]},
            {"newlineContractVersion", row["newlineContractVersion"]}}},
          {"target", candidate},
          {"j0Revision", row["revision"]},
          {"claimIdentity",
           {{"claimToken", row["claimToken"]},
            {"claimRevision", row["claimRevision"]},
            {"claimProcessGeneration", row["claimProcessGeneration"]},
            {"observationGeneration", row["observationGeneration"]},
            {"observationRevision", row["observationRevision"]}}},
          {"guardProof", guard_proof},
          {"frozenRawText", text}};
}

}  // namespace tarvend::test::save_as_journal
