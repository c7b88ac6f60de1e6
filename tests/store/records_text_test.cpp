// The record reads write their answer straight into JSON text. That text must be, byte
// for byte, what writing the row values would give: the library's dump of the rows as
// query_records reads them, keys in ascending byte order.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "common/long_text.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "records_fixture.hpp"
#include "store/guard/guard.hpp"
#include "store/records/reads.hpp"

namespace tarvend::test::records {
namespace {

using store::records::RowsShape;

std::string library_dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the answer was when it was built from row values.
std::string rows_as_values(const std::vector<json>& rows, RowsShape shape) {
  if (shape == RowsShape::First) return rows.empty() ? "null" : library_dump(tarvend::json::to_ordered(rows.front()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(tarvend::json::to_ordered(row));
  return library_dump(list);
}

sqlite::Connection value_kinds_database() {
  auto db = sqlite::Connection::open(":memory:", store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
  EXPECT_TRUE(db);
  // Column names whose byte order differs from their declared order and from any
  // case-blind order; values of every kind, texts that need escapes or are not UTF-8.
  auto made = db->exec(R"sql(
    CREATE TABLE t (zeta TEXT, alpha INTEGER, Beta REAL, _u BLOB, mid TEXT, "é" TEXT, "Zz" ANY);
    INSERT INTO t VALUES ('a "quote"' || char(10) || 'and \ back', 1, 2.5, X'00ff41', NULL, 'x', 3);
    INSERT INTO t VALUES (CAST(X'61ff62c3' AS TEXT), -9223372036854775808, 1e308 * 10, X'e282ac', 'Größe 😀', '', 'z');
    INSERT INTO t VALUES (NULL, 9223372036854775807, -0.0, NULL, char(127) || char(1) || char(31), 'y', 1e-7);
    INSERT INTO t VALUES ('tab	end', 0, 3.0, X'', '/slash/', 'é', NULL);
  )sql");
  EXPECT_TRUE(made) << made.error().message;
  return std::move(*db);
}

TEST(RecordText, RowsAreWrittenAsTheirValuesWouldBe) {
  auto db = value_kinds_database();
  struct Case {
    std::string sql;
    std::vector<sqlite::Value> params;
    RowsShape shape;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t ORDER BY rowid", {}, RowsShape::List},
      {"SELECT * FROM t ORDER BY rowid DESC", {}, RowsShape::First},
      {"SELECT * FROM t WHERE alpha = ?1", {std::int64_t{0}}, RowsShape::List},
      {"SELECT * FROM t WHERE mid = ?1 LIMIT 1", {std::string("Größe 😀")}, RowsShape::First},
      {"SELECT * FROM t WHERE alpha = 42", {}, RowsShape::List},
      {"SELECT * FROM t WHERE alpha = 42 LIMIT 1", {}, RowsShape::First},
      // A name given twice keeps its last column, as assigning into an object does.
      {"SELECT alpha AS k, zeta AS k, mid FROM t ORDER BY rowid", {}, RowsShape::List},
  };
  for (const auto& c : cases) {
    auto values = store::records::query_records(db, c.sql, c.params);
    ASSERT_TRUE(values) << values.error();
    auto text = store::records::query_records_text(db, c.sql, c.params, c.shape);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->view(), rows_as_values(*values, c.shape)) << c.sql;
  }
}

TEST(RecordText, FailuresAreTheRowReadersOwn) {
  auto db = value_kinds_database();
  const std::vector<std::pair<std::string, std::vector<sqlite::Value>>> cases = {
      {"SELECT * FROM missing", {}},
      {"SELECT * FROM t WHERE alpha = ?1", {}},
      {"SELECT * FROM t", {std::string("one too many")}},
  };
  for (const auto& [sql, params] : cases) {
    auto values = store::records::query_records(db, sql, params);
    auto text = store::records::query_records_text(db, sql, params, RowsShape::List);
    ASSERT_FALSE(values);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), values.error()) << sql;
  }
}

TEST(RecordText, ACheckSeesTheNamedColumnsAndItsFirstRefusalIsTheAnswer) {
  auto db = value_kinds_database();
  std::vector<std::string> seen;
  const store::records::RowCheck check{{"mid", "alpha"}, [&](const json& row) -> Result<void> {
                                         seen.push_back(row.dump());
                                         if (row["alpha"] == 9223372036854775807LL) return fail("row three refused");
                                         return {};
                                       }};
  auto text = store::records::query_records_text(db, "SELECT * FROM t ORDER BY rowid", {}, RowsShape::List, &check);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "row three refused");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], R"({"alpha":1,"mid":null})");
}

