#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "app/async_runtime.hpp"
#include "app/runtime_paths.hpp"
#include "shell/startup.hpp"
#include "ai_gateway/configuration.hpp"
#include "provisioning_journal/step_progress_schema.hpp"
#include "store/guard/guard.hpp"
#include "store/start_stage.hpp"
#include "child_process.hpp"
#include "deny_unshare.hpp"
#include "invoke_driver.hpp"
#include "reachable_program.hpp"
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
// the same way. Each row is a test of its own, skipped, with its reason, where the
// machine cannot run it.
namespace {

enum class ThreadLimit {
  SandboxRefusesClone3,
  OneProcess,
  PastTheRuntimesThreads,  // the main thread and the runtime's twelve
};

struct ThreadLimitRow {
  const char* name;
  bool desktop;
  ThreadLimit limit;
  const char* cause;
  // A row is told by its name.
  friend void PrintTo(const ThreadLimitRow& row, std::ostream* out) { *out << row.name; }
};

// Root is exempt from the process limit: the program runs as a user of its own. Not
// nobody: the limit counts every process of the user, and other tests run as nobody
// at the same time (a user already at the limit cannot even start the program).
constexpr uid_t kAlone = 54321;

std::vector<std::string> thread_limit_wrapper(ThreadLimit limit) {
  if (limit == ThreadLimit::SandboxRefusesClone3) return {test::deny_unshare_program().string(), test::kAndClone3};
  // The main thread and the runtime's twelve: the start's next thread is refused.
  constexpr int kMainAndRuntime = 13;
  const int processes = limit == ThreadLimit::OneProcess ? 1 : kMainAndRuntime;
  std::vector<std::string> wrapper = {"prlimit", "--nproc=" + std::to_string(processes)};
  if (::geteuid() == 0) {
    wrapper.insert(wrapper.end(), {"setpriv", "--reuid=" + std::to_string(kAlone),
                                   "--regid=" + std::to_string(kAlone), "--clear-groups"});
  }
  return wrapper;
}

// The lines of the dynamic loader's account of a run (LD_DEBUG=files) that name what it
// did last: the initialiser of a library it called, and whether it handed the
// program's own start control. Every line is "PID:\tWHAT: PATH".
struct LoaderAccount {
  std::string last_initialised;
  bool program_started = false;
};

LoaderAccount loader_account(const std::string& said, const std::string& program) {
  LoaderAccount account;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    const auto what = line.find(":\t");
    if (what == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(what + 2);
    if (rest.starts_with("calling init: ")) account.last_initialised = rest.substr(14);
    if (rest == "transferring control: " + program) account.program_started = true;
  }
  return account;
}

class ThreadsThatCannotBeMade : public ::testing::TestWithParam<ThreadLimitRow> {};

}  // namespace

