/*
 * Checks schema step 41, which adds the step plan and step progress tables and rebuilds the
 * literature child table. Databases start in the step-40 shape and then either run the real step
 * or get its tables by hand with one text edited. The first kind tests the step's own refusals and
 * the full contract, the second how much variation in the SQL the structure check accepts. The
 * last tests take the helpers below that check on their own: the CHECK expression reader and the
 * probes for columns, indexes and foreign keys.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "provisioning_journal/operation_state_schema.hpp"
#include "provisioning_journal/shape_probes.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "schema_fixture.hpp"

namespace pj = tarvend::provisioning_journal;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;

namespace {

// A database as the ladder leaves it right before step 41.
Connection step_progress_v40_db() {
  // The version is stamped by hand because the step compares it with 40 before it looks at the
  // schema; the tests for other refusals need a source that gets past that comparison.
  auto db = fx::open_ledger_db();
  fx::exec(db, pj::kOperationStateSchemaSql);
  fx::exec(db, "PRAGMA user_version = 40");
  return db;
}

Connection v41_db() {
  // A fatal assertion cannot be used in a function that returns a value, so a failed step is only
  // recorded here and the caller still receives the database.
  auto db = step_progress_v40_db();
  auto r = pj::apply_v41_in_transaction(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().code + " " + r.error().stage);
  return db;
}

// Folds a failed probe and a broken contract into false, but a failed probe also records a test
// failure. A test expecting false therefore cannot pass merely because the schema could not be
// read.
bool contract(Connection& db) {
  auto r = pj::validate_provisioning_contract(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

void expect_failure(Connection& db, const char* code, const char* stage) {
  auto r = pj::apply_v41_in_transaction(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().stage, stage);
}

TEST(StepProgressSchema, FreshBuildPassesTheContract) {
  auto db = v41_db();
  EXPECT_TRUE(contract(db));
  EXPECT_EQ(fx::count(db, "PRAGMA user_version"), 41);
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 41 AND "
                          "name = 'manuscript_provisioning_durable_step_progress'"),
            1);
  // The child table is built under a name ending in _v41. Finding that name afterwards would mean
  // the build table was left behind.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                          "'manuscript_provisioning_literature_child_states_v41'"),
            0);
  // The step-40 index of the old child table went with it.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                          "'uq_manuscript_provisioning_current_child_operation'"),
            0);
  // A second run stops at the version check.
  expect_failure(db, "source-version-unsupported", "source-version-check");
}

TEST(StepProgressSchema, RefusesAnotherSourceVersion) {
  // One version too early and one already reached. The tables are the valid step-40 ones in both
  // rounds, so the number alone causes the refusal.
  for (int version : {39, 41}) {
    auto db = step_progress_v40_db();
    fx::exec(db, "PRAGMA user_version = " + std::to_string(version));
    expect_failure(db, "source-version-unsupported", "source-version-check");
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'manuscript_provisioning_step_plans'"), 0);
  }
}

TEST(StepProgressSchema, RefusesAnInvalidOrNonEmptySource) {
  auto broken = step_progress_v40_db();
  // The version stays at 40, so the step gets as far as checking the source schema, where one
  // missing index is enough to refuse it.
  fx::exec(broken, "DROP INDEX idx_manuscript_provisioning_outbox_delivery");
  expect_failure(broken, "source-schema-invalid", "source-schema-validator");

  auto busy = step_progress_v40_db();
  // The attempt is already completed, yet it still makes the source non-empty: the step wants no
  // operation rows, not merely no active ones. The outbox row is deleted and put back below, so
  // both tables hold a row when the step runs.
  fx::exec(busy,
           "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
           "manuscript_channel, intent, trigger_kind, phase, operation_status, result_classification, next_action, "
           "final_verification_outcome, started_at, updated_at, terminal_at) VALUES ('op', 'channel', 'review', 'r', "
           "'primary', 'create-default', 'owner-create', 'completed', 'terminal-completed', 'completed', 'none', "
           "'passed', 't', 't', 't');"
           "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, created_at, updated_at) "
           "VALUES ('op', 't', 't')");
  fx::exec(busy, "DELETE FROM manuscript_provisioning_audit_outbox");
  fx::exec(busy, "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, created_at, updated_at) "
                 "VALUES ('op', 't', 't')");
  expect_failure(busy, "source-operation-state-nonempty", "source-operation-state-nonempty");
}

// Builds the step-41 shape by hand from the step's texts after `edit`, so that one
// object at a time can differ from what the step creates.
Connection edited_v41_db(const std::function<std::string(std::string_view table, std::string sql)>& edit) {
  auto db = step_progress_v40_db();
  // The hand-built child table takes over this name, so the old table has to go first.
  fx::exec(db, "DROP TABLE manuscript_provisioning_literature_child_states");
  fx::exec(db, edit(pj::kStepPlansTable, std::string(pj::kStepPlansCreateSql)));
  fx::exec(db, edit(pj::kStepProgressTable, std::string(pj::kStepProgressCreateSql)));
  // The build name is swapped for the final one before the edit runs, so edits and the structure
  // check both see the table as it is called after the step.
  fx::exec(db, edit(pj::kLiteratureChildStatesTable,
                    fx::replace_all(std::string(pj::kLiteratureChildStatesBuildCreateSql),
                                    "manuscript_provisioning_literature_child_states_v41",
                                    "manuscript_provisioning_literature_child_states")));
  for (const auto& ix : pj::step_progress_indexes()) fx::exec(db, ix.create_sql);
  // Only the ledger row is added and user_version stays at 40. The unchanged case must still pass,
  // so the structure check cannot depend on that number.
  fx::exec(db, "INSERT INTO schema_migrations(version, name) VALUES (41, "
               "'manuscript_provisioning_durable_step_progress')");
  return db;
}

// Makes an edit that touches one table's text and passes the others through. The strings are
// captured by value because the edit runs long after this call returns.
std::function<std::string(std::string_view, std::string)> in_table(std::string_view target, std::string from,
                                                                    std::string to) {
  return [=](std::string_view table, std::string sql) {
    return table == target ? fx::replace_all(std::move(sql), from, to) : sql;
  };
}

TEST(StepProgressSchema, StructureToleratesSpellingButNotShape) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view, std::string)> edit;
    bool expected;
  };
  // Differences in spelling pass: type case, parentheses round a default, spacing and case in a
  // CHECK. Case inside a quoted literal counts, since 'Recover' is another value. SQLite does not
  // imply NOT NULL for a TEXT primary key, so writing it out changes the column. The delete action
  // of a foreign key is compared, while an added update action is tolerated.
  const std::vector<Case> cases{
      {"unchanged", [](std::string_view, std::string sql) { return sql; }, true},
      {"lower-case declared type", in_table(pj::kStepPlansTable, "owner_id TEXT NOT NULL", "owner_id text NOT NULL"),
       true},
      {"default in parentheses",
       in_table(pj::kStepProgressTable, "DEFAULT 'intended'", "DEFAULT ('intended')"), true},
      {"check spelled with other case and spacing",
       in_table(pj::kStepPlansTable, "CHECK (step_count > 0 OR intent = 'recover')",
                "check(step_count>0 or\n  INTENT   = 'recover')"),
       true},
      {"check literal in another case",
       in_table(pj::kStepPlansTable, "OR intent = 'recover')", "OR intent = 'Recover')"), false},
      {"primary key declared NOT NULL", in_table(pj::kStepPlansTable, "plan_id TEXT PRIMARY KEY", "plan_id TEXT NOT NULL PRIMARY KEY"),
       false},
      {"default added", in_table(pj::kStepProgressTable, "created_at TEXT NOT NULL", "created_at TEXT NOT NULL DEFAULT ''"),
       false},
      {"column moved",
       in_table(pj::kStepProgressTable, "  started_at TEXT,\n  effect_observed_at TEXT,",
                "  effect_observed_at TEXT,\n  started_at TEXT,"),
       false},
      {"cascading foreign key",
       in_table(pj::kStepProgressTable, "(plan_id, operation_id) ON DELETE RESTRICT",
                "(plan_id, operation_id) ON DELETE CASCADE"),
       false},
      {"other update action",
       in_table(pj::kStepProgressTable, "(plan_id, operation_id) ON DELETE RESTRICT",
                "(plan_id, operation_id) ON DELETE RESTRICT ON UPDATE CASCADE"),
       true},
      {"check keyword not followed by an expression",
       in_table(pj::kLiteratureChildStatesTable, "updated_at TEXT NOT NULL CHECK", "updated_at TEXT NOT NULL, check_x TEXT, CHECK"),
       false},
  };
  for (const auto& c : cases) {
    auto db = edited_v41_db(c.edit);
    auto r = pj::validate_v41_structure(db);
    // A wrong shape is an ordinary answer of false. An error would mean the check could not be
    // carried out, so it ends the test even for cases that expect false.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(StepProgressSchema, ExtraIndexesLeftoversAndLedgerRowsFailTheContract) {
  // Each entry spoils one thing in a database the real step produced. The swapped and the unique
  // index keep their names, so comparing names would miss them. Version 141 keeps the second
  // ledger row clear of version 41 while repeating its name. The last entry shows that the
  // contract also covers step-40 objects.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"extra index", "CREATE INDEX idx_extra ON manuscript_provisioning_step_plans(created_at)"},
      {"index with swapped columns",
       "DROP INDEX idx_manuscript_provisioning_step_updated; CREATE INDEX idx_manuscript_provisioning_step_updated "
       "ON manuscript_provisioning_step_progress(operation_id, updated_at)"},
      {"index made unique",
       "DROP INDEX idx_manuscript_provisioning_step_plan_fingerprint; CREATE UNIQUE INDEX "
       "idx_manuscript_provisioning_step_plan_fingerprint ON manuscript_provisioning_step_plans(plan_identity_fingerprint)"},
      {"leftover build table", "CREATE TABLE manuscript_provisioning_literature_child_states_v41 (x)"},
      {"second ledger row", "INSERT INTO schema_migrations(version, name) VALUES (141, "
                            "'manuscript_provisioning_durable_step_progress')"},
      {"ledger row under another version",
       "UPDATE schema_migrations SET version = 141 WHERE version = 41"},
      {"step-40 index missing", "DROP INDEX idx_manuscript_provisioning_attempt_status_updated"},
  };
  for (const auto& [name, sql] : cases) {
    auto db = v41_db();
    fx::exec(db, sql);
    EXPECT_FALSE(contract(db)) << name;
  }
}

TEST(StepProgressSchema, ProgressRowsFollowTheBoundaryRule) {
  auto db = v41_db();
  const std::string hash(64, 'a');
  fx::exec(db,
           "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
           "manuscript_channel, intent, trigger_kind, phase, operation_status, started_at, updated_at) VALUES ('op', "
           "'channel', 'review', 'r', 'primary', 'create-default', 'owner-create', 'preflight', 'active', 't', 't')");
  fx::exec(db, "INSERT INTO manuscript_provisioning_step_plans (plan_id, operation_id, plan_version, "
               "plan_template_kind, plan_identity_fingerprint, precondition_snapshot_hash, owner_type, owner_id, "
               "scope_kind, manuscript_channel, intent, canonical_resource_identity_hash, "
               "canonical_placement_identity_hash, step_count, planner_version, created_at) VALUES ('" +
                   hash + "', 'op', 1, 'managed-primary', '" + hash + "', '" + hash + "', 'review', 'r', 'channel', "
                   "'primary', 'create-default', '" + hash + "', '" + hash + "', 1, 'p1', '2025-01-01T00:00:00.000Z')");
  // The two %s places extend the column list and the value list, so they must be filled together
  // or left empty together; otherwise the counts differ and the insert fails for the wrong reason.
  const std::string step = "INSERT INTO manuscript_provisioning_step_progress (step_id, plan_id, operation_id, "
                           "step_ordinal, step_kind, step_scope, step_version, created_at, updated_at%s) VALUES ('" +
                           std::string(64, 'b') + "', '" + hash +
                           "', 'op', 0, 'ensure-directory', 'primary', 1, '2025-01-01T00:00:00.000Z', "
                           "'2025-01-01T00:00:00.000Z'%s)";
  char sql[2048];
  // "intended" may not carry a start time.
  std::snprintf(sql, sizeof sql, step.c_str(), ", started_at", ", 'x'");
  EXPECT_NE(fx::exec_error(db, sql).find("CHECK constraint failed"), std::string::npos);
  // The same row without the start time goes in, which pins the refusal above on started_at alone.
  std::snprintf(sql, sizeof sql, step.c_str(), "", "");
  fx::exec(db, sql);
  // A plan with progress rows cannot be deleted.
  EXPECT_NE(fx::exec_error(db, "DELETE FROM manuscript_provisioning_step_plans").find("FOREIGN KEY"), std::string::npos);
}

TEST(CheckExpressions, ExtractsEveryCheckInCanonicalForm) {
  // recheck_at and checked contain the keyword but are not CHECKs. Spaces and case go outside
  // quotes, while 'it''s ( open' keeps its spaces and its unmatched parenthesis. The result is
  // sorted rather than in source order: "(b+1)>0" comes first although b is declared second.
  const auto list = pj::check_expressions(
      "CREATE TABLE t (recheck_at TEXT, a TEXT CHECK (a IN ('x)', 'it''s ( open')) ,\n"
      " b INTEGER Check\n\t( (b + 1) > 0 ), checked INTEGER)");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"(b+1)>0", "ain('x)','it''s ( open')"}));
  // A CHECK without parentheses gives no value, and so does one left open: in the second text the
  // quoted ')' does not count, so one parenthesis stays unclosed. A table with no CHECK gives an
  // empty list instead.
  EXPECT_FALSE(pj::check_expressions("CREATE TABLE t (a CHECK a > 0)").has_value());
  EXPECT_FALSE(pj::check_expressions("CREATE TABLE t (a CHECK ((a > ')')").has_value());
  EXPECT_EQ(pj::check_expressions("CREATE TABLE t (a)"), std::vector<std::string>{});
  EXPECT_EQ(pj::canonicalize_expression(" Length(X)\u00a0= 64 AND x NOT GLOB '*[^0-9A-F]*' "),
            "length(x)=64andxnotglob'*[^0-9A-F]*'");
}

TEST(ShapeProbes, NormaliseTypesActionsAndGroups) {
  auto db = fx::open_ledger_db();
  // The primary key on x and the UNIQUE on y make SQLite create automatic indexes.
  // read_named_indexes must leave those out and return idx_child_z alone.
  fx::exec(db,
           "CREATE TABLE parent (a text, b TEXT, PRIMARY KEY (a, b));"
           "CREATE TABLE child (x text PRIMARY KEY, y TEXT UNIQUE, z TEXT,"
           " FOREIGN KEY (y, z) REFERENCES parent(a, b) on delete restrict);"
           "CREATE INDEX idx_child_z ON child(z);");
  auto cols = pj::read_columns(db, "child");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ((*cols)[0].type, "TEXT");
  EXPECT_EQ((*cols)[0].primary_key_position, 1);
  auto named = pj::read_named_indexes(db, "child");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, (std::set<std::string>{"idx_child_z"}));
  auto fks = pj::read_foreign_keys(db, "child");
  ASSERT_TRUE(fks.has_value());
  // A foreign key over two columns comes back as two rows, one per column pair, with seq giving
  // the position inside the key.
  ASSERT_EQ(fks->size(), 2u);
  EXPECT_EQ((*fks)[0].on_delete, "RESTRICT");
  EXPECT_EQ((*fks)[0].seq, 0);
  EXPECT_EQ((*fks)[0].from, "y");
  EXPECT_EQ((*fks)[1].from, "z");
  auto shape = pj::foreign_key_shape_matches(db, "child", {{"parent", {{"y", "a"}, {"z", "b"}}}});
  ASSERT_TRUE(shape.has_value());
  EXPECT_TRUE(*shape);
  // The column pairs are the same but listed the other way round. Their order is part of the
  // shape, so this must not match.
  auto reversed = pj::foreign_key_shape_matches(db, "child", {{"parent", {{"z", "b"}, {"y", "a"}}}});
  ASSERT_TRUE(reversed.has_value());
  EXPECT_FALSE(*reversed);
}

}  // namespace
