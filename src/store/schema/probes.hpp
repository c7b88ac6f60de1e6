#pragma once
// Small probes that ladder steps and validators use to look at the schema. Each
// returns the SQLite error of its query unchanged; the caller labels it.
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

struct TableColumnInfo {
  std::string name;
  bool not_null = false;
};

sqlite::Result<bool> table_exists(sqlite::Connection& db, std::string_view table);
sqlite::Result<bool> index_exists(sqlite::Connection& db, std::string_view index);
sqlite::Result<bool> trigger_exists(sqlite::Connection& db, std::string_view trigger);
// Every row of "PRAGMA table_info(TABLE)" in order; a missing table gives none.
sqlite::Result<std::vector<TableColumnInfo>> table_columns(sqlite::Connection& db, std::string_view table);
sqlite::Result<bool> column_exists(sqlite::Connection& db, std::string_view table, std::string_view column);
sqlite::Result<bool> column_is_not_null(sqlite::Connection& db, std::string_view table, std::string_view column);
sqlite::Result<void> add_column_if_missing(sqlite::Connection& db, std::string_view table, std::string_view column,
                                           std::string_view definition);
sqlite::Result<bool> table_has_exact_columns(sqlite::Connection& db, std::string_view table,
                                             const std::vector<std::string>& columns);
// The stored CREATE text of a table (type 'table'), absent when missing or NULL.
sqlite::Result<std::optional<std::string>> table_sql(sqlite::Connection& db, std::string_view table);
// The stored CREATE text of any schema object by type and name.
sqlite::Result<std::optional<std::string>> object_sql(sqlite::Connection& db, std::string_view type,
                                                      std::string_view name);
sqlite::Result<bool> index_matches_contract(sqlite::Connection& db, std::string_view table, std::string_view index,
                                            const std::vector<std::string>& columns, bool unique);
sqlite::Result<void> ensure_named_index(sqlite::Connection& db, std::string_view table, std::string_view index,
                                        const std::vector<std::string>& columns, bool unique,
                                        std::string_view create_sql);

}  // namespace tarvend::store::schema
