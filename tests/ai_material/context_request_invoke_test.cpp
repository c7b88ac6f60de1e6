// The context-request loop through tarvend-invoke as the page drives it: a chat turn
// prepared and settled with a request, then rejected, marked stale or approved into
// its follow-up, on a data home with real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai_fixture.hpp"
#include "context_request_fixture.hpp"
#include "invoke_driver.hpp"
#include "store/db.hpp"
#include "test_connections.hpp"
#include "test_support.hpp"

namespace tarvend::test::context_request_fixture {
namespace {

constexpr const char* kSettledAt = "2025-03-01T10:00:05.000Z";

// A data home under a managed root with notes.md (f-notes, a project file) and a
// review's manuscript src.md with a second file body.md (f-src, f-body).
class InvokeHome {
 public:
  InvokeHome() : process_(std::make_unique<InvokeDriver>(home_.path())) {
    std::filesystem::create_directories(root());
    { std::ofstream(root() / "notes.md") << "# Notes\n"; }
    { std::ofstream(root() / "src.md") << "# Review\n"; }
    { std::ofstream(root() / "body.md") << "# Body\n"; }
    for (const char* id : {"c1", "c2", "c3", "c4"}) {
      ok("db_create_ai_conversation",
         {{"input", {{"id", id}, {"stableKey", std::string("global-ai-chat/") + id}, {"createdAt", "2025-01-02T03:04:05.000Z"}}}});
    }
    exec("INSERT INTO managed_root_settings(id,configured_root,created_at,updated_at) VALUES ('managed-root','" +
         root().string() + "','t','t')");
    add_file_ref("f-notes", "notes.md", "project", "p1", "primary");
    add_file_ref("f-src", "src.md", "review", "rv1", "primary");
    add_file_ref("f-body", "body.md", "review", "rv1", "primary");
  }

  std::filesystem::path root() const { return home_.path() / "root"; }

  json ok(const std::string& command, const json& args) { return process_->ok(command, args); }
  std::string err(const std::string& command, const json& args) {
    const json e = process_->err(command, args);
    return e.is_string() ? e.get<std::string>() : e.dump();
  }

  // A new connection (foreign keys off: rows are written without
  // their parents).
  store::sqlite::Connection db() const { return connections_.must_open(); }
  void exec(const std::string& sql) const {
    auto conn = db();
    EXPECT_TRUE(conn.exec(sql)) << sql;
  }
  // Every row of the AI tables: what a refusal must leave as it was.
  std::string rows() const {
    auto conn = db();
    std::string out;
    for (const char* table : {"ai_conversations", "ai_messages", "ai_call_attempts",
                              "ai_call_attempt_file_ref_authorizations", "ai_context_requests"}) {
      out += std::string(table) + ":\n" + test::ai::dump(conn, table);
    }
    return out;
  }

  // A chat turn `request` in `conversation`, then its answer settled with `context_request`.
  json answered_turn(const std::string& conversation, const std::string& request, const json& context_request,
                     const json& prepare_changes = json::object()) {
    json input = ai_ledger_fixture::chat_input(request, {{"conversationId", conversation}});
    input.update(prepare_changes);
    ok("db_prepare_ai_call_attempt", {{"input", input}});
    return ok("db_settle_ai_call_attempt_success", {{"input", settlement(request, context_request)}});
  }

  static json settlement(const std::string& request, const json& context_request) {
    json input = {{"attemptId", request},
                  {"provider", "deepseek"},
                  {"model", "deepseek-chat"},
                  {"assistantMessage",
                   {{"id", "ai-message-assistant-" + request}, {"content", "I need more."}, {"createdAt", kSettledAt}}},
                  {"settledAt", kSettledAt}};
    if (!context_request.is_null()) input["contextRequest"] = context_request;
    return input;
  }

