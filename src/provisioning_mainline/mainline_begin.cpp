/*
 * Turns a begin request for one provisioning target into a view of exactly one operation: a new
 * root, the active or completed one already there, or a continuation chained to the target's leaf.
 * The authority lease and the scope are settled first, then the leaf is read and its status picks
 * the road. Each road that ends in a view has first checked the expected folder and manuscripts on
 * disk against the records of who owns them. An active operation claimed by another process
 * generation is closed before it is continued. Operation ids are hashes of their inputs, so the
 * same request against the same leaf derives the same id.
 */
#include "common/fault_point.hpp"
#include "provisioning_journal/chained_atomic_initialization.hpp"
#include "provisioning_journal/mainline_atomic_initialization.hpp"
#include "provisioning_journal/step_progress.hpp"
#include "provisioning_mainline/mainline_custody.hpp"
#include "provisioning_mainline/mainline_protocol.hpp"
#include "provisioning_mainline/mainline_target.hpp"
#include "provisioning_runtime/runtime.hpp"

namespace tarvend::provisioning_mainline {

namespace {

namespace sqlite = store::sqlite;

// The newest operation of the target that no other operation names as its
// predecessor; ties on the start time go to the larger id.
constexpr std::string_view kLeafStatement =
    "SELECT candidate.operation_id FROM manuscript_provisioning_operation_attempts candidate "
    "WHERE candidate.owner_type=?1 AND candidate.owner_id=?2 AND candidate.scope_kind=?3 "
    "AND candidate.manuscript_channel IS ?4 AND NOT EXISTS ( SELECT 1 FROM "
    "manuscript_provisioning_operation_attempts child WHERE child.previous_operation_id=candidate.operation_id ) "
    "ORDER BY candidate.started_at DESC, candidate.operation_id DESC LIMIT 1";

// Gives three answers: an error when the query fails, an empty optional when the target has no
// operation yet, and otherwise the leaf's id. The caller starts a root only on the empty answer,
// so a failed read must not be reported as empty.
Result<std::optional<std::string>> read_leaf(sqlite::Connection& db, const pj::ProvisioningScopeIdentity& scope) {
  // A scope without a channel binds SQL NULL. The statement compares the channel with IS, which
  // matches NULL to NULL; with = such a target would find no leaf and would be taken for a new
  // one.
  const sqlite::Value channel =
      scope.manuscript_channel ? sqlite::Value(std::string(channel_text(scope))) : sqlite::Value(sqlite::Null{});
  auto leaf = sqlite::query_value(
      db, kLeafStatement,
      {std::string(owner_type_text(scope)), scope.owner_id, std::string(scope_kind_text(scope)), channel});
  if (!leaf) return fail(kReadFailed);
  if (!*leaf) return std::optional<std::string>();
  const auto* id = std::get_if<std::string>(&**leaf);
  if (id == nullptr) return fail(kReadFailed);
  return std::optional<std::string>(*id);
}

// Folds a missing row into kAttemptMissing, so callers that already hold an id get a plain attempt
// or an error and need no second test.
Result<pj::ProvisioningOperationAttempt> read_attempt_or_missing(sqlite::Connection& db, std::string_view id) {
  auto attempt = pj::read_operation_attempt(db, id);
  if (!attempt) return fail(attempt.error().code);
  if (!*attempt) return fail(kAttemptMissing);
  return std::move(**attempt);
}

// All three hashes must agree with the leaf's stored plan. One difference makes begin fail with
// kIdentityConflict, so an operation is not carried on for another resource, placement or parent.
bool same_identity(const pj::DurableStepPlanRow& plan, const MainlineBeginInput& input) {
  return plan.canonical_resource_identity_hash == input.canonical_resource_identity_hash &&
         plan.canonical_placement_identity_hash == input.canonical_placement_identity_hash &&
         plan.parent_shared_identity_hash == input.parent_shared_identity_hash;
}

// A new root operation for a target that has none.
Result<MainlineOperationView> start_root(sqlite::Connection& db, const MainlineServices& services,
                                         const pj::ProvisioningScopeIdentity& scope, const MainlineBeginInput& input) {
  // There is no operation yet whose steps could vouch for files on disk, hence the nullopt: a
  // folder or manuscript already present must be accounted for by live file references, or no root
  // is created.
  if (auto custody = verify_existing_physical_custody(db, std::nullopt, scope, input.expected_directory_path,
                                                      input.expected_manuscript_paths);
      !custody)
    return fail(custody.error());
  // The values are given by position, so their order must follow the fields of the request type.
  pj::MainlineAtomicInitializationRequest request{root_operation_id(scope, input.canonical_resource_identity_hash),
                                                  scope,
                                                  descriptor_key(scope.scope_kind, scope.owner_type),
                                                  input.canonical_resource_identity_hash,
                                                  input.canonical_placement_identity_hash,
                                                  input.parent_shared_identity_hash,
                                                  now(*services.claim_context)};
  auto created = pj::initialize_mainline_operation_atomically(db, *services.claim_context, request);
  if (!created) return fail(created.error());
  // This point lies after the initializer's success: a fault raised here returns an error to the
  // caller although the root operation has been created.
  if (auto fault = fault::hit(kFaultBeginInitialized)) return fail(*fault);
  // The last argument is false only here, for a root just created; the other roads of this code
  // pass true.
  return view(db, created->attempt, false);
}

// A retry or repair chained to a leaf that ended without completing.
Result<MainlineOperationView> continue_leaf(sqlite::Connection& db, const MainlineServices& services,
                                            const pj::ProvisioningScopeIdentity& scope, const MainlineBeginInput& input,
                                            const pj::ProvisioningOperationAttempt& leaf) {
  // A leaf without a next action becomes the empty text and ends in kContinuationBlocked below.
  const std::string action = leaf.next_action.value_or("");
  if (action == "recover") return fail(kRecoveryRequired);
  if (action != "retry" && action != "repair") return fail(kContinuationBlocked);
  // Passing the leaf's id lets the recorded steps of the leaf and its predecessors account for
  // what they left on disk before they ended.
  if (auto custody = verify_existing_physical_custody(db, leaf.operation_id, scope, input.expected_directory_path,
                                                      input.expected_manuscript_paths);
      !custody)
    return fail(custody.error());
  pj::ChainedAtomicInitializationRequest request;
  // The leaf's revision and the action are part of the id: a repeated call against an unchanged
  // leaf derives the same id, while a changed revision derives a new one.
  request.operation_id =
      continuation_operation_id(leaf.operation_id, leaf.revision, action, input.canonical_resource_identity_hash);
  request.scope = scope;
  request.predecessor_operation_id = leaf.operation_id;
  request.authorization_id = kContinuationTag;
  request.descriptor_key = descriptor_key(scope.scope_kind, scope.owner_type);
  request.canonical_resource_identity_hash = input.canonical_resource_identity_hash;
  request.canonical_placement_identity_hash = input.canonical_placement_identity_hash;
  request.parent_shared_identity_hash = input.parent_shared_identity_hash;
  request.created_at = now(*services.claim_context);
  request.predecessor_expected_revision = leaf.revision;
  // Only "retry" and "repair" pass the test above, so whatever is not a retry is a repair.
  request.intent = action == "retry" ? pj::DurablePlanIntent::Retry : pj::DurablePlanIntent::Repair;
  const auto result = pj::initialize_inner_with_connection(db, *services.claim_context, request);
  switch (result.outcome) {
    case pj::ChainedOutcome::Initialized:
    case pj::ChainedOutcome::AuthoritativeExisting:
    // A new continuation and the two existing outcomes share one answer. The attempt is read back
    // by the id the result names, not by the id requested.
    case pj::ChainedOutcome::TerminalExisting: {
      if (!result.authority) return fail(kChainInitPrefix + std::string(pj::outcome_name(result.outcome)));
      auto attempt = read_attempt_or_missing(db, result.authority->operation_id);
      if (!attempt) return fail(attempt.error());
      return view(db, *attempt, true);
    }
    case pj::ChainedOutcome::RecoveryRequiredExisting:
      return fail(kRecoveryRequired);
    default:
      return fail(kChainInitPrefix + std::string(pj::outcome_name(result.outcome)));
  }
}

}  // namespace

// The lambda holds its own shared pointer, so the runtime lives as long as the services or a copy
// of them. A failure to open is turned into the text of its enumerator's name.
MainlineServices services_of(const std::shared_ptr<provisioning_runtime::ProvisioningRuntime>& runtime) {
  MainlineServices services;
  services.open_ownership = [runtime]() -> Result<sqlite::Connection> {
    auto db = runtime->open_ownership();
    if (!db) return fail(std::string(provisioning_runtime::enumerator_name(db.error())));
    return std::move(*db);
  };
  services.claim_context = runtime->inner()->claim_context;
  return services;
}

// Hashes a label and five values, each on its own line, so that neighbouring values such as
// "ab","c" and "a","bc" give different texts. Label, order and separators all shape the id:
// changing one gives the same target another root id.
std::string root_operation_id(const pj::ProvisioningScopeIdentity& scope, std::string_view resource_hash) {
  std::string text = "morvik.provisioning-mainline-root";
  for (std::string_view line : {owner_type_text(scope), std::string_view(scope.owner_id), scope_kind_text(scope),
                                channel_text(scope), resource_hash}) {
    text += '\n';
    text.append(line);
  }
  return "prov-" + hash(text);
}

// For predecessor "prov-a" at revision 3 with "retry", the hashed text is the label, "prov-a",
// "3", "retry" and the resource hash, joined by newlines. The same call at revision 4 hashes
// another text and so names another operation.
std::string continuation_operation_id(std::string_view predecessor_id, std::int64_t predecessor_revision,
                                      std::string_view action, std::string_view resource_hash) {
  std::string text = "morvik.provisioning-mainline-attempt\n";
  text.append(predecessor_id);
  text += '\n' + std::to_string(predecessor_revision) + '\n';
  text.append(action);
  text += '\n';
  text.append(resource_hash);
  return "prov-" + hash(text);
}

Result<MainlineOperationView> provisioning_mainline_begin(std::string_view window,
                                                          planning::OwnerAuthorityLeaseRegistry& registry,
                                                          const MainlineServices& services,
                                                          const MainlineBeginInput& input) {
  // Lease, scope and coverage are checked in this order before the ownership connection is opened,
  // so a refused request does not get as far as reading the journal.
  if (auto lease = validate_authority(window, registry, input.authority); !lease) return fail(lease.error());
  auto scope = parse_scope(input);
  if (!scope) return fail(scope.error());
  if (auto covered = validate_authority_scope(input.authority.requests, *scope); !covered)
    return fail(covered.error());
  auto db = services.open_ownership();
  if (!db) return fail(db.error());

  // Every statement here reads in autocommit mode; the one write is the initializer's.
  auto leaf_id = read_leaf(*db, *scope);
  if (!leaf_id) return fail(leaf_id.error());
  if (!*leaf_id) return start_root(*db, services, *scope, input);

  auto leaf = read_attempt_or_missing(*db, **leaf_id);
  if (!leaf) return fail(leaf.error());
  auto plan = pj::read_attempt_plan(*db, **leaf_id);
  if (!plan) return fail(plan.error().code);
  if (!*plan) return fail(kPlanMissing);
  // Compared before the status is looked at, so a differing identity is refused alike for an
  // active, a completed and a continuable leaf.
  if (!same_identity(**plan, input)) return fail(kIdentityConflict);

  if (leaf->operation_status == "active") {
    if (auto custody = verify_existing_physical_custody(*db, leaf->operation_id, *scope, input.expected_directory_path,
                                                        input.expected_manuscript_paths);
        !custody)
      return fail(custody.error());
    auto claim = pj::read_active_claim_for_operation(*db, leaf->operation_id);
    if (!claim) return fail(claim.error().code);
    if (!*claim) return fail(kActiveClaimMissing);
    // The claim belongs to this very process generation, so the operation is still in hand here
    // and is returned as it stands.
    if ((*claim)->claim_owner_token == services.claim_context->process_generation) return view(*db, *leaf, true);
    // The claim is an ended process's: only this road can ever move the operation on.
    auto closed = close_interrupted_operation(*db, services, **plan, *leaf, **claim);
    if (!closed) return fail(closed.error());
    // Continues from the closed attempt, not from the leaf read above: its next action and
    // revision decide whether and under which id a continuation starts.
    return continue_leaf(*db, services, *scope, input, *closed);
  }
  // A completed operation is returned only if both checks pass. The first tolerates missing files;
  // the second demands that all expected paths exist and are registered and bound.
  if (leaf->operation_status == "terminal-completed") {
    if (auto custody = verify_existing_physical_custody(*db, leaf->operation_id, *scope, input.expected_directory_path,
                                                        input.expected_manuscript_paths);
        !custody)
      return fail(custody.error());
    if (auto ready = verify_ready_paths_match_file_refs(*db, *scope, input.expected_directory_path,
                                                        input.expected_manuscript_paths);
        !ready)
      return fail(ready.error());
    return view(*db, *leaf, true);
  }
  // Any other status is judged by the leaf's next action alone.
  return continue_leaf(*db, services, *scope, input, *leaf);
}

}  // namespace tarvend::provisioning_mainline
