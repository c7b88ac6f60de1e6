// The planning repository's tables (version 60), their shape check, and the rebuild
// that moves the task relations of outputs and output gaps to the planning tasks.
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "planning/collections.hpp"
#include "planning/schema.hpp"
#include "schema_fixture.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "store/schema/engine.hpp"

namespace tarvend::planning {
namespace {

using test::schema::count;
using test::schema::exec;
using test::schema::exec_error;
using test::schema::stored_sql;

// Tests the installation, the shape check and the relation rebuild directly on in-memory
// databases. The check ties two things together: without a completion row the task relations must
// point at tasks, with one at planning_tasks. The rebuild therefore runs in one transaction with
// the insertion of that row, and a refusal rolls both back. The rebuild tests compare rows,
// indexes and triggers from before and after. The constant is the text for a condition that does
// not hold; a missing table or column is reported in other words.
constexpr std::string_view kInvalid = "Query is not read-only";

// A file built by the ladder up to the feedback cards of output gaps (version 15),
// marked as version 60 with the planning tables installed.
store::sqlite::Connection open_installed() {
  auto db = store::sqlite::Connection::open(":memory:", store::kReadWriteOpenFlags);
  EXPECT_TRUE(db.has_value());
  exec(*db, "PRAGMA foreign_keys=ON;");
  auto ladder = store::schema::run_ladder_through(*db, shell::all_owner_steps(), 15);
  EXPECT_TRUE(ladder.has_value()) << ladder.error().display();
  auto installed = install_schema(*db);
  EXPECT_TRUE(installed.has_value()) << installed.error();
  // The ladder stopped at step 15, so the version is set by hand. The check accepts 60 and 61 and
  // refuses 59 and 62.
  exec(*db, "PRAGMA user_version=60;");
  return std::move(*db);
}

void expect_valid(store::sqlite::Connection& db) {
  auto valid = validate_schema(db);
  EXPECT_TRUE(valid.has_value()) << valid.error();
}

void expect_invalid(store::sqlite::Connection& db, std::string_view message) {
  auto valid = validate_schema(db);
  // A failing ASSERT leaves only this helper, so the test that called it goes on.
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error(), message);
}

// Tasks, outputs, output gaps and feedback cards that reference each other, the same
// tasks in the planning table, and an extra trigger on outputs.
void add_research_rows(store::sqlite::Connection& db) {
  // Output o1 names t1 and gap g1 names t2, while o2 and g2 hold NULL, so the rebuild has to carry
  // both kinds. The tasks stand in both tables because the relations need them in tasks before the
  // move and in planning_tasks after it. Gap g1 has two cards and g2 one. Each table is filled
  // after those it refers to, since foreign keys are enforced.
  exec(db, R"sql(
INSERT INTO tasks(id,project_id,title,description,task_type,priority,status,acceptance_criteria,created_at,updated_at)
  VALUES ('t1','p1','Task 1','d','study','medium','todo','a','t','t'),
         ('t2','p1','Task 2','d','study','medium','todo','a','t','t');
INSERT INTO planning_tasks(id,ordinal,record_json)
  VALUES ('t1',0,'{"id":"t1","projectId":"p1"}'),('t2',1,'{"id":"t2","projectId":"p1"}');
INSERT INTO outputs(id,project_id,task_id,output_name,output_type,description,created_at,updated_at)
  VALUES ('o1','p1','t1','Paper','paper','d','t','t'),('o2','p1',NULL,'Poster','poster','d','t','t');
INSERT INTO output_gaps(id,project_id,title,gap_type,status,related_task_id,created_at,updated_at)
  VALUES ('g1','p1','Gap 1','data','open','t2','t','t'),('g2','p1','Gap 2','method','open',NULL,'t','t');
INSERT INTO output_gap_feedback_cards(id,project_id,output_gap_id,card_type,title,status,priority,created_at,updated_at)
  VALUES ('f1','p1','g1','hint','Card 1','open','high','t','t'),('f2','p1','g1','hint','Card 2','open','low','t','t'),
         ('f3','p1','g2','hint','Card 3','done','low','t','t');
CREATE TRIGGER outputs_touch AFTER UPDATE OF output_name ON outputs
BEGIN UPDATE outputs SET updated_at='touched' WHERE id=NEW.id; END;
)sql");
}

// Joins the columns of each row into one text, with NULL written out, so a lost or shifted value
// shows up as a different string. Sorting by id makes the result independent of the order in which
// a rebuild wrote the rows.
std::vector<std::string> rows_of(store::sqlite::Connection& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT * FROM " + table + " ORDER BY id");
  EXPECT_TRUE(stmt.has_value());
  while (stmt && *stmt->step()) {
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      row += (stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i)) + "|";
    }
    out.push_back(row);
  }
  return out;
}

