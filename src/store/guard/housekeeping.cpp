// Start-up housekeeping, for what a killed process leaves and SQLite itself leaves alone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/digest.hpp"
#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "common/process_start.hpp"
#include "store/guard/parts.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::store::guard {
namespace {

bool process_ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// --- Who made a leftover, where no lock of its maker can be asked.

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Whether the maker of the leftover of status `st`, named with the process number `pid`,
// has ended, where no lock of its can be asked (a file system without such locks, or
// nothing of the leftover's to ask): no process has that number, or the one that has it
// started after the leftover was born. A live process of that number that started
// before, or one whose start or the leftover's birth cannot be told, may be its maker.
// In another pid namespace a number tells nothing: only a lock tells there.
bool maker_ended(pid_t pid, const struct statx& st) {
  if (process_ended(pid)) return true;
  if (pid <= 0 || (st.stx_mask & STATX_BTIME) == 0) return false;
  return process_started_after(pid, st.stx_btime.tv_sec * kNsPerSecond + st.stx_btime.tv_nsec);
}

// Whether the journal open at `fd`, of status `st`, is one SQLite never takes as hot:
// empty, or its first byte zero.
bool never_written(int fd, const struct statx& st) {
  if (st.stx_size == 0) return true;
  unsigned char first = 0;
  ssize_t read = 0;
  do {
    read = ::pread(fd, &first, 1, 0);
  } while (read < 0 && errno == EINTR);
  return read >= 0 && first == 0;
}

// The process id in NAME "PREFIX…PID.tmp", where the rest after PREFIX ends in
// ".PID.tmp" (`dotted`: a dot before the number); 0 where it does not.
pid_t temporary_of(std::string_view name, std::string_view prefix, bool dotted) {
  if (!name.starts_with(prefix) || !name.ends_with(guard::kTemporarySuffix)) return 0;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - guard::kTemporarySuffix.size());
  if (dotted) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return 0;
    rest.remove_prefix(dot + 1);
  }
  pid_t pid = 0;
  const auto read = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (read.ec != std::errc{} || read.ptr != rest.data() + rest.size()) return 0;
  return pid;
}

// The process id in the name of the identity record's temporary, "RECORD.RANDOM.PID.tmp"
// (RANDOM its writer's random part) or, as earlier builds named it, "RECORD.PID.tmp",
// `prefix` being "RECORD."; 0 for any other name.
pid_t record_temporary_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  const std::string_view rest = name.substr(prefix.size());
  if (rest.size() > kTemporaryRandomDigits && rest[kTemporaryRandomDigits] == '.' &&
      temporary_random_part(rest.substr(0, kTemporaryRandomDigits))) {
    return temporary_of(rest.substr(kTemporaryRandomDigits + 1), "", false);
  }
  return temporary_of(name, prefix, false);
}

