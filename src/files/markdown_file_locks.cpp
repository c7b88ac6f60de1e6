// The two save locks of an explicit manuscript: a process-wide set of path
// identities, and a lock file beside the manuscript for other processes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <vector>

#include "common/description_lock.hpp"
#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "common/user_folders.hpp"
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
// A present lock file is opened to be judged, never through a link, and a FIFO put in
// its place cannot block the open.
constexpr int kLockJudgeFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Set on the file itself, not through the umask: every save of the manuscript must be
// able to read it to judge it (another user's, or the user's after root's under umask
// 077), and it holds nothing but who made it.
constexpr mode_t kLockFileMode = 0644;
// A lock whose owner never got to write its name (it ended between the create and the
// write) is stale once it is this old.
constexpr std::int64_t kUnownedLockStaleAfterNs = 10'000'000'000;
// The time a lock file is given where only its maker tells whether it is held
// (2100-01-01): an older copy of the program, which reads a number alone, takes this
// content for a lock that names nobody yet, and would take it over once its time is 10
// seconds old, a live save's too. Dated ahead, it waits for it instead.
constexpr std::int64_t kOlderCopiesWaitSeconds = 4'102'444'800;

constexpr std::string_view kLockFile = "Its lock file ";
constexpr std::string_view kUnreadableLockCause = " cannot be read (";
constexpr std::string_view kUnreadableLockAdvice = "): remove it once no other save of this manuscript runs.";
// Where a free lock proves nothing and a held one may be the server's mistake.
constexpr std::string_view kLocksCannotBeAsked =
    "; on this file system (FUSE, or one without open-file-description locks) whether a lock is held cannot be "
    "asked, so only its maker's end frees it.";
constexpr std::string_view kTryOnceEnded = " Try again once that save has ended";
constexpr std::string_view kRemoveIfNone =
    "; if no copy of the program is saving this manuscript, on this machine or in any of its containers, remove the "
    "lock file.";

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The lock files this process holds, each by its device and the upper-case form of its
// name (every spelling a case-insensitive file system takes as that name). Where two
// spellings reach one lock file as two inodes, a save of this process does not see
// another thread's lock through the other: a lock file that names this process is held
// by this process only where this list has it. The key leaves the folder out (two
// spellings of a folder are two inodes too): a lock of the same name in another folder
// of the device only makes the answer more careful.
struct HeldLockFiles {
  std::mutex mutex;
  std::multiset<std::pair<std::uint64_t, std::string>> held;
};

// Created on first use and never destroyed, as the in-process locks are.
HeldLockFiles& held_lock_files() {
  static auto* files = new HeldLockFiles;
  return *files;
}

std::pair<std::uint64_t, std::string> held_key(std::uint64_t device, std::string_view lock_name) {
  return {device, unicode::to_upper_simple(lock_name)};
}

