// The key-chain store against a real Secret Service (gnome-keyring) that the test
// starts on a private session bus of its own. The checks run in a child process of
// this binary inside that session (the disabled tests below), because a process
// keeps its first session bus for good.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "child_process.hpp"
#include "platform/credential_store.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

constexpr const char* kService = "local.morvik.desktop";
constexpr const char* kChildMark = "TARVEND_SECRET_SERVICE_CHILD";

std::string text_of(const platform::CredentialRead& read) {
  if (!read) return "error";
  if (!*read) return "absent";
  return std::string((*read)->view());
}

// Runs one disabled test of this binary in a fresh private session whose Secret
// Service is started by `start_service` (a shell command) over the keyring files in
// `home`.
test::ChildRun run_in_private_session(const test::TempDir& home, const std::string& start_service,
                                      const std::string& test_name) {
  const std::string script = start_service + " >/dev/null && exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=" +
                             test_name;
  const auto runtime = home.path() / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const test::EnvChanges env = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
      {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {kChildMark, "1"},
  };
  return test::run_child({"dbus-run-session", "--", "sh", "-c", script, test::own_program_path()}, env, "",
                         home.path() / ("streams-" + test_name));
}

bool secret_service_available() {
  return test::program_on_path("dbus-run-session") && test::program_on_path("gnome-keyring-daemon");
}

}  // namespace

TEST(SecretServiceStore, KeepsSecretsInAPrivateSecretServiceAndRefusesALockedCollection) {
  if (!secret_service_available()) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD(
        "needs dbus-run-session and gnome-keyring-daemon (scripts/install-deps.sh installs them)");
  }
  test::TempDir home;
  const auto unlocked = run_in_private_session(
      home, "printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize",
      "SecretServiceSession.DISABLED_SetReadReplaceClear");
  EXPECT_EQ(unlocked.exit_status, 0) << unlocked.out << unlocked.err;
  EXPECT_NE(unlocked.out.find("[  PASSED  ] 1 test"), std::string::npos) << unlocked.out;

  // The same keyring, now started without its password: the collection is locked.
  const auto locked = run_in_private_session(home, "gnome-keyring-daemon --components=secrets --daemonize",
                                             "SecretServiceSession.DISABLED_LockedCollectionIsAStoreError");
  EXPECT_EQ(locked.exit_status, 0) << locked.out << locked.err;
  EXPECT_NE(locked.out.find("[  PASSED  ] 1 test"), std::string::npos) << locked.out;
}

TEST(SecretServiceSession, DISABLED_SetReadReplaceClear) {
  ASSERT_NE(std::getenv(kChildMark), nullptr) << "runs only inside the private session";
  auto store = platform::make_secret_service_store(kService, "Tarvend/local.morvik.desktop/ai/kimi/api-key");
  auto other = platform::make_secret_service_store(kService, "Tarvend/local.morvik.desktop/ai/qwen/api-key");

  EXPECT_EQ(text_of(store->read()), "absent");
  ASSERT_TRUE(store->remove()) << "removing an absent item succeeds";
  ASSERT_TRUE(store->write("sk-first"));
  EXPECT_EQ(text_of(store->read()), "sk-first");
  EXPECT_EQ(text_of(other->read()), "absent") << "items are kept apart by account";
  ASSERT_TRUE(store->write("sk-second \xE2\x9C\x93"));
  EXPECT_EQ(text_of(store->read()), "sk-second \xE2\x9C\x93") << "a write replaces the item";
  ASSERT_TRUE(other->write("sk-other"));
  ASSERT_TRUE(store->remove());
  EXPECT_EQ(text_of(store->read()), "absent");
  EXPECT_EQ(text_of(other->read()), "sk-other");
  ASSERT_TRUE(store->write("sk-kept"));
}

TEST(SecretServiceSession, DISABLED_LockedCollectionIsAStoreError) {
  ASSERT_NE(std::getenv(kChildMark), nullptr) << "runs only inside the private session";
  auto store = platform::make_secret_service_store(kService, "Tarvend/local.morvik.desktop/ai/kimi/api-key");
  EXPECT_EQ(text_of(store->read()), "error");
  EXPECT_FALSE(store->write("sk-new"));
  EXPECT_FALSE(store->remove());
}
