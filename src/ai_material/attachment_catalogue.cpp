#include "ai_material/attachment_catalogue.hpp"

#include "ai_ledger/foundation.hpp"
#include "ai_material/authorized_file_ref.hpp"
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
