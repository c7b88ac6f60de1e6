#include "planning/transaction.hpp"

namespace tarvend::planning {

std::string err(std::string_view message) { return "PLANNING_SQLITE: " + std::string(message); }
std::string err(const store::sqlite::Error& error) { return err(error.message); }

Result<void> begin_transaction(store::sqlite::Connection& db) {
  auto foreign_keys = store::sqlite::query_int(db, "PRAGMA foreign_keys");
  if (!foreign_keys) return fail(err(foreign_keys.error()));
  if (*foreign_keys != 1) return fail("PLANNING_FK_REQUIRED");
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(err(begun.error()));
  return {};
}

Result<void> commit_transaction(store::sqlite::Connection& db) {
  if (auto committed = db.exec("COMMIT"); !committed) return fail(err(committed.error()));
  return {};
}

void rollback_transaction(store::sqlite::Connection& db) { (void)db.exec("ROLLBACK"); }

}  // namespace tarvend::planning