// The stored statements of a table's indexes and triggers, by name.
std::map<std::string, std::string> objects_of(store::sqlite::Connection& db, const std::string& table) {
  std::map<std::string, std::string> out;
  // Indexes that SQLite makes by itself for a primary key or a unique column have no stored
  // statement and are left out.
  auto stmt = db.prepare("SELECT name, sql FROM sqlite_master WHERE tbl_name='" + table +
                         "' AND type IN ('index','trigger') AND sql IS NOT NULL");
  EXPECT_TRUE(stmt.has_value());
  while (stmt && *stmt->step()) out[stmt->column_text(0)] = stmt->column_text(1);
  return out;
}

// Gives the table that a column refers to, or an empty string when the column has no relation. The
// brackets are needed because `table` and `from` are SQL keywords.
std::string relation_target(store::sqlite::Connection& db, const std::string& table, const std::string& column) {
  auto v = store::sqlite::query_value(db, "SELECT [table] FROM pragma_foreign_key_list('" + table + "') WHERE [from]=?",
                                      {column});
  return v && v->has_value() ? std::get<std::string>(**v) : std::string();
}

// Does the part of an import that the rebuild depends on. The completion row and the moved
// relations are committed together or not at all. After a refusal the rollback removes the row as
// well, so the same database can be tried again, as the output_notes test does.
Result<void> import_in_transaction(store::sqlite::Connection& db) {
  exec(db, "BEGIN IMMEDIATE;");
  exec(db, "INSERT INTO planning_import_completion(id,record_json) VALUES (1,'{}');");
  auto r = rewire_relations(db);
  exec(db, r ? "COMMIT;" : "ROLLBACK;");
  return r;
}

TEST(PlanningSchema, InstallBuildsWhatTheCheckAccepts) {
  auto db = open_installed();
  for (const auto& collection : kPlanningCollections) {
    // SQLite stores a statement without its final semicolon, so the last character of the
    // generated text is cut off before the comparison.
    EXPECT_EQ(stored_sql(db, collection.table), record_table_sql(collection.table).substr(
                                                    0, record_table_sql(collection.table).size() - 1));
  }
  EXPECT_NE(stored_sql(db, "planning_repository"), "");
  EXPECT_NE(stored_sql(db, "planning_import_completion"), "");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=60 AND "
                      "name='planning_sqlite_canonical_authority'"),
            1);
  EXPECT_EQ(relation_target(db, "outputs", "task_id"), "tasks");
  EXPECT_EQ(relation_target(db, "output_gaps", "related_task_id"), "tasks");
  expect_valid(db);
  exec(db, "PRAGMA user_version=61;");
  expect_valid(db);

  // Installing is not repeatable: it stops at the first table that already exists, so it has to
  // run once per database.
  auto again = install_schema(db);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "table planning_directions already exists");
}

