/*
 * Brings a provisioning operation to its end from the step observations a caller reports. For each
 * observation the step's identity is worked out again, its evidence hash compared, its effect
 * checked in the database and on disk, and its progress row moved to Converged. The rows are then
 * read again, and together with the step result and the caller's flags they select one
 * ClosingPath, from which a single terminal write is built. The steps share a context whose rows
 * are updated in place, so identity, effect and progress must run in that order. An operation
 * found already closed is reported without another write.
 */
#include <algorithm>

#include "common/fault_point.hpp"
#include "common/unicode.hpp"
#include "files/manuscript_binding.hpp"
#include "provisioning_journal/step_progress.hpp"
#include "provisioning_journal/terminalization.hpp"
#include "provisioning_mainline/mainline_custody.hpp"
#include "provisioning_mainline/mainline_protocol.hpp"
#include "provisioning_mainline/mainline_target.hpp"

namespace tarvend::provisioning_mainline {

namespace {

namespace sqlite = store::sqlite;
using pj::DurableStepBoundary;
using pj::DurableStepEffectOutcome;
using pj::DurableStepKind;

// Folder steps are measured against the one expected directory; the other kinds passed to
// expected_path_for are looked up by manuscript channel.
bool is_folder_kind(DurableStepKind kind) {
  return kind == DurableStepKind::EnsureDirectory || kind == DurableStepKind::RegisterFolderFileref;
}

// The expected path a directory or manuscript step must have produced, normalized.
Result<std::string> expected_path_for(const MainlineFinishInput& input, DurableStepKind kind,
                                      std::string_view step_scope) {
  // The step scope plays no part for a folder, so an aggregate with several channels still has a
  // single expected directory.
  if (is_folder_kind(kind)) return normalized_declared_path(input.expected_directory_path);
  const auto found = std::find_if(input.expected_manuscript_paths.begin(), input.expected_manuscript_paths.end(),
                                  [&](const auto& p) { return p.manuscript_channel == step_scope; });
  // A step whose scope has no entry among the expected paths fails here instead of being compared
  // with another channel's path.
  if (found == input.expected_manuscript_paths.end()) return fail(kManuscriptChannelMissing);
  return normalized_declared_path(found->path);
}

// Turns an absent binding into kBindingMissing, so callers get either a record or an error and
// need no second test for empty.
Result<files::ManuscriptBindingRecord> read_binding_or_missing(sqlite::Connection& db, const pj::DurableStepPlanRow& plan,
                                                               std::string_view channel) {
  auto binding =
      files::read_manuscript_binding_record_in_connection(db, pj::as_str(plan.owner_type), plan.owner_id, channel);
  if (!binding) return fail(binding.error());
  if (!*binding) return fail(kBindingMissing);
  return std::move(**binding);
}

// The text naming what the step produced, from the system's own facts.
Result<std::string> observed_identity(StepVerificationContext& context, const MainlineObservedStepInput& step,
                                      DurableStepKind kind, std::string_view step_scope) {
  // Each kind has its own source of identity: a path for physical steps, the stored reference row
  // for registrations, an id or a joined text for the rest. The result goes into the evidence
  // hash, so changing a format here makes hashes computed with the former format stop matching.
  switch (kind) {
    case DurableStepKind::EnsureDirectory:
    case DurableStepKind::EnsureManuscript:
      return normalized_declared_path(step.readback_path.value_or(""));
    case DurableStepKind::RegisterFolderFileref:
    case DurableStepKind::RegisterManuscriptFileref: {
      // This test also protects verify_file_ref_step, which dereferences the same optional without
      // asking; it runs later in verify_observed_step, once the identity has been obtained.
      if (!step.resource_record_id) return fail(kFileRefIdMissing);
      auto ref = file_ref_evidence(context.db, *step.resource_record_id);
      if (!ref) return fail(ref.error());
      if (!*ref) return fail(kFileRefMissing);
      // The identity comes from the row's identity key, while the later disk probe uses the row's
      // path.
      return normalized_declared_path((*ref)->path_identity_key);
    }
    case DurableStepKind::EstablishBinding:
      if (!step.resource_record_id) return fail(kBindingIdMissing);
      // The id is taken as reported at this point; verify_binding_step then compares it with the
      // id of the stored binding.
      return *step.resource_record_id;
    case DurableStepKind::ConvergeDefaultCurrent: {
      const std::string owner_type(pj::as_str(context.plan.owner_type));
      if (auto valid = files::validate_owner_channel(owner_type, step_scope); !valid) return fail(valid.error());
      auto binding = files::read_binding(context.db, owner_type, context.plan.owner_id, step_scope);
      if (!binding) return fail(binding.error());
      if (!*binding) return fail(kBindingMissing);
      const auto& b = **binding;
      // The separators keep an absent id in its place: folder f1, no default manuscript and
      // current m2 give "f1||m2", which differs from "f1|m2|". A change to any one of the three
      // references therefore changes the identity.
      return b.default_folder_file_ref_id.value_or("") + "|" + b.default_manuscript_file_ref_id.value_or("") + "|" +
             b.current_file_ref_id.value_or("");
    }
    case DurableStepKind::ConvergeOwnerMetadata:
      return std::string(pj::as_str(context.plan.owner_type)) + "|" + context.plan.owner_id;
  }
  // Every case above returns, so this is reached only by a value that none of them names.
  return fail(pj::kEnumDecodeInvalid);
}

// Requires two things of a physical step: the path read back equals the expected one after both
// are normalized, and an entry of the right kind can be identified there. Only the success of the
// probe matters; the identity it yields is dropped.
Result<void> verify_physical_step(const MainlineFinishInput& input, const MainlineObservedStepInput& step,
                                  DurableStepKind kind, std::string_view step_scope) {
  auto expected = expected_path_for(input, kind, step_scope);
  if (!expected) return fail(expected.error());
  auto readback = normalized_declared_path(step.readback_path.value_or(""));
  if (!readback) return fail(readback.error());
  if (*readback != *expected) return fail(kPhysicalIdentityConflict);
  auto identity =
      canonical_physical_identity(*readback, kind == DurableStepKind::EnsureDirectory ? EntryKind::Folder : EntryKind::File);
  if (!identity) return fail(identity.error());
  return {};
}

// Checks a registration in three stages: the row's fields, its path against the expected path,
// then the entry on disk. The resource record id must be present, which observed_identity has
// already made sure of.
Result<void> verify_file_ref_step(StepVerificationContext& context, const MainlineObservedStepInput& step,
                                  DurableStepKind kind, std::string_view step_scope) {
  auto read = file_ref_evidence(context.db, *step.resource_record_id);
  if (!read) return fail(read.error());
  if (!*read) return fail(kFileRefMissing);
  const auto& ref = **read;
  const bool folder = kind == DurableStepKind::RegisterFolderFileref;
  const bool aggregate = context.plan.scope_kind == pj::DurablePlanScopeKind::LiteratureAggregate;
  // An aggregate's folder reference is stored under "primary" whatever the step's own scope is.
  // Comparing it with the step scope would refuse a correct folder row; manuscript rows keep their
  // own channel.
  const std::string_view channel = folder && aggregate ? std::string_view("primary") : step_scope;
  // The lookup also returns soft-deleted rows, so deleted_at has to be tested here. Only managed
  // references pass, since this step registers the owner's default folder or manuscript and not an
  // external file.
  const bool fields_match =
      ref.id == *step.resource_record_id && ref.owner_type == pj::as_str(context.plan.owner_type) &&
      ref.owner_id == context.plan.owner_id && ref.manuscript_channel == channel &&
      ref.resource_kind == (folder ? "folder" : "file") && ref.file_role == (folder ? "defaultFolder" : "manuscript") &&
      ref.location_mode == "managed" && !ref.deleted_at && !unicode::trim_white_space(ref.path_identity_key).empty();
  if (!fields_match) return fail(kFileRefIdentityConflict);
  auto expected = expected_path_for(context.input, kind, step_scope);
  if (!expected) return fail(expected.error());
  if (!path_matches(ref, *expected)) return fail(kFileRefIdentityConflict);
  auto identity = canonical_physical_identity(ref.path, folder ? EntryKind::Folder : EntryKind::File);
  if (!identity) return fail(identity.error());
  return {};
}

// The caller supplies the error for an absent row, so a failure tells whether the folder, the
// default manuscript or the current manuscript is gone.
Result<FileRefEvidence> binding_reference(sqlite::Connection& db, const std::string& id, const char* missing) {
  auto ref = file_ref_evidence(db, id);
  if (!ref) return fail(ref.error());
  if (!*ref) return fail(missing);
  return std::move(**ref);
}

// Serves both the step that establishes a binding and the one that converges its defaults and
// current reference. It follows the binding to its three references and checks the rows behind
// them, because ids that are merely present prove nothing about owner, role or deletion.
Result<void> verify_binding_step(StepVerificationContext& context, const MainlineObservedStepInput& step,
                                 DurableStepKind kind, std::string_view step_scope) {
  auto binding = read_binding_or_missing(context.db, context.plan, step_scope);
  if (!binding) return fail(binding.error());
  const auto& b = *binding;
  // All three references must be set on a live binding. The id comparison applies to
  // EstablishBinding alone, and a step that reports no record id fails it, since an empty optional
  // is unequal to any string.
  if (!b.current_file_ref_id || b.deleted_at || !b.default_manuscript_file_ref_id || !b.default_folder_file_ref_id ||
      (kind == DurableStepKind::EstablishBinding && step.resource_record_id != b.id))
    return fail(kBindingIdentityConflict);
  auto folder = binding_reference(context.db, *b.default_folder_file_ref_id, kFolderCustodyMissing);
  if (!folder) return fail(folder.error());
  auto manuscript = binding_reference(context.db, *b.default_manuscript_file_ref_id, kManuscriptCustodyMissing);
  if (!manuscript) return fail(manuscript.error());
  auto current = binding_reference(context.db, *b.current_file_ref_id, kCurrentCustodyMissing);
  if (!current) return fail(current.error());
  const std::string_view owner_type = pj::as_str(context.plan.owner_type);
  auto owned_live = [&](const FileRefEvidence& r) {
    return r.owner_type == owner_type && r.owner_id == context.plan.owner_id && !r.deleted_at;
  };
  // The folder is held to the "primary" channel even when the step concerns another one, as the
  // owner's channels share it. The two defaults must be managed, while the current manuscript may
  // also be external.
  const bool ok =
      owned_live(*folder) && owned_live(*manuscript) && owned_live(*current) && folder->manuscript_channel == "primary" &&
      folder->resource_kind == "folder" && folder->file_role == "defaultFolder" && folder->location_mode == "managed" &&
      manuscript->manuscript_channel == step_scope && manuscript->resource_kind == "file" &&
      manuscript->file_role == "manuscript" && manuscript->location_mode == "managed" &&
      current->manuscript_channel == step_scope && current->resource_kind == "file" &&
      current->file_role == "manuscript" && (current->location_mode == "external" || current->location_mode == "managed");
  if (!ok) return fail(kBindingCustodyConflict);
  // The two managed defaults are probed on disk; the current reference is judged by its row alone.
  if (auto probe = canonical_physical_identity(folder->path, EntryKind::Folder); !probe) return fail(probe.error());
  if (auto probe = canonical_physical_identity(manuscript->path, EntryKind::File); !probe) return fail(probe.error());
  return {};
}

// Picks the check by kind after the evidence hash has matched. A kind outside these cases does not
// get this far, because observed_identity refuses it first.
Result<void> verify_effect(StepVerificationContext& context, const MainlineObservedStepInput& step,
                           DurableStepKind kind, std::string_view step_scope) {
  switch (kind) {
    case DurableStepKind::EnsureDirectory:
    case DurableStepKind::EnsureManuscript:
      return verify_physical_step(context.input, step, kind, step_scope);
    case DurableStepKind::RegisterFolderFileref:
    case DurableStepKind::RegisterManuscriptFileref:
      return verify_file_ref_step(context, step, kind, step_scope);
    case DurableStepKind::EstablishBinding:
    case DurableStepKind::ConvergeDefaultCurrent:
      return verify_binding_step(context, step, kind, step_scope);
    case DurableStepKind::ConvergeOwnerMetadata:
      return {};
  }
  return {};
}

// ---- Closing paths ----

struct ProgressFacts {
  // Set when at least one converged row had a real effect. It decides between "partial" and
  // "failed" when the operation closes.
  bool converged_effect = false;
  // Starts true and is cleared by the first row short of Converged, so an empty list counts as all
  // converged.
  bool all_converged = true;
};

ProgressFacts facts_of(const std::vector<pj::DurableStepProgressRow>& rows) {
  ProgressFacts facts;
  for (const auto& row : rows) {
    const bool converged = row.boundary == DurableStepBoundary::Converged;
    if (!converged) facts.all_converged = false;
    // A converged row with NoEffectProven leaves all_converged alone but does not count as an
    // effect. With that row and one still at Started, both facts end up false, and a retryable
    // close is recorded as failed.
    if (converged && row.effect_outcome != DurableStepEffectOutcome::Unobserved &&
        row.effect_outcome != DurableStepEffectOutcome::NoEffectProven)
      facts.converged_effect = true;
  }
  return facts;
}

// Looks at kind and boundary only: one converged row in any scope is enough, whatever its effect
// outcome.
bool kind_converged(const std::vector<pj::DurableStepProgressRow>& rows, std::initializer_list<DurableStepKind> kinds) {
  return std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
    return row.boundary == DurableStepBoundary::Converged &&
           std::find(kinds.begin(), kinds.end(), row.step_kind) != kinds.end();
  });
}

