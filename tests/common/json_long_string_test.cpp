// Long string values (a manuscript inside a request line) are decoded beside the
// parser: the value read must be the parser's own, byte for byte, and a text the
// parser refuses must be refused with the same words and position.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

using namespace tarvend;

namespace {

// A body long enough to take the long road, with `piece` (as written in JSON) inside,
// after a run longer than the shortest the reader takes apart from the parser.
std::string long_body(std::string_view piece) {
  std::string body;
  while (body.size() < 24000) body += "plain words, Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 \xF0\x9F\x98\x80 ";
  return body.substr(0, 12000) + std::string(piece) + body.substr(12000);
}

struct Case {
  const char* name;
  std::string text;
};

TEST(JsonLongStrings, TheValueReadIsTheParsersOwn) {
  const std::vector<Case> accepted = {
      {"raw letters", R"({"id":1,"args":{"content":")" + long_body("") + R"("}})"},
      {"every short escape", R"({"content":")" + long_body(R"(\" \\ \/ \b \f \n \r \t)") + R"("})"},
      {"\\u escapes, a pair and a NUL",
       R"({"content":")" + long_body(R"(\u00e9\u00E9 \u2014 \ud83d\ude00 \u0000 \u001f)") + R"("})"},
      {"in an array, twice", R"([")" + long_body("a") + R"(", 1, ")" + long_body(R"(\n)") + R"("])"},
      {"a long member name stays a name", R"({")" + long_body("") + R"(": ")" + long_body("") + R"("})"},
      {"white space before a colon", "{\"k\"\t:\n\"" + long_body("") + "\" }"},
      {"escapes after runs of every length, at every place in a word",
       R"({"content":")" + long_body([] {
         std::string runs;
         for (int n = 0; n < 20; ++n) runs += std::string(static_cast<std::size_t>(n), 'a') + R"(\n\u00e9\")";
         return runs;
       }()) + R"("})"},
      {"a \\u0001 anywhere keeps the whole text on the parser",
       R"({"a":"\u0001","content":")" + long_body("") + R"("})"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto read = json::read_document(c.text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, nlohmann::json::parse(c.text));
  }
}

// What the parser itself says of `text`, read whole a character at a time: the
// position it gives and its words without the library's decoration and without what
// it read; nothing where it takes the text.
std::optional<std::pair<std::size_t, std::string>> parser_refusal(const std::string& text) {
  try {
    [[maybe_unused]] const auto taken = nlohmann::json::parse(text);
    return std::nullopt;
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    what.remove_prefix(what.find(" - ") + 3);
    return std::pair{e.byte, std::string(what.substr(0, what.find("; last read")))};
  }
}

