#pragma once
// Rebuilding a table that other tables reference, inside a transaction with foreign
// keys enforced.
//
// SQLite's ALTER TABLE ... RENAME rewrites the REFERENCES clauses of every other
// table to the new name while foreign keys are on, and foreign keys cannot be
// switched off inside a transaction. A rebuild that renames the old table away,
// creates the new one and drops the old one would therefore leave the referencing
// tables pointing at the dropped copy, and the drop itself would cascade into their
// rows (DROP TABLE deletes every row first, firing ON DELETE CASCADE / SET NULL /
// SET DEFAULT even while checks are deferred). So the referencing tables are
// captured before the rename and re-created from their own CREATE texts (which
// still name the original table) before the old copy is dropped; and a rebuild that
// would still meet referencing rows it cannot keep is refused before anything
// changes.
//
// Ladder steps and owners' migrations use these pieces; the store links no owner.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// --- guards ------------------------------------------------------------------------

// Which references to the rebuilt table make a copy-drop-rename rebuild unsafe.
enum class RefusedReferences {
  // Any non-NULL reference, when foreign keys are enforced: the drop deletes CASCADE
  // children, fires SET NULL actions and leaves deferred violations the rename does
  // not clear. With enforcement off nothing is refused.
  Any,
  // Only non-NULL references whose ON DELETE action would fire (CASCADE, SET NULL,
  // SET DEFAULT), whatever the enforcement: plain references are kept and checked
  // before the commit.
  FiringActions,
};

// Fails (naming the child table and column) when a table refers to `table` with a
// reference of the kind `refused` and holds a row that uses it.
sqlite::Result<void> refuse_rebuild_losing_references(sqlite::Connection& db, std::string_view table,
                                                      RefusedReferences refused);

// --- connection flags ----------------------------------------------------------------

// Switches a boolean PRAGMA (legacy_alter_table, defer_foreign_keys) on and puts its
// earlier value back when restored or destroyed, however the rebuild ends, so that a
// failed step leaves no renaming mode or deferral behind on the connection.
class PragmaFlagScope {
 public:
  static sqlite::Result<PragmaFlagScope> switch_on(sqlite::Connection& db, std::string name);
  // Puts the earlier value back now and reports a failure to do so.
  sqlite::Result<void> restore();
  ~PragmaFlagScope();
  PragmaFlagScope(PragmaFlagScope&& other) noexcept;
  PragmaFlagScope(const PragmaFlagScope&) = delete;
  PragmaFlagScope& operator=(const PragmaFlagScope&) = delete;
  PragmaFlagScope& operator=(PragmaFlagScope&&) = delete;

 private:
  PragmaFlagScope(sqlite::Connection& db, std::string name) : db_(&db), name_(std::move(name)) {}
  sqlite::Connection* db_;
  std::string name_;
  std::optional<std::int64_t> previous_;
};

// Turns SQLite's legacy rename behaviour on for its lifetime, so that trigger and
// view bodies elsewhere are not rewritten to (or re-checked against) the renamed copy.
inline sqlite::Result<PragmaFlagScope> legacy_rename_scope(sqlite::Connection& db) {
  return PragmaFlagScope::switch_on(db, "legacy_alter_table");
}

// Runs `body` with legacy renaming on and puts the previous value back. Renaming a
// rebuilt table onto the dropped one's name must neither rewrite nor re-check the
// triggers and views that name the dropped table: in the current mode SQLite
// refuses the rename when such a trigger exists ("no such table").
sqlite::Result<void> with_legacy_alter_table(sqlite::Connection& db, std::string_view body);

// --- referencing tables ----------------------------------------------------------------

// A table whose foreign keys name the table being rebuilt, with what is needed to
// create it again (its CREATE TABLE text, then those of its indexes and triggers)
// and the number of rows it held.
struct ReferencingTable {
  std::string name;
  std::string create_sql;
  std::vector<std::string> companion_sql;
  std::int64_t rows = 0;
};

// The text of the refusal of a referencing table that is itself referenced.
using CarryRefusalText =
    std::function<std::string(std::string_view parent, const std::string& table, const std::string& referenced_by)>;

// The tables (other than `parent` and those in `except`) whose foreign keys name
// `parent`, by name. Fails with SQLITE_CONSTRAINT when such a table is itself
// referenced by another table, whose rows the re-creation could not carry; the text
// is `refusal`'s, or "table T is referenced by R; its rows cannot be carried over a
// rebuild of P".
sqlite::Result<std::vector<ReferencingTable>> capture_referencing_tables(
    sqlite::Connection& db, std::string_view parent, const std::vector<std::string_view>& except,
    const CarryRefusalText& refusal = {});

// The stored CREATE texts of `table`'s own indexes and triggers, by type and name,
// except those named in `skipped`.
sqlite::Result<std::vector<std::string>> companion_statements(sqlite::Connection& db, std::string_view table,
                                                              std::span<const std::string_view> skipped = {});

// Re-creates each captured table from its captured texts, so that its foreign keys
// name the original parent again, with all its rows, indexes and triggers. Each is
// moved aside under its name plus `aside_suffix` while that happens.
sqlite::Result<void> recreate_referencing_tables(sqlite::Connection& db, const std::vector<ReferencingTable>& tables,
                                                 std::string_view aside_suffix = "__rebuild");

// "SELECT COUNT(*) FROM table".
sqlite::Result<std::int64_t> row_count(sqlite::Connection& db, std::string_view table);

// After a rebuild: `table` holds `rows_before` rows and no row of it names a missing
// parent. The failures read "<what> rebuild changed the row count of T" and "<what>
// rebuild left foreign key violations in T".
sqlite::Result<void> check_rows_kept(sqlite::Connection& db, const std::string& table, std::int64_t rows_before,
                                     std::string_view what);

// --- whole rebuilds ----------------------------------------------------------------------

// Drops every index of `table` made by CREATE INDEX, so that a rename cannot carry
// one of them off to the renamed copy while an IF NOT EXISTS batch skips it.
sqlite::Result<void> drop_created_indexes(sqlite::Connection& db, std::string_view table);

// "INSERT INTO to (columns) SELECT columns FROM from;": copies every row by the
// named columns, so that the source must have each of them.
sqlite::Result<void> copy_rows(sqlite::Connection& db, std::string_view to, std::string_view from,
                               std::span<const std::string_view> columns);

// One table of a rebuild: its name, the name its old copy takes, the statements that
// create it afresh (IF NOT EXISTS) and the columns whose values are carried over.
struct TableRebuild {
  std::string_view table;
  std::string_view renamed;
  std::function<sqlite::Result<void>(sqlite::Connection&)> create;
  std::span<const std::string_view> columns;
};

// Rebuilds `tables` (parents before the tables that refer to them) in place on the
// caller's transaction: every index made by CREATE INDEX on them is dropped, the
// old tables are renamed (referring tables first), created afresh and filled in
// parent order, every other table that refers to one of them is re-created so that
// it refers to the new table again, and the old copies are dropped. Rows of all
// those tables are kept; the creation statements bring the indexes back.
sqlite::Result<void> rebuild_tables(sqlite::Connection& db, const std::vector<TableRebuild>& tables);

}  // namespace tarvend::store::schema
