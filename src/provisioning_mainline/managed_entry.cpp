/*
 * Makes sure that one folder below a configured root and one Markdown manuscript directly inside
 * it exist, creating or reusing each, and reports the outcome as a result record. A request is
 * trimmed and matched against a table of owner types, channels and file names, then handed to a
 * single-use object that checks the paths, makes the folder and only then turns to the manuscript.
 * That object carries the reported paths and the flag that this call made the folder, and its
 * failure answers read them as they stand, so they must be updated before the next step that can
 * fail. Failure texts come from constant rows, and the result's named constructors fix which flags
 * go together. Folders and files are created first and the error examined afterwards, so two
 * callers may run at the same time.
 */
#include "provisioning_mainline/managed_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/managed_path.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::provisioning_mainline {

namespace {

namespace fcode = files::code;
using files::FileSystemOps;
using files::UniqueFd;

// One row of the failure table: what a failed step answers.
struct FailureRow {
  // Both texts are views. The result copies them into its own strings, so for a row built on the
  // spot, as for the ancestor walk, they need to live only until the answer has been made.
  std::string_view code;
  std::string_view message;
  // Read by the plain failure answers only. The answers given after a failed manuscript creation
  // set the flag to true themselves, whatever the row says.
  bool retryable;
  // The message when the failure leaves no manuscript of this call behind, for a row
  // whose own message says that the manuscript was created; empty: `message`.
  std::string_view message_when_undone = {};
};

constexpr FailureRow kRowContentNotPermitted{
    code::kBodyCreateFailed, "Managed manuscript provisioning only permits empty initial UTF-8 content.", false};
// Also the answer of unusable_path_result, which uses this row without running the core.
constexpr FailureRow kRowNotAbsolute{fcode::kProvisioningPathInvalid,
                                     "Configured root, target directory, and body path must be absolute.", false};
constexpr FailureRow kRowParentSegment{fcode::kProvisioningPathOutsideRoot, "Path contains an unsafe parent segment.",
                                       false};
// The three root rows share one code and differ in message and retryable: a root that cannot be
// reached or resolved now may be there on a later call, while one that is no directory is answered
// as final.
constexpr FailureRow kRowRootInaccessible{code::kRootInvalid, "Configured root does not exist or cannot be accessed.",
                                          true};
constexpr FailureRow kRowRootNotDirectory{code::kRootInvalid, "Configured root is not a directory.", false};
constexpr FailureRow kRowRootNotCanonical{code::kRootInvalid, "Configured root cannot be canonicalized.", true};
constexpr FailureRow kRowTargetOutsideRoot{fcode::kProvisioningPathOutsideRoot,
                                           "Target directory must be a descendant of configured root.", false};
constexpr FailureRow kRowBodyNotDirectChild{
    fcode::kProvisioningPathInvalid, "The Markdown manuscript must be a direct child of the target directory.", false};
// The code of this row is the ancestor walk's.
constexpr std::string_view kMessageConflictOrLink = "Target path contains a conflict or symlink.";
// Answered before any folder is made, so a call that may not create the manuscript leaves a
// missing one without a new empty folder around it.
constexpr FailureRow kRowBodyMissing{code::kBodyMissingRepairRequired,
                                     "The provisioned manuscript identity exists but the physical file is missing; "
                                     "explicit repair is required.",
                                     false};
constexpr FailureRow kRowFolderIsFile{fcode::kProvisioningDirectoryConflict,
                                      "Target directory path is occupied by a file.", false};
constexpr FailureRow kRowFolderWithoutParent{fcode::kProvisioningPathInvalid, "Target directory has no managed parent.",
                                             false};
constexpr FailureRow kRowParentsNotCreated{
    fcode::kProvisioningDirectoryCreateFailed,
    "Target parent directories could not be created; intermediate directories may remain.", true};
constexpr FailureRow kRowFolderBecameNonDirectory{fcode::kProvisioningDirectoryConflict,
                                                  "Target directory path became occupied by a non-directory entry.",
                                                  false};
// Used both when the folder could not be made and when it was made but its parent could not be
// flushed; createdDirectory in the result tells the two apart.
constexpr FailureRow kRowFolderNotCreated{fcode::kProvisioningDirectoryCreateFailed,
                                          "Target directory could not be created; intermediate directories may remain.",
                                          true};
constexpr FailureRow kRowFolderNotCanonical{fcode::kProvisioningDirectoryCreateFailed,
                                            "Created directory could not be canonicalized.", true};
constexpr FailureRow kRowFolderOutsideRoot{fcode::kProvisioningPathOutsideRoot,
                                           "Created directory resolved outside configured root.", false};
constexpr FailureRow kRowBodyMetadata{code::kBodyCreateFailed, "Manuscript metadata could not be inspected.", true};
constexpr FailureRow kRowCreateNewFailed{code::kBodyCreateFailed,
                                         "The manuscript could not be created with create-new semantics.", true};
constexpr FailureRow kRowWriteFailed{
    code::kBodyCreateFailed, "The manuscript was created but initial UTF-8 content could not be written.", true,
    "The manuscript could not be created: its initial UTF-8 content could not be written, and nothing was left "
    "behind."};
constexpr FailureRow kRowFlushFailed{
    code::kBodyReadbackFailed, "The manuscript was created but could not be synchronized before readback.", true,
    "The manuscript could not be created: it could not be synchronized before readback, and nothing was left "
    "behind."};
constexpr FailureRow kRowReadbackFailed{
    code::kBodyReadbackFailed, "The manuscript was created but physical readback failed.", true,
    "The manuscript could not be created: its physical readback failed, and nothing was left behind."};
// Has no second message because this text does not claim that the manuscript was created, so it
// also holds after the file has been removed again.
constexpr FailureRow kRowReadbackDiffers{
    code::kBodyReadbackFailed, "The manuscript physical readback did not match the requested UTF-8 content.", true};
constexpr FailureRow kRowExistingUnreadable{code::kBodyReadbackFailed,
                                            "The existing manuscript could not be physically read back.", true};
constexpr FailureRow kRowExistingNotUtf8{code::kBodyEncodingUnsupported,
                                         "The existing manuscript is not valid UTF-8 and was left unchanged.", false};
constexpr FailureRow kRowNotRegularFile{code::kBodyConflict, "The manuscript path exists but is not a regular file.",
                                        false};

// Shared by the three contract failures; only the code tells whether the owner, the channel or the
// file name was at fault.
constexpr std::string_view kContractMessage =
    "Owner, manuscript channel, and default filename do not match the provisioning contract.";

// O_DIRECTORY and O_NOFOLLOW make the open fail when the last component is a file or a symbolic
// link, so a folder swapped for a link is not entered. Links in earlier components are still
// followed.
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A regular file is never blocked on; O_NONBLOCK only matters if the entry was
// swapped for a pipe after it was inspected.
constexpr int kManuscriptReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Answers false for any failing stat, so a missing path, an unreachable one and a file look the
// same to the caller.
bool is_directory_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a file to its end through the seam; the errno of a failure.
std::expected<std::string, int> read_whole_file(const FileSystemOps& ops, int fd) {
  // A read may return fewer bytes than asked for, so only a zero ends the loop. A file of 100,000
  // bytes can arrive as 65,536, then 34,464, then 0. The bytes gathered before a failure are
  // dropped, so a caller never takes part of a file for the whole.
  std::string out;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const auto n = ops.read(fd, chunk.data(), chunk.size());
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Makes the names created in a folder durable.
bool flush_folder(const FileSystemOps& ops, const std::string& folder) {
  // Syncing a file does not by itself make its directory entry durable, so the folder holding the
  // name is synced too. A folder that cannot be opened counts as not flushed.
  UniqueFd fd(ops.open_at(AT_FDCWD, folder.c_str(), kFolderOpenFlags, 0), ops);
  return fd && ops.sync_directory(fd.get()) == 0;
}

// Creates one folder (mode 0777 before the process's mask) and flushes its parent so
// that the new name survives a power loss.
enum class MakeFolder { Created, CreatedNotFlushed, Existed, ExistsAsNonDirectory, Failed };
// Calls mkdir without looking first, so when two callers race, one gets Created and the other
// Existed, with no gap between a check and the creation.
MakeFolder make_folder(const FileSystemOps& ops, const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno != EEXIST) return MakeFolder::Failed;
    // EEXIST says only that something bears the name. The stat follows links, so a link to a
    // directory counts as Existed here; run therefore resolves the workspace folder again
    // afterwards and checks that it is still below the root.
    return is_directory_following_links(path) ? MakeFolder::Existed : MakeFolder::ExistsAsNonDirectory;
  }
  const auto parent = files::parent_folder(path);
  if (parent && !flush_folder(ops, *parent)) return MakeFolder::CreatedNotFlushed;
  return MakeFolder::Created;
}

