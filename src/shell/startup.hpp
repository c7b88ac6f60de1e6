#pragma once
// The program's spine: process identity and clocks, shared state, the command
// registry, the shell configuration, the set-up step and the run-event handler.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "platform/shell.hpp"
#include "app/app.hpp"

namespace tarvend::ai_gateway {
struct ProviderConfigurationDeps;
}
namespace tarvend::files {
enum class FileSystemLimit;
}

namespace tarvend::shell {
using namespace ::tarvend::app;

struct ShellConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<platform::WindowConfig> windows;
};

// The program's fixed configuration: product "Tarvend", identifier
// "local.morvik.desktop", one window `main`.
ShellConfiguration default_configuration();

inline constexpr const char* kIdentifier = "local.morvik.desktop";
// The line a start that cannot go on writes before it ends with a non-zero status, as
// "Tarvend cannot start: a thread cannot be made: Resource temporarily unavailable".
inline constexpr const char* kCannotStart = "Tarvend cannot start: ";

// Made once per process before anything else.
struct ProcessContext {
  std::string process_generation;  // hyphenated lower-case version-4 UUID
  std::shared_ptr<time::MonotonicClock> monotonic_clock;
  std::shared_ptr<time::RepositoryUtcClock> utc_clock;
};

ProcessContext make_process_context();

// What the run-event handler calls: on exit (and exit requested), in order; on a
// destroyed window, in order, with the window's label. Each hook looks up its own
// registered object and does nothing when it is not registered.
struct RunEventHooks {
  std::vector<std::function<void(AppHandle&)>> on_exit;
  std::vector<std::function<void(AppHandle&, const std::string& label)>> on_window_destroyed;
};

RunEventHooks production_run_event_hooks();

void handle_run_event(AppHandle& app, const RunEventHooks& hooks, const platform::RunEvent& event);

// What tarvend-invoke may replace so that tests reach no real key chain and no real
// provider; the desktop program replaces nothing.
struct StartupSeams {
  // The provider configuration's stores and endpoints.
  std::shared_ptr<const ai_gateway::ProviderConfigurationDeps> provider_configuration;
  // The opener that hands paths to the desktop.
  std::shared_ptr<platform::Opener> opener;
  // A shorter total time-out of every streamed AI call than the production 30 s.
  std::optional<std::chrono::milliseconds> ai_stream_total_timeout;
  // What every folder's file system is made to refuse, as a USB stick's or a share's would.
  std::optional<files::FileSystemLimit> file_system_limit;
  // A shorter time than the production 60 s that a start waits for a file another
  // process holds.
  std::optional<std::chrono::milliseconds> startup_busy_timeout;
};

// The seams tarvend-invoke reads from its environment:
//   TARVEND_TEST_CREDENTIAL_STORE=memory        every key-chain slot in memory, empty at start
//   TARVEND_TEST_PROVIDER_BASE_URL=http://127.0.0.1:PORT (or localhost, [::1])
//                                               scheme, host and port of every preset's endpoint
//   TARVEND_TEST_OPEN_PROGRAM=/ABSOLUTE/PATH    the program started in place of xdg-open (also
//                                               for reveal, which then asks no file manager)
//   TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS=N   the total time-out of a streamed AI call
//                                               (1 to 30000 milliseconds)
//   TARVEND_TEST_FILE_SYSTEM=no-unnamed-files   every file system refuses unnamed files;
//                            no-hard-links      hard links too;
//                            no-exclusive-rename and renameat2's RENAME_NOREPLACE too
//   TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS=N      how long the start waits for a file another
//                                               process holds (1 to 60000 milliseconds)
// Any other value is refused with one line that names the variable.
Result<StartupSeams> test_seams_from_environment();

// Registers the shared objects that exist before the set-up step, each once, in
// their fixed order. A second registration of a type is fatal.
Result<void> register_process_state(AppHandle& app, const ProcessContext& context, const StartupSeams& seams = {});

// The set-up step: runtime paths, database, provisioning runtime, window `main`.
Result<void> setup_step(AppHandle& app, const ShellConfiguration& config, const ProcessContext& context);

// Full start-up on the given shell; returns the process exit status. `started`, when
// given, is called once the set-up step has succeeded, before the first request: tests
// use it to reach the running program's shared objects.
int run(platform::Shell& shell, const StartupSeams& seams = {},
        const std::function<void(AppHandle&)>& started = nullptr);

}  // namespace tarvend::shell
