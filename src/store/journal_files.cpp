/*
 * Builds the paths that stand beside a database file, looks at what lies there without following
 * links, and puts together the texts of refusals. The helpers keep no state between calls;
 * `refuse` alone changes an object, the `GuardedFile` it is given. `odd_entry` yields the mode
 * that `what_stands` puts into words. `locked_by_anyone` asks the kernel's lock list and has a
 * third answer, nullopt, for when that cannot be told.
 */
#include "store/journal_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/digest.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "store/journal_owner.hpp"

namespace tarvend::store::journal_owner::guard {

std::string journal_path(std::string_view database) { return std::string(database) + std::string(kJournalSuffix); }
std::string wal_path(std::string_view database) { return std::string(database) + std::string(kWalSuffix); }
std::string shm_path(std::string_view database) { return std::string(database) + std::string(kShmSuffix); }

std::string folder_of(std::string_view database) {
  std::string folder = std::filesystem::path(database).parent_path().string();
  // A bare name such as "data.db" has an empty parent path, which `open` would not take for the
  // working directory.
  return folder.empty() ? std::string(".") : folder;
}

bool exists(const std::string& path) {
  struct stat st;
  // `lstat` counts a dangling symbolic link as present; any failure, not just a missing entry,
  // reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

void flush_folder(std::string_view database) {
  const int fd = ::open(folder_of(database).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes ends as a failure too, or the loop could spin for ever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string set_aside_tag() {
  std::string when = time::rfc3339_utc_seconds(time::system_epoch_ms());
  // 2026-12-13T07:11:30Z becomes 20261213T071130Z; the four random bytes then add eight hex
  // digits.
  std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
  return when + "-" + digest::to_hex_lower(ids::random_bytes(4));
}

std::string named_refusal(std::string_view subject, std::string_view path, std::string_view step, int error) {
  return std::string(subject) + std::string(path) + std::string(step) + std::strerror(error);
}

int refuse(GuardedFile& file, std::string text, int code) {
  file.refusal = std::move(text);
  return code;
}

std::optional<mode_t> entry_mode(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return std::nullopt;
  return st.st_mode;
}

std::optional<mode_t> odd_entry(const char* path) {
  const auto mode = entry_mode(path);
  // nullopt means either no entry or a regular file; a link to a regular file is still odd.
  if (!mode || S_ISREG(*mode)) return std::nullopt;
  return mode;
}

std::string what_stands(mode_t mode) {
  if (S_ISDIR(mode)) return std::string(kDirectoryInPlace);
  const char* what = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "something other than a regular file";
  return std::string(what) + std::string(kInItsPlace);
}

// The kernel lists every lock as "ID: KIND MODE ACCESS PID MAJOR:MINOR:INODE START END".
// The device is matched by nothing: a file system may number its devices there unlike
// its files' status (a subvolume, an overlay), and a lock on another file of the same
// inode number only makes the answer more careful.
std::optional<bool> locked_by_anyone(const std::string& path) {
  struct stat st;
  // `stat` follows a link here, since a lock is listed under the inode of the file opened.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      const auto first = field.find(':');
      const auto second = first == std::string::npos ? first : field.find(':', first + 1);
      // The field is found by its two colons, not its position: in "1: POSIX ADVISORY WRITE 812
      // 08:01:5678 0 EOF", "1:" has one and is passed over.
      if (second == std::string::npos) continue;
      const char* at = field.data() + second + 1;
      const char* end = field.data() + field.size();
      ino_t inode = 0;
      const auto read = std::from_chars(at, end, inode);
      // The number must fill the rest of the field and match whole.
      if (read.ec == std::errc{} && read.ptr == end && read.ptr != at && inode == st.st_ino) return true;
      break;
    }
  }
  // "Not locked" is answered only once the list was read without an I/O error.
  return locks.bad() ? std::nullopt : std::optional<bool>(false);
}

}  // namespace tarvend::store::journal_owner::guard
