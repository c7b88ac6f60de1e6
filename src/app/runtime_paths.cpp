/*
 * Gets the per-user directories from the shell, creates them on disk and shares them through the
 * app's typed state. Resolving, creating and registering are separate calls, and reading the
 * shared record before it is registered fails with a text.
 */
#include "app/runtime_paths.hpp"

#include "common/user_folders.hpp"
#include "platform/shell.hpp"

namespace tarvend::app {

Result<RuntimePaths> RuntimePaths::resolve(AppHandle& app) {
  auto data = app.shell().app_data_dir();
  if (!data) return fail(data.error());
  auto local = app.shell().app_local_data_dir();
  if (!local) return fail(local.error());
  return RuntimePaths{*data, *data, *local / "EBWebView"};
}

Result<void> RuntimePaths::prepare(const RuntimePaths& paths) {
  // app_data_dir needs no turn of its own, since resolve gives it the same path as database_dir.
  for (const auto* dir : {&paths.database_dir, &paths.webview_profile_dir}) {
    auto made = user_folders::make_folders(*dir);
    if (!made) return fail("runtime directory unavailable: " + dir->string() + ": " + made.error());
  }
  return {};
}

Result<RuntimePaths> runtime_paths::selected(AppHandle& app) {
  const auto paths = app.state().get<RuntimePaths>();
  if (!paths) return fail(kRuntimePathsNotSelected);
  return *paths;
}

Result<void> runtime_paths::select(AppHandle& app, const RuntimePaths& paths) {
  return app.state().manage(std::make_shared<RuntimePaths>(paths));
}

}  // namespace tarvend::app
