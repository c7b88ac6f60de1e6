/*
 * Reads, saves and patches a Markdown file that the caller names by path, expected identity and
 * expected file name together, and refuses when they disagree. The read, the save, the byte-range
 * edit and the admission check all resolve the path first and compare it with those expectations.
 * Both writers then take the in-process lock and the lock file, read the current bytes and
 * revision under them, resolve the path a second time, write atomically and read the file back.
 * The read and the save answer with a result of nullable fields, while the edit and the admission
 * check answer with a value or an error code.
 */
#include "files/markdown_file_explicit.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/durable_write.hpp"
#include "files/markdown_file.hpp"

namespace tarvend::files {

namespace {

// ok() in the header compares status with this same literal, so changing the text here alone would
// make successful reads look like failures.
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kError = "error";
constexpr std::string_view kUtf8 = "utf-8";

// An optional that holds false or 0 is still engaged and is written as that value; an empty one
// becomes null. Forwarding before the dereference lets a text held by an rvalue optional move into
// the JSON value.
template <class Optional>
nlohmann::ordered_json or_null(Optional&& value) {
  return value ? nlohmann::ordered_json(*std::forward<Optional>(value)) : nlohmann::ordered_json(nullptr);
}

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// The canonical path's file name and explicit path identity match what the caller
// expects: the name exactly, the identity after normalising the expected text.
bool matches_expected(const std::filesystem::path& canonical, const ExplicitManuscriptTarget& target) {
  return utf8_file_name_or_empty(canonical) == target.expected_file_name &&
         explicit_path_identity(canonical) == normalize_explicit_path_identity(target.expected_path_identity);
}

// Both writers call this twice, before locking and again just before the write, and compare the
// two canonical paths. The requested path is trimmed here, and failures come back already mapped
// to the codes of explicit manuscripts.
Result<std::filesystem::path> validate_target(const ExplicitManuscriptTarget& target) {
  auto canonical = validate_existing_markdown_path(unicode::trim_white_space(target.file_path), target.location_mode,
                                                   target.configured_root);
  if (!canonical) return fail(map_explicit_path_error(canonical.error()));
  return canonical;
}

Sha256 sha256_of(std::string_view bytes) { return digest::sha256(bytes); }

}  // namespace

namespace {

// The thirteen keys in their declared order; `Result` is a reference to the result,
// whose texts are moved into the value when it is an rvalue.
template <class Result>
nlohmann::ordered_json explicit_result_value(Result&& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Room for all thirteen at once: a growing object copies its members (their keys
  // are const, so they cannot be moved), and one of them may be a whole manuscript.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(13);
  // The ordered object keeps insertion order, so the order of these lines is the order of the keys
  // in the reply. Forwarding `r` repeatedly is sound because each line takes a different member,
  // and a moved member is not read again.
  out["status"] = std::forward<Result>(r).status;
  out["content"] = or_null(std::forward<Result>(r).content);
  out["fileName"] = or_null(std::forward<Result>(r).file_name);
  out["pathIdentity"] = or_null(std::forward<Result>(r).path_identity);
  out["physicalIdentity"] = or_null(std::forward<Result>(r).physical_identity);
  out["revision"] = or_null(std::forward<Result>(r).revision);
  out["byteLength"] = or_null(r.byte_length);
  out["lineEnding"] = or_null(std::forward<Result>(r).line_ending);
  out["encoding"] = or_null(std::forward<Result>(r).encoding);
  out["writeApplied"] = or_null(r.write_applied);
  out["recoveryRequired"] = or_null(r.recovery_required);
  out["errorCode"] = or_null(std::forward<Result>(r).error_code);
  out["errorMessage"] = or_null(std::forward<Result>(r).error_message);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json_value(const ExplicitManuscriptFileResult& result) {
  return explicit_result_value(result);
}

nlohmann::ordered_json to_json_value(ExplicitManuscriptFileResult&& result) {
  // A named rvalue reference is itself an lvalue: without std::move the template would deduce a
  // const-free lvalue and copy the content.
  return explicit_result_value(std::move(result));
}

// The two flags tell the caller what became of the disk: both null from a read, both false from a
// save that stopped before replacing the file, both true from one that failed afterwards. The
// content and identity fields stay unset and are written as null.
ExplicitManuscriptFileResult explicit_error(std::string_view code, std::string_view message,
                                            std::optional<bool> write_applied,
                                            std::optional<bool> recovery_required) {
  ExplicitManuscriptFileResult result;
  result.status = kError;
  result.write_applied = write_applied;
  result.recovery_required = recovery_required;
  result.error_code = std::string(code);
  result.error_message = std::string(message);
  return result;
}

// An invalid path and an unsupported extension merge into one mismatch code, so the caller cannot
// tell them apart from the code. A code that is not listed passes through unchanged.
std::string map_explicit_path_error(std::string_view code) {
  if (code == code::kPathInvalid || code == code::kExtensionUnsupported) return std::string(code::kFilePathMismatch);
  if (code == code::kPathIsDirectory) return std::string(code::kTargetIsDirectory);
  if (code == code::kSymlinkNotAllowed) return std::string(code::kSymlinkEscape);
  return std::string(code);
}

namespace {

// What a save knows of the content it writes, found while the disk flushes it: what a
// read-back that finds these bytes would otherwise work out again.
struct ExaminedContent {
  // A view of the caller's content, not a copy: that content must stay alive and unchanged until
  // the read-back has been compared with it.
  std::string_view bytes;
  // Used twice: handed to the read-back as the digest of the expected bytes, and compared with the
  // end of the revision that the read-back returns.
  std::uint64_t fnv1a64 = 0;
  bool valid_utf8 = false;
  std::string_view line_ending;
};

ExaminedContent examine(std::string_view content) {
  return ExaminedContent{content, digest::fnv1a64(content), unicode::is_valid_utf8(content),
                         manuscript_line_ending(content)};
}

// Examines a large `content` on a thread of its own, so that the work overlaps the
// write and its flush; a small one, or when no thread can be had, in place: starting
// a thread costs more than hashing a few pages.
std::future<ExaminedContent> examine_beside(std::string_view content) {
  // Content of exactly 262144 bytes already gets a thread; 262143 bytes are examined in place.
  constexpr std::size_t kWorthAThread = 256 * 1024;
  if (content.size() >= kWorthAThread) {
    try {
      // The async policy makes the work start now; a deferred task would run inside get() and
      // overlap nothing. The future's destructor waits for the task, so a save that returns early
      // on a failed write does not leave a thread reading the caller's content.
      return std::async(std::launch::async, [content] { return examine(content); });
    } catch (const std::system_error&) {
    }
  }
  // A future that is already fulfilled lets the save call get() without knowing which way the work
  // was done.
  std::promise<ExaminedContent> done;
  done.set_value(examine(content));
  return done.get_future();
}

// Why a file read whole has no identity: it has another name, a hard link (the
// folder's, named; one elsewhere, counted), and the program cannot tell it from another
// file that shares its bytes.
std::string second_names_text(const std::filesystem::path& file) {
  // With /n/a.md and siblings b.md and c.md the text begins "The file /n/a.md has other names:
  // /n/b.md, /n/c.md (hard links)." An empty list means that no second name was found in this
  // folder, so the text places it in another one.
  const auto others = other_names_beside(file);
  std::string text = "The file " + file.native();
  if (others.empty()) {
    text += " has another name, in another folder (a hard link).";
  } else {
    text += others.size() == 1 ? " has another name: " : " has other names: ";
    for (std::size_t i = 0; i < others.size(); ++i) {
      text += (i == 0 ? "" : ", ") + (file.parent_path() / others[i]).native();
    }
    text += others.size() == 1 ? " (a hard link)." : " (hard links).";
  }
  return text + " It is read and saved only while it has a single name: remove the other, or save a copy of it.";
}

// The read. `known`: content the file is expected to hold, already examined; bytes
// found equal to it are not hashed, checked or scanned again. Without
// `with_line_ending` the class is left out (a save works it out only when it replies
// with this read).
ExplicitManuscriptFileResult read_explicit(const ExplicitManuscriptTarget& target, const FileSystemOps& ops,
                                           const ExaminedContent* known = nullptr, bool with_line_ending = true) {
  auto error = [](std::string_view code, std::string_view message) {
    // A read has no write to report, so both flags stay null. The save does not pass such an error
    // on as it is: it rebuilds it with its own flags.
    return explicit_error(code, message, std::nullopt, std::nullopt);
  };
  // Tested before the disk is touched, so a caller that leaves out an expectation is told so, and
  // does not get the mismatch message.
  if (is_blank(target.expected_path_identity) || is_blank(target.expected_file_name)) {
    return error(code::kFilePathMismatch, message::kIdentityRequired);
  }
  const std::filesystem::path requested = unicode::trim_white_space(target.file_path);
  // This check needs the path as the caller spelled it, so it runs before validate_target replaces
  // that spelling with the canonical path.
  if (auto aliases = ensure_explicit_target_has_no_alias_components(requested); !aliases) {
    return error(aliases.error(), message::kIdentityAmbiguous);
  }
  const auto canonical = validate_target(target);
  if (!canonical) return error(canonical.error(), message::kPathValidationFailed);
  if (!matches_expected(*canonical, target)) return error(code::kFilePathMismatch, message::kIdentityMismatch);
  auto facts = known != nullptr ? read_explicit_physical_facts_expecting(
                                      *canonical, kMaxManuscriptBytes, DigestedContent{known->bytes, known->fnv1a64}, ops)
                                : read_explicit_physical_facts_with_limit(*canonical, kMaxManuscriptBytes, ops);
  if (!facts) {
    if (facts.error() == code::kPhysicalIdentityAmbiguous) {
      return error(facts.error(), std::string(message::kIdentityAmbiguous) + " " + second_names_text(*canonical));
    }
    return error(facts.error(), message::kBytesUnreadable);
  }
  const auto path_identity = explicit_path_identity(*canonical);
  // Built while `facts` is still whole: its bytes and physical identity are moved into the result
  // further down.
  auto revision = manuscript_physical_revision(path_identity, *facts);
  // Having `known` is not enough. If another program changed the file after the write, the bytes
  // differ and the UTF-8 check and line-ending scan run on what was really read.
  const bool as_known = known != nullptr && facts->bytes == known->bytes;
  if (!(as_known ? known->valid_utf8 : unicode::is_valid_utf8(facts->bytes))) {
    return error(code::kEncodingInvalid, message::kEncodingInvalid);
  }

  ExplicitManuscriptFileResult result;
  result.status = kSuccess;
  if (as_known) {
    result.line_ending = std::string(known->line_ending);
  } else if (with_line_ending) {
    result.line_ending = std::string(manuscript_line_ending(facts->bytes));
  }
  // The length has to be taken before the next line moves the bytes away.
  result.byte_length = facts->bytes.size();
  result.content = std::move(facts->bytes);
  result.file_name = utf8_file_name_or_empty(*canonical);
  result.path_identity = path_identity;
  result.physical_identity = std::move(facts->physical_identity);
  result.revision = std::move(revision);
  result.encoding = std::string(kUtf8);
  return result;
}

}  // namespace

ExplicitManuscriptFileResult read_explicit_manuscript_file(const ExplicitManuscriptTarget& target,
                                                           const FileSystemOps& ops) {
  return read_explicit(target, ops);
}

Result<ExplicitPhysicalSnapshot> read_explicit_physical_snapshot(const ExplicitManuscriptTarget& target,
                                                                 const FileSystemOps& ops) {
  auto read = read_explicit_manuscript_file(target, ops);
  // Failed reads are built by explicit_error, which sets error_code, so the dereference has a
  // value whenever ok() is false.
  if (!read.ok()) return fail(*read.error_code);
  ExplicitPhysicalSnapshot snapshot;
  snapshot.bytes = std::move(*read.content);
  snapshot.revision = std::move(*read.revision);
  // The mark changes the label and nothing else: for EF BB BF 23 the label is "utf-8-bom", and all
  // four bytes stay in `bytes` and are hashed below.
  snapshot.encoding = snapshot.bytes.size() > 2 && snapshot.bytes.starts_with("\xEF\xBB\xBF") ? "utf-8-bom" : "utf-8";
  snapshot.sha256 = sha256_of(snapshot.bytes);
  return snapshot;
}

ExplicitManuscriptFileResult save_explicit_manuscript_file_atomic(const ExplicitManuscriptTarget& target,
                                                                  std::string_view expected_revision,
                                                                  std::string_view content,
                                                                  const FileSystemOps& ops) {
  // Before the rename nothing on disk has changed; after it the caller must re-read.
  auto untouched = [](std::string_view code, std::string_view message) {
    return explicit_error(code, message, false, false);
  };
  auto replaced = [](std::string_view code, std::string_view message) {
    return explicit_error(code, message, true, true);
  };

  if (is_blank(expected_revision)) return untouched(code::kRevisionConflict, message::kRevisionRequired);
  // The reads use the same limit, so larger content would be refused by its own read-back after
  // the file had been replaced. Content exactly at the limit passes.
  if (content.size() > kMaxManuscriptBytes) return untouched(code::kFileTooLarge, message::kTooLarge);
  const auto canonical = validate_target(target);
  if (!canonical) return untouched(canonical.error(), message::kChangedBeforeCoordination);
  if (!matches_expected(*canonical, target)) return untouched(code::kFilePathMismatch, message::kIdentityMismatch);

  // Lock order: in-process first, then the lock file; released in reverse.
  auto process_lock = acquire_explicit_process_save_lock(*canonical);
  if (!process_lock) return untouched(process_lock.error(), message::kProcessLockFailed);
  // Both locks are held by locals until the function returns, so they cover the revision check,
  // the write and the read-back as one unit.
  auto file_lock = acquire_explicit_save_lock(*canonical, ops);
  if (!file_lock) {
    const auto& refusal = file_lock.error();
    if (refusal.cause.empty()) return untouched(refusal.code, message::kFileLockFailed);
    return untouched(refusal.code, std::string(message::kFileLockFailed) + " " + refusal.cause);
  }

  // The revision has to be read under the locks: one read earlier could be out of date by the time
  // they were granted. The line ending is skipped because this read is usually dropped.
  auto current = read_explicit(target, ops, nullptr, false);
  if (!current.ok()) return untouched(*current.error_code, *current.error_message);
  if (*current.revision != expected_revision) return untouched(code::kRevisionConflict, message::kRevisionChanged);
  // Saving identical text succeeds without a write and returns the existing revision. The revision
  // test comes first, so a caller with an old revision gets a conflict even when its text equals
  // the file's.
  if (*current.content == content) {
    current.line_ending = std::string(manuscript_line_ending(content));
    current.write_applied = false;
    current.recovery_required = false;
    return current;
  }

  const auto again = validate_target(target);
  if (!again) return untouched(again.error(), message::kChangedBeforeReplacement);
  // The locks and the revision check were for the first canonical path; a write to any
  // other file would bypass both.
  if (*again != *canonical) return untouched(code::kFilePathMismatch, message::kChangedBeforeReplacement);

  // The read-back that follows finds these bytes, once the write has landed: what it
  // needs to know of them is worked out meanwhile.
  auto examined = examine_beside(content);
  if (auto written = atomic_write_markdown(*again, content, false, ops); !written) {
    const auto& code = written.error();
    // This failure leaves the new file in place, so it is reported with both flags true; the other
    // write failures below are reported as leaving the file unchanged.
    if (code == code::kDirectorySyncFailed) return replaced(code, message::kDirectorySyncFailed);
    // The default for codes not singled out below. A plain write failure is renamed as a failure
    // of the temporary file, while a denied permission or a failed replacement keeps its own code.
    std::string_view mapped = code::kAtomicWriteFailed;
    if (code == code::kWriteFailed) {
      mapped = code::kTemporaryWriteFailed;
    } else if (code == code::kPermissionDenied || code == code::kAtomicReplaceFailed) {
      mapped = code;
    }
    return untouched(mapped, message::kReplacementFailed);
  }

  // Waits here for the thread if it is still working. The write has already finished, so the two
  // have overlapped as far as they can.
  const ExaminedContent known = examined.get();
  auto readback = read_explicit(target, ops, &known);
  // The read's own code is dropped for a single one, because what matters to the caller now is
  // that the file was replaced and its state is unknown.
  if (!readback.ok()) return replaced(code::kPhysicalRereadFailed, message::kRereadFailed);
  // Bytes read back equal to the content have the content's digest, made once above.
  const bool verified = *readback.content == content && *readback.byte_length == content.size() &&
                        readback.revision->ends_with(":" + fnv1a_digest_text(known.fnv1a64)) &&
                        *readback.path_identity == normalize_explicit_path_identity(target.expected_path_identity);
  // The digest is compared with its leading colon, so it must be the whole last field of the
  // revision and not merely the tail of a longer one. The path identity is checked again because
  // the read-back resolved the target anew.
  if (!verified) return replaced(code::kPhysicalVerifyFailed, message::kVerifyFailed);
  readback.write_applied = true;
  readback.recovery_required = false;
  return readback;
}

Result<ExplicitByteRangeOutcome> apply_explicit_manuscript_byte_range_atomic(const ExplicitByteRangeRequest& request,
                                                                            const FileSystemOps& ops) {
  if (is_blank(request.expected_revision)) return fail_code(code::kRevisionConflict);
  // Filled by position: the first three fields are all strings, so reordering them in
  // ExplicitManuscriptTarget would still compile and silently swap path, identity and name.
  const ExplicitManuscriptTarget target{request.file_path, request.expected_path_identity, request.expected_file_name,
                                        request.location_mode, request.configured_root};
  const auto canonical = validate_target(target);
  if (!canonical) return fail(canonical.error());
  if (!matches_expected(*canonical, target)) return fail_code(code::kFilePathMismatch);
  const auto path_identity = explicit_path_identity(*canonical);

  auto process_lock = acquire_explicit_process_save_lock(*canonical);
  if (!process_lock) return fail(process_lock.error());
  auto file_lock = acquire_explicit_save_lock(*canonical, ops);
  if (!file_lock) return fail(file_lock.error().code);

  auto facts = read_explicit_physical_facts_with_limit(*canonical, kMaxManuscriptBytes, ops);
  if (!facts) return fail(facts.error());
  // A reference into `facts`, which must therefore keep its bytes until `next` has been assembled.
  const auto& current = facts->bytes;
  const auto current_revision = manuscript_physical_revision(path_identity, *facts);
  const auto current_sha = sha256_of(current);
  // Refusals carry the revision and digest found on disk, so the caller can see the current state
  // without another read.
  auto untouched = [&](ByteRangeDisposition disposition) {
    return ExplicitByteRangeOutcome{current_revision, current_sha, false, disposition};
  };

  // Tested before staleness so that a repeated request succeeds: once the first attempt has
  // landed, the revision and digest no longer match what the request expects, and it would
  // otherwise be called stale.
  if (current_sha == request.expected_result_sha256) return untouched(ByteRangeDisposition::AlreadyApplied);
  if (current_revision != request.expected_revision || current_sha != request.expected_current_sha256) {
    return untouched(ByteRangeDisposition::Stale);
  }
  // The range is half-open. In a file of 10 bytes, 4..4 inserts at 4, 10..10 appends, and 4..11 or
  // 6..4 is rejected. Later steps rely on this: `end - start` cannot wrap, substr cannot throw,
  // and the casts to size_t lose nothing.
  if (request.range_end < request.range_start || request.range_end > current.size()) {
    return untouched(ByteRangeDisposition::Rejected);
  }
  const auto start = static_cast<std::size_t>(request.range_start);
  const auto end = static_cast<std::size_t>(request.range_end);
  // The whole file already matches its digest, so a difference here means that the offsets do not
  // cover the text the caller meant to replace.
  if (sha256_of(std::string_view(current).substr(start, end - start)) != request.expected_range_sha256) {
    return untouched(ByteRangeDisposition::Rejected);
  }
  std::string next;
  // Replacing 2..4 of "abcdef" with "XYZ" reserves 6 - 2 + 3 = 7 bytes and joins "ab", "XYZ" and
  // "ef". When `end` equals the size, the last append adds nothing.
  next.reserve(current.size() - (end - start) + request.replacement.size());
  next.append(current, 0, start);
  next.append(request.replacement);
  next.append(current, end);
  // The caller's digest proves that both sides built the same bytes, not that they are text: a
  // range that cuts through a multi-byte character can match its digest and still leave invalid
  // UTF-8. Both tests run before the disk is changed.
  if (sha256_of(next) != request.expected_result_sha256 || !unicode::is_valid_utf8(next)) {
    return untouched(ByteRangeDisposition::Rejected);
  }

  const auto again = validate_target(target);
  if (!again) return fail(again.error());
  if (*again != *canonical) return fail_code(code::kFilePathMismatch);
  if (auto written = atomic_write_markdown(*again, next, false, ops); !written) return fail(written.error());

  auto after = read_explicit_physical_facts_with_limit(*again, kMaxManuscriptBytes, ops);
  if (!after) return fail(after.error());
  const auto after_sha = sha256_of(after->bytes);
  // Revision and digest come from the bytes read back, not from `next`. On a mismatch the caller
  // thus learns what the file holds, with write_applied still true.
  return ExplicitByteRangeOutcome{
      manuscript_physical_revision(path_identity, *after), after_sha,
      true,
      after_sha == request.expected_result_sha256 ? ByteRangeDisposition::Applied
                                                  : ByteRangeDisposition::AppliedWithDigestMismatch};
}

namespace {

// `first` selects how a refused open is reported: the first open may answer with a permission
// code, while on the second it counts as a failed reread, since the file could be opened a moment
// before.
Result<std::string> opened_identity(const std::filesystem::path& path, bool first) {
  const auto& ops = system_file_system_ops();
  // O_NOFOLLOW makes the open fail if the last component has become a symbolic link, and
  // O_NONBLOCK keeps it from hanging on a FIFO. The status is then taken from the descriptor, so
  // it describes the file that was opened even if the name is reused meanwhile.
  UniqueFd fd(ops.open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0), ops);
  if (!fd) {
    if (first && error_kind(errno) == ErrorKind::PermissionDenied) return fail_code(code::kPermissionDenied);
    return fail_code(code::kPhysicalRereadFailed);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_code(code::kPhysicalRereadFailed);
  // Past a count of names the kernel kept from before the sweep (FUSE).
  if (st.st_nlink != 1 && fresh_status_at(fd.get(), "", AT_EMPTY_PATH, st) != 0) {
    return fail_code(code::kPhysicalRereadFailed);
  }
  return explicit_physical_identity(to_file_status(st));
}

}  // namespace

Result<ExplicitAdmissionTarget> inspect_explicit_admission_target(const ExplicitManuscriptTarget& target) {
  if (is_blank(target.expected_path_identity) || is_blank(target.expected_file_name)) {
    return fail_code(code::kFilePathMismatch);
  }
  if (auto aliases = ensure_explicit_target_has_no_alias_components(unicode::trim_white_space(target.file_path));
      !aliases) {
    return fail(aliases.error());
  }
  const auto canonical = validate_target(target);
  if (!canonical) return fail(canonical.error());
  if (!matches_expected(*canonical, target)) return fail_code(code::kFilePathMismatch);
  (void)remove_dead_leftovers_beside(*canonical, system_file_system_ops());
  // The sweep just above has to come first, as it can change the count of names that
  // opened_identity looks at.
  auto first = opened_identity(*canonical, true);
  if (!first) return fail(first.error());
  const auto second = opened_identity(*canonical, false);
  // A file swapped in between the two opens shows another identity and is refused. `first` is
  // moved from only after this comparison.
  if (!second || *first != *second) return fail_code(code::kPhysicalRereadFailed);
  return ExplicitAdmissionTarget{explicit_path_identity(*canonical), std::move(*first)};
}

}  // namespace tarvend::files
