#pragma once
// JSON helpers shared by every subsystem.
//
// Two kinds of object exist: `Json` keeps object keys sorted by their bytes
// (stored values, canonical texts, digests); `OrderedJson` keeps keys in the
// order they were inserted (replies and typed records with a declared order).
// Integers stay integers: 1 and 1.0 are different values in both.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvend::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text (no insignificant white space, non-ASCII kept as UTF-8).
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// Compact text with every object's keys sorted by their bytes, at every depth.
std::string dump_sorted(const OrderedJson& value);

// Parses one JSON text; the error is the parser's message.
std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

OrderedJson to_ordered(const Json& value);
Json to_sorted(const OrderedJson& value);

// Kind names used in reader messages: "null", "boolean", "integer", "floating point",
// "string", "sequence", "map".
std::string kind_name(const Json& value);

// The reader message for a value of the wrong type, shared by the command argument
// readers and the typed input records: "invalid type: KIND[ VALUE], expected WHAT".
std::string invalid_type(const Json& value, std::string_view expected);

// A JSON integer in the unsigned or signed 64-bit range; the reader message otherwise
// ("invalid value: integer `-1`, expected u64", or the invalid-type message).
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::int64_t, std::string> read_i64(const Json& value);

}  // namespace tarvend::json
