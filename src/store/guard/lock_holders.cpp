// Who uses a write-ahead log, as the kernel tells it.
//
// A user of the database file is whoever holds a lock on the very file the program has
// open, and that is asked of the file itself: a live connection keeps its lock on the
// file for as long as it is open, whatever has since become of the shared-memory file
// its path names (removed, or replaced by a sync client's copy). A lock on the
// shared-memory file is a sign of a user too, but only a sign: a connection that still
// has the file it opened before a backup was put in its place holds the same bytes
// there as one of the file now in place, and would fold the log into the file it has,
// not into this one; a backup tool, a script or another program may lock the
// shared-memory file in ways no SQLite does. A holder of the shared-memory file uses
// this file's log only where it also holds this very file as SQLite holds it.
//
// The kernel answers each question with one holder; what that holder holds is read from
// its own /proc, never from the list of every lock on the machine (/proc/locks), whose
// reading costs seconds where the machine holds many and whose device numbers are the
// file system's own, not stat's, on btrfs and on a layered mount.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault_point.hpp"
#include "common/process_start.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/parts.hpp"

namespace tarvend::store::guard {
namespace {

constexpr const char* kOwnProcessPath = "/proc/self";
constexpr std::string_view kLockLine = "lock:";

// SQLite's locks in the shared-memory file: eight from byte 120, then the byte that
// tells the first connection to open it (128).
constexpr std::uint64_t kIndexLocksFirst = 120;
constexpr std::uint64_t kIndexLocksLast = 128;
// SQLite's locks in the database file: the pending byte (0x40000000), the reserved byte
// after it, and the 510 bytes of the shared range after that.
constexpr std::uint64_t kFileLocksFirst = 0x40000000;
constexpr std::uint64_t kSharedRange = 510;
constexpr std::uint64_t kFileLocksLast = kFileLocksFirst + 2 + kSharedRange - 1;

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t from = line.find_first_not_of(" \t", at);
    if (from == std::string_view::npos) break;
    const std::size_t to = std::min(line.find_first_of(" \t", from), line.size());
    words.push_back(line.substr(from, to - from));
    at = to;
  }
  return words;
}

