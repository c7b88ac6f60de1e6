#pragma once
// Looking into a call attempt's committed context source refs: a JSON array of objects
// written by the page and the ledger, in which the gateway's checks find the frozen
// constraint descriptor, the Quick Analysis run receipt and the follow-up receipts.
// Each test demands the JSON type as well as the value: the text "1" is not the
// number 1, and 1.0 is no integer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tarvend::ai_gateway {

// The member `key` of an object, or null when the value is no object or lacks it.
const json::Json* json_member(const json::Json& object, std::string_view key);

// The text under `key`, or null when absent or of another type.
const std::string* json_text_member(const json::Json& object, std::string_view key);

bool json_text_is(const json::Json& object, std::string_view key, std::string_view expected);
bool json_boolean_is(const json::Json& object, std::string_view key, bool expected);
// The member as a JSON integer that is not negative; none for any other value (a number
// with a fraction or exponent included).
std::optional<std::uint64_t> json_non_negative_integer(const json::Json& object, std::string_view key);
// A JSON integer, not negative, equal to `expected`.
bool json_non_negative_integer_is(const json::Json& object, std::string_view key, std::uint64_t expected);

// The objects among the refs whose `field` holds the given text, in list order; none
// when the refs are no array.
std::vector<const json::Json*> context_source_refs_with_field(const json::Json& refs, std::string_view field);

// A literature outline call: exactly one Quick Analysis run authorisation, for a
// literature record's outline.
bool is_literature_outline_call(const json::Json& context_source_refs);

}  // namespace tarvend::ai_gateway
