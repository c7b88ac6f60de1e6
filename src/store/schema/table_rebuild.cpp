/*
 * Replaces tables with freshly created ones while the tables that refer to them keep their rows
 * and foreign keys. Catalogue queries find the referring tables, whose CREATE texts are read
 * before the first rename, because a rename can change them. rebuild_tables then drops indexes,
 * renames, creates, copies, re-creates the referring tables and only then drops the old copies;
 * that order is what keeps the rows. No function here opens a transaction, so undoing a half-done
 * rebuild is left to the caller's rollback.
 */
#include "store/schema/table_rebuild.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace tarvend::store::schema {

namespace {

// Runs `sql` with `name` bound to ?1 and hands each row to `take`.
sqlite::Result<void> each_row(sqlite::Connection& db, std::string_view sql, std::string_view name,
                              const std::function<void(const sqlite::Statement&)>& take) {
  // step() answers with an error, true for a row or false at the end, so an empty result is a
  // success without a call to take. The statement stands on that row only until the next step, so
  // take must read it at once.
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, name); !b) return std::unexpected(std::move(b).error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
    take(*stmt);
  }
}

// Every value of the first column of a query with one bound text.
sqlite::Result<std::vector<std::string>> texts(sqlite::Connection& db, std::string_view sql, std::string_view name) {
  std::vector<std::string> out;
  auto r = each_row(db, sql, name, [&](const sqlite::Statement& row) { out.push_back(row.column_text(0)); });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

// The names of the tables (other than `table` itself) whose foreign keys name `table`.
sqlite::Result<std::vector<std::string>> referencing_names(sqlite::Connection& db, std::string_view table) {
  // A table that refers to itself is left out, and EXISTS yields a name once however many of its
  // foreign keys match. Names are compared without case because a REFERENCES clause may spell the
  // table differently from its own CREATE statement.
  return texts(db,
               "SELECT m.name FROM sqlite_master AS m WHERE m.type = 'table' AND m.name <> ?1 COLLATE NOCASE "
               "AND EXISTS (SELECT 1 FROM pragma_foreign_key_list(m.name) AS f WHERE f.\"table\" = ?1 COLLATE NOCASE) "
               "ORDER BY m.name",
               table);
}

}  // namespace

sqlite::Result<std::int64_t> row_count(sqlite::Connection& db, std::string_view table) {
  return sqlite::query_int(db, "SELECT COUNT(*) FROM " + sqlite::quote_identifier(table));
}

// --- guards ------------------------------------------------------------------------

sqlite::Result<void> refuse_rebuild_losing_references(sqlite::Connection& db, std::string_view table,
                                                      RefusedReferences refused) {
  if (refused == RefusedReferences::Any) {
    auto enforced = sqlite::query_int(db, "PRAGMA foreign_keys");
    if (!enforced) return std::unexpected(std::move(enforced).error());
    if (*enforced == 0) return {};
  }
  // Yields one row per referring column, so a foreign key over two columns gives two rows, each
  // tested by itself below.
  std::string sql =
      "SELECT m.name, f.\"from\", f.on_delete FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f "
      "WHERE m.type = 'table' AND lower(f.\"table\") = lower(?1) AND lower(m.name) <> lower(?1)";
  if (refused == RefusedReferences::FiringActions) {
    sql += " AND upper(f.on_delete) IN ('CASCADE', 'SET NULL', 'SET DEFAULT')";
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, table); !b) return std::unexpected(std::move(b).error());
  struct Reference {
    std::string child, column, action;
  };
  std::vector<Reference> references;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    references.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
  }
  for (const auto& ref : references) {
    // A foreign key column holding NULL refers to nothing, so a child with three rows that are all
    // NULL there does not block the rebuild, while a single non-NULL value does.
    auto used = sqlite::query_int(db, "SELECT EXISTS(SELECT 1 FROM " + sqlite::quote_identifier(ref.child) +
                                          " WHERE " + sqlite::quote_identifier(ref.column) + " IS NOT NULL)");
    if (!used) return std::unexpected(std::move(used).error());
    if (*used == 0) continue;
    const std::string rows = " the rows of " + ref.child + "." + ref.column + " that refer to it";
    if (refused == RefusedReferences::Any) {
      return std::unexpected(sqlite::Error{SQLITE_CONSTRAINT_FOREIGNKEY,
                                           "rebuilding " + std::string(table) +
                                               " with foreign keys enforced would drop or orphan" + rows});
    }
    return std::unexpected(sqlite::Error{SQLITE_CONSTRAINT_FOREIGNKEY,
                                         "rebuilding " + std::string(table) + " would run ON DELETE " + ref.action +
                                             " on" + rows});
  }
  return {};
}

