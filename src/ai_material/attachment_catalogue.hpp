#pragma once
// What the catalogue of attachable files and the authorisation of files share: the
// configured managed root as the store keeps it, whether a file reference names a
// file that can be found now, and the names and types that are safe to show and send.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/freshness_receipts.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// The live managed root's `configured_root` exactly as stored; none when there is no
// live row. AI_DURABLE_READ_FAILED with the store's text when it cannot be read.
Result<std::optional<std::string>> read_managed_root(store::sqlite::Connection& db);

// The last segment of `text` (split at '/' and '\\') that is not blank once control
// characters are removed, trimmed of White_Space and cut to 160 characters; none when
// every segment is blank. A title or path never reaches the page or a provider whole.
std::optional<std::string> safe_display_fragment(std::string_view text);
// The safe fragment of the title, else of the path, else "Attachment".
std::string safe_display_name(std::string_view title, std::string_view path);
// The first 80 characters that are neither control characters nor slashes, trimmed;
// "unknown" when nothing is left.
std::string safe_file_type(std::string_view file_type);

// "available" when the reference is live, of the kind "file", and its path inspects as
// an available file: inside the managed root for a managed location (never without a
// root), anywhere otherwise. "unavailable" in every other case.
const char* file_availability(std::string_view resource_kind, std::string_view path, std::string_view location_mode,
                              bool live, const std::optional<std::string>& managed_root);


// Whether the extension of the path's last component is "md" or "txt", ASCII letters
// compared without case: only these can be read into a provider prompt.
bool is_supported_ai_material_path(std::string_view path);

// How many files the page lets the user choose for one call (the store takes up to
// kMaxAuthorizedFileRefs), and the extensions it can read.
inline constexpr std::uint64_t kEffectiveReadableSelectionLimit = 3;

// One live file reference as the page may offer it for a call.
struct AISelectableFileRef {
  std::string file_ref_id;
  std::string display_name;
  std::string resource_kind;
  std::string file_type;
  std::string availability_status;   // "available", "unavailable" or "unsupported_kind"
  std::string material_read_status;  // "supported", "unsupported_type", "unsupported_kind" or "unavailable"
  std::optional<std::uint64_t> material_prompt_reservation_characters;
  std::optional<ai_gateway::MaterialFreshnessReceipt> material_freshness_receipt;
};

struct AISelectableFileRefCatalog {
  std::vector<AISelectableFileRef> file_refs;
};

// Keys in declared order; the two optional keys are left out when they have no value.
nlohmann::ordered_json to_json(const AISelectableFileRef& entry);
// {fileRefs, effectiveReadableSelectionLimit, supportedExtensions}.
nlohmann::ordered_json to_json(const AISelectableFileRefCatalog& catalog);

// Every live file reference, judged against the disk now, sorted by the display name
// in full Unicode lower case (bytes compared), then by id. A listing that cannot be
// read is AI_ATTACHMENT_SELECTOR_READ_FAILED; no partial list is returned.
Result<std::vector<AISelectableFileRef>> list_selectable_file_refs_in_connection(
    store::sqlite::Connection& db, const std::optional<std::string>& managed_root);

// The catalogue on a connection of its own, built anew on every call.
Result<AISelectableFileRefCatalog> db_list_ai_attachment_file_refs(app::AppHandle& app);

}  // namespace tarvend::ai_material
