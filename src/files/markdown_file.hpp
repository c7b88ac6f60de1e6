#pragma once
// Markdown manuscripts on disk: the explicit path identity, the link and alias walks,
// the validation of an existing Markdown target, and the write primitives every
// manuscript write rests on (atomic overwrite, exclusive create, the two save locks,
// the stable read with its physical identity and physical revision).
//
// A manuscript is never truncated in place: content is written unnamed (or, where the
// file system makes no unnamed files, under a hidden temporary name) and flushed, then
// named (by a step that never replaces for a create-new, a temporary name renamed over
// the target for a replace), and the folder is flushed before success is reported.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "files/durable_write.hpp"
#include "files/fs_ops.hpp"

struct stat;

namespace tarvend::files {

// ---- Path identity and target validation ----

// The explicit path identity: trimmed, "\" turned into "/", runs of "/" collapsed
// (unless the text begins with "//"), trailing "/" removed (unless it ends in ":/"),
// and lower-cased only when it begins with "//". Never fails.
std::string normalize_explicit_path_identity(std::string_view path);
// The explicit path identity of a path's text (invalid UTF-8 replaced by U+FFFD).
std::string explicit_path_identity(const std::filesystem::path& path);

// The path and every ancestor, without following links: a link gives
// MANUSCRIPT_SYMLINK_NOT_ALLOWED, a missing entry is skipped, any other failure gives
// MANUSCRIPT_READ_FAILED.
Result<void> ensure_no_symlink_components(const std::filesystem::path& path);
// Same walk: a link gives MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS, permission denied
// MANUSCRIPT_PERMISSION_DENIED, other failures MANUSCRIPT_PHYSICAL_REREAD_FAILED.
Result<void> ensure_explicit_target_has_no_alias_components(const std::filesystem::path& path);

// The extension (after the last "." of a name that does not begin with its only ".")
// is "md" or "markdown" in any ASCII case.
bool is_markdown_path(const std::filesystem::path& path);

inline constexpr std::string_view kLocationExternal = "external";
inline constexpr std::string_view kLocationManaged = "managed";
// Absent gives "external"; exactly "external" or "managed" is kept; anything else
// gives MANUSCRIPT_PATH_INVALID.
Result<std::string> validate_location_mode(const std::optional<std::string>& mode);

// The canonical path of an existing Markdown file allowed for the location mode.
Result<std::filesystem::path> validate_existing_markdown_path(const std::filesystem::path& path,
                                                              const std::optional<std::string>& location_mode,
                                                              const std::optional<std::string>& configured_root);

// ---- Writes ----

struct TemporaryFile {
  std::filesystem::path path;
  UniqueFd fd;
};

// A new temporary file in `folder` for `target`, created exclusively (32 attempts).
Result<TemporaryFile> temporary_file(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     const FileSystemOps& ops = system_file_system_ops());

// Replaces (or, when allowed, creates) a Markdown file atomically. After a failure the
// old content is untouched, except for MANUSCRIPT_DIRECTORY_SYNC_FAILED: the new
// content is in place but its name may not survive a power loss.
Result<void> atomic_write_markdown(const std::filesystem::path& target, std::string_view content,
                                   bool create_if_missing, const FileSystemOps& ops = system_file_system_ops());

enum class CreateNewOutcome { Created, Reused };

// Creates a new Markdown file without ever replacing an existing one: a file that
// already holds exactly the content is reused.
Result<CreateNewOutcome> atomic_create_new_markdown(const std::filesystem::path& target, std::string_view content,
                                                    const FileSystemOps& ops = system_file_system_ops());

// A failed create-new: its code, and whether a file this call made still bears the
// target's name (whole, with only a step after its naming failed) rather than an
// entry that was there before or that someone else made.
struct CreateNewFailure {
  std::string code;
  bool own_file_named = false;
};
// The same create, telling the two kinds of failure apart.
std::expected<CreateNewOutcome, CreateNewFailure> create_new_markdown(
    const std::filesystem::path& target, std::string_view content, const FileSystemOps& ops = system_file_system_ops());
// Whether the existing target holds exactly the content.
Result<bool> existing_candidate_matches(const std::filesystem::path& target, std::string_view content);

// ---- Save locks ----

// The in-process lock of one explicit path identity; released when destroyed.
class ExplicitProcessSaveLock {
 public:
  explicit ExplicitProcessSaveLock(std::string identity) : identity_(std::move(identity)) {}
  ExplicitProcessSaveLock(ExplicitProcessSaveLock&& other) noexcept : identity_(std::move(other.identity_)) {
    other.identity_.reset();
  }
  ExplicitProcessSaveLock(const ExplicitProcessSaveLock&) = delete;
  ExplicitProcessSaveLock& operator=(const ExplicitProcessSaveLock&) = delete;
  ExplicitProcessSaveLock& operator=(ExplicitProcessSaveLock&&) = delete;
  ~ExplicitProcessSaveLock();
  const std::string& identity() const { return *identity_; }

