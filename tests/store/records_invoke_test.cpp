// The store commands driven exactly as tarvend-invoke drives them: the real start-up
// on a headless shell that reads JSON lines, on a fresh data directory.
#include "invoke_session.hpp"
#include "records_fixture.hpp"

namespace tarvend::test::records {
namespace {

// Queues a whole series of requests, runs the session once, and then looks up the answers by the
// number that request() returned for each. Nothing can be checked before run(), so the
// expectations come in a second pass. The order of the requests matters, because later ones rely
// on rows that earlier ones saved, updated or deleted. The first test takes the ordinary tables
// from save to hard delete, and the second covers the separate rules for experiments and runs.
bool has_id(const json& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row["id"] == id) return true;
  }
  return false;
}

TEST(RecordsThroughInvoke, EveryKindOfRecordGoesThroughItsWholeLifeCycle) {
  InvokeSession session;
  // The parents that sample records name.
  session.request("db_save_record", {{"tableName", "experiments"}, {"record", experiment("e-sample", "p1")}});
  // The run follows its experiment because saving a run checks that the parent exists.
  session.request("db_save_record",
                  {{"tableName", "experiment_runs"}, {"record", run("run-sample", "e-sample", "p1")}});
  session.request("db_save_record", {{"tableName", "output_gaps"}, {"record", sample_record("output_gaps", "gap-sample")}});
  session.request("db_save_record", {{"tableName", "literatures"}, {"record", sample_record("literatures", "lit-sample")}});

  // Holds the request numbers of one table's steps, in the order they are sent, so that the second
  // loop can find the matching answers.
  struct Steps {
    std::string table;
    int save = 0, get = 0, list = 0, count = 0, soft_delete = 0, get_deleted = 0, list_deleted = 0, restore = 0,
        soft_again = 0, hard_delete = 0, count_after = 0;
  };
  std::vector<Steps> all;
  for (const auto& table : record_tables()) {
    // The generic soft delete refuses experiments with a text that names runs as well, as the next
    // test shows, so these two tables cannot take this path.
    if (table == "experiments" || table == "experiment_runs") continue;
    // The prefix keeps these rows apart from the sample parents: output_gaps holds both
    // "gap-sample" and "x-output_gaps".
    const std::string id = "x-" + table;
    const json by_id = {{"tableName", table}, {"id", id}};
    const json by_table = {{"tableName", table}};
    Steps s{table};
    s.save = session.request("db_save_record", {{"tableName", table}, {"record", sample_record(table, id)}});
    s.get = session.request("db_get_record", by_id);
    s.list = session.request("db_list_records", by_table);
    s.count = session.request("db_count_records", by_table);
    // The times are short marks rather than real timestamps. "t1" comes back unchanged as
    // deleted_at, which shows that the caller's text is what gets stored.
    s.soft_delete = session.request("db_soft_delete_record", {{"tableName", table}, {"id", id}, {"updatedAt", "t1"}, {"deletedAt", "t1"}});
    s.get_deleted = session.request("db_get_deleted_record", by_id);
    s.list_deleted = session.request("db_list_deleted_records", by_table);
    s.restore = session.request("db_restore_record", {{"tableName", table}, {"id", id}, {"updatedAt", "t2"}});
    // A second soft delete follows the restore, so the hard delete acts on a row that is in the
    // deleted state again.
    s.soft_again = session.request("db_soft_delete_record", {{"tableName", table}, {"id", id}, {"updatedAt", "t3"}, {"deletedAt", "t3"}});
    s.hard_delete = session.request("db_hard_delete_record", by_id);
    s.count_after = session.request("db_count_records", by_table);
    all.push_back(s);
  }
  session.run();

  for (const auto& s : all) {
    SCOPED_TRACE(s.table);
    const std::string id = "x-" + s.table;
    EXPECT_TRUE(session.ok(s.save).is_null());
    EXPECT_EQ(session.ok(s.get)["id"], id);
    EXPECT_TRUE(has_id(session.ok(s.list), id));
    const auto count = session.ok(s.count).get<std::int64_t>();
    // A lower bound, because a table may hold other rows too. With its sample parent, output_gaps
    // has at least two. The last check is therefore relative: one fewer than this count.
    EXPECT_GE(count, 1);
    EXPECT_EQ(session.ok(s.soft_delete), true);
    EXPECT_EQ(session.ok(s.get_deleted)["deleted_at"], "t1");
    EXPECT_TRUE(has_id(session.ok(s.list_deleted), id));
    // Restore answers with the record itself, not with true. Being const, `restored` cannot gain a
    // null for a missing key through operator[], so deleted_at has to be present and null.
    const json restored = session.ok(s.restore);
    EXPECT_EQ(restored["id"], id);
    EXPECT_TRUE(restored["deleted_at"].is_null());
    EXPECT_EQ(session.ok(s.soft_again), true);
    EXPECT_EQ(session.ok(s.hard_delete), true);
    EXPECT_EQ(session.ok(s.count_after).get<std::int64_t>(), count - 1);
  }
}

