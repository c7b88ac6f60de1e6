// Version 61: the conversation lifecycle table, its triggers and the check that runs
// at every start.
#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "ai_operations/conversation_management_schema.hpp"
#include "ai_foundation/schema.hpp"
#include "ai_material/schema.hpp"
#include "ai_results/schema.hpp"

namespace tarvend::ai_operations {

using ai_foundation::schema_is_current;

namespace {

using test::schema::count;
using test::schema::exec;
using test::schema::exec_error;

store::sqlite::Connection open_v61() {
  auto db = test::ai::open_db(58);
  // The step runs directly on a database opened at 58, so whatever it alters must already exist at
  // that version.
  auto r = apply_conversation_lifecycle(db);
  // A function that returns a value cannot use ASSERT_TRUE. The streamed error text is read only
  // when the expectation fails.
  EXPECT_TRUE(r.has_value()) << r.error();
  return db;
}

// A conversation with a message, a settled parse draft, a context request and a
// standard result.
void add_conversation_with_rows(store::sqlite::Connection& db, const std::string& id) {
  // Prefixing the ids with the conversation id lets one database hold several such sets, for
  // example c1-a1 and c2-a1. The turn comes first because the request and the result refer to its
  // attempt.
  test::ai::add_answered_turn(db, id, id + "-m1", id + "-m2", id + "-a1", "parse_draft");
  test::ai::add_context_request(db, id + "-r1", id, id + "-m2", id + "-a1");
  test::ai::add_standard_result(db, id + "-s1", id, id + "-a1", id + "-b1", 1);
}

void set_lifecycle(store::sqlite::Connection& db, const std::string& id, const std::string& columns,
                   const std::string& values) {
  // The arguments are pasted into the SQL as they are, so text values must bring their own quotes,
  // as in "'Renamed'". The purge test later relies on the stable key built here.
  exec(db, "INSERT INTO ai_conversation_management(conversation_id,stable_key," + columns + ") VALUES ('" + id +
               "','global-ai-chat/" + id + "'," + values + ")");
}

TEST(ConversationLifecycleSchema, StepBuildsWhatTheCheckAccepts) {
  auto db = open_v61();
  auto valid = validate_conversation_lifecycle_schema(db);
  EXPECT_TRUE(valid.has_value()) << valid.error();
  // The replaced delete guards keep their names, so the earlier probes still pass.
  EXPECT_TRUE(test::ai::answer(ai_material::context_request_schema_is_current(db)));
  EXPECT_TRUE(test::ai::answer(ai_results::standard_result_schema_is_current(db)));
  EXPECT_TRUE(test::ai::answer(schema_is_current(db)));
  // The row and the trigger drops are plain: the statements cannot run twice.
  auto again = apply_conversation_lifecycle(db);
  // The second run stops at the table that already exists, so the step can be applied once per
  // database.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "table ai_conversation_management already exists");
}

TEST(ConversationLifecycleSchema, CheckRefusesOneChangedObject) {
  // The check gives this same text for a missing or renamed version row and for a missing trigger.
  // A missing column or table surfaces as SQLite's own message instead, so each entry carries the
  // error it expects.
  const std::string kInvalid = "Query is not read-only";
  const std::vector<std::tuple<std::string, std::string, std::string>> changes = {
      {"row 61 missing", "DELETE FROM schema_migrations WHERE version=61", kInvalid},
      {"row 61 renamed", "UPDATE schema_migrations SET name='lifecycle' WHERE version=61", kInvalid},
      {"tombstone trigger dropped", "DROP TRIGGER trg_ai_conversation_create_tombstone", kInvalid},
      {"attempt owner trigger dropped", "DROP TRIGGER trg_ai_attempt_active_owner", kInvalid},
      {"standard result owner trigger dropped", "DROP TRIGGER trg_ai_standard_result_active_owner", kInvalid},
      {"context request owner trigger dropped", "DROP TRIGGER trg_ai_context_request_active_owner", kInvalid},
      {"column renamed", "ALTER TABLE ai_conversation_management RENAME COLUMN purged_at TO removed_at",
       "no such column: purged_at"},
      {"table missing", "DROP TABLE ai_conversation_management", "no such table: ai_conversation_management"},
  };
  for (const auto& [name, sql, message] : changes) {
    SCOPED_TRACE(name);
    // Every change damages the schema, so each one starts from a fresh database.
    auto db = open_v61();
    exec(db, sql);
    auto valid = validate_conversation_lifecycle_schema(db);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error(), message);
  }
}

TEST(ConversationLifecycleSchema, ArchivedOrTrashedConversationTakesNoAiWork) {
  auto db = open_v61();
  add_conversation_with_rows(db, "c1");
  add_conversation_with_rows(db, "c2");
  // One conversation is archived and the other trashed, which shows that either time is enough to
  // block work.
  set_lifecycle(db, "c1", "archived_at", "'2024-02-01T00:00:00+00:00'");
  set_lifecycle(db, "c2", "trashed_at", "'2024-02-01T00:00:00+00:00'");
  for (std::string id : {"c1", "c2"}) {
    SCOPED_TRACE(id);
    // The new attempt takes the next sequence and names an existing trigger message, so the
    // conversation's lifecycle is what stands in its way.
    EXPECT_EQ(exec_error(db, "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,"
                             "trigger_message_id,provider,model,status,context_package_id,context_package_version,"
                             "context_source_refs_json,warnings_json,prompt_package_id,prompt_created_at,started_at) "
                             "VALUES ('x','x','" + id + "',2,'chat_response','" + id +
                             "-m1','p','m','started','c','v','[]','[]','p','t','t')"),
              "AI_CONVERSATION_NOT_ACTIVE");
    EXPECT_EQ(exec_error(db, "UPDATE ai_standard_results SET visible_payload_json='{\"a\":1}' WHERE id='" + id +
                             "-s1'"),
              "AI_CONVERSATION_NOT_ACTIVE");
    // Even closing a pending request as stale is refused. The decision has a type, a time and a
    // reason, as that state requires.
    EXPECT_EQ(exec_error(db, "UPDATE ai_context_requests SET state='STALE_OR_INVALID', decision_type='STALE', "
                             "decision_at='t', decision_reason='gone' WHERE id='" + id + "-r1'"),
              "AI_CONVERSATION_NOT_ACTIVE");
  }
  // An active conversation (no row, or a row without either time) still takes work.
  add_conversation_with_rows(db, "c3");
  set_lifecycle(db, "c3", "title", "'Renamed'");
  // The same update was refused for c1-s1 and c2-s1. It passes here because a row with just a
  // title leaves both times NULL.
  exec(db, "UPDATE ai_standard_results SET visible_payload_json='{\"a\":1}' WHERE id='c3-s1'");
}

TEST(ConversationLifecycleSchema, RowsGoOnlyWithThePurgeAndTheIdentityStaysTaken) {
  auto db = open_v61();
  add_conversation_with_rows(db, "c1");
  // There is no lifecycle row for c1 yet, and that counts as not purged.
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_context_requests WHERE conversation_id='c1'"),
            "AI_CONTEXT_REQUEST_DELETE_FORBIDDEN");
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_standard_results WHERE conversation_id='c1'"),
            "AI_STANDARD_RESULT_DELETE_FORBIDDEN");
  set_lifecycle(db, "c1", "trashed_at", "'2024-02-01T00:00:00+00:00'");
  // A trashed conversation is not yet purged.
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_context_requests WHERE conversation_id='c1'"),
            "AI_CONTEXT_REQUEST_DELETE_FORBIDDEN");

  // The purge, in the order of the permanent deletion.
  exec(db, "BEGIN IMMEDIATE;");
  // The purge mark has to come before the deletes, because the delete guards let rows go once it
  // is set. trashed_at stays filled, since the table's CHECK demands it beside purged_at.
  exec(db, "UPDATE ai_conversation_management SET purged_at='2024-02-02T00:00:00+00:00', title=NULL, "
           "revision=revision+1 WHERE conversation_id='c1'");
  // Foreign keys are now checked at COMMIT instead of after each statement, so the linked tables
  // can be emptied one by one. The setting ends with the transaction, so it must be made inside
  // it.
  exec(db, "PRAGMA defer_foreign_keys=ON;");
  // Results and requests refer to attempts, and attempts to their trigger message, so the
  // referring rows go first.
  for (std::string table : {"ai_standard_results", "ai_context_requests", "ai_call_attempts", "ai_messages"}) {
    exec(db, "DELETE FROM " + table + " WHERE conversation_id='c1'");
  }
  // The lifecycle row is left in place. It is what keeps the id and the stable key taken after the
  // conversation is gone.
  exec(db, "DELETE FROM ai_conversations WHERE id='c1'");
  exec(db, "COMMIT;");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // The key is new here but the id is not; the next insert reverses this with a new id and the old
  // key. Either match is enough to refuse the conversation.
  EXPECT_EQ(exec_error(db, "INSERT INTO ai_conversations(id,stable_key,created_at,updated_at) "
                           "VALUES ('c1','fresh-key','t','t')"),
            "AI_CONVERSATION_PERMANENTLY_DELETED");
  EXPECT_EQ(exec_error(db, "INSERT INTO ai_conversations(id,stable_key,created_at,updated_at) "
                           "VALUES ('c9','global-ai-chat/c1','t','t')"),
            "AI_CONVERSATION_PERMANENTLY_DELETED");
  // A purged conversation cannot be taken back out of the trash. The CHECK failing also shows that
  // the lifecycle row survived the purge.
  EXPECT_EQ(exec_error(db, "UPDATE ai_conversation_management SET trashed_at=NULL WHERE conversation_id='c1'"),
            "CHECK constraint failed: purged_at IS NULL OR trashed_at IS NOT NULL");
}

}  // namespace
}  // namespace tarvend::ai_operations
