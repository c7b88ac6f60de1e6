#pragma once
// What the provisioning runtime asks of the journal: the claims of active operations
// that went stale in this process or were left by an earlier one, the reads of the
// audit outbox, and the delivery of one outbox row into the operation log. Each
// function works on the caller's connection; only the delivery opens (and ends) a
// transaction of its own.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning_journal/operation_state.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

inline constexpr const char* kOutboxDeliveryConflictCode = "PROVISIONING_OUTBOX_DELIVERY_CONFLICT";

// A claim older than this (milliseconds since its later heartbeat or progress) is
// stale when it belongs to the current process.
inline constexpr std::int64_t kStaleClaimThresholdMs = 300000;

// An active operation's claim that the runtime reports: "stale" (this process took it
// and has not touched it for the threshold) or "crash" (an earlier process took it).
struct StaleClaimCandidate {
  std::string reason;
  ProvisioningActiveClaim claim;
  ProvisioningOperationAttempt attempt;
};

inline constexpr const char* kStaleReason = "stale";
inline constexpr const char* kCrashReason = "crash";

// The claims of active attempts, by `claimed_at`, then `claim_id`: every claim whose
// owner token is not `claim_owner_token` (reason crash), and those of this process
// that are stale at `now` (an RFC 3339 text). A claim whose attempt has gone is
// skipped.
RepositoryResult<std::vector<StaleClaimCandidate>> list_stale_or_crash_claim_candidates(
    store::sqlite::Connection& db, std::string_view claim_owner_token, std::string_view now);

// The outbox row of an operation, nothing when it has none.
RepositoryResult<std::optional<ProvisioningAuditOutbox>> read_audit_state(store::sqlite::Connection& db,
                                                                          std::string_view operation_id);

// Means "no limit" to list_audit_delivery_candidates.
inline constexpr std::uint64_t kNoCandidateLimit = std::numeric_limits<std::uint64_t>::max();

// The pending and failed rows, oldest `updated_at` first (ties by operation id), at
// most `limit` of them (0 lists nothing and reads nothing).
RepositoryResult<std::vector<ProvisioningAuditOutbox>> list_audit_delivery_candidates(store::sqlite::Connection& db,
                                                                                     std::uint64_t limit);
RepositoryResult<std::uint64_t> count_audit_delivery_candidates(store::sqlite::Connection& db);

// One delivery as the caller saw the row.
struct AuditDeliveryRequest {
  std::string operation_id;
  std::string expected_delivery_status;  // "pending" or "failed"
  std::string delivered_at;              // RFC 3339 UTC with milliseconds
  std::int64_t expected_revision = 0;
};

// In one BEGIN IMMEDIATE: checks the row (revision and status as expected) and its
// terminal root or aggregate attempt, writes the operation's `operation_logs` row
// (an existing live row of the same id counts as written), reads it back and moves
// the row to "delivered", or to "failed" when no log row could be written. Answers
// the row as committed. `db` must be read-write and outside any transaction.
RepositoryResult<ProvisioningAuditOutbox> deliver_audit(store::sqlite::Connection& db,
                                                        const AuditDeliveryRequest& request,
                                                        std::string_view expected_status);

// The parts of the operation log row that depend on the attempt.
std::string audit_log_target_json(const ProvisioningOperationAttempt& attempt);
std::string audit_log_feedback_json(const ProvisioningOperationAttempt& attempt);
std::string audit_log_summary(const ProvisioningOperationAttempt& attempt);

}  // namespace tarvend::provisioning_journal
