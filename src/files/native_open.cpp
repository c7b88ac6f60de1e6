/*
 * Checks files and folders named by text and hands them to the platform's opener. inspect_path
 * describes what it finds in a record, problems included, while the validating and opening
 * functions return a Result whose error is text for the caller. The functions that open or reveal
 * something run their check first and reach the opener only when it passes. No state is kept
 * between calls and no descriptor is held, so an answer describes the moment of the check and the
 * path can change afterwards.
 */
#include "files/native_open.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "files/fs_ops.hpp"
#include "files/managed_path.hpp"
#include "platform/opener.hpp"

namespace tarvend::files {
namespace {

// Echoes the path as received, blanks included, so the caller can match the answer to its request.
NativePathInspection unavailable_inspection(std::string_view path, std::string_view expected_kind, const char* code) {
  NativePathInspection out;
  out.status = "unavailable";
  out.path = std::string(path);
  out.expected_resource_kind = std::string(expected_kind);
  out.error_code = code;
  return out;
}

// Devices, sockets and FIFOs have no kind here, which inspect_path reports as wrong_type.
std::optional<std::string> kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISDIR(st.st_mode)) return "folder";
  return std::nullopt;
}

// realpath(3): every link and relative part resolved; errno is kept for the caller.
std::optional<std::string> realpath_text(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  // On failure the pointer is null and the deleter does not run, which leaves errno as realpath
  // set it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether `candidate` starts, component by component, with `root` (equal counts).
bool inspected_path_under_root(std::string_view candidate, std::string_view root) {
  // Comparing whole parts instead of text keeps /data/notes2 from counting as under /data/notes.
  // The root itself does count as under the root.
  const auto root_parts = path_name_parts(root);
  const auto candidate_parts = path_name_parts(candidate);
  if (candidate_parts.size() < root_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (candidate_parts[i] != root_parts[i]) return false;
  }
  return true;
}

}  // namespace

NativePathInspection invalid_path_inspection(std::string_view path, std::string_view expected_kind) {
  return unavailable_inspection(path, expected_kind, "invalid_path");
}

// The first test that fails decides status and error code, so their order is part of the result:
// path text, expected kind, existence, link target, actual kind, canonical path, then placement
// under the root.
NativePathInspection inspect_path(std::string_view path, std::string_view expected_kind,
                                  std::optional<std::string_view> managed_root) {
  const std::string trimmed = unicode::trim_white_space(path);
  if (trimmed.empty() || trimmed.front() != '/') return invalid_path_inspection(path, expected_kind);
  if (expected_kind != "file" && expected_kind != "folder") {
    return unavailable_inspection(path, expected_kind, "invalid_resource_kind");
  }

  struct stat entry {};
  // lstat lets a dangling link be told from a missing path: the link's own entry exists, so it is
  // reported below as symlink_target_unavailable. ENOENT also covers a missing folder higher up in
  // the path.
  if (::lstat(trimmed.c_str(), &entry) != 0) {
    if (errno == ENOENT) {
      NativePathInspection out = unavailable_inspection(path, expected_kind, "path_not_found");
      out.status = "missing";
      return out;
    }
    return unavailable_inspection(path, expected_kind, errno == EACCES ? "permission_denied" : "path_unavailable");
  }

  NativePathInspection out;
  out.path = std::string(path);
  out.expected_resource_kind = std::string(expected_kind);
  out.symlink_detected = S_ISLNK(entry.st_mode);
  // Starts as a copy of the entry and is overwritten by stat for a link, so the kind compared
  // below is that of the link's target.
  struct stat target = entry;
  if (out.symlink_detected && ::stat(trimmed.c_str(), &target) != 0) {
    out.status = "unavailable";
    out.error_code = "symlink_target_unavailable";
    return out;
  }

  out.actual_resource_kind = kind_of(target);
  if (!out.actual_resource_kind || *out.actual_resource_kind != expected_kind) {
    out.status = "wrong_type";
    out.error_code = "wrong_resource_type";
    return out;
  }

  const auto canonical = realpath_text(trimmed);
  if (!canonical) {
    out.status = "unavailable";
    out.error_code = errno == EACCES ? "permission_denied" : "canonicalization_failed";
    return out;
  }
  // Set before the placement check, so a result of managed_placement_invalid still carries a
  // canonical path. Readers have to go by the status, not by the presence of this field.
  out.canonical_path = path_for_result(*canonical);

  if (managed_root) {
    const std::string root = unicode::trim_white_space(*managed_root);
    // A blank root counts as no root, and the placement check is skipped.
    if (!root.empty()) {
      const auto canonical_root = realpath_text(root);
      if (!canonical_root) {
        out.status = "managed_placement_invalid";
        out.error_code = "managed_root_invalid";
        return out;
      }
      // A path that is itself a link is refused even if its target lies inside the root. Links in
      // the folders above it don't set the flag and are judged by where they lead. If /data links
      // to /mnt/data, the root /data and the file /data/a.md resolve to /mnt/data and
      // /mnt/data/a.md, and the file passes.
      if (out.symlink_detected || !inspected_path_under_root(*canonical, *canonical_root)) {
        out.status = "managed_placement_invalid";
        out.error_code = "managed_path_outside_root";
        return out;
      }
    }
  }
  out.status = "available";
  return out;
}