TEST_P(ThreadsThatCannotBeMade, EndTheStartByName) {
  const ThreadLimitRow& row = GetParam();
  const std::vector<std::string> wrapper = thread_limit_wrapper(row.limit);
  if (row.limit != ThreadLimit::SandboxRefusesClone3 && !test::program_on_path(wrapper.front())) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD(wrapper.front() + " is not installed");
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
  // The desktop program, run as another user where the tests run as root: from the copy
  // every user runs.
  std::string desktop = TARVEND_DESKTOP_PATH;
  if (row.desktop && ::geteuid() == 0) {
    const auto copy = test::program_every_user_runs(desktop);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    desktop = copy->string();
  }
  if (row.desktop) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(desktop);
    test::TempDir scratch;
    // The loader says on standard error whose initialiser it calls, and when it hands
    // the program's own start control: where the program died, and whether before it.
    const auto ran = test::run_child(
        argv, {{"XDG_DATA_HOME", home.path().string()}, {"ASAN_OPTIONS", no_leak_check}, {"LD_DEBUG", "files"}}, "",
        scratch.path());
    run = {ran.exit_status, ran.out, ran.err};
    signal = ran.signal;
  } else {
    run = test::run_invoke(home.path(), kHealthRequest, {{"ASAN_OPTIONS", no_leak_check}}, wrapper);
  }
  if (run.status == test::kFilterNotInstalled && run.err.find("seccomp") != std::string::npos) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD(run.err);
  }
  // A start that could not make its threads has made nothing in the data folder.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  if (row.desktop && signal == SIGILL) {
    // The web engine's own allocator makes a thread as the engine's library is loaded,
    // before the program's start; refused it, the allocator ends the program with a
    // trap, and nothing of the start has run. (Where that allocator stands aside for the
    // system's, as it does beside the address sanitizer, the start is reached.) The
    // loader's account shows it: the trap came in the initialiser of the web engine's
    // library, and the program's own start was never handed control.
    const LoaderAccount account = loader_account(run.err, desktop);
    EXPECT_FALSE(account.program_started) << run.err;
    const std::string library = std::filesystem::path(account.last_initialised).filename().string();
    EXPECT_TRUE(library.starts_with("libjavascriptcoregtk-") || library.starts_with("libwebkit2gtk-"))
        << "the trap came in " << account.last_initialised << "\n" << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find(shell::kCannotStart), std::string::npos) << run.err;
    return;
  }
  EXPECT_EQ(run.status, 101) << run.err;
  EXPECT_NE(run.err.find(cannot_make_thread_line(row.cause)), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Tarvend is running"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Startup, ThreadsThatCannotBeMade,
    ::testing::Values(
        ThreadLimitRow{"a_sandbox_that_refuses_clone3", false, ThreadLimit::SandboxRefusesClone3,
                       "Operation not permitted"},
        ThreadLimitRow{"a_process_limit_reached", false, ThreadLimit::OneProcess, "Resource temporarily unavailable"},
        ThreadLimitRow{"a_process_limit_reached_past_the_runtimes_threads", false,
                       ThreadLimit::PastTheRuntimesThreads, "Resource temporarily unavailable"},
        ThreadLimitRow{"the_desktop_program_a_process_limit_reached", true, ThreadLimit::OneProcess,
                       "Resource temporarily unavailable"},
        ThreadLimitRow{"the_desktop_program_a_process_limit_reached_past_the_runtimes_threads", true,
                       ThreadLimit::PastTheRuntimesThreads, "Resource temporarily unavailable"}),
    [](const ::testing::TestParamInfo<ThreadLimitRow>& info) { return std::string(info.param.name); });

// A start whose check of the journal's tables finds no memory (the standard library
// throws std::bad_alloc inside it) refuses with the start's one record, naming the check
// and "out of memory", as when SQLite finds none there: never ended by a signal. The
// check runs after a fresh start's commit and in every start's check of its file; the
// file is left as it was, and the next start runs.
TEST(Startup, AStartWhoseCheckFindsNoMemoryRefusesInsteadOfAborting) {
  test::TempDir home;
  const auto file = home.path() / "local.morvik.desktop" / "morvik.sqlite3";
  const std::string armed = std::string(provisioning_journal::kFaultShapeMemory) + "=fail";
  struct Row {
    const char* start;
    std::string record;
  };
  const Row rows[] = {
      {"a fresh start, after its commit",
       "code=target-schema-invalid stage=post-commit-provisioning-contract-validator version=59 table=none "
       "retryable=false message=out of memory database_path="},
      {"a start on that file",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=manuscript-provisioning-operation-state-check version=40 "
       "table=manuscript_provisioning_operation_attempts retryable=false message=out of memory database_path="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.start);
    const auto before = test::file_contents(file);
    const auto run = test::run_invoke(home.path(), kHealthRequest, {{"TARVEND_FAULT_POINTS", armed}});
    EXPECT_GT(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Tarvend SQLite initialization failed: " + row.record + file.string() + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    if (!before.empty()) {
      EXPECT_EQ(test::file_contents(file), before);
    }
  }
  const auto run = test::run_invoke(home.path(), kHealthRequest);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Tarvend is running"), std::string::npos) << run.out;
}

