// Path identity and the validation of an existing Markdown target.
#include "files/markdown_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/managed_path.hpp"

namespace tarvend::files {

std::string normalize_explicit_path_identity(std::string_view path) {
  std::string text = unicode::trim_white_space(path);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  if (!text.starts_with("//")) {
    std::string collapsed;
    collapsed.reserve(text.size());
    for (const char c : text) {
      if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
      collapsed.push_back(c);
    }
    text = std::move(collapsed);
  }
  // A lone "/" leaves here; the trimming loop below would reduce it to an empty text.
  if (text.size() < 2) return text;
  // "C:/" keeps its slash, since "C:" alone would no longer name the root; "C:/a/" still becomes
  // "C:/a".
  if (!text.ends_with(":/")) {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  // Other paths keep their case, so "/Docs/a.md" and "/docs/a.md" have different identities.
  if (text.size() >= 2 && text.starts_with("//")) text = unicode::to_lower_full(text);
  return text;
}

std::string explicit_path_identity(const std::filesystem::path& path) {
  return normalize_explicit_path_identity(unicode::to_utf8_lossy(path.native()));
}

namespace {

// The codes one caller wants reported, so that both public checks share a single walk and differ
// only in how they name a failure.
struct LinkWalkCodes {
  std::string_view link;
  std::string_view permission_denied;
  std::string_view other;
};

// Walks the path and each ancestor without following links; missing entries are
// skipped because only what exists can be a link.
Result<void> walk_for_links(const std::filesystem::path& path, const LinkWalkCodes& codes) {
  for (const auto& step : path_and_ancestors(path.native())) {
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) {
      switch (error_kind(errno)) {
        case ErrorKind::NotFound:
          // Goes on with the next step of the outer loop. Every case leaves the switch this way or
          // by returning, so the link test below only sees a status that lstat has filled in.
          continue;
        case ErrorKind::PermissionDenied:
          return fail_code(codes.permission_denied);
        case ErrorKind::Other:
          return fail_code(codes.other);
      }
    }
    if (S_ISLNK(st.st_mode)) return fail_code(codes.link);
  }
  return {};
}

}  // namespace

Result<void> ensure_no_symlink_components(const std::filesystem::path& path) {
  return walk_for_links(path, {code::kSymlinkNotAllowed, code::kReadFailed, code::kReadFailed});
}

Result<void> ensure_explicit_target_has_no_alias_components(const std::filesystem::path& path) {
  return walk_for_links(path,
                        {code::kPhysicalIdentityAmbiguous, code::kPermissionDenied, code::kPhysicalRereadFailed});
}

bool is_markdown_path(const std::filesystem::path& path) {
  const auto name = file_name_bytes(path.native());
  const auto dot = name.rfind('.');
  // For ".md" the only dot is at 0, so it counts as a name without an extension. "notes." passes
  // here but has an empty extension, which matches neither spelling below.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const auto extension = name.substr(dot + 1);
  // Only `a` is lowered, so `b` must be given in lower case.
  auto equals_ascii_ci = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equals_ascii_ci(extension, "md") || equals_ascii_ci(extension, "markdown");
}

Result<std::string> validate_location_mode(const std::optional<std::string>& mode) {
  if (!mode) return std::string(kLocationExternal);
  if (*mode == kLocationExternal || *mode == kLocationManaged) return *mode;
  return fail_code(code::kPathInvalid);
}

// The order of the checks decides which code is reported: a missing file with an unknown location
// mode gives the not-found code. On success the caller gets the resolved path, which may differ in
// text from the one passed in.
Result<std::filesystem::path> validate_existing_markdown_path(const std::filesystem::path& path,
                                                              const std::optional<std::string>& location_mode,
                                                              const std::optional<std::string>& configured_root) {
  if (!is_absolute_path(path.native())) return fail_code(code::kPathInvalid);
  if (!is_markdown_path(path)) return fail_code(code::kExtensionUnsupported);
  struct stat st {};
  // lstat describes a final link itself rather than its target, which is what lets the link test
  // below see it.
  if (::lstat(path.c_str(), &st) != 0) {
    switch (error_kind(errno)) {
      case ErrorKind::NotFound:
        return fail_code(code::kFileNotFound);
      case ErrorKind::PermissionDenied:
        return fail_code(code::kPermissionDenied);
      case ErrorKind::Other:
        return fail_code(code::kReadFailed);
    }
  }
  if (S_ISDIR(st.st_mode)) return fail_code(code::kPathIsDirectory);
  if (S_ISLNK(st.st_mode)) return fail_code(code::kSymlinkNotAllowed);
  // Refuses what is neither folder, link nor regular file, such as a FIFO or a device, before its
  // size is looked at.
  if (!S_ISREG(st.st_mode)) return fail_code(code::kPathInvalid);
  // A file of exactly the limit is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManuscriptBytes) return fail_code(code::kFileTooLarge);
  auto mode = validate_location_mode(location_mode);
  if (!mode) return fail(mode.error());
  if (*mode == kLocationManaged) {
    // A missing root and one of white space alone are treated alike: with no root, no file can lie
    // inside it.
    const auto root = configured_root ? unicode::trim_white_space(*configured_root) : std::string();
    if (root.empty()) return fail_code(code::kPathOutsideRoot);
    return validate_existing_managed_path(root, path);
  }
  // The lstat above saw only the last component; this walk also finds a linked folder higher up.
  // It must run on the path as given, before it is resolved, because a canonical path no longer
  // shows the links it went through.
  if (auto links = ensure_no_symlink_components(path); !links) return fail(links.error());
  const auto canonical = resolve_canonical(path.native());
  if (!canonical) return fail_code(code::kReadFailed);
  return std::filesystem::path(*canonical);
}

}  // namespace tarvend::files
