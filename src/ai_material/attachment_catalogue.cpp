#include "ai_material/attachment_catalogue.hpp"

#include "ai_ledger/foundation.hpp"
#include "ai_gateway/prompt_composer.hpp"
#include "ai_material/authorized_file_ref.hpp"
#include "common/unicode.hpp"
#include "files/native_open.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;

Result<std::optional<std::string>> read_managed_root(sqlite::Connection& db) {
  auto stmt =
      db.prepare("SELECT configured_root FROM managed_root_settings WHERE id='managed-root' AND deleted_at IS NULL");
  if (!stmt) return ai_ledger::read_failed(stmt.error());
  auto row = stmt->step();
  if (!row) return ai_ledger::read_failed(row.error());
  if (!*row) return std::optional<std::string>();
  ai_ledger::ColumnReader columns(*stmt);
  std::string root = columns.text(0);
  if (!columns.ok()) return fail(columns.error());
  return std::optional<std::string>(std::move(root));
}

namespace {

constexpr std::size_t kMaxDisplayFragmentChars = 160;
constexpr std::size_t kMaxSafeFileTypeChars = 80;

}  // namespace

std::optional<std::string> safe_display_fragment(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    const std::size_t slash = end == 0 ? std::string_view::npos : text.find_last_of("/\\", end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string cleaned = ai_gateway::safe_name_characters(text.substr(start, end - start), std::string::npos);
    const std::string trimmed = unicode::trim_white_space(cleaned);
    if (!trimmed.empty()) return ai_gateway::safe_name_characters(trimmed, kMaxDisplayFragmentChars);
    if (slash == std::string_view::npos) return std::nullopt;
    end = slash;
  }
}

std::string safe_display_name(std::string_view title, std::string_view path) {
  if (auto fragment = safe_display_fragment(title)) return std::move(*fragment);
  if (auto fragment = safe_display_fragment(path)) return std::move(*fragment);
  return "Attachment";
}

std::string safe_file_type(std::string_view file_type) {
  std::string kept = unicode::trim_white_space(ai_gateway::safe_name_characters(file_type, kMaxSafeFileTypeChars));
  return kept.empty() ? std::string("unknown") : kept;
}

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

}  // namespace tarvend::ai_material
