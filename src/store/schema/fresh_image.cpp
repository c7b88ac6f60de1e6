/*
 * Turns the schema and rows of an open database into text, either as statements that build the
 * same content elsewhere or as one string for comparing two databases. Both public functions read
 * sqlite_master through master_rows, then take each table's columns from copied_columns and its
 * values from quoted_rows, so they leave out the same time-of-insert columns. The statements are
 * only assembled here, not run, and their order matters when they are replayed. The first SQLite
 * error ends the call and no partial text is returned.
 */
#include "store/schema/fresh_image.hpp"

#include <cstdint>
#include <optional>

namespace tarvend::store::schema {

namespace {

struct MasterRow {
  std::string type;
  std::string name;
  std::string table;
  std::optional<std::string> sql;
};

// Ordering by rowid gives the order in which the objects were stored, so a table comes before the
// indexes and triggers that depend on it. The rows are collected first, which lets the callers
// query the tables without this statement still stepping.
sqlite::Result<std::vector<MasterRow>> master_rows(sqlite::Connection& db) {
  auto statement = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  if (!statement) return std::unexpected(std::move(statement).error());
  std::vector<MasterRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    rows.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2),
                    statement->column_optional_text(3)});
  }
  return rows;
}

// The default arrives as the text of its SQL expression. Letter case is ignored, so
// current_timestamp matches, while an expression such as datetime('now') does not and its column
// is copied like any other.
bool is_time_of_insert(const std::optional<std::string>& default_value) {
  if (!default_value) return false;
  std::string upper;
  for (char c : *default_value) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper == "CURRENT_TIMESTAMP" || upper == "CURRENT_DATE" || upper == "CURRENT_TIME";
}

// The table's columns that a copy of its rows carries, in the table's order.
sqlite::Result<std::vector<std::string>> copied_columns(sqlite::Connection& db, const std::string& table) {
  auto statement = db.prepare("SELECT name, dflt_value FROM pragma_table_info(?1) ORDER BY cid");
  if (!statement) return std::unexpected(std::move(statement).error());
  if (auto r = statement->bind_text(1, table); !r) return std::unexpected(std::move(r).error());
  std::vector<std::string> columns;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    if (!is_time_of_insert(statement->column_optional_text(1))) columns.push_back(statement->column_text(0));
  }
  return columns;
}

// Each row of the table as its values quoted as SQL literals, joined by ", ".
sqlite::Result<std::vector<std::string>> quoted_rows(sqlite::Connection& db, const std::string& table,
                                                     const std::vector<std::string>& columns) {
  std::vector<std::string> rows;
  // With no column to carry, the SELECT below would have no result expression, so the answer is an
  // empty list.
  if (columns.empty()) return rows;
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) select += " || ', ' || ";
    // SQLite's quote() gives the word NULL for a null value, so one null cannot turn the whole
    // concatenation into NULL. A row holding 1, it's and null becomes the text 1, 'it''s', NULL.
    select += "quote(" + sqlite::quote_identifier(columns[i]) + ")";
  }
  select += " FROM " + sqlite::quote_identifier(table);
  auto statement = db.prepare(select);
  if (!statement) return std::unexpected(std::move(statement).error());
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    rows.push_back(statement->column_text(0));
  }
  return rows;
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& column : columns) {
    if (!list.empty()) list += ", ";
    list += sqlite::quote_identifier(column);
  }
  return list;
}

// SQLite's own tables are made and filled by SQLite itself.
bool is_internal(const MasterRow& row) { return row.name.starts_with("sqlite_"); }

}  // namespace

sqlite::Result<std::vector<std::string>> fresh_image_statements(sqlite::Connection& db) {
  auto rows = master_rows(db);
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<std::string> statements{"PRAGMA defer_foreign_keys = ON;"};
  for (const auto& row : *rows) {
    // An index that a table's constraints imply has no text: its CREATE TABLE makes it.
    if (is_internal(row) || !row.sql) continue;
    // The stored text has no closing semicolon. A table's rows follow at once, before any trigger
    // on it is created, so replaying the INSERTs does not fire those triggers and change the
    // copied data.
    statements.push_back(*row.sql + ";");
    if (row.type != "table") continue;
    auto columns = copied_columns(db, row.name);
    if (!columns) return std::unexpected(std::move(columns).error());
    auto values = quoted_rows(db, row.name, *columns);
    if (!values) return std::unexpected(std::move(values).error());
    for (const auto& value : *values) {
      statements.push_back("INSERT INTO " + sqlite::quote_identifier(row.name) + " (" + column_list(*columns) +
                           ") VALUES (" + value + ");");
    }
  }
  auto version = sqlite::user_version(db);
  if (!version) return std::unexpected(std::move(version).error());
  statements.push_back("PRAGMA user_version = " + std::to_string(*version) + ";");
  statements.push_back("PRAGMA defer_foreign_keys = OFF;");
  return statements;
}

sqlite::Result<std::string> schema_contents(sqlite::Connection& db) {
  auto rows = master_rows(db);
  if (!rows) return std::unexpected(std::move(rows).error());
  std::string text;
  for (const auto& row : *rows) {
    // Unlike the statement list, this text keeps SQLite's own objects, and the rows of its tables
    // below, so a differing sqlite_sequence counter shows up as a difference.
    text += row.type + " " + row.name + " on " + row.table + ": " + row.sql.value_or("(implied)") + "\n";
  }
  for (const auto& row : *rows) {
    if (row.type != "table") continue;
    auto columns = copied_columns(db, row.name);
    if (!columns) return std::unexpected(std::move(columns).error());
    auto values = quoted_rows(db, row.name, *columns);
    if (!values) return std::unexpected(std::move(values).error());
    text += "rows of " + row.name + " (" + column_list(*columns) + "):\n";
    for (const auto& value : *values) text += "  " + value + "\n";
  }
  auto version = sqlite::user_version(db);
  if (!version) return std::unexpected(std::move(version).error());
  text += "user_version " + std::to_string(*version) + "\n";
  return text;
}

}  // namespace tarvend::store::schema
