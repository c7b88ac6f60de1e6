/*
 * Turns the page's begin and finish requests from JSON into typed records, and turns a journaled
 * operation back into the JSON the page receives. Each reader opens its record over a fixed key
 * list, then pulls the fields by index and returns the first error message it meets. Nested
 * records go through readers of their own, so one bad list element fails the whole request. On the
 * way out, the view is assembled from the attempt, its plan row and its step rows, and a separate
 * function renders it with a fixed key order.
 */
#include "provisioning_mainline/mainline_records.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_record_fields.hpp"
#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_mainline {

namespace {

using json::RecordFields;
namespace pj = provisioning_journal;

// In each of these lists a key's position is the index its reader passes to the field calls, and
// also its place when the record arrives as an array. Moving or inserting a key means changing the
// reader's numbers with it, and it alters the array form for senders.
constexpr std::array<std::string_view, 2> kExpectedPathKeys{"manuscriptChannel", "path"};
constexpr std::array<std::string_view, 2> kAuthorityKeys{"token", "requests"};
constexpr std::array<std::string_view, 6> kObservedStepKeys{
    "stepKind", "stepScope", "effectOutcome", "observedIdentityHash", "resourceRecordId", "readbackPath"};
constexpr std::array<std::string_view, 10> kBeginKeys{"ownerType",
                                                      "ownerId",
                                                      "scopeKind",
                                                      "manuscriptChannel",
                                                      "canonicalResourceIdentityHash",
                                                      "canonicalPlacementIdentityHash",
                                                      "parentSharedIdentityHash",
                                                      "expectedDirectoryPath",
                                                      "expectedManuscriptPaths",
                                                      "authority"};
// The keys stand two to a line: index 1 is ready, 4 is steps and 7 is authority. The finish reader
// relies on these numbers.
constexpr std::array<std::string_view, 8> kFinishKeys{"operationId",           "ready",
                                                      "effectOutcomeUnknown",  "causeCode",
                                                      "steps",                 "expectedDirectoryPath",
                                                      "expectedManuscriptPaths", "authority"};

// Reads field `index` into `target` or returns the reader's message.
#define MAINLINE_FIELD(target, expr)             \
  do {                                           \
    auto field_read = (expr);                    \
    if (!field_read) return fail(field_read.error()); \
    target = std::move(*field_read);             \
  } while (false)

// Accepts a JSON true or false and nothing else: 1, "true" and null all end in an error. No
// default is filled in, unlike effectOutcomeUnknown, whose missing value becomes false.
Result<bool> mainline_required_boolean(const RecordFields& fields, std::size_t index) {
  auto value = fields.member(index);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(json::invalid_type(**value, "a boolean"));
  return (*value)->get<bool>();
}

// A list field: a JSON array whose elements each the element reader reads.
template <class T>
Result<std::vector<T>> mainline_list(const RecordFields& fields, std::size_t index,
                                     Result<T> (*element)(const nlohmann::json&)) {
  // An empty array gives an empty vector, while null or a single object is refused. Elements keep
  // the order sent. The first one refused discards those already read, and its message is passed
  // on without the element's index.
  auto value = fields.member(index);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return fail(json::invalid_type(**value, "a sequence"));
  std::vector<T> out;
  for (const auto& item : **value) {
    auto read = element(item);
    if (!read) return fail(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// Both texts are required, but an unknown channel or a relative path still passes here;
// validate_expected_paths refuses those later.
Result<MainlineExpectedManuscriptPath> read_expected_path(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct MainlineExpectedManuscriptPath", kExpectedPathKeys);
  if (!fields) return fail(fields.error());
  MainlineExpectedManuscriptPath out;
  MAINLINE_FIELD(out.manuscript_channel, fields->text(0));
  MAINLINE_FIELD(out.path, fields->text(1));
  return out;
}

Result<MainlineAuthorityInput> read_authority(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct MainlineAuthorityInput", kAuthorityKeys);
  if (!fields) return fail(fields.error());
  MainlineAuthorityInput out;
  MAINLINE_FIELD(out.token, fields->text(0));
  // The lease requests have their own reader in planning, so the element is handed over as raw
  // JSON and that reader's error comes back unchanged.
  auto requests = fields->member(1);
  if (!requests) return fail(requests.error());
  MAINLINE_FIELD(out.requests, planning::read_authority_lease_requests(**requests));
  return out;
}

Result<MainlineAuthorityInput> read_authority_field(const RecordFields& fields, std::size_t index) {
  auto value = fields.member(index);
  if (!value) return fail(value.error());
  return read_authority(**value);
}

// The first four texts must be present; the record id and the readback path may be missing and
// then stay empty optionals. Step kind, scope and outcome remain plain text, so a misspelt one is
// not noticed at this point.
Result<MainlineObservedStepInput> read_observed_step(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct MainlineObservedStepInput", kObservedStepKeys);
  if (!fields) return fail(fields.error());
  MainlineObservedStepInput out;
  MAINLINE_FIELD(out.step_kind, fields->text(0));
  MAINLINE_FIELD(out.step_scope, fields->text(1));
  MAINLINE_FIELD(out.effect_outcome, fields->text(2));
  MAINLINE_FIELD(out.observed_identity_hash, fields->text(3));
  MAINLINE_FIELD(out.resource_record_id, fields->optional_text(4));
  MAINLINE_FIELD(out.readback_path, fields->optional_text(5));
  return out;
}

}  // namespace

// Fields are read in index order and the macro returns at the first failure, so a request with
// several bad fields reports only one of them. Nothing of a partly filled record reaches the
// caller.
Result<MainlineBeginInput> read_mainline_begin_input(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct MainlineBeginInput", kBeginKeys);
  if (!fields) return fail(fields.error());
  MainlineBeginInput out;
  MAINLINE_FIELD(out.owner_type, fields->text(0));
  MAINLINE_FIELD(out.owner_id, fields->text(1));
  MAINLINE_FIELD(out.scope_kind, fields->text(2));
  MAINLINE_FIELD(out.manuscript_channel, fields->optional_text(3));
  MAINLINE_FIELD(out.canonical_resource_identity_hash, fields->text(4));
  MAINLINE_FIELD(out.canonical_placement_identity_hash, fields->text(5));
  MAINLINE_FIELD(out.parent_shared_identity_hash, fields->optional_text(6));
  MAINLINE_FIELD(out.expected_directory_path, fields->text(7));
  MAINLINE_FIELD(out.expected_manuscript_paths, mainline_list(*fields, 8, &read_expected_path));
  MAINLINE_FIELD(out.authority, read_authority_field(*fields, 9));
  return out;
}

Result<MainlineFinishInput> read_mainline_finish_input(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct MainlineFinishInput", kFinishKeys);
  if (!fields) return fail(fields.error());
  MainlineFinishInput out;
  MAINLINE_FIELD(out.operation_id, fields->text(0));
  MAINLINE_FIELD(out.ready, mainline_required_boolean(*fields, 1));
  // Read into a local optional first because the record's own field is a plain bool; a missing
  // flag then means the outcome is not unknown.
  std::optional<bool> unknown;
  MAINLINE_FIELD(unknown, fields->optional_boolean(2));
  out.effect_outcome_unknown = unknown.value_or(false);
  MAINLINE_FIELD(out.cause_code, fields->optional_text(3));
  MAINLINE_FIELD(out.steps, mainline_list(*fields, 4, &read_observed_step));
  MAINLINE_FIELD(out.expected_directory_path, fields->text(5));
  MAINLINE_FIELD(out.expected_manuscript_paths, mainline_list(*fields, 6, &read_expected_path));
  MAINLINE_FIELD(out.authority, read_authority_field(*fields, 7));
  return out;
}

#undef MAINLINE_FIELD

// Absent optionals are written as null rather than left out, so the page finds the same keys in
// each answer. The ordered JSON type keeps them in the order assigned here.
nlohmann::ordered_json to_json_value(const MainlineOperationView& view) {
  auto optional = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  // Created explicitly as an array: a default JSON value is null, so an operation without step
  // rows would otherwise answer null instead of an empty list.
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& step : view.steps) {
    nlohmann::ordered_json s;
    s["stepKind"] = step.step_kind;
    s["stepScope"] = step.step_scope;
    s["boundary"] = step.boundary;
    s["effectOutcome"] = step.effect_outcome;
    s["observedIdentityHash"] = optional(step.observed_identity_hash);
    s["resourceRecordId"] = optional(step.resource_record_id);
    steps.push_back(std::move(s));
  }
  nlohmann::ordered_json out;
  out["operationId"] = view.operation_id;
  out["rootOperationId"] = view.root_operation_id;
  out["intent"] = view.intent;
  out["operationStatus"] = view.operation_status;
  out["resultClassification"] = optional(view.result_classification);
  out["nextAction"] = optional(view.next_action);
  out["ready"] = view.ready;
  out["resumed"] = view.resumed;
  out["canonicalResourceIdentityHash"] = view.canonical_resource_identity_hash;
  out["canonicalPlacementIdentityHash"] = view.canonical_placement_identity_hash;
  out["steps"] = std::move(steps);
  return out;
}

Result<MainlineOperationView> view(store::sqlite::Connection& db, const pj::ProvisioningOperationAttempt& attempt,
                                   bool resumed) {
  // Two failures are kept apart: the read itself failing gives the journal's code, and a read that
  // finds no row gives the plan-missing code. Only after both checks may the plan be dereferenced
  // below.
  auto plan = pj::read_attempt_plan(db, attempt.operation_id);
  if (!plan) return fail(plan.error().code);
  if (!*plan) return fail(kPlanMissing);
  // This is a second read after the plan's, so the two are sure to describe the same moment only
  // if the caller's transaction spans both. No rows is not an error; the view then has an empty
  // step list.
  auto rows = pj::read_attempt_step_progress(db, attempt.operation_id);
  if (!rows) return fail(rows.error().code);
  MainlineOperationView out;
  out.operation_id = attempt.operation_id;
  // An attempt without a root id is the start of its chain and is answered as its own root:
  // "prov-a" with none stored gives root "prov-a".
  out.root_operation_id = attempt.root_operation_id.value_or(attempt.operation_id);
  out.intent = attempt.intent;
  out.operation_status = attempt.operation_status;
  out.result_classification = attempt.result_classification;
  out.next_action = attempt.next_action;
  // Derived from the stored status alone, not from the ready flag a finish request carried. An
  // active, failed or partial operation therefore answers false.
  out.ready = attempt.operation_status == "terminal-completed";
  out.resumed = resumed;
  // Both hashes come from the stored plan, so a resumed operation answers the identity it was
  // planned with.
  out.canonical_resource_identity_hash = (*plan)->canonical_resource_identity_hash;
  out.canonical_placement_identity_hash = (*plan)->canonical_placement_identity_hash;
  for (const auto& row : *rows) {
    out.steps.push_back(MainlineStepView{std::string(pj::as_str(row.step_kind)), std::string(pj::as_str(row.step_scope)),
                                         std::string(pj::as_str(row.boundary)),
                                         std::string(pj::as_str(row.effect_outcome)), row.observed_identity_hash,
                                         row.resource_record_id});
  }
  return out;
}

}  // namespace tarvend::provisioning_mainline
