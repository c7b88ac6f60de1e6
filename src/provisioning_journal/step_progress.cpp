/*
 * Creates durable provisioning attempts and moves their steps forward in SQLite. Creation writes
 * the attempt, claim, plan and intended steps inside the caller's transaction and reads them back.
 * mutate_progress then takes one step at a time from intended through started, effect observed and
 * readback verified to converged, in a transaction of its own, guarded by the claim's holder and
 * the step's revision. The terminal check, the literature projection and the startup summary work
 * from the same stored rows and open no transaction.
 */
#include "provisioning_journal/step_progress.hpp"

#include <set>
#include <utility>

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

namespace {

using Boundary = DurableStepBoundary;
using Effect = DurableStepEffectOutcome;
using Readback = DurableStepReadbackOutcome;

// Copies the text, so the bound value does not depend on the lifetime of the view.
sqlite::Value sv_value(std::string_view text) { return std::string(text); }

// An absent value is bound as NULL. That suits an insert, but in a WHERE clause with "=" it
// matches no row.
template <class E>
sqlite::Value enum_or_null(const std::optional<E>& value) {
  if (!value) return sqlite::Null{};
  return std::string(as_str(*value));
}

// Intent and trigger say the same thing in two columns, so a pair such as Retry with
// "owner-create" is refused before anything is stored.
bool trigger_matches_intent(std::string_view trigger, DurablePlanIntent intent) {
  switch (intent) {
    case DurablePlanIntent::CreateDefault: return trigger == "owner-create";
    case DurablePlanIntent::Retry: return trigger == "explicit-retry";
    case DurablePlanIntent::Repair: return trigger == "explicit-repair";
    case DurablePlanIntent::Recover: return trigger == "explicit-recovery";
  }
  // Reached for a value that none of the cases names; it matches no trigger.
  return false;
}

// An empty optional equals neither channel, so a missing channel gives false.
bool is_literature_channel_value(std::optional<DurableManuscriptChannel> channel) {
  return channel == DurableManuscriptChannel::LiteratureOutline || channel == DurableManuscriptChannel::DedicatedNotes;
}

// Leaves out Unobserved and NoEffectProven, which do not state that a resource is in place.
bool is_observed_effect_outcome(Effect e) {
  return e == Effect::Created || e == Effect::Reused || e == Effect::Updated || e == Effect::Preserved;
}

// A step that has converged with its recorded evidence.
bool step_fully_converged(const DurableStepProgressRow& row) {
  // The boundary alone is not enough: a row marked converged that lacks its identity hash or one
  // of the four times does not count.
  return row.is_required && row.boundary == Boundary::Converged && is_observed_effect_outcome(row.effect_outcome) &&
         row.readback_outcome == Readback::Verified && row.observed_identity_hash && row.started_at &&
         row.effect_observed_at && row.readback_verified_at && row.converged_at;
}

// Row i (in step order) has ordinal i and is required, and there are `step_count` rows.
bool steps_follow_plan(const std::vector<DurableStepProgressRow>& rows, std::int64_t step_count) {
  // Depends on rows sorted by ordinal, as read_attempt_step_progress returns them. Ordinals 0, 1,
  // 3 with a step count of 3 fail at i = 2, so gaps and duplicates are both caught.
  if (static_cast<std::int64_t>(rows.size()) != step_count) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].step_ordinal != static_cast<std::int64_t>(i) || !rows[i].is_required) return false;
  }
  return true;
}

}  // namespace

// ---- Creation ----

RepositoryResult<void> validate_scope(const AtomicDurableAttemptInput& input) {
  // Each refusal in this function gives the same error, so the caller cannot tell from it which
  // field was wrong.
  const auto invalid = [] {
    return std::unexpected(repository_error(kPlanIdentityMismatch, "attempt, owner, scope, channel or intent identity is invalid"));
  };
  const bool literature = input.owner_type == DurablePlanOwnerType::Literature;
  switch (input.scope_kind) {
    case DurablePlanScopeKind::LiteratureAggregate:
      // The aggregate stands above both literature channels, so it may have neither a channel of
      // its own nor a parent operation.
      if (!literature || input.manuscript_channel || input.aggregate_operation_id) return invalid();
      break;
    case DurablePlanScopeKind::Channel:
      if (input.aggregate_operation_id) return invalid();
      // The owner type decides which channels fit: literature needs its outline or its dedicated
      // notes, and the other owner types need exactly Primary. A missing channel fails in both
      // cases.
      if (literature ? !is_literature_channel_value(input.manuscript_channel)
                     : input.manuscript_channel != DurableManuscriptChannel::Primary)
        return invalid();
      break;
    // Child attempts are not created on this path, whatever their other fields hold.
    case DurablePlanScopeKind::LiteratureChild: return invalid();
  }
  if (!trigger_matches_intent(input.trigger_kind, input.intent)) return invalid();
  // The limit of 128 counts bytes, not characters, so an id with multi-byte characters reaches it
  // sooner.
  if (input.operation_id.empty() || input.claim_id.empty() || input.owner_id.empty() || input.owner_id.size() > 128)
    return invalid();
  if (!is_utc_timestamp(input.created_at)) return invalid();
  return {};
}

