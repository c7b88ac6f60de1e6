/*
 * Names paths in two ways: by a normalised text for comparison, and by the device and inode they
 * stand for, hashed. The text functions never touch the file system. `open_identity` does: it
 * walks the path and its ancestors refusing links, clears leftovers beside a regular file,
 * resolves the canonical path, then requires three observations to agree.
 * `inspect_existing_directory_identity` narrows that to directories and joins both kinds of name.
 */
#include "files/physical_freshness.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/durable_write.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

// A text such as "//srv/docs" is not POSIX here, so `normalize_path_identity` sends it through the
// Windows rules and gives "\\srv\docs".
bool is_posix_path(std::string_view text) {
  return text == "/" || (text.starts_with("/") && !text.starts_with("//"));
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty text is found at every position and
  // the loop would not end.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// Brings the spellings of one Windows path to one text: "\\?\UNC\Srv\Docs\" becomes "\\srv\docs",
// and "//?/C:/Work/" becomes "c:\work". Slashes are turned first, because the prefix tests look
// for backslashes only.
std::string normalize_windows_identity(std::string_view path) {
  std::string text(path);
  replace_all(text, "/", "\\");
  // The longer prefix has to be tested first: it also begins with "\\?\", and cutting only those
  // four characters would leave "UNC\Srv\Docs".
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text = text.substr(4);
  }
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return unicode::to_lower_full(text);
}

}  // namespace

std::string normalize_path_identity(std::string_view path) {
  if (path == "/") return "/";
  if (is_posix_path(path)) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
  }
  return normalize_windows_identity(path);
}

// Both texts should come from `normalize_path_identity`. The byte after the root must be a
// separator, so "/a/b" contains "/a/b/c" but not "/a/bc". The root "/" has its own case because it
// already ends in its separator.
bool is_contained(std::string_view root, std::string_view candidate) {
  if (candidate == root) return true;
  if (root == "/") return candidate.starts_with("/");
  const char separator = is_posix_path(root) ? '/' : '\\';
  return candidate.size() > root.size() && candidate.starts_with(root) && candidate[root.size()] == separator;
}

std::string_view to_string(PhysicalPathError error) {
  switch (error) {
    case PhysicalPathError::InvalidPath:
      return "InvalidPath";
    case PhysicalPathError::SymlinkBlocked:
      return "SymlinkBlocked";
    case PhysicalPathError::UnsupportedKind:
      return "UnsupportedKind";
    case PhysicalPathError::Unavailable:
      return "Unavailable";
    case PhysicalPathError::IdentityUnstable:
      return "IdentityUnstable";
  }
  return "Unavailable";
}

// Works as a stack: a name is pushed and ".." pops one, so "/a/./b//../c" gives "/a/c". A ".."
// with nothing to pop is an error, not a stay at the root. The result is for comparison, as the
// lossy conversion can change a name that is not UTF-8.
std::expected<std::string, PhysicalPathError> normalize_absolute_requested_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_absolute_path(text)) return std::unexpected(PhysicalPathError::InvalidPath);
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::unexpected(PhysicalPathError::InvalidPath);
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string built = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) built += '/';
    built += parts[i];
  }
  return normalize_path_identity(unicode::to_utf8_lossy(built));
}

std::string physical_identity_hash(std::uint64_t device, std::uint64_t inode) {
  // The ":" between the numbers keeps pairs apart: device 1 with inode 23 and device 12 with inode
  // 3 would otherwise hash the same digits.
  return digest::sha256_hex("unix:" + std::to_string(device) + ":" + std::to_string(inode));
}

std::string UnixPhysicalIdentity::stable_hash() const { return physical_identity_hash(device, inode); }

namespace {

// What two looks at a path must agree on. The kind is compared too, so a reused inode number that
// changed from file to directory counts as a difference.
struct Observation {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_file = false;
  bool operator==(const Observation&) const = default;
};

// The walk of one observation: the path and every ancestor without following links;
// the result is the path's own status.
std::expected<struct stat, PhysicalPathError> walk(const std::string& path) {
  std::optional<struct stat> own;
  for (const auto& step : path_and_ancestors(path)) {
    // `lstat` spares only the last component from being followed, so a link higher up is found
    // only by asking about each ancestor in turn.
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) return std::unexpected(PhysicalPathError::Unavailable);
    if (S_ISLNK(st.st_mode)) return std::unexpected(PhysicalPathError::SymlinkBlocked);
    // Keeps the first step's status, which relies on `path_and_ancestors` giving the path itself
    // before its ancestors.
    if (!own) own = st;
  }
  if (!own) return std::unexpected(PhysicalPathError::InvalidPath);
  return *own;
}

