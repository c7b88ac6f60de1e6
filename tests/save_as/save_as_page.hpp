#pragma once
// What the page does to start a Save As through tarvend-invoke: the target observed
// and reserved with a guard, the journal row created in pre_d1_claimed.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "d1_request.hpp"
#include "invoke_driver.hpp"

namespace tarvend::test::save_as_journal {

// The Save As target candidate the guard and D1 take, from what
// observe_save_as_target_candidate answered for `target`.
inline nlohmann::json target_candidate(const std::filesystem::path& target, const nlohmann::json& seen) {
  return {{"displayPath", target.string()},
          {"normalizedPath", seen["normalizedTargetPath"]},
          {"pathIdentityKey", seen["proposedTargetPathIdentity"]},
          {"parentPathIdentityKey", seen["canonicalParentPathIdentity"]},
          {"parentPhysicalIdentityHash", seen["parentPhysicalIdentityHash"]},
          {"normalizedFinalFilename", seen["normalizedFinalFilename"]},
          {"locationMode", "external"}};
}

// The target observed, and the journal row the page creates in pre_d1_claimed for a
// Save As of `text` to `target` from the given source; `candidate` gets the observed
// target as the guard and D1 take it.
inline nlohmann::json save_as_record(InvokeDriver& program, const std::filesystem::path& target,
                                     const std::string& id, const std::string& text, const std::string& source_id,
                                     const std::string& source_key, nlohmann::json& candidate) {
  using json = nlohmann::json;
  const std::string generation = program.ok("observe_save_as_process_generation", json::object())["processGeneration"];
  const json seen = program.ok("observe_save_as_target_candidate", {{"targetPath", target.string()}});
  candidate = target_candidate(target, seen);
  return {{"operationId", id},
          {"revision", 0},
          {"commitFenceRevision", 0},
          {"operationGeneration", 1},
          {"producerProcessGeneration", generation},
          {"ownerType", "experiment"},
          {"ownerId", "exp-1"},
          {"channel", "primary"},
          {"sourceWindowRole", "current"},
          {"sourceFileRefId", source_id},
          {"sourcePathIdentityKey", source_key},
          {"sourceRevision", "manuscript-physical-v2:source"},
          {"sourceRuntimeGeneration", 0},
          {"snapshotSha256", digest::sha256_hex(text)},
          {"snapshotByteLength", text.size()},
          {"encodingContractVersion", "utf-8-v1"},
          {"newlineContractVersion", "lf-v1"},
          {"targetDisplayPath", target.string()},
          {"targetPathIdentityKey", candidate["pathIdentityKey"]},
          {"targetLocationMode", "external"},
          {"targetParentPathIdentityKey", candidate["parentPathIdentityKey"]},
          {"targetParentPhysicalIdentityHash", candidate["parentPhysicalIdentityHash"]},
          {"stage", "pre_d1_claimed"},
          {"d1CommitState", "not_started"},
          {"d2CommitState", "not_started"},
          {"reconciliationState", "not_required"},
          {"claimToken", "claim-" + id},
          {"claimRevision", 0},
          {"claimProcessGeneration", generation},
          {"observationGeneration", 0},
          {"observationRevision", 0},
          {"createdAt", "2020-01-01T00:00:00.000Z"},
          {"updatedAt", "2020-01-01T00:00:00.000Z"}};
}

// Starts operation `id` for `text` aimed at `target`: the target observed and reserved
// with a guard, the row created. Returns the created row, and the D1 request the page
// then sends in `d1`.
inline nlohmann::json start_save_as(InvokeDriver& program, const std::filesystem::path& target,
                                    const std::string& id, const std::string& text, nlohmann::json& d1) {
  using json = nlohmann::json;
  json candidate;
  const json record = save_as_record(program, target, id, text, "source-" + id,
                                     (target.parent_path() / "source.md").string(), candidate);
  const json grant = program.ok("acquire_save_as_target_guard",
                                {{"operationId", id}, {"operationGeneration", 1}, {"target", candidate}});
  const json row = program.ok("create_save_as_operation", {{"record", record}});
  d1 = d1_request_json(row, candidate, grant["proof"], text);
  return row;
}

}  // namespace tarvend::test::save_as_journal
