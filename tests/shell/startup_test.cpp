#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "app/async_runtime.hpp"
#include "app/runtime_paths.hpp"
#include "shell/startup.hpp"
#include "ai_gateway/configuration.hpp"
#include "child_process.hpp"
#include "deny_unshare.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

using namespace tarvend;

namespace {
struct First {};
struct Second {};
}  // namespace

TEST(Startup, ProcessGenerationsDifferAndAreLowerCaseV4) {
  const auto a = shell::make_process_context();
  const auto b = shell::make_process_context();
  EXPECT_NE(a.process_generation, b.process_generation);
  EXPECT_TRUE(ids::is_uuid_v4(a.process_generation));
  EXPECT_LT(a.monotonic_clock->now_ms(), 1000u);
}

TEST(Startup, StateRegistryKeepsOneObjectPerTypeInOrder) {
  test::TestApp t;
  ASSERT_TRUE(t.app().state().manage(std::make_shared<First>()));
  ASSERT_TRUE(t.app().state().manage(std::make_shared<Second>()));
  auto again = t.app().state().manage(std::make_shared<First>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "state for type '(anonymous namespace)::First' is already being managed");
  const auto order = t.app().state().registration_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "(anonymous namespace)::First");
  EXPECT_EQ(order[1], "(anonymous namespace)::Second");
}

TEST(Startup, RunEventHandlerCallsHooksInOrder) {
  test::TestApp t;
  std::vector<std::string> calls;
  shell::RunEventHooks hooks;
  hooks.on_exit.push_back([&](app::AppHandle&) { calls.push_back("runtime.shutdown"); });
  hooks.on_exit.push_back([&](app::AppHandle&) { calls.push_back("planning.shutdown"); });
  for (const char* name : {"leases", "planning", "admissions", "save_as_guards"}) {
    hooks.on_window_destroyed.push_back(
        [&calls, name](app::AppHandle&, const std::string& label) { calls.push_back(std::string(name) + ":" + label); });
  }
  shell::handle_run_event(t.app(), hooks, {platform::RunEventKind::WindowDestroyed, "main"});
  shell::handle_run_event(t.app(), hooks, {platform::RunEventKind::ExitRequested, ""});
  shell::handle_run_event(t.app(), hooks, {platform::RunEventKind::Exit, ""});
  const std::vector<std::string> expected = {"leases:main",       "planning:main",     "admissions:main",
                                             "save_as_guards:main", "runtime.shutdown", "planning.shutdown",
                                             "runtime.shutdown",  "planning.shutdown"};
  EXPECT_EQ(calls, expected);
}

TEST(Startup, SetupCreatesDirectoriesAndTheMainWindow) {
  test::TestApp t;
  const auto context = shell::make_process_context();
  auto setup = shell::setup_step(t.app(), shell::default_configuration(), context);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_TRUE(t.shell().has_window("main"));
  const auto base = t.data_home() / "local.morvik.desktop";
  EXPECT_TRUE(std::filesystem::is_directory(base));
  EXPECT_TRUE(std::filesystem::is_directory(base / "EBWebView"));
  auto selected = app::runtime_paths::selected(t.app());
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->database_dir, base);
}

TEST(Startup, SetupWithoutAMainWindowFails) {
  test::TestApp t;
  auto config = shell::default_configuration();
  config.windows.front().label = "other";
  auto setup = shell::setup_step(t.app(), config, shell::make_process_context());
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "Tarvend main window configuration is missing");
  EXPECT_FALSE(t.shell().has_window("main"));
}

TEST(Startup, DefaultConfiguration) {
  const auto config = shell::default_configuration();
  EXPECT_EQ(config.product_name, "Tarvend");
  EXPECT_EQ(config.version, "1.1.1");
  EXPECT_EQ(config.identifier, "local.morvik.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tarvend");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1200, 800, 960, 640));
}

TEST(Startup, SharedObjectsAreRegisteredOnceInTheirFixedOrder) {
  test::TestApp t;
  ASSERT_TRUE(shell::register_process_state(t.app(), shell::make_process_context()));
  EXPECT_NE(t.app().state().get<ai_gateway::ProviderConfigurationService>(), nullptr);
  const std::vector<std::string> expected = {
      "tarvend::experiment::LifecycleTokenStore",
      "tarvend::ai_gateway::ProviderConfigurationService",
      "tarvend::ai_gateway::AIStreamingState",
      "tarvend::planning::OwnerAuthorityLeaseRegistry",
      "tarvend::planning::PlanningAuthorityTransportFoundation",
      "tarvend::files::ManuscriptWritableAdmissionAuthority",
      "tarvend::files::ManuscriptSaveAsTargetGuardAuthority",
  };
  EXPECT_EQ(t.app().state().registration_order(), expected);
  const auto again = shell::register_process_state(t.app(), shell::make_process_context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "state for type 'tarvend::experiment::LifecycleTokenStore' is already being managed");
}

