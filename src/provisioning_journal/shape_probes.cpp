#include "provisioning_journal/shape_probes.hpp"

#include <algorithm>
#include <functional>

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

// Works on the byte ranges directly, so the result does not depend on the process locale and UTF-8
// bytes pass through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name becomes part of the SQL text, so a quote inside it must not end the literal: a'b
// becomes 'a''b'.
std::string pragma_argument(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return out;
}

namespace {

// Runs a pragma and hands every row to `row`.
sqlite::Result<void> each_row(sqlite::Connection& db, const std::string& sql,
                              const std::function<void(sqlite::Statement&)>& row) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    // The normal end. A table that does not exist gives no rows either, so its readers return an
    // empty list, not an error.
    if (!*has) return {};
    row(*stmt);
  }
}

}  // namespace

sqlite::Result<std::vector<ColumnInfo>> read_columns(sqlite::Connection& db, std::string_view table) {
  std::vector<ColumnInfo> out;
  auto done = each_row(db, "PRAGMA table_info(" + pragma_argument(table) + ")", [&](sqlite::Statement& s) {
    // Column 0, the column's position, is skipped; the order of the vector carries it.
    out.push_back(ColumnInfo{s.column_text(1), ascii_upper(s.column_text(2)), s.column_int(3) != 0,
                             s.column_optional_text(4), s.column_int(5)});
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

sqlite::Result<std::vector<IndexListRow>> read_index_list(sqlite::Connection& db, std::string_view table) {
  std::vector<IndexListRow> out;
  auto done = each_row(db, "PRAGMA index_list(" + pragma_argument(table) + ")", [&](sqlite::Statement& s) {
    out.push_back(IndexListRow{s.column_text(1), s.column_int(2) != 0, s.column_text(3), s.column_int(4) != 0});
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

sqlite::Result<std::vector<std::string>> read_index_columns(sqlite::Connection& db, std::string_view index) {
  std::vector<std::string> out;
  auto done = each_row(db, "PRAGMA index_info(" + pragma_argument(index) + ")",
                       [&](sqlite::Statement& s) { out.push_back(s.column_text(2)); });
  if (!done) return std::unexpected(done.error());
  return out;
}

sqlite::Result<std::set<std::string>> read_named_indexes(sqlite::Connection& db, std::string_view table) {
  auto rows = read_index_list(db, table);
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) {
    // Leaves out the indexes SQLite makes itself for UNIQUE and primary-key constraints, whose
    // names are generated.
    if (r.origin == "c") out.insert(r.name);
  }
  return out;
}

sqlite::Result<std::vector<ForeignKeyContract>> read_foreign_keys(sqlite::Connection& db, std::string_view table) {
  std::vector<ForeignKeyContract> out;
  auto done = each_row(db, "PRAGMA foreign_key_list(" + pragma_argument(table) + ")", [&](sqlite::Statement& s) {
    // Column 5, the update action, is skipped, so a difference there is not visible to a
    // comparison.
    out.push_back(ForeignKeyContract{s.column_int(0), s.column_int(1), s.column_text(2), s.column_text(3),
                                     s.column_text(4), ascii_upper(s.column_text(6))});
  });
  if (!done) return std::unexpected(done.error());
  // id and seq are the first sort keys, so the columns of a composite key stay together in order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvend::provisioning_journal
