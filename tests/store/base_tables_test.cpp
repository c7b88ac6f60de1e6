/*
 * Checks the steps that build and upgrade the base tables, using in-memory databases and what
 * SQLite itself stores about them. One group takes a fresh database through step 12 and compares
 * its ledger, table texts, indexes and constraints with the constants in the code. A second group
 * runs steps again, or against a prepared or absent ledger, to see that recorded work is skipped
 * and failures carry the right labels. The last group starts from legacy tables at version 1 and
 * follows the repairs, which come after step 1 and before step 5. Most comparisons are of exact
 * text, so a change to a table constant or step shows up here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine_fixtures.hpp"
#include "store/schema/base_tables.hpp"
#include "store/schema/engine.hpp"
#include "store/schema/probes.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = store::schema;
namespace base = store::schema::base_tables;

namespace {

// A fresh in-memory database taken through ladder step `last`.
sqlite::Connection ladder_through(int last) {
  auto db = open_memory();
  auto r = schema::run_ladder_through(db, schema::OwnerSteps{}, last);
  // A fatal ASSERT can stand only in a function that returns void, so a failed step is reported
  // here and the caller still gets the database.
  EXPECT_TRUE(r) << r.error().display();
  return db;
}

std::vector<std::string> schema_dump(sqlite::Connection& db) {
  // The dump holds tables, indexes and triggers with their SQL but no row data, so tests that care
  // about rows must compare those separately.
  return rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

std::string stored_sql(sqlite::Connection& db, const std::string& type, const std::string& name) {
  auto sql = schema::object_sql(db, type, name);
  EXPECT_TRUE(sql) << sql.error().message;
  // An absent object and a failed lookup both give this marker, which equals no CREATE statement,
  // so the caller's comparison fails with a readable text.
  return sql && *sql ? **sql : std::string("<absent>");
}

}  // namespace

TEST(BaseTables, AFreshFileThroughStep12HasItsLedgerRowsAndNoOthers) {
  auto db = ladder_through(12);
  // Versions 2 to 4 have no ledger row even though the ladder ran through step 12. A gap in the
  // numbers is expected here and does not mean that a step was missed.
  EXPECT_EQ(rows(db, "SELECT version, name FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{
                "1|initial_morvik_schema",
                "5|experiment_data_standard_schema",
                "6|output_conversion_data_schema",
                "7|literature_data_schema",
                "8|formal_output_contract_provenance_schema",
                "9|output_gap_closure_schema",
                "10|operation_audit_schema",
                "11|output_five_layer_contract_schema",
                "12|output_conversion_relation_schema",
            }));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at IS NULL OR applied_at = ''"), 0);
}

TEST(BaseTables, EveryTableIsStoredExactlyAsItsConstant) {
  auto db = ladder_through(12);
  // Tables that version 5 and 11 widen are compared as created: only the
  // untouched ones keep their creation text.
  const std::pair<const char*, std::string_view> tables[] = {
      {"schema_migrations", base::kSchemaMigrationsTable},
      {"milestones", base::kMilestonesTable},
      {"tasks", base::kTasksTable},
      {"outputs", base::kOutputsTable},
      {"experiment_runs", base::kExperimentRunsTable},
      {"result_metrics", base::kResultMetricsTable},
      {"file_refs", base::kFileRefsV5Table},
      {"result_items", base::kResultItemsTable},
      {"findings", base::kFindingsTable},
      {"output_candidates", base::kOutputCandidatesTable},
      {"output_gaps", base::kOutputGapsTable},
      {"literatures", base::kLiteraturesTable},
      {"literature_links", base::kLiteratureLinksTable},
      {"operation_logs", base::kOperationLogsTable},
      {"recycle_entries", base::kRecycleEntriesTable},
      {"output_conversion_relations", base::kOutputConversionRelationsTable},
  };
  for (const auto& [name, statement] : tables) {
    EXPECT_EQ(stored_sql(db, "table", name), schema::stored_create_text(statement)) << name;
  }
  // experiments: the version-1 text with the 23 columns of version 5 appended, in
  // order, after its last column.
  std::string expected = schema::stored_create_text(base::kExperimentsV1Table);
  // SQLite puts an added column after the last column and before the table constraints. The search
  // text includes the start of the FOREIGN KEY clause so that it finds exactly that spot.
  const std::string last_column = "  deleted_at TEXT,\n  FOREIGN KEY (task_id)";
  // Six of the added columns share this definition. SQLite accepts a NOT NULL column in ADD COLUMN
  // only with a default that is not NULL.
  const std::string array = " TEXT NOT NULL DEFAULT '[]'";
  // Without this stop a failed search would go unnoticed: npos plus the 17 characters of the
  // column text wraps round to 16, and the columns would be inserted near the start of the
  // statement.
  ASSERT_NE(expected.find(last_column), std::string::npos);
  // The insertion point lies 17 characters into the match, right after "  deleted_at TEXT" and
  // before its comma. The new text thus begins with a comma and ends without one.
  expected.insert(expected.find(last_column) + std::string("  deleted_at TEXT").size(),
                  ", route_id TEXT, title TEXT, purpose TEXT, hypothesis TEXT, research_question TEXT, "
                  "condition_summary TEXT, method_summary TEXT, conclusion TEXT, status TEXT, rating TEXT, tags" +
                      array +
                      ", usable_for_paper INTEGER NOT NULL DEFAULT 0, usable_for_report INTEGER NOT NULL DEFAULT 0, "
                      "usable_for_patent INTEGER NOT NULL DEFAULT 0, schema_version INTEGER NOT NULL DEFAULT 2, "
                      "source TEXT NOT NULL DEFAULT 'user', condition_items" +
                      array + ", method_steps" + array + ", variables" + array + ", materials" + array +
                      ", custom_fields" + array + ", legacy TEXT, migrated_from_legacy INTEGER");
  EXPECT_EQ(stored_sql(db, "table", "experiments"), expected);

  // The column lists the legacy repairs compare with are the tables' real ones.
  auto gaps = schema::table_has_exact_columns(db, "output_gaps", base::output_gap_columns());
  // If these lists drifted from the real tables, a repair would take a current table for a legacy
  // one and rebuild it empty.
  ASSERT_TRUE(gaps);
  EXPECT_TRUE(*gaps);
  for (const auto& legacy : base::legacy_output_tables()) {
    auto exact = schema::table_has_exact_columns(db, legacy.table, legacy.columns);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(*exact) << legacy.table;
  }
}

TEST(BaseTables, IndexesHaveTheirColumnsAndUniqueness) {
  auto db = ladder_through(12);
  struct Index {
    const char* table;
    const char* name;
    std::vector<std::string> columns;
    bool unique;
  };
  // The order of the columns in each entry is part of what is compared, because an index on (a, b)
  // does not serve the same lookups as one on (b, a). The condition that limits the unique index
  // to live rows is not listed; the test of live and deleted relations covers it.
  const Index indexes[] = {
      {"tasks", "idx_tasks_milestone_id", {"milestone_id"}, false},
      {"file_refs", "idx_file_refs_owner", {"owner_type", "owner_id"}, false},
      {"result_items", "idx_result_items_source", {"source_type", "source_id"}, false},
      {"result_items", "idx_result_items_status", {"status"}, false},
      {"findings", "idx_findings_status", {"status"}, false},
      {"outputs", "idx_outputs_status", {"status"}, false},
      {"output_gaps", "idx_output_gaps_related_route_node_id", {"related_route_node_id"}, false},
      {"recycle_entries", "idx_recycle_entries_entity", {"entity_type", "entity_id"}, false},
      {"output_conversion_relations", "idx_output_conversion_relations_source",
       {"source_type", "source_id", "relation_type", "deleted_at"}, false},
      {"output_conversion_relations", "idx_output_conversion_relations_active_unique",
       {"source_type", "source_id", "target_type", "target_id", "relation_type"}, true},
  };
  for (const auto& index : indexes) {
    auto matches = schema::index_matches_contract(db, index.table, index.name, index.columns, index.unique);
    ASSERT_TRUE(matches);
    EXPECT_TRUE(*matches) << index.name;
  }
  // The entries above are a selection, and this total catches an index that is added or lost
  // elsewhere. The indexes SQLite makes for primary keys are named sqlite_autoindex_ and do not
  // count. A step that adds an index must raise the number.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 60);
}

TEST(BaseTables, OneLiveConversionRelationPerKeyWhileDeletedOnesDoNotCount) {
  auto db = ladder_through(12);
  const std::string insert =
      "INSERT INTO output_conversion_relations (id, source_type, source_id, target_type, target_id, relation_type, "
      "created_at, updated_at, deleted_at) VALUES ";
  // Row r1 is live and takes the key of finding f1, output o1 and supports.
  exec(db, insert + "('r1', 'finding', 'f1', 'researchOutput', 'o1', 'supports', 't', 't', NULL)");
  // This row has the same five key values, but its deleted_at is set, so it lies outside the
  // unique index and is accepted beside r1.
  exec(db, insert + "('r0', 'finding', 'f1', 'researchOutput', 'o1', 'supports', 't', 't', 'gone')");
  // The relation type belongs to the key, so refutes does not collide with supports.
  exec(db, insert + "('r2', 'finding', 'f1', 'researchOutput', 'o1', 'refutes', 't', 't', NULL)");
  // This calls the connection itself to get the failure back as a result that can be examined.
  auto duplicate = db.exec(insert + "('r3', 'finding', 'f1', 'researchOutput', 'o1', 'supports', 't', 't', NULL)");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().message.find("UNIQUE"), std::string::npos) << duplicate.error().message;
  // Marking r1 as deleted takes it out of the index, so the insert that was just refused now
  // succeeds.
  exec(db, "UPDATE output_conversion_relations SET deleted_at = 'now' WHERE id = 'r1'");
  exec(db, insert + "('r3', 'finding', 'f1', 'researchOutput', 'o1', 'supports', 't', 't', NULL)");
}

TEST(BaseTables, RunningEveryStepAgainChangesNothing) {
  auto db = ladder_through(12);
  const auto before = schema_dump(db);
  // The schema dump has no rows, so the ledger is kept as well. Selecting all columns includes
  // applied_at, which would reveal a step that recorded itself again at a later time.
  const auto ledger = rows(db, "SELECT * FROM schema_migrations ORDER BY version");
  for (int step = 1; step <= 12; ++step) {
    // The trace adds the step number to any failure inside the loop.
    SCOPED_TRACE(step);
    auto r = schema::run_ladder_through(db, schema::OwnerSteps{}, step);
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(rows(db, "SELECT * FROM schema_migrations ORDER BY version"), ledger);
}

TEST(BaseTables, RecordedStepsAreSkippedButStep11AlwaysChecksItsFirstColumn) {
  auto db = open_memory();
  // The ledger claims versions 5, 8, 9 and 11 while the tables have nothing but an id. Any step
  // that did its work would add columns and show. The names are all 'x', so a step has to go by
  // the version number.
  exec(db, R"sql(
    CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT);
    INSERT INTO schema_migrations (version, name) VALUES (5, 'x'), (8, 'x'), (9, 'x'), (11, 'x');
    CREATE TABLE experiments (id TEXT PRIMARY KEY);
    CREATE TABLE outputs (id TEXT PRIMARY KEY);
    CREATE TABLE output_gaps (id TEXT PRIMARY KEY);
    CREATE TABLE result_items (id TEXT PRIMARY KEY);
  )sql");
  const auto before = schema_dump(db);
  // These three must trust the ledger and leave the bare tables as they are.
  for (auto step : {&schema::step_v5, &schema::step_v8, &schema::step_v9}) {
    auto r = step(db);
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(schema_dump(db), before);

  auto r = schema::step_v11(db);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows(db, "SELECT name, dflt_value, \"notnull\" FROM pragma_table_info('output_gaps')"),
            (std::vector<std::string>{"id|NULL|0", "structured_summary|'[]'|1"}));
  // The other table of step 11 is not widened: with version 11 recorded, the check covers just the
  // first column.
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('result_items')"), (std::vector<std::string>{"id"}));
}

TEST(BaseTables, EachStepLabelsItsFailure) {
  // Without the ledger table every step that reads or writes it fails.
  struct Case {
    std::function<schema::SchemaResult<void>(sqlite::Connection&)> step;
    const char* stage;
    std::int64_t version;
    // An empty value means that the error must name no table, which differs from leaving the name
    // unchecked.
    std::optional<std::string> table;
  };
  const Case cases[] = {
      {&schema::step_v5, "experiment-schema", 5, std::nullopt},
      {&schema::step_v6, "output-conversion-schema", 6, std::nullopt},
      {&schema::step_v7, "literature-schema", 7, "literatures"},
      {&schema::step_v8, "formal-output-schema", 8, "outputs"},
      {&schema::step_v9, "output-gap-closure-schema", 9, "output_gaps"},
      {&schema::step_v10, "operation-audit-schema", 10, std::nullopt},
      {&schema::step_v11, "output-five-layer-schema", 11, std::nullopt},
      {&schema::step_v12, "output-relation-schema", 12, std::nullopt},
  };
  for (const auto& c : cases) {
    auto db = open_memory();
    // Step 11 looks at output_gaps whatever the ledger says. With the table there, column
    // included, it gets as far as the ledger and fails for the same reason as the others. The
    // ledger table itself is left out on purpose.
    exec(db, schema::stored_create_text(base::kOutputGapsTable));
    auto r = c.step(db);
    ASSERT_FALSE(r) << c.stage;
    EXPECT_EQ(r.error().code, "DB_MIGRATION_FAILED");
    EXPECT_EQ(r.error().stage, c.stage);
    EXPECT_EQ(r.error().version, c.version);
    EXPECT_EQ(r.error().table, c.table);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_EQ(r.error().message, "no such table: schema_migrations") << c.stage;
  }

  // The prologue and the repairs label theirs too.
  auto db = open_memory();
  // The bare output_gaps does not have the current layout, so the repair rebuilds it. Tables and
  // indexes share one set of names in SQLite, so the table called idx_output_gaps_status makes
  // creating the index of that name fail.
  exec(db, "CREATE TABLE output_gaps (id TEXT PRIMARY KEY); CREATE TABLE idx_output_gaps_status (x)");
  auto gap = schema::step_legacy_output_gap_repair(db);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().stage, "legacy-output-gap-repair");
  // The repair has no version of its own in the ladder and reports 11.
  EXPECT_EQ(gap.error().version, 11);
  EXPECT_EQ(gap.error().table, "output_gaps");
}

namespace {
// A database at version 1 plus legacy output-layer tables with rows, and rows that
// point at them, with foreign keys enforced.
void build_legacy_output_layer(sqlite::Connection& db) {
  // A failed ASSERT leaves this helper but not the test that called it, which would carry on with
  // a half-built database.
  ASSERT_TRUE(schema::step_review_guard_suspension(db));
  ASSERT_TRUE(schema::step_v1(db));
  // The rows form a chain, with experiment e1 pointing at task t1 and output o1 at both, so they
  // must go in parents first. The task is inserted by position: its 18 values have to match the
  // column order of the version 1 table.
  exec(db, R"sql(
    INSERT INTO tasks VALUES ('t1', 'p', NULL, 'task', '', 'k', 'p', 's', NULL, NULL, NULL, NULL, '', NULL, NULL, 'c', 'u', NULL);
    INSERT INTO experiments (id, project_id, task_id, experiment_name, machine_object, fault_type, sensor_config,
                             data_path, result_summary, created_local_date, created_local_time, created_at, updated_at)
      VALUES ('e1', 'p', 't1', 'n', 'm', 'f', 's', 'd', 'r', '2024-01-02', '0930', 'c', 'u');
    INSERT INTO outputs (id, project_id, task_id, experiment_id, output_name, output_type, description, created_at, updated_at)
      VALUES ('o1', 'p', 't1', 'e1', 'out', 'paper', 'd', 'c', 'u');
  )sql");
  // The script is two raw literals joined at run time: the first ends with the opening parenthesis
  // of findings and the second starts with its first column. The tables differ in what they need:
  // output_gaps and result_items have a foreign shape, findings is the current layout plus
  // markdown_body, and the relations table is current. Each relation starts from a row in a
  // different one of the first three.
  exec(db, std::string(R"sql(
    CREATE TABLE output_gaps (id TEXT PRIMARY KEY, project_id TEXT, title TEXT, output_candidate_id TEXT);
    INSERT INTO output_gaps VALUES ('g1', 'p', 'gap', 'c1');
    CREATE TABLE findings ()sql") +
                   R"sql(id TEXT PRIMARY KEY, project_id TEXT NOT NULL, route_id TEXT, task_id TEXT,
      experiment_id TEXT REFERENCES experiments(id), title TEXT NOT NULL, summary TEXT NOT NULL, status TEXT,
      structured_summary TEXT, finding_type TEXT, confidence TEXT, maturity TEXT, tags TEXT, schema_version INTEGER,
      custom_fields TEXT, created_at TEXT, updated_at TEXT, deleted_at TEXT, markdown_body TEXT);
    INSERT INTO findings (id, project_id, experiment_id, title, summary, markdown_body) VALUES ('f1', 'p', 'e1', 'f', 's', '# body');
    CREATE TABLE result_items (id TEXT PRIMARY KEY, project_id TEXT, experiment_id TEXT REFERENCES experiments(id), legacy_flag INTEGER);
    INSERT INTO result_items VALUES ('ri1', 'p', 'e1', 1);
    CREATE TABLE output_conversion_relations (
      id TEXT PRIMARY KEY, project_id TEXT, source_type TEXT NOT NULL, source_id TEXT NOT NULL, target_type TEXT NOT NULL,
      target_id TEXT NOT NULL, relation_type TEXT NOT NULL, note TEXT, schema_version INTEGER NOT NULL DEFAULT 1,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT);
    INSERT INTO output_conversion_relations (id, source_type, source_id, target_type, target_id, relation_type, created_at, updated_at) VALUES
      ('rel-gap', 'outputGap', 'g1', 'researchOutput', 'o1', 'closes', 'c', 'u'),
      ('rel-item', 'resultItem', 'ri1', 'finding', 'f1', 'supports', 'c', 'u'),
      ('rel-finding', 'finding', 'f1', 'researchOutput', 'o1', 'supports', 'c', 'u');
  )sql");
}
}  // namespace

TEST(LegacyRepairs, OnAFreshFileTheyCreateAndDeleteNothing) {
  auto db = open_memory();
  ASSERT_TRUE(schema::step_review_guard_suspension(db));
  ASSERT_TRUE(schema::step_v1(db));
  // At version 1 the tables these repairs look after are partly absent. A missing table must stay
  // missing, because a later step creates it.
  const auto before = schema_dump(db);
  ASSERT_TRUE(schema::step_legacy_output_gap_repair(db));
  ASSERT_TRUE(schema::step_legacy_output_conversion_repair(db));
  EXPECT_EQ(schema_dump(db), before);
}

TEST(LegacyRepairs, DropTheBodyColumnOrRebuildEmptyAndLeaveReferencedRowsAlone) {
  auto db = open_memory();
  build_legacy_output_layer(db);
  // Collects the rows of the tables that the legacy rows point at. Comparing them before and after
  // shows that rebuilding a child table deletes or changes nothing in its parents.
  const auto parents = [&] {
    auto all = rows(db, "SELECT * FROM tasks");
    for (const char* table : {"experiments", "outputs"}) {
      for (auto& row : rows(db, std::string("SELECT * FROM ") + table)) all.push_back(row);
    }
    return all;
  };
  const auto parents_before = parents();

  // The gap repair runs first, and the checks that follow look at its effect alone, while findings
  // and result_items still have their old form.
  auto gap = schema::step_legacy_output_gap_repair(db);
  ASSERT_TRUE(gap) << gap.error().display();
  // The gap table had a leftover column: rebuilt empty, its relations deleted first.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM output_gaps"), 0);
  EXPECT_EQ(stored_sql(db, "table", "output_gaps"), schema::stored_create_text(base::kOutputGapsTable));
  // Dropping a table drops its indexes too, so the rebuild has to create them again.
  EXPECT_EQ(stored_sql(db, "index", "idx_output_gaps_gap_type"),
            "CREATE INDEX idx_output_gaps_gap_type ON output_gaps(gap_type)");
  // Only rel-gap started from a gap and is gone. The other two have ends in tables not yet
  // repaired.
  EXPECT_EQ(rows(db, "SELECT id FROM output_conversion_relations ORDER BY id"),
            (std::vector<std::string>{"rel-finding", "rel-item"}));

  auto conversion = schema::step_legacy_output_conversion_repair(db);
  ASSERT_TRUE(conversion) << conversion.error().display();
  // findings was the current layout plus the body: it loses only that column.
  EXPECT_EQ(rows(db, "SELECT id, experiment_id, title FROM findings"), (std::vector<std::string>{"f1|e1|f"}));
  // The entry for findings is taken by position, so a new order in legacy_output_tables would make
  // this compare with the wrong columns.
  auto findings = schema::table_has_exact_columns(db, "findings", base::legacy_output_tables()[1].columns);
  ASSERT_TRUE(findings);
  EXPECT_TRUE(*findings);
  // result_items had another shape: rebuilt empty, its relations deleted.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM result_items"), 0);
  EXPECT_EQ(stored_sql(db, "table", "result_items"), schema::stored_create_text(base::kResultItemsTable));
  // The relation rel-item is deleted although its target f1 survives, because its source ri1 went
  // with the rebuild. In rel-finding both ends still exist, so it stays.
  EXPECT_EQ(rows(db, "SELECT id FROM output_conversion_relations"), (std::vector<std::string>{"rel-finding"}));
  // outputs and the relations table were current: untouched.
  EXPECT_EQ(stored_sql(db, "table", "outputs"), schema::stored_create_text(base::kOutputsTable));
  EXPECT_EQ(parents(), parents_before);
  // A finding or relation left pointing at a vanished parent through a declared key would be
  // counted here.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // The rest of the ladder then runs on the repaired tables.
  for (auto step : {&schema::step_v5, &schema::step_v6, &schema::step_v7, &schema::step_v8, &schema::step_v9,
                    &schema::step_v10, &schema::step_v11, &schema::step_v12}) {
    auto r = step(db);
    ASSERT_TRUE(r) << r.error().display();
  }
  // The legacy row had no status or summary. The later steps find both columns present and do not
  // fill in values for old rows.
  EXPECT_EQ(rows(db, "SELECT id, status, structured_summary FROM findings"),
            (std::vector<std::string>{"f1|NULL|NULL"}));
}

TEST(LegacyRepairs, ALegacyRelationsTableIsRebuiltWithoutDeletingByLabel) {
  auto db = open_memory();
  ASSERT_TRUE(schema::step_v1(db));
  // This relations table lacks the source_id and target_id columns, and no other legacy table
  // exists. The row goes because the whole table is rebuilt, not because its labels matched a
  // rebuilt source.
  exec(db, R"sql(
    CREATE TABLE output_conversion_relations (id TEXT PRIMARY KEY, source_type TEXT, target_type TEXT);
    INSERT INTO output_conversion_relations VALUES ('r', 'finding', 'researchOutput');
  )sql");
  ASSERT_TRUE(schema::step_legacy_output_conversion_repair(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM output_conversion_relations"), 0);
  EXPECT_EQ(stored_sql(db, "table", "output_conversion_relations"),
            schema::stored_create_text(base::kOutputConversionRelationsTable));
  // The WHERE clause is checked as text here. Without it the index would also count deleted
  // relations and forbid creating a relation again after its deletion.
  EXPECT_EQ(stored_sql(db, "index", "idx_output_conversion_relations_active_unique"),
            "CREATE UNIQUE INDEX idx_output_conversion_relations_active_unique\n"
            "  ON output_conversion_relations(source_type, source_id, target_type, target_id, relation_type)\n"
            "  WHERE deleted_at IS NULL");
}

TEST(LegacyRepairs, TheGuardPrologueDropsTheFifteenTriggers) {
  auto db = open_memory();
  // A trigger can be created only on a table that exists, so the three tables are there with a
  // single column each.
  exec(db, "CREATE TABLE file_refs (id TEXT); CREATE TABLE manuscript_bindings (id TEXT); "
           "CREATE TABLE recycle_entries (id TEXT);");
  const char* names[] = {"file_refs_revision_guard",
                         "manuscript_bindings_revision_guard",
                         "manuscript_bindings_permanent_file_ref_reference_insert",
                         "manuscript_bindings_permanent_file_ref_reference_update",
                         "file_refs_permanent_terminal_immutable",
                         "file_refs_permanent_terminal_binding_guard",
                         "file_refs_permanent_terminal_delete_blocked",
                         "file_refs_permanent_terminal_shape_insert",
                         "file_refs_permanent_terminal_shape_update",
                         "file_refs_permanent_identity_reuse_insert",
                         "file_refs_permanent_identity_reuse_update",
                         "recycle_entries_permanent_terminal_immutable",
                         "recycle_entries_permanent_terminal_delete_blocked",
                         "recycle_entries_permanent_terminal_shape_insert",
                         "recycle_entries_permanent_terminal_shape_update"};
  for (const char* name : names) {
    // The start of the name decides, not just any occurrence:
    // manuscript_bindings_permanent_file_ref_reference_insert contains file_ref but belongs to
    // manuscript_bindings.
    const std::string table = std::string(name).starts_with("file_refs")     ? "file_refs"
                              : std::string(name).starts_with("manuscript") ? "manuscript_bindings"
                                                                               : "recycle_entries";
    // The bodies do nothing, so the step can recognise the triggers by name alone.
    exec(db, "CREATE TRIGGER " + std::string(name) + " BEFORE DELETE ON " + table + " BEGIN SELECT 1; END;");
  }
  // This trigger sits on the same table as several guards, so a step that dropped every trigger of
  // file_refs would fail the last check.
  exec(db, "CREATE TRIGGER keep_me BEFORE DELETE ON file_refs BEGIN SELECT 1; END;");
  ASSERT_TRUE(schema::step_review_guard_suspension(db));
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'"), (std::vector<std::string>{"keep_me"}));
}
