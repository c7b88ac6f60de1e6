/*
 * Checks the schema engine's questions about tables, columns and indexes, and its two repairs (a
 * missing column, a wrong index), on small in-memory databases. Each test builds its schema with
 * plain SQL, asks a probe, and unwraps the answer through one helper that turns a database error
 * into a test failure. What a repair did is read back from SQLite's own catalogue, not from the
 * probes alone.
 */
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "store/schema/probes.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
namespace schema = store::schema;

namespace {
template <class T>
T value(store::sqlite::Result<T> r) {
  // An error is reported and the test goes on with an empty value; an expected false would match
  // that value, but the test has failed already.
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : T{};
}
}  // namespace

TEST(SchemaProbes, ColumnSetsCompareAsSets) {
  auto db = open_memory();
  exec(db, "CREATE TABLE t (a TEXT NOT NULL, b TEXT, c INTEGER NOT NULL DEFAULT 0)");
  EXPECT_TRUE(value(schema::table_has_exact_columns(db, "t", {"c", "a", "b"})));
  EXPECT_TRUE(value(schema::table_has_exact_columns(db, "t", {"a", "b", "c", "a"})));
  EXPECT_FALSE(value(schema::table_has_exact_columns(db, "t", {"a", "b"})));
  EXPECT_FALSE(value(schema::table_has_exact_columns(db, "t", {"a", "b", "c", "d"})));
  // A missing table has no columns, yet it does not match an empty list: absent is not the same as
  // exact.
  EXPECT_FALSE(value(schema::table_has_exact_columns(db, "missing", {})));

  EXPECT_TRUE(value(schema::column_is_not_null(db, "t", "a")));
  EXPECT_FALSE(value(schema::column_is_not_null(db, "t", "b")));
  EXPECT_FALSE(value(schema::column_is_not_null(db, "t", "A")));  // names are case-sensitive here
  EXPECT_FALSE(value(schema::column_exists(db, "t", "A")));
  EXPECT_TRUE(value(schema::table_columns(db, "missing")).empty());

  ASSERT_TRUE(schema::add_column_if_missing(db, "t", "d", "TEXT NOT NULL DEFAULT 'x'"));
  ASSERT_TRUE(schema::add_column_if_missing(db, "t", "d", "this definition is never used"));
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_table_info('t')"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SchemaProbes, StoredTextIsAbsentForMissingObjects) {
  auto db = open_memory();
  exec(db, "CREATE TABLE IF NOT EXISTS t (a)");
  // SQLite stores the text without IF NOT EXISTS, so stored text has to be compared in that form.
  EXPECT_EQ(value(schema::table_sql(db, "t")), std::optional<std::string>("CREATE TABLE t (a)"));
  EXPECT_EQ(value(schema::table_sql(db, "u")), std::nullopt);
  EXPECT_TRUE(value(schema::table_exists(db, "t")));
  EXPECT_FALSE(value(schema::index_exists(db, "t")));
}

TEST(SchemaProbes, EnsureNamedIndexRebuildsOnlyAMismatch) {
  auto db = open_memory();
  exec(db, "CREATE TABLE t (a, b, c)");
  // With IF NOT EXISTS this does nothing while an index of the name exists, so a mismatched one
  // has to be dropped first.
  const std::string create = "CREATE UNIQUE INDEX IF NOT EXISTS idx_t_ab ON t(a, b)";
  struct Case {
    const char* existing;  // nullptr: no index yet
    bool matched_before;
  };
  const Case cases[] = {
      {nullptr, false},
      {"CREATE UNIQUE INDEX idx_t_ab ON t (a,b)", true},  // other layout: kept as it is
      {"CREATE UNIQUE INDEX idx_t_ab ON t(b, a)", false},     // wrong order
      {"CREATE INDEX idx_t_ab ON t(a, b)", false},            // not unique
      {"CREATE UNIQUE INDEX idx_t_ab ON t(a, b, c)", false},  // one column more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing ? c.existing : "none");
    exec(db, "DROP INDEX IF EXISTS idx_t_ab");
    if (c.existing != nullptr) exec(db, c.existing);
    EXPECT_EQ(value(schema::index_matches_contract(db, "t", "idx_t_ab", {"a", "b"}, true)), c.matched_before);
    const auto stored_before = rows(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_t_ab'");
    ASSERT_TRUE(schema::ensure_named_index(db, "t", "idx_t_ab", {"a", "b"}, true, create));
    EXPECT_TRUE(value(schema::index_matches_contract(db, "t", "idx_t_ab", {"a", "b"}, true)));
    if (c.matched_before) {
      // A rebuild would have stored the layout of the create text, ON t(a, b); the unchanged ON t
      // (a,b) shows the index was left alone.
      EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_t_ab'"), stored_before);
    } else {
      EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_t_ab'"),
                std::vector<std::string>{"CREATE UNIQUE INDEX idx_t_ab ON t(a, b)"});
    }
  }
}
