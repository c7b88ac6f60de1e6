#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "common/fault_point.hpp"
#include "common/ids.hpp"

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

TempDir::TempDir() {
  path_ = std::filesystem::temp_directory_path() / ("tarvend-test-" + ids::new_uuid_v4());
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

TestApp::~TestApp() { runtime_->shutdown(); }

std::vector<nlohmann::json> TestApp::output_lines() {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out_.str());
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

app::Reply TestApp::invoke(const std::vector<app::CommandSpec>& commands, const std::string& name,
                             const nlohmann::json& args, const std::string& window) {
  app::CommandRegistry registry(commands);
  std::promise<app::Reply> promise;
  auto future = promise.get_future();
  auto done = std::make_shared<std::once_flag>();
  const bool handled = registry.handle(*app_, name, args, window,
                                       [&promise, done](bool ok, const nlohmann::ordered_json& value) {
                                         std::call_once(*done, [&] {
                                           if (ok) {
                                             promise.set_value(value);
                                           } else {
                                             promise.set_value(std::unexpected(value));
                                           }
                                         });
                                       });
  if (!handled) return app::reject_text(app::command_not_found(name));
  return future.get();
}

}  // namespace tarvend::test
