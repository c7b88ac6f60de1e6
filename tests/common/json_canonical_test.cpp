// The canonical text (dump_sorted) byte for byte: what a digest over it is taken of.
// Every expected text here is written by hand, and the digest below was computed over
// the written bytes with a separate SHA-256 tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"

namespace json = tarvend::json;

namespace {

struct CanonicalCase {
  const char* sent;
  std::string canonical;
};

TEST(CanonicalJson, ReadTextsAreWrittenInTheirCanonicalBytes) {
  const std::vector<CanonicalCase> cases = {
      // Layout: no white space, members by key bytes, a repeated key keeps the last value.
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"é":1,"Z":2,"ab":4,"a":3,"a\u0000":5})", "{\"Z\":2,\"a\":3,\"a\\u0000\":5,\"ab\":4,\"é\":1}"},
      {R"({"o":{"y":[{"b":1,"a":2}],"x":{}}})", R"({"o":{"x":{},"y":[{"a":2,"b":1}]}})"},
      // Strings: the seven short escapes, lower-case \u00xx below U+0020, the rest raw.
      {R"(["\/", "\u00e9", "\u007f", "\u2028", "\ud83d\ude00"])", "[\"/\",\"é\",\"\x7f\",\"\u2028\",\"\U0001F600\"]"},
      {R"(["\"\\\b\f\n\r\t"])", R"(["\"\\\b\f\n\r\t"])"},
      {R"(["\u0001\u001F\u000b\u0000"])", R"(["\u0001\u001f\u000b\u0000"])"},
      // Integers as integers over the whole signed and unsigned range.
      {"[0,1,-5,9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[0,1,-5,9223372036854775807,-9223372036854775808,18446744073709551615]"},
      // Every other number as the shortest double that reads back the same.
      {"[1.0,1.50,1e2,0.1,12.5e-1,-0.0,0.0]", "[1.0,1.5,100.0,0.1,1.25,-0.0,0.0]"},
      {"[1e15,1e16,1e21,123456789012345678901234]", "[1000000000000000.0,1e16,1e21,1.2345678901234569e23]"},
      {"[0.0001,0.00001,0.000001,1.5e-7,5e-324]", "[0.0001,0.00001,1e-6,1.5e-7,5e-324]"},
      {"[18446744073709551616,1.7976931348623157e308,0.30000000000000004]",
       "[1.8446744073709552e19,1.7976931348623157e308,0.30000000000000004]"},
  };
  for (const auto& c : cases) {
    auto read = json::parse(c.sent);
    ASSERT_TRUE(read) << c.sent << ": " << read.error();
    EXPECT_EQ(json::dump_sorted(*read), c.canonical) << c.sent;
    // The canonical text reads back to itself.
    auto again = json::parse(c.canonical);
    ASSERT_TRUE(again) << c.canonical;
    EXPECT_EQ(json::dump_sorted(*again), c.canonical);
  }
}

TEST(CanonicalJson, OrderedValuesGiveTheSameBytesAsReadOnes) {
  json::OrderedJson ordered;
  ordered["n"] = json::OrderedJson::array({1, -2, 1.0, 0.1, 1e21, -0.0});
  ordered["b"] = "é\x01";
  ordered["a"] = "x/y";
  const std::string expected = "{\"a\":\"x/y\",\"b\":\"é\\u0001\",\"n\":[1,-2,1.0,0.1,1e21,-0.0]}";
  EXPECT_EQ(json::dump_sorted(ordered), expected);
  EXPECT_EQ(expected.size(), 55u);
  EXPECT_EQ(tarvend::digest::sha256_hex(json::dump_sorted(ordered)),
            "419d014fb7e15d9bfcfcb43a3c21ba9ac30a63a9d4cc689731ea87d5f93021b7");
}

}  // namespace