// Tests the furthest stage first, so the order matters: with both a file reference and the binding
// converged the answer is "binding-written-not-verified", not "file-ref-registered". An aggregate
// is reported as "multi-channel" before any row is looked at.
std::string partial_kind_for(const pj::DurableStepPlanRow& plan, const std::vector<pj::DurableStepProgressRow>& rows) {
  if (plan.scope_kind == pj::DurablePlanScopeKind::LiteratureAggregate) return "multi-channel";
  if (kind_converged(rows, {DurableStepKind::EstablishBinding})) return "binding-written-not-verified";
  if (kind_converged(rows, {DurableStepKind::RegisterFolderFileref, DurableStepKind::RegisterManuscriptFileref}))
    return "file-ref-registered";
  return "physical-only";
}

// finish_operation chooses among the first five; Interrupted comes from
// close_interrupted_operation. UnknownEffect is the one path that keeps the claim.
enum class ClosingPath { StepFailure, UnknownEffect, ReadinessNotProven, NotReady, Completed, Interrupted };

// The binding the terminal write reports: the aggregate's outline channel, else primary.
Result<std::optional<files::ManuscriptBindingRecord>> terminal_binding(sqlite::Connection& db,
                                                                       const pj::DurableStepPlanRow& plan) {
  const std::string_view channel =
      plan.scope_kind == pj::DurablePlanScopeKind::LiteratureAggregate ? "literature_outline" : "primary";
  return files::read_manuscript_binding_record_in_connection(db, pj::as_str(plan.owner_type), plan.owner_id, channel);
}

