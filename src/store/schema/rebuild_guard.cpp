/*
 * Lists the foreign keys of other tables that point at one table, then looks for a row that uses
 * one of them, and refuses the rebuild at the first hit. With enforcement off it reads no further
 * and reports success.
 */
#include "store/schema/rebuild_guard.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvend::store::schema {

sqlite::Result<void> refuse_rebuild_losing_references(sqlite::Connection& db, std::string_view table) {
  auto enforced = sqlite::query_int(db, "PRAGMA foreign_keys");
  if (!enforced) return std::unexpected(enforced.error());
  if (*enforced == 0) return {};
  auto stmt = db.prepare(
      "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND lower(f.\"table\") = lower(?1) AND m.name <> ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, table); !b) return std::unexpected(b.error());
  // The whole list is read before any child table is probed; each pair holds the child table and
  // its referring column.
  std::vector<std::pair<std::string, std::string>> references;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    references.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  for (const auto& [child, column] : references) {
    // Only a non-NULL value counts as a reference, so a child table that is empty or holds only
    // NULLs in that column does not block the rebuild.
    auto used = sqlite::query_int(db, "SELECT EXISTS(SELECT 1 FROM " + sqlite::quote_identifier(child) + " WHERE " +
                                          sqlite::quote_identifier(column) + " IS NOT NULL)");
    if (!used) return std::unexpected(used.error());
    if (*used != 0) {
      return std::unexpected(sqlite::Error{
          SQLITE_CONSTRAINT_FOREIGNKEY, "rebuilding " + std::string(table) + " with foreign keys enforced would drop "
                                            "or orphan the rows of " + child + "." + column + " that refer to it"});
    }
  }
  return {};
}

}  // namespace tarvend::store::schema
