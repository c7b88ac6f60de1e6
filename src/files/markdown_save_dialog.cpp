/*
 * Asks the user through the shell's native dialog where to save a Markdown file, and answers with
 * a status, the request's token and, if one was picked, a path. The token, the proposed name and
 * the starting folder are checked before the process-wide slot is claimed, so a malformed request
 * gets PATH_INVALID even while another dialog is open. Claiming the slot writes the token under a
 * mutex, and the guard object clears it again. The mutex is free while the dialog shows, which
 * lets a second request be turned away instead of blocked.
 */
#include "files/markdown_save_dialog.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "files/fs_ops.hpp"
#include "files/managed_path.hpp"
#include "platform/shell.hpp"

namespace tarvend::files {

namespace {

constexpr std::string_view kSelected = "SELECTED";
constexpr std::string_view kCancelled = "CANCELLED";
constexpr std::string_view kBusy = "BUSY";
constexpr std::string_view kPathInvalid = "PATH_INVALID";

// Names a file system elsewhere reserves for devices; a Markdown file named after
// one could not be opened there.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The one slot of the whole process: the token of the dialog open now, if any. Its
// content, not its lock, marks the open dialog; the lock is never held while the
// dialog shows.
struct MarkdownSaveDialogSlot {
  std::mutex mutex;
  std::optional<std::string> active_token;
};

MarkdownSaveDialogSlot& markdown_save_dialog_slot() {
  static MarkdownSaveDialogSlot slot;
  return slot;
}

MarkdownSavePathSelectionResult selection(std::string_view status, std::string_view token,
                                          std::optional<std::string> path = std::nullopt) {
  return MarkdownSavePathSelectionResult{std::string(status), std::move(path), std::string(token)};
}

}  // namespace

// The path key is left out, not set to null, when there is no path.
nlohmann::ordered_json to_json(const MarkdownSavePathSelectionResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = result.status;
  if (result.path) out["path"] = *result.path;
  out["requestToken"] = result.request_token;
  return out;
}

bool valid_markdown_save_dialog_filename(std::string_view name) {
  if (name.empty() || unicode::trim_white_space(name) != name) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  const std::string lower = ascii_lower(name);
  if (!lower.ends_with(".md") && !lower.ends_with(".markdown")) return false;
  // The stem ends at the first dot, not the last: "con.notes.md" gives "con" and is refused, while
  // "console.md" gives "console" and passes. The suffix test above guarantees that a dot exists.
  const std::string_view stem = std::string_view(lower).substr(0, lower.find('.'));
  for (const auto reserved : kReservedDeviceNames) {
    if (stem == reserved) return false;
  }
  return true;
}

std::optional<std::string> prepare_markdown_save_dialog_directory(std::string_view directory) {
  const std::string trimmed = unicode::trim_white_space(directory);
  if (trimmed.empty() || !is_absolute_path(trimmed)) return std::nullopt;
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto canonical = resolve_canonical(trimmed);
  if (!canonical) return std::nullopt;
  // Looks again at the resolved path, since the folder may have changed while it was being
  // resolved.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return *canonical;
}

// A guard that was moved from has no token and frees nothing, so handing the guard out of the
// acquire function keeps the slot taken.
MarkdownSaveDialogRequestGuard::~MarkdownSaveDialogRequestGuard() {
  if (!token_) return;
  auto& slot = markdown_save_dialog_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.active_token == token_) slot.active_token.reset();
}

std::optional<MarkdownSaveDialogRequestGuard> acquire_markdown_save_dialog_request(std::string_view token) {
  auto& slot = markdown_save_dialog_slot();
  std::lock_guard lock(slot.mutex);
  // Test and claim happen under one lock, so two threads can't both find the slot empty. A
  // repeated token is refused as well while its first dialog is open.
  if (slot.active_token) return std::nullopt;
  slot.active_token = std::string(token);
  return MarkdownSaveDialogRequestGuard(std::string(token));
}

MarkdownSavePathSelectionResult select_markdown_save_path(platform::Shell& shell, std::string_view default_file_name,
                                                          std::string_view default_directory, std::string_view title,
                                                          std::string_view request_token) {
  if (unicode::trim_white_space(request_token).empty()) return selection(kPathInvalid, request_token);
  if (!valid_markdown_save_dialog_filename(default_file_name)) return selection(kPathInvalid, request_token);
  auto directory = prepare_markdown_save_dialog_directory(default_directory);
  if (!directory) return selection(kPathInvalid, request_token);
  // From here on the guard frees the slot on every way out, an exception from the shell included.
  auto guard = acquire_markdown_save_dialog_request(request_token);
  if (!guard) return selection(kBusy, request_token);

  platform::SaveDialogOptions options;
  options.title = std::string(title);
  options.file_name = std::string(default_file_name);
  options.folder = std::filesystem::path(*directory);
  options.filters.push_back(platform::DialogFilter{"Markdown", {"md", "markdown"}});
  auto chosen = shell.dialog_save(options);

  // The answer has two layers. No outer value leaves CANCELLED standing, an outer value with
  // nothing usable inside becomes PATH_INVALID, and a path inside becomes SELECTED.
  MarkdownSavePathSelectionResult result = selection(kCancelled, request_token);
  if (chosen && !*chosen) result = selection(kPathInvalid, request_token);
  if (chosen && *chosen) result = selection(kSelected, request_token, path_for_result(**chosen));
  // The slot is free before the reply leaves, so the caller may open the next dialog
  // as soon as it has this one's answer.
  guard.reset();
  return result;
}

}  // namespace tarvend::files
