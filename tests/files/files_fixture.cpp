/*
 * Gives the file tests simple helpers for writing, reading and stamping files, and a file system
 * layer that can be told to fail. Each override runs the test's hook or returns its chosen error
 * where one is set, and otherwise passes the call to the real FileSystemOps. Hooks that run before
 * a call let a test change the disk at that exact moment, and the counters record how often some
 * calls came.
 */
#include "files_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tarvend::test {

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Inode, modification time and content together show whether a file was replaced, touched or
// rewritten. lstat describes a symbolic link itself, while the content is read through it. The
// time is in nanoseconds: 2 s and 5 ns give 2000000005. A path that can't be examined gives an
// empty stamp.
FileStamp stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, read_file(path)};
}

namespace {
// Fails as a system call does, with -1 and the reason in errno.
int fail_with(int error) {
  errno = error;
  return -1;
}
}  // namespace

int FaultyOps::open_at(int dir_fd, const char* name, int flags, mode_t mode) const {
  if (const int error = open_error ? open_error(name, flags) : 0; error != 0) return fail_with(error);
  return FileSystemOps::open_at(dir_fd, name, flags, mode);
}

ssize_t FaultyOps::read(int fd, void* buffer, std::size_t size) const {
  const auto n = FileSystemOps::read(fd, buffer, size);
  // Runs once the bytes are in the buffer, so a change the hook makes to the file shows only in
  // later reads.
  if (after_read) after_read(fd);
  return n;
}

ssize_t FaultyOps::write(int fd, const void* buffer, std::size_t size) const {
  if (fail_write != 0) return fail_with(fail_write);
  return FileSystemOps::write(fd, buffer, size);
}

int FaultyOps::sync_file(int fd) const {
  // The counter moves only while an error is set. Starting from 0 with sync_file_passes at 2, two
  // syncs go through and the third fails.
  if (fail_sync_file != 0 && file_syncs++ >= sync_file_passes) return fail_with(fail_sync_file);
  return FileSystemOps::sync_file(fd);
}

int FaultyOps::sync_directory(int dir_fd) const {
  ++directory_syncs;
  if (fail_sync_directory != 0) return fail_with(fail_sync_directory);
  return FileSystemOps::sync_directory(dir_fd);
}

int FaultyOps::rename_at(int dir_fd, const char* from, const char* to) const {
  ++renames;
  // The hook runs even when the rename is then made to fail.
  if (before_rename) before_rename(dir_fd, from, to);
  if (fail_rename != 0) return fail_with(fail_rename);
  return FileSystemOps::rename_at(dir_fd, from, to);
}

namespace {
// Whether the process's file systems refuse a call outright: then that refusal comes
// first, as the file system's own would, before any failure a test sets.
bool refused_by_limit(files::FileSystemLimit level) { return files::system_file_system_limit() >= level; }
}  // namespace

int FaultyOps::rename_noreplace(int dir_fd, const char* from, const char* to) const {
  // Shares its hook with the link calls and its error with rename_at, but leaves the rename
  // counter alone.
  if (before_link) before_link(dir_fd, from, to);
  if (fail_rename != 0 && !refused_by_limit(files::FileSystemLimit::NoExclusiveRename)) return fail_with(fail_rename);
  return FileSystemOps::rename_noreplace(dir_fd, from, to);
}

int FaultyOps::link_at(int dir_fd, const char* from, const char* to) const {
  if (before_link) before_link(dir_fd, from, to);
  if (fail_link != 0 && !refused_by_limit(files::FileSystemLimit::NoHardLinks)) return fail_with(fail_link);
  return FileSystemOps::link_at(dir_fd, from, to);
}

int FaultyOps::link_unnamed(int fd, int dir_fd, const char* name) const {
  // An unnamed file has no source name, so the hook gets an empty one.
  if (before_link) before_link(dir_fd, "", name);
  if (fail_link != 0) return fail_with(fail_link);
  return FileSystemOps::link_unnamed(fd, dir_fd, name);
}

int FaultyOps::unlink_at(int dir_fd, const char* name) const {
  if (before_unlink) before_unlink(dir_fd, name);
  if (fail_unlink != 0) return fail_with(fail_unlink);
  return FileSystemOps::unlink_at(dir_fd, name);
}

int FaultyOps::lock_file(int fd, short type) const {
  if (before_lock) before_lock(fd);
  if (fail_lock != 0) return fail_with(fail_lock);
  // Only a shared lock is refused as if another process held the file; other lock types still
  // reach the real call.
  if (answers_held && type == F_RDLCK) return fail_with(EAGAIN);
  return FileSystemOps::lock_file(fd, type);
}

std::expected<bool, int> FaultyOps::file_lock_held(int fd) const {
  if (fail_lock != 0) return std::unexpected(fail_lock);
  if (answers_held) return true;
  return FileSystemOps::file_lock_held(fd);
}

bool FaultyOps::locks_seen_by_every_opener(int fd) const {
  // Tests whether a value is set, so a set false also overrides the real answer.
  return locks_seen ? *locks_seen : FileSystemOps::locks_seen_by_every_opener(fd);
}

std::optional<std::int64_t> FaultyOps::now_unix_ns() const {
  return fixed_now ? fixed_now : FileSystemOps::now_unix_ns();
}

pid_t FaultyOps::process_id() const { return fixed_pid ? *fixed_pid : FileSystemOps::process_id(); }

bool FaultyOps::process_exists(pid_t pid) const { return exists ? exists(pid) : FileSystemOps::process_exists(pid); }

bool FaultyOps::process_started_after(pid_t pid, std::int64_t unix_ns) const {
  return started_after ? started_after(pid, unix_ns) : FileSystemOps::process_started_after(pid, unix_ns);
}

ProcessMaker FaultyOps::this_maker() const { return own_maker ? *own_maker : FileSystemOps::this_maker(); }

MakerState FaultyOps::maker_state(const ProcessMaker& maker) const {
  return maker_state_of ? maker_state_of(maker) : FileSystemOps::maker_state(maker);
}

// With sleeps skipped, time is the sum of the sleeps asked for: two of 50 ms move the clock to 100
// from 0, so timeouts run out without waiting.
std::int64_t FaultyOps::monotonic_ms() const { return skip_sleep ? slept_ms.load() : FileSystemOps::monotonic_ms(); }

void FaultyOps::sleep_ms(int milliseconds) const {
  ++sleeps;
  // Added before the hook runs, so the hook already sees the later time.
  slept_ms += milliseconds;
  if (before_sleep) before_sleep();
  if (!skip_sleep) FileSystemOps::sleep_ms(milliseconds);
}

}  // namespace tarvend::test
