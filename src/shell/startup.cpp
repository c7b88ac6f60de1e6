#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "experiment/lifecycle_token_store.hpp"
#include "shell/commands.hpp"
#include "app/registry.hpp"
#include "app/runtime_paths.hpp"
#include "shell/schema_owners.hpp"
#include "store/db.hpp"

namespace tarvend::shell {
using namespace ::tarvend::app;

ShellConfiguration default_configuration() {
  ShellConfiguration config;
  config.product_name = "Tarvend";
  config.version = "1.1.1";
  config.identifier = kIdentifier;
  config.description = "Tarvend local desktop application";
  config.windows.push_back(platform::WindowConfig{"main", "index.html", "Tarvend", 1200, 800, 960, 640});
  return config;
}

ProcessContext make_process_context() {
  ProcessContext context;
  context.process_generation = ids::new_uuid_v4();
  context.monotonic_clock = std::make_shared<time::SystemMonotonicClock>();
  context.utc_clock = std::make_shared<time::SystemRepositoryUtcClock>();
  return context;
}

RunEventHooks production_run_event_hooks() {
  RunEventHooks hooks;
  // Exit: the provisioning runtime shuts down first, then the planning transport.
  // Window destroyed: leases, planning writer, writable admissions, Save As guards.
  // Each subsystem adds its hook here as it lands.
  return hooks;
}

void handle_run_event(AppHandle& app, const RunEventHooks& hooks, const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEventKind::Exit:
    case platform::RunEventKind::ExitRequested:
      for (const auto& hook : hooks.on_exit) hook(app);
      break;
    case platform::RunEventKind::WindowDestroyed:
      for (const auto& hook : hooks.on_window_destroyed) hook(app, event.label);
      break;
  }
}

Result<void> register_process_state(AppHandle& app, const ProcessContext&) {
  // Shared objects are registered here, each once and in their fixed order, as the
  // subsystems that serve them land.
  // 1. The single-use preflight tokens of the experiment and run permanent delete.
  if (auto r = app.state().manage(std::make_shared<experiment::LifecycleTokenStore>()); !r) return fail(r.error());
  return {};
}

Result<void> setup_step(AppHandle& app, const ShellConfiguration& config, const ProcessContext&) {
  auto paths = RuntimePaths::resolve(app);
  if (!paths) return fail(paths.error());
  if (auto prepared = RuntimePaths::prepare(*paths); !prepared) return fail(prepared.error());
  (void)runtime_paths::select(app, *paths);

  // The database is created or upgraded and validated here, before any window
  // exists, so no command can reach a half-prepared file.
  auto database = store::initialize_database(app, all_owner_steps());
  if (!database) {
    std::cerr << "Tarvend SQLite initialization failed: " << database.error() << std::endl;
    return fail(database.error());
  }

  const platform::WindowConfig* main_window = nullptr;
  for (const auto& window : config.windows) {
    if (window.label == "main") main_window = &window;
  }
  if (main_window == nullptr) return fail("Tarvend main window configuration is missing");
  if (auto created = app.shell().create_window(*main_window); !created) return fail(created.error());

  std::cerr << "Tarvend WebView profile path: " << paths->webview_profile_dir.string() << std::endl;
  return {};
}

namespace {
struct ConfigJob {
  ShellConfiguration config;
  bool ok = false;
};

void* build_configuration(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = default_configuration();
    job->ok = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

// The configuration is built on a short-lived thread with an 8 MiB stack.
Result<ShellConfiguration> configuration_on_startup_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_configuration, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::cerr << "Tarvend shell configuration could not be built" << std::endl;
    std::exit(101);
  }
  return std::move(job.config);
}
}  // namespace

int run(platform::Shell& shell) {
  const ProcessContext context = make_process_context();
  AsyncRuntime runtime;
  AppHandle app(shell, runtime);
  if (auto registered = register_process_state(app, context); !registered) {
    std::cerr << registered.error() << std::endl;
    return 101;
  }
  const CommandRegistry registry(command_table());
  auto config = configuration_on_startup_thread();
  if (!config) {
    std::cerr << config.error() << std::endl;
    return 101;
  }
  const RunEventHooks hooks = production_run_event_hooks();

  platform::ShellCallbacks callbacks;
  callbacks.setup = [&] { return setup_step(app, *config, context); };
  callbacks.on_run_event = [&](const platform::RunEvent& event) { handle_run_event(app, hooks, event); };
  callbacks.on_invoke = [&](const std::string& command, const nlohmann::json& args, const std::string& window,
                            platform::Responder responder) {
    return registry.handle(app, command, args, window, std::move(responder));
  };
  const int status = shell.run(std::move(callbacks));
  runtime.shutdown();
  return status;
}

}  // namespace tarvend::shell