// Every table's rows, and the experiments' rules, through the store's reads.
TEST_F(RecordsTest, ReadsWrittenAsTextMatchTheRowValues) {
  add_sample_parents();
  for (const auto& table : record_tables()) {
    if (table == "experiments" || table == "experiment_runs") continue;
    save(table, sample_record(table, table + "-1"));
  }
  save("experiments", experiment("e1", "p1", {{"title", "Ünïcode \"title\"\n"}}));
  exec("UPDATE findings SET deleted_at = '2024-05-01' WHERE id = 'findings-1'");
  for (const auto& table : record_tables()) {
    auto list = store::records::db_list_records(app(), table);
    auto list_text = store::records::db_list_records_text(app(), table);
    ASSERT_TRUE(list && list_text) << table;
    EXPECT_EQ(list_text->view(), rows_as_values(*list, RowsShape::List)) << table;

    auto deleted = store::records::db_list_deleted_records(app(), table);
    auto deleted_text = store::records::db_list_deleted_records_text(app(), table);
    ASSERT_TRUE(deleted && deleted_text) << table;
    EXPECT_EQ(deleted_text->view(), rows_as_values(*deleted, RowsShape::List)) << table;

    const std::string id = list->empty() ? "none" : (*list)[0]["id"].get<std::string>();
    auto one = store::records::db_get_record(app(), table, id);
    auto one_text = store::records::db_get_record_text(app(), table, id);
    ASSERT_TRUE(one && one_text) << table;
    EXPECT_EQ(one_text->view(), *one ? library_dump(tarvend::json::to_ordered(**one)) : "null") << table;
  }
  auto gone = store::records::db_get_deleted_record_text(app(), "findings", "findings-1");
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->view().find("\"deleted_at\":\"2024-05-01\""), std::string::npos);
  EXPECT_EQ(store::records::db_list_records_text(app(), "Tasks").error(), "unsupported SQLite table: Tasks");
}

// The lines tarvend-invoke's shell writes for the request lines `requests`, served by
// the real command table.
std::string answer_lines(app::AppHandle& app, const std::string& requests) {
  return test::answer_lines(app, shell::command_table(), requests);
}

// The answer line tarvend-invoke writes for a list, against the line written from the
// row values.
TEST_F(RecordsTest, AnswerLineOfAListIsTheLineOfItsValues) {
  save("tasks", sample_record("tasks", "t1"));
  save("tasks", sample_record("tasks", "t2"));
  exec("UPDATE tasks SET description = 'Größe' || char(10) || '\"x\"', estimated_hours = 2.5 WHERE id = 't2'");
  auto rows = store::records::db_list_records(app(), "tasks");
  ASSERT_TRUE(rows);
  const std::string out = answer_lines(app(), R"({"id":7,"cmd":"db_list_records","args":{"tableName":"tasks"}})"
                                              "\n"
                                              R"({"id":8,"cmd":"db_get_record","args":{"tableName":"tasks","id":"t2"}})"
                                              "\n");
  nlohmann::ordered_json t2;
  for (const auto& row : *rows) {
    if (row["id"] == "t2") t2 = tarvend::json::to_ordered(row);
  }
  EXPECT_EQ(out, R"({"id":7,"ok":)" + rows_as_values(*rows, RowsShape::List) + "}\n" + R"({"id":8,"ok":)" +
                     library_dump(t2) + "}\n");
}

// The answer `read` writes, and how many times it grows on the way: counted by the
// point, armed past any hit.
struct CountedAnswer {
  tarvend::Result<LongText> text;
  std::uint64_t growths = 0;
};

CountedAnswer counted_answer(const std::function<tarvend::Result<LongText>()>& read) {
  fault::arm(kFaultLongTextGrow, fault::Action::Fail, std::numeric_limits<std::uint64_t>::max());
  CountedAnswer answer{read(), 0};
  answer.growths = fault::hits(kFaultLongTextGrow);
  fault::disarm_all();
  return answer;
}