RepositoryResult<void> validate_plan_and_steps(const AtomicDurableAttemptInput& input) {
  // An empty plan is accepted for the Recover intent alone, and 32 steps is the upper bound.
  // step_count must equal the size of the vector, because it is stored in the plan row and later
  // compared with the number of step rows.
  const bool plan_ok =
      is_hash_text(input.plan_id) && is_hash_text(input.plan_identity_fingerprint) &&
      is_hash_text(input.precondition_snapshot_hash) && is_hash_text(input.canonical_resource_identity_hash) &&
      is_hash_text(input.canonical_placement_identity_hash) &&
      (!input.parent_shared_identity_hash || is_hash_text(*input.parent_shared_identity_hash)) &&
      input.plan_version == 1 && input.step_count == static_cast<std::int64_t>(input.steps.size()) &&
      input.step_count <= 32 && (input.step_count > 0 || input.intent == DurablePlanIntent::Recover) &&
      !input.planner_version.empty() && input.planner_version.size() <= 64;
  if (!plan_ok)
    return std::unexpected(
        repository_error(kPlanStructureInvalid, "immutable Plan identity, version, hash or step count is invalid"));
  // Two separate rules: step ids are unique, and so is each combination of scope and kind. Two
  // steps with different ids but the same scope and kind are refused.
  std::set<std::string> ids;
  std::set<std::pair<DurableStepScope, DurableStepKind>> pairs;
  for (std::size_t i = 0; i < input.steps.size(); ++i) {
    const auto& step = input.steps[i];
    // The insert calls test and record in one go, since .second is false for a value already in
    // the set. Ordinals must equal the position in the vector, so the order of the input is the
    // order of the plan.
    if (step.step_ordinal != static_cast<std::int64_t>(i) || step.step_version != 1 || !is_hash_text(step.step_id) ||
        !ids.insert(step.step_id).second || !pairs.insert({step.step_scope, step.step_kind}).second)
      return std::unexpected(
          repository_error(kPlanStructureInvalid, "Step skeleton identity, ordinal, version or uniqueness is invalid"));
  }
  return {};
}

RepositoryResult<void> insert_plan(sqlite::Connection& db, const AtomicDurableAttemptInput& input) {
  // The values must stay in the order of the column list. The seventh, the fingerprint profile, is
  // a constant of this code and not taken from the input.
  auto r = sqlite::execute(
      db,
      "INSERT INTO manuscript_provisioning_step_plans (plan_id, operation_id, plan_version, plan_template_kind, "
      "plan_identity_fingerprint, precondition_snapshot_hash, fingerprint_profile, owner_type, owner_id, scope_kind, "
      "manuscript_channel, intent, canonical_resource_identity_hash, canonical_placement_identity_hash, "
      "parent_shared_identity_hash, step_count, planner_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
      {input.plan_id, input.operation_id, input.plan_version, std::string(as_str(input.plan_template_kind)),
       input.plan_identity_fingerprint, input.precondition_snapshot_hash, std::string(kFingerprintProfile),
       std::string(as_str(input.owner_type)), input.owner_id, std::string(as_str(input.scope_kind)),
       enum_or_null(input.manuscript_channel), std::string(as_str(input.intent)),
       input.canonical_resource_identity_hash, input.canonical_placement_identity_hash,
       text_or_null(input.parent_shared_identity_hash), input.step_count, input.planner_version, input.created_at});
  if (!r) return std::unexpected(database_error("insert immutable Plan Header", r.error()));
  return {};
}

RepositoryResult<void> insert_step(sqlite::Connection& db, std::string_view operation_id, std::string_view plan_id,
                                   const DurableStepSkeletonInput& step, std::string_view created_at) {
  // A new step starts as intended, unobserved and not-run, the one state from which
  // transition_allowed accepts Started. Its revision is 0, so the first move must expect revision
  // 0.
  auto r = sqlite::execute(
      db,
      "INSERT INTO manuscript_provisioning_step_progress (step_id, plan_id, operation_id, step_ordinal, step_kind, "
      "step_scope, step_version, is_required, boundary, effect_outcome, readback_outcome, "
      "effect_facts_schema_version, progress_revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, "
      "'intended', 'unobserved', 'not-run', 1, 0, ?8, ?8)",
      {step.step_id, sv_value(plan_id), sv_value(operation_id), step.step_ordinal,
       std::string(as_str(step.step_kind)), std::string(as_str(step.step_scope)), step.step_version,
       sv_value(created_at)});
  if (!r) return std::unexpected(database_error("insert intended Step skeleton", r.error()));
  return {};
}

