/*
 * Builds the refusal text for an unknown enumeration name, quoting an excerpt of it, then listing
 * the accepted texts in the given order.
 */
#include "save_as/input_fields.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::save_as {

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + tarvend::json::excerpt(name) + "`, expected one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(expected[i]) + "`";
  }
  return out;
}

}  // namespace tarvend::save_as
