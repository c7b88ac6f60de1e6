#include "app/runtime_paths.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "platform/shell.hpp"

namespace tarvend::app {

Result<RuntimePaths> RuntimePaths::resolve(AppHandle& app) {
  auto data = app.shell().app_data_dir();
  if (!data) return fail(data.error());
  auto local = app.shell().app_local_data_dir();
  if (!local) return fail(local.error());
  return RuntimePaths{*data, *data, *local / "EBWebView"};
}

namespace {
// mkdir -p with mode 0777; an existing directory is success.
Result<void> create_all(const std::filesystem::path& path) {
  std::string partial;
  const std::string text = path.string();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t next = text.find('/', pos);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    partial = text.substr(0, end);
    if (!partial.empty()) {
      if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(std::strerror(errno));
      }
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(std::strerror(EEXIST));
  return {};
}
}  // namespace

Result<void> RuntimePaths::prepare(const RuntimePaths& paths) {
  for (const auto* dir : {&paths.database_dir, &paths.webview_profile_dir}) {
    auto made = create_all(*dir);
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
