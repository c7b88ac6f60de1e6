#include "common/json_long_strings.hpp"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json_string_scan.hpp"
#include "common/secret_bytes.hpp"
#include "common/unicode.hpp"

namespace tarvend::json::long_strings {

namespace {

// A stand-in is the JSON string "\u0001" + kTag + its number. A text that holds
// "\u0001" itself is never lifted, so no string of the text can look like one.
constexpr std::string_view kTag = "tarvend-lifted:";
constexpr std::string_view kMarkEscaped = kCutMark;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_u4(std::string_view text, std::size_t at, std::uint32_t& unit) {
  if (at + 4 > text.size()) return false;
  unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int v = hex_value(text[at + k]);
    if (v < 0) return false;
    unit = (unit << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the string token that opens at `start` (a quote). On success returns the
// index just past its closing quote and fills `out`; returns 0 when the string holds
// anything the fast road does not take, or has no end.
std::size_t decode(std::string_view text, std::size_t start, std::string& out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* const body = begin + start + 1;
  const char* p = body;
  while (true) {
    const char* const run = p;
    p = scan::next_special(p, end);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) return 0;
    if (*p == '"') break;
    if (*p != '\\') return 0;  // a control character
    if (end - p < 2) return 0;
    const auto i = static_cast<std::size_t>(p - begin);
    switch (p[1]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!read_u4(text, i + 2, unit)) return 0;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return 0;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end - p < 8 || p[6] != '\\' || p[7] != 'u' || !read_u4(text, i + 8, low)) return 0;
          if (low < 0xDC00 || low > 0xDFFF) return 0;
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          p += 12;
        } else {
          append_utf8(out, unit);
          p += 6;
        }
        continue;
      }
      default:
        return 0;
    }
    p += 2;
  }
  // Escapes are ASCII, so the token is valid UTF-8 exactly when the runs copied from it
  // are: it is checked once, whole, rather than run by run.
  if (!unicode::is_valid_utf8(std::string_view(body, static_cast<std::size_t>(p - body)))) return 0;
  return static_cast<std::size_t>(p - begin) + 1;
}

// The end of the string token opening at `start` (just past its closing quote), or
// npos; escapes are skipped, nothing is judged.
std::size_t token_end(std::string_view text, std::size_t start) {
  std::size_t i = start + 1;
  while (true) {
    i = text.find_first_of("\"\\", i);
    if (i == std::string_view::npos) return i;
    if (text[i] == '"') return i + 1;
    i += 2;
  }
}

// The length of the escape that opens at `at` (a backslash) when the parser takes it
// (a surrogate pair counts whole); 0 when it refuses it.
std::size_t escape_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 0;
  switch (text[at + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u': {
      std::uint32_t unit = 0;
      if (!read_u4(text, at + 2, unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return 0;
      if (unit < 0xD800 || unit > 0xDBFF) return 6;
      std::uint32_t low = 0;
      if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u' || !read_u4(text, at + 8, low)) {
        return 0;
      }
      return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
    }
    default:
      return 0;
  }
}

// The run of a string's content from `from` that the parser takes without a fault:
// where it ends (at the closing quote, at a fault, or at the end of the text), and
// whether it ends at a fault or the end.
struct Run {
  std::size_t end = 0;
  bool faulty = false;
};

Run accepted_run(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t at = from;
  while (true) {
    const auto special = static_cast<std::size_t>(scan::next_special(begin + at, end) - begin);
    // A UTF-8 sequence cut short by the special byte is a fault where it begins.
    const auto valid = unicode::next_valid_run(text.substr(at, special - at));
    if (valid.invalid != 0) return {at + valid.valid, true};
    at = special;
    if (at == text.size()) return {at, true};
    if (text[at] == '"') return {at, false};
    if (text[at] != '\\') return {at, true};  // a control character
    const std::size_t escape = escape_length(text, at);
    if (escape == 0) return {at, true};
    at += escape;
  }
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string stand_in_text(std::size_t number) {
  return std::string("\"") + std::string(kMarkEscaped) + std::string(kTag) + std::to_string(number) + "\"";
}

}  // namespace

