#pragma once
// Test helpers: a temporary directory removed at the end of the test, and an app
// handle on a headless shell that records what the back end sends to the page.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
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

// Writes `value` into `bytes` at `at` as SQLite's files store their numbers: four bytes,
// the most significant first.
inline void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// `description` as the name of a parameterised test: its words joined by "_", every
// other character left out ("clean-up result" → "clean_up_result").
std::string test_name_of(std::string_view description);

// The hidden names in `folder` (beginning with "."): what a writer or a lock leaves
// beside the files it serves, temporary names and locks among them.
std::vector<std::string> hidden_entries(const std::filesystem::path& folder);

// What stands under `folder`, by each entry's path under it (links not followed):
// "folder", "file", "link to TARGET" or "other". Empty where `folder` is not there.
std::map<std::string, std::string> entries_under(const std::filesystem::path& folder);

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

// How long a test waits for an answer, an event or a process it is owed before it
// fails: a guard against a lost answer, not a measure of speed, so generous (a machine
// loaded by a parallel build may take minutes).
inline constexpr std::chrono::seconds kAnswerWait{600};

// Waits for `answer` at most kAnswerWait. A failure of the test, naming `what`, and
// nullopt where it has not come by then: the wait is left, the answer's state is its own.
template <class T>
std::optional<T> answer_within(std::future<T>& answer, std::string_view what) {
  if (answer.wait_for(kAnswerWait) == std::future_status::ready) return answer.get();
  ADD_FAILURE() << "no answer within " << kAnswerWait.count() << " s: " << what;
  return std::nullopt;
}

// A wait that did not end within kAnswerWait and cannot be left (what it waits on
// holds the test's own objects, or blocks as its future goes): the test fails, naming
// `what`, and the test program ends at once rather than hang.
[[noreturn]] void end_stuck_test(std::string_view what);

// Waits until `done` answers true, asking it every millisecond, at most kAnswerWait
// (else end_stuck_test).
void ends_within(const std::function<bool()>& done, std::string_view what);

// `done`'s value, waited for at most kAnswerWait (else end_stuck_test).
template <class T>
T ends_within(std::future<T>& done, std::string_view what) {
  if (done.wait_for(kAnswerWait) != std::future_status::ready) end_stuck_test(what);
  return done.get();
}

// What `work()` returns, run on a thread of its own and waited for at most kAnswerWait
// (else end_stuck_test): for a call that blocks until it is answered.
template <class Work>
auto returns_within(Work&& work, std::string_view what) {
  std::packaged_task<std::invoke_result_t<Work&>()> task(std::forward<Work>(work));
  auto done = task.get_future();
  std::thread running(std::move(task));
  if (done.wait_for(kAnswerWait) != std::future_status::ready) end_stuck_test(what);
  running.join();
  return done.get();
}

// The exit status of the child process `pid` once it ends (-1 when a signal ended it),
// waited for at most kAnswerWait: past that, a failure of the test naming `what`, and
// the child is killed and reaped. `raw`, when given, receives the status as waitpid
// gives it.
int reap_within(pid_t pid, std::string_view what, int* raw = nullptr);

// The id of a process that has certainly ended (a child that exited and was reaped).
pid_t ended_process_id();

// Reads up to `size` bytes of what a child process says on the pipe `fd`, waiting at
// most kAnswerWait for the first: read's own answer, or -1 (a failure of the test,
// naming `what`) where nothing came by then.
ssize_t read_within(int fd, void* buffer, std::size_t size, std::string_view what);

// Runs `work` in a forked child and returns its exit status (-1 when a signal ended
// it). The child ends with status 0 when `work` returns.
int run_in_child(const std::function<void()>& work);

// The answer of a started command, waited for at most kAnswerWait: where none came, a
// failure of the test and a refusal that says so.
app::Reply answer_of(std::future<app::Reply>& answer, std::string_view command);

// `shell.run(callbacks)`, which returns once the input has ended and every request is
// answered, waited for at most kAnswerWait (else end_stuck_test); its exit status.
int run_within(platform::HeadlessShell& shell, platform::ShellCallbacks callbacks);

// The lines tarvend-invoke's shell writes for the request lines `requests`, served from
// `commands` on `app`, once the input has ended and every request is answered (a
// failure of the test, and the lines written so far, where that takes past
// kAnswerWait).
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
  // Starts one command and returns at once; the future holds its answer (wait for it
  // with answer_of). For task commands that wait (a native dialog left open).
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
