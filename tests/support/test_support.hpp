#pragma once
// Test helpers: a temporary directory removed at the end of the test, and an app
// handle on a headless shell that records what the back end sends to the page.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless_shell.hpp"
#include "app/app.hpp"
#include "app/registry.hpp"
#include "common/time.hpp"

namespace tarvend::test {

class TempDir {
 public:
  TempDir();
  // A folder of its own under `under`.
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A monotonic clock that moves only when the test moves it.
class ManualMonotonicClock final : public time::MonotonicClock {
 public:
  std::uint64_t now_ms() const override { return now_.load(); }
  void set(std::uint64_t ms) { now_.store(ms); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_{0};
};

// One run of a program (tarvend-invoke, see invoke_driver.hpp): its exit status (-1 when a signal ended it), standard output
// and standard error.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The whole content of the file at `path` ("" when it cannot be read). Copied by the
// stream buffer in one piece: a character at a time through iterators, in the tests'
// unoptimised, sanitized code, a database file took a tenth of a second.
std::string file_contents(const std::filesystem::path& path);

// The hidden names in `folder` (beginning with "."): what a writer or a lock leaves
// beside the files it serves, temporary names and locks among them.
std::vector<std::string> hidden_entries(const std::filesystem::path& folder);

// Whether the suite is asked to run every road (TARVEND_TEST_EVERY_ROAD=1, as CI asks):
// a test whose road this machine cannot give then fails, naming why, where it would
// otherwise skip.
bool every_road_asked();

// Skips the test with `reason`, or fails it where every road is asked for.
#define TARVEND_SKIP_UNLESS_EVERY_ROAD(reason)                                            \
  do {                                                                                    \
    if (::tarvend::test::every_road_asked()) GTEST_FAIL() << "every road asked: " << (reason); \
    GTEST_SKIP() << (reason);                                                             \
  } while (false)

// Runs `work` in a forked child and returns its exit status (-1 when a signal ended
// it). The child ends with status 0 when `work` returns.
int run_in_child(const std::function<void()>& work);

// The lines tarvend-invoke's shell writes for the request lines `requests`, served from
// `commands` on `app`, once the input has ended and every request is answered.
std::string answer_lines(app::AppHandle& app, const std::vector<app::CommandEntry>& commands,
                         const std::string& requests);

// An app handle whose shell keeps its directories under a temporary XDG data home.
class TestApp {
 public:
  TestApp();
  ~TestApp();
  app::AppHandle& app() { return *app_; }
  platform::HeadlessShell& shell() { return *shell_; }
  const std::filesystem::path& data_home() const { return temp_.path(); }
  // The lines the shell wrote (events, channel messages).
  std::vector<nlohmann::json> output_lines();

  // Runs one command through a registry made of `commands` and waits for its answer.
  app::Reply invoke(const std::vector<app::CommandEntry>& commands, const std::string& name,
                      const nlohmann::json& args, const std::string& window = "main");
  // The same with the arguments as the JSON text a caller sends, read as the shells read
  // a request (so readers can refuse what parsing hides, like a member given twice).
  app::Reply invoke_text(const std::vector<app::CommandEntry>& commands, const std::string& name,
                         std::string_view args_text, const std::string& window = "main");
  // Starts one command and returns at once; the future holds its answer. For task
  // commands that wait (a native dialog left open).
  std::future<app::Reply> start(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                const nlohmann::json& args, const std::string& window = "main");

 private:
  TempDir temp_;
  std::istringstream in_;
  std::ostringstream out_;
  std::unique_ptr<platform::HeadlessShell> shell_;
  std::unique_ptr<app::AsyncRuntime> runtime_;
  std::unique_ptr<app::AppHandle> app_;

  std::future<app::Reply> launch(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                 const nlohmann::json& args, const platform::RequestText& text,
                                 const std::string& window);
};

}  // namespace tarvend::test
