// Setting a journal or a log aside, whole, and the process it is done in.
//
// What is set aside must stay a database that plain SQLite opens to what it would have
// served, however much the program saves afterwards: a journal or a log alone is
// nothing without the file as it stood. So the file is copied beside it, in one folder,
// before the file is served. And a log must be used by no one once it is set aside,
// whatever descriptor of it a process holds: SQLite opens a log before its first lock
// on the shared-memory file and keeps that descriptor while it waits, so a log renamed
// away would still be read, written and folded by it. The log is emptied in its place
// instead, while the shared-memory file is held: whoever opened it finds it empty.
//
// The work runs in a process of its own that shares this one's memory but not its
// descriptor table: the database file and the shared-memory file are opened and closed
// there while SQLite holds record locks on them in this process, and a close here would
// drop them. Only system calls are made there.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fault_point.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::guard {
namespace {

// --- The process of its own.

struct OwnTableJob {
  void (*work)(void*);
  void* argument;
  pid_t program;
  bool ran = false;
};

// The work ends with the program: the kernel kills it when the thread that made it
// ends, and it does nothing where the program ended before it could ask that. A
// killed program's work would otherwise go on copying and removing without the locks
// the program held.
[[gnu::no_sanitize_address]] int run_own_table_job(void* argument) {
  auto& job = *static_cast<OwnTableJob*>(argument);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != job.program) return 0;
  job.ran = true;
  job.work(job.argument);
  return 0;
}

// Room for the work's frames; a page below it faults.
constexpr std::size_t kOwnTableStack = 256 * 1024;

}  // namespace

int with_own_descriptors(void (*work)(void*), void* argument, int* ended_as) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* area = ::mmap(nullptr, kOwnTableStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
  if (area == MAP_FAILED) return errno != 0 ? errno : ENOMEM;
  OwnTableJob job{work, argument, ::getpid()};
  bool ended = false;
  int error = 0;
  if (::mprotect(area, page, PROT_NONE) != 0) {
    error = errno;
  } else {
    // No handler of this process may run in the new one, on its stack: every signal is
    // blocked there (it inherits the mask), and here while this thread waits for it.
    sigset_t all;
    sigset_t old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // The memory is shared and this thread waits until the new process ends
    // (CLONE_VFORK); no signal tells of its end, so no handler or reaper of this
    // process's children waits for it in this one's place.
    const pid_t pid = ::clone(&run_own_table_job, static_cast<char*>(area) + page + kOwnTableStack,
                              CLONE_VM | CLONE_VFORK, &job);
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
      }
      // A process killed before it could say it ran may have run all the same: how it
      // ended is the answer then.
      ended = job.ran || WIFSIGNALED(status);
      if (ended_as != nullptr) *ended_as = status;
    } else {
      error = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::munmap(area, kOwnTableStack + page);
  if (ended) return 0;
  return error != 0 ? error : EAGAIN;
}

