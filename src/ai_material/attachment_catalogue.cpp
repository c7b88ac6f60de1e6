/*
 * Builds the catalogue of file references the page can offer as attachments. The managed root and
 * the live rows come from the store; each row is then checked against the disk and given a display
 * name, two statuses and, where they can be had, a prompt-size estimate and a freshness receipt.
 * The entries are sorted by lower-cased name and written out as JSON. Statuses describe the disk
 * at the moment of listing, so a file may change afterwards.
 */
#include "ai_material/attachment_catalogue.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai_foundation/authorized_file_ref.hpp"
#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "ai_gateway/prompt_composer.hpp"
#include "common/unicode.hpp"
#include "files/native_open.hpp"
#include "store/db.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;
using ai_foundation::kAvailable;
using ai_foundation::kUnavailable;

// An unset root is a valid answer, returned as an empty optional; only a failed prepare, step or
// column read is an error.
Result<std::optional<std::string>> read_managed_root(sqlite::Connection& db) {
  auto stmt =
      db.prepare("SELECT configured_root FROM managed_root_settings WHERE id='managed-root' AND deleted_at IS NULL");
  if (!stmt) return ai_foundation::read_failed(stmt.error());
  auto row = stmt->step();
  if (!row) return ai_foundation::read_failed(row.error());
  if (!*row) return std::optional<std::string>();
  ai_foundation::ColumnReader columns(*stmt);
  std::string root = columns.text(0);
  if (!columns.ok()) return fail(columns.error());
  return std::optional<std::string>(std::move(root));
}

namespace {

constexpr std::size_t kMaxDisplayFragmentChars = 160;
constexpr std::size_t kMaxSafeFileTypeChars = 80;

constexpr std::string_view kSelectorReadFailed = "AI_ATTACHMENT_SELECTOR_READ_FAILED";
constexpr std::string_view kUnsupportedKind = "unsupported_kind";
constexpr std::string_view kUnsupportedType = "unsupported_type";
constexpr std::string_view kSupported = "supported";

// Deleted rows are dropped here, which is why selectable_file_ref can pass `true` for `live`. The
// id order is not the final one: the list is sorted by name later.
constexpr std::string_view kLiveFileRefs =
    "SELECT id,title,resource_kind,file_type,path,location_mode FROM file_refs WHERE deleted_at IS NULL "
    "ORDER BY id ASC";

struct LiveFileRefRow {
  std::string id, title, kind, file_type, path, mode;
};

// The live file references in id order; the first failure as the selector's.
Result<std::vector<LiveFileRefRow>> read_live_file_refs(sqlite::Connection& db) {
  const auto selector_failed = [](const sqlite::Error& e) {
    return ai_foundation::fail(kSelectorReadFailed, e.message);
  };
  auto stmt = db.prepare(kLiveFileRefs);
  if (!stmt) return selector_failed(stmt.error());
  std::vector<LiveFileRefRow> rows;
  // Ends at the last row or the first failure; rows already read are discarded on failure, so a
  // partial list is never returned.
  while (true) {
    auto more = stmt->step();
    if (!more) return selector_failed(more.error());
    if (!*more) return rows;
    ai_foundation::ColumnReader c(*stmt);
    LiveFileRefRow row{c.text(0), c.text(1), c.text(2), c.text(3), c.text(4), c.text(5)};
    if (!c.ok()) return fail(c.error(kSelectorReadFailed));
    rows.push_back(std::move(row));
  }
}

// The statuses and the two optional values of a live file reference, from the disk now.
AISelectableFileRef selectable_file_ref(LiveFileRefRow row, const std::optional<std::string>& managed_root) {
  AISelectableFileRef entry;
  entry.display_name = safe_display_name(row.title, row.path);
  entry.file_type = safe_file_type(row.file_type);
  const auto judged = [&](std::string_view availability, std::string_view read_status) {
    entry.availability_status = availability;
    entry.material_read_status = read_status;
  };
  // The order of the tests decides which reason is shown: kind, then presence on disk, then
  // extension, then readability. A missing file with an unsupported extension is therefore
  // `unavailable`, not `unsupported_type`.
  if (row.kind != "file") {
    judged(kUnsupportedKind, kUnsupportedKind);
  } else if (std::string_view(file_availability(row.kind, row.path, row.mode, true, managed_root)) != kAvailable) {
    judged(kUnavailable, kUnavailable);
  } else if (!is_supported_ai_material_path(row.path)) {
    judged(kAvailable, kUnsupportedType);
  } else {
    // A managed row without a root was already judged unavailable above, so a managed row that
    // gets here has one.
    std::optional<std::string_view> root;
    if (row.mode == "managed" && managed_root) root = *managed_root;
    const auto canonical = files::canonical_path_for_available_resource(row.path, "file", root);
    if (!canonical) {
      judged(kAvailable, kUnavailable);
    } else {
      // The estimate is optional and does not affect the status; without it the entry just lacks
      // that value.
      if (auto estimate = ai_gateway::estimate_material_prompt_reservation_characters(*canonical)) {
        entry.material_prompt_reservation_characters = static_cast<std::uint64_t>(*estimate);
      }
      entry.material_freshness_receipt = ai_gateway::inspect_material_freshness_receipt(*canonical, row.id);
      // The receipt alone decides between supported and unavailable at this point, so an entry can
      // carry an estimate and still be unreadable.
      judged(kAvailable, entry.material_freshness_receipt ? kSupported : kUnavailable);
    }
  }
  // Moved out last, because the checks above still read the id and the kind.
  entry.file_ref_id = std::move(row.id);
  entry.resource_kind = std::move(row.kind);
  return entry;
}

}  // namespace

