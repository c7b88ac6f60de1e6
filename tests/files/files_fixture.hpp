#pragma once
// Shared helpers of the file-layer tests: small file utilities and a file-system seam
// whose calls can be made to fail one at a time.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/fs_ops.hpp"

namespace tarvend::test {

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const std::filesystem::path& path);


// Each failure field, when set, makes that call fail with the errno given.
class FaultyOps : public files::FileSystemOps {
 public:
  // Where the process's file systems refuse links or the exclusive rename (see
  // file_system_limit.hpp) that refusal comes first.
  int fail_rename = 0;  // the rename, and the exclusive rename
  int fail_link = 0;    // both the link of a name and the naming of an unnamed file
  int fail_sync_file = 0;
  int sync_file_passes = 0;  // flushes that succeed before `fail_sync_file` applies
  int fail_sync_directory = 0;
  int fail_unlink = 0;
  int fail_write = 0;
  // Both calls of open-file-description locks, the lock and the question (EINVAL,
  // ENOLCK, EOPNOTSUPP: a file system without such locks).
  int fail_lock = 0;
  std::optional<std::int64_t> fixed_now;
  std::optional<pid_t> fixed_pid;
  std::function<bool(pid_t)> exists;
  // Set: whether a lock is seen by every opener of a file (false: as on FUSE, where two
  // names of one file can be two inodes); unset: as the file system says.
  std::optional<bool> locks_seen;
  // Set: whether a process started after a time; unset: as /proc says.
  std::function<bool(pid_t, std::int64_t)> started_after;
  // Set: what can be told of a file's maker; unset: as /proc says.
  std::function<MakerState(const ProcessMaker&)> maker_state_of;
  // Set: this process as a maker (one that could not read itself in full: no /proc);
  // unset: as /proc says.
  std::optional<ProcessMaker> own_maker;
  // Set to true: every question whether another holds a file's lock answers held, and
  // every read lock (a sweep's) is refused as held, as a FUSE server that handles locks
  // itself may answer for a lock nobody holds.
  bool answers_held = false;
  std::function<void(int fd)> after_read;
  // The errno an open of the entry `name` with `flags` fails with (0: it is opened).
  std::function<int(const char* name, int flags)> open_error;
  // Runs before every removal of a name.
  std::function<void(int dir_fd, const char* name)> before_unlink;
  // Runs before every rename (not the exclusive one).
  std::function<void(int dir_fd, const char* from, const char* to)> before_rename;
  // Runs before every link; `from` is "" for the naming of an unnamed file.
  std::function<void(int dir_fd, const char* from, const char* to)> before_link;
  // Runs before every open-file-description lock is taken (not the question).
  std::function<void(int fd)> before_lock;
  // Pauses are counted and not slept; the clock a wait measures itself by then moves
  // by the pauses alone, so a wait for a lock makes as many as its length allows.
  bool skip_sleep = true;
  // Runs before every pause of a wait for a lock, the first pause being where the
  // wait begins.
  std::function<void()> before_sleep;

  mutable std::atomic<int> renames{0};
  mutable std::atomic<int> file_syncs{0};
  mutable std::atomic<int> directory_syncs{0};
  mutable std::atomic<int> sleeps{0};
  mutable std::atomic<std::int64_t> slept_ms{0};

  int open_at(int dir_fd, const char* name, int flags, mode_t mode) const override;
  ssize_t read(int fd, void* buffer, std::size_t size) const override;
  ssize_t write(int fd, const void* buffer, std::size_t size) const override;
  int sync_file(int fd) const override;
  int sync_directory(int dir_fd) const override;
  int rename_at(int dir_fd, const char* from, const char* to) const override;
  // Runs `before_link` first: it gives a name as a link would.
  int rename_noreplace(int dir_fd, const char* from, const char* to) const override;
  int link_at(int dir_fd, const char* from, const char* to) const override;
  int link_unnamed(int fd, int dir_fd, const char* name) const override;
  int unlink_at(int dir_fd, const char* name) const override;
  int lock_file(int fd, short type) const override;
  std::expected<bool, int> file_lock_held(int fd) const override;
  bool locks_seen_by_every_opener(int fd) const override;
  std::optional<std::int64_t> now_unix_ns() const override;
  pid_t process_id() const override;
  bool process_exists(pid_t pid) const override;
  bool process_started_after(pid_t pid, std::int64_t unix_ns) const override;
  ProcessMaker this_maker() const override;
  MakerState maker_state(const ProcessMaker& maker) const override;
  std::int64_t monotonic_ms() const override;
  void sleep_ms(int milliseconds) const override;
};

}  // namespace tarvend::test
