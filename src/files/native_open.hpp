#pragma once
// What a local path is, for the page's path checks and for the AI subsystems, which
// read an authorised file only when its inspection is "available" and only at its
// canonical path; and handing a checked file or folder to the desktop (open it with
// its default application, show it in the file manager). Nothing here writes to disk.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace tarvend::platform {
class Opener;
}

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

// The refusals of a path the commands cannot use (also the answers to a path argument
// that holds a NUL): the folder commands', `reveal_in_folder`'s and `open_file`'s.
inline constexpr std::string_view kWorkspaceFolderInvalid = "WORKSPACE_FOLDER_INVALID";
inline constexpr std::string_view kFileNotAbsolutePath = "path is not an absolute file path";
inline constexpr std::string_view kNativeInvalidFilePath = "native_invalid_file_path";

// The inspection of a path that is none (blank, relative, or holding a NUL): status
// "unavailable" with "invalid_path".
NativePathInspection invalid_path_inspection(std::string_view path, std::string_view expected_kind);

// The canonical path when the inspection is "available", else nothing.
std::optional<std::string> canonical_path_for_available_resource(std::string_view path, std::string_view expected_kind,
                                                                 std::optional<std::string_view> managed_root);

// The reply form, keys in their declared order.
nlohmann::ordered_json to_json(const NativePathInspection& inspection);

// ---- Folder checks ----

// An existing folder that is no symbolic link itself; replies the text as received.
// WORKSPACE_FOLDER_INVALID or WORKSPACE_FOLDER_NOT_FOUND.
Result<std::string> validate_existing_folder(std::string_view folder_path);

// The canonical path (display text) of an existing folder strictly below the managed
// root, reached without symbolic links. WORKSPACE_FOLDER_INVALID,
// WORKSPACE_FOLDER_NOT_FOUND or WORKSPACE_FOLDER_OUTSIDE_ROOT.
Result<std::string> validate_managed_folder(std::string_view configured_root, std::string_view folder_path);

// ---- Handing paths to the desktop ----

// What `open_file` reports once the opener program ended well. The keys are those
// the page reads on every platform; the values say what this one did.
struct NativeOpenFileDiagnostics {
  int status_code = 0;  // the opener program's exit code
  std::string native_backend;
};
nlohmann::ordered_json to_json(const NativeOpenFileDiagnostics& diagnostics);

// Starts the default application for an existing folder and returns once the opener
// runs. The folder handed on is the one checked (trimmed of white space).
Result<void> open_folder(platform::Opener& opener, std::string_view folder_path);

// Opens an existing regular file and waits for the opener program to end (on the
// caller's thread: the command runs as a waiting one, so no other command waits too).
Result<NativeOpenFileDiagnostics> open_file(platform::Opener& opener, std::string_view file_path);

// The check `open_file` makes before it starts anything: native_file_not_found, or
// native_invalid_file_path for a path that is not absolute or names no regular file.
Result<void> check_file_to_open(std::string_view file_path);

// `open_file`'s answer when no opener was started: `cause` says why (the system's
// error, or why the request was not taken on).
std::string open_file_spawn_failed(std::string_view cause);

// Shows an existing regular file selected in the file manager.
Result<void> reveal_in_folder(platform::Opener& opener, std::string_view file_path);

}  // namespace tarvend::files