namespace {

const std::string kHealthRequest = R"({"id":1,"cmd":"app_health","args":{}})" "\n";

// The line of a start whose thread the system would not make, for `cause`.
std::string cannot_make_thread_line(const std::string& cause) {
  return std::string(shell::kCannotStart) + std::string(app::kThreadCannotBeMade) + cause + "\n";
}

}  // namespace

// Where the system will not make the start's threads, the program ends with a line
// that says so and why, and status 101; it never aborts. The desktop program starts
// the same way.
TEST(Startup, ThreadsThatCannotBeMadeEndTheStartByName) {
  struct Case {
    const char* name;
    bool desktop;
    std::vector<std::string> wrapper;
    const char* cause;
  };
  const std::string sandbox = test::deny_unshare_program().string();
  // Root is exempt from the process limit: the program runs as a user of its own. Not
  // nobody: the limit counts every process of the user, and other tests run as nobody
  // at the same time (a user already at the limit cannot even start the program).
  constexpr uid_t kAlone = 54321;
  const auto process_limit = [](int processes) {
    std::vector<std::string> wrapper = {"prlimit", "--nproc=" + std::to_string(processes)};
    if (::geteuid() == 0) {
      wrapper.insert(wrapper.end(), {"setpriv", "--reuid=" + std::to_string(kAlone),
                                     "--regid=" + std::to_string(kAlone), "--clear-groups"});
    }
    return wrapper;
  };
  // The main thread and the runtime's twelve: the start's next thread is refused.
  constexpr int kMainAndRuntime = 13;
  const Case cases[] = {
      {"a sandbox that refuses clone3", false, {sandbox, test::kAndClone3}, "Operation not permitted"},
      {"a process limit reached", false, process_limit(1), "Resource temporarily unavailable"},
      {"a process limit reached past the runtime's threads", false, process_limit(kMainAndRuntime),
       "Resource temporarily unavailable"},
      {"the desktop program, a process limit reached", true, process_limit(1), "Resource temporarily unavailable"},
      {"the desktop program, a process limit reached past the runtime's threads", true,
       process_limit(kMainAndRuntime), "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test::program_on_path(c.wrapper.front()) && c.wrapper.front() != sandbox) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << c.wrapper.front() << " is not installed\n";
      continue;
    }
    test::TempDir home;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(home.path().c_str(), kAlone, kAlone), 0);
    }
    // The leak check of a sanitized build makes a thread of its own at exit.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    test::ProgramRun run;
    int signal = 0;
    if (c.desktop) {
      std::vector<std::string> argv = c.wrapper;
      argv.push_back(TARVEND_DESKTOP_PATH);
      test::TempDir scratch;
      const auto ran = test::run_child(argv, {{"XDG_DATA_HOME", home.path().string()}, {"ASAN_OPTIONS", no_leak_check}},
                                       "", scratch.path());
      run = {ran.exit_status, ran.out, ran.err};
      signal = ran.signal;
    } else {
      run = test::run_invoke(home.path(), kHealthRequest, {{"ASAN_OPTIONS", no_leak_check}}, c.wrapper);
    }
    if (run.status == test::kFilterNotInstalled && run.err.find("seccomp") != std::string::npos) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << run.err;
      continue;
    }
    // A start that could not make its threads has made nothing in the data folder.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
    if (c.desktop && signal == SIGILL) {
      // The web engine's own allocator makes a thread as the engine's library is
      // loaded, before the program's start; refused it, the allocator ends the program
      // with a trap, and nothing of the start has run. (Where that allocator stands
      // aside for the system's, as it does beside the address sanitizer, the start is
      // reached.)
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.find(shell::kCannotStart), std::string::npos) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 101) << run.err;
    EXPECT_NE(run.err.find(cannot_make_thread_line(c.cause)), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Tarvend is running"), std::string::npos) << run.out;
  }
}

// Every thread the start makes, each refused in its turn, from the first (none made)
// to the last (all but it made), ends the start with the one line and status 101; with
// all of them made, the program runs.
TEST(Startup, EachThreadOfTheStartRefusedEndsItWithTheOneLine) {
  // The runtime's four workers and eight blocking threads, then the start's own.
  constexpr int kStartThreads = 13;
  for (int refused = 1; refused <= kStartThreads + 1; ++refused) {
    SCOPED_TRACE("thread " + std::to_string(refused) + " refused");
    test::TempDir home;
    const std::string armed = std::string(app::kFaultStartThread) + "@" + std::to_string(refused) + "=fail";
    const auto run = test::run_invoke(home.path(), kHealthRequest, {{"TARVEND_FAULT_POINTS", armed}});
    if (refused > kStartThreads) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("Tarvend is running"), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, cannot_make_thread_line("Resource temporarily unavailable"));
    EXPECT_EQ(run.out, "");
  }
}
