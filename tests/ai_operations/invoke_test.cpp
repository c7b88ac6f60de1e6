// The conversation commands driven through tarvend-invoke exactly as the page drives
// them, one JSON line a request, with the answers read back as the lines the program
// wrote (keys in the order it wrote them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai_fixture.hpp"
#include "invoke_driver.hpp"
#include "ledger_fixture.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

// One data home; each run of the program takes the queued requests.
class InvokeLines {
 public:
  // Only queues the line; nothing reaches the program until run. The returned id is the handle for
  // reading the answer afterwards.
  int request(const std::string& command, const json& args) {
    const int id = next_id_++;
    input_ += json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    return id;
  }

  // Starts the program anew on the same data home, so stored rows carry over from one run to the
  // next. Ids keep counting and answers accumulate, so answers from an earlier run stay readable.
  void run() {
    const ProgramRun run = run_invoke(data_.path(), input_);
    // Cleared before the status check, which may return early. Otherwise the next run would send
    // these requests a second time.
    input_.clear();
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      // Parsed as ordered_json so that dumping an answer later gives the keys in the order the
      // program wrote them, which the text comparisons depend on.
      const ordered_json answer = ordered_json::parse(line);
      if (answer.contains("id")) answers_[answer["id"].get<int>()] = answer;
    }
  }

  // The answer's value as the program wrote it.
  std::string ok(int id) const { return member(id, "ok"); }
  // member gives the error as JSON text, quotes included, and parsing takes them off. An empty
  // text means there was no such member; it is passed through because parsing it would throw.
  std::string err(int id) const {
    const std::string text = member(id, "err");
    return text.empty() ? text : json::parse(text).get<std::string>();
  }
  // For a request that has no "ok", the text is empty and the parse throws, after member has
  // already recorded the failure.
  ordered_json ok_value(int id) const { return ordered_json::parse(ok(id)); }

  // A connection on the program's database file, for rows no command writes yet.
  store::sqlite::Connection db() const {
    auto conn = store::sqlite::Connection::open(
        (data_.path() / "local.morvik.desktop" / store::kDatabaseFileName).string(), store::kReadWriteOpenFlags);
    EXPECT_TRUE(conn);
    // SQLite keeps this setting per connection, so it has to be made on each new one. With it on,
    // rows placed directly must refer to parents that exist.
    EXPECT_TRUE(conn->exec("PRAGMA foreign_keys = ON;"));
    // The caller owns the connection. The tests open it inside a block so that it is closed before
    // the program runs again.
    return std::move(*conn);
  }

 private:
  // Reports a missing answer or a missing key as a test failure and returns an empty text. When
  // the key is missing the whole answer is printed, so an unexpected refusal can be read in the
  // log.
  std::string member(int id, const char* key) const {
    const auto found = answers_.find(id);
    if (found == answers_.end()) {
      ADD_FAILURE() << "no answer to request " << id;
      return "";
    }
    EXPECT_TRUE(found->second.contains(key)) << found->second.dump();
    return found->second.contains(key) ? found->second[key].dump() : "";
  }

  TempDir data_;
  std::string input_;
  int next_id_ = 1;
  std::map<int, ordered_json> answers_;
};

// Built as plain json, which sorts its keys, so the members go out as createdAt, id, stableKey.
json create_args(const std::string& id, const std::string& key, const std::string& at) {
  return {{"input", {{"id", id}, {"stableKey", key}, {"createdAt", at}}}};
}

// A title that is absent and a title that is null are different requests: without extra the member
// is not sent, while {"title", nullptr} sends an explicit null.
json manage_args(const std::string& id, std::int64_t revision, const std::string& action,
                 const json& extra = json::object()) {
  json input = {{"conversationId", id}, {"expectedRevision", revision}, {"action", action}};
  // Adds the extra members and would replace any of the same name. It accepts unknown names too,
  // which is how the test sends "force".
  input.update(extra);
  return {{"input", input}};
}

