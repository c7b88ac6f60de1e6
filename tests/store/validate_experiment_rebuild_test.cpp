// Versions 52 and 59 rebuild `experiments`. These tests run them on small hand-made
// files that hold rows in the tables that refer to experiments, and prove that the
// rebuild keeps every row, every index and trigger, and a clean integrity check.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/schema/experiment_planning_relation.hpp"
#include "store/schema/experiment_six_field_schema.hpp"
#include "store/sqlite.hpp"

using namespace tarvend::store;
using namespace tarvend::store::schema;

namespace {

// Builds small in-memory databases in the shape from before a rebuild of experiments, applies the
// rebuild and compares schema, rows and error text with fixed expectations. older_file feeds the
// version 52 step, and version_58_file feeds preflight, apply and validate_target of version 59.
// The referencing tables cover a plain key, ON DELETE CASCADE and ON DELETE SET NULL, so a lost,
// removed or nulled reference can be seen. Whether foreign keys are enforced decides the outcome:
// both rebuilds go through with keys off and are refused with keys on while rows refer to
// experiments.
sqlite::Connection open_plain_memory() {
  auto db = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  return std::move(*db);
}

// A failed ASSERT leaves only this helper, and the calling test goes on after recording the
// failure together with the SQL text.
void run_sql(sqlite::Connection& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

// Returns -1 after a failed query, so that a comparison with a real count fails as well.
std::int64_t count_rows(sqlite::Connection& db, const std::string& sql) {
  auto v = sqlite::query_int(db, sql);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : -1;
}

// Gives nullopt when there is no value and also when the value is not text, so a number must be
// read with count_rows or turned into text in the SQL.
std::optional<std::string> text(sqlite::Connection& db, const std::string& sql) {
  auto v = sqlite::query_value(db, sql);
  EXPECT_TRUE(v) << v.error().message;
  if (!v || !v->has_value()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&**v)) return *s;
  return std::nullopt;
}

// What every rebuild must keep: the referencing tables and their rows.
constexpr const char* kReferencingTables = R"(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,
  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE tasks (id TEXT PRIMARY KEY);
CREATE TABLE experiment_runs (
  id TEXT PRIMARY KEY, experiment_id TEXT NOT NULL, route_id TEXT, task_id TEXT,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id));
CREATE TABLE experiment_representative_runs (
  id TEXT PRIMARY KEY, experiment_id TEXT NOT NULL, run_id TEXT NOT NULL, sort_order INTEGER NOT NULL,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id) ON DELETE CASCADE,
  FOREIGN KEY (run_id) REFERENCES experiment_runs(id) ON DELETE CASCADE);
CREATE TABLE notes (id TEXT PRIMARY KEY, experiment_id TEXT,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id) ON DELETE SET NULL);
CREATE TRIGGER trg_runs_need_live_experiment BEFORE INSERT ON experiment_runs
BEGIN
  SELECT RAISE(ABORT, 'EXPERIMENT_DELETED')
  WHERE EXISTS (SELECT 1 FROM experiments WHERE id = NEW.experiment_id AND deleted_at IS NOT NULL);
END;
)";

// Needs experiments e1 and e2 to exist first when keys are enforced. e1 has runs r1 and r2 and
// both representative rows, while e2 has run r3 and the note, so each kind of reference has at
// least one live row.
constexpr const char* kReferencingRows = R"(
INSERT INTO experiment_runs (id, experiment_id) VALUES ('r1', 'e1'), ('r2', 'e1'), ('r3', 'e2');
INSERT INTO experiment_representative_runs VALUES ('p1', 'e1', 'r1', 0), ('p2', 'e1', 'r2', 1);
INSERT INTO notes VALUES ('n1', 'e2');
)";

// These belong to experiments itself. SQLite removes a table's indexes and triggers when the table
// is dropped, so a rebuild has to create them again.
constexpr const char* kExperimentIndexes = R"(
CREATE INDEX idx_experiments_project ON experiments(project_id);
CREATE TRIGGER trg_experiments_touch AFTER UPDATE OF title ON experiments
BEGIN
  UPDATE experiments SET updated_at = 'touched' WHERE id = NEW.id;
