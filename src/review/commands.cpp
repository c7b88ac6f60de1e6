/*
 * Adapts named commands to the review operations and turns their results into JSON replies. A
 * handler in the lower half takes its argument from the Invocation, as a text or as a value parsed
 * by one of the input readers, hands it with inv.app() to the operation of the same name, and
 * passes the result to a reply helper. The reply helpers check for failure first and then call the
 * value helpers, which copy a record field by field under camelCase keys. No state is kept here
 * between calls. The page reads these key strings, so renaming one changes what it receives.
 */
#include "review/commands.hpp"

#include <nlohmann/json.hpp>

#include "review/input_readers.hpp"
#include "review/lifecycle_action.hpp"
#include "review/permanent_delete.hpp"
#include "review/structured_state.hpp"

namespace tarvend::review::commands {

using app::Reply;
using app::Value;

namespace {

// An empty optional becomes JSON null, so the key stays in the object. A set but empty string
// stays an empty string.
Value nullable_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Keys written with nullable_text are present even when the field is unset; the others are
// assigned straight from the record. A field added to ActionRecord reaches the page only after it
// gets a line here.
Value action_value(const ActionRecord& a) {
  Value out = Value::object();
  out["lifecycleActionId"] = a.lifecycle_action_id;
  out["revision"] = a.revision;
  out["operationType"] = a.operation_type;
  out["reviewId"] = a.review_id;
  out["projectId"] = a.project_id;
  out["expectedReviewSourceState"] = a.expected_review_source_state;
  out["expectedReviewUpdatedAt"] = a.expected_review_updated_at;
  out["expectedReviewDeletedAt"] = nullable_text(a.expected_review_deleted_at);
  out["targetReviewUpdatedAt"] = a.target_review_updated_at;
  out["targetReviewDeletedAt"] = nullable_text(a.target_review_deleted_at);
  out["expectedPlanningEpoch"] = a.expected_planning_epoch;
  out["expectedPlanningRevision"] = a.expected_planning_revision;
  out["plannedCommittedPlanningRevision"] = a.planned_committed_planning_revision;
  out["committedPlanningEpoch"] = nullable_text(a.committed_planning_epoch);
  out["committedPlanningRevision"] = nullable_text(a.committed_planning_revision);
  out["planningEffectId"] = a.planning_effect_id;
  out["sourceDeleteActionId"] = nullable_text(a.source_delete_action_id);
  out["exactRecycleEntryId"] = a.exact_recycle_entry_id;
  out["operationLogEffectId"] = a.operation_log_effect_id;
  out["recycleEffectId"] = a.recycle_effect_id;
  out["currentStage"] = a.current_stage;
  out["terminalResult"] = nullable_text(a.terminal_result);
  out["lastErrorCode"] = nullable_text(a.last_error_code);
  // The record keeps this flag as a number, and the comparison turns it into a JSON boolean: 1
  // gives true, 0 or another number gives false.
  out["lastErrorRetryable"] = a.last_error_retryable == 1;
  out["createdAt"] = a.created_at;
  out["updatedAt"] = a.updated_at;
  out["terminalAt"] = nullable_text(a.terminal_at);
  return out;
}

// The page receives the lifecycle error as an object, not as a text.
Reply reject_authority(const AuthorityError& e) {
  Value out = Value::object();
  out["code"] = e.code;
  out["message"] = e.message;
  out["retryable"] = e.retryable;
  return app::reject_record(std::move(out));
}

Reply action_reply(const LifecycleResult<ActionRecord>& result) {
  if (!result) return reject_authority(result.error());
  return app::ok(action_value(*result));
}

// Three outcomes are kept apart: a failure is rejected, a success without an action answers null,
// and a found action answers its object. The first star unwraps the result and the second the
// optional, so both checks have to precede **result.
Reply optional_action_reply(const LifecycleResult<std::optional<ActionRecord>>& result) {
  if (!result) return reject_authority(result.error());
  if (!*result) return app::ok_null();
  return app::ok(action_value(**result));
}

// Sections go out as an array of key and content pairs, not as an object keyed by section, so
// their order and any repeated key survive. No sections gives an empty array.
Value state_value(const structured_state::StructuredStateRecord& s) {
  Value sections = Value::array();
  for (const auto& section : s.outline_sections) {
    Value item = Value::object();
    item["key"] = section.key;
    item["content"] = section.content;
    sections.push_back(std::move(item));
  }
  Value out = Value::object();
  out["reviewId"] = s.review_id;
  out["reviewType"] = s.review_type;
  out["descriptorIdentity"] = s.descriptor_identity;
  out["outlineSections"] = std::move(sections);
  out["structuredRevision"] = s.structured_revision;
  out["lifecycleEvidence"] = s.lifecycle_evidence;
  out["lifecycleStatus"] = s.lifecycle_status;
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

Reply state_reply(const Result<structured_state::StructuredStateRecord>& result) {
  if (!result) return app::reject_text(result.error());
  return app::ok(state_value(*result));
}

// The result is one error or the whole list, so a failure is not shown beside states that were
// read. An empty list is a success and answers [].
Reply state_list_reply(const Result<std::vector<structured_state::StructuredStateRecord>>& result) {
  if (!result) return app::reject_text(result.error());
  Value out = Value::array();
  for (const auto& state : *result) out.push_back(state_value(state));
  return app::ok(std::move(out));
}

namespace pd = permanent_delete;

Value metadata_value(const pd::PermanentDeleteMetadataRecord& r) {
  Value out = Value::object();
  out["id"] = r.id;
  out["revision"] = r.revision;
  out["ownerType"] = r.owner_type;
  out["ownerId"] = r.owner_id;
  out["manuscriptChannel"] = r.manuscript_channel;
  out["deletedAt"] = nullable_text(r.deleted_at);
  out["permanentDeleteStatus"] = nullable_text(r.permanent_delete_status);
  return out;
}

Value inventory_value(const pd::PermanentDeleteMetadataInventory& inventory) {
  Value out = Value::object();
  out["reviewId"] = inventory.review_id;
  // The array is assigned before the loop because the loop is the only other place that touches
  // the key: with no bindings it does not run, and the key would be missing instead of []. The
  // same holds for fileRefs.
  out["bindings"] = Value::array();
  for (const auto& r : inventory.bindings) out["bindings"].push_back(metadata_value(r));
  out["fileRefs"] = Value::array();
  for (const auto& r : inventory.file_refs) out["fileRefs"].push_back(metadata_value(r));
  return out;
}

// Differs from action_value in more than its extra keys: sourceDeleteActionId and
// expectedReviewDeletedAt are plain values here, not nullable ones, and binding cleanup, file
// reference cleanup and the recycle step each have their own effect id.
Value permanent_action_value(const pd::PermanentDeleteActionRecord& a) {
  Value out = Value::object();
  out["lifecycleActionId"] = a.lifecycle_action_id;
  out["revision"] = a.revision;
  out["operationType"] = a.operation_type;
  out["reviewId"] = a.review_id;
  out["projectId"] = a.project_id;
  out["expectedReviewUpdatedAt"] = a.expected_review_updated_at;
  out["expectedReviewDeletedAt"] = a.expected_review_deleted_at;
  out["expectedPlanningEpoch"] = a.expected_planning_epoch;
  out["expectedPlanningRevision"] = a.expected_planning_revision;
  out["plannedCommittedPlanningRevision"] = a.planned_committed_planning_revision;
  out["committedPlanningEpoch"] = nullable_text(a.committed_planning_epoch);
  out["committedPlanningRevision"] = nullable_text(a.committed_planning_revision);
  out["sourceDeleteActionId"] = a.source_delete_action_id;
  out["exactRecycleEntryId"] = a.exact_recycle_entry_id;
  out["expectedRecycleEntryRevision"] = a.expected_recycle_entry_revision;
  out["impactPlanVersion"] = a.impact_plan_version;
  out["impactDigest"] = a.impact_digest;
  // The plan is copied as it stands in the record and is not parsed into nested members here.
  out["impactPlanJson"] = a.impact_plan_json;
  out["confirmedAt"] = a.confirmed_at;
  out["planningEffectId"] = a.planning_effect_id;
  out["operationLogEffectId"] = a.operation_log_effect_id;
  out["bindingCleanupEffectId"] = a.binding_cleanup_effect_id;
  out["fileRefCleanupEffectId"] = a.file_ref_cleanup_effect_id;
  out["recycleTerminalEffectId"] = a.recycle_terminal_effect_id;
  out["currentStage"] = a.current_stage;
  out["terminalResult"] = nullable_text(a.terminal_result);
  out["lastErrorCode"] = nullable_text(a.last_error_code);
  // Copied without the == 1 comparison that action_value makes, so the type of this record's field
  // decides what the page gets.
  out["lastErrorRetryable"] = a.last_error_retryable;
  out["createdAt"] = a.created_at;
  out["updatedAt"] = a.updated_at;
  out["terminalAt"] = nullable_text(a.terminal_at);
  return out;
}

// Flattens two levels into one object: the kind comes from the stored wrapper, the rest from the
// target inside it. Owner type, owner id and channel may each be null.
Value persisted_target_value(const pd::PersistedPermanentDeleteTarget& stored) {
  Value out = Value::object();
  out["targetKind"] = stored.target_kind;
  out["targetId"] = stored.target.target_id;
  out["expectedRevision"] = stored.target.expected_revision;
  out["ownerType"] = nullable_text(stored.target.owner_type);
  out["ownerId"] = nullable_text(stored.target.owner_id);
  out["manuscriptChannel"] = nullable_text(stored.target.manuscript_channel);
  out["disposition"] = stored.target.disposition;
  out["reason"] = stored.target.reason;
  return out;
}

// As in optional_action_reply, a missing action is a success with null, not a rejection. A found
// one is answered together with its targets, and targets is [] when there are none.
Reply permanent_readback_reply(const Result<std::optional<pd::PermanentDeleteActionReadback>>& result) {
  if (!result) return app::reject_text(result.error());
  if (!*result) return app::ok_null();
  Value out = Value::object();
  out["action"] = permanent_action_value((*result)->action);
  out["targets"] = Value::array();
  for (const auto& stored : (*result)->targets) out["targets"].push_back(persisted_target_value(stored));
  return app::ok(std::move(out));
}

// For operations that yield an action on every success: there is no null answer here, and the
// targets are not included.
Reply permanent_action_reply(const Result<pd::PermanentDeleteActionRecord>& result) {
  if (!result) return app::reject_text(result.error());
  return app::ok(permanent_action_value(*result));
}

Value text_list(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// Reads the input record under `key`.
template <class Reader>
auto read_record(app::Invocation& inv, std::string_view key, Reader reader)
    -> decltype(inv.record<typename decltype(reader(std::declval<const nlohmann::json&>()))::value_type>(key, reader)) {
  using T = typename decltype(reader(std::declval<const nlohmann::json&>()))::value_type;
  // T comes from the reader's return type, through a call that is never evaluated:
  // read_complete_action_input returns a Result of CompleteActionInput, so T is
  // CompleteActionInput. A caller names only the reader, and a reader must return a type with a
  // value_type member.
  return inv.record<T>(key, reader);
}

// Reads `input`, runs the lifecycle operation and answers with its action.
template <class Reader, class Operation>
Reply lifecycle_step(app::Invocation& inv, Reader reader, Operation operation) {
  // The reader fixes the type of input, and the operation has to accept it after inv.app(), so
  // pairing a reader with an operation for another record fails to compile. The operation must
  // return a LifecycleResult of ActionRecord for action_reply to take it.
  TARVEND_ARG(input, read_record(inv, "input", reader));
  return action_reply(operation(inv.app(), input));
}

}  // namespace

// The review:: prefix is needed in these handlers: the operation has the same name as the command,
// and without the prefix the name would find this function in the inner namespace.
Reply prepare_review_lifecycle_action(app::Invocation& inv) {
  return lifecycle_step(inv, read_prepare_action_input, review::prepare_review_lifecycle_action);
}

Reply complete_review_lifecycle_action(app::Invocation& inv) {
  return lifecycle_step(inv, read_complete_action_input, review::complete_review_lifecycle_action);
}

Reply record_review_lifecycle_planning_commit(app::Invocation& inv) {
  return lifecycle_step(inv, read_record_planning_commit_input, review::record_review_lifecycle_planning_commit);
}

Reply record_review_lifecycle_operation_log(app::Invocation& inv) {
  return lifecycle_step(inv, read_operation_log_effect_input, review::record_review_lifecycle_operation_log);
}

Reply record_review_lifecycle_recycle_create(app::Invocation& inv) {
  return lifecycle_step(inv, read_recycle_create_effect_input, review::record_review_lifecycle_recycle_create);
}

Reply record_review_lifecycle_recycle_restore(app::Invocation& inv) {
  return lifecycle_step(inv, read_recycle_restore_effect_input, review::record_review_lifecycle_recycle_restore);
}

// Recording a failure is itself a normal operation, so when it succeeds the answer is ok with the
// action, not a rejection.
Reply record_review_lifecycle_action_failure(app::Invocation& inv) {
  return lifecycle_step(inv, read_record_action_failure_input, review::record_review_lifecycle_action_failure);
}

// Looks up by action id, where the next command looks up by review id; both answer null when the
// operation returns no action.
Reply readback_review_lifecycle_action(app::Invocation& inv) {
  TARVEND_ARG(id, inv.text("lifecycleActionId"));
  return optional_action_reply(review::readback_review_lifecycle_action(inv.app(), id));
}

Reply read_pending_review_lifecycle_action(app::Invocation& inv) {
  TARVEND_ARG(id, inv.text("reviewId"));
  return optional_action_reply(review::read_pending_review_lifecycle_action(inv.app(), id));
}

// Takes no argument. The array is built here since action_reply handles a single action; with
// nothing pending the answer is [].
Reply list_pending_review_lifecycle_actions(app::Invocation& inv) {
  auto listed = review::list_pending_review_lifecycle_actions(inv.app());
  if (!listed) return reject_authority(listed.error());
  Value out = Value::array();
  for (const auto& action : *listed) out.push_back(action_value(action));
  return app::ok(std::move(out));
}

Reply read_review_structured_states(app::Invocation& inv) {
  TARVEND_ARG(ids, inv.record<std::vector<std::string>>("reviewIds", read_text_list));
  return state_list_reply(structured_state::read_review_structured_states(inv.app(), ids));
}

Reply provision_review_structured_state(app::Invocation& inv) {
  TARVEND_ARG(input, read_record(inv, "input", read_provision_input));
  return state_reply(structured_state::provision_review_structured_state(inv.app(), input));
}

Reply replace_review_structured_state(app::Invocation& inv) {
  TARVEND_ARG(input, read_record(inv, "input", read_replace_input));
  return state_reply(structured_state::replace_review_structured_state(inv.app(), input));
}

// The argument key is inputs, an array of provision records. The reader gives either the full list
// or an error, so the operation is not handed a list with malformed entries left out.
Reply migrate_review_structured_states(app::Invocation& inv) {
  TARVEND_ARG(inputs, read_record(inv, "inputs", read_provision_inputs));
  return state_list_reply(structured_state::migrate_review_structured_states(inv.app(), inputs));
}

Reply read_review_permanent_delete_metadata_inventory(app::Invocation& inv) {
  TARVEND_ARG(review_id, inv.text("reviewId"));
  auto inventory = pd::read_review_permanent_delete_metadata_inventory(inv.app(), review_id);
  if (!inventory) return app::reject_text(inventory.error());
  return app::ok(inventory_value(*inventory));
}

Reply prepare_review_permanent_delete_action(app::Invocation& inv) {
  TARVEND_ARG(input, read_record(inv, "input", read_prepare_permanent_delete_input));
  return permanent_action_reply(pd::prepare_review_permanent_delete_action(inv.app(), input));
}

Reply readback_review_permanent_delete_action(app::Invocation& inv) {
  TARVEND_ARG(id, inv.text("lifecycleActionId"));
  return permanent_readback_reply(pd::readback_review_permanent_delete_action(inv.app(), id));
}

Reply read_pending_review_permanent_delete_action(app::Invocation& inv) {
  TARVEND_ARG(review_id, inv.text("reviewId"));
  return permanent_readback_reply(pd::read_pending_review_permanent_delete_action(inv.app(), review_id));
}

// Uses its own reader, not the lifecycle one with a similar name: this input has an impact digest
// where the other has an expected stage.
Reply record_review_permanent_delete_planning_commit(app::Invocation& inv) {
  TARVEND_ARG(input, read_record(inv, "input", read_record_permanent_planning_commit_input));
  return permanent_action_reply(pd::record_review_permanent_delete_planning_commit(inv.app(), input));
}

// The reply is assembled here because it joins the action with further results of the operation:
// two id lists, two single ids and a flag.
Reply finalize_review_permanent_delete_metadata(app::Invocation& inv) {
  TARVEND_ARG(input, read_record(inv, "input", read_finalize_permanent_delete_input));
  auto finalized = pd::finalize_review_permanent_delete_metadata(inv.app(), input);
  if (!finalized) return app::reject_text(finalized.error());
  Value out = Value::object();
  out["action"] = permanent_action_value(finalized->action);
  out["deletedBindingIds"] = text_list(finalized->deleted_binding_ids);
  out["terminalFileRefIds"] = text_list(finalized->terminal_file_ref_ids);
  out["operationLogId"] = finalized->operation_log_id;
  out["recycleEntryId"] = finalized->recycle_entry_id;
  out["priorSuccess"] = finalized->prior_success;
  return app::ok(std::move(out));
}

}  // namespace tarvend::review::commands
