// The local lifecycle of a conversation: every action with its times and replies, the
// refusals in their order and without a trace, the busy conversation, the exhausted
// revision, the permanent deletion of a whole seeded conversation, and the back end's
// own time text.
#include "ai_fixture.hpp"
#include "ai_operations/conversation_management.hpp"
#include "common/fault_point.hpp"
#include "ledger_fixture.hpp"
#include "store/db.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using namespace std::chrono;
using ai_operations::ConversationManagement;
using ai_operations::ManageConversationInput;

class Lifecycle : public LedgerTest {
 protected:
  Result<ConversationManagement> manage(const std::string& id, std::int64_t revision, const std::string& action,
                                        std::optional<std::string> title = std::nullopt,
                                        std::optional<bool> confirmed = std::nullopt) {
    return ai_operations::db_manage_ai_conversation(app(), {id, revision, action, std::move(title), confirmed}, clock_);
  }
  std::string state_text(const Result<ConversationManagement>& state) {
    EXPECT_TRUE(state) << state.error();
    return state ? ai_operations::to_json(*state).dump() : "";
  }
  std::string refusal(const Result<ConversationManagement>& state) {
    EXPECT_FALSE(state) << ai_operations::to_json(*state).dump();
    return state ? "" : state.error();
  }
  void at(std::int64_t epoch_ns) { clock_.set(sys_time<nanoseconds>(nanoseconds(epoch_ns))); }
};

constexpr std::int64_t kStart = 1'735'787'045'000'000'000;  // 2025-01-02T03:04:05Z

