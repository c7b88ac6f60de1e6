/*
 * Turns rows of three journal tables into typed records, or into a refusal that carries a column
 * number and a reason. A caller runs one of the SELECT texts, with its own WHERE if needed, and
 * passes the current row to the matching reader. The readers address columns by position, so the
 * order of names in a SELECT list and the numbers in its reader must change together. A reader
 * first fetches raw values, then tests text shapes, ranges, enum names and the rules between
 * fields, and returns at the first failure. The fact checkers take a filled record, so the
 * progress and literature readers build theirs before calling them.
 */
#include "provisioning_journal/step_records.hpp"

#include <algorithm>
#include <array>

#include "common/time.hpp"
#include "provisioning_journal/operation_state_schema.hpp"
#include "provisioning_journal/step_progress_schema.hpp"

namespace tarvend::provisioning_journal {

namespace sqlite = store::sqlite;

// Upper-case A to F is refused, so a given hash has one accepted spelling and can be compared as
// plain text.
bool is_hash_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length test comes first, so back() is not reached on empty text. The lower bound fits the
// shortest full form: 2024-01-01T00:00:00Z has exactly 20 bytes.
bool is_utc_timestamp(std::string_view text) {
  return text.size() >= 20 && text.size() <= 40 && text.back() == 'Z' && time::parse_rfc3339_ms(text).has_value();
}

namespace {

// Names go into the text unquoted, so they must be plain SQL identifiers. The result ends right
// after the table name, with no space or semicolon, so an appended WHERE clause has to begin with
// a space.
std::string columns_select(std::initializer_list<std::string_view> columns, std::string_view table) {
  std::string sql = "SELECT ";
  bool first = true;
  for (auto column : columns) {
    if (!first) sql += ", ";
    sql += column;
    first = false;
  }
  sql += " FROM ";
  sql += table;
  return sql;
}

// Returning the bare std::unexpected lets one helper serve functions with different success types,
// since it converts to whichever Decoded the caller returns.
std::unexpected<RowDecodeError> refuse(int column, const char* reason) {
  return std::unexpected(RowDecodeError{column, reason});
}

// Text that from_str does not recognise becomes a refusal at the given column; no default
// enumerator is put in its place.
template <class E>
Decoded<E> parse_enum(const std::string& text, int column) {
  auto value = from_str<E>(text);
  if (!value) return refuse(column, kEnumDecodeInvalid);
  return *value;
}

// A null column is a success holding an empty optional, while text that is present but unknown is
// a refusal. Callers must therefore test the outer result before they look at the inner optional.
template <class E>
Decoded<std::optional<E>> parse_optional_enum(const std::optional<std::string>& text, int column) {
  if (!text) return std::optional<E>();
  auto value = parse_enum<E>(*text, column);
  if (!value) return std::unexpected(value.error());
  return std::optional<E>(*value);
}

Decoded<void> require_hash(const std::string& text, int column) {
  if (!is_hash_text(text)) return refuse(column, kHashVocabularyInvalid);
  return {};
}

Decoded<void> require_timestamp(const std::string& text, int column) {
  if (!is_utc_timestamp(text)) return refuse(column, kTimestampInvalid);
  return {};
}

// Both bounds are inclusive and count bytes, not characters, so a UTF-8 letter of two bytes uses
// up two of the limit.
bool byte_length_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// Fetches column `column` with `how` into `target`, or returns the refusal.
#define TARVEND_PJ_FETCH(target, how, column)              \
  auto target##_read = reader.how(column);                  \
  if (!target##_read) return std::unexpected(target##_read.error()); \
  auto target = std::move(*target##_read)

// The do/while wrapper makes the check a single statement, which lets it follow an `if` without
// braces, as the checks of optional hashes do. The early return leaves the enclosing reader, not
// just the loop.
#define TARVEND_PJ_CHECK(expr)                          \
  do {                                                  \
    auto checked = (expr);                              \
    if (!checked) return std::unexpected(checked.error()); \
  } while (false)

// Declares `target` in the reader's own scope, so it cannot be wrapped in a block like the check
// macro and must not be the body of an `if` without braces.
#define TARVEND_PJ_PARSE(target, type, text, column)    \
  auto target##_parsed = parse_enum<type>(text, column);  \
  if (!target##_parsed) return std::unexpected(target##_parsed.error()); \
  const type target = *target##_parsed

using Boundary = DurableStepBoundary;
using Effect = DurableStepEffectOutcome;
using Readback = DurableStepReadbackOutcome;

// The four outcomes that count as a seen effect. Unobserved and NoEffectProven are left out, so a
// row with either cannot pass the three later boundaries in boundary_facts_are_valid.
bool is_observed_effect(Effect e) {
  return e == Effect::Created || e == Effect::Reused || e == Effect::Updated || e == Effect::Preserved;
}

}  // namespace

// The text is built once, on the first call, and the reference stays valid afterwards; callers
// copy it before appending. Positions run from plan_id at 0 to created_at at 17.
const std::string& step_plan_select() {
  static const std::string sql =
      columns_select({"plan_id", "operation_id", "plan_version", "plan_template_kind", "plan_identity_fingerprint",
                      "precondition_snapshot_hash", "fingerprint_profile", "owner_type", "owner_id", "scope_kind",
                      "manuscript_channel", "intent", "canonical_resource_identity_hash",
                      "canonical_placement_identity_hash", "parent_shared_identity_hash", "step_count",
                      "planner_version", "created_at"},
                     kStepPlansTable);
  return sql;
}

// Positions run from step_id at 0 to converged_at at 20, and durable_step_progress_from_row relies
// on them.
const std::string& step_progress_select() {
  static const std::string sql = columns_select(
      {"step_id", "plan_id", "operation_id", "step_ordinal", "step_kind", "step_scope", "step_version", "is_required",
       "boundary", "effect_outcome", "readback_outcome", "observed_identity_hash", "resource_record_id",
       "effect_facts_schema_version", "progress_revision", "created_at", "updated_at", "started_at",
       "effect_observed_at", "readback_verified_at", "converged_at"},
      kStepProgressTable);
  return sql;
}

// Positions run from aggregate_operation_id at 0 to updated_at at 13, matching the numbers in
// literature_child_projection_from_row.
const std::string& literature_child_select() {
  static const std::string sql =
      columns_select({"aggregate_operation_id", "owner_type", "owner_id", "manuscript_channel", "current_operation_id",
                      "current_operation_scope_kind", "revision", "child_summary_status", "result_classification",
                      "next_action", "default_readiness", "final_verification_outcome", "original_cause_code",
                      "updated_at"},
                     kLiteratureChildStatesTable);
  return sql;
}

// The order of the steps decides which fault is reported when a row has several: a bad plan_id and
// a bad created_at give column 0, because the hash checks run before the timestamp check. Moving a
// step changes the reported column and reason, though not whether the row is refused.
Decoded<DurableStepPlanRow> durable_step_plan_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  TARVEND_PJ_FETCH(plan_id, text, 0);
  TARVEND_PJ_FETCH(plan_version, integer, 2);
  TARVEND_PJ_FETCH(template_text, text, 3);
  TARVEND_PJ_FETCH(fingerprint, text, 4);
  TARVEND_PJ_FETCH(precondition, text, 5);
  TARVEND_PJ_FETCH(profile_text, text, 6);
  // Columns 12 to 14 are fetched ahead of 7 to 11, so a row with wrong types in both groups is
  // refused for the first group.
  TARVEND_PJ_FETCH(resource_hash, text, 12);
  TARVEND_PJ_FETCH(placement_hash, text, 13);
  TARVEND_PJ_FETCH(parent_hash, optional_text, 14);
  TARVEND_PJ_FETCH(owner_type_text, text, 7);
  TARVEND_PJ_FETCH(owner_id, text, 8);
  TARVEND_PJ_FETCH(scope_text, text, 9);
  TARVEND_PJ_FETCH(channel_text, optional_text, 10);
  TARVEND_PJ_FETCH(intent_text, text, 11);
  TARVEND_PJ_FETCH(step_count, integer, 15);
  TARVEND_PJ_FETCH(planner_version, text, 16);
  TARVEND_PJ_FETCH(created_at, text, 17);

  TARVEND_PJ_CHECK(require_hash(plan_id, 0));
  TARVEND_PJ_CHECK(require_hash(fingerprint, 4));
  TARVEND_PJ_CHECK(require_hash(precondition, 5));
  TARVEND_PJ_CHECK(require_hash(resource_hash, 12));
  TARVEND_PJ_CHECK(require_hash(placement_hash, 13));
  // A null parent hash is admitted; one that is present must have the same shape as the other
  // hashes.
  if (parent_hash) TARVEND_PJ_CHECK(require_hash(*parent_hash, 14));
  TARVEND_PJ_CHECK(require_timestamp(created_at, 17));

  // The cast folds two range tests into one: a step_count of -1 becomes 18446744073709551615 and
  // fails the same comparison as 33, so 0 to 32 remain. The whole group reports column 2,
  // whichever of its values is at fault.
  if (!byte_length_within(planner_version, 1, 64) || plan_version != 1 || !byte_length_within(owner_id, 1, 128) ||
      static_cast<std::uint64_t>(step_count) > 32)
    return refuse(2, kStepProgressFactsInvalid);

  TARVEND_PJ_PARSE(owner_type, DurablePlanOwnerType, owner_type_text, 7);
  TARVEND_PJ_PARSE(scope_kind, DurablePlanScopeKind, scope_text, 9);
  // There are two layers here: `channel` is the decode result and `*channel` is still an optional,
  // empty when the column was null. The scope check below receives that optional, so a missing
  // channel is judged together with owner type and scope.
  auto channel = parse_optional_enum<DurableManuscriptChannel>(channel_text, 10);
  if (!channel) return std::unexpected(channel.error());
  TARVEND_PJ_PARSE(intent, DurablePlanIntent, intent_text, 11);

  if (!scope_combination_is_legal(owner_type, scope_kind, *channel)) return refuse(9, kStepProgressFactsInvalid);
  // A plan without steps is admitted only for the Recover intent; for other intents a count of 0
  // refuses the row.
  if (step_count == 0 && intent != DurablePlanIntent::Recover) return refuse(9, kStepProgressFactsInvalid);

  // These three columns come last, so a fault in them is reported only for a row that has passed
  // the checks above.
  TARVEND_PJ_FETCH(operation_id, text, 1);
  TARVEND_PJ_PARSE(template_kind, PlanTemplateKind, template_text, 3);
  TARVEND_PJ_PARSE(profile, PlanFingerprintProfile, profile_text, 6);

  // The values are matched to fields by position. Several neighbours are strings, so swapping two
  // of them, or reordering the struct, would still compile and put values in the wrong fields.
  return DurableStepPlanRow{std::move(plan_id),   std::move(operation_id),  plan_version,   template_kind,
                            std::move(fingerprint), std::move(precondition), profile,        owner_type,
                            std::move(owner_id),  scope_kind,               *channel,       intent,
                            std::move(resource_hash), std::move(placement_hash), std::move(parent_hash), step_count,
                            std::move(planner_version), std::move(created_at)};
}

// Timestamps build up with the boundary: none at Intended, then started, observed, verified and
// converged one after another. Only their presence is tested, not their order in time. For
// example, a ReadbackVerified row that already has converged_at is refused, and so is a Converged
// row without it.
bool boundary_facts_are_valid(const DurableStepProgressRow& r) {
  const bool hash = r.observed_identity_hash.has_value();
  const bool started = r.started_at.has_value(), observed = r.effect_observed_at.has_value(),
             verified = r.readback_verified_at.has_value(), converged = r.converged_at.has_value();
  switch (r.boundary) {
    case Boundary::Intended:
      return r.effect_outcome == Effect::Unobserved && r.readback_outcome == Readback::NotRun && !hash && !started &&
             !observed && !verified && !converged;
    case Boundary::Started: {
      // The step has begun but no effect is established: the readback has not run, or it ended in
      // one of the listed problems.
      const bool open_readback =
          r.effect_outcome == Effect::Unobserved &&
          (r.readback_outcome == Readback::NotRun || r.readback_outcome == Readback::WrongType ||
           r.readback_outcome == Readback::IdentityMismatch || r.readback_outcome == Readback::ContainmentFailed ||
           r.readback_outcome == Readback::Conflict || r.readback_outcome == Readback::Unavailable);
      // NoEffectProven and VerifiedAbsent are admitted only as a pair; either one with another
      // partner fails both alternatives. The observed hash is not tested at this boundary.
      const bool proven_absent =
          r.effect_outcome == Effect::NoEffectProven && r.readback_outcome == Readback::VerifiedAbsent;
      return (open_readback || proven_absent) && started && !observed && !verified && !converged;
    }
    case Boundary::EffectObserved:
      return is_observed_effect(r.effect_outcome) && r.readback_outcome == Readback::EffectObserved && hash &&
             started && observed && !verified && !converged;
    case Boundary::ReadbackVerified:
      return is_observed_effect(r.effect_outcome) && r.readback_outcome == Readback::Verified && hash && started &&
             observed && verified && !converged;
    case Boundary::Converged:
      return is_observed_effect(r.effect_outcome) && r.readback_outcome == Readback::Verified && hash && started &&
             observed && verified && converged;
  }
  // Reached only when the boundary holds a value that no case handles, which is then treated as
  // invalid.
  return false;
}

Decoded<DurableStepProgressRow> durable_step_progress_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  DurableStepProgressRow out;
  TARVEND_PJ_FETCH(step_id, text, 0);
  TARVEND_PJ_FETCH(ordinal, integer, 3);
  TARVEND_PJ_FETCH(kind_text, text, 4);
  TARVEND_PJ_FETCH(scope_text, text, 5);
  TARVEND_PJ_FETCH(step_version, integer, 6);
  TARVEND_PJ_FETCH(is_required, integer, 7);
  TARVEND_PJ_FETCH(boundary_text, text, 8);
  TARVEND_PJ_FETCH(effect_text, text, 9);
  TARVEND_PJ_FETCH(readback_text, text, 10);
  TARVEND_PJ_FETCH(observed_hash, optional_text, 11);
  TARVEND_PJ_FETCH(resource_record_id, optional_text, 12);
  TARVEND_PJ_FETCH(facts_version, integer, 13);
  TARVEND_PJ_FETCH(revision, integer, 14);
  TARVEND_PJ_FETCH(created_at, text, 15);
  TARVEND_PJ_FETCH(updated_at, text, 16);
  TARVEND_PJ_FETCH(started_at, optional_text, 17);
  TARVEND_PJ_FETCH(effect_observed_at, optional_text, 18);
  TARVEND_PJ_FETCH(readback_verified_at, optional_text, 19);
  TARVEND_PJ_FETCH(converged_at, optional_text, 20);

  TARVEND_PJ_CHECK(require_hash(step_id, 0));
  if (observed_hash) TARVEND_PJ_CHECK(require_hash(*observed_hash, 11));
  TARVEND_PJ_CHECK(require_timestamp(created_at, 15));
  TARVEND_PJ_CHECK(require_timestamp(updated_at, 16));
  // Pairs each optional timestamp with its column so that a refusal names the right one. The array
  // holds pointers to the locals, so this check has to run before they are moved into `out`.
  const std::array<std::pair<const std::optional<std::string>*, int>, 4> times{
      {{&started_at, 17}, {&effect_observed_at, 18}, {&readback_verified_at, 19}, {&converged_at, 20}}};
  for (const auto& [time, column] : times) {
    if (*time) TARVEND_PJ_CHECK(require_timestamp(**time, column));
  }

  // Ordinals 0 to 31 correspond to the plan reader's limit of 32 steps. A null resource_record_id
  // passes, but an empty one does not. The group shares column 7, so an ordinal of 32 is reported
  // there and not at column 3.
  if (ordinal < 0 || ordinal > 31 || is_required != 1 || revision < 0 || facts_version != 1 || step_version != 1 ||
      (resource_record_id && !byte_length_within(*resource_record_id, 1, 128)))
    return refuse(7, kStepProgressFactsInvalid);

  TARVEND_PJ_PARSE(boundary, DurableStepBoundary, boundary_text, 8);
  TARVEND_PJ_PARSE(effect, DurableStepEffectOutcome, effect_text, 9);
  TARVEND_PJ_PARSE(readback, DurableStepReadbackOutcome, readback_text, 10);

  out.step_id = std::move(step_id);
  out.step_ordinal = ordinal;
  out.step_version = step_version;
  // Can be a constant because any stored value other than 1 has been refused above.
  out.is_required = true;
  out.boundary = boundary;
  out.effect_outcome = effect;
  out.readback_outcome = readback;
  out.observed_identity_hash = std::move(observed_hash);
  out.resource_record_id = std::move(resource_record_id);
  out.effect_facts_schema_version = facts_version;
  out.progress_revision = revision;
  out.created_at = std::move(created_at);
  out.updated_at = std::move(updated_at);
  out.started_at = std::move(started_at);
  out.effect_observed_at = std::move(effect_observed_at);
  out.readback_verified_at = std::move(readback_verified_at);
  out.converged_at = std::move(converged_at);
  // Needs the boundary, both outcomes, the hash and the four timestamps already in `out`; called
  // earlier, it would judge the record's default values.
  if (!boundary_facts_are_valid(out)) return refuse(8, kStepProgressFactsInvalid);

  TARVEND_PJ_FETCH(plan_id, text, 1);
  TARVEND_PJ_FETCH(operation_id, text, 2);
  TARVEND_PJ_PARSE(kind, DurableStepKind, kind_text, 4);
  TARVEND_PJ_PARSE(scope, DurableStepScope, scope_text, 5);
  out.plan_id = std::move(plan_id);
  out.operation_id = std::move(operation_id);
  out.step_kind = kind;
  out.step_scope = scope;
  return out;
}

// Ties the result fields to the summary status. Assigned must have neither classification nor next
// action, and its readiness and verification outcome are not examined.
bool literature_projection_facts_are_valid(const LiteratureChildProgressProjection& r) {
  using Status = LiteratureChildSummaryStatus;
  using Class = ProvisioningResultClassification;
  using Action = ProvisioningNextAction;
  switch (r.child_summary_status) {
    case Status::Assigned: return !r.result_classification && !r.next_action;
    case Status::TerminalCompleted:
      // An empty optional never equals an enumerator, so a missing classification or action fails
      // here without a separate null test.
      return r.result_classification == Class::Completed && r.next_action == Action::None &&
             r.default_readiness == LiteratureDefaultReadiness::Ready &&
             r.final_verification_outcome == LiteratureFinalVerificationOutcome::Passed;
    case Status::TerminalUnresolved: {
      // Must come before the lookup below, which dereferences both optionals.
      if (!r.result_classification || !r.next_action) return false;
      // Each classification admits exactly one next action: Retryable with Retry passes, while
      // Retryable with Repair is not in the table and is refused. Completed is absent, so it
      // cannot appear on an unresolved row.
      static constexpr std::array<std::pair<Class, Action>, 5> kPairs{{{Class::Retryable, Action::Retry},
                                                                       {Class::RepairRequired, Action::Repair},
                                                                       {Class::ProvisioningRecoveryRequired,
                                                                        Action::Recover},
                                                                       {Class::LifecycleDecisionRequired,
                                                                        Action::LifecycleDecision},
                                                                       {Class::Blocked, Action::Stop}}};
      return std::find(kPairs.begin(), kPairs.end(), std::pair{*r.result_classification, *r.next_action}) !=
             kPairs.end();
    }
  }
  return false;
}

// Follows the same pattern as the other readers, but enum names are parsed before the ranges,
// because the range group also compares parsed values. The two operation ids are fetched last and
// only need to be text.
Decoded<LiteratureChildProgressProjection> literature_child_projection_from_row(const sqlite::Statement& row) {
  RowReader reader(row);
  LiteratureChildProgressProjection out;
  TARVEND_PJ_FETCH(owner_type_text, text, 1);
  TARVEND_PJ_FETCH(owner_id, text, 2);
  TARVEND_PJ_FETCH(channel_text, text, 3);
  TARVEND_PJ_FETCH(scope_text, text, 5);
  TARVEND_PJ_FETCH(revision, integer, 6);
  TARVEND_PJ_FETCH(status_text, text, 7);
  TARVEND_PJ_FETCH(class_text, optional_text, 8);
  TARVEND_PJ_FETCH(action_text, optional_text, 9);
  TARVEND_PJ_FETCH(readiness_text, text, 10);
  TARVEND_PJ_FETCH(final_text, text, 11);
  TARVEND_PJ_FETCH(cause, optional_text, 12);
  TARVEND_PJ_FETCH(updated_at, text, 13);

  TARVEND_PJ_CHECK(require_timestamp(updated_at, 13));

  TARVEND_PJ_PARSE(owner_type, DurablePlanOwnerType, owner_type_text, 1);
  TARVEND_PJ_PARSE(channel, DurableManuscriptChannel, channel_text, 3);
  TARVEND_PJ_PARSE(scope, LiteratureCurrentOperationScopeKind, scope_text, 5);
  TARVEND_PJ_PARSE(status, LiteratureChildSummaryStatus, status_text, 7);
  // Null is kept as an empty optional here; whether it is allowed depends on the status and is
  // decided by literature_projection_facts_are_valid.
  auto classification = parse_optional_enum<ProvisioningResultClassification>(class_text, 8);
  if (!classification) return std::unexpected(classification.error());
  auto action = parse_optional_enum<ProvisioningNextAction>(action_text, 9);
  if (!action) return std::unexpected(action.error());
  TARVEND_PJ_PARSE(readiness, LiteratureDefaultReadiness, readiness_text, 10);
  TARVEND_PJ_PARSE(final_outcome, LiteratureFinalVerificationOutcome, final_text, 11);

  out.owner_type = owner_type;
  out.owner_id = std::move(owner_id);
  out.manuscript_channel = channel;
  out.current_operation_scope_kind = scope;
  out.revision = revision;
  out.child_summary_status = status;
  out.result_classification = *classification;
  out.next_action = *action;
  out.default_readiness = readiness;
  out.final_verification_outcome = final_outcome;
  out.original_cause_code = std::move(cause);
  out.updated_at = std::move(updated_at);
  // Literature is the only owner type admitted and Primary the one channel excluded, although the
  // enums contain both. The test reads owner_id and the cause from `out` because the locals have
  // been moved from. Any failure in the group is reported at column 7.
  if (!byte_length_within(out.owner_id, 1, 128) || channel == DurableManuscriptChannel::Primary ||
      owner_type != DurablePlanOwnerType::Literature || revision < 0 ||
      (out.original_cause_code && !byte_length_within(*out.original_cause_code, 1, 128)) ||
      !literature_projection_facts_are_valid(out))
    return refuse(7, kStepProgressFactsInvalid);

  TARVEND_PJ_FETCH(aggregate_operation_id, text, 0);
  TARVEND_PJ_FETCH(current_operation_id, text, 4);
  out.aggregate_operation_id = std::move(aggregate_operation_id);
  out.current_operation_id = std::move(current_operation_id);
  return out;
}

#undef TARVEND_PJ_FETCH
#undef TARVEND_PJ_CHECK
#undef TARVEND_PJ_PARSE

}  // namespace tarvend::provisioning_journal
