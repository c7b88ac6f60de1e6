/*
 * Builds, writes and reads back the AI error record. Building and writing both cut the message to
 * its limit, while reading is strict about keys and types and gives nullopt for anything else, but
 * keeps a long message whole.
 */
#include "ai_gateway/ai_error.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::ai_gateway {

std::pair<std::string, bool> truncate_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each scalar value starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls just before the first character too many: with a limit of 2, "aéb" stops at
      // byte 3 and gives "aé" and true, while "aé" alone never gets here.
      if (chars == max_chars) return {std::string(text.substr(0, i)), true};
      ++chars;
    }
  }
  return {std::string(text), false};
}

SafeAIError ai_error(std::string_view code, std::string_view message, bool retryable,
                     std::optional<std::uint16_t> status) {
  return SafeAIError{std::string(code), truncate_to_chars(message, kMaxErrorMessageChars).first, retryable, status};
}

json::OrderedJson to_json(const SafeAIError& error) {
  json::OrderedJson out = json::OrderedJson::object();
  out["code"] = error.code;
  // Cut again because a record can be filled without `ai_error`, as `parse_ai_error` does.
  out["message"] = truncate_to_chars(error.message, kMaxErrorMessageChars).first;
  out["retryable"] = error.retryable;
  if (error.status) out["status"] = *error.status;
  return out;
}

std::string to_text(const SafeAIError& error) { return json::dump(to_json(error)); }

std::string ai_error_json(std::string_view code, std::string_view message, bool retryable,
                          std::optional<std::uint16_t> status) {
  return to_text(ai_error(code, message, retryable, status));
}

std::optional<SafeAIError> parse_ai_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  // One unknown key rejects the whole text.
  for (const auto& [key, value] : v.items()) {
    if (key != "code" && key != "message" && key != "retryable" && key != "status") return std::nullopt;
  }
  if (!v.contains("code") || !v["code"].is_string() || !v.contains("message") || !v["message"].is_string() ||
      !v.contains("retryable") || !v["retryable"].is_boolean()) {
    return std::nullopt;
  }
  SafeAIError error{v["code"].get<std::string>(), v["message"].get<std::string>(), v["retryable"].get<bool>(), {}};
  if (v.contains("status")) {
    const auto& status = v["status"];
    // The range is checked before narrowing, as 65536 would otherwise become 0. A negative number,
    // a fraction or null is not an unsigned number and rejects the record.
    if (!status.is_number_unsigned() || status.get<std::uint64_t>() > 65535) return std::nullopt;
    error.status = static_cast<std::uint16_t>(status.get<std::uint64_t>());
  }
  return error;
}

}  // namespace tarvend::ai_gateway