// A long text refused for a fault anywhere (in a long string, after one, in its name,
// at the text's end) is refused with the parser's own words at the parser's own
// position, though the reader never lets the parser step through the long runs.
TEST(JsonLongStrings, ARefusedTextIsRefusedAsTheParserRefusesIt) {
  const std::vector<Case> refused = {
      {"a lone high surrogate", R"([")" + long_body(R"(\ud800)") + R"("])"},
      {"a high surrogate before another escape", R"([")" + long_body(R"(\ud800\u0041)") + R"("])"},
      {"a lone low surrogate", R"([")" + long_body(R"(\udc00 x)") + R"("])"},
      {"a \\u without four digits", R"([")" + long_body(R"(\u12G4)") + R"("])"},
      {"a raw control character", "[\"" + long_body("\x01") + "\"]"},
      {"a raw line break", "[\"" + long_body("\n") + "\"]"},
      {"invalid UTF-8", "[\"" + long_body("\xC3\x28") + "\"]"},
      {"a sequence cut short by the closing quote", "[\"" + long_body("") + "\xE2\x82\"]"},
      {"a surrogate written in UTF-8", "[\"" + long_body("\xED\xA0\x80") + "\"]"},
      {"an overlong sequence", "[\"" + long_body("\xC0\x80") + "\"]"},
      {"an unknown escape", R"([")" + long_body(R"(\x)") + R"("])"},
      {"a backslash at the text's end", R"([")" + long_body("") + "\\"},
      {"no closing quote", R"({"id":1,"content":")" + long_body("")},
      {"a fault in a long member name", R"({")" + long_body("\x1f") + R"(":1})"},
      {"a fault in the second of two long strings", R"([")" + long_body("") + R"(",")" + long_body("\x02") + R"("])"},
      {"a fault in a short string after a long one", R"([")" + long_body("") + R"(","a\q"])"},
      {"a syntax fault after the string", R"([")" + long_body("") + R"(" 1])"},
      {"a syntax fault after a long member name", R"({")" + long_body("") + R"(" 1})"},
      {"a fault before any long string", R"({"id":tru,"content":")" + long_body("") + R"("})"},
      {"a \\u0001 elsewhere and a fault", R"({"a":"\u0001","b":")" + long_body("\x01") + R"("})"},
      {"a request line with one bad byte at the end of its content",
       R"({"id":1,"cmd":"save","args":{"content":")" + std::string(1 << 20, 'a') + "\x01\"}}"},
  };
  // Each fault again with another one after it: were the first taken for no fault, the
  // second would be the one named.
  std::vector<Case> with_a_later_fault = refused;
  for (const char* fault : {R"(\ud800)", R"(\ud800\u0041)", R"(\udc00 x)", R"(\u12G4)", R"(\x)", "\x01", "\n",
                            "\xC3\x28", "\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80"}) {
    with_a_later_fault.push_back(
        {"then another fault", R"([")" + long_body(fault) + R"(",")" + long_body("\x02") + R"("])"});
  }
  for (const auto& c : with_a_later_fault) {
    SCOPED_TRACE(c.name + std::string(" ") + c.text.substr(12000, 20));
    const auto parser = parser_refusal(c.text);
    ASSERT_TRUE(parser);
    auto read = json::read_document(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, json::ParseError::Kind::Syntax);
    EXPECT_EQ(read.error().position, parser->first);
    EXPECT_EQ(read.error().message,
              "not valid JSON at position " + std::to_string(parser->first) + ": " + parser->second);
  }
  // A number out of range after a long string is named where it starts; too deep a
  // text names no place.
  const std::string huge = R"([")" + long_body(R"(\n)") + R"(", 1e400])";
  auto number = json::read_document(huge);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message,
            "number out of range at position " + std::to_string(huge.find("1e400") + 1) + ": 1e400");
  const std::string deep = R"([")" + long_body("") + R"(",)" + std::string(json::kMaxNestingDepth, '[') +
                           std::string(json::kMaxNestingDepth + 1, ']');
  auto too_deep = json::read_document(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, json::ParseError::Kind::TooDeep);
  EXPECT_EQ(too_deep.error().position, 0u);
}

// The id of a long refused line is the one it gave whole before its fault, long or
// short, whatever it holds; none where it came after the fault or is cut by it.
TEST(JsonLongStrings, ALongRefusedTextStillGivesItsId) {
  const std::string bad = "\x01";
  const std::string long_id = long_body(R"(\u0001 \n)");
  struct IdCase {
    const char* name;
    std::string text;
    std::optional<nlohmann::json> id;
  };
  const std::vector<IdCase> cases = {
      {"a number before the fault", R"({"id":7,"content":")" + long_body(bad) + R"("})", nlohmann::json(7)},
      {"a short text holding the mark", R"({"id":"a\u0001b","content":")" + long_body(bad) + R"("})",
       nlohmann::json("a\x01" "b")},
      {"a long text itself", R"({"id":")" + long_id + R"(","content":")" + long_body(bad) + R"("})",
       nlohmann::json::parse(R"(")" + long_id + R"(")")},
      {"an object holding a long text", R"({"id":{"k":")" + long_id + R"("},"x":")" + long_body(bad) + R"("})",
       nlohmann::json::parse(R"({"k":")" + long_id + R"("})")},
      {"after the fault", R"({"content":")" + long_body(bad) + R"(","id":7})", std::nullopt},
      {"the faulty string itself", R"({"id":")" + long_body(bad) + R"("})", std::nullopt},
      {"a long valid text, a syntax fault after", R"({"content":")" + long_body("") + R"(","id":3,})",
       nlohmann::json(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::member_of_refused(c.text, "id"), c.id);
  }
}

TEST(JsonLongStrings, RepeatedMemberNamesAreStillSeen) {
  json::RepeatedKeys repeated;
  auto read = json::read_document(R"({"args":{"content":")" + long_body("") + R"(","content":"b"}})", &repeated);
  ASSERT_TRUE(read);
  EXPECT_TRUE(repeated.any);
  EXPECT_EQ((*read)["args"]["content"], "b");
}

}  // namespace
