// Writes of research outputs and output gaps: the planning transaction and the check
// of the planning task they name.
#include "planning/schema.hpp"
#include "planning/task_checks.hpp"
#include "planning/transaction.hpp"
#include "records_fixture.hpp"

namespace tarvend::test::records {
namespace {

// Checks the planning transaction wrapper on a bare in-memory database, then the gate on the task
// that an output or output gap points to. The gate stays open until the planning import has left
// its completion row. From then on a new or changed pointer must name a live task of the record's
// own project, and that project must exist and be writable. Tests choose the state by calling
// import_planning or leaving it out.
TEST(PlanningTransaction, CommitsRollsBackAndNeedsForeignKeys) {
  auto db = sqlite::Connection::open(":memory:", store::kReadWriteOpenFlags);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v);"));
  // SQLite connections normally start with foreign key enforcement off, and the wrapper refuses to
  // run the body without it.
  auto without_keys = planning::transaction<bool>(*db, [] { return Result<bool>(true); });
  ASSERT_FALSE(without_keys);
  EXPECT_EQ(without_keys.error(), "PLANNING_FK_REQUIRED");

  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON;"));
  // The insert itself succeeds; the error returned afterwards is what must undo it, and it has to
  // reach the caller unchanged.
  auto failed = planning::transaction<bool>(*db, [&]() -> Result<bool> {
    EXPECT_TRUE(db->exec("INSERT INTO t VALUES (1);"));
    return fail("OUTPUT_CURRENT_TASK_MISSING");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OUTPUT_CURRENT_TASK_MISSING");
  auto done = planning::transaction<bool>(*db, [&]() -> Result<bool> {
    EXPECT_TRUE(db->exec("INSERT INTO t VALUES (2);"));
    return true;
  });
  ASSERT_TRUE(done);
  // Only row 2 should remain, so group_concat gives "2", read as 2. Had row 1 survived, the text
  // would be "1,2", which does not read as 2.
  EXPECT_EQ(*sqlite::query_int(*db, "SELECT group_concat(v) FROM t"), 2);

  // A failed BEGIN (already inside a transaction) is reported as a planning SQLite error.
  ASSERT_TRUE(db->exec("BEGIN;"));
  auto nested = planning::transaction<bool>(*db, [] { return Result<bool>(true); });
  ASSERT_FALSE(nested);
  // Only the prefix is compared, because the rest of the message is SQLite's.
  EXPECT_TRUE(nested.error().starts_with("PLANNING_SQLITE: ")) << nested.error();
}

class PlanningGateTest : public RecordsTest {
 protected:
  // What the planning import leaves behind for these checks: its completion row,
  // planning projects and tasks, and the task relations moved to `planning_tasks`.
  void import_planning() {
    {
      // The inner block ends this connection before the helpers below write. The completion row
      // and the rewired relations are committed together, under a write lock taken at the start. A
      // failing ASSERT here leaves only this helper, so the calling test would carry on.
      auto conn = db();
      ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE; INSERT INTO planning_import_completion VALUES (1, '{}');"));
      auto rewired = planning::rewire_relations(conn);
      ASSERT_TRUE(rewired) << rewired.error();
      ASSERT_TRUE(conn.exec("COMMIT;"));
    }
    add_project("p1", json::object());
    add_project("p2", json::object());
    add_project("p-archived", {{"status", "archived"}});
    // t1 is the valid task of p1, and the others each depart from it in one respect. The empty
    // deletedAt counts as not deleted, and the orphan names a project that is never added.
    add_task("t1", {{"projectId", "p1"}});
    add_task("t2", {{"projectId", "p2"}});
    add_task("t-empty-deleted", {{"projectId", "p1"}, {"deletedAt", ""}});
    add_task("t-deleted", {{"projectId", "p1"}, {"deletedAt", "2024"}});
    add_task("t-captured", {{"projectId", "p1"}, {"captureState", "archived"}});
    add_task("t-in-archived", {{"projectId", "p-archived"}});
    add_task("t-orphan", {{"projectId", "p-gone"}});
  }
  // The record is stored as JSON text inside a quoted SQL literal, so the values must not contain
  // a single quote. Task fields use projectId and deletedAt, unlike the project_id and deleted_at
  // of the records that point to them.
  void add_task(const std::string& id, const json& fields) {
    json record = {{"id", id}};
    if (!fields.is_null()) record.update(fields);
    exec("INSERT INTO planning_tasks VALUES ('" + id + "', 0, '" + record.dump() + "')");
  }
  void add_project(const std::string& id, const json& fields) {
    json record = {{"id", id}};
    if (!fields.is_null()) record.update(fields);
    exec("INSERT INTO planning_projects VALUES ('" + id + "', 0, '" + record.dump() + "')");
  }
  // The sample's own project has to be p1: that is why t1 passes and t2, a task of p2, is refused
  // when only the task is overridden.
  static json output(const std::string& id, const json& fields) {
    json record = sample_record("outputs", id);
    if (!fields.is_null()) record.update(fields);
    return record;
  }
};

TEST_F(PlanningGateTest, BeforeTheImportEveryTaskPointerPasses) {
  // Only the table's own foreign key to `tasks` can refuse the pointer.
  save("tasks", sample_record("tasks", "not-a-planning-task"));
  save("outputs", output("o1", {{"task_id", "not-a-planning-task"}}));
  json gap = sample_record("output_gaps", "g1");
  // Output gaps hold their pointer in related_task_id, where outputs use task_id.
  gap["related_task_id"] = "not-a-planning-task";
  save("output_gaps", gap);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outputs"), 1);
}

TEST(PlanningTaskCheck, AStoredTaskThatIsNotJsonIsAPlanningSqliteError) {
  auto db = sqlite::Connection::open(":memory:", store::kReadWriteOpenFlags);
  ASSERT_TRUE(db);
  // Builds just the tables the check reads, with plain text columns, so that a task record that is
  // not JSON can be stored at all.
  ASSERT_TRUE(db->exec("CREATE TABLE outputs (id TEXT PRIMARY KEY, project_id TEXT, task_id TEXT);"
                       "CREATE TABLE planning_import_completion (id INTEGER PRIMARY KEY, record_json TEXT);"
                       "CREATE TABLE planning_tasks (id TEXT PRIMARY KEY, record_json TEXT);"
                       "INSERT INTO planning_import_completion VALUES (1, '{}');"
                       "INSERT INTO planning_tasks VALUES ('t', 'not json');"));
  // The completion row is present, so the check goes on to read task t and fails on its text.
  auto checked = planning::validate_task_write(*db, "outputs", {{"id", "o"}, {"project_id", "p"}, {"task_id", "t"}});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("PLANNING_SQLITE: ")) << checked.error();
  // Other tables, and records without a text task pointer, are not checked at all.
  EXPECT_TRUE(planning::validate_task_write(*db, "findings", {{"id", "o"}, {"task_id", "t"}}));
  EXPECT_TRUE(planning::validate_task_write(*db, "outputs", {{"id", "o"}, {"task_id", 5}}));
}

TEST_F(PlanningGateTest, AfterTheImportPointersMustNameAWritableTaskOfTheProject) {
  import_planning();
  struct Case {
    json record;
    std::string text;  // empty: saved
  };
  // Refused records share the id o4, since none of them is ever stored. An empty task id is still
  // text and is looked up, giving MISSING, while null means no pointer and is saved. The two
  // project cases set project_id to the task's own project, so the scope matches and the project
  // check is reached.
  const std::vector<Case> cases = {
      {output("o1", {{"task_id", "t1"}}), ""},
      {output("o2", {{"task_id", "t-empty-deleted"}}), ""},
      {output("o3", {{"task_id", nullptr}}), ""},
      {output("o4", {{"task_id", "t2"}}), "OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH"},
      {output("o4", {{"task_id", "t-deleted"}}), "OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH"},
      {output("o4", {{"task_id", "t-captured"}}), "OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH"},
      {output("o4", {{"task_id", ""}}), "OUTPUT_CURRENT_TASK_MISSING"},
      {output("o4", {{"task_id", "t-in-archived"}, {"project_id", "p-archived"}}), "OUTPUT_CURRENT_PROJECT_NOT_WRITABLE"},
      {output("o4", {{"task_id", "t-orphan"}, {"project_id", "p-gone"}}), "OUTPUT_CURRENT_PROJECT_MISSING"},
      {{{"id", "o4"}, {"task_id", "t1"}}, "OUTPUT_PROJECT_REQUIRED"},
  };
  for (const auto& c : cases) {
    auto reply = call("db_save_record", {{"tableName", "outputs"}, {"record", c.record}});
    if (c.text.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful reply.
      EXPECT_TRUE(reply) << c.record.dump() << ": " << reply.error().dump();
    } else {
      ASSERT_FALSE(reply) << c.record.dump();
      EXPECT_EQ(reply.error(), c.text) << c.record.dump();
    }
  }
  // Just o1, o2 and o3 are stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outputs"), 3);
}

TEST_F(PlanningGateTest, UpdatesTakeTheStoredProjectAndUnchangedRelationsKeepPassing) {
  import_planning();
  save("outputs", output("o1", {{"task_id", "t1"}}));
  json gap = sample_record("output_gaps", "g1");
  gap["related_task_id"] = "t1";
  gap["task_id"] = "not a column of output gaps";
  save("output_gaps", gap);
  // Changes t1 after both rows already point to it, so the saves below meet a task whose state
  // differs from the one it was first checked in.
  exec("UPDATE planning_tasks SET record_json = '{\"id\":\"t1\",\"projectId\":\"p1\",\"status\":\"archived\"}' "
       "WHERE id = 't1'");
  // The same task and project again: no check.
  save("outputs", output("o1", {{"task_id", "t1"}, {"description", "again"}}));
  // The patch carries no project, so the stored one has to be used to see that the relation is
  // unchanged.
  EXPECT_EQ(ok("db_update_record", {{"tableName", "outputs"}, {"id", "o1"}, {"record", {{"task_id", "t1"}}}}), true);
  // A changed task is checked against the stored project.
  EXPECT_EQ(err("db_update_record", {{"tableName", "outputs"}, {"id", "o1"}, {"record", {{"task_id", "t2"}}}}),
            "OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH");
  EXPECT_EQ(err("db_update_record",
                {{"tableName", "output_gaps"}, {"id", "g1"}, {"record", {{"related_task_id", "t-deleted"}}}}),
            "OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH");
  // The refused update left the earlier task and description in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outputs WHERE task_id = 't1' AND description = 'again'"), 1);
}

}  // namespace
}  // namespace tarvend::test::records
