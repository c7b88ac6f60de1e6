/*
 * Runs the deterministic ordering migration on a filled older journal and checks that rows,
 * references, indexes and a trigger survive it. The helpers build the starting database and take
 * snapshots of row counts and table definitions, which the first test compares before and after.
 * The migration runs inside a transaction that the test itself opens and ends. The second test
 * adds a table the migration has to refuse and rolls back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "journal_rows.hpp"
#include "save_as/journal_schema.hpp"
#include "schema_fixture.hpp"
#include "test_support.hpp"

namespace sa = tarvend::save_as;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;
using tarvend::test::save_as_rows::insert_journal_row;

namespace {

// The journal as an older ladder left it: same columns, but ordered for
// reconciliation by the index that migration 45 replaces.
std::string older_journal_batch() {
  // Derives the older schema from the current one by swapping a single index statement. The search
  // text has to match the schema's text exactly, line breaks included, so a change to that
  // statement there must be made here too.
  return fx::replace_all(std::string(sa::kJournalSchemaSql),
                         "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_reconcilable_order\n"
                         "ON manuscript_save_as_operations(updated_at, operation_id)\n"
                         "WHERE reconciliation_state IN ('pending', 'claimed');",
                         "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_reconciliation_updated\n"
                         "ON manuscript_save_as_operations(reconciliation_state, updated_at);");
}

// The snapshots and the cascade checks loop over this list, so a new table referring to the
// journal has to be added here to be covered.
const std::vector<std::string> kReferencing{"save_as_reconciliation_action_receipts",
                                            "save_as_reconciliation_audit_events", "save_as_test_notes"};

// An older journal with rows in the journal and in every table that refers to it,
// including one with an index and a trigger of its own.
Connection older_db_with_rows(const std::filesystem::path& file) {
  auto db = fx::open_ledger_file(file.string());
  fx::exec(db, older_journal_batch());
  // This table is not part of the journal's schema batch, so it shows whether the migration also
  // handles a referencing table from elsewhere. The trigger counts note updates in touched; it
  // listens to note only, so its own update doesn't fire it again.
  fx::exec(db,
           "CREATE TABLE save_as_test_notes (operation_id TEXT PRIMARY KEY "
           "REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE, note TEXT NOT NULL, "
           "touched INTEGER NOT NULL DEFAULT 0);"
           "CREATE INDEX idx_save_as_test_notes_note ON save_as_test_notes(note);"
           "CREATE TRIGGER trg_save_as_test_notes_touch AFTER UPDATE OF note ON save_as_test_notes "
           "BEGIN UPDATE save_as_test_notes SET touched = touched + 1 WHERE operation_id = NEW.operation_id; END;");
  // Five operations, op-0 to op-4, each with one row in every referencing table, so all counts
  // start at 5. The operation goes in first because the other rows refer to it.
  for (int i = 0; i < 5; ++i) {
    const std::string id = "op-" + std::to_string(i);
    fx::exec(db, insert_journal_row(id));
    fx::exec(db, "INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id, "
                 "expected_operation_revision, expected_fence_revision, actor_process_generation, result_code, "
                 "resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, created_at) "
                 "VALUES ('" + id + "', 'confirm', 'a', 1, 1, 'g', 'ok', 'completed', 2, 2, 't')");
    fx::exec(db, "INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, "
                 "resulting_fence_revision, actor_process_generation, created_at) VALUES ('e-" + id + "', '" + id +
                 "', 'x', 2, 'g', 't')");
    fx::exec(db, "INSERT INTO save_as_test_notes (operation_id, note) VALUES ('" + id + "', 'n" + id + "')");
  }
  return db;
}

std::map<std::string, std::int64_t> row_counts(Connection& db) {
  std::map<std::string, std::int64_t> out;
  out["manuscript_save_as_operations"] = fx::count(db, "SELECT COUNT(*) FROM manuscript_save_as_operations");
  for (const auto& t : kReferencing) out[t] = fx::count(db, "SELECT COUNT(*) FROM " + t);
  return out;
}

// The stored text includes the REFERENCES clause, and SQLite can rewrite that clause when the
// table it names is renamed. Comparing the text before and after catches such a change.
std::map<std::string, std::string> referencing_sql(Connection& db) {
  std::map<std::string, std::string> out;
  for (const auto& t : kReferencing) out[t] = fx::stored_sql(db, t);
  return out;
}

// The parameter says whether foreign key checks are deferred to the commit.
class DeterministicOrderingRebuild : public ::testing::TestWithParam<bool> {};

TEST_P(DeterministicOrderingRebuild, KeepsRowsReferencesAndIndexes) {
  tarvend::test::TempDir dir;
  auto db = older_db_with_rows(dir.path() / "journal.sqlite3");
  const auto counts = row_counts(db);
  const auto texts = referencing_sql(db);
  fx::exec(db, "BEGIN IMMEDIATE");
  // This has to follow BEGIN, because SQLite switches the setting off again at each COMMIT or
  // ROLLBACK.
  if (GetParam()) fx::exec(db, "PRAGMA defer_foreign_keys = ON");
  auto r = sa::apply_deterministic_ordering_migration(db);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  fx::exec(db, "COMMIT");

  EXPECT_EQ(row_counts(db), counts);
  EXPECT_EQ(referencing_sql(db), texts);
  for (const auto& t : kReferencing) {
    // Counts references to anything but the journal table; one would mean that a reference had
    // followed a temporary name used during the rebuild.
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('" + t +
                                "') WHERE \"table\" <> 'manuscript_save_as_operations'"),
              0)
        << t;
  }
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v44' OR name LIKE '%__rebuild'"), 0);
  // The check yields one row per violation, so zero means every reference finds its parent row.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // This is a setting of the connection, so a migration that turns it on must also turn it off, or
  // later renames on this connection would behave differently.
  EXPECT_EQ(fx::count(db, "PRAGMA legacy_alter_table"), 0);
  auto current = sa::schema_is_current(db);
  ASSERT_TRUE(current.has_value());
  EXPECT_TRUE(*current);
  // Dropping a table in SQLite also drops its indexes and triggers, so each one must have been
  // created again, those of the referencing tables included.
  for (const char* object :
       {"uq_manuscript_save_as_operations_active_target", "idx_manuscript_save_as_operations_active_owner_channel_stage",
        "idx_manuscript_save_as_operations_reconcilable_order", "idx_manuscript_save_as_operations_target_file_ref",
        "idx_manuscript_save_as_operations_unresolved_source", "idx_save_as_reconciliation_receipts_operation",
        "uq_save_as_reconciliation_system_event", "idx_save_as_test_notes_note", "trg_save_as_test_notes_touch"}) {
    EXPECT_EQ(fx::count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + object + "'"), 1)
        << object;
  }
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                          "'idx_manuscript_save_as_operations_reconciliation_updated'"),
            0);
  // The references are live: deleting an operation still cascades, and the
  // trigger of the referencing table still fires.
  fx::exec(db, "UPDATE save_as_test_notes SET note = 'changed' WHERE operation_id = 'op-1'");
  // touched starts at 0 and the note was updated once. A higher value would mean that the rebuild
  // itself had fired the trigger.
  EXPECT_EQ(fx::count(db, "SELECT touched FROM save_as_test_notes WHERE operation_id = 'op-1'"), 1);
  fx::exec(db, "DELETE FROM manuscript_save_as_operations WHERE operation_id = 'op-0'");
  for (const auto& t : kReferencing) {
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM " + t + " WHERE operation_id = 'op-0'"), 0) << t;
    // Only the row of op-0 may go: 5 - 1 leaves 4 in each table.
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM " + t), counts.at(t) - 1) << t;
  }
}

// Bool() supplies false and true, which appear in the test names as Immediate and Deferred.
INSTANTIATE_TEST_SUITE_P(ForeignKeyChecks, DeterministicOrderingRebuild, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deferred" : "Immediate"; });

TEST(DeterministicOrderingRebuildRefusal, ATableReferencingAReferencingTableIsRefused) {
  tarvend::test::TempDir dir;
  auto db = older_db_with_rows(dir.path() / "journal.sqlite3");
  // Refers to save_as_test_notes and not to the journal, so it is two steps away from the table
  // being rebuilt. Its row points at op-1, which exists, so the data itself is valid.
  fx::exec(db, "CREATE TABLE save_as_test_grandchild (note_id TEXT REFERENCES save_as_test_notes(operation_id) "
               "ON DELETE CASCADE);"
               "INSERT INTO save_as_test_grandchild VALUES ('op-1')");
  fx::exec(db, "BEGIN IMMEDIATE");
  auto r = sa::apply_deterministic_ordering_migration(db);
  ASSERT_FALSE(r.has_value());
  // The message must name the table, so that whoever meets the refusal can tell what caused it.
  EXPECT_NE(r.error().message.find("save_as_test_grandchild"), std::string::npos);
  fx::exec(db, "ROLLBACK");
  // The row would be gone if save_as_test_notes had lost op-1 through the cascade, so its presence
  // shows that the refused run left nothing behind here.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM save_as_test_grandchild"), 1);
}

}  // namespace