 private:
  std::optional<std::string> identity_;
};

// Waits, without a time limit, until no other thread of this process holds the lock
// of the path's explicit identity.
Result<ExplicitProcessSaveLock> acquire_explicit_process_save_lock(const std::filesystem::path& path);

// Hit where a save finds that another thread holds its manuscript's lock and waits for
// it (again at each wake that finds it still held); armed with Fail, the file the
// message names is made there, so a test knows the save waits.
inline constexpr const char* kFaultProcessSaveLockWaits = "files.save_lock.waits";

// The lock file beside a manuscript, held by a lock of the open file description it
// was made through; deleted when destroyed (if it is still ours), then let go.
class ExplicitSaveLock {
 public:
  ExplicitSaveLock(std::filesystem::path path, UniqueFd held, std::uint64_t device, std::uint64_t inode,
                   std::string owner, const FileSystemOps& ops)
      : path_(std::move(path)),
        held_(std::move(held)),
        device_(device),
        inode_(inode),
        owner_(std::move(owner)),
        ops_(&ops) {}
  ExplicitSaveLock(ExplicitSaveLock&& other) noexcept;
  ExplicitSaveLock(const ExplicitSaveLock&) = delete;
  ExplicitSaveLock& operator=(const ExplicitSaveLock&) = delete;
  ExplicitSaveLock& operator=(ExplicitSaveLock&&) = delete;
  ~ExplicitSaveLock();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  // The descriptor the file was made through: its lock stands while it is open.
  UniqueFd held_;
  std::uint64_t device_;
  std::uint64_t inode_;
  std::string owner_;  // the content written: its maker (`lock_file_content`)
  const FileSystemOps* ops_;
};

// "." + file name + ".morvik-manuscript-save.lock", beside the manuscript; for a file
// name too long for that to fit in a name, the name's upper-case form cut and a digest
// of that whole form stand in its place (`save_lock_name`), so every spelling that a
// case-insensitive file system takes as the same file has the same lock.
std::filesystem::path explicit_save_lock_path(const std::filesystem::path& manuscript);

// How long a lock-file acquisition waits for a present lock, by the monotonic clock
// (FileSystemOps::monotonic_ms), and the pause between two looks at it. A count of
// looks would make the wait as long as the machine's load makes each pause.
inline constexpr int kSaveLockWaitMs = 2000;
inline constexpr int kSaveLockRetryMs = 5;

// Hit right before a stale lock that was set aside is removed (an armed Exit leaves
// the set-aside name behind, as a process killed there does).
inline constexpr const char* kFaultDropStaleLock = "files.save_lock.drop_stale";
// A stop once a save holds its lock file (`fault::hold`, armed with Fail: PATH): it
// makes PATH.held and waits until PATH exists, so a test acts while the save holds it.
inline constexpr const char* kFaultSaveLockHeld = "files.save_lock.held";
// Hit where a lock file is dated ahead through its handle; an armed Fail stands for a
// handle that answers success and keeps the file's time, as some FUSE servers do.
inline constexpr const char* kFaultLockDateUntaken = "files.save_lock.date_untaken";

// A refused lock-file acquisition: its code, and where the save can say more than the
// code does, sentences naming the lock file, who holds it or why it could not be had,
// and what the user can do.
struct SaveLockRefusal {
  std::string code;
  std::string cause;
};

// Creates the lock file exclusively, given to the folder's owner where root makes it
// in another user's folder and readable by all whatever the umask (every save of the
// manuscript must be able to judge it), takes a write lock of its open file
// description (common/description_lock.hpp) and only then writes its maker into it
// (`lock_file_content`: its number, pid namespace, boot and start), and holds that lock
// until the file is removed. Where that lock is not seen by every opener (FUSE, or no
// such locks), the file is dated ahead, so that an older copy of the program, which
// goes by its age, waits for it. A present lock file that a live save holds makes the
// call wait, up to about two seconds, and be refused, naming the lock file, its maker
// and what the user can do. One whose maker is gone is told by its lock where every
// opener sees it, else by its maker where that one's number belongs, by its number
// alone for an older copy's, by its age where it names nobody yet (see the code); it is
// set aside and taken over. One that cannot be opened or read is refused at once, by
// name.
std::expected<ExplicitSaveLock, SaveLockRefusal> acquire_explicit_save_lock(
    const std::filesystem::path& manuscript, const FileSystemOps& ops = system_file_system_ops());

// ---- Physical identity, revision and the stable read ----

struct FileStatus {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  // The change time, which every write and every status change moves and no program
  // can set; constant where the file system keeps none.
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;
};

FileStatus to_file_status(const struct ::stat& st);

// "unix:" + device + ":" + inode, 16 hex digits each. A file with more than one name
// has no identity (MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS); one with none, as an open
// handle sees a file that was removed or replaced meanwhile, changed while it was
// looked at (MANUSCRIPT_PHYSICAL_REREAD_FAILED).
Result<std::string> explicit_physical_identity(const FileStatus& status);
// Seconds in 16 hex digits (two's complement), ":", nanoseconds in 8 hex digits.
std::string explicit_last_write_tick(std::int64_t seconds, std::uint32_t nanoseconds);
// "fnv1a64:" + 16 hex digits.
std::string fnv1a_digest_text(std::string_view bytes);
// The same text for a digest already made.
std::string fnv1a_digest_text(std::uint64_t digest);
// The 154-character "manuscript-physical-v2:" revision.
std::string manuscript_physical_revision(std::string_view path_identity, std::string_view physical_identity,
                                         const FileStatus& status, std::string_view content);
// The same revision from the content's length and FNV-1a digest, for a caller that has
// the digest already: hashing a 1 MiB manuscript costs about a millisecond.
std::string manuscript_physical_revision(std::string_view path_identity, std::string_view physical_identity,
                                         const FileStatus& status, std::uint64_t content_size,
                                         std::uint64_t content_fnv1a64);
// "none", "lf", "crlf" or "mixed".
std::string_view manuscript_line_ending(std::string_view content);

struct ExplicitPhysicalFacts {
  std::string bytes;
  FileStatus status;
  std::string physical_identity;
  // The FNV-1a digest of `bytes`, made while they were read.
  std::uint64_t content_fnv1a64 = 0;
};

// The revision of what one stable read saw, under `path_identity`.
std::string manuscript_physical_revision(std::string_view path_identity, const ExplicitPhysicalFacts& facts);

inline constexpr std::size_t kAdmissionReadLimit = 16'777'216;

// Reads the whole file once and proves by three status queries (before, after, and
// through a second open) that it did not change meanwhile: the same file, size,
// modification time and, where the file system keeps one that tells it, change time. The debris of ended
// processes beside the file goes first (`remove_dead_leftovers`), so that a second
// name of theirs is not taken for an alias.
Result<ExplicitPhysicalFacts> read_explicit_physical_facts_with_limit(
    const std::filesystem::path& path, std::size_t limit, const FileSystemOps& ops = system_file_system_ops());

// Content whose digest the caller has made already (the bytes it has just written).
struct DigestedContent {
  std::string_view bytes;
  std::uint64_t fnv1a64 = 0;
};

// The same stable read, for a read-back of `expected`: bytes found equal to it take its
// digest rather than being hashed again; any other bytes are hashed as they are.
Result<ExplicitPhysicalFacts> read_explicit_physical_facts_expecting(
    const std::filesystem::path& path, std::size_t limit, const DigestedContent& expected,
    const FileSystemOps& ops = system_file_system_ops());

}  // namespace tarvend::files