// --- connection flags ----------------------------------------------------------------

sqlite::Result<PragmaFlagScope> PragmaFlagScope::switch_on(sqlite::Connection& db, std::string name) {
  // The earlier value is read before anything changes, so a flag that was already on is later set
  // to 1 again and not switched off.
  auto value = sqlite::query_int(db, "PRAGMA " + name);
  if (!value) return std::unexpected(std::move(value).error());
  PragmaFlagScope scope(db, std::move(name));
  scope.previous_ = *value;
  // Should switching on fail half-way, the scope still puts the earlier value back.
  if (auto r = db.exec("PRAGMA " + scope.name_ + "=ON;"); !r) return std::unexpected(std::move(r).error());
  return scope;
}

// Moving a std::optional leaves the source engaged, so the value is exchanged for nullopt;
// otherwise the moved-from scope would put the flag back on its destruction while the new scope
// still needs it on.
PragmaFlagScope::PragmaFlagScope(PragmaFlagScope&& other) noexcept
    : db_(other.db_), name_(std::move(other.name_)), previous_(std::exchange(other.previous_, std::nullopt)) {}

sqlite::Result<void> PragmaFlagScope::restore() {
  if (!previous_) return {};
  const std::int64_t previous = *std::exchange(previous_, std::nullopt);
  return db_->exec("PRAGMA " + name_ + "=" + std::to_string(previous) + ";");
}

PragmaFlagScope::~PragmaFlagScope() {
  // Run while a lack of memory unwinds too: the earlier value is put back without
  // allocating (a destructor that throws ends the program), its failure the
  // connection's to keep.
  if (!previous_) return;
  char sql[128];
  const int length =
      std::snprintf(sql, sizeof sql, "PRAGMA %s=%lld;", name_.c_str(), static_cast<long long>(*previous_));
  if (length > 0 && static_cast<std::size_t>(length) < sizeof sql) {
    (void)sqlite3_exec(db_->handle(), sql, nullptr, nullptr, nullptr);
  }
}

sqlite::Result<void> with_legacy_alter_table(sqlite::Connection& db, std::string_view body) {
  auto legacy = legacy_rename_scope(db);
  if (!legacy) return std::unexpected(std::move(legacy).error());
  auto result = db.exec(body);
  auto restored = legacy->restore();
  // The body's own error wins over a failure to restore, which is reported only when the body
  // succeeded.
  if (result && !restored) return restored;
  return result;
}

// --- referencing tables ----------------------------------------------------------------

