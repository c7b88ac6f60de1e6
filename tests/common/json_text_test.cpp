// The JSON text writer must give the library's own bytes for every value, in both the
// plain and the ASCII form: every answer the shells send goes through it.
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/long_text.hpp"
#include "common/unicode.hpp"

namespace {

using tarvend::json::Json;
using tarvend::json::OrderedJson;

template <class J>
std::string library_text(const J& value, bool ascii) {
  return value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
}

template <class J>
std::string written_text(const J& value, bool ascii) {
  std::string out;
  tarvend::json::append(out, value, ascii);
  return out;
}

// Texts that meet every branch of an escape: controls, quote, backslash, slash, DEL,
// two-, three- and four-byte letters, runs longer than a word on both sides of them,
// and bytes that are not UTF-8 at all (a lone continuation, a cut sequence, an
// overlong form, an encoded surrogate, a code point beyond U+10FFFF).
const std::vector<std::string>& tricky_texts() {
  static const std::vector<std::string> texts = {
      "",
      "plain ascii that is longer than one eight-byte word",
      std::string("\0\x01\x07\b\t\n\x0b\f\r\x1f", 10),
      "quote \" backslash \\ slash / del \x7f end",
      "Gr\xc3\xb6\xc3\x9f" "e \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      "\xef\xbf\xbf\xee\x80\x80\xc2\x80\xc2\x9f",
      "12345678\"12345678\\12345678\n12345678\xc3\xa9" "12345678",
      "\x80",
      "ab\xc3",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 beyond",
      "valid \xc3\xa9 then \xff invalid \xe2\x82 cut",
  };
  return texts;
}

TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  for (const auto& text : tricky_texts()) {
    for (const bool ascii : {false, true}) {
      std::string out;
      tarvend::json::append_string(out, text, ascii);
      EXPECT_EQ(out, library_text(Json(text), ascii)) << "ascii=" << ascii << " text=" << Json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
  }
}

// Random values of every kind, nested, with texts made of the tricky pieces and of
// random bytes.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : random_(seed) {}

  std::string text() {
    std::string out;
    const int pieces = pick(0, 6);
    for (int i = 0; i < pieces; ++i) {
      switch (pick(0, 3)) {
        case 0: out += tricky_texts()[static_cast<std::size_t>(pick(0, static_cast<int>(tricky_texts().size()) - 1))]; break;
        case 1: out.append(static_cast<std::size_t>(pick(1, 40)), static_cast<char>(pick(0x20, 0x7e))); break;
        default: {
          const int n = pick(1, 12);
          for (int j = 0; j < n; ++j) out.push_back(static_cast<char>(pick(0, 255)));
        }
      }
    }
    return out;
  }