// A lack of memory in any stage of the start (thrown as the stage begins, wherever its
// allocations are) ends the start with status 1 and a line naming that stage and "out
// of memory", never a signal: the store's record for its own stages and checks, the
// start's line for the others. The data folder is left as it was, and the next start
// is served.
TEST(Startup, ALackOfMemoryInAnyStageOfTheStartIsRefusedNamingTheStage) {
  struct Row {
    const char* stage;
    bool existing;  // on a data folder a start has filled, else on a fresh one
    std::string lines;
  };
  const std::string store = "Tarvend SQLite initialization failed: code=DB_INITIALIZATION_FAILED stage=";
  const std::string store_end = " version=61 table=none retryable=false database_path=DATABASE message=out of memory\n";
  const auto start_line = [](std::string_view stage) {
    return std::string(shell::kCannotStart) + std::string(stage) + ": out of memory\n";
  };
  const auto set_up_line = [](std::string_view stage) {
    return "Failed to setup app: error encountered during setup hook: " + std::string(stage) + ": out of memory\n";
  };
  const Row rows[] = {
      // Before the set-up step: no data folder is looked at.
      {"command-table", false, start_line("command-table")},
      // The set-up step, outside the store.
      {"provisioning-runtime", true, start_line("provisioning-runtime") + set_up_line("provisioning-runtime")},
      // The store's start: its open, the ladder's image on a fresh file, its own checks.
      {"open", true, store + "open" + store_end},
      {"fresh-schema-image", false, store + "fresh-schema-image" + store_end},
      {"foreign-key-check", true, store + "foreign-key-check" + store_end},
      {"experiment-switch-recovery-canonical-check", true,
       store + "experiment-switch-recovery-canonical-check" + store_end},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stage);
    test::TempDir home;
    const auto file = home.path() / "local.morvik.desktop" / "morvik.sqlite3";
    if (row.existing) {
      ASSERT_EQ(test::run_invoke(home.path(), kHealthRequest).status, 0);
    }
    const std::string before = test::file_contents(file);
    const std::string armed = std::string(store::kFaultStageMemory) + "@1+=fail:" + row.stage;
    const auto run = test::run_invoke(home.path(), kHealthRequest, {{"TARVEND_FAULT_POINTS", armed}});
    EXPECT_EQ(run.status, 1) << run.err;
    std::string lines = row.lines;
    if (const auto at = lines.find("DATABASE"); at != std::string::npos) lines.replace(at, 8, file.string());
    EXPECT_NE(run.err.find(lines), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (row.existing) {
      EXPECT_EQ(test::file_contents(file), before);
    }
    const auto next = test::run_invoke(home.path(), kHealthRequest);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("Tarvend is running"), std::string::npos) << next.out;
  }
}

// A lack of memory in the guard's own work, at an entry of its file layer that the
// start's first connection meets, refuses the start as SQLite's own lack of memory
// does: status 1, the stage, and "out of memory" with where; never a signal. The file
// is left as it was, and the next start is served.
TEST(Startup, ALackOfMemoryInTheGuardsFileLayerRefusesTheStartByName) {
  struct Row {
    const char* entry;
    const char* where;
  };
  const Row rows[] = {
      {"open", "SQLite's open of a file of the database"},
      {"lock", "a lock of the database file"},
      {"read", "a read of the database file"},
  };
  test::TempDir home;
  const auto file = home.path() / "local.morvik.desktop" / "morvik.sqlite3";
  ASSERT_EQ(test::run_invoke(home.path(), kHealthRequest).status, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    const std::string before = test::file_contents(file);
    const std::string armed = std::string(store::guard::kFaultNoMemory) + "@1+=fail:" + row.entry;
    const auto run = test::run_invoke(home.path(), kHealthRequest, {{"TARVEND_FAULT_POINTS", armed}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Tarvend SQLite initialization failed: code=DB_INITIALIZATION_FAILED stage="),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(" message=out of memory (" + std::string(store::guard::kNoMemoryInLayer) + row.where +
                           ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(test::file_contents(file), before);
    const auto next = test::run_invoke(home.path(), kHealthRequest);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("Tarvend is running"), std::string::npos) << next.out;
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
