/*
 * Implements tests on JSON values that tolerate absence, so that a check on a nested member need
 * not test each level first. A lookup gives back another wrapper, empty if the step fails, and a
 * chain of lookups thus carries absence through to the final test. The wrappers borrow the JSON
 * and own nothing, so the document must outlive them and the text views taken from them. The
 * comparisons at the end differ mainly in how they treat absence.
 */
#include "ai_results/receipt_terms.hpp"

#include <nlohmann/json.hpp>

#include "ai_results/payload_fingerprint.hpp"
#include "common/unicode.hpp"

namespace tarvend::ai_results::receipt {

Member Member::operator[](std::string_view key) const {
  if (value_ == nullptr || !value_->is_object()) return Member();
  const auto it = value_->find(key);
  if (it == value_->end()) return Member();
  return Member(&*it);
}

std::optional<std::string_view> Member::text() const {
  if (value_ == nullptr || !value_->is_string()) return std::nullopt;
  return std::string_view(value_->get_ref<const std::string&>());
}

bool Member::is(std::string_view expected) const {
  const auto value = text();
  return value && *value == expected;
}

bool Member::is_true() const { return value_ != nullptr && value_->is_boolean() && value_->get<bool>(); }
bool Member::is_false() const { return value_ != nullptr && value_->is_boolean() && !value_->get<bool>(); }
bool Member::is_boolean() const { return value_ != nullptr && value_->is_boolean(); }
bool Member::is_null() const { return value_ != nullptr && value_->is_null(); }
bool Member::is_string() const { return value_ != nullptr && value_->is_string(); }
bool Member::is_array() const { return value_ != nullptr && value_->is_array(); }
bool Member::is_object() const { return value_ != nullptr && value_->is_object(); }
bool Member::has_members(std::size_t n) const { return is_object() && value_->size() == n; }
bool Member::has_elements(std::size_t n) const { return is_array() && value_->size() == n; }

bool Member::non_blank(std::size_t max_bytes) const {
  const auto value = text();
  // The limit counts bytes before trimming: a letter between two spaces is 3 bytes and fails a
  // limit of 2.
  return value && value->size() <= max_bytes && !unicode::trim_white_space_view(*value).empty();
}

bool Member::non_empty() const {
  const auto value = text();
  return value && !value->empty();
}

bool Member::well_formed_fingerprint() const {
  const auto value = text();
  return value && mv14_a1_c4_bounded_fingerprint(*value);
}

bool Member::positive_integer(std::uint64_t max) const {
  if (value_ == nullptr) return false;
  // The unsigned case goes first because the library's is_number_integer is true for unsigned
  // numbers too, and reading one above the int64 range as signed would give a wrong value.
  if (value_->is_number_unsigned()) {
    const auto n = value_->get<std::uint64_t>();
    return n > 0 && n <= max;
  }
  if (value_->is_number_integer()) {
    const auto n = value_->get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64.
    return n > 0 && static_cast<std::uint64_t>(n) <= max;
  }
  return false;
}

std::optional<std::uint64_t> Member::non_negative_integer() const {
  if (value_ == nullptr) return std::nullopt;
  if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
  if (value_->is_number_integer()) {
    const auto n = value_->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool same_text(Member a, Member b) {
  const auto left = a.text();
  const auto right = b.text();
  return left && right && *left == *right;
}

bool text_agrees(Member a, Member b) {
  const auto left = a.text();
  const auto right = b.text();
  // Only strings count as present here: the number 5 and an absent member agree, while the number
  // 5 and the string "5" do not.
  if (!left || !right) return !left && !right;
  return *left == *right;
}

bool text_agrees(Member a, const std::optional<std::string>& b) {
  const auto left = a.text();
  if (!left || !b) return !left && !b;
  return *left == *b;
}

bool value_agrees(Member a, Member b) {
  // A JSON null is present, so null and absent disagree here, although text_agrees takes them as
  // equal.
  if (!a.present() || !b.present()) return !a.present() && !b.present();
  return json::same_value(*a.get(), *b.get());
}

bool json_equal(Member a, Member b) { return a.present() && b.present() && json::same_value(*a.get(), *b.get()); }

bool byte_order_greater(std::string_view a, std::string_view b) {
  // std::string_view compares with char_traits<char>, which orders bytes as unsigned.
  return a.compare(b) > 0;
}

}  // namespace tarvend::ai_results::receipt
