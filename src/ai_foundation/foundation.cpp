/*
 * Shared checks and database helpers for the AI records: text limits, JSON to and from text,
 * sequence numbers, typed column reads and a row loop. SQLite failures are given an error code
 * here, while an error returned by a row callback passes through unchanged. Typed reads go through
 * one check that remembers the first mismatch and makes later reads yield placeholders, so a
 * mapper can read all its columns and test for a problem once, before it uses any of them.
 */
#include "ai_foundation/foundation.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_foundation {

namespace sqlite = store::sqlite;

std::string error_text(std::string_view code, std::string_view message) {
  std::string out;
  // 14 is the length of the two fixed parts, 5 for "code=" and 9 for " message=".
  out.reserve(code.size() + message.size() + 14);
  out.append("code=").append(code).append(" message=").append(message);
  return out;
}

Result<void> require_text(std::string_view label, std::string_view text, std::size_t max) {
  // Validity is tested first, so only valid UTF-8 is counted. The limit is in Unicode scalars, not
  // bytes: four two-byte letters count as 4.
  const bool fits = unicode::is_valid_utf8(text) && unicode::scalar_count(text) <= max;
  // Trimming only decides whether the text is blank; the surrounding spaces still count towards
  // the limit. With a maximum of 3, " ab" passes, " ab " fails with 4, and three spaces fail as
  // blank.
  if (fits && !unicode::trim_white_space_view(text).empty()) return {};
  return fail(code::kInputInvalid, std::string(label) + " must contain 1..=" + std::to_string(max) + " characters");
}

Result<void> require_texts(std::initializer_list<BoundedText> texts) {
  for (const BoundedText& bounded : texts) {
    // Checks run in list order and the first failure is returned, so the order decides which label
    // the caller sees.
    if (auto ok = require_text(bounded.label, *bounded.text, bounded.max); !ok) return ok;
  }
  return {};
}

Result<std::string> json_text(std::string_view label, const nlohmann::json& value) {
  std::string text;
  try {
    // Strict: a text member that is not UTF-8 has no JSON form; nothing is replaced.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fail(code::kInputInvalid, std::string(label) + " is not serializable");
  }
  // The limit is on the serialized bytes, and a text of exactly that size is still accepted.
  if (text.size() > kMaxJsonTextBytes) {
    return fail(code::kInputInvalid, std::string(label) + " exceeds the safe trace limit");
  }
  return text;
}

Result<nlohmann::json> parse_json(std::string_view text, std::string_view label) {
  auto value = json::parse(text);
  // The message names only the column; the parser's own detail is not passed on.
  if (!value) return fail(code::kReadFailed, "invalid " + std::string(label) + " JSON");
  return std::move(*value);
}

// Values are written as they are parsed, so after a failure the earlier targets are already
// changed and the caller should discard them.
Result<void> parse_json_columns(std::initializer_list<JsonColumn> columns,
                                std::initializer_list<OptionalJsonColumn> optional_columns) {
  for (const JsonColumn& column : columns) {
    auto value = parse_json(column.text, column.label);
    if (!value) return fail(value.error());
    *column.into = std::move(*value);
  }
  for (const OptionalJsonColumn& column : optional_columns) {
    // A NULL column leaves its target untouched, which keeps an absent optional absent.
    if (!*column.text) continue;
    auto value = parse_json(**column.text, column.label);
    if (!value) return fail(value.error());
    *column.into = std::move(*value);
  }
  return {};
}

// An empty conversation starts at 1, and stored sequences 1, 2 and 5 give 6: gaps are not filled.
// The number is computed, not reserved, so it holds only until another row is inserted.
Result<std::int64_t> next_sequence(sqlite::Connection& db, SequenceTable table, std::string_view conversation_id) {
  static constexpr std::string_view kMessages =
      "SELECT COALESCE(MAX(sequence),0)+1 FROM ai_messages WHERE conversation_id=?1";
  static constexpr std::string_view kCallAttempts =
      "SELECT COALESCE(MAX(sequence),0)+1 FROM ai_call_attempts WHERE conversation_id=?1";
  const std::string_view sql = table == SequenceTable::Messages ? kMessages : kCallAttempts;
  auto next = sqlite::query_int(db, sql, {std::string(conversation_id)});
  if (!next) return fail(code::kWriteFailed, next.error().message);
  return *next;
}

