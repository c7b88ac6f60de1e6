// The two save locks of an explicit manuscript: a process-wide set of path
// identities, and a lock file beside the manuscript for other processes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "common/description_lock.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

namespace {

struct ProcessSaveLocks {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string, std::less<>> held;
};

// Created on first use and never destroyed, so a lock released during static
// destruction still finds it.
ProcessSaveLocks& process_save_locks() {
  static auto* locks = new ProcessSaveLocks;
  return *locks;
}

}  // namespace

ExplicitProcessSaveLock::~ExplicitProcessSaveLock() {
  if (!identity_) return;
  auto& locks = process_save_locks();
  try {
    std::lock_guard guard(locks.mutex);
    locks.held.erase(*identity_);
  } catch (const std::system_error&) {
    // The mutex cannot fail on this platform once constructed; nothing to undo.
  }
  locks.released.notify_all();
}

Result<ExplicitProcessSaveLock> acquire_explicit_process_save_lock(const std::filesystem::path& path) {
  auto identity = explicit_path_identity(path);
  auto& locks = process_save_locks();
  try {
    std::unique_lock lock(locks.mutex);
    locks.released.wait(lock, [&] {
      if (!locks.held.contains(identity)) return true;
      if (const auto waits = fault::hit(kFaultProcessSaveLockWaits)) std::ofstream(*waits).flush();
      return false;
    });
    locks.held.insert(identity);
  } catch (const std::system_error&) {
    return fail_code(code::kAtomicWriteFailed);
  }
  return ExplicitProcessSaveLock(std::move(identity));
}

namespace {

constexpr int kLockFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kLockDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A lock whose owner never got to write its process id (it ended between the create
// and the write) is stale once it is this old.
constexpr std::int64_t kUnownedLockStaleAfterNs = 10'000'000'000;

std::optional<pid_t> parse_owner(std::string_view content) {
  if (content.size() < 2 || content.size() > 12 || content.back() != '\n') return std::nullopt;
  content.remove_suffix(1);
  std::int64_t pid = 0;
  for (const char c : content) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether nobody holds the lock of the file open at `fd`: its lock is free, or the
// file system has no open-file-description locks (the process id judges alone there).
// A question that fails otherwise is no answer: the file counts as held.
bool unheld(int fd, const FileSystemOps& ops) {
  const auto held = ops.file_lock_held(fd);
  return held ? !*held : without_description_locks(held.error());
}

// Whether `name` is still exactly the lock file that was seen: same file and same
// owner text (a freed inode number is reused at once, so the inode alone is not
// enough); with `free`, also one whose lock nobody holds.
bool is_same_lock(int dir_fd, const char* name, std::uint64_t device, std::uint64_t inode, std::string_view owner,
                  const FileSystemOps& ops, bool free = false) {
  UniqueFd fd(ops.open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0), ops);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || device_number(st.st_dev) != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode) {
    return false;
  }
  const auto content = read_up_to(ops, fd.get(), 16);
  return content && *content == owner && (!free || unheld(fd.get(), ops));
}

// Whether the lock file open at `fd`, of status `judged` and holding `content`, was left
// by a maker that is gone.
bool is_stale(int fd, const struct stat& judged, std::string_view content, const FileSystemOps& ops) {
  const auto owner = parse_owner(content);
  const auto held = ops.file_lock_held(fd);
  if (held && *held) return false;
  if (held && owner) {
    // Its maker locked it before it wrote its process id, and lets go only once it
    // has removed it (or when it ends): nobody saves under it, whatever process the
    // number names now. Numbers repeat after a reboot that brought the file back, and
    // in a container every start may be process 1: this program's own number too.
    return true;
  }
  if (!held && !without_description_locks(held.error())) return false;  // cannot be told: waited for
  if (owner) {
    // The file system has no open-file-description locks (its maker could take none
    // either): the process id alone tells, as far as this machine's processes do. The
    // program's own number is never taken for an ended process.
    return *owner != ops.process_id() && !ops.process_exists(*owner);
  }
  // No process id yet: its maker may not have locked it yet, or ended before it wrote
  // the number.
  const auto now = ops.now_unix_ns();
  const std::int64_t written =
      static_cast<std::int64_t>(judged.st_mtim.tv_sec) * 1'000'000'000 + judged.st_mtim.tv_nsec;
  return now && *now - written > kUnownedLockStaleAfterNs;
}

enum class Takeover { Retry, Wait };

// Looks at a present lock file; when its maker is gone, sets it aside under a private
// name, checks that what was set aside is the file that was judged (not a fresh lock
// that replaced it meanwhile) and that nobody holds it still, and removes it. A
// process that dies before the removal leaves the set-aside name to the next read or
// save in the folder.
Takeover take_over_if_stale(int dir_fd, std::string_view manuscript_name, const std::string& lock_name,
                            const FileSystemOps& ops) {
  UniqueFd fd(ops.open_at(dir_fd, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0), ops);
  if (!fd) return errno == ENOENT ? Takeover::Retry : Takeover::Wait;
  struct stat judged {};
  if (::fstat(fd.get(), &judged) != 0 || !S_ISREG(judged.st_mode)) return Takeover::Wait;
  const auto content = read_up_to(ops, fd.get(), 16);
  if (!content || !is_stale(fd.get(), judged, *content, ops)) return Takeover::Wait;
  fd.reset();

  // The private name fits in one name too, however long the lock's own is.
  const auto aside = set_aside_lock_name(manuscript_name, ops.process_id(), ops.now_unix_ns().value_or(0));
  if (ops.rename_at(dir_fd, lock_name.c_str(), aside.c_str()) != 0) {
    return errno == ENOENT ? Takeover::Retry : Takeover::Wait;
  }
  // Judged again under the private name: a maker that had not locked it yet when it
  // was looked at may hold it by now.
  const bool same = is_same_lock(dir_fd, aside.c_str(), device_number(judged.st_dev),
                                 static_cast<std::uint64_t>(judged.st_ino), *content, ops, true);
  if (!same) {
    // A live owner's fresh lock was moved by mistake: put it back, unless a newer lock
    // stands there by now.
    const auto put_back = name_without_replacing(ops, dir_fd, aside.c_str(), lock_name.c_str());
    if (put_back && *put_back == NamedBy::Rename) return Takeover::Wait;
  }
  // An armed Fail stands for a removal that fails: the name stays while this process lives.
  if (!fault::hit(kFaultDropStaleLock)) (void)ops.unlink_at(dir_fd, aside.c_str());
  return same ? Takeover::Retry : Takeover::Wait;
}

}  // namespace

