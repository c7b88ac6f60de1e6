#pragma once
// The static error codes of the managed-file layer. Every failure of a path check,
// a write or a read is exactly one of these texts; callers compare them byte for byte.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvend::files {

namespace code {
inline constexpr std::string_view kPathInvalid = "MANUSCRIPT_PATH_INVALID";
inline constexpr std::string_view kPathOutsideRoot = "MANUSCRIPT_PATH_OUTSIDE_ROOT";
inline constexpr std::string_view kSymlinkNotAllowed = "MANUSCRIPT_SYMLINK_NOT_ALLOWED";
inline constexpr std::string_view kReadFailed = "MANUSCRIPT_READ_FAILED";
inline constexpr std::string_view kPhysicalIdentityAmbiguous = "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS";
inline constexpr std::string_view kPermissionDenied = "MANUSCRIPT_PERMISSION_DENIED";
inline constexpr std::string_view kPhysicalRereadFailed = "MANUSCRIPT_PHYSICAL_REREAD_FAILED";
inline constexpr std::string_view kExtensionUnsupported = "MANUSCRIPT_EXTENSION_UNSUPPORTED";
inline constexpr std::string_view kFileNotFound = "MANUSCRIPT_FILE_NOT_FOUND";
inline constexpr std::string_view kPathIsDirectory = "MANUSCRIPT_PATH_IS_DIRECTORY";
inline constexpr std::string_view kFileTooLarge = "MANUSCRIPT_FILE_TOO_LARGE";
inline constexpr std::string_view kWriteFailed = "MANUSCRIPT_WRITE_FAILED";
inline constexpr std::string_view kAtomicReplaceFailed = "MANUSCRIPT_ATOMIC_REPLACE_FAILED";
inline constexpr std::string_view kAtomicWriteFailed = "MANUSCRIPT_ATOMIC_WRITE_FAILED";
// The rename landed but the folder could not be flushed: the new name may not
// survive a power loss, so the write is neither a clean success nor a clean failure.
inline constexpr std::string_view kDirectorySyncFailed = "MANUSCRIPT_DIRECTORY_SYNC_FAILED";
inline constexpr std::string_view kTemporaryWriteFailed = "MANUSCRIPT_TEMPORARY_WRITE_FAILED";
inline constexpr std::string_view kFilePathMismatch = "MANUSCRIPT_FILE_PATH_MISMATCH";
inline constexpr std::string_view kTargetIsDirectory = "MANUSCRIPT_TARGET_IS_DIRECTORY";
inline constexpr std::string_view kSymlinkEscape = "MANUSCRIPT_SYMLINK_ESCAPE";
inline constexpr std::string_view kEncodingInvalid = "MANUSCRIPT_ENCODING_INVALID";
inline constexpr std::string_view kRevisionConflict = "MANUSCRIPT_REVISION_CONFLICT";
inline constexpr std::string_view kPhysicalVerifyFailed = "MANUSCRIPT_PHYSICAL_VERIFY_FAILED";

inline constexpr std::string_view kCandidateFileCreateFailed = "CANDIDATE_FILE_CREATE_FAILED";
inline constexpr std::string_view kCandidatePathInvalid = "CANDIDATE_PATH_INVALID";
inline constexpr std::string_view kCandidatePathOutsideRoot = "CANDIDATE_PATH_OUTSIDE_ROOT";
inline constexpr std::string_view kCandidateIdempotencyConflict = "CANDIDATE_IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kCandidateFileConflict = "CANDIDATE_FILE_CONFLICT";

inline constexpr std::string_view kProvisioningPathInvalid = "PROVISIONING_PATH_INVALID";
inline constexpr std::string_view kProvisioningPathOutsideRoot = "PROVISIONING_PATH_OUTSIDE_ROOT";
inline constexpr std::string_view kProvisioningDirectoryConflict = "PROVISIONING_DIRECTORY_CONFLICT";
inline constexpr std::string_view kProvisioningDirectoryCreateFailed = "PROVISIONING_DIRECTORY_CREATE_FAILED";
}  // namespace code

// Every content written and every manuscript read by the explicit commands is at
// most this many bytes; the limit itself passes.
inline constexpr std::size_t kMaxManuscriptBytes = 1'048'576;

inline std::unexpected<std::string> fail_code(std::string_view code) { return fail(std::string(code)); }

}  // namespace tarvend::files
