#include "store/guard/parts.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/write_ahead_log.hpp"

namespace tarvend::store::guard {
namespace {

// --- The identity record beside a database file: "DEVICE INODE BIRTH RECORD_DEVICE
// RECORD_INODE RECORD_BIRTH\n", the database file's identity and the record file's own,
// BIRTH being "SECONDS.NANOSECONDS" or "-" where the file system keeps no birth time;
// then, before the line's end, what it remembers of the logs beside the file (LogMemory),
// each log by its 32-byte header in 64 lower-case hexadecimal digits:
// - the log standing there: " HEADER", the file's own, found there by a look (or by an
//   earlier build, which wrote this field alone); " new HEADER", the file's own, begun
//   by the program's own connection; " folded HEADER", the same once that connection's
//   close folded it whole; " seen HEADER", found there by a look only;
// - " gone HEADER", the last log seen go.
// Earlier builds read a record with any of these words as none.
// A record whose own identity is not the one written in it is a copy (restored, or
// copied with its folder, perhaps together with the file and its journal): it speaks
// for nothing. A record of an earlier build has no birth times: "DEVICE INODE
// RECORD_DEVICE RECORD_INODE\n".

std::string birth_text(const std::optional<Birth>& birth) {
  if (!birth) return "-";
  return std::to_string(birth->seconds) + "." + std::to_string(birth->nanoseconds);
}

std::string identity_text(const FileIdentity& identity) {
  return std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " + birth_text(identity.birth);
}

constexpr std::string_view kNewWord = "new";
constexpr std::string_view kFoldedWord = "folded";
constexpr std::string_view kSeenWord = "seen";
constexpr std::string_view kGoneWord = "gone";

std::string header_text(const LogHeader& header) {
  return digest::to_hex_lower(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

std::string record_text(const FileIdentity& database, const FileIdentity& record, const LogMemory& logs) {
  std::string text = identity_text(database) + " " + identity_text(record);
  if (logs.standing) {
    if (!logs.own) {
      text += " " + std::string(kSeenWord);
    } else if (!logs.stood) {
      text += " " + std::string(logs.folded ? kFoldedWord : kNewWord);
    }
    text += " " + header_text(*logs.standing);
  }
  if (logs.gone) text += " " + std::string(kGoneWord) + " " + header_text(*logs.gone);
  return text + "\n";
}

// Reads the fields of a record: numbers and birth times, each followed by one blank,
// the last by the line's end.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  template <class Number>
  bool number(Number& out) {
    const auto read = std::from_chars(at_, end_, out);
    if (read.ec != std::errc{} || read.ptr == at_) return false;
    at_ = read.ptr;
    return separator();
  }

  bool birth(std::optional<Birth>& out) {
    if (at_ != end_ && *at_ == '-') {
      ++at_;
      out.reset();
      return separator();
    }
    Birth birth;
    const auto seconds = std::from_chars(at_, end_, birth.seconds);
    if (seconds.ec != std::errc{} || seconds.ptr == end_ || *seconds.ptr != '.') return false;
    const auto nanoseconds = std::from_chars(seconds.ptr + 1, end_, birth.nanoseconds);
    if (nanoseconds.ec != std::errc{} || nanoseconds.ptr == seconds.ptr + 1 || birth.nanoseconds >= 1'000'000'000) {
      return false;
    }
    at_ = nanoseconds.ptr;
    out = birth;
    return separator();
  }

  bool identity(FileIdentity& out, bool with_birth) {
    return number(out.device) && number(out.inode) && (!with_birth || birth(out.birth));
  }

  // What the record remembers of the logs, where the line has not ended yet.
  bool logs(LogMemory& out) {
    out = {};
    if (ended_) return true;
    if (!word(kGoneWord)) {
      const bool seen = word(kSeenWord);
      out.folded = !seen && word(kFoldedWord);
      const bool begun = out.folded || (!seen && word(kNewWord));
      if (!log_header(out.standing)) return false;
      out.own = !seen;
      out.stood = !begun;
      if (ended_) return true;
      if (!word(kGoneWord)) return false;
    }
    return log_header(out.gone);
  }

  bool ended() const { return ended_ && at_ == end_; }

 private:
  // `text` and one blank, where they come next.
  bool word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) <= text.size() || std::string_view(at_, text.size()) != text ||
        at_[text.size()] != ' ') {
      return false;
    }
    at_ += text.size() + 1;
    return true;
  }