namespace {

// --- The work, in the process of its own: system calls only.

// Which file, as FileIdentity has it, in plain fields the work can compare without a
// call.
struct Which {
  std::uint64_t device;
  std::uint64_t inode;
  bool has_birth;
  std::int64_t birth_seconds;
  std::uint32_t birth_nanoseconds;
};

Which which_of(const FileIdentity& identity) {
  const Birth birth = identity.birth.value_or(Birth{});
  return {identity.device, identity.inode, identity.birth.has_value(), birth.seconds, birth.nanoseconds};
}

// The stretches of the shared-memory file asked apart where the work cannot take it
// whole: the bytes below SQLite's, each of SQLite's (120-128), and all after them.
struct IndexQuestion {
  off_t start;
  off_t length;  // 0: to the end of the file, however long
};
constexpr IndexQuestion kIndexQuestionRanges[] = {{0, 120},  {120, 1}, {121, 1}, {122, 1}, {123, 1}, {124, 1},
                                                  {125, 1},  {126, 1}, {127, 1}, {128, 1}, {129, 0}};
constexpr int kIndexQuestions = static_cast<int>(std::size(kIndexQuestionRanges));

// A hold a test armed (fault::hold_until): the path the work waits for, and the one it makes
// once it holds; none where both are null.
struct Hold {
  const char* release = nullptr;
  const char* held = nullptr;
};

[[gnu::no_sanitize_address]] void hold_if_armed(const Hold& hold) { fault::hold_until(hold.release, hold.held); }

struct AsideJob {
  // What to do, made ready before the process starts.
  const char* database;
  // The file SQLite holds (only that file is copied).
  Which file;
  const char* neighbour;
  const char* shm;  // the log's shared-memory file; nullptr for a journal
  const char* temporary;
  const char* folder;
  const char* parent;
  const char* database_name;
  const char* neighbour_name;
  const char* record;
  // What the journal or the log was judged on; the record's stamp where it decided.
  Which neighbour_file;
  std::uint64_t neighbour_size;
  const unsigned char* header;
  std::size_t header_size;
  bool record_decided;
  Which record_file;
  std::uint64_t record_size;
  std::int64_t record_modified_seconds;
  std::uint32_t record_modified_nanoseconds;
  // Faults a test armed, each read before the work starts (the work reads no fault
  // point): the work ends at once, or once the journal or the log has left its place
  // (`end_by_kill`: killed); the database file's open fails; the journal or the log
  // is found changed since it was judged; the copy finds no room; the shared-memory
  // file's open finds no descriptor left; its lock fails with `lock_error`.
  bool end_early;
  bool end_once_left;
  bool end_by_kill;
  int database_open_error;
  bool changed_since_judged;
  bool no_room;
  bool no_descriptor;
  int lock_error;
  // Another process holds the database file (the program asked before the work): the
  // log is in use, and the work only asks who holds its shared-memory file.
  bool database_held = false;
  // Where the rename takes no flag: the error it answers in a test's place; the links'
  // error.
  int rename_flag_error = 0;
  int link_error = 0;
  // The holds: before the copy (for a log, with its shared-memory file held); once the
  // filled folder is made and held, empty; once the copy of the database file is in it,
  // before the journal's or the log's; where the rename takes no flag, once the journal
  // or the log is linked into the folder under its name, and once both are and the
  // copy is closed; once the folder is named.
  Hold before_copy{};
  Hold once_made{};
  Hold while_filling{};
  Hold while_linking{};
  Hold once_linked{};
  Hold once_named{};
  // A file system that keeps a removed file while it is open, under a hidden name; the
  // error the filled folder's removal fails with, once its files are linked.
  bool keeps_removed_open = false;
  int filled_folder_removal_error = 0;
  // Where the file system keeps it so: the copy's name in the filled folder was removed
  // while it was open, and stands as a hidden entry until it is closed.
  bool copy_kept_hidden = false;
  // Set where the filled folder could not be removed once its files were linked.
  bool filled_folder_stays = false;
  // Set where no road could name the folder: the rename's refusal of its flag.
  int rename_refused = 0;
  // What came of it, and how far it went. Only a work that ran to its end sets
  // `finished`, last: a work ended any other way answers nothing.
  SetAside::Kind kind = SetAside::Kind::Failed;
  int error = 0;
  // Where the shared-memory file was held, or the database file is: which shared-memory
  // file it is (none where none stands at its path), and the locks the kernel answered
  // the questions of its bytes with. What their holders hold is read once the work has
  // ended.
  bool met_holder = false;
  bool index_known = false;
  std::uint64_t index_device = 0;
  std::uint64_t index_inode = 0;
  struct flock index_answers[kIndexQuestions] = {};
  int index_answered = 0;
  bool finished = false;
};

[[gnu::no_sanitize_address]] int open_entry(const char* path, int flags, mode_t mode = 0) {
  return ::open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
}

[[gnu::no_sanitize_address]] void close_open(int fd) {
  if (fd >= 0) ::close(fd);
}

// Whether `st` is of the file `which` names, as same_file tells it: a birth time known
// on one side only does not tell two apart.
[[gnu::no_sanitize_address]] bool is_file(const struct statx& st, const Which& which) {
  if (makedev(st.stx_dev_major, st.stx_dev_minor) != which.device || st.stx_ino != which.inode) return false;
  if ((st.stx_mask & STATX_BTIME) == 0 || !which.has_birth) return true;
  return st.stx_btime.tv_sec == which.birth_seconds && st.stx_btime.tv_nsec == which.birth_nanoseconds;
}

[[gnu::no_sanitize_address]] bool status_of_open(int fd, struct statx& st) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

// A regular file of one name: anything else at a neighbour's path is the screens' to
// refuse, never this work's to copy or empty.
[[gnu::no_sanitize_address]] bool plain_file(const struct statx& st) {
  return S_ISREG(st.stx_mode) && st.stx_nlink == 1;
}

// What copy_bytes answers where the file copied was cut shorter or grown meanwhile:
// another program changed it, and the copy is not of what was judged.
constexpr int kChangedWhileCopied = -1;

// Whether the file open at `fd` still holds `size` bytes.
[[gnu::no_sanitize_address]] bool still_of_size(int fd, std::uint64_t size) {
  struct statx st;
  return status_of_open(fd, st) && st.stx_size == size;
}

// Copies all of `from`, `size` bytes, into `to`: shared blocks where the file system
// has them, else in the kernel. 0, kChangedWhileCopied, or the error number.
[[gnu::no_sanitize_address]] int copy_bytes(int from, int to, std::uint64_t size) {
  if (::ioctl(to, FICLONE, from) == 0) {
    return still_of_size(from, size) && still_of_size(to, size) ? 0 : kChangedWhileCopied;
  }
  loff_t in = 0;
  loff_t out = 0;
  bool ranged = true;
  while (static_cast<std::uint64_t>(in) < size) {
    const std::size_t left = static_cast<std::size_t>(size - static_cast<std::uint64_t>(in));
    ssize_t n = 0;
    if (ranged) {
      n = ::copy_file_range(from, &in, to, &out, left, 0);
      if (n < 0 && in == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        ranged = false;
        continue;
      }
    } else {
      off_t at = in;
      n = ::sendfile(to, from, &at, left);
      if (n > 0) in = at;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kChangedWhileCopied;  // cut shorter while it was copied
  }
  return still_of_size(from, size) ? 0 : kChangedWhileCopied;
}

// What the work writes belongs to the database file's owner, as the shared-memory file
// SQLite makes does: run by root on another user's file, that user must be able to
// open and remove the set-aside. Best effort, as SQLite's own: a file system that
// keeps no owners has none to give.
[[gnu::no_sanitize_address]] void give_to_owner(int fd, const struct statx& database) {
  if (::geteuid() == 0) (void)::fchown(fd, database.stx_uid, database.stx_gid);
}

// Makes the new file `name` of the folder open at `folder`, of the mode of `st`, owned
// as the database file `database` is, for writing. The descriptor, or -1 with errno set.
[[gnu::no_sanitize_address]] int make_copy(int folder, const char* name, const struct statx& st,
                                           const struct statx& database) {
  const int to = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.stx_mode & 0777);
  if (to >= 0) give_to_owner(to, database);
  return to;
}

// Copies all of the open file `from` (status `st`) into the new file open at `to`, and
// flushes it. 0, kChangedWhileCopied, or the error number.
[[gnu::no_sanitize_address]] int fill_copy(int to, int from, const struct statx& st) {
  const int error = copy_bytes(from, to, st.stx_size);
  if (error == 0 && ::fsync(to) != 0) return errno;
  return error;
}

// Copies the open file `from` (status `st`) into the new file `name` of the folder open
// at `folder`, flushed, owned as the database file `database` is. 0, or the error
// number.
[[gnu::no_sanitize_address]] int copy_into(int folder, const char* name, int from, const struct statx& st,
                                           const struct statx& database) {
  const int to = make_copy(folder, name, st, database);
  if (to < 0) return errno;
  int error = fill_copy(to, from, st);
  if (::close(to) != 0 && error == 0) error = errno;
  return error;
}

// What the work holds open; closed when it ends, the shared-memory file last: it is
// held until the log is empty.
struct Held {
  int database = -1;
  int neighbour = -1;
  int index = -1;
  int folder = -1;  // the filled folder, held (hold_folder)
  int copy = -1;  // the folder's copy of the database file, held (hold_database_copy)
};

// Holds the filled folder open at `folder`, from right after it is made until the work
// ends: a read lock of its open file description on it (a folder opens for reading
// only). Another start's housekeeping tells a live work's folder by that lock, empty or
// not, and leaves it; it is the only sign a folder made and not yet filled gives, and
// the one left where the link road has closed the copy (close_copy). The lock is seen
// by every process whatever its pid namespace, unlike the work's process number, which
// names no process there (in a container, every start may be process 1). On a file
// system without such locks the folder goes unheld, as the copy does. 0, or the error
// number.
[[gnu::no_sanitize_address]] int hold_folder(int folder) {
  const int locked = lock_whole_file(folder, F_RDLCK);
  return without_description_locks(locked) ? 0 : locked;
}

// Makes the folder's copy of the database file (status `database`) in the folder open
// at `folder`, first of all it puts there, and holds it at `copy`: a write lock of its
// open file description on the whole file, taken before a byte is copied, until the
// work ends or, where the rename takes no flag, until the copy is linked into the folder
// made under the set-aside's name (close_copy). Housekeeping of another start tells by
// that lock the folder of an earlier build's work, which holds no lock on its folder.
// Where housekeeping took the copy first, it is removing the folder as a leftover:
// kChangedWhileCopied, and the journal or the log is judged anew. On a file system
// without such locks the copy goes unheld, as the record's temporary does. 0, or the
// error number.
[[gnu::no_sanitize_address]] int hold_database_copy(const AsideJob& job, int folder, const struct statx& database,
                                                    int& copy) {
  if (job.no_room) return ENOSPC;
  copy = make_copy(folder, job.database_name, database, database);
  // The folder removed since it was made: housekeeping's, taking it for a leftover.
  if (copy < 0) return errno == ENOENT ? kChangedWhileCopied : errno;
  const int locked = lock_whole_file(copy);
  if (locked == EAGAIN || locked == EACCES) return kChangedWhileCopied;
  if (locked != 0 && !without_description_locks(locked)) return locked;
  // Held only where its name still names it: housekeeping may have removed it between
  // its creation and the lock.
  struct statx opened;
  struct statx named;
  if (!status_of_open(copy, opened)) return errno;
  if (::statx(folder, job.database_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &named) != 0) {
    return errno == ENOENT ? kChangedWhileCopied : errno;
  }
  return same_entry(named, opened) ? 0 : kChangedWhileCopied;
}

[[gnu::no_sanitize_address]] void flush_path(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The name a file system that keeps a removed file while it is open gives it, where a
// test made the work's file system one (kFaultSetAsideKeepsRemovedOpen).
constexpr char kKeptHiddenName[] = ".fuse_hidden-set-aside";

// Closes the work's copy of the database file, and with it the copy's lock; the folder
// stays held by its own (hold_folder). A name of the copy removed from the filled folder
// while the copy is open would stay there on a file system that keeps a removed open
// file (FUSE keeps it as a hidden entry until its last close), and the folder with it:
// the copy is closed before it leaves that folder. Where a test made the file system
// one that keeps it, the hidden entry goes now, as such a file system removes it.
[[gnu::no_sanitize_address]] void close_copy(AsideJob& job, Held& held) {
  close_open(held.copy);
  held.copy = -1;
  if (job.copy_kept_hidden) (void)::unlinkat(held.folder, kKeptHiddenName, 0);
  job.copy_kept_hidden = false;
}

// Whether a descriptor of the work's own process is open on the file of status `file`,
// as its /proc tells it: a file system that keeps a removed open file asks so of every
// handle, whatever the work thinks it holds. Where /proc cannot be read, it is taken as
// open, as such a file system would rather keep it.
[[gnu::no_sanitize_address]] bool open_in_work(const struct statx& file) {
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return true;
  alignas(struct dirent64) char entries[4096];
  bool open = false;
  ssize_t size = 0;
  while (!open && (size = ::getdents64(listing, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < size && !open;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      struct statx st;
      open = *digit == '\0' && digit != entry->d_name && fd != listing && status_of_open(fd, st) &&
             same_entry(st, file);
    }
  }
  ::close(listing);
  return open;
}

// Removes the name `name` from the filled folder held at `held`. Where a test made the
// file system one that keeps a removed open file, a name of a file the work has open
// becomes a hidden entry instead, which the copy's close removes (close_copy). 0, or the
// error number.
[[gnu::no_sanitize_address]] int remove_from_filled(AsideJob& job, const Held& held, const char* name) {
  struct statx named;
  if (job.keeps_removed_open &&
      ::statx(held.folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &named) == 0 &&
      open_in_work(named)) {
    if (::renameat(held.folder, name, held.folder, kKeptHiddenName) != 0) return errno;
    job.copy_kept_hidden = true;
    return 0;
  }
  return ::unlinkat(held.folder, name, 0) == 0 ? 0 : errno;
}

// Removes a folder this work made, with what it put there.
[[gnu::no_sanitize_address]] void remove_made(const AsideJob& job, const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    (void)::unlinkat(fd, job.database_name, 0);
    (void)::unlinkat(fd, job.neighbour_name, 0);
    ::close(fd);
  }
  (void)::rmdir(folder);
}

// Empties the log open at `fd` in its place. Done, or Failed with `error`.
[[gnu::no_sanitize_address]] SetAside::Kind empty_log(int fd, int& error) {
  if (::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0) return SetAside::Kind::Done;
  error = errno;
  return SetAside::Kind::Failed;
}

// What a failed call on the shared-memory file's lock means: a file system without
// open-file-description locks answers EINVAL, ENOLCK or EOPNOTSUPP, and there whether a
// process uses the log cannot be asked; any other failure (no memory, an I/O error) is
// the set-aside's own and refuses it.
[[gnu::no_sanitize_address]] SetAside::Kind lock_failed(AsideJob& job, int error) {
  job.error = error;
  return without_description_locks(error) ? SetAside::Kind::CannotAsk : SetAside::Kind::Failed;
}

// A holder of the shared-memory file `index` was met, or of the database file. Who
// they are, and whether each is a live SQLite of this file, is read from their /proc
// once the work has ended (reading allocates): the work says which file it held and
// what the kernel answered of its bytes. Busy until then.
[[gnu::no_sanitize_address]] SetAside::Kind holder_met(AsideJob& job, const struct statx& index) {
  job.met_holder = true;
  job.index_known = true;
  job.index_device = makedev(index.stx_dev_major, index.stx_dev_minor);
  job.index_inode = index.stx_ino;
  return SetAside::Kind::Busy;
}

// Asks the kernel, of each stretch of the shared-memory file open at `index`, which lock
// stands in the way of a write lock there, and keeps each answer. Each answer names one
// holder: bytes asked apart keep a holder of bytes SQLite never locks from hiding
// behind a connection's byte 128. False, errno set, where a question fails.
[[gnu::no_sanitize_address]] bool ask_index(AsideJob& job, int index) {
  job.index_answered = 0;
  for (const IndexQuestion& range : kIndexQuestionRanges) {
    struct flock question {};
    question.l_type = F_WRLCK;
    question.l_whence = SEEK_SET;
    question.l_start = range.start;
    question.l_len = range.length;
    if (::fcntl(index, F_OFD_GETLK, &question) != 0) return false;
    if (question.l_type != F_UNLCK) job.index_answers[job.index_answered++] = question;
  }
  return true;
}

// The work's try of the write lock on the whole shared-memory file open at `index`: 0,
// or the error number; `lock_error` stands in for the system's answer where a test
// armed it.
[[gnu::no_sanitize_address]] int try_index_lock(const AsideJob& job, int index) {
  return job.lock_error != 0 ? job.lock_error : lock_whole_file(index);
}

// Takes the log's shared-memory file by a write lock on the whole of it, held at
// `index` until the work ends: granted only while no process (this one included,
// whatever its namespace) holds any lock there, and an SQLite that opens the log finds
// it before it reads the log. Where there is none, it is made as SQLite makes it (the
// database file's mode and owner), so that one who opens the log meanwhile finds it
// held. Of one this user cannot write, only the question can be asked: the answer holds
// for the moment asked. Where another process holds the database file, the log is in
// use whatever the shared-memory file's path names: nothing is made or taken, and only
// who holds it there is asked. Done, Busy (a holder met: holder_met), CannotAsk (the
// file system has no such locks) or Failed (the file cannot be opened or locked for
// another reason: no descriptor left, no memory, an I/O error).
[[gnu::no_sanitize_address]] SetAside::Kind take_index(AsideJob& job, const struct statx& database, int& index) {
  if (job.no_descriptor) {
    job.error = EMFILE;
    return SetAside::Kind::Failed;
  }
  bool ask_only = job.database_held;
  index = open_entry(job.shm, ask_only ? O_RDONLY : O_RDWR);
  if (index < 0 && errno == ENOENT && !ask_only) {
    index = open_entry(job.shm, O_RDWR | O_CREAT | O_EXCL, database.stx_mode & 0777);
    if (index >= 0) give_to_owner(index, database);
    if (index < 0 && errno == EEXIST) index = open_entry(job.shm, O_RDWR);
  }
  if (index < 0 && !ask_only && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    ask_only = true;
    index = open_entry(job.shm, O_RDONLY);
  }
  // None there, and none can be made: no process uses the log through one, but a
  // holder of the database file uses it all the same.
  if (index < 0 && errno == ENOENT && ask_only) {
    if (!job.database_held) return SetAside::Kind::Done;
    job.met_holder = true;
    return SetAside::Kind::Busy;
  }
  if (index < 0) {
    job.error = errno;
    return SetAside::Kind::Failed;
  }
  struct statx st;
  if (!status_of_open(index, st)) {
    job.error = errno;
    return SetAside::Kind::Failed;
  }
  // Anything else is named by the screens at the next lock.
  if (!plain_file(st)) return SetAside::Kind::Replaced;
  // A refusal is a holder's where the kernel names one. Where it names none twice
  // running, the refusal was not for a holder (a security module's or a sandbox's
  // answer, say): it is the cause, and waiting would not help.
  int refused = 0;
  for (int tries = 0; tries < 2; ++tries) {
    if (!ask_only) {
      const int error = try_index_lock(job, index);
      if (error == 0) return SetAside::Kind::Done;
      if (error != EAGAIN && error != EACCES) return lock_failed(job, error);
      if (refused == 0) refused = error;
    }
    if (!ask_index(job, index)) return lock_failed(job, errno);
    if (job.index_answered > 0 || job.database_held) return holder_met(job, st);
    if (ask_only) return SetAside::Kind::Done;
  }
  job.error = refused;
  return SetAside::Kind::Failed;
}

// Whether the record is still the one the judgement read, where it decided: where it
// found none (a record of no file), still none.
[[gnu::no_sanitize_address]] bool record_as_judged(const AsideJob& job) {
  if (!job.record_decided) return true;
  struct statx st;
  const bool looked = ::statx(AT_FDCWD, job.record, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                              STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
  if (job.record_file.inode == 0) return looked ? !S_ISREG(st.stx_mode) : errno == ENOENT || errno == ENOTDIR;
  if (!looked || !S_ISREG(st.stx_mode)) return false;
  return is_file(st, job.record_file) && st.stx_size == job.record_size &&
         st.stx_mtime.tv_sec == job.record_modified_seconds &&
         st.stx_mtime.tv_nsec == job.record_modified_nanoseconds;
}

// Whether the journal or the log open at `fd`, of status `st`, is still the one judged:
// the same file of the same size and header. Where it is not (another start set it
// aside meanwhile, a writer put its commits in it, another program wrote another file's
// journal in its place), nothing may be set aside on the old judgement.
[[gnu::no_sanitize_address]] bool neighbour_as_judged(const AsideJob& job, int fd, const struct statx& st) {
  // An inode number freed by a removed file is soon handed to the next new one: the
  // birth time, the size and the header tell the two apart (the header alone where the
  // file system keeps no birth time and the size is the same: a journal's nonce and a
  // log's salts are drawn anew for each).
  if (!is_file(st, job.neighbour_file) || st.stx_size != job.neighbour_size) return false;
  unsigned char header[sizeof Judged::header];
  const std::size_t size = job.header_size < sizeof header ? job.header_size : sizeof header;
  std::size_t read = 0;
  while (read < size) {
    const ssize_t n = ::pread(fd, header + read, size - read, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    read += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (header[i] != job.header[i]) return false;
  }
  return true;
}

// Removes the journal copied (the one judged: it was found so before the copy, and the
// copy is of its size) where its path still names it, as judged: Done; Gone where
// nothing stands there any more (another connection of this program set it aside
// meanwhile), Replaced where another file does; Failed with the error number of a step
// that failed.
[[gnu::no_sanitize_address]] SetAside::Kind remove_journal(AsideJob& job) {
  const int fd = open_entry(job.neighbour, O_RDONLY);
  if (fd < 0) {
    job.error = errno;
    return job.error == ENOENT ? SetAside::Kind::Gone : SetAside::Kind::Failed;
  }
  struct statx now;
  if (!status_of_open(fd, now)) {
    job.error = errno;
    close_open(fd);
    return SetAside::Kind::Failed;
  }
  const bool same = plain_file(now) && neighbour_as_judged(job, fd, now);
  close_open(fd);
  if (!same) return SetAside::Kind::Replaced;
  if (::unlink(job.neighbour) == 0) return SetAside::Kind::Done;
  job.error = errno;
  return job.error == ENOENT ? SetAside::Kind::Gone : SetAside::Kind::Failed;
}

// Ends the work's process where a test armed it to: killed, or an exit with status 3.
[[noreturn, gnu::no_sanitize_address]] void end_work(const AsideJob& job) {
  if (job.end_by_kill) ::kill(::getpid(), SIGKILL);
  ::_exit(3);
}

// Whether a rename's error says that the file system takes no flag on it: a FUSE file
// system whose rename has none answers EINVAL (the kernel answers so for one that has
// no such call at all); a kernel or a sandbox without the call, ENOSYS.
[[gnu::no_sanitize_address]] bool rename_takes_no_flag(int error) { return error == EINVAL || error == ENOSYS; }

// Whether a link's error says that the file system makes no second name of a file.
[[gnu::no_sanitize_address]] bool makes_no_links(int error) {
  return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// Gives the file `name` of the folder open at `from` the same name in the folder open at
// `into`, and flushes that folder. 0, or the error number.
[[gnu::no_sanitize_address]] int link_flushed(const AsideJob& job, int from, const char* name, int into) {
  if (job.link_error != 0) return job.link_error;
  if (::linkat(from, name, into, name, 0) != 0) return errno;
  return ::fsync(into) == 0 ? 0 : errno;
}

// Removes the filled folder held at `held` once its files are linked into the folder
// under its name: their names there, then the folder, which the work still holds. 0, or
// the error number; where it fails, `filled_folder_stays` says so.
[[gnu::no_sanitize_address]] int leave_filled_folder(AsideJob& job, const Held& held) {
  int error = remove_from_filled(job, held, job.database_name);
  if (error == 0) error = remove_from_filled(job, held, job.neighbour_name);
  if (error == 0 && job.filled_folder_removal_error != 0) error = job.filled_folder_removal_error;
  if (error == 0 && ::rmdir(job.temporary) != 0) error = errno;
  job.filled_folder_stays = error != 0;
  return error;
}

// Names the filled folder held at `held` where the rename takes no flag: the folder is
// made under its name (never in place of anything that stands there) and the files are
// linked into it, the journal or the log first and the copy of the database file last,
// each flushed before the next; only then does the filled folder go, the copy closed
// first (close_copy). So a folder that holds the copy of the file holds both, whole, and
// one that does not, beside its filled folder, is a naming that did not finish: the
// work's end (after_unfinished) or the next start's housekeeping removes it, while the
// journal or the log, which leaves its place only after, is still there. 0, or the
// error number; on a failure nothing made under the name is left.
[[gnu::no_sanitize_address]] int link_into_named_folder(AsideJob& job, Held& held, const struct statx& database) {
  if (::mkdir(job.folder, 0700) != 0) return errno;
  const int folder = ::open(job.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (folder < 0) {
    const int error = errno;
    (void)::rmdir(job.folder);
    return error;
  }
  give_to_owner(folder, database);
  int error = link_flushed(job, held.folder, job.neighbour_name, folder);
  if (error == 0) {
    hold_if_armed(job.while_linking);
    error = link_flushed(job, held.folder, job.database_name, folder);
  }
  ::close(folder);
  if (error == 0) {
    flush_path(job.parent);
    close_copy(job, held);
    hold_if_armed(job.once_linked);
    error = leave_filled_folder(job, held);
  }
  if (error != 0) remove_made(job, job.folder);
  return error;
}

// Gives the filled and flushed folder held at `held` the set-aside folder's name, never
// in place of anything that stands there: by a rename that refuses to replace, or, on a
// file system whose rename takes no flag, by links into a folder made under the name.
// Where neither can be done (the file system makes no links, or the filled folder
// cannot be removed once its files are linked), `rename_refused` says why the rename
// could not. 0, or the error number.
[[gnu::no_sanitize_address]] int name_folder(AsideJob& job, Held& held, const struct statx& database) {
  int refused = job.rename_flag_error;
  if (refused == 0 && ::renameat2(AT_FDCWD, job.temporary, AT_FDCWD, job.folder, RENAME_NOREPLACE) != 0) {
    refused = errno;
  }
  if (refused == 0 || !rename_takes_no_flag(refused)) return refused;
  const int error = link_into_named_folder(job, held, database);
  if (makes_no_links(error) || job.filled_folder_stays) job.rename_refused = refused;
  return error;
}

[[gnu::no_sanitize_address]] void set_aside_steps(AsideJob& job, Held& held) {
  const bool log = job.shm != nullptr;
  struct statx database_st;
  struct statx neighbour_st;
  // Moved only where the path names another file or none: any other failure to open or
  // look at the file is the set-aside's own, and refuses it.
  held.database = job.database_open_error != 0 ? -1 : open_entry(job.database, O_RDONLY);
  if (held.database < 0) {
    job.error = job.database_open_error != 0 ? job.database_open_error : errno;
    job.kind = job.error == ENOENT ? SetAside::Kind::Moved : SetAside::Kind::Failed;
    return;
  }
  if (!status_of_open(held.database, database_st)) {
    job.error = errno;
    return;
  }
  if (!is_file(database_st, job.file)) {
    job.kind = SetAside::Kind::Moved;
    return;
  }
  // A log is judged again once no SQLite can write it: with its shared-memory file held.
  if (log) {
    job.kind = take_index(job, database_st, held.index);
    if (job.kind != SetAside::Kind::Done) return;
  }
  // The log is emptied through this descriptor, in its place.
  held.neighbour = open_entry(job.neighbour, log ? O_RDWR : O_RDONLY);
  if (held.neighbour < 0) {
    job.error = errno;
    job.kind = errno == ENOENT ? SetAside::Kind::Gone : SetAside::Kind::Failed;
    return;
  }
  if (!status_of_open(held.neighbour, neighbour_st)) {
    job.error = errno;
    job.kind = SetAside::Kind::Failed;
    return;
  }
  // Renamed over since it was opened, it has no name left: another program's change,
  // judged anew as any other, not something else standing in its place.
  if (S_ISREG(neighbour_st.stx_mode) && neighbour_st.stx_nlink == 0) {
    job.kind = SetAside::Kind::Changed;
    return;
  }
  if (!plain_file(neighbour_st)) {
    job.kind = SetAside::Kind::Replaced;
    return;
  }
  if (job.changed_since_judged || !neighbour_as_judged(job, held.neighbour, neighbour_st) ||
      !record_as_judged(job)) {
    job.kind = SetAside::Kind::Changed;
    return;
  }
  hold_if_armed(job.before_copy);
  job.kind = SetAside::Kind::Failed;
  if (::mkdir(job.temporary, 0700) != 0) {
    job.error = errno;
    return;
  }
  held.folder = ::open(job.temporary, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (held.folder < 0) {
    job.error = errno;
    (void)::rmdir(job.temporary);
    // Removed as soon as it was made: another start's housekeeping took the empty
    // folder for a leftover. Judged anew, in a folder of another name.
    if (job.error == ENOENT) {
      job.error = 0;
      job.kind = SetAside::Kind::Changed;
    }
    return;
  }
  give_to_owner(held.folder, database_st);
  job.error = hold_folder(held.folder);
  if (job.error != 0) {
    (void)::rmdir(job.temporary);
    return;
  }
  hold_if_armed(job.once_made);
  job.error = hold_database_copy(job, held.folder, database_st, held.copy);
  if (job.error == 0) job.error = fill_copy(held.copy, held.database, database_st);
  if (job.error == 0) hold_if_armed(job.while_filling);
  if (job.error == 0) {
    job.error = copy_into(held.folder, job.neighbour_name, held.neighbour, neighbour_st, database_st);
  }
  if (job.error == 0 && ::fsync(held.folder) != 0) job.error = errno;
  if (job.error == 0) job.error = name_folder(job, held, database_st);
  if (job.error != 0) {
    close_copy(job, held);
    remove_made(job, job.temporary);
    // A journal or a log cut shorter or grown while it was copied (or the file) is
    // another program's change: it is judged anew, as one found changed before. So is
    // a folder whose copy another start's housekeeping took first.
    if (job.error == kChangedWhileCopied) {
      job.error = 0;
      job.kind = SetAside::Kind::Changed;
    }
    return;
  }
  flush_path(job.parent);
  hold_if_armed(job.once_named);
  // Only now that the folder is whole and named does the journal or the log leave its
  // place; where it cannot, the folder goes too. The log is emptied through the
  // descriptor it was copied from; a journal is removed by its path, and only while
  // that path names the journal that was copied.
  job.kind = log ? empty_log(held.neighbour, job.error) : remove_journal(job);
  if (job.kind != SetAside::Kind::Done) remove_made(job, job.folder);
  if (job.kind == SetAside::Kind::Done && job.end_once_left) end_work(job);
  flush_path(job.parent);
}

[[gnu::no_sanitize_address]] void set_aside_in_own_table(void* argument) {
  AsideJob& job = *static_cast<AsideJob*>(argument);
  if (job.end_early) end_work(job);
  Held held;
  set_aside_steps(job, held);
  close_copy(job, held);
  close_open(held.folder);
  close_open(held.neighbour);
  close_open(held.database);
  close_open(held.index);
  // Nothing the work wrote before may be seen after this.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  job.finished = true;
}

}  // namespace

namespace {

// Whether the journal or the log is still in its place as judged: where a work that did
// not finish had named its folder, that folder then holds only a copy and goes; where
// the journal or the log has left its place, the folder holds it, whole, and stays.
bool still_in_place(const AsideJob& job) {
  struct statx st;
  int error = 0;
  const int fd = open_regular(job.neighbour, st, error);
  if (fd < 0) return false;
  const bool as_judged = st.stx_nlink == 1 && neighbour_as_judged(job, fd, st);
  ::close(fd);
  return as_judged;
}

// A work whose process ended before its end, `ended` its wait status: Ended, with the
// signal or the exit status that ended it.
void ended_unfinished(SetAside& out, int ended) {
  out.kind = SetAside::Kind::Ended;
  out.signal = WIFSIGNALED(ended) ? WTERMSIG(ended) : 0;
  out.status = WIFEXITED(ended) ? WEXITSTATUS(ended) : 0;
}

// Who holds the database file or the shared-memory file, as the kernel named them and
// their /proc tells it (tell_log_holders: a wait reads each holder once): a live SQLite
// of this file uses the log (InUse); any other holder is waited for (Busy); where all
// have let go, the lock is free and is asked again (LetGo). Holders that cannot be
// read refuse: who holds the log cannot be told.
SetAside holders_met(const AsideJob& job, std::vector<ListedLock> database_answers) {
  SetAside out;
  std::optional<FileIdentity> index;
  if (job.index_known) index = FileIdentity{job.index_device, job.index_inode, std::nullopt};
  std::vector<ListedLock> index_answers;
  for (int i = 0; i < job.index_answered; ++i) {
    index_answers.push_back(answered_lock(job.index_answers[i], index.value_or(FileIdentity{})));
  }
  const FileIdentity database{job.file.device, job.file.inode, std::nullopt};
  const auto told = tell_log_holders(std::move(index_answers), std::move(database_answers), index, database);
  if (!told) {
    out.error = told.error();
    return out;
  }
  out.holders = *told;
  switch (out.holders.holders) {
    case LogHolders::None:
      out.kind = SetAside::Kind::LetGo;
      break;
    case LogHolders::LiveSqlite:
      out.kind = SetAside::Kind::InUse;
      break;
    case LogHolders::OwnOnly:
    case LogHolders::SettingAside:
    case LogHolders::ReadingWhole:
    case LogHolders::Unseen:
    case LogHolders::Unreadable:
    case LogHolders::UsesFile:
    case LogHolders::Elsewhere:
      out.kind = SetAside::Kind::Busy;
      break;
  }
  return out;
}

// What a work that ended before it finished leaves is removed, but a folder that holds
// the journal or the log: its path, else empty.
std::string after_unfinished(const AsideJob& job) {
  remove_made(job, job.temporary);
  if (!exists(job.folder)) return {};
  if (!still_in_place(job)) return job.folder;
  remove_made(job, job.folder);
  flush_path(job.parent);
  return {};
}

// The tally of the SetAsideBudget that lives on this thread, innermost first; none
// where none lives.
thread_local int* t_budget = nullptr;

int& folders_made_by(GuardedFile& file) { return t_budget != nullptr ? *t_budget : file.folders_made; }

void folder_made(GuardedFile& file) { ++folders_made_by(file); }

}  // namespace

SetAsideBudget::SetAsideBudget() : outer_(t_budget) { t_budget = &made_; }
SetAsideBudget::~SetAsideBudget() { t_budget = outer_; }

bool may_make_folder(GuardedFile& file) { return folders_made_by(file) < kFoldersPerOpen; }

namespace {

// A hold a test armed at `point`, its paths kept for as long as the work may wait on
// them and given to the work's `hold`.
class ArmedHold {
 public:
  ArmedHold(const char* point, Hold& hold)
      : release_(fault::hit(point)), held_(release_.value_or("") + std::string(kHeldSuffix)) {
    if (release_) hold = {release_->c_str(), held_.c_str()};
  }
  ArmedHold(const ArmedHold&) = delete;
  ArmedHold& operator=(const ArmedHold&) = delete;

 private:
  const std::optional<std::string> release_;
  const std::string held_;
};

}  // namespace

SetAside set_aside_whole(GuardedFile& file, const std::string& neighbour, bool log, const Judged& judged) {
  SetAside out;
  const std::filesystem::path database(file.path);
  std::string folder = std::string(file.path) + std::string(kSetAsideMarker) + set_aside_tag();
  const std::string temporary = folder + "." + std::to_string(::getpid()) + std::string(kTemporarySuffix);
  const std::string parent = folder_of(file.path);
  const std::string shm = shm_path(file.path);
  const std::string record = record_path(file.path);
  const std::string database_name = database.filename().string();
  const std::string neighbour_name = std::filesystem::path(neighbour).filename().string();
  const RecordStamp record_stamp = judged.record.value_or(RecordStamp{});
  // A test's faults, and its release paths, kept for as long as the work may wait on
  // them.
  const std::optional<std::string> end = fault::hit(kFaultSetAsideEnd);
  const std::optional<std::string> end_once_left = fault::hit(kFaultSetAsideEndOnceLeft);
  const std::optional<std::string> database_open = fault::hit(kFaultSetAsideDatabaseOpen);
  const std::optional<std::string> index_lock = log ? fault::hit(kFaultSetAsideIndexLock) : std::nullopt;
  AsideJob job{file.path,
               which_of(file.identity),
               neighbour.c_str(),
               log ? shm.c_str() : nullptr,
               temporary.c_str(),
               folder.c_str(),
               parent.c_str(),
               database_name.c_str(),
               neighbour_name.c_str(),
               record.c_str(),
               which_of(judged.neighbour),
               judged.size,
               judged.header,
               judged.header_size,
               judged.record.has_value(),
               which_of(record_stamp.identity),
               record_stamp.size,
               record_stamp.modified_s,
               record_stamp.modified_ns,
               end.has_value(),
               end_once_left.has_value(),
               end == "kill" || end_once_left == "kill",
               database_open ? armed_error(*database_open, EIO) : 0,
               fault::hit(kFaultSetAsideJudgedAgain).has_value(),
               fault::hit(kFaultSetAsideCopy).has_value(),
               log && fault::hit(kFaultSetAsideIndexOpen).has_value(),
               index_lock ? armed_error(*index_lock, EOPNOTSUPP) : 0};
  const std::optional<std::string> rename_flag = fault::hit(kFaultSetAsideRenameFlag);
  const std::optional<std::string> link = fault::hit(kFaultSetAsideLink);
  const std::optional<std::string> filled_folder_removal = fault::hit(kFaultSetAsideFilledFolderRemoval);
  job.rename_flag_error = rename_flag ? armed_error(*rename_flag, EINVAL) : 0;
  job.link_error = link ? armed_error(*link, EPERM) : 0;
  job.keeps_removed_open = fault::hit(kFaultSetAsideKeepsRemovedOpen).has_value();
  job.filled_folder_removal_error = filled_folder_removal ? armed_error(*filled_folder_removal, ENOTEMPTY) : 0;
  const ArmedHold before_copy(kFaultSetAsideHoldBeforeCopy, job.before_copy);
  const ArmedHold once_made(kFaultSetAsideHoldOnceMade, job.once_made);
  const ArmedHold while_filling(kFaultSetAsideHoldWhileFilling, job.while_filling);
  const ArmedHold while_linking(kFaultSetAsideHoldWhileLinking, job.while_linking);
  const ArmedHold once_linked(kFaultSetAsideHoldOnceLinked, job.once_linked);
  const ArmedHold once_named(kFaultSetAsideHoldOnceNamed, job.once_named);
  // Who else holds the database file is asked of the file itself, here, in the program's
  // own process (from the work's, the program's own locks would stand in the way too),
  // as late as can be before the work takes the shared-memory file: a connection that
  // holds the file now keeps its lock for as long as it is open, whatever the
  // shared-memory file's path names; one that opens the file after must lock the
  // shared-memory file the path names before it reads the log, and the work holds that
  // one whole, or meets it there.
  std::vector<ListedLock> database_answers;
  if (log) {
    auto asked = ask_database_holders(file);
    if (!asked) {
      out.error = asked.error();
      out.kind = without_description_locks(out.error) ? SetAside::Kind::CannotAsk : SetAside::Kind::Failed;
      return out;
    }
    database_answers = std::move(*asked);
    job.database_held = !database_answers.empty();
  }
  // Without the work's process nothing can be set aside, nor asked: the lock is
  // refused, as for any other failure of the set-aside.
  int ended = 0;
  const int error =
      fault::hit(kFaultSetAsideProcess) ? EAGAIN : with_own_descriptors(&set_aside_in_own_table, &job, &ended);
  if (error != 0) {
    out.error = error;
    return out;
  }
  if (!job.finished) {
    // Its answer, if any, was not its last word: it decides nothing.
    ended_unfinished(out, ended);
    out.folder = after_unfinished(job);
    if (!out.folder.empty()) folder_made(file);
    return out;
  }
  if (job.met_holder) return holders_met(job, std::move(database_answers));
  out.kind = job.kind;
  out.error = job.error;
  out.rename_refused = job.rename_refused;
  out.filled_folder_stays = job.filled_folder_stays;
  if (out.kind == SetAside::Kind::Done) {
    // Moved, not copied: what is done must not fail for want of memory to say so.
    out.folder = std::move(folder);
    folder_made(file);
  }
  return out;
}


std::string set_aside_refusal(std::string_view prefix, const std::string& path, const SetAside& failed) {
  const std::string cannot = std::string(prefix) + path + std::string(kJournalCannotBeSetAside);
  if (failed.kind == SetAside::Kind::Replaced) return cannot + std::string(kReplacedMeanwhile);
  if (failed.kind == SetAside::Kind::Ended && failed.signal != 0) {
    return cannot + std::string(kSetAsideEndedBySignal) + std::to_string(failed.signal);
  }
  if (failed.kind == SetAside::Kind::Ended) {
    return cannot + std::string(kSetAsideEndedWithStatus) + std::to_string(failed.status) +
           std::string(kSetAsideEndedBeforeFinish);
  }
  if (failed.kind == SetAside::Kind::Failed && failed.rename_refused != 0) {
    const bool log = prefix == kWalRefusalPrefix;
    return cannot + std::string(kSetAsideCannotBeNamed) + std::strerror(failed.rename_refused) +
           std::string(failed.filled_folder_stays ? kSetAsideFilledFolderStays : kSetAsideMakesNoLink) +
           std::strerror(failed.error) +
           std::string(log ? kSetAsideMoveLogAway : kSetAsideMoveJournalAway);
  }
  return named_refusal(prefix, path, kJournalCannotBeSetAside, failed.error != 0 ? failed.error : EIO);
}

void report_set_aside(std::string_view prefix, const std::string& neighbour, const std::string& folder,
                      std::string_view reason, std::string_view database) {
  const std::string line = std::string(prefix) + neighbour + std::string(kSetAsideIn) + folder +
                           std::string(kSetAsideWithCopy) + std::string(reason) + std::string(database) + "\n";
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace tarvend::store::guard

// --- A pair set aside whole as the start makes it whole (parts.hpp): the folder is the
// start's, made and held before anything is copied; the work copies the database file
// and the log's shared-memory file into it beside the new log the start put there,
// names it, and exchanges the new log with the log beside the file.

namespace tarvend::store::guard {
namespace {

// What the pair's work is given, made ready before its process starts, and what came of
// it. Only a work that ran to its end sets `finished`, last.
struct PairJob {
  const char* database;
  Which file;
  const char* log;
  Which log_file;
  std::uint64_t log_size;
  const unsigned char* log_header;
  const char* shm;
  int folder_fd;
  const char* temporary;
  const char* folder;
  const char* named_log;  // the new log's path once the folder is named
  const char* parent;
  const char* database_name;
  const char* log_name;
  const char* shm_name;
  const char* new_log_name;  // the new log's name in the folder where the rename takes no flag
  PairKill kill;
  pid_t program;
  // Faults a test armed, read before the work starts: every rename with a flag refused
  // with this error (0: none), or the exchange alone; the links' error; the holds once
  // the folder is named and once the new log stands beside the file.
  int rename_flag_error = 0;
  bool exchange_refused = false;
  int link_error = 0;
  Hold once_named{};
  Hold once_exchanged{};
  SetAside::Kind kind = SetAside::Kind::Failed;
  int error = 0;
  int rename_refused = 0;
  bool named = false;
  // Named by links into a folder made under the name: the filled folder stands beside it.
  bool linked = false;
  bool exchanged = false;
  bool finished = false;
};

// Empties the named folder of what the work and the start put there (the copies and the
// new log), and removes it: the pair is still in its place. A folder made under the
// name holds second names of the filled folder's files, which stays.
[[gnu::no_sanitize_address]] void unname_pair_folder(PairJob& job) {
  if (job.linked) {
    const int folder = ::open(job.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder >= 0) {
      (void)::unlinkat(folder, job.database_name, 0);
      (void)::unlinkat(folder, job.log_name, 0);
      (void)::unlinkat(folder, job.shm_name, 0);
      ::close(folder);
    }
  } else {
    (void)::unlinkat(job.folder_fd, job.database_name, 0);
    (void)::unlinkat(job.folder_fd, job.log_name, 0);
    (void)::unlinkat(job.folder_fd, job.shm_name, 0);
    (void)::unlinkat(job.folder_fd, job.new_log_name, 0);
  }
  (void)::rmdir(job.folder);
  flush_path(job.parent);
  job.named = false;
  job.linked = false;
}

// The program ends here where a test armed it to, as a kill of the program would end it,
// and the work with it, before either does anything more.
[[gnu::no_sanitize_address]] void kill_program_where_armed(const PairJob& job, PairKill at) {
  if (job.kill != at) return;
  ::kill(job.program, SIGKILL);
  ::kill(::getpid(), SIGKILL);
}

// The work's rename of `from` to `to` with `flags`: 0, or the error number; a test's
// error in the file system's place where it armed one.
[[gnu::no_sanitize_address]] int rename_flagged(const PairJob& job, const char* from, const char* to,
                                                unsigned int flags) {
  if (job.rename_flag_error != 0) return job.rename_flag_error;
  if (flags == RENAME_EXCHANGE && job.exchange_refused) return EINVAL;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0 ? 0 : errno;
}

// Opens `path` for reading at `fd`, of status `st`: Done; Changed where nothing stands
// there any more; Failed, with the error, where it cannot be opened or looked at.
[[gnu::no_sanitize_address]] SetAside::Kind open_to_copy(PairJob& job, const char* path, int& fd, struct statx& st) {
  fd = open_entry(path, O_RDONLY);
  if (fd < 0) {
    job.error = errno;
    return job.error == ENOENT ? SetAside::Kind::Changed : SetAside::Kind::Failed;
  }
  if (status_of_open(fd, st)) return SetAside::Kind::Done;
  job.error = errno;
  return SetAside::Kind::Failed;
}

// Once the copies into the folder answered `job.error`: the folder flushed. A file cut
// shorter or grown while it was copied is another program's change, judged anew
// (Changed). Whether the copies stand whole in the folder.
[[gnu::no_sanitize_address]] bool copies_flushed(PairJob& job) {
  if (job.error == 0 && ::fsync(job.folder_fd) != 0) job.error = errno;
  if (job.error == kChangedWhileCopied) {
    job.error = 0;
    job.kind = SetAside::Kind::Changed;
    return false;
  }
  return job.error == 0;
}

// One rename puts the new log in the log's place and the log, whole, in the named
// folder: at no moment does the file stand beside no log, or the folder lack one. 0, or
// the rename's error number (the folder still named).
[[gnu::no_sanitize_address]] int exchange_logs(PairJob& job) {
  if (const int refused = rename_flagged(job, job.named_log, job.log, RENAME_EXCHANGE); refused != 0) {
    return refused;
  }
  // What went into the folder must be the log copied: one another program renamed into
  // its place meanwhile goes back.
  struct statx aside_st;
  if (::statx(AT_FDCWD, job.named_log, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &aside_st) != 0 ||
      !is_file(aside_st, job.log_file) || aside_st.stx_size != job.log_size) {
    if (::renameat2(AT_FDCWD, job.named_log, AT_FDCWD, job.log, RENAME_EXCHANGE) == 0) {
      unname_pair_folder(job);
      job.kind = SetAside::Kind::Changed;
      return 0;
    }
  }
  job.exchanged = true;
  (void)::fsync(job.folder_fd);
  flush_path(job.parent);
  kill_program_where_armed(job, PairKill::Exchanged);
  hold_if_armed(job.once_exchanged);
  job.kind = SetAside::Kind::Done;
  return 0;
}

// Where the rename takes no flag: makes the folder under its name and links the filled
// folder's copies into it, the log's first and the file's last (`index`: the
// shared-memory file's too), flushing the folder after each, as any set-aside's work
// names its folder on such a file system: a folder under the name that holds the file's
// copy holds the pair whole, and one that does not, beside its filled folder, is a
// naming that did not finish, which the next start's housekeeping removes. 0, or the
// error number; on a failure nothing made under the name is left.
[[gnu::no_sanitize_address]] int link_pair_folder(PairJob& job, AsideJob& aside, const struct statx& database,
                                                  bool index) {
  // Said before the folder is made: a work ended right after leaves it to be removed.
  job.named = true;
  job.linked = true;
  if (::mkdir(job.folder, 0700) != 0) {
    const int error = errno;
    job.named = false;
    job.linked = false;
    return error;
  }
  const int folder = ::open(job.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  int error = folder < 0 ? errno : 0;
  if (error == 0) {
    give_to_owner(folder, database);
    error = link_flushed(aside, job.folder_fd, job.log_name, folder);
    if (error == 0) kill_program_where_armed(job, PairKill::Linking);
    if (error == 0 && index) error = link_flushed(aside, job.folder_fd, job.shm_name, folder);
    if (error == 0) error = link_flushed(aside, job.folder_fd, job.database_name, folder);
    ::close(folder);
  }
  if (error != 0) unname_pair_folder(job);
  return error;
}

// Where the rename takes no flag, no rename can exchange the two logs: the log leaves
// its place by a plain rename of the new log over it, which replaces it at once, and so
// the folder must hold it before, whole. The new log moves to a name of its own in the
// filled folder, the log is copied under its name there, byte for byte (the start holds
// the two: nothing writes it meanwhile), and the folder is named as any set-aside's on
// such a file system (by a rename that refuses to replace where the file system takes
// that flag and only the exchange is refused, else by links). Only then does the new
// log go over the log, while the path still names the log copied; the filled folder's
// names of the copies go last. `index`: the folder holds the shared-memory file's copy.
[[gnu::no_sanitize_address]] void swap_by_plain_rename(PairJob& job, AsideJob& aside, Held& held,
                                                       const struct statx& database_st, const struct statx& log_st,
                                                       bool index) {
  if (::renameat(job.folder_fd, job.log_name, job.folder_fd, job.new_log_name) != 0) {
    job.error = errno;
    return;
  }
  job.error = copy_into(job.folder_fd, job.log_name, held.neighbour, log_st, database_st);
  if (!copies_flushed(job)) return;
  const int refused = rename_flagged(job, job.temporary, job.folder, RENAME_NOREPLACE);
  if (refused == 0) {
    job.named = true;
  } else if (!rename_takes_no_flag(refused)) {
    job.error = refused;
    return;
  } else if ((job.error = link_pair_folder(job, aside, database_st, index)) != 0) {
    if (makes_no_links(job.error)) job.rename_refused = refused;
    return;
  }
  flush_path(job.parent);
  kill_program_where_armed(job, PairKill::Named);
  hold_if_armed(job.once_named);
  // The rename replaces whatever the path names: only the log copied may leave.
  struct statx now;
  if (::statx(AT_FDCWD, job.log, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &now) !=
          0 ||
      !is_file(now, job.log_file) || now.stx_size != job.log_size) {
    unname_pair_folder(job);
    job.kind = SetAside::Kind::Changed;
    return;
  }
  if (::renameat(job.folder_fd, job.new_log_name, AT_FDCWD, job.log) != 0) {
    job.error = errno;
    unname_pair_folder(job);
    return;
  }
  job.exchanged = true;
  flush_path(job.parent);
  kill_program_where_armed(job, PairKill::Exchanged);
  hold_if_armed(job.once_exchanged);
  if (job.linked) {
    // The copy of the file closed first: a FUSE file system keeps a file removed while it
    // is open as a hidden entry, which would keep the folder. What cannot go is the next
    // start's housekeeping's, as any naming's filled folder.
    close_open(held.copy);
    held.copy = -1;
    (void)::unlinkat(job.folder_fd, job.database_name, 0);
    (void)::unlinkat(job.folder_fd, job.log_name, 0);
    (void)::unlinkat(job.folder_fd, job.shm_name, 0);
    (void)::rmdir(job.temporary);
  }
  job.kind = SetAside::Kind::Done;
}

[[gnu::no_sanitize_address]] void pair_aside_steps(PairJob& job, AsideJob& aside, Held& held) {
  struct statx database_st;
  struct statx log_st;
  job.kind = open_to_copy(job, job.database, held.database, database_st);
  if (job.kind != SetAside::Kind::Done) return;
  job.kind = SetAside::Kind::Failed;
  if (!is_file(database_st, job.file)) {
    job.kind = SetAside::Kind::Changed;
    return;
  }
  // The shared-memory file as it stood is copied where there was one: the work makes one
  // to hold where there was none.
  struct statx index_before;
  const bool had_index = ::statx(AT_FDCWD, job.shm, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS,
                                 &index_before) == 0;
  switch (take_index(aside, database_st, held.index)) {
    case SetAside::Kind::Done:
    case SetAside::Kind::CannotAsk:
      // Without such locks on this file system, no SQLite of this file uses the log all
      // the same: the start's own connection holds the file exclusively.
      break;
    case SetAside::Kind::Busy:
      job.kind = SetAside::Kind::Busy;
      return;
    case SetAside::Kind::Replaced:
      job.kind = SetAside::Kind::Changed;
      return;
    default:
      job.error = aside.error;
      return;
  }
  job.kind = open_to_copy(job, job.log, held.neighbour, log_st);
  if (job.kind != SetAside::Kind::Done) return;
  job.kind = SetAside::Kind::Failed;
  if (!plain_file(log_st) || !neighbour_as_judged(aside, held.neighbour, log_st)) {
    job.kind = SetAside::Kind::Changed;
    return;
  }
  // The shared-memory file, then the database file, beside the new log.
  struct statx index_st;
  const bool index = had_index && held.index >= 0 && status_of_open(held.index, index_st);
  if (index) job.error = copy_into(job.folder_fd, job.shm_name, held.index, index_st, database_st);
  if (job.error == 0) job.error = hold_database_copy(aside, job.folder_fd, database_st, held.copy);
  if (job.error == 0) job.error = fill_copy(held.copy, held.database, database_st);
  if (!copies_flushed(job)) return;
  kill_program_where_armed(job, PairKill::Filled);
  int refused = rename_flagged(job, job.temporary, job.folder, RENAME_NOREPLACE);
  if (refused == 0) {
    job.named = true;
    flush_path(job.parent);
    kill_program_where_armed(job, PairKill::Named);
    hold_if_armed(job.once_named);
    refused = exchange_logs(job);
    if (refused == 0) return;
    // A file system that takes the one flag and not the other: the folder goes back to
    // its filled name, a rename that refuses to replace, for the road without the flag.
    if (!rename_takes_no_flag(refused) ||
        ::renameat2(AT_FDCWD, job.folder, AT_FDCWD, job.temporary, RENAME_NOREPLACE) != 0) {
      job.error = rename_takes_no_flag(refused) ? errno : refused;
      unname_pair_folder(job);
      return;
    }
    job.named = false;
    flush_path(job.parent);
  } else if (!rename_takes_no_flag(refused)) {
    job.error = refused;
    return;
  }
  swap_by_plain_rename(job, aside, held, database_st, log_st, index);
}

[[gnu::no_sanitize_address]] void pair_aside_in_own_table(void* argument) {
  PairJob& job = *static_cast<PairJob*>(argument);
  AsideJob aside{};
  aside.shm = job.shm;
  aside.database_name = job.database_name;
  aside.neighbour_file = job.log_file;
  aside.neighbour_size = job.log_size;
  aside.header = job.log_header;
  aside.header_size = sizeof(LogHeader);
  aside.link_error = job.link_error;
  Held held;
  pair_aside_steps(job, aside, held);
  close_open(held.copy);
  close_open(held.neighbour);
  close_open(held.database);
  close_open(held.index);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  job.finished = true;
}

}  // namespace

std::vector<std::string> names_a_set_aside_writes(const std::string& database_name) {
  return {database_name,
          database_name + std::string(kJournalSuffix),
          database_name + std::string(kWalSuffix),
          database_name + std::string(kShmSuffix),
          database_name + std::string(kPairReadSuffix),
          database_name + std::string(kPairReadSuffix) + std::string(kJournalSuffix),
          database_name + std::string(kPairFoldSuffix),
          database_name + std::string(kPairNewLogSuffix)};
}

std::expected<PairFolder, int> make_pair_folder(const std::string& database, const struct statx& database_st) {
  PairFolder made;
  made.folder = database + std::string(kSetAsideMarker) + set_aside_tag();
  made.temporary = made.folder + "." + std::to_string(::getpid()) + std::string(kTemporarySuffix);
  if (::mkdir(made.temporary.c_str(), 0700) != 0) return std::unexpected(errno);
  made.fd = ::open(made.temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  int error = made.fd < 0 ? errno : 0;
  if (error == 0) {
    give_to_owner(made.fd, database_st);
    error = hold_folder(made.fd);
  }
  if (error != 0) {
    close_open(made.fd);
    (void)::rmdir(made.temporary.c_str());
    return std::unexpected(error);
  }
  return made;
}

void drop_pair_folder(const std::string& database, PairFolder& folder) {
  if (folder.fd < 0) return;
  // Named by links, the folder it was filled in stands beside the named one, holding
  // second names of its files once the new log is in place.
  if (!folder.named || folder.linked) {
    for (const std::string& name : names_a_set_aside_writes(std::filesystem::path(database).filename().string())) {
      (void)::unlinkat(folder.fd, name.c_str(), 0);
    }
    (void)::rmdir(folder.temporary.c_str());
    flush_path(folder_of(database).c_str());
  }
  ::close(folder.fd);
  folder.fd = -1;
}

SetAside set_pair_aside(const std::string& database, PairFolder& folder, const PairJudged& judged, PairKill kill) {
  SetAside out;
  const std::string log = wal_path(database);
  const std::string shm = shm_path(database);
  const std::string parent = folder_of(database);
  const std::string database_name = std::filesystem::path(database).filename().string();
  const std::string log_name = database_name + std::string(kWalSuffix);
  const std::string shm_name = database_name + std::string(kShmSuffix);
  const std::string named_log = folder.folder + "/" + log_name;
  const std::string new_log_name = database_name + std::string(kPairNewLogSuffix);
  PairJob job{database.c_str(),
              which_of(judged.file),
              log.c_str(),
              which_of(judged.log),
              judged.log_size,
              judged.log_header.data(),
              shm.c_str(),
              folder.fd,
              folder.temporary.c_str(),
              folder.folder.c_str(),
              named_log.c_str(),
              parent.c_str(),
              database_name.c_str(),
              log_name.c_str(),
              shm_name.c_str(),
              new_log_name.c_str(),
              kill,
              ::getpid()};
  // A test's faults, and its release path, kept for as long as the work may wait on it.
  if (const auto rename_flag = fault::hit(kFaultPairRenameFlag); rename_flag && *rename_flag == "exchange") {
    job.exchange_refused = true;
  } else if (rename_flag) {
    job.rename_flag_error = armed_error(*rename_flag, EINVAL);
  }
  const std::optional<std::string> link = fault::hit(kFaultSetAsideLink);
  job.link_error = link ? armed_error(*link, EPERM) : 0;
  const ArmedHold once_named(kFaultPairHoldOnceNamed, job.once_named);
  const ArmedHold once_exchanged(kFaultPairHoldOnceExchanged, job.once_exchanged);
  int ended = 0;
  const int error = with_own_descriptors(&pair_aside_in_own_table, &job, &ended);
  if (error != 0) {
    out.error = error;
    return out;
  }
  if (!job.finished) {
    ended_unfinished(out, ended);
    // Named while the log is still in its place: the folder holds copies (and the new
    // log), and goes.
    struct statx now;
    if (job.named && status_of(log, now) && same_file(identity_of(now), judged.log)) unname_pair_folder(job);
    folder.named = job.named;
    folder.linked = job.linked;
    if (folder.named) out.folder = folder.folder;
    return out;
  }
  folder.named = job.named;
  folder.linked = job.linked;
  out.kind = job.kind;
  out.error = job.error;
  out.rename_refused = job.rename_refused;
  if (out.kind == SetAside::Kind::Done) out.folder = folder.folder;
  return out;
}

}  // namespace tarvend::store::guard
