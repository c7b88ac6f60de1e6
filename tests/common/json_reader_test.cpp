// The bounded reader of JSON from outside the program: nesting limit, numbers out of
// range, plain error texts, repeated member names and what a refused text still tells.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

using namespace tarvend;
using json::kMaxNestingDepth;
using json::ParseError;

namespace {

// The inner text sits inside the deepest array, so nested_arrays(2, "1") gives [[1]]. With no
// inner text the deepest array is empty but still counts as a level.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Every level is an object with the one member "a", and the innermost value is 1: a depth of 2
// gives {"a":{"a":1}}. No spaces are written, so a compact dump of the value can be compared with
// this text byte for byte.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

}  // namespace

TEST(JsonReader, NestingUpToTheLimitIsReadAndDeeperIsRefusedNamingTheLimit) {
  const std::string too_deep = "arrays and objects nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
  // Both shapes stand exactly at the limit, the deepest that must still be read.
  for (const auto& text : {nested_arrays(kMaxNestingDepth, "1"), nested_objects(kMaxNestingDepth)}) {
    auto read = json::read_document(text);
    ASSERT_TRUE(read) << read.error().message;
    // The value survives every recursive use: copy, compare, write.
    const json::Json copy = *read;
    EXPECT_EQ(copy, *read);
    EXPECT_EQ(json::dump(copy), text);
    // With at most one member in each object, sorting has nothing to reorder, so the sorted form
    // must equal the input as well.
    EXPECT_EQ(json::dump_sorted(json::to_ordered(copy)), text);
    auto ordered = json::parse_ordered(text);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(json::dump(*ordered), text);
  }
  // One level past the limit pins the exact boundary. The far greater depth checks that the
  // refusal does not depend on how much nesting follows.
  for (const std::size_t depth : {kMaxNestingDepth + 1, std::size_t{100000}}) {
    for (const auto& text : {nested_arrays(depth), nested_objects(depth)}) {
      auto read = json::read_document(text);
      ASSERT_FALSE(read) << depth;
      EXPECT_EQ(read.error().kind, ParseError::Kind::TooDeep);
      EXPECT_EQ(read.error().message, too_deep);
      // These two readers give the message itself as their error, without kind or position, and
      // must word it as read_document does.
      EXPECT_EQ(json::parse(text).error(), too_deep);
      EXPECT_EQ(json::parse_ordered(text).error(), too_deep);
    }
  }
  // An unclosed text far too deep is refused at the limit, without reading on.
  auto unclosed = json::read_document(std::string(1000000, '['));
  ASSERT_FALSE(unclosed);
  // The text is also broken JSON, since nothing closes it. Getting TooDeep and not Syntax shows
  // that the limit was met before the end of the text.
  EXPECT_EQ(unclosed.error().kind, ParseError::Kind::TooDeep);
}

TEST(JsonReader, ErrorsSayInPlainWordsWhatIsWrongAndWhere) {
  struct Case {
    std::string text;
    ParseError::Kind kind;
    // Counted in bytes from 1. A syntax fault gives the byte that could not be accepted, or one
    // past the end when the text stops early: {"a":1 has 6 bytes, so its fault is at 7. A number
    // out of range gives its first byte: in {"x":1e400} that is 6.
    std::size_t position;
    std::string message;
  };
  // A long number is quoted only up to its first 64 bytes, here the minus sign and 63 nines,
  // followed by its full length of 401 bytes.
  const Case cases[] = {
      // What the parser read before the fault is never quoted: it may be a secret cut short.
      {"not json", ParseError::Kind::Syntax, 2, "not valid JSON at position 2: invalid literal"},
      {"{\"apiKey\":\"sk-secret\x01\"}", ParseError::Kind::Syntax, 21,
       "not valid JSON at position 21: invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"apiKey":"sk-secret)", ParseError::Kind::Syntax, 21,
       "not valid JSON at position 21: invalid string: missing closing quote"},
      {R"({"a":1,})", ParseError::Kind::Syntax, 8,
       "not valid JSON at position 8: unexpected '}'; expected string literal"},
      {R"({"a":1)", ParseError::Kind::Syntax, 7,
       "not valid JSON at position 7: unexpected end of input; expected '}'"},
      {R"({"x":1e400})", ParseError::Kind::NumberOutOfRange, 6, "number out of range at position 6: 1e400"},
      {"[1, -" + std::string(400, '9') + "]", ParseError::Kind::NumberOutOfRange, 5,
       "number out of range at position 5: -" + std::string(63, '9') + "… (401 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto read = json::read_document(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().position, c.position);
    EXPECT_EQ(read.error().message, c.message);
    // The library starts its own exception texts with this marker, so finding it would mean that
    // one was passed on unchanged.
    EXPECT_EQ(read.error().message.find("json.exception"), std::string::npos);
  }
  // Tiny numbers are not out of range: they read as zero or a subnormal.
  EXPECT_TRUE(json::read_document("[1e-400, 1e308, " + std::string(300, '9') + "]"));
}

