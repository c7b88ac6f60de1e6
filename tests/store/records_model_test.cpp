// The generic record model: the whitelist and table check, the two value mappings
// and the row reader.
#include <cmath>
#include <limits>

#include "records_fixture.hpp"
#include "store/records/records.hpp"

namespace tarvend::test::records {
namespace {

namespace rec = store::records;

// A value with its SQL storage class, for comparisons.
std::string show(const sqlite::Value& value) {
  // The storage class is part of the text, so integer 1 ("INTEGER 1") and real 1.0 ("REAL
  // 1.000000") do not compare equal. Whatever is not null, integer or real must be a string, since
  // std::get throws for another alternative.
  if (std::holds_alternative<sqlite::Null>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return "INTEGER " + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return "REAL " + std::to_string(*d);
  return "TEXT " + std::get<std::string>(value);
}

TEST(RecordValueMapping, JsonToSqlite) {
  struct Case {
    const char* json_text;
    sqlite::Value expected;
  };
  // 9223372036854775808 is one above the largest signed 64-bit integer, so it becomes REAL instead
  // of wrapping round to a negative number. 1.0 and 2e3 stay REAL although they are whole. Objects
  // and arrays become compact JSON text with the object keys sorted at each depth, including
  // inside arrays, while array order is kept.
  const std::vector<Case> cases = {
      {"null", sqlite::Null{}},
      {"true", std::int64_t{1}},
      {"false", std::int64_t{0}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 9223372036854775808.0},
      {"1.0", 1.0},
      {"2e3", 2000.0},
      {"\"t\\u00e9xt\"", std::string("t\xC3\xA9xt")},
      {R"({"b":1,"a":{"d":[1,{"z":0,"y":1}],"c":null}})", std::string(R"({"a":{"c":null,"d":[1,{"y":1,"z":0}]},"b":1})")},
      {"[ 1, \"x\" , true ]", std::string(R"([1,"x",true])")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(rec::json_to_sqlite_value(json::parse(c.json_text))), show(c.expected)) << c.json_text;
  }
}

TEST(RecordValueMapping, RowsComeBackAsJsonWithEveryColumnSorted) {
  auto db = sqlite::Connection::open(":memory:", 0x8046);
  ASSERT_TRUE(db);
  // The columns have no declared type, so SQLite applies no conversion and the reader meets the
  // storage classes as inserted. The names are out of alphabetical order on purpose for the check
  // on the first row's dump, where alpha comes first. 1e999 is too large for a double and becomes
  // infinity.
  ASSERT_TRUE(db->exec("CREATE TABLE t (zeta, alpha, mid);"
                       "INSERT INTO t VALUES (NULL, 7, 1.5);"
                       "INSERT INTO t VALUES (X'6869FF', 'ok', 1e999);"
                       "INSERT INTO t VALUES (CAST(X'61FE62' AS TEXT), -0.0, 9223372036854775807);"));
  auto rows = rec::query_records(*db, "SELECT * FROM t ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].dump(), R"({"alpha":7,"mid":1.5,"zeta":null})");
  // A BLOB and invalid UTF-8 text become strings with U+FFFD; infinity becomes null.
  EXPECT_EQ((*rows)[1], json::parse(R"({"alpha":"ok","mid":null,"zeta":"hi\ufffd"})"));
  // EF BF BD is U+FFFD in UTF-8 and replaces the single invalid byte FE, with the letters on both
  // sides kept. The literal is split so that the hex escape does not take in the b.
  EXPECT_EQ((*rows)[2]["zeta"], "a\xEF\xBF\xBD" "b");
  // The largest integer must come back exact. A trip through double would round it up to
  // 9223372036854775808.
  EXPECT_EQ((*rows)[2]["mid"], std::numeric_limits<std::int64_t>::max());
  // -0.0 has to stay a floating-point number and not turn into the integer 0.
  EXPECT_TRUE((*rows)[2]["alpha"].is_number_float());
}

TEST(RecordValueMapping, RowReaderFailuresCarryTheirTexts) {
  auto db = sqlite::Connection::open(":memory:", 0x8046);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a);"));
  // A missing table fails while the statement is being prepared, which has its own prefix. The two
  // binding mistakes below prepare well and fail later, under the query prefix.
  auto bad_sql = rec::query_records(*db, "SELECT * FROM missing");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error(), "failed to prepare SQLite query: no such table: missing");
  // Two placeholders and one value. SQLite itself would read an unbound parameter as NULL and
  // return no rows, so the reader has to report the shortage as an error.
  auto too_few = rec::query_records(*db, "SELECT * FROM t WHERE a = ?1 AND a = ?2", {std::string("x")});
  ASSERT_FALSE(too_few);
  EXPECT_TRUE(too_few.error().starts_with("failed to query SQLite records: ")) << too_few.error();
  // The opposite case: a value for a statement that has no placeholder is an error too, not
  // silently dropped.
  auto too_many = rec::query_records(*db, "SELECT * FROM t", {std::string("x")});
  ASSERT_FALSE(too_many);
  EXPECT_TRUE(too_many.error().starts_with("failed to query SQLite records: ")) << too_many.error();
}

TEST(RecordWhitelist, OnlyTheTwentyExactNamesPass) {
  for (const auto& table : record_tables()) {
    const auto* columns = rec::allowed_columns(table);
    // ASSERT, because the lines that follow dereference the pointer.
    ASSERT_NE(columns, nullptr) << table;
    EXPECT_EQ(columns->front(), "id") << table;
    for (const char* needed : {"created_at", "updated_at", "deleted_at"}) {
      EXPECT_NE(std::find(columns->begin(), columns->end(), needed), columns->end()) << table << " " << needed;
    }
  }
  // Exact sizes, so a column added to or removed from either list needs a matching change here.
  EXPECT_EQ(rec::allowed_columns("experiments")->size(), 43u);
  EXPECT_EQ(rec::allowed_columns("file_refs")->size(), 24u);
  // The lookup neither folds case nor trims spaces, and a near miss such as "task" gets null, not
  // a partial match.
  for (const char* refused : {"Tasks", "tasks ", " tasks", "task", "schema_migrations", "planning_tasks", ""}) {
    EXPECT_EQ(rec::allowed_columns(refused), nullptr) << refused;
  }
}

// Every command that takes a table name refuses one outside the whitelist with the
// same text, before anything else about the table.
TEST_F(RecordsTest, EveryTableCommandRefusesAnUnlistedName) {
  const json record = {{"id", "x"}};
  // Apart from the table name, the arguments are complete, so a refusal cannot come from a missing
  // key.
  const std::vector<std::pair<std::string, json>> commands = {
      {"db_save_record", {{"record", record}}},
      {"db_update_record", {{"id", "x"}, {"record", record}}},
      {"db_get_record", {{"id", "x"}}},
      {"db_list_records", json::object()},
      {"db_count_records", json::object()},
      {"db_get_deleted_record", {{"id", "x"}}},
      {"db_list_deleted_records", json::object()},
      {"db_soft_delete_record", {{"id", "x"}, {"updatedAt", "t"}, {"deletedAt", "t"}}},
      {"db_restore_record", {{"id", "x"}, {"updatedAt", "t"}}},
      {"db_hard_delete_record", {{"id", "x"}}},
  };
  // sqlite_master can be read in any SQLite database, so the refusal has to come from the list and
  // not from a failed query.
  for (const char* name : {"Tasks", "tasks ", "sqlite_master", "tasks; DROP TABLE tasks"}) {
    // Taken by value, so setting tableName changes a copy and leaves the shared list as it was for
    // the next name.
    for (auto [command, args] : commands) {
      args["tableName"] = name;
      EXPECT_EQ(err(command, args), std::string("unsupported SQLite table: ") + name) << command;
    }
  }
  // This command has its own text for a table it does not serve, so it stands outside the loop.
  // The capital L is enough for a refusal.
  EXPECT_EQ(err("db_insert_record_if_absent", {{"tableName", "Literatures"}, {"record", record}}),
            "atomic create-if-absent is bounded to Literature creation");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(RecordsTest, ArgumentsAreReadInOrderBeforeTheStoreIsTouched) {
  // Both tableName and id are missing, and the error names tableName, the first one read.
  EXPECT_EQ(err("db_get_record", json::object()),
            "invalid args `tableName` for command `db_get_record`: command db_get_record missing required key tableName");
  EXPECT_EQ(err("db_get_record", {{"tableName", "tasks"}}),
            "invalid args `id` for command `db_get_record`: command db_get_record missing required key id");
  EXPECT_EQ(err("db_soft_delete_record", {{"tableName", "tasks"}, {"id", "x"}, {"updatedAt", 5}, {"deletedAt", "t"}}),
            "invalid args `updatedAt` for command `db_soft_delete_record`: invalid type: integer `5`, expected a string");
  // A record that is not an object reaches the store, which refuses it in its own words.
  EXPECT_EQ(err("db_save_record", {{"tableName", "Tasks"}, {"record", json::array()}}),
            "SQLite record payload must be an object");
  EXPECT_EQ(err("db_update_record", {{"tableName", "tasks"}, {"id", "x"}, {"record", "text"}}),
            "SQLite update payload must be an object");
  EXPECT_EQ(err("db_insert_record_if_absent", {{"tableName", "tasks"}, {"record", 3}}),
            "SQLite atomic create payload must be an object");
}

TEST_F(RecordsTest, UnlistedKeysAreIgnoredAndReadsCarryEveryColumnInByteOrder) {
  // This adds a column that the table has but the whitelist lacks. The save drops the caller's
  // text, so the row takes the default 'kept', while the read still returns the column.
  exec("ALTER TABLE tasks ADD COLUMN extra_note TEXT DEFAULT 'kept'");
  json record = sample_record("tasks", "t1");
  record["extra_note"] = "caller text";
  record["not_a_column"] = 1;
  save("tasks", record);
  auto reply = call("db_get_record", {{"tableName", "tasks"}, {"id", "t1"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["extra_note"], "kept");
  EXPECT_FALSE(reply->contains("not_a_column"));
  std::vector<std::string> keys;
  for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << reply->dump();
  // The extra one is extra_note, since reads return the table's real columns and not the
  // whitelist.
  EXPECT_EQ(keys.size(), rec::allowed_columns("tasks")->size() + 1);
}

TEST_F(RecordsTest, TypedValuesRoundTripThroughTheCommands) {
  json record = sample_record("literatures", "lit-1");
  // Reads give back the stored form, not the JSON type that was sent: true returns as 1, and the
  // array and the object return as text. The tags keep their order, b before a, but the object
  // keys are sorted, so arxiv comes before doi.
  record.update({{"is_archived", true},
                 {"tags", json::array({"b", "a"})},
                 {"external_ids", {{"doi", "10.1/x"}, {"arxiv", "1"}}},
                 {"abstract", nullptr},
                 {"year", json::parse("9223372036854775808")}});
  save("literatures", record);
  json row = ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-1"}});
  EXPECT_EQ(row["is_archived"], 1);
  EXPECT_EQ(row["tags"], R"(["b","a"])");
  EXPECT_EQ(row["external_ids"], R"({"arxiv":"1","doi":"10.1/x"})");
  EXPECT_TRUE(row["abstract"].is_null());
  ASSERT_TRUE(row["year"].is_number_float()) << row["year"];
  EXPECT_EQ(row["year"].get<double>(), 9223372036854775808.0);
  // Saving the same id again replaces the values. The year goes from a REAL to the smallest 64-bit
  // integer, which must come back as an integer with no loss.
  record["year"] = std::numeric_limits<std::int64_t>::min();
  record["is_archived"] = false;
  save("literatures", record);
  row = ok("db_get_record", {{"tableName", "literatures"}, {"id", "lit-1"}});
  EXPECT_TRUE(row["year"].is_number_integer());
  EXPECT_EQ(row["year"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row["is_archived"], 0);
}

}  // namespace
}  // namespace tarvend::test::records
