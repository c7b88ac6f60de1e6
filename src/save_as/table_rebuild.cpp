/*
 * Rebuilds SQLite tables by renaming the old copy, creating the table again, copying the rows and
 * dropping the copy, and takes along outside tables whose foreign keys point at them.
 * rebuild_tables reads the CREATE texts of those outside tables before the first rename, because
 * recreate_referencing_tables has no other source to restore them from. The order of the steps
 * matters because foreign keys stay enforced. No function here begins or rolls back a transaction,
 * so after an error the caller must undo the half-done steps.
 */
#include "save_as/table_rebuild.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tarvend::save_as {

namespace sqlite = store::sqlite;

namespace {

constexpr std::string_view kRebuildSuffix = "__rebuild";

// Every value of the first column of a query with one bound text.
sqlite::Result<std::vector<std::string>> texts(sqlite::Connection& db, std::string_view sql, std::string_view name) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, name); !b) return std::unexpected(b.error());
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(stmt->column_text(0));
  }
}

// The names of the tables (other than `table` itself) whose foreign keys name `table`.
sqlite::Result<std::vector<std::string>> referencing_names(sqlite::Connection& db, std::string_view table) {
  // NOCASE follows SQLite's own treatment of table names: a clause REFERENCES Notes counts as a
  // reference to notes. References of a table to itself are left out by the first condition.
  return texts(db,
               "SELECT m.name FROM sqlite_master AS m WHERE m.type = 'table' AND m.name <> ?1 COLLATE NOCASE "
               "AND EXISTS (SELECT 1 FROM pragma_foreign_key_list(m.name) AS f WHERE f.\"table\" = ?1 COLLATE NOCASE) "
               "ORDER BY m.name",
               table);
}

}  // namespace

