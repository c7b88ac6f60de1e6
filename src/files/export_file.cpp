#include "files/export_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/unicode.hpp"
#include "files/durable_write.hpp"
#include "platform/shell.hpp"

namespace tarvend::files {

namespace {

std::unexpected<std::string> export_write_failed(int error_number) {
  return fail("Failed to write export file: " + std::string(std::strerror(error_number)));
}

}  // namespace

Result<void> write_selected_export(const std::filesystem::path& path, std::string_view contents,
                                   const FileSystemOps& ops) {
  if (!unicode::is_valid_utf8(path.native())) return fail("Export path is not valid UTF-8");
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = path.filename().native();

  UniqueFd dir(ops.open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0), ops);
  if (!dir) return export_write_failed(errno);

  // What stands at the path itself is replaced, never what a link there names: the link
  // goes, the file it names stays as it was, and nothing is kept from it (root's export
  // over a user's link to root's own file is a new file of the folder's owner). A
  // replaced file keeps its permission bits (a private export stays private), never a
  // set-id bit, and written by root, its owner.
  std::optional<KeptFromReplaced> kept;
  struct stat existing {};
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
    kept = KeptFromReplaced{static_cast<mode_t>(existing.st_mode & 0777), existing.st_uid, existing.st_gid};
  }
  // Flushed before the rename: after a crash the path holds the old file or the whole
  // new one, never an empty one.
  auto written = replace_file_atomic(ops, dir.get(), name, contents, kept);
  // A folder that cannot be flushed only risks the old file coming back after a power
  // loss, which loses nothing the user had.
  if (!written && written.error().step != WriteStep::SyncFolder) return export_write_failed(written.error().error);
  return {};
}

Result<std::optional<std::string>> save_text_file(platform::Shell& shell, std::string_view default_file_name,
                                                  std::string_view contents, const FileSystemOps& ops) {
  platform::SaveDialogOptions options;
  options.file_name = std::string(default_file_name);
  auto chosen = shell.dialog_save(options);
  if (!chosen) return std::optional<std::string>();
  if (!*chosen) return fail("Invalid export file path: " + chosen->error());
  const std::filesystem::path& path = **chosen;
  if (auto written = write_selected_export(path, contents, ops); !written) return fail(written.error());
  return std::optional<std::string>(path.native());
}

}  // namespace tarvend::files
