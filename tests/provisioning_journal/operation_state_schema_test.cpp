/*
 * Checks the operation state schema from two sides: whether the validator notices changes to it,
 * and whether the tables refuse bad rows. The tests build a fresh ledger database from the schema
 * batch, or from an edited copy of its text, and most then ask the validator for a verdict. A
 * verdict is true, false or an error, and the tests keep the last two apart. The final test calls
 * the text normalisation directly, without a database.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "provisioning_journal/operation_state_schema.hpp"
#include "schema_fixture.hpp"

namespace pj = tarvend::provisioning_journal;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;

namespace {

// SQLite keeps the text of each CREATE statement, so a test can pass an edited batch to get a
// schema that differs only in wording or in one clause.
Connection v40_db(const std::string& batch = std::string(pj::kOperationStateSchemaSql)) {
  auto db = fx::open_ledger_db();
  fx::exec(db, batch);
  return db;
}

bool contract(Connection& db, bool include_children) {
  auto r = pj::validate_operation_state_contract(db, include_children);
  // An error is recorded as a test failure here and then returned as false. A test that expects
  // false therefore cannot pass because the validator broke.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

TEST(OperationStateSchema, StepBuildsWhatTheCheckAcceptsWithEitherFlag) {
  auto db = v40_db();
  EXPECT_TRUE(contract(db, true));
  EXPECT_TRUE(contract(db, false));
  // Applying the batch leaves exactly one ledger row for version 40. The validator needs that row
  // as well as the tables.
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM schema_migrations WHERE version = 40"), 1);
  // The batch is idempotent.
  fx::exec(db, pj::kOperationStateSchemaSql);
  EXPECT_TRUE(contract(db, true));
}

TEST(OperationStateSchema, StoredTextIsComparedAfterNormalisingCaseAndSpacing) {
  // White space is only added where some already stood, and letters change case only in SQL words
  // and names. Both disappear in normalisation, so the verdict must stay true.
  std::string relaid = fx::replace_all(std::string(pj::kOperationStateSchemaSql), "\n", "\n\t  \n ");
  relaid = fx::replace_all(relaid, "CHECK (revision >= 0)", "check   (REVISION >= 0)");
  auto db = v40_db(relaid);
  EXPECT_TRUE(contract(db, true));
}

// One edit to a correct database and the verdict it should give. The defaults fit the common case,
// where the child table is included and the edit must be noticed, so most entries give only a name
// and an action.
struct Mutation {
  const char* name;
  std::function<void(Connection&)> apply;
  bool include_children = true;
  bool expected = false;
};

TEST(OperationStateSchema, OneChangedObjectFailsTheCheck) {
  const std::vector<Mutation> cases{
      {"dropped plain index",
       [](Connection& db) { fx::exec(db, "DROP INDEX idx_manuscript_provisioning_attempt_root"); }},
      {"partial condition written without spaces",
       [](Connection& db) {
         // The condition means the same to SQLite, but the validator compares text. Normalisation
         // shortens runs of white space and does not add any, so scope_kind='channel' differs from
         // the form with spaces.
         fx::exec(db,
                  "DROP INDEX uq_manuscript_provisioning_channel_claim;"
                  "CREATE UNIQUE INDEX uq_manuscript_provisioning_channel_claim ON manuscript_provisioning_active_claims"
                  "(owner_type, owner_id, manuscript_channel) WHERE scope_kind='channel'");
       }},
      {"partial index made not unique",
       [](Connection& db) {
         // Keeps the columns and the condition and drops only UNIQUE, so checking names, columns
         // and conditions alone would miss it.
         fx::exec(db,
                  "DROP INDEX uq_manuscript_provisioning_literature_aggregate_claim;"
                  "CREATE INDEX uq_manuscript_provisioning_literature_aggregate_claim ON "
                  "manuscript_provisioning_active_claims(owner_type, owner_id) WHERE scope_kind = 'literature-aggregate'");
       }},
      {"unique index made unconditional",
       [](Connection& db) {
         // The reverse of the case before: still unique, but without the WHERE clause.
         fx::exec(db,
                  "DROP INDEX uq_manuscript_provisioning_literature_aggregate_claim;"
                  "CREATE UNIQUE INDEX uq_manuscript_provisioning_literature_aggregate_claim ON "
                  "manuscript_provisioning_active_claims(owner_type, owner_id)");
       }},
      {"index with an extra column",
       [](Connection& db) {
         // The original column still comes first, so a check of the leading column alone would
         // accept this index.
         fx::exec(db,
                  "DROP INDEX idx_manuscript_provisioning_claim_progress;"
                  "CREATE INDEX idx_manuscript_provisioning_claim_progress ON "
                  "manuscript_provisioning_active_claims(last_progress_at, claim_id)");
       }},
      {"added column",
       [](Connection& db) { fx::exec(db, "ALTER TABLE manuscript_provisioning_audit_outbox ADD COLUMN note TEXT"); }},
      {"missing ledger row", [](Connection& db) { fx::exec(db, "DELETE FROM schema_migrations WHERE version = 40"); }},
      {"ledger row under another name",
       [](Connection& db) { fx::exec(db, "UPDATE schema_migrations SET name = 'other' WHERE version = 40"); }},
      {"child table change ignored without the flag",
       [](Connection& db) {
         // Even the loss of the whole table has to go unnoticed here, because the flag is false.
         // The next entry shows that with the flag set, one missing index is enough to fail.
         fx::exec(db, "DROP TABLE manuscript_provisioning_literature_child_states");
       },
       false, true},
      {"child table change caught with the flag",
       [](Connection& db) { fx::exec(db, "DROP INDEX uq_manuscript_provisioning_current_child_operation"); }},
  };
  for (const auto& c : cases) {
    // A new database for each case, so one edit cannot hide or cause the result of the next.
    auto db = v40_db();
    c.apply(db);
    EXPECT_EQ(contract(db, c.include_children), c.expected) << c.name;
  }
}

TEST(OperationStateSchema, ReorderedColumnsAndMissingFragmentsFail) {
  // Two columns swapped in the attempts table.
  auto swapped = fx::replace_all(std::string(pj::kOperationStateSchemaSql),
                                 "  inspector_version TEXT,\n  verifier_version TEXT,",
                                 "  verifier_version TEXT,\n  inspector_version TEXT,");
  // If the text to swap were not found, the batch would stay unchanged and the verdict would be
  // true, so the check below also proves that the edit took effect.
  auto db = v40_db(swapped);
  EXPECT_FALSE(contract(db, true));
  // A foreign key of the outbox that no longer restricts deletion.
  auto cascade = fx::replace_all(
      std::string(pj::kOperationStateSchemaSql),
      "REFERENCES manuscript_provisioning_operation_attempts(operation_id) ON DELETE RESTRICT\n);\n\nCREATE UNIQUE",
      "REFERENCES manuscript_provisioning_operation_attempts(operation_id)\n);\n\nCREATE UNIQUE");
  // Without the clause SQLite falls back to NO ACTION, not to a cascade. The search text runs on
  // to the following CREATE UNIQUE, which limits the edit to a table that a unique index comes
  // right after.
  auto db2 = v40_db(cascade);
  EXPECT_FALSE(contract(db2, true));
}

// A missing ledger row gives false, as tested above. A missing ledger table makes the question
// unanswerable, so it must come back as an error that names the table.
TEST(OperationStateSchema, MissingLedgerTableIsAnErrorNotFalse) {
  auto db = v40_db();
  fx::exec(db, "DROP TABLE schema_migrations");
  auto r = pj::validate_operation_state_contract(db, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("schema_migrations"), std::string::npos);
}

TEST(OperationStateSchema, TablesRefuseInconsistentRows) {
  auto db = v40_db();
  // Five slots: extra columns, id suffix, phase, status and extra values. The first and last
  // belong together, since adding a column without its value would make the statement fail for the
  // wrong reason.
  const char* insert =
      "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
      "manuscript_channel, intent, trigger_kind, phase, operation_status, started_at, updated_at%s) VALUES "
      "('op-%s', 'channel', 'review', 'r1', 'primary', 'create-default', 'owner-create', '%s', '%s', "
      "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z'%s)";
  char sql[1024];
  std::snprintf(sql, sizeof sql, insert, "", "a", "preflight", "active", "");
  fx::exec(db, sql);
  // A working phase with a terminal status is refused.
  std::snprintf(sql, sizeof sql, insert, ", terminal_at", "b", "inspection", "terminal-completed",
                ", '2025-01-01T00:00:01Z'");
  // The row carries a terminal time, so a missing time cannot be the cause. What remains
  // inconsistent is the inspection phase beside a completed status.
  EXPECT_NE(fx::exec_error(db, sql).find("CHECK constraint failed"), std::string::npos);
  // A literature owner cannot use the primary channel.
  EXPECT_NE(fx::exec_error(db,
                           "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, "
                           "owner_type, owner_id, manuscript_channel, intent, trigger_kind, phase, operation_status, "
                           "started_at, updated_at) VALUES ('op-c', 'channel', 'literature', 'l1', 'primary', "
                           "'create-default', 'owner-create', 'preflight', 'active', 'x', 'x')")
                .find("CHECK constraint failed"),
            std::string::npos);
  // One claim per owner channel.
  fx::exec(db,
           "INSERT INTO manuscript_provisioning_active_claims (claim_id, scope_kind, owner_type, owner_id, "
           "manuscript_channel, operation_id, claim_owner_token, claimed_at, last_heartbeat_at, last_progress_at) "
           "VALUES ('c1', 'channel', 'review', 'r1', 'primary', 'op-a', 'g', 't', 't', 't')");
  // A second active attempt on the same channel is accepted, because only claims are limited to
  // one per channel. It gives the next claim an operation of its own, so that claim can clash only
  // on the channel. The times are plain 'x', which the table does not object to.
  fx::exec(db, std::string("INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, "
                           "owner_type, owner_id, manuscript_channel, intent, trigger_kind, phase, operation_status, "
                           "started_at, updated_at) VALUES ('op-d', 'channel', 'review', 'r1', 'primary', "
                           "'create-default', 'owner-create', 'preflight', 'active', 'x', 'x')"));
  EXPECT_NE(fx::exec_error(db,
                           "INSERT INTO manuscript_provisioning_active_claims (claim_id, scope_kind, owner_type, "
                           "owner_id, manuscript_channel, operation_id, claim_owner_token, claimed_at, "
                           "last_heartbeat_at, last_progress_at) VALUES ('c2', 'channel', 'review', 'r1', 'primary', "
                           "'op-d', 'g', 't', 't', 't')")
                .find("UNIQUE constraint failed"),
            std::string::npos);
  // An attempt with a claim cannot be deleted.
  EXPECT_NE(fx::exec_error(db, "DELETE FROM manuscript_provisioning_operation_attempts WHERE operation_id = 'op-a'")
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
}

TEST(OperationStateSchema, NormalisationJoinsWhitespaceRunsAndLowersAsciiOnly) {
  // Outer blanks go, the tab and the mixed run with line breaks each become one space, and A
  // becomes a. É keeps its case because it lies outside ASCII.
  EXPECT_EQ(pj::normalize_create_text("  CREATE\tTABLE \n\n X (A  'É')  "), "create table x (a 'É')");
}

}  // namespace
