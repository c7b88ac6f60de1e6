/*
 * Reads the `limit` argument and refuses anything that is not an unsigned 32-bit integer.
 */
#include "save_as/command_args.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::save_as {

Result<std::uint32_t> limit_argument(app::Invocation& inv) {
  auto raw = inv.value("limit");
  if (!raw) return fail(raw.error());
  auto value = tarvend::json::read_u64(*raw);
  if (!value) return fail(inv.invalid_args("limit", tarvend::json::invalid_type(*raw, "u32")));
  // The reader accepts 64 bits, so the range is tested before the cast: 4294967296 would otherwise
  // narrow to 0.
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(inv.invalid_args("limit", "invalid value: integer `" + tarvend::json::dump(*raw) + "`, expected u32"));
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace tarvend::save_as
