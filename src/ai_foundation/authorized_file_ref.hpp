#pragma once
// One file authorised for one call attempt, as the attempt record lists it: what was
// stored at authorisation, and whether the file can be found now.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tarvend::ai_foundation {

inline constexpr const char* kAvailable = "available";
inline constexpr const char* kUnavailable = "unavailable";

struct AIAuthorizedFileRefSnapshot {
  std::string file_ref_id;
  std::string display_name;         // the safe display name at authorisation
  std::string resource_kind;        // always "file"
  std::string file_type;            // the safe file type at authorisation
  std::string availability_status;  // "available" or "unavailable", never stored
};

// {fileRefId, displayName, resourceKind, fileType, availabilityStatus}.
nlohmann::ordered_json to_json(const AIAuthorizedFileRefSnapshot& snapshot);

}  // namespace tarvend::ai_foundation
