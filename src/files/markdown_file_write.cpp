// Atomic overwrite and exclusive creation of Markdown files.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

namespace {

constexpr int kTemporaryAttempts = 32;
constexpr int kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;

std::string_view permission_or(int error_number, std::string_view other) {
  return error_kind(error_number) == ErrorKind::PermissionDenied ? code::kPermissionDenied : other;
}

struct OpenTemporary {
  std::string name;  // inside the folder
  UniqueFd fd;
};

// Creates the temporary sibling inside an open folder.
Result<OpenTemporary> create_temporary_at(int dir_fd, const std::filesystem::path& target, const FileSystemOps& ops) {
  const auto now = ops.now_unix_ns();
  if (!now) return fail_code(code::kWriteFailed);
  const pid_t pid = ops.process_id();
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    auto name = temporary_file_name(target, pid, *now, attempt);
    const int fd = ops.open_at(dir_fd, name.c_str(), kTemporaryFlags, kNewFileMode);
    if (fd >= 0) return OpenTemporary{std::move(name), UniqueFd(fd, ops)};
    if (errno == EEXIST) continue;
    return fail_code(permission_or(errno, code::kWriteFailed));
  }
  return fail_code(code::kWriteFailed);
}

// Writes, flushes and closes the temporary file; 0 or the errno of the failure.
int fill_temporary(OpenTemporary& temporary, std::string_view content, const FileSystemOps& ops) {
  if (const int error = write_all(ops, temporary.fd.get(), content); error != 0) return error;
  if (ops.sync_file(temporary.fd.get()) != 0) return errno;
  return temporary.fd.close();
}

// What a status query without following links says of a folder.
enum class FolderProblem { None, QueryFailed, PermissionDenied, NotDirectory };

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

std::string temporary_file_name(const std::filesystem::path& target, pid_t pid, std::int64_t unix_ns, int attempt) {
  auto name = std::string(file_name_bytes(target.native()));
  if (name.empty() || !unicode::is_valid_utf8(name)) name = "manuscript";
  return "." + name + ".morvik-atomic-" + std::to_string(pid) + "-" + std::to_string(unix_ns) + "-" +
         std::to_string(attempt) + ".tmp";
}

Result<TemporaryFile> temporary_file(const std::filesystem::path& folder, const std::filesystem::path& target,
                                     const FileSystemOps& ops) {
  UniqueFd dir(ops.open_at(AT_FDCWD, folder.c_str(), kDirectoryFlags, 0), ops);
  if (!dir) return fail_code(permission_or(errno, code::kWriteFailed));
  auto created = create_temporary_at(dir.get(), target, ops);
  if (!created) return fail(created.error());
  return TemporaryFile{folder / created->name, std::move(created->fd)};
}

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
  if (auto links = ensure_no_symlink_components(*parent); !links) return fail(links.error());

  // Everything from here on happens relative to the folder opened once, so the
  // folder cannot be swapped for another between the checks and the rename.
  UniqueFd dir(ops.open_at(AT_FDCWD, parent->c_str(), kDirectoryFlags, 0), ops);
  if (!dir) return fail_code(permission_or(errno, code::kPathInvalid));
  const std::string name(file_name_bytes(target.native()));

  std::optional<mode_t> existing_mode;
  struct stat followed {};
  if (::fstatat(dir.get(), name.c_str(), &followed, 0) != 0) {
    if (!create_if_missing) return fail_code(code::kFileNotFound);
  } else {
    struct stat own {};
    if (::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail_code(permission_or(errno, code::kWriteFailed));
    }
    if (S_ISLNK(own.st_mode)) return fail_code(code::kSymlinkNotAllowed);
    if (S_ISDIR(own.st_mode)) return fail_code(code::kPathIsDirectory);
    if (!S_ISREG(own.st_mode)) return fail_code(code::kPathInvalid);
    existing_mode = own.st_mode & 0777;
  }

  auto temporary = create_temporary_at(dir.get(), target, ops);
  if (!temporary) return fail(temporary.error());
  // A replaced manuscript keeps its permission bits: a private file stays private.
  if (existing_mode) (void)::fchmod(temporary->fd.get(), *existing_mode);
  if (const int error = fill_temporary(*temporary, content, ops); error != 0) {
    temporary->fd.reset();
    (void)ops.unlink_at(dir.get(), temporary->name.c_str());
    return fail_code(permission_or(error, code::kWriteFailed));
  }
  if (ops.rename_at(dir.get(), temporary->name.c_str(), name.c_str()) != 0) {
    const int error = errno;
    (void)ops.unlink_at(dir.get(), temporary->name.c_str());
    return fail_code(permission_or(error, code::kAtomicReplaceFailed));
  }
  // The rename is only durable once the folder's entry is on disk.
  if (ops.sync_directory(dir.get()) != 0) return fail_code(code::kDirectorySyncFailed);
  return {};
}

Result<bool> existing_candidate_matches(const std::filesystem::path& target, std::string_view content) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail_code(code::kCandidateFileCreateFailed);
  if (S_ISLNK(st.st_mode)) return fail_code(code::kCandidatePathOutsideRoot);
  if (!S_ISREG(st.st_mode)) return fail_code(code::kCandidateFileConflict);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManuscriptBytes) return fail_code(code::kCandidateFileConflict);
  const auto& ops = system_file_system_ops();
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

Result<CreateNewOutcome> atomic_create_new_markdown(const std::filesystem::path& target, std::string_view content,
                                                    const FileSystemOps& ops) {
  if (content.size() > kMaxManuscriptBytes) return fail_code(code::kCandidateFileCreateFailed);
  if (!is_absolute_path(target.native()) || !is_markdown_path(target)) return fail_code(code::kCandidatePathInvalid);
  const auto parent = parent_folder(target.native());
  if (!parent) return fail_code(code::kCandidatePathInvalid);
  switch (inspect_folder(*parent)) {
    case FolderProblem::PermissionDenied:
    case FolderProblem::QueryFailed:
      return fail_code(code::kCandidatePathInvalid);
    case FolderProblem::NotDirectory:
      return fail_code(code::kCandidatePathOutsideRoot);
    case FolderProblem::None:
      break;
  }
  if (!ensure_no_symlink_components(*parent)) return fail_code(code::kCandidatePathOutsideRoot);

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return reuse_if_matching(target, content);

  UniqueFd dir(ops.open_at(AT_FDCWD, parent->c_str(), kDirectoryFlags, 0), ops);
  if (!dir) return fail_code(code::kCandidateFileCreateFailed);
  auto temporary = create_temporary_at(dir.get(), target, ops);
  if (!temporary) return fail_code(code::kCandidateFileCreateFailed);
  if (fill_temporary(*temporary, content, ops) != 0) {
    temporary->fd.reset();
    (void)ops.unlink_at(dir.get(), temporary->name.c_str());
    return fail_code(code::kCandidateFileCreateFailed);
  }
  const std::string name(file_name_bytes(target.native()));
  if (ops.link_at(dir.get(), temporary->name.c_str(), name.c_str()) != 0) {
    const int error = errno;
    (void)ops.unlink_at(dir.get(), temporary->name.c_str());
    if (error == EEXIST) return reuse_if_matching(target, content);
    return fail_code(code::kCandidateFileCreateFailed);
  }
  // The target exists from here on; a failure below is reported although it does.
  if (ops.unlink_at(dir.get(), temporary->name.c_str()) != 0) return fail_code(code::kCandidateFileCreateFailed);
  if (ops.sync_directory(dir.get()) != 0) return fail_code(code::kCandidateFileCreateFailed);
  return CreateNewOutcome::Created;
}

}  // namespace tarvend::files