// Each growth in `refused`, refused in its turn, makes the request line `request(1)`
// answered as a row SQLite has no memory for, and the next, `request(2)`, answered
// `whole`.
void expect_out_of_memory_then_served(app::AppHandle& app, const std::function<std::string(int)>& request,
                                      std::string_view whole, const std::vector<std::uint64_t>& refused) {
  for (const std::uint64_t growth : refused) {
    SCOPED_TRACE("growth " + std::to_string(growth) + " refused");
    fault::arm(kFaultLongTextGrow, fault::Action::Fail, growth);
    const std::string out = answer_lines(app, request(1) + request(2));
    fault::disarm_all();
    EXPECT_EQ(out, R"({"id":1,"err":"failed to read SQLite records: out of memory"})"
                   "\n" R"({"id":2,"ok":)" + std::string(whole) + "}\n");
  }
}

// A long answer that finds no memory to grow, where it first grows (in the heap) or
// where it last grows (in pages of its own), is answered as a row SQLite has no memory
// for, never cut short; the next answer is served whole.
TEST_F(RecordsTest, AnAnswerTheMemoryCannotHoldIsOutOfMemoryAndTheNextIsServed) {
  json record = sample_record("literatures", "long");
  record["title"] = std::string(std::size_t{3} << 20, 't');
  save("literatures", record);
  const auto whole = counted_answer([&] { return store::records::db_get_record_text(app(), "literatures", "long"); });
  ASSERT_TRUE(whole.text) << whole.text.error();
  ASSERT_TRUE(whole.text->mapped());
  const auto get = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"db_get_record","args":{"tableName":"literatures","id":"long"}})"
                                              "\n";
  };
  expect_out_of_memory_then_served(app(), get, whole.text->view(), {1, whole.growths});
}