END;
)";

// The shape of `experiments` before version 52: the five older description columns.
std::string older_experiments_table() {
  // The older shape is derived from the current table text, so the columns that version 52 does
  // not touch stay the same in both.
  std::string sql = experiment_six_field_schema::six_field_table_sql_for("experiments", true);
  // Replaces the first match only. A fragment that is no longer in the text is reported and the
  // text stays as it was.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = sql.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    sql.replace(at, from.size(), to);
  };
  // One new column stands for three older ones; the two replacements after it are plain renames.
  replace("purpose_and_question TEXT", "purpose TEXT,\n  research_question TEXT,\n  hypothesis TEXT");
  replace("conclusion_and_next_steps TEXT", "conclusion TEXT");
  // The two leading spaces tie the match to the start of a column line, so a longer name that ends
  // in other is not hit.
  replace("  other TEXT", "  summary_other TEXT");
  return sql;
}

// Holds a before_ copy of each older field. before_condition_summary is not one of the columns the
// step must remove.
constexpr const char* kOlderRecoveryTable = R"(
CREATE TABLE experiment_manuscript_switch_recoveries (
  operation_id TEXT PRIMARY KEY, experiment_id TEXT NOT NULL, phase TEXT NOT NULL,
  before_purpose TEXT, before_research_question TEXT, before_hypothesis TEXT,
  before_condition_summary TEXT, before_conclusion TEXT, before_summary_other TEXT,
  outline_replacements_json TEXT NOT NULL, last_error_code TEXT, last_diagnostic_summary TEXT,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id));
)";

// The three text arguments are pasted in as SQL expressions, so a caller can pass NULL or
// char(13,10) and must quote plain text itself. The id is quoted here. The fixed values
// 'concluded' and 'misc' are what the tests look for later under the new column names.
std::string insert_older_experiment(const std::string& id, const std::string& purpose, const std::string& question,
                                    const std::string& hypothesis) {
  return "INSERT INTO experiments (id, project_id, purpose, research_question, hypothesis, conclusion, "
         "summary_other, experiment_name, machine_object, fault_type, sensor_config, data_path, result_summary, "
         "created_local_date, created_local_time, created_at, updated_at, workspace_title_identity) VALUES ('" +
         id + "', 'p', " + purpose + ", " + question + ", " + hypothesis +
         ", 'concluded', 'misc', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't0', 't0', 'experiment');";
}

// Sets enforcement before anything else and leaves all tables empty. The referencing tables can
// come before experiments because SQLite does not require the parent to exist when a foreign key
// is declared; the index and trigger on experiments must come after it.
sqlite::Connection older_file(bool foreign_keys) {
  auto db = open_plain_memory();
  run_sql(db, foreign_keys ? "PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=OFF;");
  run_sql(db, kReferencingTables);
  run_sql(db, older_experiments_table() + ";");
  run_sql(db, kExperimentIndexes);
  run_sql(db, kOlderRecoveryTable);
  return db;
}

std::string ch(const char* s) { return s; }

}  // namespace

