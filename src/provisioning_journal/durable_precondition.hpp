#pragma once
// The durable precondition of a provisioning operation: a snapshot of everything in
// the store the operation stands on (the owner record, its file references and
// manuscript bindings, the managed root, its place in its chain and its
// predecessor's steps), written as restricted canonical JSON and hashed with
// SHA-256. The plan stores the hash; recomputing it later tells whether an existing
// operation still stands on the same ground. Everything here reads, inside the
// caller's write transaction; nothing writes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "provisioning_journal/contract.hpp"
#include "provisioning_journal/operation_state.hpp"
#include "provisioning_journal/step_records.hpp"
#include "store/sqlite.hpp"

namespace tarvend::provisioning_journal {

// The failure codes shared by the precondition and the atomic initializers.
enum class ProvisioningFailureCode : std::uint8_t {
  ActiveClaimConflict,
  OperationCasConflict,
  OperationInvalidInput,
  OperationStateUnavailable,
  RuntimeAdapterUnavailable,
  RuntimeInternalFailure,
  ContainmentBlocked,
  ReparseBlocked,
  WrongType,
  MutationConditionFailed,
  PhysicalUnavailable,
  PhysicalEffectIndeterminate,
  PhysicalIdentityMismatch,
  PhysicalPartialEffect,
  DurableAuthorityStale,
  DurableIdentityConflict,
  DurableNotFound,
  DurableInvalidOperationState,
  DurableRepositoryUnavailable,
  DurableInternalFailure,
};

template <class T>
using Precondition = std::expected<T, ProvisioningFailureCode>;

inline constexpr const char* kPreconditionDomain = "morvik.provisioning-durable-precondition";
inline constexpr std::int64_t kPreconditionVersion = 1;

struct DurablePreconditionRequest {
  std::string operation_id;
  ProvisioningScopeIdentity scope;
  std::optional<std::string> previous_operation_id;
  DurablePlanIntent intent = DurablePlanIntent::CreateDefault;
};

struct DurableOwnerFacts {
  DurablePlanOwnerType owner_type = DurablePlanOwnerType::Review;
  std::string owner_id;
  std::vector<std::string> identity_parts;
  bool deleted = false;
};

struct DurableManagedRootFacts {
  std::string id;
  std::string configured_root;
  std::int64_t schema_version = 0;
  bool deleted = false;
};

struct DurableBindingFacts {
  std::string id;
  std::string manuscript_channel;
  std::optional<std::string> default_folder_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> current_file_ref_id;
  std::int64_t schema_version = 0;
  bool deleted = false;
};

struct DurableFileRefFacts {
  std::string file_role;
  std::string id;
  std::string manuscript_channel;
  std::string resource_kind;
  std::string location_mode;
  std::string path_identity_key;
  std::int64_t schema_version = 0;
  bool deleted = false;
};

struct DurableOperationFacts {
  std::string operation_id;
  std::string root_operation_id;  // its own id when it starts its chain
  std::string phase;
  std::string operation_status;
  std::string final_verification_outcome;
  std::optional<std::string> result_classification;
  std::optional<std::string> next_action;
  std::int64_t revision = 0;
};

struct DurablePriorStepFacts {
  std::string step_id;
  std::string step_kind;
  std::string step_scope;
  std::string boundary;
  std::string effect_digest;
  std::string readback_digest;
  std::int64_t step_ordinal = 0;
  std::int64_t progress_revision = 0;
};

struct DurablePreconditionPayload {
  ProvisioningScopeIdentity scope;
  std::optional<DurableOwnerFacts> owner;
  std::optional<DurableManagedRootFacts> managed_root;
  std::optional<std::vector<DurableBindingFacts>> bindings;  // absent when the owner has no binding row
  std::vector<DurableFileRefFacts> file_refs;
  std::optional<DurableOperationFacts> current_leaf;
  std::optional<DurableOperationFacts> predecessor;
  std::vector<DurablePriorStepFacts> prior_steps;
  std::string domain = kPreconditionDomain;
  std::int64_t version = kPreconditionVersion;
  DurablePlanIntent intent = DurablePlanIntent::CreateDefault;
};

// The builder's result; never stored, it lives until the caller's plan insert.
struct DurablePreconditionToken {
  std::string operation_id;
  ProvisioningScopeIdentity scope;
  std::string precondition_hash;
  std::string canonical_text;
  DurablePreconditionPayload payload;
  std::string domain;
  std::int64_t version = 0;
  std::string repository_generation;
  std::string token_id;
  DurablePlanIntent intent = DurablePlanIntent::CreateDefault;
};

// What the retry and repair gates read of a predecessor.
struct ChainedPredecessorFacts {
  std::string predecessor_operation_id;
  std::string root_operation_id;
  std::vector<DurablePriorStepFacts> prior_steps;
  std::int64_t revision = 0;
};

enum class ShortRevalidationKind { Current, Stale, IdentityConflict, NotFound, Invalid, RepositoryUnavailable, InternalFailure };

struct ShortRevalidationOutcome {
  ShortRevalidationKind kind = ShortRevalidationKind::InternalFailure;
  std::optional<DurablePreconditionToken> token;  // only for Current
};

// ---- Restricted canonical JSON ----

// Appends the canonical text of `value`: no white space, integers only, strings
// with the RFC 8785 escapes, object members sorted by their keys' UTF-16 code
// units. A floating-point number or a text that is not UTF-8 fails.
Precondition<void> write_restricted_jcs(const json::Json& value, std::string& out);

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_lowercase(std::string_view bytes);

// The payload as its eleven-member JSON object, and its canonical text.
json::Json payload_value(const DurablePreconditionPayload& payload);
Precondition<std::string> canonical_payload_json(const DurablePreconditionPayload& payload);

// ---- Fact readers ----

// The owner record of the scope; nothing for a review, which has no record.
Precondition<std::optional<DurableOwnerFacts>> read_durable_owner(store::sqlite::Connection& db,
                                                                  const ProvisioningScopeIdentity& scope);

struct DurableChainFacts {
  std::optional<DurableOperationFacts> current_leaf;
  std::optional<DurableOperationFacts> predecessor;
  std::vector<DurablePriorStepFacts> prior_steps;
};
Precondition<DurableChainFacts> read_operation_facts(store::sqlite::Connection& db,
                                                     const DurablePreconditionRequest& request);

// The predecessor of a retry or repair request (its next action must be
// `expected_next_action`) and its steps.
Precondition<std::pair<ProvisioningOperationAttempt, std::vector<DurableStepProgressRow>>> read_predecessor_and_steps(
    store::sqlite::Connection& db, const DurablePreconditionRequest& request, std::string_view expected_next_action);

// True when no attempt other than `operation_id` continues the predecessor.
Precondition<bool> predecessor_is_current_leaf(store::sqlite::Connection& db, std::string_view predecessor_id,
                                               std::string_view operation_id);

DurableOperationFacts operation_facts(const ProvisioningOperationAttempt& attempt);
json::Json operation_value(const DurableOperationFacts& facts);
DurablePriorStepFacts prior_step_facts(const DurableStepProgressRow& row);

// ---- The builder ----

// One random version-4 UUID per process run, made on first use; it ties a
// precondition token to the process that built it.
const std::string& repository_generation();

class DurablePreconditionBuilder {
 public:
  // A builder for a given repository generation (a test plays two processes).
  explicit DurablePreconditionBuilder(std::string repository_generation);
  // The builder of this process run.
  static const DurablePreconditionBuilder& for_this_process();

