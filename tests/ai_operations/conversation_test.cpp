// Creating and listing conversations through the command table, on a database made by
// the real start-up.
#include "ledger_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using ConversationCommands = LedgerTest;

// Nested braces whose inner pairs each start with a string become JSON objects, so this yields
// {"input":{...}} with the three members a creation needs.
json create_input(const std::string& id, const std::string& stable_key, const std::string& at) {
  return {{"input", {{"id", id}, {"stableKey", stable_key}, {"createdAt", at}}}};
}

// Counts pieces, not bytes: a three-byte UTF-8 character repeated 300 times is 300 characters in
// 900 bytes. The limit and preview checks rely on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A creation is identified by its id, stable key and creation time together. Sending the same
// three again is a replay, which answers the stored record and writes nothing.
TEST_F(ConversationCommands, CreationAnswersTheRecordAndAReplayChangesNothing) {
  const json input = create_input("ai-conversation-1", "global-ai-chat/ai-conversation-1", "2025-01-02T03:04:05.678Z");
  const std::string created =
      R"({"id":"ai-conversation-1","stableKey":"global-ai-chat/ai-conversation-1",)"
      R"("createdAt":"2025-01-02T03:04:05.678Z","updatedAt":"2025-01-02T03:04:05.678Z","title":null,)"
      R"("archivedAt":null,"trashedAt":null,"revision":0})";
  // The answer is compared as text, so the order of the members and the explicit nulls are checked
  // along with the values.
  EXPECT_EQ(ok_ordered("db_create_ai_conversation", input).dump(), created);
  // Taken after the first creation, so any row the replay adds or alters shows up as a difference
  // between the two dumps.
  const std::string before = ai_tables_dump();
  EXPECT_EQ(ok_ordered("db_create_ai_conversation", input).dump(), created);
  EXPECT_EQ(ai_tables_dump(), before);
  // The positional form, and members the record does not list, are read the same way.
  EXPECT_EQ(ok_ordered("db_create_ai_conversation",
                       {{"input", json::array({"ai-conversation-1", "global-ai-chat/ai-conversation-1",
                                               "2025-01-02T03:04:05.678Z"})}})
                .dump(),
            created);
  // A title sent with the creation is dropped: the expected answer still has "title":null, and the
  // call still counts as a replay.
  json extra = input;
  extra["input"]["title"] = "ignored";
  EXPECT_EQ(ok_ordered("db_create_ai_conversation", extra).dump(), created);

  // A replay answers the conversation as it now stands, lifecycle included.
  ASSERT_TRUE(ai_operations::db_manage_ai_conversation(
      app(), {"ai-conversation-1", 0, "rename", std::string("Pilot"), std::nullopt}, clock_));
  // The rename moved the record to a new title, yet the input still matches on id, stable key and
  // time. The answer is therefore the current title, not the null of the first answer.
  EXPECT_EQ(ok("db_create_ai_conversation", input)["title"], "Pilot");
}

TEST_F(ConversationCommands, ConflictsAndRefusedInputs) {
  // The first three cases collide with this row: two reuse c1 with one fact changed, and the third
  // reuses key-1 under a new id.
  ok("db_create_ai_conversation", create_input("c1", "key-1", "2025-01-02T03:04:05.000Z"));
  // Each case carries the complete error text, so a change of wording in a command's refusal fails
  // here.
  const struct {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"same id, other stable key", create_input("c1", "key-2", "2025-01-02T03:04:05.000Z"),
       "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=Conversation identity was replayed with different canonical "
       "facts"},
      {"same id, other time", create_input("c1", "key-1", "2025-01-02T03:04:05.001Z"),
       "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=Conversation identity was replayed with different canonical "
       "facts"},
      {"new id, used stable key", create_input("c2", "key-1", "2025-01-02T03:04:05.000Z"),
       "code=AI_DURABLE_WRITE_FAILED message=UNIQUE constraint failed: ai_conversations.stable_key"},
      {"id of 201 characters", create_input(repeat("x", 201), "k", "t"),
       "code=AI_DURABLE_INPUT_INVALID message=conversation.id must contain 1..=200 characters"},
      {"blank id", create_input("   ", "k", "t"),
       "code=AI_DURABLE_INPUT_INVALID message=conversation.id must contain 1..=200 characters"},
      {"stable key of 241 characters", create_input("c3", repeat("k", 241), "t"),
       "code=AI_DURABLE_INPUT_INVALID message=conversation.stableKey must contain 1..=240 characters"},
      {"time of 81 characters", create_input("c3", "k3", repeat("t", 81)),
       "code=AI_DURABLE_INPUT_INVALID message=conversation.createdAt must contain 1..=80 characters"},
      {"no input", json::object(),
       "invalid args `input` for command `db_create_ai_conversation`: command db_create_ai_conversation missing "
       "required "
       "key input"},
      {"missing member",
       {{"input", {{"id", "c3"}, {"stableKey", "k3"}}}},
       "invalid args `input` for command `db_create_ai_conversation`: missing field `createdAt`"},
      {"member of another type",
       {{"input", {{"id", 3}, {"stableKey", "k3"}, {"createdAt", "t"}}}},
       "invalid args `input` for command `db_create_ai_conversation`: id: invalid type: integer `3`, expected a string"},
      {"short positional form",
       {{"input", json::array({"c3", "k3"})}},
       "invalid args `input` for command `db_create_ai_conversation`: invalid length 2, expected struct "
       "CreateAIConversationInput with 3 elements"},
  };
  // The cases share one database and several reuse the id c3. That works only because a refused
  // creation leaves no row behind, which the dumps before and after each call check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ai_tables_dump();
    EXPECT_EQ(err("db_create_ai_conversation", c.args), c.error);
    EXPECT_EQ(ai_tables_dump(), before);
  }
  // Limits count characters; a leading blank is kept as sent.
  const std::string id = "  " + repeat("\xE6\x96\x87", 198);
  // All three values sit exactly on their limits: 2 blanks and 198 three-byte characters make an
  // id of 200 characters in 596 bytes, the key is 240 characters in 480 bytes, and the time is 80
  // digits. A limit on bytes would refuse the first two. The time also shows that the text need
  // not look like a date.
  const json made = ok("db_create_ai_conversation", create_input(id, repeat("\xC3\xA9", 240), repeat("9", 80)));
  EXPECT_EQ(made["id"], id);
  // A member given twice is refused before anything is read.
  auto twice = app_.invoke_text(shell::command_table(), "db_create_ai_conversation",
                                R"({"input":{"id":"c9","id":"c8","stableKey":"k9","createdAt":"t"}})");
  // The request goes in as raw text because a json object holds one value per key, so the repeated
  // id would be lost before the command saw it.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "invalid args `input` for command `db_create_ai_conversation`: duplicate field `id`");
}

