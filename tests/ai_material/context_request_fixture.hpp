#pragma once
// Context requests as the page and the settlement produce them, and a conversation
// whose latest answer asked for more material: the rows the decisions start from.
#include <nlohmann/json.hpp>
#include <string>

#include "ledger_fixture.hpp"
#include "preparation_fixture.hpp"

namespace tarvend::test::context_request_fixture {

using nlohmann::json;

// A reviewed candidate in project p1, available, of the kind and contribution given.
inline json candidate(const std::string& kind, const std::string& ref_id, const std::string& contribution) {
  return {{"refKind", kind},
          {"refId", ref_id},
          {"entityType", kind == "FILE_REF" ? "fileRef" : "experiment"},
          {"projectId", "p1"},
          {"label", "Label of " + ref_id},
          {"contributionKind", contribution},
          {"availability", "available"},
          {"fileBodyAuthorizationRequired", contribution == "BODY_CONTENT"},
          {"proposedContribution", "Read " + ref_id}};
}

// The snapshot of the context an answer was produced from.
inline json source_snapshot() {
  return {{"projectId", "p1"},
          {"contextMode", "BRIEF"},
          {"contextBudget", {{"limit", 12000}}},
          {"contextReviewFingerprint", "review-fp-1"},
          {"researchObjects", json::array({{{"objectType", "project"}, {"objectId", "p1"}}})},
          {"requestableRefs", json::array({{{"refKind", "FILE_REF"}, {"refId", "f-notes"}}})}};
}

// A settlement's `contextRequest`: one BODY request for f-notes, PENDING, then
// `changes` merged over it.
inline json new_request(const std::string& id, const json& changes = json::object()) {
  json request = {{"id", id},
                  {"source", source_snapshot()},
                  {"reason", "The notes would settle it."},
                  {"requestedRefs",
                   json::array({{{"refKind", "FILE_REF"}, {"refId", "f-notes"}, {"contributionKind", "BODY_CONTENT"}}})},
                  {"reviewedCandidates", json::array({candidate("FILE_REF", "f-notes", "BODY_CONTENT")})},
                  {"initialState", "PENDING"},
                  {"createdAt", "2025-01-02T03:06:00.000Z"}};
  request.update(changes);
  return request;
}

class ContextRequestTest : public ai_ledger_fixture::LedgerTest {
 protected:
  // A managed root holding notes.md (f-notes) and extra.md (f-extra), both project
  // files of p1; conversation c1 with the user's question m1 answered by m2 through
  // the succeeded chat attempt a1 (its provenance `source_refs`); and conversation c2
  // with nothing in it.
  void seed_answered_turn(const json& source_refs = json::array());

  // A request row of c1 on (m2, a1): the reviewed candidates given, PENDING.
  void add_request(const std::string& id, const json& candidates, const std::string& source_message = "m2",
                   const std::string& source_attempt = "a1");

  // A managed file reference under the root; owner, channel and file chosen by the test.
  void add_file_ref(const std::string& id, const std::string& file, const std::string& owner_type = "project",
                    const std::string& owner_id = "p1", const json& channel = nullptr);

  // The page's approval of `request` in c1 with the candidates given as both the
  // expected and the approved set, then `changes` merged over it.
  json followup_input(const std::string& request, const json& candidates, const json& changes = json::object());

  std::filesystem::path root() const { return work_dir() / "root"; }
};

}  // namespace tarvend::test::context_request_fixture