sqlite::Result<std::vector<ReferencingTable>> capture_referencing_tables(sqlite::Connection& db,
                                                                         std::string_view parent,
                                                                         const std::vector<std::string_view>& except) {
  auto names = referencing_names(db, parent);
  if (!names) return std::unexpected(names.error());
  std::vector<ReferencingTable> out;
  for (const auto& name : *names) {
    // This comparison is exact, unlike the query's, so a name in `except` must be spelled as in
    // sqlite_master.
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    auto grandchildren = referencing_names(db, name);
    if (!grandchildren) return std::unexpected(grandchildren.error());
    if (!grandchildren->empty()) {
      return std::unexpected(sqlite::Error{SQLITE_CONSTRAINT, "table " + name + " is referenced by " +
                                                                  grandchildren->front() +
                                                                  "; its rows cannot be carried over a rebuild of " +
                                                                  std::string(parent)});
    }
    auto create = texts(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
    if (!create) return std::unexpected(create.error());
    // Indexes behind UNIQUE and PRIMARY KEY have a NULL sql and come back with CREATE TABLE
    // itself. Ordering by type puts indexes before triggers.
    auto companions = texts(db,
                            "SELECT sql FROM sqlite_master WHERE tbl_name = ?1 AND type IN ('index', 'trigger') "
                            "AND sql IS NOT NULL ORDER BY type, name",
                            name);
    if (!companions) return std::unexpected(companions.error());
    out.push_back(ReferencingTable{name, create->empty() ? std::string() : create->front(), std::move(*companions)});
  }
  return out;
}

sqlite::Result<void> recreate_referencing_tables(sqlite::Connection& db, const std::vector<ReferencingTable>& tables) {
  for (const auto& t : tables) {
    const std::string current = sqlite::quote_identifier(t.name);
    const std::string copy = sqlite::quote_identifier(t.name + std::string(kRebuildSuffix));
    if (auto r = db.exec("ALTER TABLE " + current + " RENAME TO " + copy + ";"); !r) return r;
    if (auto r = db.exec(t.create_sql); !r) return r;
    // SELECT * pairs columns by position, which works because the new table comes from the CREATE
    // text of the one it copies.
    if (auto r = db.exec("INSERT INTO " + current + " SELECT * FROM " + copy + ";"); !r) return r;
    // The renamed copy still owns the old indexes and triggers, whose names must be unique in the
    // schema, so it has to go before the companions are created. Creating triggers last also keeps
    // them from firing on the copied rows.
    if (auto r = db.exec("DROP TABLE " + copy + ";"); !r) return r;
    for (const auto& sql : t.companion_sql) {
      if (auto r = db.exec(sql); !r) return r;
    }
  }
  return {};
}

sqlite::Result<void> drop_created_indexes(sqlite::Connection& db, std::string_view table) {
  auto names = texts(db, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'c' ORDER BY name", table);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto r = db.exec("DROP INDEX IF EXISTS " + sqlite::quote_identifier(name) + ";"); !r) return r;
  }
  return {};
}

sqlite::Result<void> copy_rows(sqlite::Connection& db, std::string_view to, std::string_view from,
                               std::span<const std::string_view> columns) {
  // Names go into the SQL unquoted, so they must be valid bare identifiers, and an empty column
  // list gives a syntax error. Columns id and title give "(id, title) SELECT id, title".
  std::string list;
  for (auto c : columns) {
    if (!list.empty()) list += ", ";
    list += c;
  }
  return db.exec("INSERT INTO " + std::string(to) + " (" + list + ") SELECT " + list + " FROM " + std::string(from) +
                 ";");
}

sqlite::Result<void> rebuild_tables(sqlite::Connection& db, const std::vector<TableRebuild>& tables) {
  std::vector<std::string_view> rebuilt;
  for (const auto& t : tables) rebuilt.push_back(t.table);
  std::vector<ReferencingTable> referencing;
  for (const auto& t : tables) {
    auto found = capture_referencing_tables(db, t.table, rebuilt);
    if (!found) return std::unexpected(found.error());
    for (auto& r : *found) {
      // An outside table that refers to two rebuilt tables is found twice but must be re-created
      // once.
      const bool seen = std::any_of(referencing.begin(), referencing.end(),
                                    [&](const ReferencingTable& other) { return other.name == r.name; });
      if (!seen) referencing.push_back(std::move(r));
    }
  }
  auto legacy = LegacyRenameScope::enter(db);
  if (!legacy) return std::unexpected(legacy.error());
  for (const auto& t : tables) {
    if (auto r = drop_created_indexes(db, t.table); !r) return r;
  }
  for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
    if (auto r = db.exec("ALTER TABLE " + std::string(t->table) + " RENAME TO " + std::string(t->renamed) + ";"); !r) {
      return r;
    }
  }
  for (const auto& t : tables) {
    if (auto r = t.create(db); !r) return r;
    if (auto r = copy_rows(db, t.table, t.renamed, t.columns); !r) return r;
  }
  // The new parents are filled by now, so the foreign keys of the rows copied here find their
  // targets.
  if (auto r = recreate_referencing_tables(db, referencing); !r) return r;
  // Referring copies go first, because dropping a parent's copy deletes its rows while foreign
  // keys are enforced.
  for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
    if (auto r = db.exec("DROP TABLE " + std::string(t->renamed) + ";"); !r) return r;
  }
  return {};
}

sqlite::Result<LegacyRenameScope> LegacyRenameScope::enter(sqlite::Connection& db) {
  auto previous = sqlite::query_int(db, "PRAGMA legacy_alter_table");
  if (!previous) return std::unexpected(previous.error());
  if (auto r = db.exec("PRAGMA legacy_alter_table = ON;"); !r) return std::unexpected(r.error());
  return LegacyRenameScope(db, *previous != 0);
}

// A moved-from scope holds null, so the setting is restored once, by the last owner, on success
// and on early return alike.
LegacyRenameScope::~LegacyRenameScope() {
  if (db_ == nullptr) return;
  (void)db_->exec(previous_ ? "PRAGMA legacy_alter_table = ON;" : "PRAGMA legacy_alter_table = OFF;");
}

}  // namespace tarvend::save_as
