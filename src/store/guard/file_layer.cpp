#include "store/guard/guard.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

#include "common/fault_point.hpp"
#include "platform/heap_policy.hpp"
#include "store/guard/file_bytes.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/write_ahead_log.hpp"

namespace tarvend::store::guard {
namespace {

constexpr const char* kVfsName = "tarvend-journal-owner";

// --- The file layer.

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// The file control that hands a connection the text of `GuardedFile::refusal` (or of a
// note of this thread about the file) for the code its command failed with; one of this
// layer's own, far from SQLite's numbers.
constexpr int kRefusalControl = 0x54764a6f;
struct RefusalAsked {
  int code = 0;
  std::string text;
  // The text could not be had for want of memory.
  bool lacked_memory = false;
};
// The file control that answers (an int, 1 or 0) whether the connection writes the file
// and found its header at write-ahead logging (found_write_ahead_logging).
constexpr int kLoggingHeaderControl = 0x54764a70;

constexpr std::size_t kRealOffset =
    (sizeof(GuardedFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

GuardedFile& guarded(sqlite3_file* file) { return *reinterpret_cast<GuardedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return guarded(file).real; }

// The file SQLite holds, while its path names it: what the guard judges at its locks is
// judged against it.
void identify_on_open(GuardedFile& file) {
  struct statx st;
  if (!status_of(file.path, st) || has_moved(file)) return;
  file.identified = true;
  file.identity = identity_of(st);
}

// Before a connection reads or writes the file, and so may open its journal or its
// log (and, with a log, the log's shared-memory file): anything at one of their paths
// that SQLite must not open refuses the lock, naming the path and what stands there.
// Nothing is removed: the user decides. A file mounted at the identity record's path
// is refused too: the next record would be written in its place. `log_beside`: whether
// a log that SQLite opens lies there (a regular file, not empty).
int refuse_odd_neighbour(GuardedFile& file, bool& log_beside) {
  const std::string journal = journal_path(file.path);
  if (const auto what = unusable_entry(journal.c_str())) {
    return refuse_unusable(file, kJournalRefusalPrefix, journal, *what);
  }
  const std::string record = record_path(file.path);
  if (struct statx st; entry_status(record, st) && mount_point(st)) {
    return refuse(file,
                  std::string(kRefusalPrefix) + record + std::string(kRefusalCause) + std::string(kMountPoint) +
                      std::string(kInItsPlace),
                  SQLITE_CANTOPEN);
  }
  const std::string wal = wal_path(file.path);
  struct statx log;
  if (!entry_status(wal, log)) return SQLITE_OK;
  if (const auto what = unusable_entry(log)) return refuse_unusable(file, kWalRefusalPrefix, wal, *what);
  // SQLite takes an empty log for none: it neither opens nor removes it.
  if (log.stx_size == 0) return SQLITE_OK;
  log_beside = true;
  const std::string shm = shm_path(file.path);
  if (const auto what = unusable_entry(shm.c_str())) return refuse_unusable(file, kShmRefusalPrefix, shm, *what);
  return SQLITE_OK;
}

// A file whose header says write-ahead logging (byte 19, the version SQLite reads by,
// is 2) has SQLite open its log and the log's shared-memory file at its first read, a
// log beside it or not: what stands at the shared-memory file's path is screened then
// too. The header is read only where something to refuse stands there, through
// SQLite's own descriptor, after the shared lock; a read that fails is SQLite's to meet
// and name.
int refuse_odd_index_of_logging_file(GuardedFile& file) {
  const std::string shm = shm_path(file.path);
  const auto what = unusable_entry(shm.c_str());
  if (!what) return SQLITE_OK;
  unsigned char header[20];
  if (file.real->pMethods->xRead(file.real, header, sizeof header, 0) != SQLITE_OK || header[19] != 2) {
    return SQLITE_OK;
  }
  return refuse_unusable(file, kShmRefusalPrefix, shm, *what);
}

// Why the last call of a file of the layer failed on this thread, where it failed with
// an I/O error or a full disk: the code SQLite was given and the system's error number,
// and for a read of the database file or its log, or a write of the database file or
// its journal, "SUBJECT PATH cannot be read" (or "… written") of that file. SQLite
// answers with the code alone, and by then its own record of the number may be gone.
// Cleared by the next lock of a database file from none.
struct IoNote {
  int code = 0;
  int error = 0;
  std::string named;
};
thread_local IoNote t_io_note;

bool io_failure(int rc) {
  return ((rc & 0xff) == SQLITE_IOERR && rc != SQLITE_IOERR_SHORT_READ) || (rc & 0xff) == SQLITE_FULL;
}

// --- No exception crosses SQLite. SQLite calls the layer from its own C frames, and an
// exception that unwound through them would skip SQLite's own clean-up there (a lock it
// counts as not taken, a mutex held, a statement half run) and leave the connection
// mid-call. So every entry of the layer that does work of its own answers a
// std::bad_alloc with SQLite's own code for a lack of memory (SQLITE_NOMEM from an open,
// SQLITE_IOERR_NOMEM from any other call), which SQLite meets in its frames as it meets
// its own lack of memory ("out of memory"), and any other exception as the call's I/O
// error; either is noted by where it was met, for the text of the command it fails.
// What the entry had done before is undone first: a lock taken, a file opened.

// One entry of the layer: the name a test arms its lack of memory by (kFaultNoMemory),
// where it is, as the command's text names it, and the code a lack of memory answers.
struct Entry {
  std::string_view name;
  const char* where;
  int no_memory;
};
constexpr Entry kOpenEntry{"open", "SQLite's open of a file of the database", SQLITE_NOMEM};
constexpr Entry kDeleteEntry{"delete", "SQLite's removal of a journal or a log", SQLITE_IOERR_NOMEM};
constexpr Entry kAccessEntry{"access", "SQLite's look for a journal or a log", SQLITE_IOERR_NOMEM};
constexpr Entry kLockEntry{"lock", "a lock of the database file", SQLITE_IOERR_NOMEM};
constexpr Entry kReadEntry{"read", "a read of the database file", SQLITE_IOERR_NOMEM};
constexpr Entry kWriteEntry{"write", "a write of the database file", SQLITE_IOERR_NOMEM};
constexpr Entry kTruncateEntry{"truncate", "a cut of the database file", SQLITE_IOERR_NOMEM};
constexpr Entry kSyncEntry{"sync", "a flush of the database file", SQLITE_IOERR_NOMEM};
constexpr Entry kControlEntry{"control", "a file control of the database file", SQLITE_IOERR_NOMEM};
constexpr Entry kShmMapEntry{"shm_map", "a map of the log's shared-memory file", SQLITE_IOERR_NOMEM};
constexpr Entry kShmLockEntry{"shm_lock", "a lock in the log's shared-memory file", SQLITE_IOERR_NOMEM};
constexpr Entry kOtherReadEntry{"other_read", "a read of a journal or a log", SQLITE_IOERR_NOMEM};
constexpr Entry kOtherWriteEntry{"other_write", "a write of a journal or a log", SQLITE_IOERR_NOMEM};
constexpr Entry kOtherTruncateEntry{"other_truncate", "a cut of a journal or a log", SQLITE_IOERR_NOMEM};
constexpr Entry kOtherSyncEntry{"other_sync", "a flush of a journal or a log", SQLITE_IOERR_NOMEM};

// Where the layer last met a lack of memory, or another failure of its own, on this
// thread, for the text of the command SQLite then fails: SQLite answers "out of memory"
// or "disk I/O error" and names nothing. Kept without allocating (a path is copied into
// room of its own): "(BEFORE[PATH AFTER])". Cleared by the next lock of a database file
// from none, and by the next open of one; once taken, gone.
struct FailureNote {
  int code = 0;  // SQLITE_NOMEM for a lack of memory; SQLITE_IOERR for any other failure
  const char* before = nullptr;
  char path[4096] = {};
  const char* after = "";
  int error = 0;  // the system's error number, said after `after`; 0 for none
};
thread_local FailureNote t_failure_note;

void note_failure(int code, const char* before, const char* path = nullptr, const char* after = "",
                  int error = 0) noexcept {
  t_failure_note.code = code;
  t_failure_note.before = before;
  t_failure_note.path[0] = '\0';
  if (path != nullptr) {
    std::strncpy(t_failure_note.path, path, sizeof t_failure_note.path - 1);
    t_failure_note.path[sizeof t_failure_note.path - 1] = '\0';
  }
  t_failure_note.after = after;
  t_failure_note.error = error;
}

void forget_failure() noexcept { t_failure_note.code = 0; }

// Where a test armed a lack of memory at `entry` (kFaultNoMemory, its name as the
// message), its own work finds none here.
void no_memory_where_armed(const Entry& entry) {
  const auto armed = fault::hit(kFaultNoMemory);
  if (armed && *armed == entry.name) throw std::bad_alloc();
}

constexpr const char* kFailedIn = "an unexpected failure in the guard's file layer, at ";

// Runs `work`, the layer's own work at `entry`, answering an exception as SQLite's code:
// a lack of memory as `entry` says, noted, and with the start's reserve taken again
// (the exception is over, and the start may go on); anything else as an I/O error.
template <class Work>
int answered(const Entry& entry, Work&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    note_failure(SQLITE_NOMEM, kNoMemoryInLayer, nullptr, entry.where);
    platform::renew_start_reserve();
    return entry.no_memory;
  } catch (...) {
    note_failure(SQLITE_IOERR, kFailedIn, nullptr, entry.where);
    return SQLITE_IOERR;
  }
}

// An entry of the layer, its exceptions answered as `answered` does.
template <const Entry& At, auto Call>
struct Guarded;
template <const Entry& At, class... A, int (*Call)(A...)>
struct Guarded<At, Call> {
  static int call(A... args) noexcept {
    return answered(At, [&] { return Call(args...); });
  }
};

// The error number a test armed at the system call under the base layer (`point`), else
// 0; ENOMEM where the armed failure's text cannot be had. Called under SQLite's frames.
int armed_system_error(const char* point, int otherwise) noexcept {
  try {
    const auto armed = fault::hit(point);
    return armed ? armed_error(*armed, otherwise) : 0;
  } catch (...) {
    return ENOMEM;
  }
}

// Notes the failure of a call to `base` that returned `rc`, errno having been cleared
// before it: the number the failing system call left, else the one the base layer
// kept for the file (`kept`: it keeps one for this kind of call).
void note_io(sqlite3_file* base, int rc, bool kept) {
  if (!io_failure(rc)) return;
  int error = errno;
  if (error == 0 && kept) (void)base->pMethods->xFileControl(base, SQLITE_FCNTL_LAST_ERRNO, &error);
  if (error != 0) t_io_note = {rc, error, {}};
}

// Why SQLite could not read the journal it looked at last on this thread, or remove the
// one it played, or open the journal, the log or the log's shared-memory file, for the
// error text of the command it fails: SQLite opens, reads and removes them on the
// thread that uses them, and then gives a code alone ("unable to open database file"
// names no file). Cleared by the next lock of that database's file. `journal`: the
// journal path of the database file the note is about.
//
// `retried`: the open's first try failed and SQLite's second, for reading only, went
// through. A connection that only reads goes on with such a log or shared-memory file
// as it should, and the note explains nothing then; it explains a command refused as
// read-only (SQLite's "attempt to write a readonly database") of a connection that
// writes, and nothing else. Such a note is kept while the connection holds the file:
// SQLite keeps the log open as long, and its turn back to the rollback journal locks
// the file again before it meets the log it cannot write.
struct JournalNote {
  std::string journal;
  std::string text;
  bool retried = false;
};
thread_local JournalNote t_journal_note;

// Whether a note of an open that SQLite retried for reading only explains a command of
// the file's connection that failed with `code`.
bool retry_explains(const GuardedFile& file, int code) { return file.watched && (code & 0xff) == SQLITE_READONLY; }

// Why SQLite's open of a database file failed on this thread: the code it answered and
// "the database file DATABASE cannot be opened: CAUSE", the first try's cause. SQLite
// answers "unable to open database file" and leaves the connection with no file to ask;
// the connection's error text takes the note. Cleared by the next open of a database
// file, and once taken.
struct OpenNote {
  int code = 0;
  std::string text;
};
thread_local OpenNote t_open_note;

// A disk with no room, or no inode, left: SQLite's "database or disk is full".
bool no_room(int error) { return error == ENOSPC || error == EDQUOT; }

// What SQLite answers for an open of a journal, a log or a shared-memory file that
// failed with `rc`, the first try having failed with `error`: a full disk as one, every
// other failure as the base layer answered it.
int open_answer(int rc, int error) {
  return no_room(error) && ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_IOERR) ? SQLITE_FULL : rc;
}

// Notes an open of a database file's journal or log whose first try failed with
// `error`, naming it and the cause; `retried`, as JournalNote says.
void note_open(const char* name, int flags, int error, bool retried) {
  if (name == nullptr || error == 0) return;
  const std::string_view path(name);
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && path.ends_with(kJournalSuffix)) {
    t_journal_note = {std::string(path), named_refusal(kJournalRefusalPrefix, path, kJournalRefusalCause, error),
                      retried};
  } else if ((flags & SQLITE_OPEN_WAL) != 0 && path.ends_with(kWalSuffix)) {
    t_journal_note = {journal_path(path.substr(0, path.size() - kWalSuffix.size())),
                      named_refusal(kWalRefusalPrefix, path, kJournalRefusalCause, error), retried};
  }
}

// Notes a failed open of a database file's journal or log, naming it and the cause.
void note_failed_open(const char* name, int flags, int rc, int error) {
  const int primary = rc & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR && primary != SQLITE_READONLY && primary != SQLITE_FULL) {
    return;
  }
  note_open(name, flags, error, false);
}

