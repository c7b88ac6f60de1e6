// Rejecting a pending context request and marking it stale through the command
// registry, on a database made by the real start-up: what each writes, that each
// lands once, and that a refusal writes nothing.
#include <gtest/gtest.h>

#include "ai_operations/context_request_decisions.hpp"
#include "context_request_fixture.hpp"

namespace tarvend::test::context_request_fixture {
namespace {

// Builds valid arguments, over which a test lays only the members it wants to differ. The decision
// time is 30 seconds before the one in mark_stale, so a readback shows which of the two commands
// wrote it.
json reject(const std::string& request, const json& changes = json::object()) {
  json input = {{"conversationId", "c1"},
                {"contextRequestId", request},
                {"actionMessageId", "ai-context-request-reject-1"},
                {"decidedAt", "2025-01-02T03:09:00.000Z"}};
  // Replaces members of the same name and adds new ones, but cannot take one away.
  input.update(changes);
  return {{"input", input}};
}

json mark_stale(const std::string& request, const json& changes = json::object()) {
  json input = {{"conversationId", "c1"},
                {"contextRequestId", request},
                {"reason", "The reviewed material changed."},
                {"decidedAt", "2025-01-02T03:09:30.000Z"}};
  input.update(changes);
  return {{"input", input}};
}

// Each test starts with an answered turn in c1, an empty conversation c2 and one pending request
// r1. The turn is seeded before the request, which belongs to c1 and asks for a file reference the
// seeding creates.
class ContextRequestDecisions : public ContextRequestTest {
 protected:
  void SetUp() override {
    ContextRequestTest::SetUp();
    seed_answered_turn();
    add_request("r1", json::array({candidate("FILE_REF", "f-notes", "BODY_CONTENT")}));
  }

