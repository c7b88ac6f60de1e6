#pragma once
// Explicit manuscripts: Markdown files the front end names by path, expected path
// identity and expected file name at once. Reads return the content with its physical
// revision; a save replaces the file only while it still has the revision the caller
// read, under both save locks, and reads the result back before reporting success.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

// The reply of both explicit commands. Absent values are written as null.
struct ExplicitManuscriptFileResult {
  std::string status;  // "success" or "error"
  std::optional<std::string> content;
  std::optional<std::string> file_name;
  std::optional<std::string> path_identity;
  std::optional<std::string> physical_identity;
  std::optional<std::string> revision;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::string> line_ending;
  std::optional<std::string> encoding;
  std::optional<bool> write_applied;
  std::optional<bool> recovery_required;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;

  bool ok() const { return status == "success"; }
};

// The thirteen keys in their declared order; from an rvalue the texts (the whole
// content among them) are moved into the value, not copied.
nlohmann::ordered_json to_json_value(const ExplicitManuscriptFileResult& result);
nlohmann::ordered_json to_json_value(ExplicitManuscriptFileResult&& result);

ExplicitManuscriptFileResult explicit_error(std::string_view code, std::string_view message,
                                            std::optional<bool> write_applied,
                                            std::optional<bool> recovery_required);

namespace message {
inline constexpr std::string_view kIdentityRequired = "Explicit manuscript path identity and filename are required.";
inline constexpr std::string_view kIdentityAmbiguous =
    "Explicit manuscript physical identity is ambiguous or unavailable.";
inline constexpr std::string_view kPathValidationFailed = "Explicit manuscript path validation failed.";
inline constexpr std::string_view kIdentityMismatch = "Explicit manuscript path identity does not match the target.";
inline constexpr std::string_view kBytesUnreadable = "Manuscript bytes could not be read.";
inline constexpr std::string_view kEncodingInvalid = "Manuscript is not valid UTF-8.";
inline constexpr std::string_view kRevisionRequired = "Expected manuscript revision is required.";
inline constexpr std::string_view kTooLarge = "Manuscript exceeds the safe size limit.";
inline constexpr std::string_view kChangedBeforeCoordination = "Manuscript target changed before save coordination.";
inline constexpr std::string_view kProcessLockFailed = "In-process manuscript save coordination failed.";
inline constexpr std::string_view kFileLockFailed = "Exclusive manuscript save coordination failed.";
inline constexpr std::string_view kRevisionChanged = "Manuscript revision changed after it was read.";
inline constexpr std::string_view kChangedBeforeReplacement = "Manuscript target changed before atomic replacement.";
inline constexpr std::string_view kReplacementFailed = "Atomic manuscript replacement failed.";
inline constexpr std::string_view kRereadFailed = "Manuscript was replaced but physical reread failed.";
inline constexpr std::string_view kVerifyFailed = "Manuscript was replaced but physical verification failed.";
inline constexpr std::string_view kDirectorySyncFailed =
    "Manuscript was replaced but its folder could not be flushed to disk.";
}  // namespace message

struct ExplicitManuscriptTarget {
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::optional<std::string> location_mode;
  std::optional<std::string> configured_root;
};

// Maps the codes of `validate_existing_markdown_path` to those of explicit manuscripts.
std::string map_explicit_path_error(std::string_view code);

ExplicitManuscriptFileResult read_explicit_manuscript_file(const ExplicitManuscriptTarget& target,
                                                           const FileSystemOps& ops = system_file_system_ops());

ExplicitManuscriptFileResult save_explicit_manuscript_file_atomic(
    const ExplicitManuscriptTarget& target, std::string_view expected_revision, std::string_view content,
    const FileSystemOps& ops = system_file_system_ops());

using Sha256 = std::array<std::uint8_t, 32>;

// One stable read of an explicit manuscript: its whole content (a byte-order mark
// included), physical revision, encoding label ("utf-8-bom" when the content starts
// with EF BB BF, else "utf-8") and SHA-256.
struct ExplicitPhysicalSnapshot {
  std::string bytes;
  std::string revision;
  std::string encoding;
  Sha256 sha256{};
};

// The checks and read of `read_explicit_manuscript_file`; its error code on failure.
Result<ExplicitPhysicalSnapshot> read_explicit_physical_snapshot(const ExplicitManuscriptTarget& target,
                                                                 const FileSystemOps& ops = system_file_system_ops());

struct ExplicitByteRangeRequest {
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::string expected_revision;
  Sha256 expected_current_sha256{};
  Sha256 expected_range_sha256{};
  std::string replacement;
  Sha256 expected_result_sha256{};
  std::optional<std::string> location_mode;
  std::uint64_t range_start = 0;
  std::uint64_t range_end = 0;
  std::optional<std::string> configured_root;
};

enum class ByteRangeDisposition { Applied, AlreadyApplied, Stale, Rejected, AppliedWithDigestMismatch };

struct ExplicitByteRangeOutcome {
  std::string revision;
  Sha256 content_sha256{};
  bool write_applied = false;
  ByteRangeDisposition disposition = ByteRangeDisposition::Rejected;
};

// The digest-guarded replacement of one byte range. An error code returned after the
// write (the read-back, or MANUSCRIPT_DIRECTORY_SYNC_FAILED) means the new content may
// be in place: the caller must read the file again to learn its state.
Result<ExplicitByteRangeOutcome> apply_explicit_manuscript_byte_range_atomic(
    const ExplicitByteRangeRequest& request, const FileSystemOps& ops = system_file_system_ops());

struct ExplicitAdmissionTarget {
  std::string path_identity;
  std::string physical_identity;
};

// The target check of a writable admission: the explicit path identity of the
// canonical path and its physical identity, observed through two opens once the debris
// of ended processes beside it is gone.
Result<ExplicitAdmissionTarget> inspect_explicit_admission_target(const ExplicitManuscriptTarget& target);

}  // namespace tarvend::files