TEST(ExperimentSixFieldStep, CombinesTheOlderFieldsIntoOneLabelledText) {
  struct Case {
    const char* purpose;
    const char* question;
    const char* hypothesis;
    std::optional<std::string> expected;
  };
  // Each older field that has content gets its own label line, and a blank line separates the
  // parts. 'A', '' and 'C' give the purpose and hypothesis parts with nothing for the question. A
  // value made only of spaces, tabs or line breaks counts as empty, and if all three are empty the
  // result is NULL, not an empty string. ' P ' keeps its spaces, so blankness is tested without
  // trimming what is stored.
  const std::vector<Case> cases = {
      {"'A'", "''", "'C'", ch("实验目的：\nA\n\n研究假设：\nC")},
      {"NULL", "''", "' ' || char(9) || ' '", std::nullopt},
      {"''", "'Q'", "NULL", ch("研究问题：\nQ")},
      {"'P'", "'Q'", "'H'", ch("实验目的：\nP\n\n研究问题：\nQ\n\n研究假设：\nH")},
      {"NULL", "'Q'", "'H'", ch("研究问题：\nQ\n\n研究假设：\nH")},
      {"' P '", "char(13,10)", "NULL", ch("实验目的：\n P ")},
  };
  // All cases share one file as rows e0 to e5, so a single run of the step has to combine each row
  // from its own values.
  auto db = older_file(false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    run_sql(db, insert_older_experiment("e" + std::to_string(i), cases[i].purpose, cases[i].question,
                                    cases[i].hypothesis));
  }
  auto applied = experiment_six_field_schema::apply_schema_migration(db);
  ASSERT_TRUE(applied) << applied.error().message;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(db, "SELECT purpose_and_question FROM experiments WHERE id='e" + std::to_string(i) + "'"),
              cases[i].expected);
  }
  // The other two older fields only change their names: conclusion arrives in
  // conclusion_and_next_steps and summary_other in other.
  EXPECT_EQ(text(db, "SELECT conclusion_and_next_steps || '|' || other FROM experiments WHERE id='e0'"),
            "concluded|misc");
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=52 AND "
                      "name='experiment_six_field_schema_foundation'"),
            1);
  // The step must leave the connection with legacy renaming off, as it was before.
  EXPECT_EQ(count_rows(db, "PRAGMA legacy_alter_table"), 0);
  EXPECT_TRUE(experiment_six_field_schema::validate_current_schema(db));
}

TEST(ExperimentSixFieldStep, KeepsReferencingRowsIndexesAndTriggers) {
  // With enforcement off, dropping the old table runs no cascade and no SET NULL, so the
  // referencing rows can stay where they are during the rebuild.
  auto db = older_file(false);
  run_sql(db, insert_older_experiment("e1", "'A'", "NULL", "NULL"));
  run_sql(db, insert_older_experiment("e2", "NULL", "NULL", "NULL"));
  run_sql(db, kReferencingRows);
  auto applied = experiment_six_field_schema::apply_schema_migration(db);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM experiment_runs"), 3);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM experiment_representative_runs"), 2);
  EXPECT_EQ(text(db, "SELECT experiment_id FROM notes"), "e2");
  // Asking for tbl_name as well shows that the index and the trigger hang on the final table and
  // not on a working copy.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('idx_experiments_project','trg_experiments_touch') AND tbl_name='experiments'"),
            2);
  EXPECT_EQ(text(db, "PRAGMA quick_check"), "ok");
  // Keys were off during the rebuild, so SQLite itself checked no reference; this query does it
  // afterwards.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST(ExperimentSixFieldStep, RefusesToRebuildUnderEnforcedKeysWhenRowsReferToExperiments) {
  // With enforcement on, dropping `experiments` would delete the representative runs by
  // cascade and null the note's reference; the step refuses and undoes itself instead.
  auto db = older_file(true);
  run_sql(db, insert_older_experiment("e1", "'A'", "NULL", "NULL"));
  run_sql(db, insert_older_experiment("e2", "NULL", "NULL", "NULL"));
  run_sql(db, kReferencingRows);
  // The step runs inside the caller's transaction, and the reads below happen before that
  // transaction ends. They show what the step itself put back, not what a rollback of the caller
  // would restore.
  run_sql(db, "BEGIN IMMEDIATE;");
  auto applied = experiment_six_field_schema::apply_schema_migration(db);
  ASSERT_FALSE(applied);
  // The match is loose on purpose of the test: any message that holds this prefix passes, and both
  // referencing tables with that prefix qualify.
  EXPECT_NE(applied.error().message.find("experiment_"), std::string::npos) << applied.error().message;
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM experiment_representative_runs"), 2);
  EXPECT_EQ(text(db, "SELECT experiment_id FROM notes"), "e2");
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_table_info('experiments') WHERE name='purpose'"), 1);
  // The working copy must be gone too, since a leftover table of this name makes
  // validate_current_schema fail.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='experiments_mv12_4_a1_six_field'"), 0);
  EXPECT_EQ(count_rows(db, "PRAGMA legacy_alter_table"), 0);
  // COMMIT and not ROLLBACK: the transaction is still usable after the refusal, and keeping it
  // adds no half-done rebuild.
  run_sql(db, "COMMIT;");
}

