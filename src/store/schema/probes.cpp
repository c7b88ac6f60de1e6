#include "store/schema/probes.hpp"

#include <algorithm>
#include <set>

namespace tarvend::store::schema {

using sqlite::Connection;

namespace {
sqlite::Result<bool> exists(Connection& db, std::string_view type, std::string_view name) {
  // The bound values follow the parameter numbers, not their place in the text: the name is ?1 and
  // the type is ?2.
  auto v = sqlite::query_int(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = ?2 AND name = ?1)",
                             {std::string(name), std::string(type)});
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}
}  // namespace

// A view of the same name does not count, and the name is compared with exact case, although
// SQLite itself ignores case in identifiers.
sqlite::Result<bool> table_exists(Connection& db, std::string_view table) {
  auto v = sqlite::query_int(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                             {std::string(table)});
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

sqlite::Result<bool> index_exists(Connection& db, std::string_view index) {
  auto v = sqlite::query_int(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1)",
                             {std::string(index)});
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

sqlite::Result<bool> trigger_exists(Connection& db, std::string_view trigger) { return exists(db, "trigger", trigger); }

sqlite::Result<std::vector<TableColumnInfo>> table_columns(Connection& db, std::string_view table) {
  auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  std::vector<TableColumnInfo> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    // Result column 1 is the name and 3 the NOT NULL flag. The flag reflects a declared NOT NULL,
    // so an INTEGER PRIMARY KEY without one reads as false.
    out.push_back(TableColumnInfo{stmt->column_text(1), stmt->column_int(3) != 0});
  }
  return out;
}

sqlite::Result<bool> column_exists(Connection& db, std::string_view table, std::string_view column) {
  auto cols = table_columns(db, table);
  if (!cols) return std::unexpected(std::move(cols).error());
  return std::any_of(cols->begin(), cols->end(), [&](const auto& c) { return c.name == column; });
}

// False has two meanings here: the column allows NULL, or the table or column does not exist. A
// caller that must tell them apart asks column_exists as well.
sqlite::Result<bool> column_is_not_null(Connection& db, std::string_view table, std::string_view column) {
  auto stmt = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return false;
    if (stmt->column_text(1) == column) return stmt->column_int(3) == 1;
  }
}

// Only the name decides. A column that already exists keeps its type, default and constraints even
// when `definition` differs, so repeating the call changes nothing. A missing table counts as a
// missing column, and the ALTER TABLE then returns SQLite's error.
sqlite::Result<void> add_column_if_missing(Connection& db, std::string_view table, std::string_view column,
                                           std::string_view definition) {
  auto has = column_exists(db, table, column);
  if (!has) return std::unexpected(std::move(has).error());
  if (*has) return {};
  return db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                 std::string(definition));
}

sqlite::Result<bool> table_has_exact_columns(Connection& db, std::string_view table,
                                             const std::vector<std::string>& columns) {
  // Without this check a missing table would yield no columns and would match an empty expected
  // list.
  auto present = table_exists(db, table);
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return false;
  auto cols = table_columns(db, table);
  if (!cols) return std::unexpected(std::move(cols).error());
  // Sets make the comparison independent of order: id, name matches name, id, but id, name, note
  // does not, because extra columns count as a difference. Types and constraints are not compared.
  std::set<std::string> actual;
  for (const auto& c : *cols) actual.insert(c.name);
  const std::set<std::string> expected(columns.begin(), columns.end());
  return actual == expected;
}

sqlite::Result<std::optional<std::string>> table_sql(Connection& db, std::string_view table) {
  return object_sql(db, "table", table);
}

sqlite::Result<std::optional<std::string>> object_sql(Connection& db, std::string_view type, std::string_view name) {
  auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = ?2 AND name = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_all({std::string(name), std::string(type)}); !b) return std::unexpected(std::move(b).error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  // An index that SQLite made for a constraint has a NULL text, so it gives the same empty result
  // as an object that does not exist.
  if (!*row || stmt->column_type(0) != 3 /* SQLITE_TEXT */) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// Compares uniqueness and the column names in index order, so an index on (a, b) does not match an
// expected (b, a). Sort direction and a WHERE clause play no part in the result.
sqlite::Result<bool> index_matches_contract(Connection& db, std::string_view table, std::string_view index,
                                            const std::vector<std::string>& columns, bool unique) {
  auto list = db.prepare("PRAGMA index_list(" + std::string(table) + ")");
  if (!list) return std::unexpected(std::move(list).error());
  bool found = false;
  bool is_unique = false;
  while (true) {
    auto row = list->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    // Only indexes of `table` are listed, so an index of the same name on another table is not
    // found and the answer is false.
    if (list->column_text(1) == index) {
      found = true;
      is_unique = list->column_int(2) != 0;
      break;
    }
  }
  if (!found || is_unique != unique) return false;
  auto info = db.prepare("PRAGMA index_info(" + std::string(index) + ")");
  if (!info) return std::unexpected(std::move(info).error());
  std::vector<std::string> actual;
  while (true) {
    auto row = info->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    actual.push_back(info->column_text(2));
  }
  return actual == columns;
}

// Replaces an index whose shape differs and keeps one that matches. An index of that name on
// another table also fails the match, so it is dropped and its name becomes free for the new one.
sqlite::Result<void> ensure_named_index(Connection& db, std::string_view table, std::string_view index,
                                        const std::vector<std::string>& columns, bool unique,
                                        std::string_view create_sql) {
  auto present = index_exists(db, index);
  if (!present) return std::unexpected(std::move(present).error());
  if (*present) {
    auto matches = index_matches_contract(db, table, index, columns, unique);
    if (!matches) return std::unexpected(std::move(matches).error());
    if (!*matches) {
      if (auto r = db.exec("DROP INDEX IF EXISTS " + std::string(index) + ";"); !r) return r;
    }
  }
  // This runs even when a matching index was kept, so `create_sql` needs IF NOT EXISTS, or SQLite
  // reports that the index already exists.
  return db.exec(create_sql);
}

}  // namespace tarvend::store::schema
