#pragma once
// The two ways a file's content reaches its name, written once for every writer of
// manuscripts and exports, and the names the program gives files beside a manuscript.
//
// An exclusive create writes the content into an unnamed file of the target folder
// (O_TMPFILE), flushes it, and only then gives it the target name with a link that
// fails if the name exists. Whatever moment a process dies at, the folder holds the
// target absent or whole under its one name: no hidden sibling, no second name, and no
// name longer than the target's own.
//
// An atomic replace writes and flushes the content unnamed the same way, gives it a
// hidden temporary name right before the rename over the target, renames it and
// flushes the folder. A process that dies between those two calls leaves a complete
// temporary file.
//
// Where the file system refuses unnamed files (vfat, exFAT, some network shares), both
// write the content under a hidden temporary name first and flush it. A replace then
// renames it over the target; a create names it by a step that never replaces (a hard
// link and the temporary name dropped, else renameat2 with RENAME_NOREPLACE, else a
// rename once the name was found free). Nothing is ever written under the target's
// own name, so a process that dies leaves the target absent or whole, and at most a
// temporary file, which may be the target's second name (a kill between the link and
// the drop of the temporary name).
//
// Every temporary file is held by a write lock of the open file description that made
// it (of the unnamed file, before it is named), from right after its creation until its
// temporary name is gone; the lock goes with its maker however the maker ends. Its name
// names its maker in full (number, pid namespace, start, boot), for where no lock tells.
// What a process leaves behind when it dies (a temporary file, a save lock it had set
// aside) is debris: every write in a folder, and every read or save that judges a
// file's identity, first removes the debris of ended processes in that folder
// (`remove_dead_leftovers`), told by that lock where every opener sees it, else by its
// maker, so a second name of that kind never makes a file look aliased for longer than
// until it is next used. Run as root, each file a writer makes in another user's folder
// is given to the folder's owner right after it is made, and a replacement to the
// owner of the file it replaces.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_ops.hpp"

struct stat;

