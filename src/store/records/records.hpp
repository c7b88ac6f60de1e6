#pragma once
// The generic record model: the front end keeps its ordinary entities in twenty
// whitelisted tables as JSON objects keyed by snake_case column names. This module
// holds the whitelist, the mapping between JSON and SQL values both ways, and the
// row reader shared by every generic operation and by the planning checks.
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/long_text.hpp"
#include "store/sqlite.hpp"

namespace tarvend::store::records {

using Json = nlohmann::json;
using Columns = std::vector<std::string_view>;

// One whitelisted table. Statements are built only from these names, never from the
// caller's text.
struct Table {
  std::string_view name;
  Columns columns;
};

// The whitelisted columns of `table` in write order (always starting with `id`), or
// null when the name is not exactly, byte for byte, one of the twenty tables.
const Columns* allowed_columns(std::string_view table);

// The table check every generic operation runs first:
// "unsupported SQLite table: {table}", a long name quoted as an excerpt.
Result<const Table*> checked_table(std::string_view table);

// JSON to SQL: null to NULL, booleans to 1/0, integers that fit i64 to INTEGER,
// larger unsigned integers and fractions to REAL, texts unchanged, arrays and objects
// to their compact JSON text with keys in ascending byte order.
sqlite::Value json_to_sqlite_value(const Json& value);

// SQL to JSON: NULL to null, INTEGER to an integer, REAL to a number (null when not
// finite), TEXT and BLOB to a string with invalid UTF-8 replaced by U+FFFD.
Json sqlite_value_to_json(const sqlite::Value& value);

// The copy of a text that is not valid UTF-8, with U+FFFD in place of its invalid
// bytes, into a value of its own (a row that query_records reads, or that a check of
// query_records_text looks at); a failure armed here is a system that gives no memory
// for it. An answer written as text (query_records_text) copies nothing: the text's
// own growth is where it asks for memory (kFaultLongTextGrow).
inline constexpr const char* kFaultLossyCopy = "store.records.lossy_copy";

// Runs one statement with positional parameters bound to ?1, ?2, ... and returns one
// object per row (every result column, keys in ascending byte order), in the order
// SQLite yields them. Errors: "failed to prepare SQLite query: {error}", "failed to
// query SQLite records: {error}", "failed to read SQLite records: {error}"; rows the
// memory cannot hold: "failed to read SQLite records: out of memory".
Result<std::vector<Json>> query_records(sqlite::Connection& db, std::string_view sql,
                                        const std::vector<sqlite::Value>& params = {});

// The rows of one statement written straight into compact JSON text, as the shells
// send an answer: the same objects as query_records gives (every result column, keys
// in ascending byte order, the same values), with no value built in between. `List`
// writes the array of all rows; `First` the first row alone, or null when there is
// none. `check`, when given, first sees each row as an object of only the `checked`
// columns; its first failure is the answer, unless a later row cannot be read.
// Errors are query_records' texts; an answer longer than the memory can hold, or a
// row a check finds no memory to look at, is one whose rows cannot be read: "failed to
// read SQLite records: out of memory".
enum class RowsShape { List, First };
struct RowCheck {
  std::vector<std::string_view> checked;
  std::function<Result<void>(const Json& row)> check;
};
Result<LongText> query_records_text(sqlite::Connection& db, std::string_view sql,
                                    const std::vector<sqlite::Value>& params, RowsShape shape,
                                    const RowCheck* check = nullptr);

// The record's text under `key`, or nullptr when it is missing or not a text.
const std::string* text_member(const Json& record, std::string_view key);

// "INSERT INTO {table} ({columns}) VALUES (?, ...)" for the whitelisted columns the
// record has, with their mapped values; shared by save and insert-if-absent.
struct ColumnValues {
  std::vector<std::string_view> columns;
  std::vector<sqlite::Value> values;
};
ColumnValues present_columns(const Columns& whitelist, const Json& record, bool include_id);
std::string insert_statement(std::string_view table, const std::vector<std::string_view>& columns);

// Runs a statement whose one parameter ?1 is `param` and reads its first row with
// `read`; nullopt when there is no row. The error is SQLite's message.
template <class Read, class Row = std::invoke_result_t<Read, const sqlite::Statement&>>
Result<std::optional<Row>> query_first_row(sqlite::Connection& db, std::string_view sql, std::string_view param,
                                           Read read) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error().message);
  if (auto bound = stmt->bind_text(1, param); !bound) return fail(bound.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::optional<Row>();
  return std::optional<Row>(std::in_place, read(*stmt));
}

// Runs `work` inside one BEGIN IMMEDIATE transaction, so that a guard's reads and the
// write it allows see the same rows; any failure rolls back. `failure` prefixes the
// SQLite text of a failed BEGIN or COMMIT.
template <class T, class Work>
Result<T> in_immediate_transaction(sqlite::Connection& db, std::string_view failure, Work&& work) {
  return sqlite::with_immediate_transaction<T>(
      db, [failure](const sqlite::Error& error) { return std::string(failure) + error.message; },
      std::forward<Work>(work));
}

}  // namespace tarvend::store::records