// Adds (or with `held` false, removes) a lock file of this process; false where the
// list cannot be changed.
bool mark_held(const std::pair<std::uint64_t, std::string>& key, bool held) {
  auto& files = held_lock_files();
  try {
    std::lock_guard guard(files.mutex);
    if (held) {
      files.held.insert(key);
    } else if (const auto at = files.held.find(key); at != files.held.end()) {
      files.held.erase(at);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Whether this process holds the lock file of `key`; a list that cannot be asked
// counts as holding it.
bool this_process_holds(const std::pair<std::uint64_t, std::string>& key) {
  auto& files = held_lock_files();
  try {
    std::lock_guard guard(files.mutex);
    return files.held.contains(key);
  } catch (const std::exception&) {
    return true;
  }
}

// What the judgement of a present lock file found: whether its maker is gone, and where
// it is not, the rest of a refusal's sentence that begins "Its lock file PATH": who
// holds it, and what the user can do.
struct LockVerdict {
  bool stale = false;
  std::string holder;
};

LockVerdict stale() { return LockVerdict{true, {}}; }
LockVerdict waits(std::string holder) { return LockVerdict{false, std::move(holder)}; }

// What a wait for one lock file has told of the makers it met: each is judged once per
// wait, not at every look. A maker of another namespace is judged by a walk of every
// /proc/PID; a wait that judged it at each of its hundreds of looks made that walk as
// often (over a hundred thousand calls, seconds on a busy machine). A maker that ends
// meanwhile without removing its lock file (killed) is then taken over by the next
// save, not by this one.
class MakerVerdicts {
 public:
  explicit MakerVerdicts(const FileSystemOps& ops) : ops_(ops) {}
  MakerState of(const ProcessMaker& maker) {
    for (const auto& [judged, state] : judged_) {
      if (judged == maker) return state;
    }
    const MakerState state = ops_.maker_state(maker);
    try {
      judged_.emplace_back(maker, state);
    } catch (const std::bad_alloc&) {
      // Judged again next time.
    }
    return state;
  }
  const FileSystemOps& ops() const { return ops_; }

 private:
  const FileSystemOps& ops_;
  std::vector<std::pair<ProcessMaker, MakerState>> judged_;
};

// Why the maker a lock file names in full cannot be told (MakerState::Unseen), as the
// refusal goes on after naming it. A maker that could not tell itself in full writes
// nothing but its number, all else 0 (no /proc where it ran: a sandbox's entry point
// names itself process 1 and nothing else), a number by which no program can find it
// (on the host, process 1 is the init system).
std::string why_unseen(const ProcessMaker& maker) {
  if (!maker.complete()) {
    return ", which could not read its own pid namespace, boot or start (no /proc where it ran), so no program can "
           "tell which process that is";
  }
  const auto own = this_pid_namespace();
  return ", which this program cannot tell from its own pid namespace" +
         (own ? " (" + std::to_string(*own) + ")" : std::string());
}

// The maker a lock file names, as a refusal names it.
std::string named_text(const std::optional<NamedMaker>& named) {
  if (!named) return "a save that has not named itself yet";
  if (!named->in_full) {
    return "process " + std::to_string(named->maker.pid) +
           " (named by its number alone, as older copies of the program write it)";
  }
  return maker_text(named->maker);
}

// A lock file held where every opener sees its lock (or whose lock is answered held, for
// an older copy's): a live save's.
LockVerdict held_by_a_live_save(const std::optional<NamedMaker>& named) {
  return waits("is held by a save that still runs: " + named_text(named) + "." + std::string(kTryOnceEnded) + ".");
}

// A lock file that names this very process, and that a save of this process holds.
LockVerdict held_by_this_program(const std::optional<NamedMaker>& named) {
  return waits("is held by another save of this program: " + named_text(named) + "." + std::string(kTryOnceEnded) +
               ".");
}

// A lock file that names no process yet: its maker may not have written its name yet,
// or ended before it did. Stale once it is old, or where its time is the one a maker
// gives it only after it wrote its name (a power cut lost what it wrote).
LockVerdict by_age(const struct stat& judged, const FileSystemOps& ops) {
  const auto now = ops.now_unix_ns();
  if ((now && *now - modified_ns(judged) > kUnownedLockStaleAfterNs) ||
      judged.st_mtim.tv_sec == kOlderCopiesWaitSeconds) {
    return stale();
  }
  return waits(
      "names no save yet (its maker may be about to write its name; one that stays so is taken over once 10 seconds "
      "old). Try again in a few seconds.");
}

// Whether the lock file `lock_name` open at `fd`, of status `judged` and holding
// `content`, was left by a maker that is gone, judged by what the file system and the
// file can tell.
//
// Where every opener of the file sees a lock taken on it, the lock tells: its maker
// locked it before it wrote its name and lets go only once it has removed it (or when
// it ends), so a held lock is a live save's, and a free one a maker that is gone,
// whatever process the number names now: a live program's after a reboot that brought
// the file back, or this program's own, as every start of a container's entry point is
// process 1. A lock file that names nobody yet, here as anywhere, goes by its age.
//
// Elsewhere the lock proves nothing either way: the file system has no
// open-file-description locks (its maker could take none either), or it is FUSE, where
// two names of one file can be two inodes that do not see each other's locks (a save of
// another spelling of the name holds it through another inode), and a server that
// handles locks itself may answer held for a lock nobody holds. There the maker tells.
// One named in full is judged where its number belongs (`judge_maker`): gone where it
// ran in another boot, or where its pid namespace is one this process sees and no
// process there has its number and start (none at all once a container has ended),
// whatever the lock answers; waited for where it runs, or where its namespace cannot be
// seen from here (the host's from a container): never taken over for want of its
// number. One that names this very process, read in full, is stale where no save of
// this process holds it (its removal failed once), for this process knows its own
// saves; one naming a maker that could not tell itself in full is never this
// process's, whatever number it holds. A lock file
// of an older copy, which names a number alone, is judged as that copy judges it: a held
// lock waited for; stale where the number is this process's own and no save of this
// process holds the file, where no process of this machine has it, or where its process
// started after the file was written (another process under a repeated number).
LockVerdict judge_lock(int fd, const struct stat& judged, std::string_view content, std::string_view lock_name,
                       MakerVerdicts& makers) {
  const FileSystemOps& ops = makers.ops();
  const auto held = ops.file_lock_held(fd);
  // A question that fails but for want of such locks tells nothing: waited for.
  if (!held && !without_description_locks(held.error())) {
    return waits(std::string("cannot be judged: whether its lock is held cannot be asked (") +
                 std::strerror(held.error()) +
                 "). Try again; if that goes on, remove it once no other save of this manuscript runs.");
  }
  const auto named = lock_file_maker(content);
  const auto key = held_key(device_number(judged.st_dev), lock_name);
  if (held && ops.locks_seen_by_every_opener(fd)) {
    if (*held) return held_by_a_live_save(named);
    return named ? stale() : by_age(judged, ops);
  }
  if (named && named->in_full) {
    // A lock file names this process only where this process could read its own maker in
    // full: without /proc every sandbox's entry point names itself process 1 with
    // nothing else, and two of them would each take the other's lock file for their own.
    // Such a maker is judged as any other that cannot be told (`judge_maker`: Unseen).
    const ProcessMaker own = ops.this_maker();
    if (own.complete() && named->maker == own) {
      return this_process_holds(key) ? held_by_this_program(named) : stale();
    }
    switch (makers.of(named->maker)) {
      case MakerState::Gone:
        return stale();
      case MakerState::OtherBoot:
        // Held across boots: a save of another machine on a server that carries locks.
        return held && *held ? held_by_a_live_save(named) : stale();
      case MakerState::Runs:
        return waits("was made by " + named_text(named) + ", which still runs" + std::string(kLocksCannotBeAsked) +
                     std::string(kTryOnceEnded) + std::string(kRemoveIfNone));
      case MakerState::Unseen:
        return waits("was made by " + named_text(named) + why_unseen(named->maker) + ": that save may still run" +
                     std::string(kLocksCannotBeAsked) + std::string(kTryOnceEnded) + std::string(kRemoveIfNone));
    }
  }
  // Nobody named yet: its age tells, a lock answered held proving nothing here.
  if (!named) return by_age(judged, ops);
  if (held && *held) return held_by_a_live_save(named);
  if (named->maker.pid == ops.process_id()) return this_process_holds(key) ? held_by_this_program(named) : stale();
  if (maker_gone_by_number(ops, named->maker.pid, judged)) return stale();
  return waits("was made by " + named_text(named) +
               ", and a process of that number that started before the file was written runs in this program's pid "
               "namespace" +
               std::string(kLocksCannotBeAsked) + std::string(kTryOnceEnded) + std::string(kRemoveIfNone));
}

// The lock file `name` of the folder open at `dir_fd`, as it was judged: its
// descriptor, status and content.
struct LookedLock {
  UniqueFd fd;
  struct stat status {};
  std::string content;
};

// What `look_at_lock` answers for an entry that is no regular file.
constexpr int kNotARegularFile = -1;

// Opens and reads the lock file `name`; the errno of the step that failed (ENOENT: it
// is gone), or kNotARegularFile.
std::expected<LookedLock, int> look_at_lock(int dir_fd, const char* name, const FileSystemOps& ops) {
  LookedLock looked;
  looked.fd = UniqueFd(ops.open_at(dir_fd, name, kLockJudgeFlags, 0), ops);
  if (!looked.fd) return std::unexpected(errno);
  if (::fstat(looked.fd.get(), &looked.status) != 0) return std::unexpected(errno);
  if (!S_ISREG(looked.status.st_mode)) return std::unexpected(kNotARegularFile);
  auto content = read_up_to(ops, looked.fd.get(), kLockContentLimit);
  if (!content) return std::unexpected(content.error());
  looked.content = std::move(*content);
  return looked;
}

// Whether `name` is still exactly the lock file that was judged, `device` and `inode`
// holding `owner` (a freed inode number is reused at once, so the inode alone is not
// enough); with `stale_as`, also one still stale, judged again as the lock `stale_as`.
bool is_same_lock(int dir_fd, const char* name, std::uint64_t device, std::uint64_t inode, std::string_view owner,
                  const FileSystemOps& ops, MakerVerdicts* stale_by = nullptr,
                  std::optional<std::string_view> stale_as = std::nullopt) {
  auto looked = look_at_lock(dir_fd, name, ops);
  return looked && device_number(looked->status.st_dev) == device &&
         static_cast<std::uint64_t>(looked->status.st_ino) == inode && looked->content == owner &&
         (!stale_as || judge_lock(looked->fd.get(), looked->status, looked->content, *stale_as, *stale_by).stale);
}

enum class Takeover { Retry, Wait };

// A look at a present lock file: what to do next, and where that is to wait, who holds
// it (`LockVerdict::holder`).
struct Looked {
  Takeover next;
  std::string holder;
};

// Looks at a present lock file; when its maker is gone, sets it aside under a private
// name, checks that what was set aside is the file that was judged (not a fresh lock
// that replaced it meanwhile) and that it is stale still, and removes it. A process that
// dies before the removal leaves the set-aside name to the next read or save in the
// folder. A lock file that cannot be opened or read (another user's of mode 0600, left
// by an older copy of the program run as root) cannot be judged: the save is refused at
// once, naming it, for waiting would never change that.
std::expected<Looked, std::string> take_over_if_stale(int dir_fd, std::string_view manuscript_name,
                                                      const std::string& lock_name, std::string_view lock_path,
                                                      MakerVerdicts& makers) {
  const FileSystemOps& ops = makers.ops();
  auto looked = look_at_lock(dir_fd, lock_name.c_str(), ops);
  if (!looked) {
    if (looked.error() == ENOENT) return Looked{Takeover::Retry, {}};
    const char* cause = looked.error() == kNotARegularFile ? "not a regular file" : std::strerror(looked.error());
    return std::unexpected(std::string(kLockFile) + std::string(lock_path) + std::string(kUnreadableLockCause) + cause +
                           std::string(kUnreadableLockAdvice));
  }
  auto verdict = judge_lock(looked->fd.get(), looked->status, looked->content, lock_name, makers);
  if (!verdict.stale) return Looked{Takeover::Wait, std::move(verdict.holder)};
  const auto device = device_number(looked->status.st_dev);
  const auto inode = static_cast<std::uint64_t>(looked->status.st_ino);
  const std::string content = std::move(looked->content);
  looked->fd.reset();

  // The private name fits in one name too, however long the lock's own is.
  const auto aside = set_aside_lock_name(manuscript_name, ops.process_id(), ops.now_unix_ns().value_or(0));
  if (ops.rename_at(dir_fd, lock_name.c_str(), aside.c_str()) != 0) {
    // Kept before the text is made: what makes it may set errno.
    const int refused = errno;
    if (refused == ENOENT) return Looked{Takeover::Retry, {}};
    return Looked{Takeover::Wait, "was left by " + named_text(lock_file_maker(content)) +
                                      ", which has ended, but cannot be set aside (" + std::strerror(refused) +
                                      "): remove it once no other save of this manuscript runs."};
  }
  // Judged again under the private name: a maker that had not locked it yet when it
  // was looked at may hold it by now.
  if (is_same_lock(dir_fd, aside.c_str(), device, inode, content, ops, &makers, lock_name)) {
    // An armed Fail stands for a removal that fails: the name stays while this process lives.
    if (!fault::hit(kFaultDropStaleLock)) (void)ops.unlink_at(dir_fd, aside.c_str());
    return Looked{Takeover::Retry, {}};
  }
  // A live owner's fresh lock was moved by mistake: put back. Named back by a link, its
  // private name goes; where a newer lock stands there by now, the private name is left
  // as it is, for its owner may hold it open, to the sweep of the folder's leftovers,
  // which removes it only once nobody holds it.
  const auto put_back = name_without_replacing(ops, dir_fd, aside.c_str(), lock_name.c_str());
  if (put_back && *put_back == NamedBy::Link) (void)ops.unlink_at(dir_fd, aside.c_str());
  return Looked{Takeover::Wait, "is held by a save that took it meanwhile. Try again once that save has ended."};
}

// Dates the lock file open at `fd` ahead for older copies of the program (see
// kOlderCopiesWaitSeconds). Both times are named: FUSE
// servers (bindfs, exfat-fuse) answer a call that leaves the access time out with
// success and keep the file's time as it was, so the date is read back, not taken on
// the call's word. Where the file's handle did not take it, its path in /proc (the very
// file, with no handle: a server that sets a time only by a path) is asked once more. A
// file system that keeps neither keeps its own time: an older copy then goes by the
// file's age.
void date_ahead_for_older_copies(int fd) {
  const struct timespec times[2] = {{kOlderCopiesWaitSeconds, 0}, {kOlderCopiesWaitSeconds, 0}};
  const auto took = [fd] {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_mtim.tv_sec == kOlderCopiesWaitSeconds;
  };
  // An armed Fail stands for a handle that answers success and keeps the file's time.
  const bool untaken = fault::hit(kFaultLockDateUntaken).has_value();
  if ((untaken || ::futimens(fd, times) == 0) && took()) return;
  const std::string by_path = "/proc/self/fd/" + std::to_string(fd);
  (void)::utimensat(AT_FDCWD, by_path.c_str(), times, 0);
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
  const auto key = held_key(device_, file_name_bytes(path_.native()));
  // Only our own lock file is removed, never one that replaced it.
  if (is_same_lock(AT_FDCWD, path_.c_str(), device_, inode_, owner_, *ops_) &&
      ops_->unlink_at(AT_FDCWD, path_.c_str()) == 0) {
    // The save's flush of this folder made the lock's name durable; its removal is made
    // durable too, before the save is answered. A lock file that a power cut brings back
    // is held by nobody, and the next save takes it over; but where it is judged by its
    // process id, the next boot may give that number to a live program that started
    // before the file's time, and every save of the manuscript would wait for it.
    const auto parent = parent_folder(path_.native());
    UniqueFd dir(parent ? ops_->open_at(AT_FDCWD, parent->c_str(), kLockDirectoryFlags, 0) : -1, *ops_);
    if (dir) (void)ops_->sync_directory(dir.get());
  }
  // Gone from the list once the file is gone, or left to whoever judges it next.
  (void)mark_held(key, false);
  // `held_` closes last: the lock stands until the file is gone.
}

std::expected<ExplicitSaveLock, SaveLockRefusal> acquire_explicit_save_lock(const std::filesystem::path& manuscript,
                                                                            const FileSystemOps& ops) {
  const auto refused = [](std::string cause = {}) {
    return std::unexpected(SaveLockRefusal{std::string(code::kAtomicWriteFailed), std::move(cause)});
  };
  const auto parent = parent_folder(manuscript.native());
  const auto name = file_name_bytes(manuscript.native());
  if (!parent || name.empty() || !unicode::is_valid_utf8(name)) return refused();
  UniqueFd dir(ops.open_at(AT_FDCWD, parent->c_str(), kLockDirectoryFlags, 0), ops);
  if (!dir) return refused();
  const std::string lock_name = save_lock_name(name);
  const std::string lock_path = (std::filesystem::path(*parent) / lock_name).native();
  const auto not_made = [&](int error) {
    return refused(std::string(kLockFile) + lock_path + " cannot be made (" + std::strerror(error) + ").");
  };
  // Run as root in another user's folder, the lock file is that user's, as the folder is.
  const auto heir = user_folders::heir_of(dir.get());
  // Who holds the lock file as last judged, for the refusal once the wait is over.
  std::string holder;
  MakerVerdicts makers(ops);

  // The wait is measured by the clock from its first look: a pause lasts as long as the
  // machine's load makes it, so a count of looks would wait seconds longer on a busy one.
  const std::int64_t began = ops.monotonic_ms();
  for (;;) {
    UniqueFd fd(ops.open_at(dir.get(), lock_name.c_str(), kLockFlags, kLockFileMode), ops);
    if (!fd) {
      if (errno != EEXIST) return not_made(errno);
      auto looked = take_over_if_stale(dir.get(), name, lock_name, lock_path, makers);
      if (!looked) return refused(looked.error());
      if (looked->next == Takeover::Wait) holder = std::move(looked->holder);
      if (ops.monotonic_ms() - began >= kSaveLockWaitMs) break;
      if (looked->next == Takeover::Wait) ops.sleep_ms(kSaveLockRetryMs);
      continue;
    }
    struct stat st {};
    const std::string owner = lock_file_content(ops.this_maker());
    if (heir) user_folders::give(fd.get(), *heir);
    // In this process's list before its name is in the file: a save of this process
    // that meets the file through another inode never takes it for an earlier process's.
    int failure = 0;
    if (::fstat(fd.get(), &st) != 0) {
      failure = errno;
    } else if (!mark_held(held_key(device_number(st.st_dev), lock_name), true)) {
      failure = ENOMEM;
    }
    const bool listed = failure == 0;
    // Locked before its maker is written, through the descriptor that made it, and held
    // until the file is removed: a lock file that names its maker and whose lock is free
    // is one whose maker is gone, where every opener sees that lock. Where the file
    // system has no such locks the save goes on without one, and its lock file is told
    // by its maker alone.
    // The mode is set only where the umask took from it: file systems that keep no
    // such bits (vfat) refuse any change.
    if (listed && (st.st_mode & 07777) != kLockFileMode) (void)::fchmod(fd.get(), kLockFileMode);
    const bool locked = failure == 0 && ops.lock_file(fd.get(), F_WRLCK) == 0;
    if (failure == 0 && !locked && !without_description_locks(errno)) failure = errno;
    if (failure == 0) failure = write_all(ops, fd.get(), owner);
    if (failure == 0 && !(locked && ops.locks_seen_by_every_opener(fd.get()))) date_ahead_for_older_copies(fd.get());
    if (failure == 0 && ops.sync_file(fd.get()) != 0) failure = errno;
    if (failure != 0) {
      fd.reset();
      (void)ops.unlink_at(dir.get(), lock_name.c_str());
      if (listed) (void)mark_held(held_key(device_number(st.st_dev), lock_name), false);
      return refused(std::string(kLockFile) + lock_path + " cannot be written (" + std::strerror(failure) + ").");
    }
    ExplicitSaveLock held(std::filesystem::path(lock_path), std::move(fd), device_number(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), owner, ops);
    fault::hold(kFaultSaveLockHeld);
    return held;
  }
  if (holder.empty()) holder = "was taken by another save each time it was free. Try again.";
  return refused(std::string(kLockFile) + lock_path + " " + holder);
}

}  // namespace tarvend::files
