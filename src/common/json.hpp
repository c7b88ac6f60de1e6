#pragma once
// JSON helpers shared by every subsystem.
//
// Two kinds of object exist: `Json` keeps object keys sorted by their bytes
// (stored values, canonical texts, digests); `OrderedJson` keeps keys in the
// order they were inserted (replies and typed records with a declared order).
// Integers stay integers: 1 and 1.0 are different values in both.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvend {
class LongText;
}

namespace tarvend::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text (no insignificant white space, non-ASCII kept as UTF-8).
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// The canonical text of a value, the bytes that digests and stored fingerprints are
// taken over: compact, every object's keys sorted by their bytes at every depth, strings
// with the minimal escapes only (\" \\ \b \f \n \r \t, other characters below U+0020 as
// lower-case \u00xx; "/", U+007F and all non-ASCII written raw), integers in plain
// decimal, and every other number as the shortest decimal that reads back to the same
// double: digits with ".0" or a fraction up to 16 integer digits, down to 0.0000xxx,
// otherwise "De[-]N" or "D.DDDe[-]N" (1.0, 0.1, 1e21, 1.5e-7, -0.0).
std::string dump_sorted(const OrderedJson& value);

// How a number that is not an integer is written. `Library`: the library's shortest
// round-trip form ("2.0", "1e-07"). `Script`: the page script's (ECMAScript Number to
// String: "2", "1e-7", "1e+21"), for a canonical text the page computes as well.
// `Shortest`: the canonical form described above (1.0, 1e21, 1.5e-7).
enum class Fractions { Library, Script, Shortest };
// dump_sorted of a value whose keys are already sorted, with fractions in that form.
// Strings are escaped minimally in every form: quote, backslash, \b \f \n \r \t, the
// other control characters as \u00xx; "/" and everything from U+007F on as they stand.
std::string dump_sorted(const Json& value, Fractions fractions = Fractions::Shortest);

// Appending JSON text to a buffer, for answers that are long (a manuscript, a list of
// many records): the bytes of dump, made in runs rather than byte by byte. With
// `ascii` every character from U+007F on is written as \uXXXX (a surrogate pair
// beyond U+FFFF), the form a page script receives. Invalid UTF-8 in a string is
// replaced by U+FFFD in both forms.
void append(std::string& out, const Json& value, bool ascii = false);
void append(std::string& out, const OrderedJson& value, bool ascii = false);
// One JSON string.
void append_string(std::string& out, std::string_view text, bool ascii = false);
// One JSON string of a text the caller has already found to be valid UTF-8 (it is not
// checked again), without `ascii`.
void append_utf8_string(LongText& out, std::string_view text);
// One JSON string of any bytes, every invalid UTF-8 sequence replaced by U+FFFD as
// unicode::to_utf8_lossy replaces it, written straight into `out`: no copy of the text
// is made, so the only memory it asks for is the text's own, whose lack it says.
void append_lossy_utf8_string(LongText& out, std::string_view bytes);
// A number as dump writes it; a value that is not finite is written as null.
void append_number(std::string& out, double value);
void append_number(LongText& out, double value);
// Turns JSON text written without `ascii` into the text written with it.
void append_ascii(std::string& out, std::string_view text);

// Every JSON text from outside the program (a page request, a tarvend-invoke line, a
// stored JSON column read back, a provider's answer) is read by the one bounded reader
// below. It builds the value without recursion and refuses arrays and objects nested
// deeper than this, so nothing that later copies, compares or writes the value (all
// recursive) can run out of stack. Far beyond any record the page keeps.
inline constexpr std::size_t kMaxNestingDepth = 512;

// Why the reader refused a text. `position` counts bytes from 1: where the fault was
// found (for a number, where it starts); 0 when it names no place.
struct ParseError {
  enum class Kind { Syntax, TooDeep, NumberOutOfRange };
  Kind kind = Kind::Syntax;
  std::size_t position = 0;
  std::string message;  // plain words: what is wrong and where
};

