#pragma once
// The creation of the successor of a terminal operation: a retry or repair that
// names the terminal one as its predecessor and the chain's first operation as its
// root, with its own attempt, claim, immutable plan, intended steps and (literature
// aggregate) fresh child summaries. One BEGIN IMMEDIATE checks the predecessor,
// writes the successor and reads it back before the commit; a deferred read
// transaction reads it back once more after the commit. An identical request that
// arrives again is recognised and answered from the stored operation without a
// write. Every answer is an outcome value, including how a failed commit stands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/durable_precondition.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

inline constexpr const char* kChainedPlannerVersion = "mv12-r1-r-v1";

// Fires right before the deferred read transaction that confirms a landed commit.
inline constexpr const char* kFaultChainedVerify = "provisioning_journal.chained.verify";

enum class ChainedOutcome {
  Initialized,
  AuthoritativeExisting,
  TerminalExisting,
  RecoveryRequiredExisting,
  IdentityConflict,
  PredecessorNotFound,
  PredecessorRevisionMismatch,
  PredecessorNotCurrentLeaf,
  PredecessorActionMismatch,
  PredecessorRecoveryRequired,
  RetryNotAllowed,
  RepairNotAllowed,
  ActiveClaimConflict,
  DurableAuthorityStale,
  RepositoryBusy,
  RepositoryUnavailable,
  KnownNotCommitted,             // the commit failed in a way that proves nothing landed
  ProvisioningRecoveryRequired,  // the stored state is incomplete, or the commit's effect is in doubt
  InternalInvariantFailure,
};

// The outcome's name, its debug text.
std::string_view outcome_name(ChainedOutcome outcome);

struct ChainedAtomicInitializationRequest {
  std::string operation_id;
  ProvisioningScopeIdentity scope;
  std::string predecessor_operation_id;
  std::string authorization_id;
  std::string descriptor_key;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string created_at;
  std::int64_t predecessor_expected_revision = 0;
  DurablePlanIntent intent = DurablePlanIntent::Retry;  // retry or repair
};

// Always built from rows read back from the database.
struct ChainedInitializationAuthority {
  std::string operation_id;
  std::string predecessor_operation_id;
  std::string root_operation_id;
  std::int64_t attempt_revision = 0;
  std::optional<std::string> claim_id;
  std::string plan_id;
  std::string plan_identity_fingerprint;
  std::string precondition_snapshot_hash;
  std::int64_t step_count = 0;
  bool operator==(const ChainedInitializationAuthority&) const = default;
};

struct ChainedAtomicInitializationResult {
  ChainedOutcome outcome = ChainedOutcome::InternalInvariantFailure;
  // Present for Initialized and the three existing outcomes.
  std::optional<ChainedInitializationAuthority> authority;
};

// The connection has foreign keys on and no transaction open, and has none open
// on return.
ChainedAtomicInitializationResult initialize_inner_with_connection(
    store::sqlite::Connection& db, const ClaimOwnershipRepositoryContext& context,
    const ChainedAtomicInitializationRequest& request,
    const DurablePreconditionBuilder& builder = DurablePreconditionBuilder::for_this_process());

}  // namespace tarvend::provisioning_journal
