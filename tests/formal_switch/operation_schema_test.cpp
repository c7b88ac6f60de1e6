// Migration 53 and its start-up check on small files that hold only the tables the
// migration touches, and the guards the operation table enforces on every writer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "formal_switch/foundation_schema.hpp"
#include "formal_switch/operation_schema.hpp"
#include "schema_fixture.hpp"
#include "store/sqlite.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace sqlite = tarvend::store::sqlite;

namespace {

using test::formal_switch::open_schema_fixture;

// A failed statement is reported with its SQL, but ASSERT_TRUE returns from this helper only. The
// calling test goes on with whatever state the file was left in.
void run(sqlite::Connection& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

std::string exec_error(sqlite::Connection& db, const std::string& sql) {
  auto r = db.exec(sql);
  return r ? std::string("ok") : r.error().message;
}

std::string outcome(const Result<void>& r) { return r ? std::string("ok") : r.error(); }

// Folds three answers into one string: a check that fails gives its error text, a completed one
// "true" or "false". A case that expects "false" therefore fails when the schema could not be read
// at all.
std::string current(sqlite::Connection& db) {
  auto r = schema_is_current(db);
  if (!r) return r.error();
  return *r ? "true" : "false";
}

// Builds a row in its first state, prepared at revision 0. The owner id is fixed, so two rows that
// agree in owner type, channel and entry kind compete for one slot whatever their ids. The
// arguments are pasted between quotes unescaped, so they must not hold a single quote.
std::string insert_operation(const std::string& id, const std::string& owner_type, const std::string& channel,
                             const std::string& entry_kind, const std::string& subtype = "") {
  return "INSERT INTO formal_switch_operations (operation_id, owner_type, owner_id, manuscript_channel, entry_kind, "
         "owner_subtype, payload_version, canonical_encoding_version, engine_contract_version, descriptor_identity, "
         "descriptor_version, descriptor_hash, candidate_contract_version, settlement_plan_version, "
         "transaction_payload_version, recovery_payload_version, immutable_payload, payload_sha256, phase, "
         "phase_revision, settlement_outcome, db_outcome, activation_outcome, created_at_epoch_ms, "
         "updated_at_epoch_ms) VALUES ('" +
         id + "', '" + owner_type + "', 'owner-1', '" + channel + "', '" + entry_kind + "', '" + subtype +
         "', 1, 'CanonicalEnvelopeEncodingV1', 1, 'descriptor', 1, zeroblob(32), 1, 1, 1, 1, x'00', zeroblob(32), "
         "'prepared', 0, 'UNKNOWN', 'NOT_APPLIED', 'PENDING', 1000, 1000);";
}

sqlite::Connection migrated() { return test::formal_switch::migrated_schema_fixture(); }

}  // namespace

TEST(Migration53, CreatesTheExactShapeAndItsMarker) {
  auto db = migrated();
  EXPECT_EQ(current(db), "true");
  EXPECT_EQ(*sqlite::query_int(db, "SELECT COUNT(*) FROM formal_switch_operations"), 0);
  EXPECT_EQ(*sqlite::query_int(db, "SELECT COUNT(*) FROM schema_migrations WHERE version=53 AND "
                                   "name='formal_switch_shared_durable_persistence_foundation'"),
            1);
  EXPECT_TRUE(db.prepare(read_operation_sql()));
  // ASCII letters are lowered and each run of white space becomes one space, so the two blanks and
  // the newline with its tab both shrink to one. The letter outside ASCII keeps its case.
  EXPECT_EQ(normalized_sql("A  b\n\tC \u00C4"), "a b c \u00C4");
}

TEST(Migration53, RefusesPartialSchemasUndrainedRecoveriesAndEarlierSuccesses) {
  struct Case {
    const char* what;
    std::string setup;
    const char* expected;
  };
  // The expected text is the whole outcome and not a fragment. The missing recovery table stands
  // for a count that fails, where SQLite's message follows the code. The last case shows that
  // recovery rows may stay once their phases are resolved or cancelled_safe.
  const std::vector<Case> cases = {
      {"table already there", "CREATE TABLE formal_switch_operations (operation_id TEXT);",
       "FORMAL_SWITCH_SECOND_GENERIC_TABLE_OR_PARTIAL_SCHEMA"},
      {"log column already there", "ALTER TABLE operation_logs ADD COLUMN formal_switch_operation_id TEXT;",
       "FORMAL_SWITCH_OPERATION_LOG_PARTIAL_SCHEMA"},
      {"experiment recovery prepared", "INSERT INTO experiment_manuscript_switch_recoveries VALUES ('op','prepared');",
       "FORMAL_SWITCH_MIGRATION_DRAIN_INCOMPLETE"},
      {"run recovery blocked",
       "INSERT INTO experiment_run_manuscript_switch_recoveries VALUES ('r','op','blocked');",
       "FORMAL_SWITCH_MIGRATION_DRAIN_INCOMPLETE"},
      {"success entry logged",
       "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
       "actor_id, actor_label, created_at, updated_at) VALUES ('l', 'formal_switch', 's', 'm', 'success', 'low', "
       "'t', 's', 'a', 'a', 'c', 'u');",
       "FORMAL_SWITCH_OPERATION_LOG_PRECHECK_CONFLICT"},
      {"recovery table missing", "DROP TABLE experiment_run_manuscript_switch_recoveries;",
       "FORMAL_SWITCH_DRAIN_RUN_READ_FAILED:no such table: experiment_run_manuscript_switch_recoveries"},
      {"settled recoveries pass",
       "INSERT INTO experiment_manuscript_switch_recoveries VALUES ('op','resolved'); "
       "INSERT INTO experiment_run_manuscript_switch_recoveries VALUES ('r','op','cancelled_safe');",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = open_schema_fixture();
    run(db, c.setup);
    EXPECT_EQ(outcome(apply_schema_migration(db)), c.expected);
    // A refused migration must leave nothing behind, which is looked for by name in sqlite_master.
    // The table planted by the first case is excluded; it declares no primary key, so SQLite makes
    // no automatic index whose name would be counted too.
    if (std::string(c.expected) != "ok") {
      EXPECT_EQ(*sqlite::query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%formal_switch%' AND "
                                       "name <> 'formal_switch_operations'"),
                0);
    }
  }
}

TEST(Migration53, CheckAnswersFalseForEveryDrift) {
  struct Case {
    const char* what;
    std::string change;
    const char* expected;
  };
  // The changed trigger keeps its name and table, so a check of names alone would pass it; "false"
  // requires comparing its text. Likewise a marker row for version 53 is not enough when its name
  // differs.
  const std::vector<Case> cases = {
      {"a 31st column", "ALTER TABLE formal_switch_operations ADD COLUMN extra TEXT;", "false"},
      {"a missing trigger", "DROP TRIGGER trg_operation_logs_formal_switch_success_identity_delete;", "false"},
      {"a missing index", "DROP INDEX idx_formal_switch_operations_phase;", "false"},
      {"no marker", "DELETE FROM schema_migrations WHERE version=53;", "false"},
      {"another marker name", "UPDATE schema_migrations SET name='x' WHERE version=53;", "false"},
      {"a changed state trigger",
       "DROP TRIGGER trg_formal_switch_operations_state_transition; "
       "CREATE TRIGGER trg_formal_switch_operations_state_transition BEFORE UPDATE OF phase ON "
       "formal_switch_operations WHEN NEW.phase_revision <> OLD.phase_revision + 2 BEGIN SELECT RAISE(ABORT,'x'); END;",
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = migrated();
    run(db, c.change);
    EXPECT_EQ(current(db), c.expected);
  }
}

TEST(Migration53, CheckComparesColumnTypesIgnoringCaseAndTheLogColumnExactly) {
  // The script is edited as text and run directly, not through apply_schema_migration. The first
  // case still expects "true", so the script itself has to write the version 53 marker along with
  // the table, indexes and triggers.
  auto ddl = table_schema_sql();
  ASSERT_TRUE(ddl);
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    const char* expected;
  };
  // The NOT NULL log column carries a default because SQLite refuses to add a NOT NULL column
  // without a non-null one. The script would then fail instead of leaving a schema to compare.
  const std::vector<Case> cases = {
      {"type in small letters", "operation_id TEXT PRIMARY KEY", "operation_id text PRIMARY KEY", "true"},
      {"renamed column", "owner_id TEXT NOT NULL CHECK (length(owner_id) > 0)",
       "owner_ident TEXT NOT NULL CHECK (length(owner_ident) > 0)", "false"},
      {"log column NOT NULL", "ADD COLUMN formal_switch_operation_id TEXT;",
       "ADD COLUMN formal_switch_operation_id TEXT NOT NULL DEFAULT 'x';", "false"},
      {"nullable payload", "immutable_payload BLOB NOT NULL", "immutable_payload BLOB", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = open_schema_fixture();
    std::string sql = *ddl;
    const auto at = sql.find(c.from);
    // Stops the test when the script no longer contains the fragment word for word. Going on would
    // call replace with npos as the position, which throws std::out_of_range.
    ASSERT_NE(at, std::string::npos);
    sql.replace(at, c.from.size(), c.to);
    if (std::string(c.what) == "renamed column") {
      // The index and triggers name the column too.
      for (auto p = sql.find("owner_id,"); p != std::string::npos; p = sql.find("owner_id,", p + 1)) {
        // Eight characters are replaced, the length of owner_id, so the comma stays. The result
        // "owner_ident," no longer contains "owner_id,", and the search moves on to the next
        // place.
        sql.replace(p, 8, "owner_ident");
      }
    }
    run(db, sql);
    EXPECT_EQ(current(db), c.expected);
  }
}

TEST(OperationTableGuards, RefuseWhatTheContractForbids) {
  // The cases below share this file and depend on their order. The refused updates leave op-1 at
  // revision 0, which "a matrix move" needs in order to reach 1, and the last case works on op-3,
  // inserted by the second.
  auto db = migrated();
  run(db, insert_operation("op-1", "experiment", "primary", "USER_CONFIRMED_SWITCH"));
  struct Case {
    const char* what;
    std::string sql;
    const char* expected;  // a fragment of the error, or "ok"
  };
  // Several cases leave one guard to answer. Repeating op-1 under the owner type finding avoids
  // its slot, so only the id collides. Writing the payload's old value x'00' shows that naming the
  // column is enough to be refused. Metadata alone is refused even with the revision correctly
  // raised from 0 to 1.
  const std::vector<Case> cases = {
      {"second unresolved in the slot", insert_operation("op-2", "experiment", "primary", "USER_CONFIRMED_SWITCH"),
       "UNIQUE constraint failed"},
      {"other entry kind has its own slot",
       insert_operation("op-3", "experiment", "primary", "REPAIR_CONFIRMED_SWITCH"), "ok"},
      {"same id again", insert_operation("op-1", "finding", "primary", "USER_CONFIRMED_SWITCH"),
       "FORMAL_SWITCH_OPERATION_REPLACEMENT_FORBIDDEN"},
      {"delete", "DELETE FROM formal_switch_operations WHERE operation_id='op-1';",
       "FORMAL_SWITCH_OPERATION_DELETE_FORBIDDEN"},
      {"same payload rewritten", "UPDATE formal_switch_operations SET immutable_payload=x'00' WHERE operation_id='op-1';",
       "FORMAL_SWITCH_IMMUTABLE_PAYLOAD"},
      {"revision unchanged",
       "UPDATE formal_switch_operations SET phase='settlement_started' WHERE operation_id='op-1';",
       "FORMAL_SWITCH_INVALID_TRANSITION"},
      {"revision up by two",
       "UPDATE formal_switch_operations SET phase='settlement_started', phase_revision=2 WHERE operation_id='op-1';",
       "FORMAL_SWITCH_INVALID_TRANSITION"},
      {"metadata only",
       "UPDATE formal_switch_operations SET attempt_metadata=x'01', phase_revision=1 WHERE operation_id='op-1';",
       "FORMAL_SWITCH_INVALID_TRANSITION"},
      {"a matrix move", "UPDATE formal_switch_operations SET phase='settlement_started', phase_revision=1, "
                        "updated_at_epoch_ms=2000 WHERE operation_id='op-1';",
       "ok"},
      {"literature on primary", insert_operation("op-4", "literature", "primary", "USER_CONFIRMED_SWITCH"),
       "CHECK constraint failed"},
      {"review without subtype", insert_operation("op-5", "review", "primary", "USER_CONFIRMED_SWITCH"),
       "CHECK constraint failed"},
      {"resolved without its time",
       "UPDATE formal_switch_operations SET phase='cancelled_safe', terminal_code='CANCELLED_SAFE', phase_revision=1 "
       "WHERE operation_id='op-3';",
       "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = exec_error(db, c.sql);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(OperationTableGuards, SuccessEntriesNameTheirOperationForGood) {
  auto db = migrated();
  // The last argument is pasted in as SQL, unlike the others, so callers pass a bare NULL or an id
  // with its own quotes.
  const auto log = [](const std::string& id, const std::string& type, const std::string& status,
                      const std::string& operation) {
    return "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
           "actor_id, actor_label, created_at, updated_at, formal_switch_operation_id) VALUES ('" +
           id + "', '" + type + "', 's', 'm', '" + status + "', 'low', 't', 's', 'a', 'a', 'c', 'u', " + operation +
           ");";
  };
  EXPECT_NE(exec_error(db, log("l0", "formal_switch", "success", "NULL")).find("FORMAL_SWITCH_SUCCESS_OPERATION_ID_REQUIRED"),
            std::string::npos);
  // No operation was inserted into this file, so the entry is accepted on its id alone, without a
  // matching operation row.
  run(db, log("l1", "formal_switch", "success", "'op-1'"));
  EXPECT_NE(exec_error(db, log("l2", "formal_switch", "success", "'op-1'")).find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_NE(exec_error(db, "UPDATE operation_logs SET status='failed' WHERE id='l1';")
                .find("FORMAL_SWITCH_SUCCESS_IDENTITY_IMMUTABLE"),
            std::string::npos);
  EXPECT_NE(exec_error(db, "DELETE FROM operation_logs WHERE id='l1';").find("FORMAL_SWITCH_SUCCESS_DELETE_FORBIDDEN"),
            std::string::npos);
  // The guards depend on the operation type: a custom success needs no operation id, and the
  // change and deletion refused for l1 both go through for l3.
  run(db, log("l3", "custom", "success", "NULL"));
  run(db, "UPDATE operation_logs SET status='failed' WHERE id='l3'; DELETE FROM operation_logs WHERE id='l3';");
}
