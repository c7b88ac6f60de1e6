#pragma once
// The per-user directories that hold all durable state, resolved once at start-up.
#include <filesystem>

#include "common/error.hpp"
#include "app/app.hpp"

namespace tarvend::app {

struct RuntimePaths {
  std::filesystem::path app_data_dir;
  std::filesystem::path database_dir;         // the same path as app_data_dir (a separate copy)
  std::filesystem::path webview_profile_dir;  // application local data directory + "EBWebView"

  bool operator==(const RuntimePaths&) const = default;

  // Asks the shell for both directories; each failure is the shell's own text.
  static Result<RuntimePaths> resolve(AppHandle& app);
  // Creates database_dir, then webview_profile_dir (with parents, mode 0777 before
  // the umask; run by root, each folder made is its parent's owner's).
  // "runtime directory unavailable: PATH: ERROR" on the first failure.
  static Result<void> prepare(const RuntimePaths& paths);
};

inline constexpr const char* kRuntimePathsNotSelected = "Tarvend runtime paths were not selected before use";

namespace runtime_paths {
// A copy of the registered record; never resolves by itself.
Result<RuntimePaths> selected(AppHandle& app);
// Registers the record once (the set-up step).
Result<void> select(AppHandle& app, const RuntimePaths& paths);
}  // namespace runtime_paths

}  // namespace tarvend::app
