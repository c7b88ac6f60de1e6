/*
 * Checks the repair helpers of the schema code one at a time, each against a small in-memory
 * database or, for the path key, against plain strings. Each database test builds just the tables
 * its helper looks at, calls the helper and then reads back rows or column lists. The inputs pair
 * data that must change with near misses that must stay, so a helper that does too much fails as
 * surely as one that does too little. The tests share no database and can run in any order.
 */
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "store/schema/repairs.hpp"

using namespace tarvend;
using namespace tarvend::test::store_engine;
using store::schema::migration_path_identity_key;

TEST(PathIdentityKey, FollowsTheRulesStepByStep) {
  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {" C:\\Data\\Notes\\ ", "c:/data/notes"},
      {"file://Server/Share/a%20b.md", "//server/share/a b.md"},
      {"/Users/Ann//notes/", "/Users/Ann/notes"},
      {"file:///Users/Ann/a.md", "Users/Ann/a.md"},
      {"", ""},
      {" \t\n ", ""},
      {"\xE3\x80\x80/a/\xE3\x80\x80", "/a"},  // ideographic space is white space too
      {"/", "/"},
      {"C:/", "c:/"},
      {"C:", "C:"},  // no slash after the colon: not a drive path
      {"////", ""},
      {"\\\\Server\\Share\\Dir\\", "//server/share/dir"},
      {"FILE:///Users/Ann/A.md", "Users/Ann/A.md"},
      // Malformed escapes and invalid UTF-8 leave the whole text undecoded.
      {"file://host/a%2", "//host/a%2"},
      {"file://host/a%zz%20", "//host/a%zz%20"},
      {"file:///x/a%FF", "x/a%FF"},
      {"file:///x/%c3%a9", "x/\xC3\xA9"},
      // Only texts that started with "file:" are decoded.
      {"/tmp/a%20b", "/tmp/a%20b"},
      {"file:/x%41", "file:/xA"},
      // A drive letter is the second and third character, whatever the first one is.
      {"\xC3\x89:/Data/Fichier", "\xC3\xA9:/data/fichier"},
      {"/C:/Data", "/C:/Data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migration_path_identity_key(c.path), c.key) << "path: [" << c.path << "]";
  }
}

TEST(CreatedLocalValueExpression, UsesTheColumnOnlyWhenPresent) {
  auto db = open_memory();
  // The table has created_local_date but no created_local_time, which gives one case for each
  // branch.
  exec(db, "CREATE TABLE experiments (id TEXT, created_local_date TEXT, created_at TEXT)");
  auto with = store::schema::created_local_value_expression(db, "experiments", "created_local_date",
                                                            "strftime('%Y-%m-%d', created_at)");
  ASSERT_TRUE(with);
  // NULLIF turns an empty string into NULL, so both an empty and a NULL date fall through to the
  // value computed from created_at.
  EXPECT_EQ(*with, "COALESCE(NULLIF(created_local_date, ''), strftime('%Y-%m-%d', created_at))");
  auto without = store::schema::created_local_value_expression(db, "experiments", "created_local_time",
                                                               "strftime('%H%M', created_at)");
  ASSERT_TRUE(without);
  // SQLite refuses a statement that names a column the table lacks, so the expression must be the
  // fallback alone.
  EXPECT_EQ(*without, "strftime('%H%M', created_at)");
}

namespace {
void create_file_ref_users(sqlite::Connection& db) {
  exec(db, R"sql(
    CREATE TABLE file_refs (
      id TEXT PRIMARY KEY, owner_type TEXT, owner_id TEXT, path_identity_key TEXT,
      resource_kind TEXT, file_role TEXT, updated_at TEXT, deleted_at TEXT);
    CREATE TABLE result_items (id TEXT PRIMARY KEY, file_ref_id TEXT REFERENCES file_refs(id));
    CREATE TABLE manuscript_bindings (
      id TEXT PRIMARY KEY,
      default_folder_file_ref_id TEXT REFERENCES file_refs(id),
      default_manuscript_file_ref_id TEXT REFERENCES file_refs(id),
      current_file_ref_id TEXT REFERENCES file_refs(id));
  )sql");
}
}  // namespace

