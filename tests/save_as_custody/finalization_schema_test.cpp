/*
 * Checks the SQLite table behind Save As finalizations from three sides: what the probe accepts as
 * current, which rows the table's constraints admit, and what the migration does to a database
 * that is already current or has an older shape. Each test starts from a fresh database made by
 * one of two setup helpers and compares results, row counts and stored table definitions. Setup
 * order matters: the journal schema comes first, then custody, then finalization, and an operation
 * row is inserted before the finalization that names it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "custody_rows.hpp"
#include "journal_rows.hpp"
#include "save_as/journal_schema.hpp"
#include "save_as_custody/custody_schema.hpp"
#include "save_as_custody/finalization_schema.hpp"
#include "schema_fixture.hpp"
#include "test_support.hpp"

namespace sa = tarvend::save_as;
namespace sc = tarvend::save_as_custody;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;
using tarvend::test::custody_rows::insert_planned_receipt;
using tarvend::test::save_as_rows::insert_journal_row;

namespace {

// Unwraps a probe or migration answer. An error is recorded as a test failure and then turned into
// false, so EXPECT_FALSE(ok(...)) cannot pass quietly when the query itself failed.
bool ok(tarvend::store::sqlite::Result<bool> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

// The three schema steps run in order of dependence. Their checks are non-fatal, so a failing step
// is reported here and the connection is still returned to the test.
Connection current_db() {
  auto db = fx::open_ledger_db();
  EXPECT_TRUE(sa::apply_journal_schema(db).has_value());
  EXPECT_TRUE(sc::apply_custody_schema(db).has_value());
  EXPECT_TRUE(sc::apply_finalization_schema_migration(db).has_value());
  return db;
}

// Builds the insert for a row at revision 0 in the first state, without request, claim or terminal
// time. Extra columns and values are spliced in at the end of the two lists, so both strings must
// begin with a comma and name the same number of items. The ids are pasted in between single
// quotes and must not contain one.
std::string insert_finalization(const std::string& operation_id, const std::string& permit,
                                const std::string& extra_columns = "", const std::string& extra_values = "") {
  return "INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id, "
         "owner_type, owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation, "
         "p4_process_generation, terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision, created_at, "
         "updated_at" +
         extra_columns + ") VALUES ('" + operation_id + "', 0, 'presentation_completed', 'rcpt', 'review', 'r1', " +
         "'primary', 'fr', '" + permit + "', 1, 'gen-a', 'out', 'TERMINAL_SUCCESS', 1, 't', 't'" + extra_values + ")";
}

// current_db has already run the migration, so the call in this test is a second run, which has to
// be a no-op.
TEST(FinalizationSchema, StageOnTheCurrentShapeChangesNothing) {
  auto db = current_db();
  EXPECT_TRUE(ok(sc::finalization_schema_is_current(db)));
  // Both migration versions must be on record after setup. The next test deletes row 48 and
  // expects the probe to say no, so the record counts as part of the schema.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version IN (47, 48)"), 2);
  fx::exec(db, insert_journal_row("op"));
  fx::exec(db, insert_finalization("op", "permit"));
  std::map<std::string, std::string> before;
  for (const char* t : {"manuscript_save_as_operations", "manuscript_save_as_candidate_custody",
                        "manuscript_save_as_finalizations"}) {
    // Comparing the definitions shows that no table was altered, and the row count at the end
    // shows that the finalization table was not dropped and made again empty.
    before[t] = fx::stored_sql(db, t);
  }
  ASSERT_TRUE(sc::apply_finalization_schema_migration(db).has_value());
  for (const auto& [t, sql] : before) EXPECT_EQ(fx::stored_sql(db, t), sql) << t;
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM manuscript_save_as_finalizations"), 1);
}

TEST(FinalizationSchema, ProbeFindsTheMissingPiece) {
  // Each case takes one piece out of a complete database, so a false answer can be put down to
  // that piece: the index, the migration record or the table.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"claim index missing", "DROP INDEX idx_save_as_finalizations_claim"},
      {"row 48 missing", "DELETE FROM schema_migrations WHERE version = 48"},
      {"table missing", "DROP TABLE manuscript_save_as_finalizations"},
  };
  for (const auto& [name, sql] : cases) {
    // A new database per case, because the damage done by the previous statement is not undone.
    auto db = current_db();
    fx::exec(db, sql);
    EXPECT_FALSE(ok(sc::finalization_schema_is_current(db))) << name;
  }
}

TEST(FinalizationSchema, TableRefusesRowsOutsideItsContract) {
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  // The seven columns of a finalization request, kept apart from their values in the same order.
  // The table takes them as a group: the cases below give just the request id and are refused, or
  // give the full group and are accepted in the pending state.
  const std::string request =
      ", finalization_request_id, acknowledgement_nonce, owner_instance_token, mount_token, lease_token, "
      "mount_generation, replacement_generation";
  const std::string request_values = ", 'req', 'nonce', 'owner', 'mount', 'lease', 1, 0";
  // The cases work by contrast. 'lifecycle_install_pending' is refused without the request columns
  // and accepted with them, so the request is what makes the difference. Changes of state are made
  // by replacing text in the finished statement, and the quotes in the search text keep the
  // replacement to the value itself.
  const std::vector<Case> cases{
      {"presented row", insert_finalization("op", "p"), true},
      {"request half given", insert_finalization("op", "p", ", finalization_request_id", ", 'req'"), false},
      {"pending install without request",
       fx::replace_all(insert_finalization("op", "p"), "'presentation_completed'", "'lifecycle_install_pending'"),
       false},
      {"pending install with request",
       fx::replace_all(insert_finalization("op", "p", request, request_values), "'presentation_completed'",
                       "'lifecycle_install_pending'"),
       true},
      {"claim without namespace",
       insert_finalization("op", "p", request + ", claim_token, claim_revision, claim_process_generation, "
                                                "claim_generation",
                           request_values + ", 'tok', 1, 'gen', 1"),
       false},
      {"terminal state without terminal time",
       fx::replace_all(insert_finalization("op", "p", request, request_values), "'presentation_completed'",
                       "'finalized'"),
       false},
      {"terminal time on an open state", insert_finalization("op", "p", ", terminal_at", ", 't'"), false},
      {"unknown outcome code",
       fx::replace_all(insert_finalization("op", "p"), "'TERMINAL_SUCCESS'", "'TERMINAL_OK'"), false},
      {"empty permit", insert_finalization("op", "", "", ""), false},
  };
  for (const auto& c : cases) {
    // A fresh database keeps an accepted row from colliding with the next case, since the cases
    // reuse the operation id "op" and mostly the permit "p". The journal row is put in first so
    // that a missing operation cannot be the cause of a refusal.
    auto db = current_db();
    fx::exec(db, insert_journal_row("op"));
    // The statement is run directly on the connection because a refusal is an expected outcome
    // here and has to be compared with the case's flag.
    auto r = db.exec(c.sql);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().message);
  }
  // A permit id is accepted once per process generation.
  auto db = current_db();
  fx::exec(db, insert_journal_row("op1"));
  fx::exec(db, insert_journal_row("op2"));
  fx::exec(db, insert_finalization("op1", "permit"));
  // The two rows have different operation ids and share 'permit' and 'gen-a'. SQLite also words a
  // primary key clash as UNIQUE, so with a single operation id this check would prove nothing
  // about the permit.
  EXPECT_NE(fx::exec_error(db, insert_finalization("op2", "permit")).find("UNIQUE"), std::string::npos);
}

// A journal whose stage list predates "finalization_compensated".
std::string older_journal_batch() {
  // Derives the older schema from the current text by cutting the stage out in two places: inside
  // a list, and at the end of a list that runs over a line break. Both searches depend on the
  // exact spacing of the schema text. If that layout changes, a replacement silently does nothing,
  // which the check before the return then reports.
  std::string sql = fx::replace_all(std::string(sa::kJournalSchemaSql), "'completed', 'finalization_compensated',",
                                    "'completed',");
  sql = fx::replace_all(sql, "'completed',\n        'finalization_compensated')", "'completed')");
  EXPECT_EQ(sql.find("finalization_compensated"), std::string::npos);
  return sql;
}

// The tables whose rows must survive the rebuild: the operations table first, then tables that
// carry its operation id. The finalization table is absent on purpose, because its old rows are
// expected to go.
const std::vector<std::string> kKept{"manuscript_save_as_operations", "manuscript_save_as_candidate_custody",
                                     "save_as_reconciliation_action_receipts", "save_as_reconciliation_audit_events",
                                     "save_as_test_notes"};

// Builds a database file as it stood before the finalization migration, with the older journal,
// the custody tables and a two-column finalization table. The migration is left for the test to
// run, so that it can choose the transaction around it.
Connection older_db_with_rows(const std::filesystem::path& file) {
  auto db = fx::open_ledger_file(file.string());
  fx::exec(db, older_journal_batch());
  EXPECT_TRUE(sc::apply_custody_schema(db).has_value());
  // A finalization table from before the P4 permit, and a further referencing table.
  fx::exec(db,
           "CREATE TABLE manuscript_save_as_finalizations (operation_id TEXT PRIMARY KEY REFERENCES "
           "manuscript_save_as_operations(operation_id) ON DELETE CASCADE, finalization_state TEXT NOT NULL);"
           "CREATE TABLE save_as_test_notes (operation_id TEXT NOT NULL REFERENCES "
           "manuscript_save_as_operations(operation_id) ON DELETE CASCADE, note TEXT);"
           "CREATE INDEX idx_save_as_test_notes_operation ON save_as_test_notes(operation_id);");
  // Operations op-0 to op-3 each get dependent rows. The notes come two per operation, eight in
  // all, so that table also covers several children under one parent.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "op-" + std::to_string(i);
    fx::exec(db, insert_journal_row(id));
    fx::exec(db, insert_planned_receipt(id));
    fx::exec(db, "INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id, "
                 "expected_operation_revision, expected_fence_revision, actor_process_generation, result_code, "
                 "resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, created_at) "
                 "VALUES ('" + id + "', 'containment', 'a', 1, 1, 'g', 'ok', 'completed', 2, 2, 't')");
    fx::exec(db, "INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, "
                 "resulting_fence_revision, actor_process_generation, created_at) VALUES ('e-" + id + "', '" + id +
                 "', 'x', 2, 'g', 't')");
    // The old table puts no check on its state column, so any text serves as a value.
    fx::exec(db, "INSERT INTO manuscript_save_as_finalizations VALUES ('" + id + "', 'old')");
    fx::exec(db, "INSERT INTO save_as_test_notes VALUES ('" + id + "', 'n'), ('" + id + "', 'm')");
  }
  return db;
}

TEST(FinalizationSchema, RebuildOfAnOlderJournalKeepsRowsReferencesAndIndexes) {
  for (bool deferred : {false, true}) {
    tarvend::test::TempDir dir;
  auto db = older_db_with_rows(dir.path() / "journal.sqlite3");
    std::map<std::string, std::int64_t> counts;
    std::map<std::string, std::string> texts;
    // Counts are taken before the migration and compared after it, so the test does not depend on
    // fixed numbers.
    for (const auto& t : kKept) counts[t] = fx::count(db, "SELECT COUNT(*) FROM " + t);
    for (const char* t : {"save_as_reconciliation_action_receipts", "save_as_reconciliation_audit_events",
                          "save_as_test_notes"}) {
      // Definitions are kept just for tables that must come through word for word. The operations
      // table cannot be among them, since its stage list has to gain a value.
      texts[t] = fx::stored_sql(db, t);
    }
    // The caller owns the transaction, so the migration has to run inside one that is already
    // open.
    fx::exec(db, "BEGIN IMMEDIATE");
    // This has to come after BEGIN, because SQLite turns the setting off again at each commit or
    // rollback.
    if (deferred) fx::exec(db, "PRAGMA defer_foreign_keys = ON");
    auto r = sc::apply_finalization_schema_migration(db);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // With deferred checking, a reference still broken at this point would make the commit fail.
    fx::exec(db, "COMMIT");

    for (const auto& t : kKept) EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM " + t), counts[t]) << t;
    for (const auto& [t, sql] : texts) EXPECT_EQ(fx::stored_sql(db, t), sql) << t;
    // The pre-permit finalization table and its rows are replaced by the empty current table.
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM manuscript_save_as_finalizations"), 0);
    // Renaming a table in SQLite can rewrite the references held by other tables, which could
    // leave them pointing at a temporary name. Each dependent table must therefore have no foreign
    // key to anything except the operations table.
    for (const auto& t : kKept) {
      if (t == "manuscript_save_as_operations") continue;
      EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('" + t +
                                  "') WHERE \"table\" <> 'manuscript_save_as_operations'"),
                0)
          << t;
    }
    // No temporary table or index may be left behind. In LIKE the underscore stands for any one
    // character, so these patterns match slightly more names than they seem to.
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v46' OR name LIKE '%__rebuild'"),
              0);
    EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_TRUE(ok(sa::schema_is_current(db)));
    EXPECT_TRUE(ok(sc::custody_schema_is_current(db)));
    EXPECT_TRUE(ok(sc::finalization_schema_is_current(db)));
    // Dropping a table drops its indexes too, so a rebuilt table needs them created again. The
    // last index belongs to a table made just for this test, which the migration has to preserve
    // without special knowledge of it.
    for (const char* index : {"idx_manuscript_save_as_operations_unresolved_source",
                              "idx_manuscript_save_as_operations_reconcilable_order",
                              "idx_save_as_reconciliation_receipts_operation", "idx_save_as_test_notes_operation"}) {
      EXPECT_EQ(fx::count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + index + "'"), 1)
          << index;
    }
    // The journal now admits the compensated stage, and deleting an operation
    // still takes its dependent rows along.
    fx::exec(db, "UPDATE manuscript_save_as_operations SET stage = 'finalization_compensated' "
                 "WHERE operation_id = 'op-1'");
    // The cascade works only while foreign keys are enforced, so this also shows that enforcement
    // is on after the migration. op-0 is used because op-1 has just been changed.
    fx::exec(db, "DELETE FROM manuscript_save_as_operations WHERE operation_id = 'op-0'");
    for (const auto& t : kKept) {
      EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM " + t + " WHERE operation_id = 'op-0'"), 0) << t;
    }
  }
}

}  // namespace