Lifted lift(std::string_view text) {
  Lifted lifted;
  if (text.size() < kMinimumLength || text.find(kMarkEscaped) != std::string_view::npos) return lifted;
  lifted.looked = true;
  std::size_t copied = 0;  // the text before this is in lifted.text already
  std::size_t i = 0;
  std::string value;
  while (true) {
    i = text.find('"', i);
    if (i == std::string_view::npos) break;
    // Decoding finds the string's end in the same pass; one it does not take is only
    // stepped over.
    value.clear();
    // Room for the longest string the rest of the text can hold: it never grows
    // (and moves) while decoding.
    if (text.size() - i >= kMinimumLength) value.reserve(text.size() - i);
    std::size_t end = decode(text, i, value);
    const bool decoded = end != 0;
    if (!decoded) {
      lifted.faulty = true;
      end = token_end(text, i);
    }
    if (end == std::string_view::npos) break;
    std::size_t next = end;
    while (next < text.size() && is_white(text[next])) ++next;
    const bool member_name = next < text.size() && text[next] == ':';
    if (decoded && !member_name && end - i >= kMinimumLength) {
      lifted.text.append(text.substr(copied, i - copied));
      lifted.text += stand_in_text(lifted.values.size());
      lifted.values.push_back(std::move(value));
      value = std::string();
      copied = end;
    }
    i = end;
  }
  secret::secure_zero(value);
  if (lifted.values.empty()) return lifted;
  lifted.text.append(text.substr(copied));
  return lifted;
}

void restore(nlohmann::json& value, Lifted& lifted) {
  const std::string prefix = std::string(1, '\x01') + std::string(kTag);
  std::vector<nlohmann::json*> stack{&value};
  while (!stack.empty()) {
    nlohmann::json* at = stack.back();
    stack.pop_back();
    if (at->is_string()) {
      auto& text = at->get_ref<std::string&>();
      if (!text.starts_with(prefix)) continue;
      std::size_t number = 0;
      for (std::size_t k = prefix.size(); k < text.size(); ++k) number = number * 10 + (text[k] - '0');
      if (number < lifted.values.size()) text = std::move(lifted.values[number]);
    } else if (at->is_object() || at->is_array()) {
      for (auto& item : *at) stack.push_back(&item);
    }
  }
}

void wipe(Lifted& lifted) {
  secret::secure_zero(lifted.text);
  for (auto& value : lifted.values) secret::secure_zero(value);
}

}  // namespace tarvend::json::long_strings

namespace tarvend::json::long_strings {

CutText cut_long_runs(std::string_view text, bool whole_rest) {
  CutText out;
  std::size_t copied = 0;  // the text before this is in out.text already
  std::size_t at = 0;
  std::size_t kept = text.size();  // the end of what the cut form keeps
  while ((at = text.find('"', at)) != std::string_view::npos) {
    const Run run = accepted_run(text, at + 1);
    if (run.end - (at + 1) >= kMinimumLength) {
      out.text.append(text.substr(copied, at + 1 - copied));
      out.text += kCutMark;
      out.cuts.push_back({out.text.size(), run.end - (at + 1) - kCutMark.size()});
      copied = run.end;
    }
    if (run.faulty) {
      out.faulty = true;
      out.fault_at = run.end;
      if (!whole_rest && text.size() - run.end > kKeptAfterFault) {
        kept = run.end + kKeptAfterFault;
        out.rest_left_out = true;
      }
      break;
    }
    at = run.end + 1;
  }
  if (!out.cuts.empty() || out.rest_left_out) out.text.append(text.substr(copied, kept - copied));
  return out;
}

void wipe(CutText& cut) { secret::secure_zero(cut.text); }

std::size_t text_position(const CutText& cut, std::size_t position) {
  std::size_t in_text = position;
  for (const Cut& c : cut.cuts) {
    // The parser has passed a mark once it has read the byte after it.
    if (c.after >= position) break;
    in_text += c.removed;
  }
  return in_text;
}

}  // namespace tarvend::json::long_strings
