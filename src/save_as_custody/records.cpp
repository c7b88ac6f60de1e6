/*
 * Drives three conversions from the one field list that visit_fields gives for each record: the
 * SELECT columns, the row reader and the JSON reply. column_list writes the columns in visiting
 * order and read_record_row counts through them in the same order, so a query must begin with the
 * matching select list. Reading is strict about storage classes and stops converting at the first
 * column that does not fit.
 */
#include "save_as_custody/records.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "save_as/record.hpp"

namespace tarvend::save_as_custody {

namespace sqlite = store::sqlite;

namespace {

// Tells at compile time whether a field is a std::optional and, if so, which type it holds. Both
// the column reader and the JSON writer branch on it.
template <class T>
struct CustodyOptionalField : std::false_type {};
template <class T>
struct CustodyOptionalField<std::optional<T>> : std::true_type {
  using Inner = T;
};

// One column into a field; the storage class must be the field's (TEXT for a text,
// INTEGER for an integer, NULL only for an optional).
template <class T>
bool read_custody_column(const sqlite::Statement& stmt, int index, T& out) {
  // The type is looked at before the value, because SQLite would otherwise convert silently, for
  // example the INTEGER 5 into the text "5".
  const int type = stmt.column_type(index);
  if constexpr (CustodyOptionalField<T>::value) {
    if (type == SQLITE_NULL) {
      out.reset();
      return true;
    }
    // Reads into a plain value first, so `out` keeps its old content when the column has the wrong
    // type.
    typename CustodyOptionalField<T>::Inner inner{};
    if (!read_custody_column(stmt, index, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != SQLITE_TEXT) return false;
    out = stmt.column_text(index);
    return true;
  } else {
    // A record member of any type but text, 64-bit integer or an optional of these stops the build
    // here.
    static_assert(std::is_same_v<T, std::int64_t>);
    if (type != SQLITE_INTEGER) return false;
    out = stmt.column_int(index);
    return true;
  }
}

template <class Record>
sqlite::Result<Record> read_record_row(const sqlite::Statement& stmt) {
  Record record;
  int index = 0;
  std::string bad;
  visit_fields(record, [&](std::string_view column, auto& field) {
    // Keeps the name of the first column that fails; later columns are skipped. A NULL in
    // `revision` ends as "column revision does not convert".
    if (bad.empty() && !read_custody_column(stmt, index, field)) bad = column;
    ++index;
  });
  if (!bad.empty()) return std::unexpected(sqlite::Error{SQLITE_MISMATCH, "column " + bad + " does not convert"});
  return record;
}

template <class Record>
std::string column_list() {
  std::string out;
  // A default record serves only to drive visit_fields; its values are not used.
  Record record;
  visit_fields(record, [&](std::string_view column, auto&) {
    if (!out.empty()) out += ", ";
    out += column;
  });
  return out;
}

template <class Record>
nlohmann::ordered_json record_json(const Record& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  visit_fields(record, [&](std::string_view column, const auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    // ordered_json keeps insertion order, so the reply's keys follow the visiting order.
    auto& slot = out[save_as::camel_case_key(column)];
    if constexpr (CustodyOptionalField<T>::value) {
      slot = field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
    } else {
      slot = field;
    }
  });
  return out;
}

}  // namespace

const std::string& custody_select_list() {
  static const std::string list = column_list<CandidateCustodyRecord>();
  return list;
}

const std::string& finalization_select_list() {
  static const std::string list = column_list<SaveAsFinalizationRecord>();
  return list;
}

sqlite::Result<CandidateCustodyRecord> custody_row(const sqlite::Statement& stmt) {
  return read_record_row<CandidateCustodyRecord>(stmt);
}

sqlite::Result<SaveAsFinalizationRecord> finalization_row(const sqlite::Statement& stmt) {
  return read_record_row<SaveAsFinalizationRecord>(stmt);
}

nlohmann::ordered_json to_json_value(const CandidateCustodyRecord& record) { return record_json(record); }

nlohmann::ordered_json to_json_value(const SaveAsFinalizationRecord& record) { return record_json(record); }

}  // namespace tarvend::save_as_custody
