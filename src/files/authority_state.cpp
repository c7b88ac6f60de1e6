/*
 * Trims a text and returns the copy if it passes the checks.
 */
#include "files/authority_state.hpp"

#include "common/unicode.hpp"

namespace tarvend::files {

std::optional<std::string> normalized_authority_text(std::string_view text) {
  constexpr std::size_t kMaxAuthorityTextBytes = 4096;
  std::string trimmed = unicode::trim_white_space(text);
  // White space around the text does not count towards the limit.
  if (trimmed.empty() || trimmed.size() > kMaxAuthorityTextBytes || trimmed.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return trimmed;
}

}  // namespace tarvend::files
