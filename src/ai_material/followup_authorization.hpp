#pragma once
// Which files a context-request follow-up may send in full. An ordinary follow-up
// reads exactly the approved BODY files the user selected, no more. A Quick Analysis
// follow-up (its run frozen at the start: one project, owner, channel, source file,
// whitelist, and a budget of one follow-up) reads the files of its source attempt
// together with the approved BODY files, and each is proved again against its file
// reference and the file on disk before anything is written.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai_foundation/call_attempt.hpp"
#include "ai_material/context_requests.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// The values of one Quick Analysis run authorisation receipt.
struct QuickRunAuthorizationScope {
  std::string run_id;
  std::string authorization_source;
  std::string project_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string source_file_ref_id;
  std::string source_directory_file_ref_id;
  std::string whitelist_fingerprint;
  std::string capability_state;
  std::uint64_t remaining_budget = 0;
};

// The run authorisation receipt among a provenance array's entries: none, the scope,
// or AI_CONTEXT_REQUEST_FOLLOWUP_INVALID / AI_CONTEXT_REQUEST_SOURCE_STALE.
Result<std::optional<QuickRunAuthorizationScope>> quick_run_authorization_scope(const nlohmann::json& provenance);

// What the decision reads of the approval.
struct FollowupAuthorizationRequest {
  const nlohmann::json& approved_refs;
  const nlohmann::json& context_source_refs;  // the follow-up's provenance
  const AIContextRequestRecord& request;
  const ai_foundation::AICallAttemptRecord& source_attempt;  // its provenance and id
  // The user's selection, already normalised: distinct, ascending bytes.
  const std::vector<std::string>& selected_file_ref_ids;
};

// The ordered FileRef ids the follow-up attempt is authorised for, or the first
// refusal. Runs inside the approval's transaction and writes nothing.
Result<std::vector<std::string>> validate_context_request_followup_authorization_set(
    store::sqlite::Connection& db, const FollowupAuthorizationRequest& approval);

}  // namespace tarvend::ai_material