  // Gives two counts, rows with this id and those still pending: "1:1" is an undecided request,
  // "1:0" a decided one and "0:0" one that does not exist.
  std::string request_row(const std::string& id) {
    return std::to_string(count("SELECT COUNT(*) FROM ai_context_requests WHERE id='" + id + "'")) + ":" +
           std::to_string(count("SELECT COUNT(*) FROM ai_context_requests WHERE id='" + id + "' AND state='PENDING'"));
  }
};

TEST_F(ContextRequestDecisions, ARejectionWritesTheRequestTheActionMessageAndTheConversationTime) {
  const json readback = ok("db_reject_ai_context_request", reject("r1"));
  const json& request = readback["contextRequests"][0];
  EXPECT_EQ(request["state"], "REJECTED");
  EXPECT_EQ(request["decisionType"], "REJECT");
  EXPECT_EQ(request["decisionAt"], "2025-01-02T03:09:00.000Z");
  EXPECT_EQ(request["decisionActionMessageId"], "ai-context-request-reject-1");
  // A rejection has neither a reason nor approved references, and the members must be left out
  // rather than sent as null.
  EXPECT_FALSE(request.contains("decisionReason"));
  EXPECT_FALSE(request.contains("approvedRefs"));
  // The whole message is compared, so an extra member would fail too. Its sequence is 3 because
  // the seeded question and answer hold 1 and 2.
  EXPECT_EQ(readback["messages"].back(), json::parse(R"({"id":"ai-context-request-reject-1","conversationId":"c1",
      "sequence":3,"role":"user","content":"REJECT_CONTEXT_REQUEST","messageKind":"context_request_action",
      "actionType":"REJECT_CONTEXT_REQUEST","actionRefId":"r1","createdAt":"2025-01-02T03:09:00.000Z"})"));
  EXPECT_EQ(readback["conversation"]["updatedAt"], "2025-01-02T03:09:00.000Z");
  // The decision time goes only to the conversation that owns the request; c2 keeps its earlier
  // time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversations WHERE id='c2' AND updated_at='2025-01-02T03:04:05.000Z'"), 1);
}

TEST_F(ContextRequestDecisions, ADecisionLandsOnceAndARepeatWritesNothing) {
  ok("db_reject_ai_context_request", reject("r1"));
  // Taken after the first decision, so it is the state that all three later attempts must leave as
  // it is.
  const std::string after = ai_tables_dump();
  const std::string conflict = "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=";
  // This repeat reuses an action message id that is now taken, yet the answer is the terminal
  // conflict and not a UNIQUE failure. The second repeat, with a fresh id, gets the same answer,
  // so a new id does not reopen a decided request.
  EXPECT_EQ(err("db_reject_ai_context_request", reject("r1")),
            conflict + "This Context Request already has a terminal decision");
  EXPECT_EQ(err("db_reject_ai_context_request", reject("r1", {{"actionMessageId", "ai-context-request-reject-2"}})),
            conflict + "This Context Request already has a terminal decision");
  EXPECT_EQ(err("db_mark_ai_context_request_stale", mark_stale("r1")),
            conflict + "Context Request decision changed before stale marking could commit");
  // Comparing inside EXPECT_TRUE keeps two full table dumps out of the output when this fails.
  EXPECT_TRUE(ai_tables_dump() == after);
}

TEST_F(ContextRequestDecisions, StaleMarkingWritesTheReasonAndNoMessage) {
  // Exactly the longest reason allowed; 601 characters are refused in the test of refusals. It
  // must come back whole.
  const std::string reason(600, 'x');
  const json readback = ok("db_mark_ai_context_request_stale", mark_stale("r1", {{"reason", reason}}));
  const json& request = readback["contextRequests"][0];
  EXPECT_EQ(request["state"], "STALE_OR_INVALID");
  EXPECT_EQ(request["decisionType"], "STALE");
  EXPECT_EQ(request["decisionReason"], reason);
  EXPECT_EQ(request["decisionAt"], "2025-01-02T03:09:30.000Z");
  EXPECT_FALSE(request.contains("decisionActionMessageId"));
  // Still only the two seeded messages: marking as stale changes the request and the conversation
  // time but adds nothing to the dialogue.
  EXPECT_EQ(readback["messages"].size(), 2u);
  EXPECT_EQ(readback["conversation"]["updatedAt"], "2025-01-02T03:09:30.000Z");
  EXPECT_EQ(err("db_mark_ai_context_request_stale", mark_stale("r1")),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=Context Request decision changed before stale marking "
            "could commit");
  // The conflict works in both directions: a stale request can no longer be rejected, just as a
  // rejected one cannot be marked stale.
  EXPECT_EQ(err("db_reject_ai_context_request", reject("r1")),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=This Context Request already has a terminal decision");
}

TEST_F(ContextRequestDecisions, EveryRefusalLeavesTheDatabaseAsItWas) {
  // Occupies an id that one case tries to use for its action message. It takes sequence 3, so that
  // the clash is over the id alone.
  add_message("m-taken", "c1", 3, "user");
  // With c2 archived, the case that looks for r1 in c2 must still answer "not found". The request
  // is thus looked up in the conversation before the conversation's own state matters.
  insert("ai_conversation_management", {{"conversation_id", "c2"},
                                        {"stable_key", "global-ai-chat/c2"},
                                        {"archived_at", "2025-02-01T00:00:00.000Z"},
                                        {"revision", 1}});
  // Has to be taken after the two additions above, otherwise every comparison below would fail.
  const std::string before = ai_tables_dump();
  const std::string input_invalid = "code=AI_DURABLE_INPUT_INVALID message=";
  const std::string not_found =
      "code=AI_CONTEXT_REQUEST_NOT_FOUND message=The canonical Context Request is unavailable in this Conversation";
  // A rejection time passes two bounds. At 201 characters the command's limit of 200 refuses it;
  // at 100 it gets past that and fails the limit of 80, because it also becomes the creation time
  // of the action message. Stale marking writes no message and applies 80 directly. A blank id is
  // treated as an empty one.
  const struct {
    const char* what;
    const char* command;
    json args;
    std::string expected;
  } cases[] = {
      {"a rejection time over the command's bound", "db_reject_ai_context_request",
       reject("r1", {{"decidedAt", std::string(201, '2')}}), input_invalid + "decidedAt must contain 1..=200 characters"},
      {"a rejection time over the message's bound", "db_reject_ai_context_request",
       reject("r1", {{"decidedAt", std::string(100, '2')}}),
       input_invalid + "action.createdAt must contain 1..=80 characters"},
      {"a staleness time over its bound", "db_mark_ai_context_request_stale",
       mark_stale("r1", {{"decidedAt", std::string(100, '2')}}), input_invalid + "decidedAt must contain 1..=80 characters"},
      {"a reason of 601 characters", "db_mark_ai_context_request_stale",
       mark_stale("r1", {{"reason", std::string(601, 'x')}}), input_invalid + "reason must contain 1..=600 characters"},
      {"a blank request id", "db_reject_ai_context_request", reject(" "),
       input_invalid + "contextRequestId must contain 1..=200 characters"},
      {"an unknown request", "db_reject_ai_context_request", reject("r9"), not_found},
      {"a request of another conversation", "db_mark_ai_context_request_stale",
       mark_stale("r1", {{"conversationId", "c2"}}), not_found},
      {"an action message id already taken", "db_reject_ai_context_request",
       reject("r1", {{"actionMessageId", "m-taken"}}),
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_messages.id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.command, c.args), c.expected) << c.what;
    // Checked after every case, so a stray write is pinned to the command that made it. For the
    // taken message id, this means no decision may remain without its message.
    EXPECT_TRUE(ai_tables_dump() == before) << c.what;
  }
  EXPECT_EQ(request_row("r1"), "1:1");
}

TEST_F(ContextRequestDecisions, TheInputRecordsTakeExactlyTheirKeys) {
  json unknown = reject("r1");
  unknown["input"]["note"] = "x";
  EXPECT_EQ(err("db_reject_ai_context_request", unknown),
            "invalid args `input` for command `db_reject_ai_context_request`: unknown field `note`, expected one of "
            "`conversationId`, `contextRequestId`, `actionMessageId`, `decidedAt`");
  // A JSON object in memory holds each key once, so the repeated reason can only be sent as raw
  // text.
  auto repeated = app_.invoke_text(
      shell::command_table(), "db_mark_ai_context_request_stale",
      R"({"input":{"conversationId":"c1","contextRequestId":"r1","reason":"a","reason":"b","decidedAt":"t"}})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().get<std::string>(), "invalid args `input` for command `db_mark_ai_context_request_stale`: duplicate field "
                              "`reason`");
  EXPECT_EQ(request_row("r1"), "1:1");
  // The record may also come as an array, with its values in the order conversation, request,
  // reason, time. This works only because the two refused calls above left r1 pending.
  const json positional = {{"input", json::array({"c1", "r1", "Changed.", "2025-01-02T03:09:30.000Z"})}};
  EXPECT_EQ(ok("db_mark_ai_context_request_stale", positional)["contextRequests"][0]["state"], "STALE_OR_INVALID");
}

TEST_F(ContextRequestDecisions, AnArchivedConversationsRequestCannotBeDecided) {
  // A management row with an archived_at time is what makes c1 inactive here. The request itself
  // stays pending, so the refusal comes from the conversation's state.
  insert("ai_conversation_management", {{"conversation_id", "c1"},
                                        {"stable_key", "global-ai-chat/c1"},
                                        {"archived_at", "2025-02-01T00:00:00.000Z"},
                                        {"revision", 1}});
  const std::string before = ai_tables_dump();
  const std::string not_active = "code=AI_CONTEXT_REQUEST_DECISION_FAILED message=AI_CONVERSATION_NOT_ACTIVE";
  EXPECT_EQ(err("db_reject_ai_context_request", reject("r1")), not_active);
  EXPECT_EQ(err("db_mark_ai_context_request_stale", mark_stale("r1")), not_active);
  EXPECT_TRUE(ai_tables_dump() == before);
}

TEST_F(ContextRequestDecisions, TheActionMessageWriterTakesOnlyTheTwoDecisions) {
  auto conn = db();
  // Calls the writer directly, since the commands choose the action themselves. "STALE" is a
  // decision type but not an action a message can carry, and the lower-case spelling shows that
  // the comparison respects case.
  for (const char* action : {"STALE", "reject_context_request"}) {
    auto written = ai_operations::insert_context_request_action_message(conn, "c1", "m9", action, "r1", "t");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "code=AI_CONTEXT_REQUEST_ACTION_INVALID message=Unsupported Context Request action.");
  }
  // The text checks come first.
  auto written = ai_operations::insert_context_request_action_message(conn, "c1", "m9", "STALE", "r1", "");
  EXPECT_EQ(written.error(), "code=AI_DURABLE_INPUT_INVALID message=action.createdAt must contain 1..=80 characters");
}

}  // namespace
}  // namespace tarvend::test::context_request_fixture