TEST(LifecycleTime, TextHasTheFractionDigitsTheInstantNeeds) {
  const struct {
    std::int64_t ns;
    std::string text;
  } cases[] = {
      {kStart, "2025-01-02T03:04:05+00:00"},
      {kStart + 120'000'000, "2025-01-02T03:04:05.120+00:00"},
      {kStart + 1'000, "2025-01-02T03:04:05.000001+00:00"},
      {kStart + 999'999'999, "2025-01-02T03:04:05.999999999+00:00"},
      {kStart + 100, "2025-01-02T03:04:05.000000100+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_operations::lifecycle_time_text(sys_time<nanoseconds>(nanoseconds(c.ns))), c.text);
  }
}

TEST_F(Lifecycle, EveryActionWithItsTimeAndReply) {
  add_conversation("c1");
  at(kStart + 120'000'000);
  EXPECT_EQ(state_text(manage("c1", 0, "rename", "  Pilot study \t")),
            R"({"title":"Pilot study","archivedAt":null,"trashedAt":null,"revision":1})");
  EXPECT_EQ(state_text(manage("c1", 1, "archive")),
            R"({"title":"Pilot study","archivedAt":"2025-01-02T03:04:05.120+00:00","trashedAt":null,"revision":2})");
  at(kStart + 60'000'000'000);
  // Renaming keeps the archive; trashing from the archive keeps it too.
  EXPECT_EQ(state_text(manage("c1", 2, "rename", "Pilot")),
            R"({"title":"Pilot","archivedAt":"2025-01-02T03:04:05.120+00:00","trashedAt":null,"revision":3})");
  EXPECT_EQ(state_text(manage("c1", 3, "trash")),
            R"({"title":"Pilot","archivedAt":"2025-01-02T03:04:05.120+00:00","trashedAt":"2025-01-02T03:05:05+00:00",)"
            R"("revision":4})");
  EXPECT_EQ(state_text(manage("c1", 4, "restore")),
            R"({"title":"Pilot","archivedAt":"2025-01-02T03:04:05.120+00:00","trashedAt":null,"revision":5})");
  EXPECT_EQ(state_text(manage("c1", 5, "unarchive")),
            R"({"title":"Pilot","archivedAt":null,"trashedAt":null,"revision":6})");
  // The conversation's own record carries the same fields; `updatedAt` never moved.
  EXPECT_EQ(
      ok_ordered("db_read_ai_conversation", {{"conversationId", "c1"}})["conversation"].dump(),
      R"({"id":"c1","stableKey":"global-ai-chat/c1","createdAt":"2025-01-02T03:04:05.000Z",)"
      R"("updatedAt":"2025-01-02T03:04:05.000Z","title":"Pilot","archivedAt":null,"trashedAt":null,"revision":6})");
}

TEST_F(Lifecycle, RefusalsComeInOrderAndLeaveNoTrace) {
  add_conversation("c1");
  add_conversation("c-trashed");
  add_conversation("c-archived");
  ASSERT_TRUE(manage("c-trashed", 0, "trash"));
  ASSERT_TRUE(manage("c-archived", 0, "archive"));
  const std::string title_of_201 = std::string(201, 't');
  const struct {
    std::string name;
    ManageConversationInput input;
    std::string error;
  } cases[] = {
      {"unknown conversation", {"c9", 0, "rename", "x", std::nullopt}, "AI_CONVERSATION_NOT_FOUND"},
      {"stale revision before anything else",
       {"c1", 1, "nonsense", std::nullopt, std::nullopt},
       "AI_CONVERSATION_STATE_CHANGED"},
      {"unknown action", {"c1", 0, "delete", std::nullopt, std::nullopt}, "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"action in another letter case",
       {"c1", 0, "Archive", std::nullopt, std::nullopt},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"title of spaces", {"c1", 0, "rename", "   ", std::nullopt}, "AI_CONVERSATION_TITLE_INVALID"},
      {"no title", {"c1", 0, "rename", std::nullopt, std::nullopt}, "AI_CONVERSATION_TITLE_INVALID"},
      {"title of 201 characters",
       {"c1", 0, "rename", " " + title_of_201, std::nullopt},
       "AI_CONVERSATION_TITLE_INVALID"},
      {"unarchive of an active one",
       {"c1", 0, "unarchive", std::nullopt, std::nullopt},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"restore of an active one",
       {"c1", 0, "restore", std::nullopt, std::nullopt},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"permanent delete of an active one",
       {"c1", 0, "permanentDelete", std::nullopt, true},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"archive twice", {"c-archived", 1, "archive", std::nullopt, std::nullopt}, "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"permanent delete from the archive",
       {"c-archived", 1, "permanentDelete", std::nullopt, true},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"rename in the trash, whatever the title",
       {"c-trashed", 1, "rename", "", std::nullopt},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"trash twice", {"c-trashed", 1, "trash", std::nullopt, std::nullopt}, "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"archive in the trash",
       {"c-trashed", 1, "archive", std::nullopt, std::nullopt},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"permanent delete unconfirmed",
       {"c-trashed", 1, "permanentDelete", std::nullopt, std::nullopt},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
      {"permanent delete confirmed false",
       {"c-trashed", 1, "permanentDelete", std::nullopt, false},
       "AI_CONVERSATION_ACTION_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ai_tables_dump();
    EXPECT_EQ(refusal(ai_operations::db_manage_ai_conversation(app(), c.input, clock_)), c.error);
    EXPECT_EQ(ai_tables_dump(), before);
  }
  // Limits count characters after trimming: 200 of them pass.
  EXPECT_EQ(manage("c1", 0, "rename", " " + std::string(200, 't') + " ").value().title, std::string(200, 't'));
  // An archived and trashed conversation must be restored before it is unarchived.
  ASSERT_TRUE(manage("c-archived", 1, "trash"));
  EXPECT_EQ(refusal(manage("c-archived", 2, "unarchive")), "AI_CONVERSATION_ACTION_NOT_ALLOWED");
  EXPECT_EQ(state_text(manage("c-archived", 2, "restore")),
            R"({"title":null,"archivedAt":"2025-01-02T03:04:05+00:00","trashedAt":null,"revision":3})");
}

TEST_F(Lifecycle, BusyConversationsRefuseEveryActionAfterTheRevisionCheck) {
  add_conversation("c1");
  add_message("m1", "c1", 1, "user");
  add_attempt("a1", "c1", 1, "m1", "started");
  EXPECT_EQ(refusal(manage("c1", 3, "rename", "x")), "AI_CONVERSATION_STATE_CHANGED");
  for (const char* action : {"rename", "archive", "trash", "nonsense"}) {
    EXPECT_EQ(refusal(manage("c1", 0, action, "x")), "AI_CONVERSATION_BUSY_STOP_FIRST") << action;
  }
  exec("UPDATE ai_call_attempts SET status='failed',error_code='stopped',settled_at='t' WHERE id='a1'");
  // An unclaimed pending result does not make it busy; a claimed one does.
  add_message("m2", "c1", 2, "user");
  add_message("m3", "c1", 3, "assistant");
  add_attempt("a2", "c1", 2, "m2", "succeeded", "m3", {{"purpose", "parse_draft"}});
  {
    auto conn = db();
    test::ai::add_standard_result(conn, "s1", "c1", "a2", "b1", 1);
  }
  ASSERT_TRUE(manage("c1", 0, "rename", "Ready"));
  exec(
      "UPDATE ai_standard_results SET confirmation_started_at='t',authorization_id='auth-1',"
      "confirmed_payload_json='{}',confirmed_payload_fingerprint='f' WHERE id='s1'");
  EXPECT_EQ(refusal(manage("c1", 1, "archive")), "AI_CONVERSATION_BUSY_STOP_FIRST");
}

TEST_F(Lifecycle, TheLargestRevisionCannotGrow) {
  add_conversation("c1");
  insert("ai_conversation_management",
         {{"conversation_id", "c1"}, {"stable_key", "global-ai-chat/c1"}, {"revision", INT64_MAX}});
  EXPECT_EQ(refusal(manage("c1", INT64_MAX, "archive")), "AI_CONVERSATION_REVISION_EXHAUSTED");
  // A refusal of the action itself still comes first.
  EXPECT_EQ(refusal(manage("c1", INT64_MAX, "restore")), "AI_CONVERSATION_ACTION_NOT_ALLOWED");
}

TEST_F(Lifecycle, PermanentDeletionRemovesTheWholeConversationAndKeepsATombstone) {
  seed_reviewed_conversation();
  const std::string other_before = [&] {
    auto conn = db();
    return test::ai::dump(conn, "file_refs") + test::ai::dump(conn, "managed_root_settings");
  }();
  ASSERT_TRUE(manage("c1", 0, "rename", "Pilot"));
  ASSERT_TRUE(manage("c1", 1, "archive"));
  at(kStart + 5'000'000);
  ASSERT_TRUE(manage("c1", 2, "trash"));
  at(kStart + 9'000'000);
  // The reply keeps the title and times of before the purge.
  EXPECT_EQ(state_text(manage("c1", 3, "permanentDelete", std::nullopt, true)),
            R"({"title":"Pilot","archivedAt":"2025-01-02T03:04:05+00:00",)"
            R"("trashedAt":"2025-01-02T03:04:05.005+00:00","revision":4})");

  for (const char* sql : {
           "SELECT COUNT(*) FROM ai_conversations WHERE id='c1'",
           "SELECT COUNT(*) FROM ai_messages WHERE conversation_id='c1'",
           "SELECT COUNT(*) FROM ai_call_attempts WHERE conversation_id='c1'",
           "SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations WHERE call_attempt_id LIKE 'a%'",
           "SELECT COUNT(*) FROM ai_context_requests WHERE conversation_id='c1'",
           "SELECT COUNT(*) FROM ai_standard_results WHERE conversation_id='c1'",
       }) {
    EXPECT_EQ(count(sql), 0) << sql;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversation_management WHERE conversation_id='c1' AND title IS NULL AND "
                  "stable_key='global-ai-chat/c1' AND archived_at='2025-01-02T03:04:05+00:00' AND "
                  "trashed_at='2025-01-02T03:04:05.005+00:00' AND purged_at='2025-01-02T03:04:05.009+00:00' AND "
                  "revision=4"),
            1);
  // Nothing outside the conversation moved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE conversation_id='c2'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations WHERE call_attempt_id='c2-a1'"), 1);
  {
    auto conn = db();
    EXPECT_EQ(test::ai::dump(conn, "file_refs") + test::ai::dump(conn, "managed_root_settings"), other_before);
  }

  const ordered_json list = ok_ordered("db_list_ai_conversations", json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "c2");
  EXPECT_EQ(err("db_read_ai_conversation", {{"conversationId", "c1"}}),
            "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  EXPECT_EQ(refusal(manage("c1", 4, "restore")), "AI_CONVERSATION_NOT_FOUND");
  for (const auto& [id, key] : {std::pair{"c1", "new-key"}, std::pair{"new-id", "global-ai-chat/c1"}}) {
    EXPECT_EQ(err("db_create_ai_conversation", {{"input", {{"id", id}, {"stableKey", key}, {"createdAt", "t"}}}}),
              "code=AI_DURABLE_WRITE_FAILED message=AI_CONVERSATION_PERMANENTLY_DELETED");
  }
}

TEST_F(Lifecycle, AFailedPurgeStatementLeavesTheConversationWhole) {
  seed_reviewed_conversation();
  ASSERT_TRUE(manage("c1", 0, "trash"));
  const std::string before = ai_tables_dump();
  // The tombstone, then the five deletions: fail each write in turn.
  for (std::uint64_t nth = 1; nth <= 6; ++nth) {
    SCOPED_TRACE(nth);
    fault::arm(store::sqlite::kFaultWrite, fault::Action::Fail, nth, "disk gone");
    EXPECT_EQ(refusal(manage("c1", 1, "permanentDelete", std::nullopt, true)), "disk gone");
    fault::disarm_all();
    EXPECT_EQ(ai_tables_dump(), before);
  }
  fault::arm(store::sqlite::kFaultCommit, fault::Action::Fail, 1, "commit refused");
  EXPECT_EQ(refusal(manage("c1", 1, "permanentDelete", std::nullopt, true)), "commit refused");
  fault::disarm_all();
  EXPECT_EQ(ai_tables_dump(), before);
}

TEST_F(Lifecycle, ALockedDatabaseGivesTheDatabasesOwnText) {
  add_conversation("c1");
  auto holder = db();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  EXPECT_EQ(refusal(manage("c1", 0, "archive")), "database is locked");
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversation_management"), 0);
}

TEST_F(Lifecycle, TheCommandReadsItsInputStrictly) {
  add_conversation("c1");
  const std::string prefix = "invalid args `input` for command `db_manage_ai_conversation`: ";
  const struct {
    std::string name;
    json input;
    std::string error;
  } refused[] = {
      {"unlisted member",
       {{"conversationId", "c1"}, {"expectedRevision", 0}, {"action", "archive"}, {"note", 1}},
       "unknown field `note`, expected one of `conversationId`, `expectedRevision`, `action`, `title`, `confirmed`"},
      {"revision as text",
       {{"conversationId", "c1"}, {"expectedRevision", "0"}, {"action", "archive"}},
       "expectedRevision: invalid type: string \"0\", expected i64"},
      {"fraction revision",
       {{"conversationId", "c1"}, {"expectedRevision", 0.5}, {"action", "archive"}},
       "expectedRevision: invalid type: floating point `0.5`, expected i64"},
      {"missing action", {{"conversationId", "c1"}, {"expectedRevision", 0}}, "missing field `action`"},
      {"confirmed as text",
       {{"conversationId", "c1"}, {"expectedRevision", 0}, {"action", "trash"}, {"confirmed", "yes"}},
       "confirmed: invalid type: string \"yes\", expected a boolean"},
      {"positional form without its optional values", json::array({"c1", 0, "archive"}),
       "invalid length 3, expected struct ManageConversationInput with 5 elements"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("db_manage_ai_conversation", {{"input", c.input}}), prefix + c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_conversation_management"), 0);
  const json renamed =
      ok("db_manage_ai_conversation", {{"input", json::array({"c1", 0, "rename", " Notes ", nullptr})}});
  EXPECT_EQ(renamed["title"], "Notes");
  EXPECT_EQ(ok("db_manage_ai_conversation", {{"input",
                                              {{"conversationId", "c1"},
                                               {"expectedRevision", 1},
                                               {"action", "trash"},
                                               {"title", nullptr},
                                               {"confirmed", nullptr}}}})["revision"],
            2);
  auto twice = app_.invoke_text(shell::command_table(), "db_manage_ai_conversation",
                                R"({"input":{"conversationId":"c1","expectedRevision":2,"action":"restore",)"
                                R"("action":"permanentDelete","confirmed":true}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), prefix + "duplicate field `action`");
  EXPECT_EQ(count("SELECT revision FROM ai_conversation_management"), 2);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
