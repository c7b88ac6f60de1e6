// Version 55: conversations, messages and call attempts, and the probe that start-up
// runs on them.
#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "ai_foundation/records.hpp"
#include "ai_foundation/schema.hpp"

namespace tarvend::ai_foundation {
namespace {

using test::schema::count;
using test::schema::exec;
using test::schema::exec_error;
using test::schema::replace_all;

// Replaces the empty call-attempt table by one created from `table_sql`, with the
// indexes and the trigger of version 55.
std::string recreate_call_attempts(const std::string& table_sql) {
  // SQLite drops a table's indexes and triggers along with the table, so both are created again
  // after it. Without them the probe would refuse the database for a missing index or trigger, and
  // a test of the table's own text would pass for the wrong reason. The separator after table_sql
  // is added here, so the argument must come without a trailing semicolon.
  return "DROP TABLE ai_call_attempts; " + table_sql + "; " + std::string(kCallAttemptIndexesSql) + " " +
         std::string(kCallAttemptTerminalTriggerSql);
}

TEST(AiLedgerSchema, StepBuildsWhatTheProbeAccepts) {
  // Opening at 55 has already run the step once, so the explicit apply_v55 below is a second run
  // on a finished database. It must succeed and leave a single marker row.
  auto db = test::ai::open_db(55);
  EXPECT_TRUE(test::ai::answer(schema_is_current(db)));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=55 AND "
                      "name='canonical_conversation_message_call_attempt_foundation'"),
            1);
  // The objects are created IF NOT EXISTS and the row INSERT OR IGNORE.
  ASSERT_TRUE(apply_v55(db).has_value());
  EXPECT_TRUE(test::ai::answer(schema_is_current(db)));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=55"), 1);
}

TEST(AiLedgerSchema, ProbeRefusesOneChangedObject) {
  // The changed tables are made from the real SQL by replacing text, so each searched piece must
  // match the constant's wording exactly. If that wording changes, the pieces here have to change
  // with it, or a case no longer carries its change.
  const std::string table(kCallAttemptsTableSql);
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"message index dropped", "DROP INDEX idx_ai_messages_conversation_order;"},
      {"attempt index dropped", "DROP INDEX idx_ai_call_attempts_trigger_attempt;"},
      {"terminal trigger dropped", "DROP TRIGGER trg_ai_call_attempt_terminal_immutable;"},
      {"29th attempt column", "ALTER TABLE ai_call_attempts ADD COLUMN extra TEXT;"},
      {"conversation column renamed", "ALTER TABLE ai_conversations RENAME COLUMN stable_key TO key;"},
      {"message column renamed", "ALTER TABLE ai_messages RENAME COLUMN role TO author;"},
      {"marker row missing", "DELETE FROM schema_migrations WHERE version=55;"},
      {"marker row renamed", "UPDATE schema_migrations SET name='other' WHERE version=55;"},
      {"status vocabulary", recreate_call_attempts(replace_all(table, "('started','succeeded','failed')",
                                                               "('started','succeeded','failed','cancelled')"))},
      {"purpose vocabulary",
       recreate_call_attempts(replace_all(table, "('chat_response','action_draft_generation','parse_draft')",
                                          "('chat_response','parse_draft')"))},
      {"sequence key", recreate_call_attempts(replace_all(table, "UNIQUE (conversation_id, sequence)",
                                                          "UNIQUE (sequence, conversation_id)"))},
  };
  // The vocabulary cases keep all column names, so the probe must look at the constraints as well.
  // The key case admits the very same rows as the real table, yet is refused for its column order
  // alone.
  test::ai::expect_each_change_refused(55, changes, schema_is_current);
}

// The probe knows two forms of this table, the current one and the one before parse drafts. A
// database that still holds the older form must pass, so a stricter probe has to keep both.
TEST(AiLedgerSchema, ProbeAcceptsTheCallAttemptTableBeforeParseDrafts) {
  auto db = test::ai::open_db(55);
  exec(db, recreate_call_attempts(test::ai::call_attempts_before_parse_drafts()));
  EXPECT_TRUE(test::ai::answer(schema_is_current(db)));
}

