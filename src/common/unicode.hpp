#pragma once
// Unicode helpers over UTF-8 texts (ICU).
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvend::unicode {

bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing characters with the White_Space property.
std::string trim_white_space(std::string_view text);
// The same, as a view into `text` (nothing is copied: used where the text is a secret).
std::string_view trim_white_space_view(std::string_view text);

// Full (not simple) lower-case mapping, independent of locale.
std::string to_lower_full(std::string_view text);

// Simple upper-case mapping, one code point at a time and independent of locale: the
// form in which case-insensitive file systems (exFAT, NTFS, vfat) compare names, so
// two spellings such a file system takes as one name give the same text. Bytes that
// are not valid UTF-8 are kept as they are.
std::string to_upper_simple(std::string_view text);

// The most UTF-8 bytes that any spelling of `text` which `to_upper_simple` takes to the
// same form can have: for each character, the longest encoding among the characters
// that share its simple upper-case mapping (I, i and the two-byte ı; Ⱥ and the
// three-byte ⱥ). So every such spelling of one name gives the same number. Bytes that
// are not valid UTF-8 count as they are.
std::size_t longest_case_spelling_size(std::string_view text);

// Whether the text holds a control character: below U+0020, or U+007F to U+009F.
bool has_control_character(std::string_view text);

// Whether the text holds a NUL (U+0000). Such a text names no path: every system call
// stops at the NUL and would act on the shorter path before it.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Number of Unicode scalar values; the text must be valid UTF-8.
std::size_t scalar_count(std::string_view text);

// Lossy conversion: every invalid byte sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// How `bytes` starts, as to_utf8_lossy reads it: the length of the valid UTF-8 before
// the first invalid byte sequence, and the length of that sequence, which it replaces
// by one U+FFFD (0 where the text is valid to its end). A writer that replaces them
// itself, run by run, needs no copy of the text.
struct ValidRun {
  std::size_t valid = 0;
  std::size_t invalid = 0;
};
ValidRun next_valid_run(std::string_view bytes);

}  // namespace tarvend::unicode