// One run of the core. The reported paths move on as the steps resolve them: first
// the caller's texts, then the workspace folder below the canonical root, then the
// canonical folder, then the manuscript inside it.
class EntryProvisioner {
 public:
  // Keeps references to the input and the operations, so both must outlive the object; the core
  // function uses it within a single expression.
  EntryProvisioner(const ManagedEntryCoreInput& input, const FileSystemOps& ops)
      : in_(input), ops_(ops), directory_(input.target_directory), body_(input.body_path) {}

  // Up to ensure_folder the steps only read, which is why their failures carry the status Error.
  // From there on something may have been made on disk, and failures can be Partial.
  ProvisionManagedEntryResult run() {
    if (!in_.initial_content.empty() && !in_.permit_initial_content) return fail(kRowContentNotPermitted);
    for (const auto* text : {&in_.configured_root, &in_.target_directory, &in_.body_path}) {
      if (!files::is_absolute_path(*text)) return fail(kRowNotAbsolute);
    }
    // A second pass, so that a path that is not absolute is reported ahead of an unsafe segment in
    // another of the three.
    for (const auto* text : {&in_.configured_root, &in_.target_directory, &in_.body_path}) {
      if (!files::safe_components(*text)) return fail(kRowParentSegment);
    }

    // This stat follows links, so a configured root that is itself a link to a directory is
    // accepted. Later steps build on its canonical form, not on the configured text.
    struct stat root_stat {};
    if (::stat(in_.configured_root.c_str(), &root_stat) != 0) return fail(kRowRootInaccessible);
    if (!S_ISDIR(root_stat.st_mode)) return fail(kRowRootNotDirectory);
    const auto canonical_root = files::resolve_canonical(in_.configured_root);
    if (!canonical_root) return fail(kRowRootNotCanonical);
    canonical_root_ = *canonical_root;

    // The relative part is taken from the caller's texts and later joined to the canonical root.
    // With a root /data/link that resolves to /srv/work and a target /data/link/a/b, it is a/b and
    // the folder becomes /srv/work/a/b. An empty relative part means the root itself, which may
    // not be the target.
    const auto relative = files::descendant_relative(in_.configured_root, in_.target_directory);
    if (!relative || relative->empty()) return fail(kRowTargetOutsideRoot);
    // Only the file name is kept from the body path; the final path is rebuilt from it below the
    // canonical folder.
    const auto name = validate_body_target(in_.target_directory, in_.body_path);
    if (!name) return fail(kRowBodyNotDirectChild);
    // Must run before ensure_folder, whose stat and mkdir follow links in the folders leading to
    // the target. The walk supplies the code, this call the message.
    if (auto walk = files::ensure_existing_ancestors_are_directories_without_symlinks(*canonical_root, *relative);
        !walk) {
      return fail({walk.error(), kMessageConflictOrLink, false});
    }
    if (!in_.allow_create_body) {
      struct stat body_stat {};
      if (::stat(in_.body_path.c_str(), &body_stat) != 0) return fail(kRowBodyMissing);
    }

    // Set before ensure_folder so that its failures already report the path below the canonical
    // root instead of the caller's text.
    directory_ = (std::filesystem::path(*canonical_root) / *relative).native();
    // An empty optional means that the folder is there and the run goes on; a value is the
    // finished failure answer.
    if (auto failed = ensure_folder(*relative)) return std::move(*failed);

    // Resolved again now that the folder exists, because an entry on the way may have been swapped
    // for a link since the walk. These two failures are Partial even when the folder was only
    // reused.
    const auto canonical_folder = files::resolve_canonical(directory_);
    if (!canonical_folder) return fail(kRowFolderNotCanonical, ProvisionStatus::Partial);
    directory_ = *canonical_folder;
    if (!files::descendant_relative(*canonical_root, directory_)) {
      return fail(kRowFolderOutsideRoot, ProvisionStatus::Partial);
    }
    body_ = (std::filesystem::path(directory_) / *name).native();
    name_ = *name;
    return provide_body();
  }