// Takes the last path piece that still has text after cleaning, walking back over either kind of
// slash. For "notes/drafts/" the piece after the final slash is empty, so `end` becomes 12 and
// "drafts" is tried next. Gives nullopt when no piece is left.
std::optional<std::string> safe_display_fragment(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    // With `end` at 0, `end - 1` would wrap round and search the whole text again, so a leading
    // slash would be found over and over and the loop would not finish.
    const std::size_t slash = end == 0 ? std::string_view::npos : text.find_last_of("/\\", end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    // Cleaned without a limit and trimmed before the cap is applied, so leading blanks do not use
    // up the 160 characters.
    const std::string cleaned = ai_gateway::safe_name_characters(text.substr(start, end - start), std::string::npos);
    const std::string trimmed = unicode::trim_white_space(cleaned);
    if (!trimmed.empty()) return ai_gateway::safe_name_characters(trimmed, kMaxDisplayFragmentChars);
    if (slash == std::string_view::npos) return std::nullopt;
    end = slash;
  }
}

// Falls back from title to path to a fixed word, so the name is never empty.
std::string safe_display_name(std::string_view title, std::string_view path) {
  if (auto fragment = safe_display_fragment(title)) return std::move(*fragment);
  if (auto fragment = safe_display_fragment(path)) return std::move(*fragment);
  return "Attachment";
}

// Trims after the cut to 80, which also removes a blank left at the cut end.
std::string safe_file_type(std::string_view file_type) {
  std::string kept = unicode::trim_white_space(ai_gateway::safe_name_characters(file_type, kMaxSafeFileTypeChars));
  return kept.empty() ? std::string("unknown") : kept;
}

// Only a managed location is inspected against the root; other modes are inspected without one.
// The result is a C string, so compare its text and not the pointer.
const char* file_availability(std::string_view resource_kind, std::string_view path, std::string_view location_mode,
                              bool live, const std::optional<std::string>& managed_root) {
  if (!live || resource_kind != "file") return kUnavailable;
  std::optional<std::string_view> root;
  if (location_mode == "managed") {
    if (!managed_root) return kUnavailable;
    root = *managed_root;
  }
  return files::inspect_path(path, "file", root).available() ? kAvailable : kUnavailable;
}

bool is_supported_ai_material_path(std::string_view path) { return ai_gateway::supported_extension(path); }

Result<std::vector<AISelectableFileRef>> list_selectable_file_refs_in_connection(
    sqlite::Connection& db, const std::optional<std::string>& managed_root) {
  auto rows = read_live_file_refs(db);
  if (!rows) return fail(rows.error());
  struct Keyed {
    std::string sort_name;
    AISelectableFileRef entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows->size());
  for (auto& row : *rows) {
    AISelectableFileRef entry = selectable_file_ref(std::move(row), managed_root);
    // Lower-cased once per entry, not in each comparison of the sort.
    std::string sort_name = unicode::to_lower_full(entry.display_name);
    keyed.push_back({std::move(sort_name), std::move(entry)});
  }
  // std::string compares as unsigned bytes, which is UTF-8's code point order.
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    // "Notes" and "notes" share one sort name, so the id settles their order and the list comes
    // out the same each time.
    if (a.sort_name != b.sort_name) return a.sort_name < b.sort_name;
    return a.entry.file_ref_id < b.entry.file_ref_id;
  });
  std::vector<AISelectableFileRef> list;
  list.reserve(keyed.size());
  for (auto& k : keyed) list.push_back(std::move(k.entry));
  return list;
}

// A missing root does not stop the listing; it only makes managed files unavailable. A failed read
// of the root does stop it.
Result<AISelectableFileRefCatalog> db_list_ai_attachment_file_refs(app::AppHandle& app) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  auto root = read_managed_root(*db);
  if (!root) return fail(root.error());
  auto list = list_selectable_file_refs_in_connection(*db, *root);
  if (!list) return fail(list.error());
  db->close();
  return AISelectableFileRefCatalog{std::move(*list)};
}

nlohmann::ordered_json to_json(const AISelectableFileRef& entry) {
  nlohmann::ordered_json out = ai_foundation::object_with_room(8);
  out["fileRefId"] = entry.file_ref_id;
  out["displayName"] = entry.display_name;
  out["resourceKind"] = entry.resource_kind;
  out["fileType"] = entry.file_type;
  out["availabilityStatus"] = entry.availability_status;
  out["materialReadStatus"] = entry.material_read_status;
  // An absent value is left out of the object, not written as null.
  if (entry.material_prompt_reservation_characters) {
    out["materialPromptReservationCharacters"] = *entry.material_prompt_reservation_characters;
  }
  if (entry.material_freshness_receipt) {
    out["materialFreshnessReceipt"] = ai_gateway::to_json(*entry.material_freshness_receipt);
  }
  return out;
}

nlohmann::ordered_json to_json(const AISelectableFileRefCatalog& catalog) {
  nlohmann::ordered_json file_refs = nlohmann::ordered_json::array();
  for (const auto& entry : catalog.file_refs) file_refs.push_back(to_json(entry));
  nlohmann::ordered_json out = ai_foundation::object_with_room(3);
  out["fileRefs"] = std::move(file_refs);
  out["effectiveReadableSelectionLimit"] = kEffectiveReadableSelectionLimit;
  // Written out separately from the extension test behind is_supported_ai_material_path, so a
  // change to the accepted types must keep the two in step.
  out["supportedExtensions"] = nlohmann::ordered_json::array({".md", ".txt"});
  return out;
}

}  // namespace tarvend::ai_material
