#include <gtest/gtest.h>
#include <unicode/uclean.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

using namespace tarvend;

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Fnv1aKnownVectors) {
  struct Case {
    const char* input;
    std::uint32_t h32;
    std::uint64_t h64;
  };
  const Case cases[] = {
      {"", 0x811c9dc5U, 0xcbf29ce484222325ULL},
      {"a", 0xe40c292cU, 0xaf63dc4c8601ec8cULL},
      {"foobar", 0xbf9cf968U, 0x85944171f73967e8ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest::fnv1a32(c.input), c.h32) << c.input;
    EXPECT_EQ(digest::fnv1a64(c.input), c.h64) << c.input;
  }
  EXPECT_EQ(digest::fnv1a64_update(digest::fnv1a64("foo"), "bar"), digest::fnv1a64("foobar"));
  EXPECT_EQ(digest::hex16(0xabcULL), "0000000000000abc");
}

TEST(Ids, UuidV4FormatAndUniqueness) {
  const auto a = ids::new_uuid_v4();
  const auto b = ids::new_uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_TRUE(ids::is_uuid_v4(a));
  EXPECT_EQ(a.size(), 36u);
  EXPECT_FALSE(ids::is_uuid_v4("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
  EXPECT_TRUE(ids::is_uuid_v4("6F9619FF-8B86-4011-B42D-00C04FC964FF", false));
  EXPECT_FALSE(ids::is_uuid_v4("6f9619ff-8b86-1011-b42d-00c04fc964ff"));  // version 1
  EXPECT_FALSE(ids::is_uuid_v4("6f9619ff-8b86-4011-c42d-00c04fc964ff"));  // wrong variant
}

TEST(Json, SortedAndDeclaredOrderAndIntegers) {
  json::OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = 1.0;
  ordered["Beta"] = {{"y", 2}, {"x", nullptr}};
  EXPECT_EQ(json::dump(ordered), R"({"zeta":1,"alpha":1.0,"Beta":{"y":2,"x":null}})");
  EXPECT_EQ(json::dump_sorted(ordered), R"({"Beta":{"x":null,"y":2},"alpha":1.0,"zeta":1})");
  auto parsed = json::parse(R"({"b":"é","a":[1,1.5]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::dump(*parsed), "{\"a\":[1,1.5],\"b\":\"é\"}");
  EXPECT_FALSE(json::parse("{bad").has_value());
  // Keys compare by bytes: upper-case ASCII before lower-case, multi-byte last.
  auto bytes = json::parse(R"({"é":1,"a":2,"Z":3})");
  EXPECT_EQ(json::dump(*bytes), "{\"Z\":3,\"a\":2,\"é\":1}");
}

TEST(Json, SameValueKeepsIntegersApartFromFractions) {
  using J = nlohmann::json;
  const auto parsed = [](const char* text) { return J::parse(text); };
  struct Case {
    J a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {J(1), J(1.0), false},
      {parsed("1"), J(std::int64_t{1}), true},  // read as unsigned, made as signed
      {parsed("18446744073709551615"), J(std::int64_t{-1}), false},
      {J(-3), J(-3), true},
      {J(0.5), parsed("0.5"), true},
      {parsed(R"({"b":[1,{"c":null}],"a":"x"})"), parsed(R"({"a":"x","b":[1,{"c":null}]})"), true},
      {parsed(R"({"a":[1,2]})"), parsed(R"({"a":[2,1]})"), false},
      {parsed(R"({"a":[1]})"), parsed(R"({"a":[1.0]})"), false},
      {parsed(R"({"a":1})"), parsed(R"({"a":1,"b":null})"), false},
      {J("1"), J(1), false},
      {J(nullptr), J::object(), false},
      {J(true), J(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvend::json::same_value(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(tarvend::json::same_value(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(Time, Rfc3339FormatAndParse) {
  EXPECT_EQ(time::rfc3339_utc_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(time::rfc3339_utc_millis(1797146490123), "2026-12-13T07:21:30.123Z");
  EXPECT_EQ(time::rfc3339_utc_seconds(1797146490123), "2026-12-13T07:21:30Z");
  EXPECT_EQ(time::parse_rfc3339_ms("2026-12-13T07:21:30.123Z"), 1797146490123);
  EXPECT_EQ(time::parse_rfc3339_ms("2026-12-13T08:21:30.123+01:00"), 1797146490123);
  EXPECT_EQ(time::parse_rfc3339_ms("2024-02-29T00:00:00Z").has_value(), true);
  for (const char* bad : {"2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-13 07:21:30", "2026-12-13T07:21:30",
                          "2026-12-13T07:21:30.Z", ""}) {
    EXPECT_FALSE(time::parse_rfc3339_ms(bad).has_value()) << bad;
  }
}

TEST(Time, MonotonicClockStartsNearZeroAndNeverDecreases) {
  time::SystemMonotonicClock clock;
  const auto first = clock.now_ms();
  EXPECT_LT(first, 1000u);
  EXPECT_GE(clock.now_ms(), first);
}

// Run alone, in a process of its own, by the test below: ICU finds no memory for
// anything from its first allocation on, as under a memory limit reached before ICU
// made its caches. A short text is lowered without ICU's memory; a long one needs it,
// and its lack is thrown as every other lack of memory is, never answered as "".
TEST(UnicodeChild, DISABLED_LowersWhileICUFindsNoMemory) {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(
      nullptr, [](const void*, size_t) -> void* { return nullptr; },
      [](const void*, void*, size_t) -> void* { return nullptr; }, [](const void*, void* block) { std::free(block); },
      &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(unicode::to_lower_full("ÀBC İ"), "àbc i̇");
  EXPECT_THROW((void)unicode::to_lower_full(std::string(100, 'A')), std::bad_alloc);
}

// ICU hands out a locale it had no memory for as a null reference: the lower-case
// mapping never asks for one, so a start under a memory limit is refused, never ended
// by a fault.
TEST(Unicode, LowerCaseMappingWithoutICUMemoryNeverFaults) {
  const test::TempDir scratch;
  const test::ChildRun run =
      test::run_child({test::own_program_path(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=UnicodeChild.DISABLED_LowersWhileICUFindsNoMemory"},
                      {}, "", scratch.path());
  EXPECT_EQ(run.exit_status, 0) << "signal " << run.signal << "\n" << run.out << run.err;
}

TEST(Unicode, TrimLowerCount) {
  EXPECT_EQ(unicode::trim_white_space("\u3000 \t abc d\u00a0\n"), "abc d");
  EXPECT_EQ(unicode::trim_white_space(" \u200b "), "\u200b");  // ZWSP is not White_Space
  EXPECT_EQ(unicode::to_lower_full("ÀBC İ"), "àbc i̇");        // full mapping of U+0130
  EXPECT_EQ(unicode::scalar_count("a€😀"), 3u);
  EXPECT_TRUE(unicode::is_valid_utf8("a€😀"));
  EXPECT_FALSE(unicode::is_valid_utf8("\xC3\x28"));
  EXPECT_EQ(unicode::to_utf8_lossy("a\xFF"), "a\uFFFD");
}

// The form in which case-insensitive file systems compare names: one code point for
// one, so every spelling of a name meets at one text and nothing grows into two.
TEST(Unicode, SimpleUpperCaseMapsEachCodePointAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notes-2024.md", "NOTES-2024.MD"},
      {"\u00e4rger \u00c4rger", "\u00c4RGER \u00c4RGER"},
      {"\u03c3\u03c2\u03a3", "\u03a3\u03a3\u03a3"},  // both small sigmas
      {"stra\u00dfe", "STRA\u00dfE"},                    // never "SS"
      {"\u0131", "I"},                                    // dotless i, as those tables have it
      {"\u6587\U0001F600", "\u6587\U0001F600"},
      {"a\xFF\xC3" "b", "A\xFF\xC3" "B"},  // bytes that are not UTF-8 stay
  };
  for (const auto& [text, upper] : cases) {
    EXPECT_EQ(unicode::to_upper_simple(text), upper) << text;
  }
}

// The size every spelling of a name with one simple upper-case form is measured by:
// the longest of each character's spellings, the same for all of them.
TEST(Unicode, LongestCaseSpellingSizeIsThatOfEveryCharactersLongestSpelling) {
  const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
      {{"Plan.md", "PLAN.MD"}, 7},
      {{"I", "i", "\u0131"}, 2},                   // dotless ı
      {{"S", "s", "\u017f"}, 2},                   // long ſ
      {{"\u023a", "\u2c65"}, 3},                  // Ⱥ, ⱥ
      {{"\u026b", "\u2c62"}, 3},                  // ɫ, Ɫ
      {{"\u00df"}, 2},                             // ß stays apart from ẞ
      {{"\u03c3\u03c2\u03a3"}, 6},
      {{"\u6587\U0001F600"}, 7},
      {{"a\xFF\xC3" "b"}, 4},                     // bytes that are not UTF-8 count as they are
  };
  for (const auto& [spellings, size] : cases) {
    for (const auto& text : spellings) EXPECT_EQ(unicode::longest_case_spelling_size(text), size) << text;
  }
}