  // A log's header.
  bool log_header(std::optional<LogHeader>& out) {
    constexpr std::size_t kDigits = 2 * std::tuple_size_v<LogHeader>;
    if (static_cast<std::size_t>(end_ - at_) < kDigits || !lower_hex_digits(std::string_view(at_, kDigits), kDigits)) {
      return false;
    }
    LogHeader header;
    for (std::size_t i = 0; i < header.size(); ++i, at_ += 2) {
      (void)std::from_chars(at_, at_ + 2, header[i], 16);
    }
    out = header;
    return separator();
  }

  // One blank between fields; the line's end after the last.
  bool separator() {
    if (ended_ || at_ == end_) return false;
    ended_ = *at_ == '\n';
    if (*at_ != ' ' && *at_ != '\n') return false;
    ++at_;
    return true;
  }

  const char* at_;
  const char* end_;
  bool ended_ = false;
};

struct ParsedRecord {
  std::optional<FileIdentity> identity;
  LogMemory logs;
};

// The database file's identity in `text` (and what it remembers of the logs) when the
// text was written into the record file whose identity is `record`.
ParsedRecord parse_record(std::string_view text, const FileIdentity& record) {
  for (const bool with_birth : {true, false}) {
    RecordReader reader(text);
    FileIdentity database;
    FileIdentity written_into;
    LogMemory logs;
    if (!reader.identity(database, with_birth) || !reader.identity(written_into, with_birth) ||
        (with_birth && !reader.logs(logs)) || !reader.ended()) {
      continue;
    }
    if (!same_file(written_into, record)) return {};
    return {database, logs};
  }
  return {};
}

struct CachedRecord {
  RecordStamp stamp;
  ParsedRecord parsed;
};

std::unordered_map<std::string, CachedRecord>& cached_records() {
  static auto* records = new std::unordered_map<std::string, CachedRecord>();
  return *records;
}

constexpr unsigned kStatxWanted = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

// The status of a path (`flags` 0: following a link) or, with an empty path, of `fd`.
bool status_at(int fd, const char* path, int flags, struct statx& out) {
  return ::statx(fd, path, flags | AT_STATX_SYNC_AS_STAT, kStatxWanted, &out) == 0;
}

}  // namespace

RecordStamp stamp_of(const struct statx& st) {
  return {identity_of(st), st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && (!a.birth || !b.birth || *a.birth == *b.birth);
}

FileIdentity identity_of(const struct statx& st) {
  FileIdentity identity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, std::nullopt};
  if ((st.stx_mask & STATX_BTIME) != 0 && !fault::hit(kFaultNoBirthTime)) {
    identity.birth = Birth{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  }
  return identity;
}

bool status_of(const std::string& path, struct statx& out) { return status_at(AT_FDCWD, path.c_str(), 0, out); }
bool status_of(int fd, struct statx& out) { return status_at(fd, "", AT_EMPTY_PATH, out); }
bool entry_status(const std::string& path, struct statx& out) {
  return status_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, out);
}

int open_regular(const std::string& path, struct statx& st, int& error, int access) {
  error = 0;
  const int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (status_of(fd, st) && S_ISREG(st.stx_mode)) return fd;
  ::close(fd);
  return -1;
}
int open_regular(const std::string& path, struct statx& st) {
  int ignored = 0;
  return open_regular(path, st, ignored);
}

std::mutex g_records_mutex;

std::string record_path(std::string_view database) { return std::string(database) + std::string(kIdentitySuffix); }