// --- SQLite's opens of the database file, a journal, a log and a shared-memory file. The
// base layer opens one for reading and writing and, where that fails, tries once more
// for reading only: the error number it leaves is the second try's ("No such file or
// directory", where it had none to create), not the cause, and where the second try
// goes through, none is left at all. The layer stands between the base layer and its
// open(2) while it watches such an open, to keep the first try's error, and to fail
// that try where a test armed the fault point of its kind.

struct WatchedOpen {
  const char* path;
  const char* fault;
  bool tried = false;
  int first_error = 0;
  // The descriptor the base layer's last open of the path gave it: the file SQLite uses.
  int fd = -1;
};
thread_local WatchedOpen* t_watched_open = nullptr;

using OpenCall = int (*)(const char*, int, int);
OpenCall g_base_open = nullptr;


// The base layer's open(2), in place of its own.
int open_for_base(const char* path, int flags, int mode) noexcept {
  WatchedOpen* watched = t_watched_open;
  const bool ours = watched != nullptr && path != nullptr && std::strcmp(path, watched->path) == 0;
  if (ours && !watched->tried) {
    watched->tried = true;
    if (const int error = armed_system_error(watched->fault, EIO); error != 0) {
      watched->first_error = error;
      errno = error;
      return -1;
    }
  }
  const int fd = g_base_open(path, flags, mode);
  if (fd < 0 && ours && watched->first_error == 0) watched->first_error = errno;
  if (fd >= 0 && ours) watched->fd = fd;
  return fd;
}

// Watches the opens of `path` on this thread while it lives (none for a null path, or
// where the base layer's open(2) could not be replaced).
class OpenWatch {
 public:
  OpenWatch(const char* path, const char* fault) : outer_(t_watched_open) {
    if (path != nullptr && fault != nullptr && g_base_open != nullptr) t_watched_open = &watched_;
    watched_.path = path;
    watched_.fault = fault;
  }
  ~OpenWatch() { t_watched_open = outer_; }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The first try's error number where it failed, else `otherwise`.
  int first_error_or(int otherwise) const { return watched_.first_error != 0 ? watched_.first_error : otherwise; }
  // The first try's error number where it failed, else 0.
  int first_error() const { return watched_.first_error; }
  // Whether the opens are watched: the descriptor of the file opened is known.
  bool watching() const { return t_watched_open == &watched_; }
  // The descriptor of the file the base layer opened last at the path; -1 for none.
  int opened() const { return watched_.fd; }

 private:
  WatchedOpen watched_{nullptr, nullptr};
  WatchedOpen* outer_;
};

// --- SQLite's reads of the database file and of its log, at the system's read. The base
// layer answers some errors of the read itself (EIO, ENXIO, ERANGE) as a damaged file
// system, not as a failed read; a test fails the read there, where a disk fails it, to
// hold the answer the layer gives in its place. Only a read that SQLite makes of one of
// these two files through the layer can fail there.

// The fault point of the file whose read the base layer makes on this thread, while it
// makes one; null otherwise.
thread_local const char* t_system_read_fault = nullptr;
// Where the descriptor of the database file whose read the base layer makes on this
// thread is kept, while it makes one. SQLite reads the file's header as it opens it,
// before any lock; it may give a connection a descriptor another connection of this
// process left open, without an open of its own, so the reads, not the opens, tell it.
thread_local int* t_read_descriptor = nullptr;

using ReadCall = ssize_t (*)(int, void*, size_t);
using PositionedReadCall = ssize_t (*)(int, void*, size_t, off_t);
using PositionedRead64Call = ssize_t (*)(int, void*, size_t, off64_t);
ReadCall g_base_read = nullptr;
PositionedReadCall g_base_pread = nullptr;
PositionedRead64Call g_base_pread64 = nullptr;

// Whether the system's read the base layer makes now fails, errno set to the error
// the armed failure names.
bool read_fails_below(int fd) noexcept {
  if (t_read_descriptor != nullptr) *t_read_descriptor = fd;
  const char* fault = t_system_read_fault;
  if (fault == nullptr) return false;
  const int error = armed_system_error(fault, EIO);
  if (error == 0) return false;
  errno = error;
  return true;
}

// The base layer's read(2), pread(2) and pread64(2) (it makes one kind of them, as it
// was built), in place of its own.
ssize_t read_for_base(int fd, void* out, size_t size) noexcept {
  return read_fails_below(fd) ? -1 : g_base_read(fd, out, size);
}
ssize_t pread_for_base(int fd, void* out, size_t size, off_t offset) noexcept {
  return read_fails_below(fd) ? -1 : g_base_pread(fd, out, size, offset);
}
ssize_t pread64_for_base(int fd, void* out, size_t size, off64_t offset) noexcept {
  return read_fails_below(fd) ? -1 : g_base_pread64(fd, out, size, offset);
}

// --- SQLite's writes of the database file and of its rollback journal, at the system's
// write: a test fails one there, as a full disk or a failing one does.

// The fault point of the file whose write the base layer makes on this thread, while it
// makes one; null otherwise.
thread_local const char* t_system_write_fault = nullptr;

using WriteCall = ssize_t (*)(int, const void*, size_t);
using PositionedWriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using PositionedWrite64Call = ssize_t (*)(int, const void*, size_t, off64_t);
WriteCall g_base_write = nullptr;
PositionedWriteCall g_base_pwrite = nullptr;
PositionedWrite64Call g_base_pwrite64 = nullptr;

// Whether the system's write the base layer makes now fails, errno set to the error the
// armed failure names.
bool write_fails_below() noexcept {
  const char* fault = t_system_write_fault;
  if (fault == nullptr) return false;
  const int error = armed_system_error(fault, ENOSPC);
  if (error == 0) return false;
  errno = error;
  return true;
}

