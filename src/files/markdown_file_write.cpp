// Atomic overwrite and exclusive creation of Markdown files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

namespace {

// O_NOFOLLOW and O_DIRECTORY refuse a folder whose last component is a link or not a directory at
// the moment of opening, even if the earlier lstat saw something else. Links in the components
// above it are still followed by the kernel, so these flags don't replace the check of the whole
// path.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Keeps a permission failure distinct and folds other errors into the caller's fallback code. Pass
// errno straight from the failed call, since a later library call may overwrite it.
std::string_view permission_or(int error_number, std::string_view other) {
  return error_kind(error_number) == ErrorKind::PermissionDenied ? code::kPermissionDenied : other;
}

// What a status query without following links says of a folder.
enum class FolderProblem { None, QueryFailed, PermissionDenied, NotDirectory };

// Uses lstat, so a link to a folder counts as NotDirectory just as a plain file does. That is why
// the callers answer NotDirectory with a link or outside-root code.
FolderProblem inspect_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return error_kind(errno) == ErrorKind::PermissionDenied ? FolderProblem::PermissionDenied
                                                            : FolderProblem::QueryFailed;
  }
  if (!S_ISDIR(st.st_mode)) return FolderProblem::NotDirectory;
  return FolderProblem::None;
}

}  // namespace

// The folder's descriptor lives for this call alone, while the new file's descriptor moves to the
// caller. The returned path is put together from the folder as given, so a relative folder yields
// a relative path.
Result<TemporaryFile> temporary_file(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     const FileSystemOps& ops) {
  UniqueFd dir(ops.open_at(AT_FDCWD, folder.c_str(), kDirectoryFlags, 0), ops);
  if (!dir) return fail_code(permission_or(errno, code::kWriteFailed));
  auto created = open_named_temporary_file(ops, dir.get(), target);
  if (!created) return fail_code(permission_or(created.error(), code::kWriteFailed));
  return TemporaryFile{folder / created->name, std::move(created->fd)};
}

// Checks run from cheap to costly: size and path text first, then the folder, then the entry in
// it, and the write comes last. A refusal by any of these checks therefore leaves the target as it
// was. Content of exactly kMaxManuscriptBytes is still accepted.
Result<void> atomic_write_markdown(const std::filesystem::path& target, std::string_view content,
                                   bool create_if_missing, const FileSystemOps& ops) {
  if (content.size() > kMaxManuscriptBytes) return fail_code(code::kFileTooLarge);
  if (!is_absolute_path(target.native())) return fail_code(code::kPathInvalid);
  if (!is_markdown_path(target)) return fail_code(code::kExtensionUnsupported);
  const auto parent = parent_folder(target.native());
  if (!parent) return fail_code(code::kPathInvalid);
  switch (inspect_folder(*parent)) {
    case FolderProblem::PermissionDenied:
      return fail_code(code::kPermissionDenied);
    case FolderProblem::QueryFailed:
      return fail_code(code::kPathInvalid);
    case FolderProblem::NotDirectory:
      return fail_code(code::kSymlinkNotAllowed);
    case FolderProblem::None:
      break;
  }
  // The lstat above judges the last component alone and follows links in the folders before it, so
  // a path such as /a/link/b can pass the switch when b is a real folder.
  if (auto links = ensure_no_symlink_components(*parent); !links) return fail(links.error());

  // Everything from here on happens relative to the folder opened once, so the
  // folder cannot be swapped for another between the checks and the rename.
  UniqueFd dir(ops.open_at(AT_FDCWD, parent->c_str(), kDirectoryFlags, 0), ops);
  if (!dir) return fail_code(permission_or(errno, code::kPathInvalid));
  const std::string name(file_name_bytes(target.native()));

  // Stays empty when no file is found under the name; replace_file_atomic then gets no mode or
  // owner to carry over.
  std::optional<KeptFromReplaced> existing;
  struct stat followed {};
  if (::fstatat(dir.get(), name.c_str(), &followed, 0) != 0) {
    if (!create_if_missing) return fail_code(code::kFileNotFound);
  } else {
    struct stat own {};
    // The query above followed links and so described a link's target. This one describes the
    // entry itself; without it the S_ISLNK test could not see a link.
    if (::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail_code(permission_or(errno, code::kWriteFailed));
    }
    if (S_ISLNK(own.st_mode)) return fail_code(code::kSymlinkNotAllowed);
    if (S_ISDIR(own.st_mode)) return fail_code(code::kPathIsDirectory);
    if (!S_ISREG(own.st_mode)) return fail_code(code::kPathInvalid);
    // The mask drops the file type along with the set-user-ID, set-group-ID and sticky bits: a
    // mode of 0100640 is kept as 0640.
    existing = KeptFromReplaced{static_cast<mode_t>(own.st_mode & 0777), own.st_uid, own.st_gid};
  }

  // A replaced manuscript keeps its permission bits (a private file stays private) and,
  // written by root, its owner.
  auto written = replace_file_atomic(ops, dir.get(), name, content, existing);
  // The failed step picks the code. A permission error overrides the step's own code, except after
  // a failed folder sync, where the caller has to learn that the target already holds the new
  // content.
  if (!written) {
    const auto& failure = written.error();
    if (failure.step == WriteStep::Rename) return fail_code(permission_or(failure.error, code::kAtomicReplaceFailed));
    // The new content is in place, but its name is only durable once the folder is.
    if (failure.step == WriteStep::SyncFolder) return fail_code(code::kDirectorySyncFailed);
    return fail_code(permission_or(failure.error, code::kWriteFailed));
  }
  return {};
}

