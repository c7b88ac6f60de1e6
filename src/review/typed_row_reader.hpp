#pragma once
// Reading a row by position, each column in its declared storage class: a
// column of another class fails the whole row, so a row that does not have the shape
// the table promises is never read as a record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace tarvend::review {

// Reads the columns of one row in order.
class TypedRowReader {
 public:
  explicit TypedRowReader(const store::sqlite::Statement& row) : row_(row) {}

  void text(std::string& out) {
    const int i = next_++;
    if (failed_) return;
    if (row_.column_type(i) != kText) return fail(i, "TEXT");
    out = row_.column_text(i);
  }
  void optional_text(std::optional<std::string>& out) {
    const int i = next_++;
    if (failed_) return;
    if (row_.column_is_null(i)) {
      out.reset();
      return;
    }
    if (row_.column_type(i) != kText) return fail(i, "TEXT");
    out = row_.column_text(i);
  }
  void integer(std::int64_t& out) {
    const int i = next_++;
    if (failed_) return;
    if (row_.column_type(i) != kInteger) return fail(i, "INTEGER");
    out = row_.column_int(i);
  }

  void optional_integer(std::optional<std::int64_t>& out) {
    const int i = next_++;
    if (failed_) return;
    if (row_.column_is_null(i)) {
      out.reset();
      return;
    }
    if (row_.column_type(i) != kInteger) return fail(i, "INTEGER");
    out = row_.column_int(i);
  }

  const std::optional<store::sqlite::Error>& error() const { return error_; }

 private:
  // The SQLite storage classes (SQLITE_INTEGER, SQLITE_TEXT).
  static constexpr int kInteger = 1;
  static constexpr int kText = 3;

  void fail(int index, std::string_view expected) {
    failed_ = true;
    error_ = store::sqlite::Error{-1, "invalid column type at index " + std::to_string(index) + " (" +
                                   row_.column_name(index) + "): expected " + std::string(expected)};
  }

  const store::sqlite::Statement& row_;
  int next_ = 0;
  bool failed_ = false;
  std::optional<store::sqlite::Error> error_;
};

}  // namespace tarvend::review
