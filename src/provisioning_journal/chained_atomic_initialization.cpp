/*
 * Creates a retry or repair successor for a finished operation, or answers from the stored one
 * when its id already exists. Control runs through a chain of checks, each returning either a
 * value or the outcome that ends the call, and the outcome becomes the whole answer. The canonical
 * plan is rebuilt from the request on both paths, so stored rows are compared with what the
 * request would produce now. The checks, the inserts and a first read-back share one immediate
 * transaction, and a second read-back follows the commit. The same reader builds the returned
 * authority in each case, from stored rows.
 */
#include "provisioning_journal/chained_atomic_initialization.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "common/ids.hpp"
#include "provisioning_journal/plan_identity.hpp"
#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;
using Outcome = ChainedOutcome;

namespace {

// Keeps "the answer is no" apart from "the answer could not be read": a Chained<bool> holding
// false is a finding about the rows, while an error is an outcome to hand to the caller.
template <class T>
using Chained = std::expected<T, Outcome>;

// Returns the bare std::unexpected so that one helper converts to a Chained of whatever type the
// calling function returns.
std::unexpected<Outcome> chained_stop(Outcome outcome) { return std::unexpected(outcome); }

// Result without an authority, for each outcome that has no verified stored operation to report.
ChainedAtomicInitializationResult only(Outcome outcome) { return {outcome, std::nullopt}; }

// Anything but Retry maps to the repair text; request_is_well_formed has ruled out other intents
// by then. The text is stored as trigger_kind and compared again on replay, so changing it would
// make existing successors fail to match their own request.
std::string_view intent_trigger(DurablePlanIntent intent) {
  return intent == DurablePlanIntent::Retry ? "explicit-retry" : "explicit-repair";
}

Outcome not_allowed(DurablePlanIntent intent) {
  return intent == DurablePlanIntent::Retry ? Outcome::RetryNotAllowed : Outcome::RepairNotAllowed;
}

// An absent channel stays absent, so it is bound as NULL on insert and equals a NULL column when
// the attempt is read back.
std::optional<std::string> channel_text(const ProvisioningScopeIdentity& scope) {
  if (!scope.manuscript_channel) return std::nullopt;
  return std::string(as_str(*scope.manuscript_channel));
}

// Pure check of the request's form, made before the database is touched. An operation may not be
// its own predecessor, revisions start at 0, and the parent hash may be missing but must be hash
// text when present. The last clause limits the intent to the two that the helpers above can tell
// apart.
bool request_is_well_formed(const ChainedAtomicInitializationRequest& r) {
  return is_identifier(r.scope.owner_id) &&
         scope_combination_is_legal(r.scope.owner_type, r.scope.scope_kind, r.scope.manuscript_channel) &&
         is_identifier(r.operation_id) && is_identifier(r.predecessor_operation_id) &&
         r.predecessor_operation_id != r.operation_id && r.predecessor_expected_revision >= 0 &&
         is_identifier(r.authorization_id) && is_utc_timestamp(r.created_at) &&
         is_hash_text(r.canonical_resource_identity_hash) && is_hash_text(r.canonical_placement_identity_hash) &&
         (!r.parent_shared_identity_hash || is_hash_text(*r.parent_shared_identity_hash)) &&
         (r.intent == DurablePlanIntent::Retry || r.intent == DurablePlanIntent::Repair);
}

// Extends the ordinary plan identity with the facts that tie a successor to its chain. The
// authorization id and the expected predecessor revision are not compared directly by
// immutable_attempt_plan_matches; they enter the comparison through the plan built from these
// members. The added keys must therefore stay stable, or stored plans would stop matching their
// requests.
json::Json chained_identity_members(const ChainedAtomicInitializationRequest& r, const FamilyDescriptor& descriptor) {
  const PlanIdentityRequest identity{r.operation_id,
                                     r.scope,
                                     r.descriptor_key,
                                     r.canonical_resource_identity_hash,
                                     r.canonical_placement_identity_hash,
                                     r.parent_shared_identity_hash,
                                     r.intent,
                                     kChainedPlannerVersion};
  json::Json members = plan_identity_members(identity, descriptor);
  members["authorizationId"] = r.authorization_id;
  members["predecessorExpectedRevision"] = r.predecessor_expected_revision;
  members["predecessorOperationId"] = r.predecessor_operation_id;
  return members;
}

// Used for the predecessor and also for the stored successor, as both must sit in the request's
// scope. Two absent channels are equal; an absent one and a set one are not.
bool predecessor_scope_matches(const ProvisioningOperationAttempt& a, const ChainedAtomicInitializationRequest& r) {
  return a.owner_type == as_str(r.scope.owner_type) && a.owner_id == r.scope.owner_id &&
         a.scope_kind == as_str(r.scope.scope_kind) && a.manuscript_channel == channel_text(r.scope);
}

// Status, classification and next action must agree as a set; one fitting field is not enough. For
// example, terminal-blocked with repair-required and repair admits a repair, while
// terminal-blocked never admits a retry, whatever the other two fields say.
bool terminal_tuple_allows(const ProvisioningOperationAttempt& p, DurablePlanIntent intent) {
  const auto& status = p.operation_status;
  if (intent == DurablePlanIntent::Retry)
    return (status == "terminal-partial" || status == "terminal-failed") && p.result_classification == "retryable" &&
           p.next_action == "retry";
  return (status == "terminal-failed" || status == "terminal-partial" || status == "terminal-blocked") &&
         p.result_classification == "repair-required" && p.next_action == "repair";
}

// The stored operation is exactly the one this request creates.
bool immutable_attempt_plan_matches(const ProvisioningOperationAttempt& a, const DurableStepPlanRow& p,
                                    const ChainedAtomicInitializationRequest& r, const CanonicalPlan& plan) {
  // Compares just the fields that do not change as the operation proceeds; status, revision and
  // claim are left out, so a successor that has moved on still matches. The start time is part of
  // the match, so a repeated request must carry the same created_at as the first.
  return predecessor_scope_matches(a, r) && a.intent == as_str(r.intent) && a.trigger_kind == intent_trigger(r.intent) &&
         a.previous_operation_id == r.predecessor_operation_id && a.started_at == r.created_at &&
         p.operation_id == r.operation_id && p.plan_id == plan.plan_id && p.plan_version == 1 &&
         p.plan_template_kind == plan.descriptor.template_kind && p.owner_type == r.scope.owner_type &&
         p.owner_id == r.scope.owner_id && p.scope_kind == r.scope.scope_kind &&
         p.manuscript_channel == r.scope.manuscript_channel && p.intent == r.intent &&
         p.canonical_resource_identity_hash == r.canonical_resource_identity_hash &&
         p.canonical_placement_identity_hash == r.canonical_placement_identity_hash &&
         p.parent_shared_identity_hash == r.parent_shared_identity_hash && p.planner_version == kChainedPlannerVersion &&
         p.plan_identity_fingerprint == plan.plan_identity_fingerprint;
}

// Compares by position, so the rows must come back in plan order: row 0 against step 0, and so on.
// With 5 planned steps, 4 stored rows fail at the size check, and 5 rows with two swapped fail on
// the step id or ordinal. Progress fields are not examined here, which lets the check hold for an
// operation already under way.
bool steps_are_complete(const std::vector<DurableStepProgressRow>& rows, const CanonicalPlan& plan) {
  if (rows.size() != plan.steps.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& step = plan.steps[i];
    if (row.step_id != step.step_id || row.plan_id != plan.plan_id || row.step_ordinal != step.ordinal ||
        row.step_kind != step.kind || row.step_scope != step.scope || row.step_version != 1 || !row.is_required)
      return false;
  }
  return true;
}

// Adds the untouched first state to steps_are_complete: no step has passed Intended, nothing is
// observed or read back, and each revision is 0. This holds only for a successor just written, so
// replay does not ask for it.
Chained<bool> initial_progress_is_complete(sqlite::Connection& db, std::string_view operation_id,
                                           const CanonicalPlan& plan) {
  auto rows = read_attempt_step_progress(db, operation_id);
  if (!rows) return chained_stop(Outcome::RepositoryUnavailable);
  if (!steps_are_complete(*rows, plan)) return false;
  for (const auto& row : *rows) {
    if (row.boundary != DurableStepBoundary::Intended || row.effect_outcome != DurableStepEffectOutcome::Unobserved ||
        row.readback_outcome != DurableStepReadbackOutcome::NotRun || row.progress_revision != 0)
      return false;
  }
  return true;
}

// The two child summaries of a literature aggregate, assigned to the aggregate
// itself; `initial` also asks for their untouched first state.
Chained<bool> projection_is_complete(sqlite::Connection& db, const ChainedAtomicInitializationRequest& r,
                                     bool initial) {
  // Other scope kinds have no child summaries to count, so they pass without a query.
  if (r.scope.scope_kind != DurablePlanScopeKind::LiteratureAggregate) return true;
  std::string sql =
      "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states WHERE aggregate_operation_id=?1 AND "
      "current_operation_id=?1 AND owner_type='literature' AND owner_id=?2 AND "
      "current_operation_scope_kind='literature-aggregate'";
  // The NULL columns need IS NULL, since a comparison with = NULL matches no row in SQL.
  if (initial)
    sql += " AND revision=0 AND child_summary_status='assigned' AND result_classification IS NULL AND next_action IS "
           "NULL AND default_readiness='not-verified' AND final_verification_outcome='not-run'";
  auto count = sqlite::query_int(db, sql, {r.operation_id, r.scope.owner_id});
  if (!count) return chained_stop(Outcome::RepositoryUnavailable);
  // Exactly two: with one child reassigned to another operation the count is 1 and the aggregate
  // is incomplete.
  return *count == 2;
}

// The chain's first operation as seen from the predecessor; nothing when the
// predecessor is gone.
Chained<std::optional<std::string>> derived_root(sqlite::Connection& db, std::string_view predecessor_id) {
  auto predecessor = read_operation_attempt(db, predecessor_id);
  if (!predecessor) return chained_stop(Outcome::RepositoryUnavailable);
  if (!*predecessor) return std::optional<std::string>();
  // An attempt without a stored root is itself the start of its chain. If A has no root, its
  // successor B gets root A; a successor C of B then copies B's root, again A. The root is thus
  // found in one read, without walking the chain.
  return std::optional<std::string>((*predecessor)->root_operation_id.value_or((*predecessor)->operation_id));
}

// Builds the authority from the attempt, plan, steps, child summaries and claim, and hands it out
// only if they agree with each other and with the request. Absent or incomplete rows give
// ProvisioningRecoveryRequired, contradicting ones InternalInvariantFailure, and failed reads
// RepositoryUnavailable. It opens no transaction itself; callers hold one so that the separate
// reads see a single state.
Chained<ChainedInitializationAuthority> read_complete_authority(sqlite::Connection& db,
                                                               const ChainedAtomicInitializationRequest& r,
                                                               const CanonicalPlan& plan) {
  auto attempt = read_operation_attempt(db, r.operation_id);
  if (!attempt) return chained_stop(Outcome::RepositoryUnavailable);
  auto stored_plan = read_attempt_plan(db, r.operation_id);
  if (!stored_plan) return chained_stop(Outcome::RepositoryUnavailable);
  if (!*attempt || !*stored_plan) return chained_stop(Outcome::ProvisioningRecoveryRequired);
  const auto& a = **attempt;
  const auto& p = **stored_plan;
  // A mismatch here is an invariant failure and not a conflict with the caller: on replay the same
  // fields have already been matched, and on creation the rows were written from this very
  // request.
  if (!immutable_attempt_plan_matches(a, p, r, plan) || p.plan_identity_fingerprint != plan.plan_identity_fingerprint ||
      p.step_count != static_cast<std::int64_t>(plan.steps.size()))
    return chained_stop(Outcome::InternalInvariantFailure);

  auto root = derived_root(db, r.predecessor_operation_id);
  if (!root) return std::unexpected(root.error());
  if (!*root) return chained_stop(Outcome::ProvisioningRecoveryRequired);
  // The stored root must equal the one derived afresh from the predecessor. An attempt with no
  // stored root also fails, because an empty optional never equals a string.
  if (a.root_operation_id != **root) return chained_stop(Outcome::InternalInvariantFailure);

  auto rows = read_attempt_step_progress(db, r.operation_id);
  if (!rows) return chained_stop(Outcome::RepositoryUnavailable);
  if (!steps_are_complete(*rows, plan)) return chained_stop(Outcome::ProvisioningRecoveryRequired);
  // Asks only that both children are assigned, not that they are untouched, since this reader also
  // serves replays of operations that have progressed.
  auto projection = projection_is_complete(db, r, false);
  if (!projection) return std::unexpected(projection.error());
  if (!*projection) return chained_stop(Outcome::ProvisioningRecoveryRequired);

  auto claim = read_active_claim_for_operation(db, r.operation_id);
  if (!claim) return chained_stop(Outcome::RepositoryUnavailable);
  // An active operation must hold a claim and any other must not. Active without a claim and
  // terminal with a leftover claim are both refused.
  if ((a.operation_status == "active") != claim->has_value()) return chained_stop(Outcome::ProvisioningRecoveryRequired);

  std::optional<std::string> claim_id;
  if (*claim) claim_id = (*claim)->claim_id;
  return ChainedInitializationAuthority{a.operation_id,   r.predecessor_operation_id, **root,
                                        a.revision,       claim_id,                   p.plan_id,
                                        p.plan_identity_fingerprint, p.precondition_snapshot_hash, p.step_count};
}

// Both initial-state checks; false or a failed read is `otherwise`.
Chained<void> initial_state_is_complete(sqlite::Connection& db, const ChainedAtomicInitializationRequest& r,
                                        const CanonicalPlan& plan, Outcome otherwise) {
  // The caller picks the outcome because the same finding means different things: before the
  // commit it is an invariant failure that is rolled back, after the commit it is a stored state
  // that needs recovery.
  auto progress = initial_progress_is_complete(db, r.operation_id, plan);
  if (!progress || !*progress) return chained_stop(otherwise);
  auto projection = projection_is_complete(db, r, true);
  if (!projection || !*projection) return chained_stop(otherwise);
  return {};
}

// Replay of an existing successor: prove it is this request's operation, that it
// still stands on its precondition, and report it as it stands. Writes nothing.
ChainedAtomicInitializationResult replay_existing(sqlite::Connection& db, const ChainedAtomicInitializationRequest& r,
                                                  const CanonicalPlan& plan, const ProvisioningOperationAttempt& attempt,
                                                  const DurablePreconditionBuilder& builder) {
  auto stored_plan = read_attempt_plan(db, r.operation_id);
  if (!stored_plan) return only(Outcome::RepositoryUnavailable);
  if (!*stored_plan) return only(Outcome::ProvisioningRecoveryRequired);
  // The id is taken by an operation that differs from this request, for instance in its
  // predecessor, intent or created_at, so the caller gets a conflict and no details of the stored
  // one.
  if (!immutable_attempt_plan_matches(attempt, **stored_plan, r, plan)) return only(Outcome::IdentityConflict);

  switch (builder.short_revalidate_in_transaction(db, r.operation_id).kind) {
    case ShortRevalidationKind::Current: break;
    case ShortRevalidationKind::Stale: return only(Outcome::DurableAuthorityStale);
    case ShortRevalidationKind::RepositoryUnavailable: return only(Outcome::RepositoryUnavailable);
    // Any result other than the three named above, including kinds added later, stops the replay.
    default: return only(Outcome::ProvisioningRecoveryRequired);
  }

  auto authority = read_complete_authority(db, r, plan);
  if (!authority) return only(authority.error());
  const auto& status = attempt.operation_status;
  Outcome outcome = Outcome::ProvisioningRecoveryRequired;
  if (status == "active") {
    outcome = Outcome::AuthoritativeExisting;
  } else if (status == "terminal-recovery-required") {
    outcome = Outcome::RecoveryRequiredExisting;
  } else if (status.starts_with("terminal-")) {
    outcome = Outcome::TerminalExisting;
  }
  if (outcome == Outcome::ProvisioningRecoveryRequired) return only(outcome);
  return {outcome, std::move(*authority)};
}

// The checks of the predecessor and the scope before a successor is written.
Chained<void> predecessor_admits_successor(sqlite::Connection& db, const ChainedAtomicInitializationRequest& r) {
  // The order of the checks decides which outcome a caller sees when several would fail:
  // existence, scope, revision, recovery state, next action, full terminal tuple, leaf, claims.
  auto read = read_operation_attempt(db, r.predecessor_operation_id);
  if (!read) return chained_stop(Outcome::RepositoryUnavailable);
  if (!*read) return chained_stop(Outcome::PredecessorNotFound);
  const auto& p = **read;
  if (!predecessor_scope_matches(p, r)) return chained_stop(Outcome::IdentityConflict);
  // Optimistic check: a caller that saw revision 4 is refused once the predecessor stands at 5, so
  // it cannot act on an outdated view.
  if (p.revision != r.predecessor_expected_revision) return chained_stop(Outcome::PredecessorRevisionMismatch);
  if (p.operation_status == "terminal-recovery-required") return chained_stop(Outcome::PredecessorRecoveryRequired);
  if (!p.next_action) return chained_stop(Outcome::PredecessorActionMismatch);
  // A predecessor can ask for recovery through its next action even when its status does not say
  // so; both give the same outcome.
  if (*p.next_action == "recover") return chained_stop(Outcome::PredecessorRecoveryRequired);
  if (*p.next_action != as_str(r.intent)) return chained_stop(Outcome::PredecessorActionMismatch);
  // Reached when the next action fits the intent but the status or classification does not. A
  // terminal-blocked predecessor whose next action is retry ends here as RetryNotAllowed.
  if (!terminal_tuple_allows(p, r.intent)) return chained_stop(not_allowed(r.intent));

  auto leaf = predecessor_is_current_leaf(db, r.predecessor_operation_id, r.operation_id);
  if (!leaf) return chained_stop(Outcome::RepositoryUnavailable);
  if (!*leaf) return chained_stop(Outcome::PredecessorNotCurrentLeaf);

  // Any conflicting claim on this scope stops the creation before a second one is written.
  auto claims = count_conflicting_claims(db, r.scope.owner_type, r.scope.owner_id, r.scope.scope_kind,
                                         r.scope.manuscript_channel);
  if (!claims) return chained_stop(Outcome::RepositoryUnavailable);
  if (*claims > 0) return chained_stop(Outcome::ActiveClaimConflict);
  return {};
}

// The gate of the intent, then the precondition token's hash for the plan insert.
Chained<std::string> successor_precondition_hash(sqlite::Connection& db, const ChainedAtomicInitializationRequest& r,
                                                 const DurablePreconditionBuilder& builder) {
  const DurablePreconditionRequest request{r.operation_id, r.scope, r.predecessor_operation_id, r.intent};
  // Translates the builder's failure codes into chain outcomes. An identity conflict is reported
  // as the predecessor no longer being the leaf, an invalid state as the refusal that belongs to
  // the intent, and an unlisted code as an invariant failure.
  const auto map_failure = [&](ProvisioningFailureCode code) {
    switch (code) {
      case ProvisioningFailureCode::DurableAuthorityStale: return Outcome::DurableAuthorityStale;
      case ProvisioningFailureCode::DurableIdentityConflict: return Outcome::PredecessorNotCurrentLeaf;
      case ProvisioningFailureCode::DurableNotFound: return Outcome::PredecessorNotFound;
      case ProvisioningFailureCode::DurableInvalidOperationState: return not_allowed(r.intent);
      case ProvisioningFailureCode::DurableRepositoryUnavailable: return Outcome::RepositoryUnavailable;
      default: return Outcome::InternalInvariantFailure;
    }
  };
  auto gate = r.intent == DurablePlanIntent::Retry ? builder.read_retry_facts_in_transaction(db, request)
                                                   : builder.read_repair_facts_in_transaction(db, request);
  if (!gate) return chained_stop(map_failure(gate.error()));
  auto token = builder.build_internal(db, request, false);
  if (!token) return chained_stop(map_failure(token.error()));
  // The token is hashed for this operation, scope and intent. The hash goes into the plan row and
  // is compared with the row read back before the commit.
  auto hash = builder.canonical_hash_for_plan_insert(*token, r.operation_id, r.scope, r.intent);
  if (!hash) return chained_stop(Outcome::InternalInvariantFailure);
  return std::move(*hash);
}

// Inserts the successor's rows; any failure is an invariant failure.
Chained<void> insert_successor(sqlite::Connection& db, const ClaimOwnershipRepositoryContext& context,
                               const ChainedAtomicInitializationRequest& r, const CanonicalPlan& plan,
                               const std::string& root, const std::string& precondition_hash) {
  const std::string claim_id = "claim-" + ids::new_uuid_v4();
  // Sampled before the first insert. A missing sample is the one failure in this function reported
  // as RepositoryUnavailable.
  const auto heartbeat_ms = context.sample_epoch_ms();
  if (!heartbeat_ms) return chained_stop(Outcome::RepositoryUnavailable);
  const auto channel = channel_text(r.scope);
  const std::string scope_kind(as_str(r.scope.scope_kind));
  const std::string owner_type(as_str(r.scope.owner_type));

  // The attempt goes first because the claim, plan and step rows refer to its operation id. It
  // starts active at revision 0, and ?10 is bound once for both timestamps, so started_at and
  // updated_at begin equal.
  auto attempt = sqlite::execute(
      db,
      "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
      "manuscript_channel, aggregate_operation_id, intent, trigger_kind, phase, operation_status, revision, "
      "previous_operation_id, root_operation_id, final_verification_outcome, facts_schema_version, started_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, 'preflight', 'active', 0, ?8, ?9, 'not-run', 1, ?10, "
      "?10)",
      {r.operation_id, scope_kind, owner_type, r.scope.owner_id, text_or_null(channel), std::string(as_str(r.intent)),
       std::string(intent_trigger(r.intent)), r.predecessor_operation_id, root, r.created_at});
  if (!attempt) return chained_stop(Outcome::InternalInvariantFailure);
  // An active attempt without this claim would be refused by read_complete_authority.
  if (!insert_claim(db, claim_id, scope_kind, owner_type, r.scope.owner_id, channel, r.operation_id,
                    context.process_generation, r.created_at, std::to_string(*heartbeat_ms)))
    return chained_stop(Outcome::InternalInvariantFailure);

  AtomicDurableAttemptInput rows;
  rows.operation_id = r.operation_id;
  rows.owner_id = r.scope.owner_id;
  rows.owner_type = r.scope.owner_type;
  rows.scope_kind = r.scope.scope_kind;
  rows.manuscript_channel = r.scope.manuscript_channel;
  rows.intent = r.intent;
  rows.created_at = r.created_at;
  rows.plan_id = plan.plan_id;
  rows.plan_identity_fingerprint = plan.plan_identity_fingerprint;
  rows.precondition_snapshot_hash = precondition_hash;
  rows.canonical_resource_identity_hash = r.canonical_resource_identity_hash;
  rows.canonical_placement_identity_hash = r.canonical_placement_identity_hash;
  rows.parent_shared_identity_hash = r.parent_shared_identity_hash;
  rows.planner_version = kChainedPlannerVersion;
  // Versions, hashes and step count must match what immutable_attempt_plan_matches and
  // read_complete_authority expect; changing a value on one side only would make each new
  // successor fail its own read-back.
  rows.plan_version = 1;
  rows.plan_template_kind = plan.descriptor.template_kind;
  rows.steps = step_skeletons(plan);
  rows.step_count = static_cast<std::int64_t>(rows.steps.size());
  if (!insert_plan(db, rows)) return chained_stop(Outcome::InternalInvariantFailure);
  for (const auto& step : rows.steps) {
    if (!insert_step(db, r.operation_id, plan.plan_id, step, r.created_at))
      return chained_stop(Outcome::InternalInvariantFailure);
  }
  // Called for every scope kind, while projection_is_complete counts the result for literature
  // aggregates only.
  if (!initialize_literature_projection(db, rows)) return chained_stop(Outcome::InternalInvariantFailure);
  return {};
}

// A failed COMMIT that SQLite reports as busy, locked or a constraint left nothing
// behind; any other failure may or may not have landed.
Outcome classify_commit_failure(const sqlite::Error& error) {
  // Extended SQLite codes keep the primary code in the low byte. SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xFF is 5, SQLITE_BUSY; SQLITE_CONSTRAINT_FOREIGNKEY is 787 and reduces to 19,
  // SQLITE_CONSTRAINT. Without the mask such codes would be reported as in doubt.
  const int primary = error.code & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CONSTRAINT)
    return Outcome::KnownNotCommitted;
  return Outcome::ProvisioningRecoveryRequired;
}