TEST(PlanningSchema, CheckRefusesOneChangedObject) {
  // The message shows how far the check got: a version, migration row or relation that does not
  // fit gives the fixed text, a missing table or column gives SQLite's own. In the last case the
  // cards are dropped before the gaps they refer to, and the new output_gaps has the column but no
  // relation, so the lookup finds no row.
  const std::vector<std::tuple<std::string, std::string, std::string>> changes = {
      {"version 59", "PRAGMA user_version=59", std::string(kInvalid)},
      {"version 62", "PRAGMA user_version=62", std::string(kInvalid)},
      {"row 60 missing", "DELETE FROM schema_migrations WHERE version=60", std::string(kInvalid)},
      {"row 60 renamed", "UPDATE schema_migrations SET name='planning' WHERE version=60", std::string(kInvalid)},
      {"record table without ordinal", "ALTER TABLE planning_routines RENAME COLUMN ordinal TO position",
       "no such column: ordinal"},
      {"record table missing", "DROP TABLE planning_change_logs", "no such table: planning_change_logs"},
      {"metadata column renamed", "ALTER TABLE planning_repository RENAME COLUMN envelope_metadata TO metadata",
       "no such column: envelope_metadata"},
      {"imported with relations on tasks", "INSERT INTO planning_import_completion VALUES (1,'{}')",
       std::string(kInvalid)},
      {"output gaps without a task relation",
       "PRAGMA foreign_keys=OFF; DROP TABLE output_gap_feedback_cards; DROP TABLE output_gaps; "
       "CREATE TABLE output_gaps (id TEXT PRIMARY KEY, related_task_id TEXT);",
       "Query returned no rows"},
  };
  for (const auto& [name, sql, message] : changes) {
    SCOPED_TRACE(name);
    // Every change gets a database of its own, so no case sees the damage done by another.
    auto db = open_installed();
    exec(db, sql);
    expect_invalid(db, message);
  }
}

TEST(PlanningSchema, RewireKeepsEveryRowIndexAndTrigger) {
  auto db = open_installed();
  add_research_rows(db);
  // The cards and tasks are compared too: the cards refer to a rebuilt table and tasks is the one
  // the relations leave, and neither may lose a row.
  const std::vector<std::string> tables = {"outputs", "output_gaps", "output_gap_feedback_cards", "tasks"};
  std::map<std::string, std::vector<std::string>> rows_before;
  std::map<std::string, std::map<std::string, std::string>> objects_before;
  for (const auto& table : tables) {
    rows_before[table] = rows_of(db, table);
    objects_before[table] = objects_of(db, table);
  }
  // Guards the comparison below: if the trigger were not listed beforehand, equal maps would prove
  // nothing about triggers.
  ASSERT_EQ(objects_before["outputs"].count("outputs_touch"), 1u);

  auto r = import_in_transaction(db);
  ASSERT_TRUE(r.has_value()) << r.error();

  for (const auto& table : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_of(db, table), rows_before[table]);
    EXPECT_EQ(objects_of(db, table), objects_before[table]);
  }
  EXPECT_EQ(relation_target(db, "outputs", "task_id"), "planning_tasks");
  EXPECT_EQ(relation_target(db, "output_gaps", "related_task_id"), "planning_tasks");
  EXPECT_EQ(relation_target(db, "output_gap_feedback_cards", "output_gap_id"), "output_gaps");
  EXPECT_EQ(stored_sql(db, "outputs").find("REFERENCES tasks(id)"), std::string::npos);
  // Nothing with this ending and no temporary object may stay behind, or the rebuild would leave
  // its working tables in the file.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_sc3'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
  // Looks for rows whose relation has no target, and the quick check after it reads the file's
  // structure. Both cover damage that comparing rows would not show.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  auto quick = store::sqlite::query_value(db, "PRAGMA quick_check");
  ASSERT_TRUE(quick && quick->has_value());
  EXPECT_EQ(std::get<std::string>(**quick), "ok");
  expect_valid(db);

  // The rebuilt tables are the live ones: their trigger fires and their relations hold.
  exec(db, "UPDATE outputs SET output_name='Paper v2' WHERE id='o1'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM outputs WHERE id='o1' AND updated_at='touched'"), 1);
  // There is no planning task t9, and g1 still has the cards f1 and f2, so each statement has to
  // be refused by a relation of the rebuilt tables.
  EXPECT_EQ(exec_error(db, "UPDATE outputs SET task_id='t9' WHERE id='o1'"), "FOREIGN KEY constraint failed");
  EXPECT_EQ(exec_error(db, "DELETE FROM output_gaps WHERE id='g1'"), "FOREIGN KEY constraint failed");
}

