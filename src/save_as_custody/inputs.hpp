#pragma once
// Reads an input record of this subsystem (an object by its camelCase keys, or an
// array of its values in declared order) straight into the record's members.
#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "save_as/input_fields.hpp"

namespace tarvend::save_as_custody {

// `keys` name the members in declared order and must outlive the call (static arrays).
template <class T, std::size_t N, class... M>
Result<T> read_input(const nlohmann::json& value, std::string_view record_name,
                     const std::array<std::string_view, N>& keys, M T::*... members) {
  static_assert(sizeof...(M) == N);
  auto fields = save_as::InputFields::read(value, record_name, keys);
  if (!fields) return fail(fields.error());
  T input{};
  if (auto read = save_as::read_fields(*fields, (input.*members)...); !read) return fail(read.error());
  return input;
}

}  // namespace tarvend::save_as_custody
