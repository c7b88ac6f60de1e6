/*
 * Builds the provisioning runtime and its recovery services from the process-wide objects it is
 * given, then registers them in the application's shared state. Construction runs from the bottom
 * up: adapters and database provider, ticker, runtime, then the services that borrow the runtime's
 * supervisor and slots. Registration comes last, so a failure while building leaves the shared
 * state as it was.
 */
#include "provisioning_runtime/install.hpp"

#include "app/async_runtime.hpp"
#include "provisioning_runtime/recovery_services.hpp"
#include "provisioning_runtime/runtime.hpp"

namespace tarvend::provisioning_runtime {

using Code = RuntimeSafeErrorCode;

RuntimeResult<void> install_provisioning_runtime(app::AppHandle& app, RuntimeInstallation in) {
  auto& state = app.state();
  // Checked before anything is built, so a second installation opens no database provider and
  // creates no ticker.
  if (state.get<ProvisioningRuntime>()) return std::unexpected(Code::RuntimeAlreadyInitialized);

  auto adapters = ProductionAdapterRegistry::build_review_and_experiment_primary(in.database_path);
  auto database = SqliteRuntimeDatabaseProvider::new_production_initialized(in.database_path);
  if (!database) return std::unexpected(database.error());
  // Shared as const from here on: the runtime, the executors and the facade all use this one
  // provider.
  std::shared_ptr<const RuntimeDatabaseProvider> provider = std::move(*database);

  auto ticker_state = std::make_shared<AsyncTickerState>(kHeartbeatPeriod);
  auto ticker = std::make_shared<AppShellAsyncHeartbeatTicker>(ticker_state, app.runtime());
  // A replacement given by the caller wins; the shell's own spawner is created only when there is
  // none.
  std::shared_ptr<RuntimeTaskSpawner> spawner =
      in.spawner ? in.spawner : std::make_shared<AppShellRuntimeTaskSpawner>(app.runtime());
  std::shared_ptr<RuntimeEventSink> events =
      in.events ? in.events : std::make_shared<AppShellRuntimeEventSink>(app.shell());
  // This moves the owner steps out of `in`, so `in.owners` must not be read below; the other
  // fields used later are untouched.
  auto owners = std::make_shared<const store::schema::OwnerSteps>(std::move(in.owners));

  // Passing Available skips the runtime's own capability check; passing nothing leaves the check
  // to the runtime.
  auto runtime = ProvisioningRuntime::new_production(
      provider, in.claim_context, in.monotonic_clock, ticker, std::move(spawner), std::move(events), owners,
      in.schema_validated_at_startup ? std::optional(SchemaCapability::Available) : std::nullopt);
  // The ticker holds the runtime weakly, so it never keeps it alive.
  if (auto bound = ticker->bind_tick([weak = std::weak_ptr<RuntimeInner>(runtime->inner())] { heartbeat_tick(weak); });
      !bound) {
    // Returning here releases the runtime just built, as it has not been registered yet.
    return std::unexpected(bound.error());
  }

  // The services must share the runtime's own supervisor and slots, not fresh ones. The reference
  // stays valid because `runtime` is held until the function returns.
  const auto& inner = *runtime->inner();
  auto need_bridge = std::make_shared<CanonicalRecoveryNeedBridge>(CanonicalRecoveryNeedBridge{adapters});
  auto executors = std::make_shared<SharedExecutorFoundationProvider>(SharedExecutorFoundationProvider{
      SharedExecutorFoundation{provider, in.claim_context, inner.production->supervisor, inner.slots, in.leases,
                               adapters}});
  auto facade = std::make_shared<ProvisioningRecoveryRuntimeFacade>(ProvisioningRecoveryRuntimeFacade{
      in.transport, in.process_generation, provider, in.claim_context, inner.production->supervisor, executors,
      in.monotonic_clock});
  auto orchestration = std::make_shared<CanonicalRecoveryApplicationOrchestration>(
      CanonicalRecoveryApplicationOrchestration{in.transport, in.process_generation, facade, need_bridge,
                                                in.monotonic_clock});
  auto review = std::make_shared<ReviewRecoveryApplicationService>(ReviewRecoveryApplicationService{orchestration});
  auto experiment =
      std::make_shared<ExperimentRecoveryApplicationService>(ExperimentRecoveryApplicationService{orchestration});

  // In this order; the first type already registered ends the installation there.
  if (!state.manage(adapters) || !state.manage(need_bridge) || !state.manage(orchestration) ||
      !state.manage(review) || !state.manage(experiment) || !state.manage(executors) || !state.manage(facade) ||
      !state.manage(runtime)) {
    // The runtime is registered after its services, so code that finds it in the shared state can
    // also find them.
    return std::unexpected(Code::RuntimeAlreadyInitialized);
  }
  return {};
}

}  // namespace tarvend::provisioning_runtime