RecordRead look_up_record(const std::string& database) {
  auto& cache = cached_records();
  const std::string record = record_path(database);
  // The entry itself: a symbolic link there is no record, as anything but a regular
  // file is, and the next record is written over the link, not through it. Nor is a
  // file mounted there one.
  struct statx st;
  if (!entry_status(record, st)) {
    const int error = errno;
    cache.erase(database);
    return {std::nullopt, error == ENOENT || error == ENOTDIR ? 0 : error, std::nullopt, {}};
  }
  if (!S_ISREG(st.stx_mode) || mount_point(st)) {
    cache.erase(database);
    return {};
  }
  if (const auto found = cache.find(database); found != cache.end() && found->second.stamp == stamp_of(st)) {
    return {found->second.parsed.identity, 0, found->second.stamp, found->second.parsed.logs};
  }
  int error = 0;
  const int fd = open_regular(record, st, error);
  if (fd < 0) return {std::nullopt, error == ENOENT ? 0 : error, std::nullopt, {}};
  // Two identities and two headers with their words, whatever the numbers' lengths.
  char buffer[512];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (fault::hit(kFaultRecordRead)) error = EIO;
  ::close(fd);
  if (error != 0) return {std::nullopt, error, std::nullopt, {}};
  const auto parsed = parse_record(std::string_view(buffer, size), identity_of(st));
  cache[database] = CachedRecord{stamp_of(st), parsed};
  return {parsed.identity, 0, stamp_of(st), parsed.logs};
}

std::optional<FileIdentity> read_record(const std::string& database) { return look_up_record(database).identity; }

std::string unreadable_record_text(const std::string& database, int error) {
  return named_refusal(kRefusalPrefix, record_path(database), kJournalCannotBeRead, error);
}

