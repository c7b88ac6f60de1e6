/*
 * Fills the database and the managed folder with the state that context request tests start from,
 * and builds the input for the follow-up call. The seeding lays down files, references, an
 * answered turn and a second conversation; a request is then added on top of that turn and refers
 * to its conversation, message and attempt. Rows are inserted directly, so the helpers must be
 * called in that order and must themselves keep ids and sequences consistent. The times run
 * forward from the request at 03:06 to the follow-up at 03:10.
 */
#include "context_request_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace tarvend::test::context_request_fixture {

// Leaves c1 with question m1, answer m2 and the succeeded attempt a1 that joins them. The next
// free sequence in c1 is therefore 3. The caller's source references are stored on that attempt,
// and c2 stays without messages so that tests can use it as the wrong conversation.
void ContextRequestTest::seed_answered_turn(const json& source_refs) {
  std::filesystem::create_directories(root());
  { std::ofstream(root() / "notes.md") << "# Notes\n"; }
  { std::ofstream(root() / "extra.md") << "# Extra\n"; }
  // The files just written lie under this configured root, which is what the managed references
  // below rely on.
  insert("managed_root_settings", {{"id", "managed-root"},
                                   {"configured_root", root().string()},
                                   {"created_at", "2025-01-01T00:00:00.000Z"},
                                   {"updated_at", "2025-01-01T00:00:00.000Z"}});
  add_file_ref("f-notes", "notes.md");
  add_file_ref("f-extra", "extra.md");
  add_conversation("c1");
  add_message("m1", "c1", 1, "user", "What does the pilot show?");
  add_message("m2", "c1", 2, "assistant", "I need the notes.");
  add_attempt("a1", "c1", 1, "m1", "succeeded", "m2", {{"context_source_refs_json", source_refs}});
  add_conversation("c2");
}

void ContextRequestTest::add_request(const std::string& id, const json& candidates, const std::string& source_message,
                                     const std::string& source_attempt) {
  // What was asked for is derived from the reviewed candidates by keeping three members of each,
  // while the candidates themselves are stored whole. Every candidate must have those three,
  // because reading a missing key from a constant JSON object is undefined. An empty list gives an
  // empty request.
  json requested = json::array();
  for (const auto& c : candidates) {
    requested.push_back({{"refKind", c["refKind"]}, {"refId", c["refId"]}, {"contributionKind", c["contributionKind"]}});
  }
  insert("ai_context_requests", {{"id", id},
                                 {"conversation_id", "c1"},
                                 {"source_message_id", source_message},
                                 {"source_call_attempt_id", source_attempt},
                                 {"source_snapshot_json", source_snapshot()},
                                 {"reason", "The notes would settle it."},
                                 {"requested_refs_json", requested},
                                 {"reviewed_candidates_json", candidates},
                                 {"state", "PENDING"},
                                 {"created_at", "2025-01-02T03:06:00.000Z"}});
}

void ContextRequestTest::add_file_ref(const std::string& id, const std::string& file, const std::string& owner_type,
                                      const std::string& owner_id, const json& channel) {
  // Only the row is added: the file must be written separately if it is to be readable. The same
  // text serves as path and as identity key.
  const std::string path = (root() / file).string();
  json row = {{"id", id},
                       {"owner_type", owner_type},
                       {"owner_id", owner_id},
                       {"resource_kind", "file"},
                       {"file_role", "attachment"},
                       {"location_mode", "managed"},
                       {"file_type", "markdown"},
                       {"path", path},
                       {"path_identity_key", path},
                       {"title", "Title of " + id},
                       {"created_at", "2025-01-01T00:00:00.000Z"},
                       {"updated_at", "2025-01-01T00:00:00.000Z"}};
  // A null channel leaves the column out of the insert instead of passing a value for it.
  if (!channel.is_null()) row["manuscript_channel"] = channel;
  insert("file_refs", row);
}

// By default the same candidates are both expected and approved, meaning that everything reviewed
// is granted. A test of partial approval passes its own approvedRefs in changes; the expected
// candidates then stay as they are, because update replaces top-level members one by one. The
// result is the bare input, without an enclosing "input" member.
json ContextRequestTest::followup_input(const std::string& request, const json& candidates, const json& changes) {
  json input = {{"conversationId", "c1"},
                {"contextRequestId", request},
                {"actionMessageId", "ai-message-context-request-action-req-2"},
                {"attemptId", "req-2"},
                {"requestId", "req-2"},
                {"purpose", "chat_response"},
                {"provider", "deepseek"},
                {"model", "deepseek-chat"},
                {"contextPackageId", "package-2"},
                {"contextPackageVersion", "v1"},
                {"contextSourceRefs", ai_ledger_fixture::normal_qa_sources()},
                {"warnings", json::array()},
                {"promptPackageId", "prompt-2"},
                {"promptCreatedAt", "2025-01-02T03:09:59.000Z"},
                {"expectedReviewedCandidates", candidates},
                {"approvedRefs", candidates},
                {"startedAt", "2025-01-02T03:10:00.000Z"}};
  input.update(changes);
  return input;
}

}  // namespace tarvend::test::context_request_fixture