std::filesystem::path explicit_save_lock_path(const std::filesystem::path& manuscript) {
  const auto parent = parent_folder(manuscript.native()).value_or(std::string());
  return std::filesystem::path(parent) / save_lock_name(file_name_bytes(manuscript.native()));
}

ExplicitSaveLock::ExplicitSaveLock(ExplicitSaveLock&& other) noexcept
    : path_(std::move(other.path_)),
      held_(std::move(other.held_)),
      device_(other.device_),
      inode_(other.inode_),
      owner_(std::move(other.owner_)),
      ops_(other.ops_) {
  other.path_.clear();
}

ExplicitSaveLock::~ExplicitSaveLock() {
  if (path_.empty()) return;
  // Only our own lock file is removed, never one that replaced it.
  if (!is_same_lock(AT_FDCWD, path_.c_str(), device_, inode_, owner_, *ops_)) return;
  if (ops_->unlink_at(AT_FDCWD, path_.c_str()) != 0) return;
  // The save's flush of this folder made the lock's name durable; its removal is made
  // durable too, before the save is answered. A lock file that a power cut brings back
  // is held by nobody, and the next save takes it over; but where the file system has
  // no open-file-description locks it is told by its process id alone, which the next
  // boot may give to a live program, and every save of the manuscript would wait for
  // that program.
  const auto parent = parent_folder(path_.native());
  if (!parent) return;
  UniqueFd dir(ops_->open_at(AT_FDCWD, parent->c_str(), kLockDirectoryFlags, 0), *ops_);
  if (dir) (void)ops_->sync_directory(dir.get());
  // `held_` closes last: the lock stands until the file is gone.
}

Result<ExplicitSaveLock> acquire_explicit_save_lock(const std::filesystem::path& manuscript,
                                                    const FileSystemOps& ops) {
  const auto parent = parent_folder(manuscript.native());
  const auto name = file_name_bytes(manuscript.native());
  if (!parent || name.empty() || !unicode::is_valid_utf8(name)) return fail_code(code::kAtomicWriteFailed);
  UniqueFd dir(ops.open_at(AT_FDCWD, parent->c_str(), kLockDirectoryFlags, 0), ops);
  if (!dir) return fail_code(code::kAtomicWriteFailed);
  const std::string lock_name = save_lock_name(name);

  for (int attempt = 0; attempt < kSaveLockAttempts; ++attempt) {
    UniqueFd fd(ops.open_at(dir.get(), lock_name.c_str(), kLockFlags, 0666), ops);
    if (!fd) {
      if (errno != EEXIST) return fail_code(code::kAtomicWriteFailed);
      if (take_over_if_stale(dir.get(), name, lock_name, ops) == Takeover::Wait) ops.sleep_ms(kSaveLockRetryMs);
      continue;
    }
    struct stat st {};
    const std::string owner = std::to_string(ops.process_id()) + "\n";
    // Locked before the process id is written, through the descriptor that made it,
    // and held until the file is removed: a lock file that names a process and whose
    // lock is free is one whose maker is gone. Where the file system has no such locks
    // the save goes on without one, and its lock file is told by the process id alone.
    if (::fstat(fd.get(), &st) != 0 || (ops.lock_file(fd.get(), F_WRLCK) != 0 && !without_description_locks(errno)) ||
        write_all(ops, fd.get(), owner) != 0 || ops.sync_file(fd.get()) != 0) {
      fd.reset();
      (void)ops.unlink_at(dir.get(), lock_name.c_str());
      return fail_code(code::kAtomicWriteFailed);
    }
    return ExplicitSaveLock(std::filesystem::path(*parent) / lock_name, std::move(fd), device_number(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino), owner, ops);
  }
  return fail_code(code::kAtomicWriteFailed);
}

}  // namespace tarvend::files