// What the status `st` of `path` tells. A regular file's count of names, where it is not
// one, is asked again of the file system (FUSE keeps one from before a removal a while).
std::expected<Observation, PhysicalPathError> classify(const std::string& path, struct stat st) {
  // Directories return before the count of names is looked at, since many file systems give them
  // more than one link.
  if (S_ISDIR(st.st_mode)) return Observation{device_number(st.st_dev), static_cast<std::uint64_t>(st.st_ino), false};
  if (S_ISREG(st.st_mode)) {
    // `fresh_status_at` overwrites `st`, so the device and inode are kept aside to tell whether
    // the name still leads to the same file.
    const auto device = st.st_dev;
    const auto inode = st.st_ino;
    if (st.st_nlink != 1 && (fresh_status_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st) != 0 ||
                             st.st_dev != device || st.st_ino != inode)) {
      return std::unexpected(PhysicalPathError::IdentityUnstable);
    }
    if (st.st_nlink != 1) return std::unexpected(PhysicalPathError::IdentityUnstable);
    return Observation{device_number(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(PhysicalPathError::SymlinkBlocked);
  return std::unexpected(PhysicalPathError::UnsupportedKind);
}

std::expected<Observation, PhysicalPathError> observe(const std::string& path) {
  auto st = walk(path);
  if (!st) return std::unexpected(st.error());
  return classify(path, *st);
}

}  // namespace

std::expected<UnixPhysicalIdentity, PhysicalPathError> open_identity(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_absolute_path(text)) return std::unexpected(PhysicalPathError::InvalidPath);
  auto walked = walk(text);
  if (!walked) return std::unexpected(walked.error());
  // A file's second name that an ended process of this program left is debris, not an
  // alias: it goes, with the other debris beside the file, before the file is judged.
  if (S_ISREG(walked->st_mode) && remove_dead_leftovers_beside(path, system_file_system_ops()) > 0) {
    // The removal may have lowered the file's count of names, for example from 2 to 1, so the
    // status taken before it must not be judged.
    walked = walk(text);
    if (!walked) return std::unexpected(walked.error());
  }
  const auto canonical = resolve_canonical(text);
  if (!canonical) return std::unexpected(PhysicalPathError::Unavailable);
  if (!unicode::is_valid_utf8(*canonical)) return std::unexpected(PhysicalPathError::InvalidPath);
  // Judges the status taken before the canonical path was resolved, so the comparison below also
  // covers that step. If the walk saw inode 10 and a rename then put inode 11 there, the later
  // observations differ and the call fails.
  const auto first = classify(text, *walked);
  if (!first) return std::unexpected(first.error());
  const auto resolved = observe(*canonical);
  if (!resolved) return std::unexpected(resolved.error());
  const auto again = observe(text);
  if (!again) return std::unexpected(again.error());
  if (!(*first == *resolved) || !(*first == *again)) return std::unexpected(PhysicalPathError::IdentityUnstable);
  return UnixPhysicalIdentity{*canonical, first->device, first->inode, first->is_file};
}

std::expected<ExistingDirectoryIdentity, PhysicalPathError> inspect_existing_directory_identity(
    const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_absolute_path(text)) return std::unexpected(PhysicalPathError::InvalidPath);
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) return std::unexpected(PhysicalPathError::Unavailable);
  // Tested before `open_identity` so that a regular file is refused without its neighbouring
  // leftovers being removed. A link that `lstat` reports here is an unsupported kind, not a
  // blocked link.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(PhysicalPathError::UnsupportedKind);
  auto identity = open_identity(path);
  if (!identity) return std::unexpected(identity.error());
  const auto key = normalize_path_identity(identity->canonical_path);
  return ExistingDirectoryIdentity{key, key, identity->stable_hash()};
}

}  // namespace tarvend::files