// Folds every reason for refusal into an empty result; call inspect_path when the reason matters.
std::optional<std::string> canonical_path_for_available_resource(std::string_view path, std::string_view expected_kind,
                                                                 std::optional<std::string_view> managed_root) {
  NativePathInspection inspection = inspect_path(path, expected_kind, managed_root);
  if (!inspection.available()) return std::nullopt;
  return std::move(inspection.canonical_path);
}

namespace {

constexpr std::string_view kFolderInvalid = kWorkspaceFolderInvalid;
constexpr std::string_view kFolderNotFound = "WORKSPACE_FOLDER_NOT_FOUND";
constexpr std::string_view kFolderOutsideRoot = "WORKSPACE_FOLDER_OUTSIDE_ROOT";

constexpr std::string_view kFileNotAbsolute = kFileNotAbsolutePath;
constexpr std::string_view kFileMissing = "file does not exist";
constexpr std::string_view kFileNotRegular = "path is not a file";

// The opener this platform starts, as `open_file` reports it.
constexpr std::string_view kOpenerBackend = "xdg-open";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// An existing folder (links followed); its trimmed text.
Result<std::string> ensure_existing_folder(std::string_view path) {
  // Any failure of stat is reported as not found, a denied folder on the way included; a path that
  // exists but is no folder is invalid.
  std::string trimmed = unicode::trim_white_space(path);
  if (trimmed.empty() || !is_absolute_path(trimmed)) return refuse(kFolderInvalid);
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0) return refuse(kFolderNotFound);
  if (!S_ISDIR(st.st_mode)) return refuse(kFolderInvalid);
  return trimmed;
}

// An existing regular file (links followed), taken exactly as given.
Result<void> ensure_existing_file(std::string_view path) {
  if (!is_absolute_path(path)) return refuse(kFileNotAbsolute);
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return refuse(kFileMissing);
  if (!S_ISREG(st.st_mode)) return refuse(kFileNotRegular);
  return {};
}

}  // namespace