template <class Number>
bool number_of(std::string_view text, Number& out, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "MAJ:MIN:INODE", the device's numbers in hexadecimal.
bool listed_file(std::string_view text, ListedLock& lock) {
  const auto minor_at = text.find(':');
  const auto inode_at = minor_at == std::string_view::npos ? minor_at : text.find(':', minor_at + 1);
  if (inode_at == std::string_view::npos) return false;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  if (!number_of(text.substr(0, minor_at), major_number, 16) ||
      !number_of(text.substr(minor_at + 1, inode_at - minor_at - 1), minor_number, 16) ||
      !number_of(text.substr(inode_at + 1), lock.inode)) {
    return false;
  }
  lock.device = makedev(major_number, minor_number);
  return true;
}

// "ID: KIND MODE TYPE PID MAJ:MIN:INODE START END" (END "EOF" to the end of the file);
// a waiter's line has "->" before its kind. nullopt where the line is no holder's lock
// on a file; false where it cannot be read.
bool listed_lock(std::string_view line, std::optional<ListedLock>& out) {
  const auto words = words_of(line);
  if (words.empty()) return true;
  if (words.size() < 2 || !words[0].ends_with(':')) return false;
  if (words[1].starts_with("->")) return true;
  if (words.size() != 8) return false;
  ListedLock lock;
  lock.kind = words[1] == "POSIX"    ? ListedLock::Kind::Process
              : words[1] == "OFDLCK" ? ListedLock::Kind::OpenFileDescription
                                     : ListedLock::Kind::Other;
  lock.write = words[3] == "WRITE";
  if (!number_of(words[4], lock.pid)) return false;
  // A lock the kernel knows no inode of is on no file of ours.
  if (words[5].starts_with("<none>")) return true;
  if (!listed_file(words[5], lock) || !number_of(words[6], lock.first)) return false;
  if (words[7] != "EOF") {
    std::uint64_t last = 0;
    if (!number_of(words[7], last)) return false;
    lock.last = last;
  }
  out = lock;
  return true;
}

bool within(const ListedLock& lock, std::uint64_t first, std::uint64_t last) {
  return lock.first >= first && lock.last && *lock.last <= last;
}

bool overlaps(const ListedLock& lock, std::uint64_t first, std::uint64_t last) {
  return lock.first <= last && (!lock.last || *lock.last >= first);
}

bool whole_file(const ListedLock& lock) { return lock.first == 0 && !lock.last; }

// Whether an error number says that a holder's files are another user's to read (or,
// with /proc mounted to hide other users' processes, that they are not shown at all).
bool not_ours_to_read(int error) { return error == EACCES || error == EPERM; }

// The whole of a small file read by its descriptor; the error number where it cannot be.
std::expected<std::string, int> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  const ClosedAtEnd closed(fd);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// A process that /proc does not show: ended, or hidden from the program's user (a /proc
// mounted with hidepid), which the signal question tells apart in the program's own
// pid namespace.
Holder unshown(Holder holder) {
  if (::kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH) {
    holder.read = Holder::Read::Ended;
  } else {
    holder.read = Holder::Read::Unreadable;
    holder.error = EACCES;
  }
  return holder;
}

// Reads the process `pid`: its descriptors of the inode of the index or of the database
// file, each with the locks held through it. Which file each is, by device and inode, is
// for the classification to tell. The error number where the reading fails.
std::expected<Holder, int> read_holder(long long pid, const std::optional<FileIdentity>& index,
                                       const FileIdentity& database) {
  Holder holder;
  holder.pid = pid;
  const std::string process = "/proc/" + std::to_string(pid);
  const std::string folder = process + "/fd";
  DIR* const listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return unshown(std::move(holder));
    if (!not_ours_to_read(errno)) return std::unexpected(errno);
    holder.read = Holder::Read::Unreadable;
    holder.error = errno;
    return holder;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closed(listing, &::closedir);
  int failed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      failed = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct statx st;
    const std::string descriptor = folder + "/" + std::string(name);
    if (!status_of(descriptor, st)) {
      // Closed since the folder was listed.
      if (errno == ENOENT) continue;
      failed = errno;
      break;
    }
    const FileIdentity file = identity_of(st);
    if (file.inode != database.inode && (!index || file.inode != index->inode)) continue;
    const auto info = read_whole(process + "/fdinfo/" + std::string(name));
    if (!info && info.error() == ENOENT) continue;
    if (!info) {
      failed = info.error();
      break;
    }
    auto locks = parse_held_locks(*info);
    if (!locks) {
      failed = locks.error();
      break;
    }
    holder.files.push_back({file, std::move(*locks)});
  }
  if (failed == 0) return holder;
  if (!not_ours_to_read(failed)) return std::unexpected(failed);
  holder.read = Holder::Read::Unreadable;
  holder.error = failed;
  holder.files.clear();
  return holder;
}

}  // namespace

namespace {

// How long a waiting verdict is told again without reading its holders anew: longer than
// any wait for a lock, so that a wait reads a holder once, and short enough that a
// later command asks afresh.
constexpr auto kVerdictKept = std::chrono::seconds(120);


// The last verdict that had the set-aside wait, with what it was told from: while the
// kernel answers the same of the same files and names the same processes, none of which
// has been replaced by another of its pid, the verdict stands, and a wait does not read
// every descriptor of a holder again at every round (a holder with thousands open would
// have each round last longer than the wait's step). Only a verdict to wait is kept:
// whatever tells that the log may be used or set aside is read anew every time.
struct KeptVerdict {
  std::optional<FileIdentity> index;
  FileIdentity database;
  std::vector<ListedLock> index_answers;
  std::vector<ListedLock> database_answers;
  std::vector<std::pair<long long, unsigned long long>> started;
  HoldersTold told;
  std::chrono::steady_clock::time_point made;
};
thread_local std::optional<KeptVerdict> t_kept_verdict;

// The processes the answers name, each with when it started; nullopt where one of them
// cannot be read.
std::optional<std::vector<std::pair<long long, unsigned long long>>> named_processes(const LockList& answers) {
  std::vector<std::pair<long long, unsigned long long>> started;
  std::set<long long> named;
  for (const auto* list : {&answers.index, &answers.database}) {
    for (const auto& lock : *list) {
      if (lock.pid > 0 && lock.pid != answers.program) named.insert(lock.pid);
    }
  }
  for (const long long pid : named) {
    const auto at = process_started_ticks(pid);
    if (!at) return std::nullopt;
    started.emplace_back(pid, *at);
  }
  return started;
}

bool waits(LogHolders holders) { return holders != LogHolders::None && holders != LogHolders::LiveSqlite; }

}  // namespace

