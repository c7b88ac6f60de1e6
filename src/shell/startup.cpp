#include "shell/startup.hpp"

#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_gateway/configuration.hpp"
#include "ai_gateway/material_gate.hpp"
#include "ai_gateway/stream_coordinator.hpp"
#include "ai_material/material_selection.hpp"
#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "files/fs_ops.hpp"
#include "files/manuscript_save_as_target_guard.hpp"
#include "files/manuscript_writable_admission.hpp"
#include "experiment/lifecycle_token_store.hpp"
#include "shell/commands.hpp"
#include "app/registry.hpp"
#include "app/runtime_paths.hpp"
#include "shell/fresh_schema_image.hpp"
#include "shell/schema_owners.hpp"
#include "planning/owner_authority_lease.hpp"
#include "planning/planning_authority_transport.hpp"
#include "provisioning_runtime/install.hpp"
#include "provisioning_runtime/runtime.hpp"
#include "platform/heap_policy.hpp"
#include "platform/opener.hpp"
#include "store/db.hpp"
#include "store/start_stage.hpp"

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
  hooks.on_exit.push_back([](AppHandle& app) {
    if (auto runtime = app.state().get<provisioning_runtime::ProvisioningRuntime>()) runtime->shutdown_production();
  });
  hooks.on_exit.push_back([](AppHandle& app) {
    if (auto transport = app.state().get<planning::PlanningAuthorityTransportFoundation>()) transport->shutdown();
  });
  hooks.on_window_destroyed.push_back([](AppHandle& app, const std::string& label) {
    if (auto leases = app.state().get<planning::OwnerAuthorityLeaseRegistry>()) (void)leases->release_caller(label);
  });
  hooks.on_window_destroyed.push_back([](AppHandle& app, const std::string& label) {
    if (auto transport = app.state().get<planning::PlanningAuthorityTransportFoundation>()) {
      transport->revoke_window(label);
    }
  });
  hooks.on_window_destroyed.push_back([](AppHandle& app, const std::string& label) {
    if (auto admissions = app.state().get<files::ManuscriptWritableAdmissionAuthority>()) {
      (void)admissions->detach_caller(label);
    }
  });
  // A Save As guard past its effect boundary outlives its window (see detach_caller).
  hooks.on_window_destroyed.push_back([](AppHandle& app, const std::string& label) {
    if (auto guards = app.state().get<files::ManuscriptSaveAsTargetGuardAuthority>()) {
      (void)guards->detach_caller(label);
    }
  });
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

namespace {

// A time in milliseconds from 1 to `most` set in the environment variable `name`;
// nullopt where it is not set.
Result<std::optional<std::chrono::milliseconds>> milliseconds_from_environment(const char* name, std::uint32_t most) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::optional<std::chrono::milliseconds>();
  const std::string_view text(value);
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > most) {
    return fail(std::string(name) + " must be 1 to " + std::to_string(most) + " milliseconds");
  }
  return std::optional<std::chrono::milliseconds>(ms);
}

}  // namespace

Result<StartupSeams> test_seams_from_environment() {
  StartupSeams seams;
  std::optional<ai_gateway::ProviderConfigurationDeps> deps;
  if (const char* store = std::getenv("TARVEND_TEST_CREDENTIAL_STORE")) {
    if (std::string_view(store) != "memory") return fail("TARVEND_TEST_CREDENTIAL_STORE must be memory");
    deps = ai_gateway::default_provider_configuration_deps();
    deps->open_store = ai_gateway::memory_credential_stores();
  }
  if (const char* base = std::getenv("TARVEND_TEST_PROVIDER_BASE_URL")) {
    auto parsed = ai_gateway::parse_loopback_endpoint_base(base);
    if (!parsed) return fail("TARVEND_TEST_PROVIDER_BASE_URL " + parsed.error());
    if (!deps) deps = ai_gateway::default_provider_configuration_deps();
    deps->endpoint_base = *parsed;
  }
  if (deps) seams.provider_configuration = std::make_shared<const ai_gateway::ProviderConfigurationDeps>(std::move(*deps));
  if (const char* program = std::getenv("TARVEND_TEST_OPEN_PROGRAM")) {
    if (program[0] != '/') return fail("TARVEND_TEST_OPEN_PROGRAM must be an absolute path");
    seams.opener = platform::make_system_opener({program, false});
  }
  if (auto ms = milliseconds_from_environment("TARVEND_TEST_AI_STREAM_TOTAL_TIMEOUT_MS", 30000); !ms) {
    return fail(ms.error());
  } else {
    seams.ai_stream_total_timeout = *ms;
  }
  if (auto ms = milliseconds_from_environment("TARVEND_TEST_STARTUP_BUSY_TIMEOUT_MS", store::kStartupBusyTimeoutMs);
      !ms) {
    return fail(ms.error());
  } else {
    seams.startup_busy_timeout = *ms;
  }
  if (const char* limit = std::getenv("TARVEND_TEST_FILE_SYSTEM")) {
    seams.file_system_limit = files::parse_file_system_limit(limit);
    if (!seams.file_system_limit) {
      return fail("TARVEND_TEST_FILE_SYSTEM must be no-unnamed-files, no-hard-links or no-exclusive-rename");
    }
  }
  return seams;
}

