// Long string values (a manuscript inside a request line) are decoded beside the
// parser: the value read must be the parser's own, byte for byte, and a text the
// parser refuses must be refused with the same words and position.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

using namespace tarvend;

namespace {

// A body long enough to take the long road, with `piece` (as written in JSON) inside.
std::string long_body(std::string_view piece) {
  std::string body;
  while (body.size() < 6000) body += "plain words, Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 \xF0\x9F\x98\x80 ";
  return body.substr(0, 3000) + std::string(piece) + body.substr(3000);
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

TEST(JsonLongStrings, ARefusedTextIsRefusedAsTheParserRefusesIt) {
  // What the parser alone says, for the same text with the long road closed (a
  // "\u0001" keeps a text on the parser).
  const std::string prefix = R"({"x":"\u0001","t":)";
  const auto parser_alone = [&](const std::string& text) {
    auto read = json::read_document(prefix + text + "}");
    return read ? std::string("accepted") : read.error().message;
  };
  const std::vector<Case> refused = {
      {"a lone high surrogate", R"([")" + long_body(R"(\ud800)") + R"("])"},
      {"a lone low surrogate", R"([")" + long_body(R"(\udc00 x)") + R"("])"},
      {"a raw control character", "[\"" + long_body("\x01") + "\"]"},
      {"invalid UTF-8", "[\"" + long_body("\xC3\x28") + "\"]"},
      {"an unknown escape", R"([")" + long_body(R"(\x)") + R"("])"},
      {"a syntax fault after the string", R"([")" + long_body("") + R"(" 1])"},
      {"a number out of range after it", R"([")" + long_body("") + R"(", 1e400])"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto read = json::read_document(c.text);
    ASSERT_FALSE(read);
    // The same fault at the same place: the wrapped text puts it the prefix later.
    const auto alone = parser_alone(c.text);
    ASSERT_NE(alone, "accepted");
    EXPECT_EQ(read.error().message.substr(read.error().message.find(':')),
              alone.substr(alone.find(':')));
    const auto position = [](const std::string& message) {
      const auto digits = message.find_first_of("0123456789");
      return digits == std::string::npos ? 0 : std::stoul(message.substr(digits));
    };
    EXPECT_EQ(position(read.error().message) + prefix.size(), position(alone));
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
