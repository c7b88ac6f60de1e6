#pragma once
// What the catalogue of attachable files and the authorisation of files share: the
// configured managed root as the store keeps it, whether a file reference names a
// file that can be found now, and the names and types that are safe to show and send.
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
// The last segment of `text` (split at '/' and '\\') that is not blank once control
// characters are removed, trimmed of White_Space and cut to 160 characters; none when
// every segment is blank. A title or path never reaches the page or a provider whole.
std::optional<std::string> safe_display_fragment(std::string_view text);
// The safe fragment of the title, else of the path, else "Attachment".
std::string safe_display_name(std::string_view title, std::string_view path);
// The first 80 characters that are neither control characters nor slashes, trimmed;
// "unknown" when nothing is left.
std::string safe_file_type(std::string_view file_type);

const char* file_availability(std::string_view resource_kind, std::string_view path, std::string_view location_mode,
                              bool live, const std::optional<std::string>& managed_root);

}  // namespace tarvend::ai_material