RepositoryResult<void> initialize_literature_projection(sqlite::Connection& db,
                                                        const AtomicDurableAttemptInput& input) {
  // Other scopes have no child rows to prepare, so this succeeds without writing.
  if (input.scope_kind != DurablePlanScopeKind::LiteratureAggregate) return {};
  for (auto channel : {DurableManuscriptChannel::LiteratureOutline, DurableManuscriptChannel::DedicatedNotes}) {
    // Both rows first name the aggregate itself as the current operation, since ?1 fills both id
    // columns. The aggregate branch of sync_literature_terminal_projection updates a row only
    // while it still holds that assignment.
    auto r = sqlite::execute(
        db,
        "INSERT INTO manuscript_provisioning_literature_child_states (aggregate_operation_id, owner_type, owner_id, "
        "manuscript_channel, current_operation_id, current_operation_scope_kind, revision, child_summary_status, "
        "default_readiness, final_verification_outcome, updated_at) VALUES (?1, 'literature', ?2, ?3, ?1, "
        "'literature-aggregate', 0, 'assigned', 'not-verified', 'not-run', ?4)",
        {input.operation_id, input.owner_id, std::string(as_str(channel)), input.created_at});
    if (!r) return std::unexpected(database_error("insert Literature assignment projection", r.error()));
  }
  return {};
}

// Counts the active claims that would overlap with a new one. The channel must already have been
// checked against the scope, because a NULL channel compares equal to nothing and would hide a
// conflict.
RepositoryResult<std::int64_t> count_conflicting_claims(sqlite::Connection& db, DurablePlanOwnerType owner_type,
                                                        std::string_view owner_id, DurablePlanScopeKind scope_kind,
                                                        std::optional<DurableManuscriptChannel> channel) {
  // The 0 is a placeholder; each branch below replaces it.
  sqlite::Result<std::int64_t> count = 0;
  if (owner_type != DurablePlanOwnerType::Literature) {
    count = sqlite::query_int(db,
                              "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE owner_type=?1 AND "
                              "owner_id=?2 AND manuscript_channel=?3",
                              {std::string(as_str(owner_type)), sv_value(owner_id), enum_or_null(channel)});
  } else if (scope_kind == DurablePlanScopeKind::LiteratureAggregate) {
    // An aggregate covers both channels, so any claim of the same literature owner is a conflict,
    // whatever its scope.
    count = sqlite::query_int(
        db, "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE owner_type='literature' AND owner_id=?1",
        {sv_value(owner_id)});
  } else {
    // A claim on the outline conflicts with an aggregate claim or another outline claim, but not
    // with one on the dedicated notes. The parentheses matter: AND binds tighter than OR, so
    // without them the channel test would also count other owners' claims.
    count = sqlite::query_int(db,
                              "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE "
                              "owner_type='literature' AND owner_id=?1 AND (scope_kind='literature-aggregate' OR "
                              "manuscript_channel=?2)",
                              {sv_value(owner_id), enum_or_null(channel)});
  }
  if (!count) return std::unexpected(database_error("read active claim conflict", count.error()));
  return *count;
}

// Needs an open transaction on db and does not begin, commit or roll back one. An error after the
// first insert leaves the earlier rows in place until the caller rolls back, so a caller must not
// commit after an error.
RepositoryResult<AtomicDurableAttemptResult> create_attempt_claim_plan_and_steps_in_transaction(
    sqlite::Connection& db, const ClaimOwnershipRepositoryContext& context, const AtomicDurableAttemptInput& input) {
  // Refused before any other check, since these two intents have an initializer of their own.
  if (input.intent == DurablePlanIntent::Retry || input.intent == DurablePlanIntent::Repair)
    return std::unexpected(
        repository_error(kPlanIdentityMismatch, "ordinary Retry/Repair must use the sealed-token chained initializer"));
  if (auto ok = validate_scope(input); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_plan_and_steps(input); !ok) return std::unexpected(ok.error());

  // The clock is read before the first insert, so a missing clock ends the call with nothing
  // written.
  const auto heartbeat_ms = context.sample_epoch_ms();
  if (!heartbeat_ms)
    return std::unexpected(repository_error(kDatabaseErrorCode, "repository ownership clock unavailable"));

  // The check and the insert of the claim are separate statements; the caller's transaction is
  // what keeps another connection from taking a claim in between.
  auto conflicts = count_conflicting_claims(db, input.owner_type, input.owner_id, input.scope_kind,
                                            input.manuscript_channel);
  if (!conflicts) return std::unexpected(conflicts.error());
  if (*conflicts > 0)
    return std::unexpected(repository_error(kActiveClaimConflict, "resource already has an active durable claim"));

  std::optional<std::string> channel;
  if (input.manuscript_channel) channel = std::string(as_str(*input.manuscript_channel));
  const std::string scope_kind(as_str(input.scope_kind));
  const std::string owner_type(as_str(input.owner_type));
  if (auto r = insert_attempt(db, input.operation_id, scope_kind, owner_type, input.owner_id, channel,
                              input.aggregate_operation_id, as_str(input.intent), input.trigger_kind,
                              input.created_at);
      !r)
    return std::unexpected(r.error());
  // The heartbeat is stored as decimal milliseconds, for example "1700000000000", while created_at
  // is a timestamp text. The stale test in runtime_queries.cpp tells the two forms apart by the
  // letter T.
  if (auto r = insert_claim(db, input.claim_id, scope_kind, owner_type, input.owner_id, channel, input.operation_id,
                            context.process_generation, input.created_at, std::to_string(*heartbeat_ms));
      !r)
    return std::unexpected(r.error());
  if (auto r = insert_plan(db, input); !r) return std::unexpected(r.error());
  for (const auto& step : input.steps) {
    if (auto r = insert_step(db, input.operation_id, input.plan_id, step, input.created_at); !r)
      return std::unexpected(r.error());
  }
  if (auto r = initialize_literature_projection(db, input); !r) return std::unexpected(r.error());

  // The read sees this transaction's own uncommitted rows, so the caller gets what the database
  // holds and not a copy of the input.
  auto result = read_atomic_attempt(db, input.operation_id);
  if (!result) return std::unexpected(result.error());
  // The plan id, the number of steps and their ordinals must match what was asked for. The
  // remaining columns are not compared.
  if (result->plan.plan_id != input.plan_id || result->steps.size() != input.steps.size() ||
      !steps_follow_plan(result->steps, result->plan.step_count))
    return std::unexpected(
        repository_error(kStructuralProgressCorruption, "atomic durable attempt readback is incomplete"));
  return result;
}

