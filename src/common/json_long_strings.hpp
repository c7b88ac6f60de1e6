#pragma once
// The reader's fast road for long string values (a manuscript of a megabyte inside a
// request line). The general parser takes a string one character at a time; here a
// long string value is decoded in runs before the parse, and the parser sees a short
// stand-in in its place, which the decoded text replaces afterwards (moved, not
// copied). Only what the parser itself accepts is taken this way, decoded to the same
// bytes: a string with anything unusual (a control character, a malformed escape, a
// lone surrogate, invalid UTF-8) is left in the text for the parser to judge, so
// what is accepted, refused and reported stays the same.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarvend::json::long_strings {

// Strings shorter than this (as written, quotes included) go through the parser.
inline constexpr std::size_t kMinimumLength = 4096;

struct Lifted {
  // The text with each lifted string value written as its stand-in; empty when
  // nothing was lifted (then the original text is to be parsed as it is).
  std::string text;
  std::vector<std::string> values;  // the decoded strings, by stand-in number
};

// Lifts the long string values (never member names) out of `text`.
Lifted lift(std::string_view text);

// Puts the decoded strings back in place of their stand-ins in `value`.
void restore(nlohmann::json& value, Lifted& lifted);

// Wipes what is left of the lifted text and values (a request may carry a secret).
void wipe(Lifted& lifted);

}  // namespace tarvend::json::long_strings
