/*
 * Builds the names of the files beside a database, looks at what stands at those paths, and turns
 * a failure into a text and a code for SQLite. An entry is looked at without following a symbolic
 * link, so a link is judged as a link. The look by path hands its status to the look by status,
 * whose text can go to refuse_unusable; that one ends in refuse, which leaves the text on the
 * GuardedFile and returns the code. The functions keep no state of their own between calls.
 */
#include "store/guard/parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::guard {

std::string journal_path(std::string_view database) { return std::string(database) + std::string(kJournalSuffix); }
std::string wal_path(std::string_view database) { return std::string(database) + std::string(kWalSuffix); }
std::string shm_path(std::string_view database) { return std::string(database) + std::string(kShmSuffix); }

std::string folder_of(std::string_view database) {
  std::string folder = std::filesystem::path(database).parent_path().string();
  // A bare name such as "a.db" has an empty parent path, which open would refuse; "." names the
  // folder it lies in.
  return folder.empty() ? std::string(".") : folder;
}

bool exists(const std::string& path) {
  struct stat st;
  // A symbolic link counts even where its target is gone; any failure of lstat reads as nothing
  // there.
  return ::lstat(path.c_str(), &st) == 0;
}

void flush_folder(std::string_view database) {
  const int fd = ::open(folder_of(database).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  // A write may take fewer bytes than asked: of 10 bytes with 4 taken, the next turn offers the
  // remaining 6. Empty input succeeds without a call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing ends the loop too, which would otherwise never finish; the bytes
    // already taken stay in the file.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string set_aside_tag() {
  std::string when = time::rfc3339_utc_seconds(time::system_epoch_ms());
  // Dropping the separators turns "2026-12-13T07:11:30Z" into "20261213T071130Z"; the 4 random
  // bytes then add 8 digits.
  std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
  return when + "-" + digest::to_hex_lower(ids::random_bytes(4));
}

int armed_error(std::string_view name, int otherwise) {
  static constexpr std::pair<std::string_view, int> kNamed[] = {
      {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE},   {"EACCES", EACCES},
      {"EPERM", EPERM},   {"EROFS", EROFS},   {"EIO", EIO},       {"ENXIO", ENXIO},     {"ERANGE", ERANGE},
      {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"ENOLCK", ENOLCK}, {"EINVAL", EINVAL}, {"EOPNOTSUPP", EOPNOTSUPP},
      {"ENOSYS", ENOSYS},
  };
  for (const auto& [text, error] : kNamed) {
    if (name == text) return error;
  }
  return otherwise;
}

[[gnu::no_sanitize_address]] void make_marker(const char* path) {
  // O_NONBLOCK makes the open of a FIFO without a reader fail instead of wait, and without O_TRUNC
  // a file already there keeps its content.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) ::close(fd);
}

void hold_at(const char* point) { fault::hold(point); }

std::string named_refusal(std::string_view subject, std::string_view path, std::string_view step, int error) {
  return std::string(subject) + std::string(path) + std::string(step) + std::strerror(error);
}

// Replaces any earlier refusal text, and returns `code` so that a caller can refuse and return in
// one statement.
int refuse(GuardedFile& file, std::string text, int code) {
  file.refusal = std::move(text);
  return code;
}

int refusal_code(int error, int otherwise) { return error == ENOMEM ? SQLITE_IOERR_NOMEM : otherwise; }

int refuse_unusable(GuardedFile& file, std::string_view subject, std::string_view path, std::string_view what) {
  return refuse(file, std::string(subject) + std::string(path) + std::string(kJournalRefusalCause) + std::string(what),
                SQLITE_CANTOPEN);
}

std::optional<mode_t> entry_mode(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::nullopt;
  return st.st_mode;
}

std::optional<mode_t> odd_entry(const char* path) {
  const auto mode = entry_mode(path);
  if (!mode || S_ISREG(*mode)) return std::nullopt;
  return mode;
}

std::string what_stands(mode_t mode) {
  // The directory's text is whole already; the others get the common ending below.
  if (S_ISDIR(mode)) return std::string(kDirectoryInPlace);
  const char* what = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "something other than a regular file";
  return std::string(what) + std::string(kInItsPlace);
}

[[gnu::no_sanitize_address]] bool same_entry(const struct statx& a, const struct statx& b) {
  // Inode numbers are unique only within one file system, so both halves of the device number must
  // match too.
  return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

[[gnu::no_sanitize_address]] bool mount_point(const struct statx& st) {
  // Only the kernel's word counts: a device unlike the folder's is no proof (an overlay
  // file system gives its files the device of the layer they lie in), and a refusal on
  // a guess would stop every command.
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::optional<std::string> unusable_entry(const struct statx& st) {
  // The type comes first: a directory commonly has a link count above 1, and would otherwise be
  // described as a file of several names.
  if (!S_ISREG(st.stx_mode)) return what_stands(st.stx_mode);
  if (st.stx_nlink > 1) return std::string(kMoreThanOneName) + std::string(kInItsPlace);
  if (mount_point(st)) return std::string(kMountPoint) + std::string(kInItsPlace);
  return std::nullopt;
}

std::optional<std::string> unusable_entry(const char* path) {
  struct statx st;
  if (!entry_status(path, st)) return std::nullopt;
  return unusable_entry(st);
}

}  // namespace tarvend::store::guard