// The status of the entry `name` of the folder open at `folder` (a symbolic link is
// one, and is not followed), or with an empty name, of `folder` itself.
[[gnu::no_sanitize_address]] bool entry_status_at(int folder, const char* name, struct statx& st) {
  return ::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                 STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

// Who may own what housekeeping removes: the program's user; run by root, also the
// database file's owner, to whom a set-aside run by root gives its folder and all it
// writes there (so that the user can open and remove them): those are root's own
// leftovers too.
struct Owners {
  uid_t program = ::geteuid();
  std::optional<uid_t> file_owner;
  [[gnu::no_sanitize_address]] bool include(uid_t uid) const {
    return uid == program || (file_owner && uid == *file_owner);
  }
};

Owners owners_of_leftovers(int parent, const std::string& database_name) {
  Owners owners;
  struct statx database;
  if (owners.program == 0 && entry_status_at(parent, database_name.c_str(), database) &&
      S_ISREG(database.stx_mode)) {
    owners.file_owner = database.stx_uid;
  }
  return owners;
}

// Whether the entry of status `st` is a file the program may have written and may
// remove: a regular file of one name (a second name of the database, or of any other
// file, is that file: its removal would take a name the user keeps), no mount, of
// `owners`. System calls only, as unusable_entry judges without its words.
[[gnu::no_sanitize_address]] bool own_plain_file(const struct statx& st, const Owners& owners) {
  return S_ISREG(st.stx_mode) && st.stx_nlink == 1 && !mount_point(st) && owners.include(st.stx_uid);
}

// Removes the entry `name` of `folder` where it is a file housekeeping may remove and,
// where `inode` is given, still the one looked at when the folder was listed. No
// removal can name the inode it means: this look, right before it, leaves the least
// room for another entry to take the name meanwhile. System calls only.
[[gnu::no_sanitize_address]] void remove_if_still_own(int folder, const char* name, const Owners& owners,
                                                      std::optional<std::uint64_t> inode) {
  struct statx now;
  if (entry_status_at(folder, name, now) && own_plain_file(now, owners) && (!inode || now.stx_ino == *inode)) {
    (void)::unlinkat(folder, name, 0);
  }
}

// The same, held first where a test armed the hold before housekeeping's last look.
void remove_own_file(int folder, const char* name, const Owners& owners,
                     std::optional<std::uint64_t> inode = std::nullopt) {
  hold_at(kFaultHousekeepingHoldBeforeRemoval);
  remove_if_still_own(folder, name, owners, inode);
}

// The removal of a record's temporary, made ready before it runs: a writer runs it in a
// process of its own descriptors.
struct UnheldRemoval {
  int folder;
  const char* name;
  Owners owners;
  // A test's faults: the error housekeeping's lock fails with (0: none), and the hold
  // before its last look (null: none).
  int lock_failure;
  const char* release;
  const char* held;
};

// Removes the identity record's temporary `name` of `folder`, where it is a file
// housekeeping may remove and no program holds it: its writer holds it from its
// creation to its rename, and a process number names no process in another namespace,
// so the temporary goes only where housekeeping's own lock on it, of a descriptor it
// opened (never through a link) and asked without waiting, is granted. Where the file
// system has no such locks, whether a program holds it cannot be asked, and the process
// number alone could remove a live writer's temporary: it is left, a few bytes. System
// calls only.
[[gnu::no_sanitize_address]] void remove_unheld(void* argument) {
  const UnheldRemoval& removal = *static_cast<const UnheldRemoval*>(argument);
  struct statx looked;
  if (!entry_status_at(removal.folder, removal.name, looked) || !own_plain_file(looked, removal.owners)) return;
  const int fd = ::openat(removal.folder, removal.name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct statx opened;
  // Held until the removal: a writer that opened it meanwhile waits, then finds it gone.
  if (entry_status_at(fd, "", opened) && same_entry(opened, looked) &&
      (removal.lock_failure != 0 ? removal.lock_failure : lock_whole_file(fd)) == 0) {
    fault::hold_until(removal.release, removal.held);
    remove_if_still_own(removal.folder, removal.name, removal.owners, opened.stx_ino);
  }
  ::close(fd);
}

// Runs `run` on the removal of the record's temporary `name` of `folder`, its faults
// made ready.
template <class Run>
void with_unheld_removal(int folder, const char* name, const Owners& owners, Run run) {
  const auto lock = fault::hit(kFaultHousekeepingTemporaryLock);
  const auto release = fault::hit(kFaultHousekeepingHoldBeforeRemoval);
  const std::string held = release.value_or("") + std::string(kHeldSuffix);
  UnheldRemoval removal{folder,
                        name,
                        owners,
                        lock ? armed_error(*lock, EINVAL) : 0,
                        release ? release->c_str() : nullptr,
                        held.c_str()};
  run(removal);
}

// At the start, before any connection holds a file: in this process.
void remove_unheld_temporary(int folder, const char* name, const Owners& owners) {
  with_unheld_removal(folder, name, owners, [](UnheldRemoval& removal) { remove_unheld(&removal); });
}

// The names in the folder open at `folder` but "." and ".."; false where it cannot be
// read to its end.
bool names_in(int folder, std::vector<std::string>& out) {
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) return false;
  bool whole = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(listing);
  return whole;
}

// How housekeeping opens a folder it may empty: never one a link leads to.
constexpr int kFolderOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// "X.PID.tmp", the folder a set-aside's work fills: the name it gives the folder once
// filled, "X" (less the number and the suffix).
std::string named_folder_of(const std::string& temporary_name) {
  return temporary_name.substr(0, temporary_name.rfind('.', temporary_name.size() - kTemporarySuffix.size() - 1));
}

// Whether the folder of status `st` is one a set-aside makes: a folder (never one a
// link leads to, nor a mount) of `owners`, of mode 0700. A folder made in a folder
// marked set-group-ID carries that mark too.
bool set_aside_folder(const struct statx& st, const Owners& owners) {
  return S_ISDIR(st.stx_mode) && (st.stx_mode & 07777 & ~S_ISGID) == 0700 && owners.include(st.stx_uid) &&
         !mount_point(st);
}

// Removes the folder `name` of `parent`, emptied, where it is still the folder looked at
// as `looked`: one put at its name meanwhile is left.
void remove_folder_looked_at(int parent, const std::string& name, const struct statx& looked) {
  hold_at(kFaultHousekeepingHoldBeforeFolderRemoval);
  struct statx now;
  if (entry_status_at(parent, name.c_str(), now) && same_entry(now, looked)) {
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

// A folder a set-aside was filling when its process ended: the journal or the log it
// was copying is still in its place. Only what the program made is removed: a folder
// as a set-aside makes it, holding nothing but the names a set-aside writes there, each
// a file it may have written. Anything else at such a name, or in such a folder, is
// left as it is, with the folder, and nothing in it is read.
void remove_unfinished_set_aside(int parent, const std::string& name, const std::string& database_name,
                                 const Owners& owners) {
  const int folder = ::openat(parent, name.c_str(), kFolderOpen);
  if (folder < 0) return;
  const std::vector<std::string> written = names_a_set_aside_writes(database_name);
  struct statx made;
  std::vector<std::string> names;
  bool ours = entry_status_at(folder, "", made) && set_aside_folder(made, owners) && names_in(folder, names);
  std::vector<std::uint64_t> inodes;
  for (const std::string& file : names) {
    struct statx st;
    ours = ours && std::find(std::begin(written), std::end(written), file) != std::end(written) &&
           entry_status_at(folder, file.c_str(), st) && own_plain_file(st, owners);
    if (!ours) break;
    inodes.push_back(st.stx_ino);
  }
  if (ours) {
    for (std::size_t i = 0; i < names.size(); ++i) remove_own_file(folder, names[i].c_str(), owners, inodes[i]);
    remove_folder_looked_at(parent, name, made);
  }
  ::close(folder);
}

// --- A never-written journal, removed only once it is under a name of the program's
// own: "NAME-journal.unwritten-PID-RANDOM".

constexpr std::size_t kMovedJournalRandomDigits = 8;

// The process id in NAME, where it is "PREFIX" "PID-RANDOM" (RANDOM eight lowercase hex
// digits); 0 where it is not.
pid_t moved_journal_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  const std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view random = rest.substr(dash + 1);
  if (!lower_hex_digits(random, kMovedJournalRandomDigits)) return 0;
  pid_t pid = 0;
  const auto read = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (read.ec != std::errc{} || read.ptr != rest.data() + dash) return 0;
  return pid;
}

// Whether a program other than this open file description holds a lock on the file
// open at `fd`; nullopt where the file system cannot say. Any other failure to ask
// counts as held.
std::optional<bool> held_by_another(int fd) {
  const auto held = whole_file_held(fd);
  if (!held && without_description_locks(held.error())) return std::nullopt;
  return held.value_or(true);
}

// Puts the journal moved to `own` back at `name`, replacing nothing: where the name was
// taken meanwhile, it stays under its own, and a line says so.
void put_back(int folder, const std::string& own, const std::string& name, const std::string& database) {
  hold_at(kFaultHousekeepingHoldBeforeJournalReturn);
  if (::renameat2(folder, own.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) return;
  const int error = errno;
  const std::string parent = folder_of(database);
  (void)write_all(STDERR_FILENO, std::string(kJournalLeftPrefix) + parent + "/" + own +
                                     std::string(kJournalLeftUnderOwnName) + parent + "/" + name + ": " +
                                     std::strerror(error) + "\n");
}

// Whether the entries of status `a` and `b` are one file of the program's, a regular
// file of two names that are these two (no mount), of `owners`.
bool one_file_of_two_names(const struct statx& a, const struct statx& b, const Owners& owners) {
  return S_ISREG(a.stx_mode) && a.stx_nlink == 2 && owners.include(a.stx_uid) && !mount_point(a) &&
         !mount_point(b) && same_entry(a, b);
}

// Removes the entry `name` of `folder` where it is still one of two names of the file
// `other` names in `other_folder`, the file looked at as `inode`: the file lives on there.
void remove_second_name(int folder, int other_folder, const char* name, std::uint64_t inode, const Owners& owners) {
  hold_at(kFaultHousekeepingHoldBeforeRemoval);
  struct statx now;
  struct statx other;
  if (entry_status_at(folder, name, now) && entry_status_at(other_folder, name, other) &&
      one_file_of_two_names(now, other, owners) && now.stx_ino == inode) {
    (void)::unlinkat(folder, name, 0);
  }
}

// Where the rename takes no flag, a set-aside makes its folder "X" under its name and
// links the files of its filled folder "X.PID.tmp" into it, the journal or the log
// first and the copy of the database file last, before the filled folder goes. Its
// process ended on the way, both stand: a folder that holds the copy of the file is
// whole, a set-aside as any other, and the filled folder's second names of its files
// go; one that does not is a naming that did not finish, of copies of a journal or a
// log still in its place, and goes with the names it holds. Either way the filled
// folder is then what remove_unfinished_set_aside removes. Only second names of the
// filled folder's own files go, from folders as a set-aside makes them; where anything
// else stands there, both folders are left as they are.
void remove_unfinished_naming(int parent, const std::string& temporary_name, const std::string& database_name,
                              const Owners& owners) {
  const std::string name = named_folder_of(temporary_name);
  const int folder = ::openat(parent, name.c_str(), kFolderOpen);
  if (folder < 0) return;
  const int temporary = ::openat(parent, temporary_name.c_str(), kFolderOpen);
  const std::vector<std::string> written = names_a_set_aside_writes(database_name);
  struct statx made;
  struct statx filled;
  std::vector<std::string> names;
  bool ours = temporary >= 0 && entry_status_at(folder, "", made) && set_aside_folder(made, owners) &&
              entry_status_at(temporary, "", filled) && set_aside_folder(filled, owners) && names_in(folder, names);
  // The copy of the file, of one name or two.
  struct statx copy;
  const bool whole = ours && entry_status_at(folder, database_name.c_str(), copy) && S_ISREG(copy.stx_mode) &&
                     owners.include(copy.stx_uid);
  if (whole) {
    for (const std::string& file : written) {
      struct statx in_filled;
      struct statx in_folder;
      if (entry_status_at(temporary, file.c_str(), in_filled) && entry_status_at(folder, file.c_str(), in_folder) &&
          one_file_of_two_names(in_filled, in_folder, owners)) {
        remove_second_name(temporary, folder, file.c_str(), in_filled.stx_ino, owners);
      }
    }
  } else if (ours) {
    std::vector<std::uint64_t> inodes;
    for (const std::string& file : names) {
      struct statx in_folder;
      struct statx in_filled;
      ours = ours && std::find(std::begin(written), std::end(written), file) != std::end(written) &&
             entry_status_at(folder, file.c_str(), in_folder) && entry_status_at(temporary, file.c_str(), in_filled) &&
             one_file_of_two_names(in_folder, in_filled, owners);
      if (!ours) break;
      inodes.push_back(in_folder.stx_ino);
    }
    if (ours) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        remove_second_name(folder, temporary, names[i].c_str(), inodes[i], owners);
      }
      remove_folder_looked_at(parent, name, made);
    }
  }
  if (temporary >= 0) ::close(temporary);
  ::close(folder);
}

// Opens the entry `name` of the folder open at `folder`, of status `looked`, for a lock:
// where it is a regular file of `owners` (no mount), and still that file once open; -1
// otherwise.
int open_for_lock(int folder, const char* name, const struct statx& looked, const Owners& owners) {
  if (!S_ISREG(looked.stx_mode) || !owners.include(looked.stx_uid) || mount_point(looked)) return -1;
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct statx opened;
  if (fd >= 0 && !(entry_status_at(fd, "", opened) && same_entry(opened, looked))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The copy of the database file that a set-aside's work holds while it fills the folder
// `temporary_name` of `parent` ("X.PID.tmp"): the one in that folder (of one name, or of
// a second name in the folder X it is being linked into), or, once its name there is
// gone, the one it was linked into X as. Open for a lock of housekeeping's own; -1
// where there is none as the work leaves it (a folder made and not yet filled, or
// anything else).
int copy_of_work(int parent, const std::string& temporary_name, const std::string& database_name,
                 const Owners& owners) {
  const char* name = database_name.c_str();
  const int filled = ::openat(parent, temporary_name.c_str(), kFolderOpen);
  if (filled < 0) return -1;
  const int named = ::openat(parent, named_folder_of(temporary_name).c_str(), kFolderOpen);
  struct statx in_filled;
  struct statx in_named;
  const bool filled_has = entry_status_at(filled, name, in_filled);
  const bool named_has = named >= 0 && entry_status_at(named, name, in_named);
  int copy = -1;
  const bool linked = named_has && in_filled.stx_nlink == 2 && same_entry(in_filled, in_named);
  if (filled_has && (in_filled.stx_nlink == 1 || linked)) {
    copy = open_for_lock(filled, name, in_filled, owners);
  } else if (!filled_has && named_has && in_named.stx_nlink == 1) {
    copy = open_for_lock(named, name, in_named, owners);
  }
  if (named >= 0) ::close(named);
  ::close(filled);
  return copy;
}

// Whether a program holds the folder `name` of `parent`, of status `looked`, by a lock:
// a set-aside's work holds its filled folder from right after making it until it ends.
// nullopt where the file system cannot say (`armed`: a test's answer in its place), or
// where the folder is no longer the one looked at. Any other failure to ask counts as
// held.
std::optional<bool> folder_held(int parent, const std::string& name, const struct statx& looked, int armed) {
  if (armed != 0) return without_description_locks(armed) ? std::nullopt : std::optional<bool>(true);
  const int folder = ::openat(parent, name.c_str(), kFolderOpen);
  if (folder < 0) return std::nullopt;
  struct statx opened;
  std::optional<bool> held;
  if (entry_status_at(folder, "", opened) && same_entry(opened, looked)) held = held_by_another(folder);
  ::close(folder);
  return held;
}

// Removes, or finishes naming, the folder `name` of `parent` ("X.PID.tmp") that a
// set-aside's work was filling, once no work fills it, whatever process number the name
// holds (the number names no process in another pid namespace, and in a container
// every start may be process 1). A live work holds the folder by a lock from right after
// making it until it ends: a folder a program holds so is left, empty or not. Where no
// program holds it, its maker has ended, or has not taken its lock yet and has put
// nothing in it: an empty folder goes, and a work whose folder went so judges anew. A
// folder an earlier build's work fills holds no lock of its own: it goes only where
// housekeeping's own lock on the work's copy of the database file is granted too (that
// work holds its copy from its creation until it ends). Housekeeping holds that lock
// until it is done: a work that made its copy and had not locked it yet finds it taken,
// or gone, and judges anew. Where the file system has no such locks, the work's maker
// is told by its process number and start instead (maker_ended).
void remove_unheld_set_aside(int parent, const std::string& name, const std::string& database_name,
                             const Owners& owners, pid_t pid) {
  struct statx made;
  if (!entry_status_at(parent, name.c_str(), made)) return;
  const auto armed = fault::hit(kFaultHousekeepingTemporaryLock);
  const int armed_failure = armed ? armed_error(*armed, EINVAL) : 0;
  const std::optional<bool> held = folder_held(parent, name, made, armed_failure);
  if (held.value_or(false)) return;
  const int copy = copy_of_work(parent, name, database_name, owners);
  if (copy < 0) {
    // The removal of a folder that is not empty is refused: a copy the work makes
    // meanwhile keeps it.
    if (set_aside_folder(made, owners) && (held.has_value() || maker_ended(pid, made))) {
      remove_folder_looked_at(parent, name, made);
    }
    return;
  }
  // A read lock: it and the write lock the work holds on its copy keep each other out,
  // and the copy, of the file's mode, may be one that can only be read.
  const int locked = armed_failure != 0 ? armed_failure : lock_whole_file(copy, F_RDLCK);
  if (locked == 0 || (without_description_locks(locked) && maker_ended(pid, made))) {
    remove_unfinished_naming(parent, name, database_name, owners);
    remove_unfinished_set_aside(parent, name, database_name, owners);
  }
  ::close(copy);
}

}  // namespace

void remove_ended_temporaries(const std::filesystem::path& database) {
  const std::string database_name = database.filename().string();
  const std::string record_prefix = guard::record_path(database_name) + ".";
  const std::string aside_prefix = database_name + std::string(kSetAsideMarker);
  const std::filesystem::path folder = database.has_parent_path() ? database.parent_path() : ".";
  const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  // Run by root, the record's temporary is given to the database file's owner, as a
  // set-aside's folder is.
  const Owners owners = owners_of_leftovers(parent, database_name);
  std::vector<std::string> names;
  (void)names_in(parent, names);
  for (const std::string& name : names) {
    if (record_temporary_of(name, record_prefix) != 0) {
      remove_unheld_temporary(parent, name.c_str(), owners);
    } else if (const pid_t pid = temporary_of(name, aside_prefix, true); pid != 0) {
      remove_unheld_set_aside(parent, name, database_name, owners, pid);
    }
  }
  ::close(parent);
}

void remove_record_leftover(int folder, const std::string& database_name, const char* name) {
  with_unheld_removal(folder, name, owners_of_leftovers(folder, database_name), [](UnheldRemoval& removal) {
    (void)with_own_descriptors(&remove_unheld, &removal);
  });
}

bool journal_lies_beside(const std::filesystem::path& database) {
  return guard::exists(guard::journal_path(database.string()));
}

void remove_unwritten_journal(const std::filesystem::path& database) {
  const std::string name = std::filesystem::path(journal_path(database.string())).filename().string();
  const int folder = ::open(folder_of(database.string()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  constexpr int kOpen = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  struct statx looked;
  const int journal = ::openat(folder, name.c_str(), kOpen);
  const bool unwritten =
      journal >= 0 && status_of(journal, looked) && !unusable_entry(looked) && never_written(journal, looked);
  if (journal >= 0) ::close(journal);
  if (!unwritten) {
    ::close(folder);
    return;
  }
  hold_at(kFaultHousekeepingHoldBeforeJournalMove);
  const std::string own = name + std::string(kMovedJournalMarker) + std::to_string(::getpid()) + "-" +
                          digest::to_hex_lower(ids::random_bytes(kMovedJournalRandomDigits / 2));
  // Nothing moved (the flag refused, the journal gone): nothing to remove either.
  if (::renameat2(folder, name.c_str(), folder, own.c_str(), RENAME_NOREPLACE) != 0) {
    ::close(folder);
    return;
  }
  const int moved = ::openat(folder, own.c_str(), kOpen);
  struct statx now;
  bool same = false;
  if (moved >= 0) {
    // Held until it is removed or put back: housekeeping of another start, in a pid
    // namespace where this process's number names none, leaves it meanwhile.
    (void)lock_whole_file(moved, F_RDLCK);
    same = status_of(moved, now) && !unusable_entry(now) && same_file(identity_of(now), identity_of(looked)) &&
           never_written(moved, now);
  }
  if (!same || ::unlinkat(folder, own.c_str(), 0) != 0) put_back(folder, own, name, database.string());
  if (moved >= 0) ::close(moved);
  (void)::fsync(folder);
  ::close(folder);
}

void remove_ended_journal_moves(const std::filesystem::path& database) {
  const std::string database_name = database.filename().string();
  const std::string prefix = journal_path(database_name) + std::string(kMovedJournalMarker);
  const int parent = ::open(folder_of(database.string()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  const Owners owners = owners_of_leftovers(parent, database_name);
  std::vector<std::string> names;
  (void)names_in(parent, names);
  for (const std::string& name : names) {
    const pid_t pid = moved_journal_of(name, prefix);
    if (pid == 0) continue;
    // Which file is the program's to remove (its user's, of one name) is the last look's
    // to say, right before the removal.
    struct statx looked;
    if (!entry_status_at(parent, name.c_str(), looked)) continue;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct statx opened;
    // Its mover holds it by a lock from right after its move, whatever its process
    // number names here. Where the file system cannot say, a number that names no
    // process tells: the move keeps the journal's birth time, which tells nothing of
    // when it was moved. Removed between the move and the lock, a never-written journal
    // harms nothing: its mover finds it gone.
    if (entry_status_at(fd, "", opened) && same_entry(opened, looked) && never_written(fd, opened)) {
      const auto held = held_by_another(fd);
      if (held ? !*held : process_ended(pid)) remove_own_file(parent, name.c_str(), owners, opened.stx_ino);
    }
    ::close(fd);
  }
  ::close(parent);
}

}  // namespace tarvend::store::guard
