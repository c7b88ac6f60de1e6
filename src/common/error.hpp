#pragma once
// Errors are values: operations return std::expected<T, E>.
#include <expected>
#include <string>

namespace tarvend {

// The common case: an operation that fails with one error text.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace tarvend
