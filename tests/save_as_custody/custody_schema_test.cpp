/*
 * Checks the custody schema on a SQLite ledger database: the probe for a current schema, the row
 * rules of the receipt table, and the removal of a receipt with its journal row. Each database
 * comes from custody_db, which applies the journal schema before the custody schema and inserts
 * the journal row "op" that the receipts refer to. The rows under test are edits of one valid
 * planned receipt, so a refusal can be traced to the edited columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "custody_rows.hpp"
#include "journal_rows.hpp"
#include "save_as/journal_schema.hpp"
#include "save_as_custody/custody_schema.hpp"
#include "schema_fixture.hpp"

namespace sa = tarvend::save_as;
namespace sc = tarvend::save_as_custody;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;
using tarvend::test::custody_rows::insert_planned_receipt;

namespace {

Connection custody_db() {
  auto db = fx::open_ledger_db();
  EXPECT_TRUE(sa::apply_journal_schema(db).has_value());
  EXPECT_TRUE(sc::apply_custody_schema(db).has_value());
  fx::exec(db, tarvend::test::save_as_rows::insert_journal_row("op"));
  return db;
}

// An error inside the probe also yields false, but it fails the test first, so an expected false
// cannot hide a broken query.
bool probe(Connection& db) {
  auto r = sc::custody_schema_is_current(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

TEST(CustodySchema, BatchBuildsWhatTheProbeAccepts) {
  auto db = custody_db();
  EXPECT_TRUE(probe(db));
  ASSERT_TRUE(sc::apply_custody_schema(db).has_value());
  EXPECT_TRUE(probe(db));
  fx::exec(db, "DROP INDEX idx_save_as_candidate_custody_state");
  EXPECT_FALSE(probe(db));
  // This second database still has its index, so the missing version 46 row alone must turn the
  // answer to false. Without the migrations table the probe cannot answer at all and returns an
  // error.
  auto no_row = custody_db();
  fx::exec(no_row, "DELETE FROM schema_migrations WHERE version = 46");
  EXPECT_FALSE(probe(no_row));
  fx::exec(no_row, "DROP TABLE schema_migrations");
  EXPECT_FALSE(sc::custody_schema_is_current(no_row).has_value());
}

TEST(CustodySchema, TableRefusesReceiptsOutsideItsStates) {
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"planned receipt", insert_planned_receipt("op"), true},
      {"planned receipt with a runtime handle", insert_planned_receipt("op", ", runtime_handle", ", 'h'"), false},
      {"resolved state without resolution",
       fx::replace_all(insert_planned_receipt("op"), "'r3_authority', 'activation_planned'",
                       "'resolved', 'cleanup_resolved'"),
       false},
      {"resolved state with resolution",
       fx::replace_all(insert_planned_receipt("op", ", resolved_at, final_close_result", ", 't', 'closed'"),
                       "'r3_authority', 'activation_planned'", "'resolved', 'cleanup_resolved'"),
       true},
      {"open state under the resolved authority",
       fx::replace_all(insert_planned_receipt("op"), "'r3_authority', 'activation_planned'",
                       "'resolved', 'transferred'"),
       false},
      {"three automatic attempts", insert_planned_receipt("op", ", initial_automatic_attempt_count", ", 3"), false},
      {"receipt without its journal row", insert_planned_receipt("missing"), false},
  };
  // Each case gets its own database, so a receipt accepted by one case cannot affect the next.
  for (const auto& c : cases) {
    auto db = custody_db();
    auto r = db.exec(c.sql);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().message);
  }
}

TEST(CustodySchema, ReceiptGoesWithItsJournalRow) {
  auto db = custody_db();
  fx::exec(db, insert_planned_receipt("op"));
  fx::exec(db, "DELETE FROM manuscript_save_as_operations WHERE operation_id = 'op'");
  EXPECT_EQ(fx::count(db, "SELECT COUNT(*) FROM manuscript_save_as_candidate_custody"), 0);
}

}  // namespace