// Without a binding the three ids stay unset in the terminal write, which callers rely on when the
// binding could not be read.
void copy_binding_ids(pj::TerminalAttemptInput& write, const std::optional<files::ManuscriptBindingRecord>& binding) {
  if (!binding) return;
  write.default_folder_file_ref_id = binding->default_folder_file_ref_id;
  write.default_manuscript_file_ref_id = binding->default_manuscript_file_ref_id;
  write.binding_id = binding->id;
}

// Builds one terminal write from the progress rows and the chosen path, then hands it to the
// journal. The rows must be those stored after the last step move, since the phase, the partial
// kind and the effects are all derived from them.
Result<pj::TerminalWriteResult> close_operation(sqlite::Connection& db, const MainlineServices& services,
                                                const MainlineFinishInput& input, const pj::DurableStepPlanRow& plan,
                                                const pj::ProvisioningOperationAttempt& attempt,
                                                const pj::ProvisioningActiveClaim& claim,
                                                const std::vector<pj::DurableStepProgressRow>& rows, ClosingPath path,
                                                const std::optional<std::string>& cause) {
  const ProgressFacts facts = facts_of(rows);
  const std::string phase = facts.converged_effect ? "partial" : "failed";
  pj::TerminalAttemptInput write;
  write.operation_id = input.operation_id;
  write.claim_id = claim.claim_id;
  write.claim_owner_token = claim.claim_owner_token;
  write.expected_operation_status = "active";
  write.expected_claim_revision = claim.claim_revision;
  write.folder_effect = aggregate_effect(rows, {DurableStepKind::EnsureDirectory});
  write.manuscript_effect = aggregate_effect(rows, {DurableStepKind::EnsureManuscript});
  write.file_ref_effect =
      aggregate_effect(rows, {DurableStepKind::RegisterFolderFileref, DurableStepKind::RegisterManuscriptFileref});
  write.inspector_version = kMainlineVersion;
  write.terminal_at = now(*services.claim_context);

  // Paths U and R write over the attempt as read again now; the others over the one
  // read at the start (progress moves leave the attempt row alone).
  pj::ProvisioningOperationAttempt last_read = attempt;
  if (path == ClosingPath::UnknownEffect || path == ClosingPath::ReadinessNotProven) {
    auto again = pj::read_operation_attempt(db, input.operation_id);
    if (!again) return fail(again.error().code);
    if (!*again) return fail(kAttemptMissing);
    last_read = std::move(**again);
  }
  // Phase and revision come from the same read of the attempt, so the pair describes one state of
  // the row.
  write.expected_phase = last_read.phase;
  write.expected_revision = last_read.revision;

  std::optional<files::ManuscriptBindingRecord> binding;
  // ReadinessNotProven skips the binding read: it reports a fixed binding effect and copies no
  // ids.
  if (path != ClosingPath::ReadinessNotProven) {
    auto read = terminal_binding(db, plan);
    // A failed read must not keep a failed or interrupted operation from being closed, so those
    // two paths go on with no binding. The other paths return the error before anything terminal
    // is written.
    if (read) {
      binding = std::move(*read);
    } else if (path != ClosingPath::StepFailure && path != ClosingPath::Interrupted) {
      return fail(read.error());  // a step failure closes as if there were no binding
    }
  }

  // A step failure and a page that is not ready close alike: partial when some
  // effect converged, else failed, to be retried.
  auto close_retryable = [&] {
    // With a converged effect this gives "partial", "terminal-partial" and a partial kind; without
    // one it gives "failed", "terminal-failed" and no partial kind. Cause, binding effect and
    // verification outcome are left to each case.
    write.phase = phase;
    write.operation_status = facts.converged_effect ? "terminal-partial" : "terminal-failed";
    write.result_classification = "retryable";
    write.next_action = "retry";
    if (facts.converged_effect) write.partial_kind = partial_kind_for(plan, rows);
    copy_binding_ids(write, binding);
  };
  switch (path) {
    case ClosingPath::StepFailure:
      close_retryable();
      write.original_cause_code = cause;
      // Decided by whether a binding was read, whereas NotReady and Interrupted ask whether the
      // EstablishBinding step converged.
      write.binding_effect = binding ? "updated" : "none";
      // The steps were checked and one did not pass.
      write.final_verification_outcome = "not-passed";
      break;
    case ClosingPath::UnknownEffect:
      write.phase = phase;
      write.operation_status = "terminal-recovery-required";
      write.result_classification = "provisioning-recovery-required";
      write.next_action = "recover";
      // Set even when no effect converged: a single-channel plan with no converged row gets phase
      // "failed" together with partial kind "physical-only".
      write.partial_kind = partial_kind_for(plan, rows);
      write.original_cause_code = input.cause_code.value_or(kEffectOutcomeUnknown);
      write.binding_effect = binding ? "updated" : "none";
      copy_binding_ids(write, binding);
      write.final_verification_outcome = "not-verified";
      break;
    case ClosingPath::ReadinessNotProven:
      // The phase is fixed here and not taken from the rows, so this path is recorded as partial
      // whatever they show.
      write.phase = "partial";
      write.operation_status = "terminal-partial";
      write.result_classification = "retryable";
      write.next_action = "retry";
      write.partial_kind = "binding-written-not-verified";
      write.original_cause_code = cause;
      write.binding_effect = "updated";
      write.final_verification_outcome = "not-passed";
      break;
    case ClosingPath::NotReady:
      close_retryable();
      // Also reached when every step converged but the caller did not report itself ready; its own
      // cause code is then kept if it gave one.
      write.original_cause_code = input.cause_code.value_or(kPartial);
      write.binding_effect = kind_converged(rows, {DurableStepKind::EstablishBinding}) ? "updated" : "none";
      write.final_verification_outcome = "not-run";
      break;
    case ClosingPath::Interrupted:
      // The process that held the claim ended; nothing of its steps was checked here.
      close_retryable();
      write.original_cause_code = cause;
      write.binding_effect = kind_converged(rows, {DurableStepKind::EstablishBinding}) ? "updated" : "none";
      write.final_verification_outcome = "not-run";
      break;
    case ClosingPath::Completed:
      write.phase = "completed";
      write.operation_status = "terminal-completed";
      write.result_classification = "completed";
      write.next_action = "none";
      // A completed operation may report "none", namely when its rows hold no converged
      // EstablishBinding step.
      write.binding_effect = kind_converged(rows, {DurableStepKind::EstablishBinding}) ? "updated" : "none";
      copy_binding_ids(write, binding);
      write.final_verification_outcome = "passed";
      write.verifier_version = kMainlineVersion;
      break;
  }
  // While an effect is unknown the claim stays held, matching the "recover" action written above.
  // The other paths release it so that the target can be claimed again.
  auto written = path == ClosingPath::UnknownEffect
                     ? pj::terminalize_attempt_retain_claim_and_enqueue_audit(db, write)
                     : pj::terminalize_attempt_release_claim_and_enqueue_audit(db, write);
  if (!written) return fail(written.error().code);
  return std::move(*written);
}

