#pragma once
// The short fingerprint of a JSON value that the page and the back end both compute:
// "mv13-a6-" and the 32-bit FNV-1a hash, in eight lower-case hexadecimal digits, of the
// value's canonical compact text. The page hashes its string one code point at a time,
// so the hash runs over code points, never over UTF-8 bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tarvend::ai_results {

inline constexpr std::string_view kPayloadFingerprintPrefix = "mv13-a6-";

// The text that is hashed: compact, members in byte order of their keys at every depth,
// minimal escapes, fractions as the page script writes them.
std::string canonical_payload_text(const json::Json& value);

// 32-bit FNV-1a over the code points of valid UTF-8 text.
std::uint32_t fnv1a_over_code_points(std::string_view text);

std::string mv14_a1_c4_canonical_fingerprint(const json::Json& value);

// 16 bytes: the prefix and eight hexadecimal digits of either case.
bool mv14_a1_c4_bounded_fingerprint(std::string_view text);

}  // namespace tarvend::ai_results
