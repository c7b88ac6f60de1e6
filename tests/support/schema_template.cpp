/*
 * Builds one database by running the owners' schema steps, keeps it in a static temporary folder,
 * and copies it for each test app that asks. The first call pays for the build; later calls only
 * return the path.
 */
#include "schema_template.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "app/runtime_paths.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test {

std::filesystem::path current_schema_template() {
  static const std::unique_ptr<TempDir> dir = [] {
    auto made = std::make_unique<TempDir>();
    TestApp builder;
    auto paths = app::RuntimePaths::resolve(builder.app());
    EXPECT_TRUE(paths) << paths.error();
    EXPECT_TRUE(app::RuntimePaths::prepare(*paths));
    EXPECT_TRUE(app::runtime_paths::select(builder.app(), *paths));
    std::ostringstream diagnostics;
    auto path = store::initialize_database(builder.app(), shell::all_owner_steps(), diagnostics);
    EXPECT_TRUE(path) << path.error();
    // The builder and its data home are destroyed when this lambda returns, so the finished file
    // has to move to the longer-lived folder first.
    std::filesystem::copy_file(*path, made->path() / "template.sqlite3");
    return made;
  }();
  return dir->path() / "template.sqlite3";
}

std::filesystem::path install_schema_template(TestApp& app) {
  const auto source = current_schema_template();
  // Building the template points XDG_DATA_HOME elsewhere the first time.
  ::setenv("XDG_DATA_HOME", app.data_home().c_str(), 1);
  auto paths = app::RuntimePaths::resolve(app.app());
  EXPECT_TRUE(paths) << paths.error();
  if (!paths) return {};
  EXPECT_TRUE(app::RuntimePaths::prepare(*paths));
  EXPECT_TRUE(app::runtime_paths::select(app.app(), *paths));
  auto path = store::database_path(app.app());
  EXPECT_TRUE(path) << path.error();
  if (!path) return {};
  // Without an overwrite option copy_file throws when the target exists, so install once per app,
  // before anything creates its database.
  std::filesystem::copy_file(source, *path);
  return *path;
}

}  // namespace tarvend::test