std::expected<std::vector<ListedLock>, int> parse_held_locks(std::string_view fdinfo) {
  std::vector<ListedLock> locks;
  while (!fdinfo.empty()) {
    const std::size_t end = std::min(fdinfo.find('\n'), fdinfo.size());
    std::string_view line = fdinfo.substr(0, end);
    fdinfo.remove_prefix(std::min(end + 1, fdinfo.size()));
    if (!line.starts_with(kLockLine)) continue;
    line.remove_prefix(kLockLine.size());
    std::optional<ListedLock> lock;
    if (!listed_lock(line, lock)) return std::unexpected(EBADMSG);
    if (lock) locks.push_back(*lock);
  }
  return locks;
}

ListedLock answered_lock(const struct flock& answer, const FileIdentity& file) {
  ListedLock lock;
  lock.kind = answer.l_pid == -1 ? ListedLock::Kind::OpenFileDescription : ListedLock::Kind::Process;
  lock.write = answer.l_type == F_WRLCK;
  lock.pid = answer.l_pid;
  lock.device = file.device;
  lock.inode = file.inode;
  lock.first = static_cast<std::uint64_t>(answer.l_start);
  if (answer.l_len > 0) lock.last = static_cast<std::uint64_t>(answer.l_start + answer.l_len - 1);
  return lock;
}

std::expected<std::vector<ListedLock>, int> ask_database_holders(const GuardedFile& file) {
  if (const auto armed = fault::hit(kFaultSetAsideDatabaseQuestion)) return std::unexpected(armed_error(*armed, EIO));
  if (file.descriptor < 0) return std::unexpected(EBADF);
  // The pending byte, the reserved byte and the shared range, each asked apart: a
  // writer holds the second, and every reader the third.
  constexpr std::pair<std::uint64_t, std::uint64_t> kRanges[] = {
      {kFileLocksFirst, 1}, {kFileLocksFirst + 1, 1}, {kFileLocksFirst + 2, kSharedRange}};
  std::vector<ListedLock> held;
  for (const auto& [first, length] : kRanges) {
    struct flock question {};
    question.l_type = F_WRLCK;
    question.l_whence = SEEK_SET;
    question.l_start = static_cast<off_t>(first);
    question.l_len = static_cast<off_t>(length);
    if (::fcntl(file.descriptor, F_GETLK, &question) != 0) return std::unexpected(errno);
    if (question.l_type != F_UNLCK) held.push_back(answered_lock(question, file.identity));
  }
  return held;
}

std::expected<LockList, int> read_holders(std::vector<ListedLock> index_answers,
                                          std::vector<ListedLock> database_answers,
                                          const std::optional<FileIdentity>& index, const FileIdentity& database) {
  if (const auto armed = fault::hit(kFaultSetAsideLockList)) return std::unexpected(armed_error(*armed, ENOENT));
  LockList list;
  list.program = ::getpid();
  // The pid this /proc names the program by: only where it is the program's own does
  // /proc/PID name the process the kernel's answer names PID.
  char own[32];
  const ssize_t size = ::readlink(kOwnProcessPath, own, sizeof own);
  if (size < 0) return std::unexpected(errno);
  long long shown = 0;
  const bool sees = number_of(std::string_view(own, static_cast<std::size_t>(size)), shown) && shown == list.program;
  std::set<long long> named;
  for (const auto* answers : {&index_answers, &database_answers}) {
    for (const auto& lock : *answers) {
      if (lock.pid >= 0 && lock.pid != list.program) named.insert(lock.pid);
    }
  }
  for (const long long pid : named) {
    if (pid == 0 || !sees) {
      Holder unseen;
      unseen.pid = pid;
      unseen.read = Holder::Read::Unseen;
      list.holders.push_back(std::move(unseen));
      continue;
    }
    auto holder = read_holder(pid, index, database);
    if (!holder) return std::unexpected(holder.error());
    list.holders.push_back(std::move(*holder));
  }
  list.index = std::move(index_answers);
  list.database = std::move(database_answers);
  return list;
}

