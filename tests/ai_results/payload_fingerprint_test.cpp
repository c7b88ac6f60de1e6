// The payload fingerprint the page computes as well: the canonical text's bytes and
// the hash over its code points, compared with values worked out by hand.
#include "ai_results/payload_fingerprint.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvend::ai_results {
namespace {

struct FingerprintCase {
  const char* json_text;
  const char* canonical;
  const char* fingerprint;
};

TEST(PayloadFingerprint, MatchesHandComputedValues) {
  const FingerprintCase cases[] = {
      {"{}", "{}", "mv13-a6-5465b825"},
      {R"({"a":"x","b":1})", R"({"a":"x","b":1})", "mv13-a6-f7b213ed"},
      {R"({ "b": 1, "a": "x" })", R"({"a":"x","b":1})", "mv13-a6-f7b213ed"},
      {"[1,2]", "[1,2]", "mv13-a6-7d8e8676"},
      {"[2,1]", "[2,1]", "mv13-a6-40569d7e"},
      // Non-ASCII enters once per code point (a byte-wise hash gives mv13-a6-09cb9273);
      // "/" stays as it is.
      {"{\"a\":\"\\u00e9/\\u4e2d\\ud83d\\ude00\"}", "{\"a\":\"\xC3\xA9/\xE4\xB8\xAD\xF0\x9F\x98\x80\"}",
       "mv13-a6-a3d8285b"},
      {R"("l\u00ednea")", "\"l\xC3\xADnea\"", "mv13-a6-8b3da14c"},
      // Control characters: the short escapes, the rest as \u00xx in lower case; DEL as is.
      {R"({"a":"\u0001\b\t\n\f\r\u001F\"\\"})", R"({"a":"\u0001\b\t\n\f\r\u001f\"\\"})", "mv13-a6-5f9415dc"},
      {R"("x\u007f")", "\"x\x7F\"", "mv13-a6-1b29fcde"},
      // Fractions as the page script writes them; a whole fraction as an integer.
      {R"({"n":1.5,"m":100,"e":1e-7,"f":1e21})", R"({"e":1e-7,"f":1e+21,"m":100,"n":1.5})", "mv13-a6-db3e0b14"},
      {R"({"a":2.0})", R"({"a":2})", "mv13-a6-8b9c067a"},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.json_text);
    ASSERT_TRUE(value) << c.json_text;
    EXPECT_EQ(canonical_payload_text(*value), c.canonical) << c.json_text;
    EXPECT_EQ(mv14_a1_c4_canonical_fingerprint(*value), c.fingerprint) << c.json_text;
  }
}

TEST(PayloadFingerprint, WellFormedTest) {
  const std::pair<const char*, bool> cases[] = {
      {"mv13-a6-5465b825", true},   {"mv13-a6-5465B825", true},  {"mv13-a6-ABCDEF09", true},
      {"mv13-a6-5465b82", false},   {"mv13-a6-5465b8250", false}, {"mv14-a6-5465b825", false},
      {"MV13-A6-5465b825", false},  {"mv13-a6-5465b82g", false}, {"mv13-a6- 465b825", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mv14_a1_c4_bounded_fingerprint(text), expected) << text;
}

}  // namespace
}  // namespace tarvend::ai_results