 private:
  // Reports the paths and the folder flag as they are at the moment of the call, so the same row
  // can name the caller's path early in the run and the canonical one later.
  ProvisionManagedEntryResult fail(const FailureRow& row, ProvisionStatus status = ProvisionStatus::Error) const {
    return ProvisionManagedEntryResult::failure(status, directory_, body_, created_directory_, row.code, row.message,
                                                row.retryable);
  }
  // A failure while the folder is being made reports it as not made by this call.
  ProvisionManagedEntryResult fail_uncreated(const FailureRow& row, ProvisionStatus status) const {
    return ProvisionManagedEntryResult::failure(status, directory_, body_, false, row.code, row.message,
                                                row.retryable);
  }
  // The status of a failure at the manuscript: partial when this call made the folder.
  ProvisionStatus body_status() const {
    return created_directory_ ? ProvisionStatus::Partial : ProvisionStatus::Error;
  }

  // Reuses the workspace folder or creates it with its missing parents.
  std::optional<ProvisionManagedEntryResult> ensure_folder(const std::filesystem::path& relative) {
    struct stat st {};
    // Any failure of this stat leads on to creation, where the mkdir calls give the deciding
    // answer. An existing folder returns without setting created_directory_, so it is reported as
    // reused.
    if (::stat(directory_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return fail_uncreated(kRowFolderIsFile, ProvisionStatus::Error);
    }
    const auto parent = files::parent_folder(directory_);
    if (!parent) return fail_uncreated(kRowFolderWithoutParent, ProvisionStatus::Error);
    // Partial, because the upper folders may have been made before a deeper one failed, and they
    // are not removed.
    if (!create_parents(relative)) return fail_uncreated(kRowParentsNotCreated, ProvisionStatus::Partial);

    // A fault point that hits stands in for a failed mkdir; make_folder is then not called and the
    // disk stays untouched.
    const auto made = fault::hit(kFaultCreateDirectory) ? MakeFolder::Failed : make_folder(ops_, directory_);
    switch (made) {
      case MakeFolder::Created:
        // From here on failures at the manuscript turn from Error to Partial through body_status,
        // and the result says that the folder was created.
        created_directory_ = true;
        return std::nullopt;
      case MakeFolder::Existed:  // a concurrent caller made it first
        return std::nullopt;
      case MakeFolder::ExistsAsNonDirectory:
        return fail_uncreated(kRowFolderBecameNonDirectory, ProvisionStatus::Partial);
      case MakeFolder::CreatedNotFlushed:
        // The folder is there but its name may not survive a power loss; the answer
        // still says that this call made it.
        created_directory_ = true;
        return fail(kRowFolderNotCreated, ProvisionStatus::Partial);
      case MakeFolder::Failed:
        break;
    }
    return fail_uncreated(kRowFolderNotCreated, ProvisionStatus::Partial);
  }

  // Every missing folder between the canonical root and the workspace folder's parent,
  // top down; the root and everything above it exist already.
  bool create_parents(const std::filesystem::path& relative) {
    if (fault::hit(kFaultCreateParents)) return false;
    // The names are views into the text of relative, which the caller keeps alive throughout the
    // loop.
    const auto names = files::path_name_parts(relative.native());
    std::filesystem::path path = canonical_root_;
    // Stops before the last name: for a/b/c it makes a and a/b and leaves c to ensure_folder,
    // which alone records whether this call made the workspace folder. For a single name the loop
    // does not run.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      path /= std::string(names[i]);
      const auto made = make_folder(ops_, path.native());
      // A parent that was made but not flushed also stops the run, since the folders below it
      // could be lost together with its name.
      if (made != MakeFolder::Created && made != MakeFolder::Existed) return false;
    }
    return true;
  }