std::expected<HoldersTold, int> tell_log_holders(std::vector<ListedLock> index_answers,
                                                std::vector<ListedLock> database_answers,
                                                const std::optional<FileIdentity>& index,
                                                const FileIdentity& database) {
  const auto now = std::chrono::steady_clock::now();
  LockList asked;
  asked.program = ::getpid();
  asked.index = index_answers;
  asked.database = database_answers;
  const auto started = named_processes(asked);
  if (const auto& kept = t_kept_verdict; kept && started && now - kept->made < kVerdictKept &&
                                         kept->index == index && kept->database == database &&
                                         kept->index_answers == asked.index &&
                                         kept->database_answers == asked.database && kept->started == *started) {
    return kept->told;
  }
  t_kept_verdict.reset();
  const auto list = read_holders(std::move(index_answers), std::move(database_answers), index, database);
  if (!list) return std::unexpected(list.error());
  const HoldersTold told = classify_log_holders(*list, index, database);
  if (started && waits(told.holders)) {
    t_kept_verdict = KeptVerdict{index, database, std::move(asked.index), std::move(asked.database), *started, told, now};
  }
  return told;
}

std::expected<HoldersTold, int> tell_holders_of_file(const GuardedFile& file) {
  auto asked = ask_database_holders(file);
  if (!asked) return std::unexpected(asked.error());
  if (asked->empty()) return HoldersTold{};
  // The shared-memory file SQLite would open now, by its path: a holder that still has
  // one removed or replaced since has another.
  std::optional<FileIdentity> index;
  struct statx st;
  if (entry_status(shm_path(file.path), st)) {
    if (S_ISREG(st.stx_mode)) index = identity_of(st);
  } else if (errno != ENOENT) {
    return std::unexpected(errno);
  }
  const FileIdentity database{file.identity.device, file.identity.inode, std::nullopt};
  return tell_log_holders({}, std::move(*asked), index, database);
}

HoldersTold classify_log_holders(const LockList& list, const std::optional<FileIdentity>& index,
                                 const FileIdentity& database) {
  HoldersTold told;
  bool own = false;
  bool setting_aside = false;
  bool reading_whole = false;
  bool unseen = false;
  bool uses_file = false;
  bool elsewhere = false;
  bool live = false;
  const Holder* unreadable = nullptr;
  for (const auto& lock : list.index) {
    if (lock.pid == list.program) {
      own = true;
    } else if (lock.kind == ListedLock::Kind::OpenFileDescription) {
      // No process holds it: the answer is all there is to read of it.
      if (!whole_file(lock)) {
        elsewhere = true;
      } else {
        (lock.write ? setting_aside : reading_whole) = true;
      }
    }
  }
  for (const auto& lock : list.database) {
    // A lock of this very file that no process holds: no SQLite's.
    uses_file = uses_file || lock.kind == ListedLock::Kind::OpenFileDescription;
  }
  for (const auto& holder : list.holders) {
    if (holder.read == Holder::Read::Unseen) unseen = true;
    if (holder.read == Holder::Read::Unreadable && unreadable == nullptr) unreadable = &holder;
    if (holder.read != Holder::Read::Whole) continue;
    bool on_index = false;
    bool sqlite_index = true;
    bool holds_file = false;
    bool sqlite_file = false;
    for (const auto& held : holder.files) {
      const bool is_index = index && same_file(held.file, *index);
      const bool is_file = same_file(held.file, database);
      for (const auto& lock : held.locks) {
        const bool process = lock.kind == ListedLock::Kind::Process;
        if (is_index) {
          on_index = true;
          sqlite_index = sqlite_index && process && within(lock, kIndexLocksFirst, kIndexLocksLast);
        }
        if (is_file && overlaps(lock, kFileLocksFirst, kFileLocksLast)) {
          holds_file = true;
          sqlite_file = sqlite_file || (process && within(lock, kFileLocksFirst, kFileLocksLast));
        }
      }
    }
    if (on_index && sqlite_index && sqlite_file) {
      live = true;
    } else if (holds_file) {
      uses_file = true;
    } else if (on_index) {
      elsewhere = true;
    }
    // Neither: it let go since it was named.
  }
  if (setting_aside) {
    told.holders = LogHolders::SettingAside;
  } else if (reading_whole) {
    told.holders = LogHolders::ReadingWhole;
  } else if (unseen) {
    told.holders = LogHolders::Unseen;
  } else if (unreadable != nullptr) {
    told = {LogHolders::Unreadable, unreadable->pid, unreadable->error};
  } else if (uses_file) {
    told.holders = LogHolders::UsesFile;
  } else if (elsewhere) {
    told.holders = LogHolders::Elsewhere;
  } else if (live) {
    told.holders = LogHolders::LiveSqlite;
  } else if (own) {
    told.holders = LogHolders::OwnOnly;
  }
  return told;
}

}  // namespace tarvend::store::guard
