#pragma once
// Helpers for tests of the journal schema steps.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::test::schema {

// An in-memory database with foreign keys on and the `schema_migrations` ledger.
store::sqlite::Connection open_ledger_db();

// Creates `file_refs`, `manuscript_bindings`, `operation_logs` and `recycle_entries`
// as the earlier ladder steps leave them before version 50.
void create_base_tables(store::sqlite::Connection& db);

// Runs SQL that must succeed (fails the current test otherwise).
void exec(store::sqlite::Connection& db, std::string_view sql);
// Runs SQL that must fail and returns the SQLite error text.
std::string exec_error(store::sqlite::Connection& db, std::string_view sql);
// The integer result of a one-value query.
std::int64_t count(store::sqlite::Connection& db, std::string_view sql);
// The stored CREATE text of an object, or "" when it has none.
std::string stored_sql(store::sqlite::Connection& db, std::string_view name);

// `text` with every occurrence of `from` replaced; fails the test when there is none.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace tarvend::test::schema
