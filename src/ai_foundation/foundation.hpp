#pragma once
// What every command that keeps AI conversations has in common: the one error text
// ("code=CODE message=TEXT"), the bounded-text rule, the compact JSON of the `_json`
// columns and its reading back, the per-conversation sequence numbers, the touch of a
// conversation's `updated_at`, a strict column reader, and the write transaction.
// The conversation ledger, the material authorisation and the standard results all
// report their failures in this one form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "store/enum_text.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_foundation {

using tarvend::fail;

// The codes of the shared conventions; each subsystem names its own beside its steps.
namespace code {
inline constexpr std::string_view kInputInvalid = "AI_DURABLE_INPUT_INVALID";
inline constexpr std::string_view kReadFailed = "AI_DURABLE_READ_FAILED";
inline constexpr std::string_view kWriteFailed = "AI_DURABLE_WRITE_FAILED";
inline constexpr std::string_view kIdempotencyConflict = "AI_DURABLE_IDEMPOTENCY_CONFLICT";
// A write before the provider is contacted failed: nothing of the call was kept.
inline constexpr std::string_view kPreProviderPersistenceFailed = "AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED";
// A write after the provider answered failed: the outcome is not kept, the attempt
// stays `started`.
inline constexpr std::string_view kPostProviderPersistenceFailed = "AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED";
// A settled outcome would be changed (or a child of it added, removed or altered).
inline constexpr std::string_view kTerminalConflict = "AI_DURABLE_TERMINAL_CONFLICT";
}  // namespace code

// SQLite's text for a single-row read that found nothing.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// The largest compact JSON text a `_json` column takes (128 KiB; exactly this passes).
inline constexpr std::size_t kMaxJsonTextBytes = 131072;

// "code=" CODE " message=" MESSAGE.
std::string error_text(std::string_view code, std::string_view message);
inline std::unexpected<std::string> fail(std::string_view code, std::string_view message) {
  return std::unexpected(error_text(code, message));
}

// A text of 1 to `max` Unicode characters that is not blank once White_Space is
// trimmed from both ends; counted and kept as supplied, never trimmed. Otherwise
// AI_DURABLE_INPUT_INVALID "LABEL must contain 1..=MAX characters".
Result<void> require_text(std::string_view label, std::string_view text, std::size_t max);

// One input text and its bound, for checking an input's texts in their order.
struct BoundedText {
  std::string_view label;
  const std::string* text;
  std::size_t max;
};

// The texts in order; the first that breaks its bound decides (require_text's error).
Result<void> require_texts(std::initializer_list<BoundedText> texts);

// The compact text of a value for a `_json` column: no white space, every object's
// members in ascending byte order of their keys (the ledger's JSON value keeps them
// so). AI_DURABLE_INPUT_INVALID "LABEL is not serializable" for a value that cannot be
// written, "LABEL exceeds the safe trace limit" for a text over 131072 bytes.
Result<std::string> json_text(std::string_view label, const nlohmann::json& value);

// The value of a stored `_json` column; AI_DURABLE_READ_FAILED "invalid LABEL JSON"
// when it does not parse (the parser's own words are not passed on).
Result<nlohmann::json> parse_json(std::string_view text, std::string_view label);

// One stored `_json` column of a row and the field its value goes to. For a nullable
// column `text` may be absent, which leaves the optional field absent.
struct JsonColumn {
  std::string_view text;
  std::string_view label;
  nlohmann::json* into;
};
struct OptionalJsonColumn {
  const std::optional<std::string>* text;
  std::string_view label;
  std::optional<nlohmann::json>* into;
};

// `parse_json` of each column in the order given; the first failure ends it.
Result<void> parse_json_columns(std::initializer_list<JsonColumn> columns,
                                std::initializer_list<OptionalJsonColumn> optional_columns = {});

// The ledger tables numbered per conversation. The table's name comes from this list,
// never from a caller's text.
enum class SequenceTable { Messages, CallAttempts };

// The next sequence of the conversation in that table (1 for none). Only safe inside
// the caller's BEGIN IMMEDIATE transaction. AI_DURABLE_WRITE_FAILED on a store error.
Result<std::int64_t> next_sequence(store::sqlite::Connection& db, SequenceTable table,
                                   std::string_view conversation_id);

