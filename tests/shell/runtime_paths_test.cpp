/*
 * Checks how the app's directories are worked out, created on disk and remembered for one app.
 * Each set of paths is resolved from a test app, then goes either to prepare, which makes the
 * directories, or to select, which stores it for selected to read back. Failures come back as
 * values, so the tests compare their text.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/runtime_paths.hpp"
#include "test_support.hpp"

using namespace tarvend;
using app::RuntimePaths;

TEST(RuntimePaths, ResolveUsesOneDirectoryForDataAndProfile) {
  test::TestApp t;
  auto paths = RuntimePaths::resolve(t.app());
  ASSERT_TRUE(paths);
  const auto base = t.data_home() / "local.morvik.desktop";
  EXPECT_EQ(paths->app_data_dir, base);
  EXPECT_EQ(paths->database_dir, base);
  EXPECT_EQ(paths->webview_profile_dir, base / "EBWebView");
}

TEST(RuntimePaths, ResolveWithoutAnyHomeIsUnknownPath) {
  test::TestApp t;
  // Copied before the unset, which may invalidate the pointer getenv returned.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto paths = RuntimePaths::resolve(t.app());
  // Put back before the assertions, since a failed ASSERT returns at once and would leave later
  // tests without HOME.
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "unknown path");
}

TEST(RuntimePaths, PrepareKeepsExistingContents) {
  test::TestApp t;
  auto paths = RuntimePaths::resolve(t.app());
  std::filesystem::create_directories(paths->database_dir);
  std::ofstream(paths->database_dir / "keep.txt") << "x";
  ASSERT_TRUE(RuntimePaths::prepare(*paths));
  // The second call meets directories that already exist and must still succeed.
  ASSERT_TRUE(RuntimePaths::prepare(*paths));
  EXPECT_TRUE(std::filesystem::exists(paths->database_dir / "keep.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(paths->webview_profile_dir));
}

TEST(RuntimePaths, PrepareNamesTheProfilePathWhenAFileStandsThere) {
  test::TestApp t;
  auto paths = RuntimePaths::resolve(t.app());
  std::filesystem::create_directories(paths->database_dir);
  std::ofstream(paths->webview_profile_dir) << "not a directory";
  auto prepared = RuntimePaths::prepare(*paths);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().starts_with("runtime directory unavailable: " + paths->webview_profile_dir.string() + ": "))
      << prepared.error();
}

TEST(RuntimePaths, SelectedBeforeAndAfterRegistration) {
  test::TestApp t;
  auto before = app::runtime_paths::selected(t.app());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Tarvend runtime paths were not selected before use");
  auto paths = RuntimePaths::resolve(t.app());
  ASSERT_TRUE(app::runtime_paths::select(t.app(), *paths));
  auto a = app::runtime_paths::selected(t.app());
  // Editing the returned value must not reach the stored selection, which b reads afresh.
  a->app_data_dir = "/changed";
  auto b = app::runtime_paths::selected(t.app());
  EXPECT_EQ(*b, *paths);
}
