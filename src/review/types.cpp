/*
 * Turns stage texts into ranks and review types into descriptor strings, both through the enum
 * text tables.
 */
#include "review/types.hpp"

namespace tarvend::review {

std::optional<int> stage_rank(std::string_view stage) {
  if (auto s = parse<LifecycleStage>(stage)) return static_cast<int>(*s);
  return std::nullopt;
}

std::string descriptor_identity(ReviewType type) {
  return "review/primary/" + std::string(as_str(type)) + "/v1";
}

}  // namespace tarvend::review