Result<void> register_process_state(AppHandle& app, const ProcessContext& context, const StartupSeams& seams) {
  // Shared objects are registered here, each once and in this fixed order: the
  // lifecycle token store, the provider configuration service, the AI streaming
  // state, the owner authority lease registry, the planning authority transport, the
  // writable-admission authority, the Save As target guard.
  auto& state = app.state();
  auto manage = [&state](auto object) -> Result<void> {
    if (auto managed = state.manage(std::move(object)); !managed) return fail(managed.error());
    return {};
  };
  // The single-use preflight tokens of the experiment and run permanent delete.
  if (auto r = manage(std::make_shared<experiment::LifecycleTokenStore>()); !r) return r;
  // The provider configuration service: its default construction, or the stores and
  // endpoints that tarvend-invoke's test seams name.
  if (auto r = manage(seams.provider_configuration
                          ? std::make_shared<ai_gateway::ProviderConfigurationService>(*seams.provider_configuration)
                          : std::make_shared<ai_gateway::ProviderConfigurationService>());
      !r) {
    return r;
  }
  // The registry of running and recently ended AI streams, empty.
  platform::http::Timeouts stream_timeouts;
  if (seams.ai_stream_total_timeout) stream_timeouts.total = *seams.ai_stream_total_timeout;
  if (auto r = manage(std::make_shared<ai_gateway::AIStreamingState>(stream_timeouts)); !r) return r;
  if (auto r = manage(planning::OwnerAuthorityLeaseRegistry::from_process_generation(context.process_generation)); !r) {
    return r;
  }
  if (auto r = manage(planning::PlanningAuthorityTransportFoundation::create(context.process_generation,
                                                                             context.monotonic_clock));
      !r) {
    return r;
  }
  if (auto r = manage(files::ManuscriptWritableAdmissionAuthority::from_process_generation(context.process_generation));
      !r) {
    return r;
  }
  if (auto r = manage(files::ManuscriptSaveAsTargetGuardAuthority::from_process_generation(context.process_generation));
      !r) {
    return r;
  }
  return {};
}

store::schema::OwnerSteps startup_owner_steps() {
  auto owners = all_owner_steps();
  owners.fresh_image = fresh_schema_image();
  return owners;
}

Result<void> setup_step(AppHandle& app, const ShellConfiguration& config, const ProcessContext& context) {
  store::StartStage stage("runtime-paths");
  auto paths = RuntimePaths::resolve(app);
  if (!paths) return fail(paths.error());
  if (auto prepared = RuntimePaths::prepare(*paths); !prepared) return fail(prepared.error());
  (void)runtime_paths::select(app, *paths);

  // The database is created or upgraded and validated here, before any window
  // exists, so no command can reach a half-prepared file.
  stage.next("database");
  auto database = store::initialize_database(app, startup_owner_steps());
  if (!database) {
    std::cerr << "Tarvend SQLite initialization failed: " << database.error() << std::endl;
    return fail(database.error());
  }

  // The authorised-material gate reads the same file, read-only, through the
  // attachments' selection reader.
  stage.next("material-gate");
  if (auto r = app.state().manage(std::make_shared<ai_gateway::AuthorizedMaterialRuntime>(
          ai_gateway::AuthorizedMaterialRuntime{database->string(), ai_material::gateway_material_selection_reader()}));
      !r) {
    return fail(r.error());
  }

  // The provisioning runtime is installed over the ready database file; it starts
  // nothing until the main window reports ready.
  stage.next("provisioning-runtime");
  provisioning_runtime::RuntimeInstallation installation;
  installation.database_path = database->string();
  installation.claim_context = std::make_shared<const provisioning_journal::ClaimOwnershipRepositoryContext>(
      provisioning_journal::ClaimOwnershipRepositoryContext{context.process_generation, context.utc_clock});
  installation.process_generation = context.process_generation;
  installation.transport = app.state().get<planning::PlanningAuthorityTransportFoundation>();
  installation.leases = app.state().get<planning::OwnerAuthorityLeaseRegistry>();
  installation.monotonic_clock = context.monotonic_clock;
  installation.owners = all_owner_steps();
  // initialize_database validated the whole schema of this file at version 61
  // moments ago; the runtime takes that instead of validating it again.
  installation.schema_validated_at_startup = true;
  if (auto installed = provisioning_runtime::install_provisioning_runtime(app, std::move(installation)); !installed) {
    std::cerr << provisioning_runtime::kActivationFailedLine
              << provisioning_runtime::enumerator_name(installed.error()) << std::endl;
    return fail(provisioning_runtime::kActivationFailedError);
  }

  stage.next("main-window");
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
  bool lacked_memory = false;
};