ssize_t write_for_base(int fd, const void* in, size_t size) noexcept {
  return write_fails_below() ? -1 : g_base_write(fd, in, size);
}
ssize_t pwrite_for_base(int fd, const void* in, size_t size, off_t offset) noexcept {
  return write_fails_below() ? -1 : g_base_pwrite(fd, in, size, offset);
}
ssize_t pwrite64_for_base(int fd, const void* in, size_t size, off64_t offset) noexcept {
  return write_fails_below() ? -1 : g_base_pwrite64(fd, in, size, offset);
}

// --- The system's map of the log's shared-memory file, under SQLite's own: a test fails
// one there, as an address-space limit does (ENOMEM), to hold the answer the layer gives.

// The fault point of the map the base layer makes on this thread, while it makes one
// of the log's shared-memory file; null otherwise.
thread_local const char* t_system_map_fault = nullptr;

using MapCall = void* (*)(void*, size_t, int, int, int, off_t);
MapCall g_base_mmap = nullptr;

void* mmap_for_base(void* address, size_t size, int protection, int flags, int fd, off_t offset) noexcept {
  if (t_system_map_fault != nullptr) {
    if (const int error = armed_system_error(t_system_map_fault, ENOMEM); error != 0) {
      errno = error;
      return MAP_FAILED;
    }
  }
  return g_base_mmap(address, size, protection, flags, fd, offset);
}

// Puts `mine` in the place of the base layer's system call `name`, `own` keeping the
// base layer's; nothing where the base layer makes no such call or will not have it
// replaced.
template <class Call>
void replace_system_call(sqlite3_vfs* base, const char* name, Call mine, Call& own) {
  const sqlite3_syscall_ptr found = base->xGetSystemCall(base, name);
  if (found == nullptr) return;
  own = reinterpret_cast<Call>(found);
  if (base->xSetSystemCall(base, name, reinterpret_cast<sqlite3_syscall_ptr>(mine)) != SQLITE_OK) own = nullptr;
}

// Puts open_for_base and the reads above in the place of the base layer's own: once, as
// the layer is registered, before any connection of the layer opens a file.
void stand_below_base(sqlite3_vfs* base) {
  if (base->iVersion < 3 || base->xGetSystemCall == nullptr || base->xSetSystemCall == nullptr) return;
  replace_system_call<OpenCall>(base, "open", &open_for_base, g_base_open);
  replace_system_call<ReadCall>(base, "read", &read_for_base, g_base_read);
  replace_system_call<PositionedReadCall>(base, "pread", &pread_for_base, g_base_pread);
  replace_system_call<PositionedRead64Call>(base, "pread64", &pread64_for_base, g_base_pread64);
  replace_system_call<WriteCall>(base, "write", &write_for_base, g_base_write);
  replace_system_call<PositionedWriteCall>(base, "pwrite", &pwrite_for_base, g_base_pwrite);
  replace_system_call<PositionedWrite64Call>(base, "pwrite64", &pwrite64_for_base, g_base_pwrite64);
  replace_system_call<MapCall>(base, "mmap", &mmap_for_base, g_base_mmap);
}

// What a lock refused for a record that cannot be written answers, so that SQLite's
// own words before the refusal's text are true to the cause: no room or no quota left
// as a full disk ("database or disk is full"), a permission as one ("access permission
// denied"), a read-only file system as read-only ("attempt to write a readonly
// database"), no memory for it as SQLite's own lack of it ("out of memory"), anything
// else as the lock's I/O error ("disk I/O error"). SQLite takes each from the lock of
// the file and from that of the log's shared-memory file to the command's error as it
// is, and takes none of them for a damaged file or a busy one.
int record_refusal_code(int error) {
  if (no_room(error)) return SQLITE_FULL;
  if (error == ENOMEM) return SQLITE_IOERR_NOMEM;
  if (error == EACCES || error == EPERM) return SQLITE_PERM;
  if (error == EROFS) return SQLITE_READONLY;
  return SQLITE_IOERR_LOCK;
}

// --- The log the program writes into. Where another program holds the file in
// write-ahead logging, the program's commits go into that program's log; they are the
// file's, so that log is the file's own while it stands beside the file, whoever holds
// it later (a backup copied into the file in place while that program held it leaves a
// log that no other sign would take for this file's). The record keeps the log before
// the write that puts the program's commit in it: a log that holds a commit, before
// the first write of each write transaction into it; a log this very transaction
// begins anew (SQLite writes a log's header only with its first frame, under the log's
// write lock), before the frame that commits it, the first that names it (a header
// carries no commit until then, and SQLite may write the same one again). A record
// kept ahead of a write that never came names no log that ever stood.
struct LogWrite {
  GuardedFile* file = nullptr;  // the connection that holds the log's write lock
  std::string log;
  bool remembered = false;
  // This transaction began the log anew: its header, and whether its commit frame was
  // written.
  bool began = false;
  LogHeader header{};
  bool committed = false;
};
thread_local LogWrite t_log_write;

// Keeps `id` in the record as the log the program writes into beside `file`; the code
// SQLite's write is refused with where the record cannot be written.
int remember_written_log(GuardedFile& file, const LogId& id, LogMemory::Met::How how) {
  const auto written = remember_log(file, id, how);
  if (!written) {
    file.refusal = written.error().text;
    const int code = record_refusal_code(written.error().error);
    return code == SQLITE_IOERR_LOCK ? SQLITE_IOERR_WRITE : code;
  }
  file.log = id;
  file.log_begun = how == LogMemory::Met::How::Begun;
  hold_at(kFaultHoldAfterLogRemembered);
  return SQLITE_OK;
}

// The log at `path` (SQLite's own file `log`), which holds a commit: the one the
// connection knows where it still begins with that header, else read up to its first
// commit.
std::optional<LogId> log_written_into(const GuardedFile& file, std::string_view path, sqlite3_file* log) {
  LogId id;
  if (log->pMethods->xRead(log, id.header.data(), static_cast<int>(id.header.size()), 0) != SQLITE_OK) {
    return std::nullopt;
  }
  if (file.log && file.log->commit && file.log->header == id.header) return file.log;
  struct statx st;
  const int fd = open_regular(std::string(path), st);
  if (fd < 0) return std::nullopt;
  // Closed however the read ends: it takes memory, whose lack throws.
  const ClosedAtEnd closed(fd);
  return log_in(fd, st.stx_size);
}

// A write of `amount` bytes at `offset` of the log at `path` (SQLite's own file `log`):
// the record keeps the log first, once per write transaction.
int before_log_write(std::string_view path, sqlite3_file* log, const void* data, int amount, sqlite3_int64 offset) {
  if (t_log_write.file == nullptr || path != t_log_write.log) return SQLITE_OK;
  GuardedFile& file = *t_log_write.file;
  const auto* bytes = static_cast<const unsigned char*>(data);
  constexpr std::size_t kFrameHeader = 24;
  if (offset == 0 && amount >= static_cast<int>(t_log_write.header.size())) {
    // The log begun anew: its header, which names no log until a commit carries it.
    t_log_write.began = true;
    t_log_write.committed = false;
    std::memcpy(t_log_write.header.data(), bytes, t_log_write.header.size());
    return SQLITE_OK;
  }
  if (t_log_write.began) {
    const std::uint64_t page_size = file_bytes::big_endian(t_log_write.header.data() + 8);
    const std::uint64_t frame_size = kFrameHeader + page_size;
    const bool frame_header = amount == static_cast<int>(kFrameHeader) && offset >= 32 && page_size >= 512 &&
                              (static_cast<std::uint64_t>(offset) - 32) % frame_size == 0;
    // A commit frame's header gives the database's size in pages after its commit.
    if (t_log_write.committed || !frame_header || file_bytes::big_endian(bytes + 4) == 0) return SQLITE_OK;
    LogId id{t_log_write.header,
             FirstCommit{static_cast<std::uint32_t>((static_cast<std::uint64_t>(offset) - 32) / frame_size + 1),
                         {file_bytes::big_endian(bytes + 16), file_bytes::big_endian(bytes + 20)}}};
    // Marked once the record answered: a lack of memory on the way leaves it to the
    // next write of the commit frame.
    const int remembered = remember_written_log(file, id, LogMemory::Met::How::Begun);
    t_log_write.committed = true;
    return remembered;
  }
  if (t_log_write.remembered) return SQLITE_OK;
  const auto id = log_written_into(file, path, log);
  // A log without a commit is begun anew, at the offset above, before any frame.
  int remembered = SQLITE_OK;
  if (id) {
    const bool begun_here = file.log_begun && file.log == id;
    remembered = remember_written_log(file, *id, begun_here ? LogMemory::Met::How::Begun : LogMemory::Met::How::Own);
  }
  // Marked once the record answered: a lack of memory on the way leaves it to the next
  // write.
  t_log_write.remembered = true;
  return remembered;
}

// --- What SQLite opens is what the guard judged. The guard judges what lies beside the
// file when a connection takes its first lock; SQLite then looks for a hot journal and
// a log by their paths and opens what they name by then, which another program may
// have renamed there meanwhile. So the guard keeps, for the connection whose first
// lock this thread took last, which journal and log it judged, and SQLite may open no
// other: a journal to play, or a log, that the guard did not judge (another file, or
// the same path grown from the emptied log it set aside) is answered busy, and SQLite's
// busy handler takes the lock again, which judges it.
//
// SQLite makes these looks and opens on the thread that took the lock, within the call
// that took it; the connection itself is never reached from here (it may be closed on
// another thread meanwhile): what is needed of it is kept by value.
struct LookAhead {
  const GuardedFile* file = nullptr;  // which connection's file: compared, never used
  std::string journal;
  std::string wal;
  Looked log;
  Looked played;
  // SQLite took the file to play a hot journal: its open of the journal is judged.
  bool playing = false;
  // The connection asked for synchronous EXTRA: the played journal's removal flushes
  // its folder.
  bool flush_played_removal = false;
};
thread_local LookAhead t_look;

