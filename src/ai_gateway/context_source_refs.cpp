#include "ai_gateway/context_source_refs.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::ai_gateway {

const json::Json* json_member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* json_text_member(const json::Json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool json_text_is(const json::Json& object, std::string_view key, std::string_view expected) {
  const auto* text = json_text_member(object, key);
  return text != nullptr && *text == expected;
}

bool json_boolean_is(const json::Json& object, std::string_view key, bool expected) {
  const auto* value = json_member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

bool json_non_negative_integer_is(const json::Json& object, std::string_view key, std::uint64_t expected) {
  const auto* value = json_member(object, key);
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == expected;
  return value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(value->get<std::int64_t>()) == expected;
}

std::vector<const json::Json*> context_source_refs_with_field(const json::Json& refs, std::string_view field) {
  std::vector<const json::Json*> found;
  if (!refs.is_array()) return found;
  for (const auto& ref : refs) {
    if (json_text_is(ref, "field", field)) found.push_back(&ref);
  }
  return found;
}

}  // namespace tarvend::ai_gateway
