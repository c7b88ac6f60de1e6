/*
 * Takes and probes whole-file locks with fcntl, and judges from the file system's type whether
 * other openers see them.
 */
#include "common/description_lock.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>

namespace tarvend {

namespace {

// A lock of `type` from the file's first byte to its end, however it grows.
[[gnu::no_sanitize_address]] struct flock whole_file(short type) {
  // Zeroing matters twice: l_len 0 reaches to the end of the file, and the F_OFD commands refuse a
  // nonzero l_pid with EINVAL.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

[[gnu::no_sanitize_address]] int lock_whole_file(int fd, short type) {
  struct flock lock = whole_file(type);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

std::expected<bool, int> whole_file_held(int fd) {
  struct flock question = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &question) != 0) return std::unexpected(errno);
  // The kernel overwrites the question with a conflicting lock, or sets F_UNLCK when a write lock
  // would fit.
  return question.l_type != F_UNLCK;
}

[[gnu::no_sanitize_address]] bool without_description_locks(int error) {
  return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP;
}

bool locks_seen_by_every_opener(int fd) {
  struct statfs about {};
  return ::fstatfs(fd, &about) == 0 && about.f_type != FUSE_SUPER_MAGIC;
}

}  // namespace tarvend
