#pragma once
// New Markdown files in a workspace folder under the managed root whose names the
// back end rebuilds itself: candidate manuscripts (named by owner, channel, source,
// moment and request id) and the imported copies of literature manuscripts (named by
// channel and source file reference). Neither ever overwrites anything, and both are
// idempotent: a repeat that finds exactly its own bytes reports the file as reused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

struct CreateNewMarkdownResult {
  std::string status;  // "success", "skipped" or "error"
  std::string file_name;
  std::string path;
  bool created_file = false;
  bool reused_file = false;
  std::uint64_t bytes_written = 0;
  bool retryable = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};
nlohmann::ordered_json to_json(const CreateNewMarkdownResult& result);

struct CandidateMarkdownRequest {
  std::string configured_root;
  std::string workspace_directory;
  std::string layout;
  std::string owner_type;
  std::string manuscript_channel;
  std::string source;
  std::string occurred_at;
  std::string request_id;
  std::string expected_file_name;
  std::string content;
};

struct ManagedCopyRequest {
  std::string configured_root;
  std::string workspace_directory;
  std::string manuscript_channel;
  std::string source_file_ref_id;
  std::string expected_file_name;
  std::string content;
};

// Every failure is an "error" result; the workspace is only ever added to.
CreateNewMarkdownResult create_managed_candidate_markdown(const CandidateMarkdownRequest& request,
                                                          const FileSystemOps& ops = system_file_system_ops());
CreateNewMarkdownResult create_managed_workspace_markdown_copy(const ManagedCopyRequest& request,
                                                               const FileSystemOps& ops = system_file_system_ops());

// The answers of the two commands when the root or the workspace names no path (it
// holds a NUL): what each answers for a root or workspace that is not absolute.
CreateNewMarkdownResult candidate_paths_unusable(const CandidateMarkdownRequest& request);
CreateNewMarkdownResult copy_paths_unusable(const ManagedCopyRequest& request);

// The first `length` of 16 lower-case hex digits: the 32-bit FNV-1a hash of the id,
// then the same hash from the offset basis 2654435761. The id has 1 to 256 bytes of
// ASCII letters, digits, "-", ".", ":" and "_", else CANDIDATE_REQUEST_ID_INVALID.
Result<std::string> stable_request_short_id(std::string_view id, std::size_t length);

// The occurredAt grammar: YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9
// digits, then "Z" or an offset +HH:MM / -HH:MM; a real calendar date and time.
bool valid_candidate_occurred_at(std::string_view text);
// YYYY-MM-DD names a day of the proleptic Gregorian calendar.
bool valid_candidate_calendar_date(std::string_view date);

// 1 to 160 bytes ending in ".md", no slash, backslash or control character; else
// CANDIDATE_FILENAME_INVALID.
Result<void> validate_direct_markdown_filename(std::string_view name);

// The candidate name each owner rebuilds; the first failing code of the channel, the
// source and the request id.
Result<std::string> expected_review_candidate_filename(std::string_view channel, std::string_view source,
                                                       std::string_view occurred_at, std::string_view request_id);
Result<std::string> expected_experiment_candidate_filename(std::string_view channel, std::string_view source,
                                                           std::string_view occurred_at, std::string_view request_id);
Result<std::string> expected_literature_candidate_filename(std::string_view channel, std::string_view source,
                                                           std::string_view occurred_at, std::string_view request_id);
Result<std::string> expected_quick_analysis_primary_candidate_filename(std::string_view owner_type,
                                                                       std::string_view channel,
                                                                       std::string_view source,
                                                                       std::string_view occurred_at,
                                                                       std::string_view request_id);

}  // namespace tarvend::files