// Stops at the first failing step and undoes nothing: rows converged before it stay converged, and
// the close then counts them as partial progress.
Result<void> verify_observed_steps(StepVerificationContext& context) {
  for (const auto& step : context.input.steps) {
    if (auto verified = verify_observed_step(context, step); !verified) return verified;
  }
  return {};
}

}  // namespace

// Closes an operation without verifying any of its steps, going by the stored progress rows alone,
// and returns the attempt as it stands after the terminal write.
Result<pj::ProvisioningOperationAttempt> close_interrupted_operation(sqlite::Connection& db,
                                                                     const MainlineServices& services,
                                                                     const pj::DurableStepPlanRow& plan,
                                                                     const pj::ProvisioningOperationAttempt& attempt,
                                                                     const pj::ProvisioningActiveClaim& claim) {
  auto rows = pj::read_attempt_step_progress(db, attempt.operation_id);
  if (!rows) return fail(rows.error().code);
  MainlineFinishInput input;
  // The operation id is the only input field that the Interrupted path uses, so the expected paths
  // and flags can stay at their defaults.
  input.operation_id = attempt.operation_id;
  auto closed = close_operation(db, services, input, plan, attempt, claim, *rows, ClosingPath::Interrupted,
                                std::string(kInterrupted));
  if (!closed) return fail(closed.error());
  return std::move(closed->first);
}

