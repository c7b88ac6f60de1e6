/*
 * Turns value trees into canonical bytes and reads stored records back from them. Writing walks
 * the tree recursively, with one Encoder call per node appending a tag byte and then the payload
 * to a shared buffer. Reading moves a Cursor over borrowed input through small primitives, which
 * StrictReader chains in a record's field order. The reader holds on to its first error and makes
 * later steps do nothing, so a caller can run the whole sequence and ask status() once, before it
 * uses any value read.
 */
#include "formal_switch/canonical.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "formal_switch/registry.hpp"

namespace tarvend::formal_switch {

namespace cv {
CanonicalValue absent() { return {CanonicalValue::Absent{}}; }
CanonicalValue null() { return {CanonicalValue::Null{}}; }
CanonicalValue boolean(bool value) { return {value}; }
CanonicalValue string(std::string_view text) { return {std::string(text)}; }
CanonicalValue i64(std::int64_t value) { return {CanonicalValue::I64{value}}; }
// Kept apart from i64 by its tag: the number 5 gives the same eight payload bytes in both, but
// starts with 18 here and 17 there.
CanonicalValue u64(std::uint64_t value) { return {CanonicalValue::U64{value}}; }
CanonicalValue bytes(ByteView value) { return {Bytes(value.begin(), value.end())}; }
CanonicalValue array(CanonicalValue::Array items) { return {std::move(items)}; }
CanonicalValue object(CanonicalValue::Entries fields) { return {CanonicalValue::Object{std::move(fields)}}; }
CanonicalValue map(CanonicalValue::Entries entries) { return {CanonicalValue::Map{std::move(entries)}}; }
CanonicalValue string_or_null(const std::optional<std::string>& text) { return text ? string(*text) : null(); }
// Not interchangeable with string_or_null: a missing text becomes tag 0 here and tag 1 there, so
// swapping them changes the stored bytes and every digest over them.
CanonicalValue string_or_absent(const std::optional<std::string>& text) { return text ? string(*text) : absent(); }
}  // namespace cv

namespace {

constexpr std::string_view kDuplicateField = "CANONICAL_DUPLICATE_FIELD";
constexpr std::string_view kTruncated = "CANONICAL_TRUNCATED";

// Highest byte first; the cast keeps the low eight bits of each shift. 258 becomes six zero bytes,
// then 1 and 2.
void append_u64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length counts payload bytes, not characters. The text "ab" takes 11 bytes: tag 16, the
// eight-byte length 2, then the two letters.
void append_sized(Bytes& out, std::uint8_t tag_byte, ByteView payload) {
  out.push_back(tag_byte);
  append_u64(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

void append_text(Bytes& out, std::string_view text) { append_sized(out, tag::kString, bytes_of(text)); }

// One overload for each alternative of the value variant, so std::visit picks the encoding by
// type; containers come back through encode_canonical_value for their children.
struct Encoder {
  Bytes& out;

  Result<void> operator()(const CanonicalValue::Absent&) { return put(tag::kAbsent); }
  Result<void> operator()(const CanonicalValue::Null&) { return put(tag::kNull); }
  Result<void> operator()(bool value) { return put(value ? tag::kTrue : tag::kFalse); }
  Result<void> operator()(const std::string& text) {
    append_text(out, text);
    return {};
  }
  Result<void> operator()(const CanonicalValue::I64& v) {
    out.push_back(tag::kI64);
    // The cast keeps the two's complement bits, so -1 is written as eight bytes of 255 and
    // read_i64_value can turn it back.
    append_u64(out, static_cast<std::uint64_t>(v.value));
    return {};
  }
  Result<void> operator()(const CanonicalValue::U64& v) {
    out.push_back(tag::kU64);
    append_u64(out, v.value);
    return {};
  }
  Result<void> operator()(const Bytes& bytes) {
    append_sized(out, tag::kBytes, bytes);
    return {};
  }
  Result<void> operator()(const CanonicalValue::Array& items) {
    out.push_back(tag::kArray);
    append_u64(out, items.size());
    for (const auto& item : items) {
      if (auto r = encode_canonical_value(out, item); !r) return r;
    }
    return {};
  }
  Result<void> operator()(const CanonicalValue::Object& object) {
    out.push_back(tag::kObject);
    append_u64(out, object.fields.size());
    // Views into the object's own names, which outlive the loop. Fields go out in the given order,
    // unsorted, so a repeated name is found only after earlier fields were written.
    std::set<std::string_view> seen;
    for (const auto& [name, value] : object.fields) {
      if (!seen.insert(name).second) return fail(std::string(kDuplicateField));
      append_text(out, name);
      if (auto r = encode_canonical_value(out, value); !r) return r;
    }
    return {};
  }
  Result<void> operator()(const CanonicalValue::Map& map) {
    // Sorted references to the entries: std::string compares its bytes as unsigned.
    std::vector<const CanonicalValue::Entries::value_type*> sorted;
    // Pointers leave the const tree in its own order and spare copying whole subtrees.
    sorted.reserve(map.entries.size());
    for (const auto& entry : map.entries) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    // Equal keys would give two encodings of one map.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      // Sorting has put equal keys side by side, so comparing neighbours finds every duplicate,
      // here before the map's first byte is written.
      if (sorted[i - 1]->first == sorted[i]->first) return fail(std::string(kDuplicateField));
    }
    out.push_back(tag::kMap);
    append_u64(out, sorted.size());
    for (const auto* entry : sorted) {
      append_text(out, entry->first);
      if (auto r = encode_canonical_value(out, entry->second); !r) return r;
    }
    return {};
  }

  Result<void> put(std::uint8_t byte) {
    out.push_back(byte);
    return {};
  }
};

}  // namespace

Result<void> encode_canonical_value(Bytes& out, const CanonicalValue& value) {
  return std::visit(Encoder{out}, value.value);
}

Result<Bytes> canonical_bytes(const CanonicalValue& value) {
  Bytes out;
  // The prefix is an ordinary string value: 1 tag byte, 8 length bytes and 27 characters make the
  // 36 of kVersionPrefixSize.
  append_text(out, kCanonicalEncodingVersion);
  if (auto r = encode_canonical_value(out, value); !r) return std::unexpected(r.error());
  return out;
}

Result<ByteView> Cursor::take(std::uint64_t n) {
  // Written as a subtraction because position_ + n could wrap round: at position 45, a length of
  // 2^64 - 1 would come out as 44. Both checks precede the move, so a refused take leaves the
  // position where it was.
  if (n > std::numeric_limits<std::uint64_t>::max() - position_) return fail("CANONICAL_LENGTH_RANGE");
  if (n > remaining()) return fail(std::string(kTruncated));
  // A view into the input, not a copy: it is valid only as long as the caller's bytes are.
  const auto slice = bytes_.subspan(position_, n);
  position_ += n;
  return slice;
}

Result<std::uint8_t> Cursor::byte() {
  if (remaining() == 0) return fail(std::string(kTruncated));
  return bytes_[position_++];
}

Result<std::uint64_t> Cursor::i64() {
  auto eight = take(8);
  if (!eight) return std::unexpected(eight.error());
  std::uint64_t value = 0;
  // Folds the bytes from the highest down, undoing append_u64: after six zeros, 1 and 2 give (1 <<
  // 8) | 2 = 258.
  for (auto b : *eight) value = (value << 8) | b;
  return value;
}

Result<void> Cursor::done() const {
  if (remaining() != 0) return fail("CANONICAL_TRAILING_BYTES");
  return {};
}

// Returns the number as found. take later holds a byte length against what remains, and
// begin_object compares a field count with the expected one.
Result<std::uint64_t> read_len(Cursor& cursor) {
  if (cursor.remaining() < 8) return fail(std::string(kTruncated));
  return cursor.i64();
}

// Consumes the tag even when it does not match. The error gives the expected tag first, then the
// one found: a null where a text is due reads "CANONICAL_TAG_MISMATCH:16:1".
Result<void> expect_tag(Cursor& cursor, std::uint8_t expected) {
  auto found = cursor.byte();
  if (!found) return std::unexpected(found.error());
  if (*found != expected) {
    return fail("CANONICAL_TAG_MISMATCH:" + std::to_string(expected) + ":" + std::to_string(*found));
  }
  return {};
}

Result<std::string> read_string(Cursor& cursor) {
  if (auto t = expect_tag(cursor, tag::kString); !t) return std::unexpected(t.error());
  return read_text_after_tag(cursor);
}

Result<std::string> read_text_after_tag(Cursor& cursor) {
  auto length = read_len(cursor);
  if (!length) return std::unexpected(length.error());
  auto bytes = cursor.take(*length);
  if (!bytes) return std::unexpected(bytes.error());
  const auto text = chars_of(*bytes);
  // Checked on the borrowed bytes, before the text is copied out.
  if (!unicode::is_valid_utf8(text)) return fail("CANONICAL_UTF8_INVALID");
  return std::string(text);
}

Result<Bytes> read_bytes(Cursor& cursor) {
  if (auto t = expect_tag(cursor, tag::kBytes); !t) return std::unexpected(t.error());
  auto length = read_len(cursor);
  if (!length) return std::unexpected(length.error());
  auto bytes = cursor.take(*length);
  if (!bytes) return std::unexpected(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

Result<Bytes32> read_bytes32(Cursor& cursor) {
  auto bytes = read_bytes(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  // The value is stored as an ordinary byte string with its own length, so the fixed size must be
  // checked before the copy into the array.
  if (bytes->size() != 32) return fail("CANONICAL_BYTES32_REQUIRED");
  Bytes32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<void> begin_object(Cursor& cursor, std::uint64_t field_count) {
  if (auto t = expect_tag(cursor, tag::kObject); !t) return t;
  auto count = read_len(cursor);
  if (!count) return std::unexpected(count.error());
  // The count must match exactly, so a record with a field too many or too few is refused before a
  // field name is read.
  if (*count != field_count) return fail("CANONICAL_OBJECT_FIELD_COUNT");
  return {};
}

Result<void> expect_field(Cursor& cursor, std::string_view name) {
  auto found = read_string(cursor);
  if (!found) return std::unexpected(found.error());
  // Names the field wanted, then the one found. Fields are not searched for, so a right name in
  // the wrong place fails here too.
  if (*found != name) return fail("CANONICAL_OBJECT_FIELD_ORDER:" + std::string(name) + ":" + *found);
  return {};
}

Result<void> read_version_prefix(Cursor& cursor) {
  auto version = read_string(cursor);
  if (!version) return std::unexpected(version.error());
  if (*version != kCanonicalEncodingVersion) return fail("CANONICAL_ENCODING_VERSION_UNKNOWN");
  return {};
}

Result<std::uint64_t> read_u64_value(Cursor& cursor) {
  if (auto t = expect_tag(cursor, tag::kU64); !t) return std::unexpected(t.error());
  return cursor.i64();
}

Result<std::int64_t> read_i64_value(Cursor& cursor) {
  if (auto t = expect_tag(cursor, tag::kI64); !t) return std::unexpected(t.error());
  auto raw = cursor.i64();
  if (!raw) return std::unexpected(raw.error());
  return static_cast<std::int64_t>(*raw);
}

// Takes the encoder's Result as it is, so a value the encoder refuses is reported with the
// encoder's own error instead of a mismatch.
Result<void> require_same_bytes(ByteView input, const Result<Bytes>& reencoded) {
  if (!reencoded) return std::unexpected(reencoded.error());
  // The form with both end iterators also compares the lengths, so a mere common prefix does not
  // pass.
  if (!std::equal(input.begin(), input.end(), reencoded->begin(), reencoded->end())) {
    return fail("CANONICAL_REENCODE_MISMATCH");
  }
  return {};
}

// On failure `out` keeps its earlier value. Callers test ok() first, since this would overwrite an
// error already held.
template <class T>
bool StrictReader::keep(Result<T> result, T& out) {
  if (!result) {
    error_ = std::move(result.error());
    return false;
  }
  out = std::move(*result);
  return true;
}

bool StrictReader::keep(Result<void> result) {
  if (!result) error_ = std::move(result.error());
  // Returning ok() lets a caller chain the next read with &&, so a value is not read after its
  // field name failed.
  return ok();
}

void StrictReader::document(std::uint64_t field_count) {
  if (ok() && keep(read_version_prefix(cursor_))) keep(begin_object(cursor_, field_count));
}

void StrictReader::object(std::string_view name, std::uint64_t field_count) {
  if (ok() && keep(expect_field(cursor_, name))) keep(begin_object(cursor_, field_count));
}

// For an object with no field name before it, as the elements of an array are written.
void StrictReader::object(std::uint64_t field_count) {
  if (ok()) keep(begin_object(cursor_, field_count));
}

void StrictReader::text(std::string_view name, std::string& out) {
  if (ok() && keep(expect_field(cursor_, name))) keep(read_string(cursor_), out);
}

void StrictReader::u64(std::string_view name, std::uint64_t& out) {
  if (ok() && keep(expect_field(cursor_, name))) keep(read_u64_value(cursor_), out);
}

void StrictReader::i64(std::string_view name, std::int64_t& out) {
  if (ok() && keep(expect_field(cursor_, name))) keep(read_i64_value(cursor_), out);
}

void StrictReader::bytes(std::string_view name, Bytes& out) {
  if (ok() && keep(expect_field(cursor_, name))) keep(read_bytes(cursor_), out);
}

void StrictReader::bytes32(std::string_view name, Bytes32& out) {
  if (ok() && keep(expect_field(cursor_, name))) keep(read_bytes32(cursor_), out);
}

// Gives 0 after an error, so a loop over the count does nothing. The elements themselves are still
// to be read, in order, by the caller.
std::uint64_t StrictReader::array(std::string_view name) {
  std::uint64_t count = 0;
  if (ok() && keep(expect_field(cursor_, name)) && keep(expect_tag(cursor_, tag::kArray))) {
    keep(read_len(cursor_), count);
  }
  return count;
}

// Does not judge the tag. The cursor now stands at the payload, so the caller must read what
// belongs to that tag, or refuse it, before asking for the next field.
std::optional<std::uint8_t> StrictReader::slot(std::string_view name) {
  std::uint8_t found = 0;
  if (ok() && keep(expect_field(cursor_, name)) && keep(cursor_.byte(), found)) return found;
  return std::nullopt;
}

// Call only after slot returned tag 16: reading starts at the length, and any other tag's payload
// would be taken for one.
void StrictReader::slot_text(std::optional<std::string>& out) {
  std::string text;
  if (ok() && keep(read_text_after_tag(cursor_), text)) out = std::move(text);
}

void StrictReader::done() {
  if (ok()) keep(cursor_.done());
}

void StrictReader::refuse(std::string code) {
  // A caller's own refusal never replaces an earlier read error, which is the cause closer to the
  // bytes.
  if (ok()) error_ = std::move(code);
}

Result<void> StrictReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

// Reinterprets the same memory without a copy, so the view must not outlive the text; chars_of
// does the reverse under the same rule.
ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::string_view chars_of(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

Bytes32 sha256_of(ByteView bytes) { return digest::sha256(chars_of(bytes)); }

std::string hex(ByteView bytes) { return digest::to_hex_lower(chars_of(bytes)); }

}  // namespace tarvend::formal_switch
