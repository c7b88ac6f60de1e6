#include "common/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

namespace tarvend::unicode {

bool is_valid_utf8(std::string_view s) { return next_valid_run(s).invalid == 0; }

namespace {

// Calls `each` with every code point of `s` and the bytes it was read from, in order;
// a byte sequence that is not UTF-8 comes as a negative code point.
template <class Each>
void for_each_code_point(std::string_view s, Each&& each) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    each(c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace

ValidRun next_valid_run(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    // ASCII, the bulk of most texts, eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return {static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)};
  }
  return {s.size(), 0};
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&out](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string trim_white_space(std::string_view s) { return std::string(trim_white_space_view(s)); }

std::string_view trim_white_space_view(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower_full(std::string_view s) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // ICU tells a lack of memory by a string marked bogus or by a status, where the rest
  // of the program's allocations throw std::bad_alloc: this one throws it too, rather
  // than answer an empty text. The root mapping is asked for by its name (""), not by
  // ICU's Locale object: those come from a cache ICU makes on first use, and one it
  // found no memory for is handed out as a null reference.
  if (u.isBogus()) throw std::bad_alloc();
  std::u16string lower(static_cast<std::size_t>(u.length()), u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), u.getBuffer(), u.length(),
                                        "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<std::size_t>(length));
      continue;
    }
    // With valid arguments, the only failure left is a lack of memory.
    if (U_FAILURE(status)) throw std::bad_alloc();
    lower.resize(static_cast<std::size_t>(length));
    break;
  }
  std::string out;
  icu::UnicodeString(false, lower.data(), static_cast<int32_t>(lower.size())).toUTF8String(out);
  return out;
}

std::string to_upper_simple(std::string_view s) {
  // Those file systems map each character through an up-case table, one to one (ß
  // stays ß, never SS); ICU's simple mapping is that table's superset, and a character
  // mapped here that a file system keeps apart only makes two names look alike.
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&out](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      out += bytes;
      return;
    }
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, u_toupper(c));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  });
  return out;
}

namespace {

// For the few upper-case characters that some character mapping onto them outgrows in
// UTF-8 (ı and ſ onto I and S, ⱥ onto Ⱥ, a handful of Greek and Cyrillic letters), the
// longest such character's length; made once. Only characters that change when
// upper-cased can map onto another, so only those are looked at (a scan of every code
// point, should that set be unavailable).
const std::unordered_map<UChar32, std::size_t>& longer_spellings() {
  static const auto table = [] {
    std::unordered_map<UChar32, std::size_t> longer;
    auto note = [&longer](UChar32 c) {
      const UChar32 upper = u_toupper(c);
      const auto length = static_cast<std::size_t>(U8_LENGTH(c));
      if (length <= static_cast<std::size_t>(U8_LENGTH(upper))) return;
      auto& longest = longer[upper];
      longest = std::max(longest, length);
    };
    UErrorCode status = U_ZERO_ERROR;
    const USet* changing = u_getBinaryPropertySet(UCHAR_CHANGES_WHEN_UPPERCASED, &status);
    if (U_FAILURE(status)) {
      for (UChar32 c = 0; c <= 0x10FFFF; ++c) note(c);
      return longer;
    }
    const int32_t ranges = uset_getRangeCount(changing);
    for (int32_t i = 0; i < ranges; ++i) {
      UChar32 first = 0;
      UChar32 last = 0;
      status = U_ZERO_ERROR;
      (void)uset_getItem(changing, i, &first, &last, nullptr, 0, &status);
      for (UChar32 c = first; U_SUCCESS(status) && c <= last; ++c) note(c);
    }
    return longer;
  }();
  return table;
}

}  // namespace

std::size_t longest_case_spelling_size(std::string_view s) {
  const auto& longer = longer_spellings();
  std::size_t size = 0;
  for_each_code_point(s, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      size += bytes.size();
      return;
    }
    // Every character maps onto an upper-case one that maps onto itself, so that one
    // is among the spellings and the others are found under it.
    const UChar32 upper = u_toupper(c);
    const auto found = longer.find(upper);
    size += found != longer.end() ? found->second : static_cast<std::size_t>(U8_LENGTH(upper));
  });
  return size;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace tarvend::unicode
