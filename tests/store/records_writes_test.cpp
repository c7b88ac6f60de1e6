// Generic save, update and insert-if-absent through the commands.
#include "common/fault_point.hpp"
#include "records_fixture.hpp"

namespace tarvend::test::records {
namespace {

// Starts from the fixture's sample row and lays `fields` over it. update() replaces whole
// top-level keys, so a field given as nullptr stays in the record as JSON null and is not dropped
// from it.
json task(const std::string& id, const json& fields = json::object()) {
  json record = sample_record("tasks", id);
  // An argument written as `{}` arrives as JSON null, not as an empty object, and update() throws
  // on anything that is not an object.
  if (!fields.is_null()) record.update(fields);
  return record;
}

json literature(const std::string& id, const json& fields = json::object()) {
  json record = sample_record("literatures", id);
  // Set before `fields` is laid over it, so that a caller's own title wins.
  // InsertIfAbsentCreatesLiteratureOnlyOnce finds its row by this "Paper " title.
  record["title"] = "Paper " + id;
  if (!fields.is_null()) record.update(fields);
  return record;
}

// Separates three states a key can be in: given with a value (title), given as null (blocker) and
// not given (review). The last must leave the stored column alone, while null overwrites it.
TEST_F(RecordsTest, SaveUpsertsOnlyTheKeysItIsGiven) {
  save("tasks", task("t1", {{"blocker", "first"}, {"review", "kept"}}));
  json second = task("t1", {{"title", "Renamed"}, {"blocker", nullptr}, {"updated_at", "2024-01-02T00:00:00Z"}});
  // The key has to be gone from the record: a review left as null would be written as NULL over
  // "kept".
  second.erase("review");
  save("tasks", second);
  const json row = ok("db_get_record", {{"tableName", "tasks"}, {"id", "t1"}});
  EXPECT_EQ(row["title"], "Renamed");
  EXPECT_TRUE(row["blocker"].is_null());
  EXPECT_EQ(row["review"], "kept");
  EXPECT_EQ(row["updated_at"], "2024-01-02T00:00:00Z");
  // SQLite checks NOT NULL columns on the row to insert before it finds the conflict,
  // so a record without them is refused even for an existing row, which stays as it is.
  EXPECT_EQ(err("db_save_record", {{"tableName", "tasks"}, {"record", {{"id", "t1"}, {"title", "Partial"}}}}),
            "failed to save SQLite record: NOT NULL constraint failed: tasks.project_id");
  // Reads the row back because the refused save carried the title "Partial", which must not have
  // reached it.
  EXPECT_EQ(ok("db_get_record", {{"tableName", "tasks"}, {"id", "t1"}})["title"], "Renamed");
  // A save of an ordinary table may bring a soft-deleted row back.
  exec("UPDATE tasks SET deleted_at = 'x' WHERE id = 't1'");
  // The null is given as a key of its own, so the upsert writes NULL over 'x' and the read finds
  // the row again.
  save("tasks", task("t1", {{"deleted_at", nullptr}}));
  EXPECT_FALSE(ok("db_get_record", {{"tableName", "tasks"}, {"id", "t1"}}).is_null());
}

// An id that is missing and an id that is null get the same refusal, and the empty table at the
// end shows that neither save left a row behind.
TEST_F(RecordsTest, SaveRefusesARecordWithoutAnId) {
  EXPECT_EQ(err("db_save_record", {{"tableName", "tasks"}, {"record", {{"title", "x"}}}}),
            "SQLite record payload must include id");
  // A NULL primary key would be a row no id reaches again.
  EXPECT_EQ(err("db_save_record", {{"tableName", "tasks"}, {"record", task("x", {{"id", nullptr}})}}),
            "SQLite record payload must include id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

// Experiments are saved by the same command as tasks but under stricter rules: a save may neither
// delete nor revive a row, and its creation date, creation time and title identity stay as first
// stored.
TEST_F(RecordsTest, ExperimentSavesKeepLifecycleAndFixedColumns) {
  save("experiments", experiment("e1", "p1"));
  // Saving a live row again with deleted_at null is no lifecycle change and is accepted, unlike
  // the first case below, which gives it a time.
  save("experiments", experiment("e1", "p1", {{"title", "Renamed"}, {"deleted_at", nullptr}}));
  save("experiments", experiment("e2", "p1"));
  // Marked in SQL because the save command refuses to set deleted_at on an experiment.
  exec("UPDATE experiments SET deleted_at = '2024-06-01T00:00:00Z' WHERE id = 'e2'");
  const std::string lifecycle =
      "ordinary save cannot change Experiment lifecycle state; use experimentRunLifecycleService";
  json without_date = experiment("e1", "p1");
  without_date.erase("created_local_date");
  json without_identity = experiment("e1", "p1");
  without_identity.erase("workspace_title_identity");
  struct Case {
    json record;
    std::string text;
  };
  // Each record departs from an accepted one in one respect, so the text shows which rule refused
  // it. Form is judged before change: "1260" has a minute of 60 and "Bearing" is not in the frozen
  // form, while "0931" and "bearing-other" are well formed and fail only because they differ from
  // the stored values.
  const std::vector<Case> cases = {
      {experiment("e1", "p1", {{"deleted_at", "2024-06-01T00:00:00Z"}}), lifecycle},
      {experiment("e2", "p1"), lifecycle},
      {without_date, "experiments created local date must be a valid YYYY-MM-DD value"},
      {experiment("e1", "p1", {{"created_local_time", "1260"}}), "experiments created local time must be a valid HHmm value"},
      {without_identity, "experiments workspace-title identity is required"},
      {experiment("e1", "p1", {{"workspace_title_identity", "Bearing"}}),
       "experiments workspace-title identity must already be frozen and safe"},
      {experiment("e1", "p1", {{"created_local_date", "2024-03-01"}}),
       "immutable Experiment creation-local-time column cannot be changed by ordinary save"},
      {experiment("e1", "p1", {{"created_local_time", "0931"}}),
       "immutable Experiment creation-local-time column cannot be changed by ordinary save"},
      {experiment("e1", "p1", {{"workspace_title_identity", "bearing-other"}}),
       "immutable workspace-title identity cannot be changed by ordinary Experiment save"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("db_save_record", {{"tableName", "experiments"}, {"record", c.record}}), c.text) << c.record.dump();
  }
  // The refused saves came after the rename, so the row must still show that title and the time
  // 0930 it was created with.
  const json row = ok("db_get_record", {{"tableName", "experiments"}, {"id", "e1"}});
  EXPECT_EQ(row["title"], "Renamed");
  EXPECT_EQ(row["created_local_time"], "0930");
}

// A run is tied to its parent experiment and to that parent's project. Both experiments are saved
// first, in project p1, so that a change of parent can be tried without a change of project.
TEST_F(RecordsTest, RunSavesKeepParentProjectAndFixedColumns) {
  save("experiments", experiment("e1", "p1"));
  save("experiments", experiment("e2", "p1"));
  save("experiment_runs", run("r1", "e1", "p1"));
  save("experiment_runs", run("r1", "e1", "p1", {{"title", "Renamed"}}));
  struct Case {
    json record;
    std::string text;
  };
  // The id decides which rule a wrong project meets. r1 is stored, so moving it to p2 is a change
  // to a fixed column; r3 is new, so there is nothing to compare with and p2 fails against the
  // project of its parent e1, which is p1.
  const std::vector<Case> cases = {
      {run("", "e1", "p1", {{"workspace_title_identity", "run-x"}}),
       "ExperimentRun SQLite payload must include a non-empty id"},
      {run("r2", "", "p1"), "ExperimentRun parent experiment is required"},
      {run("r2", "e1", "", {}), "ExperimentRun project must be fixed by its parent experiment"},
      {run("r1", "e2", "p1"), "immutable ExperimentRun column cannot be changed by ordinary save"},
      {run("r1", "e1", "p1", {{"created_local_date", "2024-03-02"}}),
       "immutable ExperimentRun creation-local-time column cannot be changed by ordinary save"},
      {run("r1", "e1", "p1", {{"workspace_title_identity", "run-renamed"}}),
       "immutable workspace-title identity cannot be changed by ordinary ExperimentRun save"},
      {run("r1", "e1", "p2"), "immutable ExperimentRun column cannot be changed by ordinary save"},
      {run("r3", "e1", "p2"), "EXPERIMENT_RUN_PROJECT_MISMATCH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("db_save_record", {{"tableName", "experiment_runs"}, {"record", c.record}}), c.text)
        << c.record.dump();
  }
  // The record saved next is one the live row would accept, so only the deletion can be what
  // refuses it.
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'r1'");
  EXPECT_EQ(err("db_save_record", {{"tableName", "experiment_runs"}, {"record", run("r1", "e1", "p1")}}),
            "ordinary save cannot change Experiment lifecycle state; use experimentRunLifecycleService");
  // One row with both values shows that no refused save moved r1 to e2 or wrote over its title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_runs WHERE title = 'Renamed' AND experiment_id = 'e1'"), 1);
}

// Refusals here are errors, unlike an update that merely matches no row, which answers false in
// the next test.
TEST_F(RecordsTest, UpdateRefusals) {
  save("experiments", experiment("e1", "p1"));
  save("experiment_runs", run("r1", "e1", "p1"));
  save("tasks", task("t1"));
  save("literatures", literature("l1"));
  struct Case {
    std::string table;
    std::string id;
    json record;
    json expected;  // expectedUpdatedAt
    std::string text;
  };
  // For a fixed column its presence in the payload is enough: deleted_at null on a live row, the
  // stored time "0930" and the run's own project p1 are all refused, though they would change
  // nothing. Where two fixed columns are given, the text names the one first in byte order,
  // created_local_date or experiment_id, although the payload lists the other first. The last case
  // has nothing left to set, since neither id nor an unknown name counts as a mutable column.
  const std::vector<Case> cases = {
      {"tasks", "t1", {{"title", "x"}, {"updated_at", "2025"}}, "2024-01-01T00:00:00Z",
       "atomic updatedAt guards are bounded to ExperimentRun and Literature updates"},
      {"literatures", "l1", {{"title", "x"}, {"updated_at", "2025"}}, " \t ",
       "expectedUpdatedAt must be one exact non-empty instant"},
      {"literatures", "l1", {{"title", "x"}}, "2024-01-01T00:00:00Z",
       "an atomic updatedAt write must provide one exact next updatedAt token"},
      {"literatures", "l1", {{"updated_at", "  "}}, "2024-01-01T00:00:00Z",
       "an atomic updatedAt write must provide one exact next updatedAt token"},
      {"literatures", "l1", {{"updated_at", "2024-01-01T00:00:00Z"}}, "2024-01-01T00:00:00Z",
       "the atomic next updatedAt token must be strictly newer"},
      {"experiments", "e1", {{"deleted_at", nullptr}}, nullptr,
       "ordinary update cannot change Experiment lifecycle state; use experimentRunLifecycleService"},
      {"experiments", "e1", {{"created_local_time", "0930"}, {"created_local_date", "2024-02-29"}}, nullptr,
       "immutable creation-local-time column cannot be changed by ordinary update: created_local_date"},
      {"experiment_runs", "r1", {{"created_local_time", "1405"}}, nullptr,
       "immutable creation-local-time column cannot be changed by ordinary update: created_local_time"},
      {"experiments", "e1", {{"workspace_title_identity", "bearing-e1"}}, nullptr,
       "immutable workspace-title identity cannot be changed by ordinary update"},
      {"experiment_runs", "r1", {{"project_id", "p1"}, {"experiment_id", "e1"}}, nullptr,
       "immutable ExperimentRun column cannot be changed by ordinary update: experiment_id"},
      {"experiment_runs", "r1", {{"project_id", "p1"}}, nullptr,
       "immutable ExperimentRun column cannot be changed by ordinary update: project_id"},
      {"experiment_runs", "missing", {{"title", "x"}}, nullptr, "EXPERIMENT_RUN_NOT_FOUND"},
      {"tasks", "t1", {{"id", "t1"}, {"not_a_column", 1}}, nullptr,
       "SQLite update payload must include at least one mutable column"},
  };
  for (const auto& c : cases) {
    json args = {{"tableName", c.table}, {"id", c.id}, {"record", c.record}};
    // The argument is left out altogether where a case has no guard; that an explicit null means
    // the same is tested in UpdateChangesOnlyALiveRowThatStillCarriesTheExpectedTime.
    if (!c.expected.is_null()) args["expectedUpdatedAt"] = c.expected;
    EXPECT_EQ(err("db_update_record", args), c.text) << c.table << " " << c.record.dump();
  }
  // A deleted run is refused by a text of its own, distinct from the one for a missing run. A
  // deleted literature gets no error, only false.
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'r1'");
  EXPECT_EQ(err("db_update_record", {{"tableName", "experiment_runs"}, {"id", "r1"}, {"record", {{"title", "x"}}}}),
            "EXPERIMENT_RUN_DELETED");
}

// Follows one row through its updated_at: a guarded update moves it from January 1 to January 2, a
// second with the old guard misses, and one without a guard goes through.
TEST_F(RecordsTest, UpdateChangesOnlyALiveRowThatStillCarriesTheExpectedTime) {
  save("literatures", literature("l1"));
  const json next = {{"title", "Second"}, {"updated_at", "2024-01-02T00:00:00Z"}};
  const json args = {{"tableName", "literatures"}, {"id", "l1"}, {"record", next}};
  json guarded = args;
  guarded["expectedUpdatedAt"] = "2024-01-01T00:00:00Z";
  EXPECT_EQ(ok("db_update_record", guarded), true);
  // The same guard again is stale now: nothing changes.
  json stale = guarded;
  // The new token, January 3, is later than the expected January 1, so the request passes the
  // check for a strictly newer token. It fails only at the row, which by now carries January 2,
  // and so answers false instead of an error.
  stale["record"] = {{"title", "Third"}, {"updated_at", "2024-01-03T00:00:00Z"}};
  EXPECT_EQ(ok("db_update_record", stale), false);
  EXPECT_EQ(ok("db_get_record", {{"tableName", "literatures"}, {"id", "l1"}})["title"], "Second");
  // expectedUpdatedAt null is no guard at all.
  json unguarded = stale;
  unguarded["expectedUpdatedAt"] = nullptr;
  EXPECT_EQ(ok("db_update_record", unguarded), true);
  // A soft-deleted or missing row is never changed by an update.
  exec("UPDATE literatures SET deleted_at = 'x' WHERE id = 'l1'");
  // `args` carries no expected time, so the deletion alone keeps this update from matching.
  EXPECT_EQ(ok("db_update_record", args), false);
  EXPECT_EQ(ok("db_update_record", {{"tableName", "tasks"}, {"id", "none"}, {"record", {{"title", "x"}}}}), false);
  // The title is still the one from the unguarded update; had the update of the deleted row been
  // applied, it would read "Second".
  EXPECT_EQ(count("SELECT COUNT(*) FROM literatures WHERE title = 'Third'"), 1);
}

// A statement outside a transaction commits on its own as it ends: where no memory is
// left right after it, the command is answered as done and its row stands. One that
// found its row there already changed nothing, and fails as any command does.
TEST_F(RecordsTest, AnInsertThatCommittedOnItsOwnIsAnsweredAsDoneWhenNoMemoryFollows) {
  const json insert = {{"tableName", "literatures"}, {"record", literature("alone")}};
  fault::arm(sqlite::kFaultAfterAutocommit, fault::Action::Fail);
  // Uses call() because the outcome is an error whose text is compared below, although the insert
  // itself was done.
  const auto inserted = call("db_insert_record_if_absent", insert);
  const auto hits = fault::hits(sqlite::kFaultAfterAutocommit);
  fault::disarm_all();
  ASSERT_FALSE(inserted) << inserted->dump();
  EXPECT_EQ(inserted.error(),
            "command db_insert_record_if_absent succeeded, but its answer cannot be shown: out of memory");
  // One hit shows that the failure struck after the statement had committed, and the count that
  // follows shows the row in place.
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM literatures WHERE id = 'alone'"), 1);

  // The point is armed again, but an insert that finds its id taken never reaches it: no hit is
  // counted and the plain answer false comes back.
  fault::arm(sqlite::kFaultAfterAutocommit, fault::Action::Fail);
  EXPECT_EQ(ok("db_insert_record_if_absent", insert), false);
  EXPECT_EQ(fault::hits(sqlite::kFaultAfterAutocommit), 0u);
  fault::disarm_all();
}

TEST_F(RecordsTest, InsertIfAbsentCreatesLiteratureOnlyOnce) {
  // The two sides of the length limit: an id of 200 characters is accepted, and one of 201 is
  // refused in the cases below.
  const std::string id200(200, 'i');
  const std::string id201(201, 'i');
  EXPECT_EQ(ok("db_insert_record_if_absent", {{"tableName", "literatures"}, {"record", literature(id200)}}), true);
  EXPECT_EQ(ok("db_insert_record_if_absent",
               {{"tableName", "literatures"}, {"record", literature(id200, {{"title", "Other"}})}}),
            false);
  // A soft-deleted row still occupies its id, so the insert answers false and must not bring the
  // row back as a save of an ordinary table may.
  exec("UPDATE literatures SET deleted_at = 'x'");
  EXPECT_EQ(ok("db_insert_record_if_absent", {{"tableName", "literatures"}, {"record", literature(id200)}}), false);
  // Matches only if the first title survived the attempt with "Other" and the deletion mark
  // survived the last insert.
  EXPECT_EQ(count("SELECT COUNT(*) FROM literatures WHERE title = 'Paper " + id200 + "' AND deleted_at = 'x'"), 1);

  struct Case {
    std::string table;
    json record;
    std::string text;
  };
  // An id of white space alone and an id that is a number are both treated as no id at all.
  const std::vector<Case> cases = {
      {"tasks", task("t1"), "atomic create-if-absent is bounded to Literature creation"},
      {"literatures", literature(" \n"), "Literature atomic create payload must include a non-empty id"},
      {"literatures", literature("x", {{"id", 5}}), "Literature atomic create payload must include a non-empty id"},
      {"literatures", literature("x", {{"deleted_at", "2024"}}), "Literature atomic create cannot start deleted"},
      {"literatures", literature(id201), "Literature atomic create identity is too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("db_insert_record_if_absent", {{"tableName", c.table}, {"record", c.record}}), c.text);
  }
  // The rule against starting deleted looks at the value, not at the key: deleted_at given as null
  // is accepted.
  EXPECT_EQ(ok("db_insert_record_if_absent", {{"tableName", "literatures"}, {"record", literature("y", {{"deleted_at", nullptr}})}}),
            true);
}

}  // namespace
}  // namespace tarvend::test::records