void* build_configuration(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = default_configuration();
    job->ok = true;
  } catch (const std::bad_alloc&) {
    job->lacked_memory = true;
  } catch (...) {
    job->ok = false;
  }
  return nullptr;
}

// The configuration is built on a short-lived thread with an 8 MiB stack; where the
// system will not make it, kThreadCannotBeMade and why, as for the runtime's threads.
Result<ShellConfiguration> configuration_on_startup_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = fault::hit(kFaultStartThread) ? EAGAIN : pthread_create(&thread, &attr, &build_configuration, &job);
  const std::string refused = rc != 0 ? thread_refusal_cause(rc, &attr) : std::string();
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string(kThreadCannotBeMade) + refused);
  pthread_join(thread, nullptr);
  if (job.lacked_memory) return fail("configuration: " + std::string(kOutOfMemory));
  if (!job.ok) {
    std::cerr << "Tarvend shell configuration could not be built" << std::endl;
    std::exit(101);
  }
  return std::move(job.config);
}

// The status of a start that ends with `why`: 1 for a lack of memory, as for every
// failed set-up; 101 for a thread the system will not make for another reason.
int refused_start_status(std::string_view why) { return why.ends_with(kOutOfMemory) ? 1 : 101; }

}  // namespace

int run(platform::Shell& shell, const StartupSeams& seams, const std::function<void(AppHandle&)>& started) {
  // Before any thread of ours or of the shell may touch SQLite.
  store::sqlite::configure_library();
  // A lack of memory anywhere in the start ends it with one line naming the stage it
  // was found in (kCannotStart, "STAGE: out of memory") and status 1, never by a
  // signal; the set-up step, which the shell calls, answers its own as a failed set-up.
  // Once requests are served, each answers its own.
  bool serving = false;
  const auto lack_of_memory = [] {
    const std::string_view stage = store::StartStage::failed();
    return std::string(stage.empty() ? "start" : stage) + ": " + std::string(kOutOfMemory);
  };
  try {
    platform::StartMemoryReserve reserve;
    store::StartStage stage("process-context");
    const ProcessContext context = make_process_context();
    stage.next("async-runtime");
    AsyncRuntime runtime;
    if (!runtime.start_failure().empty()) {
      std::cerr << kCannotStart << runtime.start_failure() << std::endl;
      return refused_start_status(runtime.start_failure());
    }
    stage.next("process-state");
    AppHandle app(shell, runtime);
    if (seams.opener) shell.set_opener(seams.opener);
    if (seams.file_system_limit) files::limit_system_file_system(*seams.file_system_limit);
    if (seams.startup_busy_timeout) store::set_startup_busy_timeout(*seams.startup_busy_timeout);
    if (auto registered = register_process_state(app, context, seams); !registered) {
      std::cerr << registered.error() << std::endl;
      return 101;
    }
    stage.next("command-table");
    const CommandRegistry registry(command_table());
    stage.next("configuration");
    auto config = configuration_on_startup_thread();
    if (!config) {
      std::cerr << kCannotStart << config.error() << std::endl;
      return refused_start_status(config.error());
    }
    stage.next("shell");
    const RunEventHooks hooks = production_run_event_hooks();

    platform::ShellCallbacks callbacks;
    callbacks.setup = [&]() -> Result<void> {
      try {
        auto setup = setup_step(app, *config, context);
        if (setup) reserve.release();
        if (setup && started) started(app);
        serving = setup.has_value();
        return setup;
      } catch (const std::bad_alloc&) {
        std::string why = lack_of_memory();
        std::cerr << kCannotStart << why << std::endl;
        return fail(std::move(why));
      }
    };
    callbacks.on_run_event = [&](const platform::RunEvent& event) { handle_run_event(app, hooks, event); };
    callbacks.on_invoke = [&](const std::string& command, const nlohmann::json& args,
                              const platform::RequestText& text, const std::string& window,
                              platform::Responder responder) {
      return registry.handle(app, command, args, text, window, std::move(responder));
    };
    const int status = shell.run(std::move(callbacks));
    runtime.shutdown();
    return status;
  } catch (const std::bad_alloc&) {
    if (serving) throw;
    std::cerr << kCannotStart << lack_of_memory() << std::endl;
    return 1;
  }
}

}  // namespace tarvend::shell
