/*
 * Hashes the parts one after another into a single 64-bit state.
 */
#include "experiment/lifecycle_digest.hpp"

#include "common/digest.hpp"

namespace tarvend::experiment {

std::string digest(const std::vector<std::string>& parts) {
  std::uint64_t state = ::tarvend::digest::kFnv1a64Offset;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The length is explicit because a view made from "\0" alone would be empty, and {"ab","c"}
    // would then collide with {"a","bc"}.
    if (i > 0) state = ::tarvend::digest::fnv1a64_update(state, std::string_view("\0", 1));
    state = ::tarvend::digest::fnv1a64_update(state, parts[i]);
  }
  return ::tarvend::digest::hex16(state);
}

}  // namespace tarvend::experiment