// Moves the conversation's `updated_at` to the time of a change of its contents; the
// number of changed rows is not looked at. `failure_code` names the command's own
// write failure.
Result<void> touch_conversation(store::sqlite::Connection& db, std::string_view conversation_id, std::string_view at,
                                std::string_view failure_code);

// Runs `work` (returning Result<T>) inside one BEGIN IMMEDIATE transaction on the
// command's connection: committed when it succeeds, rolled back (when the connection
// is still inside the transaction) when it or the COMMIT fails. The work's error is
// returned unchanged; a failed BEGIN or COMMIT as `failure_code` with the store's text.
template <class T, class Work>
Result<T> in_write_transaction(store::sqlite::Connection& db, std::string_view failure_code, Work&& work) {
  return store::sqlite::with_immediate_transaction<T>(
      db, [failure_code](const store::sqlite::Error& e) { return error_text(failure_code, e.message); },
      std::forward<Work>(work));
}

// Reads the columns of one result row by position with the types the ledger's tables
// declare. The first column of another type (NULL where a value is required included)
// is kept as SQLite's reader words ("Invalid column type Null at index: 3, name:
// sequence"), and `error` gives it as AI_DURABLE_READ_FAILED.
class ColumnReader {
 public:
  explicit ColumnReader(const store::sqlite::Statement& row) : row_(row) {}

  std::string text(int index);
  std::optional<std::string> optional_text(int index);
  std::int64_t integer(int index);
  std::optional<std::int64_t> optional_integer(int index);
  // NULL stays absent, 0 is false, any other integer true.
  std::optional<bool> optional_flag(int index);
  // A text column that holds one of the enumeration's texts.
  template <class E>
  E enumeration(int index) {
    return optional_enumeration<E>(index, false).value_or(E{});
  }
  template <class E>
  std::optional<E> optional_enumeration(int index, bool null_allowed = true) {
    auto stored = null_allowed ? optional_text(index) : std::optional<std::string>(text(index));
    if (!stored || problem_) return std::nullopt;
    if (auto value = store::enum_from_text<E>(*stored)) return value;
    note(index, "Invalid enumeration text `" + *stored + "`");
    return std::nullopt;
  }

  bool ok() const { return !problem_; }
  // The first problem as the ledger's read failure.
  std::string error() const;
  // The first problem under a reader's own failure code.
  std::string error(std::string_view failure_code) const;

 private:
  bool expect(int index, int type, bool null_allowed);
  void note(int index, std::string what);

  const store::sqlite::Statement& row_;
  std::optional<std::string> problem_;
};

// Runs a query with its text parameters (?1, ?2, ...) and hands every result row to
// `row`. A store failure is AI_DURABLE_READ_FAILED with the store's text; the first
// failure of `row` ends the read unchanged.
Result<void> read_rows(store::sqlite::Connection& db, std::string_view sql,
                       std::initializer_list<std::string_view> parameters,
                       const std::function<Result<void>(const store::sqlite::Statement&)>& row);

// A parameter for a nullable column: NULL when absent; a flag as 0 or 1.
inline store::sqlite::Value nullable_parameter(const std::optional<std::string>& text) {
  return text ? store::sqlite::Value(*text) : store::sqlite::Value(store::sqlite::Null{});
}
inline store::sqlite::Value nullable_parameter(const std::optional<std::int64_t>& value) {
  return value ? store::sqlite::Value(*value) : store::sqlite::Value(store::sqlite::Null{});
}
inline store::sqlite::Value nullable_parameter(const std::optional<bool>& flag) {
  return flag ? store::sqlite::Value(std::int64_t{*flag ? 1 : 0}) : store::sqlite::Value(store::sqlite::Null{});
}

// Whether the query gives at least one row; AI_DURABLE_READ_FAILED with the store's
// text on a failure.
Result<bool> has_rows(store::sqlite::Connection& db, std::string_view sql,
                      std::initializer_list<std::string_view> parameters);

// A store error as the ledger's read failure.
std::unexpected<std::string> read_failed(const store::sqlite::Error& error);

}  // namespace tarvend::ai_foundation
