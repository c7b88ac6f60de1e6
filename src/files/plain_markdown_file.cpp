/*
 * Reads, saves and replaces whole Markdown files and turns the outcomes into JSON replies. Reading
 * and replacing the current file first pass the location check and then use only the canonical
 * path it returns. Saving to a chosen path makes its own checks, looks at what stands there, and
 * then either creates exclusively or replaces atomically. The two groups answer with different
 * sets of codes, so `save_markdown_file` translates those of the shared writer.
 */
#include "files/plain_markdown_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/managed_path.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

namespace {

constexpr std::string_view kPlainEncoding = "utf-8";
// The name a reply carries for a path without a usable final name.
constexpr std::string_view kFallbackFileName = "markdown";

namespace save_code {
constexpr std::string_view kEmptyPath = kSaveMarkdownPathInvalid;
constexpr std::string_view kInvalidExtension = "invalid_extension";
constexpr std::string_view kContentTooLarge = "content_too_large";
constexpr std::string_view kParentNotFound = "parent_not_found";
constexpr std::string_view kRequiresConfirm = "path_exists_requires_confirm";
constexpr std::string_view kNotFileTarget = "not_file_target";
constexpr std::string_view kWriteFailed = "write_failed";
}  // namespace save_code

// The fallback is used when the path has no final name that can be given as UTF-8, so a reply's
// name is not empty.
std::string reply_file_name(const std::filesystem::path& path) {
  std::string name = utf8_file_name_or_empty(path);
  return name.empty() ? std::string(kFallbackFileName) : name;
}

// What stands at a save target, links followed.
enum class SaveTargetEntry { None, RegularFile, Other };

// Every failure of `stat` counts as `None`, so `None` does not prove the path is free. A dangling
// link gives `None` too; the exclusive create then refuses it, the second look gives `None` again,
// and the save ends as "write_failed".
SaveTargetEntry save_target_entry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SaveTargetEntry::None;
  return S_ISREG(st.st_mode) ? SaveTargetEntry::RegularFile : SaveTargetEntry::Other;
}

// The answer for an entry at the target that the user has not agreed to replace.
std::string_view refusal_for_entry(SaveTargetEntry entry) {
  // Callers must rule out `None` first, as it would be answered with "not_file_target".
  return entry == SaveTargetEntry::RegularFile ? save_code::kRequiresConfirm : save_code::kNotFileTarget;
}

// Creates the file where nothing stood. The exclusive create never replaces an entry,
// so one that appeared since the target was looked at stays as it is and is judged as
// if it had been there: the user has not seen it and has not agreed to lose it. The
// program's own file, named but with a later step failed, is no such entry.
Result<void> create_new_save_target(const std::string& path, std::string_view content, const FileSystemOps& ops) {
  const auto created = create_new_markdown(path, content, ops);
  if (created && *created == CreateNewOutcome::Created) return {};
  // Has to come before the second look at the path, which would find the program's own new file
  // and ask the user to confirm replacing it.
  if (!created && created.error().own_file_named) return fail_code(save_code::kWriteFailed);
  // The create did not succeed, so the path is looked at again. A regular file that appeared
  // meanwhile gives "path_exists_requires_confirm", a folder gives "not_file_target", and nothing
  // there means the write itself failed.
  if (const auto entry = save_target_entry(path); entry != SaveTargetEntry::None) {
    return fail_code(refusal_for_entry(entry));
  }
  return fail_code(save_code::kWriteFailed);
}

}  // namespace

// Copies the result and passes the temporary to the moving overload, so the keys and their order
// are written in one place.
nlohmann::ordered_json to_json(const ReadMarkdownFileResult& result) { return to_json(ReadMarkdownFileResult(result)); }

// Leaves the strings of `result` moved from, so the caller must not use them afterwards.
nlohmann::ordered_json to_json(ReadMarkdownFileResult&& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["content"] = std::move(result.content);
  out["fileName"] = std::move(result.file_name);
  out["path"] = std::move(result.path);
  out["sizeBytes"] = result.size_bytes;
  out["encoding"] = kPlainEncoding;
  return out;
}

nlohmann::ordered_json to_json(const SaveMarkdownFileResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fileName"] = result.file_name;
  out["sizeBytes"] = result.size_bytes;
  out["overwritten"] = result.overwritten;
  return out;
}

nlohmann::ordered_json to_json(const AtomicMarkdownWriteResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = result.path;
  out["bytesWritten"] = result.bytes_written;
  out["encoding"] = kPlainEncoding;
  return out;
}

