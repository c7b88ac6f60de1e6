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
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/fault_point.hpp"
#include "store/journal_guard.hpp"
#include "store/journal_owner.hpp"

namespace tarvend::store::journal_owner::guard {
namespace {

// --- The process of its own.

struct OwnTableJob {
  void (*work)(void*);
  void* argument;
  bool ran = false;
};

[[gnu::no_sanitize_address]] int run_own_table_job(void* argument) {
  auto& job = *static_cast<OwnTableJob*>(argument);
  job.ran = true;
  job.work(job.argument);
  return 0;
}

// Room for the work's frames; a page below it faults.
constexpr std::size_t kOwnTableStack = 256 * 1024;

}  // namespace

bool with_own_descriptors(void (*work)(void*), void* argument) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* area = ::mmap(nullptr, kOwnTableStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
  if (area == MAP_FAILED) return false;
  OwnTableJob job{work, argument};
  bool ended = false;
  if (::mprotect(area, page, PROT_NONE) == 0) {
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
      ended = true;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::munmap(area, kOwnTableStack + page);
  return ended && job.ran;
}

namespace {

// --- The work, in the process of its own: system calls only.

struct AsideJob {
  // What to do, made ready before the process starts.
  const char* database;
  // The file SQLite holds (only that file is copied): as FileIdentity has it.
  std::uint64_t device;
  std::uint64_t inode;
  bool has_birth;
  std::int64_t birth_seconds;
  std::uint32_t birth_nanoseconds;
  const char* neighbour;
  const char* shm;  // the log's shared-memory file; nullptr for a journal
  const char* temporary;
  const char* folder;
  const char* parent;
  const char* database_name;
  const char* neighbour_name;
  bool no_room;
  bool hold;
  // What came of it.
  SetAside::Kind kind = SetAside::Kind::CannotAsk;
  int error = 0;
};

[[gnu::no_sanitize_address]] int open_entry(const char* path, int flags, mode_t mode = 0) {
  return ::open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
}

[[gnu::no_sanitize_address]] void close_open(int fd) {
  if (fd >= 0) ::close(fd);
}

// Whether `st` is of the file SQLite holds, as same_file tells it.
[[gnu::no_sanitize_address]] bool is_identity(const struct statx& st, const AsideJob& job) {
  if (makedev(st.stx_dev_major, st.stx_dev_minor) != job.device || st.stx_ino != job.inode) return false;
  if ((st.stx_mask & STATX_BTIME) == 0 || !job.has_birth) return true;
  return st.stx_btime.tv_sec == job.birth_seconds && st.stx_btime.tv_nsec == job.birth_nanoseconds;
}

[[gnu::no_sanitize_address]] bool status_of_open(int fd, struct statx& st) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

// A regular file of one name: anything else at a neighbour's path is the screens' to
// refuse, never this work's to copy or empty.
[[gnu::no_sanitize_address]] bool plain_file(const struct statx& st) {
  return S_ISREG(st.stx_mode) && st.stx_nlink == 1;
}

// Copies all of `from`, `size` bytes, into `to`: shared blocks where the file system
// has them, else in the kernel. 0, or the error number.
[[gnu::no_sanitize_address]] int copy_bytes(int from, int to, std::uint64_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return 0;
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
    if (n == 0) return EIO;  // cut shorter while it was copied
  }
  return 0;
}

// Copies the open file `from` into the new file `name` of the folder open at `folder`,
// flushed. 0, or the error number.
[[gnu::no_sanitize_address]] int copy_into(int folder, const char* name, int from, const struct statx& st,
                                           bool no_room) {
  if (no_room) return ENOSPC;
  const int to = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.stx_mode & 0777);
  if (to < 0) return errno;
  int error = copy_bytes(from, to, st.stx_size);
  if (error == 0 && ::fsync(to) != 0) error = errno;
  if (::close(to) != 0 && error == 0) error = errno;
  return error;
}

[[gnu::no_sanitize_address]] void flush_path(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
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

// Takes the log's shared-memory file by a write lock on the whole of it, held at
// `index` until the work ends: granted only while no process (this one included,
// whatever its namespace) holds any lock there, and an SQLite that opens the log finds
// it before it reads the log. Where there is none, it is made as SQLite makes it (the
// database file's mode and owner), so that one who opens the log meanwhile finds it
// held. Of one this user cannot write, only the question can be asked: the answer holds
// for the moment asked. Done, InUse or CannotAsk.
[[gnu::no_sanitize_address]] SetAside::Kind take_index(AsideJob& job, const struct statx& database, int& index) {
  index = open_entry(job.shm, O_RDWR);
  if (index < 0 && errno == ENOENT) {
    index = open_entry(job.shm, O_RDWR | O_CREAT | O_EXCL, database.stx_mode & 0777);
    if (index >= 0 && ::geteuid() == 0) (void)::fchown(index, database.stx_uid, database.stx_gid);
    if (index < 0 && errno == EEXIST) index = open_entry(job.shm, O_RDWR);
  }
  const bool ask_only = index < 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
  if (ask_only) {
    index = open_entry(job.shm, O_RDONLY);
    // None there, and none can be made: no process can use the log through one.
    if (index < 0 && errno == ENOENT) return SetAside::Kind::Done;
  }
  if (index < 0) {
    job.error = errno;
    return SetAside::Kind::CannotAsk;
  }
  struct statx st;
  if (!status_of_open(index, st) || !plain_file(st)) {
    job.error = EINVAL;
    return SetAside::Kind::CannotAsk;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (ask_only) {
    if (::fcntl(index, F_OFD_GETLK, &lock) != 0) {
      job.error = errno;
      return SetAside::Kind::CannotAsk;
    }
    return lock.l_type == F_UNLCK ? SetAside::Kind::Done : SetAside::Kind::InUse;
  }
  if (::fcntl(index, F_OFD_SETLK, &lock) == 0) return SetAside::Kind::Done;
  if (errno == EAGAIN || errno == EACCES) return SetAside::Kind::InUse;
  job.error = errno;
  return SetAside::Kind::CannotAsk;
}

// What the work holds open; closed when it ends, the shared-memory file last: it is
// held until the log is empty.
struct Held {
  int database = -1;
  int neighbour = -1;
  int index = -1;
  int folder = -1;
};

[[gnu::no_sanitize_address]] void set_aside_steps(AsideJob& job, Held& held) {
  const bool log = job.shm != nullptr;
  struct statx database_st;
  struct statx neighbour_st;
  held.database = open_entry(job.database, O_RDONLY);
  if (held.database < 0 || !status_of_open(held.database, database_st) || !is_identity(database_st, job)) {
    job.kind = SetAside::Kind::Moved;
    return;
  }
  // The log is emptied through this descriptor, in its place.
  held.neighbour = open_entry(job.neighbour, log ? O_RDWR : O_RDONLY);
  if (held.neighbour < 0) {
    job.error = errno;
    job.kind = errno == ENOENT ? SetAside::Kind::Gone : SetAside::Kind::Failed;
    return;
  }
  if (!status_of_open(held.neighbour, neighbour_st) || !plain_file(neighbour_st)) {
    job.kind = SetAside::Kind::Moved;
    return;
  }
  if (log) {
    job.kind = take_index(job, database_st, held.index);
    if (job.kind != SetAside::Kind::Done) return;
    if (job.hold) {
      timespec left{kSetAsideHoldSeconds, 0};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }
  }
  job.kind = SetAside::Kind::Failed;
  if (::mkdir(job.temporary, 0700) != 0) {
    job.error = errno;
    return;
  }
  held.folder = ::open(job.temporary, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (held.folder < 0) {
    job.error = errno;
    (void)::rmdir(job.temporary);
    return;
  }
  job.error = copy_into(held.folder, job.database_name, held.database, database_st, job.no_room);
  if (job.error == 0) job.error = copy_into(held.folder, job.neighbour_name, held.neighbour, neighbour_st, false);
  if (job.error == 0 && ::fsync(held.folder) != 0) job.error = errno;
  if (job.error == 0 && ::renameat2(AT_FDCWD, job.temporary, AT_FDCWD, job.folder, RENAME_NOREPLACE) != 0) {
    job.error = errno;
  }
  if (job.error != 0) {
    remove_made(job, job.temporary);
    return;
  }
  flush_path(job.parent);
  // Only now that the folder is whole and named does the journal or the log leave its
  // place; where it cannot, the folder goes too.
  const bool dropped =
      log ? ::ftruncate(held.neighbour, 0) == 0 && ::fsync(held.neighbour) == 0 : ::unlink(job.neighbour) == 0;
  if (!dropped) {
    job.error = errno;
    remove_made(job, job.folder);
    flush_path(job.parent);
    return;
  }
  flush_path(job.parent);
  job.kind = SetAside::Kind::Done;
}

[[gnu::no_sanitize_address]] void set_aside_in_own_table(void* argument) {
  AsideJob& job = *static_cast<AsideJob*>(argument);
  Held held;
  set_aside_steps(job, held);
  close_open(held.folder);
  close_open(held.neighbour);
  close_open(held.database);
  close_open(held.index);
}

}  // namespace

SetAside set_aside_whole(const GuardedFile& file, const std::string& neighbour, bool log) {
  SetAside out;
  const std::filesystem::path database(file.path);
  out.folder = std::string(file.path) + std::string(kSetAsideMarker) + set_aside_tag();
  const std::string temporary =
      out.folder + "." + std::to_string(::getpid()) + std::string(kTemporarySuffix);
  const std::string parent = folder_of(file.path);
  const std::string shm = shm_path(file.path);
  const std::string database_name = database.filename().string();
  const std::string neighbour_name = std::filesystem::path(neighbour).filename().string();
  const auto birth = file.identity.birth.value_or(Birth{});
  AsideJob job{file.path,
               file.identity.device,
               file.identity.inode,
               file.identity.birth.has_value(),
               birth.seconds,
               birth.nanoseconds,
               neighbour.c_str(),
               log ? shm.c_str() : nullptr,
               temporary.c_str(),
               out.folder.c_str(),
               parent.c_str(),
               database_name.c_str(),
               neighbour_name.c_str(),
               fault::hit(kFaultSetAsideCopy).has_value(),
               log && fault::hit(kFaultSetAsideHold).has_value()};
  if (!with_own_descriptors(&set_aside_in_own_table, &job)) {
    out.kind = SetAside::Kind::CannotAsk;
    out.error = errno != 0 ? errno : EAGAIN;
    return out;
  }
  out.kind = job.kind;
  out.error = job.error;
  if (out.kind != SetAside::Kind::Done) out.folder.clear();
  return out;
}

void report_set_aside(std::string_view prefix, const std::string& neighbour, const std::string& folder,
                      std::string_view reason, std::string_view database) {
  const std::string line = std::string(prefix) + neighbour + std::string(kSetAsideIn) + folder +
                           std::string(kSetAsideWithCopy) + std::string(reason) + std::string(database) + "\n";
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace tarvend::store::journal_owner::guard