// Whether the file's header says write-ahead logging (byte 19, the version SQLite reads
// by, is 2), read through SQLite's own descriptor under its lock. A header that cannot
// be read is taken to say so: the connection's end then asks SQLite to turn the file
// back, which reads it again and answers for itself.
bool logging_header(GuardedFile& file) {
  unsigned char header[20] = {};
  const int rc = file.real->pMethods->xRead(file.real, header, sizeof header, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) return false;
  return rc != SQLITE_OK || header[19] == 2;
}

// The look's read of the header, kept on the file for the connection's end.
void look_at_header(GuardedFile& file) { file.logging_header_found = logging_header(file); }

// Whether the file open at `fd` begins with `bytes`.
bool begins_with(int fd, const std::string& bytes) {
  std::string found(bytes.size(), '\0');
  int error = 0;
  return file_bytes::read_at(fd, reinterpret_cast<unsigned char*>(found.data()), found.size(), 0, error) &&
         found == bytes;
}

// Whether SQLite may use the journal or the log it opened, open at `fd`, of status
// `st`, where the guard judged `looked`: the very one judged (of the same size and
// header, for a journal), or one that holds nothing (SQLite plays or folds nothing of
// an empty one). Nothing but an empty one is taken where the guard judged none.
bool as_looked(const Looked& looked, int fd, const struct statx& st) {
  if (!looked.judged || st.stx_size == 0) return true;
  return looked.identity && same_file(*looked.identity, identity_of(st)) &&
         (!looked.size || *looked.size == st.stx_size) && (!looked.header || begins_with(fd, *looked.header));
}

// What SQLite may open at `name`, a journal to play (`journal`) or a log: what the
// guard judged at this thread's lock of its file, else nothing but an empty one.
Looked looked_for(std::string_view name, bool journal) {
  if (t_look.file != nullptr && (journal ? t_look.playing && name == t_look.journal : name == t_look.wal)) {
    return journal ? t_look.played : t_look.log;
  }
  Looked none;
  none.judged = true;
  return none;
}

// The file SQLite opened with `watch`, its status, and a descriptor to read it by:
// SQLite's own where the open was watched, else (the base layer's open could not be
// watched) one of the path's, the nearest, which `own` then keeps to be closed. False
// where it cannot be told.
bool opened_status(const OpenWatch& watch, const char* name, struct statx& st, int& fd, int& own) {
  own = -1;
  if (watch.watching()) {
    fd = watch.opened();
    return fd >= 0 && status_of(fd, st);
  }
  own = open_regular(name, st);
  fd = own;
  return fd >= 0;
}

// Where the journal SQLite opened at `name` to play (`journal`), or the log it opened
// there, is not the one the guard judged at this thread's lock of its file: the note
// that names it, for the command's refusal; nullopt where SQLite may use it.
std::optional<JournalNote> unjudged(const OpenWatch& watch, const char* name, bool journal) {
  const std::string_view path(name);
  const std::string_view suffix = journal ? kJournalSuffix : kWalSuffix;
  if (!path.ends_with(suffix)) return std::nullopt;
  struct statx st;
  int fd = -1;
  int own = -1;
  const bool found = opened_status(watch, name, st, fd, own);
  const ClosedAtEnd closed(own);
  if (found && as_looked(looked_for(path, journal), fd, st)) return std::nullopt;
  const std::string database(path.substr(0, path.size() - suffix.size()));
  return JournalNote{journal_path(database), std::string(journal ? kJournalRefusalPrefix : kWalRefusalPrefix) +
                                                 std::string(path) + std::string(kChangedWhileJudged)};
}

// A connection of ours took the file shared and the guard has judged what lies beside
// it (`log`: the log it judged): SQLite is about to look for a hot journal and a log.
void begin_look(GuardedFile& file, const Looked& log) {
  t_look = {};
  t_look.file = &file;
  t_look.journal = journal_path(file.path);
  t_look.wal = wal_path(file.path);
  t_look.log = log;
  look_at_header(file);
}

// Forwards one method to the base layer's file behind a file of this layer.
template <class File, auto Member>
struct Forward;
template <class File, class R, class... A, R (*sqlite3_io_methods::*Member)(sqlite3_file*, A...)>
struct Forward<File, Member> {
  static R call(sqlite3_file* file, A... args) {
    sqlite3_file* base = reinterpret_cast<File*>(file)->real;
    return (base->pMethods->*Member)(base, args...);
  }
};

// The same for a method that answers a result code, noting why it failed (`Kept`:
// the base layer keeps the error number of this kind of call for the file).
template <class File, auto Member, bool Kept>
struct Noted;
template <class File, class... A, int (*sqlite3_io_methods::*Member)(sqlite3_file*, A...), bool Kept>
struct Noted<File, Member, Kept> {
  static int call(sqlite3_file* file, A... args) {
    sqlite3_file* base = reinterpret_cast<File*>(file)->real;
    errno = 0;
    const int rc = (base->pMethods->*Member)(base, args...);
    note_io(base, rc, Kept);
    return rc;
  }
};

// Closes the base layer's file, then ends this layer's part.
template <class File>
int close_layered(sqlite3_file* file) noexcept {
  File& layered = *reinterpret_cast<File*>(file);
  sqlite3_file* base = layered.real;
  const int rc = base->pMethods != nullptr ? base->pMethods->xClose(base) : SQLITE_OK;
  layered.~File();
  return rc;
}

// The methods of one version, each forwarded to the base layer's file: a file of the
// base layer is served by the table of its own version, so SQLite calls no method that
// the base layer lacks.
template <class File>
constexpr sqlite3_io_methods forwarding_methods(int version) {
  sqlite3_io_methods methods{};
  methods.iVersion = version;
  methods.xClose = close_layered<File>;
  methods.xRead = Noted<File, &sqlite3_io_methods::xRead, true>::call;
  methods.xWrite = Noted<File, &sqlite3_io_methods::xWrite, true>::call;
  methods.xTruncate = Noted<File, &sqlite3_io_methods::xTruncate, true>::call;
  methods.xSync = Noted<File, &sqlite3_io_methods::xSync, true>::call;
  methods.xFileSize = Noted<File, &sqlite3_io_methods::xFileSize, true>::call;
  methods.xLock = Noted<File, &sqlite3_io_methods::xLock, true>::call;
  methods.xUnlock = Noted<File, &sqlite3_io_methods::xUnlock, true>::call;
  methods.xCheckReservedLock = Noted<File, &sqlite3_io_methods::xCheckReservedLock, true>::call;
  methods.xFileControl = Forward<File, &sqlite3_io_methods::xFileControl>::call;
  methods.xSectorSize = Forward<File, &sqlite3_io_methods::xSectorSize>::call;
  methods.xDeviceCharacteristics = Forward<File, &sqlite3_io_methods::xDeviceCharacteristics>::call;
  if (version >= 2) {
    methods.xShmMap = Noted<File, &sqlite3_io_methods::xShmMap, false>::call;
    methods.xShmLock = Noted<File, &sqlite3_io_methods::xShmLock, false>::call;
    methods.xShmBarrier = Forward<File, &sqlite3_io_methods::xShmBarrier>::call;
    methods.xShmUnmap = Forward<File, &sqlite3_io_methods::xShmUnmap>::call;
  }
  if (version >= 3) {
    methods.xFetch = Noted<File, &sqlite3_io_methods::xFetch, false>::call;
    methods.xUnfetch = Forward<File, &sqlite3_io_methods::xUnfetch>::call;
  }
  return methods;
}
constexpr int kNewestMethods = 3;

// The reads whose failure names the file: how the file is named, the fault point that
// fails the read above the base layer, and the one that fails the system's read below it.
struct NamedReads {
  std::string_view subject;
  const char* fault_point;
  const char* system_fault_point;
};
constexpr NamedReads kDatabaseReads{kDatabaseRefusalPrefix, kFaultDatabaseRead, kFaultDatabaseSystemRead};
constexpr NamedReads kLogReads{kWalRefusalPrefix, kFaultLogReadBySqlite, kFaultLogSystemRead};

// SQLite's read of the database file or its log, at `path`, whose failure is noted with
// the file. A read the disk refused is answered as the I/O error it is: the base layer
// answers some (EIO, ENXIO, ERANGE) as SQLITE_IOERR_CORRUPTFS, which SQLite's statements
// turn into "database disk image is malformed".
template <class File>
int read_named(const NamedReads& reads, std::string_view path, sqlite3_file* file, void* out, int amount,
               sqlite3_int64 offset) {
  int rc = SQLITE_IOERR_READ;
  if (fault::hit(reads.fault_point)) {
    t_io_note = {rc, EIO, {}};
  } else {
    t_system_read_fault = reads.system_fault_point;
    rc = Noted<File, &sqlite3_io_methods::xRead, true>::call(file, out, amount, offset);
    t_system_read_fault = nullptr;
  }
  if (rc == SQLITE_IOERR_CORRUPTFS) {
    if (t_io_note.code == rc) t_io_note.code = SQLITE_IOERR_READ;
    rc = SQLITE_IOERR_READ;
  }
  if (io_failure(rc) && t_io_note.code == rc) {
    t_io_note.named = std::string(reads.subject) + std::string(path) + std::string(kReadRefused);
  }
  return rc;
}

// --- SQLite's writes of the database file and of its rollback journal: one that fails
// (a full disk, a quota, a disk that refuses it) is noted with the file, since SQLite's
// "database or disk is full" names none, and the disk may be full for the journal
// alone.

// The files whose failed writes are named: how the file is named, and the fault point
// that fails the system's write below the base layer.
struct NamedWrites {
  std::string_view subject;
  const char* system_fault_point;
};
constexpr NamedWrites kDatabaseWrites{kDatabaseRefusalPrefix, kFaultDatabaseSystemWrite};
constexpr NamedWrites kJournalWrites{kJournalRefusalPrefix, kFaultJournalSystemWrite};

