// Version 58: the standard results table and its guards, and the probe that start-up
// runs on it.
#include <map>

#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "ai_foundation/schema.hpp"
#include "ai_results/records.hpp"
#include "ai_results/schema.hpp"

namespace tarvend::ai_results {
namespace {

using test::schema::count;
using test::schema::exec;
using test::schema::exec_error;
using test::schema::stored_sql;

// A conversation with a settled parse draft and one pending result `s1`.
store::sqlite::Connection open_with_result() {
  // The turn is added before the result because the result names conversation c1 and its attempt
  // a1; b1 and 1 are its batch and its place in it.
  auto db = test::ai::open_db(58);
  test::ai::add_answered_turn(db, "c1", "m1", "m2", "a1", "parse_draft");
  test::ai::add_standard_result(db, "s1", "c1", "a1", "b1", 1);
  return db;
}

TEST(AiResultsSchema, StepOnCurrentCallAttemptsOnlyAddsResults) {
  auto db = test::ai::open_db(57);
  // The stored SQL of the call attempts table is taken before the step and compared afterwards, so
  // a rebuild that altered its definition would show.
  const auto attempts_before = stored_sql(db, "ai_call_attempts");
  ASSERT_TRUE(apply_standard_result_schema_migration(db).has_value());
  EXPECT_EQ(stored_sql(db, "ai_call_attempts"), attempts_before);
  EXPECT_TRUE(test::ai::answer(standard_result_schema_is_current(db)));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=58 AND "
                      "name='parse_draft_minimal_standard_result_task_action_closure'"),
            1);
  // The table is created plainly: the step does not run twice.
  auto again = apply_standard_result_schema_migration(db);
  ASSERT_FALSE(again.has_value());
  // SQLite's own text comes back as the error. The failure tells a caller that the step needs a
  // database without the results table, so it must not be used as a repair.
  EXPECT_EQ(again.error(), "table ai_standard_results already exists");
}

TEST(AiResultsSchema, StepNeedsTheCallAttemptTable) {
  auto db = test::schema::open_ledger_db();
  auto r = apply_standard_result_schema_migration(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Query returned no rows");
}

TEST(AiResultsSchema, ProbeRefusesOneChangedObject) {
  // Each entry breaks one thing the probe looks at: a table, a column, an index, a guard or the
  // version marker. The extra column is nullable and would disturb no named insert, yet it is
  // refused, which holds the table at exactly 25 columns. The last entry turns foreign keys off
  // first, since SQLite deletes a table's rows before dropping it while they are on, and rows that
  // refer to them could stop it.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"table missing", "DROP TABLE ai_standard_results"},
      {"26th column", "ALTER TABLE ai_standard_results ADD COLUMN note TEXT"},
      {"conversation index missing", "DROP INDEX idx_ai_standard_results_conversation"},
      {"parse attempt index missing", "DROP INDEX idx_ai_standard_results_parse_attempt"},
      {"origin guard missing", "DROP TRIGGER trg_ai_standard_result_origin_immutable"},
      {"terminal guard missing", "DROP TRIGGER trg_ai_standard_result_terminal_immutable"},
      {"delete guard missing", "DROP TRIGGER trg_ai_standard_result_delete_forbidden"},
      {"marker missing", "DELETE FROM schema_migrations WHERE version=58"},
      {"marker renamed", "UPDATE schema_migrations SET name='standard_results' WHERE version=58"},
      {"call attempts that cannot hold a parse draft",
       "PRAGMA foreign_keys=OFF; DROP TABLE ai_call_attempts; " + test::ai::call_attempts_before_parse_drafts()},
  };
  test::ai::expect_each_change_refused(58, changes, standard_result_schema_is_current);
}