TEST(JsonReader, RepeatedMemberNamesKeepTheLastAndAreNoted) {
  json::RepeatedKeys repeated;
  ASSERT_TRUE(json::read_document(R"({"a":{"b":1},"c":[{"d":2}]})", &repeated));
  EXPECT_FALSE(repeated.any);
  EXPECT_FALSE(repeated.outer);

  auto inner = json::read_document(R"({"a":{"b":1,"b":{"x":[1]}},"c":3})", &repeated);
  ASSERT_TRUE(inner);
  // A repeat in a nested object sets only the general flag; outer is kept for names repeated in
  // the outermost object.
  EXPECT_TRUE(repeated.any);
  EXPECT_FALSE(repeated.outer);
  // The later value replaces the earlier one whole, even when its type differs: the number 1 gives
  // way to an object.
  EXPECT_EQ(*inner, json::Json::parse(R"({"a":{"b":{"x":[1]}},"c":3})"));

  auto outer = json::read_document(R"({"cmd":"a","id":1,"cmd":"b","id":2})", &repeated);
  ASSERT_TRUE(outer);
  EXPECT_TRUE(repeated.any);
  // Both names are given twice, but the second "cmd" comes before the second "id", so it is the
  // one named.
  EXPECT_EQ(repeated.outer, "cmd");
  EXPECT_EQ(*outer, json::Json::parse(R"({"cmd":"b","id":2})"));

  auto ordered = json::parse_ordered(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(ordered);
  // The repeated name keeps its first place and takes its last value, so z stays ahead of a. Only
  // the ordered form can show this.
  EXPECT_EQ(json::dump(*ordered), R"({"z":3,"a":2})");
}

TEST(JsonReader, ARefusedObjectStillTellsAMemberThatIsWithinBounds) {
  const std::string deep = nested_arrays(100000);
  // Inside one more array this makes a value one level over the limit by itself, without counting
  // the object around it.
  const std::string limit_deep = nested_arrays(kMaxNestingDepth);
  struct Case {
    std::string text;
    // Empty means that no member could be told, which differs from a JSON null: {"id":1e400} gives
    // null because the member is there but its number is out of range.
    std::optional<json::Json> id;
  };
  // Where the text is otherwise JSON, a member after the refused value is still found, so the
  // search must pass over brackets and escaped quotes inside strings. A syntax fault ends it: an
  // id after the bad byte is lost, and an unfinished second id also discards the whole first one.
  const Case cases[] = {
      {R"({"id":7,"args":{"x":)" + deep + "}}", json::Json(7)},
      {R"({"args":{"x":)" + deep + R"(},"id":"after"})", json::Json("after")},
      {R"({"id":[1,{"k":"v"}],"x":1e400})", json::Json::parse(R"([1,{"k":"v"}])")},
      {R"({"x":[1e400, "1e400 \" ]"],"id":3})", json::Json(3)},
      {R"({"id":1e400})", json::Json(nullptr)},
      // The member itself too deep, or the text not an object, or not JSON: nothing.
      {R"({"id":)" + deep + "}", std::nullopt},
      {R"({"id":[)" + limit_deep + "]}", std::nullopt},
      {"[" + deep + "]", std::nullopt},
      {R"({"x":1})", std::nullopt},
      // Not JSON: the member when it was read whole before the fault.
      {R"({"id":1,"x":1e400,})", json::Json(1)},
      {"{\"id\":5,\"x\":\"\xff\"}", json::Json(5)},
      {R"({"id":{"k":[1]},"x":"\ud800"})", json::Json::parse(R"({"k":[1]})")},
      {R"({"id":"a","cmd":"x")", json::Json("a")},
      {"{\"x\":\"\xff\",\"id\":5}", std::nullopt},
      {"{\"id\":\"a\xff\"}", std::nullopt},
      {R"({"id":[1,2)", std::nullopt},
      {R"({"id":1,"id":[2)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // Some of these texts run to hundreds of thousands of bytes, so the trace shows only their
    // start.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(json::member_of_refused(c.text, "id"), c.id);
  }
}

TEST(JsonReader, FindsAMemberNameGivenTwiceInsideTheValueAPathLeadsTo) {
  using Path = std::vector<std::string>;
  struct Case {
    const char* text;
    // Member names from the outermost object inwards; an empty path means the whole document.
    // Arrays are not stepped into on the way, though they are searched inside the value reached.
    Path path;
    std::optional<std::string> repeated;
  };
  // A name on the path that is itself given twice is reported too, as with the two "input"
  // members, while repeats beside the path are ignored. The same name in two different objects,
  // such as "b" inside "a" and next to it, is no repeat.
  const Case cases[] = {
      {R"({"args":{"input":{"a":1,"a":2}}})", {"args", "input"}, "a"},
      {R"({"args":{"input":[{"x":{"deep":1,"deep":2}}]}})", {"args", "input"}, "deep"},
      {R"({"args":{"input":{"a":1},"input":{"b":2}}})", {"args", "input"}, "input"},
      {R"({"args":{"input":{"a":1},"other":{"b":1,"b":2}}})", {"args", "input"}, std::nullopt},
      {R"({"id":1,"id":2,"args":{"input":{"a":1}}})", {"args", "input"}, std::nullopt},
      {R"({"args":{"other":{"input":{"a":1,"a":2}}}})", {"args", "input"}, std::nullopt},
      {R"({"args":[{"input":{"a":1,"a":2}}]})", {"args", "input"}, std::nullopt},
      {R"({"args":{"input":"a"}})", {"args", "input"}, std::nullopt},
      {R"({"args":{}})", {"args", "input"}, std::nullopt},
      {R"({"input":{"a":{"b":1,"c":2},"b":3}})", {"input"}, std::nullopt},
      {R"({"input":{"a":{"b":1,"b":2}}})", {"input"}, "b"},
      {R"({"a":1,"a":2})", {}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::first_repeated_key(c.text, c.path), c.repeated);
  }
}