TEST(DeduplicateFileRefs, KeepsTheLiveThenNewestThenSmallestIdAndRepointsUsers) {
  auto db = open_memory();
  create_file_ref_users(db);
  // In the tie, f-tie is inserted before e-tie, so keeping the first row met would give the wrong
  // survivor. The one binding row has a losing id in each of its three reference columns, so a
  // column left out of the repointing shows.
  exec(db, R"sql(
    INSERT INTO file_refs VALUES
      -- identity 1: the live row survives although the deleted one is newer
      ('a-deleted', 'experiment', 'e1', '/p', 'file', 'manuscript', '2024-01-01', '2024-01-02'),
      ('b-live',    'experiment', 'e1', '/p', 'file', 'manuscript', '2020-01-01', NULL),
      -- identity 2: the newest of two live rows survives
      ('c-old',     'experiment', 'e2', '/q', 'file', 'manuscript', '2020-01-01', NULL),
      ('d-new',     'experiment', 'e2', '/q', 'file', 'manuscript', '2021-01-01', NULL),
      -- identity 3: same time, the smallest id survives
      ('f-tie',     'run', 'r1', '/r', 'folder', 'default', '2022-01-01', NULL),
      ('e-tie',     'run', 'r1', '/r', 'folder', 'default', '2022-01-01', NULL),
      -- a different role is a different identity
      ('g-other',   'run', 'r1', '/r', 'folder', 'other', '2022-01-01', NULL);
    INSERT INTO result_items VALUES ('ri1', 'a-deleted'), ('ri2', 'c-old'), ('ri3', 'g-other');
    INSERT INTO manuscript_bindings VALUES ('mb1', 'f-tie', 'a-deleted', 'c-old');
  )sql");

  ASSERT_TRUE(store::schema::deduplicate_file_ref_identities(db));
  EXPECT_EQ(rows(db, "SELECT id FROM file_refs ORDER BY id"),
            (std::vector<std::string>{"b-live", "d-new", "e-tie", "g-other"}));
  EXPECT_EQ(rows(db, "SELECT id, file_ref_id FROM result_items ORDER BY id"),
            (std::vector<std::string>{"ri1|b-live", "ri2|d-new", "ri3|g-other"}));
  // Each column follows its own identity: f-tie becomes e-tie, a-deleted becomes b-live and c-old
  // becomes d-new.
  EXPECT_EQ(rows(db, "SELECT * FROM manuscript_bindings"), (std::vector<std::string>{"mb1|e-tie|b-live|d-new"}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

TEST(DeduplicateFileRefs, WorksWithoutTheUsingTablesAndFailsOnANullIdentityBeforeAnyWrite) {
  auto db = open_memory();
  exec(db, R"sql(
    CREATE TABLE file_refs (
      id TEXT PRIMARY KEY, owner_type TEXT, owner_id TEXT, path_identity_key TEXT,
      resource_kind TEXT, file_role TEXT, updated_at TEXT, deleted_at TEXT);
    INSERT INTO file_refs VALUES ('a', 'o', '1', '/p', 'file', 'm', '1', NULL), ('b', 'o', '1', '/p', 'file', 'm', '2', NULL);
  )sql");
  ASSERT_TRUE(store::schema::deduplicate_file_ref_identities(db));
  // Both rows are live, so updated_at decides: '2' beats '1' and b stays.
  EXPECT_EQ(rows(db, "SELECT id FROM file_refs"), (std::vector<std::string>{"b"}));

  // Row c repeats the identity of b with an older time, so a repair that went ahead would delete
  // it. Row d has no path key, which must stop the repair first.
  exec(db, "INSERT INTO file_refs VALUES ('c', 'o', '1', '/p', 'file', 'm', '0', NULL), "
           "('d', 'o', '2', NULL, 'file', 'm', '0', NULL)");
  auto failed = store::schema::deduplicate_file_ref_identities(db);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("path_identity_key"), std::string::npos) << failed.error().message;
  // The three rows are b, c and d. Had the duplicate been removed before the NULL was noticed, the
  // count would be 2.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM file_refs"), 3);
}

TEST(DropOutputBodyColumn, DropsOnlyFromTheCurrentLayoutPlusTheBody) {
  auto db = open_memory();
  // These are the columns a table must have besides markdown_body for the column to be dropped.
  const std::vector<std::string> expected = {"id", "title", "status"};
  exec(db, R"sql(
    CREATE TABLE exact (id TEXT PRIMARY KEY, title TEXT, status TEXT, markdown_body TEXT);
    CREATE TABLE extra (id TEXT PRIMARY KEY, title TEXT, status TEXT, markdown_body TEXT, note TEXT);
    CREATE TABLE missing (id TEXT PRIMARY KEY, title TEXT, markdown_body TEXT);
    CREATE TABLE plain (id TEXT PRIMARY KEY, title TEXT, status TEXT);
    INSERT INTO exact VALUES ('1', 't', 's', 'body');
  )sql");
  struct Case {
    const char* table;
    bool dropped;
  };
  // The table extra has one column too many, missing lacks status, plain has no body column and
  // absent does not exist. All four give false as a normal result, not an error.
  for (const Case& c : {Case{"exact", true}, Case{"extra", false}, Case{"missing", false}, Case{"plain", false},
                        Case{"absent", false}}) {
    auto r = store::schema::drop_output_database_body_column(db, c.table, expected);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.dropped) << c.table;
  }
  // The row outlives the drop with its other three values in place.
  EXPECT_EQ(rows(db, "SELECT * FROM exact"), (std::vector<std::string>{"1|t|s"}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('extra') WHERE name = 'markdown_body'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('missing') WHERE name = 'markdown_body'"), 1);
}

TEST(RemoveOutlineFields, RemovesNamedElementsAndLeavesEverythingElseByteForByte) {
  auto db = open_memory();
  // The rows cover an array with matches, an array without, text that is not valid JSON, an object
  // in place of an array, a name that is not a string, and NULL.
  exec(db, R"sql(
    CREATE TABLE experiments (id TEXT PRIMARY KEY, custom_fields TEXT);
    INSERT INTO experiments VALUES
      ('match', '[ {"name": "summaryOther", "value": 1}, {"value": "x", "name": "keep"}, {"name": "generalNotes"}, 3 ]'),
      ('nomatch', '[ {"name": "keep",   "value": "é"} ]'),
      ('broken', '[{"name": "summaryOther"'),
      ('object', '{"name": "summaryOther"}'),
      ('nonstring', '[{"name": 5}, {"name": "generalNotes"}]'),
      ('null', NULL);
  )sql");
  ASSERT_TRUE(store::schema::remove_formal_outline_custom_fields(db, "experiments", {"summaryOther", "generalNotes"}));
  // Only a row that loses an element is written anew, in compact form: match goes from four
  // elements to two and keeps value before name. The row nomatch keeps its odd spacing, which
  // shows that its text was not rewritten. In nonstring the numeric name 5 matches nothing and
  // stays while its neighbour goes. The key is TEXT, so rowid follows the order of insertion.
  EXPECT_EQ(rows(db, "SELECT id, custom_fields FROM experiments ORDER BY rowid"),
            (std::vector<std::string>{
                R"(match|[{"value":"x","name":"keep"},3])",
                R"(nomatch|[ {"name": "keep",   "value": "é"} ])",
                R"(broken|[{"name": "summaryOther")",
                R"(object|{"name": "summaryOther"})",
                R"(nonstring|[{"name":5}])",
                "null|NULL",
            }));
}
