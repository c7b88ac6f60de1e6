#pragma once
// The narrow seam between the managed-file layer and the operating system for the
// steps whose failure matters most: creating, writing, flushing, renaming, linking and
// deleting files, plus the clock, process id and sleep used by temporary names and
// save locks. Production uses `system_file_system_ops()`; a test derives from
// `FileSystemOps`, overrides one call and passes it in to replay a failure (a rename
// that never happens, a flush that fails, a crash that leaves a temporary file).
//
// Every file call keeps the POSIX convention of its namesake: a file descriptor or 0 on
// success, -1 with `errno` set on failure.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_start.hpp"

struct stat;

namespace tarvend::files {

// What the file system of a folder refuses, each level including the ones before it:
// the usual Linux file systems refuse nothing; vfat and exFAT (and some network shares)
// make no unnamed files and no hard links; some FUSE mounts (fusefat) also refuse
// renameat2's RENAME_NOREPLACE.
enum class FileSystemLimit { None, NoUnnamedFiles, NoHardLinks, NoExclusiveRename };

class FileSystemOps {
 public:
  virtual ~FileSystemOps() = default;

  virtual int open_at(int dir_fd, const char* name, int flags, mode_t mode) const;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) const;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) const;
  // Flushes a file's data and metadata to stable storage.
  virtual int sync_file(int fd) const;
  // Flushes a folder so that names created, renamed or removed in it are durable.
  virtual int sync_directory(int dir_fd) const;
  virtual int rename_at(int dir_fd, const char* from, const char* to) const;
  virtual int link_at(int dir_fd, const char* from, const char* to) const;
  // Renames `from` to `to` only if `to` does not exist (EEXIST otherwise), in one step
  // (renameat2 with RENAME_NOREPLACE). A file system or kernel without that step fails
  // with EINVAL, ENOSYS or EOPNOTSUPP.
  virtual int rename_noreplace(int dir_fd, const char* from, const char* to) const;
  // An unnamed regular file in the folder, open for writing (O_TMPFILE), with the
  // permission bits `mode` before the umask. A file system (or platform) without
  // unnamed files fails with EOPNOTSUPP, EISDIR or EINVAL.
  virtual int open_unnamed(int dir_fd, mode_t mode) const;
  // Gives the unnamed file open as `fd` the name `name` in the folder; fails with
  // EEXIST when the name exists, never replacing it.
  virtual int link_unnamed(int fd, int dir_fd, const char* name) const;
  virtual int unlink_at(int dir_fd, const char* name) const;
  virtual int close(int fd) const;
  // Takes a lock of the open file description of `fd` on the whole file without
  // waiting (`lock_whole_file`, common/description_lock.hpp), of `type` F_WRLCK (`fd`
  // open for writing) or F_RDLCK (open for reading): EAGAIN or EACCES where another
  // description holds a lock there that stands in its way, EINVAL, ENOLCK or EOPNOTSUPP
  // where the file system has no such locks. Closing another descriptor of the file never
  // drops it.
  virtual int lock_file(int fd, short type) const;
  // Whether another open file description holds a lock on the file open at `fd`
  // (`whole_file_held`); a question, so its answer or the errno of its failure.
  virtual std::expected<bool, int> file_lock_held(int fd) const;
  // Whether a lock of the file open at `fd` is seen by every opener of the file, so that
  // a free one proves nobody holds it (`locks_seen_by_every_opener`): not on FUSE, where
  // two names of one file may be two inodes to the kernel.
  virtual bool locks_seen_by_every_opener(int fd) const;

  // Wall-clock nanoseconds since the Unix epoch; none for a clock before the epoch.
  virtual std::optional<std::int64_t> now_unix_ns() const;
  virtual pid_t process_id() const;
  // Whether a process with this id runs on this machine (`process_ended`,
  // common/process_start.hpp: one that has ended and waits to be reaped does not).
  virtual bool process_exists(pid_t pid) const;
  // Whether the process `pid` started after `unix_ns` by more than the clocks' grain
  // (`process_started_after`, common/process_start.hpp); false where it cannot be told.
  virtual bool process_started_after(pid_t pid, std::int64_t unix_ns) const;
  // This process as the maker of a file (`this_process_maker`, common/process_start.hpp),
  // its number `process_id()`.
  virtual ProcessMaker this_maker() const;
  // What can be told of the maker of a file (`judge_maker`).
  virtual MakerState maker_state(const ProcessMaker& maker) const;
  // Milliseconds on a clock that only ever goes forward (CLOCK_MONOTONIC), from an
  // arbitrary start: what a wait measures itself by, whatever the wall clock does.
  virtual std::int64_t monotonic_ms() const;
  virtual void sleep_ms(int milliseconds) const;
};

