/*
 * Writes an authorised file snapshot as an ordered JSON object of five keys, which come out in the
 * order they are assigned here.
 */
#include "ai_foundation/authorized_file_ref.hpp"

#include <nlohmann/json.hpp>

#include "ai_foundation/json_form.hpp"

namespace tarvend::ai_foundation {

nlohmann::ordered_json to_json(const AIAuthorizedFileRefSnapshot& s) {
  nlohmann::ordered_json out = object_with_room(5);
  out["fileRefId"] = s.file_ref_id;
  out["displayName"] = s.display_name;
  out["resourceKind"] = s.resource_kind;
  out["fileType"] = s.file_type;
  out["availabilityStatus"] = s.availability_status;
  return out;
}

}  // namespace tarvend::ai_foundation
