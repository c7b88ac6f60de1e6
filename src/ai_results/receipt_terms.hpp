#pragma once
// The few terms every effect receipt rule is written in, so that each rule reads like
// the table of members it checks. A `Member` is a JSON value that may be absent (a
// member of something that is no object, or a key it does not hold); every test on an
// absent value, or on one of the wrong JSON kind, is simply false.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tarvend::ai_results::receipt {

using json::Json;

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

class Member {
 public:
  Member() = default;
  Member(const Json& value) : value_(&value) {}  // NOLINT: a present value reads as a member
  explicit Member(const Json* value) : value_(value) {}

  // The member `key` of this object; absent when this is absent, no object or lacks it.
  Member operator[](std::string_view key) const;

  bool present() const { return value_ != nullptr; }
  const Json* get() const { return value_; }

  // The text of a JSON string; nullopt for anything else.
  std::optional<std::string_view> text() const;
  // A JSON string with exactly these bytes.
  bool is(std::string_view expected) const;
  bool is_true() const;
  bool is_false() const;
  bool is_boolean() const;
  bool is_null() const;  // present and JSON null (absent is not null)
  bool is_string() const;
  bool is_array() const;
  bool is_object() const;
  // An object of exactly n members, or an array of exactly n elements.
  bool has_members(std::size_t n) const;
  bool has_elements(std::size_t n) const;
  // A JSON string of at most `max_bytes` UTF-8 bytes that is not empty once white
  // space is trimmed from both ends.
  bool non_blank(std::size_t max_bytes = kUnbounded) const;
  // A JSON string of at least one byte.
  bool non_empty() const;
  // A string that passes the payload fingerprint's well-formedness test.
  bool well_formed_fingerprint() const;
  // A JSON integer (not a fraction) greater than zero, of at most `max`.
  bool positive_integer(std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  // The value of a JSON integer that is zero or more.
  std::optional<std::uint64_t> non_negative_integer() const;

 private:
  const Json* value_ = nullptr;
};

// Both are JSON strings with identical bytes ("a = b").
bool same_text(Member a, Member b);
// Text-agrees, also "a = b or both absent": neither is a JSON string, or both are
// strings with identical bytes (a member of another kind counts as absent).
bool text_agrees(Member a, Member b);
bool text_agrees(Member a, const std::optional<std::string>& b);
// Value-agrees: both absent, or both present and equal as JSON values (1 != 1.0;
// members in any order). JSON-equal with "both absent counts as equal" is the same.
bool value_agrees(Member a, Member b);
// Both present and equal as JSON values.
bool json_equal(Member a, Member b);
// `a` is greater than `b` comparing bytes: the first differing byte decides, and of a
// text and its own prefix the longer is greater.
bool byte_order_greater(std::string_view a, std::string_view b);

}  // namespace tarvend::ai_results::receipt
