#pragma once
// Rebuilding a table that other tables reference, inside a transaction with foreign
// keys enforced.
//
// SQLite's ALTER TABLE ... RENAME rewrites the REFERENCES clauses of every other
// table to the new name while foreign keys are on, and foreign keys cannot be
// switched off inside a transaction. A rebuild that renames the old table away,
// creates the new one and drops the old one would therefore leave the referencing
// tables pointing at the dropped copy, and the drop itself would cascade into their
// rows. The helpers below keep those tables and their rows: the referencing tables
// are captured before the rename and re-created from their own CREATE texts (which
// still name the original table) before the old copy is dropped.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvend::save_as {

// A table whose foreign keys name the table being rebuilt, with the texts needed to
// create it again: its CREATE TABLE text, then those of its indexes and triggers.
struct ReferencingTable {
  std::string name;
  std::string create_sql;
  std::vector<std::string> companion_sql;
};

// The tables (other than `parent` and those in `except`) whose foreign keys name
// `parent`. Fails when such a table is itself referenced by another table, whose
// rows the re-creation could not carry.
store::sqlite::Result<std::vector<ReferencingTable>> capture_referencing_tables(
    store::sqlite::Connection& db, std::string_view parent, const std::vector<std::string_view>& except);

// Re-creates each captured table from its captured texts, so that its foreign keys
// name the original parent again, with all its rows, indexes and triggers.
store::sqlite::Result<void> recreate_referencing_tables(store::sqlite::Connection& db,
                                                        const std::vector<ReferencingTable>& tables);

// Drops every index of `table` made by CREATE INDEX, so that a rename cannot carry
// one of them off to the renamed copy while an IF NOT EXISTS batch skips it.
store::sqlite::Result<void> drop_created_indexes(store::sqlite::Connection& db, std::string_view table);

// "INSERT INTO to (columns) SELECT columns FROM from": copies every row by the
// named columns, so that the source must have each of them.
store::sqlite::Result<void> copy_rows(store::sqlite::Connection& db, std::string_view to, std::string_view from,
                                      std::span<const std::string_view> columns);

// One table of a rebuild: its name, the name its old copy takes, the statements that
// create it afresh (IF NOT EXISTS) and the columns whose values are carried over.
struct TableRebuild {
  std::string_view table;
  std::string_view renamed;
  std::function<store::sqlite::Result<void>(store::sqlite::Connection&)> create;
  std::span<const std::string_view> columns;
};

// Rebuilds `tables` (parents before the tables that refer to them) in place on the
// caller's transaction: every index made by CREATE INDEX on them is dropped, the
// old tables are renamed (referring tables first), created afresh and filled in
// parent order, every other table that refers to one of them is re-created so that
// it refers to the new table again, and the old copies are dropped. Rows of all
// those tables are kept; the creation statements bring the indexes back.
store::sqlite::Result<void> rebuild_tables(store::sqlite::Connection& db, const std::vector<TableRebuild>& tables);

// Turns SQLite's legacy rename behaviour on for its lifetime (so that trigger and
// view bodies elsewhere are not rewritten to the renamed copy) and restores the
// previous setting afterwards.
class LegacyRenameScope {
 public:
  static store::sqlite::Result<LegacyRenameScope> enter(store::sqlite::Connection& db);
  ~LegacyRenameScope();
  LegacyRenameScope(LegacyRenameScope&& other) noexcept : db_(other.db_), previous_(other.previous_) {
    other.db_ = nullptr;
  }
  LegacyRenameScope(const LegacyRenameScope&) = delete;
  LegacyRenameScope& operator=(const LegacyRenameScope&) = delete;
  LegacyRenameScope& operator=(LegacyRenameScope&&) = delete;

 private:
  LegacyRenameScope(store::sqlite::Connection& db, bool previous) : db_(&db), previous_(previous) {}
  store::sqlite::Connection* db_;
  bool previous_;
};

}  // namespace tarvend::save_as
