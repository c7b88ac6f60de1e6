#pragma once
// Helpers for tests of the journal schema steps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/enum_text.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test::schema {

// An in-memory database with foreign keys on and the `schema_migrations` ledger.
store::sqlite::Connection open_ledger_db();
// The same on a database file at `path`.
store::sqlite::Connection open_ledger_file(const std::string& path);

// An in-memory database with foreign keys on, holding what the real ladder builds
// through step 37 (the ledger, the base tables, file references, bindings, the
// operation log and the recycle bin among them), committed.
store::sqlite::Connection open_base_db();

// Runs SQL that must succeed (fails the current test otherwise).
void exec(store::sqlite::Connection& db, std::string_view sql);
// Runs SQL that must fail and returns the SQLite error text.
std::string exec_error(store::sqlite::Connection& db, std::string_view sql);
// The integer result of a one-value query.
std::int64_t count(store::sqlite::Connection& db, std::string_view sql);
// The stored CREATE text of an object, or "" when it has none.
std::string stored_sql(store::sqlite::Connection& db, std::string_view name);

// The single-quoted texts of the first parenthesised list that follows `head` in
// `sql`, in order ("x IN ('a', 'b')" with head "x IN (" gives a, b).
std::vector<std::string> quoted_list_after(std::string_view sql, std::string_view head);

// The stored texts of an enumeration, in declaration order.
template <class E>
std::vector<std::string> enum_texts() {
  std::vector<std::string> out;
  for (auto t : store::EnumTexts<E>::texts) out.emplace_back(t);
  return out;
}

// `text` with every occurrence of `from` replaced; fails the test when there is none.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace tarvend::test::schema
