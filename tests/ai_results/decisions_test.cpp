// What only a database can show of the decisions: a compare-and-set that misses its
// row and a store that refuses the write both leave the row and the conversation as
// they were; and which claimed results the page can apply.
#include "ai_operations/standard_result_decisions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ai_fixture.hpp"

namespace tarvend::ai_operations {
namespace {

using test::schema::exec;

// Drives four decision writes at one pending result in a real SQLite database where a trigger
// makes the update either miss its row or fail, and checks the error text and the stored rows
// after each round. A case pairs a decision with the full error it gives when its update finds no
// row. A second test needs no database: it asks, for a table of module, entity type, action and
// channel, whether such a result can be executed.
struct DecisionCase {
  std::string name;
  std::function<Result<ai_operations::AIConversationReadback>(store::sqlite::Connection&)> decide;
  std::string when_missed;
};

TEST(StandardResultDecisionWrites, AMissedRowOrARefusedWriteChangesNothing) {
  auto db = test::ai::open_db(58);
  test::ai::add_answered_turn(db, "c1", "m1", "m2", "a1", "parse_draft");
  exec(db,
       "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
       "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
       "validation_issues_json,disposition,created_at,updated_at) VALUES ('x1','b1',1,'c1','a1','DATA_OPERATION',"
       "'CREATE','{\"entityType\":\"task\",\"module\":\"task\",\"projectId\":\"p1\"}','{}','{}','{}','fp','[]',"
       "'PENDING','t0','t0')");
  // The cases run in turn on one connection and one row. That works because each decision must
  // leave x1 as it was inserted, PENDING with fingerprint fp, so the next case starts from the
  // same state.
  const std::vector<DecisionCase> cases = {
      {"edit",
       [](auto& c) {
         // c1, x1 and fp are the values stored by the insert above, so the miss comes from the
         // trigger and not from a wrong key. The same holds for the other three decisions.
         return update_standard_result_draft(
             c, {"c1", "x1", "fp", nlohmann::json::object(), "fp-2", nlohmann::json::array(), "t1"});
       },
       "code=AI_STANDARD_RESULT_STALE_EDIT message=The Standard Result changed before this edit could commit"},
      {"dismiss", [](auto& c) { return dismiss_standard_result(c, {"c1", "x1", "fp", "t1"}); },
       "code=AI_STANDARD_RESULT_TERMINAL_CONFLICT message=The Standard Result changed before dismissal could commit"},
      {"claim",
       [](auto& c) {
         return begin_standard_result_confirmation(c, {"c1", "x1", "a1", "fp", "auth-1", {{"title", "T"}}, "fp", "t1"});
       },
       "code=AI_STANDARD_RESULT_CONFIRMATION_CONFLICT message=The Standard Result changed before confirmation could "
       "begin"},
      {"fail", [](auto& c) { return fail_standard_result(c, {"c1", "x1", std::nullopt, "E", "gone", "STALE", "t1"}); },
       "code=AI_STANDARD_RESULT_TERMINAL_CONFLICT message=The Standard Result changed before failure correlation could "
       "commit"},
  };
  // Both dumps are taken once, before either trigger exists, and serve both rounds, so a change
  // left by the first round would also show in the second.
  const std::string rows = test::ai::dump(db, "ai_standard_results");
  const std::string conversations = test::ai::dump(db, "ai_conversations");

  // Another writer got there between the read and the update: the update finds no row.
  exec(db, "CREATE TRIGGER test_skip_update BEFORE UPDATE ON ai_standard_results BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) drops the row's update without an SQL error, so the statement succeeds with no
  // row changed and the decision must report the conflict itself.
  for (const DecisionCase& c : cases) EXPECT_EQ(c.decide(db).error(), c.when_missed) << c.name;
  EXPECT_EQ(test::ai::dump(db, "ai_standard_results"), rows);
  EXPECT_EQ(test::ai::dump(db, "ai_conversations"), conversations);

  // The first trigger has to go before the second is made: RAISE(IGNORE) also skips later triggers
  // for that row, so the ABORT might never be raised.
  exec(db, "DROP TRIGGER test_skip_update; CREATE TRIGGER test_refuse_update BEFORE UPDATE ON ai_standard_results "
           "BEGIN SELECT RAISE(ABORT, 'refused by the store'); END");
  // Here the store's own text is passed on, so all four decisions share one message and
  // when_missed is not used.
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(c.decide(db).error(), "code=AI_STANDARD_RESULT_WRITE_FAILED message=refused by the store") << c.name;
  }
  EXPECT_EQ(test::ai::dump(db, "ai_standard_results"), rows);
  EXPECT_EQ(test::ai::dump(db, "ai_conversations"), conversations);
  // Nothing is left open: the next transaction begins.
  EXPECT_TRUE(store::sqlite::execute(db, "BEGIN IMMEDIATE; COMMIT;").has_value());
}

TEST(StandardResultExecutability, CreatesUpdatesAndManuscriptsOfKnownOwners) {
  const std::string primary = "primary";
  const std::string notes = "notes";
  const std::string outline = "literature_outline";
  struct Case {
    std::string module, entity_type, action;
    // Not owned. A null pointer means the result names no channel, and the strings pointed to are
    // the locals above, which outlive the table.
    const std::string* channel;
    bool executable;
  };
  // A channel alone does not decide a manuscript: notes passes for a review but not for a finding,
  // and primary passes for a finding but not for literature.
  const std::vector<Case> cases = {
      {"task", "task", "CREATE", nullptr, true},
      {"route", "routeNode", "UPDATE", nullptr, true},
      {"route", "route", "UPDATE", nullptr, false},
      {"finding", "finding", "DELETE_SUGGESTION", nullptr, false},
      {"finding", "result", "UPDATE", nullptr, false},
      {"note", "note", "CREATE", nullptr, false},
      {"task", "task", "NEW_MANUSCRIPT", &primary, false},
      {"route", "routeNode", "NEW_MANUSCRIPT", &primary, false},
      {"review", "review", "NEW_MANUSCRIPT", &notes, true},
      {"finding", "finding", "NEW_MANUSCRIPT", &primary, true},
      {"finding", "finding", "NEW_MANUSCRIPT", &notes, false},
      {"experimentRun", "experimentRun", "NEW_MANUSCRIPT", &primary, true},
      {"literature", "literature", "NEW_MANUSCRIPT", &outline, true},
      {"literature", "literature", "NEW_MANUSCRIPT", &primary, false},
      {"researchOutput", "researchOutput", "NEW_MANUSCRIPT", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(standard_result_executable(c.module, c.entity_type, c.action, c.channel), c.executable)
        << c.module << "/" << c.entity_type << " " << c.action;
  }
}

}  // namespace
}  // namespace tarvend::ai_operations
