#pragma once
// Reads the journal's input records (objects or arrays in declared order, see
// common/json_record_fields.hpp) into typed fields, the journal's enumerations among
// them: a text not known byte for byte refuses the whole record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json_record_fields.hpp"
#include "save_as/types.hpp"
#include "store/enum_text.hpp"

namespace tarvend::save_as {

using InputFields = json::RecordFields;

// "unknown variant `NAME`, expected one of `A`, `B`, ..." over the given texts.
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected);

using json::enumeration_text;

template <class E>
Result<E> enumeration_from_json(const nlohmann::json& value) {
  auto text = enumeration_text(value, kEnumTypeName<E>);
  if (!text) return fail(text.error());
  if (auto known = store::enum_from_text<E>(*text)) return *known;
  const auto& texts = store::EnumTexts<E>::texts;
  return fail(unknown_variant_message(*text, std::span<const std::string_view>(texts.data(), texts.size())));
}

template <class E>
Result<E> enumeration_field(const InputFields& fields, std::size_t index) {
  auto value = fields.member(index);
  if (!value) return fail(value.error());
  return enumeration_from_json<E>(**value);
}

template <class E>
Result<std::optional<E>> optional_enumeration_field(const InputFields& fields, std::size_t index) {
  const nlohmann::json* value = fields.present(index);
  if (value == nullptr) return std::optional<E>();
  auto read = enumeration_from_json<E>(*value);
  if (!read) return fail(read.error());
  return std::optional<E>(*read);
}

template <class T>
struct IsOptionalField : std::false_type {};
template <class T>
struct IsOptionalField<std::optional<T>> : std::true_type {
  using Inner = T;
};

// Reads the member at `index` into a field of a record: a text, a signed 64-bit
// integer, one of the journal's enumerations, or an optional of one of these.
template <class T>
Result<void> read_field(const InputFields& fields, std::size_t index, T& out) {
  Result<T> read;
  if constexpr (IsOptionalField<T>::value) {
    using Inner = typename IsOptionalField<T>::Inner;
    if constexpr (std::is_same_v<Inner, std::string>) {
      read = fields.optional_text(index);
    } else if constexpr (std::is_same_v<Inner, std::int64_t>) {
      read = fields.optional_i64(index);
    } else {
      read = optional_enumeration_field<Inner>(fields, index);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    read = fields.text(index);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    read = fields.i64(index);
  } else {
    read = enumeration_field<T>(fields, index);
  }
  if (!read) return fail(read.error());
  out = std::move(*read);
  return {};
}

// Reads the members from index 0 on into the given fields, in order; the first
// refusal ends the read.
template <class... T>
Result<void> read_fields(const InputFields& fields, T&... out) {
  Result<void> status;
  std::size_t index = 0;
  ((status = status ? read_field(fields, index, out) : status, ++index), ...);
  return status;
}

// Reads one field into `name` or returns the reader's message.
#define SAVE_AS_FIELD(name, expr)                                              \
  auto name##_field = (expr);                                                  \
  if (!name##_field) return ::tarvend::fail(std::move(name##_field).error()); \
  auto name = std::move(*name##_field)

}  // namespace tarvend::save_as
