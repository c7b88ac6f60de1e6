#include "common/json.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::json {

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_sorted(const OrderedJson& value) { return dump(to_sorted(value)); }

std::expected<Json, std::string> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {
template <class From, class To>
To convert(const From& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<From, To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(convert<From, To>(item));
      return out;
    }
    case nlohmann::json::value_t::string: return To(value.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return To(value.template get<bool>());
    case nlohmann::json::value_t::number_integer: return To(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return To(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return To(value.template get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null: return To(nullptr);
  }
  return To(nullptr);
}
}  // namespace

OrderedJson to_ordered(const Json& value) { return convert<Json, OrderedJson>(value); }
Json to_sorted(const OrderedJson& value) { return convert<OrderedJson, Json>(value); }

std::string kind_name(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  std::string described = kind_name(value);
  if (value.is_string()) {
    described += " \"" + value.get_ref<const std::string&>() + "\"";
  } else if (!value.is_null() && !value.is_array() && !value.is_object()) {
    described += " `" + dump(value) + "`";
  }
  return "invalid type: " + described + ", expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) return std::unexpected("invalid value: integer `" + dump(v) + "`, expected u64");
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::unexpected("invalid value: integer `" + dump(v) + "`, expected i64");
  }
  return std::unexpected(invalid_type(v, "i64"));
}

}  // namespace tarvend::json
