/*
 * Computes SHA-256 through OpenSSL and FNV-1a in plain loops, and writes digests and numbers as
 * lower-case hexadecimal.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace tarvend::digest {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string to_hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep both table indexes within 0 to 15; a negative char would shift to a
  // negative index. Byte 0xAF gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const auto raw = sha256(bytes);
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t offset_basis) {
  std::uint32_t h = offset_basis;
  for (unsigned char c : bytes) {
    // FNV-1a xors before it multiplies; the other order gives different hashes. Overflow wraps
    // modulo 2^32, as the algorithm expects.
    h ^= c;
    h *= 0x01000193U;
  }
  return h;
}

// The hash so far is the whole state, so feeding "ab" and then "c" equals hashing "abc", and an
// empty piece changes nothing.
std::uint64_t fnv1a64_update(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64_update(kFnv1a64Offset, bytes); }

std::string hex16(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string hex8(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", value);
  return buf;
}

}  // namespace tarvend::digest
