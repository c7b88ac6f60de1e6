#pragma once
// The canonical value encoding: the one byte form in which a formal switch stores and
// hashes its immutable facts. Every value has exactly one encoding (fixed-width
// big-endian numbers, length-prefixed texts and byte strings, objects in their
// declared field order, maps sorted by key bytes). Writing is generic over a value
// tree; reading is never generic: each stored record has its own strict reader built
// from the cursor primitives below, which refuses anything but the exact sequence of
// its fields, refuses trailing bytes and finally compares a re-encoding with the input.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvend::formal_switch {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// Tag bytes of the encoding.
namespace tag {
inline constexpr std::uint8_t kAbsent = 0;
inline constexpr std::uint8_t kNull = 1;
inline constexpr std::uint8_t kFalse = 2;
inline constexpr std::uint8_t kTrue = 3;
inline constexpr std::uint8_t kString = 16;
inline constexpr std::uint8_t kI64 = 17;
inline constexpr std::uint8_t kU64 = 18;
inline constexpr std::uint8_t kBytes = 32;
inline constexpr std::uint8_t kArray = 48;
inline constexpr std::uint8_t kObject = 49;
inline constexpr std::uint8_t kMap = 50;
}  // namespace tag

// The value tree. It owns all its texts, byte strings and children.
struct CanonicalValue {
  struct Absent {};
  struct Null {};
  struct I64 {
    std::int64_t value;
  };
  struct U64 {
    std::uint64_t value;
  };
  using Entries = std::vector<std::pair<std::string, CanonicalValue>>;
  using Array = std::vector<CanonicalValue>;
  // Fields in the producer's order; names unique within one object.
  struct Object {
    Entries fields;
  };
  // Text keys, unique; written in ascending order of their bytes whatever the order here.
  struct Map {
    Entries entries;
  };

  std::variant<Absent, Null, bool, std::string, I64, U64, Bytes, Array, Object, Map> value;
};

// Builders of the tree.
namespace cv {
CanonicalValue absent();
CanonicalValue null();
CanonicalValue boolean(bool value);
CanonicalValue string(std::string_view text);
CanonicalValue i64(std::int64_t value);
CanonicalValue u64(std::uint64_t value);
CanonicalValue bytes(ByteView value);
CanonicalValue array(CanonicalValue::Array items);
// An object from a fixed list of (name, value) pairs, in the list's order.
CanonicalValue object(CanonicalValue::Entries fields);
CanonicalValue map(CanonicalValue::Entries entries);
// A text, or null when there is none.
CanonicalValue string_or_null(const std::optional<std::string>& text);
// A text, or the absent value when there is none.
CanonicalValue string_or_absent(const std::optional<std::string>& text);
}  // namespace cv

// "CanonicalEnvelopeEncodingV1" as a complete string value: 36 bytes.
inline constexpr std::size_t kVersionPrefixSize = 36;

// Appends the encoding of `value` to `out`. The only error is
// "CANONICAL_DUPLICATE_FIELD"; after an error the buffer's contents are unspecified.
Result<void> encode_canonical_value(Bytes& out, const CanonicalValue& value);

// A versioned canonical document: the version prefix string and exactly one value.
Result<Bytes> canonical_bytes(const CanonicalValue& value);

// The reading position over one borrowed byte sequence; it only moves forward.
class Cursor {
 public:
  explicit Cursor(ByteView bytes) : bytes_(bytes) {}

  // The next n bytes: "CANONICAL_LENGTH_RANGE" when the position plus n leaves the
  // unsigned 64-bit range, "CANONICAL_TRUNCATED" when fewer than n bytes remain.
  Result<ByteView> take(std::uint64_t n);
  Result<std::uint8_t> byte();
  // Eight bytes as a big-endian number (the payload of both i64 and u64 values).
  Result<std::uint64_t> i64();
  // Success when every byte was read; else "CANONICAL_TRAILING_BYTES".
  Result<void> done() const;

  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return bytes_.size() - position_; }

 private:
  ByteView bytes_;
  std::uint64_t position_ = 0;
};

// Reading primitives; each advances the cursor and the first error ends the read.
Result<std::uint64_t> read_len(Cursor& cursor);
Result<void> expect_tag(Cursor& cursor, std::uint8_t expected);
Result<std::string> read_string(Cursor& cursor);
Result<Bytes> read_bytes(Cursor& cursor);
Result<Bytes32> read_bytes32(Cursor& cursor);
Result<void> begin_object(Cursor& cursor, std::uint64_t field_count);
Result<void> expect_field(Cursor& cursor, std::string_view name);

// Steps of the strict reading procedure shared by the record readers.
// The version prefix: "CANONICAL_ENCODING_VERSION_UNKNOWN" for another text.
Result<void> read_version_prefix(Cursor& cursor);
// A u64 or i64 value (its tag, then eight bytes).
Result<std::uint64_t> read_u64_value(Cursor& cursor);
Result<std::int64_t> read_i64_value(Cursor& cursor);
// The rest of a text whose tag 16 the caller already read from an optional slot:
// length, bytes, UTF-8 check.
Result<std::string> read_text_after_tag(Cursor& cursor);
// The final step: "CANONICAL_REENCODE_MISMATCH" unless `reencoded` equals `input`.
Result<void> require_same_bytes(ByteView input, const Result<Bytes>& reencoded);

// A strict record reader: reads a record's fields in schema order, keeps the first
// error and skips every later step once a step failed.
class StrictReader {
 public:
  explicit StrictReader(ByteView input) : input_(input), cursor_(input) {}

  // The version prefix, then an object of `field_count` fields.
  void document(std::uint64_t field_count);
  // A nested object value of `field_count` fields.
  void object(std::string_view name, std::uint64_t field_count);
  void object(std::uint64_t field_count);
  void text(std::string_view name, std::string& out);
  void u64(std::string_view name, std::uint64_t& out);
  void i64(std::string_view name, std::int64_t& out);
  void bytes(std::string_view name, Bytes& out);
  void bytes32(std::string_view name, Bytes32& out);
  // The element count of an array field.
  std::uint64_t array(std::string_view name);
  // An optional slot: the field name and its tag byte (nothing after an error).
  std::optional<std::uint8_t> slot(std::string_view name);
  // The text of an optional slot whose tag was 16.
  void slot_text(std::optional<std::string>& out);
  // Bytes left after the last field: "CANONICAL_TRAILING_BYTES".
  void done();
  void refuse(std::string code);

  bool ok() const { return !error_; }
  // The first error, or success.
  Result<void> status() const;
  ByteView input() const { return input_; }

 private:
  template <class T>
  bool keep(Result<T> result, T& out);
  bool keep(Result<void> result);

  ByteView input_;
  Cursor cursor_;
  std::optional<std::string> error_;
};

// Byte views of texts and the SHA-256 of bytes, for the digests built on documents.
ByteView bytes_of(std::string_view text);
std::string_view chars_of(ByteView bytes);
Bytes32 sha256_of(ByteView bytes);
// Lower-case hexadecimal, two digits a byte.
std::string hex(ByteView bytes);

}  // namespace tarvend::formal_switch
