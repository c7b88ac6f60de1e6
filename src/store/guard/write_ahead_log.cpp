// The judge of a write-ahead log left beside the database file.
//
// SQLite folds into whatever file stands beside a `-wal` every frame up to the log's
// last valid commit frame, whatever that file's header says. Nothing in a log names its
// file, so a log with a committed frame is set aside where the identity record names
// another file, where it is the copy of a log set aside before, or where the file's
// header says the rollback journal (every file the program has served does) and no
// commit in the log switched the file to it; and only while no process uses it. A log
// with none is SQLite's to meet, as is every other log where the record cannot tell.
//
// Who uses a log is asked of the kernel, which sees every process whatever its
// namespace. A connection that uses one holds a lock on the database file for as long
// as it is open, and that is asked first, of the very file the program has open: such a
// holder uses the log whatever has become of the shared-memory file its path names. A
// connection also holds a lock on its shared-memory file, and takes one there before it
// reads the log (one in exclusive locking mode, which has none, holds the database file
// exclusively, so this connection could not hold it shared). The log is set aside while
// that file is held (store/guard/set_aside.cpp). A holder of the shared-memory file
// uses this file's log only where it holds this very file too: one still on a file
// since replaced would fold the log into that one, and this connection into this
// (store/guard/lock_holders.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fault_point.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/file_bytes.hpp"
#include "store/guard/guard.hpp"
#include "store/guard/write_ahead_log.hpp"

namespace tarvend::store::guard::write_ahead_log {
namespace {

constexpr std::uint32_t kLogMagic = 0x377f0682;  // the low bit: checksums big-endian
constexpr std::uint32_t kLogVersion = 3007000;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::uint32_t kLargestPage = 65536;

using file_bytes::big_endian;
using file_bytes::read_at;

std::uint32_t little_endian(const unsigned char* at) {
  return (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) | at[0];
}

// The log's running checksum over `size` bytes (a multiple of 8), each word read in the
// order the log's magic names.
void add_to_checksum(bool big, const unsigned char* data, std::size_t size, std::uint32_t (&sum)[2]) {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    sum[0] += (big ? big_endian(data + i) : little_endian(data + i)) + sum[1];
    sum[1] += (big ? big_endian(data + i + 4) : little_endian(data + i + 4)) + sum[0];
  }
}

}  // namespace

LogFrames committed_frames(int fd, std::uint64_t size, bool through) {
  LogFrames found;
  unsigned char* const header = found.header;
  if (size < kLogHeaderSize) return found;
  if (fault::hit(guard::kFaultLogRead)) {
    found.error = EIO;
    return found;
  }
  if (!read_at(fd, header, kLogHeaderSize, 0, found.error)) return found;
  const std::uint32_t magic = big_endian(header);
  const std::uint32_t page_size = big_endian(header + 8);
  if ((magic & ~1u) != kLogMagic || page_size < 512 || page_size > kLargestPage ||
      (page_size & (page_size - 1)) != 0) {
    return found;
  }
  const bool big = (magic & 1u) != 0;
  std::uint32_t sum[2] = {0, 0};
  add_to_checksum(big, header, 24, sum);
  if (sum[0] != big_endian(header + 24) || sum[1] != big_endian(header + 28) ||
      big_endian(header + 4) != kLogVersion) {
    return found;
  }
  std::vector<unsigned char> frame(kFrameHeaderSize + page_size);
  bool first_page_pending = false;
  bool rollback_header_pending = false;
  for (std::uint64_t at = kLogHeaderSize; at + frame.size() <= size; at += frame.size()) {
    if (!read_at(fd, frame.data(), frame.size(), at, found.error)) return found;
    if (std::memcmp(frame.data() + 8, header + 16, 8) != 0 || big_endian(frame.data()) == 0) break;
    add_to_checksum(big, frame.data(), 8, sum);
    add_to_checksum(big, frame.data() + kFrameHeaderSize, page_size, sum);
    if (sum[0] != big_endian(frame.data() + 16) || sum[1] != big_endian(frame.data() + 20)) break;
    const unsigned char* page = frame.data() + kFrameHeaderSize;
    if (big_endian(frame.data()) == 1) {
      first_page_pending = true;
      rollback_header_pending = rollback_header_pending || (page[18] == 1 && page[19] == 1);
    }
    // A commit frame gives the database's size in pages after its commit.
    if (const std::uint32_t pages = big_endian(frame.data() + 4); pages != 0) {
      if (found.committed && pages != found.committed_pages) found.committed_pages_vary = true;
      if (!found.committed) found.committed_pages = pages;
      found.committed = true;
      found.page_size = page_size;
      found.first_page_committed = found.first_page_committed || first_page_pending;
      found.took_rollback_header = found.took_rollback_header || rollback_header_pending;
      first_page_pending = rollback_header_pending = false;
      if (!through) break;
    }
  }
  return found;
}

}  // namespace tarvend::store::guard::write_ahead_log

