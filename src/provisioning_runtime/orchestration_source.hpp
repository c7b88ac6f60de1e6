#pragma once
// The journal as the start-up scan and the audit scheduler read and write it, over
// the runtime's database provider: every operation opens its own connection
// (read-only for reads and scans, read-write for the deliveries) and closes it
// before it returns.
#include <memory>

#include "provisioning_runtime/startup_scanner.hpp"

namespace tarvend::provisioning_runtime {

class ProviderStartupOrchestrationSource final : public StartupOrchestrationSource {
 public:
  ProviderStartupOrchestrationSource(std::shared_ptr<const RuntimeDatabaseProvider> provider,
                                     std::shared_ptr<const store::schema::OwnerSteps> owners)
      : provider_(std::move(provider)), owners_(std::move(owners)) {}

  AuditStoreResult<std::vector<AuditStoreOutbox>> list_candidates(std::uint64_t limit) override;
  AuditStoreResult<std::uint64_t> count_candidates() override;
  AuditStoreResult<std::optional<AuditStoreOutbox>> read_outbox(const std::string& operation_id) override;
  AuditStoreResult<void> deliver_pending(const AuditStoreOutbox& row, const std::string& delivered_at) override;
  AuditStoreResult<void> retry_failed(const AuditStoreOutbox& row, const std::string& delivered_at) override;
  RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_business_candidates(const std::string& claim_owner_token,
                                                                             const std::string& now) override;
  RuntimeResult<std::vector<RuntimeIssueCandidate>> scan_final_audit_candidates() override;

 private:
  AuditStoreResult<void> deliver(const AuditStoreOutbox& row, const std::string& delivered_at,
                                 std::string_view expected_status);

  std::shared_ptr<const RuntimeDatabaseProvider> provider_;
  std::shared_ptr<const store::schema::OwnerSteps> owners_;
};

}  // namespace tarvend::provisioning_runtime