  ProvisionManagedEntryResult provide_body() {
    // The descriptor stays open for the rest of the run, and the manuscript is inspected, created,
    // reread and removed relative to it. If the folder's path is renamed or replaced meanwhile,
    // those steps still act on the same folder.
    folder_ = UniqueFd(ops_.open_at(AT_FDCWD, directory_.c_str(), kFolderOpenFlags, 0), ops_);
    if (!folder_) return fail(kRowBodyMetadata, body_status());
    struct stat st {};
    // The link itself is inspected, not its target, so a symbolic link under the manuscript's name
    // is refused as not a regular file. Only ENOENT leads to creation; with any other error it is
    // unknown whether a manuscript is there.
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return inspect_existing(st);
    if (errno != ENOENT) return fail(kRowBodyMetadata, body_status());
    return create_body();
  }

  // An existing manuscript is reused when it is a regular file holding UTF-8; its
  // content is not compared with the initial content.
  ProvisionManagedEntryResult inspect_existing(const struct stat& st) const {
    if (!S_ISREG(st.st_mode)) return fail(kRowNotRegularFile, body_status());
    // A manuscript reused while an ended process's second name of it (or other debris
    // of one) lies beside it would stay unreadable to every command that judges its
    // identity.
    (void)files::remove_dead_leftovers(ops_, folder_.get());
    UniqueFd file(ops_.open_at(folder_.get(), name_.c_str(), kManuscriptReadFlags, 0), ops_);
    if (!file) return fail(kRowExistingUnreadable, body_status());
    // Checked again on the open descriptor, because the entry may have been replaced between the
    // first look at its name and the open. From here on the checks and the read concern the same
    // file.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return fail(kRowExistingUnreadable, body_status());
    if (!S_ISREG(opened.st_mode)) return fail(kRowNotRegularFile, body_status());
    // The whole file is read even though its content is not returned: that proves it readable and
    // lets all of its bytes be checked as UTF-8 before it is reported as reused.
    const auto bytes = read_whole_file(ops_, file.get());
    if (!bytes) return fail(kRowExistingUnreadable, body_status());
    if (!unicode::is_valid_utf8(*bytes)) return fail(kRowExistingNotUtf8, body_status());
    return ProvisionManagedEntryResult::reused(directory_, body_, created_directory_);
  }

