#pragma once
// The two ways a file's content reaches its name, written once for every writer of
// manuscripts and exports.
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
// temporary file; the next create or replace in that folder removes the temporaries
// of processes that no longer exist.
//
// Where the file system refuses unnamed files (vfat, exFAT, some network shares), a
// create makes the target itself with O_CREAT|O_EXCL and writes it, and a replace
// writes a named temporary file first.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "files/fs_ops.hpp"

namespace tarvend::files {

// The step a failed call belongs to.
enum class WriteStep {
  Open,        // the unnamed file (or, without one, the named temporary file of a replace)
  Write,       // the content
  Sync,        // the file's flush
  Link,        // the name: the target's in a create, the temporary's in a replace
  Rename,      // the temporary name moved over the target
  SyncFolder,  // the folder's flush
};

// The fault points hit right before the calls of each step (null: none). An armed
// Fail makes that call fail with EIO; an armed Exit ends the process there. Without
// unnamed files a create's Link point is hit before the exclusive open of the target,
// which is the call that gives the name.
struct WriteStepPoints {
  const char* write = nullptr;
  const char* sync = nullptr;
  const char* link = nullptr;
  const char* rename = nullptr;
  const char* sync_folder = nullptr;
};

inline constexpr WriteStepPoints kCreateFilePoints{"files.create.write", "files.create.sync", "files.create.link",
                                                   nullptr, "files.create.sync_folder"};
inline constexpr WriteStepPoints kReplaceFilePoints{"files.replace.write", "files.replace.sync", "files.replace.link",
                                                    "files.replace.rename", "files.replace.sync_folder"};

// Device and inode of the file written.
struct WrittenFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct WriteFailure {
  WriteStep step = WriteStep::Open;
  int error = 0;  // errno of the failed call
  // The file of this call when it bears the target name despite the failure: a create
  // after its name was given (without unnamed files, from the exclusive open on), a
  // replace after the rename.
  std::optional<WrittenFile> named;
};

using WriteOutcome = std::expected<WrittenFile, WriteFailure>;

// Creates `name` in the open folder with exactly `content` and permission bits 0666
// (before the umask), never replacing an entry: a name that exists gives a Link
// failure with EEXIST. Nothing this call made remains after a failure without `named`.
WriteOutcome create_file_exclusive(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                   std::string_view content, const WriteStepPoints& points = kCreateFilePoints);

// Replaces (or creates) `name` in the open folder with exactly `content`. `mode`: the
// permission bits the new file takes, none for 0666 before the umask. A failure before
// the rename leaves the old file untouched and nothing of this call behind.
WriteOutcome replace_file_atomic(const FileSystemOps& ops, int folder_fd, const std::string& name,
                                 std::string_view content, std::optional<mode_t> mode,
                                 const WriteStepPoints& points = kReplaceFilePoints);

// Removes `name` from the open folder if it is still the very file `file` (a caller
// taking back a file it created but could not complete), then flushes the folder.
// False when the name holds another file by now, or the removal failed.
bool remove_created_file(const FileSystemOps& ops, int folder_fd, const std::string& name, const WrittenFile& file);

// The hidden temporary name for `target`: "." + target name (or "manuscript") +
// ".morvik-atomic-" + pid + "-" + nanoseconds + "-" + attempt + ".tmp". A target name
// too long for the whole to fit in one name (255 bytes) is cut at a character boundary.
std::string temporary_file_name(const std::filesystem::path& target, pid_t pid, std::int64_t unix_ns, int attempt);

struct NamedTemporaryFile {
  std::string name;  // inside the folder
  UniqueFd fd;
};

// A new named temporary file for `target` in the open folder, created exclusively
// (0666 before the umask, write-only) under the first free attempt number of the
// current time; the errno of the failure: EEXIST when all 32 attempts met an existing
// name, EINVAL for a clock before the epoch.
std::expected<NamedTemporaryFile, int> open_named_temporary_file(const FileSystemOps& ops, int folder_fd,
                                                                const std::filesystem::path& target);

// The process id a name of the temporary pattern carries; none for any other name.
std::optional<pid_t> temporary_file_owner(std::string_view name);

// Removes the regular files of the temporary pattern in the open folder whose process
// no longer exists on this machine: the leftovers of a process that died between
// naming its temporary file and the rename. Failures are ignored; nothing else is
// touched. Returns how many were removed.
int remove_dead_temporary_files(const FileSystemOps& ops, int folder_fd);

}  // namespace tarvend::files
