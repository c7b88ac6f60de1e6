/*
 * Opens SQLite databases for schema tests and offers helpers that run SQL and take stored
 * definitions apart. A database starts either with just the migration ledger table or as a copy of
 * one built through the real ladder. The helpers report failures through GoogleTest themselves,
 * and a fatal one in exec leaves only exec, so its caller carries on.
 */
#include "schema_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/schema/engine.hpp"

namespace tarvend::test::schema {

namespace sqlite = store::sqlite;

sqlite::Connection open_ledger_db() { return open_ledger_file(":memory:"); }

// IF NOT EXISTS lets a test reopen a file that already has its ledger. Foreign keys are switched
// on here because SQLite keeps that setting per connection.
sqlite::Connection open_ledger_file(const std::string& path) {
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  exec(*db, "PRAGMA foreign_keys = ON;");
  exec(*db, R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);)sql");
  return std::move(*db);
}

sqlite::Connection open_base_db() {
  // Built once through the real ladder, then copied for each test.
  static sqlite::Connection base = [] {
    auto db = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db.has_value());
    exec(*db, "PRAGMA foreign_keys = ON;");
    auto built = store::schema::run_ladder_through(*db, store::schema::OwnerSteps{}, 37);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
    return std::move(*db);
  }();
  auto db = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  // The destination comes first and the source second. A step of -1 copies all pages at once, so
  // SQLITE_DONE is the only good result.
  sqlite3_backup* copy = sqlite3_backup_init(db->handle(), "main", base.handle(), "main");
  EXPECT_NE(copy, nullptr);
  EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
  sqlite3_backup_finish(copy);
  // The backup copies pages, not connection settings, so the new connection needs this again.
  exec(*db, "PRAGMA foreign_keys = ON;");
  return std::move(*db);
}

void exec(sqlite::Connection& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\nwhile running: " << sql;
}

std::string exec_error(sqlite::Connection& db, std::string_view sql) {
  auto r = db.exec(sql);
  EXPECT_FALSE(r.has_value()) << "expected a failure of: " << sql;
  return r ? std::string() : r.error().message;
}

// A failed query gives -1, which no row count can equal.
std::int64_t count(sqlite::Connection& db, std::string_view sql) {
  auto v = sqlite::query_int(db, sql);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message) << "\nwhile running: " << sql;
  return v ? *v : -1;
}

// An unknown name, a failed query and a NULL definition, as SQLite's automatic indexes have, all
// give an empty string.
std::string stored_sql(sqlite::Connection& db, std::string_view name) {
  auto v = sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE name = ?1", {std::string(name)});
  if (!v || !*v) return "";
  if (const auto* s = std::get_if<std::string>(&**v)) return *s;
  return "";
}

// Reads the quoted values between head and the next closing parenthesis. With head "state IN ("
// the text "state IN ('a', 'b')" gives a and b. A value containing a parenthesis would end the
// list early.
std::vector<std::string> quoted_list_after(std::string_view sql, std::string_view head) {
  const auto at = sql.find(head);
  EXPECT_NE(at, std::string_view::npos) << head;
  if (at == std::string_view::npos) return {};
  std::string_view rest = sql.substr(at + head.size());
  rest = rest.substr(0, rest.find(')'));
  std::vector<std::string> out;
  while (true) {
    const auto open = rest.find('\'');
    if (open == std::string_view::npos) return out;
    const auto close = rest.find('\'', open + 1);
    out.emplace_back(rest.substr(open + 1, close - open - 1));
    rest.remove_prefix(close + 1);
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  int hits = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips the inserted text, so a replacement that contains the original is not matched again:
    // "a" to "aa" turns "aba" into "aabaa" with two hits.
    pos += to.size();
    ++hits;
  }
  EXPECT_GT(hits, 0) << "no occurrence of: " << from;
  return text;
}

}  // namespace tarvend::test::schema
