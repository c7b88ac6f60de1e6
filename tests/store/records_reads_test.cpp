// Generic reads, soft delete, restore and permanent delete through the commands.
#include "records_fixture.hpp"

namespace tarvend::test::records {
namespace {

// Runs the generic list, get, count, delete and restore commands against stored rows, with
// deleted_at deciding whether a row counts as live or deleted. Findings show the plain cycle, in
// which a row must be soft-deleted before it can be restored or removed for good. Experiments and
// runs refuse these deletions altogether, and file references add rules that depend on their run,
// their final state and open switch recoveries. States that the commands would not produce are set
// up with direct SQL.
json finding(const std::string& id, const std::string& updated_at) {
  return {{"id", id}, {"project_id", "p1"}, {"title", "Finding " + id}, {"summary", ""}, {"status", "pending_confirmation"},
          {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", updated_at}};
}

// The default for the extra arguments is an empty object because update throws on null.
json args(const std::string& table, const json& more = json::object()) {
  json out = {{"tableName", table}};
  out.update(more);
  return out;
}

// Keeps the order of the rows, so comparing the ids also checks the sorting.
std::vector<std::string> ids(const json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["id"].get<std::string>());
  return out;
}

TEST_F(RecordsTest, ReadsSeparateLiveAndDeletedRows) {
  // Saved out of time order on purpose: the listing is by updated_at, newest first, so c (2
  // January) comes after b (3 January) although it was saved later.
  save("findings", finding("a", "2024-01-01T00:00:00Z"));
  save("findings", finding("b", "2024-01-03T00:00:00Z"));
  save("findings", finding("c", "2024-01-02T00:00:00Z"));
  save("findings", finding("d", "2024-01-04T00:00:00Z"));
  EXPECT_EQ(ids(ok("db_list_records", args("findings"))), (std::vector<std::string>{"d", "b", "c", "a"}));

  // Both deletions set updated_at to the same "u", so the order of the deleted list, d before a,
  // can only follow deleted_at.
  EXPECT_EQ(ok("db_soft_delete_record", args("findings", {{"id", "a"}, {"updatedAt", "u"}, {"deletedAt", "2024-02-01"}})), true);
  EXPECT_EQ(ok("db_soft_delete_record", args("findings", {{"id", "d"}, {"updatedAt", "u"}, {"deletedAt", "2024-03-01"}})), true);
  EXPECT_EQ(ids(ok("db_list_records", args("findings"))), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids(ok("db_list_deleted_records", args("findings"))), (std::vector<std::string>{"d", "a"}));
  // The count takes in live and deleted rows: two of each here.
  EXPECT_EQ(ok("db_count_records", args("findings")), 4);

  // A row in the other state reads as null, just like an id that does not exist, and is not an
  // error.
  EXPECT_TRUE(ok("db_get_record", args("findings", {{"id", "a"}})).is_null());
  EXPECT_TRUE(ok("db_get_deleted_record", args("findings", {{"id", "b"}})).is_null());
  EXPECT_TRUE(ok("db_get_record", args("findings", {{"id", "nope"}})).is_null());
  const json deleted = ok("db_get_deleted_record", args("findings", {{"id", "a"}}));
  EXPECT_EQ(deleted["deleted_at"], "2024-02-01");
  EXPECT_EQ(deleted["updated_at"], "u");
}

TEST_F(RecordsTest, DeletionsMoveRowsOneStepAtATime) {
  save("findings", finding("a", "t0"));
  const json soft = args("findings", {{"id", "a"}, {"updatedAt", "t1"}, {"deletedAt", "t1"}});
  const json restore = args("findings", {{"id", "a"}, {"updatedAt", "t2"}});
  const json hard = args("findings", {{"id", "a"}});

  EXPECT_EQ(ok("db_hard_delete_record", hard), false);  // a live row stays
  // Restore answers with the record or null, while the two deletions answer with true or false.
  EXPECT_TRUE(ok("db_restore_record", restore).is_null());  // nothing to restore
  EXPECT_EQ(ok("db_soft_delete_record", soft), true);
  EXPECT_EQ(ok("db_soft_delete_record", soft), false);  // already deleted
  const json restored = ok("db_restore_record", restore);
  EXPECT_EQ(restored["id"], "a");
  EXPECT_TRUE(restored["deleted_at"].is_null());
  EXPECT_EQ(restored["updated_at"], "t2");
  // The restored row is live again, so it needs another soft delete before the permanent one is
  // accepted.
  EXPECT_EQ(ok("db_soft_delete_record", soft), true);
  EXPECT_EQ(ok("db_hard_delete_record", hard), true);
  EXPECT_EQ(ok("db_count_records", args("findings")), 0);
  EXPECT_EQ(ok("db_soft_delete_record", soft), false);  // missing
  EXPECT_EQ(ok("db_hard_delete_record", hard), false);
}

TEST_F(RecordsTest, ExperimentsAndRunsAreNeverDeletedHere) {
  save("experiments", experiment("e1", "p1"));
  const std::string refusal =
      "LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command";
  for (const char* table : {"experiments", "experiment_runs"}) {
    // Both ids are tried on both tables, though e1 is no run and "missing" is in neither. The
    // answer is the same each time, so the refusal depends on the table and not on finding a row.
    for (const char* id : {"e1", "missing"}) {
      EXPECT_EQ(err("db_soft_delete_record", args(table, {{"id", id}, {"updatedAt", "t"}, {"deletedAt", "t"}})), refusal);
      EXPECT_EQ(err("db_restore_record", args(table, {{"id", id}, {"updatedAt", "t"}})), refusal);
      EXPECT_EQ(err("db_hard_delete_record", args(table, {{"id", id}})), refusal);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE deleted_at IS NULL"), 1);
}

TEST_F(RecordsTest, ReadsRefuseExperimentRowsThatBreakTheirRules) {
  save("experiments", experiment("e1", "p1"));
  save("experiments", experiment("e2", "p1"));
  // Rows the table's own CHECK would refuse, as an older or damaged file may hold them.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE experiments SET created_local_time = '2460' WHERE id = 'e2'");
  // In 2460 the hour is above 23 and the minute above 59.
  const std::string text = "experiments created local time must be a valid HHmm value";
  // One bad row fails the whole listing, even though e1 is valid; reading e1 by its id still
  // works.
  EXPECT_EQ(err("db_list_records", args("experiments")), text);
  EXPECT_EQ(err("db_get_record", args("experiments", {{"id", "e2"}})), text);
  EXPECT_FALSE(ok("db_get_record", args("experiments", {{"id", "e1"}})).is_null());
  // The time is made valid again so that the bad identity is the only rule broken, and deleted_at
  // moves the row to the deleted list, which applies the same rules.
  exec("UPDATE experiments SET created_local_time = '0930', workspace_title_identity = 'Bad Name', "
       "deleted_at = 'x' WHERE id = 'e2'");
  EXPECT_EQ(err("db_list_deleted_records", args("experiments")),
            "experiments workspace-title identity must already be frozen and safe");
  // Counting does not look at the contents, so the broken row is included.
  EXPECT_EQ(ok("db_count_records", args("experiments")), 2);
}

class RunOwnedDeletionTest : public RecordsTest {
 protected:
  // The base set-up must come first, since the saves need its database, and the experiment is
  // saved before the run that belongs to it.
  void SetUp() override {
    RecordsTest::SetUp();
    save("experiments", experiment("e1", "p1"));
    save("experiment_runs", run("r1", "e1", "p1"));
    // Both references start out soft-deleted, so a restore or permanent delete can be tried at
    // once. The value 'd' serves as a marker that later shows whether deleted_at was touched.
    exec("INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, "
         "location_mode, file_type, path, title, created_at, updated_at, deleted_at) VALUES "
         "('f-run', 'experimentRun', 'r1', 'primary', 'file', 'attachment', 'external', 'md', '/a.md', 'a', 't', 't', 'd'), "
         "('f-free', 'literature', 'l1', 'primary', 'file', 'attachment', 'external', 'md', '/b.md', 'b', 't', 't', 'd')");
  }
  // A run switch recovery of run r1 naming three file references; every other
  // required column gets a placeholder its CHECK accepts.
  void add_recovery(const std::string& id, const std::string& phase, const std::string& old_current,
                    const std::string& default_ref, const std::string& target) {
    const std::map<std::string, std::string> given = {
        {"recovery_id", id}, {"operation_id", "op-" + id}, {"owner_type", "experimentRun"}, {"run_id", "r1"},
        {"experiment_id", "e1"}, {"project_id", "p1"}, {"manuscript_channel", "primary"}, {"phase", phase},
        {"old_current_file_ref_id", old_current}, {"default_file_ref_id", default_ref},
        {"target_file_ref_id", target}, {"old_current_location_mode", "managed"},
        {"default_location_mode", "managed"}, {"target_location_mode", "managed"},
        {"deterministic_writeback_version", "1"}};
    auto conn = db();
    // Reads the columns from the schema, so a new required column is filled without changing this
    // helper. The third value is 1 for a column that is NOT NULL and has no default; notnull is
    // quoted because it is an SQLite keyword.
    auto stmt = conn.prepare(
        "SELECT name, type, \"notnull\" AND dflt_value IS NULL "
        "FROM pragma_table_info('experiment_run_manuscript_switch_recoveries')");
    ASSERT_TRUE(stmt);
    std::string names;
    std::string values;
    while (*stmt->step()) {
      const std::string name = stmt->column_text(0);
      const auto it = given.find(name);
      // An optional column that was not given is left out, so it keeps its default or NULL.
      if (it == given.end() && stmt->column_int(2) == 0) continue;
      // Given values win; otherwise an INTEGER column gets 0 and any other type gets x.
      const std::string value = it != given.end() ? it->second : stmt->column_text(1) == "INTEGER" ? "0" : "x";
      names += (names.empty() ? "" : ", ") + name;
      // Names and values grow in step, so their positions match. Two columns with 0 and x give
      // '0', 'x'. The quoted number is turned back into an integer by the column's type affinity.
      values += (values.empty() ? "'" : ", '") + value + "'";
    }
    exec("INSERT INTO experiment_run_manuscript_switch_recoveries (" + names + ") VALUES (" + values + ")");
  }
};

TEST_F(RunOwnedDeletionTest, RecordsOfADeletedRunCannotBeDeletedOrRestored) {
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'r1'");
  // The reference is already soft-deleted, which on its own would answer false. The error shows
  // that the state of the owning run is checked first.
  EXPECT_EQ(err("db_soft_delete_record", args("file_refs", {{"id", "f-run"}, {"updatedAt", "t"}, {"deletedAt", "t"}})),
            "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(err("db_restore_record", args("file_refs", {{"id", "f-run"}, {"updatedAt", "t"}})), "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(err("db_hard_delete_record", args("file_refs", {{"id", "f-run"}})), "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE id = 'f-run' AND deleted_at = 'd'"), 1);
}

TEST_F(RunOwnedDeletionTest, APermanentlyDeletedFileReferenceStaysDeleted) {
  // Uses the reference that belongs to no run, so the refusal can only come from its permanent
  // state.
  exec("UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', "
       "permanent_delete_lifecycle_action_id = 'action-1', permanently_deleted_at = 't' WHERE id = 'f-free'");
  EXPECT_EQ(err("db_restore_record", args("file_refs", {{"id", "f-free"}, {"updatedAt", "t"}})),
            "FILE_REF_PERMANENTLY_TERMINAL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE id = 'f-free' AND deleted_at = 'd'"), 1);
}

TEST_F(RunOwnedDeletionTest, AnUnfinishedRunSwitchKeepsItsFileReferences) {
  // Names f-free in two of its three places, but a resolved recovery no longer holds its files.
  add_recovery("done", "resolved", "f-free", "f-free", "x");
  // Names f-run only as the target, which is enough to block the delete.
  add_recovery("open", "prepared", "x", "x", "f-run");
  EXPECT_EQ(err("db_hard_delete_record", args("file_refs", {{"id", "f-run"}})), "RUN_SWITCH_RECOVERY_BLOCKED");
  EXPECT_EQ(ok("db_hard_delete_record", args("file_refs", {{"id", "f-free"}})), true);
  // Only the phase changes, and the same delete then succeeds: cancelled_safe ends the hold just
  // as resolved does.
  exec("UPDATE experiment_run_manuscript_switch_recoveries SET phase = 'cancelled_safe' WHERE recovery_id = 'open'");
  EXPECT_EQ(ok("db_hard_delete_record", args("file_refs", {{"id", "f-run"}})), true);
}

}  // namespace
}  // namespace tarvend::test::records
