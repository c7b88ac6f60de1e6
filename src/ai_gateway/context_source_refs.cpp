/*
 * These lookups accept JSON of any shape: a missing key, a wrong type or a value that is no object
 * gives null, false or an empty result. The typed readers go through json_member, and the search
 * for refs builds on json_text_is. What they return points into the caller's document, so it must
 * not be used after that document is changed or destroyed.
 */
#include "ai_gateway/context_source_refs.hpp"

#include <nlohmann/json.hpp>

#include "ai_gateway/constraint_vocabulary.hpp"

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

std::optional<std::uint64_t> json_non_negative_integer(const json::Json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  if (value == nullptr) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart: a parsed 5 is unsigned, while a
  // value built in code from an int is signed. Both forms are accepted here; -1 and 5.0 fall
  // through to none.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool json_non_negative_integer_is(const json::Json& object, std::string_view key, std::uint64_t expected) {
  // An empty optional is unequal to any number, so a missing member does not match even an
  // expected 0.
  return json_non_negative_integer(object, key) == expected;
}

std::vector<const json::Json*> context_source_refs_with_field(const json::Json& refs, std::string_view field) {
  std::vector<const json::Json*> found;
  if (!refs.is_array()) return found;
  for (const auto& ref : refs) {
    // An array element that is no object fails this test and is skipped, so callers may read
    // members of what they get back.
    if (json_text_is(ref, "field", field)) found.push_back(&ref);
  }
  return found;
}

bool is_literature_outline_call(const json::Json& context_source_refs) {
  const auto runs = context_source_refs_with_field(context_source_refs, kQuickAnalysisRunAuthorizationField);
  // The size test comes first because front() on an empty vector is undefined. Two run receipts
  // give false even if both name a literature outline.
  return runs.size() == 1 && json_text_is(*runs.front(), "quickAnalysisOwnerType", kLiteratureOwnerType) &&
         json_text_is(*runs.front(), "quickAnalysisChannel", kLiteratureOutlineChannel);
}

}  // namespace tarvend::ai_gateway