namespace tarvend::files {

// The step a failed call belongs to.
enum class WriteStep {
  Open,           // the unnamed file (or, without one, the named temporary file of a create)
  Write,          // the content
  Sync,           // the file's flush
  Link,           // the name: the target's in a create, the temporary's in a replace
  Rename,         // the temporary name moved over the target
  DropTemporary,  // a create without unnamed files: the temporary name dropped after the link
  SyncFolder,     // the folder's flush
};

// The fault points hit right before the calls of each step (null: none). An armed
// Fail makes that call fail with EIO; an armed Exit ends the process there. Without
// unnamed files a create's Link point is hit before the step that gives the flushed
// temporary file the target's name, and a replace's before its temporary file is made;
// a create's DropTemporary point before the temporary name of a file named by a hard
// link is dropped (the file has two names there).
struct WriteStepPoints {
  const char* write = nullptr;
  const char* sync = nullptr;
  const char* link = nullptr;
  const char* rename = nullptr;
  const char* sync_folder = nullptr;
  const char* drop_temporary = nullptr;
};

inline constexpr WriteStepPoints kCreateFilePoints{"files.create.write",       "files.create.sync",
                                                   "files.create.link",        nullptr,
                                                   "files.create.sync_folder", "files.create.drop_temporary"};
inline constexpr WriteStepPoints kReplaceFilePoints{"files.replace.write", "files.replace.sync", "files.replace.link",
                                                    "files.replace.rename", "files.replace.sync_folder"};

// Hit once a file's content reached its name and its folder is flushed, the write done:
// a Fail throws std::bad_alloc there, as a system that gives no memory for what follows
// the write (the read-back, the answer).
inline constexpr const char* kFaultAfterWrite = "files.write.after";

// Device and inode of the file written.
struct WrittenFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct WriteFailure {
  WriteStep step = WriteStep::Open;
  int error = 0;  // errno of the failed call
  // The file of this call when it bears the target name despite the failure: a create
  // after its name was given, a replace after the rename. Its content is whole (it was
  // flushed before it was named); only the steps after the name failed.
  std::optional<WrittenFile> named;
};

using WriteOutcome = std::expected<WrittenFile, WriteFailure>;

// Creates `name` in the open folder with exactly `content` and permission bits 0666
// (before the umask), never replacing an entry: a name that exists gives a Link
// failure with EEXIST. Nothing this call made remains after a failure without `named`
// (an Open failure with EEXIST: every temporary name was taken).
WriteOutcome create_file_exclusive(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                   std::string_view content, const WriteStepPoints& points = kCreateFilePoints);

// What a replacement keeps of the file it replaces: its permission bits (rwx of each
// class: never the set-user-id, set-group-id or sticky bits, whatever `mode` holds), and,
// run as root, the owner and group (a manuscript of one user's in another's folder
// stays its owner's).
struct KeptFromReplaced {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Replaces (or creates) `name` in the open folder with exactly `content`. `kept`: what
// the new file keeps of the one it replaces; none for 0666 before the umask, and run as
// root in another user's folder, that folder's owner. A failure before the rename
// leaves the old file untouched and nothing of this call behind.
WriteOutcome replace_file_atomic(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                 std::string_view content, std::optional<KeptFromReplaced> kept,
                                 const WriteStepPoints& points = kReplaceFilePoints);

// Removes `name` from the open folder if it is still the very file `file` (a caller
// taking back a file it created but could not complete), then flushes the folder.
// False when the name holds another file by now, or the removal failed.
bool remove_created_file(const FileSystemOps& ops, int folder_fd, const std::string& name, const WrittenFile& file);

// How a file under a temporary name got the target's name.
enum class NamedBy {
  Link,    // a hard link: the temporary name still names it too
  Rename,  // a rename: the temporary name is gone
};

// Gives the file `from` of the open folder the name `to` without replacing an entry:
// a hard link; where links are refused, renameat2 with RENAME_NOREPLACE; where that is
// refused too, a rename once `to` was found free, which replaces an entry only if
// another program makes that very name between the look and the rename. The errno of
// the failure: EEXIST when `to` exists.
std::expected<NamedBy, int> name_without_replacing(const FileSystemOps& ops, int folder_fd, const char* from,
                                                   const char* to);

// `head` + `tail` when that fits in one name (255 bytes) for every spelling of the head
// that a case-insensitive file system takes as one name (measured with
// `unicode::longest_case_spelling_size`), so all those spellings keep their plain name
// or none does. Otherwise the upper-case form of `head` (`unicode::to_upper_simple`)
// cut at a character boundary, "~", 16 hexadecimal digits of the SHA-256 of that whole
// form, then `tail`: the same text in every process for every such spelling, and a
// different one for heads that differ anywhere else, their cut-off part included. Heads
// that differ only in case share the shortened name on every file system.
std::string name_within_limit(std::string_view head, std::string_view tail);

// A maker as a file or a name names it: in full, or by its number alone, as older
// copies of the program wrote it (judged by that number, `maker_gone_by_number`).
struct NamedMaker {
  ProcessMaker maker;
  bool in_full = false;
  bool operator==(const NamedMaker&) const = default;
};

// The hidden temporary name for `target` made by `maker`: "." + target name (or
// "manuscript") + ".morvik-atomic-" + pid + "-" + nanoseconds + "-" + attempt + "-" +
// pid namespace + "-" + start (nanoseconds since the boot) + "-" + the first 8 digits
// of the boot + ".tmp" (the last three 0 where the maker cannot tell them all). A target
// name too long for the whole to fit in one name (255 bytes) is cut at a character
// boundary.
std::string temporary_file_name(const std::filesystem::path& target, const ProcessMaker& maker, std::int64_t unix_ns,
                                int attempt);

struct NamedTemporaryFile {
  std::string name;  // inside the folder
  UniqueFd fd;
  // A second descriptor of the open file description of `fd`, which keeps the file's
  // lock once `fd` is closed; empty where the file system has no such locks.
  UniqueFd held;
};

// A new named temporary file for `target` in the open folder, created exclusively
// (0666 before the umask, write-only; the folder owner's where root makes it in another
// user's folder) under the first free attempt number of the
// current time, and at once held by a write lock of its open file description (where
// the file system has such locks) until both its descriptors are closed. A name that a
// sweep took hold of, or removed, between the create and the lock is left to it, and
// the next attempt tried. The errno of the failure: EEXIST when all 32 attempts met an
// existing name, EINVAL for a clock before the epoch.
std::expected<NamedTemporaryFile, int> open_named_temporary_file(const FileSystemOps& ops, int folder_fd,
                                                                const std::filesystem::path& target);

// The maker a name of the temporary pattern names: in full, or, in the name an older
// copy gave it (".NAME.morvik-atomic-PID-TIME-N.tmp"), by its number alone; none for
// any other name, and for numbers in a form this program never writes (a leading zero,
// an attempt number above 31, a value out of range).
std::optional<NamedMaker> temporary_file_maker(std::string_view name);

// The content of an explicit save's lock file made by `maker`: "PID pidns=INODE
// boot=BOOT start=NANOSECONDS" and a line feed (the last three 0 where the maker cannot
// tell them all). An older copy of the program, which reads a number alone, takes it
// for a lock whose maker has not named itself yet, and goes by its age.
std::string lock_file_content(const ProcessMaker& maker);

// The maker a lock file's content names: in full, or as older copies wrote it, a
// process id and a line feed; none for anything else (nothing yet, or another form).
// Fields after the start that a later copy may add are passed over.
std::optional<NamedMaker> lock_file_maker(std::string_view content);

// The most of a lock file's content that is read to judge it.
inline constexpr std::size_t kLockContentLimit = 256;

inline constexpr std::string_view kSaveLockSuffix = ".morvik-manuscript-save.lock";

// The save lock's name for a manuscript's file name: "." + name + the suffix, shortened
// by `name_within_limit` where that does not fit (names above 226 bytes, and shorter
// ones that another spelling would take above: ı for I, ſ for S). The shortened
// form is never the lock of another manuscript: the file name it would stand for has
// "~" and hexadecimal digits after its last ".", so it has no Markdown extension.
std::string save_lock_name(std::string_view manuscript_name);

// The private name under which process `pid` sets a stale save lock of the manuscript
// aside at `unix_ns` before removing it: the lock's name + ".stale-" + pid + "-" +
// nanoseconds, shortened alike; the suffix and what follows it are always kept whole.
std::string set_aside_lock_name(std::string_view manuscript_name, pid_t pid, std::int64_t unix_ns);

// The process id a set-aside lock's name carries; none for any other name, and for
// numbers in a form this program never writes.
std::optional<pid_t> set_aside_lock_owner(std::string_view name);

// Whether the process `pid`, which a file of status `st` names as its maker by its
// number alone, is gone where no lock of the maker's tells: no process of this machine
// has that number (never taken for this process's own), or the one that has it started
// after the file was last written (numbers repeat after a reboot, and in a container
// every start may be process 1, this one's own number too). A process that cannot be
// told counts as alive.
bool maker_gone_by_number(const FileSystemOps& ops, pid_t pid, const struct stat& st);

// Whether the maker `named` of a file of status `st` is gone where no lock of its tells:
// one named in full is judged in its own namespace and boot (`judge_maker`), never taken
// for gone where its namespace cannot be seen; one named by its number alone by that
// number (`maker_gone_by_number`). One of another boot is gone unless `lock_held`: the
// file system answered its lock held, which across boots only another machine's save
// can, through a server that carries locks between machines.
bool maker_gone(const FileSystemOps& ops, const NamedMaker& named, const struct stat& st, bool lock_held = false);

// Removes the debris of ended processes from the open folder: the regular files of the
// temporary pattern and of the set-aside lock pattern that nobody holds, whatever
// number their names hold (numbers repeat after a reboot, and in a container every
// start may be process 1, this one's own number included). Held means: a lock of
// another open file description stands in the way of a read lock asked without waiting,
// on a descriptor opened without following a link and checked to be the file at the
// name; the read lock granted is kept until the name is removed, and the name looked at
// again right before. Where the file system has no such locks, the file may not be
// read, or the lock's answer proves nothing either way (FUSE, where another spelling of
// the path may reach the file as another inode, and a server that handles locks itself
// may answer held for a lock nobody holds), the maker tells instead (`maker_gone`): a
// set-aside lock file's is the one its content names, else the number in its name; a
// temporary's is in its name. On FUSE a maker named in full and proven gone outweighs a
// lock answered held. A temporary that is a second name of the very file its target's
// name names (a create killed between its hard link and the drop of its temporary name)
// goes whoever made it: its writer has nothing left to do with it but drop it, and a
// live writer that finds it gone counts it dropped. Only those names are removed: a
// second name of a manuscript goes, the manuscript's own stays. Nothing else is touched,
// a second name of any other kind included. Flushes the folder when anything was
// removed; failures are ignored. Returns how many were removed.
int remove_dead_leftovers(const FileSystemOps& ops, int folder_fd);

// The same in the folder of `file` (its parent); nothing when that cannot be opened.
int remove_dead_leftovers_beside(const std::filesystem::path& file, const FileSystemOps& ops);

// The names in the folder of `file`, other than its own, of the very regular file its
// name names (hard links, a writer's temporary), in the folder's order; none where the
// file or the folder cannot be read.
std::vector<std::string> other_names_beside(const std::filesystem::path& file);

}  // namespace tarvend::files
