/*
 * Decides whether a path lies below a root, first by comparing components as text and then by
 * looking at the disk. `validate_existing_managed_path` joins the two: it takes the lexical
 * remainder of the path below the root, walks that remainder under the canonical root, and
 * resolves the result. The lexical step has to come first, since the walk takes a relative path
 * without dot components.
 */
#include "files/managed_path.hpp"

#include <sys/stat.h>

#include <string_view>

#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

Result<std::vector<SafeComponent>> safe_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_absolute_path(text)) return fail_code(code::kProvisioningPathInvalid);
  std::vector<SafeComponent> out;
  out.push_back({"root", std::nullopt});
  // A ".." is refused, not folded away, because behind a symbolic link the parent on disk can
  // differ from the parent in the text.
  for (const auto part : path_name_parts(text)) {
    if (part == ".") continue;
    if (part == "..") return fail_code(code::kProvisioningPathOutsideRoot);
    out.push_back({"normal:" + unicode::to_utf8_lossy(part), std::string(part)});
  }
  return out;
}

Result<std::filesystem::path> descendant_relative(const std::filesystem::path& root,
                                                  const std::filesystem::path& candidate) {
  auto root_parts = safe_components(root);
  if (!root_parts) return fail(root_parts.error());
  auto candidate_parts = safe_components(candidate);
  if (!candidate_parts) return fail(candidate_parts.error());
  // The loop below indexes the candidate by the root's positions, so a shorter candidate has to
  // leave here.
  if (candidate_parts->size() < root_parts->size()) return fail_code(code::kProvisioningPathOutsideRoot);
  // Labels and raw bytes both: two names that are not UTF-8 may share a label.
  for (std::size_t i = 0; i < root_parts->size(); ++i) {
    if ((*root_parts)[i] != (*candidate_parts)[i]) return fail_code(code::kProvisioningPathOutsideRoot);
  }
  std::filesystem::path relative;
  // Starting past the root's components also skips the "root" entry, which has no name to
  // dereference. Root /srv/m and candidate /srv/m/a/b give a/b.
  for (std::size_t i = root_parts->size(); i < candidate_parts->size(); ++i) relative /= *(*candidate_parts)[i].name;
  return relative;
}

Result<void> ensure_existing_ancestors_are_directories_without_symlinks(const std::filesystem::path& root,
                                                                        const std::filesystem::path& relative) {
  const std::string& rel = relative.native();
  // A NUL byte would cut the string short at `lstat`, so a different path would be checked than
  // the one passed in.
  if ((!rel.empty() && rel.front() == '/') || unicode::holds_nul(rel)) return fail_code(code::kProvisioningPathInvalid);
  const auto names = path_name_parts(rel);
  for (const auto name : names) {
    if (name == "." || name == "..") return fail_code(code::kProvisioningPathInvalid);
  }
  std::string so_far = root.native();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A root of "/" already ends in a slash and must not get a second one.
    if (so_far.empty() || so_far.back() != '/') so_far += '/';
    so_far += names[i];
    struct stat st {};
    if (::lstat(so_far.c_str(), &st) != 0) {
      if (error_kind(errno) == ErrorKind::NotFound) return {};  // nothing further exists either
      return fail_code(code::kProvisioningDirectoryCreateFailed);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) return fail_code(code::kProvisioningPathOutsideRoot);
    if (i + 1 != names.size()) return fail_code(code::kProvisioningDirectoryConflict);
  }
  return {};
}

Result<std::filesystem::path> validate_existing_managed_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& path) {
  if (!is_absolute_path(root.native()) || !is_absolute_path(path.native())) return fail_code(code::kPathInvalid);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_code(code::kPathOutsideRoot);
  const auto canonical_root = resolve_canonical(root.native());
  if (!canonical_root) return fail_code(code::kPathOutsideRoot);
  // The path is compared with the root as the caller spelled it, and only the remainder is put
  // under the canonical root. The root may therefore itself be reached through a link.
  const auto relative = descendant_relative(root, path);
  if (!relative || relative->empty()) return fail_code(code::kPathOutsideRoot);
  if (!ensure_existing_ancestors_are_directories_without_symlinks(*canonical_root, *relative)) {
    return fail_code(code::kPathOutsideRoot);
  }
  // The walk accepts names that do not exist yet, so a missing entry is refused here.
  const auto canonical = resolve_canonical((std::filesystem::path(*canonical_root) / *relative).native());
  if (!canonical) return fail_code(code::kPathOutsideRoot);
  if (!descendant_relative(*canonical_root, *canonical)) return fail_code(code::kPathOutsideRoot);
  return std::filesystem::path(*canonical);
}

std::string path_for_result(const std::filesystem::path& path) { return unicode::to_utf8_lossy(path.native()); }

}  // namespace tarvend::files