TEST(ExperimentSixFieldStep, ConvertsOlderSwitchRecoverySnapshots) {
  auto db = older_file(false);
  run_sql(db, insert_older_experiment("e1", "NULL", "NULL", "NULL"));
  run_sql(db, insert_older_experiment("e2", "NULL", "NULL", "NULL"));
  // op1 is in an unfinished phase and has no error fields, while op2 is resolved and already has
  // both. The step must block the first and leave the phase and error fields of the second alone.
  run_sql(db, R"(INSERT INTO experiment_manuscript_switch_recoveries
    (operation_id, experiment_id, phase, before_purpose, before_research_question, before_hypothesis,
     before_conclusion, before_summary_other, outline_replacements_json, last_error_code, last_diagnostic_summary)
    VALUES ('op1', 'e1', 'writeback_applied', 'A', '', 'C', 'end', 'misc', '[]', NULL, NULL),
           ('op2', 'e2', 'resolved', NULL, NULL, NULL, NULL, NULL, '[]', 'KEEP', 'kept');)");
  auto applied = experiment_six_field_schema::apply_schema_migration(db);
  ASSERT_TRUE(applied) << applied.error().message;
  // The replacement list is compared as text, so the order of the six keys and the exact JSON
  // spacing matter. Both operations started with '[]' and both must end with this list.
  const std::string clear_all =
      R"([{"key":"purposeAndQuestion","action":"clear"},{"key":"conditionSummary","action":"clear"},)"
      R"({"key":"methodSummary","action":"clear"},{"key":"resultSummary","action":"clear"},)"
      R"({"key":"conclusionAndNextSteps","action":"clear"},{"key":"other","action":"clear"}])";
  // Snapshots are combined by the same rule as experiments: the empty research question of op1
  // leaves no label behind.
  EXPECT_EQ(text(db, "SELECT before_purpose_and_question FROM experiment_manuscript_switch_recoveries "
                     "WHERE operation_id='op1'"),
            ch("实验目的：\nA\n\n研究假设：\nC"));
  // In SQL, joining with NULL gives NULL, so this one comparison also proves that none of the
  // joined columns is NULL, although op1 began without an error code or summary.
  EXPECT_EQ(text(db, "SELECT phase || '|' || last_error_code || '|' || last_diagnostic_summary || '|' || "
                     "before_conclusion_and_next_steps || '|' || before_other || '|' || outline_replacements_json "
                     "FROM experiment_manuscript_switch_recoveries WHERE operation_id='op1'"),
            "blocked|EXPERIMENT_SIX_FIELD_RECOVERY_REVIEW_REQUIRED|Blocked during v52 six-field schema migration; "
            "no physical manuscript was read or rewritten.|end|misc|" + clear_all);
  EXPECT_EQ(text(db, "SELECT phase || '|' || last_error_code || '|' || last_diagnostic_summary || '|' || "
                     "outline_replacements_json FROM experiment_manuscript_switch_recoveries "
                     "WHERE operation_id='op2'"),
            "resolved|KEEP|kept|" + clear_all);
  // The five older snapshot columns must be gone, not merely unused.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_table_info('experiment_manuscript_switch_recoveries') WHERE "
                      "name IN ('before_purpose','before_research_question','before_hypothesis',"
                      "'before_conclusion','before_summary_other')"),
            0);
}

