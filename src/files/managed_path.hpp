#pragma once
// Containment under the managed root by path components: a path is below the root
// only when its leading components equal the root's, byte for byte, with no ".." and
// no symbolic link or non-directory in between.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

struct SafeComponent {
  // "root", or "normal:" + the name as text (invalid UTF-8 replaced by U+FFFD).
  std::string key;
  // The raw bytes of an ordinary name; none for the root.
  std::optional<std::string> name;
  bool operator==(const SafeComponent&) const = default;
};

// The components of an absolute path ("." skipped), or PROVISIONING_PATH_INVALID
// (not absolute) or PROVISIONING_PATH_OUTSIDE_ROOT (a ".." component).
Result<std::vector<SafeComponent>> safe_components(const std::filesystem::path& path);

// The candidate's path relative to the root (empty when equal), or the codes of
// `safe_components`, or PROVISIONING_PATH_OUTSIDE_ROOT. Lexical: the root's components
// must lead the candidate's, byte for byte; nothing is read from disk.
Result<std::filesystem::path> descendant_relative(const std::filesystem::path& root,
                                                  const std::filesystem::path& candidate);

// Walks root + relative one component at a time without following links: existing
// components must be directories (the last may be a file), never links.
Result<void> ensure_existing_ancestors_are_directories_without_symlinks(const std::filesystem::path& root,
                                                                        const std::filesystem::path& relative);

// The canonical path of an existing entry strictly below the root, or
// MANUSCRIPT_PATH_INVALID / MANUSCRIPT_PATH_OUTSIDE_ROOT.
Result<std::filesystem::path> validate_existing_managed_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_for_result(const std::filesystem::path& path);

}  // namespace tarvend::files
