// The test binaries' main: GoogleTest's own run, and two things ctest cannot tell from
// a binary's output. A binary whose tests were all skipped ends with the status
// TARVEND_TEST_ALL_SKIPPED, which ctest shows as skipped (SKIP_RETURN_CODE), not as
// passed. Where the environment variable TARVEND_TEST_SKIP_LOG_VARIABLE names a file,
// each skipped test is written there as one line with its reason, and `make test`
// lists them after the run: a skip in a binary whose other tests passed is seen too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Records each skipped test with its reason: the text of its skip, on one line.
class SkipRecorder final : public ::testing::EmptyTestEventListener {
 public:
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.skipped()) reason = one_line(part.message());
    }
    lines_.push_back(std::string(info.test_suite_name()) + "." + info.name() + ": " +
                     (reason.empty() ? "(no reason given)" : reason));
  }

  // Every run of white space, line ends included, as one space.
  static std::string one_line(const std::string& text) {
    std::string out;
    for (const char c : text) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (!space) {
        out.push_back(c);
      } else if (!out.empty() && out.back() != ' ') {
        out.push_back(' ');
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  std::vector<std::string> lines_;
};

// Writes `lines`, each prefixed by the binary's name, to the file at `path`; removes it
// where there is nothing to say, so that an earlier run's list does not stand for this
// one's.
void write_skip_log(const std::filesystem::path& path, const std::string& binary,
                    const std::vector<std::string>& lines) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (lines.empty()) return;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path);
  for (const auto& line : lines) out << binary << ": " << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto* recorder = new SkipRecorder;  // owned by GoogleTest's listener list
  ::testing::UnitTest::GetInstance()->listeners().Append(recorder);
  const int status = RUN_ALL_TESTS();

  if (const char* log = std::getenv(TARVEND_TEST_SKIP_LOG_VARIABLE); log != nullptr && *log != '\0') {
    write_skip_log(log, std::filesystem::path(argv[0]).filename().string(), recorder->lines());
  }
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const bool all_skipped = status == 0 && unit.skipped_test_count() > 0 && unit.successful_test_count() == 0 &&
                           unit.failed_test_count() == 0;
  return all_skipped ? TARVEND_TEST_ALL_SKIPPED : status;
}
