#pragma once
// The creation of a new create-default operation for one owner scope, completely or
// not at all: the request is checked and the immutable plan derived before any
// SQL; then, inside one BEGIN IMMEDIATE, the durable precondition is fingerprinted
// and the attempt, its claim, the plan, the intended steps and (for a literature
// aggregate) the two child summaries are written, read back and committed.
#include <expected>
#include <optional>
#include <string>

#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/durable_precondition.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_journal/step_progress.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

inline constexpr const char* kMainlinePlannerVersion = "mv12-a3-mainline-v1";

inline constexpr const char* kMainlineScopeConflict = "PROVISIONING_MAINLINE_SCOPE_CONFLICT";
inline constexpr const char* kMainlineIdentityInvalid = "PROVISIONING_MAINLINE_IDENTITY_INVALID";
inline constexpr const char* kMainlineDescriptorConflict = "PROVISIONING_MAINLINE_DESCRIPTOR_CONFLICT";
inline constexpr const char* kMainlinePlanEncodingFailed = "PROVISIONING_MAINLINE_PLAN_ENCODING_FAILED";
inline constexpr const char* kMainlineRepositoryBusy = "PROVISIONING_MAINLINE_REPOSITORY_BUSY";
inline constexpr const char* kMainlineCommitFailed = "PROVISIONING_MAINLINE_COMMIT_FAILED";

struct MainlineAtomicInitializationRequest {
  std::string operation_id;
  ProvisioningScopeIdentity scope;
  std::string descriptor_key;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string created_at;
};

// The operation as read back before the commit, or a bare code text. The
// connection (foreign keys on, no transaction open) is out of any transaction on
// every return.
std::expected<AtomicDurableAttemptResult, std::string> initialize_mainline_operation_atomically(
    store::sqlite::Connection& db, const ClaimOwnershipRepositoryContext& context,
    const MainlineAtomicInitializationRequest& request,
    const DurablePreconditionBuilder& builder = DurablePreconditionBuilder::for_this_process());

}  // namespace tarvend::provisioning_journal
