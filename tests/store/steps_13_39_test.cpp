// Ladder steps 13 to 39: the shapes and rows they leave on a fresh file, their
// guards, their error labels, and the table rebuilds on files whose referencing
// tables hold rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixtures.hpp"
#include "shell/schema_owners.hpp"
#include "store/schema/base_tables.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/owner_steps.hpp"
#include "store/schema/probes.hpp"
#include "store/schema/steps_13_23.hpp"
#include "store/schema/steps_24_39.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = tarvend::store::schema;

namespace {

using StepFn = schema::SchemaResult<void> (*)(sqlite::Connection&);

// Pairs a step with the version that run_versions filters on. Entries may share a version: the
// first four carry 1, so a run from 13 leaves out the whole base.
struct LadderEntry {
  int version;  // the schema version the step belongs to (base repairs: 1)
  StepFn step;
};

// The store's own steps up to version 39, in ladder order. The legacy
// reconciliation of version 37 belongs to the formal switch and is left out here.
const std::vector<LadderEntry>& store_ladder() {
  // run_versions walks this list as it stands and does not sort it, so the position of an entry is
  // its order of execution. A step placed before the one that makes its tables would fail.
  static const std::vector<LadderEntry> steps = {
      {1, schema::step_review_guard_suspension},
      {1, schema::step_v1},
      {1, schema::step_legacy_output_gap_repair},
      {1, schema::step_legacy_output_conversion_repair},
      {5, schema::step_v5},
      {6, schema::step_v6},
      {7, schema::step_v7},
      {8, schema::step_v8},
      {9, schema::step_v9},
      {10, schema::step_v10},
      {11, schema::step_v11},
      {12, schema::step_v12},
      {13, schema::step_v13},
      {14, schema::step_v14},
      {15, schema::step_v15},
      {16, schema::step_v16},
      {17, schema::step_v17},
      {18, schema::step_v18},
      {19, schema::step_v19},
      {20, schema::step_v20},
      {21, schema::step_v21},
      {22, schema::step_v22},
      {23, schema::step_v23},
      {24, schema::step_v24},
      {25, schema::step_v25},
      {26, schema::step_v26},
      {27, schema::step_v27},
      {28, schema::step_v28},
      {29, schema::step_v29},
      {30, schema::step_v30},
      {31, schema::step_v31},
      {32, schema::step_v32},
      {33, schema::step_v33},
      {34, schema::step_v34},
      {35, schema::step_v35},
      {36, schema::step_v36},
      {37, schema::step_v37_recovery_schema},
      {39, schema::step_v39},
  };
  return steps;
}

// error() is asked for only when the result holds one. The failure is not fatal, so the calling
// test goes on.
void expect_ok(const schema::SchemaResult<void>& r) {
  EXPECT_TRUE(r) << (r ? std::string() : r.error().display());
}

// Runs the store's steps of versions [from, to] in one transaction, releases the
// deferred foreign-key checks (as the ladder does after its validation) and commits.
void run_versions(sqlite::Connection& db, int from, int to) {
  // An ASSERT that fails below leaves this function with the transaction uncommitted, and it rolls
  // back as `tx` goes out of scope. The return ends this function, not the test body that called
  // it.
  auto tx = sqlite::Transaction::begin_immediate(db);
  ASSERT_TRUE(tx) << tx.error().message;
  for (const auto& entry : store_ladder()) {
    // Both ends of the range count: 13 to 39 runs the steps of 13 and of 39 too.
    if (entry.version < from || entry.version > to) continue;
    auto r = entry.step(db);
    ASSERT_TRUE(r) << r.error().display();
  }
  ASSERT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  expect_ok(schema::step_v23_foreign_key_release(db));
  auto committed = tx->commit();
  ASSERT_TRUE(committed) << committed.error().message;
}

// Runs one step in its own transaction, with the release before the commit.
schema::SchemaResult<void> run_step(sqlite::Connection& db, StepFn step) {
  auto tx = sqlite::Transaction::begin_immediate(db);
  EXPECT_TRUE(tx);
  auto r = step(db);
  // Returning here drops the transaction without a commit, so whatever the step had done is
  // undone. The test of version 29 relies on this: the refused experiment is still there
  // afterwards.
  if (!r) return r;
  if (auto release = schema::step_v23_foreign_key_release(db); !release) return release;
  auto committed = tx->commit();
  EXPECT_TRUE(committed) << committed.error().message;
  return {};
}

// For a query that must give one row. With no row it returns an empty string and with several the
// first, having recorded the failure, so the caller can still compare without reading past the
// end.
std::string one(sqlite::Connection& db, const std::string& sql) {
  auto all = rows(db, sql);
  EXPECT_EQ(all.size(), 1u) << sql;
  return all.empty() ? std::string() : all.front();
}

// If the statement succeeds after all, the returned string is empty, so a caller's search for the
// expected text fails as well and both failures point at the same SQL.
std::string exec_error(sqlite::Connection& db, const std::string& sql) {
  auto r = db.exec(sql);
  EXPECT_FALSE(r) << "expected a failure: " << sql;
  return r ? std::string() : r.error().message;
}

// Two checks because neither covers the other: SQLite's quick_check does not look for broken
// foreign keys, and the foreign-key check does not look at the file's structure. A damaged file
// gives rows other than a single "ok".
void expect_integrity(sqlite::Connection& db) {
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(one(db, "PRAGMA quick_check"), "ok");
}

// The tables each foreign key of `table` points at, sorted.
std::vector<std::string> referenced_tables(sqlite::Connection& db, const std::string& table) {
  // DISTINCT folds several keys to one parent into one name. A reference that followed a renamed
  // table to its temporary name would show here. The table name is pasted into the SQL, so it must
  // hold no quote.
  return rows(db, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list('" + table + "') ORDER BY 1");
}

// Gives each test an empty database in a directory of its own. Members are destroyed in reverse
// order, so the connection closes before its directory goes; keep `temp_` declared first. The
// database is a real file because one test opens it through a second connection.
class LadderFile : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_file(temp_.path() / "ladder.sqlite3"); }
  test::TempDir temp_;
  sqlite::Connection db_;
};

// --- a fresh file through version 39 -------------------------------------------------

class FreshThrough39 : public LadderFile {
 protected:
  // The base opens the file, so it has to run first. A fatal failure inside run_versions, when it
  // happens during SetUp, keeps the test body from running on a half-built schema.
  void SetUp() override {
    LadderFile::SetUp();
    run_versions(db_, 1, 39);
  }

  // Names workspace_title_identity because after version 29 the column is NOT NULL without a
  // default. The date and time satisfy the CHECKs, and the timestamps are the plain text 't', so
  // that a row stamped later by a trigger can be told from an untouched one.
  void insert_experiment(const std::string& id, const std::string& identity = "experiment") {
    exec(db_,
         "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
         "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
         "workspace_title_identity) VALUES ('" +
             id + "', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't', 't', '" + identity + "')");
  }
  // The experiment must be inserted before its run, since the run's foreign key points at it. The
  // identity is 'run' here, where an experiment has 'experiment'.
  void insert_run(const std::string& id, const std::string& experiment) {
    exec(db_,
         "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
         "created_local_time, created_at, updated_at, workspace_title_identity) VALUES ('" +
             id + "', '" + experiment + "', 'p', 'run', 'draft', '2024-05-06', '0930', 't', 't', 'run')");
  }
  // A pair of experiment and sort_order may occur once, by a unique index, so callers give each
  // run of an experiment its own place. The 't' in updated_at is what the compaction test looks
  // for.
  void insert_representative(const std::string& id, const std::string& experiment, const std::string& run,
                             int sort_order) {
    exec(db_,
         "INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, created_at, "
         "updated_at) VALUES ('" +
             id + "', '" + experiment + "', '" + run + "', " + std::to_string(sort_order) + ", 't', 't')");
  }
  // Representative runs of `experiment` as "run:sort_order" in sort order.
  std::vector<std::string> representatives(const std::string& experiment) {
    return rows(db_, "SELECT run_id || ':' || sort_order FROM experiment_representative_runs WHERE experiment_id = '" +
                         experiment + "' ORDER BY sort_order");
  }
  // Three runs of e1 stored A, B, C and reordered to A=0, C=1, B=2, so that B's
  // row (stored before C's) now sorts after it.
  void reordered_representatives() {
    // Sets up the state in which storage order and sort order disagree, which a compaction that
    // moves rows one after another has to survive.
    insert_experiment("e1");
    for (const char* run : {"ra", "rb", "rc"}) insert_run(run, "e1");
    insert_representative("a", "e1", "ra", 0);
    insert_representative("b", "e1", "rb", 1);
    insert_representative("c", "e1", "rc", 2);
    // Places 1 and 2 cannot be swapped directly, as the unique index would refuse the first
    // update. So b is parked at 9, c takes the 1 it left, and b then takes 2.
    exec(db_,
         "UPDATE experiment_representative_runs SET sort_order = 9 WHERE id = 'b';"
         "UPDATE experiment_representative_runs SET sort_order = 1 WHERE id = 'c';"
         "UPDATE experiment_representative_runs SET sort_order = 2 WHERE id = 'b';");
    ASSERT_EQ(representatives("e1"), (std::vector<std::string>{"ra:0", "rc:1", "rb:2"}));
  }
};