// A probe that cannot run its query gives an error, not false, so callers can tell a wrong schema
// from a failed read. The text is SQLite's own, without the code= prefix that the AI commands put
// before theirs.
TEST(AiLedgerSchema, ProbeReportsAQueryError) {
  auto db = test::ai::open_db(55);
  exec(db, "DROP TABLE schema_migrations;");
  auto r = schema_is_current(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no such table: schema_migrations");
}

TEST(AiLedgerSchema, TablesAdmitExactlyTheVocabularies) {
  auto db = test::ai::open_db(55);
  test::ai::add_conversation(db, "c1");
  // Message ids and sequences run together from 1: the first role makes m1 at sequence 1, the
  // second m2 at 2. Both are needed later, m1 as the trigger of each attempt and m2 as the result
  // of the succeeded one.
  int sequence = 0;
  for (auto role : store::EnumTexts<MessageRole>::texts) {
    ++sequence;
    test::ai::add_message(db, "m" + std::to_string(sequence), "c1", sequence, role);
  }
  EXPECT_NE(exec_error(db, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) "
                           "VALUES ('mx','c1',9,'system','x','t')"),
            "");
  // Every purpose, each with the triggers its CHECK asks for.
  int attempt = 0;
  for (auto purpose : store::EnumTexts<CallAttemptPurpose>::texts) {
    ++attempt;
    test::ai::Attempt row("a" + std::to_string(attempt), "c1", attempt, "m1");
    row.with_purpose(std::string(purpose));
    // The first attempt has no earlier one to name, so the first purpose in the list must be one
    // that can do without a trigger attempt, as chat_response can. An action draft would be
    // refused there.
    if (attempt > 1) row.after("a1");
    test::ai::add_attempt(db, row);
  }
  for (auto status : store::EnumTexts<CallAttemptStatus>::texts) {
    // The counter goes on from the loop above, because sequences are unique within a conversation:
    // after three purposes, the statuses take 4 to 6. Starting again at 1 would clash with a1.
    ++attempt;
    test::ai::Attempt row("a" + std::to_string(attempt), "c1", attempt, "m1");
    row.status = std::string(status);
    // The table refuses a succeeded chat response that has no result message; the other statuses
    // go in without one.
    if (status == "succeeded") row.result_message = "m2";
    test::ai::add_attempt(db, row);
  }
  // Attempt a1 is still started, so the trigger that guards settled rows does not stand in the way
  // and the purpose's CHECK is what refuses the change.
  EXPECT_NE(exec_error(db, "UPDATE ai_call_attempts SET purpose='summary' WHERE id='a1'"), "");
}

TEST(AiLedgerSchema, CallAttemptChecksBindEveryWriter) {
  auto db = test::ai::open_db(55);
  test::ai::add_conversation(db, "c1");
  test::ai::add_message(db, "m1", "c1", 1);
  test::ai::add_attempt(db, test::ai::Attempt("a1", "c1", 1, "m1"));
  // Each statement breaks one rule and meets the others. The case of status 99, for example, also
  // sets settled_at and error_code, which a failed attempt needs. The copied row takes a new id
  // and request id, so only its conversation and sequence clash. Updates without WHERE touch a1
  // alone, the only row.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"chat response without trigger message",
       "UPDATE ai_call_attempts SET trigger_message_id=NULL, trigger_call_attempt_id='a1' WHERE id='a1'"},
      {"action draft without trigger attempt", "UPDATE ai_call_attempts SET purpose='action_draft_generation'"},
      {"started with an error", "UPDATE ai_call_attempts SET error_code='x'"},
      {"succeeded chat response without result", "UPDATE ai_call_attempts SET status='succeeded', settled_at='t'"},
      {"failed without error code", "UPDATE ai_call_attempts SET status='failed', settled_at='t'"},
      {"provider status below 100",
       "UPDATE ai_call_attempts SET status='failed', settled_at='t', error_code='e', provider_status=99"},
      {"second attempt at the same sequence",
       "INSERT INTO ai_call_attempts SELECT 'a2','r2',conversation_id,sequence,purpose,trigger_message_id,"
       "trigger_call_attempt_id,result_message_id,provider,model,status,context_package_id,context_package_version,"
       "context_source_refs_json,warnings_json,budget_summary_json,prompt_package_id,prompt_created_at,"
       "response_truncated,usage_input_tokens,usage_output_tokens,usage_total_tokens,error_code,error_message,"
       "error_retryable,provider_status,started_at,settled_at FROM ai_call_attempts WHERE id='a1'"},
  };
  // A refused statement changes nothing in SQLite, so a1 is still a plain started attempt when the
  // next case runs and the cases do not depend on their order.
  for (const auto& [name, sql] : refused) {
    SCOPED_TRACE(name);
    EXPECT_NE(exec_error(db, sql), "");
  }
}

TEST(AiLedgerSchema, SettledAttemptNeverChanges) {
  auto db = test::ai::open_db(55);
  test::ai::add_conversation(db, "c1");
  test::ai::add_message(db, "m1", "c1", 1);
  test::ai::add_message(db, "m2", "c1", 2, "assistant");
  test::ai::add_attempt(db, test::ai::Attempt("a1", "c1", 1, "m1"));
  test::ai::add_attempt(db, test::ai::Attempt("a2", "c1", 2, "m1").succeeded("m2"));
  test::ai::add_attempt(db, test::ai::Attempt("a3", "c1", 3, "m1").failed());

  // Naming std::string here turns the literals into strings, which the concatenations below need.
  // Both kinds of settled attempt are tried. Setting the budget to NULL is a case of its own,
  // since in SQL an ordinary <> comparison with NULL is not true and would miss the change.
  for (std::string id : {"a2", "a3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(exec_error(db, "UPDATE ai_call_attempts SET model='other' WHERE id='" + id + "'"),
              "AI_DURABLE_TERMINAL_IMMUTABLE");
    EXPECT_EQ(exec_error(db, "UPDATE ai_call_attempts SET budget_summary_json=NULL WHERE id='" + id + "'"),
              "AI_DURABLE_TERMINAL_IMMUTABLE");
    // Rewriting every column with its own value passes.
    exec(db, "UPDATE ai_call_attempts SET model=model, settled_at=settled_at, budget_summary_json=budget_summary_json "
             "WHERE id='" + id + "'");
  }
  // A started attempt settles once.
  exec(db, "UPDATE ai_call_attempts SET status='failed', settled_at='t', error_code='e' WHERE id='a1'");
}

}  // namespace
}  // namespace tarvend::ai_foundation