TEST(RecordsThroughInvoke, ExperimentsAndRunsKeepTheirRules) {
  InvokeSession session;
  const int save_experiment = session.request(
      "db_save_record", {{"tableName", "experiments"}, {"record", experiment("e1", "p1")}});
  const int save_run =
      session.request("db_save_record", {{"tableName", "experiment_runs"}, {"record", run("r1", "e1", "p1")}});
  // The expected time equals the updated_at that run() gives r1, so the update goes through. The
  // patch carries a new updated_at along with the title.
  const int update_run = session.request(
      "db_update_record", {{"tableName", "experiment_runs"},
                           {"id", "r1"},
                           {"record", {{"title", "Second"}, {"updated_at", "2024-03-02T00:00:00Z"}}},
                           {"expectedUpdatedAt", "2024-03-01T14:05:00Z"}});
  const int get_run = session.request("db_get_record", {{"tableName", "experiment_runs"}, {"id", "r1"}});
  const int list_experiments = session.request("db_list_records", {{"tableName", "experiments"}});
  // Queued before the refused saves, so it counts r1 alone.
  const int count_runs = session.request("db_count_records", {{"tableName", "experiment_runs"}});

  struct Refusal {
    std::string table;
    json change;
    std::string text;
  };
  // Nine of the cases change one field of an otherwise valid record, so the text must come from
  // that field. The last puts run r2 in project p2 while its parent e1 belongs to p1.
  const std::vector<Refusal> refusals = {
      {"experiments", {{"created_local_date", "2023-02-29"}}, "experiments created local date must be a valid YYYY-MM-DD value"},
      {"experiments", {{"created_local_date", "2024-2-09"}}, "experiments created local date must be a valid YYYY-MM-DD value"},
      {"experiments", {{"created_local_time", "2400"}}, "experiments created local time must be a valid HHmm value"},
      {"experiments", {{"workspace_title_identity", ""}}, "experiments workspace-title identity is required"},
      {"experiments", {{"workspace_title_identity", "run_7"}}, "experiments workspace-title identity must already be frozen and safe"},
      {"experiment_runs", {{"created_local_date", "1900-02-29"}}, "experiment_runs created local date must be a valid YYYY-MM-DD value"},
      {"experiment_runs", {{"created_local_time", "1260"}}, "experiment_runs created local time must be a valid HHmm value"},
      {"experiment_runs", {{"workspace_title_identity", 7}}, "experiment_runs workspace-title identity is required"},
      {"experiment_runs", {{"workspace_title_identity", "Run-7"}}, "experiment_runs workspace-title identity must already be frozen and safe"},
      {"experiment_runs", {{"project_id", "p2"}, {"id", "r2"}}, "EXPERIMENT_RUN_PROJECT_MISMATCH"},
  };
  std::vector<int> refusal_ids;
  for (const auto& r : refusals) {
    // e9 and r9 are ids that no stored row has, so these saves would create records if they were
    // accepted.
    json record = r.table == "experiments" ? experiment("e9", "p1") : run("r9", "e1", "p1");
    record.update(r.change);
    // Numbers are pushed in the order of `refusals`, which lets the loop after run() pair the two
    // lists by index.
    refusal_ids.push_back(session.request("db_save_record", {{"tableName", r.table}, {"record", record}}));
  }
  // e1 is live and was saved successfully, so the refusal depends on the table and not on the
  // state of the row.
  const int delete_experiment = session.request(
      "db_soft_delete_record", {{"tableName", "experiments"}, {"id", "e1"}, {"updatedAt", "t"}, {"deletedAt", "t"}});
  session.run();

  EXPECT_TRUE(session.ok(save_experiment).is_null());
  EXPECT_TRUE(session.ok(save_run).is_null());
  EXPECT_EQ(session.ok(update_run), true);
  EXPECT_EQ(session.ok(get_run)["title"], "Second");
  EXPECT_TRUE(has_id(session.ok(list_experiments), "e1"));
  EXPECT_EQ(session.ok(count_runs), 1);
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(session.err(refusal_ids[i]), refusals[i].text) << refusals[i].change.dump();
  }
  EXPECT_EQ(session.err(delete_experiment),
            "LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command");
}

}  // namespace
}  // namespace tarvend::test::records