TEST_F(FreshThrough39, WritesEachRowWithItsExactName) {
  // Row 37 is absent although the recovery schema of that version has run: this step alone writes
  // no row, and the row appears with the engine's full ladder in the last test. There is no row 38
  // either.
  EXPECT_EQ(rows(db_, "SELECT version || ' ' || name FROM schema_migrations WHERE version >= 13 ORDER BY version"),
            (std::vector<std::string>{
                "13 output_file_ref_contract_schema",
                "14 output_source_link_schema",
                "15 output_gap_feedback_card_schema",
                "16 research_trace_event_preference_schema",
                "17 file_identity_and_current_manuscript_binding",
                "18 managed_root_setting_schema",
                "19 manuscript_channel_schema",
                "20 literature_channel_partial_repair",
                "21 literature_candidate_file_ref_metadata",
                "22 experiment_run_business_model_and_structured_fields",
                "23 experiment_run_created_local_time_freeze",
                "24 experiment_run_workspace_title_identity",
                "25 experiment_provisioning_identity",
                "26 experiment_run_provisioning_identity",
                "27 experiment_representative_run",
                "28 experiment_file_body_single_source",
                "29 experiment_workspace_identity_enforcement_and_dev_cleanup",
                "30 experiment_shared_open_file_ref_identity",
                "31 experiment_run_multi_manuscript_identity",
                "32 experiment_run_switch_durable_recovery",
                "33 experiment_run_save_as_durable_operation",
                "34 experiment_run_switch_context_snapshot",
                "35 experiment_run_switch_canonical_writeback",
                "36 experiment_manuscript_final_convergence",
                "39 experiment_generated_field_reconciliation",
            }));
  expect_integrity(db_);
}

TEST_F(FreshThrough39, LeavesTheShapesOfItsTables) {
  // These columns existed earlier on the ladder: version 13 takes file_path out of outputs, and
  // version 17 takes experiment_id out of file_refs.
  EXPECT_FALSE(*schema::column_exists(db_, "file_refs", "experiment_id"));
  EXPECT_FALSE(*schema::column_exists(db_, "file_refs", "run_id"));
  EXPECT_FALSE(*schema::column_exists(db_, "outputs", "file_path"));
  // Both tables get the same three required columns, so a rule added to one and forgotten on the
  // other shows here with its table and column.
  for (const char* table : {"experiments", "experiment_runs"}) {
    for (const char* column : {"created_local_date", "created_local_time", "workspace_title_identity"}) {
      EXPECT_TRUE(*schema::column_is_not_null(db_, table, column)) << table << "." << column;
    }
    EXPECT_TRUE(*schema::column_exists(db_, table, "summary_other")) << table;
  }
  EXPECT_TRUE(*schema::column_exists(db_, "experiment_runs", "variable_parameter_summary"));

  // What index_matches_contract is given to compare: table, name, columns in order and uniqueness.
  // A partial index's WHERE clause is not among them; for the switch recoveries its effect is
  // tested separately, by inserting rows.
  struct Index {
    const char* table;
    const char* name;
    std::vector<std::string> columns;
    bool unique;
  };
  // The columns are the final ones. Version 17 leaves idx_file_refs_identity with five columns; by
  // version 39 it has seven, with manuscript_channel and location_mode added. A later step that
  // rebuilds one of these tables has to recreate its indexes, because dropping a table drops them.
  const Index indexes[] = {
      {"file_refs",
       "idx_file_refs_identity",
       {"owner_type", "owner_id", "manuscript_channel", "resource_kind", "file_role", "location_mode",
        "path_identity_key"},
       true},
      {"file_refs", "idx_file_refs_experiment_default_folder_owner", {"owner_type", "owner_id"}, true},
      {"file_refs", "idx_file_refs_experiment_run_default_folder_owner", {"owner_type", "owner_id"}, true},
      {"file_refs", "idx_file_refs_candidate_request", {"owner_type", "owner_id", "candidate_request_id"}, true},
      {"manuscript_bindings", "idx_manuscript_bindings_default_folder", {"default_folder_file_ref_id"}, false},
      {"manuscript_bindings", "idx_manuscript_bindings_default_manuscript", {"default_manuscript_file_ref_id"}, false},
      {"manuscript_bindings", "idx_manuscript_bindings_current", {"current_file_ref_id"}, false},
      {"experiments", "idx_experiments_project_id", {"project_id"}, false},
      {"experiments", "idx_experiments_task_id", {"task_id"}, false},
      {"experiments", "idx_experiments_deleted_at", {"deleted_at"}, false},
      {"experiment_runs", "idx_experiment_runs_experiment_id", {"experiment_id"}, false},
      {"experiment_runs", "idx_experiment_runs_project_id", {"project_id"}, false},
      {"experiment_runs", "idx_experiment_runs_deleted_at", {"deleted_at"}, false},
      {"experiment_representative_runs", "uq_experiment_representative_runs_experiment_sort",
       {"experiment_id", "sort_order"}, true},
      {"experiment_run_manuscript_switch_recoveries", "idx_run_switch_recovery_unresolved_owner",
       {"run_id", "manuscript_channel"}, true},
      {"experiment_manuscript_switch_recoveries", "idx_experiment_switch_recovery_unresolved_owner",
       {"experiment_id", "manuscript_channel"}, true},
  };
  for (const auto& index : indexes) {
    auto matches = schema::index_matches_contract(db_, index.table, index.name, index.columns, index.unique);
    // The probe has to have worked before its answer is read, hence the ASSERT. A wrong index is
    // an EXPECT, so the rest of the list is still checked.
    ASSERT_TRUE(matches);
    EXPECT_TRUE(*matches) << index.name;
  }
  for (const char* gone : {"idx_file_refs_experiment_managed_manuscript_owner",
                           "idx_file_refs_experiment_run_managed_manuscript_owner", "idx_file_refs_experiment_id"}) {
    EXPECT_FALSE(*schema::index_exists(db_, gone)) << gone;
  }
  // The owner-private Save As tables live until versions 43 and 44 drop them.
  EXPECT_TRUE(*schema::table_exists(db_, "experiment_run_manuscript_save_as_operations"));
  EXPECT_TRUE(*schema::table_exists(db_, "experiment_manuscript_save_as_operations"));
  EXPECT_TRUE(*schema::representative_run_compact_trigger_is_current(db_));
  // The binding table is stored exactly as its constant creates it, under its own
  // name (not the quoted name a rename leaves).
  EXPECT_EQ(*schema::table_sql(db_, "manuscript_bindings"), schema::stored_create_text(schema::kManuscriptBindingsTableSql));
}

