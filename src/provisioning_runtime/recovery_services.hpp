#pragma once
// The production adapter registry and the recovery services that installation
// builds and registers as shared state. They carry the references the recovery
// paths will need and offer no operation yet; registering them once is what matters
// now (a second installation is refused on the first one already there).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/ports.hpp"
#include "provisioning_runtime/registries.hpp"

namespace tarvend::planning {
class OwnerAuthorityLeaseRegistry;
class PlanningAuthorityTransportFoundation;
}  // namespace tarvend::planning

namespace tarvend::provisioning_runtime {

// SHA-256 over the domain's bytes, then each part as its byte length (unsigned
// 64-bit big-endian) followed by its bytes; 64 lower-case hexadecimal digits.
std::string length_prefixed_hash(std::string_view domain, const std::vector<std::string_view>& parts);

struct PrimaryAdapterDescriptor {
  std::string descriptor_digest;
  std::string recovery_domain;
  std::string recovery_adapter_name;
};

struct ProductionAdapterRegistryCore {
  std::string database_path;
  PrimaryAdapterDescriptor review_primary;
  PrimaryAdapterDescriptor experiment_primary;
};

class ProductionAdapterRegistry {
 public:
  static std::shared_ptr<ProductionAdapterRegistry> build_review_and_experiment_primary(std::string database_path);
  const ProductionAdapterRegistryCore& core() const { return *core_; }

 private:
  explicit ProductionAdapterRegistry(std::shared_ptr<const ProductionAdapterRegistryCore> core)
      : core_(std::move(core)) {}
  std::shared_ptr<const ProductionAdapterRegistryCore> core_;
};

struct CanonicalRecoveryNeedBridge {
  std::shared_ptr<ProductionAdapterRegistry> adapters;
};

struct SharedExecutorFoundation {
  std::shared_ptr<const RuntimeDatabaseProvider> database;
  std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context;
  std::shared_ptr<RetainedOwnershipSupervisor> supervisor;
  std::shared_ptr<SlotCoordinator> slots;
  std::shared_ptr<planning::OwnerAuthorityLeaseRegistry> leases;
  std::shared_ptr<ProductionAdapterRegistry> adapters;
};

struct SharedExecutorFoundationProvider {
  SharedExecutorFoundation foundation;
};

struct ProvisioningRecoveryRuntimeFacade {
  std::shared_ptr<planning::PlanningAuthorityTransportFoundation> transport;
  std::string process_generation;
  std::shared_ptr<const RuntimeDatabaseProvider> database;
  std::shared_ptr<const provisioning_journal::ClaimOwnershipRepositoryContext> claim_context;
  std::shared_ptr<RetainedOwnershipSupervisor> supervisor;
  std::shared_ptr<SharedExecutorFoundationProvider> executors;
  std::shared_ptr<const time::MonotonicClock> clock;
};

struct CanonicalRecoveryApplicationOrchestration {
  std::shared_ptr<planning::PlanningAuthorityTransportFoundation> transport;
  std::string process_generation;
  std::shared_ptr<ProvisioningRecoveryRuntimeFacade> facade;
  std::shared_ptr<CanonicalRecoveryNeedBridge> need_bridge;
  std::shared_ptr<const time::MonotonicClock> clock;
};

struct ReviewRecoveryApplicationService {
  std::shared_ptr<CanonicalRecoveryApplicationOrchestration> orchestration;
};

struct ExperimentRecoveryApplicationService {
  std::shared_ptr<CanonicalRecoveryApplicationOrchestration> orchestration;
};

}  // namespace tarvend::provisioning_runtime