// Takes one reported step through parsing, identity, evidence hash and effect before its progress
// row is touched, so a step that fails any of these leaves its row where it was.
Result<void> verify_observed_step(StepVerificationContext& context, const MainlineObservedStepInput& step) {
  auto kind = pj::from_str<DurableStepKind>(step.step_kind);
  if (!kind) return fail(kind.error());
  auto step_scope = pj::from_str<pj::DurableStepScope>(step.step_scope);
  if (!step_scope) return fail(step_scope.error());
  auto identity = observed_identity(context, step, *kind, step.step_scope);
  if (!identity) return fail(identity.error());
  // The hash is computed here from the plan's scope, the step and the identity just observed, not
  // taken from the caller. If the reference's path has changed since the caller computed its hash,
  // the two differ and the step is refused.
  auto evidence =
      step_evidence_hash(plan_scope(context.plan), *kind, *step_scope, *identity, step.resource_record_id);
  if (!evidence) return fail(evidence.error());
  if (*evidence != step.observed_identity_hash) return fail(kObservedIdentityConflict);
  if (auto effect = verify_effect(context, step, *kind, step.step_scope); !effect) return effect;

  // Both kind and scope must match, since an aggregate can have the same kind of step once per
  // channel. A step that the plan has no row for is refused.
  const auto row = std::find_if(context.rows.begin(), context.rows.end(), [&](const auto& r) {
    return r.step_kind == *kind && r.step_scope == *step_scope;
  });
  if (row == context.rows.end()) return fail(kStepIdentityConflict);
  auto outcome = pj::from_str<DurableStepEffectOutcome>(step.effect_outcome);
  if (!outcome) return fail(outcome.error());
  // An observation must name an effect that was seen; these two outcomes say that none was, and
  // cannot carry a row to Converged.
  if (*outcome == DurableStepEffectOutcome::Unobserved || *outcome == DurableStepEffectOutcome::NoEffectProven)
    return fail(kEffectInvalid);
  if (row->boundary == DurableStepBoundary::Converged) {
    // A repeat: the same evidence passes without a write, whatever effect it names.
    if (row->observed_identity_hash != step.observed_identity_hash ||
        row->resource_record_id != step.resource_record_id)
      return fail(kStepEvidenceConflict);
    return {};
  }
  return converge_observed_step(context, static_cast<std::size_t>(row - context.rows.begin()), step);
}

