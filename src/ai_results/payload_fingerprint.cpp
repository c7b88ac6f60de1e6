/*
 * Builds and recognises fingerprints of JSON values: a value becomes canonical text, the text a
 * 32-bit hash, and the hash eight digits behind a fixed prefix, while the recogniser checks the
 * form alone and recomputes nothing.
 */
#include "ai_results/payload_fingerprint.hpp"

#include <cstdint>

namespace tarvend::ai_results {

std::string canonical_payload_text(const json::Json& value) {
  return json::dump_sorted(value, json::Fractions::Script);
}

std::uint32_t fnv1a_over_code_points(std::string_view text) {
  std::uint32_t hash = 2166136261U;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t code_point = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      code_point = lead & 0x07U;
      length = 4;
    } else if (lead >= 0xE0) {
      code_point = lead & 0x0FU;
      length = 3;
    } else if (lead >= 0xC0) {
      // For the bytes C3 A9 the lead leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9,
      // one code point from two bytes.
      code_point = lead & 0x1FU;
      length = 2;
    }
    // The second bound keeps a sequence cut off at the end of the text from being read past it.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    }
    i += length;
    hash ^= code_point;
    hash *= 16777619U;
  }
  return hash;
}

std::string mv14_a1_c4_canonical_fingerprint(const json::Json& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint32_t hash = fnv1a_over_code_points(canonical_payload_text(value));
  std::string out(kPayloadFingerprintPrefix);
  // Eight fixed steps keep leading zeros, so a hash of 0x1F is written 0000001f.
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 0xFU];
  return out;
}

bool mv14_a1_c4_bounded_fingerprint(std::string_view text) {
  if (text.size() != kPayloadFingerprintPrefix.size() + 8 || !text.starts_with(kPayloadFingerprintPrefix)) return false;
  for (const char c : text.substr(kPayloadFingerprintPrefix.size())) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace tarvend::ai_results
