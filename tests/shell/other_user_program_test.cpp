// Root's tests run the program as another user wherever the checkout lies: from the
// copy every user runs, which serves what the build's program serves, what it reads
// from the resources beside it included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "invoke_driver.hpp"
#include "reachable_program.hpp"
#include "test_support.hpp"

using namespace tarvend;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// A start, and the demo project, which the program reads from the resources beside it.
constexpr const char* kRequests =
    R"({"id":1,"cmd":"app_health","args":{}})" "\n"
    R"({"id":2,"cmd":"read_bundled_demo_project_import","args":{}})" "\n";

// The answers of `program` run behind `wrapper` on the data home `home`.
std::map<int, nlohmann::json> answers_of(const std::vector<std::string>& wrapper, const fs::path& program,
                                         const fs::path& home, test::ChildRun* run = nullptr) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(program.string());
  test::TempDir scratch;
  const test::ChildRun ran = test::run_child(argv, {{"XDG_DATA_HOME", home.string()}}, kRequests, scratch.path());
  if (run != nullptr) *run = ran;
  return test::answers_by_id({ran.exit_status, ran.out, ran.err});
}

}  // namespace

TEST(ProgramEveryUserRuns, RunsAsAnotherUserFromABuildThatUserCannotReach) {
  if (::geteuid() != 0) TARVEND_SKIP_UNLESS_EVERY_ROAD("only root can run the program as another user");
  if (!test::program_on_path("setpriv")) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("the tests run as root and setpriv is not installed");
  }
  // The build, program and resources, in a folder only its owner passes: a checkout in
  // a home folder of mode 0700.
  const fs::path built = TARVEND_INVOKE_PATH;
  test::TempDir checkout;
  ASSERT_EQ(::chmod(checkout.path().c_str(), 0700), 0);
  const fs::path build = checkout.path() / "build";
  fs::create_directories(build);
  const fs::path program = build / built.filename();
  fs::copy_file(built, program);
  fs::copy(built.parent_path() / "resources", build / "resources", fs::copy_options::recursive);

  // What the build's own program, run by root, answers.
  test::TempDir roots;
  const auto built_answers = answers_of({}, built, roots.path());
  ASSERT_TRUE(built_answers.contains(2));
  ASSERT_TRUE(built_answers.at(2).contains("ok")) << built_answers.at(2).dump();

  test::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
  // Run from the build as it lies, nobody is not served it all: setpriv may start the
  // program (it looks the program up with root's capabilities kept), but the program
  // cannot read what lies beside it.
  const auto from_build = answers_of(kAsNobody, program, home.path());
  EXPECT_FALSE(from_build.contains(2) && from_build.at(2) == built_answers.at(2)) << "nobody reached the build";

  const auto copy = test::program_every_user_runs(program);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  test::ChildRun ran;
  const auto answers = answers_of(kAsNobody, *copy, home.path(), &ran);
  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  ASSERT_EQ(answers.size(), 2u) << ran.out << ran.err;
  EXPECT_EQ(answers.at(1).value("ok", nlohmann::json()), "Tarvend is running") << answers.at(1).dump();
  EXPECT_EQ(answers.at(2), built_answers.at(2));
}