// Moves a row through its remaining boundaries, one stored write per move. It checks none of the
// evidence itself, so verify_observed_step must have accepted the step first.
Result<void> converge_observed_step(StepVerificationContext& context, std::size_t row_index,
                                    const MainlineObservedStepInput& step) {
  using namespace pj::progress_target;
  auto outcome = pj::from_str<DurableStepEffectOutcome>(step.effect_outcome);
  if (!outcome) return fail(outcome.error());
  // The entries must stay in boundary order, because one pass covers them all. A row at Intended
  // takes four moves; one left at Started skips the first entry and takes three.
  const std::array<std::pair<DurableStepBoundary, pj::ProgressTarget>, 4> moves{{
      {DurableStepBoundary::Intended, Started{}},
      {DurableStepBoundary::Started, EffectObserved{*outcome, step.observed_identity_hash, step.resource_record_id}},
      {DurableStepBoundary::EffectObserved, ReadbackVerified{}},
      {DurableStepBoundary::ReadbackVerified, Converged{}},
  }};
  for (const auto& [from, target] : moves) {
    auto& row = context.rows[row_index];
    if (row.boundary != from) continue;
    // Built afresh for each move, because the revision must be the one returned by the previous
    // move.
    const pj::ProgressAuthorityInput authority{context.input.operation_id, context.plan.plan_id,    row.step_id,
                                               context.claim.claim_id,    context.claim.claim_owner_token,
                                               now(context.clock),        row.progress_revision};
    auto moved = pj::mutate_progress(context.db, authority, std::nullopt, target);
    if (!moved) return fail(moved.error().code);
    // The loop depends on this: with the old row kept, the next entry would not match its boundary
    // and the step would end as not converged.
    row = std::move(moved->row);
    // Sits after a stored move, so a fault here leaves the row at an intermediate boundary and the
    // step counts as failed.
    if (auto fault = fault::hit(kFaultFinishStepMoved)) return fail(*fault);
  }
  if (context.rows[row_index].boundary != DurableStepBoundary::Converged) return fail(kStepDidNotConverge);
  return {};
}

