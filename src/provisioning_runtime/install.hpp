#pragma once
// Installation of the provisioning runtime into the application's shared state,
// right after the database is ready and before any window exists.
#include <memory>
#include <string>

#include "app/app.hpp"
#include "common/time.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/codes.hpp"
#include "provisioning_runtime/ports.hpp"
#include "store/schema/owner_steps.hpp"

namespace tarvend::planning {
class OwnerAuthorityLeaseRegistry;
class PlanningAuthorityTransportFoundation;
}  // namespace tarvend::planning

namespace tarvend::provisioning_runtime {

// The process-wide objects the runtime is built over.
struct RuntimeInstallation {
  // The database file as the store's start-up left it; never created here.
  std::string database_path;
  std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context;
  std::string process_generation;
  std::shared_ptr<planning::PlanningAuthorityTransportFoundation> transport;
  std::shared_ptr<planning::OwnerAuthorityLeaseRegistry> leases;
  // The clock that starts at zero, shared with the planning transport.
  std::shared_ptr<const time::MonotonicClock> monotonic_clock;
  // The schema owners' checks, for the schema capability check.
  store::schema::OwnerSteps owners;
  // Set when the store's start-up has just validated this file's whole schema at the
  // current version (what the capability check validates): the runtime is built as
  // available without a second validation. Unset, it checks on its own connection.
  bool schema_validated_at_startup = false;
  // Tests replace where background work runs and where events go; by default the
  // work runs on the shell's blocking pool and events go to the page.
  std::shared_ptr<RuntimeTaskSpawner> spawner;
  std::shared_ptr<RuntimeEventSink> events;
};

// Builds the runtime (its capability checked once), binds the heartbeat ticker
// without starting it, and registers the adapter registry, the recovery services and
// then the runtime. Starts nothing. PROVISIONING_RUNTIME_ALREADY_INITIALIZED when a
// runtime or one of its services is already registered;
// PROVISIONING_RUNTIME_DATABASE_PROVIDER_FAILED when the file is not there.
RuntimeResult<void> install_provisioning_runtime(app::AppHandle& app, RuntimeInstallation installation);

// The start-up line's text for a failed installation.
inline constexpr const char* kActivationFailedLine = "Tarvend Provisioning Runtime activation failed: ";
inline constexpr const char* kActivationFailedError = "Provisioning Runtime activation failed";

}  // namespace tarvend::provisioning_runtime