  const std::string& generation() const { return generation_; }

  // The snapshot of the request. With `revalidation` an owner, binding or managed
  // root that has been soft-deleted is fingerprinted as it stands instead of refused.
  Precondition<DurablePreconditionToken> build_internal(store::sqlite::Connection& db,
                                                        const DurablePreconditionRequest& request,
                                                        bool revalidation) const;

  // The gates of chained operations.
  Precondition<ChainedPredecessorFacts> read_retry_facts_in_transaction(store::sqlite::Connection& db,
                                                                        const DurablePreconditionRequest& request) const;
  Precondition<ChainedPredecessorFacts> read_repair_facts_in_transaction(
      store::sqlite::Connection& db, const DurablePreconditionRequest& request) const;

  // Re-fingerprints an existing operation and compares with its plan.
  ShortRevalidationOutcome short_revalidate_in_transaction(store::sqlite::Connection& db,
                                                           std::string_view operation_id) const;

  // The token's hash for the plan insert of this operation, scope and intent, only
  // when the token was built by this process for exactly them.
  Precondition<std::string> canonical_hash_for_plan_insert(const DurablePreconditionToken& token,
                                                           std::string_view operation_id,
                                                           const ProvisioningScopeIdentity& scope,
                                                           DurablePlanIntent intent) const;

 private:
  std::string generation_;
};

}  // namespace tarvend::provisioning_journal

template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::ProvisioningFailureCode> {
  static constexpr std::array texts{std::string_view("PROVISIONING_ACTIVE_CLAIM_CONFLICT"),
                                    std::string_view("PROVISIONING_OPERATION_CAS_CONFLICT"),
                                    std::string_view("PROVISIONING_OPERATION_INVALID_INPUT"),
                                    std::string_view("PROVISIONING_OPERATION_STATE_UNAVAILABLE"),
                                    std::string_view("PROVISIONING_RUNTIME_ADAPTER_UNAVAILABLE"),
                                    std::string_view("PROVISIONING_RUNTIME_INTERNAL_FAILURE"),
                                    std::string_view("containment-blocked"),
                                    std::string_view("reparse-blocked"),
                                    std::string_view("wrong-type"),
                                    std::string_view("mutation-condition-failed"),
                                    std::string_view("physical-unavailable"),
                                    std::string_view("physical-effect-indeterminate"),
                                    std::string_view("physical-identity-mismatch"),
                                    std::string_view("physical-partial-effect"),
                                    std::string_view("durable-authority-stale"),
                                    std::string_view("durable-identity-conflict"),
                                    std::string_view("durable-not-found"),
                                    std::string_view("durable-invalid-operation-state"),
                                    std::string_view("durable-repository-unavailable"),
                                    std::string_view("durable-internal-failure")};
};