// SQLite's write, cut or flush (`Member`) of the file at `path`, whose failure is noted
// with the file. The base layer answers a write short for want of room as SQLITE_FULL
// and keeps no error number for it: the file is named all the same.
template <class File, auto Member, class... A>
int write_named(const NamedWrites& writes, std::string_view path, sqlite3_file* file, A... args) {
  t_system_write_fault = writes.system_fault_point;
  const int rc = Noted<File, Member, true>::call(file, args...);
  t_system_write_fault = nullptr;
  if (!io_failure(rc)) return rc;
  if (t_io_note.code != rc) t_io_note = {rc, 0, {}};
  t_io_note.named = std::string(writes.subject) + std::string(path) + std::string(kWriteRefused);
  return rc;
}

// --- The writes the record follows (identity_record.cpp's record_file_written). The
// layer watches each write of a connection of the program's from its start to its end:
// a transaction under the rollback journal from its first write to the file to the
// unlock that ends it; a fold from the lock it takes (the file's, straight from a
// shared lock, as a connection folds its log as it closes or leaves write-ahead
// logging; or the log's checkpoint lock) to the log's removal, or the lock's release.
// It notes what the write changed, and the record follows once the write is made,
// before the file is let go: a transaction rolled back writes page 1 back as it was and
// changes no content; a write killed leaves the record as it was, keeping its logs,
// which only ever has them folded while they stand there. Nothing is watched where the
// record keeps no log of the file, nor where it is not the record of this file.
using Watch = GuardedFile::Watch;

// The connection whose fold this thread watches, for SQLite's removal of the log.
thread_local GuardedFile* t_folding = nullptr;

// Whether SQLite is playing a hot journal into `file` on this thread: that writes the
// file back as it was, and is no write of the program's.
bool playing_journal(const GuardedFile& file) {
  return t_look.file == &file && t_look.playing && t_look.played.identity.has_value();
}

// The page size header bytes 16-17 give.
std::uint32_t page_size_of(const unsigned char* header) {
  const std::uint32_t size = (std::uint32_t{header[16]} << 8) | header[17];
  return size == 1 ? 65536 : size;
}

// The watch of a write of `kind` beginning now, or nullopt where the record does not
// name the file, remembers no log of it, or the file's header cannot be read.
std::optional<Watch> watch_start(GuardedFile& file, Watch::Kind kind) {
  if (!file.identified) return std::nullopt;
  RecordRead recorded;
  {
    const std::lock_guard lock(g_records_mutex);
    recorded = look_up_record(file.path);
  }
  if (recorded.identity != file.identity) return std::nullopt;
  Watch watch;
  watch.kind = kind;
  unsigned char header[100] = {};
  if (read_file_header(file, reinterpret_cast<char*>(header), sizeof header) != 0) return std::nullopt;
  watch.counter = file_bytes::big_endian(header + 24);
  watch.page_size = page_size_of(header);
  watch.written.before = remembered_logs(file, recorded);
  if (watch.written.before.met.empty()) return std::nullopt;
  if (kind == Watch::Kind::Commit && watch.page_size >= 512) {
    watch.page_one.resize(watch.page_size);
    if (read_file_header(file, reinterpret_cast<char*>(watch.page_one.data()), static_cast<int>(watch.page_size)) !=
        0) {
      return std::nullopt;
    }
  }
  if (kind == Watch::Kind::Fold) {
    const std::string wal = wal_path(file.path);
    struct statx st;
    if (const int fd = open_regular(wal, st); fd >= 0) {
      const ClosedAtEnd closed(fd);
      watch.written.folded = log_in(fd, st.stx_size, file.log);
    }
  }
  return watch;
}

// Notes a write of `amount` bytes at `offset` into the file under `watch`.
void note_write(Watch& watch, int amount, sqlite3_int64 offset) {
  if (watch.kind == Watch::Kind::Commit) {
    if (offset != 0) watch.other_pages = true;
    return;
  }
  if (watch.page_size < 512 || amount != static_cast<int>(watch.page_size) || offset % watch.page_size != 0) return;
  watch.pages_written = true;
}

// Whether page 1 `now` differs from `before` beyond what a switch of the journal mode
// writes: its mode bytes (18-19), change counter (24-27), and the counter and version
// number it was written by (92-99).
bool content_of_page_one_changed(const std::vector<unsigned char>& before, const std::vector<unsigned char>& now) {
  if (before.size() != now.size()) return true;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const bool mode_or_counter = i == 18 || i == 19 || (i >= 24 && i < 28) || (i >= 92 && i < 100);
    if (!mode_or_counter && before[i] != now[i]) return true;
  }
  return false;
}

// What the record follows of the write `watch` saw of `file`, once it has ended: whether
// it changed the content.
void follow_write(GuardedFile& file, Watch& watch) {
  FileWritten& written = watch.written;
  if (watch.kind == Watch::Kind::Commit) {
    // A commit counts the counter on; a rollback writes page 1 back as it was.
    std::vector<unsigned char> now(watch.page_size);
    if (now.empty() || read_file_header(file, reinterpret_cast<char*>(now.data()), static_cast<int>(now.size())) != 0) {
      return;
    }
    const std::uint32_t counter = file_bytes::big_endian(now.data() + 24);
    written.content = counter != watch.counter && (watch.other_pages || content_of_page_one_changed(watch.page_one, now));
  } else {
    // A fold that wrote no page changed nothing.
    written.content = watch.pages_written;
  }
  record_file_written(file, written);
}

// Ends the watch of `file`'s write, and the record follows what it made, if anything.
// Called once SQLite's own step is done (its lock let go, its log removed): a lack of
// memory on the way leaves the memory as it was, which only makes it forget, so that a
// log it would have set aside is judged as if nothing were remembered.
void watch_end(GuardedFile& file) noexcept {
  if (!file.watch) return;
  Watch watch = std::move(*file.watch);
  file.watch.reset();
  if (t_folding == &file) t_folding = nullptr;
  try {
    follow_write(file, watch);
  } catch (const std::bad_alloc&) {
    platform::renew_start_reserve();
  } catch (...) {
    // Whatever else fails here only makes the memory forget: nothing crosses SQLite.
  }
}

// A fold of `file`'s log begins (`by_checkpoint_lock`: under the log's checkpoint lock,
// which ends it when let go). Called once SQLite holds that lock: a lack of memory on
// the way leaves the fold unwatched, which only makes the memory forget.
void fold_starts(GuardedFile& file, bool by_checkpoint_lock) noexcept {
  if (file.watch || playing_journal(file)) return;
  try {
    file.watch = watch_start(file, Watch::Kind::Fold);
  } catch (const std::bad_alloc&) {
    platform::renew_start_reserve();
    return;
  } catch (...) {
    return;  // unwatched: the memory forgets, and nothing crosses SQLite
  }
  if (!file.watch) return;
  file.watch->by_checkpoint_lock = by_checkpoint_lock;
  t_folding = &file;
}

// SQLite asks whether the file still stands at its path as it opens the journal, and
// then writes and flushes the journal: a file renamed over meanwhile would take the save
// into the file no longer there, answered as made. So the save's first write to the file
// asks again, and is refused as SQLite refuses one where the file has moved. SQLite then
// rolls the save back, writing back what the journal holds into a file nothing was
// written to, and removes the journal; the file at the path is never touched. A move
// after that first write is one after the save.
int file_write(sqlite3_file* handle, const void* in, int amount, sqlite3_int64 offset) {
  GuardedFile& file = guarded(handle);
  no_memory_where_armed(kWriteEntry);
  if (file.first_write_pending) {
    hold_at(kFaultHoldBeforeFirstWrite);
    // Asked once the step has answered: a lack of memory on the way leaves it to the
    // next write.
    const bool moved = has_moved(file);
    file.first_write_pending = false;
    if (moved) return SQLITE_READONLY_DBMOVED;
  }
  // A write outside any fold is a transaction under the rollback journal (the switch
  // out of write-ahead logging writes its page 1 so, once its fold has ended).
  if (!file.watch && !file.write_watched && file.watched && !playing_journal(file)) {
    // Marked once the watch is begun: a lack of memory on the way leaves it to the next
    // write.
    file.watch = watch_start(file, Watch::Kind::Commit);
    file.write_watched = true;
  }
  if (file.watch) note_write(*file.watch, amount, offset);
  return write_named<GuardedFile, &sqlite3_io_methods::xWrite>(kDatabaseWrites, file.path, handle, in, amount,
                                                               offset);
}
int file_truncate(sqlite3_file* handle, sqlite3_int64 size) {
  GuardedFile& file = guarded(handle);
  no_memory_where_armed(kTruncateEntry);
  if (file.watch && file.watch->kind == Watch::Kind::Commit) file.watch->other_pages = true;
  return write_named<GuardedFile, &sqlite3_io_methods::xTruncate>(kDatabaseWrites, file.path, handle, size);
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) noexcept {
  t_read_descriptor = &guarded(file).descriptor;
  const int rc = answered(kReadEntry, [&] {
    no_memory_where_armed(kReadEntry);
    return read_named<GuardedFile>(kDatabaseReads, guarded(file).path, file, out, amount, offset);
  });
  t_read_descriptor = nullptr;
  return rc;
}