// Makes the real operating system's calls behave, for the rest of the process, as on a
// file system with `limit` (unnamed files, hard links and the exclusive rename refused
// up to that level), whatever the folder's file system can do. A seam for tests and
// for tarvend-invoke's TARVEND_TEST_FILE_SYSTEM; the desktop program never calls it.
void limit_system_file_system(FileSystemLimit limit);
FileSystemLimit system_file_system_limit();
// The names of the limits beyond None: "no-unnamed-files", "no-hard-links",
// "no-exclusive-rename" ("none" for None); none for any other text.
std::string_view file_system_limit_name(FileSystemLimit limit);
std::optional<FileSystemLimit> parse_file_system_limit(std::string_view name);

// Whether a failure of `open_unnamed` means that the folder's file system cannot make
// unnamed files at all (rather than that this one could not be made).
bool unnamed_files_unsupported(int error_number);
// Whether a failed `link_at` means that the file system makes no hard links at all
// (EPERM on vfat, ENOSYS or EOPNOTSUPP on FUSE mounts).
bool hard_links_unsupported(int error_number);
// Whether a failed `rename_noreplace` means that the step does not exist there.
bool exclusive_rename_unsupported(int error_number);

// The platform's device number as an unsigned 64-bit value; a signed device type is
// widened with sign extension first.
std::uint64_t device_number(dev_t device);

// The fully resolved absolute path (links followed), or the errno of the failure.
std::expected<std::string, int> resolve_canonical(const std::string& path);

// The real operating system.
const FileSystemOps& system_file_system_ops();

// An owned file descriptor, closed through the ops that opened it.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(int fd, const FileSystemOps& ops) : fd_(fd), ops_(&ops) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_), ops_(other.ops_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; returns 0 or the errno of a failed close.
  int close();
  void reset();

 private:
  int fd_ = -1;
  const FileSystemOps* ops_ = nullptr;
};

// Writes every byte; 0 or the errno of the failure.
int write_all(const FileSystemOps& ops, int fd, std::string_view bytes);
// Reads until end of file or until `max_bytes` are in hand; the errno of a failure.
// The buffer is not filled with zeros first.
std::expected<std::string, int> read_up_to(const FileSystemOps& ops, int fd, std::size_t max_bytes);
// The same, handing each piece to `piece` as soon as it is read, while its bytes are
// still in the cache (a digest made in the same pass as the read).
std::expected<std::string, int> read_up_to(const FileSystemOps& ops, int fd, std::size_t max_bytes,
                                           const std::function<void(std::string_view)>& piece);

// The status of `name` in the folder `dir_fd` (with `flags` of fstatat:
// AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH for the open file `dir_fd` itself), asked of the
// file system past any status the kernel keeps of it: FUSE serves a file's status from
// a cache for a while (a second), its count of names too, which a removal of another of
// its names leaves as it was where each name is an inode of its own to the kernel. The
// status the kernel keeps is brought up to date with it. 0, or -1 with errno.
int fresh_status_at(int dir_fd, const char* name, int flags, struct ::stat& st);

// Kinds of a failed system call, read in this order wherever it matters.
enum class ErrorKind { NotFound, PermissionDenied, Other };
ErrorKind error_kind(int error_number);

// POSIX path texts and lexical walks (no file-system access). A text that holds a NUL is
// no absolute path: the system calls would see only the part before the NUL.
bool is_absolute_path(std::string_view path);
// The path itself, then each ancestor up to "/", by dropping the last component.
std::vector<std::string> path_and_ancestors(std::string_view path);
// The last component's bytes ("" for "/" or a path ending in "/").
std::string_view file_name_bytes(std::string_view path);
// The names of a path text split on "/", without the empty pieces of repeated or
// trailing separators ("." and ".." are kept as they stand).
std::vector<std::string_view> path_name_parts(std::string_view path);
// The parent folder's text, or none for "/" and texts without a "/".
std::optional<std::string> parent_folder(std::string_view path);
// The last component as text, or "" when it is not valid UTF-8.
std::string utf8_file_name_or_empty(const std::filesystem::path& path);

}  // namespace tarvend::files
