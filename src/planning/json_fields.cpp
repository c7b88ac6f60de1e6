/*
 * Looks up members of JSON objects and copies them into typed fields, keeping the first error as
 * text. The public readers go through required or optional, which return null once an error is
 * set, so a caller can read all fields in a row and check error() once at the end.
 */
#include "planning/json_fields.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::planning {

// The pointer refers into `value` and is valid only while that lives unchanged. A member holding
// JSON null gives a non-null pointer, so callers test for null separately.
const nlohmann::json* member_of(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string unknown_variant(std::string_view name, const std::string_view* expected, std::size_t count) {
  std::string text = "unknown variant `" + tarvend::json::excerpt(name) + "`, expected ";
  if (count > 2) text += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    // With three names, i=1 adds a comma and i=2, the last, adds " or ".
    if (i > 0) text += (i + 1 == count ? " or " : ", ");
    text += "`" + std::string(expected[i]) + "`";
  }
  return text;
}

const nlohmann::json* JsonFieldReader::required(std::string_view key) {
  if (!error_.empty()) return nullptr;
  const auto it = object_.find(key);
  // Only absence fails here. A null member is returned and then fails the type check of the reader
  // that asked for it.
  if (it == object_.end()) {
    error_ = "missing field `" + std::string(key) + "`";
    return nullptr;
  }
  return &*it;
}

const nlohmann::json* JsonFieldReader::optional(std::string_view key) {
  if (!error_.empty()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

void JsonFieldReader::read_text(const nlohmann::json* value, std::string& out) {
  if (value == nullptr) return;
  if (!value->is_string()) {
    error_ = tarvend::json::invalid_type(*value, "a string");
    return;
  }
  out = value->get<std::string>();
}

void JsonFieldReader::text(std::string_view key, std::string& out) { read_text(required(key), out); }

void JsonFieldReader::optional_text(std::string_view key, std::optional<std::string>& out) {
  // An absent or null member leaves `out` as it was. A member of the wrong type leaves an empty
  // string in it, so check error() before using the field.
  if (const nlohmann::json* value = optional(key)) read_text(value, out.emplace());
}

void JsonFieldReader::u64(std::string_view key, std::uint64_t& out) {
  const nlohmann::json* value = required(key);
  if (value == nullptr) return;
  // The library can hold a non-negative number as signed, for example one built from an int, so 5
  // is accepted in either form. A value of -1 falls to the next branch and 5.0 to the last.
  if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    out = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    error_ = "invalid value: integer `" + tarvend::json::dump(*value) + "`, expected u64";
  } else {
    error_ = tarvend::json::invalid_type(*value, "u64");
  }
}

const std::string* JsonFieldReader::variant_name(std::string_view key, bool is_required) {
  const nlohmann::json* value = is_required ? required(key) : optional(key);
  if (value == nullptr) return nullptr;
  if (!value->is_string()) {
    error_ = tarvend::json::invalid_type(*value, "variant identifier");
    return nullptr;
  }
  return &value->get_ref<const std::string&>();
}

}  // namespace tarvend::planning
