// The canonical value encoding: every value's bytes against bytes written by hand,
// and each reading primitive against the input that must stop it.
#include "formal_switch/canonical.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "canonical_fixture.hpp"

using namespace tarvend;
using namespace tarvend::formal_switch;
namespace hand = tarvend::test::canonical;

namespace {

hand::Bytes encoded(const CanonicalValue& value) {
  Bytes out;
  auto r = encode_canonical_value(out, value);
  // A failed expectation doesn't stop the helper, so the caller still compares whatever was
  // written. The error is streamed, and so read, just when the result holds one.
  EXPECT_TRUE(r) << r.error();
  return out;
}

// Runs one read on a cursor over `input`: "ok" and the rest of the input, or the error.
std::string read_outcome(const hand::Bytes& input, const std::function<Result<void>(Cursor&)>& read) {
  // A new cursor for each call, so no case depends on where another one stopped.
  Cursor cursor(input);
  auto r = read(cursor);
  // The count shows whether a read took exactly its own bytes: "ok+1" means that one byte was left
  // for the next read.
  return r ? "ok+" + std::to_string(cursor.remaining()) : r.error();
}

// Throws away the value and keeps the error, so that reads with different result types fit the one
// function signature the case table uses.
template <class T>
Result<void> dropped(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

TEST(CanonicalEncoding, EachVariantHasItsOneByteForm) {
  struct Case {
    const char* what;
    CanonicalValue value;
    hand::Bytes expected;
  };
  // Short values are spelled out in hexadecimal, and longer ones are put together with the
  // fixture's writers. Map entries are given out of order and expected sorted, while object fields
  // stay as given. The key starting with 0x80 must come last: compared as signed chars it would be
  // negative and land before "Z". Its escape ends at the x, which isn't a hexadecimal digit. The
  // nested objects show that a name may repeat as long as it is in different objects.
  const std::vector<Case> cases = {
      {"absent", cv::absent(), hand::from_hex("00")},
      {"null", cv::null(), hand::from_hex("01")},
      {"false", cv::boolean(false), hand::from_hex("02")},
      {"true", cv::boolean(true), hand::from_hex("03")},
      {"string ab", cv::string("ab"), hand::from_hex("10 0000000000000002 6162")},
      {"empty string", cv::string(""), hand::from_hex("10 0000000000000000")},
      {"empty bytes", cv::bytes({}), hand::from_hex("20 0000000000000000")},
      {"empty array", cv::array({}), hand::from_hex("30 0000000000000000")},
      {"u64 1", cv::u64(1), hand::from_hex("12 0000000000000001")},
      {"i64 -1", cv::i64(-1), hand::from_hex("11 ffffffffffffffff")},
      {"i64 minimum", cv::i64(std::numeric_limits<std::int64_t>::min()), hand::from_hex("11 8000000000000000")},
      {"object a=true", cv::object({{"a", cv::boolean(true)}}),
       hand::from_hex("31 0000000000000001 10 0000000000000001 61 03")},
      {"array of a string and null", cv::array({cv::string("x"), cv::null()}),
       hand::from_hex("30 0000000000000002 10 0000000000000001 78 01")},
      // Keys by their bytes, unsigned: "a" < "ab" < "b"; "Z" < "a" < 0x80...
      {"map b, a, ab", cv::map({{"b", cv::u64(2)}, {"a", cv::u64(1)}, {"ab", cv::u64(3)}}),
       hand::cat(hand::Bytes{0x32}, hand::be64(3), hand::str("a"), hand::u64(1), hand::str("ab"), hand::u64(3),
                 hand::str("b"), hand::u64(2))},
      {"map with upper case and a high byte", cv::map({{"\x80x", cv::null()}, {"a", cv::null()}, {"Z", cv::null()}}),
       hand::cat(hand::Bytes{0x32}, hand::be64(3), hand::str("Z"), hand::null(), hand::str("a"), hand::null(),
                 hand::str("\x80x"), hand::null())},
      {"the same name in two nested objects",
       cv::object({{"x", cv::object({{"x", cv::u64(1)}})}, {"y", cv::object({{"x", cv::u64(2)}})}}),
       hand::obj({{"x", hand::obj({{"x", hand::u64(1)}})}, {"y", hand::obj({{"x", hand::u64(2)}})}})},
      // Texts are stored as given: a decomposed é stays two code points.
      {"decomposed text", cv::string("e\xcc\x81"), hand::str("e\xcc\x81")},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which would otherwise show two byte lists and no hint of
    // which entry they belong to.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoded(c.value), c.expected);
  }
}

TEST(CanonicalEncoding, RepeatedNamesInOneObjectOrMapAreRefused) {
  // Shared by the three calls, since just the refusal is compared and not what a refused value may
  // have written.
  Bytes out;
  EXPECT_EQ(encode_canonical_value(out, cv::object({{"x", cv::u64(1)}, {"x", cv::u64(2)}})).error(),
            "CANONICAL_DUPLICATE_FIELD");
  EXPECT_EQ(encode_canonical_value(out, cv::map({{"k", cv::null()}, {"k", cv::null()}})).error(),
            "CANONICAL_DUPLICATE_FIELD");
  // Deep inside an array as well.
  EXPECT_EQ(encode_canonical_value(out, cv::array({cv::object({{"y", cv::null()}, {"y", cv::null()}})})).error(),
            "CANONICAL_DUPLICATE_FIELD");
}

TEST(CanonicalEncoding, DocumentIsTheVersionPrefixAndOneValue) {
  auto bytes = canonical_bytes(cv::object({}));
  ASSERT_TRUE(bytes);
  // Even an empty object has its tag and an eight-byte count of 0, so the whole document is 36 + 9
  // = 45 bytes.
  EXPECT_EQ(*bytes, hand::doc(hand::obj({})));
  // Ties the program's constant to the real prefix: one tag byte, eight length bytes and 27
  // characters make 36.
  EXPECT_EQ(hand::str("CanonicalEnvelopeEncodingV1").size(), kVersionPrefixSize);
}

TEST(CanonicalReading, PrimitivesStopAtTheFirstDeparture) {
  using hand::from_hex;
  // Eight ff bytes, the largest length that the format can state.
  const auto max_length = hand::be64(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    const char* what;
    hand::Bytes input;
    std::function<Result<void>(Cursor&)> read;
    std::string expected;
  };
  // Many cases read a string, so that read is named once; the others carry their own lambda.
  const auto string = [](Cursor& c) { return dropped(read_string(c)); };
  // Tag errors give the expected and then the found tag in decimal: 0x10 and 0x11 appear as 16:17.
  // The largest length has two outcomes: from position 0 the end still fits in 64 bits and is
  // merely beyond the input, while from position 1 the sum wraps to 0 and is a range error. In the
  // text cases, 28 can't continue the sequence c3 opens, and eda080 would be the surrogate U+D800.
  // Digests are tried one byte short, one byte long and exact.
  const std::vector<Case> cases = {
      {"a string", hand::cat(hand::str("ab"), from_hex("ff")), string, "ok+1"},
      {"a string slot holding an i64", hand::i64(5), string, "CANONICAL_TAG_MISMATCH:16:17"},
      {"an object slot holding a string", hand::str("x"), [](Cursor& c) { return begin_object(c, 1); },
       "CANONICAL_TAG_MISMATCH:49:16"},
      {"a field named in another case", hand::str("OperationId"),
       [](Cursor& c) { return expect_field(c, "operationId"); },
       "CANONICAL_OBJECT_FIELD_ORDER:operationId:OperationId"},
      {"a length beyond the input", from_hex("10 0000000000000005 6162"), string, "CANONICAL_TRUNCATED"},
      {"the largest length after the first bytes", hand::cat(hand::Bytes{0x10}, max_length, from_hex("61")), string,
       "CANONICAL_LENGTH_RANGE"},
      {"the largest take at the start", from_hex("61"),
       [](Cursor& c) { return dropped(c.take(std::numeric_limits<std::uint64_t>::max())); }, "CANONICAL_TRUNCATED"},
      {"the largest take one byte in", from_hex("6161"),
       [](Cursor& c) {
         (void)c.byte();
         // The byte read before this moves the cursor to position 1, which is what makes the same
         // request overflow.
         return dropped(c.take(std::numeric_limits<std::uint64_t>::max()));
       },
       "CANONICAL_LENGTH_RANGE"},
      {"nothing at all", {}, string, "CANONICAL_TRUNCATED"},
      {"a length cut short", from_hex("10 00000000000000"), string, "CANONICAL_TRUNCATED"},
      {"an eight-byte number cut short", from_hex("12 00000000000001"),
       [](Cursor& c) { return dropped(read_u64_value(c)); }, "CANONICAL_TRUNCATED"},
      {"bytes c3 28 in a string", from_hex("10 0000000000000002 c328"), string, "CANONICAL_UTF8_INVALID"},
      {"a surrogate in a string", from_hex("10 0000000000000003 eda080"), string, "CANONICAL_UTF8_INVALID"},
      {"31 bytes in a digest", hand::bin(hand::filled(7, 31)), [](Cursor& c) { return dropped(read_bytes32(c)); },
       "CANONICAL_BYTES32_REQUIRED"},
      {"33 bytes in a digest", hand::bin(hand::filled(7, 33)), [](Cursor& c) { return dropped(read_bytes32(c)); },
       "CANONICAL_BYTES32_REQUIRED"},
      {"32 bytes in a digest", hand::bin(hand::filled(7, 32)), [](Cursor& c) { return dropped(read_bytes32(c)); },
       "ok+0"},
      {"an object with another field count", hand::obj({{"a", hand::null()}}),
       [](Cursor& c) { return begin_object(c, 2); }, "CANONICAL_OBJECT_FIELD_COUNT"},
      {"a byte left over", from_hex("00"), [](Cursor& c) { return c.done(); }, "CANONICAL_TRAILING_BYTES"},
      {"another version prefix", hand::str("CanonicalEnvelopeEncodingV2"),
       [](Cursor& c) { return read_version_prefix(c); }, "CANONICAL_ENCODING_VERSION_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_outcome(c.input, c.read), c.expected);
  }
}

TEST(CanonicalReading, TextsAndNumbersComeBackAsWritten) {
  // Three values lie back to back and are read with one cursor, so a read that stopped too early
  // or too late would spoil the next one.
  const auto input =
      hand::cat(hand::str("e\xcc\x81"), hand::i64(-2), hand::u64(std::numeric_limits<std::uint64_t>::max()));
  Cursor cursor(input);
  EXPECT_EQ(*read_string(cursor), "e\xcc\x81");
  EXPECT_EQ(*read_i64_value(cursor), -2);
  // The largest number is valid as a value; it is refused just where it stands for a length.
  EXPECT_EQ(*read_u64_value(cursor), std::numeric_limits<std::uint64_t>::max());
  // Succeeds because the three reads together used up the input.
  EXPECT_TRUE(cursor.done());
  // Leading zeros are kept, two lower-case digits to a byte, and no bytes give an empty text.
  EXPECT_EQ(hex(hand::from_hex("00ab10")), "00ab10");
  EXPECT_EQ(hex({}), "");
}
