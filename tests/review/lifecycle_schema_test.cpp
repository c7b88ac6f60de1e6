/*
 * Exercises the two schema steps, 50 and 51, that give SQLite its review lifecycle tables, and the
 * checks that tell whether a database already has their shape. Database tests obtain their own
 * database, disturb it with raw SQL, then look at what the checks, the migrations or the table
 * constraints answer. Step 51 is run over step 50 rows, over a current database and over an older
 * target table, because existing rows have to survive it. The closing tests compare SQL text with
 * the C++ enums and trigger names, so that neither side changes alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review/schema_hooks.hpp"
#include "review/types.hpp"
#include "review_fixture.hpp"
#include "store/schema/base_tables.hpp"

namespace rv = tarvend::review;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;
using tarvend::test::review_schema::insert_action;
using tarvend::test::review_schema::v50_db;
using tarvend::test::review_schema::v51_db;

namespace {

// Folds an error and a false answer into false, but also records a test failure for the error.
// EXPECT_FALSE(ok(...)) therefore still fails when the check itself could not run.
bool ok(tarvend::store::sqlite::Result<bool> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

// The step and its check must agree: the check accepts what the step built, and a second run
// changes nothing.
TEST(ReviewLifecycleSchema, Step50BuildsWhatItsCheckAcceptsAndRunsTwice) {
  auto db = v50_db();
  EXPECT_TRUE(ok(rv::lifecycle_action_schema_is_current(db)));
  EXPECT_FALSE(ok(rv::permanent_delete_schema_is_current(db)));
  // SQLite keeps the CREATE TABLE text, so equal text before and after the second run shows that
  // the table kept its definition.
  const std::string before = fx::stored_sql(db, "review_lifecycle_actions");
  ASSERT_TRUE(rv::apply_lifecycle_action_schema_migration(db).has_value());
  EXPECT_EQ(fx::stored_sql(db, "review_lifecycle_actions"), before);
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM pragma_table_info('recycle_entries') WHERE name IN "
                          "('created_by_lifecycle_action_id', 'terminal_lifecycle_action_id', 'revision')"),
            3);
  // The table alone is not enough for the check. Losing the index or the ledger row must each be
  // noticed, and each loss gets its own database so that one cannot hide the other.
  for (const char* sql : {"DROP INDEX uq_recycle_entries_terminal_review_lifecycle_action",
                          "DELETE FROM schema_migrations WHERE version = 50"}) {
    auto changed = v50_db();
    fx::exec(changed, sql);
    EXPECT_FALSE(ok(rv::lifecycle_action_schema_is_current(changed))) << sql;
  }
}

// Pending means without a terminal result, and the limit counts per review, not per operation
// type.
TEST(ReviewLifecycleSchema, OneReviewHasOnePendingAction) {
  auto db = v50_db();
  fx::exec(db, insert_action("a1", "r1"));
  // The second action is a restore, yet it collides with the first action because both name r1.
  EXPECT_NE(fx::exec_error(db, insert_action("a2", "r1", true)).find("UNIQUE"), std::string::npos);
  // Any terminal result frees the review, even with the stage left unfinished. The insert refused
  // just above then passes unchanged.
  fx::exec(db, "UPDATE review_lifecycle_actions SET terminal_result = 'planning_conflict'");
  fx::exec(db, insert_action("a2", "r1", true));
  // A completed result only at the completed stage.
  EXPECT_NE(fx::exec_error(db, insert_action("a3", "r2", false, "'completed'")).find("CHECK"), std::string::npos);
  // Step 50 admits no permanent delete.
  EXPECT_NE(fx::exec_error(db, fx::replace_all(insert_action("a4", "r3", true), "'review_restore'",
                                               "'review_permanent_delete'"))
                .find("CHECK"),
            std::string::npos);
}

TEST(ReviewLifecycleSchema, Step51KeepsEveryActionAndReachesTheCurrentShape) {
  auto db = v50_db();
  fx::exec(db, insert_action("a1", "r1"));
  // Filling the nullable columns gives the copy real values to lose. The terminal result also
  // closes a1, without which a2 on the same review would be refused.
  fx::exec(db, "UPDATE review_lifecycle_actions SET terminal_result = 'identity_conflict', "
               "committed_planning_epoch = 'e', committed_planning_revision = '2', last_error_code = 'x', "
               "last_error_retryable = 1");
  fx::exec(db, insert_action("a2", "r1", true));
  // Builds one expression such as quote(a) || '|' || quote(b). Without quote() a single NULL would
  // turn the whole row's text into NULL, and the text '2' would look the same as the number 2.
  const std::string columns = [] {
    std::string out;
    for (auto c : rv::kActionColumns) out += (out.empty() ? "" : " || '|' || ") + ("quote(" + std::string(c) + ")");
    return out;
  }();
  // The same query runs before and after the step, so it may name only columns that both table
  // shapes have. Ordering by id keeps the comparison free of physical row order.
  auto snapshot = [&](Connection& c) {
    std::vector<std::string> rows;
    auto stmt = c.prepare("SELECT " + columns + " FROM review_lifecycle_actions ORDER BY lifecycle_action_id");
    while (stmt && *stmt->step()) rows.push_back(stmt->column_text(0));
    return rows;
  };
  const auto before = snapshot(db);
  // A snapshot whose prepare failed is an empty vector, and two empty vectors would compare equal.
  // The size check rules that out.
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(rv::apply_permanent_delete_schema_migration(db).has_value());
  EXPECT_EQ(snapshot(db), before);
  // Old actions never had a delete plan, so the columns new to them must stay NULL and not be
  // given made-up defaults.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM review_lifecycle_actions WHERE impact_digest IS NOT NULL OR "
                          "binding_cleanup_effect_id IS NOT NULL OR expected_recycle_entry_revision IS NOT NULL"),
            0);
  EXPECT_TRUE(ok(rv::durable_core_is_current(db)));
  EXPECT_TRUE(ok(rv::permanent_delete_schema_is_current(db)));
  EXPECT_TRUE(ok(rv::lifecycle_action_schema_is_current(db)));
  // No helper table of the rebuild may stay behind. The underscore is a LIKE wildcard, so this
  // matches names ending in v51 after at least one character.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v51'"), 0);
  // A current database is left as it is.
  const std::string text = fx::stored_sql(db, "review_lifecycle_actions");
  ASSERT_TRUE(rv::apply_permanent_delete_schema_migration(db).has_value());
  EXPECT_EQ(fx::stored_sql(db, "review_lifecycle_actions"), text);
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 51"), 1);
}

// Builds a complete permanent delete at the prepared stage; callers spoil one fragment of the text
// to test one rule. Effect ids derive from the action id: a1 gives a1:planning, a1:log,
// a1:bindings and a1:file-refs, while both recycle columns share a1:recycle. The ids are pasted in
// unescaped and must not contain quotes.
std::string insert_permanent_delete_action(const std::string& id, const std::string& review_id) {
  return "INSERT INTO review_lifecycle_actions (lifecycle_action_id, operation_type, review_id, project_id, "
         "expected_review_source_state, expected_review_updated_at, expected_review_deleted_at, "
         "target_review_updated_at, target_review_deleted_at, expected_planning_epoch, expected_planning_revision, "
         "planned_committed_planning_revision, planning_effect_id, source_delete_action_id, exact_recycle_entry_id, "
         "expected_recycle_entry_revision, impact_plan_version, impact_digest, impact_plan_json, confirmed_at, "
         "operation_log_effect_id, recycle_effect_id, binding_cleanup_effect_id, file_ref_cleanup_effect_id, "
         "recycle_terminal_effect_id, current_stage, created_at, updated_at) VALUES ('" + id +
         "', 'review_permanent_delete', '" + review_id + "', 'p', 'deleted', 'u0', 'd0', 'u1', 'd0', 'e', '1', '2', "
         "'" + id + ":planning', 'src', 'rec', 0, 1, '" + std::string(64, 'a') + "', '{}', 't', '" + id +
         ":log', '" + id + ":recycle', '" + id + ":bindings', '" + id + ":file-refs', '" + id + ":recycle', "
         "'prepared', 't', 't')";
}

// The untouched row goes in first, which shows that later refusals come from the altered fragment.
// Each attempt has its own review, so the pending-action index cannot be what refuses it.
TEST(ReviewLifecycleSchema, PermanentDeleteActionsNeedTheirWholePlan) {
  auto db = v51_db();
  fx::exec(db, insert_permanent_delete_action("a1", "r1"));
  EXPECT_NE(fx::exec_error(db, fx::replace_all(insert_permanent_delete_action("a2", "r2"), "'u1', 'd0'", "'u1', NULL"))
                .find("CHECK"),
            std::string::npos);
  // The fragment holds the entry revision 0 followed by the plan version 1; only the version
  // becomes 2.
  EXPECT_NE(fx::exec_error(db, fx::replace_all(insert_permanent_delete_action("a3", "r3"), ", 0, 1, '", ", 0, 2, '"))
                .find("CHECK"),
            std::string::npos);
  EXPECT_NE(fx::exec_error(db, fx::replace_all(insert_permanent_delete_action("a4", "r4"), "'prepared'",
                                               "'operation_log_recorded'"))
                .find("CHECK"),
            std::string::npos);
  // Soft deletes carry none of the plan.
  std::string soft = fx::replace_all(insert_action("a5", "r5"), "recycle_effect_id, current_stage",
                                     "recycle_effect_id, impact_plan_version, current_stage");
  // The column was added just before current_stage, so its value has to go just before 'prepared'.
  // If only one of the two edits matched, SQLite would complain about the column count and not
  // about a CHECK.
  soft = fx::replace_all(soft, "'prepared',", "1, 'prepared',");
  EXPECT_NE(fx::exec_error(db, soft).find("CHECK"), std::string::npos);
}

TEST(ReviewLifecycleSchema, Step51RebuildsAnOlderTargetTableWithItsRows) {
  auto db = v51_db();
  fx::exec(db, insert_permanent_delete_action("a1", "r1"));
  // A target table from before the change-log dispositions, with one row.
  fx::exec(db, "DROP TABLE review_lifecycle_action_targets;"
               "CREATE TABLE review_lifecycle_action_targets (lifecycle_action_id TEXT NOT NULL, target_kind TEXT NOT "
               "NULL, target_id TEXT NOT NULL, expected_revision TEXT NOT NULL, owner_type TEXT, owner_id TEXT, "
               "manuscript_channel TEXT, disposition TEXT NOT NULL CHECK (disposition IN ('DELETE','PERMANENTLY_"
               "TERMINALIZE')), reason TEXT NOT NULL, PRIMARY KEY (lifecycle_action_id, target_kind, target_id), "
               "FOREIGN KEY (lifecycle_action_id) REFERENCES review_lifecycle_actions(lifecycle_action_id) ON DELETE "
               "CASCADE);"
               "INSERT INTO review_lifecycle_action_targets VALUES ('a1', 'binding', 'b1', '0', 'review', 'r1', "
               "'primary', 'DELETE', 'planned')");
  // The ledger still lists step 51 here, so the verdict has to come from the shape of the table.
  EXPECT_FALSE(ok(rv::permanent_delete_schema_is_current(db)));
  ASSERT_TRUE(rv::apply_permanent_delete_schema_migration(db).has_value());
  EXPECT_TRUE(ok(rv::permanent_delete_schema_is_current(db)));
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM review_lifecycle_action_targets WHERE target_id = 'b1'"), 1);
  // Targets hang on their action with ON DELETE CASCADE, so the action must outlive the rebuild of
  // the target table.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM review_lifecycle_actions"), 1);
  // The old CHECK list knew only two dispositions and would refuse SANITIZE, so this row fits only
  // the rebuilt table.
  fx::exec(db, "INSERT INTO review_lifecycle_action_targets VALUES ('a1', 'change_log', 'c1', '0', NULL, NULL, NULL, "
               "'SANITIZE', 'planned')");
}

TEST(ReviewLifecycleSchema, Step51RefusesToRebuildActionsUnderAnExistingTargetTable) {
  auto db = v50_db();
  fx::exec(db, insert_action("a1", "r1"));
  // The actions still have the step 50 shape while a table already refers to them. Replacing the
  // parent table could cascade into these children, so the step has to stop.
  fx::exec(db, "CREATE TABLE review_lifecycle_action_targets (lifecycle_action_id TEXT NOT NULL REFERENCES "
               "review_lifecycle_actions(lifecycle_action_id) ON DELETE CASCADE, disposition TEXT CHECK (disposition IN "
               "('DELETE','SANITIZE','KEEP_AUDIT_ONLY')))");
  // The test holds the transaction itself, so its ROLLBACK undoes whatever the step did before it
  // was refused.
  fx::exec(db, "BEGIN IMMEDIATE");
  auto r = rv::apply_permanent_delete_schema_migration(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("already exists"), std::string::npos) << r.error().message;
  fx::exec(db, "ROLLBACK");
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM review_lifecycle_actions"), 1);
}

TEST(ReviewLifecycleSchema, CurrencyChecksFindWhatIsMissing) {
  {
    auto db = v51_db();
    // The two checks differ in depth: a lost guard trigger fails the permanent delete check but
    // leaves the durable core current.
    fx::exec(db, "DROP TRIGGER file_refs_permanent_identity_reuse_update");
    EXPECT_TRUE(ok(rv::durable_core_is_current(db)));
    EXPECT_FALSE(ok(rv::permanent_delete_schema_is_current(db)));
  }
  // Extra columns count as a wrong shape just as missing ones do. The last case drops three
  // triggers first, because SQLite refuses to drop a column that a trigger still uses.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"missing ledger row", "DELETE FROM schema_migrations WHERE version = 51"},
      {"extra action column", "ALTER TABLE review_lifecycle_actions ADD COLUMN note TEXT"},
      {"extra target column", "ALTER TABLE review_lifecycle_action_targets ADD COLUMN note TEXT"},
      {"missing added column",
       "DROP TRIGGER recycle_entries_permanent_terminal_immutable;"
       "DROP TRIGGER recycle_entries_permanent_terminal_shape_insert;"
       "DROP TRIGGER recycle_entries_permanent_terminal_shape_update;"
       "ALTER TABLE recycle_entries DROP COLUMN terminal_at"},
  };
  for (const auto& [name, sql] : cases) {
    auto db = v51_db();
    fx::exec(db, sql);
    EXPECT_FALSE(ok(rv::durable_core_is_current(db))) << name;
  }
}

TEST(ReviewLifecycleSchema, HooksRunOnlyFromAnOlderSourceVersion) {
  auto db = fx::open_base_db();
  // The number is the version the database comes from. Coming from 50 means step 50 is already
  // behind it, so nothing is created; coming from 0 runs the step.
  ASSERT_TRUE(rv::hooks::apply_lifecycle_action_schema(db, 50).has_value());
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'review_lifecycle_actions'"), 0);
  ASSERT_TRUE(rv::hooks::apply_lifecycle_action_schema(db, 0).has_value());
  ASSERT_TRUE(rv::hooks::apply_permanent_delete_schema(db, 51).has_value());
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 51"), 0);
  ASSERT_TRUE(rv::hooks::apply_permanent_delete_schema(db, 50).has_value());
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 51"), 1);
  // A failure comes back as the SQLite text.
  auto bare = fx::open_ledger_db();
  auto failed = rv::hooks::apply_lifecycle_action_schema(bare, 0);
  ASSERT_FALSE(failed.has_value());
  // The ledger-only database has no operation_logs table for the step to work on, and the error
  // must name it.
  EXPECT_NE(failed.error().find("operation_logs"), std::string::npos) << failed.error();
}

TEST(ReviewLifecycleSchema, ChecksAdmitExactlyTheVocabulary) {
  // The rebuild text holds the CHECK lists of both the action and the target table. A value added
  // to an enum but not to its list, or the reverse, fails here.
  const std::string v51 = rv::action_table_rebuild_sql();
  EXPECT_EQ(fx::quoted_list_after(v51, "operation_type IN ("), fx::enum_texts<rv::LifecycleOperationType>());
  EXPECT_EQ(fx::quoted_list_after(v51, "current_stage IN ("), fx::enum_texts<rv::LifecycleStage>());
  EXPECT_EQ(fx::quoted_list_after(v51, "terminal_result IN ("), fx::enum_texts<rv::LifecycleTerminalResult>());
  EXPECT_EQ(fx::quoted_list_after(v51, "target_kind IN ("), fx::enum_texts<rv::PermanentDeleteTargetKind>());
  EXPECT_EQ(fx::quoted_list_after(v51, "disposition TEXT NOT NULL CHECK (disposition IN ("),
            fx::enum_texts<rv::PermanentDeleteDisposition>());
  // Ranks count from 0 at prepared, so the fourth stage is 3. Matching is case-sensitive, and
  // unknown text gives no rank.
  EXPECT_EQ(rv::stage_rank("recycle_effect_recorded"), 3);
  EXPECT_EQ(rv::stage_rank("Completed"), std::nullopt);
}

TEST(ReviewLifecycleSchema, TheLadderPrologueDropsExactlyTheGuardTriggers) {
  std::vector<std::string> dropped;
  std::string_view drops = tarvend::store::schema::base_tables::kReviewGuardTriggerDrops;
  const std::string_view head = "DROP TRIGGER IF EXISTS ";
  // Cuts each name out between the statement head and the next semicolon. For "DROP TRIGGER IF
  // EXISTS t1;" the name starts at 23 and the semicolon is at 25, which leaves "t1".
  for (auto at = drops.find(head); at != std::string_view::npos; at = drops.find(head, at + 1)) {
    const auto start = at + head.size();
    dropped.emplace_back(drops.substr(start, drops.find(';', start) - start));
  }
  std::vector<std::string> created;
  for (std::size_t i = 0; i < rv::kGuardTriggerNames.size(); ++i) {
    created.emplace_back(rv::kGuardTriggerNames[i]);
    // Names and statements are paired by index, so both arrays must keep the same order. The
    // newline after the name stops a longer trigger name from matching by its prefix.
    EXPECT_EQ(rv::guard_trigger_sql()[i].find("CREATE TRIGGER " + std::string(rv::kGuardTriggerNames[i]) + "\n"), 0u);
  }
  // Comparing whole vectors also catches a changed order or a name listed twice.
  EXPECT_EQ(dropped, created);
}

}  // namespace