  // The content is written and flushed (in an unnamed file of the folder, or under a
  // temporary name where there are none) and only then given the manuscript's name, so
  // a process that dies half-way leaves no cut-short manuscript that a later call would
  // reuse as sound.
  ProvisionManagedEntryResult create_body() {
    // Creation is exclusive: an entry that appeared since the inspection is not overwritten but
    // shows up below as EEXIST at the Link step.
    auto created = files::create_file_exclusive(ops_, folder_.get(), name_, in_.initial_content, kBodyCreatePoints);
    if (!created) {
      const auto& failure = created.error();
      // The manuscript bears its name, but a step after the naming failed.
      if (failure.named) {
        return failed_after_create(failure.step == files::WriteStep::Write ? kRowWriteFailed : kRowFlushFailed,
                                   *failure.named);
      }
      // From here on the manuscript's name was not given to a file of this call, so there is
      // nothing to remove and the step alone chooses the answer.
      switch (failure.step) {
        case files::WriteStep::Write:
          return nothing_left(kRowWriteFailed);
        case files::WriteStep::Sync:
        case files::WriteStep::DropTemporary:
        case files::WriteStep::SyncFolder:
          return nothing_left(kRowFlushFailed);
        case files::WriteStep::Link:
          // EEXIST means that another caller took the name first, which is no failure in itself:
          // its file is judged like any existing manuscript. Other link errors fall through to the
          // general creation failure.
          if (failure.error == EEXIST) return created_by_another();
          [[fallthrough]];
        case files::WriteStep::Open:
        case files::WriteStep::Rename:
          break;
      }
      return fail(kRowCreateNewFailed, ProvisionStatus::Partial);
    }

    // Opened anew by name instead of reusing the written descriptor, so the check covers what a
    // later reader finds under that name.
    UniqueFd reread(ops_.open_at(folder_.get(), name_.c_str(), kManuscriptReadFlags, 0), ops_);
    if (!reread) return failed_after_create(kRowReadbackFailed, *created);
    const auto bytes = read_whole_file(ops_, reread.get());
    // Closes the file before a failure below may remove it.
    reread.reset();
    if (!bytes) return failed_after_create(kRowReadbackFailed, *created);
    // Compared byte for byte, so a file changed under the name since the write is noticed as well.
    // The failure then goes through the removal, which takes away only the file created here.
    if (*bytes != in_.initial_content) return failed_after_create(kRowReadbackDiffers, *created);
    return ProvisionManagedEntryResult::created(directory_, body_, created_directory_);
  }