// The three conversations differ in one respect each, so that order, previews, counts and
// management state can be told apart in a single list.
TEST_F(ConversationCommands, ListShowsPreviewsCountsAndTheMostRecentlyChangedFirst) {
  // With no conversations the answer is an empty array, not null.
  EXPECT_EQ(ok_ordered("db_list_ai_conversations", json::object()).dump(), "[]");
  // c-b and c-a share a time, and c-b is inserted first. The list is expected to put c-a before
  // it, so insertion order does not settle the tie.
  add_conversation("c-old", "2025-01-01T00:00:00.000Z");
  add_conversation("c-b", "2025-03-01T00:00:00.000Z");
  add_conversation("c-a", "2025-03-01T00:00:00.000Z");
  // c-old: a long first question, an answer, a rejection (which never counts) and a
  // longer last answer.
  add_message("m1", "c-old", 1, "user", repeat("\xE5\xAD\x97", 300));
  add_message("m2", "c-old", 2, "assistant", "short answer");
  add_message("m3", "c-old", 3, "assistant", repeat("b", 500));
  // Written as a raw row because add_message sets no message kind or action columns. It has the
  // highest sequence, so if it counted, the latest message would be its text and the count would
  // be 4.
  insert("ai_messages", {{"id", "m4"},
                         {"conversation_id", "c-old"},
                         {"sequence", 4},
                         {"role", "user"},
                         {"content", "REJECT_CONTEXT_REQUEST"},
                         {"created_at", "t"},
                         {"message_kind", "context_request_action"},
                         {"action_type", "REJECT_CONTEXT_REQUEST"},
                         {"action_ref_id", "r1"}});
  // c-a: only an assistant message, so no first user message.
  add_message("m5", "c-a", 1, "assistant", "hello");
  // Archiving raises the revision from 0 to 1 and sets the archive time, but the expected
  // updatedAt below stays at the creation time.
  ASSERT_TRUE(
      ai_operations::db_manage_ai_conversation(app(), {"c-b", 0, "archive", std::nullopt, std::nullopt}, clock_));

  const ordered_json list = ok_ordered("db_list_ai_conversations", {{"ignored", true}});
  // Stops the test here on a wrong size, since the checks below index up to list[2].
  ASSERT_EQ(list.size(), 3u);
  // With no user message, firstUserMessage is left out of the answer altogether instead of being
  // null.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"c-a","stableKey":"global-ai-chat/c-a","createdAt":"2025-03-01T00:00:00.000Z",)"
            R"("updatedAt":"2025-03-01T00:00:00.000Z","latestMessage":"hello","messageCount":1,"title":null,)"
            R"("archivedAt":null,"trashedAt":null,"revision":0})");
  // Both previews are absent when there are no messages, while the count is still given as 0. The
  // archive time is written with +00:00, unlike the creation times, which come back as they were
  // sent, ending in Z.
  EXPECT_EQ(list[1].dump(), R"({"id":"c-b","stableKey":"global-ai-chat/c-b","createdAt":"2025-03-01T00:00:00.000Z",)"
                            R"("updatedAt":"2025-03-01T00:00:00.000Z","messageCount":0,"title":null,)"
                            R"("archivedAt":"2025-01-02T03:04:05+00:00","trashedAt":null,"revision":1})");
  EXPECT_EQ(list[2]["id"], "c-old");
  // The 300 characters are cut to 240 whole characters, which is 720 of 900 bytes. A cut by bytes
  // would keep only 80 of them.
  EXPECT_EQ(list[2]["firstUserMessage"], repeat("\xE5\xAD\x97", 240));
  // The latest message has a longer preview than the first question: 400 of its 500 characters.
  EXPECT_EQ(list[2]["latestMessage"], repeat("b", 400));
  EXPECT_EQ(list[2]["messageCount"], 3);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