// Refuses a link to a folder, which open_folder accepts. The result is the caller's text
// unchanged, with blanks around it kept, although the checks ran on the trimmed text.
Result<std::string> validate_existing_folder(std::string_view folder_path) {
  auto folder = ensure_existing_folder(folder_path);
  if (!folder) return std::unexpected(std::move(folder).error());
  struct stat own {};
  if (::lstat(folder->c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return refuse(kFolderInvalid);
  return std::string(folder_path);
}

Result<std::string> validate_managed_folder(std::string_view configured_root, std::string_view folder_path) {
  const std::string root = unicode::trim_white_space(configured_root);
  const std::string folder = unicode::trim_white_space(folder_path);
  if (root.empty() || folder.empty() || !is_absolute_path(root) || !is_absolute_path(folder)) {
    return refuse(kFolderInvalid);
  }
  struct stat own {};
  // The folder itself is examined before its path is resolved, because the canonical path no
  // longer shows that the last component was a link.
  if (::lstat(folder.c_str(), &own) != 0) {
    return refuse(error_kind(errno) == ErrorKind::NotFound ? kFolderNotFound : kFolderInvalid);
  }
  if (S_ISLNK(own.st_mode)) return refuse(kFolderOutsideRoot);
  if (!S_ISDIR(own.st_mode)) return refuse(kFolderInvalid);
  // Any error from this check is reported as outside the root, whatever its cause.
  const auto canonical = validate_existing_managed_path(root, folder);
  if (!canonical) return refuse(kFolderOutsideRoot);
  struct stat target {};
  // The canonical path is queried afresh, so a folder removed or replaced since the lstat is
  // refused.
  if (::stat(canonical->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return refuse(kFolderInvalid);
  return path_for_result(*canonical);
}

// open_file returns diagnostics only after the opener has ended with status 0, so the success
// flags can be constants. Failures travel as error text instead.
nlohmann::ordered_json to_json(const NativeOpenFileDiagnostics& diagnostics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["received"] = true;
  out["pathValidationPassed"] = true;
  // Keys of another platform's opener, kept so the page reads one record everywhere.
  out["powershellStarted"] = false;
  out["powershellSuccess"] = false;
  out["statusCode"] = diagnostics.status_code;
  out["nativeBackend"] = diagnostics.native_backend;
  out["nativeStarted"] = true;
  out["nativeSuccess"] = true;
  return out;
}

Result<void> open_folder(platform::Opener& opener, std::string_view folder_path) {
  auto folder = ensure_existing_folder(folder_path);
  if (!folder) return std::unexpected(std::move(folder).error());
  // The folder that passed the check is the one opened: the untrimmed text would name
  // another path (relative to wherever the opener runs).
  if (auto started = opener.open_path(*folder); !started) {
    return fail("WORKSPACE_FOLDER_OPEN_FAILED: failed to open folder: " + started.error());
  }
  return {};
}

// Reduces three refusals to two codes: a missing file has its own, while a relative path and a
// path that is no regular file share the other. The reason is recognised by its text, so
// kFileMissing must stay different from the other two messages.
Result<void> check_file_to_open(std::string_view file_path) {
  if (auto checked = ensure_existing_file(file_path); !checked) {
    return fail(std::string(checked.error() == kFileMissing ? "native_file_not_found" : kNativeInvalidFilePath));
  }
  return {};
}

std::string open_file_spawn_failed(std::string_view cause) {
  return "native_open_spawn_failed: failed to open file: " + std::string(cause);
}

Result<NativeOpenFileDiagnostics> open_file(platform::Opener& opener, std::string_view file_path) {
  if (auto checked = check_file_to_open(file_path); !checked) return std::unexpected(std::move(checked).error());
  const auto ended = opener.open_path_and_wait(std::string(file_path));
  if (!ended) return fail(open_file_spawn_failed(ended.error()));
  // An error above means that there is no outcome to judge. Here an empty inner value stands for
  // an end without an exit status and is reported as "terminated"; an exit status of 3 ends the
  // message with "status 3".
  if (!*ended || **ended != 0) {
    const std::string status = *ended ? std::to_string(**ended) : "terminated";
    return fail("native_open_status_failed: native command failed during open file; status " + status);
  }
  return NativeOpenFileDiagnostics{0, std::string(kOpenerBackend)};
}

// Passes the check's own text on, such as "file does not exist", where open_file would answer with
// a native_ code for a missing file.
Result<void> reveal_in_folder(platform::Opener& opener, std::string_view file_path) {
  if (auto checked = ensure_existing_file(file_path); !checked) return checked;
  if (auto shown = opener.reveal_item_in_dir(std::string(file_path)); !shown) {
    return fail("failed to reveal file in folder: " + shown.error());
  }
  return {};
}

// Every key is present in every record, and an absent value is written as null.
nlohmann::ordered_json to_json(const NativePathInspection& inspection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = inspection.status;
  out["path"] = inspection.path;
  out["expectedResourceKind"] = inspection.expected_resource_kind;
  out["actualResourceKind"] = inspection.actual_resource_kind ? nlohmann::ordered_json(*inspection.actual_resource_kind)
                                                              : nlohmann::ordered_json(nullptr);
  out["canonicalPath"] =
      inspection.canonical_path ? nlohmann::ordered_json(*inspection.canonical_path) : nlohmann::ordered_json(nullptr);
  out["symlinkDetected"] = inspection.symlink_detected;
  out["errorCode"] =
      inspection.error_code ? nlohmann::ordered_json(*inspection.error_code) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace tarvend::files
