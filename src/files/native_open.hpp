#pragma once
// What a local path is, for the page's path checks and for the AI subsystems, which
// read an authorised file only when its inspection is "available" and only at its
// canonical path.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvend::files {

struct NativePathInspection {
  std::string status;  // "available", "unavailable", "missing", "wrong_type", "managed_placement_invalid"
  std::string path;    // the path argument exactly as received
  std::string expected_resource_kind;
  std::optional<std::string> actual_resource_kind;  // "file" or "folder"
  std::optional<std::string> canonical_path;        // display text (invalid UTF-8 replaced)
  bool symlink_detected = false;
  std::optional<std::string> error_code;

  bool available() const { return status == "available"; }
};

// Inspects `path` (trimmed of white space) as an entry of `expected_kind` ("file" or
// "folder"), inside `managed_root` when one is given and not blank. Reads the file
// system only; every problem is a status and an error code.
NativePathInspection inspect_path(std::string_view path, std::string_view expected_kind,
                                  std::optional<std::string_view> managed_root);

// The canonical path when the inspection is "available", else nothing.
std::optional<std::string> canonical_path_for_available_resource(std::string_view path, std::string_view expected_kind,
                                                                 std::optional<std::string_view> managed_root);

// The reply form, keys in their declared order.
nlohmann::ordered_json to_json(const NativePathInspection& inspection);

}  // namespace tarvend::files