// Returns a view for failed and partial closes too; an error means that the input was refused or
// that a needed read or write failed. Callers must read the outcome from the view and not from the
// absence of an error.
Result<MainlineOperationView> finish_operation(sqlite::Connection& db, const MainlineServices& services,
                                               const MainlineFinishInput& input) {
  if (unicode::trim_white_space(input.operation_id).empty()) return fail(kOperationIdInvalid);
  auto attempt = pj::read_operation_attempt(db, input.operation_id);
  if (!attempt) return fail(attempt.error().code);
  if (!*attempt) return fail(kAttemptMissing);
  auto plan = pj::read_attempt_plan(db, input.operation_id);
  if (!plan) return fail(plan.error().code);
  if (!*plan) return fail(kPlanMissing);
  const auto scope = plan_scope(**plan);
  // The paths are held against the placement hash stored with the plan before the status is looked
  // at, so even a repeated finish of a closed operation must name the right target.
  if (auto paths = validate_expected_paths(scope.scope_kind, scope.manuscript_channel, input.expected_directory_path,
                                           input.expected_manuscript_paths, (*plan)->canonical_placement_identity_hash);
      !paths)
    return fail(paths.error());

  // Custody comes first and shows that what lies on disk belongs to this target; only then are the
  // paths matched with the registered references and the binding. A new completion and a repeated
  // one go through the same checks.
  auto ready_checks = [&]() -> Result<void> {
    if (auto custody = verify_existing_physical_custody(db, input.operation_id, scope, input.expected_directory_path,
                                                        input.expected_manuscript_paths);
        !custody)
      return custody;
    return verify_ready_paths_match_file_refs(db, scope, input.expected_directory_path,
                                              input.expected_manuscript_paths);
  };
  const auto& status = (*attempt)->operation_status;
  // A completed operation is proved again on each repeat, so a folder or manuscript removed since
  // then gives an error and not a stale success.
  if (status == "terminal-completed") {
    if (auto ready = ready_checks(); !ready) return fail(ready.error());
    return view(db, **attempt, true);
  }
  // Other closed operations are returned as recorded, with no check of files or references.
  if (status != "active") return view(db, **attempt, true);

  auto claim = pj::read_active_claim_for_operation(db, input.operation_id);
  if (!claim) return fail(claim.error().code);
  if (!*claim) return fail(kActiveClaimMissing);
  // Only the process generation that holds the claim may finish the operation.
  if ((*claim)->claim_owner_token != services.claim_context->process_generation) return fail(kActiveClaimConflict);
  auto rows = pj::read_attempt_step_progress(db, input.operation_id);
  if (!rows) return fail(rows.error().code);

  StepVerificationContext context{db, **plan, input, *rows, **claim, *services.claim_context};
  // A failed step is kept here and not returned at once, so that the operation still gets its
  // terminal write.
  const auto verified = verify_observed_steps(context);
  // The rows as stored now; a failed re-read outranks the step's own failure.
  auto stored = pj::read_attempt_step_progress(db, input.operation_id);
  if (!stored) return fail(stored.error().code);

  ClosingPath path = ClosingPath::Completed;
  std::optional<std::string> cause;
  const ProgressFacts facts = facts_of(*stored);
  // The order sets which reason wins: a failed step outranks an unknown effect, and that outranks
  // unfinished rows. With one row at Started, ready set gives ReadinessNotProven with
  // kReadyEvidenceIncomplete, and ready unset gives NotReady. The ready checks run only once every
  // row converged and the caller is ready; Completed stands when no branch is taken.
  if (!verified) {
    path = ClosingPath::StepFailure;
    cause = verified.error();
  } else if (input.effect_outcome_unknown) {
    path = ClosingPath::UnknownEffect;
  } else if (!facts.all_converged) {
    path = input.ready ? ClosingPath::ReadinessNotProven : ClosingPath::NotReady;
    if (input.ready) cause = kReadyEvidenceIncomplete;
  } else if (!input.ready) {
    path = ClosingPath::NotReady;
  } else if (auto ready = ready_checks(); !ready) {
    path = ClosingPath::ReadinessNotProven;
    cause = ready.error();
  }
  auto closed = close_operation(db, services, input, **plan, **attempt, **claim, *stored, path, cause);
  if (!closed) return fail(closed.error());
  return view(db, closed->first, false);
}

// Entry point for a window: the authority lease is validated before the database is opened, and
// the plan's scope must be covered before finish_operation may write.
Result<MainlineOperationView> provisioning_mainline_finish(std::string_view window,
                                                           planning::OwnerAuthorityLeaseRegistry& registry,
                                                           const MainlineServices& services,
                                                           const MainlineFinishInput& input) {
  if (auto lease = validate_authority(window, registry, input.authority); !lease) return fail(lease.error());
  auto db = services.open_ownership();
  if (!db) return fail(db.error());
  // The plan is read before the id is tested, so a blank id has no plan.
  auto plan = pj::read_attempt_plan(*db, input.operation_id);
  if (!plan) return fail(plan.error().code);
  if (!*plan) return fail(kPlanMissing);
  // The scope comes from the stored plan and not from the input, so a lease for one target cannot
  // be used to finish an operation on another.
  if (auto covered = validate_authority_scope(input.authority.requests, plan_scope(**plan)); !covered)
    return fail(covered.error());
  return finish_operation(*db, services, input);
}

}  // namespace tarvend::provisioning_mainline
