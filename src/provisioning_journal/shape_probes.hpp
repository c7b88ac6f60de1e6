#pragma once
// Reads of the live table structure through SQLite's pragmas, normalised for the
// exact-shape checks of the provisioning journal. Each probe runs on the caller's
// connection, writes the table or index name into the statement text between
// single quotes, reads every row and fails as a whole with the SQLite error.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

// One row of "PRAGMA table_info('<table>')".
struct ColumnInfo {
  std::string name;
  std::string type;  // declared type, ASCII upper case
  bool not_null = false;
  std::optional<std::string> default_value;
  std::int64_t primary_key_position = 0;
  bool operator==(const ColumnInfo&) const = default;
};

// One row of "PRAGMA index_list('<table>')".
struct IndexListRow {
  std::string name;
  bool unique = false;
  std::string origin;  // "c" for CREATE INDEX, "u" for UNIQUE, "pk" for a primary key
  bool partial = false;
};

// One row of "PRAGMA foreign_key_list('<table>')". Ordered field by field.
struct ForeignKeyContract {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string table;
  std::string from;
  std::string to;
  std::string on_delete;  // ASCII upper case
  auto operator<=>(const ForeignKeyContract&) const = default;
};

// ASCII letters a-z to upper case; every other byte unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// "'" + name + "'" with inner single quotes doubled, for the pragma statements.
std::string pragma_argument(std::string_view name);

store::sqlite::Result<std::vector<ColumnInfo>> read_columns(store::sqlite::Connection& db, std::string_view table);
store::sqlite::Result<std::vector<IndexListRow>> read_index_list(store::sqlite::Connection& db,
                                                                 std::string_view table);
// The column names of an index in the index's column order.
store::sqlite::Result<std::vector<std::string>> read_index_columns(store::sqlite::Connection& db,
                                                                   std::string_view index);
// The names of the indexes made by CREATE INDEX (origin "c"), ordered by name.
store::sqlite::Result<std::set<std::string>> read_named_indexes(store::sqlite::Connection& db,
                                                               std::string_view table);
// The foreign-key rows of a table, sorted.
store::sqlite::Result<std::vector<ForeignKeyContract>> read_foreign_keys(store::sqlite::Connection& db,
                                                                         std::string_view table);

}  // namespace tarvend::provisioning_journal
