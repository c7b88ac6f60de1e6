// Versions 56 and 57: file authorisations of call attempts, context requests and the
// action messages, with the probes that start-up runs on them.
#include <map>

#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "ai_material/records.hpp"
#include "ai_material/schema.hpp"

namespace tarvend::ai_material {
namespace {

using test::schema::count;
using test::schema::exec;
using test::schema::exec_error;

// A conversation with a user message, an assistant answer and the settled attempt.
store::sqlite::Connection open_with_answer() {
  auto db = test::ai::open_db(57);
  // The tests rely on these ids: c1 is the conversation, m1 and m2 its messages, a1 the attempt.
  // The messages take sequences 1 and 2, so tests that add more continue at 3 or use the free
  // number 9.
  test::ai::add_answered_turn(db, "c1", "m1", "m2", "a1");
  return db;
}

TEST(AiMaterialSchema, StepsBuildWhatTheProbesAccept) {
  auto db = test::ai::open_db(57);
  EXPECT_TRUE(test::ai::answer(attachment_authorization_schema_is_current(db)));
  EXPECT_TRUE(test::ai::answer(context_request_schema_is_current(db)));
  // Version 56 is written IF NOT EXISTS; version 57 adds columns with plain ALTER TABLE.
  ASSERT_TRUE(apply_file_ref_authorization(db).has_value());
  // The repeated step must not leave a second marker row for its version.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=56"), 1);
  // The second run stops at the ALTER TABLE that adds message_kind, so the expected text depends
  // on that column being the first one repeated.
  auto again = apply_context_requests(db);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "duplicate column name: message_kind");
}

TEST(AiMaterialSchema, AuthorizationProbeRefusesOneChangedObject) {
  // Each pair is a label and one statement. An extra column counts as a change just as a missing
  // object does, and the renamed marker keeps its version number, so the probe has to compare the
  // name too.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"table missing", "DROP TABLE ai_call_attempt_file_ref_authorizations"},
      {"seventh column", "ALTER TABLE ai_call_attempt_file_ref_authorizations ADD COLUMN note TEXT"},
      {"marker missing", "DELETE FROM schema_migrations WHERE version=56"},
      {"marker renamed", "UPDATE schema_migrations SET name='x' WHERE version=56"},
      {"index missing", "DROP INDEX idx_ai_call_attempt_file_ref_authorizations_file_ref"},
      {"update guard missing", "DROP TRIGGER trg_ai_call_attempt_file_ref_authorization_immutable_update"},
      {"delete guard missing", "DROP TRIGGER trg_ai_call_attempt_file_ref_authorization_immutable_delete"},
  };
  test::ai::expect_each_change_refused(57, changes, attachment_authorization_schema_is_current);
}

TEST(AiMaterialSchema, ContextRequestProbeRefusesOneChangedObject) {
  // The step touches two tables, so the list alters ai_messages as well as ai_context_requests.
  // SQLite carries a renamed column into the indexes and triggers that use it, so after that
  // change they all still exist and the column name itself must give it away.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"table missing", "DROP TABLE ai_context_requests"},
      {"seventeenth column", "ALTER TABLE ai_context_requests ADD COLUMN note TEXT"},
      {"action column renamed", "ALTER TABLE ai_messages RENAME COLUMN action_ref_id TO action_ref"},
      {"marker missing", "DELETE FROM schema_migrations WHERE version=57"},
      {"marker renamed", "UPDATE schema_migrations SET name='x' WHERE version=57"},
      {"action identity index missing", "DROP INDEX idx_ai_messages_context_request_action_identity"},
      {"conversation index missing", "DROP INDEX idx_ai_context_requests_conversation"},
      {"insert guard missing", "DROP TRIGGER trg_ai_message_kind_insert_guard"},
      {"update guard missing", "DROP TRIGGER trg_ai_message_kind_update_guard"},
      {"terminal guard missing", "DROP TRIGGER trg_ai_context_request_terminal_immutable"},
      {"delete guard missing", "DROP TRIGGER trg_ai_context_request_delete_guard"},
  };
  test::ai::expect_each_change_refused(57, changes, context_request_schema_is_current);
}

