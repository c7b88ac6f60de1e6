// Version 58 on a file whose call-attempt table predates parse drafts: the table is
// rebuilt with foreign keys on while other tables hold rows that reference it.
#include <map>

#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "ai_foundation/schema.hpp"
#include "ai_material/schema.hpp"
#include "ai_results/schema.hpp"

namespace tarvend::ai_results {
namespace {

using test::schema::count;
using test::schema::exec;
using test::schema::exec_error;
using test::schema::stored_sql;

constexpr std::string_view kPurposesWithParseDraft = "('chat_response','action_draft_generation','parse_draft')";

// A version-57 file whose call-attempt table still has the earlier purpose list,
// with conversations, messages, attempts that point at each other, file
// authorisations (deleted with their attempt) and context requests (which keep
// their attempts alive).
store::sqlite::Connection open_populated_v57() {
  auto db = test::schema::open_ledger_db();
  exec(db, test::ai::call_attempts_before_parse_drafts());
  test::ai::apply_steps(db, 55);
  EXPECT_TRUE(ai_material::apply_file_ref_authorization(db).has_value());
  EXPECT_TRUE(ai_material::apply_context_requests(db).has_value());

  exec(db, "BEGIN; PRAGMA defer_foreign_keys=ON;");
  for (std::string c : {"c1", "c2"}) {
    test::ai::add_conversation(db, c);
    test::ai::add_message(db, c + "-m1", c, 1);
    test::ai::add_message(db, c + "-m2", c, 2, "assistant");
    test::ai::add_message(db, c + "-m3", c, 3, "assistant");
    // The regenerated answer is inserted before the attempt it follows.
    test::ai::add_attempt(db, test::ai::Attempt(c + "-a2", c, 2, c + "-m1").after(c + "-a1").succeeded(c + "-m3"));
    test::ai::add_attempt(db, test::ai::Attempt(c + "-a1", c, 1, c + "-m1").succeeded(c + "-m2"));
    test::ai::add_attempt(db, test::ai::Attempt(c + "-a3", c, 3, c + "-m1").failed());
    test::ai::add_attempt(db, test::ai::Attempt(c + "-a4", c, 4, c + "-m1"));
    test::ai::add_authorization(db, c + "-a1", "f1");
    test::ai::add_authorization(db, c + "-a1", "f2");
    test::ai::add_authorization(db, c + "-a4", "f1");
    test::ai::add_context_request(db, c + "-r1", c, c + "-m2", c + "-a1");
  }
  exec(db, "COMMIT;");
  return db;
}

const std::vector<std::string> kTables = {"ai_conversations", "ai_messages", "ai_call_attempts",
                                          "ai_call_attempt_file_ref_authorizations", "ai_context_requests"};

std::map<std::string, std::string> snapshot_rows(store::sqlite::Connection& db) {
  std::map<std::string, std::string> rows;
  for (const auto& table : kTables) rows[table] = test::ai::dump(db, table);
  return rows;
}

// Every stored statement but the call-attempt table's own, by name.
std::map<std::string, std::string> snapshot_schema(store::sqlite::Connection& db) {
  std::map<std::string, std::string> out;
  auto stmt = db.prepare("SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name<>'ai_call_attempts'");
  EXPECT_TRUE(stmt.has_value());
  while (stmt && *stmt->step()) out[stmt->column_text(0)] = stmt->column_text(1);
  return out;
}

Result<void> run_in_transaction(store::sqlite::Connection& db) {
  exec(db, "BEGIN IMMEDIATE;");
  auto r = apply_standard_result_schema_migration(db);
  exec(db, r ? "COMMIT;" : "ROLLBACK;");
  return r;
}

TEST(CallAttemptRebuild, KeepsEveryRowAndEveryReference) {
  auto db = open_populated_v57();
  const auto rows_before = snapshot_rows(db);
  const auto schema_before = snapshot_schema(db);
  ASSERT_EQ(count(db, "SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations"), 6);

  auto r = run_in_transaction(db);
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(snapshot_rows(db), rows_before);
  // The referencing tables, their indexes and triggers are stored exactly as before:
  // nothing names the moved table, and no helper table is left behind.
  auto schema_after = snapshot_schema(db);
  for (const auto& name : {"ai_standard_results", "idx_ai_standard_results_conversation",
                           "idx_ai_standard_results_parse_attempt", "trg_ai_standard_result_origin_immutable",
                           "trg_ai_standard_result_terminal_immutable", "trg_ai_standard_result_delete_forbidden"}) {
    EXPECT_EQ(schema_after.erase(name), 1u) << name;
  }
  EXPECT_EQ(schema_after, schema_before);
  EXPECT_EQ(stored_sql(db, "ai_call_attempts").find("ai_call_attempts_v57"), std::string::npos);
  EXPECT_EQ(stored_sql(db, "ai_call_attempts").find(kPurposesWithParseDraft) != std::string::npos, true);

  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  auto quick = store::sqlite::query_value(db, "PRAGMA quick_check");
  ASSERT_TRUE(quick && quick->has_value());
  EXPECT_EQ(std::get<std::string>(**quick), "ok");
  EXPECT_EQ(count(db, "PRAGMA legacy_alter_table"), 0);
  EXPECT_EQ(count(db, "PRAGMA defer_foreign_keys"), 0);
  auto probe = standard_result_schema_is_current(db);
  EXPECT_TRUE(probe.value_or(false));
  EXPECT_TRUE(ai_foundation::schema_is_current(db).value_or(false));

  // The references still act on the rebuilt table: a context request keeps its
  // attempt, an attempt takes its authorisations along, a settled attempt stays.
  EXPECT_EQ(exec_error(db, "DELETE FROM ai_call_attempts WHERE id='c1-a1'"), "FOREIGN KEY constraint failed");
  exec(db, "DELETE FROM ai_call_attempts WHERE id='c1-a4'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations"), 5);
  EXPECT_EQ(exec_error(db, "UPDATE ai_call_attempts SET model='x' WHERE id='c1-a2'"), "AI_DURABLE_TERMINAL_IMMUTABLE");
  test::ai::add_attempt(db, test::ai::Attempt("c1-a5", "c1", 5, "c1-m1").with_purpose("parse_draft"));
}

TEST(CallAttemptRebuild, RefusesATableItCannotCarryAlong) {
  auto db = open_populated_v57();
  exec(db, "CREATE TABLE request_notes (id TEXT PRIMARY KEY, request_id TEXT REFERENCES ai_context_requests(id));"
           "INSERT INTO request_notes VALUES ('n1','c1-r1');");
  const auto schema_before = snapshot_schema(db);
  const auto attempts_before = stored_sql(db, "ai_call_attempts");
  auto r = run_in_transaction(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ai_call_attempts cannot be rebuilt: ai_context_requests is referenced by request_notes");
  EXPECT_EQ(snapshot_schema(db), schema_before);
  EXPECT_EQ(stored_sql(db, "ai_call_attempts"), attempts_before);
}

TEST(CallAttemptRebuild, AFailedRebuildLeavesNoConnectionFlagsBehind) {
  // An older table without the purpose CHECK holds a purpose the rebuilt table refuses.
  auto db = test::schema::open_ledger_db();
  exec(db, test::schema::replace_all(test::ai::call_attempts_before_parse_drafts(),
                                     "CHECK (purpose IN ('chat_response','action_draft_generation'))", ""));
  test::ai::apply_steps(db, 55);
  test::ai::add_conversation(db, "c1");
  test::ai::add_message(db, "m1", "c1", 1);
  test::ai::add_attempt(db, test::ai::Attempt("a1", "c1", 1, "m1").with_purpose("summary"));
  const auto attempts_before = stored_sql(db, "ai_call_attempts");

  auto r = run_in_transaction(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos) << r.error();
  EXPECT_EQ(count(db, "PRAGMA legacy_alter_table"), 0);
  EXPECT_EQ(count(db, "PRAGMA defer_foreign_keys"), 0);
  EXPECT_EQ(stored_sql(db, "ai_call_attempts"), attempts_before);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ai_call_attempts"), 1);
}

}  // namespace
}  // namespace tarvend::ai_results
