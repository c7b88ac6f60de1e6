#pragma once
// Plain Markdown files the user picks, outside the explicit-manuscript protocol: read
// one whole, save text to a chosen path (replacing an existing file only with the
// user's confirmation), and replace an existing file atomically.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "files/fs_ops.hpp"

namespace tarvend::files {

struct ReadMarkdownFileResult {
  std::string content;    // the whole file; a leading byte order mark stays
  std::string file_name;  // the canonical path's final name, or "markdown"
  std::string path;       // the canonical path as display text
  std::uint64_t size_bytes = 0;
};
nlohmann::ordered_json to_json(const ReadMarkdownFileResult& result);
// The same keys with the content moved into the value rather than copied.
nlohmann::ordered_json to_json(ReadMarkdownFileResult&& result);

// The whole of an existing Markdown file (at most 1 MiB, UTF-8) allowed for the
// location mode; fails with a bare upper-case code.
Result<ReadMarkdownFileResult> read_markdown_file(std::string_view file_path,
                                                  const std::optional<std::string>& location_mode,
                                                  const std::optional<std::string>& configured_root);

struct SaveMarkdownFileResult {
  std::string file_name;  // the requested path's final name, or "markdown"
  std::uint64_t size_bytes = 0;
  bool overwritten = false;  // an entry stood at the path before the write
};
nlohmann::ordered_json to_json(const SaveMarkdownFileResult& result);

// The refusal of `save_markdown_file` for a path that is none (blank, relative, or
// holding a NUL).
inline constexpr std::string_view kSaveMarkdownPathInvalid = "empty_path";

// Saves `content` at an absolute Markdown path whose folder exists. An existing
// regular file is replaced only when `overwrite_confirmed`; a path where nothing stood
// gets a new file that can never replace one that appeared meanwhile. Fails with one
// of the lower-case codes "empty_path", "invalid_extension", "content_too_large",
// "parent_not_found", "path_exists_requires_confirm", "not_file_target",
// "write_failed".
Result<SaveMarkdownFileResult> save_markdown_file(std::string_view file_path, std::string_view content,
                                                  bool overwrite_confirmed,
                                                  const FileSystemOps& ops = system_file_system_ops());

struct AtomicMarkdownWriteResult {
  std::string path;  // the canonical path written, as display text
  std::uint64_t bytes_written = 0;
};
nlohmann::ordered_json to_json(const AtomicMarkdownWriteResult& result);

// Replaces an existing Markdown file allowed for the location mode; never creates one.
// Fails with a bare upper-case code.
Result<AtomicMarkdownWriteResult> write_current_markdown_file_atomic(
    std::string_view file_path, std::string_view content, const std::optional<std::string>& location_mode,
    const std::optional<std::string>& configured_root, const FileSystemOps& ops = system_file_system_ops());

}  // namespace tarvend::files