  // Another caller created the entry since it was inspected: it gets the same checks
  // as any existing manuscript, without following a link.
  ProvisionManagedEntryResult created_by_another() const {
    struct stat st {};
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return inspect_existing(st);
    // The other caller's entry is gone again. Creation is not tried a second time here; the row is
    // retryable and leaves that to the caller.
    if (errno == ENOENT) return fail(kRowCreateNewFailed, ProvisionStatus::Partial);
    return fail(kRowBodyMetadata, body_status());
  }

  // Nothing carries the manuscript's name: the answer is the same as for a new
  // manuscript that was removed again, and says so.
  ProvisionManagedEntryResult nothing_left(const FailureRow& row) const {
    // Prefers the text for an undone creation, so that the answer does not speak of a manuscript
    // that is no longer there; a row without one keeps its own message.
    const auto message = row.message_when_undone.empty() ? row.message : row.message_when_undone;
    return ProvisionManagedEntryResult::failure(body_status(), directory_, body_, created_directory_, row.code,
                                                message, true);
  }

  // A manuscript this call created but could not complete is removed, so that no
  // later call reuses a cut-short file as sound. Only the very file created here is
  // removed; when that cannot be done the answer says the file is still there.
  ProvisionManagedEntryResult failed_after_create(const FailureRow& row, const files::WrittenFile& file) const {
    // After a successful removal the answer has createdBody false; otherwise it has createdBody
    // true and the status Partial, so the caller knows that an incomplete file may be met next
    // time.
    if (files::remove_created_file(ops_, folder_.get(), name_, file)) return nothing_left(row);
    return ProvisionManagedEntryResult::failure_after_body_create(directory_, body_, created_directory_, row.code,
                                                                  row.message);
  }

  const ManagedEntryCoreInput& in_;
  const FileSystemOps& ops_;
  // Hold the caller's texts until run replaces them with resolved paths; the failure answers copy
  // whatever stands here.
  std::string directory_;
  std::string body_;
  // Empty until the folder has been resolved; the steps at the manuscript pass it together with
  // folder_ and need both to be set.
  std::string name_;
  std::string canonical_root_;
  bool created_directory_ = false;
  // Opened by provide_body and closed with the object. The methods that inspect, create or remove
  // the manuscript rely on it being open.
  UniqueFd folder_;
};

// The managed entry contract: each owner type's channels and, where fixed, the
// manuscript's file name.
struct ContractRow {
  // Owner type and channel together pick a row. They are compared exactly, case included, after
  // the request's texts have been trimmed.
  std::string_view owner_type;
  std::string_view channel;
  std::string_view file_name;  // empty: any Markdown name
};
// An owner type may have several rows, one per channel, as literature does. The pairs must stay
// unique, because the lookup keeps the last match.
constexpr ContractRow kContract[] = {
    {"review", "primary", "review.md"},
    {"experiment", "primary", "experiment.md"},
    {"experimentRun", "primary", "experiment-run.md"},
    {"literature", "literature_outline", "literature-outline.md"},
    {"literature", "dedicated_notes", "dedicated-notes.md"},
    {"resultItem", "primary", ""},
    {"finding", "primary", ""},
    {"outputCandidate", "primary", ""},
    {"outputGap", "primary", ""},
    {"researchOutput", "primary", ""},
};
// The one owner type whose manuscript may start with content; for the others the core refuses a
// non-empty initial text before touching the disk.
constexpr std::string_view kOwnerWithContent = "review";

}  // namespace

