#pragma once
// The planning transaction: one body of work on the caller's read-write connection,
// inside "BEGIN IMMEDIATE", committed when it succeeds and rolled back when it or the
// commit fails. Foreign keys must be on. Used by the planning repository commands
// and by the store's writes of research outputs and output gaps.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::planning {

// "PLANNING_SQLITE: " followed by the database's or the JSON reader's message.
std::string err(std::string_view message);
std::string err(const store::sqlite::Error& error);

// "PLANNING_FK_REQUIRED" unless "PRAGMA foreign_keys" reads 1.
Result<void> require_foreign_keys(store::sqlite::Connection& db);

// Runs `work` (returning Result<T>) as one planning transaction and returns its
// result, the work's error unchanged, or the transaction's own error text.
template <class T, class Work>
Result<T> transaction(store::sqlite::Connection& db, Work&& work) {
  if (auto checked = require_foreign_keys(db); !checked) return fail(checked.error());
  return store::sqlite::with_immediate_transaction<T>(
      db, [](const store::sqlite::Error& error) { return err(error); }, std::forward<Work>(work));
}

}  // namespace tarvend::planning
