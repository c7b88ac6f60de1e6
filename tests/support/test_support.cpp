/*
 * Gives tests temporary folders, waits with a deadline, child processes and an app on a headless
 * shell. A command goes through launch(), which turns the registry's callback into a future, and
 * answer_of() then waits for that future. Waits that can be abandoned record a failure and return
 * a substitute value; those that still hold the caller's objects end the whole program through
 * end_stuck_test(). Constructing a TestApp changes XDG_DATA_HOME for the process, so the app built
 * last decides its value.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "common/ids.hpp"

extern char** environ;

namespace tarvend::test {

namespace {
// A test binary started as a child by another test can be armed through the
// environment, like tarvend-invoke.
const bool kArmedFromEnvironment = [] {
  // This initialises a namespace-scope constant, so it runs before main and before the tests
  // start; an arming error ends the process with status 2.
  if (auto error = fault::arm_from_environment()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    std::_Exit(2);
  }
  return true;
}();
}  // namespace

std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  // Calling str() on an rvalue stream moves the buffer out instead of copying it, which matters
  // for whole database files.
  return std::move(out).str();
}

bool every_road_asked() {
  const char* asked = std::getenv("TARVEND_TEST_EVERY_ROAD");
  // Only the exact text "1" counts: unset, empty or "true" all mean no.
  return asked != nullptr && std::string_view(asked) == "1";
}

std::string test_name_of(std::string_view description) {
  std::string name;
  bool gap = false;
  for (const char c : description) {
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      gap = true;
      continue;
    }
    // The separator is written only when the next word starts, so leading and trailing gaps vanish
    // and a run gives one: " a--b!" becomes "a_b".
    if (gap && !name.empty()) name += '_';
    name += c;
    gap = false;
  }
  return name;
}

std::vector<std::string> hidden_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // This iterator throws when the folder is missing, unlike entries_under(), which gives an empty
  // map.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().native();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

std::map<std::string, std::string> entries_under(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // A missing folder sets ec in the constructor and the loop body never runs; an error while
  // advancing ends the walk with the entries found so far.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status describes the link itself, so a link to a folder is not taken for a folder;
    // it starts as "other" and is renamed below.
    const auto status = it->symlink_status();
    std::string kind = fs::is_directory(status) ? "folder" : fs::is_regular_file(status) ? "file" : "other";
    if (fs::is_symlink(status)) kind = "link to " + fs::read_symlink(it->path()).string();
    entries[fs::relative(it->path(), folder).string()] = std::move(kind);
  }
  return entries;
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
  // The random UUID keeps test programs running in parallel out of each other's folders.
  path_ = under / ("tarvend-test-" + ids::new_uuid_v4());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, and removing its entries needs them back.
  // The error code keeps the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp() {
  ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
  shell_ = std::make_unique<platform::HeadlessShell>(in_, out_, "local.morvik.desktop");
  runtime_ = std::make_unique<app::AsyncRuntime>(2, 2);
  app_ = std::make_unique<app::AppHandle>(*shell_, *runtime_);
}

TestApp::~TestApp() {
  shell_->close_dialogs();  // a dialog a test left open must not hold the runtime
  // The runtime is stopped before the members go, since app_ is destroyed first and running tasks
  // could still use it.
  runtime_->shutdown();
}

std::vector<nlohmann::json> TestApp::output_lines() {
  std::vector<nlohmann::json> lines;
  // Works on a copy of the output from its beginning, so each call returns the earlier lines
  // again; a line that is not JSON throws.
  std::istringstream in(out_.str());
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

void end_stuck_test(std::string_view what) {
  ADD_FAILURE() << "not ended within " << kAnswerWait.count() << " s: " << what
                << "; the test program ends here rather than hang";
  // _Exit skips destructors, which could block on the stuck work, but also skips flushing, so the
  // failure message is pushed out by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void ends_within(const std::function<bool()>& done, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  // The condition is asked before the deadline is checked, so one that already holds returns
  // without sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) end_stuck_test(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int reap_within(pid_t pid, std::string_view what, int* raw) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    // WNOHANG makes waitpid return 0 while the child runs, which lets this loop keep its own
    // deadline.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "cannot wait for " << what << ": " << std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << what << " did not end within " << kAnswerWait.count() << " s; it is killed";
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is enough here. The status then shows a
      // signal, and the function returns -1.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (raw != nullptr) *raw = status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t ended_process_id() {
  const pid_t child = ::fork();
  // _Exit keeps the child from running the parent's exit handlers or flushing its copied output
  // buffers a second time.
  if (child == 0) std::_Exit(0);
  (void)reap_within(child, "the ended child");
  return child;
}

ssize_t read_within(int fd, void* buffer, std::size_t size, std::string_view what) {
  // The deadline is fixed once, so retries after an interrupted call do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // With no whole millisecond left, poll is skipped and 0 stands for its timeout.
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ADD_FAILURE() << "nothing from " << what << " within " << kAnswerWait.count() << " s";
      return -1;
    }
    // A closed write end also wakes poll, so read can return 0 here for end of file.
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

app::Reply answer_of(std::future<app::Reply>& answer, std::string_view command) {
  auto reply = answer_within(answer, "command " + std::string(command));
  if (!reply) return app::reject_text("no answer came to " + std::string(command));
  return std::move(*reply);
}

int run_within(platform::HeadlessShell& shell, platform::ShellCallbacks callbacks) {
  // The lambda refers to the caller's shell and callbacks, so this wait cannot be abandoned and
  // uses the helper that ends the program.
  return returns_within([&] { return shell.run(std::move(callbacks)); }, "the shell's answers to its requests");
}

std::string answer_lines(app::AppHandle& app, const std::vector<app::CommandEntry>& commands,
                         const std::string& requests) {
  // The shell runs on a thread of its own, which shares its state, so that a request
  // never answered fails the test instead of holding it: the shell then stays waiting.
  struct Run {
    Run(const std::vector<app::CommandEntry>& commands, const std::string& requests)
        : registry(commands), in(requests), shell(in, out, "local.morvik.desktop") {}
    const app::CommandRegistry registry;
    // The streams are declared before the shell because it is constructed on them, and so they are
    // also destroyed after it.
    std::istringstream in;
    std::ostringstream out;
    platform::HeadlessShell shell;
    std::promise<int> ended;
  };
  auto run = std::make_shared<Run>(commands, requests);
  auto ended = run->ended.get_future();
  // The thread holds its own share of the state, so the streams, shell and promise survive this
  // function's return.
  std::thread serving([run, &app] {
    platform::ShellCallbacks callbacks;
    callbacks.on_invoke = [&app, registry = &run->registry](const std::string& command, const nlohmann::json& args,
                                                            const platform::RequestText& text,
                                                            const std::string& window, platform::Responder responder) {
      return registry->handle(app, command, args, text, window, std::move(responder));
    };
    run->ended.set_value(run->shell.run(std::move(callbacks)));
  });
  const auto lines = std::count(requests.begin(), requests.end(), '\n');
  const auto status = answer_within(ended, "the answers to " + std::to_string(lines) + " request lines");
  if (!status) {
    // The shell may still write should the answer come late: what it wrote is not read.
    serving.detach();
    return {};
  }
  // Joining first means the serving thread has finished before its output is read.
  serving.join();
  EXPECT_EQ(*status, 0);
  return run->out.str();
}

app::Reply TestApp::invoke(const std::vector<app::CommandEntry>& commands, const std::string& name,
                             const nlohmann::json& args, const std::string& window) {
  auto answer = launch(commands, name, args, platform::RequestText{}, window);
  return answer_of(answer, name);
}

std::future<app::Reply> TestApp::start(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                       const nlohmann::json& args, const std::string& window) {
  return launch(commands, name, args, platform::RequestText{}, window);
}

app::Reply TestApp::invoke_text(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                std::string_view args_text, const std::string& window) {
  json::RepeatedKeys repeated;
  auto args = json::read_document(args_text, &repeated);
  // Malformed text is refused here and never reaches the registry.
  if (!args) return app::reject_text("invalid request: " + args.error().message);
  platform::RequestText text;
  // A parsed object holds one value per key, so {"a":1,"a":2} loses a member. The original text is
  // passed along only when a key was repeated.
  if (repeated.any) text.text = std::make_shared<const std::string>(args_text);
  auto answer = launch(commands, name, *args, text, window);
  return answer_of(answer, name);
}

std::future<app::Reply> TestApp::launch(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                        const nlohmann::json& args, const platform::RequestText& text,
                                        const std::string& window) {
  // The registry and the promise live until the answer, which a task sends later.
  auto registry = std::make_shared<app::CommandRegistry>(commands);
  auto promise = std::make_shared<std::promise<app::Reply>>();
  auto future = promise->get_future();
  // Setting a promise twice throws, so the flag lets the first answer win and drops later ones,
  // including the one for an unhandled command.
  auto done = std::make_shared<std::once_flag>();
  const bool handled = registry->handle(*app_, name, args, text, window,
                                        [promise, done, registry](bool ok, const nlohmann::ordered_json& value) {
                                          std::call_once(*done, [&] {
                                            if (ok) {
                                              promise->set_value(value);
                                            } else {
                                              promise->set_value(std::unexpected(value));
                                            }
                                          });
                                        });
  // When the registry does not take the command, the refusal is set here, so the future still
  // becomes ready.
  if (!handled) {
    std::call_once(*done, [&] { promise->set_value(app::reject_text(app::command_not_found(name))); });
  }
  return future;
}

int run_in_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    // Reached only when the work returns. Work that calls _Exit(3) itself makes the result 3, and
    // an abort makes it -1.
    std::_Exit(0);
  }
  return reap_within(child, "a forked child");
}

}  // namespace tarvend::test
