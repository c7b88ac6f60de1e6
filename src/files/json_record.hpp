#pragma once
// Reads the typed input records of the file commands from JSON objects by key: every
// key a record does not name is ignored, a missing required key or a value of another
// type refuses the whole record with the reader's message, and an optional key that
// is missing or null means none.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvend::files {

class JsonRecordReader {
 public:
  // Fails with "invalid type: ..., expected struct NAME" when `value` is no object.
  static Result<JsonRecordReader> of(const nlohmann::json& value, std::string_view record_name);

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // The value under a required key, whatever its type.
  Result<const nlohmann::json*> value(std::string_view key) const;

 private:
  explicit JsonRecordReader(const nlohmann::json& object) : object_(&object) {}
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json* object_;
};

// Reads one field of a record into `name`, or returns its error from the reader.
#define TARVEND_FIELD(name, expr)                                             \
  auto name##_field = (expr);                                                 \
  if (!name##_field) return ::tarvend::fail(std::move(name##_field).error()); \
  auto name = std::move(*name##_field)

}  // namespace tarvend::files
