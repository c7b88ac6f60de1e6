#include "store/journal_owner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>

#include <sqlite3.h>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "store/rollback_journal.hpp"

namespace tarvend::store::journal_owner {
namespace {

constexpr const char* kVfsName = "tarvend-journal-owner";
// The temporary a record is written under before it is renamed into place:
// "NAME-identity.PID.tmp".
constexpr std::string_view kTemporarySuffix = ".tmp";

// --- The identity record beside a database file: "DEVICE INODE BIRTH RECORD_DEVICE
// RECORD_INODE RECORD_BIRTH\n", the database file's identity and the record file's own,
// BIRTH being "SECONDS.NANOSECONDS" or "-" where the file system keeps no birth time.
// A record whose own identity is not the one written in it is a copy (restored, or
// copied with its folder, perhaps together with the file and its journal): it speaks
// for nothing. A record of an earlier build has no birth times: "DEVICE INODE
// RECORD_DEVICE RECORD_INODE\n".

struct Birth {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Birth&) const = default;
};

// Which file: the device and inode number, and the birth time where the file system
// keeps one. An inode number freed by a deleted file is soon handed to the next new
// one; the birth time tells the two apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<Birth> birth;
  bool operator==(const FileIdentity&) const = default;
};

// Whether two identities can be one file: a birth time known on one side only does not
// tell them apart.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && (!a.birth || !b.birth || *a.birth == *b.birth);
}

FileIdentity identity_of(const struct statx& st) {
  FileIdentity identity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, std::nullopt};
  if ((st.stx_mask & STATX_BTIME) != 0) identity.birth = Birth{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  return identity;
}

constexpr unsigned kStatxWanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

// The status of a path (`flags` 0: following a link) or, with an empty path, of `fd`.
bool status_of(int fd, const char* path, int flags, struct statx& out) {
  return ::statx(fd, path, flags | AT_STATX_SYNC_AS_STAT, kStatxWanted, &out) == 0;
}
bool status_of(const std::string& path, struct statx& out) { return status_of(AT_FDCWD, path.c_str(), 0, out); }
bool status_of(int fd, struct statx& out) { return status_of(fd, "", AT_EMPTY_PATH, out); }