// Checks the column rules through real inserts, so that it holds however the constraints are
// worded. The experiments table gets the full range of cases, the runs table the missing identity.
TEST_F(FreshThrough39, ExperimentAndRunRowsFollowTheirColumnRules) {
  // A null identity leaves the column out of the statement altogether. This shows that there is no
  // default to fall back on, which inserting an explicit NULL would not show.
  auto experiment = [](const char* date, const char* time, const char* identity) {
    return std::string("INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, "
                       "sensor_config, data_path, result_summary, created_local_date, created_local_time, "
                       "created_at, updated_at") +
           (identity ? ", workspace_title_identity" : "") + ") VALUES ('x', 'p', 'n', 'm', 'f', 's', 'd', 'r', '" +
           date + "', '" + time + "', 't', 't'" + (identity ? std::string(", '") + identity + "'" : "") + ")";
  };
  struct Case {
    const char* date;
    const char* time;
    const char* identity;
    const char* error;  // nullptr: accepted
  };
  // The time is checked as a clock time, not just as four digits: 2359 passes, while 2400 and 1260
  // fail on hour and minute. The date must have exact width, so a trailing blank or a one-digit
  // month is refused. Blanks around an identity are accepted, but an identity of blanks alone is
  // not.
  const Case cases[] = {
      {"2024-02-29", "2359", "experiment", nullptr},
      {"2024-05-06", "0000", "  title  ", nullptr},
      {"2024-05-06", "0930", nullptr, "NOT NULL constraint failed: experiments.workspace_title_identity"},
      {"2024-05-06", "0930", "   ", "CHECK constraint failed"},
      {"2024-05-06 ", "0930", "experiment", "CHECK constraint failed"},
      {"2024/05/06", "0930", "experiment", "CHECK constraint failed"},
      {"2024-5-06", "0930", "experiment", "CHECK constraint failed"},
      {"2024-05-06", "2400", "experiment", "CHECK constraint failed"},
      {"2024-05-06", "1260", "experiment", "CHECK constraint failed"},
      {"2024-05-06", "930", "experiment", "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    const std::string sql = experiment(c.date, c.time, c.identity);
    if (c.error == nullptr) {
      exec(db_, sql);
      // The accepted cases share the id 'x', so the row is removed before the next one is
      // inserted.
      exec(db_, "DELETE FROM experiments");
    } else {
      EXPECT_NE(exec_error(db_, sql).find(c.error), std::string::npos) << sql;
    }
  }
  // The experiment exists, so the missing identity is the one thing wrong with the run that
  // follows.
  insert_experiment("e1");
  EXPECT_NE(exec_error(db_,
                       "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, "
                       "created_local_date, created_local_time, created_at, updated_at) VALUES ('r', 'e1', 'p', "
                       "'t', 's', '2024-05-06', '0930', 't', 't')")
                .find("NOT NULL constraint failed: experiment_runs.workspace_title_identity"),
            std::string::npos);
}

TEST_F(FreshThrough39, BindingsRootAndCandidatesRefuseWhatTheirConstraintsForbid) {
  // One owner may have a binding in each of two channels. The next insert repeats owner and
  // channel under a new id, so it is the combination that must be unique, not the id.
  exec(db_,
       "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, created_at, updated_at) "
       "VALUES ('b1', 'literature', 'l1', 'literature_outline', 't', 't'),"
       "       ('b2', 'literature', 'l1', 'dedicated_notes', 't', 't')");
  // The insert names no schema_version, so the 2 comes from the column's default.
  EXPECT_EQ(one(db_, "SELECT schema_version FROM manuscript_bindings WHERE id = 'b1'"), "2");
  EXPECT_NE(exec_error(db_, "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, "
                            "created_at, updated_at) VALUES ('b3', 'literature', 'l1', 'dedicated_notes', 't', 't')")
                .find("UNIQUE constraint failed"),
            std::string::npos);
  // The channel is outside what the CHECK admits for a project. Owner and id are new, so no
  // uniqueness rule can be what refuses the row.
  EXPECT_NE(exec_error(db_, "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, "
                            "created_at, updated_at) VALUES ('b4', 'project', 'p1', 'secondary', 't', 't')")
                .find("CHECK constraint failed"),
            std::string::npos);

  // The table is held to one row: the CHECK admits no id but 'managed-root', and the key admits
  // that id once.
  exec(db_, "INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) "
            "VALUES ('managed-root', '/r', 't', 't')");
  EXPECT_NE(exec_error(db_, "INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) "
                            "VALUES ('other-root', '/r', 't', 't')")
                .find("CHECK constraint failed"),
            std::string::npos);
  // The insert above left schema_version to its default. The CHECK holds on update too, so a later
  // format of this row would need a change of the table.
  EXPECT_NE(exec_error(db_, "UPDATE managed_root_settings SET schema_version = 2").find("CHECK constraint failed"),
            std::string::npos);

  // `request` and `deleted_at` are pasted in as SQL, not as text: callers pass "'req-1'" with its
  // quotes for a string and "NULL" for a null.
  auto file_ref = [](const char* id, const char* request, const char* deleted_at) {
    return std::string("INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, "
                       "candidate_request_id, created_at, updated_at, deleted_at) VALUES ('") +
           id + "', 'literature', 'l1', 'md', '/" + id + "', '/" + id + "', 't', " + request + ", 't', 't', " +
           deleted_at + ")";
  };
  // f1 counts as deleted and still blocks f2: a request id stays taken after its file reference is
  // deleted. Rows without a request do not clash, because SQLite treats nulls in a unique index as
  // distinct, so f3 and f4 both go in.
  exec(db_, file_ref("f1", "'req-1'", "'gone'"));
  EXPECT_NE(exec_error(db_, file_ref("f2", "'req-1'", "NULL")).find("UNIQUE constraint failed"), std::string::npos);
  exec(db_, file_ref("f3", "NULL", "NULL"));
  exec(db_, file_ref("f4", "NULL", "NULL"));
}

TEST_F(FreshThrough39, OneUnresolvedSwitchRecoveryPerOwnerAndChannel) {
  // The recovery rows point at an experiment, a run, three file references and a binding. They are
  // made first so that the uniqueness of the unresolved row is the one rule that can refuse an
  // insert below.
  insert_experiment("e1");
  insert_run("r1", "e1");
  exec(db_, "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, created_at, "
            "updated_at) VALUES ('old', 'experiment', 'e1', 'md', '/o', '/o', 't', 't', 't'), "
            "('default', 'experiment', 'e1', 'md', '/d', '/d', 't', 't', 't'), "
            "('target', 'experiment', 'e1', 'md', '/t', '/t', 't', 't', 't');"
            "INSERT INTO manuscript_bindings (id, owner_type, owner_id, created_at, updated_at) "
            "VALUES ('b1', 'experiment', 'e1', 't', 't')");
  // A recovery row with every NOT NULL column without a default filled in.
  auto recovery = [&](const std::string& table, const std::string& id, const std::string& owner_type,
                      const std::string& phase) {
    std::string columns, values;
    // The two recovery tables differ in their columns, so the statement is built from the table's
    // own description. Columns that are nullable or have a default are left out, and a required
    // column added later gets a filler value.
    for (const auto& row : rows(db_, "SELECT name || '|' || type FROM pragma_table_info('" + table +
                                         "') WHERE \"notnull\" = 1 AND dflt_value IS NULL")) {
      const std::string name = row.substr(0, row.find('|'));
      std::string value = "'v'";
      // The type gives a first filler and the tests by name below replace it, so their order
      // matters: the later assignment wins. A required column with its own CHECK or foreign key
      // needs a line of its own here.
      if (row.ends_with("|INTEGER")) value = "1";
      if (name == "recovery_id" || name == "operation_id") value = "'" + id + "'";
      if (name == "owner_type") value = "'" + owner_type + "'";
      if (name == "manuscript_channel") value = "'primary'";
      if (name == "phase") value = "'" + phase + "'";
      // Matches by ending, so that columns with a prefix before location_mode get an allowed value
      // as well.
      if (name.ends_with("location_mode")) value = "'managed'";
      if (name == "run_id") value = "'r1'";
      if (name == "experiment_id") value = "'e1'";
      if (name == "binding_id") value = "'b1'";
      if (name == "old_current_file_ref_id") value = "'old'";
      if (name == "default_file_ref_id") value = "'default'";
      if (name == "target_file_ref_id") value = "'target'";
      columns += (columns.empty() ? "" : ", ") + name;
      values += (values.empty() ? "" : ", ") + value;
    }
    // Hands back the result instead of expecting success, because one of the inserts below has to
    // fail.
    return db_.exec("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
  };
  struct Case {
    const char* table;
    const char* owner_type;
  };
  for (const Case c : {Case{"experiment_run_manuscript_switch_recoveries", "experimentRun"},
                       Case{"experiment_manuscript_switch_recoveries", "experiment"}}) {
    SCOPED_TRACE(c.table);
    // Rows 1 and 4 are in finished phases and take no place. Row 2, prepared, takes the one place
    // for its owner and channel, so row 3 clashes although its phase is a different one: the index
    // asks whether a recovery is unresolved, not which phase it is in.
    EXPECT_TRUE(recovery(c.table, "1", c.owner_type, "resolved"));
    EXPECT_TRUE(recovery(c.table, "2", c.owner_type, "prepared"));
    auto second = recovery(c.table, "3", c.owner_type, "writeback_unknown");
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("UNIQUE constraint failed"), std::string::npos) << second.error().message;
    EXPECT_TRUE(recovery(c.table, "4", c.owner_type, "cancelled_safe"));
  }
  expect_integrity(db_);
}

// --- representative runs --------------------------------------------------------------

TEST_F(FreshThrough39, DeletingARepresentativeRunMovesTheLaterOnesDownAndStampsThem) {
  // The second experiment is there for scope. Its run s2 also sits at place 1, so a compaction
  // that forgot to filter by experiment would move or stamp a row of e2.
  insert_experiment("e1");
  insert_experiment("e2");
  for (const char* run : {"r1", "r2", "r3", "r4"}) insert_run(run, "e1");
  insert_run("s1", "e2");
  insert_run("s2", "e2");
  insert_representative("a", "e1", "r1", 0);
  insert_representative("b", "e1", "r2", 1);
  insert_representative("c", "e1", "r3", 2);
  insert_representative("d", "e1", "r4", 3);
  insert_representative("x", "e2", "s1", 0);
  insert_representative("y", "e2", "s2", 1);

  // b leaves place 1, so c goes from 2 to 1 and d from 3 to 2, while a at 0 stays.
  exec(db_, "DELETE FROM experiment_representative_runs WHERE id = 'b'");
  EXPECT_EQ(representatives("e1"), (std::vector<std::string>{"r1:0", "r3:1", "r4:2"}));
  // The rows still marked 't' are those the trigger left alone: a, before the gap, and both rows
  // of e2.
  EXPECT_EQ(rows(db_, "SELECT id FROM experiment_representative_runs WHERE updated_at = 't' ORDER BY id"),
            (std::vector<std::string>{"a", "x", "y"}));
  // The pattern is the form of SQLite's CURRENT_TIMESTAMP. The two matches are c and d, the rows
  // that moved.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM experiment_representative_runs WHERE updated_at GLOB "
                       "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            2);
  EXPECT_EQ(representatives("e2"), (std::vector<std::string>{"s1:0", "s2:1"}));

  // The last one leaves nothing to move.
  exec(db_, "DELETE FROM experiment_representative_runs WHERE id = 'd'");
  EXPECT_EQ(representatives("e1"), (std::vector<std::string>{"r1:0", "r3:1"}));
}

// Goes through the ways in which rows can leave the relation, each starting from the reordered
// state, and asks that the places left run from 0 without a gap.
TEST_F(FreshThrough39, AfterAReorderRemovingCleaningUpAndDeletingAllKeepTheOrderDense) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> left;
  };
  // Every case starts with ra at 0, rc at 1 and rb at 2. Removing a and b in one statement fires
  // the trigger once for each row, and rc still ends at 0. Cleaning up a run deletes from
  // experiment_runs alone, so its relation goes through the foreign key's cascade, which fires the
  // trigger too.
  const Case cases[] = {
      {"remove one", "DELETE FROM experiment_representative_runs WHERE id = 'a'", {"rc:0", "rb:1"}},
      {"remove the middle one", "DELETE FROM experiment_representative_runs WHERE id = 'c'", {"ra:0", "rb:1"}},
      {"remove two in one statement", "DELETE FROM experiment_representative_runs WHERE id IN ('a', 'b')",
       {"rc:0"}},
      {"clean up a run", "DELETE FROM experiment_runs WHERE id = 'ra'", {"rc:0", "rb:1"}},
      {"clean up an experiment's relations", "DELETE FROM experiment_representative_runs WHERE experiment_id = 'e1'",
       {}},
      {"delete the experiment", "DELETE FROM experiment_runs; DELETE FROM experiments WHERE id = 'e1'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Children go before their parents, so the foreign keys allow each delete. Clearing the tables
    // lets the helper reuse the same ids in every case.
    exec(db_, "DELETE FROM experiment_representative_runs; DELETE FROM experiment_runs; DELETE FROM experiments");
    reordered_representatives();
    exec(db_, c.sql);
    EXPECT_EQ(representatives("e1"), c.left);
    expect_integrity(db_);
  }
}

