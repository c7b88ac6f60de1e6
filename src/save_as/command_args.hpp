#pragma once
// The argument readers that every Save As command shares: an input record refused
// before anything runs when its reader refuses it, and the `limit` of the lists (an
// unsigned 32-bit integer).
#include <cstdint>
#include <string_view>

#include "app/registry.hpp"
#include "common/error.hpp"

namespace tarvend::save_as {

template <class T, class Reader>
Result<T> input_argument(app::Invocation& inv, std::string_view key, Reader reader) {
  return inv.record<T>(key, reader);
}

Result<std::uint32_t> limit_argument(app::Invocation& inv);

}  // namespace tarvend::save_as
