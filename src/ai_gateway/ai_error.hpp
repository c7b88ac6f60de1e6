#pragma once
// The AI error record: the one error every AI command rejects with and every failed
// or cancelled stream event carries. It travels as compact JSON text with its keys
// in byte order: code, message (at most 300 characters), retryable, and status only
// when a provider answered with one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace tarvend::ai_gateway {

inline constexpr std::size_t kMaxErrorMessageChars = 300;

struct SafeAIError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::uint16_t> status;

  bool operator==(const SafeAIError&) const = default;
};

template <class T>
using AIResult = std::expected<T, SafeAIError>;

// The record with its message cut to 300 characters.
SafeAIError ai_error(std::string_view code, std::string_view message, bool retryable,
                     std::optional<std::uint16_t> status = std::nullopt);

// The record as its JSON value (keys in byte order) and as its compact text.
json::OrderedJson to_json(const SafeAIError& error);
std::string to_text(const SafeAIError& error);
std::string ai_error_json(std::string_view code, std::string_view message, bool retryable,
                          std::optional<std::uint16_t> status = std::nullopt);

// The typed form read back from a record's text; nullopt when the text is not one.
std::optional<SafeAIError> parse_ai_error(std::string_view text);

// The first `max_chars` Unicode scalar values of a UTF-8 text and whether anything
// was cut; a text that fits comes back whole.
std::pair<std::string, bool> truncate_to_chars(std::string_view text, std::size_t max_chars);

}  // namespace tarvend::ai_gateway
