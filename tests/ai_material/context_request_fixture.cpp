#include "context_request_fixture.hpp"

#include <filesystem>
#include <fstream>

#include "ai_gateway/freshness_receipts.hpp"

namespace tarvend::test::context_request_fixture {

json quick_body_entry(const std::string& file_ref_id, const std::filesystem::path& path,
                      const std::vector<std::string>& origins, bool approved) {
  auto receipt = ai_gateway::inspect_material_freshness_receipt(path.string(), file_ref_id);
  EXPECT_TRUE(receipt) << path;
  return {{"fileRefId", file_ref_id},
          {"materialUse", "BODY_CONTENT"},
          {"authorizationOrigins", origins},
          {"projectId", "p1"},
          {"ownerType", "review"},
          {"ownerId", "rv1"},
          {"channel", "primary"},
          {"sourceFreshnessIdentity", receipt ? json::parse(ai_gateway::to_json(*receipt).dump()) : json()},
          {"contextRequestIds", approved ? json::array({"r1"}) : json::array()}};
}

json quick_followup_receipt(const json& body_entries) {
  return {{"field", "quickAnalysisContextFollowupAuthorization"},
          {"module", "ai"},
          {"entityType", "system"},
          {"entityId", "r1"},
          {"sourceKind", "systemGenerated"},
          {"isVerified", true},
          {"quickAnalysisFollowupContextRequestId", "r1"},
          {"quickAnalysisRunId", "run-1"},
          {"quickAnalysisProjectId", "p1"},
          {"quickAnalysisOwnerType", "review"},
          {"quickAnalysisOwnerId", "rv1"},
          {"quickAnalysisChannel", "primary"},
          {"quickAnalysisFollowupBodyAuthorizationEntries", body_entries},
          {"quickAnalysisFollowupMetadataReferenceEntries",
           json::array({{{"refKind", "AI_RESEARCH_OBJECT"},
                         {"refId", "e1"},
                         {"contributionKind", "IDENTITY_METADATA"},
                         {"projectId", "p1"},
                         {"contextRequestId", "r1"}}})}};
}

void ContextRequestTest::seed_answered_turn(const json& source_refs) {
  std::filesystem::create_directories(root());
  { std::ofstream(root() / "notes.md") << "# Notes\n"; }
  { std::ofstream(root() / "extra.md") << "# Extra\n"; }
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
  json fields = {{"owner_type", owner_type}, {"owner_id", owner_id}};
  if (!channel.is_null()) fields["manuscript_channel"] = channel;
  insert("file_refs", ai_ledger_fixture::file_ref_row(id, root() / file, "managed", fields));
}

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
