/*
 * Turns one JSON value into a list of pointers, one for each declared key and in the order of the
 * keys, which the accessors then look up by index. Nothing is copied at that stage, so the JSON
 * value has to outlive the fields, as do the keys. Required accessors go through `member` and
 * optional ones through `present`, and both kinds check the type only when called. Because the
 * pointers lead to the original elements, `invalid_type` and `read_i64` can still find a value's
 * path in the arguments in view, which goes by identity.
 */
#include "common/json_record_fields.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::json {

namespace {

std::string unknown_field(const std::string& key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `" + excerpt(key) + "`, expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out.append("`").append(keys[i]).append("`");
  }
  return out;
}

}  // namespace

Result<std::string> enumeration_text(const nlohmann::json& value, std::string_view type_name) {
  if (value.is_string()) return value.get<std::string>();
  // `{"Fast": null}` gives "Fast"; `{"Fast": 1}` or an object with two members falls through to
  // the type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return fail(invalid_type(value, "enum " + std::string(type_name)));
}

Result<RecordFields> RecordFields::read(const nlohmann::json& value, std::string_view record,
                                        std::span<const std::string_view> keys, UnlistedMembers unlisted) {
  RecordFields fields(keys);
  if (value.is_object()) {
    // Runs before the lookup, so an unlisted member is reported ahead of a missing or mistyped
    // one.
    if (unlisted == UnlistedMembers::Refused) {
      for (const auto& [key, member] : value.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return fail(unknown_field(key, keys));
      }
    }
    for (std::string_view key : keys) {
      const auto it = value.find(key);
      // An absent key still takes its slot as nullptr, which keeps the indexes in step with
      // `keys`. A member given as null gets a real pointer, so `member` can tell the two apart.
      fields.values_.push_back(it != value.end() ? &*it : nullptr);
    }
    return fields;
  }
  if (value.is_array()) {
    // With three keys, `["a", null]` is refused: an optional value at the end must be written as
    // null, not left off.
    if (value.size() != keys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) + " with " +
                  std::to_string(keys.size()) + " elements");
    }
    for (const auto& element : value) fields.values_.push_back(&element);
    return fields;
  }
  return fail(invalid_type(value, record));
}

Result<const nlohmann::json*> RecordFields::member(std::size_t index) const {
  // The index is not checked against the size; callers pass a position within the keys given to
  // `read`. An explicit null passes here, so `text` reports it as a wrong type, not as a missing
  // field.
  if (values_[index] == nullptr) return fail("missing field `" + std::string(keys_[index]) + "`");
  return values_[index];
}

const nlohmann::json* RecordFields::present(std::size_t index) const {
  const nlohmann::json* value = values_[index];
  return value != nullptr && !value->is_null() ? value : nullptr;
}

Result<std::string> RecordFields::text(std::size_t index) const {
  auto value = member(index);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid_type(**value, "a string"));
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> RecordFields::optional_text(std::size_t index) const {
  const nlohmann::json* value = present(index);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::vector<std::string>> RecordFields::texts(std::size_t index) const {
  auto value = member(index);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return fail(invalid_type(**value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : **value) {
    // Passes the element, not the array, so the message can name its index; one wrong element
    // refuses the whole list.
    if (!element.is_string()) return fail(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<std::int64_t> RecordFields::i64(std::size_t index) const {
  auto value = member(index);
  if (!value) return fail(value.error());
  auto read = read_i64(**value);
  if (!read) return fail(read.error());
  return *read;
}

Result<std::optional<std::int64_t>> RecordFields::optional_i64(std::size_t index) const {
  const nlohmann::json* value = present(index);
  if (value == nullptr) return std::optional<std::int64_t>();
  auto read = read_i64(*value);
  if (!read) return fail(read.error());
  return std::optional<std::int64_t>(*read);
}

Result<std::optional<bool>> RecordFields::optional_boolean(std::size_t index) const {
  const nlohmann::json* value = present(index);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return fail(invalid_type(*value, "a boolean"));
  return std::optional<bool>(value->get<bool>());
}

}  // namespace tarvend::json
