#pragma once
// What the catalogue of attachable files and the authorisation of files share: the
// configured managed root as the store keeps it, and whether a file reference names a
// file that can be found now.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// The live managed root's `configured_root` exactly as stored; none when there is no
// live row. AI_DURABLE_READ_FAILED with the store's text when it cannot be read.
Result<std::optional<std::string>> read_managed_root(store::sqlite::Connection& db);

// "available" when the reference is live, of the kind "file", and its path inspects as
// an available file: inside the managed root for a managed location (never without a
// root), anywhere otherwise. "unavailable" in every other case.
const char* file_availability(std::string_view resource_kind, std::string_view path, std::string_view location_mode,
                              bool live, const std::optional<std::string>& managed_root);

}  // namespace tarvend::ai_material
