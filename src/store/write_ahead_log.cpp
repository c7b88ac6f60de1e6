// The judge of a write-ahead log left beside the database file.
//
// SQLite folds any `-wal` it finds beside a file into that file, whatever the file. A
// file enters write-ahead logging only by a commit that writes 2 into its header bytes
// 18-19 (before the log is first made), and leaves it by a checkpoint that copies every
// frame into the file, then removes the log, and only then writes 1 there. So a log
// beside a file whose header says 1 holds nothing that file lacks, or was written for
// another file: it is set aside, never folded. Beside a file whose header says 2, the
// identity record decides, as for a journal. A log that some connection still uses
// (its shared-memory file is locked) is left to SQLite, as is every log where neither
// can tell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "store/journal_guard.hpp"
#include "store/journal_owner.hpp"
#include "store/rollback_journal.hpp"

namespace tarvend::store::journal_owner::guard {
namespace {

enum class HeaderMode { RollbackJournal, WriteAheadLog, Unknown };

// What the file's header says of its journal: both version bytes 1 or both 2, in a
// header that is SQLite's.
HeaderMode header_mode(const unsigned char* header, std::size_t size) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  if (size < 20 || std::memcmp(header, kMagic, sizeof kMagic) != 0) return HeaderMode::Unknown;
  if (header[18] == 1 && header[19] == 1) return HeaderMode::RollbackJournal;
  if (header[18] == 2 && header[19] == 2) return HeaderMode::WriteAheadLog;
  return HeaderMode::Unknown;
}

// Whether no connection uses the log: one that does holds its shared-memory file
// locked (a connection without one holds the database file exclusively, and this
// connection holds it shared). Unsure where the locks cannot be read.
bool log_unused(const std::string& shm) {
  if (!exists(shm)) return true;
  const auto locked = locked_by_anyone(shm);
  return locked && !*locked;
}

void report_log_set_aside(const std::string& wal, const std::string& wal_aside, const std::string& shm,
                          const std::string& shm_aside, std::string_view database) {
  std::string line = std::string(kLogSetAsidePrefix) + wal + std::string(kSetAsideAs) + wal_aside;
  if (!shm_aside.empty()) line += std::string(kLogSetAsideIndex) + shm + std::string(kSetAsideAs) + shm_aside;
  line += std::string(kLogSetAsideReason) + std::string(database) + "\n";
  (void)write_all(STDERR_FILENO, line);
}

// Refuses the lock, naming `path` (of `subject`), the step that cannot be done and why.
int refuse_for(GuardedFile& file, std::string_view subject, const std::string& path, std::string_view step,
               int error) {
  return refuse(file, named_refusal(subject, path, step, error), SQLITE_CANTOPEN);
}

// Moves the log and its shared-memory file aside, under one tag, and records the file
// that stands there as the one in use.
int set_log_aside(GuardedFile& file, const std::string& wal) {
  const std::string tag = set_aside_tag();
  const std::string wal_aside = wal + std::string(kSetAsideMarker) + tag;
  if (::rename(wal.c_str(), wal_aside.c_str()) != 0) {
    // Folded and removed by another connection since it was looked at: nothing is left.
    if (errno == ENOENT) return SQLITE_OK;
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeSetAside, errno);
  }
  // Without its log, the index speaks of nothing: SQLite takes a new one from the first
  // log it makes. Kept beside the log all the same, where it can be put back with it.
  const std::string shm = shm_path(file.path);
  std::string shm_aside = shm + std::string(kSetAsideMarker) + tag;
  if (!exists(shm) || ::rename(shm.c_str(), shm_aside.c_str()) != 0) shm_aside.clear();
  flush_folder(file.path);
  report_log_set_aside(wal, wal_aside, shm, shm_aside, file.path);
  if (file.identified && !has_moved(file)) {
    const std::lock_guard lock(g_records_mutex);
    (void)write_record(file.path, file.identity);
  }
  return SQLITE_OK;
}

// A log that SQLite is to fold must be opened for writing, and so must its index, and
// the log is removed once folded: what keeps either from being done is named, as SQLite
// would fail on it with a code that names nothing. Permissions are asked, never the
// index opened: a descriptor of ours, once closed, would drop this process's locks on it.
int refuse_unusable_log(GuardedFile& file, const std::string& wal) {
  if (::faccessat(AT_FDCWD, wal.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalRefusalCause, errno);
  }
  // No index yet: SQLite makes one, in the folder asked about below.
  const std::string shm = shm_path(file.path);
  if (::faccessat(AT_FDCWD, shm.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return refuse_for(file, kShmRefusalPrefix, shm, kJournalRefusalCause, errno);
  }
  if (::faccessat(AT_FDCWD, folder_of(file.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return refuse_for(file, kWalRefusalPrefix, wal, kJournalCannotBeRemoved, errno);
  }
  return SQLITE_OK;
}

}  // namespace

int settle_write_ahead_log(GuardedFile& file) {
  const std::string wal = wal_path(file.path);
  // SQLite removes a log it finds beside an empty file; a size it cannot take is its
  // own to meet.
  sqlite3_int64 size = 0;
  if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK || size <= 0) return SQLITE_OK;
  unsigned char header[rollback_journal::kHeaderSize];
  const auto length = static_cast<int>(std::min<sqlite3_int64>(size, sizeof header));
  if (const int failed = read_file_header(file, reinterpret_cast<char*>(header), length); failed != 0) {
    return refuse(file, unreadable_file_text(file, failed), SQLITE_IOERR_READ);
  }
  bool foreign = false;
  switch (header_mode(header, static_cast<std::size_t>(length))) {
    case HeaderMode::RollbackJournal:
      foreign = true;
      break;
    case HeaderMode::WriteAheadLog:
      if (file.identified && !has_moved(file)) {
        const std::lock_guard lock(g_records_mutex);
        const auto recorded = look_up_record(file.path);
        if (recorded.error != 0) {
          return refuse(file, unreadable_record_text(file.path, recorded.error), SQLITE_IOERR_READ);
        }
        foreign = recorded.identity && !same_file(*recorded.identity, file.identity);
      }
      break;
    case HeaderMode::Unknown:
      break;
  }
  if (foreign && log_unused(shm_path(file.path))) return set_log_aside(file, wal);
  return refuse_unusable_log(file, wal);
}

}  // namespace tarvend::store::journal_owner::guard
