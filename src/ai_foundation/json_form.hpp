#pragma once
// Writing the AI records' JSON forms: an optional member is left out when absent, and
// a stored JSON value is embedded with its object members in ascending key order.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <optional>

#include "common/json.hpp"

namespace tarvend::ai_foundation {

// An empty object with room for `members` members. The declared-order object keeps its
// members in a vector of pairs with a constant key, which the vector copies, deeply,
// each time it grows: a record written member by member reserves its room first.
inline nlohmann::ordered_json object_with_room(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

template <class T>
void put_if_present(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

inline void put_if_present(nlohmann::ordered_json& out, const char* key, const std::optional<nlohmann::json>& value) {
  if (value) out[key] = json::to_ordered(*value);
}

}  // namespace tarvend::ai_foundation
