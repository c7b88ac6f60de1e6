// What tarvend-invoke takes from the system for itself: the open-files limit it runs
// under.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {

// The line of /proc/PID/FILE that starts with `prefix`, without the prefix ("" when none).
std::string proc_line(pid_t pid, const char* file, const std::string& prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

}  // namespace

// Started with the usual soft limit below its hard one, the program raises the soft
// limit to the hard one before it serves anything.
TEST(InvokeResources, TheSoftOpenFilesLimitIsRaisedToTheHardOne) {
  if (!test::program_on_path("prlimit")) GTEST_SKIP() << "needs prlimit (util-linux)";
  test::TempDir home;
  test::InvokeDriver run(home.path(), {}, {"prlimit", "--nofile=256:2048", "--"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.ok("app_health", nlohmann::json::object()), "Tarvend is running");
  const std::string limit = proc_line(run.pid(), "limits", "Max open files");
  EXPECT_NE(limit.find("2048                 2048"), std::string::npos) << limit;
  EXPECT_EQ(run.finish(), 0) << run.result().err;
}