  template <class J>
  J value(int depth) {
    switch (pick(0, depth > 3 ? 6 : 8)) {
      case 0: return J(nullptr);
      case 1: return J(pick(0, 1) == 1);
      case 2: return J(static_cast<std::int64_t>(random_()) - static_cast<std::int64_t>(random_()) * 4096);
      case 3: return J(static_cast<std::uint64_t>(random_()) << 32 | random_());
      case 4: {
        static const std::vector<double> specials = {0.0, -0.0, 0.1, 1.5, -2.25, 1e300, 1e-300, 3.0,
                                                     std::numeric_limits<double>::infinity(),
                                                     std::numeric_limits<double>::quiet_NaN(), 123456789.125};
        if (pick(0, 1) == 0) return J(specials[static_cast<std::size_t>(pick(0, static_cast<int>(specials.size()) - 1))]);
        return J(std::ldexp(static_cast<double>(random_()), pick(-60, 60)));
      }
      case 5:
      case 6: return J(text());
      case 7: {
        J array = J::array();
        const int n = pick(0, 5);
        for (int i = 0; i < n; ++i) array.push_back(value<J>(depth + 1));
        return array;
      }
      default: {
        J object = J::object();
        const int n = pick(0, 5);
        for (int i = 0; i < n; ++i) object[text()] = value<J>(depth + 1);
        return object;
      }
    }
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::mt19937 random_;
};

TEST(JsonText, RandomValuesAreWrittenAsTheLibraryWritesThem) {
  RandomValues values(20240611);
  for (int i = 0; i < 3000; ++i) {
    const auto sorted = values.value<Json>(0);
    const auto ordered = values.value<OrderedJson>(0);
    for (const bool ascii : {false, true}) {
      ASSERT_EQ(written_text(sorted, ascii), library_text(sorted, ascii)) << "value " << i << " ascii=" << ascii;
      ASSERT_EQ(written_text(ordered, ascii), library_text(ordered, ascii)) << "value " << i << " ascii=" << ascii;
    }
    // A text written plainly turns into exactly the ASCII form.
    std::string ascii_form;
    tarvend::json::append_ascii(ascii_form, written_text(ordered, false));
    ASSERT_EQ(ascii_form, library_text(ordered, true)) << "value " << i;
    ASSERT_EQ(tarvend::json::dump(ordered), library_text(ordered, false));
  }
}

TEST(JsonText, NumbersAsTheLibraryWritesThem) {
  for (const double number : {0.0, -0.0, 2.5, 3.0, 1e21, 1.0 / 3.0, -1e-7, std::nan(""), -HUGE_VAL}) {
    std::string out;
    tarvend::json::append_number(out, number);
    EXPECT_EQ(out, library_text(Json(number), false)) << number;
  }
}

// The checker with its ASCII shortcut against ICU's decoder alone.
bool valid_by_icu_alone(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(JsonText, Utf8CheckAgreesWithTheDecoder) {
  RandomValues values(7);
  for (const auto& text : tricky_texts()) EXPECT_EQ(tarvend::unicode::is_valid_utf8(text), valid_by_icu_alone(text));
  for (int i = 0; i < 20000; ++i) {
    const auto text = values.text();
    ASSERT_EQ(tarvend::unicode::is_valid_utf8(text), valid_by_icu_alone(text)) << Json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

// The lossy writer puts U+FFFD where to_utf8_lossy does, run by run, with no copy of
// the text: its bytes are those of the lossy copy written as a valid text, whole,
// however the invalid sequences fall (at the start, the end, back to back, cut short).
TEST(JsonText, LossyStringsAreTheLossyCopyWritten) {
  RandomValues values(11);
  std::vector<std::string> texts = tricky_texts();
  texts.push_back("\xff\xfe");
  texts.push_back(std::string(20, 'a') + "\xe2\x82");
  for (int i = 0; i < 20000; ++i) texts.push_back(values.text());
  for (const auto& text : texts) {
    tarvend::LongText out;
    out.append("[");
    tarvend::json::append_lossy_utf8_string(out, text);
    ASSERT_EQ(out.view(), "[" + library_text(Json(tarvend::unicode::to_utf8_lossy(text)), false))
        << Json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

namespace {

// The page script's own number texts (ECMAScript Number to String), which a canonical
// text the page also computes must use; integers stay as they are.
TEST(JsonText, FractionsAsThePageScriptWritesThem) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {2.0, "2"},           {-0.0, "0"},          {100.0, "100"},
      {0.1, "0.1"},       {-2.5, "-2.5"},       {1e-6, "0.000001"},   {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1.25e22, "1.25e+22"},
      {123456.789, "123456.789"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(tarvend::json::dump_sorted(Json(number), tarvend::json::Fractions::Script), expected) << expected;
  }
  const Json mixed = Json::parse(R"({"b":[1,2.0,-3],"a":{"z":"\u0001/é","y":1e2}})");
  EXPECT_EQ(tarvend::json::dump_sorted(mixed, tarvend::json::Fractions::Script),
            "{\"a\":{\"y\":100,\"z\":\"\\u0001/\xC3\xA9\"},\"b\":[1,2,-3]}");
  EXPECT_EQ(tarvend::json::dump_sorted(mixed, tarvend::json::Fractions::Library), tarvend::json::dump(mixed));
}

}  // namespace
