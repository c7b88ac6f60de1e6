#pragma once
// Owner steps and checks report SQLite failures as sqlite::Error; the ladder's
// hooks carry only the error's text, which the engine labels with its stage.
#include <expected>
#include <string>
#include <type_traits>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

template <class T>
std::expected<T, std::string> as_owner_result(sqlite::Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tarvend::store::schema