// Opens `path` for reading when it is a regular file, `st` its status; -1 otherwise,
// with `error` the open's error number (0 when something else stands there). The open
// never waits: a FIFO there would hold a blocking open until a writer came.
int open_regular(const std::string& path, struct statx& st, int& error) {
  error = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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

std::string record_path(std::string_view database) { return std::string(database) + std::string(kIdentitySuffix); }
std::string journal_path(std::string_view database) { return std::string(database) + std::string(kJournalSuffix); }
std::string wal_path(std::string_view database) { return std::string(database) + std::string(kWalSuffix); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes a rename or a removal in the database's folder durable. Best effort: a file
// system that cannot flush a folder has nothing more to give.
void flush_folder(std::string_view database) {
  std::string folder = std::filesystem::path(database).parent_path().string();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What tells one version of a record file from the next: each is written under a new
// inode and renamed into place; a copy put in its place is born anew.
struct RecordStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
  bool operator==(const RecordStamp&) const = default;
};

RecordStamp stamp_of(const struct statx& st) {
  return {identity_of(st), st.stx_size, st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
}

struct CachedRecord {
  RecordStamp stamp;
  std::optional<FileIdentity> identity;
};

// Guards the cache and serialises this process's record writes (one temporary name
// per process).
std::mutex g_records_mutex;

std::unordered_map<std::string, CachedRecord>& cached_records() {
  static auto* records = new std::unordered_map<std::string, CachedRecord>();
  return *records;
}

// The identity recorded beside `database`; nullopt when there is no record, it cannot
// be read, it is a copy, or something other than a regular file stands in its place
// (a FIFO, a device or a socket would hold an open that waits: it is never opened). A
// record unchanged since it was last read costs one status query.
std::optional<FileIdentity> read_record(const std::string& database) {
  auto& cache = cached_records();
  const std::string record = record_path(database);
  struct statx st;
  if (!status_of(record, st) || !S_ISREG(st.stx_mode)) {
    cache.erase(database);
    return std::nullopt;
  }
  if (const auto found = cache.find(database); found != cache.end() && found->second.stamp == stamp_of(st)) {
    return found->second.identity;
  }
  const int fd = open_regular(record, st);
  if (fd < 0) return std::nullopt;
  char buffer[160];
  std::size_t size = 0;
  bool read_whole = true;
  while (read_whole && size < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_whole = false;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!read_whole) return std::nullopt;
  const auto identity = parse_record(std::string_view(buffer, size), identity_of(st));
  cache[database] = CachedRecord{stamp_of(st), identity};
  return identity;
}

// Records `identity` beside `database`: written to a temporary, flushed, renamed into
// place, the folder flushed. 0, or the error number of the step that failed.
int write_record(const std::string& database, const FileIdentity& identity) {
  const std::string record = record_path(database);
  const std::string temporary = record + "." + std::to_string(::getpid()) + std::string(kTemporarySuffix);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  // The temporary's identity is the record's once it is renamed into place.
  struct statx st;
  int error = 0;
  if (!status_of(fd, st)) {
    error = errno;
  } else if (!S_ISREG(st.stx_mode)) {
    error = EINVAL;
  } else if (errno = 0; !write_all(fd, record_text(identity, identity_of(st))) || ::fsync(fd) != 0) {
    error = errno != 0 ? errno : EIO;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), record.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  flush_folder(database);
  cached_records().erase(database);
  return 0;
}

// "20261213T071130Z-1a2b3c4d": when the journal was set aside, and a few random
// digits so that two set aside in one second keep apart.
std::string set_aside_tag() {
  std::string when = time::rfc3339_utc_seconds(time::system_epoch_ms());
  std::erase_if(when, [](char c) { return c == '-' || c == ':'; });
  return when + "-" + digest::to_hex_lower(ids::random_bytes(4));
}

void report_set_aside(const std::string& journal, const std::string& aside, std::string_view database) {
  std::string line = std::string(kSetAsidePrefix) + journal + std::string(kSetAsideAs) + aside +
                     std::string(kSetAsideReason) + std::string(database) + "\n";
  (void)write_all(STDERR_FILENO, line);
}

// --- The file layer.

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// A database file opened through the layer: its own header, then the base layer's
// file. Other files (journals, temporary files) are the base layer's alone.
struct GuardedFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // SQLite keeps the name valid until the file is closed
  bool watched;      // opened for writing
  bool identified;   // `identity` is that of the file SQLite holds open
  FileIdentity identity;
  int lock;
  // Why the last lock was refused: the record could not be written, the journal's or
  // the log's path holds something that must not be opened, or a hot journal cannot be
  // used.
  std::string refusal;
};

// The file control that hands a connection the text of `GuardedFile::refusal`; one of
// this layer's own, far from SQLite's numbers.
constexpr int kRefusalControl = 0x54764a6f;

constexpr std::size_t kRealOffset =
    (sizeof(GuardedFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

GuardedFile& guarded(sqlite3_file* file) { return *reinterpret_cast<GuardedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return guarded(file).real; }

// Whether the path no longer names the file SQLite holds open (or that cannot be told).
bool has_moved(GuardedFile& file) {
  int moved = 0;
  const int rc = file.real->pMethods->xFileControl(file.real, SQLITE_FCNTL_HAS_MOVED, &moved);
  return rc != SQLITE_OK || moved != 0;
}

void identify_on_open(GuardedFile& file) {
  struct statx st;
  if (!status_of(file.path, st) || has_moved(file)) return;
  file.identified = true;
  file.identity = identity_of(st);
  // A journal beside the file may be the old file's; the record stays to judge it.
  if (exists(journal_path(file.path))) return;
  const std::lock_guard lock(g_records_mutex);
  if (read_record(file.path) != file.identity) (void)write_record(file.path, file.identity);
}

// A hot journal that cannot be used: the step that failed and its error number.
struct JournalFault {
  std::string_view step;  // kJournalRefusalCause, kJournalCannotBeRead, …
  int error;
};

// What SQLite's rollback takes from the connection that would play a journal of the
// file: its sector size (512 where a write cannot harm the bytes around it) and the
// longest super-journal name the file layer takes.
rollback_journal::Player player_of(GuardedFile& file) {
  rollback_journal::Player player;
  if ((file.real->pMethods->xDeviceCharacteristics(file.real) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) == 0) {
    const int sector = file.real->pMethods->xSectorSize(file.real);
    player.sector_size =
        sector < 32 ? 512 : std::min(static_cast<std::uint32_t>(sector), rollback_journal::kMaxSectorSize);
  }
  player.name_limit = static_cast<std::uint32_t>(g_vfs.mxPathname) + 1;
  return player;
}

// What the journal's content says of the file SQLite holds open: nullopt when it says
// nothing, because SQLite would play nothing of the journal, or because the file or the
// super-journal could not be looked at (an error there is SQLite's to meet). A journal
// that cannot be opened or read is a fault: it might have told its own file, so the
// record must not decide in its place.
std::expected<std::optional<rollback_journal::Belonging>, JournalFault> judge_by_content(GuardedFile& file,
                                                                                          const std::string& journal) {
  struct statx st;
  int error = 0;
  const int fd = open_regular(journal, st, error);
  if (fd < 0) {
    // Gone, or replaced by something else since the lock looked (the opens refuse it).
    if (error == 0 || error == ENOENT) return std::nullopt;
    return std::unexpected(JournalFault{kJournalRefusalCause, error});
  }
  const auto read = rollback_journal::read(fd, player_of(file));
  ::close(fd);
  if (read.error != 0) return std::unexpected(JournalFault{kJournalCannotBeRead, read.error});
  if (!read.facts) return std::nullopt;
  if (const std::string& super = read.facts->super_journal; !super.empty()) {
    int present = 0;
    if (g_base->xAccess(g_base, super.c_str(), SQLITE_ACCESS_EXISTS, &present) != SQLITE_OK || present == 0) {
      return std::nullopt;
    }
  }
  sqlite3_int64 size = 0;
  if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK || size < 0) return std::nullopt;
  std::string header(static_cast<std::size_t>(std::min<sqlite3_int64>(size, rollback_journal::kHeaderSize)), '\0');
  if (!header.empty() &&
      file.real->pMethods->xRead(file.real, header.data(), static_cast<int>(header.size()), 0) != SQLITE_OK) {
    return std::nullopt;
  }
  const std::span bytes(reinterpret_cast<const unsigned char*>(header.data()), header.size());
  return rollback_journal::judge(*read.facts, bytes, static_cast<std::uint64_t>(size));
}

// Whether the hot journal beside the file was written for another file. First by what
// the journal and the file say; where that cannot tell, by the record: a file that is
// not the one this program last used is not the journal's file.
std::expected<bool, JournalFault> written_for_another_file(GuardedFile& file, const std::string& journal) {
  const auto by_content = judge_by_content(file, journal);
  if (!by_content) return std::unexpected(by_content.error());
  if (!*by_content) return false;
  switch (**by_content) {
    case rollback_journal::Belonging::Own:
      return false;
    case rollback_journal::Belonging::Foreign:
      return true;
    case rollback_journal::Belonging::CannotTell:
      break;
  }
  const auto recorded = read_record(file.path);
  return recorded && !same_file(*recorded, file.identity);
}

// Refuses the lock, naming the hot journal, the step and the cause.
int refuse_journal(GuardedFile& file, const std::string& journal, const JournalFault& fault) {
  file.refusal = std::string(kJournalRefusalPrefix) + journal + std::string(fault.step) + std::strerror(fault.error);
  return fault.step == kJournalCannotBeRead ? SQLITE_IOERR_READ : SQLITE_CANTOPEN;
}

// SQLite took the file exclusively straight from a shared lock: it found a hot
// journal and is about to play it. A journal left for another file (one that has
// since been replaced, or whose content a restore has put back) is moved aside first;
// SQLite then finds none and reads the file as it is. A journal that cannot be read,
// or that SQLite could not open for writing as it must to play it, refuses the lock
// with its cause: SQLite would fail on it with a code that names nothing.
int settle_hot_journal(GuardedFile& file) {
  const std::string journal = journal_path(file.path);
  if (!exists(journal)) return SQLITE_OK;
  if (file.identified && !has_moved(file)) {
    const std::lock_guard lock(g_records_mutex);
    const auto foreign = written_for_another_file(file, journal);
    if (!foreign) return refuse_journal(file, journal, foreign.error());
    if (*foreign) {
      const std::string aside = journal + std::string(kSetAsideMarker) + set_aside_tag();
      if (::rename(journal.c_str(), aside.c_str()) != 0) {
        return refuse_journal(file, journal, {kJournalCannotBeSetAside, errno});
      }
      flush_folder(file.path);
      report_set_aside(journal, aside, file.path);
      (void)write_record(file.path, file.identity);
      return SQLITE_OK;
    }
  }
  const int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? SQLITE_OK : refuse_journal(file, journal, {kJournalRefusalCause, errno});
  ::close(fd);
  return SQLITE_OK;
}

// What stands at a path that should hold a regular file, as the refusal names it.
std::string what_stands(mode_t mode) {
  if (S_ISDIR(mode)) return std::string(kDirectoryInPlace);
  const char* what = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISLNK(mode)  ? "a symbolic link"
                                      : "something other than a regular file";
  return std::string(what) + std::string(kInItsPlace);
}

// Whether something other than a regular file stands at the path of a journal or a log
// (the entry itself: a symbolic link is one). SQLite would open it to look for a hot
// journal or a log, or to write one, and the open of a FIFO waits for a writer for
// ever; it would remove a log it finds beside an empty file.
std::optional<mode_t> odd_entry(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode;
}

// Before a connection reads or writes the file, and so may open its journal or its
// log: anything but a regular file at either path refuses the lock, naming the path and
// what stands there. Nothing is removed: the user decides.
int refuse_odd_neighbour(GuardedFile& file) {
  const std::pair<std::string, std::string_view> neighbours[] = {{journal_path(file.path), kJournalRefusalPrefix},
                                                                  {wal_path(file.path), kWalRefusalPrefix}};
  for (const auto& [path, prefix] : neighbours) {
    const auto mode = odd_entry(path.c_str());
    if (!mode) continue;
    file.refusal = std::string(prefix) + path + std::string(kJournalRefusalCause) + what_stands(*mode);
    return SQLITE_CANTOPEN;
  }
  return SQLITE_OK;
}

// Why SQLite could not remove the journal it played last on this thread, for the error
// text of the command it fails: SQLite removes a journal on the thread that played it,
// and then gives a code alone. Cleared by the next lock of that database's file.
struct RemovalNote {
  std::string journal;
  std::string text;
};
thread_local RemovalNote t_removal_note;

// A connection of ours is about to write, and so may leave a journal: the record must
// name this file before the journal exists. The write is refused when it cannot, and
// the refusal says why: a full disk as full.
int record_before_write(GuardedFile& file) {
  if (has_moved(file)) return SQLITE_OK;
  const std::lock_guard lock(g_records_mutex);
  if (read_record(file.path) == file.identity) return SQLITE_OK;
  const int error = write_record(file.path, file.identity);
  if (error == 0) return SQLITE_OK;
  file.refusal = std::string(kRefusalPrefix) + record_path(file.path) + std::string(kRefusalCause) +
                 (error == EISDIR ? std::string(kDirectoryInPlace) : std::strerror(error));
  return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_LOCK;
}

int file_close(sqlite3_file* file) {
  sqlite3_file* base = real(file);
  const int rc = base->pMethods != nullptr ? base->pMethods->xClose(base) : SQLITE_OK;
  guarded(file).~GuardedFile();
  return rc;
}
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xRead(real(file), out, amount, offset);
}
int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xWrite(real(file), data, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real(file)->pMethods->xTruncate(real(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
  if (guarded(file).watched && fault::hit(kFaultDatabaseSync)) return SQLITE_IOERR_FSYNC;
  return real(file)->pMethods->xSync(real(file), flags);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) { return real(file)->pMethods->xFileSize(real(file), size); }

int file_lock(sqlite3_file* handle, int level) {
  GuardedFile& file = guarded(handle);
  file.refusal.clear();
  if (!t_removal_note.journal.empty() && t_removal_note.journal == journal_path(file.path)) t_removal_note = {};
  const int held = file.lock;
  if ((held == SQLITE_LOCK_NONE && level == SQLITE_LOCK_SHARED) || level == SQLITE_LOCK_RESERVED) {
    if (const int refused = refuse_odd_neighbour(file); refused != SQLITE_OK) return refused;
  }
  const int rc = file.real->pMethods->xLock(file.real, level);
  if (rc != SQLITE_OK) return rc;
  file.lock = std::max(held, level);
  if (!file.watched || held != SQLITE_LOCK_SHARED) return rc;
  int checked = SQLITE_OK;
  if (level == SQLITE_LOCK_EXCLUSIVE) checked = settle_hot_journal(file);
  if (level == SQLITE_LOCK_RESERVED && file.identified) checked = record_before_write(file);
  if (checked != SQLITE_OK) {
    (void)file.real->pMethods->xUnlock(file.real, held);
    file.lock = held;
  }
  return checked;
}

int file_unlock(sqlite3_file* handle, int level) {
  GuardedFile& file = guarded(handle);
  const int rc = file.real->pMethods->xUnlock(file.real, level);
  if (rc == SQLITE_OK) file.lock = std::min(file.lock, level);
  return rc;
}

int file_check_reserved_lock(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  if (op == kRefusalControl) {
    const GuardedFile& guarded_file = guarded(file);
    const bool removal = guarded_file.refusal.empty() && !t_removal_note.journal.empty() &&
                         t_removal_note.journal == journal_path(guarded_file.path);
    *static_cast<std::string*>(arg) = removal ? t_removal_note.text : guarded_file.refusal;
    return SQLITE_OK;
  }
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int file_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int file_device_characteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
int file_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  return real(file)->pMethods->xShmMap(real(file), page, page_size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real(file)->pMethods->xShmUnmap(real(file), delete_flag);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// The methods of one version: a file of the base layer is served by the table of its
// own version, so SQLite calls no method that the base layer lacks.
constexpr sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods methods{};
  methods.iVersion = version;
  methods.xClose = file_close;
  methods.xRead = file_read;
  methods.xWrite = file_write;
  methods.xTruncate = file_truncate;
  methods.xSync = file_sync;
  methods.xFileSize = file_size;
  methods.xLock = file_lock;
  methods.xUnlock = file_unlock;
  methods.xCheckReservedLock = file_check_reserved_lock;
  methods.xFileControl = file_control;
  methods.xSectorSize = file_sector_size;
  methods.xDeviceCharacteristics = file_device_characteristics;
  if (version >= 2) {
    methods.xShmMap = file_shm_map;
    methods.xShmLock = file_shm_lock;
    methods.xShmBarrier = file_shm_barrier;
    methods.xShmUnmap = file_shm_unmap;
  }
  if (version >= 3) {
    methods.xFetch = file_fetch;
    methods.xUnfetch = file_unfetch;
  }
  return methods;
}

constexpr sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};
constexpr int kNewestMethods = 3;

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // The locks refuse a journal or log path that holds anything but a regular file; this
  // stops one that appeared since from being opened at all.
  if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0 && odd_entry(name)) {
    return SQLITE_CANTOPEN;
  }
  const bool database = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (!database) return g_base->xOpen(g_base, name, file, flags, out_flags);
  auto* guarded_file = new (file) GuardedFile{};
  guarded_file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  guarded_file->path = name;
  int opened = 0;
  const int rc = g_base->xOpen(g_base, name, guarded_file->real, flags, &opened);
  if (out_flags != nullptr) *out_flags = opened;
  // SQLite closes a file whose methods are set, even when its open failed.
  if (guarded_file->real->pMethods == nullptr) return rc;
  guarded_file->base.pMethods = &kMethods[std::clamp(guarded_file->real->pMethods->iVersion, 1, kNewestMethods) - 1];
  if (rc != SQLITE_OK) return rc;
  guarded_file->watched = (flags & SQLITE_OPEN_READWRITE) != 0 && (opened & SQLITE_OPEN_READONLY) == 0;
  if (guarded_file->watched) identify_on_open(*guarded_file);
  return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  const std::string_view path = name != nullptr ? std::string_view(name) : std::string_view();
  const bool journal = path.ends_with(kJournalSuffix);
  // What stands at a journal's or a log's path and is not a regular file is the user's.
  if ((journal || path.ends_with(kWalSuffix)) && odd_entry(name)) return SQLITE_IOERR_DELETE;
  const int rc = g_base->xDelete(g_base, name, sync_folder);
  const int error = errno;
  if (rc != SQLITE_OK && journal && error != 0 && error != ENOENT && exists(std::string(path))) {
    t_removal_note = {std::string(path),
                      std::string(kJournalRefusalPrefix) + std::string(path) + std::string(kJournalCannotBeRemoved) +
                          std::strerror(error)};
  }
  return rc;
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_base->xFullPathname(g_base, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_base->xDlError(g_base, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return g_base->xDlSym(g_base, library, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* library) { g_base->xDlClose(g_base, library); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return g_base->xRandomness(g_base, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return g_base->xSleep(g_base, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) { return g_base->xGetLastError(g_base, size, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_base->xSetSystemCall(g_base, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return g_base->xGetSystemCall(g_base, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); }

// Each method is offered where the base layer offers it, so the layer's version and
// gaps are the base layer's.
template <class Method>
void forward_if(Method& mine, Method base_method, Method forwarder) {
  mine = base_method != nullptr ? forwarder : nullptr;
}

const char* register_layer() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return nullptr;
  g_base = base;
  g_vfs.iVersion = std::min(base->iVersion, 3);
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  g_vfs.mxPathname = base->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.xOpen = vfs_open;
  forward_if(g_vfs.xDelete, base->xDelete, vfs_delete);
  forward_if(g_vfs.xAccess, base->xAccess, vfs_access);
  forward_if(g_vfs.xFullPathname, base->xFullPathname, vfs_full_pathname);
  forward_if(g_vfs.xDlOpen, base->xDlOpen, vfs_dl_open);
  forward_if(g_vfs.xDlError, base->xDlError, vfs_dl_error);
  forward_if(g_vfs.xDlSym, base->xDlSym, vfs_dl_sym);
  forward_if(g_vfs.xDlClose, base->xDlClose, vfs_dl_close);
  forward_if(g_vfs.xRandomness, base->xRandomness, vfs_randomness);
  forward_if(g_vfs.xSleep, base->xSleep, vfs_sleep);
  forward_if(g_vfs.xCurrentTime, base->xCurrentTime, vfs_current_time);
  forward_if(g_vfs.xGetLastError, base->xGetLastError, vfs_get_last_error);
  if (g_vfs.iVersion >= 2) forward_if(g_vfs.xCurrentTimeInt64, base->xCurrentTimeInt64, vfs_current_time_int64);
  if (g_vfs.iVersion >= 3) {
    forward_if(g_vfs.xSetSystemCall, base->xSetSystemCall, vfs_set_system_call);
    forward_if(g_vfs.xGetSystemCall, base->xGetSystemCall, vfs_get_system_call);
    forward_if(g_vfs.xNextSystemCall, base->xNextSystemCall, vfs_next_system_call);
  }
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
  return kVfsName;
}

// --- Start-up housekeeping.

bool process_ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// A journal SQLite never takes as hot: empty, or its first byte zero.
bool header_never_written(const std::string& journal) {
  struct statx st;
  const int fd = open_regular(journal, st);
  if (fd < 0) return false;
  unsigned char first = 0;
  const bool unwritten = ::read(fd, &first, 1) >= 0 && first == 0;
  ::close(fd);
  return unwritten;
}

}  // namespace

std::string write_refusal(sqlite3* db) {
  std::string text;
  if (db == nullptr || sqlite3_file_control(db, "main", kRefusalControl, &text) != SQLITE_OK) return {};
  return text;
}

const char* vfs_name() noexcept {
  static const char* const name = register_layer();
  return name;
}

void remove_ended_temporaries(const std::filesystem::path& database) {
  const std::string prefix = record_path(database.filename().string()) + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(database.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    pid_t pid = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (read.ec != std::errc{} || read.ptr != digits.data() + digits.size()) continue;
    if (process_ended(pid)) ::unlink(entry.path().c_str());
  }
}

bool journal_lies_beside(const std::filesystem::path& database) { return exists(journal_path(database.string())); }

void remove_unwritten_journal(const std::filesystem::path& database) {
  const std::string journal = journal_path(database.string());
  if (header_never_written(journal) && ::unlink(journal.c_str()) == 0) flush_folder(database.string());
}

}  // namespace tarvend::store::journal_owner