std::string_view status_text(ProvisionStatus status) {
  switch (status) {
    case ProvisionStatus::Success:
      return "success";
    case ProvisionStatus::Skipped:
      return "skipped";
    case ProvisionStatus::Partial:
      return "partial";
    case ProvisionStatus::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration, which is reported as an error.
  return "error";
}

namespace {

// Filled by position at the call sites, so changing the order of these members would silently swap
// flags in the results.
struct Flags {
  bool created_directory, created_body, reused_directory, reused_body, retryable;
};

// The one place where a result is filled. Without an error pair both error fields stay empty,
// which the JSON shows as null.
ProvisionManagedEntryResult record(ProvisionStatus status, std::string_view directory_path,
                                   std::string_view body_path, Flags flags,
                                   std::optional<std::pair<std::string_view, std::string_view>> error = std::nullopt) {
  ProvisionManagedEntryResult r;
  r.status = status;
  r.directory_path = files::path_for_result(std::string(directory_path));
  r.body_path = files::path_for_result(std::string(body_path));
  r.created_directory = flags.created_directory;
  r.created_body = flags.created_body;
  r.reused_directory = flags.reused_directory;
  r.reused_body = flags.reused_body;
  r.retryable = flags.retryable;
  if (error) {
    r.error_code = std::string(error->first);
    r.error_message = std::string(error->second);
  }
  return r;
}

}  // namespace

ProvisionManagedEntryResult ProvisionManagedEntryResult::failure(ProvisionStatus status,
                                                                 std::string_view directory_path,
                                                                 std::string_view body_path, bool created_directory,
                                                                 std::string_view code, std::string_view message,
                                                                 bool retryable) {
  // A folder this call did not make counts as reused only if it is there now, so the disk is asked
  // while the answer is built. For a target that does not exist, both folder flags are false.
  const bool reused_directory = !created_directory && is_directory_following_links(std::string(directory_path));
  return record(status, directory_path, body_path, {created_directory, false, reused_directory, false, retryable},
                std::pair{code, message});
}

ProvisionManagedEntryResult ProvisionManagedEntryResult::failure_after_body_create(std::string_view directory_path,
                                                                                   std::string_view body_path,
                                                                                   bool created_directory,
                                                                                   std::string_view code,
                                                                                   std::string_view message) {
  // No look at the disk is needed here: a manuscript was created in the folder, so the folder
  // exists and was either made by this call or reused.
  return record(ProvisionStatus::Partial, directory_path, body_path,
                {created_directory, true, !created_directory, false, true}, std::pair{code, message});
}

ProvisionManagedEntryResult ProvisionManagedEntryResult::created(std::string_view directory_path,
                                                                 std::string_view body_path, bool created_directory) {
  return record(ProvisionStatus::Success, directory_path, body_path,
                {created_directory, true, !created_directory, false, false});
}

ProvisionManagedEntryResult ProvisionManagedEntryResult::reused(std::string_view directory_path,
                                                                std::string_view body_path, bool created_directory) {
  // Skipped means that this call made neither folder nor manuscript. If it made the folder and
  // another caller then supplied the manuscript, the status is Success with createdDirectory and
  // reusedBody both true.
  return record(created_directory ? ProvisionStatus::Success : ProvisionStatus::Skipped, directory_path, body_path,
                {created_directory, false, !created_directory, true, false});
}

// The ordered type keeps the keys in the order written here, and an absent error is written as
// null instead of being left out, so the object has the same keys for success and failure.
nlohmann::ordered_json to_json_value(const ProvisionManagedEntryResult& r) {
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = status_text(r.status);
  out["directoryPath"] = r.directory_path;
  out["bodyPath"] = r.body_path;
  out["createdDirectory"] = r.created_directory;
  out["createdBody"] = r.created_body;
  out["reusedDirectory"] = r.reused_directory;
  out["reusedBody"] = r.reused_body;
  out["retryable"] = r.retryable;
  out["errorCode"] = or_null(r.error_code);
  out["errorMessage"] = or_null(r.error_message);
  return out;
}

// Trailing "." names are skipped, so /w/a/review.md/. yields review.md. A path ending in ".."
// names no entry of its own and yields nothing. The answer is a view into the given path and must
// not outlive it.
std::optional<std::string_view> last_component_name(std::string_view path) {
  auto names = files::path_name_parts(path);
  while (!names.empty() && names.back() == ".") names.pop_back();
  if (names.empty() || names.back() == "..") return std::nullopt;
  return names.back();
}

// Compares the texts only and does not look at the disk. "." names are ignored: /w/./a/x.md is a
// direct child of /w/a, since dropping x.md leaves w and a on both sides. An inner ".." is not
// resolved but compared like any other name.
bool is_direct_child_of(std::string_view path, std::string_view folder) {
  const auto named = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (const auto name : files::path_name_parts(text)) {
      if (name != ".") out.push_back(name);
    }
    return out;
  };
  // The name lists alone might not tell w/x.md from /w/x.md, so a relative path is never matched
  // with an absolute folder.
  if (files::is_absolute_path(path) != files::is_absolute_path(folder)) return false;
  auto names = named(path);
  if (names.empty() || names.back() == "..") return false;
  names.pop_back();
  return names == named(folder);
}

