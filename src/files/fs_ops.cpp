/*
 * Carries out file, lock, clock and process calls on the real system and adds the helpers built on
 * them. Callers pass a FileSystemOps along: write_all and read_up_to loop over its short
 * transfers, and UniqueFd closes through the ops it was given, which must therefore outlive it.
 * One process-wide limit makes some calls refuse with the errno of a less capable file system, and
 * the predicates for unsupported steps recognise those numbers, so a simulated refusal and a real
 * one look alike to a caller. The path functions at the end work on text alone.
 */
#include "files/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <string>
#include <cstdlib>
#include <type_traits>
#include <thread>

#include "common/description_lock.hpp"
#include "common/process_start.hpp"
#include "common/unicode.hpp"

namespace tarvend::files {

namespace {

// Relaxed access is enough because the value stands alone and no other data is published through
// it.
std::atomic<FileSystemLimit> g_system_limit{FileSystemLimit::None};

// Relies on the declaration order of the enum. With NoHardLinks set, unnamed files and hard links
// are refused, while the exclusive rename still goes through.
bool limited_to(FileSystemLimit level) { return g_system_limit.load(std::memory_order_relaxed) >= level; }

int refused_with(int error_number) {
  errno = error_number;
  return -1;
}

}  // namespace

void limit_system_file_system(FileSystemLimit limit) { g_system_limit.store(limit, std::memory_order_relaxed); }

FileSystemLimit system_file_system_limit() { return g_system_limit.load(std::memory_order_relaxed); }

std::string_view file_system_limit_name(FileSystemLimit limit) {
  switch (limit) {
    case FileSystemLimit::None:
      return "none";
    case FileSystemLimit::NoUnnamedFiles:
      return "no-unnamed-files";
    case FileSystemLimit::NoHardLinks:
      return "no-hard-links";
    case FileSystemLimit::NoExclusiveRename:
      return "no-exclusive-rename";
  }
  return "none";
}

// The text "none" gives no limit, just as an unknown name does. A new level has to be added to
// this list as well as to the switch above.
std::optional<FileSystemLimit> parse_file_system_limit(std::string_view name) {
  for (const auto limit :
       {FileSystemLimit::NoUnnamedFiles, FileSystemLimit::NoHardLinks, FileSystemLimit::NoExclusiveRename}) {
    if (name == file_system_limit_name(limit)) return limit;
  }
  return std::nullopt;
}

int FileSystemOps::open_at(int dir_fd, const char* name, int flags, mode_t mode) const {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t FileSystemOps::read(int fd, void* buffer, std::size_t size) const {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// May take fewer bytes than asked, which is a success here; write_all does the repeating.
ssize_t FileSystemOps::write(int fd, const void* buffer, std::size_t size) const {
  ssize_t n;
  do {
    n = ::write(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int FileSystemOps::sync_file(int fd) const {
#if defined(__APPLE__)
  // A plain fsync on macOS stops at the drive's cache.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  // On macOS this is reached only where the full flush was refused.
  return ::fsync(fd);
}

int FileSystemOps::sync_directory(int dir_fd) const {
  if (::fsync(dir_fd) == 0) return 0;
  // Some file systems cannot flush a folder at all; names there are as durable as
  // they will ever be.
  if (errno == EINVAL || errno == ENOTSUP) return 0;
  return -1;
}

int FileSystemOps::rename_at(int dir_fd, const char* from, const char* to) const {
  return ::renameat(dir_fd, from, dir_fd, to);
}

int FileSystemOps::link_at(int dir_fd, const char* from, const char* to) const {
  // vfat's answer to a link.
  if (limited_to(FileSystemLimit::NoHardLinks)) return refused_with(EPERM);
  // With no flags a symbolic link at the source is linked itself on Linux, not the file it names.
  return ::linkat(dir_fd, from, dir_fd, to, 0);
}

int FileSystemOps::rename_noreplace(int dir_fd, const char* from, const char* to) const {
  // The answer of a FUSE mount whose file system knows no rename flags.
  if (limited_to(FileSystemLimit::NoExclusiveRename)) return refused_with(EINVAL);
#if defined(RENAME_NOREPLACE)
  return ::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE);
#else
  (void)dir_fd;
  (void)from;
  (void)to;
  // ENOSYS is among the numbers exclusive_rename_unsupported accepts, so a build without the flag
  // looks to callers like a kernel without the call.
  return refused_with(ENOSYS);
#endif
}

int FileSystemOps::open_unnamed(int dir_fd, mode_t mode) const {
  if (limited_to(FileSystemLimit::NoUnnamedFiles)) return refused_with(EOPNOTSUPP);
#if defined(O_TMPFILE)
  // The name is given through the file's entry in /proc; without /proc mounted an
  // unnamed file could never be named.
  static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
  if (proc_fds) {
    int fd;
    do {
      // O_EXCL must stay out of these flags: with O_TMPFILE it forbids naming the file later, and
      // link_unnamed would fail.
      fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
#else
  (void)dir_fd;
  (void)mode;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

int FileSystemOps::link_unnamed(int fd, int dir_fd, const char* name) const {
  if (limited_to(FileSystemLimit::NoHardLinks)) return refused_with(EPERM);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The entry, such as /proc/self/fd/7, is a symbolic link to the open file. Without
  // AT_SYMLINK_FOLLOW the call would try to link that entry itself, which lies on another file
  // system.
  return ::linkat(AT_FDCWD, proc.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW);
}

int FileSystemOps::unlink_at(int dir_fd, const char* name) const { return ::unlinkat(dir_fd, name, 0); }

// Not repeated on EINTR, unlike the calls above: Linux has already released the descriptor by
// then, and its number may belong to another thread's file.
int FileSystemOps::close(int fd) const { return ::close(fd); }

int FileSystemOps::lock_file(int fd, short type) const {
  const int error = lock_whole_file(fd, type);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

std::expected<bool, int> FileSystemOps::file_lock_held(int fd) const { return whole_file_held(fd); }

bool FileSystemOps::locks_seen_by_every_opener(int fd) const { return tarvend::locks_seen_by_every_opener(fd); }

std::optional<std::int64_t> FileSystemOps::now_unix_ns() const {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ns < 0) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

pid_t FileSystemOps::process_id() const { return ::getpid(); }

// Zero and negative ids name no single process, so they are answered before process_ended is
// asked.
bool FileSystemOps::process_exists(pid_t pid) const { return pid > 0 && !process_ended(pid); }

bool FileSystemOps::process_started_after(pid_t pid, std::int64_t unix_ns) const {
  return tarvend::process_started_after(pid, unix_ns);
}

// The number is taken from the virtual process_id, so a class that overrides it also changes the
// maker.
ProcessMaker FileSystemOps::this_maker() const {
  auto maker = this_process_maker();
  maker.pid = process_id();
  return maker;
}

MakerState FileSystemOps::maker_state(const ProcessMaker& maker) const { return judge_maker(maker); }

std::int64_t FileSystemOps::monotonic_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FileSystemOps::sleep_ms(int milliseconds) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const FileSystemOps& system_file_system_ops() {
  static const FileSystemOps ops;
  return ops;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    ops_ = other.ops_;
    other.fd_ = -1;
  }
  return *this;
}

// The descriptor is forgotten before the call, so a failed close is not tried again by the
// destructor. A second call returns 0.
int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  return ops_->close(fd) == 0 ? 0 : errno;
}

// Drops the error of the close; call close() where a late write error matters.
void UniqueFd::reset() { (void)close(); }

bool unnamed_files_unsupported(int error_number) {
  // EISDIR and EINVAL: a kernel or file system that does not know O_TMPFILE.
  return error_number == EOPNOTSUPP || error_number == ENOTSUP || error_number == EISDIR ||
         error_number == EINVAL;
}

bool hard_links_unsupported(int error_number) {
  return error_number == EPERM || error_number == ENOSYS || error_number == EOPNOTSUPP || error_number == ENOTSUP;
}

// EINVAL counts here but not for hard links, and EPERM the other way round, so the predicates are
// not interchangeable.
bool exclusive_rename_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP || error_number == ENOTSUP;
}

std::uint64_t device_number(dev_t device) {
  if constexpr (std::is_signed_v<dev_t>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(device));
  } else {
    return static_cast<std::uint64_t>(device);
  }
}

std::expected<std::string, int> resolve_canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  // Given a null buffer, realpath allocates the result with malloc, so it is released here after
  // the copy.
  std::free(resolved);
  return out;
}

int fresh_status_at(int dir_fd, const char* name, int flags, struct ::stat& st) {
  struct statx fresh {};
  if (::statx(dir_fd, name, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) != 0) return -1;
  // Cleared only after success, so a failure leaves the caller's status untouched, and fields not
  // copied below read as zero.
  st = {};
  st.st_dev = makedev(fresh.stx_dev_major, fresh.stx_dev_minor);
  st.st_ino = static_cast<ino_t>(fresh.stx_ino);
  st.st_mode = fresh.stx_mode;
  st.st_nlink = static_cast<nlink_t>(fresh.stx_nlink);
  st.st_uid = fresh.stx_uid;
  st.st_gid = fresh.stx_gid;
  st.st_rdev = makedev(fresh.stx_rdev_major, fresh.stx_rdev_minor);
  st.st_size = static_cast<off_t>(fresh.stx_size);
  st.st_blksize = static_cast<blksize_t>(fresh.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(fresh.stx_blocks);
  st.st_atim = {fresh.stx_atime.tv_sec, fresh.stx_atime.tv_nsec};
  st.st_mtim = {fresh.stx_mtime.tv_sec, fresh.stx_mtime.tv_nsec};
  st.st_ctim = {fresh.stx_ctime.tv_sec, fresh.stx_ctime.tv_nsec};
  return 0;
}

int write_all(const FileSystemOps& ops, int fd, std::string_view bytes) {
  // If 4 of 10 bytes are taken, the next round offers the remaining 6. After a failure the file
  // may already hold a part.
  while (!bytes.empty()) {
    const auto n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) return errno;
    // A write that takes nothing would repeat forever, so it is turned into an error.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::string, int> read_up_to(const FileSystemOps& ops, int fd, std::size_t max_bytes) {
  return read_up_to(ops, fd, max_bytes, {});
}

std::expected<std::string, int> read_up_to(const FileSystemOps& ops, int fd, std::size_t max_bytes,
                                           const std::function<void(std::string_view)>& piece) {
  // Pieces small enough to stay in the cache until they are looked at.
  constexpr std::size_t kPiece = 256 * 1024;
  std::string out;
  int failure = 0;
  // Room for max_bytes is allocated up front, and the returned count becomes the length. An
  // exception must not leave this operation, so piece must not throw. A result of exactly
  // max_bytes does not show whether the file ended there.
  out.resize_and_overwrite(max_bytes, [&](char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity) {
      // With a limit of 600 KiB and a callback, full reads ask for 256, 256 and then 88 KiB.
      const std::size_t want = piece ? std::min(kPiece, capacity - filled) : capacity - filled;
      const auto n = ops.read(fd, buffer + filled, want);
      if (n < 0) {
        failure = errno;
        // Bytes read before the failure are dropped, though piece has already seen them.
        return std::size_t{0};
      }
      if (n == 0) break;
      if (piece) piece(std::string_view(buffer + filled, static_cast<std::size_t>(n)));
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  });
  if (failure != 0) return std::unexpected(failure);
  return out;
}

ErrorKind error_kind(int error_number) {
  if (error_number == ENOENT) return ErrorKind::NotFound;
  if (error_number == EACCES || error_number == EPERM) return ErrorKind::PermissionDenied;
  return ErrorKind::Other;
}

bool is_absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !unicode::holds_nul(path);
}

namespace {
// The size test keeps the root: "/a//" becomes "/a", and "///" becomes "/".
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

// "/a//b/" gives "a" and "b". The parts are views into the given text, which has to outlive them.
std::vector<std::string_view> path_name_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::optional<std::string> parent_folder(std::string_view path) {
  const auto trimmed = strip_trailing_slashes(path);
  if (trimmed == "/") return std::nullopt;
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The slash is kept in the cut so that "/a" yields "/" and not an empty text; "/a/b/" yields
  // "/a".
  const auto parent = strip_trailing_slashes(trimmed.substr(0, slash + 1));
  return std::string(parent);
}

// "/a/b" gives "/a/b", "/a" and "/", while the relative "a/b" stops at "a". The first entry keeps
// its trailing slashes. Each parent is shorter than its child, so the walk ends.
std::vector<std::string> path_and_ancestors(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  out.emplace_back(path);
  auto current = std::string(path);
  while (auto parent = parent_folder(current)) {
    out.push_back(*parent);
    current = std::move(*parent);
  }
  return out;
}

std::string_view file_name_bytes(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string utf8_file_name_or_empty(const std::filesystem::path& path) {
  const auto name = file_name_bytes(path.native());
  return unicode::is_valid_utf8(name) ? std::string(name) : std::string();
}

}  // namespace tarvend::files
