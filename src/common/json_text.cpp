// Writing JSON text: the same bytes as the library's own dump, made in runs.
//
// The library's writer decodes every byte of every string through a UTF-8 state
// machine and copies it one at a time; for a 1 MB manuscript or a list of a hundred
// thousand records that is most of the answer's cost. Here a string is checked once
// (ASCII eight bytes at a time), then copied in runs between the few bytes that need
// an escape. Anything this writer does not make itself (a floating-point number, a
// string that is not valid UTF-8, a binary value) is left to the library, so the bytes
// stay the library's.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_string_scan.hpp"
#include "common/long_text.hpp"
#include "common/unicode.hpp"

namespace tarvend::json {

namespace {

template <class Out>
void append_u4(Out& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  out.append(text, sizeof text);
}

// A character from U+007F on, in its \uXXXX form (a surrogate pair above U+FFFF).
// `p` starts a valid UTF-8 sequence; returns its length.
template <class Out>
std::size_t append_escaped_code_point(Out& out, const char* p) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  std::uint32_t code_point = 0;
  std::size_t length = 1;
  if (b0 < 0x80) {
    code_point = b0;
  } else if (b0 < 0xE0) {
    code_point = ((b0 & 0x1FU) << 6) | (static_cast<unsigned char>(p[1]) & 0x3FU);
    length = 2;
  } else if (b0 < 0xF0) {
    code_point = ((b0 & 0x0FU) << 12) | ((static_cast<unsigned char>(p[1]) & 0x3FU) << 6) |
                 (static_cast<unsigned char>(p[2]) & 0x3FU);
    length = 3;
  } else {
    code_point = ((b0 & 0x07U) << 18) | ((static_cast<unsigned char>(p[1]) & 0x3FU) << 12) |
                 ((static_cast<unsigned char>(p[2]) & 0x3FU) << 6) | (static_cast<unsigned char>(p[3]) & 0x3FU);
    length = 4;
  }
  if (code_point <= 0xFFFF) {
    append_u4(out, code_point);
  } else {
    append_u4(out, 0xD7C0U + (code_point >> 10));
    append_u4(out, 0xDC00U + (code_point & 0x3FFU));
  }
  return length;
}

template <class Out>
void append_escaped_ascii_byte(Out& out, unsigned char c) {
  char pair = 0;
  switch (c) {
    case '"': pair = '"'; break;
    case '\\': pair = '\\'; break;
    case '\b': pair = 'b'; break;
    case '\t': pair = 't'; break;
    case '\n': pair = 'n'; break;
    case '\f': pair = 'f'; break;
    case '\r': pair = 'r'; break;
    default: append_u4(out, c); return;
  }
  const char text[2] = {'\\', pair};
  out.append(text, sizeof text);
}

// The body of a JSON string for valid UTF-8 text, without the quotes: the runs between
// the bytes that need an escape are copied whole.
template <class Out>
void append_valid_string_body(Out& out, std::string_view text, bool ascii) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* const run = p;
    p = scan::next_special(p, end, ascii);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      append_escaped_ascii_byte(out, c);
      ++p;
    } else {
      p += append_escaped_code_point(out, p);
    }
  }
}