sqlite::Result<std::vector<ReferencingTable>> capture_referencing_tables(sqlite::Connection& db,
                                                                         std::string_view parent,
                                                                         const std::vector<std::string_view>& except,
                                                                         const CarryRefusalText& refusal) {
  auto names = referencing_names(db, parent);
  if (!names) return std::unexpected(std::move(names).error());
  std::vector<ReferencingTable> out;
  for (const auto& name : *names) {
    // Compared by exact spelling, so `except` has to name the tables as sqlite_master stores them.
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    // Re-creating a table drops its old copy, and that drop would act on rows referring to it. A
    // self-reference does not count here, but a reference from a table listed in `except` does.
    auto grandchildren = referencing_names(db, name);
    if (!grandchildren) return std::unexpected(std::move(grandchildren).error());
    if (!grandchildren->empty()) {
      const std::string& by = grandchildren->front();
      return std::unexpected(sqlite::Error{
          SQLITE_CONSTRAINT, refusal ? refusal(parent, name, by)
                                     : "table " + name + " is referenced by " + by +
                                           "; its rows cannot be carried over a rebuild of " + std::string(parent)});
    }
    auto create = texts(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
    if (!create) return std::unexpected(std::move(create).error());
    auto companions = companion_statements(db, name);
    if (!companions) return std::unexpected(std::move(companions).error());
    auto rows = row_count(db, name);
    if (!rows) return std::unexpected(std::move(rows).error());
    out.push_back(
        ReferencingTable{name, create->empty() ? std::string() : create->front(), std::move(*companions), *rows});
  }
  return out;
}

sqlite::Result<std::vector<std::string>> companion_statements(sqlite::Connection& db, std::string_view table,
                                                              std::span<const std::string_view> skipped) {
  std::vector<std::string> out;
  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no sql and come back with
  // CREATE TABLE. Sorting by type puts the indexes ahead of the triggers.
  auto r = each_row(db,
                    "SELECT name, sql FROM sqlite_master WHERE tbl_name = ?1 AND type IN ('index', 'trigger') "
                    "AND sql IS NOT NULL ORDER BY type, name",
                    table, [&](const sqlite::Statement& row) {
                      if (std::find(skipped.begin(), skipped.end(), row.column_text(0)) == skipped.end()) {
                        out.push_back(row.column_text(1));
                      }
                    });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

sqlite::Result<void> recreate_referencing_tables(sqlite::Connection& db, const std::vector<ReferencingTable>& tables,
                                                 std::string_view aside_suffix) {
  // The parent has to hold its new rows by now, since with foreign keys enforced the INSERT below
  // is checked against it. Tables from one capture do not refer to one another, so their order
  // does not matter.
  for (const auto& t : tables) {
    const std::string current = sqlite::quote_identifier(t.name);
    const std::string copy = sqlite::quote_identifier(t.name + std::string(aside_suffix));
    if (auto r = db.exec("ALTER TABLE " + current + " RENAME TO " + copy + ";"); !r) return r;
    if (auto r = db.exec(t.create_sql); !r) return r;
    // SELECT * matches by position, which holds because the new table is made from the stored text
    // of the old one.
    if (auto r = db.exec("INSERT INTO " + current + " SELECT * FROM " + copy + ";"); !r) return r;
    if (auto r = db.exec("DROP TABLE " + copy + ";"); !r) return r;
    // The old copy holds its index and trigger names until it is dropped, so the companions come
    // after the drop. This way the triggers also do not fire for the copied rows.
    for (const auto& sql : t.companion_sql) {
      if (auto r = db.exec(sql); !r) return r;
    }
  }
  return {};
}

sqlite::Result<void> check_rows_kept(sqlite::Connection& db, const std::string& table, std::int64_t rows_before,
                                     std::string_view what) {
  auto rows = row_count(db, table);
  if (!rows) return std::unexpected(std::move(rows).error());
  if (*rows != rows_before) {
    return std::unexpected(
        sqlite::Error{SQLITE_CONSTRAINT, std::string(what) + " rebuild changed the row count of " + table});
  }
  auto violations = sqlite::query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check(?1)", {table});
  if (!violations) return std::unexpected(std::move(violations).error());
  if (*violations != 0) {
    return std::unexpected(sqlite::Error{SQLITE_CONSTRAINT_FOREIGNKEY,
                                         std::string(what) + " rebuild left foreign key violations in " + table});
  }
  return {};
}

// --- whole rebuilds ----------------------------------------------------------------------

sqlite::Result<void> drop_created_indexes(sqlite::Connection& db, std::string_view table) {
  // Origin 'c' marks an index made by CREATE INDEX; those behind UNIQUE and PRIMARY KEY
  // constraints cannot be dropped by name. The names are read to the end before the first drop
  // changes the schema.
  auto names = texts(db, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'c' ORDER BY name", table);
  if (!names) return std::unexpected(std::move(names).error());
  for (const auto& name : *names) {
    if (auto r = db.exec("DROP INDEX IF EXISTS " + sqlite::quote_identifier(name) + ";"); !r) return r;
  }
  return {};
}

sqlite::Result<void> copy_rows(sqlite::Connection& db, std::string_view to, std::string_view from,
                               std::span<const std::string_view> columns) {
  // One list serves both sides, so values land by name even when the column order differs: id and
  // title give "(id, title) SELECT id, title". The names go in unquoted, so each must be a plain
  // identifier.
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
    if (!found) return std::unexpected(std::move(found).error());
    for (auto& r : *found) {
      // A table that refers to two rebuilt parents is found twice but must be moved aside only
      // once.
      const bool seen = std::any_of(referencing.begin(), referencing.end(),
                                    [&](const ReferencingTable& other) { return other.name == r.name; });
      if (!seen) referencing.push_back(std::move(r));
    }
  }
  auto legacy = legacy_rename_scope(db);
  if (!legacy) return std::unexpected(std::move(legacy).error());
  for (const auto& t : tables) {
    if (auto r = drop_created_indexes(db, t.table); !r) return r;
  }
  for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
    if (auto r = db.exec("ALTER TABLE " + std::string(t->table) + " RENAME TO " + std::string(t->renamed) + ";"); !r) {
      return r;
    }
  }
  // Parents come first in `tables`, so a copied child row finds its parent already in the new
  // table.
  for (const auto& t : tables) {
    if (auto r = t.create(db); !r) return r;
    if (auto r = copy_rows(db, t.table, t.renamed, t.columns); !r) return r;
  }
  // Has to come before the drops below: with foreign keys on, the referring tables point at the
  // renamed copies until they are re-created.
  if (auto r = recreate_referencing_tables(db, referencing); !r) return r;
  // Copies of referring tables go first, so that a parent copy is dropped when no older child copy
  // refers to it any longer.
  for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
    if (auto r = db.exec("DROP TABLE " + std::string(t->renamed) + ";"); !r) return r;
  }
  return {};
}

}  // namespace tarvend::store::schema
