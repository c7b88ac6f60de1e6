#pragma once
// Exports the page builds (a JSON export of all data or of one project) saved wherever
// the user chooses through the native save dialog.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::platform {
class Shell;
}

namespace tarvend::files {

// Writes `contents` byte for byte to `path`, creating the file or replacing the one
// there. The bytes go to a temporary sibling that is flushed and then renamed over
// the path, so a failed write leaves the file the user had as it was. A replaced file
// keeps its permission bits but its set-id ones, and run as root its owner. A link at
// the path is never followed: the export replaces the link, and the file it names stays
// as it was. Fails with "Export path is not valid UTF-8" or "Failed to write export
// file: " and the system's error text.
Result<void> write_selected_export(const std::filesystem::path& path, std::string_view contents,
                                   const FileSystemOps& ops = system_file_system_ops());

// Shows the save dialog with the suggested file name and writes the export to the
// chosen path: the path written, or nothing when the user cancelled.
Result<std::optional<std::string>> save_text_file(platform::Shell& shell, std::string_view default_file_name,
                                                  std::string_view contents,
                                                  const FileSystemOps& ops = system_file_system_ops());

}  // namespace tarvend::files
