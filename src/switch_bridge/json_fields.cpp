/*
 * Supplies the JSON text, digest frames and SQL values for owner rows, and runs the guarded update
 * and the lifecycle read. No state is kept between calls, and store errors come back as text under
 * the caller's code.
 */
#include "switch_bridge/json_fields.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::switch_bridge {

std::string sorted_compact_array(const std::vector<nlohmann::json>& elements) {
  // `json::Json` keeps object members sorted by their bytes at every depth.
  return json::dump(json::Json(elements));
}

// The byte length marks where the text ends, so neighbouring frames cannot run together: [{"a":1}]
// is appended as J9:[{"a":1}].
void append_json_frame(std::string& buffer, std::string_view json_text) {
  buffer.push_back('J');
  buffer.append(std::to_string(json_text.size()));
  buffer.push_back(':');
  buffer.append(json_text);
}

Result<void> update_one_live_row(store::sqlite::Connection& db, std::string_view sql,
                                 const std::vector<store::sqlite::Value>& values, std::string_view failed_code,
                                 std::string_view cas_code) {
  const auto failed = [&](const std::string& text) { return fail(std::string(failed_code) + ":" + text); };
  auto stmt = db.prepare(sql);
  if (!stmt) return failed(stmt.error().message);
  if (auto bound = stmt->bind_all(values); !bound) return failed(bound.error().message);
  if (auto ran = stmt->run(); !ran) return failed(ran.error().message);
  // Relies on `sql` to restrict the update to a live row; zero changes then means none matched.
  if (db.changes() != 1) return fail(std::string(cas_code));
  return {};
}

Result<formal_switch::OwnerLifecycleV1> owner_lifecycle_of_row(store::sqlite::Connection& db, std::string_view sql,
                                                               std::string_view owner_id, std::string_view code) {
  auto row = read_sql_values(db, sql, owner_id, 1, code);
  if (!row) return std::unexpected(row.error());
  formal_switch::OwnerLifecycleV1 lifecycle;
  // NULL leaves the deletion time unset, which reads as not deleted.
  if (const auto* deleted = std::get_if<std::string>(&(*row)[0])) lifecycle.owner_deleted_at = *deleted;
  return lifecycle;
}

SqlValue optional_text_value(const std::optional<std::string>& text) {
  // An empty text stays a text; only an absent one becomes NULL.
  if (text) return *text;
  return store::sqlite::Null{};
}

}  // namespace tarvend::switch_bridge
