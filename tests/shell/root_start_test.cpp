// Root's first start on a user's home (`sudo -E`, or any road that keeps HOME): what
// the program makes there is the user's, as the user's own start makes it, and the
// user's next start reads and saves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "child_process.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;
namespace fs = std::filesystem;

namespace {

// A user of its own, not nobody: other tests run as nobody at the same time. Its group
// differs from its uid, so a group taken from the wrong place shows.
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

struct Entry {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool operator==(const Entry&) const = default;
  friend void PrintTo(const Entry& entry, std::ostream* out) {
    *out << std::oct << entry.mode << std::dec << " " << entry.uid << ":" << entry.gid;
  }
};

// Every entry under `home` (links not followed), by its path under it.
std::map<std::string, Entry> entries_under(const fs::path& home) {
  std::map<std::string, Entry> entries;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    entries[fs::relative(entry.path(), home).string()] = {st.st_mode & 07777, st.st_uid, st.st_gid};
  }
  return entries;
}

// The program behind `then` (empty: the program itself), run under `mask`.
std::vector<std::string> under_umask(mode_t mask, std::vector<std::string> then) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mask));
  std::vector<std::string> wrapper = {"sh", "-c", std::string("umask ") + text + " && exec \"$@\"", "sh"};
  wrapper.insert(wrapper.end(), then.begin(), then.end());
  return wrapper;
}

const std::vector<std::string> kAsUser = {"setpriv", "--reuid=" + std::to_string(kUser),
                                          "--regid=" + std::to_string(kGroup), "--clear-groups"};

nlohmann::ordered_json literature(const std::string& id) {
  return {{"tableName", "literatures"},
          {"record", {{"id", id}, {"title", id}, {"reading_status", "unread"}, {"created_at", "t0"}, {"updated_at", "t0"}}}};
}

// A fresh home of the user's; its data folder, not made yet.
fs::path users_home(const test::TempDir& home) {
  EXPECT_EQ(::chown(home.path().c_str(), kUser, kGroup), 0);
  EXPECT_EQ(::chmod(home.path().c_str(), 0755), 0);
  return home.path() / ".local" / "share";
}

// The program started on `data` behind `wrapper`, saving the literature `id`; its exit
// status, after a failed expectation for any answer but success.
int start_and_save(const fs::path& data, const std::vector<std::string>& wrapper, const std::string& id) {
  test::InvokeDriver run(data, {}, wrapper);
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  EXPECT_EQ(run.ok("db_save_record", literature(id)), nullptr);
  const int status = run.finish();
  EXPECT_EQ(status, 0) << run.result().err;
  return status;
}

class RootStartOnAUsersHome : public ::testing::TestWithParam<mode_t> {};

}  // namespace

TEST_P(RootStartOnAUsersHome, LeavesTheUserWhatTheUsersOwnStartWouldHaveMade) {
  if (::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can start the program on another user's home");
  if (!test::program_on_path("setpriv")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("the tests run as root and setpriv is not installed");
  }
  const mode_t mask = GetParam();

  // The user's own first start, for what it makes and with which modes.
  test::TempDir own;
  const fs::path own_data = users_home(own);
  {
    test::InvokeDriver probe(own.path() / "probe", {}, kAsUser);
    if (probe.finish() != 0) {
      TARVEND_SKIP_UNLESS_EVERY_ROAD("the program cannot be run as uid " + std::to_string(kUser) + " here");
    }
    fs::remove_all(own.path() / "probe");
  }
  ASSERT_EQ(start_and_save(own_data, under_umask(mask, kAsUser), "by-user"), 0);
  const auto users_own = entries_under(own.path());

  test::TempDir home;
  const fs::path data = users_home(home);
  ASSERT_EQ(start_and_save(data, under_umask(mask, {}), "by-root"), 0);
  // Entry for entry: the same paths, modes, owner and group.
  EXPECT_EQ(entries_under(home.path()), users_own);

  // A save of root's killed before its commit leaves a journal that is the user's too.
  {
    test::InvokeDriver killed(data, {{"TARVEND_FAULT_POINTS", "store.commit=exit"}}, under_umask(mask, {}));
    killed.request("db_save_record", literature("killed"));
    EXPECT_EQ(killed.finish(), fault::kDefaultExitStatus) << killed.result().err;
  }
  const auto left = entries_under(home.path());
  const auto journal = left.find(".local/share/local.morvik.desktop/morvik.sqlite3-journal");
  ASSERT_NE(journal, left.end());
  EXPECT_EQ(journal->second, (Entry{journal->second.mode, kUser, kGroup}));

  // The user's next start plays it back, reads what root saved and saves.
  test::InvokeDriver next(data, {}, under_umask(mask, kAsUser));
  EXPECT_EQ(next.ok("db_get_record", {{"tableName", "literatures"}, {"id", "by-root"}})["title"], "by-root");
  EXPECT_EQ(next.ok("db_get_record", {{"tableName", "literatures"}, {"id", "killed"}}), nullptr);
  EXPECT_EQ(next.ok("db_save_record", literature("by-user")), nullptr);
  EXPECT_EQ(next.finish(), 0) << next.result().err;
  EXPECT_EQ(entries_under(home.path()), users_own);
}

INSTANTIATE_TEST_SUITE_P(Umasks, RootStartOnAUsersHome, ::testing::Values(mode_t{022}, mode_t{077}),
                         [](const auto& info) { return info.param == 022 ? "Umask022" : "Umask077"; });