Result<void> touch_conversation(sqlite::Connection& db, std::string_view conversation_id, std::string_view at,
                                std::string_view failure_code) {
  // An id that matches no row changes nothing and still counts as success.
  auto done = sqlite::execute(db, "UPDATE ai_conversations SET updated_at=?1 WHERE id=?2",
                              {std::string(at), std::string(conversation_id)});
  if (!done) return fail(failure_code, done.error().message);
  return {};
}

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// True means there is a value to read. False covers both a mismatch and a permitted NULL; only the
// mismatch sets problem_. A NULL id at column 0 gives "Invalid column type Null at index: 0, name:
// id".
bool ColumnReader::expect(int index, int type, bool null_allowed) {
  if (problem_) return false;
  const int actual = row_.column_type(index);
  if (actual == type || (null_allowed && actual == SQLITE_NULL)) return actual != SQLITE_NULL;
  note(index, "Invalid column type " + std::string(storage_class_name(actual)));
  return false;
}

void ColumnReader::note(int index, std::string what) {
  // The first problem is kept, so the error names the column where reading went wrong.
  if (problem_) return;
  problem_ = std::move(what) + " at index: " + std::to_string(index) + ", name: " + row_.column_name(index);
}

std::string ColumnReader::text(int index) {
  return expect(index, SQLITE_TEXT, false) ? row_.column_text(index) : std::string();
}

std::optional<std::string> ColumnReader::optional_text(int index) {
  if (!expect(index, SQLITE_TEXT, true)) return std::nullopt;
  return row_.column_text(index);
}

std::int64_t ColumnReader::integer(int index) {
  // The 0 after a mismatch looks like a stored 0, so only ok() can tell them apart.
  return expect(index, SQLITE_INTEGER, false) ? row_.column_int(index) : 0;
}

std::optional<std::int64_t> ColumnReader::optional_integer(int index) {
  if (!expect(index, SQLITE_INTEGER, true)) return std::nullopt;
  return row_.column_int(index);
}

std::optional<bool> ColumnReader::optional_flag(int index) {
  auto value = optional_integer(index);
  if (!value) return std::nullopt;
  // Any non-zero integer is true, and NULL stays distinct from a stored 0.
  return *value != 0;
}

std::string ColumnReader::error() const { return error(code::kReadFailed); }
std::string ColumnReader::error(std::string_view failure_code) const {
  return error_text(failure_code, problem_.value_or(""));
}

Result<void> read_rows(sqlite::Connection& db, std::string_view sql, std::initializer_list<std::string_view> parameters,
                       const std::function<Result<void>(const sqlite::Statement&)>& row) {
  auto stmt = db.prepare(sql);
  if (!stmt) return read_failed(stmt.error());
  // SQLite numbers parameters from 1, so the first in the list fills ?1.
  int index = 1;
  for (std::string_view parameter : parameters) {
    if (auto bound = stmt->bind_text(index++, parameter); !bound) return read_failed(bound.error());
  }
  while (true) {
    auto more = stmt->step();
    if (!more) return read_failed(more.error());
    if (!*more) return {};
    // The callback sees the live statement, which the next step moves on, so it must copy what it
    // keeps. Its error ends the loop.
    if (auto taken = row(*stmt); !taken) return taken;
  }
}

Result<bool> has_rows(sqlite::Connection& db, std::string_view sql, std::initializer_list<std::string_view> parameters) {
  bool found = false;
  auto read = read_rows(db, sql, parameters, [&](const sqlite::Statement&) -> Result<void> {
    // The callback never stops the loop, so a failure at a later row is still reported even after
    // one was found.
    found = true;
    return {};
  });
  if (!read) return fail(read.error());
  return found;
}

std::unexpected<std::string> read_failed(const sqlite::Error& error) { return fail(code::kReadFailed, error.message); }

}  // namespace tarvend::ai_foundation
