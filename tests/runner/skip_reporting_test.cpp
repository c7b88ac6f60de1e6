// What ctest and `make test` learn of skipped tests. A binary whose tests were all
// skipped ends with the skip status, which ctest shows as skipped; each skipped test is
// listed with its reason wherever it ran; a test whose road is promised fails instead
// of skipping where every road is asked for. Each row runs this binary again, with one
// or two of the child tests below.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace tarvend::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoadReason = "this machine gives no such road";

// Run only as the child of the rows below.
TEST(SkipReportingChild, DISABLED_Passes) {}
TEST(SkipReportingChild, DISABLED_Skips) { GTEST_SKIP() << "the machine lacks\n  the thing"; }
TEST(SkipReportingChild, DISABLED_Fails) { ADD_FAILURE() << "failed on purpose"; }
TEST(SkipReportingChild, DISABLED_SkipsUnlessEveryRoad) { TARVEND_SKIP_UNLESS_EVERY_ROAD(kRoadReason); }

struct SkipRow {
  const char* name;
  const char* tests;  // the child's filter
  bool every_road;
  int status;          // the child's exit status
  std::string listed;  // the skip list it leaves, "" for none
  friend void PrintTo(const SkipRow& row, std::ostream* out) { *out << row.name; }
};

const std::string kSkipsLine = "runner_tests: SkipReportingChild.DISABLED_Skips: the machine lacks the thing\n";
const std::string kRoadLine = std::string("runner_tests: SkipReportingChild.DISABLED_SkipsUnlessEveryRoad: ") +
                              kRoadReason + "\n";

class SkipReporting : public ::testing::TestWithParam<SkipRow> {};

TEST_P(SkipReporting, StatusAndList) {
  const SkipRow& row = GetParam();
  TempDir scratch;
  // A list an earlier run left never stands for this one.
  const fs::path list = scratch.path() / "skipped";
  std::ofstream(list) << "an earlier run's list\n";
  const ChildRun run = run_child(
      {"timeout", "-s", "KILL", "120", own_program_path(), "--gtest_also_run_disabled_tests",
       std::string("--gtest_filter=") + row.tests},
      {{"TARVEND_TEST_EVERY_ROAD", row.every_road ? "1" : "0"}, {TARVEND_TEST_SKIP_LOG_VARIABLE, list.string()}}, "",
      scratch.path() / "streams");
  EXPECT_EQ(run.exit_status, row.status) << run.out << run.err;
  if (row.listed.empty()) {
    EXPECT_FALSE(fs::exists(list)) << file_contents(list);
  } else {
    EXPECT_EQ(file_contents(list), row.listed);
  }
  if (row.every_road) {
    EXPECT_NE(run.out.find(std::string("every road asked: ") + kRoadReason), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, SkipReporting,
    ::testing::Values(
        SkipRow{"AllSkipped", "SkipReportingChild.DISABLED_Skips", false, TARVEND_TEST_ALL_SKIPPED, kSkipsLine},
        SkipRow{"SkipBesideAPass", "SkipReportingChild.DISABLED_Skips:SkipReportingChild.DISABLED_Passes", false, 0,
                kSkipsLine},
        SkipRow{"SkipBesideAFailure", "SkipReportingChild.DISABLED_Skips:SkipReportingChild.DISABLED_Fails", false, 1,
                kSkipsLine},
        SkipRow{"NothingSkipped", "SkipReportingChild.DISABLED_Passes", false, 0, ""},
        SkipRow{"NoTestRun", "SkipReportingChild.NoSuchTest", false, 0, ""},
        SkipRow{"PromisedRoadNotAsked", "SkipReportingChild.DISABLED_SkipsUnlessEveryRoad", false,
                TARVEND_TEST_ALL_SKIPPED, kRoadLine},
        SkipRow{"PromisedRoadAsked", "SkipReportingChild.DISABLED_SkipsUnlessEveryRoad", true, 1, ""}),
    [](const ::testing::TestParamInfo<SkipRow>& info) { return std::string(info.param.name); });

// CTest runs a binary whose tests mostly wait as several entries, each given its share
// of the tests through GoogleTest's sharding variables. A test of such an entry that
// starts this binary again runs the tests the child is asked for, whatever share its
// parent had: a filter naming one test would otherwise find it in one share of two.
TEST(Sharding, AChildRunsTheTestsItIsAskedForWhateverShareItsParentHad) {
  // This process's own share, if it has one, is given back as it was.
  struct Share {
    std::string name;
    std::optional<std::string> before;
  };
  std::vector<Share> shares;
  for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"}) {
    const char* value = std::getenv(name);
    shares.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
  }
  struct GiveBack {
    const std::vector<Share>& shares;
    ~GiveBack() {
      for (const auto& share : shares) {
        if (share.before) {
          ::setenv(share.name.c_str(), share.before->c_str(), 1);
        } else {
          ::unsetenv(share.name.c_str());
        }
      }
    }
  } give_back{shares};
  TempDir scratch;
  // The one test the filter names is the first of two shares, and this is the second.
  ::setenv("GTEST_TOTAL_SHARDS", "2", 1);
  ::setenv("GTEST_SHARD_INDEX", "1", 1);
  const ChildRun run = run_child({"timeout", "-s", "KILL", "120", own_program_path(), "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=SkipReportingChild.DISABLED_Passes"},
                                 {{TARVEND_TEST_SKIP_LOG_VARIABLE, std::nullopt}}, "", scratch.path());
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tarvend::test