 private:
  void add_file_ref(const std::string& id, const std::string& file, const std::string& owner_type,
                    const std::string& owner_id, const std::string& channel) const {
    const std::string path = (root() / file).string();
    exec("INSERT INTO file_refs(id,owner_type,owner_id,manuscript_channel,resource_kind,file_role,location_mode,"
         "file_type,path,path_identity_key,title,created_at,updated_at) VALUES ('" + id + "','" + owner_type + "','" +
         owner_id + "','" + channel + "','file','attachment','managed','markdown','" + path + "','" + path +
         "','Title of " + id + "','t','t')");
  }

  TempDir home_;
  TestConnections connections_{database_in_home(home_.path()), false};
  std::unique_ptr<InvokeDriver> process_;
};

json decide(const std::string& conversation, const std::string& request, const std::string& decided_at,
            const std::string& message = "ai-context-request-reject-1") {
  return {{"input",
           {{"conversationId", conversation},
            {"contextRequestId", request},
            {"actionMessageId", message},
            {"decidedAt", decided_at}}}};
}

json stale(const std::string& conversation, const std::string& request, const std::string& decided_at) {
  return {{"input",
           {{"conversationId", conversation},
            {"contextRequestId", request},
            {"reason", "The reviewed material changed."},
            {"decidedAt", decided_at}}}};
}

json two_ref_request(const std::string& id) {
  return new_request(id, {{"requestedRefs", json::array({{{"refKind", "AI_RESEARCH_OBJECT"},
                                                          {"refId", "e1"},
                                                          {"contributionKind", "IDENTITY_METADATA"}},
                                                         {{"refKind", "FILE_REF"},
                                                          {"refId", "f-notes"},
                                                          {"contributionKind", "BODY_CONTENT"}}})},
                          {"reviewedCandidates", json::array({candidate("AI_RESEARCH_OBJECT", "e1", "IDENTITY_METADATA"),
                                                              candidate("FILE_REF", "f-notes", "BODY_CONTENT")})}});
}

TEST(ContextRequestsThroughInvoke, ASettledRequestIsRejectedOnceAndItsSettlementReplaysAsStored) {
  InvokeHome home;
  const json settled = home.answered_turn("c1", "req-1", two_ref_request("r1"));
  ASSERT_EQ(settled["contextRequests"].size(), 1u);
  EXPECT_EQ(settled["contextRequests"][0]["state"], "PENDING");
  EXPECT_EQ(settled["contextRequests"][0]["sourceMessageId"], "ai-message-assistant-req-1");
  EXPECT_EQ(settled["contextRequests"][0]["sourceCallAttemptId"], "req-1");

  // The decision time is bound at 200 by the command and at 80 by the message; the
  // staleness marking binds it at 80 at once.
  const std::string before = home.rows();
  EXPECT_EQ(home.err("db_reject_ai_context_request", decide("c1", "r1", std::string(201, '2'))),
            "code=AI_DURABLE_INPUT_INVALID message=decidedAt must contain 1..=200 characters");
  EXPECT_EQ(home.err("db_reject_ai_context_request", decide("c1", "r1", std::string(100, '2'))),
            "code=AI_DURABLE_INPUT_INVALID message=action.createdAt must contain 1..=80 characters");
  EXPECT_EQ(home.err("db_mark_ai_context_request_stale", stale("c1", "r1", std::string(100, '2'))),
            "code=AI_DURABLE_INPUT_INVALID message=decidedAt must contain 1..=80 characters");
  EXPECT_TRUE(home.rows() == before);

  const json rejected = home.ok("db_reject_ai_context_request", decide("c1", "r1", "2025-03-01T10:01:00.000Z"));
  const json& request = rejected["contextRequests"][0];
  EXPECT_EQ(request["state"], "REJECTED");
  EXPECT_EQ(request["decisionType"], "REJECT");
  EXPECT_EQ(request["decisionAt"], "2025-03-01T10:01:00.000Z");
  EXPECT_EQ(request["decisionActionMessageId"], "ai-context-request-reject-1");
  EXPECT_EQ(rejected["messages"].back(), json::parse(R"({"id":"ai-context-request-reject-1","conversationId":"c1",
      "sequence":3,"role":"user","content":"REJECT_CONTEXT_REQUEST","messageKind":"context_request_action",
      "actionType":"REJECT_CONTEXT_REQUEST","actionRefId":"r1","createdAt":"2025-03-01T10:01:00.000Z"})"));
  EXPECT_EQ(rejected["conversation"]["updatedAt"], "2025-03-01T10:01:00.000Z");

  const std::string after = home.rows();
  EXPECT_EQ(home.err("db_reject_ai_context_request", decide("c1", "r1", "2025-03-01T10:02:00.000Z", "other")),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=This Context Request already has a terminal decision");
  EXPECT_EQ(home.err("db_mark_ai_context_request_stale", stale("c1", "r1", "2025-03-01T10:02:00.000Z")),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=Context Request decision changed before stale marking "
            "could commit");

  // The settlement sent again: identical passes after the decision; any change does not.
  const auto settle_again = [](const json& context_request) {
    return json{{"input", InvokeHome::settlement("req-1", context_request)}};
  };
  EXPECT_EQ(home.ok("db_settle_ai_call_attempt_success", settle_again(two_ref_request("r1")))["contextRequests"][0]
                   ["state"],
            "REJECTED");
  const std::string overwritten =
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be overwritten";
  json reason = two_ref_request("r1");
  reason["reason"] = "Other words.";
  json reordered = two_ref_request("r1");
  std::swap(reordered["requestedRefs"][0], reordered["requestedRefs"][1]);
  EXPECT_EQ(home.err("db_settle_ai_call_attempt_success", settle_again(reason)), overwritten);
  EXPECT_EQ(home.err("db_settle_ai_call_attempt_success", settle_again(reordered)), overwritten);
  EXPECT_EQ(home.err("db_settle_ai_call_attempt_success", settle_again(nullptr)),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Context Request cannot be removed on replay");
  EXPECT_TRUE(home.rows() == after);
}

TEST(ContextRequestsThroughInvoke, ARequestBornStaleKeepsItsCreationAndAnArchivedConversationDecidesNothing) {
  InvokeHome home;
  json unavailable = candidate("FILE_REF", "f-notes", "BODY_CONTENT");
  unavailable["availability"] = "unavailable";
  const std::string why = "One or more canonical requested refs were unavailable at response settlement.";
  const json settled = home.answered_turn("c1", "req-1",
                                          new_request("r1", {{"reviewedCandidates", json::array({unavailable})},
                                                             {"initialState", "STALE_OR_INVALID"},
                                                             {"invalidReason", why}}));
  const json& born = settled["contextRequests"][0];
  EXPECT_EQ(born["state"], "STALE_OR_INVALID");
  EXPECT_EQ(born["decisionType"], "STALE");
  EXPECT_EQ(born["decisionAt"], "2025-01-02T03:06:00.000Z");
  EXPECT_EQ(born["decisionReason"], why);
  EXPECT_EQ(home.err("db_mark_ai_context_request_stale", stale("c1", "r1", "2025-03-01T10:02:00.000Z")),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=Context Request decision changed before stale marking "
            "could commit");

  home.answered_turn("c2", "req-2", new_request("r2"));
  home.exec("INSERT INTO ai_conversation_management(conversation_id,stable_key,archived_at,revision) VALUES "
            "('c2','global-ai-chat/c2','2025-03-02T00:00:00.000Z',1)");
  const std::string before = home.rows();
  const std::string not_active = "code=AI_CONTEXT_REQUEST_DECISION_FAILED message=AI_CONVERSATION_NOT_ACTIVE";
  EXPECT_EQ(home.err("db_reject_ai_context_request", decide("c2", "r2", "2025-03-02T10:00:00.000Z")), not_active);
  EXPECT_EQ(home.err("db_mark_ai_context_request_stale", stale("c2", "r2", "2025-03-02T10:00:00.000Z")), not_active);
  EXPECT_TRUE(home.rows() == before);
}

json followup(const std::string& conversation, const std::string& request, const std::string& attempt,
              const json& candidates, const json& changes = json::object()) {
  json input = {{"conversationId", conversation},
                {"contextRequestId", request},
                {"actionMessageId", "ai-message-context-request-action-" + attempt},
                {"attemptId", attempt},
                {"requestId", attempt},
                {"purpose", "chat_response"},
                {"provider", "deepseek"},
                {"model", "deepseek-chat"},
                {"contextPackageId", "package-" + attempt},
                {"contextPackageVersion", "v1"},
                {"contextSourceRefs", ai_ledger_fixture::normal_qa_sources()},
                {"warnings", json::array()},
                {"budgetSummary", nullptr},
                {"promptPackageId", "prompt-" + attempt},
                {"promptCreatedAt", "2025-03-01T10:04:59.000Z"},
                {"expectedReviewedCandidates", candidates},
                {"approvedRefs", candidates},
                {"startedAt", "2025-03-01T10:05:00.000Z"},
                {"authorizedFileRefIds", {"f-notes"}}};
  input.update(changes);
  return {{"input", input}};
}

TEST(ContextRequestsThroughInvoke, AnApprovalStartsTheFollowupOnceAndOnlyForTheStandingAnswer) {
  InvokeHome home;
  const json body = json::array({candidate("FILE_REF", "f-notes", "BODY_CONTENT")});
  home.answered_turn("c1", "req-1", new_request("r1"));
  const std::string before = home.rows();
  EXPECT_EQ(home.err("db_prepare_ai_context_request_followup", followup("c1", "r1", "req-2", body, {{"requestId", "x"}})),
            "code=AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT message=Context Request follow-up requires one "
            "canonical CallAttempt/request identity");
  EXPECT_TRUE(home.rows() == before);

  const json prepared = home.ok("db_prepare_ai_context_request_followup", followup("c1", "r1", "req-2", body));
  EXPECT_EQ(prepared["providerInvocationAuthorized"], true);
  const json& attempt = prepared["readback"]["callAttempts"].back();
  EXPECT_EQ(attempt["id"], "req-2");
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-context-request-action-req-2");
  EXPECT_EQ(attempt["triggerCallAttemptId"], "req-1");
  ASSERT_EQ(attempt["authorizedFileRefs"].size(), 1u);
  EXPECT_EQ(attempt["authorizedFileRefs"][0]["fileRefId"], "f-notes");
  const json& message = prepared["readback"]["messages"].back();
  EXPECT_EQ(message["id"], "ai-message-context-request-action-req-2");
  EXPECT_EQ(message["content"], "APPROVE_CONTEXT_REQUEST");
  const json& request = prepared["readback"]["contextRequests"][0];
  EXPECT_EQ(request["state"], "APPROVED");
  EXPECT_EQ(request["followupCallAttemptId"], "req-2");
  EXPECT_EQ(request["decisionAt"], "2025-03-01T10:05:00.000Z");

  const std::string approved = home.rows();
  EXPECT_EQ(home.err("db_prepare_ai_context_request_followup", followup("c1", "r1", "req-3", body)),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=This Context Request already has a terminal decision");
  EXPECT_TRUE(home.rows() == approved);

  // Another call of the conversation under way, then a later turn that supersedes the
  // answer the request came from.
  home.answered_turn("c2", "req-4", new_request("r4"));
  home.ok("db_prepare_ai_call_attempt",
          {{"input", ai_ledger_fixture::chat_input("req-5", {{"conversationId", "c2"}})}});
  const std::string busy = home.rows();
  EXPECT_EQ(home.err("db_prepare_ai_context_request_followup", followup("c2", "r4", "req-6", body)),
            "code=AI_CONTEXT_REQUEST_STALE message=The Context Request source is no longer the effective latest "
            "Conversation result");
  EXPECT_TRUE(home.rows() == busy);
  home.ok("db_settle_ai_call_attempt_success", {{"input", InvokeHome::settlement("req-5", nullptr)}});
  const std::string superseded = home.rows();
  EXPECT_EQ(home.err("db_prepare_ai_context_request_followup", followup("c2", "r4", "req-6", body)),
            "code=AI_CONTEXT_REQUEST_STALE message=The Context Request source is no longer the effective latest "
            "Conversation result");
  EXPECT_TRUE(home.rows() == superseded);

  // A follow-up still started blocks the approval of another request in its conversation.
  home.answered_turn("c3", "req-7", new_request("r7"));
  home.ok("db_prepare_ai_call_attempt",
          {{"input", ai_ledger_fixture::chat_input("req-8", {{"conversationId", "c3"},
                                                             {"purpose", "action_draft_generation"},
                                                             {"userMessage", nullptr},
                                                             {"triggerMessageId", "ai-message-assistant-req-7"},
                                                             {"triggerCallAttemptId", "req-7"},
                                                             {"contextSourceRefs", json::array()}})}});
  const std::string active = home.rows();
  EXPECT_EQ(home.err("db_prepare_ai_context_request_followup", followup("c3", "r7", "req-9", body)),
            "code=AI_CONTEXT_REQUEST_ACTIVE_CONFLICT message=Another canonical AI invocation is already active");
  EXPECT_TRUE(home.rows() == active);
}

// A Quick Analysis run of review rv1: its own attempt read src.md, its answer asks for
// body.md and the identity of experiment e1.
TEST(ContextRequestsThroughInvoke, AQuickAnalysisFollowupReadsItsFrozenSourceAndTheApprovedBodyAsTheyWere) {
  InvokeHome home;
  const json descriptor = ai_ledger_fixture::constraint_descriptor("QUICK_ANALYSIS");
  const json candidates = json::array({candidate("AI_RESEARCH_OBJECT", "e1", "IDENTITY_METADATA"),
                                       candidate("FILE_REF", "f-body", "BODY_CONTENT")});
  json request = new_request("r1", {{"reviewedCandidates", candidates}});
  request["requestedRefs"] = json::array(
      {{{"refKind", "AI_RESEARCH_OBJECT"}, {"refId", "e1"}, {"contributionKind", "IDENTITY_METADATA"}},
       {{"refKind", "FILE_REF"}, {"refId", "f-body"}, {"contributionKind", "BODY_CONTENT"}}});
  home.answered_turn("c1", "req-1", request,
                     {{"contextSourceRefs", json::array({descriptor, quick_run_receipt(false)})}, {"authorizedFileRefIds", {"f-src"}}});

  const auto approval = [&] {
    const json receipt = quick_followup_receipt(
        json::array({quick_body_entry("f-body", home.root() / "body.md", {"CONTEXT_REQUEST_APPROVAL"}, true),
                     quick_body_entry("f-src", home.root() / "src.md", {"RUN_SCOPED_FROZEN_SOURCE"}, false)}));
    return followup("c1", "r1", "req-2", candidates,
                    {{"contextSourceRefs", json::array({descriptor, quick_run_receipt(true), receipt})},
                     {"authorizedFileRefIds", {"f-src", "f-body"}}});
  };

  // The body changes after the page took its receipt.
  const json taken = approval();
  { std::ofstream(home.root() / "body.md", std::ios::app) << "Edited meanwhile.\n"; }
  const std::string before = home.rows();
  EXPECT_EQ(home.err("db_prepare_ai_context_request_followup", taken),
            "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The typed Quick follow-up BODY scope or freshness identity "
            "changed before durable prepare");
  EXPECT_TRUE(home.rows() == before);

  const json prepared = home.ok("db_prepare_ai_context_request_followup", approval());
  const json& files = prepared["readback"]["callAttempts"].back()["authorizedFileRefs"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["fileRefId"], "f-body");
  EXPECT_EQ(files[1]["fileRefId"], "f-src");
}

}  // namespace
}  // namespace tarvend::test::context_request_fixture