bool lower_hex_digits(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool temporary_random_part(std::string_view text) { return lower_hex_digits(text, kTemporaryRandomDigits); }

namespace {

// How many names the writer tries for the record's temporary. Each has a random part of
// its own: something else at one name (a stranger's entry, a live writer's temporary of
// the same process number in another namespace), or a temporary of its own that
// another start's housekeeping holds or took away, leaves it the next.
constexpr int kTemporaryTries = 8;

// Which step of a record's write failed: the making of its temporary (its exclusive
// creation and the writer's hold of it), the temporary's write or flush, or the
// record's own (its folder, its rename into place). A cause is a step and its error
// number: the temporary's name, new at each write, is none of it.
enum class RecordStep { Make, Write, Place };

struct RecordCause {
  RecordStep step = RecordStep::Place;
  int error = 0;
  bool operator==(const RecordCause&) const = default;
};

// The last cause said on standard error for a database's record, until a write of it
// goes through. Under g_records_mutex.
std::unordered_map<std::string, RecordCause>& said_causes() {
  static auto* said = new std::unordered_map<std::string, RecordCause>();
  return *said;
}

// "the database file's identity record RECORD cannot be written: CAUSE", or of its
// temporary: "… identity record's temporary TEMPORARY cannot be made: CAUSE".
std::string unwritten_text(const RecordCause& cause, const std::string& record, const std::string& temporary) {
  if (cause.step == RecordStep::Place) {
    const std::string what = cause.error == EISDIR ? std::string(kDirectoryInPlace) : std::strerror(cause.error);
    return std::string(kRefusalPrefix) + record + std::string(kRefusalCause) + what;
  }
  return named_refusal(kTemporaryRefusalPrefix, temporary,
                       cause.step == RecordStep::Make ? kTemporaryCannotBeMade : kRefusalCause, cause.error);
}

// The random part of a temporary's name, from the system's random source, or the one a
// test names. The error number where the source fails.
std::expected<std::string, int> random_part() {
  if (const auto armed = fault::hit(kFaultRecordTemporaryName); armed && temporary_random_part(*armed)) return *armed;
  unsigned char bytes[kTemporaryRandomDigits / 2];
  for (;;) {
    const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    if (got == static_cast<ssize_t>(sizeof bytes)) break;
    if (got < 0 && errno != EINTR) return std::unexpected(errno);
  }
  return digest::to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The status of the entry `name` of the folder open at `folder` (a symbolic link is one).
bool entry_status_in(int folder, const std::string& name, struct statx& out) {
  return status_at(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, out);
}

// Whether the entry `name` of the folder open at `folder` still names the file open at
// `fd`.
bool still_named(int folder, const std::string& name, int fd) {
  struct statx open_st;
  struct statx named_st;
  return status_of(fd, open_st) && entry_status_in(folder, name, named_st) &&
         same_file(identity_of(open_st), identity_of(named_st));
}

// Run as root, the record is the database file's owner's, as SQLite gives its journal
// and log: the temporary gets the file's owner, group and mode (the owner's read added,
// whatever the umask), so that the user's own next start reads the record and can
// replace it. Both as SQLite makes them, best effort: where root in a user namespace
// cannot give a file to an owner that namespace does not map, refusing every write
// would help no one.
void give_record_to_owner(int fd, const struct statx& database) {
  (void)::fchown(fd, database.stx_uid, database.stx_gid);
  (void)::fchmod(fd, (database.stx_mode & 0777) | S_IRUSR);
}

// A temporary being made: its name in the folder and its path.
struct RecordTemporary {
  std::string name;
  std::string path;
};

// Makes the record's temporary in the database's folder, open at `folder`: a file the
// writer has just made, created exclusively under a name new at each try, and held from
// then on until the caller closes it (on a file system without open-file-description
// locks, unheld). Nothing that stands at a name is ever opened for writing, truncated
// or renamed: where something does, it is removed only where it is the program's own
// leftover, and the next name is tried. A temporary another holds (another start's
// housekeeping, which then removes it), or one taken away before it was held, is left
// for the next name too. The descriptor, or -1 with `cause` and `made` the last name
// tried, where none can be had.
int make_temporary(int folder, const std::string& database, const struct statx* owner, RecordTemporary& made,
                   RecordCause& cause) {
  const std::string record = record_path(database);
  const std::string record_name = std::filesystem::path(record).filename().string();
  const std::string database_name = std::filesystem::path(database).filename().string();
  const std::string ending = "." + std::to_string(::getpid()) + std::string(kTemporarySuffix);
  cause = {RecordStep::Make, EEXIST};
  for (int tries = 0; tries < kTemporaryTries; ++tries) {
    const auto random = random_part();
    if (!random) {
      cause = {RecordStep::Place, random.error()};
      return -1;
    }
    made = {record_name + "." + *random + ending, record + "." + *random + ending};
    const int fd = ::openat(folder, made.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                            0644);
    if (fd < 0) {
      cause.error = errno;
      if (cause.error != EEXIST) return -1;
      remove_record_leftover(folder, database_name, made.name.c_str());
      continue;
    }
    if (owner != nullptr) give_record_to_owner(fd, *owner);
    const int locked = lock_whole_file(fd);
    const bool held = locked == 0 || without_description_locks(locked);
    if (held && still_named(folder, made.name, fd)) return fd;
    if (!held && locked != EAGAIN && locked != EACCES) {
      cause.error = locked;
      if (still_named(folder, made.name, fd)) (void)::unlinkat(folder, made.name.c_str(), 0);
      ::close(fd);
      return -1;
    }
    cause.error = held ? ENOENT : locked;
    ::close(fd);
  }
  return -1;
}

// Writes the record into a temporary of its own in the folder open at `folder`, flushes
// it and renames it into place, holding it until then. Nothing is left of the
// temporary where a step fails: the cause, and `made` the temporary tried last.
std::optional<RecordCause> write_record_file(int folder, const std::string& database, const struct statx* owner,
                                             const FileIdentity& identity, const LogMemory& logs,
                                             RecordTemporary& made) {
  RecordCause cause;
  const int fd = make_temporary(folder, database, owner, made, cause);
  if (fd < 0) return cause;
  cause = {RecordStep::Write, 0};
  // From here on a lack of memory is the write's failure: the temporary goes with it.
  try {
    // The temporary's identity is the record's once it is renamed into place.
    struct statx st;
    if (!status_of(fd, st)) {
      cause.error = errno;
    } else if (const auto armed = fault::hit(kFaultRecordWrite)) {
      cause.error = armed_error(*armed, ENOSPC);
    } else if (errno = 0; !write_all(fd, record_text(identity, identity_of(st), logs)) || ::fsync(fd) != 0) {
      cause.error = errno != 0 ? errno : EIO;
    }
    if (cause.error == 0) {
      hold_at(kFaultRecordHoldBeforeRename);
      cause.step = RecordStep::Place;
      const std::string record_name = std::filesystem::path(record_path(database)).filename().string();
      if (::renameat(folder, made.name.c_str(), folder, record_name.c_str()) != 0) cause.error = errno;
    }
  } catch (const std::bad_alloc&) {
    cause.error = ENOMEM;
  }
  // Removed only while its name is still this file, and while it is held.
  if (cause.error != 0 && still_named(folder, made.name, fd)) (void)::unlinkat(folder, made.name.c_str(), 0);
  if (::close(fd) != 0 && cause.error == 0) cause.error = errno;
  if (cause.error == 0) return std::nullopt;
  return cause;
}

}  // namespace

// Records `identity` beside `database`: written to a temporary of its own, flushed,
// renamed into place, the folder flushed.
std::expected<void, RecordUnwritten> write_record(const std::string& database, const FileIdentity& identity,
                                                  const LogMemory& logs) {
  const std::string record = record_path(database);
  RecordTemporary made;
  std::optional<RecordCause> failed;
  // Every name is taken in the one folder opened here: the record goes where its
  // temporary was made.
  const int folder = ::open(folder_of(database).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct statx owner;
  if (folder < 0) {
    failed = RecordCause{RecordStep::Place, errno};
  } else if (::geteuid() == 0 && !status_of(database, owner)) {
    failed = RecordCause{RecordStep::Place, errno};
  } else {
    try {
      failed = write_record_file(folder, database, ::geteuid() == 0 ? &owner : nullptr, identity, logs, made);
    } catch (const std::bad_alloc&) {
      // Before any temporary was made: the record is what cannot be written.
      failed = RecordCause{RecordStep::Place, ENOMEM};
    }
  }
  if (folder >= 0) ::close(folder);
  auto& said = said_causes();
  if (failed) {
    const std::string text = unwritten_text(*failed, record, made.path);
    // Each lock that meets the cause meets it again: it is said once, until another
    // cause, or a write that goes through.
    if (const auto last = said.find(database); last == said.end() || last->second != *failed) {
      (void)write_all(STDERR_FILENO, text + "\n");
      said[database] = *failed;
    }
    return std::unexpected(RecordUnwritten{failed->error, text});
  }
  said.erase(database);
  flush_folder(database);
  cached_records().erase(database);
  return {};
}

// --- The logs the record remembers. A log is remembered by its header, and that rests
// on SQLite's own conventions for its write-ahead log, as the library linked keeps them
// (checked against SQLite 3.40.1, Debian's 3.40.1-2+deb12u2):
// - a log's 32-byte header is written at its start only, with the first frame of a log
//   begun anew (a new log, or one restarted once a checkpoint has copied all of it),
//   under the log's write lock; every frame carries the header's salts, and one without
//   them ends the log;
// - every log begun anew gets new salts (one of them drawn at random), and a restart
//   counts the checkpoint sequence on: SQLite does not write the same header twice, so
//   a log that begins with a remembered header is that log or a copy of it, never one
//   SQLite wrote since;
// - a connection opens the log it finds at the start of every read, and writes the file
//   under the rollback journal only where it found none: a log that stands beside the
//   file when such a write comes appeared after the connection looked;
// - a log leaves the side of its file, in SQLite's own use, only once it is folded in
//   (the file written), or taken over by a log begun anew in its place; an empty log
//   counts for none, and a fold writes the file only from a log that holds a commit;
// - the fold at a connection's close, and at a switch out of write-ahead logging, takes
//   the file exclusively straight from a shared lock, and a checkpoint otherwise takes
//   the log's checkpoint lock alone.
// So the file's own log stops being its own once the file is written without it: from
// then on a log that comes back with its header holds an older state than the file's,
// and folding it would write that state over what was written since. A log the
// program's own connection began and folded whole as it closed, before any look found
// it (in write-ahead logging with nobody else on the file, every save begins one), is
// forgotten once it goes (no copy of it outlives that close), and the log remembered
// gone before it stays so. What is remembered is changed only under g_records_mutex,
// through the record's durable write, before the write that would make it stale.

namespace {

// `logs` without the log remembered as standing, which went: among the gone but where
// the program's own close folded it whole before any look found it.
LogMemory without_standing(LogMemory logs) {
  if (logs.standing && (logs.stood || !logs.folded)) logs.gone = logs.standing;
  logs.standing.reset();
  logs.own = false;
  logs.stood = false;
  logs.folded = false;
  return logs;
}

// `logs` once the log of `header` is met beside the file (`own`: the program writes
// into it, or leaves it to a live SQLite of this file; `stood`: a look found it there):
// the one remembered as standing, where another, went.
LogMemory met(LogMemory logs, const LogHeader& header, bool own, bool stood) {
  if (logs.standing == header) {
    logs.own = logs.own || own;
    logs.stood = logs.stood || stood;
    logs.folded = logs.folded && !logs.stood;
    return logs;
  }
  logs = without_standing(logs);
  logs.standing = header;
  logs.own = own;
  logs.stood = stood;
  if (logs.gone == header) logs.gone.reset();
  return logs;
}

// The log at `path`, as far as the memory needs it: its header, where it has one, and
// whether it holds a commit SQLite would fold.
struct LogAtPath {
  std::optional<LogHeader> header;
  bool committed = false;
};
LogAtPath log_at(const std::string& path) {
  struct statx st;
  const int fd = open_regular(path, st);
  if (fd < 0) return {};
  const auto frames = write_ahead_log::read_log(fd, st.stx_size, false).first;
  ::close(fd);
  LogAtPath found;
  if (frames.error != 0 || st.stx_size < write_ahead_log::kLogHeaderSize) return found;
  found.committed = frames.committed;
  found.header.emplace();
  std::memcpy(found.header->data(), frames.header, found.header->size());
  return found;
}

}  // namespace

std::expected<void, RecordUnwritten> remember_log(GuardedFile& file, const LogHeader& header, bool found_standing) {
  const std::lock_guard lock(g_records_mutex);
  const auto recorded = look_up_record(file.path);
  const bool names_file = recorded.identity == file.identity;
  const LogMemory logs = met(names_file ? recorded.logs : LogMemory{}, header, true, found_standing);
  if ((names_file && logs == recorded.logs) || has_moved(file)) return {};
  return write_record(file.path, file.identity, logs);
}

void record_after_look(const std::string& database, const FileIdentity& identity,
                       const std::optional<LogHeader>& opened) {
  const std::lock_guard lock(g_records_mutex);
  const auto recorded = look_up_record(database);
  const bool names_file = recorded.identity == identity;
  LogMemory logs = names_file ? recorded.logs : LogMemory{};
  if (opened) logs = met(logs, *opened, false, true);
  if (names_file && logs == recorded.logs) return;
  struct statx st;
  if (!status_of(database, st) || !same_file(identity_of(st), identity)) return;
  (void)write_record(database, identity, logs);
}

std::expected<void, RecordUnwritten> record_file_write(GuardedFile& file, FileWrite write) {
  const std::lock_guard lock(g_records_mutex);
  const auto recorded = look_up_record(file.path);
  if (recorded.identity != file.identity || !recorded.logs.standing) return {};
  LogMemory logs = recorded.logs;
  if (write == FileWrite::Rollback) {
    logs = without_standing(logs);
  } else if (const LogAtPath folded = log_at(wal_path(file.path)); folded.header == logs.standing) {
    if (write == FileWrite::Fold && !logs.stood) logs.folded = true;
  } else if (folded.committed) {
    logs = without_standing(logs);
  }
  if (logs == recorded.logs || has_moved(file)) return {};
  return write_record(file.path, file.identity, logs);
}

}  // namespace tarvend::store::guard
