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
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::guard {
namespace {

// --- The identity record beside a database file: "DEVICE INODE BIRTH RECORD_DEVICE
// RECORD_INODE RECORD_BIRTH\n", the database file's identity and the record file's own,
// BIRTH being "SECONDS.NANOSECONDS" or "-" where the file system keeps no birth time;
// where the program has written into a log beside the file, " LOG_HEADER" before the
// line's end, the log's 32-byte header in 64 lower-case hexadecimal digits.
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

std::string record_text(const FileIdentity& database, const FileIdentity& record,
                        const std::optional<LogHeader>& written_log) {
  std::string text = identity_text(database) + " " + identity_text(record);
  if (written_log) {
    text += " " + digest::to_hex_lower(
                      std::string_view(reinterpret_cast<const char*>(written_log->data()), written_log->size()));
  }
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

  // A log's header, where the line has not ended yet.
  bool log_header(std::optional<LogHeader>& out) {
    out.reset();
    if (ended_) return true;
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

  bool ended() const { return ended_ && at_ == end_; }

 private:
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
  std::optional<LogHeader> written_log;
};

// The database file's identity in `text` (and the log header it keeps) when the text was
// written into the record file whose identity is `record`.
ParsedRecord parse_record(std::string_view text, const FileIdentity& record) {
  for (const bool with_birth : {true, false}) {
    RecordReader reader(text);
    FileIdentity database;
    FileIdentity written_into;
    std::optional<LogHeader> written_log;
    if (!reader.identity(database, with_birth) || !reader.identity(written_into, with_birth) ||
        (with_birth && !reader.log_header(written_log)) || !reader.ended()) {
      continue;
    }
    if (!same_file(written_into, record)) return {};
    return {database, written_log};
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
    return {std::nullopt, error == ENOENT || error == ENOTDIR ? 0 : error, std::nullopt, std::nullopt};
  }
  if (!S_ISREG(st.stx_mode) || mount_point(st)) {
    cache.erase(database);
    return {};
  }
  if (const auto found = cache.find(database); found != cache.end() && found->second.stamp == stamp_of(st)) {
    return {found->second.parsed.identity, 0, found->second.stamp, found->second.parsed.written_log};
  }
  int error = 0;
  const int fd = open_regular(record, st, error);
  if (fd < 0) return {std::nullopt, error == ENOENT ? 0 : error, std::nullopt, std::nullopt};
  char buffer[256];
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
  if (error != 0) return {std::nullopt, error, std::nullopt, std::nullopt};
  const auto parsed = parse_record(std::string_view(buffer, size), identity_of(st));
  cache[database] = CachedRecord{stamp_of(st), parsed};
  return {parsed.identity, 0, stamp_of(st), parsed.written_log};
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
                                             const FileIdentity& identity, const std::optional<LogHeader>& written_log,
                                             RecordTemporary& made) {
  RecordCause cause;
  const int fd = make_temporary(folder, database, owner, made, cause);
  if (fd < 0) return cause;
  cause = {RecordStep::Write, 0};
  // The temporary's identity is the record's once it is renamed into place.
  struct statx st;
  if (!status_of(fd, st)) {
    cause.error = errno;
  } else if (const auto armed = fault::hit(kFaultRecordWrite)) {
    cause.error = armed_error(*armed, ENOSPC);
  } else if (errno = 0; !write_all(fd, record_text(identity, identity_of(st), written_log)) || ::fsync(fd) != 0) {
    cause.error = errno != 0 ? errno : EIO;
  }
  if (cause.error == 0) {
    hold_at(kFaultRecordHoldBeforeRename);
    cause.step = RecordStep::Place;
    const std::string record_name = std::filesystem::path(record_path(database)).filename().string();
    if (::renameat(folder, made.name.c_str(), folder, record_name.c_str()) != 0) cause.error = errno;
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
                                                  const std::optional<LogHeader>& written_log) {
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
    failed = write_record_file(folder, database, ::geteuid() == 0 ? &owner : nullptr, identity, written_log, made);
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

}  // namespace tarvend::store::guard