// SQLite opens the log's shared-memory file at the first map, and answers a failed open
// with a code that names no file. A map the system refuses for want of memory (an
// address-space limit; the log's index of a large log is mapped a region at a time) is
// a lack of memory, which SQLite would answer as "disk I/O error": it is answered as
// SQLite's own, naming the file.
int file_shm_map(sqlite3_file* handle, int region, int size, int extend, void volatile** out) {
  GuardedFile& file = guarded(handle);
  no_memory_where_armed(kShmMapEntry);
  const std::string shm = shm_path(file.path);
  const OpenWatch watch(shm.c_str(), kFaultShmOpenBySqlite);
  errno = 0;
  t_system_map_fault = kFaultShmSystemMap;
  const int rc = file.real->pMethods->xShmMap(file.real, region, size, extend, out);
  t_system_map_fault = nullptr;
  const int error = watch.first_error_or(errno);
  note_io(file.real, rc, false);
  if (io_failure(rc) && error == ENOMEM) {
    note_failure(SQLITE_NOMEM, kShmRefusalPrefix.data(), shm.c_str(), kCannotBeMapped.data(), error);
    return SQLITE_IOERR_NOMEM;
  }
  if ((rc & 0xff) == SQLITE_READONLY && watch.first_error() != 0) {
    // Opened at the second try, for reading only: SQLite answers a write with "attempt to
    // write a readonly database".
    t_journal_note = {journal_path(file.path),
                      named_refusal(kShmRefusalPrefix, shm, kJournalRefusalCause, watch.first_error()), true};
  }
  if ((rc & 0xff) != SQLITE_CANTOPEN || error == 0) return rc;
  file.refusal = named_refusal(kShmRefusalPrefix, shm, kJournalRefusalCause, error);
  return open_answer(rc, error);
}

int file_sync(sqlite3_file* file, int flags) {
  no_memory_where_armed(kSyncEntry);
  if (guarded(file).watched && fault::hit(kFaultDatabaseSync)) return SQLITE_IOERR_FSYNC;
  return write_named<GuardedFile, &sqlite3_io_methods::xSync>(kDatabaseWrites, guarded(file).path, file, flags);
}

// The base layer's lock or unlock of the file, its failure noted.
int base_lock(GuardedFile& file, int (*sqlite3_io_methods::*method)(sqlite3_file*, int), int level) {
  errno = 0;
  const int rc = (file.real->pMethods->*method)(file.real, level);
  note_io(file.real, rc, true);
  return rc;
}

// The guard's work at a lock of the file once the base layer granted it: what lies
// beside the file judged. SQLITE_OK, or the code the lock is refused with.
int judge_at_lock(GuardedFile& file, int held, int level, bool log_beside) {
  no_memory_where_armed(kLockEntry);
  int checked = SQLITE_OK;
  if (held == SQLITE_LOCK_NONE && level == SQLITE_LOCK_SHARED) {
    // SQLite is about to look for a hot journal, then for a log. A log that lay there
    // at none of the guard's looks is judged as none: SQLite may open an empty one only.
    Looked log;
    log.judged = file.identified;
    if (!file.watched) checked = settle_journal_for_reader(file);
    if (checked == SQLITE_OK) {
      checked = log_beside ? settle_write_ahead_log(file, log) : refuse_odd_index_of_logging_file(file);
    }
    if (checked == SQLITE_OK && !log_beside) checked = settle_log_to_come(file);
    if (checked == SQLITE_OK) {
      begin_look(file, log);
      file.log = log.log;
      file.log_begun = false;
      hold_at(kFaultHoldBeforeSqliteLooks);
    }
  } else if (file.watched && held == SQLITE_LOCK_SHARED) {
    if (level == SQLITE_LOCK_EXCLUSIVE) {
      // Straight from shared to exclusive: SQLite plays a hot journal, once judged, or
      // folds its log at its close (or as it leaves write-ahead logging). What the
      // record keeps of the logs follows the fold once it is made.
      Looked played;
      checked = settle_hot_journal(file, played);
      if (checked == SQLITE_OK) {
        if (t_look.file != &file) begin_look(file, Looked{});
        const bool journal_to_play = played.identity.has_value();
        t_look.played = std::move(played);
        t_look.playing = true;
        t_look.flush_played_removal = file.asks_extra;
        // Where no journal is to be played, SQLite folds its log.
        if (!journal_to_play) fold_starts(file, false);
      }
    }
  }
  return checked;
}

int file_lock(sqlite3_file* handle, int level) {
  GuardedFile& file = guarded(handle);
  file.refusal.clear();
  const int held = file.lock;
  if (!t_journal_note.journal.empty() && t_journal_note.journal == journal_path(file.path) &&
      (held == SQLITE_LOCK_NONE || !t_journal_note.retried)) {
    t_journal_note = {};
  }
  if (held == SQLITE_LOCK_NONE) {
    t_io_note = {};
    forget_failure();
  }
  bool log_beside = false;
  if ((held == SQLITE_LOCK_NONE && level == SQLITE_LOCK_SHARED) || level == SQLITE_LOCK_RESERVED) {
    if (const int refused = refuse_odd_neighbour(file, log_beside); refused != SQLITE_OK) return refused;
  }
  const int rc = base_lock(file, &sqlite3_io_methods::xLock, level);
  if (rc != SQLITE_OK) return rc;
  file.lock = std::max(held, level);
  const bool looked_before = t_look.file == &file;
  const int checked = answered(kLockEntry, [&] { return judge_at_lock(file, held, level, log_beside); });
  if (checked != SQLITE_OK) {
    (void)file.real->pMethods->xUnlock(file.real, held);
    file.lock = held;
    // A look begun at this refused lock is none.
    if (!looked_before && t_look.file == &file) t_look = {};
  } else if (level == SQLITE_LOCK_RESERVED && file.watched) {
    file.first_write_pending = true;
  }
  return checked;
}

// SQLite's locks in the log's shared-memory file: the write lock (0), taken to write
// into the log or to rebuild its index, and the checkpoint lock (1), taken to fold the
// log into the file.
constexpr int kLogCheckpointLock = 1;

int file_shm_lock(sqlite3_file* handle, int offset, int n, int flags) {
  GuardedFile& file = guarded(handle);
  const bool taken = flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
  const bool ours = taken && file.watched && file.identified;
  if (ours && offset <= kLogCheckpointLock && n > 0) {
    no_memory_where_armed(kShmLockEntry);
    file.refusal.clear();
  }
  // The checkpoint lock alone: a checkpoint folds the log into the file under it (the
  // log's recovery takes it with the locks after it, and writes no file).
  const bool checkpoint_lock = offset == kLogCheckpointLock && n == 1;
  if (checkpoint_lock && (flags & SQLITE_SHM_UNLOCK) != 0 && file.watch && file.watch->by_checkpoint_lock) {
    watch_end(file);
  }
  // The log's write lock is the first byte. Its path is made before the lock is taken:
  // nothing that may fail comes once it is.
  const bool write_lock = offset == 0 && n > 0;
  std::string log = ours && write_lock ? wal_path(file.path) : std::string();
  const int rc = Noted<GuardedFile, &sqlite3_io_methods::xShmLock, false>::call(handle, offset, n, flags);
  if (rc == SQLITE_OK && checkpoint_lock && taken && file.watched) fold_starts(file, true);
  if (rc == SQLITE_OK && write_lock) {
    if (ours) {
      t_log_write = {&file, std::move(log), false};
    } else if ((flags & SQLITE_SHM_UNLOCK) != 0 && t_log_write.file == &file) {
      t_log_write = {};
    }
  }
  return rc;
}

int file_unlock(sqlite3_file* handle, int level) noexcept {
  GuardedFile& file = guarded(handle);
  if (level < SQLITE_LOCK_RESERVED) file.first_write_pending = false;
  // The write ends as the file is let go: the record follows it first.
  if (file.watch && (level < SQLITE_LOCK_RESERVED || (level < SQLITE_LOCK_EXCLUSIVE &&
                                                     file.watch->kind == Watch::Kind::Fold &&
                                                     !file.watch->by_checkpoint_lock))) {
    watch_end(file);
  }
  if (level < SQLITE_LOCK_RESERVED) file.write_watched = false;
  const int rc = base_lock(file, &sqlite3_io_methods::xUnlock, level);
  if (rc == SQLITE_OK) file.lock = std::min(file.lock, level);
  if (t_look.file == &file && level == SQLITE_LOCK_NONE) {
    t_look = {};
  } else if (t_look.file == &file && t_look.playing && level < SQLITE_LOCK_EXCLUSIVE) {
    // The journal is played, or was never there.
    t_look.playing = false;
    look_at_header(file);
  }
  return rc;
}

// Why a connection that asked to write holds the file for reading only, for a write
// SQLite refuses as read-only: the cause of the open's first try, else, where that is
// not known, why the file's mode refuses the program's user. Asked of the path, never
// through a descriptor of this process's own: its close would drop SQLite's locks.
// Empty where neither tells.
std::string read_only_refusal(const GuardedFile& file) {
  int error = file.read_only_cause;
  if (error == 0 && ::faccessat(AT_FDCWD, file.path, W_OK, AT_EACCESS) != 0) error = errno;
  if (error == 0) return {};
  return named_refusal(kDatabaseRefusalPrefix, file.path, kDatabaseCannotBeWritten, error);
}

// Whether `text` is `word`, letters of either case.
bool same_word(const char* text, std::string_view word) {
  return text != nullptr && std::strlen(text) == word.size() && ::strncasecmp(text, word.data(), word.size()) == 0;
}

// SQLite tells the file of each pragma (its name and its value, null where it only
// reads) before it runs it, and so before the pragma's own read of the schema, which
// plays a hot journal: a connection that sets synchronous to EXTRA has it played under
// SQLite's default, which removes the journal without flushing the folder. The file
// keeps what was asked, so that the play removes it as EXTRA would. It keeps too that
// the connection set the journal mode itself, which it then leaves as it ends.
void note_pragma(GuardedFile& file, char** pragma) {
  if (pragma[2] == nullptr) return;
  if (same_word(pragma[1], "journal_mode")) file.set_journal_mode = true;
  if (!same_word(pragma[1], "synchronous")) return;
  file.asks_extra = same_word(pragma[2], "extra") || same_word(pragma[2], "3");
}

