#pragma once
// Finding, eight bytes at a time, the next byte inside a JSON string that is not
// copied as it stands: the quote, the backslash, a control character (below U+0020),
// and in the ASCII form also U+007F and every byte of a character beyond ASCII. Both
// the writer of strings and the reader's fast road for long strings step from one such
// byte to the next and copy the runs between them whole.
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarvend::json::scan {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of a byte is set where the byte is below `n` (n <= 128). A byte above
// a match may be marked as well (the borrow runs on), never one below it, so the
// lowest mark is always exact.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t n) {
  return (word - kEveryByte * n) & ~word & kHighBits;
}

// The same for bytes equal to `b`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t b) {
  const std::uint64_t x = word ^ (kEveryByte * b);
  return (x - kEveryByte) & ~x & kHighBits;
}

inline std::uint64_t load_word(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The marks of the bytes of `word` that end a run.
inline std::uint64_t special_bytes(std::uint64_t word, bool ascii) {
  std::uint64_t marks = bytes_below(word, 0x20) | bytes_equal(word, '"') | bytes_equal(word, '\\');
  if (ascii) marks |= (word & kHighBits) | bytes_equal(word, 0x7F);
  return marks;
}

inline bool special_byte(unsigned char c, bool ascii) {
  return c < 0x20 || c == '"' || c == '\\' || (ascii && c >= 0x7F);
}

// The first byte in [p, end) that ends a run, or `end`.
inline const char* next_special(const char* p, const char* end, bool ascii = false) {
  static_assert(std::endian::native == std::endian::little, "the lowest mark must be the first byte");
  while (end - p >= 8) {
    if (const std::uint64_t marks = special_bytes(load_word(p), ascii); marks != 0) {
      return p + std::countr_zero(marks) / 8;
    }
    p += 8;
  }
  while (p < end && !special_byte(static_cast<unsigned char>(*p), ascii)) ++p;
  return p;
}

}  // namespace tarvend::json::scan