// The single-update trigger that earlier files carry.
constexpr const char* kLegacyCompactTrigger = R"sql(CREATE TRIGGER trg_experiment_representative_runs_compact_after_delete
           AFTER DELETE ON experiment_representative_runs
           BEGIN
             UPDATE experiment_representative_runs
             SET sort_order = sort_order - 1,
                 updated_at = CURRENT_TIMESTAMP
             WHERE experiment_id = OLD.experiment_id
               AND sort_order > OLD.sort_order;
           END;)sql";

TEST_F(FreshThrough39, TheLegacyTriggerFailsAfterAReorderUntilItIsReplaced) {
  // The old trigger takes the very name of the current one. This is why the probe below has to
  // judge it by its body: a test of the name would find nothing to replace.
  exec(db_, "DROP TRIGGER trg_experiment_representative_runs_compact_after_delete;");
  exec(db_, kLegacyCompactTrigger);
  EXPECT_FALSE(*schema::representative_run_compact_trigger_is_current(db_));
  reordered_representatives();
  // Deleting a calls for c to go from 1 to 0 and b from 2 to 1. A single UPDATE that reaches b
  // first writes 1 while c still holds it, and SQLite checks uniqueness row by row. The failure
  // undoes the whole DELETE, so a is still there to be removed again below.
  EXPECT_NE(exec_error(db_, "DELETE FROM experiment_representative_runs WHERE id = 'a'").find("UNIQUE constraint failed"),
            std::string::npos);

  // In autocommit mode the replacement is its own transaction.
  auto replaced = schema::replace_legacy_representative_run_compact_trigger(db_);
  ASSERT_TRUE(replaced) << replaced.error().display();
  // The value tells whether a trigger was replaced, apart from whether the call succeeded: true
  // here, and false for the second call, which finds the current trigger and changes nothing.
  EXPECT_TRUE(*replaced);
  EXPECT_TRUE(*schema::representative_run_compact_trigger_is_current(db_));
  exec(db_, "DELETE FROM experiment_representative_runs WHERE id = 'a'");
  EXPECT_EQ(representatives("e1"), (std::vector<std::string>{"rc:0", "rb:1"}));

  auto again = schema::replace_legacy_representative_run_compact_trigger(db_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(FreshThrough39, TheReplacementJoinsAnOpenTransactionAndRollsBackWithIt) {
  exec(db_, "DROP TRIGGER trg_experiment_representative_runs_compact_after_delete;");
  exec(db_, kLegacyCompactTrigger);
  {
    // The block bounds the transaction. It is never committed, so leaving the block rolls it back;
    // had the replacement committed on its own, the new trigger would survive.
    auto tx = sqlite::Transaction::begin_immediate(db_);
    ASSERT_TRUE(tx);
    auto replaced = schema::replace_legacy_representative_run_compact_trigger(db_);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(*replaced);
    EXPECT_TRUE(*schema::representative_run_compact_trigger_is_current(db_));
  }  // rolled back
  // The old body is back under the same name. The second check rules out that the rollback left
  // the table with no trigger at all, which would also make the first one false.
  EXPECT_FALSE(*schema::representative_run_compact_trigger_is_current(db_));
  EXPECT_TRUE(*schema::trigger_exists(db_, schema::kRepresentativeRunCompactTriggerName));

  // A file without the table has nothing to replace.
  auto empty = open_memory();
  // An empty database gives success with the value false, so a caller need not test for the table
  // beforehand.
  auto nothing = schema::replace_legacy_representative_run_compact_trigger(empty);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(FreshThrough39, TheReplacementReportsItsLabelsOnFailure) {
  exec(db_, "DROP TRIGGER trg_experiment_representative_runs_compact_after_delete;");
  exec(db_, kLegacyCompactTrigger);
  // A second, read-only connection to the same file can read the schema and see that the trigger
  // is outdated, but cannot write. The call therefore fails in the replacement itself and not in
  // the search.
  auto read_only = sqlite::Connection::open((temp_.path() / "ladder.sqlite3").string(), store::kReadOnlyOpenFlags);
  ASSERT_TRUE(read_only);
  auto r = schema::replace_legacy_representative_run_compact_trigger(*read_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "DB_MIGRATION_FAILED");
  EXPECT_EQ(r.error().stage, schema::kRepresentativeRunCompactTriggerRepairStage);
  // The label is 27, the version that brought in the representative runs, although the repair runs
  // on a file already at version 39.
  EXPECT_EQ(r.error().version, 27);
  EXPECT_EQ(r.error().table, std::optional<std::string>("experiment_representative_runs"));
  EXPECT_NE(r.error().message.find("readonly"), std::string::npos) << r.error().message;
  // Dropping and creating must stand or fall together: after the failure the legacy trigger is
  // still in place, so deletes do not go without compaction.
  EXPECT_TRUE(*schema::trigger_exists(db_, schema::kRepresentativeRunCompactTriggerName));
  EXPECT_FALSE(*schema::representative_run_compact_trigger_is_current(db_));
}

// --- guards and reruns ------------------------------------------------------------------

TEST_F(LadderFile, StepsGuardedByTheirRowDoNothingTheSecondTime) {
  run_versions(db_, 1, 39);
  // Indexes that SQLite makes by itself have no SQL text. Without COALESCE the null would swallow
  // the whole line, and a change among them would go unseen.
  const auto before = rows(db_, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY 1");
  // Includes applied_at, so that a row deleted and written again, with the same version and name,
  // could show as a difference.
  const auto ledger = rows(db_, "SELECT version || name || applied_at FROM schema_migrations ORDER BY version");
  // Rows 23 and 35 are plain INSERTs: a second run that got past its row test fails.
  run_versions(db_, 13, 39);
  // Equal text means that no table was rebuilt into a different shape and no index or trigger was
  // lost on the second run.
  EXPECT_EQ(rows(db_, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY 1"), before);
  EXPECT_EQ(rows(db_, "SELECT version || name || applied_at FROM schema_migrations ORDER BY version"), ledger);
}

TEST_F(LadderFile, RowTestsDecideWhetherTheDataRewritesRun) {
  // Stops at 21, which leaves row 20 present and row 22 absent: the two starting points this test
  // needs.
  run_versions(db_, 1, 21);
  // One entry is retired, two are to stay. The blank after each comma matters too: the rewrite
  // puts the JSON out without it, so a text that keeps its blanks has not been rewritten.
  const std::string fields =
      R"([{"name":"summaryOther","value":"x"}, {"name":"keep","value":1}, {"name":"runSummaryOther"}])";
  exec(db_, "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
            "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
            "custom_fields) VALUES ('e1', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't', 't', '" +
                fields + "')");
  // The row claims the outline channel, and just its path speaks of dedicated notes. It has a
  // drive letter, backslashes and capitals, none of which may keep the repair from recognising it.
  exec(db_, "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, file_role, "
            "manuscript_channel, created_at, updated_at) VALUES ('n1', 'literature', 'l1', 'md', "
            "'C:\\Lit\\Dedicated-Notes-1.md', 'k1', 't', 'manuscript', 'literature_outline', 't', 't')");

  // Row 20 present: the literature repair does not touch the notes.
  expect_ok(run_step(db_, schema::step_v20));
  EXPECT_EQ(one(db_, "SELECT manuscript_channel FROM file_refs WHERE id = 'n1'"), "literature_outline");
  // Taking the row away makes the step treat the file as not yet repaired, though its schema is
  // already past that version.
  exec(db_, "DELETE FROM schema_migrations WHERE version = 20");
  expect_ok(run_step(db_, schema::step_v20));
  EXPECT_EQ(one(db_, "SELECT manuscript_channel FROM file_refs WHERE id = 'n1'"), "dedicated_notes");

  // Row 22 absent: retired outline entries go; present: they stay.
  expect_ok(run_step(db_, schema::step_v22));
  // In the experiments table summaryOther goes and runSummaryOther stays. The first run also
  // writes row 22, which is what stops the second run below from touching the fields put back.
  EXPECT_EQ(one(db_, "SELECT custom_fields FROM experiments"), R"([{"name":"keep","value":1},{"name":"runSummaryOther"}])");
  exec(db_, "UPDATE experiments SET custom_fields = '" + fields + "'");
  expect_ok(run_step(db_, schema::step_v22));
  EXPECT_EQ(one(db_, "SELECT custom_fields FROM experiments"), fields);
}

// Uses an extra column as a marker: a rebuild creates the table from the step's own definition and
// loses the column, while a step that leaves the table alone keeps it.
TEST_F(LadderFile, Version35RebuildsTheRunRecoveryTableOnlyWithoutItsRow) {
  run_versions(db_, 1, 34);
  exec(db_, "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
            "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
            "workspace_title_identity) VALUES ('e1', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't', "
            "'t', 'experiment')");
  // Two of the three entries are the retired notes fields, so the rewrite of the runs' custom
  // fields has something to remove and something to keep.
  exec(db_, "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
            "created_local_time, created_at, updated_at, workspace_title_identity, custom_fields) VALUES ('r1', "
            "'e1', 'p', 't', 's', '2024-05-06', '0930', 't', 't', 'run', "
            "'[{\"name\":\"recordNotes\"},{\"name\":\"generalNotes\"},{\"name\":\"other\"}]')");
  exec(db_, "ALTER TABLE experiment_run_manuscript_switch_recoveries ADD COLUMN extra_note TEXT");

  expect_ok(run_step(db_, schema::step_v35));
  EXPECT_FALSE(*schema::column_exists(db_, "experiment_run_manuscript_switch_recoveries", "extra_note"));
  EXPECT_EQ(one(db_, "SELECT custom_fields FROM experiment_runs"), R"([{"name":"other"}])");
  EXPECT_EQ(one(db_, "SELECT name FROM schema_migrations WHERE version = 35"), "experiment_run_switch_canonical_writeback");

  // Puts the marker back after the rebuild. Row 35 now exists, so the same step must pass the
  // table by and the column survives.
  exec(db_, "ALTER TABLE experiment_run_manuscript_switch_recoveries ADD COLUMN extra_note TEXT");
  expect_ok(run_step(db_, schema::step_v35));
  EXPECT_TRUE(*schema::column_exists(db_, "experiment_run_manuscript_switch_recoveries", "extra_note"));
}

TEST_F(LadderFile, Version29RefusesNonDefaultIdentitiesAndOtherwiseClearsExperimentData) {
  run_versions(db_, 1, 28);
  auto experiment = [&](const std::string& id, const std::string& identity) {
    exec(db_, "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
              "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
              "workspace_title_identity) VALUES ('" +
                  id + "', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't', 't', '" + identity + "')");
  };
  // 'run' is the default identity of runs, not of experiments, so on an experiment it counts as a
  // name someone gave and is refused just like "Named".
  for (const char* identity : {"Named", "run"}) {
    SCOPED_TRACE(identity);
    experiment("e-refused", identity);
    auto r = run_step(db_, schema::step_v29);
    ASSERT_FALSE(r);
    // Compares the whole error, message included. The step that clears experiment data must say
    // why it refused before anything is lost.
    EXPECT_EQ(r.error(), schema::schema_error("DB_MIGRATION_FAILED", "experiment-workspace-identity-enforcement", 29,
                                              "experiments", schema::kV29RefusalMessage));
    // The refused experiment is still there, because run_step dropped its transaction. It is then
    // deleted by hand, so that the next identity is the only one that can cause a refusal.
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM experiments"), 1);
    exec(db_, "DELETE FROM experiments");
  }

  // Default, blank and NULL-free identities pass; everything about experiments goes.
  experiment("e1", "experiment");
  // An identity of blanks passes as though none had been given, although the finished table
  // refuses such a value. This works because the step removes the experiments before the stricter
  // rule applies to them.
  experiment("e2", "  ");
  exec(db_, "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
            "created_local_time, created_at, updated_at) VALUES ('r1', 'e1', 'p', 't', 's', '2024-05-06', '0930', "
            "'t', 't')");
  exec(db_, "INSERT INTO result_metrics (id, run_id, experiment_id, name, value, created_at, updated_at) VALUES "
            "('m1', 'r1', 'e1', 'n', 'v', 't', 't')");
  // One reference belongs to a run and the other to a project. References name their owner by type
  // and id, so the clearing has to pick out those of experiments and runs and leave f2.
  exec(db_, "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, created_at, "
            "updated_at) VALUES ('f1', 'experimentRun', 'r1', 'md', '/a', '/a', 't', 't', 't'), "
            "('f2', 'project', 'p', 'md', '/b', '/b', 't', 't', 't')");
  // The two log entries differ in their module alone, which is what decides that l1 goes and l2
  // stays.
  exec(db_, "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
            "actor_id, actor_label, created_at, updated_at) VALUES ('l1', 'x', 's', 'experiment', 's', 'low', 't', "
            "'s', 'a', 'a', 't', 't'), ('l2', 'x', 's', 'planning', 's', 'low', 't', 's', 'a', 'a', 't', 't')");
  expect_ok(run_step(db_, schema::step_v29));
  for (const char* table : {"experiments", "experiment_runs", "result_metrics"}) {
    EXPECT_EQ(count(db_, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(rows(db_, "SELECT id FROM file_refs"), (std::vector<std::string>{"f2"}));
  EXPECT_EQ(rows(db_, "SELECT id FROM operation_logs"), (std::vector<std::string>{"l2"}));
  EXPECT_TRUE(*schema::column_is_not_null(db_, "experiments", "workspace_title_identity"));
  expect_integrity(db_);
}

TEST_F(LadderFile, Version39ClearsOnlyTheExactGeneratedSentinel) {
  run_versions(db_, 1, 37);
  // The step looks for this text as a whole together with the fault type 'unknown'; e3 below has
  // the same items under another fault type and keeps them.
  const std::string sentinel = R"([{"id":"legacy-fault-type","name":"faultType","value":"unknown","role":"sample"}])";
  // `summary` and `purpose` are pasted in as SQL and bring their own quotes, while the other
  // values are quoted here. updated_at is 'kept', so a step that stamped the row would show.
  auto experiment = [&](const std::string& id, const std::string& fault, const std::string& items,
                        const std::string& summary, const std::string& purpose) {
    exec(db_, "INSERT INTO experiments (id, project_id, title, purpose, condition_summary, condition_items, "
              "experiment_name, machine_object, fault_type, sensor_config, data_path, result_summary, "
              "created_local_date, created_local_time, created_at, updated_at, workspace_title_identity) VALUES ('" +
                  id + "', 'p', 'Title', " + purpose + ", " + summary + ", '" + items + "', 'n', 'm', '" + fault +
                  "', 's', 'd', 'r', '2024-05-06', '0930', 't', 'kept', 'experiment')");
  };
  // In e1 everything is generated, so items, summary and the purpose that repeats the title are
  // cleared. In e2 the summary is someone's own: the items go, but the summary stays and so does
  // the purpose, though it equals the title. In e3 the fault type is a real one, so nothing
  // changes.
  experiment("e1", "unknown", sentinel, "'faultType: unknown'", "'Title'");
  experiment("e2", "unknown", sentinel, "'my conditions'", "'Title'");
  experiment("e3", "bearing", sentinel, "'faultType: unknown'", "'Title'");
  expect_ok(run_step(db_, schema::step_v39));
  EXPECT_EQ(rows(db_, "SELECT id || '|' || COALESCE(purpose, 'NULL') || '|' || COALESCE(condition_summary, 'NULL') || "
                      "'|' || condition_items || '|' || updated_at FROM experiments ORDER BY id"),
            (std::vector<std::string>{"e1|NULL|NULL|[]|kept", "e2|Title|my conditions|[]|kept",
                                      "e3|Title|faultType: unknown|" + sentinel + "|kept"}));
  // A log entry is written for each experiment that was changed and none for e3. The id is built
  // from the experiment's id, so it can be foreseen and does not vary from run to run.
  EXPECT_EQ(rows(db_, "SELECT id || '|' || operation_type || '|' || actor_label FROM operation_logs ORDER BY id"),
            (std::vector<std::string>{"schema-v39-experiment-generated-fields-e1|migration|MorVik schema migration",
                                      "schema-v39-experiment-generated-fields-e2|migration|MorVik schema migration"}));
}

// --- error labels -------------------------------------------------------------------------

TEST(LadderStepLabels, EachStepReportsItsStageVersionAndTable) {
  // The labels are what a failed migration reports, so this table has to change together with a
  // step's stage, version or table. A null table stands for a step that names none, and the check
  // below expects an empty optional for it, not an empty string.
  struct Case {
    StepFn step;
    const char* stage;
    std::int64_t version;
    const char* table;
  };
  const Case cases[] = {
      {schema::step_v13, "output-file-ref-schema", 13, "file_refs"},
      {schema::step_v14, "output-source-link-schema", 14, nullptr},
      {schema::step_v15, "output-gap-feedback-schema", 15, nullptr},
      {schema::step_v16, "research-trace-schema", 16, nullptr},
      {schema::step_v17, "file-identity-binding-schema", 17, "manuscript_bindings"},
      {schema::step_v18, "managed-root-schema", 18, "managed_root_settings"},
      {schema::step_v19, "manuscript-channel-schema", 19, "manuscript_bindings"},
      {schema::step_v20, "literature-channel-partial-repair", 20, "manuscript_bindings"},
      {schema::step_v21, "literature-candidate-metadata", 21, "file_refs"},
      {schema::step_v22, "experiment-business-model", 22, "experiment_runs"},
      {schema::step_v23, "experiment-created-local-time", 23, "experiments"},
      {schema::step_v24, "experiment-workspace-title-identity", 24, "experiments"},
      {schema::step_v25, "experiment-provisioning-identity", 25, "file_refs"},
      {schema::step_v26, "experiment-run-provisioning-identity", 26, "file_refs"},
      {schema::step_v27, "experiment-representative-run", 27, "experiment_representative_runs"},
      {schema::step_v28, "experiment-file-body-single-source", 28, "experiments"},
      {schema::step_v29, "experiment-workspace-identity-enforcement", 29, "experiments"},
      {schema::step_v30, "experiment-shared-open-file-ref-identity", 30, "file_refs"},
      {schema::step_v31, "experiment-run-multi-manuscript-identity", 31, "file_refs"},
      {schema::step_v32, "experiment-run-switch-durable-recovery", 32, "experiment_run_manuscript_switch_recoveries"},
      {schema::step_v33, "experiment-run-save-as-durable-operation", 33, "experiment_run_manuscript_save_as_operations"},
      {schema::step_v34, "experiment-run-switch-context-snapshot", 34, "experiment_run_manuscript_switch_recoveries"},
      {schema::step_v35, "experiment-run-switch-canonical-writeback", 35,
       "experiment_run_manuscript_switch_recoveries"},
      {schema::step_v36, "experiment-manuscript-final-convergence", 36, "experiment_manuscript_save_as_operations"},
      {schema::step_v37_recovery_schema, "experiment-manuscript-canonical-recovery-schema", 37,
       "experiment_manuscript_switch_recoveries"},
      {schema::step_v39, "experiment-title-purpose-sentinel-cleanup", 39, "experiments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Without the tables the ladder built before, every step fails; the recovery
    // table of version 37 is blocked by a view of its name, which cannot be indexed.
    auto db = open_memory();
    // Each case gets a new database, so nothing a former step created can let the next one
    // succeed. The view stands in all of them but gets in the way of the version 37 step.
    exec(db, "CREATE VIEW experiment_manuscript_switch_recoveries AS SELECT 1 AS phase");
    // Called directly and not through run_step, so that the error can come from the step alone and
    // not from the transaction or the release around it.
    auto r = c.step(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "DB_MIGRATION_FAILED");
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_EQ(r.error().version, c.version);
    EXPECT_EQ(r.error().table, c.table ? std::optional<std::string>(c.table) : std::nullopt);
    // The steps report their failures as not retryable: the same file would fail again in the same
    // way.
    EXPECT_FALSE(r.error().retryable);
    EXPECT_FALSE(r.error().message.empty());
  }
}

// --- rebuilds on files with rows in the referencing tables ------------------------------

TEST_F(LadderFile, Version23KeepsEveryRowAndEveryReferenceOfTheRebuiltTables) {
  run_versions(db_, 1, 22);
  // The four rows of experiments and runs have four different dates and times, so a rebuild that
  // mixed up rows or columns, or filled in the present time, would show. Each child table has a
  // row that points at a rebuilt table, directly or through its run.
  exec(db_, R"sql(
    INSERT INTO tasks (id, project_id, title, description, task_type, priority, status, acceptance_criteria,
                       created_at, updated_at)
      VALUES ('t1', 'p', 't', 'd', 'k', 'p', 's', 'a', 'c', 'u');
    INSERT INTO experiments (id, project_id, task_id, experiment_name, machine_object, fault_type, sensor_config,
                             data_path, result_summary, created_local_date, created_local_time, created_at, updated_at)
      VALUES ('e1', 'p', 't1', 'n', 'm', 'f', 's', 'd', 'r', '2023-01-02', '0304', 'c', 'u'),
             ('e2', 'p', NULL, 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0708', 'c', 'u');
    INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date,
                                 created_local_time, created_at, updated_at)
      VALUES ('r1', 'e1', 'p', 't', 's', '2022-11-12', '1314', 'c', 'u'),
             ('r2', 'e2', 'p', 't', 's', '2021-01-01', '2359', 'c', 'u');
    INSERT INTO result_metrics (id, run_id, experiment_id, name, value, created_at, updated_at)
      VALUES ('m1', 'r1', 'e1', 'n', 'v', 'c', 'u');
    INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, created_at, updated_at)
      VALUES ('f1', 'experimentRun', 'r1', 'md', '/a', '/a', 't', 'c', 'u');
    INSERT INTO result_items (id, project_id, experiment_id, experiment_run_id, source_type, source_id, title,
                              result_type, file_ref_id, created_at, updated_at)
      VALUES ('i1', 'p', 'e1', 'r1', 's', 's', 't', 'k', 'f1', 'c', 'u');
    INSERT INTO findings (id, project_id, experiment_id, title, summary, created_at, updated_at)
      VALUES ('g1', 'p', 'e2', 't', 's', 'c', 'u');
    INSERT INTO outputs (id, project_id, task_id, experiment_id, output_name, output_type, description, created_at,
                         updated_at)
      VALUES ('o1', 'p', 't1', 'e1', 'n', 'k', 'd', 'c', 'u');
    -- A trigger elsewhere that names the rebuilt table.
    CREATE TABLE audit (id TEXT);
    CREATE TRIGGER audit_touches_experiments AFTER INSERT ON audit
      BEGIN UPDATE experiments SET updated_at = NEW.id WHERE id = 'e2'; END;
  )sql");
  const char* kChildren[] = {"experiment_runs", "result_metrics", "result_items", "findings", "outputs"};
  std::vector<std::vector<std::string>> references;
  // Taken before the step, because renaming a table in SQLite can rewrite the references of other
  // tables. Comparing afterwards shows whether a child still points at a temporary name.
  for (const char* child : kChildren) references.push_back(referenced_tables(db_, child));

  // run_step is not used here, because the foreign keys have to be checked between the step and
  // the release, while the transaction is still open.
  auto tx = sqlite::Transaction::begin_immediate(db_);
  ASSERT_TRUE(tx);
  expect_ok(schema::step_v23(db_));
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  expect_ok(schema::step_v23_foreign_key_release(db_));
  ASSERT_TRUE(tx->commit());

  EXPECT_EQ(rows(db_, "SELECT id || ' ' || created_local_date || ' ' || created_local_time FROM experiments ORDER BY id"),
            (std::vector<std::string>{"e1 2023-01-02 0304", "e2 2024-05-06 0708"}));
  EXPECT_EQ(
      rows(db_, "SELECT id || ' ' || created_local_date || ' ' || created_local_time FROM experiment_runs ORDER BY id"),
      (std::vector<std::string>{"r1 2022-11-12 1314", "r2 2021-01-01 2359"}));
  // With foreign keys on, SQLite empties a table before dropping it, which can delete or detach
  // the rows of its children. One row left in each table shows that the rebuild did not do this.
  for (const char* table : {"result_metrics", "result_items", "findings", "outputs", "file_refs"}) {
    EXPECT_EQ(count(db_, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  }
  for (std::size_t i = 0; i < std::size(kChildren); ++i) {
    EXPECT_EQ(referenced_tables(db_, kChildren[i]), references[i]) << kChildren[i];
  }
  // The trigger belongs to another table and names experiments in its body. It must still resolve
  // to the new table, and its update must arrive there.
  exec(db_, "INSERT INTO audit VALUES ('touched')");
  EXPECT_EQ(one(db_, "SELECT updated_at FROM experiments WHERE id = 'e2'"), "touched");
  // The references are enforced against the new tables.
  EXPECT_NE(exec_error(db_, "DELETE FROM experiments WHERE id = 'e2'").find("FOREIGN KEY constraint failed"),
            std::string::npos);
  expect_integrity(db_);
}

TEST_F(LadderFile, Version23RefusesToCascadeIntoReferencingRows) {
  run_versions(db_, 1, 22);
  // experiment_notes is a table the ladder does not know. Its cascade would delete n1 as soon as
  // the old experiments table was emptied or dropped, and putting the experiments back would not
  // bring the note back.
  exec(db_, R"sql(
    INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path,
                             result_summary, created_local_date, created_local_time, created_at, updated_at)
      VALUES ('e1', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2023-01-02', '0304', 'c', 'u');
    CREATE TABLE experiment_notes (id TEXT PRIMARY KEY,
                                   experiment_id TEXT REFERENCES experiments(id) ON DELETE CASCADE);
    INSERT INTO experiment_notes VALUES ('n1', 'e1');
  )sql");
  auto tx = sqlite::Transaction::begin_immediate(db_);
  ASSERT_TRUE(tx);
  auto r = schema::step_v23(db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, "experiment-created-local-time");
  // The message names the referencing column, so that whoever reads it can find the table that
  // stands in the way.
  EXPECT_NE(r.error().message.find("experiment_notes.experiment_id"), std::string::npos) << r.error().message;
  // Rolls back before the checks, so that they see the file as it was before the step and not what
  // the failed step may have left in the transaction.
  tx->rollback();
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM experiment_notes"), 1);
  // Without row 23 the step counts as not done and will be tried again on the next run.
  EXPECT_FALSE(*schema::migration_row_exists(db_, 23));
}

TEST_F(LadderFile, Version19KeepsTheReferencesToTheBindingTable) {
  run_versions(db_, 1, 18);
  // One literature owner and one project owner, since the new channel depends on the kind of
  // owner. binding_users is not part of the ladder and stands for any table that refers to the
  // bindings while they are rebuilt.
  exec(db_, R"sql(
    INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, file_role,
                           created_at, updated_at)
      VALUES ('f1', 'literature', 'l1', 'md', '/a.md', '/a.md', 't', 'manuscript', 'c', 'u'),
             ('f2', 'project', 'p1', 'md', '/b.md', '/b.md', 't', 'manuscript', 'c', 'u');
    INSERT INTO manuscript_bindings (id, owner_type, owner_id, current_file_ref_id, created_at, updated_at)
      VALUES ('b1', 'literature', 'l1', 'f1', 'c', 'u'), ('b2', 'project', 'p1', 'f2', 'c', 'u');
    CREATE TABLE binding_users (id TEXT PRIMARY KEY,
                                binding_id TEXT NOT NULL REFERENCES manuscript_bindings(id));
    INSERT INTO binding_users VALUES ('u1', 'b1'), ('u2', 'b2');
  )sql");
  expect_ok(run_step(db_, schema::step_v19));
  // The reference must name manuscript_bindings itself. Had it followed a renamed old table, it
  // would point at a name that is gone once the step ends.
  EXPECT_EQ(referenced_tables(db_, "binding_users"), (std::vector<std::string>{"manuscript_bindings"}));
  // The literature binding gets literature_outline and the project's gets primary; both rise to
  // schema version 2 and keep their current file. The file references below get the same channels,
  // so a binding and its file agree.
  EXPECT_EQ(rows(db_, "SELECT id || ' ' || manuscript_channel || ' ' || schema_version || ' ' || current_file_ref_id "
                      "FROM manuscript_bindings ORDER BY id"),
            (std::vector<std::string>{"b1 literature_outline 2 f1", "b2 primary 2 f2"}));
  EXPECT_EQ(rows(db_, "SELECT id || ' ' || manuscript_channel FROM file_refs ORDER BY id"),
            (std::vector<std::string>{"f1 literature_outline", "f2 primary"}));
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM binding_users"), 2);
  EXPECT_FALSE(*schema::table_exists(db_, "manuscript_bindings_v18"));
  // SQLite stores a table's SQL as text, and a rename changes that text. Equality shows that the
  // rebuilt table reads the same as one created anew.
  EXPECT_EQ(*schema::table_sql(db_, "manuscript_bindings"), schema::stored_create_text(schema::kManuscriptBindingsTableSql));
  // b1 is used by u1. The refusal shows that the key still works against the new table and is not
  // merely listed.
  EXPECT_NE(exec_error(db_, "DELETE FROM manuscript_bindings WHERE id = 'b1'").find("FOREIGN KEY constraint failed"),
            std::string::npos);
  expect_integrity(db_);
}

TEST_F(LadderFile, Version17ReshapesFileReferencesWithTheirRowsAndUsers) {
  run_versions(db_, 1, 16);
  // f1 and f2 name the same Windows file in different spellings, with blanks, backslashes and
  // capitals in the one. They become duplicates only once the identity key is worked out. i1
  // points at f2, the one that will go.
  exec(db_, R"sql(
    INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path,
                             result_summary, created_local_date, created_local_time, created_at, updated_at)
      VALUES ('e1', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2023-01-02', '0304', 'c', 'u');
    INSERT INTO file_refs (id, owner_type, owner_id, experiment_id, file_type, path, title, created_at, updated_at,
                           deleted_at)
      VALUES ('f1', 'experiment', 'e1', 'e1', 'md', ' C:\Data\Notes.md ', 't', 'c', '2024', NULL),
             ('f2', 'experiment', 'e1', 'e1', 'md', 'c:/data/notes.md', 't', 'c', '2025', 'gone'),
             ('f3', 'project', 'p1', NULL, 'md', '/Users/Ann//b.md', 't', 'c', 'u', NULL);
    INSERT INTO result_items (id, project_id, source_type, source_id, title, result_type, file_ref_id, created_at,
                              updated_at)
      VALUES ('i1', 'p', 's', 's', 't', 'k', 'f2', 'c', 'u'), ('i2', 'p', 's', 's', 't', 'k', 'f3', 'c', 'u');
  )sql");
  expect_ok(run_step(db_, schema::step_v17));
  // ' C:\Data\Notes.md ' is trimmed, its backslashes are turned and its letters lowered, which
  // makes it equal to f2's path. f1 is the one kept, although the deleted f2 has the later
  // updated_at. The path of f3 loses its doubled slash but keeps its capitals, since case counts
  // outside Windows paths.
  EXPECT_EQ(rows(db_, "SELECT id || ' ' || path_identity_key FROM file_refs ORDER BY id"),
            (std::vector<std::string>{"f1 c:/data/notes.md", "f3 /Users/Ann/b.md"}));
  // The item that used f2 moves to f1. Without this step the merge would leave it pointing at a
  // row that no longer exists.
  EXPECT_EQ(rows(db_, "SELECT id || ' ' || file_ref_id FROM result_items ORDER BY id"),
            (std::vector<std::string>{"i1 f1", "i2 f3"}));
  EXPECT_FALSE(*schema::column_exists(db_, "file_refs", "experiment_id"));
  // The unique index can exist only after the duplicates are merged, as f1 and f2 agree in all
  // five columns.
  EXPECT_TRUE(*schema::index_matches_contract(db_, "file_refs", "idx_file_refs_identity",
                                              {"owner_type", "owner_id", "path_identity_key", "resource_kind",
                                               "file_role"},
                                              true));
  EXPECT_TRUE(*schema::table_exists(db_, "manuscript_bindings"));
  expect_integrity(db_);
}

TEST_F(LadderFile, Version13RebuildsALegacyOutputsTableOnlyWithoutItsRow) {
  run_versions(db_, 1, 12);
  // Puts an older form of outputs in place of the ladder's: it has file_path, allows a null status
  // and summary, and has no key to tasks. The row o1 leaves status and summary null, so the
  // rebuild has to fill them.
  exec(db_, R"sql(
    DROP TABLE outputs;
    CREATE TABLE outputs (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, task_id TEXT, experiment_id TEXT,
                          output_name TEXT NOT NULL, output_type TEXT NOT NULL, status TEXT,
                          structured_summary TEXT, usable_for_paper INTEGER NOT NULL DEFAULT 0,
                          description TEXT NOT NULL, provenance TEXT, file_path TEXT, created_at TEXT NOT NULL,
                          updated_at TEXT NOT NULL, deleted_at TEXT,
                          FOREIGN KEY (experiment_id) REFERENCES experiments(id));
    INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path,
                             result_summary, created_local_date, created_local_time, created_at, updated_at)
      VALUES ('e1', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2023-01-02', '0304', 'c', 'u');
    INSERT INTO outputs (id, project_id, experiment_id, output_name, output_type, description, file_path,
                         created_at, updated_at)
      VALUES ('o1', 'p', 'e1', 'n', 'k', 'd', '/x.md', 'c', 'u');
  )sql");
  // The row is written by hand, without the step having run. This shows that the step goes by its
  // row and not by the shape of the table, which still has the old column.
  exec(db_, "INSERT INTO schema_migrations (version, name) VALUES (13, 'output_file_ref_contract_schema')");
  expect_ok(run_step(db_, schema::step_v13));
  EXPECT_TRUE(*schema::column_exists(db_, "outputs", "file_path"));

  exec(db_, "DELETE FROM schema_migrations WHERE version = 13");
  expect_ok(run_step(db_, schema::step_v13));
  EXPECT_FALSE(*schema::column_exists(db_, "outputs", "file_path"));
  // The null status becomes 'draft' and the null summary an empty JSON list, while the id and the
  // experiment are carried over.
  EXPECT_EQ(one(db_, "SELECT id || ' ' || status || ' ' || structured_summary || ' ' || experiment_id FROM outputs"),
            "o1 draft [] e1");
  // The key to tasks is new, as the legacy table had only the one to experiments: the rebuild uses
  // the current definition and does not copy the old one.
  EXPECT_EQ(referenced_tables(db_, "outputs"), (std::vector<std::string>{"experiments", "tasks"}));
  // The indexes went with the dropped table, so the step has to make them again and not only copy
  // the rows.
  for (const char* index : {"idx_outputs_project_id", "idx_outputs_task_id", "idx_outputs_experiment_id",
                            "idx_outputs_status", "idx_outputs_deleted_at"}) {
    EXPECT_TRUE(*schema::index_exists(db_, index)) << index;
  }
  EXPECT_TRUE(*schema::migration_row_exists(db_, 13));
  expect_integrity(db_);
}

// --- the engine's harness -----------------------------------------------------------------

TEST_F(LadderFile, TheEngineLadderTakesAFreshFileThroughVersion39) {
  // Unlike the tests above, which run the store's own steps, this one adds the steps of the other
  // owners and goes through the engine, so it also covers how the two are put in order.
  const schema::OwnerSteps owners = shell::all_owner_steps();
  auto r = schema::run_ladder_through(db_, owners, 39);
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> expected;
  // Versions 2, 3, 4 and 38 leave no row in the ledger. The query sorts the versions as numbers,
  // so 10 follows 9 as it does in this loop.
  for (int v = 1; v <= 39; ++v) {
    if (v == 2 || v == 3 || v == 4 || v == 38) continue;
    expected.push_back(std::to_string(v));
  }
  EXPECT_EQ(rows(db_, "SELECT version FROM schema_migrations ORDER BY version"), expected);
  // Here row 37 is present: the engine's ladder completes that version, while the store's list
  // above runs just its recovery schema.
  EXPECT_EQ(one(db_, "SELECT name FROM schema_migrations WHERE version = 37"), "experiment_manuscript_canonical_recovery");
  EXPECT_TRUE(*schema::representative_run_compact_trigger_is_current(db_));
  EXPECT_TRUE(*schema::table_exists(db_, "experiment_manuscript_switch_recoveries"));
  expect_integrity(db_);
}

}  // namespace