// Reads the committed successor back in a deferred read transaction.
ChainedAtomicInitializationResult verify_committed(sqlite::Connection& db, const ChainedAtomicInitializationRequest& r,
                                                   const CanonicalPlan& plan) {
  // From here on the commit has succeeded, so each failure becomes ProvisioningRecoveryRequired:
  // the successor may well exist, and a plain read error would hide that.
  if (fault::hit(kFaultChainedVerify)) return only(Outcome::ProvisioningRecoveryRequired);
  // SQLite does not nest BEGIN, so this may run only after the immediate transaction has been
  // committed. The deferred transaction gives all the reads below one snapshot.
  if (!db.exec("BEGIN DEFERRED;")) return only(Outcome::ProvisioningRecoveryRequired);
  auto authority = read_complete_authority(db, r, plan);
  // Both checks run before either result is examined, so no return can slip between BEGIN and
  // ROLLBACK and leave the transaction open.
  auto initial = initial_state_is_complete(db, r, plan, Outcome::ProvisioningRecoveryRequired);
  (void)db.exec("ROLLBACK;");
  if (!authority || !initial) return only(Outcome::ProvisioningRecoveryRequired);
  return {Outcome::Initialized, std::move(*authority)};
}

}  // namespace

std::string_view outcome_name(ChainedOutcome outcome) {
  // Indexed by the enumerator's value, so the names must keep the order of ChainedOutcome;
  // RetryNotAllowed, for instance, is index 10. A new enumerator needs its name at the same
  // position and a larger array size.
  static constexpr std::array<std::string_view, 19> kNames{
      "Initialized",           "AuthoritativeExisting",       "TerminalExisting",
      "RecoveryRequiredExisting", "IdentityConflict",         "PredecessorNotFound",
      "PredecessorRevisionMismatch", "PredecessorNotCurrentLeaf", "PredecessorActionMismatch",
      "PredecessorRecoveryRequired", "RetryNotAllowed",         "RepairNotAllowed",
      "ActiveClaimConflict",   "DurableAuthorityStale",       "RepositoryBusy",
      "RepositoryUnavailable", "KnownNotCommitted",           "ProvisioningRecoveryRequired",
      "InternalInvariantFailure"};
  return kNames[static_cast<std::size_t>(outcome)];
}

