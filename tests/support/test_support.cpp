#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "common/fault_point.hpp"
#include "common/json.hpp"
#include "common/ids.hpp"

extern char** environ;

namespace tarvend::test {

namespace {
// A test binary started as a child by another test can be armed through the
// environment, like tarvend-invoke.
const bool kArmedFromEnvironment = [] {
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
  return std::move(out).str();
}

bool every_road_asked() {
  const char* asked = std::getenv("TARVEND_TEST_EVERY_ROAD");
  return asked != nullptr && std::string_view(asked) == "1";
}

std::vector<std::string> hidden_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().native();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
  path_ = under / ("tarvend-test-" + ids::new_uuid_v4());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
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
  runtime_->shutdown();
}

std::vector<nlohmann::json> TestApp::output_lines() {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out_.str());
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::string answer_lines(app::AppHandle& app, const std::vector<app::CommandEntry>& commands,
                         const std::string& requests) {
  const app::CommandRegistry registry(commands);
  std::istringstream in(requests);
  std::ostringstream out;
  platform::HeadlessShell shell(in, out, "local.morvik.desktop");
  platform::ShellCallbacks callbacks;
  callbacks.on_invoke = [&](const std::string& command, const nlohmann::json& args,
                            const platform::RequestText& text, const std::string& window,
                            platform::Responder responder) {
    return registry.handle(app, command, args, text, window, std::move(responder));
  };
  EXPECT_EQ(shell.run(std::move(callbacks)), 0);
  return out.str();
}

app::Reply TestApp::invoke(const std::vector<app::CommandEntry>& commands, const std::string& name,
                             const nlohmann::json& args, const std::string& window) {
  return launch(commands, name, args, platform::RequestText{}, window).get();
}

std::future<app::Reply> TestApp::start(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                       const nlohmann::json& args, const std::string& window) {
  return launch(commands, name, args, platform::RequestText{}, window);
}

app::Reply TestApp::invoke_text(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                std::string_view args_text, const std::string& window) {
  json::RepeatedKeys repeated;
  auto args = json::read_document(args_text, &repeated);
  if (!args) return app::reject_text("invalid request: " + args.error().message);
  platform::RequestText text;
  if (repeated.any) text.text = std::make_shared<const std::string>(args_text);
  return launch(commands, name, *args, text, window).get();
}

std::future<app::Reply> TestApp::launch(const std::vector<app::CommandEntry>& commands, const std::string& name,
                                        const nlohmann::json& args, const platform::RequestText& text,
                                        const std::string& window) {
  // The registry and the promise live until the answer, which a task sends later.
  auto registry = std::make_shared<app::CommandRegistry>(commands);
  auto promise = std::make_shared<std::promise<app::Reply>>();
  auto future = promise->get_future();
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
  if (!handled) {
    std::call_once(*done, [&] { promise->set_value(app::reject_text(app::command_not_found(name))); });
  }
  return future;
}

int run_in_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarvend::test
