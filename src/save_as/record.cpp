/*
 * Converts a journal row from its stored columns to a record, and a record to and from JSON. The
 * row reader, the JSON writer and the JSON reader all walk the fields with visit_fields and count
 * along, so position links a field to its column, its camelCase key and its input value. The
 * column list and the field walk must therefore keep the same order. Both readers stop converting
 * at the first error and return it in place of a record.
 */
#include "save_as/record.hpp"

#include <sqlite3.h>

#include <array>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "save_as/input_fields.hpp"
#include "save_as/journal_schema.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;

namespace {

template <class T>
constexpr bool kIsEnum = std::is_enum_v<T>;

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

sqlite::Error column_type_error(int index, std::string_view column, int type) {
  return sqlite::Error{SQLITE_MISMATCH, "Invalid column type " + std::string(storage_class_name(type)) +
                                            " at index: " + std::to_string(index) + ", name: " + std::string(column)};
}

// Reads one column into a field of type T; the error names the column.
template <class T>
sqlite::Result<void> read_column(const sqlite::Statement& stmt, int index, std::string_view column, T& out) {
  // SQLite converts values on request, so without a check of the storage class a text '12' could
  // be read as the integer 12. The class is taken before the value is fetched, since a fetch may
  // convert the column.
  const int type = stmt.column_type(index);
  if constexpr (IsOptionalField<T>::value) {
    if (type == SQLITE_NULL) {
      out.reset();
      return {};
    }
    // A present value is read by the rules of the inner type, so an optional integer still refuses
    // text. The field is assigned only after that read succeeded.
    typename IsOptionalField<T>::Inner inner{};
    if (auto r = read_column(stmt, index, column, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != SQLITE_TEXT) return std::unexpected(column_type_error(index, column, type));
    out = stmt.column_text(index);
    return {};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(index, column, type));
    out = stmt.column_int(index);
    return {};
  } else {
    static_assert(kIsEnum<T>);
    if (type != SQLITE_TEXT) return std::unexpected(column_type_error(index, column, type));
    const auto text = stmt.column_text(index);
    auto value = parse<T>(text);
    // A text that parse does not accept fails the read; the message names the expected type, not
    // the text found.
    if (!value) {
      return std::unexpected(sqlite::Error{
          SQLITE_MISMATCH, "Invalid column type Text at index: " + std::to_string(index) + ", name: " +
                               std::string(column) + " (not a " + std::string(kEnumTypeName<T>) + ")"});
    }
    out = *value;
    return {};
  }
}

template <class T>
nlohmann::ordered_json json_of(const T& value) {
  if constexpr (IsOptionalField<T>::value) {
    if (!value) return nullptr;
    return json_of(*value);
  } else if constexpr (kIsEnum<T>) {
    return std::string(as_str(value));
  } else {
    return value;
  }
}

const std::array<std::string, 45>& camel_keys() {
  static const std::array<std::string, 45> keys = [] {
    std::array<std::string, 45> out;
    for (std::size_t i = 0; i < kJournalColumns.size(); ++i) out[i] = camel_case_key(kJournalColumns[i]);
    return out;
  }();
  return keys;
}

const std::array<std::string_view, 45>& camel_key_views() {
  static const std::array<std::string_view, 45> views = [] {
    std::array<std::string_view, 45> out;
    // The views point into the static strings of camel_keys, which are not changed once built, so
    // they stay valid after this function returns.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = camel_keys()[i];
    return out;
  }();
  return views;
}

}  // namespace

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string camel_case_key(std::string_view column) {
  std::string out;
  bool upper = false;
  for (char c : column) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a lower-case ASCII letter is raised, and a digit after an underscore is copied as it
    // is. The flag is then cleared, so one letter at most changes per underscore:
    // "d1_readback_sha256" gives "d1ReadbackSha256".
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

const std::string& journal_select_list() {
  static const std::string list = [] {
    std::string out;
    for (auto column : kJournalColumns) {
      if (!out.empty()) out += ", ";
      out += column;
    }
    return out;
  }();
  return list;
}

sqlite::Result<SaveAsOperationRecord> row_record(const sqlite::Statement& stmt) {
  SaveAsOperationRecord record;
  int index = 0;
  sqlite::Result<void> status;
  visit_fields(record, [&](std::string_view column, auto& field) {
    // The field walk cannot be left early, so after a failure the remaining fields are skipped and
    // the first error is kept. Two columns of the same type in the wrong order would pass
    // unnoticed, because only the type is checked.
    if (status) status = read_column(stmt, index, column, field);
    ++index;
  });
  if (!status) return std::unexpected(status.error());
  return record;
}

nlohmann::ordered_json to_json_value(const SaveAsOperationRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::size_t index = 0;
  // An ordered_json object keeps the order of insertion, so the keys come out in field order.
  visit_fields(record, [&](std::string_view, const auto& field) { out[camel_keys()[index++]] = json_of(field); });
  return out;
}

Result<SaveAsOperationRecord> operation_record_from_json(const nlohmann::json& value) {
  // The keys are handed over in field order, so the index below finds the same field whether the
  // input was an object or an array.
  auto fields = InputFields::read(value, "struct SaveAsOperationRecord", camel_key_views());
  if (!fields) return fail(fields.error());
  SaveAsOperationRecord record;
  std::size_t index = 0;
  Result<void> status;
  visit_fields(record, [&](std::string_view, auto& field) {
    if (status) status = read_field(*fields, index, field);
    ++index;
  });
  if (!status) return fail(status.error());
  return record;
}

}  // namespace tarvend::save_as
