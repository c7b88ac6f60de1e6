/*
 * Wraps one JSON object and hands out its members by key as checked C++ values. `of` admits
 * objects only, so the later lookups can rely on having one. The getters go through `find`, then
 * check the type before they convert. The reader holds a pointer, not a copy, so the JSON value
 * must outlive it.
 */
#include "files/json_record.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::files {

namespace {
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
}  // namespace

Result<JsonRecordReader> JsonRecordReader::of(const nlohmann::json& value, std::string_view record_name) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct " + std::string(record_name)));
  return JsonRecordReader(value);
}

// A null pointer means the key is absent. A key that is present with a JSON null gives a real
// pointer to a null value, which is why `optional_text` tests for both.
const nlohmann::json* JsonRecordReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<const nlohmann::json*> JsonRecordReader::value(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr) return fail(missing_field(key));
  return found;
}

Result<std::string> JsonRecordReader::text(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr) return fail(missing_field(key));
  if (!found->is_string()) return fail(json::invalid_type(*found, "a string"));
  return found->get<std::string>();
}

Result<std::optional<std::string>> JsonRecordReader::optional_text(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(json::invalid_type(*found, "a string"));
  return std::optional<std::string>(found->get<std::string>());
}

Result<bool> JsonRecordReader::boolean(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr) return fail(missing_field(key));
  if (!found->is_boolean()) return fail(json::invalid_type(*found, "a boolean"));
  return found->get<bool>();
}

}  // namespace tarvend::files
