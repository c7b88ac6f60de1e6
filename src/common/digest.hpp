#pragma once
// SHA-256 (OpenSSL) and FNV-1a fingerprints.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvend::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

std::string to_hex_lower(std::string_view bytes);

inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint32_t kFnv1a32Offset = 0x811c9dc5U;

// FNV-1a over the bytes (offset bases 0x811c9dc5 / 0xcbf29ce484222325); the 32-bit
// hash may start from another offset basis.
std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t offset_basis = kFnv1a32Offset);
std::uint64_t fnv1a64(std::string_view bytes);
// Continues a 64-bit FNV-1a digest over more bytes.
std::uint64_t fnv1a64_update(std::uint64_t state, std::string_view bytes);

// Zero-padded lower-case hexadecimal of a number ("%016llx", "%08x").
std::string hex16(std::uint64_t value);
std::string hex8(std::uint32_t value);

}  // namespace tarvend::digest
