// Experiment and run records: creation-local date and time, workspace-title
// identity, and the guards that refuse writes touching a run that is not writable.
#include "records_fixture.hpp"
#include "store/records/experiment_rules.hpp"

namespace tarvend::test::records {
namespace {

namespace rec = store::records;

// Checks the date, time, workspace-title and run-guard rules at two levels. The first tests call
// the predicates and validators directly, with no database. The RunGuardTest cases then send
// records through db_save_record and db_update_record, so they also show which refusal wins when
// several could apply. Those cases build on the rows that SetUp saves, and they mark rows deleted
// with plain SQL before asking for the write that must be refused.
TEST(ExperimentRecordRules, CreatedLocalDates) {
  // Both leap-year branches are covered: 2024 divides by 4, and 2000 divides by 100 but also by
  // 400. Years 0000 and 9999 are the ends of the four-digit range, and both count as valid.
  for (const char* valid : {"2024-02-29", "2000-02-29", "0000-01-01", "9999-12-31", "2023-04-30"}) {
    EXPECT_TRUE(rec::is_valid_created_local_date(valid)) << valid;
  }
  // 1900 divides by 100 but not by 400, so it has no 29 February. The other values pin the exact
  // shape: "2024-2-09" is one character short, a trailing space is not trimmed, and full-width
  // digits are not taken for ASCII ones.
  for (const char* invalid : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "2024-2-09", "2024-04-31",
                              "2024-01-00", "2024/01/01", "2024-01-01 ", "２０２４-01-01", ""}) {
    EXPECT_FALSE(rec::is_valid_created_local_date(invalid)) << invalid;
  }
}

TEST(ExperimentRecordRules, CreatedLocalTimes) {
  for (const char* valid : {"0000", "2359", "0930"}) EXPECT_TRUE(rec::is_valid_created_local_time(valid)) << valid;
  // "1260" has a valid hour but minute 60. "+930" has the right length and would parse as a
  // number, so the check has to look at the characters themselves.
  for (const char* invalid : {"2400", "1260", "930", "09:30", "09300", "+930", ""}) {
    EXPECT_FALSE(rec::is_valid_created_local_time(invalid)) << invalid;
  }
}

TEST(ExperimentRecordRules, WorkspaceTitleIdentities) {
  // 120 is the longest accepted length, and 121 below is the first refused. Both strings are plain
  // ASCII, where bytes and characters count the same.
  const std::string longest(120, 'a');
  // c_str() keeps the braced list to one element type, const char*, which the range-for needs to
  // deduce it. The pointer stays valid because `longest` outlives the loop. A leading underscore
  // passes here just in front of a Windows device name, alone or followed by a dot and more text.
  for (const std::string valid : {"run-7", "con", "_con", "_con.notes", "_lpt3.notes", "_com9", "a.b", "轴承-试验",
                                  longest.c_str()}) {
    EXPECT_TRUE(rec::is_frozen_workspace_title_identity(valid)) << valid;
  }
  const std::string too_long(121, 'a');
  // "_run", "_con_x" and "_com0" mark the limits of the underscore exception: what stands before
  // the first dot must be exactly a device name. "ÉTÉ" shows that upper case is refused beyond
  // ASCII too. The literal "a\x7f" "b" is split because a hex escape would otherwise take the b as
  // another digit.
  for (const std::string invalid :
       {"Run-7", "run--7", "-run", "run-", "run.", "run_7", "_run", "_con_x", "_com0", "__con", "run 7", " run",
        "run\t", "a\u00a0b", "a:b", "a/b", "a\\b", "a|b", "a?b", "a*b", "a<b", "a>b", "a\"b", "a\x7f" "b",
        "a\xc2\x85" "b", "ÉTÉ", too_long.c_str()}) {
    EXPECT_FALSE(rec::is_frozen_workspace_title_identity(invalid)) << invalid;
  }
}

TEST(ExperimentRecordRules, RecordValidatorsNameTheTableAndIgnoreOtherTables) {
  const json good = {{"created_local_date", "2024-02-29"},
                     {"created_local_time", "2359"},
                     {"workspace_title_identity", "run-7"}};
  struct Case {
    // Merged over `good` with update(), so a null replaces the value and the key stays in the
    // record.
    json change;
    std::string text;  // after "{table} "
  };
  const std::vector<Case> cases = {
      {{{"created_local_date", nullptr}}, "created local date must be a valid YYYY-MM-DD value"},
      {{{"created_local_date", 20240229}}, "created local date must be a valid YYYY-MM-DD value"},
      {{{"created_local_time", "2400"}}, "created local time must be a valid HHmm value"},
      {{{"workspace_title_identity", ""}}, "workspace-title identity is required"},
      {{{"workspace_title_identity", 7}}, "workspace-title identity is required"},
      {{{"workspace_title_identity", "Run-7"}}, "workspace-title identity must already be frozen and safe"},
  };
  for (const char* table : {"experiments", "experiment_runs"}) {
    EXPECT_TRUE(rec::validate_created_local_time_record(table, good));
    EXPECT_TRUE(rec::validate_workspace_title_identity_record(table, good));
    for (const auto& c : cases) {
      json record = good;
      record.update(c.change);
      auto time = rec::validate_created_local_time_record(table, record);
      auto identity = rec::validate_workspace_title_identity_record(table, record);
      // Time is looked at before identity, but each case breaks a single field, so the order
      // cannot hide a result. "passed" equals no expected text, so a record that is wrongly
      // accepted fails the comparison.
      const std::string got = !time ? time.error() : !identity ? identity.error() : "passed";
      EXPECT_EQ(got, std::string(table) + " " + c.text) << c.change.dump();
    }
  }
  // This record has an impossible date and lacks the time and the identity, so it could not pass
  // as an experiment. It passes as a task because the validators look at the table name first.
  const json anything = {{"created_local_date", "nonsense"}};
  EXPECT_TRUE(rec::validate_created_local_time_record("tasks", anything));
  EXPECT_TRUE(rec::validate_workspace_title_identity_record("file_refs", json::object()));
}

class RunGuardTest : public RecordsTest {
 protected:
  // The base SetUp must run first, since it selects the paths and copies the database that save()
  // writes to. Experiments go in before runs, because saving a run looks up its parent.
  void SetUp() override {
    RecordsTest::SetUp();
    save("experiments", experiment("e1", "p1"));
    save("experiments", experiment("e2", "p1"));
    save("experiments", experiment("other", "p2"));
    save("experiment_runs", run("live", "e1", "p1"));
    save("experiment_runs", run("gone", "e1", "p1"));
    // The run is saved live and then marked deleted, which leaves `gone` with a live parent. A
    // refusal naming a deleted run can therefore come only from the run's own row.
    exec("UPDATE experiment_runs SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = 'gone'");
  }
  static json metric(const std::string& id, const std::string& run_id) {
    return {{"id", id}, {"run_id", run_id}, {"name", "rms"}, {"value", "0.2"},
            {"created_at", "2024-03-02T00:00:00Z"}, {"updated_at", "2024-03-02T00:00:00Z"}};
  }
  // The path is built from the id, so refs with different ids get different paths: "f1" gives
  // "/tmp/f1.md".
  static json file_ref(const std::string& id, const std::string& owner_type, const std::string& owner_id) {
    return {{"id", id}, {"owner_type", owner_type}, {"owner_id", owner_id}, {"manuscript_channel", "primary"},
            {"resource_kind", "file"}, {"file_role", "attachment"}, {"location_mode", "external"},
            {"file_type", "markdown"}, {"path", "/tmp/" + id + ".md"}, {"title", id},
            {"created_at", "2024-03-02T00:00:00Z"}, {"updated_at", "2024-03-02T00:00:00Z"}};
  }
};

TEST_F(RunGuardTest, WritesThatTouchARunFollowItsWritability) {
  struct Case {
    std::string table;
    json record;
    std::string text;  // empty: accepted
  };
  // The cases run in order on one database. In the last two, experiment `other` exists but belongs
  // to p2 while the run claims p1, and `missing` names no experiment at all.
  const std::vector<Case> cases = {
      {"result_metrics", metric("m1", "live"), ""},
      {"result_metrics", metric("m2", "gone"), "EXPERIMENT_RUN_DELETED"},
      {"result_metrics", metric("m3", "nowhere"), "EXPERIMENT_RUN_NOT_FOUND"},
      {"file_refs", file_ref("f1", "experimentRun", "live"), ""},
      {"file_refs", file_ref("f2", "experimentRun", "gone"), "EXPERIMENT_RUN_DELETED"},
      // Another owner type reads no run at all.
      {"file_refs", file_ref("f3", "experiment", "no-such-experiment"), ""},
      {"experiment_runs", run("r-new", "other", "p1"), "EXPERIMENT_RUN_PROJECT_MISMATCH"},
      {"experiment_runs", run("r-new", "missing", "p1"), "EXPERIMENT_RUN_PARENT_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto reply = call("db_save_record", {{"tableName", c.table}, {"record", c.record}});
    if (c.text.empty()) {
      EXPECT_TRUE(reply) << c.record.dump() << ": " << reply.error().dump();
    } else {
      // ASSERT stops the test here, because the next line reads error(), which a successful reply
      // does not have.
      ASSERT_FALSE(reply) << c.record.dump();
      EXPECT_EQ(reply.error(), c.text) << c.record.dump();
    }
  }
  // m1 is the one accepted metric, and f1 and f3 are the two accepted refs, so a refused save
  // leaves no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_metrics"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs"), 2);
}

TEST_F(RunGuardTest, AParentInAnotherProjectIsAMismatchEvenWhenDeleted) {
  // `other` is now both deleted and in the wrong project, and the mismatch is the answer expected.
  // Experiment e2 below shares the run's project, so there the deletion is what gets reported.
  exec("UPDATE experiments SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = 'other'");
  EXPECT_EQ(err("db_save_record", {{"tableName", "experiment_runs"}, {"record", run("r9", "other", "p1")}}),
            "EXPERIMENT_RUN_PROJECT_MISMATCH");
  exec("UPDATE experiments SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = 'e2'");
  EXPECT_EQ(err("db_save_record", {{"tableName", "experiment_runs"}, {"record", run("r9", "e2", "p1")}}),
            "EXPERIMENT_RUN_PARENT_DELETED");
  // A live run whose parent is deleted afterwards is no longer writable either.
  exec("UPDATE experiments SET deleted_at = '2024-05-01T00:00:00Z' WHERE id = 'e1'");
  EXPECT_EQ(err("db_save_record", {{"tableName", "result_metrics"}, {"record", metric("m1", "live")}}),
            "EXPERIMENT_RUN_PARENT_DELETED");
}

// The guard has to look at the run a stored row already belongs to, as well as the run named by
// the incoming record.
TEST_F(RunGuardTest, MovingARecordAwayFromADeletedRunFails) {
  // The rows are inserted with SQL because db_save_record refuses to attach anything to the
  // deleted run.
  exec("INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at) "
       "VALUES ('moved', 'experimentRun', 'gone', 'markdown', '/x.md', 'x', 't', 't')");
  exec("INSERT INTO result_metrics (id, run_id, name, value, created_at, updated_at) "
       "VALUES ('metric', 'gone', 'rms', '1', 't', 't')");
  EXPECT_EQ(err("db_save_record", {{"tableName", "file_refs"}, {"record", file_ref("moved", "experimentRun", "live")}}),
            "EXPERIMENT_RUN_DELETED");
  // The patch changes just the owner type, and a literature owner involves no run. The refusal can
  // therefore come only from the stored row.
  EXPECT_EQ(err("db_update_record",
                {{"tableName", "file_refs"}, {"id", "moved"}, {"record", {{"owner_type", "literature"}}}}),
            "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(err("db_save_record", {{"tableName", "result_metrics"}, {"record", metric("metric", "live")}}),
            "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE owner_id = 'gone'"), 1);
}

}  // namespace
}  // namespace tarvend::test::records