// ---- Readers ----

RepositoryResult<std::optional<DurableStepPlanRow>> read_attempt_plan(sqlite::Connection& db,
                                                                      std::string_view operation_id) {
  // A missing plan is an empty optional here. The callers decide what it means:
  // read_atomic_attempt and the terminal check treat it as corruption, and the startup projection
  // as a fault code.
  return read_first_row<DurableStepPlanRow>(db, step_plan_select() + " WHERE operation_id=?1", {sv_value(operation_id)},
                                            durable_step_plan_from_row, "read Attempt Plan");
}

RepositoryResult<std::vector<DurableStepProgressRow>> read_attempt_step_progress(sqlite::Connection& db,
                                                                                 std::string_view operation_id) {
  // The ordinal order is what steps_follow_plan relies on; step_id keeps the order fixed even if
  // two rows share an ordinal.
  return read_rows<DurableStepProgressRow>(
      db, step_progress_select() + " WHERE operation_id=?1 ORDER BY step_ordinal, step_id", {sv_value(operation_id)},
      durable_step_progress_from_row, {"prepare Attempt Step query", "query Attempt Steps", "decode Attempt Steps"});
}

// The three ids must belong together. A real step id given with another plan or operation finds
// nothing, which mutate_progress reports as an identity mismatch.
RepositoryResult<std::optional<DurableStepProgressRow>> read_step_progress(sqlite::Connection& db,
                                                                           std::string_view operation_id,
                                                                           std::string_view plan_id,
                                                                           std::string_view step_id) {
  return read_first_row<DurableStepProgressRow>(
      db, step_progress_select() + " WHERE operation_id=?1 AND plan_id=?2 AND step_id=?3",
      {sv_value(operation_id), sv_value(plan_id), sv_value(step_id)}, durable_step_progress_from_row,
      "read scoped Step Progress");
}

