/*
 * Prefixes planning error texts and refuses connections that do not enforce foreign keys.
 */
#include "planning/transaction.hpp"

namespace tarvend::planning {

std::string err(std::string_view message) { return "PLANNING_SQLITE: " + std::string(message); }
std::string err(const store::sqlite::Error& error) { return err(error.message); }

Result<void> require_foreign_keys(store::sqlite::Connection& db) {
  // SQLite ignores changes to this setting inside a transaction, so transaction() checks it before
  // beginning one.
  auto foreign_keys = store::sqlite::query_int(db, "PRAGMA foreign_keys");
  if (!foreign_keys) return fail(err(foreign_keys.error()));
  if (*foreign_keys != 1) return fail("PLANNING_FK_REQUIRED");
  return {};
}

}  // namespace tarvend::planning