template <class Out, class J>
void append_library_dump(Out& out, const J& value, bool ascii) {
  const std::string text = value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
  out.append(text.data(), text.size());
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// The shortest decimal digits that read back to a finite double, and where the point
// sits: the value is 0.DIGITS times 10^point. The digits come from to_chars, which
// guarantees the shortest round-trip; only their layout differs between the forms.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double value) {
  ShortestDigits result;
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  if (text.starts_with('-')) {
    result.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (const char c : text.substr(0, e)) {
    if (c != '.') result.digits.push_back(c);
  }
  std::string_view exponent_text = text.substr(e + 1);
  const bool negative_exponent = exponent_text.starts_with('-');
  if (negative_exponent || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  result.point = (negative_exponent ? -exponent : exponent) + 1;
  return result;
}

// A number that is not an integer as the page script writes it (ECMAScript's Number to
// String): the shortest digits that read back to the same double, plain decimal for
// exponents from -7 to 20 and "1e+21" / "1.5e-7" beyond, a whole value without ".0".
void append_script_fraction(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += '0';
    return;
  }
  const ShortestDigits shortest = shortest_digits(value);
  const std::string& digits = shortest.digits;
  if (shortest.negative) out += '-';
  const int k = static_cast<int>(digits.size());
  const int n = shortest.point;  // the decimal point sits after n digits
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

// The canonical layout of dump_sorted's numbers that are not integers (see json.hpp).
void append_shortest_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const ShortestDigits shortest = shortest_digits(value);
  const std::string& digits = shortest.digits;
  if (shortest.negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  const int point = shortest.point;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

template <class J>
void append_value(std::string& out, const J& value, bool ascii, Fractions fractions = Fractions::Library) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Type::number_integer: append_integer(out, value.template get<std::int64_t>()); return;
    case Type::number_unsigned: append_integer(out, value.template get<std::uint64_t>()); return;
    case Type::string: append_string(out, value.template get_ref<const std::string&>(), ascii); return;
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key(), ascii);
        out.push_back(':');
        append_value(out, it.value(), ascii, fractions);
      }
      out.push_back('}');
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item, ascii, fractions);
      }
      out.push_back(']');
      return;
    }
    case Type::number_float:
      if (fractions == Fractions::Script) {
        append_script_fraction(out, value.template get<double>());
        return;
      }
      if (fractions == Fractions::Shortest) {
        append_shortest_double(out, value.template get<double>());
        return;
      }
      append_library_dump(out, value, ascii);
      return;
    case Type::binary:
    case Type::discarded:
      append_library_dump(out, value, ascii);
      return;
  }
}

// A string whose text is valid UTF-8.
template <class Out>
void append_valid_string(Out& out, std::string_view text, bool ascii) {
  // A long text (a whole manuscript in an answer) is not copied again each time the
  // output outgrows its room: room for the text as it stands is made once, and only
  // its escapes can ask for more.
  if (text.size() > out.capacity() - out.size()) out.reserve(out.size() + text.size() + text.size() / 16 + 2);
  out.push_back('"');
  append_valid_string_body(out, text, ascii);
  out.push_back('"');
}

}  // namespace

void append_string(std::string& out, std::string_view text, bool ascii) {
  if (!unicode::is_valid_utf8(text)) {
    append_library_dump(out, Json(std::string(text)), ascii);
    return;
  }
  append_valid_string(out, text, ascii);
}

void append_utf8_string(LongText& out, std::string_view text) { append_valid_string(out, text, false); }

void append_lossy_utf8_string(LongText& out, std::string_view bytes) {
  // Room for the text as it stands, made once, as for a valid one.
  if (bytes.size() > out.capacity() - out.size()) out.reserve(out.size() + bytes.size() + bytes.size() / 16 + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    const unicode::ValidRun run = unicode::next_valid_run(bytes);
    append_valid_string_body(out, bytes.substr(0, run.valid), false);
    if (run.invalid == 0) break;
    out.append("\xEF\xBF\xBD", 3);
    bytes.remove_prefix(run.valid + run.invalid);
  }
  out.push_back('"');
}

void append_number(std::string& out, double value) { append_library_dump(out, Json(value), false); }
void append_number(LongText& out, double value) { append_library_dump(out, Json(value), false); }

void append(std::string& out, const Json& value, bool ascii) { append_value(out, value, ascii); }
void append(std::string& out, const OrderedJson& value, bool ascii) { append_value(out, value, ascii); }

std::string dump_sorted(const Json& value, Fractions fractions) {
  std::string out;
  append_value(out, value, false, fractions);
  return out;
}

namespace {

// An output that keeps only how many bytes were written to it.
struct ByteCount {
  std::size_t bytes = 0;
  void append(const char*, std::size_t count) { bytes += count; }
  void push_back(char) { ++bytes; }
};

template <class Out>
void append_ascii_form(Out& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while (p < end) {
    while (end - p >= 8) {
      const std::uint64_t word = scan::load_word(p);
      if ((word & scan::kHighBits) != 0 || scan::bytes_equal(word, 0x7F) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x7F) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    p += append_escaped_code_point(out, p);
    run = p;
  }
  out.append(run, static_cast<std::size_t>(p - run));
}

}  // namespace

void append_ascii(std::string& out, std::string_view text) {
  // The ASCII form is measured first and its room made once, with a few bytes more for
  // what closes the line or script it stands in: a list of many records is tens of
  // megabytes, which a string that doubles would copy again at every step.
  constexpr std::size_t kClosingRoom = 16;
  ByteCount count;
  append_ascii_form(count, text);
  out.reserve(out.size() + count.bytes + kClosingRoom);
  append_ascii_form(out, text);
}

}  // namespace tarvend::json