TEST(AiMaterialSchema, ProbesReportAQueryError) {
  auto db = test::ai::open_db(57);
  // Without the table the marker query itself fails. That must come back as an error, distinct
  // from the answer that the schema is not current.
  exec(db, "DROP TABLE schema_migrations");
  // Both probes run before the first pass of the loop, and the braced list needs them to return
  // the same type.
  for (const auto& result : {attachment_authorization_schema_is_current(db), context_request_schema_is_current(db)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no such table: schema_migrations");
  }
}

TEST(AiMaterialSchema, AuthorizationLeavesOnlyWithItsAttempt) {
  auto db = open_with_answer();
  test::ai::add_attempt(db, test::ai::Attempt("a2", "c1", 2, "m1"));
  test::ai::add_authorization(db, "a1", "f1");
  test::ai::add_authorization(db, "a2", "f1");
  // File f1 is now held by both attempts, so a file may repeat across attempts but not within one.
  test::ai::add_authorization(db, "a2", "f2");
  EXPECT_EQ(exec_error(db, "UPDATE ai_call_attempt_file_ref_authorizations SET display_name='other'"),
            "AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE");
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_call_attempt_file_ref_authorizations WHERE call_attempt_id='a2'"),
            "AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE");
  // There is no column list, so the six values follow the table's column order. The fourth is
  // resource_kind, and 'folder' breaks its CHECK.
  EXPECT_EQ(exec_error(db, "INSERT INTO ai_call_attempt_file_ref_authorizations VALUES ('a1','dir','D','folder','-','t')"),
            "CHECK constraint failed: resource_kind = 'file'");
  // Attempt a1 already holds f1, so the repeated pair is refused. The test asks for some error,
  // not for its wording.
  EXPECT_NE(exec_error(db, "INSERT INTO ai_call_attempt_file_ref_authorizations VALUES ('a1','f1','N','file','md','t')"),
            "");
  // Deleting the attempt takes its authorisations along, although the delete guard refused to
  // remove them directly. Of three rows the two of a2 go and the one of a1 stays.
  exec(db, "DELETE FROM ai_call_attempts WHERE id='a2'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations WHERE call_attempt_id='a2'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations"), 1);
}

TEST(AiMaterialSchema, MessageKindGuardsAdmitTextAndOneActionPerRequest) {
  auto db = open_with_answer();
  const std::string insert = "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at,message_kind,"
                             "action_type,action_ref_id) VALUES ";
  // All rows can share the id x and sequence 9 because none is stored. An action must come from
  // the user, repeat its action type as content and name a request; two blanks do not count as a
  // name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"text with an action", "('x','c1',9,'user','hi','t','text','APPROVE_CONTEXT_REQUEST',NULL)"},
      {"action whose content differs", "('x','c1',9,'user','yes','t','context_request_action',"
                                       "'APPROVE_CONTEXT_REQUEST','r1')"},
      {"action by the assistant", "('x','c1',9,'assistant','APPROVE_CONTEXT_REQUEST','t','context_request_action',"
                                  "'APPROVE_CONTEXT_REQUEST','r1')"},
      {"action without a request", "('x','c1',9,'user','REJECT_CONTEXT_REQUEST','t','context_request_action',"
                                   "'REJECT_CONTEXT_REQUEST','  ')"},
  };
  for (const auto& [name, values] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exec_error(db, insert + values), "AI_MESSAGE_KIND_INVALID");
  }
  int sequence = 2;
  // Walking the enum texts ties the C++ enum to the SQL guard: an action type added to the enum
  // but not to the trigger fails here. The counter rises first, so the first row is act3 for r3 on
  // sequence 3. No request r3 is created, so the message row does not need one to exist.
  for (auto action : store::EnumTexts<MessageActionType>::texts) {
    ++sequence;
    const std::string a(action);
    exec(db, insert + "('act" + std::to_string(sequence) + "','c1'," + std::to_string(sequence) + ",'user','" + a +
                 "','t','context_request_action','" + a + "','r" + std::to_string(sequence) + "')");
  }
  // This row satisfies the message guard, so the unique index is what refuses it. The index covers
  // the request reference alone, which means a request gets one action of whichever type.
  EXPECT_EQ(exec_error(db, insert + "('dup','c1',9,'user','REJECT_CONTEXT_REQUEST','t','context_request_action',"
                                    "'REJECT_CONTEXT_REQUEST','r3')"),
            "UNIQUE constraint failed: ai_messages.action_ref_id");
  // The guard judges the row as it would be after the update: the new content no longer equals the
  // action type.
  EXPECT_EQ(exec_error(db, "UPDATE ai_messages SET content='changed' WHERE id='act3'"), "AI_MESSAGE_KIND_INVALID");
}