// Four separate reads, so they describe one moment only inside a transaction. A missing attempt or
// claim is "not found", but an attempt and claim without a plan is reported as corruption, because
// creation writes them together. An empty step list is not an error here, as a recovery plan may
// have none.
RepositoryResult<AtomicDurableAttemptResult> read_atomic_attempt(sqlite::Connection& db,
                                                                 std::string_view operation_id) {
  auto attempt = read_operation_attempt(db, operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return std::unexpected(repository_error(kNotFoundCode, "atomic Attempt missing"));
  auto claim = read_active_claim_for_operation(db, operation_id);
  if (!claim) return std::unexpected(claim.error());
  if (!*claim) return std::unexpected(repository_error(kNotFoundCode, "atomic Claim missing"));
  auto plan = read_attempt_plan(db, operation_id);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return std::unexpected(repository_error(kStructuralProgressCorruption, "atomic Plan missing"));
  auto steps = read_attempt_step_progress(db, operation_id);
  if (!steps) return std::unexpected(steps.error());
  return AtomicDurableAttemptResult{std::move(**attempt), std::move(**claim), std::move(**plan), std::move(*steps)};
}

// Sorting by channel gives the rows a fixed order for the caller.
RepositoryResult<std::vector<LiteratureChildProgressProjection>> read_literature_child_projections(
    sqlite::Connection& db, std::string_view aggregate_operation_id) {
  return read_rows<LiteratureChildProgressProjection>(
      db, literature_child_select() + " WHERE aggregate_operation_id=?1 ORDER BY manuscript_channel",
      {sv_value(aggregate_operation_id)}, literature_child_projection_from_row,
      {"prepare Literature projection query", "query Literature projections", "decode Literature projections"});
}

sqlite::Result<ScopeStepCounts> count_scope_steps(sqlite::Connection& db, std::string_view operation_id,
                                                  DurableStepScope scope) {
  // Over no rows COUNT gives 0 but SUM gives NULL, which is why the second column is tested before
  // it is read. An operation without steps in this scope therefore gives 0 of 0.
  auto row = position_on_first_row(db,
                                    "SELECT COUNT(*), SUM(CASE WHEN boundary='converged' THEN 1 ELSE 0 END) FROM "
                                    "manuscript_provisioning_step_progress WHERE operation_id=?1 AND step_scope=?2",
                                    {sv_value(operation_id), std::string(as_str(scope))});
  if (!row) return std::unexpected(row.error());
  if (!*row) return ScopeStepCounts{};
  const auto& stmt = **row;
  return ScopeStepCounts{stmt.column_int(0), stmt.column_is_null(1) ? 0 : stmt.column_int(1)};
}

// ---- Progress moves ----

ProgressTuple target_tuple(const ProgressTarget& target, const DurableStepProgressRow& current,
                           std::string_view occurred_at) {
  // Builds the complete state after the move, not a difference, because the update writes all nine
  // columns. Fields a branch does not set keep the defaults of ProgressTuple.
  ProgressTuple t;
  const std::string at(occurred_at);
  std::visit(
      [&](const auto& move) {
        using T = std::decay_t<decltype(move)>;
        if constexpr (std::is_same_v<T, progress_target::Started>) {
          t.boundary = Boundary::Started;
          t.started_at = at;
        } else if constexpr (std::is_same_v<T, progress_target::NoEffectProven>) {
          // The boundary stays at Started: proving that nothing happened changes the outcomes but
          // does not bring the step further. occurred_at is not stored in the tuple either.
          t.boundary = Boundary::Started;
          t.effect_outcome = Effect::NoEffectProven;
          t.readback_outcome = Readback::VerifiedAbsent;
          t.started_at = current.started_at;
        } else if constexpr (std::is_same_v<T, progress_target::EffectObserved>) {
          // The one move whose facts come from the caller; the later moves copy them from the row,
          // so they cannot be replaced afterwards.
          t.boundary = Boundary::EffectObserved;
          t.effect_outcome = move.effect_outcome;
          t.readback_outcome = Readback::EffectObserved;
          t.observed_identity_hash = move.observed_identity_hash;
          t.resource_record_id = move.resource_record_id;
          t.started_at = current.started_at;
          t.effect_observed_at = at;
        } else {
          // The last two moves share the evidence gathered so far. A step started at T1 with its
          // effect seen at T2 and now verified at T3 keeps T1 and T2 and gains T3 as its readback
          // time.
          t.effect_outcome = current.effect_outcome;
          t.readback_outcome = Readback::Verified;
          t.observed_identity_hash = current.observed_identity_hash;
          t.resource_record_id = current.resource_record_id;
          t.started_at = current.started_at;
          t.effect_observed_at = current.effect_observed_at;
          if constexpr (std::is_same_v<T, progress_target::ReadbackVerified>) {
            t.boundary = Boundary::ReadbackVerified;
            t.readback_verified_at = at;
          } else {
            t.boundary = Boundary::Converged;
            // The time of the readback is kept from the row, and occurred_at becomes the time of
            // convergence alone.
            t.readback_verified_at = current.readback_verified_at;
            t.converged_at = at;
          }
        }
      },
      target);
  return t;
}

// Times are compared too, so a repeated move matches only with the same occurred_at.
// NoEffectProven is the exception: its tuple takes started_at from the row, so a repeat matches
// whatever time it carries.
bool target_matches(const DurableStepProgressRow& c, const ProgressTuple& t) {
  return c.boundary == t.boundary && c.effect_outcome == t.effect_outcome && c.readback_outcome == t.readback_outcome &&
         c.observed_identity_hash == t.observed_identity_hash && c.resource_record_id == t.resource_record_id &&
         c.started_at == t.started_at && c.effect_observed_at == t.effect_observed_at &&
         c.readback_verified_at == t.readback_verified_at && c.converged_at == t.converged_at;
}

// Looks at the stored row alone; revision and payload are checked by mutate_progress. A step with
// NoEffectProven recorded fits none of these conditions, so it accepts no further move.
bool transition_allowed(const ProgressTarget& target, const DurableStepProgressRow& c) {
  return std::visit(
      [&](const auto& move) {
        using T = std::decay_t<decltype(move)>;
        if constexpr (std::is_same_v<T, progress_target::Started>) {
          return c.boundary == Boundary::Intended && c.effect_outcome == Effect::Unobserved &&
                 c.readback_outcome == Readback::NotRun;
        } else if constexpr (std::is_same_v<T, progress_target::NoEffectProven>) {
          // The readback may not have run yet or may have ended without a verified result. A
          // readback that saw the effect contradicts the claim that there was none and is refused.
          const auto r = c.readback_outcome;
          return c.boundary == Boundary::Started && c.effect_outcome == Effect::Unobserved &&
                 (r == Readback::NotRun || r == Readback::WrongType || r == Readback::IdentityMismatch ||
                  r == Readback::ContainmentFailed || r == Readback::Conflict || r == Readback::Unavailable);
        } else if constexpr (std::is_same_v<T, progress_target::EffectObserved>) {
          // The readback outcome is left out on purpose of this condition: an earlier inconclusive
          // readback does not prevent the effect from being recorded.
          return c.boundary == Boundary::Started && c.effect_outcome == Effect::Unobserved;
        } else if constexpr (std::is_same_v<T, progress_target::ReadbackVerified>) {
          return c.boundary == Boundary::EffectObserved && c.readback_outcome == Readback::EffectObserved;
        } else {
          return c.boundary == Boundary::ReadbackVerified && c.readback_outcome == Readback::Verified;
        }
      },
      target);
}

// The order of the checks decides the answer: first the right to write, then whether the move is
// already done, then the revision, and last whether the move is legal. Every return before a
// commit leaves the database unchanged.
RepositoryResult<ProgressMoveResult> mutate_progress(sqlite::Connection& db, const ProgressAuthorityInput& authority,
                                                     std::optional<std::int64_t> expected_claim_revision,
                                                     const ProgressTarget& target) {
  // Checked before the write lock is taken, as the text is stored in the step's time columns
  // without further tests.
  if (!is_utc_timestamp(authority.occurred_at))
    return std::unexpected(repository_error(kProgressPayloadConflict, "Progress timestamp is invalid"));
  // Takes the write lock at once, so the attempt, claim and step read below cannot be changed by
  // another connection before the update.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(database_error("begin Progress CAS", tx.error()));

  auto attempt = read_operation_attempt(db, authority.operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return std::unexpected(repository_error(kNotFoundCode, "Attempt missing"));
  if ((*attempt)->operation_status != "active")
    return std::unexpected(repository_error(kAttemptNotActive, "Progress requires an active Attempt"));

  // A literature child works under its aggregate's claim. For child "c1" of aggregate "a1" the
  // claim of a1 is checked, while the step that moves still belongs to c1.
  std::string claim_operation = (*attempt)->operation_id;
  if ((*attempt)->scope_kind == "literature-child") {
    if (!(*attempt)->aggregate_operation_id)
      return std::unexpected(
          repository_error(kStructuralProgressCorruption, "Literature child has no aggregate Claim authority"));
    claim_operation = *(*attempt)->aggregate_operation_id;
  }
  auto claim = read_active_claim_for_operation(db, claim_operation);
  if (!claim) return std::unexpected(claim.error());
  if (!*claim) return std::unexpected(repository_error(kClaimHolderMismatch, "active Claim missing"));
  // Claim id and owner token are required to match. The claim revision is compared only when the
  // caller passes one; without it, a changed revision does not stop the move.
  if ((*claim)->claim_id != authority.claim_id || (*claim)->claim_owner_token != authority.claim_owner_token ||
      (expected_claim_revision && (*claim)->claim_revision != *expected_claim_revision))
    return std::unexpected(repository_error(kClaimHolderMismatch, "active Claim identity or holder does not match"));

  auto current = read_step_progress(db, authority.operation_id, authority.plan_id, authority.step_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(repository_error(kStepIdentityMismatch, "scoped Step identity not found"));
  const DurableStepProgressRow& row = **current;

  // The other targets carry no facts from the caller. The hash must be well formed, the outcome
  // must be one that reports an existing resource, and a record id, if given, has 1 to 128 bytes.
  if (const auto* observed = std::get_if<progress_target::EffectObserved>(&target)) {
    if (!is_observed_effect_outcome(observed->effect_outcome) || !is_hash_text(observed->observed_identity_hash) ||
        (observed->resource_record_id &&
         (observed->resource_record_id->empty() || observed->resource_record_id->size() > 128)))
      return std::unexpected(repository_error(kProgressPayloadConflict, "observed effect facts are invalid"));
  }

  const ProgressTuple tuple = target_tuple(target, row, authority.occurred_at);
  // Tested before the revision so that a caller who lost the answer can repeat the call. If the
  // move from revision 0 was committed, the row is at revision 1 and the repeat still expects 0;
  // it gets the stored row with the flag true instead of a conflict.
  if (target_matches(row, tuple)) {
    // Nothing was written, but the commit ends the transaction in the normal way and releases the
    // lock.
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(database_error("commit idempotent Progress read", committed.error()));
    return ProgressMoveResult{row, true};
  }
  if (row.progress_revision != authority.expected_progress_revision)
    return std::unexpected(repository_error(kProgressRevisionConflict, "Progress revision no longer matches"));
  // Reached for example when a started step is started again with a different time. NoEffectProven
  // is exempt because it keeps the boundary at Started by design.
  if (tuple.boundary == row.boundary && !std::holds_alternative<progress_target::NoEffectProven>(target))
    return std::unexpected(
        repository_error(kProgressPayloadConflict, "same boundary already contains different structured facts"));
  // Refuses skipped steps and moves backwards, such as ReadbackVerified on a step that is merely
  // started.
  if (!transition_allowed(target, row))
    return std::unexpected(repository_error(kProgressTransitionInvalid, "Progress boundary transition is not legal"));

  // The revision and the old boundary are repeated in the WHERE clause, so the statement itself
  // holds the guard. A move from revision 2 leaves the row at revision 3, which the caller must
  // expect next time.
  auto updated = sqlite::execute(
      db,
      "UPDATE manuscript_provisioning_step_progress SET boundary=?1, effect_outcome=?2, readback_outcome=?3, "
      "observed_identity_hash=?4, resource_record_id=?5, started_at=?6, effect_observed_at=?7, "
      "readback_verified_at=?8, converged_at=?9, progress_revision=progress_revision+1, updated_at=?10 "
      "WHERE operation_id=?11 AND plan_id=?12 AND step_id=?13 AND progress_revision=?14 AND boundary=?15",
      {std::string(as_str(tuple.boundary)), std::string(as_str(tuple.effect_outcome)),
       std::string(as_str(tuple.readback_outcome)), text_or_null(tuple.observed_identity_hash),
       text_or_null(tuple.resource_record_id), text_or_null(tuple.started_at), text_or_null(tuple.effect_observed_at),
       text_or_null(tuple.readback_verified_at), text_or_null(tuple.converged_at), authority.occurred_at,
       authority.operation_id, authority.plan_id, authority.step_id, authority.expected_progress_revision,
       std::string(as_str(row.boundary))});
  if (!updated) return std::unexpected(database_error("apply narrow Progress CAS", updated.error()));
  // Zero rows means the guard did not hold; the early return drops the transaction.
  if (db.changes() != 1)
    return std::unexpected(repository_error(kProgressRevisionConflict, "Progress CAS affected no row"));

  // Read again to return the new revision and updated_at, which the tuple does not contain.
  auto after = read_step_progress(db, authority.operation_id, authority.plan_id, authority.step_id);
  if (!after) return std::unexpected(after.error());
  if (!*after) return std::unexpected(repository_error(kStructuralProgressCorruption, "Step vanished after CAS"));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(database_error("commit Progress CAS", committed.error()));
  return ProgressMoveResult{std::move(**after), false};
}

// ---- Terminal check and projections ----

RepositoryResult<TerminalProgressSummary> validate_terminal_progress(sqlite::Connection& db,
                                                                     std::string_view operation_id,
                                                                     std::string_view terminal_operation_status) {
  auto plan = read_attempt_plan(db, operation_id);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return std::unexpected(repository_error(kStructuralProgressCorruption, "Attempt has no immutable Plan"));
  auto rows = read_attempt_step_progress(db, operation_id);
  if (!rows) return std::unexpected(rows.error());
  // The structure must hold for every terminal status, including failures, since the counts below
  // mean little if rows are missing or out of order.
  if (!steps_follow_plan(*rows, (*plan)->step_count))
    return std::unexpected(
        repository_error(kStructuralProgressCorruption, "Plan and required Step structure is inconsistent"));
  std::int64_t converged = 0;
  // Uses the strict test with full evidence, so this number can be lower than a count of rows
  // whose boundary says converged.
  for (const auto& row : *rows) converged += step_fully_converged(row) ? 1 : 0;
  // Only a completed attempt needs all its steps. With 3 of 4 converged, "terminal-completed" is
  // refused, while "terminal-recovery-required" passes and reports 3. A plan without steps passes
  // as completed, because 0 equals 0.
  if (terminal_operation_status == "terminal-completed" && converged != static_cast<std::int64_t>(rows->size()))
    return std::unexpected(
        repository_error(kTerminalProgressIncomplete, "completed terminal requires every required Step converged"));
  return TerminalProgressSummary{std::string(operation_id), (*plan)->step_count,
                                 static_cast<std::int64_t>(rows->size()), converged};
}

// Copies the end of a literature attempt into the child state rows: one row for a child, both
// channels for an aggregate. It runs in the caller's transaction, which must be rolled back on an
// error, because the first channel may already be updated when the second fails.
RepositoryResult<void> sync_literature_terminal_projection(sqlite::Connection& db,
                                                           const ProvisioningOperationAttempt& attempt,
                                                           const TerminalAttemptInput& input) {
  if (attempt.owner_type != "literature") return {};
  const bool completed = input.operation_status == "terminal-completed";
  if (attempt.scope_kind == "literature-child") {
    // "ready" needs both a completed attempt and a passed verification. A verification that did
    // not run gives "not-verified", and everything else gives "not-ready", including a passed
    // verification on an attempt that did not complete.
    const std::string readiness = completed && input.final_verification_outcome == "passed" ? "ready"
                                  : input.final_verification_outcome == "not-run"           ? "not-verified"
                                                                                            : "not-ready";
    // The row must still name this child as its current operation, so an attempt that has been
    // replaced cannot overwrite the state of its successor.
    auto r = sqlite::execute(
        db,
        "UPDATE manuscript_provisioning_literature_child_states SET revision=revision+1, child_summary_status=?1, "
        "result_classification=?2, next_action=?3, default_readiness=?4, final_verification_outcome=?5, "
        "original_cause_code=?6, updated_at=?7 WHERE aggregate_operation_id=?8 AND manuscript_channel=?9 AND "
        "current_operation_id=?10 AND current_operation_scope_kind='literature-child'",
        {std::string(completed ? "terminal-completed" : "terminal-unresolved"), input.result_classification,
         input.next_action, readiness, input.final_verification_outcome, text_or_null(input.original_cause_code),
         input.terminal_at, text_or_null(attempt.aggregate_operation_id), text_or_null(attempt.manuscript_channel),
         attempt.operation_id});
    if (!r) return std::unexpected(database_error("sync terminal Literature projection", r.error()));
    // No match means the row is missing or assigned to another operation. A missing aggregate id
    // or channel is bound as NULL and ends here as well.
    if (db.changes() != 1)
      return std::unexpected(
          repository_error(kLiteratureProjectionConflict, "terminal Literature projection authority changed"));
    return {};
  }
  // A literature attempt for a single channel has no child state rows to update.
  if (attempt.scope_kind != "literature-aggregate") return {};
  // Walks over step scopes, yet the same text is compared with manuscript_channel below, so the
  // names of the two enums must agree for these two values.
  for (auto channel : {DurableStepScope::LiteratureOutline, DurableStepScope::DedicatedNotes}) {
    auto counts = count_scope_steps(db, attempt.operation_id, channel);
    if (!counts) return std::unexpected(database_error("read aggregate Literature progress", counts.error()));
    // Each channel is judged by its own steps and needs exactly four, all converged: 4 of 4 is
    // complete, 3 of 4 is not, and neither is 5 of 5. If the number of steps per channel changes
    // in a plan, this condition must change with it.
    const bool channel_completed = counts->total == 4 && counts->converged == 4;
    std::vector<sqlite::Value> tuple;
    if (channel_completed) {
      // These values are fixed and do not come from the input, so a finished channel is shown as
      // ready even when the aggregate as a whole ended unresolved.
      tuple = {std::string("terminal-completed"), std::string("completed"), std::string("none"),
               std::string("ready"), std::string("passed"), sqlite::Null{}};
    } else {
      // The unfinished channel takes over the aggregate's classification, next action and cause.
      tuple = {std::string("terminal-unresolved"), input.result_classification, input.next_action,
               std::string("not-ready"), std::string("not-passed"), text_or_null(input.original_cause_code)};
    }
    // Completes the first six values with ?7 to ?9. The statement uses ?8 twice, as the aggregate
    // id and as the current operation, so a channel that has passed to a child attempt is not
    // matched.
    tuple.insert(tuple.end(), {input.terminal_at, attempt.operation_id, std::string(as_str(channel))});
    auto r = sqlite::execute(
        db,
        "UPDATE manuscript_provisioning_literature_child_states SET revision=revision+1, child_summary_status=?1, "
        "result_classification=?2, next_action=?3, default_readiness=?4, final_verification_outcome=?5, "
        "original_cause_code=?6, updated_at=?7 WHERE aggregate_operation_id=?8 AND manuscript_channel=?9 AND "
        "current_operation_id=?8 AND current_operation_scope_kind='literature-aggregate'",
        tuple);
    if (!r) return std::unexpected(database_error("sync aggregate Literature projection", r.error()));
    if (db.changes() != 1)
      return std::unexpected(repository_error(kLiteratureProjectionConflict,
                                              "aggregate terminal Literature projection authority changed"));
  }
  return {};
}

// Sums up an attempt's steps and reports structural damage as a fault code in the result, not as
// an error. An error result is left for reads that fail.
RepositoryResult<StartupProgressProjection> read_startup_progress_projection(sqlite::Connection& db,
                                                                             std::string_view operation_id) {
  auto plan = read_attempt_plan(db, operation_id);
  if (!plan) return std::unexpected(plan.error());
  auto rows = read_attempt_step_progress(db, operation_id);
  if (!rows) return std::unexpected(rows.error());
  StartupProgressProjection out;
  out.operation_id = std::string(operation_id);
  // Without a plan there is nothing to measure the steps against, so the counts keep their
  // defaults even if step rows were found.
  if (!*plan) {
    out.fault_code = "active-attempt-plan-missing";
    return out;
  }
  // The fault does not stop the summary: the counts below still describe the rows that exist, and
  // step_count is the number of rows found, not the number the plan states.
  if (!steps_follow_plan(*rows, (*plan)->step_count)) out.fault_code = "plan-step-structure-invalid";
  out.step_count = static_cast<std::int64_t>(rows->size());
  // The answer when no step is open, which includes an attempt with no steps at all.
  out.furthest_open_boundary = Boundary::Converged;
  std::optional<Boundary> furthest_open;
  for (const auto& row : *rows) {
    // Finds the furthest boundary among the steps not yet converged, relying on the enum being
    // declared in the order of progress. Steps at started, effect observed and converged give a
    // converged count of 1 and effect observed as the furthest open boundary.
    if (row.boundary == Boundary::Converged) {
      ++out.converged_count;
    } else if (!furthest_open || row.boundary > *furthest_open) {
      furthest_open = row.boundary;
    }
  }
  if (furthest_open) out.furthest_open_boundary = furthest_open;
  return out;
}

}  // namespace tarvend::provisioning_journal