// The text of the refusal of the file's last lock or write, or of a note of this thread
// about it, for the code its command failed with (`asked.code`).
void refusal_asked(const GuardedFile& file, RefusalAsked& asked) {
  const bool noted = file.refusal.empty() && !t_journal_note.journal.empty() &&
                     t_journal_note.journal == journal_path(file.path) &&
                     (!t_journal_note.retried || retry_explains(file, asked.code));
  asked.text = noted ? t_journal_note.text : file.refusal;
  if (asked.text.empty() && asked.code == SQLITE_READONLY_DBMOVED) {
    asked.text = std::string(kDatabaseRefusalPrefix) + file.path + std::string(kMovedWhileWritten);
  }
  if (asked.text.empty() && file.read_only_stand && (asked.code & 0xff) == SQLITE_READONLY) {
    asked.text = read_only_refusal(file);
  }
  if (asked.text.empty() && (asked.code & 0xff) == SQLITE_CORRUPT) asked.text = unfolded_log_refusal(file);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  if (op == kRefusalControl) {
    // Asked by the program itself, through SQLite: a text that cannot be had is said so.
    RefusalAsked& asked = *static_cast<RefusalAsked*>(arg);
    try {
      refusal_asked(guarded(file), asked);
    } catch (const std::bad_alloc&) {
      asked.lacked_memory = true;
      return SQLITE_NOMEM;
    }
    return SQLITE_OK;
  }
  if (op == kLoggingHeaderControl) {
    const GuardedFile& asked = guarded(file);
    *static_cast<int*>(arg) = asked.watched && asked.logging_header_found && !asked.set_journal_mode ? 1 : 0;
    return SQLITE_OK;
  }
  no_memory_where_armed(kControlEntry);
  if (op == SQLITE_FCNTL_PRAGMA) note_pragma(guarded(file), static_cast<char**>(arg));
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int file_close(sqlite3_file* handle) noexcept {
  if (t_look.file == &guarded(handle)) t_look = {};
  if (t_log_write.file == &guarded(handle)) t_log_write = {};
  if (t_folding == &guarded(handle)) t_folding = nullptr;
  return close_layered<GuardedFile>(handle);
}

constexpr sqlite3_io_methods database_methods(int version) {
  sqlite3_io_methods methods = forwarding_methods<GuardedFile>(version);
  methods.xClose = file_close;
  methods.xRead = file_read;
  methods.xWrite = Guarded<kWriteEntry, file_write>::call;
  methods.xTruncate = Guarded<kTruncateEntry, file_truncate>::call;
  if (version >= 2) methods.xShmMap = Guarded<kShmMapEntry, file_shm_map>::call;
  methods.xSync = Guarded<kSyncEntry, file_sync>::call;
  methods.xLock = Guarded<kLockEntry, file_lock>::call;
  methods.xUnlock = file_unlock;
  methods.xFileControl = Guarded<kControlEntry, file_control>::call;
  if (version >= 2) methods.xShmLock = Guarded<kShmLockEntry, file_shm_lock>::call;
  return methods;
}

constexpr sqlite3_io_methods kMethods[] = {database_methods(1), database_methods(2), database_methods(3)};

// --- Every other file SQLite opens through the layer (the main journal, a log, a
// super-journal, a temporary file): each call that fails is noted, and a read of the
// main journal or of a log that fails is named.

struct OtherFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string path;
  bool main_journal;
  bool log;
};
static_assert(sizeof(OtherFile) <= kRealOffset);

OtherFile& other_file(sqlite3_file* file) { return *reinterpret_cast<OtherFile*>(file); }

// SQLite reads a journal's first byte to tell whether it is hot before any step of this
// layer runs, and meets a read error with a code that names nothing. A read of a log is
// named as one of the database file is.
int other_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  OtherFile& other = other_file(file);
  no_memory_where_armed(kOtherReadEntry);
  if (other.log) {
    return read_named<OtherFile>(kLogReads, other.path, file, out, amount, offset);
  }
  if (!other.main_journal) return Noted<OtherFile, &sqlite3_io_methods::xRead, true>::call(file, out, amount, offset);
  int rc = SQLITE_IOERR_READ;
  int error = EIO;
  if (!fault::hit(kFaultJournalReadBySqlite)) {
    rc = Noted<OtherFile, &sqlite3_io_methods::xRead, true>::call(file, out, amount, offset);
    error = t_io_note.code == rc ? t_io_note.error : 0;
  }
  if ((rc & 0xff) == SQLITE_IOERR && rc != SQLITE_IOERR_SHORT_READ) {
    t_journal_note = {other.path,
                      named_refusal(kJournalRefusalPrefix, other.path, kJournalCannotBeRead, error != 0 ? error : EIO)};
  }
  return rc;
}

// A write, cut or flush of the main journal is named; of any other file, only noted.
template <auto Member, class... A>
int other_write(sqlite3_file* file, A... args) {
  OtherFile& other = other_file(file);
  if (!other.main_journal) return Noted<OtherFile, Member, true>::call(file, args...);
  return write_named<OtherFile, Member>(kJournalWrites, other.path, file, args...);
}

// A write into a log: the record keeps the log's header before it.
int other_log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  OtherFile& other = other_file(file);
  no_memory_where_armed(kOtherWriteEntry);
  if (other.log) {
    if (const int refused = before_log_write(other.path, other.real, data, amount, offset); refused != SQLITE_OK) {
      return refused;
    }
  }
  return other_write<&sqlite3_io_methods::xWrite>(file, data, amount, offset);
}

int other_truncate(sqlite3_file* file, sqlite3_int64 size) {
  no_memory_where_armed(kOtherTruncateEntry);
  return other_write<&sqlite3_io_methods::xTruncate>(file, size);
}
int other_sync(sqlite3_file* file, int flags) {
  no_memory_where_armed(kOtherSyncEntry);
  return other_write<&sqlite3_io_methods::xSync>(file, flags);
}

constexpr sqlite3_io_methods other_methods(int version) {
  sqlite3_io_methods methods = forwarding_methods<OtherFile>(version);
  methods.xRead = Guarded<kOtherReadEntry, other_read>::call;
  methods.xWrite = Guarded<kOtherWriteEntry, other_log_write>::call;
  methods.xTruncate = Guarded<kOtherTruncateEntry, other_truncate>::call;
  methods.xSync = Guarded<kOtherSyncEntry, other_sync>::call;
  return methods;
}

constexpr sqlite3_io_methods kOtherMethods[] = {other_methods(1), other_methods(2), other_methods(3)};

// SQLite's open of any file but a database file, into `other` (made, its base layer's
// file not yet opened).
int open_other_file(OtherFile& other, const char* name, int flags, int* out_flags) {
  if (name != nullptr) other.path = name;
  other.main_journal = name != nullptr && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
  other.log = name != nullptr && (flags & SQLITE_OPEN_WAL) != 0;
  const OpenWatch watch(name, other.main_journal ? kFaultJournalOpenBySqlite
                              : other.log        ? kFaultLogOpenBySqlite
                                                 : nullptr);
  errno = 0;
  int opened = 0;
  int rc = g_base->xOpen(g_base, name, other.real, flags, &opened);
  if (out_flags != nullptr) *out_flags = opened;
  if (rc == SQLITE_OK) no_memory_where_armed(kOpenEntry);
  const bool retried =
      rc == SQLITE_OK && (flags & SQLITE_OPEN_READWRITE) != 0 && (opened & SQLITE_OPEN_READONLY) != 0;
  const bool to_play = other.main_journal && (flags & SQLITE_OPEN_READWRITE) != 0 &&
                       (flags & SQLITE_OPEN_CREATE) == 0;
  if (rc != SQLITE_OK) {
    const int error = watch.first_error_or(errno);
    rc = open_answer(rc, error);
    note_failed_open(name, flags, rc, error);
  } else if (auto other_than_judged = (to_play || other.log) ? unjudged(watch, name, to_play) : std::nullopt) {
    // Another journal or log than the one judged: SQLite is answered busy, and its
    // busy handler takes the lock again, which judges it.
    (void)other.real->pMethods->xClose(other.real);
    other.real->pMethods = nullptr;
    rc = SQLITE_BUSY;
    t_journal_note = std::move(*other_than_judged);
  } else if (retried && other.main_journal) {
    // SQLite opens a journal for writing only to write it or to play it, and cannot
    // use one open for reading only: where it asks how the file was opened (to play
    // it), it fails the open itself, "unable to open database file"; where it does not
    // (a new write's journal), it would write into it and fail at each write ("Bad
    // file descriptor"). The open fails here, named with its first try's cause.
    (void)other.real->pMethods->xClose(other.real);
    other.real->pMethods = nullptr;
    rc = SQLITE_CANTOPEN;
    note_failed_open(name, flags, rc, watch.first_error());
  } else if (retried) {
    note_open(name, flags, watch.first_error(), true);
  }
  return rc;
}

// The layer's part of a file whose open failed on an exception, `layered` made in
// `file`: the base layer's file closed where it was opened, the part ended, and no
// methods left for SQLite to call (it closes no file whose methods are unset).
template <class File>
void undo_open(sqlite3_file* file, File& layered) noexcept {
  if (layered.real->pMethods != nullptr) (void)layered.real->pMethods->xClose(layered.real);
  layered.~File();
  file->pMethods = nullptr;
}

int open_other(const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* other = new (file) OtherFile{};
  other->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  other->real->pMethods = nullptr;
  int rc = SQLITE_OK;
  try {
    rc = open_other_file(*other, name, flags, out_flags);
  } catch (...) {
    undo_open(file, *other);
    throw;
  }
  // SQLite closes a file whose methods are set, even when its open failed.
  if (other->real->pMethods == nullptr) {
    other->~OtherFile();
    return rc;
  }
  other->base.pMethods = &kOtherMethods[std::clamp(other->real->pMethods->iVersion, 1, kNewestMethods) - 1];
  return rc;
}

