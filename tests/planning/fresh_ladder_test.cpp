// A new database file taken through the whole schema engine carries the planning
// tables and the AI tables of versions 55 to 61, and a second start changes nothing.
#include <gtest/gtest.h>

#include "ai_operations/conversation_management_schema.hpp"
#include "ai_foundation/schema.hpp"
#include "ai_material/schema.hpp"
#include "ai_results/schema.hpp"
#include "planning/schema.hpp"
#include "schema_fixture.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "store/schema/engine.hpp"
#include "test_support.hpp"

namespace tarvend::planning {
namespace {

using test::schema::count;
using test::schema::exec;

// A new fixture object per test means a new database file per test. The directory is declared
// before the connection, so it is destroyed after it and the file is closed before its directory
// goes.
class FreshLadder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::sqlite::Connection::open((dir_.path() / "morvik.sqlite3").string(),
                                                  store::kReadWriteOpenFlags);
    ASSERT_TRUE(opened.has_value());
    db_ = std::move(*opened);
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it is set
    // before the migrations start.
    exec(db_, "PRAGMA foreign_keys=ON;");
    auto migrated = store::schema::run_migrations(db_, owners_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
  }

  test::TempDir dir_;
  store::sqlite::Connection db_;
  const store::schema::OwnerSteps owners_ = shell::all_owner_steps();
};

TEST_F(FreshLadder, NewFileReachesVersion61WithThePlanningAndAiSchema) {

  EXPECT_EQ(count(db_, "PRAGMA user_version"), 61);
  // Six versions are listed, so 6 means that none of them is missing from the record.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (55,56,57,58,60,61)"), 6);
  EXPECT_TRUE(test::schema::stored_sql(db_, "ai_call_attempts").contains("'parse_draft'"));
  // Each probe has two ways to fail: an error when the check could not be made, and false when the
  // schema is not current.
  for (auto probe : {ai_foundation::schema_is_current, ai_material::attachment_authorization_schema_is_current,
                     ai_material::context_request_schema_is_current, ai_results::standard_result_schema_is_current}) {
    auto answer = probe(db_);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(*answer);
  }
  for (auto check : {validate_schema, ai_operations::validate_conversation_lifecycle_schema}) {
    auto valid = check(db_);
    EXPECT_TRUE(valid.has_value()) << valid.error();
  }
  // SQLite returns one row per violated reference here, whether or not enforcement is switched on.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // SQLite raises this number with schema changes, so an equal value also rules out objects being
  // dropped and recreated identically.
  const auto schema_before = count(db_, "PRAGMA schema_version");
  auto second = store::schema::run_migrations(db_, owners_);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(count(db_, "PRAGMA schema_version"), schema_before);
  EXPECT_EQ(count(db_, "PRAGMA user_version"), 61);
}

TEST_F(FreshLadder, ImportRewiresTheRelationsOfTheFullSchema) {
  // Foreign keys are on, so parents come before the rows that name them. The task is stored in
  // both tasks and planning_tasks because the relations move from the first to the second.
  exec(db_, R"sql(
INSERT INTO tasks(id,project_id,title,description,task_type,priority,status,acceptance_criteria,created_at,updated_at)
  VALUES ('t1','p1','Task 1','d','study','medium','todo','a','t','t');
INSERT INTO planning_tasks(id,ordinal,record_json) VALUES ('t1',0,'{"id":"t1"}');
INSERT INTO outputs(id,project_id,task_id,output_name,output_type,description,created_at,updated_at)
  VALUES ('o1','p1','t1','Paper','paper','d','t','t');
INSERT INTO output_gaps(id,project_id,title,gap_type,status,related_task_id,created_at,updated_at)
  VALUES ('g1','p1','Gap 1','data','open','t1','t','t');
INSERT INTO output_gap_feedback_cards(id,project_id,output_gap_id,card_type,title,status,priority,created_at,updated_at)
  VALUES ('f1','p1','g1','hint','Card 1','open','high','t','t');
)sql");
  // The completion row and the rewiring share one transaction, so they are stored together or not
  // at all.
  exec(db_, "BEGIN IMMEDIATE;");
  exec(db_, "INSERT INTO planning_import_completion(id,record_json) VALUES (1,'{}');");
  auto rewired = rewire_relations(db_);
  // Ends the transaction before the assertion, which would otherwise leave it open on failure.
  exec(db_, rewired ? "COMMIT;" : "ROLLBACK;");
  ASSERT_TRUE(rewired.has_value()) << rewired.error();

  auto valid = validate_schema(db_);
  EXPECT_TRUE(valid.has_value()) << valid.error();
  // One row was put in each table, so 3 means the rewiring lost none.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM outputs") + count(db_, "SELECT COUNT(*) FROM output_gaps") +
                count(db_, "SELECT COUNT(*) FROM output_gap_feedback_cards"),
            3);
  // A later start has to accept the rewired relations too.
  auto restarted = store::schema::run_migrations(db_, owners_);
  EXPECT_TRUE(restarted.has_value()) << restarted.error().display();
}

}  // namespace
}  // namespace tarvend::planning