TEST(AiMaterialSchema, ContextRequestMovesOnceAndIsNeverDeleted) {
  auto db = open_with_answer();
  test::ai::add_context_request(db, "r1", "c1", "m2", "a1");
  // The state stays PENDING here, and a pending request may not carry a decision.
  EXPECT_NE(exec_error(db, "UPDATE ai_context_requests SET decision_type='REJECT'"), "");
  // This approval names neither an action message nor a follow-up attempt, both of which an
  // APPROVED row carries in the state test below.
  EXPECT_NE(exec_error(db, "UPDATE ai_context_requests SET state='APPROVED', decision_type='APPROVE', "
                           "decision_at='t', approved_refs_json='[]'"),
            "");
  // The action message goes in first because the decision below points to it by id.
  exec(db, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at,message_kind,action_type,"
           "action_ref_id) VALUES ('m3','c1',3,'user','REJECT_CONTEXT_REQUEST','t','context_request_action',"
           "'REJECT_CONTEXT_REQUEST','r1')");
  exec(db, "UPDATE ai_context_requests SET state='REJECTED', decision_action_message_id='m3', decision_type='REJECT', "
           "decision_at='t' WHERE id='r1'");
  EXPECT_EQ(exec_error(db, "UPDATE ai_context_requests SET decision_reason='late'"),
            "AI_CONTEXT_REQUEST_TERMINAL_IMMUTABLE");
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_context_requests"), "AI_CONTEXT_REQUEST_DELETE_FORBIDDEN");
  // Changing the state alone would also leave decision columns on a pending row, but the terminal
  // guard is what reports the error.
  EXPECT_EQ(exec_error(db, "UPDATE ai_context_requests SET state='PENDING' WHERE id='r1'"),
            "AI_CONTEXT_REQUEST_TERMINAL_IMMUTABLE");
}

TEST(AiMaterialSchema, EveryRequestStateHasItsShape) {
  auto db = open_with_answer();
  test::ai::add_attempt(db, test::ai::Attempt("a2", "c1", 2, "m1"));
  // The REJECTED row below points to this approval message too, so the inserts check which columns
  // are filled, not whether message and decision agree.
  exec(db, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at,message_kind,action_type,"
           "action_ref_id) VALUES ('m3','c1',3,'user','APPROVE_CONTEXT_REQUEST','t','context_request_action',"
           "'APPROVE_CONTEXT_REQUEST','r-approved')");
  const std::string columns = "INSERT INTO ai_context_requests(id,conversation_id,source_message_id,"
                              "source_call_attempt_id,source_snapshot_json,reason,requested_refs_json,"
                              "reviewed_candidates_json,state,decision_action_message_id,decision_type,decision_at,"
                              "decision_reason,approved_refs_json,followup_call_attempt_id,created_at) VALUES ";
  // One row per state, each on its own source so the UNIQUE columns allow all of them.
  std::map<std::string_view, std::string> rows = {
      {"PENDING", "NULL,NULL,NULL,NULL,NULL,NULL"},
      {"APPROVED", "'m3','APPROVE','t',NULL,'[]','a2'"},
      {"REJECTED", "'m3','REJECT','t',NULL,NULL,NULL"},
      {"STALE_OR_INVALID", "NULL,'STALE','t','unavailable',NULL,NULL"},
  };
  // rows.at throws for a state text without an entry, so a state added to the enum cannot go
  // untested.
  for (auto state : store::EnumTexts<ContextRequestState>::texts) {
    SCOPED_TRACE(state);
    const std::string s(state);
    // All the rows use message m2 and attempt a1, so each is rolled back before the next one is
    // inserted.
    exec(db, "BEGIN;");
    // The entry fills the action message, decision type, time, reason, approved refs and follow-up
    // attempt, in that order. REJECTED thus becomes row r-REJECTED with m3, REJECT, t and three
    // NULLs.
    exec(db, columns + "('r-" + s + "','c1','m2','a1','{}','why','[]','[]','" + s + "'," + rows.at(state) + ",'t')");
    exec(db, "ROLLBACK;");
  }
  // Apart from the id, this is the accepted STALE_OR_INVALID row with a blank reason instead of
  // 'unavailable'. The rollbacks freed m2 and a1, so the reason is what is refused.
  EXPECT_NE(exec_error(db, columns + "('bad','c1','m2','a1','{}','why','[]','[]','STALE_OR_INVALID',NULL,'STALE',"
                                     "'t',' ',NULL,NULL,'t')"),
            "");
  // The decision columns are those of a valid PENDING row, which leaves the unknown state as the
  // cause.
  EXPECT_NE(exec_error(db, columns + "('bad','c1','m2','a1','{}','why','[]','[]','ANSWERED',NULL,NULL,NULL,NULL,"
                                     "NULL,NULL,'t')"),
            "");
}

}  // namespace
}  // namespace tarvend::ai_material
