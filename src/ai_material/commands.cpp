/*
 * Answers the page's request for the attachable files with the catalogue's JSON form, or rejects
 * with the error text alone.
 */
#include "ai_material/commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_material/attachment_catalogue.hpp"

namespace tarvend::ai_material {

app::Reply db_list_ai_attachment_file_refs_command(app::Invocation& inv) {
  auto catalog = db_list_ai_attachment_file_refs(inv.app());
  if (!catalog) return app::reject_text(catalog.error());
  return app::ok(to_json(*catalog));
}

}  // namespace tarvend::ai_material
