// The shared rebuild machinery: which referencing rows each guard refuses, a rebuild
// with foreign keys on that keeps a cascading child's rows, the refusal of a child
// that is itself referenced, and the connection flags put back after a failure.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixtures.hpp"
#include "store/schema/table_rebuild.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = tarvend::store::schema;

namespace {

std::int64_t scalar(sqlite::Connection& db, const std::string& sql) {
  auto v = sqlite::query_int(db, sql);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v.value_or(-1);
}

// A parent with one child that cascades on delete and one plain child.
sqlite::Connection open_family() {
  auto db = open_memory();
  // Both children start empty, so a test decides for itself which references exist. The index is
  // there to show whether a child's own index survives a rebuild of its parent.
  exec(db,
       "CREATE TABLE parent (id TEXT PRIMARY KEY, v TEXT);"
       "CREATE TABLE cascading (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id) ON DELETE CASCADE);"
       "CREATE INDEX idx_cascading_parent ON cascading(parent_id);"
       "CREATE TABLE plain (id TEXT PRIMARY KEY, parent_id TEXT REFERENCES parent(id));"
       "INSERT INTO parent VALUES ('p1', 'a'), ('p2', 'b');");
  return db;
}

TEST(TableRebuildGuard, RefusesExactlyTheReferencesOfItsKind) {
  using schema::RefusedReferences;
  // The rows SQL runs before the guard is called, and enforced says whether foreign keys stay on
  // for that call.
  struct Case {
    const char* name;
    const char* rows;
    bool enforced;
    RefusedReferences refused;
    std::string error;  // empty: allowed
  };
  // FiringActions looks at rows whose delete action would run: c1 pointing at p1 is refused, while
  // a NULL parent_id refers to nothing and passes. The plain row x1 passes that guard but is
  // refused by Any. With enforcement off the same row passes Any too.
  const Case cases[] = {
      {"cascading row, narrow", "INSERT INTO cascading VALUES ('c1', 'p1');", true, RefusedReferences::FiringActions,
       "rebuilding parent would run ON DELETE CASCADE on the rows of cascading.parent_id that refer to it"},
      {"NULL cascading reference, narrow", "INSERT INTO cascading VALUES ('c1', NULL);", true,
       RefusedReferences::FiringActions, ""},
      {"plain row, narrow", "INSERT INTO plain VALUES ('x1', 'p1');", true, RefusedReferences::FiringActions, ""},
      {"plain row, broad", "INSERT INTO plain VALUES ('x1', 'p1');", true, RefusedReferences::Any,
       "rebuilding parent with foreign keys enforced would drop or orphan the rows of plain.parent_id that refer "
       "to it"},
      {"plain row, broad, not enforced", "INSERT INTO plain VALUES ('x1', 'p1');", false, RefusedReferences::Any, ""},
      {"no rows, broad", "", true, RefusedReferences::Any, ""},
  };
  for (const auto& c : cases) {
    auto db = open_family();
    exec(db, c.rows);
    if (!c.enforced) exec(db, "PRAGMA foreign_keys = OFF;");
    auto r = schema::refuse_rebuild_losing_references(db, "parent", c.refused);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// IF NOT EXISTS would leave an existing parent in its old shape, so the old table must be out of
// the way when this runs. The new shape adds w and makes v NOT NULL, which the seeded values 'a'
// and 'b' satisfy.
sqlite::Result<void> create_parent(sqlite::Connection& db) {
  return db.exec("CREATE TABLE IF NOT EXISTS parent (id TEXT PRIMARY KEY, v TEXT NOT NULL DEFAULT '', w TEXT);");
}

// The columns to carry over. The old table has no w, so it cannot be listed here.
constexpr std::string_view kParentColumns[] = {"id", "v"};

TEST(TableRebuild, KeepsTheRowsAndReferencesOfEveryChild) {
  auto db = open_family();
  exec(db,
       "INSERT INTO cascading VALUES ('c1', 'p1'), ('c2', 'p2');"
       "INSERT INTO plain VALUES ('x1', 'p2');");
  // Foreign key enforcement cannot be switched inside a transaction, so the rebuild has to keep
  // the child rows by other means.
  exec(db, "BEGIN;");
  auto r = schema::rebuild_tables(db, {{"parent", "parent_old", &create_parent, kParentColumns}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  exec(db, "COMMIT;");

  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('parent') WHERE name = 'w'"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM parent"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM cascading"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM plain"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_cascading_parent'"), 1);
  // A rename can rewrite references stored in other tables. No stored SQL may still name
  // parent_old, or a child would point at a table that is gone.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%parent_old%'"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(scalar(db, "PRAGMA legacy_alter_table"), 0);
  // The child refers to the rebuilt table: deleting a parent still cascades.
  exec(db, "DELETE FROM parent WHERE id = 'p1';");
  // Only c1 referred to p1, so c2 remains. The plain row x1 refers to p2 and does not block the
  // delete.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM cascading"), 1);
}

TEST(TableRebuild, RefusesAChildItCannotCarryAndChangesNothing) {
  auto db = open_family();
  // The grandchild table holds no rows: its declared reference to cascading is enough for the
  // refusal.
  exec(db, "CREATE TABLE grandchild (id TEXT PRIMARY KEY, cascading_id TEXT REFERENCES cascading(id));");
  exec(db, "BEGIN;");
  auto r = schema::rebuild_tables(db, {{"parent", "parent_old", &create_parent, kParentColumns}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "table cascading is referenced by grandchild; its rows cannot be carried over a rebuild of parent");
  exec(db, "ROLLBACK;");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('parent') WHERE name = 'w'"), 0);
  // ROLLBACK does not restore this flag, as it belongs to the connection, so the failed rebuild
  // must have put it back itself.
  EXPECT_EQ(scalar(db, "PRAGMA legacy_alter_table"), 0);
}

TEST(TableRebuild, AFailedBodyPutsLegacyRenamingBack) {
  auto db = open_family();
  auto r = schema::with_legacy_alter_table(db, "ALTER TABLE missing RENAME TO other;");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(scalar(db, "PRAGMA legacy_alter_table"), 0);

  // Here the flag is already on before the scope begins. The scope must restore the earlier value
  // and not simply switch the flag off, so 1 is expected after it ends.
  exec(db, "PRAGMA legacy_alter_table = ON;");
  {
    auto scope = schema::PragmaFlagScope::switch_on(db, "legacy_alter_table");
    ASSERT_TRUE(scope.has_value());
  }
  EXPECT_EQ(scalar(db, "PRAGMA legacy_alter_table"), 1);
}

}  // namespace
