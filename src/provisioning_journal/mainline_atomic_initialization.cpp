/*
 * Derives a canonical plan from the request and stores it with its attempt, claim and steps under
 * a single write lock. The descriptor shapes the plan, and the plan supplies the id, fingerprint
 * and step skeletons of the insert input. The precondition hash is the one input taken from the
 * database, so it is computed after the transaction opens. Each failure leaves early with a code
 * text, and the result is handed out only once the commit has succeeded.
 */
#include "provisioning_journal/mainline_atomic_initialization.hpp"

#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "provisioning_journal/plan_identity.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

namespace {

std::unexpected<std::string> mainline_failure(std::string_view code) { return std::unexpected(std::string(code)); }

}  // namespace

std::expected<AtomicDurableAttemptResult, std::string> initialize_mainline_operation_atomically(
    sqlite::Connection& db, const ClaimOwnershipRepositoryContext& context,
    const MainlineAtomicInitializationRequest& request, const DurablePreconditionBuilder& builder) {
  // Everything that needs no database first.
  if (auto valid = request.scope.validate(); !valid) return mainline_failure(kMainlineScopeConflict);
  if (!is_identifier(request.operation_id) || !is_utc_timestamp(request.created_at) ||
      !is_hash_text(request.canonical_resource_identity_hash) ||
      !is_hash_text(request.canonical_placement_identity_hash) ||
      (request.parent_shared_identity_hash && !is_hash_text(*request.parent_shared_identity_hash)))
    return mainline_failure(kMainlineIdentityInvalid);
  auto descriptor = canonical_family_descriptor(request.scope, request.descriptor_key);
  if (!descriptor) return mainline_failure(kMainlineDescriptorConflict);
  // The intent and planner version used here are stored again in the insert input below. Change
  // both places together, or the stored columns will disagree with the identity the plan was built
  // from.
  const PlanIdentityRequest identity{request.operation_id,
                                     request.scope,
                                     request.descriptor_key,
                                     request.canonical_resource_identity_hash,
                                     request.canonical_placement_identity_hash,
                                     request.parent_shared_identity_hash,
                                     DurablePlanIntent::CreateDefault,
                                     kMainlinePlannerVersion};
  auto plan = build_canonical_plan(*descriptor, plan_identity_members(identity, *descriptor), request.operation_id);
  if (!plan) return mainline_failure(kMainlinePlanEncodingFailed);

  // BEGIN IMMEDIATE takes the write lock at once, so no other connection can change the
  // fingerprinted facts before the inserts. Later error returns have no explicit rollback: they
  // rely on tx going out of scope.
  auto tx = sqlite::Transaction::begin_immediate(db);
  // Any failure to begin is reported as busy, not only a lock held elsewhere.
  if (!tx) return mainline_failure(kMainlineRepositoryBusy);

  const DurablePreconditionRequest precondition{request.operation_id, request.scope, std::nullopt,
                                                DurablePlanIntent::CreateDefault};
  auto token = builder.build_internal(db, precondition, false);
  if (!token) return mainline_failure(as_str(token.error()));
  auto hash = builder.canonical_hash_for_plan_insert(*token, request.operation_id, request.scope,
                                                     DurablePlanIntent::CreateDefault);
  if (!hash) return mainline_failure(as_str(hash.error()));

  AtomicDurableAttemptInput input;
  input.operation_id = request.operation_id;
  // A fresh id on each call, so repeating a request with the same operation id still proposes a
  // different claim id.
  input.claim_id = "claim-" + ids::new_uuid_v4();
  input.owner_id = request.scope.owner_id;
  input.scope_kind = request.scope.scope_kind;
  input.manuscript_channel = request.scope.manuscript_channel;
  input.owner_type = request.scope.owner_type;
  input.trigger_kind = "owner-create";
  input.intent = DurablePlanIntent::CreateDefault;
  input.created_at = request.created_at;
  input.plan_id = plan->plan_id;
  input.plan_identity_fingerprint = plan->plan_identity_fingerprint;
  input.precondition_snapshot_hash = *hash;
  input.canonical_resource_identity_hash = request.canonical_resource_identity_hash;
  input.canonical_placement_identity_hash = request.canonical_placement_identity_hash;
  input.parent_shared_identity_hash = request.parent_shared_identity_hash;
  input.planner_version = kMainlinePlannerVersion;
  input.plan_version = 1;
  input.plan_template_kind = descriptor->template_kind;
  input.steps = step_skeletons(*plan);
  // Must follow the assignment of steps; taken earlier, the count would be 0.
  input.step_count = static_cast<std::int64_t>(input.steps.size());

  auto created = create_attempt_claim_plan_and_steps_in_transaction(db, context, input);
  // Only the code survives; the message and any attached current attempt or claim are dropped.
  if (!created) return mainline_failure(created.error().code);
  if (auto committed = tx->commit(); !committed) return mainline_failure(kMainlineCommitFailed);
  return std::move(*created);
}

}  // namespace tarvend::provisioning_journal