// A text that holds a byte that is not UTF-8 is written into the answer with U+FFFD in
// its place and no copy of it in between. Whichever growth of the answer finds no
// memory, within that text or around it, the answer is a row SQLite has no memory for,
// never cut short nor an internal error, and the next is served whole; for one record
// and for the list alike.
TEST_F(RecordsTest, ALossyTextTheMemoryCannotHoldIsOutOfMemoryAndTheNextIsServed) {
  json record = sample_record("literatures", "long");
  record["title"] = std::string(std::size_t{3} << 20, 't');
  save("literatures", record);
  exec("UPDATE literatures SET title = title || CAST(X'FF' AS TEXT) || 'end' WHERE id = 'long'");
  struct Case {
    const char* command;
    std::string args;
    std::function<tarvend::Result<LongText>()> read;
  };
  const Case cases[] = {
      {"db_get_record", R"({"tableName":"literatures","id":"long"})",
       [&] { return store::records::db_get_record_text(app(), "literatures", "long"); }},
      {"db_list_records", R"({"tableName":"literatures"})",
       [&] { return store::records::db_list_records_text(app(), "literatures"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto whole = counted_answer(c.read);
    ASSERT_TRUE(whole.text) << whole.text.error();
    ASSERT_NE(whole.text->view().find(std::string(1 << 10, 't') + "\xEF\xBF\xBD" "end\""), std::string_view::npos);
    const auto request = [&](int id) {
      return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + c.command + R"(","args":)" + c.args + "}\n";
    };
    std::vector<std::uint64_t> every;
    for (std::uint64_t growth = 1; growth <= whole.growths; ++growth) every.push_back(growth);
    expect_out_of_memory_then_served(app(), request, whole.text->view(), every);
  }
}

// Where a read builds values of its own (the columns a check of experiment rows looks
// at), a copy of a text that is not UTF-8 that finds no memory is answered by name as a
// row SQLite has no memory for, never as an internal error, and the next request is
// served.
TEST_F(RecordsTest, ALossyCopyThatFindsNoMemoryIsOutOfMemoryAndTheNextIsServed) {
  save("experiments", experiment("e1", "p1"));
  exec("PRAGMA ignore_check_constraints = ON; "
       "UPDATE experiments SET workspace_title_identity = 'e' || CAST(X'FF' AS TEXT) WHERE id = 'e1'");
  struct Case {
    const char* name;
    std::string request;  // as a line, without its id
    std::string next;     // the next answer's member, after the id
  };
  const Case cases[] = {
      {"a check of experiment rows", R"("cmd":"db_list_records","args":{"tableName":"experiments"}})",
       R"("ok":[{)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault::arm(store::records::kFaultLossyCopy, fault::Action::Fail);
    const std::string out = answer_lines(app(), R"({"id":1,)" + c.request + "\n" + R"({"id":2,)" + c.request + "\n");
    EXPECT_EQ(fault::hits(store::records::kFaultLossyCopy), 2u);
    fault::disarm_all();
    const std::string refused = R"({"id":1,"err":"failed to read SQLite records: out of memory"})" "\n";
    ASSERT_TRUE(out.starts_with(refused)) << out;
    EXPECT_TRUE(out.substr(refused.size()).starts_with(R"({"id":2,)" + c.next)) << out;
  }
}

// A restore writes the record's answer before it commits. Where that answer finds no
// memory, at whichever growth, the restore is not done: refused as a read the memory
// cannot hold, the row still deleted; the next restore is done and answers the record,
// a text that is not UTF-8 with U+FFFD in its place.
TEST_F(RecordsTest, ARestoreWhoseRecordTheMemoryCannotHoldIsNotDone) {
  json record = sample_record("literatures", "long");
  record["title"] = std::string(std::size_t{3} << 20, 't');
  save("literatures", record);
  exec("UPDATE literatures SET title = title || CAST(X'FF' AS TEXT), deleted_at = 'd' WHERE id = 'long'");
  const std::string still_deleted = "SELECT COUNT(*) FROM literatures WHERE id = 'long' AND deleted_at = 'd'";
  const auto whole =
      counted_answer([&] { return store::records::db_restore_record_text(app(), "literatures", "long", "u"); });
  ASSERT_TRUE(whole.text) << whole.text.error();
  ASSERT_NE(whole.text->view().find(std::string(1 << 10, 't') + "\xEF\xBF\xBD\""), std::string_view::npos);
  const std::string restore =
      R"({"id":1,"cmd":"db_restore_record","args":{"tableName":"literatures","id":"long","updatedAt":"u"}})" "\n";
  for (std::uint64_t growth = 1; growth <= whole.growths; ++growth) {
    SCOPED_TRACE("growth " + std::to_string(growth) + " refused");
    exec("UPDATE literatures SET deleted_at = 'd' WHERE id = 'long'");
    fault::arm(kFaultLongTextGrow, fault::Action::Fail, growth);
    const std::string out = answer_lines(app(), restore);
    fault::disarm_all();
    EXPECT_EQ(out, R"({"id":1,"err":"failed to read SQLite records: out of memory"})" "\n");
    EXPECT_EQ(count(still_deleted), 1);
  }
  exec("UPDATE literatures SET deleted_at = 'd' WHERE id = 'long'");
  EXPECT_EQ(answer_lines(app(), restore), R"({"id":1,"ok":)" + std::string(whole.text->view()) + "}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM literatures WHERE id = 'long' AND deleted_at IS NULL"), 1);
}

// The desktop program's reply script for `command`, made from its answer as the window
// makes it, or empty when none came.
std::string reply_script_of(app::AppHandle& app, const std::string& command, const json& args) {
  const app::CommandRegistry registry(shell::command_table());
  std::string script;
  const platform::Responder responder(
      [&](bool ok, const nlohmann::ordered_json& value) {
        script = platform::reply_script(1, ok, [&](std::string& out) { tarvend::json::append(out, value, true); });
      },
      [&](bool ok, std::string_view text) {
        script = platform::reply_script(1, ok, [&](std::string& out) { tarvend::json::append_ascii(out, text); });
      });
  EXPECT_TRUE(registry.handle(app, command, args, "main", responder));
  return script;
}

// In the desktop program a restored record's reply script (its ASCII form, larger than
// the record) may find no memory once the restore is committed: the page is told that
// the restore was done, and the row is restored as the text says; a restore with
// nothing to restore has a short answer, null.
TEST_F(RecordsTest, ARestoredRecordWhoseScriptFindsNoMemoryIsSaidToBeRestored) {
  save("literatures", sample_record("literatures", "lit-1"));
  exec("UPDATE literatures SET deleted_at = 'd' WHERE id = 'lit-1'");
  const json restore = {{"tableName", "literatures"}, {"id", "lit-1"}, {"updatedAt", "u"}};
  fault::arm(platform::kFaultAnswerLine, fault::Action::Fail);
  const std::string script = reply_script_of(app(), "db_restore_record", restore);
  fault::disarm_all();
  EXPECT_EQ(script, "window.__TARVEND__.__reply(1,false,\"command db_restore_record succeeded, but its answer "
                    "cannot be shown: out of memory\");");
  EXPECT_EQ(count("SELECT COUNT(*) FROM literatures WHERE id = 'lit-1' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(reply_script_of(app(), "db_restore_record", restore), "window.__TARVEND__.__reply(1,true,null);");
}

// Renames a copy of `database` over it once the hold armed with `release` holds, as a
// sync client puts its copy back, then lets the hold go.
std::jthread rename_a_copy_over(const std::filesystem::path& database, const std::filesystem::path& release) {
  const std::filesystem::path held = release.string() + std::string(store::guard::kHeldSuffix);
  std::filesystem::remove(release);
  std::filesystem::remove(held);
  return std::jthread([database, release, held] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(held) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::filesystem::path copy = database.string() + ".copy";
    std::filesystem::copy_file(database, copy);
    std::filesystem::rename(copy, database);
    std::ofstream(release).flush();
  });
}

// A save refused for a write names the file it could not write, after SQLite's words
// and the system's cause: the rollback journal where the disk has no room for it, the
// database file where its own write at the commit fails; a save whose file another
// program renamed a copy over while it ran says so, and not that the file is read-only,
// before SQLite opened the journal or once the journal was written. Nothing of the save
// is in the file at the path, no journal is left, and the next save goes through.
TEST_F(RecordsTest, AWriteRefusedNamesTheFileItCouldNotWrite) {
  namespace guard = store::guard;
  const std::filesystem::path database = database_path_;
  const std::string journal = database_path_ + std::string(guard::kJournalSuffix);
  const std::filesystem::path release = database.parent_path() / "release";
  std::optional<std::jthread> mover;
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::string refusal;
  };
  const auto fail_write = [](const char* point, const char* error) {
    return [point, error] { fault::arm(point, fault::Action::Fail, 1, error); };
  };
  const Case cases[] = {
      {"no room for the journal", fail_write(guard::kFaultJournalSystemWrite, "ENOSPC"),
       "database or disk is full (No space left on device): the database file's rollback journal " + journal +
           " cannot be written"},
      {"no room for the database file", fail_write(guard::kFaultDatabaseSystemWrite, "ENOSPC"),
       "database or disk is full (No space left on device): the database file " + database_path_ +
           " cannot be written"},
      {"a disk that refuses the database file's write", fail_write(guard::kFaultDatabaseSystemWrite, "EIO"),
       "disk I/O error (Input/output error): the database file " + database_path_ + " cannot be written"},
      {"a copy renamed over the file while the save runs",
       [&] {
         fault::arm(guard::kFaultHoldBeforeSqliteLooks, fault::Action::Fail, 1, release.string());
         mover.emplace(rename_a_copy_over(database, release));
       },
       "attempt to write a readonly database: the database file " + database_path_ +
           std::string(guard::kMovedWhileWritten)},
      {"a copy renamed over the file once the save's journal is written",
       [&] {
         // The save's own transaction is the last of the command's that writes the file.
         fault::arm(guard::kFaultHoldBeforeFirstWrite, fault::Action::Fail, 1000);
         save("literatures", sample_record("literatures", "lit-counted"));
         const auto writes = fault::hits(guard::kFaultHoldBeforeFirstWrite);
         ASSERT_GT(writes, 0u);
         fault::arm(guard::kFaultHoldBeforeFirstWrite, fault::Action::Fail, writes, release.string());
         mover.emplace(rename_a_copy_over(database, release));
       },
       "attempt to write a readonly database: the database file " + database_path_ +
           std::string(guard::kMovedWhileWritten)},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "lit-" + std::to_string(++made);
    c.arm();
    const std::string refused = err("db_save_record", {{"tableName", "literatures"}, {"record", sample_record("literatures", id)}});
    mover.reset();
    fault::disarm_all();
    EXPECT_EQ(refused, "failed to save SQLite record: " + c.refusal);
    EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id = '" + id + "'"), 0);
    // The save rolled back its journal, whatever it was written beside.
    EXPECT_FALSE(std::filesystem::exists(journal));
    save("literatures", sample_record("literatures", id));
    EXPECT_EQ(count("SELECT count(*) FROM literatures WHERE id = '" + id + "'"), 1);
  }
}

}  // namespace
}  // namespace tarvend::test::records