// "YYYY-MM-DDTHH:MM:SS", then nothing or "." with 3, 6 or 9 digits, then "+00:00".
bool is_lifecycle_time(const std::string& text) {
  // Each d matches any digit and every other character must match itself. Only the form is
  // checked, so a month of 13 would pass.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  // The shortest valid text is 19 + 6 = 25 characters. Checking that first keeps the indexing in
  // range and the subtraction for the fraction from wrapping round.
  if (text.size() < shape.size() + 6 || !text.ends_with("+00:00")) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  // For "2025-01-02T03:04:05.678+00:00", 29 characters long, this takes 29 - 19 - 6 = 4
  // characters: ".678".
  const std::string fraction = text.substr(shape.size(), text.size() - shape.size() - 6);
  if (fraction.empty()) return true;
  // The fraction is not empty at this point, so leaving out the point cannot wrap below zero.
  // ".678" gives 3.
  const std::size_t digits = fraction.size() - 1;
  return fraction[0] == '.' && (digits == 3 || digits == 6 || digits == 9) &&
         std::all_of(fraction.begin() + 1, fraction.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The first batch is sent in one run, so each request meets the state left by those queued before
// it. Moving a request changes what it tests.
TEST(ConversationsThroughInvoke, CreationReplayConflictsLimitsReadsAndTheList) {
  InvokeLines p;
  const int created =
      p.request("db_create_ai_conversation",
                create_args("ai-conversation-1", "global-ai-chat/ai-conversation-1", "2025-01-02T03:04:05.678Z"));
  const int replay =
      p.request("db_create_ai_conversation",
                create_args("ai-conversation-1", "global-ai-chat/ai-conversation-1", "2025-01-02T03:04:05.678Z"));
  const int other_key = p.request("db_create_ai_conversation",
                                  create_args("ai-conversation-1", "global-ai-chat/other", "2025-01-02T03:04:05.678Z"));
  const int other_time =
      p.request("db_create_ai_conversation",
                create_args("ai-conversation-1", "global-ai-chat/ai-conversation-1", "2025-01-02T03:04:06.000Z"));
  // A new id with a stable key already in use gets past the replay check and fails on the table's
  // unique constraint, hence a different code from the two conflicts above.
  const int used_key =
      p.request("db_create_ai_conversation",
                create_args("ai-conversation-2", "global-ai-chat/ai-conversation-1", "2025-01-02T03:04:05.678Z"));
  // 200 characters of three bytes each, so the id is at the limit in characters but 600 bytes
  // long.
  std::string long_id;
  for (int i = 0; i < 200; ++i) long_id += "\xE7\xA0\x94";
  const int longest =
      p.request("db_create_ai_conversation", create_args(long_id, "k-long", "2025-01-01T00:00:00.000Z"));
  // One more character makes 201, which is refused.
  const int too_long =
      p.request("db_create_ai_conversation", create_args(long_id + "x", "k-longer", "2025-01-01T00:00:00.000Z"));
  const int no_input = p.request("db_create_ai_conversation", json::object());
  // Queued after the conflicting requests, so the unchanged record it answers also shows that they
  // altered nothing.
  const int read_new = p.request("db_read_ai_conversation", {{"conversationId", "ai-conversation-1"}});
  const int read_missing = p.request("db_read_ai_conversation", {{"conversationId", "ai-conversation-9"}});
  p.run();

  const std::string record =
      R"({"id":"ai-conversation-1","stableKey":"global-ai-chat/ai-conversation-1",)"
      R"("createdAt":"2025-01-02T03:04:05.678Z","updatedAt":"2025-01-02T03:04:05.678Z","title":null,)"
      R"("archivedAt":null,"trashedAt":null,"revision":0})";
  EXPECT_EQ(p.ok(created), record);
  EXPECT_EQ(p.ok(replay), record);
  const std::string conflict =
      "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=Conversation identity was replayed with different canonical facts";
  EXPECT_EQ(p.err(other_key), conflict);
  EXPECT_EQ(p.err(other_time), conflict);
  EXPECT_EQ(p.err(used_key),
            "code=AI_DURABLE_WRITE_FAILED message=UNIQUE constraint failed: ai_conversations.stable_key");
  EXPECT_EQ(p.ok_value(longest)["id"], long_id);
  EXPECT_EQ(p.err(too_long), "code=AI_DURABLE_INPUT_INVALID message=conversation.id must contain 1..=200 characters");
  EXPECT_EQ(p.err(no_input),
            "invalid args `input` for command `db_create_ai_conversation`: command db_create_ai_conversation missing "
            "required "
            "key input");
  // A conversation without messages still answers every list, as an empty array, and the retry
  // block with its flags false. The record inside is the same text that creation answered.
  EXPECT_EQ(p.ok(read_new),
            "{\"conversation\":" + record +
                R"(,"messages":[],"projectedMessages":[],"callAttempts":[],"contextRequests":[],)"
                R"("standardResults":[],"retryRegenerate":{"retryEligible":false,"regenerateEligible":false,)"
                R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"}})");
  // Reading an unknown id is an error, not an empty answer.
  EXPECT_EQ(p.err(read_missing), "code=AI_DURABLE_READ_FAILED message=Query returned no rows");

  // Messages that a later command writes, placed directly; then the list.
  {
    // Foreign keys are on here, so these messages can be added only because the first run created
    // their conversation.
    auto conn = p.db();
    test::ai::add_message(conn, "m1", "ai-conversation-1", 1);
    test::ai::add_message(conn, "m2", "ai-conversation-1", 2, "assistant");
    // Sets a time later than the creation time, so the list can show that updatedAt is read
    // separately from createdAt.
    ASSERT_TRUE(
        conn.exec("UPDATE ai_conversations SET updated_at='2025-01-03T00:00:00.000Z' "
                  "WHERE id='ai-conversation-1'"));
  }
  const int list = p.request("db_list_ai_conversations", json::object());
  p.run();
  const ordered_json listed = p.ok_value(list);
  // Only the first creation and the longest id left a conversation; the replay and the refused
  // requests added none.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].dump(),
            R"({"id":"ai-conversation-1","stableKey":"global-ai-chat/ai-conversation-1",)"
            R"("createdAt":"2025-01-02T03:04:05.678Z","updatedAt":"2025-01-03T00:00:00.000Z",)"
            R"("firstUserMessage":"content of m1","latestMessage":"content of m2","messageCount":2,"title":null,)"
            R"("archivedAt":null,"trashedAt":null,"revision":0})");
  EXPECT_EQ(listed[1]["id"], long_id);
}

// All the actions on c1 go out in one run, so the expected revisions are worked out beforehand.
// Each success adds one: rename 1, archive 2, trash 3, restore 4, unarchive 5, trash 6, permanent
// delete 7. A refusal leaves the number as it was.
TEST(ConversationsThroughInvoke, EveryLifecycleActionWithItsRefusalsTimesAndTexts) {
  InvokeLines p;
  p.request("db_create_ai_conversation", create_args("c1", "global-ai-chat/c1", "2025-01-02T03:04:05.000Z"));
  p.request("db_create_ai_conversation", create_args("c2", "global-ai-chat/c2", "2025-01-01T00:00:00.000Z"));
  // The blanks around the title are trimmed before it is stored, as the answer "Pilot" shows.
  const int renamed = p.request("db_manage_ai_conversation", manage_args("c1", 0, "rename", {{"title", "  Pilot  "}}));
  const int archived = p.request("db_manage_ai_conversation", manage_args("c1", 1, "archive"));
  // Revision 1 was right before the archive, which moved it to 2, so this request is refused as
  // out of date.
  const int stale = p.request("db_manage_ai_conversation", manage_args("c1", 1, "unarchive"));
  const int trashed = p.request("db_manage_ai_conversation", manage_args("c1", 2, "trash"));
  // The revision is the current one, so the refusal comes from the conversation being in the
  // trash.
  const int rename_trashed = p.request("db_manage_ai_conversation", manage_args("c1", 3, "rename", {{"title", "x"}}));
  const int unconfirmed = p.request("db_manage_ai_conversation", manage_args("c1", 3, "permanentDelete"));
  const int unknown_key = p.request("db_manage_ai_conversation", manage_args("c1", 3, "restore", {{"force", true}}));
  // Still sends revision 3 and succeeds, which shows that the three refusals before it did not
  // count.
  const int restored = p.request("db_manage_ai_conversation", manage_args("c1", 3, "restore"));
  const int unarchived = p.request("db_manage_ai_conversation", manage_args("c1", 4, "unarchive"));
  const int untitled = p.request("db_manage_ai_conversation", manage_args("c1", 5, "rename", {{"title", nullptr}}));
  // Sends 5 once more, because the refused rename to null did not use up that revision.
  const int retrashed = p.request("db_manage_ai_conversation", manage_args("c1", 5, "trash"));
  const int purged =
      p.request("db_manage_ai_conversation", manage_args("c1", 6, "permanentDelete", {{"confirmed", true}}));
  const int gone = p.request("db_manage_ai_conversation", manage_args("c1", 7, "restore"));
  const int read_gone = p.request("db_read_ai_conversation", {{"conversationId", "c1"}});
  // The id and the stable key of the deleted conversation are tried separately, each with an
  // unused partner, to show that either alone is enough for a refusal.
  const int same_id = p.request("db_create_ai_conversation", create_args("c1", "global-ai-chat/new", "t"));
  const int same_key = p.request("db_create_ai_conversation", create_args("c3", "global-ai-chat/c1", "t"));
  const int list = p.request("db_list_ai_conversations", json::object());
  p.run();

  const auto state = [&](int id) { return p.ok_value(id); };
  EXPECT_EQ(p.ok(renamed), R"({"title":"Pilot","archivedAt":null,"trashedAt":null,"revision":1})");
  // No time is sent with the action, so the value cannot be known beforehand. Its form is checked,
  // and it is kept for comparison with later answers.
  const std::string archived_at = state(archived)["archivedAt"];
  EXPECT_TRUE(is_lifecycle_time(archived_at)) << archived_at;
  EXPECT_EQ(state(archived)["revision"], 2);
  EXPECT_EQ(p.err(stale), "AI_CONVERSATION_STATE_CHANGED");
  const std::string trashed_at = state(trashed)["trashedAt"];
  EXPECT_TRUE(is_lifecycle_time(trashed_at)) << trashed_at;
  // Moving to the trash keeps the archive time, so restoring brings the conversation back as
  // archived, not as active.
  EXPECT_EQ(state(trashed)["archivedAt"], archived_at);
  EXPECT_EQ(p.err(rename_trashed), "AI_CONVERSATION_ACTION_NOT_ALLOWED");
  EXPECT_EQ(p.err(unconfirmed), "AI_CONVERSATION_ACTION_NOT_ALLOWED");
  EXPECT_EQ(p.err(unknown_key),
            "invalid args `input` for command `db_manage_ai_conversation`: unknown field `force`, expected one of "
            "`conversationId`, `expectedRevision`, `action`, `title`, `confirmed`");
  EXPECT_EQ(p.ok(restored), R"({"title":"Pilot","archivedAt":")" + archived_at + R"(","trashedAt":null,"revision":4})");
  EXPECT_EQ(p.ok(unarchived), R"({"title":"Pilot","archivedAt":null,"trashedAt":null,"revision":5})");
  EXPECT_EQ(p.err(untitled), "AI_CONVERSATION_TITLE_INVALID");
  EXPECT_EQ(state(retrashed)["revision"], 6);
  const ordered_json deleted = state(purged);
  // The deletion still answers the last title and a final revision, although the conversation can
  // no longer be read.
  EXPECT_EQ(deleted["title"], "Pilot");
  EXPECT_EQ(deleted["revision"], 7);
  EXPECT_EQ(p.err(gone), "AI_CONVERSATION_NOT_FOUND");
  EXPECT_EQ(p.err(read_gone), "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  EXPECT_EQ(p.err(same_id), "code=AI_DURABLE_WRITE_FAILED message=AI_CONVERSATION_PERMANENTLY_DELETED");
  EXPECT_EQ(p.err(same_key), "code=AI_DURABLE_WRITE_FAILED message=AI_CONVERSATION_PERMANENTLY_DELETED");
  const ordered_json listed = p.ok_value(list);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "c2");

  // A provider call in progress: every action is refused, and none moved `updatedAt`.
  {
    auto conn = p.db();
    test::ai::add_message(conn, "m1", "c2", 1);
    test::ai::add_attempt(conn, test::ai::Attempt("a1", "c2", 1, "m1"));
  }
  // c2 has had no action yet, so revision 0 is current and the refusal comes from the running
  // call, not from an old revision.
  const int busy = p.request("db_manage_ai_conversation", manage_args("c2", 0, "rename", {{"title", "x"}}));
  const int still_listed = p.request("db_list_ai_conversations", json::object());
  p.run();
  EXPECT_EQ(p.err(busy), "AI_CONVERSATION_BUSY_STOP_FIRST");
  EXPECT_EQ(p.ok_value(still_listed)[0]["updatedAt"], "2025-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
