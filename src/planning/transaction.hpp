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

// Reads "PRAGMA foreign_keys" ("PLANNING_FK_REQUIRED" unless it is 1), then runs
// "BEGIN IMMEDIATE". Nothing is left open on failure.
Result<void> begin_transaction(store::sqlite::Connection& db);
// "COMMIT"; its failure as `err`.
Result<void> commit_transaction(store::sqlite::Connection& db);
// "ROLLBACK", its own failure ignored.
void rollback_transaction(store::sqlite::Connection& db);

// Runs `work` (returning Result<T>) as one planning transaction and returns its
// result, the work's error unchanged, or the transaction's own error text.
template <class T, class Work>
Result<T> transaction(store::sqlite::Connection& db, Work&& work) {
  if (auto begun = begin_transaction(db); !begun) return fail(begun.error());
  Result<T> result = work();
  if (result) {
    if (auto committed = commit_transaction(db); !committed) result = fail(committed.error());
  }
  if (!result) rollback_transaction(db);
  return result;
}

}  // namespace tarvend::planning