// What is left of the body path below the target must be exactly one name: for the target /w/a,
// the path /w/a/sub/x.md leaves two names and is refused. The name is returned as a string of its
// own because the parts are views into a local path.
Result<std::string> validate_body_target(std::string_view target_directory, std::string_view body_path) {
  const auto relative = files::descendant_relative(std::string(target_directory), std::string(body_path));
  if (!relative) return fail(std::string(fcode::kProvisioningPathInvalid));
  const auto names = files::path_name_parts(relative->native());
  if (names.size() != 1 || !unicode::is_valid_utf8(names.front()) ||
      !files::is_markdown_path(std::string(names.front()))) {
    return fail(std::string(fcode::kProvisioningPathInvalid));
  }
  return std::string(names.front());
}

ProvisionManagedEntryResult provision_managed_entry_core(const ManagedEntryCoreInput& input,
                                                         const FileSystemOps& ops) {
  return EntryProvisioner(input, ops).run();
}

// Gives the answer of the core's absolute-path check for callers that do not run it. Nothing is
// created; the target is only looked at to fill the reused flag.
ProvisionManagedEntryResult unusable_path_result(std::string_view target_directory, std::string_view body_path) {
  return ProvisionManagedEntryResult::failure(ProvisionStatus::Error, unicode::trim_white_space(target_directory),
                                              unicode::trim_white_space(body_path), false, kRowNotAbsolute.code,
                                              kRowNotAbsolute.message, kRowNotAbsolute.retryable);
}

// The paths, owner type and channel are trimmed, but the initial content is passed on unchanged,
// because the readback compares it byte for byte. The contract is checked before the core runs, so
// a mismatch creates nothing.
ProvisionManagedEntryResult provision_managed_entry(const ManagedEntryRequest& request, const FileSystemOps& ops) {
  ManagedEntryCoreInput core;
  core.configured_root = unicode::trim_white_space(request.configured_root);
  core.target_directory = unicode::trim_white_space(request.target_directory);
  core.body_path = unicode::trim_white_space(request.body_path);
  core.initial_content = request.initial_content;
  core.allow_create_body = request.allow_create_body;
  const auto owner_type = unicode::trim_white_space(request.owner_type);
  const auto channel = unicode::trim_white_space(request.manuscript_channel);
  const auto name = last_component_name(core.body_path);
  // A name that is missing or not UTF-8 becomes empty and so cannot equal a fixed file name. For
  // owner types that take any name, validate_body_target refuses it later.
  const std::string_view file_name = name && unicode::is_valid_utf8(*name) ? *name : std::string_view();

  const auto contract_failure = [&](std::string_view code) {
    return ProvisionManagedEntryResult::failure(ProvisionStatus::Error, core.target_directory, core.body_path, false,
                                                code, kContractMessage, false);
  };
  // Kept apart from the row so that two failures can be told apart: review with dedicated_notes is
  // a known owner with a wrong channel, while an owner type without any row is reported as not
  // found.
  bool known_owner = false;
  const ContractRow* row = nullptr;
  for (const auto& candidate : kContract) {
    if (candidate.owner_type != owner_type) continue;
    known_owner = true;
    if (candidate.channel == channel) row = &candidate;
  }
  if (!known_owner) return contract_failure(code::kOwnerNotFound);
  if (row == nullptr) return contract_failure(code::kManuscriptChannelInvalid);
  // Fixed names must match exactly: literature with dedicated_notes needs dedicated-notes.md. An
  // empty name in the row leaves the choice to the caller, and the core still requires a Markdown
  // name.
  if (!row->file_name.empty() && row->file_name != file_name) return contract_failure(fcode::kProvisioningPathInvalid);

  core.permit_initial_content = owner_type == kOwnerWithContent;
  return provision_managed_entry_core(core, ops);
}

}  // namespace tarvend::provisioning_mainline
