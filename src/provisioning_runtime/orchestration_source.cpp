/*
 * Serves the start-up scan and the audit scheduler by opening a connection, making one journal or
 * scan call on it and translating the outcome into the caller's types. Audit reads and deliveries
 * answer with audit store errors, while the two candidate scans answer with runtime error codes.
 * Because no connection outlives its call, a row listed by one call may have changed before a
 * later call delivers it. Deliveries therefore hand the journal the status and revision that came
 * with the row.
 */
#include "provisioning_runtime/orchestration_source.hpp"

#include "provisioning_journal/runtime_queries.hpp"

namespace tarvend::provisioning_runtime {

namespace pj = provisioning_journal;

namespace {

// Replaces the provider's own error, so an audit method that cannot open the database reports this
// one code.
AuditStoreError provider_failure() { return AuditStoreError{true, RuntimeSafeErrorCode::RuntimeDatabaseProviderFailed}; }

}  // namespace

AuditStoreResult<std::vector<AuditStoreOutbox>> ProviderStartupOrchestrationSource::list_candidates(std::uint64_t limit) {
  auto db = provider_->open_read_only();
  if (!db) return std::unexpected(provider_failure());
  auto rows = pj::list_audit_delivery_candidates(*db, limit);
  if (!rows) return std::unexpected(map_repository_error(rows.error()));
  std::vector<AuditStoreOutbox> out;
  for (const auto& row : *rows) out.push_back(audit_store_outbox(row));
  return out;
}

AuditStoreResult<std::uint64_t> ProviderStartupOrchestrationSource::count_candidates() {
  auto db = provider_->open_read_only();
  if (!db) return std::unexpected(provider_failure());
  auto count = pj::count_audit_delivery_candidates(*db);
  if (!count) return std::unexpected(map_repository_error(count.error()));
  return *count;
}

AuditStoreResult<std::optional<AuditStoreOutbox>> ProviderStartupOrchestrationSource::read_outbox(const std::string& operation_id) {
  auto db = provider_->open_read_only();
  if (!db) return std::unexpected(provider_failure());
  auto row = pj::read_audit_state(*db, operation_id);
  if (!row) return std::unexpected(map_repository_error(row.error()));
  // Absence is no error: an operation without an audit row gives a successful result holding an
  // empty optional.
  if (!*row) return std::optional<AuditStoreOutbox>();
  return std::optional<AuditStoreOutbox>(audit_store_outbox(**row));
}

AuditStoreResult<void> ProviderStartupOrchestrationSource::deliver(const AuditStoreOutbox& row, const std::string& delivered_at,
                                                   std::string_view expected_status) {
  auto db = provider_->open_audit();
  if (!db) return std::unexpected(provider_failure());
  // The row's own status goes into the request and the caller's expectation is passed beside it.
  // Nothing here compares them: a row read as failed and given to deliver_pending goes out as
  // failed with pending expected.
  auto delivered = pj::deliver_audit(
      *db, pj::AuditDeliveryRequest{row.operation_id, row.delivery_status, delivered_at, row.revision},
      expected_status);
  if (!delivered) return std::unexpected(map_repository_error(delivered.error()));
  return {};
}

AuditStoreResult<void> ProviderStartupOrchestrationSource::deliver_pending(const AuditStoreOutbox& row,
                                                           const std::string& delivered_at) {
  return deliver(row, delivered_at, "pending");
}

AuditStoreResult<void> ProviderStartupOrchestrationSource::retry_failed(const AuditStoreOutbox& row, const std::string& delivered_at) {
  return deliver(row, delivered_at, "failed");
}

RuntimeResult<std::vector<RuntimeIssueCandidate>> ProviderStartupOrchestrationSource::scan_business_candidates(
    const std::string& claim_owner_token, const std::string& now) {
  auto db = provider_->open_read_only();
  // The scans share the provider's error type, so its code passes through unchanged.
  if (!db) return std::unexpected(db.error());
  return scan_sqlite_runtime_candidates(*db, *owners_, claim_owner_token, now);
}

RuntimeResult<std::vector<RuntimeIssueCandidate>> ProviderStartupOrchestrationSource::scan_final_audit_candidates() {
  auto db = provider_->open_read_only();
  if (!db) return std::unexpected(db.error());
  return scan_sqlite_audit_candidates(*db);
}

}  // namespace tarvend::provisioning_runtime
