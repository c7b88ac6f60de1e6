// Who holds a write-ahead log's shared-memory file, as the kernel's list of every lock
// tells it.
//
// A lock on the shared-memory file is a sign of a user of the log, but only a sign: a
// connection that still has the file it opened before a backup was put in its place
// holds the same bytes there as one of the file now in place, and would fold the log
// into the file it has, not into this one; a backup tool, a script or another program
// may lock the shared-memory file in ways no SQLite does. A holder uses the log of this
// very file only where it also holds this file as SQLite holds it. The lock the
// set-aside asks for names one holder at most, and nothing of the database file; the
// list names every lock on both, with the process that holds it.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault_point.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/parts.hpp"

namespace tarvend::store::guard {
namespace {

constexpr const char* kLockListPath = "/proc/locks";
constexpr const char* kOwnProcessPath = "/proc/self";
constexpr const char* kOwnPidNamespacePath = "/proc/self/ns/pid";
// The first pid namespace's, as the kernel numbers it for good.
constexpr std::string_view kFirstPidNamespace = "pid:[4026531836]";

// SQLite's locks in the shared-memory file: eight from byte 120, then the byte that
// tells the first connection to open it (128).
constexpr std::uint64_t kIndexLocksFirst = 120;
constexpr std::uint64_t kIndexLocksLast = 128;
// SQLite's locks in the database file: the pending byte (0x40000000), the reserved byte
// after it, and the 510 bytes of the shared range after that.
constexpr std::uint64_t kFileLocksFirst = 0x40000000;
constexpr std::uint64_t kFileLocksLast = kFileLocksFirst + 2 + 510 - 1;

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

bool on_file(const ListedLock& lock, const FileIdentity& file) {
  return lock.device == file.device && lock.inode == file.inode;
}

bool within(const ListedLock& lock, std::uint64_t first, std::uint64_t last) {
  return lock.first >= first && lock.last && *lock.last <= last;
}

bool whole_file(const ListedLock& lock) { return lock.first == 0 && !lock.last; }

// The whole of a file read by its descriptor; the error number where it cannot be.
std::expected<std::string, int> read_whole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::vector<ListedLock>, int> parse_lock_list(std::string_view text) {
  std::vector<ListedLock> locks;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::optional<ListedLock> lock;
    if (!listed_lock(text.substr(0, end), lock)) return std::unexpected(EBADMSG);
    if (lock) locks.push_back(*lock);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return locks;
}

std::expected<LockList, int> read_lock_list() {
  if (const auto armed = fault::hit(kFaultSetAsideLockList)) return std::unexpected(armed_error(*armed, ENOENT));
  // The pid this /proc names the program by: its list names holders in that same pid
  // namespace. Where it cannot name the program, the program's own locks could not be
  // told from another's.
  char own[32];
  const ssize_t size = ::readlink(kOwnProcessPath, own, sizeof own);
  if (size < 0) return std::unexpected(errno);
  LockList list;
  if (!number_of(std::string_view(own, static_cast<std::size_t>(size)), list.program)) {
    return std::unexpected(EBADMSG);
  }
  // Where the program's namespace is the first one, so is that of the /proc that names
  // it. Where that cannot be read, the list is taken as leaving holders out.
  char space[64];
  const ssize_t space_size = ::readlink(kOwnPidNamespacePath, space, sizeof space);
  list.every_process =
      space_size > 0 && std::string_view(space, static_cast<std::size_t>(space_size)) == kFirstPidNamespace;
  const auto text = read_whole(kLockListPath);
  if (!text) return std::unexpected(text.error());
  auto locks = parse_lock_list(*text);
  if (!locks) return std::unexpected(locks.error());
  list.locks = std::move(*locks);
  return list;
}

LogHolders classify_log_holders(const LockList& list, const FileIdentity& index, const FileIdentity& database,
                                long long named) {
  const auto& locks = list.locks;
  const long long program = list.program;
  bool own = false;
  bool setting_aside = false;
  bool reading_whole = false;
  bool elsewhere = named == 0;
  // The processes that hold locks of SQLite's kind there; any other lock is a holder
  // that is no live SQLite, whatever else its process holds.
  std::set<long long> processes;
  for (const auto& lock : locks) {
    if (!on_file(lock, index)) continue;
    if (lock.pid == program) {
      own = true;
    } else if (lock.kind == ListedLock::Kind::Process && lock.pid > 0 &&
               within(lock, kIndexLocksFirst, kIndexLocksLast)) {
      processes.insert(lock.pid);
    } else if (lock.kind == ListedLock::Kind::OpenFileDescription && whole_file(lock)) {
      (lock.write ? setting_aside : reading_whole) = true;
    } else {
      elsewhere = true;
    }
  }
  for (const long long pid : processes) {
    bool holds_file = false;
    for (const auto& lock : locks) {
      holds_file = holds_file || (lock.pid == pid && lock.kind == ListedLock::Kind::Process && on_file(lock, database) &&
                                  within(lock, kFileLocksFirst, kFileLocksLast));
    }
    elsewhere = elsewhere || !holds_file;
  }
  if (setting_aside) return LogHolders::SettingAside;
  if (reading_whole) return LogHolders::ReadingWhole;
  if (elsewhere || (!processes.empty() && !list.every_process)) return LogHolders::Elsewhere;
  if (!processes.empty()) return LogHolders::LiveSqlite;
  return own ? LogHolders::OwnOnly : LogHolders::None;
}

}  // namespace tarvend::store::guard