// What a value read from outside no longer shows: an object that gave a member name
// twice keeps the last one, as every JSON reader does. A reader that must refuse
// repeats looks at the text again (first_repeated_key) only when `any` says there were.
struct RepeatedKeys {
  bool any = false;
  // The first member name that the outermost object gave twice.
  std::optional<std::string> outer;
};

// Reads one JSON text; `repeated`, when given, learns of repeated member names.
std::expected<Json, ParseError> read_document(std::string_view text, RepeatedKeys* repeated = nullptr);

// The bounded reader's value alone; the error is the ParseError's message.
std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// For the answer to a text that read_document refused: the value of the outermost
// object's member `key` (a request's id) when the text is one JSON object apart from its
// depth and its numbers' range, or when it begins as one and the member was read whole
// before the fault; the member must not be nested too deep itself (a number out of range
// in it reads as null). nullopt otherwise.
std::optional<Json> member_of_refused(std::string_view text, std::string_view key);

// The first object member name given twice, at any depth, within the value that `path`
// leads to in `text`, a text the reader accepted (member names from the outermost object
// down; empty: the whole text); a name of `path` given twice in its own object counts
// too. nullopt when there is none or when `path` leads nowhere.
std::optional<std::string> first_repeated_key(std::string_view text, const std::vector<std::string>& path);

// The same, with the member of the value's outermost object in which the repeat stands
// (`member` is `name` when that object itself gives `name` twice).
struct RepeatedMember {
  std::string member;
  std::string name;
};
std::optional<RepeatedMember> first_repeated_member(std::string_view text, const std::vector<std::string>& path);

// Equality of two JSON values as values: objects member by member whatever their
// order, arrays element by element, and numbers by kind as well as value, so that an
// integer never equals a fraction (1 and 1.0 differ) while 1 read as unsigned equals
// 1 made as signed. (nlohmann's own == counts 1 and 1.0 equal.)
bool same_value(const Json& a, const Json& b);

OrderedJson to_ordered(const Json& value);
Json to_sorted(const OrderedJson& value);

// What a refusal may quote of a text from outside (a value, a member name, a number as
// written): the text itself when short, else its first bytes up to a character boundary,
// "…" and the whole length ("abc… (20971520 bytes)"), so that no input, however long,
// makes a long answer.
inline constexpr std::size_t kMaxExcerptBytes = 64;
std::string excerpt(std::string_view text, std::size_t max_bytes = kMaxExcerptBytes);

// While a command reads its arguments, the value they arrived in is in view on that
// thread, so that every reader's message about a value of the wrong type or range names
// where the value stands, whichever reader looked at it: the path of member names (and
// [INDEX] for array elements) below the argument, before the message ("input.current
// Runtime.runtimeGeneration: invalid type: ..."). An argument's own value needs no path:
// its key is named already. Scopes nest; each restores the one it hid.
class ArgumentsInView {
 public:
  explicit ArgumentsInView(const Json& arguments);
  ~ArgumentsInView();
  ArgumentsInView(const ArgumentsInView&) = delete;
  ArgumentsInView& operator=(const ArgumentsInView&) = delete;

 private:
  const Json* hidden_;
};

// The path of `value` below the argument that holds it, when `value` is part of the
// arguments in view (by identity, not by equality); nullopt otherwise.
std::optional<std::string> path_in_arguments(const Json& value);

// Kind names used in reader messages: "null", "boolean", "integer", "floating point",
// "string", "sequence", "map".
std::string kind_name(const Json& value);

// The reader message for a value of the wrong type, shared by the command argument
// readers and the typed input records: "invalid type: KIND[ VALUE], expected WHAT", the
// value quoted as an excerpt, after its path when it has one in the arguments in view.
std::string invalid_type(const Json& value, std::string_view expected);

// A JSON integer in the unsigned or signed 64-bit range; the reader message otherwise
// ("invalid value: integer `-1`, expected u64", or the invalid-type message), after the
// value's path as above.
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::int64_t, std::string> read_i64(const Json& value);

}  // namespace tarvend::json
