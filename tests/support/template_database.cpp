#include "template_database.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "app/runtime_paths.hpp"
#include "shell/fresh_schema_image.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test {

std::filesystem::path template_database() {
  static const std::unique_ptr<TempDir> dir = [] {
    auto made = std::make_unique<TempDir>();
    TestApp builder;
    auto paths = app::RuntimePaths::resolve(builder.app());
    EXPECT_TRUE(paths) << paths.error();
    EXPECT_TRUE(app::RuntimePaths::prepare(*paths));
    EXPECT_TRUE(app::runtime_paths::select(builder.app(), *paths));
    std::ostringstream diagnostics;
    // The owners a real start gives the engine: an empty file is built from the schema
    // image, which the store's own tests prove gives the very file the ladder gives
    // (the ladder under the sanitizers costs seconds of CPU per build).
    auto path = store::initialize_database(builder.app(), shell::startup_owner_steps(), diagnostics);
    EXPECT_TRUE(path) << path.error();
    std::filesystem::copy_file(*path, made->path() / "template.sqlite3");
    return made;
  }();
  return dir->path() / "template.sqlite3";
}

}  // namespace tarvend::test