// True means the same bytes and false means a readable UTF-8 file with other bytes. Whatever can't
// be compared is an error: a link, a non-regular file, one over the limit, or one that is not
// valid UTF-8.
Result<bool> existing_candidate_matches(const std::filesystem::path& target, std::string_view content) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail_code(code::kCandidateFileCreateFailed);
  if (S_ISLNK(st.st_mode)) return fail_code(code::kCandidatePathOutsideRoot);
  if (!S_ISREG(st.st_mode)) return fail_code(code::kCandidateFileConflict);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManuscriptBytes) return fail_code(code::kCandidateFileConflict);
  // This read goes through the system operations, so operations handed to create_new_markdown
  // don't affect it.
  const auto& ops = system_file_system_ops();
  // The path may have changed since the lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
  // keeps the open from waiting for a writer if it is now a FIFO.
  UniqueFd fd(ops.open_at(AT_FDCWD, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0), ops);
  if (!fd) return fail_code(code::kCandidateFileCreateFailed);
  // One byte beyond the limit tells a file that grew since the status query.
  const auto bytes = read_up_to(ops, fd.get(), kMaxManuscriptBytes + 1);
  if (!bytes) return fail_code(code::kCandidateFileCreateFailed);
  if (bytes->size() > kMaxManuscriptBytes || !unicode::is_valid_utf8(*bytes)) {
    return fail_code(code::kCandidateFileConflict);
  }
  return *bytes == content;
}

namespace {

Result<CreateNewOutcome> reuse_if_matching(const std::filesystem::path& target, std::string_view content) {
  auto matches = existing_candidate_matches(target, content);
  if (!matches) return fail(matches.error());
  if (!*matches) return fail_code(code::kCandidateIdempotencyConflict);
  return CreateNewOutcome::Reused;
}

}  // namespace

// Does not overwrite an existing file, and treats one with equal content as success. Repeating a
// successful call therefore gives Created first and Reused afterwards, as long as the file stays
// unchanged.
std::expected<CreateNewOutcome, CreateNewFailure> create_new_markdown(const std::filesystem::path& target,
                                                                     std::string_view content,
                                                                     const FileSystemOps& ops) {
  const auto refused = [](std::string_view code) { return std::unexpected(CreateNewFailure{std::string(code)}); };
  const auto judged = [&](Result<CreateNewOutcome> outcome) -> std::expected<CreateNewOutcome, CreateNewFailure> {
    if (!outcome) return refused(outcome.error());
    return *outcome;
  };
  if (content.size() > kMaxManuscriptBytes) return refused(code::kCandidateFileCreateFailed);
  if (!is_absolute_path(target.native()) || !is_markdown_path(target)) return refused(code::kCandidatePathInvalid);
  const auto parent = parent_folder(target.native());
  if (!parent) return refused(code::kCandidatePathInvalid);
  switch (inspect_folder(*parent)) {
    case FolderProblem::PermissionDenied:
    case FolderProblem::QueryFailed:
      return refused(code::kCandidatePathInvalid);
    case FolderProblem::NotDirectory:
      return refused(code::kCandidatePathOutsideRoot);
    case FolderProblem::None:
      break;
  }
  if (!ensure_no_symlink_components(*parent)) return refused(code::kCandidatePathOutsideRoot);

  struct stat st {};
  // A shortcut for the common retry, not the guarantee of exclusiveness; that comes from the
  // creation below. stat follows links, but the comparison starts with lstat, so a link to a
  // matching file is still refused.
  if (::stat(target.c_str(), &st) == 0) return judged(reuse_if_matching(target, content));

  UniqueFd dir(ops.open_at(AT_FDCWD, parent->c_str(), kDirectoryFlags, 0), ops);
  if (!dir) return refused(code::kCandidateFileCreateFailed);
  const std::string name(file_name_bytes(target.native()));
  // When two callers race for the name, the loser fails at the Link step with EEXIST and is
  // compared like any retry: equal content gives Reused, different content
  // kCandidateIdempotencyConflict.
  auto created = create_file_exclusive(ops, dir.get(), name, content);
  if (created) return CreateNewOutcome::Created;
  const auto& failure = created.error();
  // Someone else made the name since it was looked at.
  if (failure.step == WriteStep::Link && failure.error == EEXIST) return judged(reuse_if_matching(target, content));
  // A file of this call may bear the name: whole, since only steps after its naming
  // failed. It is reported although it exists, and a retry finds and reuses it.
  return std::unexpected(CreateNewFailure{std::string(code::kCandidateFileCreateFailed), failure.named.has_value()});
}

// Passes on just the code and drops the flag saying that a file may already bear the name. A
// caller that has to act on that needs create_new_markdown.
Result<CreateNewOutcome> atomic_create_new_markdown(const std::filesystem::path& target, std::string_view content,
                                                    const FileSystemOps& ops) {
  auto created = create_new_markdown(target, content, ops);
  if (!created) return fail(std::move(created.error().code));
  return *created;
}

}  // namespace tarvend::files