TEST(ExperimentSixFieldStep, LeavesTheNewShapeAloneAndRefusesAnUnknownOne) {
  auto db = older_file(false);
  ASSERT_TRUE(experiment_six_field_schema::apply_schema_migration(db));
  // Emptying the ledger makes the second call visible: had it recorded version 52 again, the count
  // below would be 1.
  run_sql(db, "DELETE FROM schema_migrations;");
  const auto before = text(db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_TRUE(experiment_six_field_schema::apply_schema_migration(db));
  EXPECT_EQ(text(db, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM schema_migrations"), 0);

  // This table has neither the older description columns nor the new ones, so the step cannot tell
  // what to convert and must refuse without adding or removing any object.
  auto odd = open_plain_memory();
  run_sql(odd, "CREATE TABLE experiments (id TEXT PRIMARY KEY, title TEXT);");
  const auto odd_before = text(odd, "SELECT group_concat(name, ',') FROM sqlite_master");
  auto refused = experiment_six_field_schema::apply_schema_migration(odd);
  ASSERT_FALSE(refused);
  // The other refusals compared by exact text in these tests carry the same message, so it does
  // not tell a caller which condition failed.
  EXPECT_EQ(refused.error().message, "Query is not read-only");
  EXPECT_EQ(text(odd, "SELECT group_concat(name, ',') FROM sqlite_master"), odd_before);
  EXPECT_EQ(count_rows(odd, "PRAGMA legacy_alter_table"), 0);
}

TEST(ExperimentSixFieldCheck, FailsOnEveryBrokenCondition) {
  // Each entry breaks one condition of the check: a needed column missing, an older column
  // present, a leftover working copy, or a recovery table with an older or without the new
  // snapshot column.
  const std::vector<std::pair<const char*, std::string>> breakers = {
      {"a missing outline field", "ALTER TABLE experiments DROP COLUMN method_summary;"},
      {"an older field back", "ALTER TABLE experiments ADD COLUMN hypothesis TEXT;"},
      {"a leftover copy", "CREATE TABLE experiments_mv12_4_a1_six_field (id TEXT);"},
      {"an older recovery snapshot", "ALTER TABLE experiment_manuscript_switch_recoveries ADD COLUMN before_purpose TEXT;"},
      {"no new recovery snapshot",
       "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_purpose_and_question;"},
  };
  for (const auto& [what, sql] : breakers) {
    SCOPED_TRACE(what);
    auto db = older_file(false);
    ASSERT_TRUE(experiment_six_field_schema::apply_schema_migration(db));
    // Validating before the damage proves that the file was accepted, so the refusal that follows
    // comes from this one change.
    ASSERT_TRUE(experiment_six_field_schema::validate_current_schema(db));
    run_sql(db, sql);
    auto checked = experiment_six_field_schema::validate_current_schema(db);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Query is not read-only");
  }
}

namespace {

// A file with the shape every version-58 file has: six-field `experiments` with its
// key to `tasks`, referencing rows, an index and a trigger on experiments, and a
// trigger on another table whose body names experiments.
sqlite::Connection version_58_file() {
  auto db = open_plain_memory();
  // Keys are on from the start, so experiments e1 and e2 have to be inserted before the rows that
  // refer to them.
  run_sql(db, "PRAGMA foreign_keys=ON;");
  run_sql(db, kReferencingTables);
  run_sql(db, experiment_six_field_schema::six_field_table_sql_for("experiments", true) + ";");
  run_sql(db, kExperimentIndexes);
  // No route is given, because preflight refuses an experiment that has one.
  for (const char* id : {"e1", "e2"}) {
    run_sql(db, std::string("INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, "
                        "sensor_config, data_path, result_summary, created_local_date, created_local_time, "
                        "created_at, updated_at, workspace_title_identity) VALUES ('") +
                id + "', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2024-05-06', '0930', 't0', 't0', 'experiment');");
  }
  run_sql(db, kReferencingRows);
  return db;
}

// The predecessor path's framing: keys off, one transaction, keys back on.
sqlite::Result<void> apply_like_the_predecessor_path(sqlite::Connection& db) {
  run_sql(db, "PRAGMA foreign_keys=OFF;");
  run_sql(db, "BEGIN IMMEDIATE;");
  auto applied = experiment_planning_relation::apply(db);
  // The step does not end the transaction; this frame commits on success and rolls back on
  // failure. Keys go back on either way, and the step's own result is returned so that the test
  // can judge it.
  if (applied) {
    run_sql(db, "COMMIT;");
  } else {
    (void)db.exec("ROLLBACK;");
  }
  run_sql(db, "PRAGMA foreign_keys=ON;");
  return applied;
}

}  // namespace

TEST(ExperimentPlanningRelation, PredecessorRebuildKeepsEveryReferencingRow) {
  auto db = version_58_file();
  // Puts the references of all three tables into one text, for example n1e2 for the note. If a SET
  // NULL had fired, 'n1' joined with NULL would be NULL, group_concat would have nothing to join
  // and the whole snapshot would become NULL, which differs from the text taken before.
  const auto snapshot = [&] {
    return text(db, "SELECT (SELECT group_concat(id || experiment_id) FROM experiment_runs) || '|' || "
                    "(SELECT group_concat(id || experiment_id || run_id || sort_order) FROM "
                    "experiment_representative_runs) || '|' || (SELECT group_concat(id || experiment_id) FROM notes) "
                    "|| '|' || (SELECT group_concat(id || title IS NULL) FROM experiments)");
  };
  const auto before = snapshot();
  // Preflight looks at the file while keys are still on and before any transaction, so a refusal
  // there would cost nothing to undo.
  auto preflight = experiment_planning_relation::preflight(db);
  ASSERT_TRUE(preflight) << preflight.error().message;
  auto applied = apply_like_the_predecessor_path(db);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(text(db, "PRAGMA quick_check"), "ok");
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // The old table has one foreign key, to tasks, and the rebuilt one has none.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('experiments')"), 0);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('idx_experiments_project','trg_experiments_touch') AND tbl_name='experiments'"),
            2);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='experiments_mv15_d4_relation'"), 0);
  EXPECT_TRUE(experiment_planning_relation::validate_target(db));
  // The cascade still works on the rebuilt parent.
  run_sql(db, "DELETE FROM experiment_runs WHERE experiment_id='e1'; DELETE FROM experiments WHERE id='e1';");
  // Both representative rows belong to e1 and to its runs r1 and r2, and both of those keys
  // cascade. The runs are deleted first because their own key to experiments has no action and
  // would block the delete of e1.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM experiment_representative_runs"), 0);
}

TEST(ExperimentPlanningRelation, RefusesUnderEnforcedKeysInsteadOfCascading) {
  auto db = version_58_file();
  run_sql(db, "BEGIN IMMEDIATE;");
  auto applied = experiment_planning_relation::apply(db);
  ASSERT_FALSE(applied);
  // Here the caller undoes the transaction before reading, so the checks below describe the file
  // after the refusal and the rollback together.
  run_sql(db, "ROLLBACK;");
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM experiment_representative_runs"), 2);
  EXPECT_EQ(text(db, "SELECT experiment_id FROM notes"), "e2");
  // The single key to tasks is still there, which shows that experiments has its version 58 shape.
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('experiments')"), 1);
}

TEST(ExperimentPlanningRelation, PreflightRefusesPlannedRowsAndBrokenIntegrity) {
  // A task on a run or a route on an experiment is planning data, and either one stops the
  // rebuild. The dangling note can be inserted only with keys off. The last entry uses CREATE
  // TABLE AS, which copies rows and column names but no keys; keys off keeps the drop from
  // cascading, and legacy renaming lets the rename pass while a trigger still names the dropped
  // table.
  const std::vector<std::pair<const char*, std::string>> breakers = {
      {"a run with a task", "UPDATE experiment_runs SET task_id='t' WHERE id='r1';"},
      {"an experiment with a route", "UPDATE experiments SET route_id='x' WHERE id='e2';"},
      {"a dangling reference", "PRAGMA foreign_keys=OFF; INSERT INTO notes VALUES ('n2','gone'); PRAGMA foreign_keys=ON;"},
      {"the relation shape already", "PRAGMA foreign_keys=OFF; PRAGMA legacy_alter_table=ON; BEGIN; "
                                     "CREATE TABLE x AS SELECT * FROM experiments; DROP TABLE experiments; "
                                     "ALTER TABLE x RENAME TO experiments; COMMIT; PRAGMA legacy_alter_table=OFF; "
                                     "PRAGMA foreign_keys=ON;"},
  };
  for (const auto& [what, sql] : breakers) {
    SCOPED_TRACE(what);
    auto db = version_58_file();
    run_sql(db, sql);
    auto preflight = experiment_planning_relation::preflight(db);
    ASSERT_FALSE(preflight);
    EXPECT_EQ(preflight.error().message, "Query is not read-only");
  }
}

TEST(ExperimentPlanningRelation, ShapeComparisonIgnoresOnlyLayoutCaseAndQuotes) {
  // Built with false, so without the key to tasks. This is the text that validate_shape accepts
  // below when called with true.
  const std::string expected = experiment_six_field_schema::six_field_table_sql_for("experiments", false);
  // Changes the first match in a copy. If the fragment is not found, std::string::replace throws
  // for a position past the end, so an outdated fragment cannot pass unnoticed as an unchanged
  // table.
  auto variant = [&](const std::string& from, const std::string& to) {
    std::string s = expected;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* what;
    std::string sql;
    bool matches;
  };
  // Tabs, line ends, letter case and double quotes around names may differ. A changed number, a
  // missing column or a changed letter inside single quotes may not: DEFAULT 'User' is a different
  // value from DEFAULT 'user'.
  const std::vector<Case> cases = {
      {"layout", variant("project_id TEXT NOT NULL,\n", "  \"project_id\"\ttext not null ,\r\n"), true},
      {"quoted name", variant("CREATE TABLE experiments", "CREATE TABLE \"experiments\""), true},
      {"changed default", variant("DEFAULT 2", "DEFAULT 3"), false},
      {"changed check", variant("BETWEEN 0 AND 23", "BETWEEN 0 AND 24"), false},
      {"case inside quotes", variant("DEFAULT 'user'", "DEFAULT 'User'"), false},
      {"missing column", variant("  next_action TEXT,\n", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = open_plain_memory();
    run_sql(db, kReferencingTables);
    run_sql(db, c.sql + ";");
    EXPECT_EQ(experiment_planning_relation::validate_shape(db, true).has_value(), c.matches);
  }
  // Outside single quotes the letters become lower case, and blanks, double quotes and semicolons
  // disappear, including the wide space U+3000. Inside single quotes the text stays as written, so
  // 'B C;"' keeps its capitals, space, semicolon and double quote.
  EXPECT_EQ(experiment_planning_relation::normalized("A 'B C;\"' \"D\";\u3000E"), "a'B C;\"'de");
}

TEST(ExperimentPlanningRelation, TargetNeedsExactlyOneRow59) {
  auto db = version_58_file();
  ASSERT_TRUE(apply_like_the_predecessor_path(db));
  ASSERT_TRUE(experiment_planning_relation::validate_target(db));
  // The table shape stays correct, so the refusal below depends on the ledger row alone.
  run_sql(db, "DELETE FROM schema_migrations WHERE version=59;");
  auto checked = experiment_planning_relation::validate_target(db);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Query is not read-only");
  // A second apply fails on the plain insert of row 59 after re-adding it.
  run_sql(db, "INSERT INTO schema_migrations(version,name) VALUES (59,'experiment_current_planning_relations');");
  // Keys go off before BEGIN, as in the helper above, so that enforcement is not the reason why
  // the second apply fails.
  run_sql(db, "PRAGMA foreign_keys=OFF; BEGIN IMMEDIATE;");
  // version is the primary key of schema_migrations, so a second row 59 cannot be inserted.
  EXPECT_FALSE(experiment_planning_relation::apply(db));
  run_sql(db, "ROLLBACK; PRAGMA foreign_keys=ON;");
}
