// Each command reads its one argument (and, where it acts as the running process, the
// guard authority's process generation), calls one operation and replies with the
// record, null or the list; every refusal is a bare text.
#include "save_as_custody/commands.hpp"

#include <nlohmann/json.hpp>

#include "files/manuscript_save_as_target_guard.hpp"
#include "save_as/command_args.hpp"
#include "save_as_custody/custody.hpp"
#include "save_as_custody/decisions.hpp"
#include "save_as_custody/finalization.hpp"
#include "save_as_custody/recovery.hpp"

namespace tarvend::save_as_custody {

namespace {

using Authority = files::ManuscriptSaveAsTargetGuardAuthority;
using save_as::input_argument;

// The error is tested first because `*result` may only be read from an outcome that holds a value.
// `to_json_value` is picked by the type T, so a new record type needs its own overload before it
// can pass through here.
template <class T>
app::Reply outcome_reply(const Outcome<T>& result) {
  if (!result) return app::reject_text(result.error().text);
  return app::ok(to_json_value(*result));
}

// Two layers are unwrapped in order: the outcome, then the optional inside it. An operation that
// succeeded but found nothing thus answers null, while a failed one answers its error text, and a
// caller can tell the two apart.
template <class T>
app::Reply optional_reply(const Outcome<std::optional<T>>& result) {
  if (!result) return app::reject_text(result.error().text);
  if (!*result) return app::ok_null();
  return app::ok(to_json_value(**result));
}

// A failed listing yields its text alone, with no partial rows. The array is created explicitly as
// an array, so a listing without rows replies `[]` and not null.
app::Reply list_reply(const Outcome<std::vector<SaveAsFinalizationRecord>>& rows) {
  if (!rows) return app::reject_text(rows.error().text);
  app::Value out = app::Value::array();
  for (const auto& row : *rows) out.push_back(to_json_value(row));
  return app::ok(std::move(out));
}

// A command of one `input` record.
template <class Input, class Reader, class Operation>
app::Reply input_command(app::Invocation& inv, Reader reader, Operation operation) {
  // The reader runs before the journal environment is built, so the operation only receives an
  // input that has already been converted to its struct.
  TARVEND_ARG(input, input_argument<Input>(inv, "input", reader));
  return outcome_reply(operation(save_as::journal_env(inv.app()), input));
}

// A command that acts as the running process: the authority's generation, then the
// input, then the operation, whose outcome `reply` turns into the reply.
template <class Input, class Reader, class Operation, class Replier>
app::Reply as_running_process(app::Invocation& inv, Reader reader, Operation operation, Replier reply) {
  // The generation is taken from the authority held in the application state and not from the
  // input, so the caller cannot choose which process generation the operation acts for.
  TARVEND_ARG(authority, inv.state<Authority>("authority"));
  TARVEND_ARG(input, input_argument<Input>(inv, "input", reader));
  return reply(operation(save_as::journal_env(inv.app()), authority->process_generation(), input));
}

using ListOperation = Outcome<std::vector<SaveAsFinalizationRecord>> (*)(const save_as::JournalEnv&, std::uint32_t);

// Both listings have the same signature, which `ListOperation` fixes, so they differ only in the
// function passed in. The limit is handed on as `limit_argument` returned it.
app::Reply list_command(app::Invocation& inv, ListOperation list) {
  TARVEND_ARG(limit, save_as::limit_argument(inv));
  return list_reply(list(save_as::journal_env(inv.app()), limit));
}

}  // namespace

// Sending the same plan again is answered with the receipt already stored, as long as the journal
// row still passes the checks made in `plan_save_as_candidate_custody`.
app::Reply plan_save_as_candidate_custody_command(app::Invocation& inv) {
  return input_command<PlanCandidateCustodyInput>(inv, &plan_input_from_json, &plan_save_as_candidate_custody);
}

// Unlike planning, this has no replay path: once the activation is stored, the same input quotes
// an outdated revision and is refused as a revision conflict.
app::Reply record_save_as_candidate_activation_command(app::Invocation& inv) {
  return input_command<RecordCandidateActivationInput>(inv, &activation_input_from_json,
                                                       &record_save_as_candidate_activation);
}

// A repeat of the same input is recognised by the receipt standing exactly one revision above the
// expected one, and is then answered without a second write.
app::Reply record_save_as_candidate_recovery_activation_command(app::Invocation& inv) {
  return input_command<RecordCandidateRecoveryActivationInput>(inv, &recovery_activation_input_from_json,
                                                               &record_save_as_candidate_recovery_activation);
}

// A repeat that names the holder already reached gets the current receipt back, even though its
// expected revision is out of date by then.
app::Reply transfer_save_as_candidate_custody_command(app::Invocation& inv) {
  return input_command<TransferCandidateCustodyInput>(inv, &transfer_input_from_json,
                                                      &transfer_save_as_candidate_custody);
}

// The record behind the reply holds the newly made claim token. An explicit clean-up cycle must
// present that token when it records its result, so this command comes before that one.
app::Reply claim_save_as_candidate_cleanup_command(app::Invocation& inv) {
  return input_command<ClaimCandidateCleanupInput>(inv, &cleanup_claim_input_from_json,
                                                   &claim_save_as_candidate_cleanup);
}

// For an explicit cycle this follows a claim; an automatic cycle is recorded without one and must
// leave the token out.
app::Reply record_save_as_candidate_cleanup_command(app::Invocation& inv) {
  return input_command<RecordCandidateCleanupInput>(inv, &cleanup_input_from_json,
                                                    &record_save_as_candidate_cleanup);
}

// Takes the plain text argument `operationId` instead of an `input` record. An operation without a
// receipt is answered with null here, whereas a transfer or a clean-up result for it is refused.
app::Reply readback_save_as_candidate_custody_command(app::Invocation& inv) {
  TARVEND_ARG(operation_id, inv.text("operationId"));
  return optional_reply(readback_save_as_candidate_custody(save_as::journal_env(inv.app()), operation_id));
}

app::Reply record_save_as_presentation_completed_command(app::Invocation& inv) {
  return input_command<RecordPresentationCompletedInput>(inv, &presentation_input_from_json,
                                                         &record_save_as_presentation_completed);
}

app::Reply issue_save_as_finalization_request_command(app::Invocation& inv) {
  return input_command<IssueFinalizationRequestInput>(inv, &request_input_from_json,
                                                      &issue_save_as_finalization_request);
}

// The replier is written with its record type because the address of a function template gives the
// compiler nothing from which to deduce `Replier`.
app::Reply claim_save_as_finalization_command(app::Invocation& inv) {
  return as_running_process<ClaimFinalizationInput>(inv, &finalization_claim_input_from_json,
                                                    &claim_save_as_finalization,
                                                    &outcome_reply<SaveAsFinalizationRecord>);
}

// Null means that no finalization record was found for the operation, and is not a refusal.
app::Reply readback_save_as_finalization_command(app::Invocation& inv) {
  TARVEND_ARG(operation_id, inv.text("operationId"));
  return optional_reply(readback_save_as_finalization(save_as::journal_env(inv.app()), operation_id));
}

app::Reply list_pending_save_as_finalizations_command(app::Invocation& inv) {
  return list_command(inv, &list_pending_save_as_finalizations);
}

app::Reply record_save_as_lifecycle_decision_command(app::Invocation& inv) {
  return input_command<RecordLifecycleDecisionInput>(inv, &decision_input_from_json,
                                                     &record_save_as_lifecycle_decision);
}

// Shares the input struct and reader with the lifecycle decision command; only the operation
// called differs, so a change to that input reaches both commands.
app::Reply record_save_as_revoked_decision_command(app::Invocation& inv) {
  return input_command<RecordLifecycleDecisionInput>(inv, &decision_input_from_json, &record_save_as_revoked_decision);
}

app::Reply finalize_save_as_operation_command(app::Invocation& inv) {
  return input_command<FinalizeOperationInput>(inv, &finalize_input_from_json, &finalize_save_as_operation);
}

app::Reply complete_save_as_finalization_compensation_command(app::Invocation& inv) {
  return input_command<CompleteCompensationInput>(inv, &compensation_input_from_json,
                                                  &complete_save_as_finalization_compensation);
}

// Takes the same input as completing the compensation, so the command chosen, and not a field of
// the input, decides which of the two happens.
app::Reply block_save_as_finalization_command(app::Invocation& inv) {
  return input_command<CompleteCompensationInput>(inv, &compensation_input_from_json, &block_save_as_finalization);
}

app::Reply list_interrupted_save_as_finalizations_command(app::Invocation& inv) {
  return list_command(inv, &list_interrupted_save_as_finalizations);
}

// Uses `optional_reply`, so a run that succeeds without a record to return answers null. The claim
// command, which also passes the process generation, always has a record when it succeeds.
app::Reply contain_interrupted_save_as_finalization_command(app::Invocation& inv) {
  return as_running_process<ContainInterruptedSaveAsInput>(inv, &contain_interrupted_input_from_json,
                                                           &contain_interrupted_save_as_finalization,
                                                           &optional_reply<SaveAsFinalizationRecord>);
}

// Goes through `input_command`, so no process generation is passed to the operation, unlike the
// two containment commands around it.
app::Reply reconcile_interrupted_save_as_preserving_target_command(app::Invocation& inv) {
  return input_command<ReconcileInterruptedSaveAsInput>(inv, &reconcile_interrupted_input_from_json,
                                                         &reconcile_interrupted_save_as_preserving_target);
}

// Replies with a `PrePresentationContainmentRecord` and not the finalization record the other
// containment command returns, hence the different replier type.
app::Reply contain_pre_presentation_missing_binding_save_as_command(app::Invocation& inv) {
  return as_running_process<ContainPrePresentationMissingBindingInput>(
      inv, &window_p_input_from_json, &contain_pre_presentation_missing_binding_save_as,
      &outcome_reply<PrePresentationContainmentRecord>);
}

}  // namespace tarvend::save_as_custody
