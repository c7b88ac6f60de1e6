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
  // Whether the text was looked at (it is long enough and holds no mark), and whether
  // a string of it, name or value, holds what the fast road does not take, or has no
  // end: the text is then most likely refused.
  bool looked = false;
  bool faulty = false;
};

// Lifts the long string values (never member names) out of `text`.
Lifted lift(std::string_view text);

// Puts the decoded strings back in place of their stand-ins in `value`.
void restore(nlohmann::json& value, Lifted& lifted);

// Wipes what is left of the lifted text and values (a request may carry a secret).
void wipe(Lifted& lifted);

// The refusal's road. The parser takes a string a character at a time, and the error it
// makes at a fault holds the whole token read so far: a text refused for one bad byte
// at the end of a long string would cost many times what reading it whole does. So a
// text to be refused is read in a form whose long string runs are cut out: each run of
// at least kMinimumLength bytes that the parser takes without a fault (characters,
// UTF-8 sequences, escapes) is written as the mark `\u0001`, and the parser meets the
// fault, or the end of the string, right after it. The cut form is refused exactly
// where and why the text is, its positions counted back to the text's own
// (text_position). Of what follows the first string with a fault, the parser reads no
// more than the fault itself: the cut form keeps kKeptAfterFault bytes from the fault
// on (the longest fault the parser reads, a surrogate pair's escapes, fits) and leaves
// the rest out, unless asked for it whole (for a parser that is not stopped within
// those bytes).
inline constexpr std::string_view kCutMark = "\\u0001";
inline constexpr std::size_t kKeptAfterFault = 16;

struct Cut {
  std::size_t after = 0;    // where the byte after the mark stands in the cut form
  std::size_t removed = 0;  // how many bytes fewer than the run the mark takes
};

struct CutText {
  // The cut form; empty when nothing was cut or left out (then the text is its own).
  std::string text;
  std::vector<Cut> cuts;
  // Whether a string of the text holds a fault, or has no end: the text is refused.
  bool faulty = false;
  // Where in the text that fault stands, and whether the text from there was left out
  // but for kKeptAfterFault bytes.
  std::size_t fault_at = 0;
  bool rest_left_out = false;
};

CutText cut_long_runs(std::string_view text, bool whole_rest = false);

// Wipes the cut form (it holds the rest of the text, a secret perhaps).
void wipe(CutText& cut);

// Where a position the parser gave for the cut form (counted in bytes read, from 1)
// stands in the text itself.
std::size_t text_position(const CutText& cut, std::size_t position);

}  // namespace tarvend::json::long_strings
