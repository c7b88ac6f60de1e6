#include "store/guard/parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/fault_point.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::guard {
namespace {

// --- The identity record beside a database file: "DEVICE INODE BIRTH RECORD_DEVICE
// RECORD_INODE RECORD_BIRTH\n", the database file's identity and the record file's own,
// BIRTH being "SECONDS.NANOSECONDS" or "-" where the file system keeps no birth time.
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

std::string record_text(const FileIdentity& database, const FileIdentity& record) {
  return identity_text(database) + " " + identity_text(record) + "\n";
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

// The database file's identity in `text` when the text was written into the record
// file whose identity is `record`.
std::optional<FileIdentity> parse_record(std::string_view text, const FileIdentity& record) {
  for (const bool with_birth : {true, false}) {
    RecordReader reader(text);
    FileIdentity database;
    FileIdentity written_into;
    if (!reader.identity(database, with_birth) || !reader.identity(written_into, with_birth) || !reader.ended()) {
      continue;
    }
    if (!same_file(written_into, record)) return std::nullopt;
    return database;
  }
  return std::nullopt;
}

struct CachedRecord {
  RecordStamp stamp;
  std::optional<FileIdentity> identity;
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
    return {std::nullopt, error == ENOENT || error == ENOTDIR ? 0 : error, std::nullopt};
  }
  if (!S_ISREG(st.stx_mode) || mount_point(st)) {
    cache.erase(database);
    return {};
  }
  if (const auto found = cache.find(database); found != cache.end() && found->second.stamp == stamp_of(st)) {
    return {found->second.identity, 0, found->second.stamp};
  }
  int error = 0;
  const int fd = open_regular(record, st, error);
  if (fd < 0) return {std::nullopt, error == ENOENT ? 0 : error, std::nullopt};
  char buffer[160];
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
  if (error != 0) return {std::nullopt, error, std::nullopt};
  const auto identity = parse_record(std::string_view(buffer, size), identity_of(st));
  cache[database] = CachedRecord{stamp_of(st), identity};
  return {identity, 0, stamp_of(st)};
}

std::optional<FileIdentity> read_record(const std::string& database) { return look_up_record(database).identity; }

std::string unreadable_record_text(const std::string& database, int error) {
  return named_refusal(kRefusalPrefix, record_path(database), kJournalCannotBeRead, error);
}

std::string unwritable_record_text(const std::string& database, int error) {
  const std::string cause = error == EISDIR ? std::string(kDirectoryInPlace) : std::strerror(error);
  return std::string(kRefusalPrefix) + record_path(database) + std::string(kRefusalCause) + cause;
}

namespace {

// How often the writer opens its temporary anew where another holds it or took it away.
constexpr int kTemporaryTries = 3;

// Whether `temporary` still names the file open at `fd`.
bool still_named(const std::string& temporary, int fd) {
  struct statx open_st;
  struct statx named_st;
  return status_of(fd, open_st) && entry_status(temporary, named_st) &&
         same_file(identity_of(open_st), identity_of(named_st));
}

// Opens the record's temporary, empty, and holds it until the caller closes it. Its
// name carries the program's process number, which a program in another namespace may
// share, and a start's housekeeping there, which holds a temporary a moment before it
// removes it, sees no process of that number: so a temporary another holds is opened
// anew after a pause, and so is one taken away before it was held. On a file system
// without open-file-description locks it is written unheld. -1, with `error`, where it
// cannot be had.
int open_held_temporary(const std::string& temporary, int& error) {
  error = EAGAIN;
  for (int tries = 0; tries < kTemporaryTries; ++tries) {
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
      error = errno;
      return -1;
    }
    struct statx st;
    const bool looked = status_of(fd, st);
    if (!looked || !S_ISREG(st.stx_mode)) {
      error = looked ? EINVAL : errno;
      ::close(fd);
      return -1;
    }
    const int locked = lock_whole_file(fd);
    if (locked == 0 || without_description_locks(locked)) {
      if (!still_named(temporary, fd)) {
        ::close(fd);
        continue;
      }
      if (::ftruncate(fd, 0) == 0) {
        error = 0;
        return fd;
      }
      error = errno;
      ::close(fd);
      return -1;
    }
    ::close(fd);
    error = locked;
    if (locked != EAGAIN && locked != EACCES) return -1;
    const struct timespec pause {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return -1;
}

// Writes the record into `temporary`, flushes it and renames it into place, holding it
// until then. 0, or the error number of the step that failed; nothing is left of the
// temporary then.
int write_record_file(const std::string& temporary, const std::string& record, const FileIdentity& identity) {
  int error = 0;
  const int fd = open_held_temporary(temporary, error);
  if (fd < 0) return error;
  // The temporary's identity is the record's once it is renamed into place.
  struct statx st;
  if (!status_of(fd, st)) {
    error = errno;
  } else if (errno = 0; !write_all(fd, record_text(identity, identity_of(st))) || ::fsync(fd) != 0) {
    error = errno != 0 ? errno : EIO;
  }
  if (error == 0) hold_at(kFaultRecordHoldBeforeRename);
  if (error == 0 && ::rename(temporary.c_str(), record.c_str()) != 0) error = errno;
  // Removed only while its name is still this file, and while it is held.
  if (error != 0 && still_named(temporary, fd)) ::unlink(temporary.c_str());
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

// Records `identity` beside `database`: written to a temporary, flushed, renamed into
// place, the folder flushed. 0, or the error number of the step that failed.
int write_record(const std::string& database, const FileIdentity& identity) {
  const std::string record = record_path(database);
  const std::string temporary = record + "." + std::to_string(::getpid()) + std::string(kTemporarySuffix);
  const int error = fault::hit(kFaultRecordWrite) ? ENOSPC : write_record_file(temporary, record, identity);
  if (error != 0) {
    (void)write_all(STDERR_FILENO, unwritable_record_text(database, error) + "\n");
    return error;
  }
  flush_folder(database);
  cached_records().erase(database);
  return 0;
}

}  // namespace tarvend::store::guard
