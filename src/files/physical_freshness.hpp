#pragma once
// Freshness path identity and physical identity: how the managed root and Save As
// targets are named for comparison (a path text) and what they physically are (device
// and inode, hashed). Nothing here writes to disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvend::files {

// The freshness path identity: POSIX texts lose trailing "/" and keep their case;
// any other text is treated as a Windows path and lower-cased. Never fails.
std::string normalize_path_identity(std::string_view path);

// Exactly "/" or begins with "/" but not with "//".
bool is_posix_path(std::string_view text);

// Whether `candidate` is `root` or lies below it, comparing bytes.
bool is_contained(std::string_view root, std::string_view candidate);

enum class PhysicalPathError {
  InvalidPath,       // not absolute, canonical path not UTF-8, or ".." above the root
  SymlinkBlocked,    // a symbolic link on the path or one of its ancestors
  UnsupportedKind,   // neither directory nor regular file, or not the kind required
  Unavailable,       // a status query or the canonical resolution failed
  IdentityUnstable,  // a hard-linked regular file, or observations of one call differ
};

std::string_view to_string(PhysicalPathError error);

// The freshness path identity of the path with "." and ".." resolved lexically.
std::expected<std::string, PhysicalPathError> normalize_absolute_requested_path(const std::filesystem::path& path);

struct UnixPhysicalIdentity {
  std::string canonical_path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_file = false;

  // 64 lower-case hex digits of SHA-256 over "unix:<device>:<inode>" in decimal.
  std::string stable_hash() const;
  bool operator==(const UnixPhysicalIdentity&) const = default;
};

std::string physical_identity_hash(std::uint64_t device, std::uint64_t inode);

// What an existing directory or single-linked regular file is, observed three times
// (the path, its canonical form, the path again) so that a change during the call is
// refused rather than reported as stable. Beside a regular file the debris of ended
// processes goes first (`remove_dead_leftovers`).
std::expected<UnixPhysicalIdentity, PhysicalPathError> open_identity(const std::filesystem::path& path);

struct ExistingDirectoryIdentity {
  std::string normalized_path;
  std::string path_identity_key;
  std::string physical_identity_hash;
};

std::expected<ExistingDirectoryIdentity, PhysicalPathError> inspect_existing_directory_identity(
    const std::filesystem::path& path);

}  // namespace tarvend::files