namespace tarvend::store::guard {
namespace {

// Refuses the lock, naming `path` (of `subject`), the step that cannot be done and why.
int refuse_for(GuardedFile& file, std::string_view subject, const std::string& path, std::string_view step,
               int error) {
  return refuse(file, named_refusal(subject, path, step, error), SQLITE_CANTOPEN);
}

// Says so where a log the record names another file's is left to SQLite.
void report_left(const std::string& wal, std::string_view reason) {
  (void)write_all(STDERR_FILENO, std::string(kLogLeftPrefix) + wal + std::string(reason) + "\n");
}

// What keeps the set-aside waiting, as the refusal names it once the wait runs out.
std::string waited_for(const HoldersTold& told) {
  switch (told.holders) {
    case LogHolders::SettingAside:
      return std::string(kLogBeingSetAside);
    case LogHolders::ReadingWhole:
      return std::string(kLogHeldWhole);
    case LogHolders::Unseen:
      return std::string(kLogHeldUnseen);
    case LogHolders::Unreadable:
      return std::string(kLogHolderUnreadable) + std::to_string(told.pid) + ": " + std::strerror(told.error);
    case LogHolders::UsesFile:
      return std::string(kLogInUse);
    default:
      return std::string(kLogInUseElsewhere);
  }
}

// The set-aside's answers where the log changed since it was judged, and where every
// holder it met let go before it could be read (the lock is free now: nothing changed).
constexpr int kJudgeAgain = -1;
constexpr int kAskAgain = -2;

// Sets an unused log of another file aside, whole, where it is still as `judged`: the
// lock's answer, kJudgeAgain where it changed since it was judged, or kAskAgain where
// the holders it met had all let go by the time they were read. nullopt where the
// log is left to SQLite: a live SQLite of this very file uses it, or that cannot be
// asked on this file system (one line says either), or the path names another file.
// Any other holder (of the database file, one whose shared-memory file was removed or
// replaced; of the shared-memory file, another program's set-aside, a backup tool's
// read, a connection of a file since replaced; a process the program cannot see or
// read) is waited for: the lock answers busy, and SQLite's busy handler takes it again,
// judging the log anew, within the connection's busy time.
// `looked` is what SQLite may open then: the log as judged where it is left to SQLite,
// none where it was set aside (emptied) or gone, anything where the path names another
// file.
std::optional<int> set_log_aside(GuardedFile& file, const std::string& wal, const Judged& judged, Looked& looked) {
  const SetAside moved = set_aside_whole(file, wal, true, judged);
  using Reason = Judged::LogReason;
  const std::string_view set_aside_reason = judged.log_reason == Reason::CopyOfSetAside   ? kLogCopySetAsideReason
                                            : judged.log_reason == Reason::RollbackHeader ? kLogRollbackSetAsideReason
                                                                                          : kLogSetAsideReason;
  looked.identity.reset();
  switch (moved.kind) {
    case SetAside::Kind::InUse:
      looked.identity = judged.neighbour;
      report_left(wal, judged.log_reason == Reason::CopyOfSetAside   ? kLogCopyInUseReason
                       : judged.log_reason == Reason::RollbackHeader ? kLogRollbackInUseReason
                                                                     : kLogInUseReason);
      return std::nullopt;
    case SetAside::Kind::Moved:
      looked.judged = false;
      return std::nullopt;
    case SetAside::Kind::CannotAsk:
      looked.identity = judged.neighbour;
      report_left(wal, std::string(kLogLeftReason) + std::strerror(moved.error));
      return std::nullopt;
    case SetAside::Kind::Changed:
      return kJudgeAgain;
    case SetAside::Kind::LetGo:
      return kAskAgain;
    case SetAside::Kind::Busy:
      // A test waits for this before it lets the holder go.
      if (const auto met = fault::hit(kFaultSetAsideMetHolder)) make_marker(met->c_str());
      return refuse(file, std::string(kWalRefusalPrefix) + wal + waited_for(moved.holders), SQLITE_BUSY);
    case SetAside::Kind::Replaced:
      if (const std::string shm = shm_path(file.path); const auto what = unusable_entry(shm.c_str())) {
        return refuse_unusable(file, kShmRefusalPrefix, shm, *what);
      }
      [[fallthrough]];
    case SetAside::Kind::Failed:
      return refuse(file, set_aside_refusal(kWalRefusalPrefix, wal, moved), SQLITE_CANTOPEN);
    case SetAside::Kind::Ended:
      // Set aside whole all the same, where the log had been emptied.
      if (!moved.folder.empty()) {
        report_set_aside(kLogSetAsidePrefix, wal, moved.folder, set_aside_reason, file.path);
      }
      return refuse(file, set_aside_refusal(kWalRefusalPrefix, wal, moved), SQLITE_CANTOPEN);
    case SetAside::Kind::Gone:
      return SQLITE_OK;
    case SetAside::Kind::Done:
      break;
  }
  report_set_aside(kLogSetAsidePrefix, wal, moved.folder, set_aside_reason, file.path);
  return SQLITE_OK;
}

// A log that SQLite is to fold must be opened for writing, and so must its index, and
// the log is removed once folded: what keeps either from being done is named, as SQLite
// would fail on it with a code that names nothing. A connection that only reads needs
// the log and an index it can read, or a folder to make the index in; one that asked to
// write and got the file for reading only cannot fold the log at all. Permissions are
// asked, never the index opened: a descriptor of ours, once closed, would drop this
// process's locks on it.
int refuse_unusable_log(GuardedFile& file, const std::string& wal) {
  // Gone since the layer saw it (the last connection that held it removed it as it
  // closed): there is nothing to fold.
  if (!exists(wal)) return SQLITE_OK;
  if (file.read_only_stand && ::faccessat(AT_FDCWD, file.path, W_OK, AT_EACCESS) != 0) {
    const std::string step = std::string(kLogCannotBeFoldedInto) + file.path + ": ";
    return refuse(file, named_refusal(kWalRefusalPrefix, wal, step, errno), SQLITE_READONLY_ROLLBACK);
  }
  const int wanted = file.watched ? R_OK | W_OK : R_OK;
  if (::faccessat(AT_FDCWD, wal.c_str(), wanted, AT_EACCESS) != 0) {
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalRefusalCause, errno);
  }
  const std::string shm = shm_path(file.path);
  if (::faccessat(AT_FDCWD, shm.c_str(), wanted, AT_EACCESS) != 0) {
    if (errno != ENOENT) return refuse_for(file, kShmRefusalPrefix, shm, kJournalRefusalCause, errno);
    // No index yet: SQLite makes one in the folder, which a connection that writes
    // needs in any case (below).
    if (!file.watched && ::faccessat(AT_FDCWD, folder_of(file.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return refuse_for(file, kShmRefusalPrefix, shm, kJournalRefusalCause, errno);
    }
  }
  if (file.watched && ::faccessat(AT_FDCWD, folder_of(file.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRemoved, errno);
  }
  return SQLITE_OK;
}

static_assert(sizeof Judged::header == write_ahead_log::kLogHeaderSize);

// How many times a log is judged, where the set-aside finds it changed since each
// judgement, before the lock answers busy (and SQLite's busy handler tries again). A
// connection that has made its set-aside folders (may_make_folder) answers busy the
// same way before it would make another.
constexpr int kLogJudgements = 8;

// Whether a log of the header `header` was set aside beside `database`: a set-aside
// folder there holds a log that begins with it. A log's header holds the salts SQLite
// draws anew whenever it begins a log, and a checksum over them: a log that begins
// with the header of one set aside is a copy of it, whoever put it there, and is
// another file's as that one was, whatever the record has said since (the program may
// have served the file, and so moved the record, while the copy was elsewhere). A
// folder whose log cannot be read tells nothing; one that cannot be listed, errno set,
// answers nullopt.
std::optional<bool> copy_of_a_log_set_aside(const std::string& database, const unsigned char* header) {
  const std::string parent = folder_of(database);
  const std::string name = std::filesystem::path(database).filename().string();
  const std::string prefix = name + std::string(kSetAsideMarker);
  const std::string log_name = name + std::string(kWalSuffix);
  std::error_code error;
  std::filesystem::directory_iterator entries(parent, error);
  for (const std::filesystem::directory_iterator end; !error && entries != end; entries.increment(error)) {
    const std::string entry = entries->path().filename().string();
    if (!entry.starts_with(prefix)) continue;
    struct statx st;
    const int fd = open_regular(parent + "/" + entry + "/" + log_name, st);
    if (fd < 0) continue;
    unsigned char found[write_ahead_log::kLogHeaderSize] = {};
    int read_error = 0;
    const bool read = st.stx_size >= sizeof found && file_bytes::read_at(fd, found, sizeof found, 0, read_error);
    ::close(fd);
    if (read && std::memcmp(found, header, sizeof found) == 0) return true;
  }
  if (error) {
    errno = error.value();
    return std::nullopt;
  }
  return false;
}

// What the file's header says of it, read through SQLite's own descriptor under the
// shared lock, through which no writer can change it.
struct FileHeader {
  // Bytes 18 and 19, the versions SQLite writes and reads the file by, both 1 (2 is
  // write-ahead logging).
  bool rollback_journal = false;
  std::uint32_t page_size = 0;
  // The size in pages: the header's own count where SQLite trusts it (its
  // version-valid-for number is the change counter), else the file's size in pages.
  std::uint64_t pages = 0;
};

std::expected<FileHeader, int> read_header_of(GuardedFile& file) {
  unsigned char header[100] = {};
  if (const int failed = read_file_header(file, reinterpret_cast<char*>(header), sizeof header); failed != 0) {
    return std::unexpected(failed);
  }
  FileHeader read;
  read.rollback_journal = header[18] == 1 && header[19] == 1;
  const std::uint32_t size = (std::uint32_t{header[16]} << 8) | header[17];
  read.page_size = size == 1 ? 65536 : size;
  read.pages = file_bytes::big_endian(header + 28);
  if (read.pages == 0 || std::memcmp(header + 24, header + 92, 4) != 0) {
    sqlite3_int64 bytes = 0;
    if (file.real->pMethods->xFileSize(file.real, &bytes) != SQLITE_OK || bytes < 0) bytes = 0;
    read.pages = read.page_size != 0 ? static_cast<std::uint64_t>(bytes) / read.page_size : 0;
  }
  return read;
}

// Whether a log read through (`frames`) can be the own of a file whose header says the
// rollback journal. This program never writes a log (each command opens and closes its
// own connection under the rollback journal); logs beside the file are another
// program's. SQLite writes 1 into those bytes of a file in write-ahead logging only at
// the switch back, and removes the log first; where the log outlives the switch
// (another program's SQLite told to leave its log in place, or one whose log cannot be
// removed), the switch's own commit goes into that log, and the file says 1 only once a
// checkpoint has copied it there. So the file's own log has the file's page size, and
// where its commits wrote the first page, one of them wrote it saying the rollback
// journal (an old log of the file's put back after the switch has only pages saying
// write-ahead logging, which the file already holds). Where none wrote the first page
// (the log begun anew after a checkpoint copied all of it, with commits that neither
// grew nor shrank the file), the size in pages each commit gave is the file's.
bool may_be_own_log_of_rollback_file(const write_ahead_log::LogFrames& frames, const FileHeader& file) {
  if (frames.page_size != file.page_size) return false;
  if (frames.first_page_committed) return frames.took_rollback_header;
  return !frames.committed_pages_vary && frames.committed_pages == file.pages;
}

// Judges the log beside the file: what it was judged on where it is another file's
// (it holds a committed frame and the record names another file, it is a copy of a
// log set aside, or it cannot be the own of a file whose header says the rollback
// journal), nullopt where it is SQLite's to meet (the file's own, nothing to fold,
// gone, or the file's path names another file), `looked` then saying which log that
// is; the lock's refusal where the log, the record or the file's header cannot be read.
//
// The header decides what the record cannot: the program serves every file under the
// rollback journal, so once it has served one and moved the record to it, a log another
// program keeps away while the program looks and puts back afterwards would otherwise
// look the file's own. Beside a file whose header says the rollback journal, a log that
// cannot be the file's own (may_be_own_log_of_rollback_file) is set aside whatever the
// record says.
std::expected<std::optional<Judged>, int> judge_log(GuardedFile& file, const std::string& wal, Looked& looked) {
  looked = {};
  if (!file.identified || has_moved(file)) return std::nullopt;
  looked.judged = true;
  struct statx st;
  int error = 0;
  const int fd = open_regular(wal, st, error);
  // Gone since it was looked at, or replaced by something the opens refuse; one that
  // cannot be opened is named by the screens that follow.
  if (fd < 0) return std::nullopt;
  const struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{fd};
  Judged judged;
  judged.neighbour = identity_of(st);
  looked.identity = judged.neighbour;
  judged.size = st.stx_size;
  const auto frames = write_ahead_log::committed_frames(fd, st.stx_size);
  if (frames.error != 0) {
    return std::unexpected(refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRead, frames.error));
  }
  if (!frames.committed) return std::nullopt;
  std::memcpy(judged.header, frames.header, sizeof judged.header);
  judged.header_size = sizeof judged.header;
  const std::lock_guard lock(g_records_mutex);
  const auto recorded = look_up_record(file.path);
  if (recorded.error != 0) {
    return std::unexpected(refuse(file, unreadable_record_text(file.path, recorded.error), SQLITE_IOERR_READ));
  }
  if (recorded.identity && !same_file(*recorded.identity, file.identity)) {
    judged.record = recorded.stamp;
    return judged;
  }
  const auto copy = copy_of_a_log_set_aside(file.path, judged.header);
  if (!copy) return std::unexpected(refuse_for(file, kWalRefusalPrefix, wal, kLogCopiesCannotBeLooked, errno));
  if (*copy) {
    judged.log_reason = Judged::LogReason::CopyOfSetAside;
    return judged;
  }
  const auto header = read_header_of(file);
  if (!header) return std::unexpected(refuse(file, unreadable_file_text(file, header.error()), SQLITE_IOERR_READ));
  if (!header->rollback_journal) return std::nullopt;
  const auto through = write_ahead_log::committed_frames(fd, st.stx_size, true);
  if (through.error != 0) {
    return std::unexpected(refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRead, through.error));
  }
  if (may_be_own_log_of_rollback_file(through, *header)) return std::nullopt;
  judged.log_reason = Judged::LogReason::RollbackHeader;
  return judged;
}

}  // namespace

int settle_write_ahead_log(GuardedFile& file, Looked& looked) {
  const std::string wal = wal_path(file.path);
  // SQLite removes a log it finds beside an empty file, and opens none; a size it
  // cannot take is its own to meet.
  sqlite3_int64 size = 0;
  if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK || size <= 0) return SQLITE_OK;
  // Judged before the set-aside's work holds the log, and again by the work once it
  // does: a log another start set aside meanwhile, or one a writer has put its commits
  // in since, is judged anew, never set aside on the old judgement. Holders that let go
  // before they were read changed nothing: the lock is asked again, as many times, and
  // where they keep coming and going, waited for as any holder.
  int asked = 0;
  for (int judged = 0; judged < kLogJudgements;) {
    const auto judgement = judge_log(file, wal, looked);
    if (!judgement) return judgement.error();
    if (!*judgement) return refuse_unusable_log(file, wal);
    hold_at(kFaultLogHoldAfterJudgement);
    if (!may_make_folder(file)) break;
    const auto settled = set_log_aside(file, wal, **judgement, looked);
    if (!settled) return refuse_unusable_log(file, wal);
    if (*settled == kAskAgain && ++asked < kLogJudgements) continue;
    if (*settled == kAskAgain) {
      return refuse(file, std::string(kWalRefusalPrefix) + wal + std::string(kLogHolderGoneWhenRead), SQLITE_BUSY);
    }
    if (*settled != kJudgeAgain) return *settled;
    ++judged;
  }
  return refuse(file, std::string(kWalRefusalPrefix) + wal + std::string(kChangedWhileJudged), SQLITE_BUSY);
}

}  // namespace tarvend::store::guard
