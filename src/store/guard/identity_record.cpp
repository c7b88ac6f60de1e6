#include "store/guard/parts.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "store/guard/file_bytes.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/write_ahead_log.hpp"

namespace tarvend::store::guard {
namespace {

// --- The identity record beside a database file: "DEVICE INODE BIRTH RECORD_DEVICE
// RECORD_INODE RECORD_BIRTH\n", the database file's identity and the record file's own,
// BIRTH being "SECONDS.NANOSECONDS" or "-" where the file system keeps no birth time;
// then, before the line's end, the logs it keeps as the file's own (LogMemory), each
// by its header (64 lower-case hexadecimal digits) and its first commit ("." then the
// frame's number and the two words of its checksum, 8 digits each), oldest first:
// " own LOG", " begun LOG".
// Earlier builds also wrote " seen LOG", " gone LOG" (with the file's state after it,
// " gone LOG COUNTER[,PAGE:DIGEST]..."), and " written DEVICE,INODE,BIRTH,SIZE,S.NS,
// COUNTER": their memory of the file's history, which is read and forgotten, so that a
// record they left never makes a log set aside. The build before those wrote
// "[seen |new |folded ]HEADER[ gone HEADER]", each log by its header alone: of that, a
// log the program wrote into ("HEADER", "new HEADER") is kept, known by its header;
// the rest is forgotten. Earlier builds read a record with any of these words as none.
// A record whose own identity is not the one written in it is a copy (restored, or
// copied with its folder, perhaps together with the file and its log): it speaks for
// nothing. A record of an earlier build has no birth times: "DEVICE INODE
// RECORD_DEVICE RECORD_INODE\n".
//
// What each part is for. The logs are what the record is kept for: a log the program
// wrote into, or its own connection began, is the file's own while it stands beside
// the file (write_ahead_log.cpp's judge_log, step 3). The database file's identity says
// which file that is: the file the logs were written on. Beside any other file (a
// backup renamed over it, deleted and copied anew) they count for nothing, and a log
// there is judged by what the pair shows; without it, the program's own log would be
// folded into a backup put back beside it, where the pair tells it was written on
// another state. The record file's own identity tells a copy (brought back with a
// backup of the folder, or copied in place over the record) from the record the
// program wrote: a copy would make an old log it kept the file's own once put back
// beside the file saved on since. Nothing else is needed: which file the program used
// last decides nothing (a journal is judged by its content alone, hot_journal.cpp), so
// the record is written only where the logs it keeps change, and a record that keeps
// none, as earlier builds wrote at every open, is read and left as it is.

std::string birth_text(const std::optional<Birth>& birth) {
  if (!birth) return "-";
  return std::to_string(birth->seconds) + "." + std::to_string(birth->nanoseconds);
}

std::string identity_text(const FileIdentity& identity) {
  return std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " + birth_text(identity.birth);
}

constexpr std::string_view kOwnWord = "own";
constexpr std::string_view kBegunWord = "begun";
// The words of earlier builds' memory of the file's history, read and forgotten.
constexpr std::string_view kSeenWord = "seen";
constexpr std::string_view kGoneWord = "gone";
constexpr std::string_view kWrittenWord = "written";
// The words of the build before those.
constexpr std::string_view kNewWord = "new";
constexpr std::string_view kFoldedWord = "folded";

constexpr std::size_t kHeaderDigits = 2 * std::tuple_size_v<LogHeader>;

std::string word_hex(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string log_text(const LogId& log) {
  std::string text =
      digest::to_hex_lower(std::string_view(reinterpret_cast<const char*>(log.header.data()), log.header.size()));
  if (log.commit) {
    text += "." + word_hex(log.commit->frame) + word_hex(log.commit->sum[0]) + word_hex(log.commit->sum[1]);
  }
  return text;
}

std::string_view how_word(LogMemory::Met::How how) {
  return how == LogMemory::Met::How::Begun ? kBegunWord : kOwnWord;
}

// The record's words for the logs, each after a blank.
std::string logs_text(const LogMemory& logs) {
  std::string text;
  for (const auto& met : logs.met) {
    // A log an earlier build kept by its header alone is written as it wrote it.
    if (!met.id.commit) {
      text += " " + log_text(met.id);
      continue;
    }
    text += " " + std::string(how_word(met.how)) + " " + log_text(met.id);
  }
  return text;
}

std::string record_text(const FileIdentity& database, const FileIdentity& record, const LogMemory& logs) {
  return identity_text(database) + " " + identity_text(record) + logs_text(logs) + "\n";
}

// A number of `text`, all of it, in `base`.
template <class Number>
bool whole_number(std::string_view text, Number& out, int base) {
  if (text.empty()) return false;
  const auto read = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return read.ec == std::errc{} && read.ptr == text.data() + text.size();
}

// A log as log_text writes it; `commit_needed`: a header alone is not one.
bool parse_log(std::string_view text, LogId& out, bool commit_needed) {
  if (text.size() < kHeaderDigits || !lower_hex_digits(text.substr(0, kHeaderDigits), kHeaderDigits)) return false;
  for (std::size_t i = 0; i < out.header.size(); ++i) {
    (void)std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out.header[i], 16);
  }
  text.remove_prefix(kHeaderDigits);
  out.commit.reset();
  if (text.empty()) return !commit_needed;
  if (text.size() != 1 + 24 || text[0] != '.' || !lower_hex_digits(text.substr(1), 24)) return false;
  FirstCommit commit;
  (void)whole_number(text.substr(1, 8), commit.frame, 16);
  (void)whole_number(text.substr(9, 8), commit.sum[0], 16);
  (void)whole_number(text.substr(17, 8), commit.sum[1], 16);
  out.commit = commit;
  return true;
}

// Whether `word` is the state an earlier build kept with a gone log: the change counter
// in 8 digits, then its pinned pages after commas.
bool state_of_an_earlier_build(std::string_view word) {
  return word.size() >= 8 && lower_hex_digits(word.substr(0, 8), 8) && (word.size() == 8 || word[8] == ',');
}

// Whether `word` is the file's stamp an earlier build kept beside its gone logs: six
// fields after commas, the last the change counter in 8 digits.
bool stamp_of_an_earlier_build(std::string_view word) {
  return std::count(word.begin(), word.end(), ',') == 5 && word.size() > 9 && word[word.size() - 9] == ',' &&
         lower_hex_digits(word.substr(word.size() - 8), 8);
}

// What the record keeps of the logs: the words after its identities, up to the line's
// end (`text`, without it). What earlier builds remembered of the file's history (gone
// logs, the file's stamp, logs only seen) is read and forgotten.
bool parse_logs(std::string_view text, LogMemory& out) {
  out = {};
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto blank = text.find(' ');
    words.push_back(text.substr(0, blank));
    if (words.back().empty()) return false;
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
    if (blank != std::string_view::npos && text.empty()) return false;
  }
  for (std::size_t i = 0; i < words.size();) {
    const std::string_view word = words[i];
    LogId log;
    if (word == kGoneWord) {
      if (i + 1 >= words.size() || !parse_log(words[i + 1], log, false)) return false;
      i += 2;
      if (log.commit && i < words.size() && state_of_an_earlier_build(words[i])) ++i;
      continue;
    }
    if (word == kWrittenWord) {
      if (i + 1 >= words.size() || !stamp_of_an_earlier_build(words[i + 1])) return false;
      i += 2;
      continue;
    }
    using How = LogMemory::Met::How;
    const bool named = word == kSeenWord || word == kOwnWord || word == kBegunWord || word == kNewWord ||
                       word == kFoldedWord;
    const std::string_view logged = named ? (i + 1 < words.size() ? words[i + 1] : std::string_view{}) : word;
    if (!parse_log(logged, log, false)) return false;
    i += named ? 2 : 1;
    if (!log.commit) {
      // The build before those: the log it wrote into is kept, by its header.
      if (word == kSeenWord || word == kFoldedWord || word == kOwnWord || word == kBegunWord) continue;
      out.met.push_back({How::Own, log});
      continue;
    }
    if (word == kNewWord || word == kFoldedWord || !named) return false;
    if (word == kSeenWord) continue;
    out.met.push_back({word == kOwnWord ? How::Own : How::Begun, log});
  }
  return out.met.size() <= kMetLogs;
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
    const char* line_end = static_cast<const char*>(std::memchr(at_, '\n', static_cast<std::size_t>(end_ - at_)));
    if (line_end == nullptr) return false;
    if (!parse_logs(std::string_view(at_, static_cast<std::size_t>(line_end - at_)), out)) return false;
    at_ = line_end + 1;
    ended_ = true;
    return true;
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
  // Two identities and every log the record may remember, whatever the numbers' lengths.
  static constexpr std::size_t kRecordBytes = 16384;
  const auto buffer = std::make_unique<char[]>(kRecordBytes);
  std::size_t size = 0;
  while (size < kRecordBytes) {
    const ssize_t n = ::read(fd, buffer.get() + size, kRecordBytes - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (fault::hit(kFaultRecordRead)) error = EIO;
  ::close(fd);
  if (error != 0) return {std::nullopt, error, std::nullopt, {}};
  const auto parsed = parse_record(std::string_view(buffer.get(), size), identity_of(st));
  cache[database] = CachedRecord{stamp_of(st), parsed};
  return {parsed.identity, 0, stamp_of(st), parsed.logs};
}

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

// --- The logs the record keeps, and why.
//
// A log beside the file is judged by what the pair shows (write_ahead_log.cpp's
// judge_log), never by a memory of the file's history: a restore can bring back the
// very bytes of a file, a higher change counter of another line of its history, even its
// size and modification time within one tick of a coarse clock, and which file the
// program used last says nothing of which file a log beside it belongs to. What the
// record keeps of the logs only ever has one folded, as plain SQLite folds it: a log
// the program wrote into (its saves in another program's log, kept ahead of the write
// that puts the save's commit there, so that a save whose record cannot be written is
// refused) or that its own connection began, while it stands beside the file. Such a
// log kept ahead of a write that never came names no log that ever stood.
//
// The rules, each for a road SQLite's own use, a second program or a user's restore
// takes:
// - a log is known by its header and its first commit (LogId), never by a header that
//   carries no commit;
// - every change is made under a kernel lock that every process of the program takes
//   (MemoryLock), on the record as it stands once the lock is held, so that two
//   programs never write over a log the other keeps;
// - only a write of the program's tells that a log went, once it is made: the file
//   layer watches each write from its start to its end (file_layer.cpp), and a log kept
//   that was not beside the file as a write changed the content, and is not at the path
//   once it is made, is forgotten: put back, it is judged as plain SQLite meets it. A log
//   the program's own connection began and folded whole as it closed is forgotten too.
//
// It rests on SQLite's own conventions for its write-ahead log, as the library linked
// keeps them (checked against SQLite 3.40.1, Debian's 3.40.1-2+deb12u2):
// - a log's 32-byte header is written at its start only, with the first frame of a log
//   begun anew, under the log's write lock; every frame carries the header's salts, and
//   one without them ends the log; a commit frame carries the running checksum over the
//   header and every frame before it;
// - a log begun anew gets new salts, but until a commit carries them the same 32 bytes
//   may be written again: a log begun anew whose first transaction rolls back, or whose
//   writer is killed and its log recovered, is begun again with them. A header that
//   carries a commit is never written again: a log that begins with it and holds that
//   commit is that log or a copy of it;
// - the fold at a connection's close, and at a switch out of write-ahead logging,
//   takes the file exclusively straight from a shared lock, and removes the log once
//   all of it is in the file; a checkpoint otherwise takes the log's checkpoint lock
//   alone.

bool is_log(const LogId& remembered, const LogId& found) {
  return remembered.header == found.header && (!remembered.commit || remembered.commit == found.commit);
}

namespace {

// Until when this process only tries the memory's lock, without waiting: a wait for it
// ran out then. Under g_records_mutex.
std::chrono::steady_clock::time_point g_memory_lock_tried_only_until;

}  // namespace

// The memory's lock: every change of what the record remembers is made under it, on
// the record as it stands once it is held. A kernel lock, so that it orders every
// process of the program, whatever its namespace, and every thread of each (the
// process's mutex first, for the record's cache): an flock(2) of the database file's
// folder, through an open of the folder of its own, which nothing else of the program
// holds and SQLite never locks. Another process of the program holds it for a few record
// writes; one that holds it longer is someone else's (a user's backup script that takes
// the folder's lock with flock(1)): the process waits for it once, kMemoryLockWait, and
// for kMemoryLockRest from then on only tries it, so that a start or a save never waits
// long for each change. Where the file system takes no such lock (it answers EINVAL,
// ENOLCK, EOPNOTSUPP or EBADF, as NFS does for a folder), or the lock is not had, the
// change is made under the mutex alone: two programs at once may then each write over
// a log the other keeps, which only leaves that log to be judged by what the pair shows.
MemoryLock::MemoryLock(std::string_view database) : mutex_(g_records_mutex) {
  folder_ = ::open(folder_of(database).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return;
  const auto start = std::chrono::steady_clock::now();
  const bool waits = start >= g_memory_lock_tried_only_until;
  bool held_by_another = false;
  for (;;) {
    if (::flock(folder_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (!held_by_another) {
      held_by_another = true;
      if (const auto armed = fault::hit(kFaultMemoryLockHeld)) make_marker(armed->c_str());
    }
    if (!waits) break;
    if (const auto now = std::chrono::steady_clock::now(); now > start + kMemoryLockWait) {
      g_memory_lock_tried_only_until = now + kMemoryLockRest;
      break;
    }
    ::usleep(1000);
  }
  ::close(folder_);
  folder_ = -1;
}

MemoryLock::~MemoryLock() {
  if (folder_ >= 0) ::close(folder_);
}

namespace {

using How = LogMemory::Met::How;

// The log at `path`, where it holds a commit: its header and first commit, read up to
// there through the one reader of a log. `hint`: a log known to begin with the same
// header is that log (its header carries a commit), and is not read further.
std::optional<LogId> log_at(const std::string& path, const std::optional<LogId>& hint = std::nullopt) {
  struct statx st;
  const int fd = open_regular(path, st);
  if (fd < 0) return std::nullopt;
  // Closed however the read ends: it takes memory, whose lack throws.
  const ClosedAtEnd closed(fd);
  return log_in(fd, st.stx_size, hint);
}

// `logs` once the log `id` is kept (`how`): a log the program's connection began that
// it then writes into as another's, or the other way round, is the file's own. At most
// kMetLogs are kept, the oldest going first.
LogMemory met(LogMemory logs, const LogId& id, How how) {
  for (auto& known : logs.met) {
    if (!is_log(known.id, id)) continue;
    if (known.how != how) known.how = How::Own;
    // A log an earlier build knew by its header alone is known whole from now on.
    known.id = id;
    return logs;
  }
  logs.met.push_back({how, id});
  while (logs.met.size() > kMetLogs) logs.met.erase(logs.met.begin());
  return logs;
}

// The logs `recorded` keeps of the file of `identity`: none where it names another file.
LogMemory logs_of(const RecordRead& recorded, const FileIdentity& identity) {
  return recorded.identity == identity ? recorded.logs : LogMemory{};
}

}  // namespace

std::optional<LogId> log_in(int fd, std::uint64_t size, const std::optional<LogId>& hint) {
  LogId id;
  int error = 0;
  if (size < id.header.size() || !file_bytes::read_at(fd, id.header.data(), id.header.size(), 0, error)) {
    return std::nullopt;
  }
  if (hint && hint->commit && hint->header == id.header) return hint;
  write_ahead_log::LogReader reader(fd, size);
  const auto& first = reader.first();
  if (!first.committed || std::memcmp(first.header, id.header.data(), id.header.size()) != 0) return std::nullopt;
  id.commit = FirstCommit{first.first_commit_frame, {first.first_commit_sum[0], first.first_commit_sum[1]}};
  return id;
}

LogMemory remembered_logs(const GuardedFile& file, const RecordRead& recorded) {
  return logs_of(recorded, file.identity);
}

std::expected<void, RecordUnwritten> remember_log(GuardedFile& file, const LogId& id, How how) {
  const MemoryLock lock(file.path);
  const auto recorded = look_up_record(file.path);
  const LogMemory logs = met(logs_of(recorded, file.identity), id, how);
  if ((recorded.identity == file.identity && logs == recorded.logs) || has_moved(file)) return {};
  return write_record(file.path, file.identity, logs);
}

void record_file_written(GuardedFile& file, const FileWritten& written) {
  const MemoryLock lock(file.path);
  const auto recorded = look_up_record(file.path);
  if (recorded.identity != file.identity) return;
  LogMemory logs = recorded.logs;
  const std::string wal = wal_path(file.path);
  // What stands at the log's path now, read once, where it is asked.
  std::optional<std::optional<LogId>> at_path;
  const auto stands_now = [&](const LogId& id) {
    if (!at_path) at_path = log_at(wal, id);
    return *at_path && is_log(id, **at_path);
  };
  const auto folded = [&](const LogId& id) { return written.folded && is_log(id, *written.folded); };
  for (const auto& before : written.before.met) {
    const auto known = std::find_if(logs.met.begin(), logs.met.end(),
                                    [&](const LogMemory::Met& met) { return met.id == before.id; });
    if (known == logs.met.end()) continue;
    if (folded(before.id)) {
      if (written.folded_whole && known->how == How::Begun) logs.met.erase(known);
      continue;
    }
    if (written.content && !stands_now(before.id)) logs.met.erase(known);
  }
  if (logs == recorded.logs || has_moved(file)) return;
  (void)write_record(file.path, file.identity, logs);
}

}  // namespace tarvend::store::guard