ChainedAtomicInitializationResult initialize_inner_with_connection(sqlite::Connection& db,
                                                                   const ClaimOwnershipRepositoryContext& context,
                                                                   const ChainedAtomicInitializationRequest& request,
                                                                   const DurablePreconditionBuilder& builder) {
  if (!request_is_well_formed(request)) return only(Outcome::IdentityConflict);

  // Takes the write lock at the start, so no other connection can change the predecessor or add a
  // rival successor between the checks and the inserts. Another writer holding the lock shows up
  // here as RepositoryBusy.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) {
    const int primary = tx.error().code & 0xFF;
    return only(primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? Outcome::RepositoryBusy
                                                                   : Outcome::RepositoryUnavailable);
  }
  // Every outcome below rolls this transaction back unless the commit is reached.

  auto existing = read_operation_attempt(db, request.operation_id);
  if (!existing) return only(Outcome::RepositoryUnavailable);
  auto descriptor = canonical_family_descriptor(request.scope, request.descriptor_key);
  if (!descriptor) return only(Outcome::IdentityConflict);
  const auto& intents = descriptor->allowed_intents;
  // The descriptor can narrow the intents further: a well-formed repair is refused if its family
  // allows only retries.
  if (std::find(intents.begin(), intents.end(), request.intent) == intents.end())
    return only(not_allowed(request.intent));
  // Built before the two paths part, because a replay needs the expected plan for comparison just
  // as a creation needs it for writing.
  auto plan = build_canonical_plan(*descriptor, chained_identity_members(request, *descriptor), request.operation_id);
  if (!plan) return only(Outcome::InternalInvariantFailure);

  // Must come before the predecessor checks. Those ask whether a new successor may be created, and
  // an active successor already holds a claim on the scope.
  if (*existing) return replay_existing(db, request, *plan, **existing, builder);

  if (auto admitted = predecessor_admits_successor(db, request); !admitted) return only(admitted.error());
  auto hash = successor_precondition_hash(db, request, builder);
  if (!hash) return only(hash.error());
  auto root = derived_root(db, request.predecessor_operation_id);
  if (!root) return only(root.error());
  if (!*root) return only(Outcome::PredecessorNotFound);
  // The hash and root are computed before any row is written, so they describe the state that the
  // predecessor checks have just accepted.
  if (auto inserted = insert_successor(db, context, request, *plan, **root, *hash); !inserted)
    return only(inserted.error());

  // Reads the new rows back while they can still be rolled back, so an incomplete or contradictory
  // successor never reaches the commit.
  auto authority = read_complete_authority(db, request, *plan);
  if (!authority) return only(authority.error());
  // Compares the stored root and hash with the values passed to the insert; the precondition hash
  // is not compared inside read_complete_authority.
  if (authority->root_operation_id != **root || authority->precondition_snapshot_hash != *hash)
    return only(Outcome::InternalInvariantFailure);
  if (auto initial = initial_state_is_complete(db, request, *plan, Outcome::InternalInvariantFailure); !initial)
    return only(initial.error());

  // The last point where an outcome can say that nothing was written; after a successful commit
  // only verify_committed decides the answer.
  if (auto committed = tx->commit(); !committed) return only(classify_commit_failure(committed.error()));
  return verify_committed(db, request, *plan);
}

}  // namespace tarvend::provisioning_journal
