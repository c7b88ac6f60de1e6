#pragma once
// Random identifiers.
#include <string>
#include <string_view>

namespace tarvend::ids {

// A random version-4 UUID, hyphenated, lower case (36 characters).
std::string new_uuid_v4();

// True for a hyphenated version-4 UUID (variant 10xx). With `lower_only`, upper-case
// hexadecimal digits are refused.
bool is_uuid_v4(std::string_view text, bool lower_only = true);

// `count` bytes from the system's cryptographic random source.
std::string random_bytes(std::size_t count);

}  // namespace tarvend::ids