// SQLite's open of a database file into `guarded_file` (made, its base layer's file not
// yet opened).
int open_database_file(GuardedFile& guarded_file, const char* name, int flags, int* out_flags) {
  guarded_file.path = name;
  int opened = 0;
  int rc = SQLITE_OK;
  int first_error = 0;
  {
    const OpenWatch watch(name, kFaultDatabaseOpenBySqlite);
    errno = 0;
    rc = g_base->xOpen(g_base, name, guarded_file.real, flags, &opened);
    if (const int error = watch.first_error_or(errno); rc != SQLITE_OK && error != 0) {
      rc = open_answer(rc, error);
      t_open_note = {rc, named_refusal(kDatabaseRefusalPrefix, name, kJournalRefusalCause, error)};
    }
    first_error = watch.first_error();
  }
  if (out_flags != nullptr) *out_flags = opened;
  if (rc != SQLITE_OK || guarded_file.real->pMethods == nullptr) return rc;
  no_memory_where_armed(kOpenEntry);
  const bool asked_to_write = (flags & SQLITE_OPEN_READWRITE) != 0;
  guarded_file.watched = asked_to_write && (opened & SQLITE_OPEN_READONLY) == 0;
  guarded_file.read_only_stand = asked_to_write && (opened & SQLITE_OPEN_READONLY) != 0;
  if (guarded_file.read_only_stand) guarded_file.read_only_cause = first_error;
  identify_on_open(guarded_file);
  return rc;
}

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // The locks refuse a journal, log or super-journal path that holds what SQLite must
  // not open; this stops one that appeared since from being opened at all.
  constexpr int kNeighbours = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
  if (name != nullptr && (flags & kNeighbours) != 0 && unusable_entry(name)) return SQLITE_CANTOPEN;
  const bool database = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (!database) return open_other(name, file, flags, out_flags);
  // A read error of this open (SQLite reads the header as it opens) is this file's.
  t_io_note = {};
  t_open_note = {};
  forget_failure();
  auto* guarded_file = new (file) GuardedFile{};
  guarded_file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  guarded_file->real->pMethods = nullptr;
  int rc = SQLITE_OK;
  try {
    rc = open_database_file(*guarded_file, name, flags, out_flags);
  } catch (...) {
    undo_open(file, *guarded_file);
    throw;
  }
  // SQLite closes a file whose methods are set, even when its open failed.
  if (guarded_file->real->pMethods == nullptr) return rc;
  guarded_file->base.pMethods = &kMethods[std::clamp(guarded_file->real->pMethods->iVersion, 1, kNewestMethods) - 1];
  return rc;
}

// --- The flush of a rollback journal's removal. Under the rollback journal a commit is
// the journal's removal, and it is on disk only once the data folder is flushed. The
// base layer's removal flushes the folder where asked, but counts a folder it cannot
// open as flushed: SQLite then answers the commit as made, and a disk error that stops
// the file system right after (its folder's open already failing) brings the journal
// back, which the next start plays, rolling the answered commit back. So the layer
// flushes the folder itself, each step checked. It opens the folder before the journal
// goes: one that cannot be opened leaves the journal where it is, the commit is not
// made, and the next connection plays the journal back. A flush that fails once the
// journal is gone leaves the commit in the file, but not answered as made. Either fails
// the removal with the folder's I/O error, which fails the commit (or the play), noted
// with the folder and the cause.

// Notes the folder's step that failed with `error`, for the command's text.
void note_folder_failure(const std::string& folder, std::string_view step, int error) {
  t_io_note = {SQLITE_IOERR_DIR_FSYNC, error, std::string(kDataFolderPrefix) + folder + std::string(step)};
}

// The data folder `folder`, open for the flush of a journal's removal; -1 where it
// cannot be opened, noted.
int open_folder_to_flush(const std::string& folder) {
  int error = armed_system_error(kFaultJournalRemovalFolderOpen, EIO);
  int fd = -1;
  if (error == 0) {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno;
  }
  if (fd < 0) note_folder_failure(folder, kFolderCannotBeOpenedToFlush, error);
  return fd;
}

// Flushes the folder open at `fd` once the journal is gone: SQLITE_OK, or the folder's
// I/O error, noted.
int flush_removal(int fd, const std::string& folder) {
  int error = armed_system_error(kFaultJournalRemovalFolderSync, EIO);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (error == 0) return SQLITE_OK;
  note_folder_failure(folder, kFolderCannotBeFlushed, error);
  return SQLITE_IOERR_DIR_FSYNC;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  const std::string_view path = name != nullptr ? std::string_view(name) : std::string_view();
  const bool journal = path.ends_with(kJournalSuffix);
  no_memory_where_armed(kDeleteEntry);
  // What stands at a journal's or a log's path and is not a regular file is the user's.
  if ((journal || path.ends_with(kWalSuffix)) && odd_entry(name)) return SQLITE_IOERR_DELETE;
  if (journal && t_look.playing && path == t_look.journal && t_look.flush_played_removal) sync_folder = 1;
  if (journal && sync_folder == 0 && fault::hit(kFaultJournalRemovedUnflushed)) return SQLITE_IOERR_DELETE;
  // A journal's removal that must reach the disk: its folder's flush is the layer's own.
  const bool flushed_here = journal && (sync_folder & 1) != 0;
  const std::string folder = flushed_here ? folder_of(path) : std::string();
  const int folder_fd = flushed_here ? open_folder_to_flush(folder) : -1;
  if (flushed_here && folder_fd < 0) return SQLITE_IOERR_DIR_FSYNC;
  const ClosedAtEnd folder_closed(folder_fd);
  const int rc = g_base->xDelete(g_base, name, flushed_here ? 0 : sync_folder);
  const int error = errno;
  // A fold removes its log once all of it is in the file: the fold has ended.
  if (rc == SQLITE_OK && t_folding != nullptr && t_folding->watch && path == wal_path(t_folding->path)) {
    t_folding->watch->written.folded_whole = true;
    watch_end(*t_folding);
  }
  if (rc != SQLITE_OK && journal && error != 0 && error != ENOENT && exists(std::string(path))) {
    t_journal_note = {std::string(path), named_refusal(kJournalRefusalPrefix, path, kJournalCannotBeRemoved, error)};
  }
  if (rc == SQLITE_OK && flushed_here) return flush_removal(folder_fd, folder);
  return rc;
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  const int rc = g_base->xAccess(g_base, name, flags, out);
  no_memory_where_armed(kAccessEntry);
  return rc;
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
int vfs_sleep(sqlite3_vfs*, int microseconds) {
  mark_lock_wait();
  return g_base->xSleep(g_base, microseconds);
}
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
void forward_if(Method& mine, Method base_method, std::type_identity_t<Method> forwarder) {
  mine = base_method != nullptr ? forwarder : nullptr;
}

const char* register_layer() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return nullptr;
  g_base = base;
  stand_below_base(base);
  g_vfs.iVersion = std::min(base->iVersion, 3);
  g_vfs.szOsFile = static_cast<int>(kRealOffset) + base->szOsFile;
  g_vfs.mxPathname = base->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.xOpen = Guarded<kOpenEntry, vfs_open>::call;
  forward_if(g_vfs.xDelete, base->xDelete, Guarded<kDeleteEntry, vfs_delete>::call);
  forward_if(g_vfs.xAccess, base->xAccess, Guarded<kAccessEntry, vfs_access>::call);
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

}  // namespace

bool has_moved(GuardedFile& file) {
  int moved = 0;
  const int rc = file.real->pMethods->xFileControl(file.real, SQLITE_FCNTL_HAS_MOVED, &moved);
  return rc != SQLITE_OK || moved != 0;
}

std::string write_refusal(sqlite3* db) {
  if (db == nullptr) return {};
  RefusalAsked asked{sqlite3_extended_errcode(db), {}};
  const int rc = sqlite3_file_control(db, "main", kRefusalControl, &asked);
  // Out of SQLite's frames now: the program's own lack of memory, as where it makes
  // any other text.
  if (asked.lacked_memory) throw std::bad_alloc();
  if (rc == SQLITE_OK) return asked.text;
  // No file to ask: the connection's open of it failed, on this thread.
  if (t_open_note.code == 0 || t_open_note.code != asked.code) return {};
  return std::exchange(t_open_note, {}).text;
}

void mark_lock_wait() noexcept {
  try {
    if (const auto waits = fault::hit(kFaultLockWaits)) make_marker(waits->c_str());
  } catch (...) {
    // A test's marker left unmade: the wait itself goes on.
  }
}

bool found_write_ahead_logging(sqlite3* db) noexcept {
  int found = 0;
  return db != nullptr && sqlite3_file_control(db, "main", kLoggingHeaderControl, &found) == SQLITE_OK && found == 1;
}

std::string io_error_detail(int code) {
  // A lack of memory, or another failure, that the layer met: SQLite's text names none.
  const bool no_memory = (code & 0xff) == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM;
  if (t_failure_note.code != 0 && (no_memory ? t_failure_note.code == SQLITE_NOMEM : code == t_failure_note.code)) {
    const FailureNote note = std::exchange(t_failure_note, {});
    std::string detail = std::string(" (") + note.before + note.path + note.after;
    if (note.error != 0) detail += std::strerror(note.error);
    return detail + ")";
  }
  // SQLite may answer with the primary code alone (a failed open does).
  if ((t_io_note.error == 0 && t_io_note.named.empty()) ||
      (t_io_note.code != code && t_io_note.code % 256 != code)) {
    return {};
  }
  std::string detail = t_io_note.error != 0 ? std::string(" (") + std::strerror(t_io_note.error) + ")" : "";
  if (!t_io_note.named.empty()) detail += ": " + t_io_note.named;
  return detail;
}

const char* vfs_name() noexcept {
  static const char* const name = register_layer();
  return name;
}

}  // namespace tarvend::store::guard