Result<ReadMarkdownFileResult> read_markdown_file(std::string_view file_path,
                                                  const std::optional<std::string>& location_mode,
                                                  const std::optional<std::string>& configured_root) {
  const std::string trimmed = unicode::trim_white_space(file_path);
  if (trimmed.empty()) return fail_code(code::kPathInvalid);
  auto canonical = validate_existing_markdown_path(trimmed, location_mode, configured_root);
  if (!canonical) return fail(canonical.error());

  const auto& ops = system_file_system_ops();
  // A FIFO swapped in after the check cannot block the open.
  UniqueFd fd(ops.open_at(AT_FDCWD, canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0), ops);
  // A link put at the canonical path since the check ends here too, because O_NOFOLLOW makes the
  // open fail.
  if (!fd) return fail_code(code::kReadFailed);
  // One byte beyond the limit tells a file that grew since it was checked.
  auto bytes = read_up_to(ops, fd.get(), kMaxManuscriptBytes + 1);
  if (!bytes) return fail_code(code::kReadFailed);
  // With the limit of 1 MiB, up to 1,048,577 bytes are asked for: a file of 1,048,576 bytes passes
  // and one byte more is refused. The size is tested before the encoding because a text cut at the
  // read limit could end inside a character and be reported as badly encoded.
  if (bytes->size() > kMaxManuscriptBytes) return fail_code(code::kFileTooLarge);
  if (!unicode::is_valid_utf8(*bytes)) return fail_code(code::kEncodingInvalid);
  ReadMarkdownFileResult result;
  // Taken before the next line moves the bytes away.
  result.size_bytes = bytes->size();
  result.content = std::move(*bytes);
  result.file_name = reply_file_name(*canonical);
  result.path = path_for_result(*canonical);
  return result;
}

// The checks on the texts alone come first, then the folder, then the target, so a request with
// several problems gets the code of the earliest. Nothing is written until all have passed.
Result<SaveMarkdownFileResult> save_markdown_file(std::string_view file_path, std::string_view content,
                                                  bool overwrite_confirmed, const FileSystemOps& ops) {
  const std::string path = unicode::trim_white_space(file_path);
  if (path.empty() || !is_absolute_path(path)) return fail_code(save_code::kEmptyPath);
  if (!is_markdown_path(path)) return fail_code(save_code::kInvalidExtension);
  if (content.size() > kMaxManuscriptBytes) return fail_code(save_code::kContentTooLarge);
  const auto parent = parent_folder(path);
  struct stat parent_status {};
  // `stat` follows links, so a link to a folder is accepted as the parent.
  if (!parent || ::stat(parent->c_str(), &parent_status) != 0 || !S_ISDIR(parent_status.st_mode)) {
    return fail_code(save_code::kParentNotFound);
  }

  const SaveTargetEntry entry = save_target_entry(path);
  // Confirmation covers regular files only: a folder or device at the path is refused even when
  // `overwrite_confirmed` is set.
  if (entry == SaveTargetEntry::Other || (entry == SaveTargetEntry::RegularFile && !overwrite_confirmed)) {
    return fail_code(refusal_for_entry(entry));
  }
  // The earlier look decides the way of writing. Where nothing was seen, even a confirmed save
  // goes through the exclusive create, since the confirmation cannot have been about a file that
  // appears later.
  if (entry == SaveTargetEntry::None) {
    if (auto created = create_new_save_target(path, content, ops); !created) return fail(created.error());
  } else if (auto written = atomic_write_markdown(path, content, true, ops); !written) {
    // The writer answers with the upper-case codes of `code`, while callers of this function
    // expect the lower-case ones. Codes without a counterpart here become "write_failed".
    if (written.error() == code::kFileTooLarge) return fail_code(save_code::kContentTooLarge);
    if (written.error() == code::kPathIsDirectory) return fail_code(save_code::kNotFileTarget);
    return fail_code(save_code::kWriteFailed);
  }
  // `entry` still holds what was seen before the write; asking again now would find the new file
  // and report each save as an overwrite.
  return SaveMarkdownFileResult{reply_file_name(path), content.size(), entry != SaveTargetEntry::None};
}

Result<AtomicMarkdownWriteResult> write_current_markdown_file_atomic(std::string_view file_path,
                                                                     std::string_view content,
                                                                     const std::optional<std::string>& location_mode,
                                                                     const std::optional<std::string>& configured_root,
                                                                     const FileSystemOps& ops) {
  const std::string trimmed = unicode::trim_white_space(file_path);
  if (trimmed.empty()) return fail_code(code::kPathInvalid);
  auto canonical = validate_existing_markdown_path(trimmed, location_mode, configured_root);
  if (!canonical) return fail(canonical.error());
  // Writes to the path that was checked, not to the text received, and passes the writer's code on
  // unchanged.
  if (auto written = atomic_write_markdown(*canonical, content, false, ops); !written) return fail(written.error());
  return AtomicMarkdownWriteResult{path_for_result(*canonical), content.size()};
}

}  // namespace tarvend::files
