#pragma once
// The native save dialog for a Markdown file: one at a time for the whole process.
// A request while one is open is answered BUSY at once; it neither waits nor
// disturbs the open dialog.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvend::platform {
class Shell;
}

namespace tarvend::files {

struct MarkdownSavePathSelectionResult {
  std::string status;               // "SELECTED", "CANCELLED", "BUSY" or "PATH_INVALID"
  std::optional<std::string> path;  // SELECTED only: the chosen path as display text
  std::string request_token;        // exactly as the caller sent it
};
nlohmann::ordered_json to_json(const MarkdownSavePathSelectionResult& result);

// A default file name the dialog may propose: a bare Markdown name (".md" or
// ".markdown" in any case) without blanks around it, a trailing dot or a reserved
// device name before its first dot.
bool valid_markdown_save_dialog_filename(std::string_view name);

// The canonical path of an existing folder given as an absolute path, or nothing.
std::optional<std::string> prepare_markdown_save_dialog_directory(std::string_view directory);

// Holds the process-wide dialog slot for one request token; releasing it frees the
// slot only if the slot still holds that token.
class MarkdownSaveDialogRequestGuard {
 public:
  explicit MarkdownSaveDialogRequestGuard(std::string token) : token_(std::move(token)) {}
  MarkdownSaveDialogRequestGuard(MarkdownSaveDialogRequestGuard&& other) noexcept : token_(std::move(other.token_)) {
    other.token_.reset();
  }
  MarkdownSaveDialogRequestGuard(const MarkdownSaveDialogRequestGuard&) = delete;
  MarkdownSaveDialogRequestGuard& operator=(const MarkdownSaveDialogRequestGuard&) = delete;
  MarkdownSaveDialogRequestGuard& operator=(MarkdownSaveDialogRequestGuard&&) = delete;
  ~MarkdownSaveDialogRequestGuard();

 private:
  std::optional<std::string> token_;
};

// The slot for `token`, or nothing when another dialog holds it.
std::optional<MarkdownSaveDialogRequestGuard> acquire_markdown_save_dialog_request(std::string_view token);

// Validates the request, takes the slot, shows the shell's save dialog with the
// "Markdown" filter and waits for it to close. Every outcome is a status.
MarkdownSavePathSelectionResult select_markdown_save_path(platform::Shell& shell, std::string_view default_file_name,
                                                          std::string_view default_directory, std::string_view title,
                                                          std::string_view request_token);

}  // namespace tarvend::files