TEST(AiResultsSchema, EveryDispositionHasItsShape) {
  auto db = open_with_result();
  // The four claim columns are set as one group. The partial claim case below sets one of them
  // alone and must fail.
  const std::string claim = "confirmation_started_at='t', authorization_id='auth', confirmed_payload_json='{}', "
                            "confirmed_payload_fingerprint='f'";
  // A decided row has a decided_at, and its other columns depend on the outcome: a receipt for
  // CONFIRMED, a code and message for STALE and FAILED. The lookup uses at, so a disposition added
  // to the enumeration without an entry here throws instead of being passed over.
  const std::map<std::string_view, std::string> valid = {
      {"PENDING", claim},
      {"CONFIRMED", claim + ", decided_at='t', effect_receipt_json='{}'"},
      {"DISMISSED", "decided_at='t'"},
      {"STALE", "decided_at='t', failure_code='TARGET_GONE', failure_message='gone'"},
      {"FAILED", claim + ", decided_at='t', failure_code='APPLY_FAILED', failure_message='failed'"},
  };
  for (auto disposition : store::EnumTexts<StandardResultDisposition>::texts) {
    SCOPED_TRACE(disposition);
    // Four of the five outcomes are terminal, and the guard refuses a further update of such a
    // row. Rolling back returns s1 to its pending state for the next round.
    exec(db, "BEGIN;");
    exec(db, "UPDATE ai_standard_results SET disposition='" + std::string(disposition) + "', " +
                 valid.at(disposition) + " WHERE id='s1'");
    exec(db, "ROLLBACK;");
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"partial claim", "confirmation_started_at='t'"},
      {"dismissed with a failure", "disposition='DISMISSED', decided_at='t', failure_code='x', failure_message='y'"},
      {"confirmed without receipt", "disposition='CONFIRMED', decided_at='t', " + claim},
      {"stale without message", "disposition='STALE', decided_at='t', failure_code='x'"},
      {"unknown disposition", "disposition='ARCHIVED'"},
      {"manuscript category with a data action", "category='MANUSCRIPT_RESULT'"},
  };
  // No transaction is needed here: a refused UPDATE leaves s1 as it was, so each case starts from
  // the same pending row.
  for (const auto& [name, set] : refused) {
    SCOPED_TRACE(name);
    EXPECT_NE(exec_error(db, "UPDATE ai_standard_results SET " + set + " WHERE id='s1'"), "");
  }
  // The pairs are tried in full, so the table's rule and action_allowed must agree both ways: a
  // pair that one takes and the other refuses fails the test.
  for (auto category : store::EnumTexts<StandardResultCategory>::texts) {
    for (auto action : store::EnumTexts<StandardResultAction>::texts) {
      SCOPED_TRACE(std::string(category) + " " + std::string(action));
      // The copy takes its values by position, 25 in all. It gets its own id and batch so that it
      // cannot collide with s1, and it is pending with claim, decision and failure all NULL, which
      // leaves the category and action as the one thing that can be refused.
      const auto sql = "INSERT INTO ai_standard_results SELECT 'x','b2',1,conversation_id,parse_call_attempt_id,'" +
                       std::string(category) + "','" + std::string(action) +
                       "',target_json,source_json,original_payload_json,visible_payload_json,"
                       "visible_payload_fingerprint,NULL,validation_issues_json,'PENDING',NULL,NULL,NULL,NULL,NULL,"
                       "NULL,NULL,NULL,created_at,updated_at FROM ai_standard_results WHERE id='s1'";
      const bool allowed = action_allowed(*store::enum_from_text<StandardResultCategory>(category),
                                          *store::enum_from_text<StandardResultAction>(action));
      exec(db, "BEGIN;");
      EXPECT_EQ(db.exec(sql).has_value(), allowed);
      // An accepted row is removed again, so the next pair can use the id x.
      exec(db, "ROLLBACK;");
    }
  }
}

TEST(AiResultsSchema, OriginNeverChangesAndTerminalRowsNeverChange) {
  auto db = open_with_result();
  EXPECT_EQ(exec_error(db, "UPDATE ai_standard_results SET target_json='{\"id\":2}'"),
            "AI_STANDARD_RESULT_ORIGIN_IMMUTABLE");
  EXPECT_EQ(exec_error(db, "UPDATE ai_standard_results SET target_snapshot_fingerprint='f'"),
            "AI_STANDARD_RESULT_ORIGIN_IMMUTABLE");
  // A pending result's visible payload may be edited.
  exec(db, "UPDATE ai_standard_results SET visible_payload_json='{\"title\":\"t\"}', "
           "visible_payload_fingerprint='mv13-a6-y', updated_at='u'");
  exec(db, "UPDATE ai_standard_results SET disposition='DISMISSED', decided_at='t'");
  // Assigning a column to itself changes no value and is still refused, so even a harmless touch
  // of a decided row fails.
  EXPECT_EQ(exec_error(db, "UPDATE ai_standard_results SET updated_at=updated_at"),
            "AI_STANDARD_RESULT_TERMINAL_IMMUTABLE");
  // SQLite triggers run once per row, so this check depends on s1 being there: on an empty table
  // the same DELETE would succeed.
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_standard_results"), "AI_STANDARD_RESULT_DELETE_FORBIDDEN");
}

}  // namespace
}  // namespace tarvend::ai_results