TEST(PlanningSchema, RewireRefusesAnOutputWithoutItsPlanningTask) {
  auto db = open_installed();
  add_research_rows(db);
  // The older task t1 stays, so output o1 is still valid where it is. Only the move to
  // planning_tasks makes it an orphan.
  exec(db, "DELETE FROM planning_tasks WHERE id='t1'");
  const auto outputs_before = stored_sql(db, "outputs");
  auto r = import_in_transaction(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "PLANNING_SQLITE: FOREIGN KEY constraint failed");
  EXPECT_EQ(stored_sql(db, "outputs"), outputs_before);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM output_gap_feedback_cards"), 3);
  // Passes because the rollback took the completion row away too; with that row left, the
  // relations on tasks would be refused.
  expect_valid(db);
}

TEST(PlanningSchema, RewireRefusesRatherThanCascadeIntoAnotherTablesRows) {
  // Dropping the old outputs table deletes its rows first: a referring row elsewhere
  // would be cascaded away. The rebuild refuses before anything is dropped.
  auto db = open_installed();
  add_research_rows(db);
  // Only n1 refers to an output. The NULL in n2 refers to nothing and does not stand in the way,
  // as the second attempt shows.
  exec(db, "CREATE TABLE output_notes (id TEXT PRIMARY KEY, output_id TEXT REFERENCES outputs(id) ON DELETE CASCADE);"
           "INSERT INTO output_notes VALUES ('n1','o1'),('n2',NULL);");
  auto r = import_in_transaction(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "PLANNING_SQLITE: rebuilding outputs with foreign keys enforced would drop or orphan the rows of "
            "output_notes.output_id that refer to it");
  // Both notes still being there shows that the cascade never ran.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM output_notes"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM output_gap_feedback_cards"), 3);
  EXPECT_EQ(relation_target(db, "outputs", "task_id"), "tasks");

  // Without a referring row the rebuild goes ahead, and the other table still refers
  // to the rebuilt outputs.
  exec(db, "DELETE FROM output_notes WHERE id='n1';");
  auto rebuilt = import_in_transaction(db);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  // The relation must name outputs itself and not a working name that the table carried during the
  // rebuild.
  EXPECT_EQ(relation_target(db, "output_notes", "output_id"), "outputs");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM output_notes"), 1);
}

TEST(PlanningSchema, RewireRefusesATableWithoutTheLegacyRelation) {
  auto db = open_installed();
  exec(db, "PRAGMA foreign_keys=OFF; DROP TABLE outputs; CREATE TABLE outputs (id TEXT PRIMARY KEY, task_id TEXT "
           "REFERENCES planning_tasks(id)); PRAGMA foreign_keys=ON;");
  auto r = import_in_transaction(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "PLANNING_RELATION_SCHEMA_UNSUPPORTED");
}

TEST(PlanningSchema, RewireFollowsATableThatSqliteRenamed) {
  // A table that once was rebuilt by rename carries its name in double quotes.
  auto db = open_installed();
  add_research_rows(db);
  // Renaming the table away and back leaves its name the same but makes SQLite rewrite the stored
  // statement with the name in quotes.
  exec(db, "PRAGMA foreign_keys=OFF; ALTER TABLE outputs RENAME TO outputs_old; ALTER TABLE outputs_old RENAME TO "
           "outputs; PRAGMA foreign_keys=ON;");
  // Makes sure that the quoted form is really there; otherwise the test would only repeat the
  // ordinary rebuild.
  ASSERT_NE(stored_sql(db, "outputs").find("CREATE TABLE \"outputs\""), std::string::npos);
  auto r = import_in_transaction(db);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(relation_target(db, "outputs", "task_id"), "planning_tasks");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM outputs"), 2);
}

}  // namespace
}  // namespace tarvend::planning
