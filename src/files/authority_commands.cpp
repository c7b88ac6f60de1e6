// Command adapters of the Save As target observation and guard and of the writable
// admissions. The calling window's label is the caller's identity; the authority is
// the one registered at start-up. Each refused command rejects with the bare code.
#include <nlohmann/json.hpp>

#include "files/commands.hpp"
#include "files/managed_root_configuration.hpp"
#include "files/manuscript_save_as_target_guard.hpp"
#include "files/manuscript_writable_admission.hpp"
#include "files/save_as_target_observation.hpp"

namespace tarvend::files {

namespace {

// Both families of handlers look up their authority under this one field name. The template
// argument of `inv.state` tells them apart, so a handler copied from one family to the other must
// change the type, not the name.
constexpr std::string_view kAuthorityField = "authority";

// Works for each `T` that has a `to_json_value` overload. Error text goes to the page unchanged,
// so callers can match on the code.
template <class T>
app::Reply reply_with(const Result<T>& result) {
  // Must come before the dereference below, since a failed result holds no value to convert.
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json_value(*result));
}

// Takes a plain count, not a `Result`, so it has no refusal branch: a count of 0 is still a
// success and is sent as {"releasedCount": 0}.
app::Reply released_count_reply(std::uint64_t count) {
  app::Value out = app::Value::object();
  out["releasedCount"] = count;
  return app::ok(std::move(out));
}

// The admission target as the page sent it; a managed target without a configured
// root is checked under the stored managed root.
Result<WritableTargetRequest> admission_target_argument(app::Invocation& inv) {
  // A target that cannot be read is returned as the error here, before its fields are touched.
  auto target = inv.record<WritableTargetRequest>("target", &writable_target_request_from_json);
  if (!target) return target;
  // Replaces the root sent by the page with the resolved one. Admit, validate and renew all read
  // their target through this function, so the authority sees a root resolved by the same rule
  // each time.
  target->configured_root = managed_root_for_request(inv.app(), target->location_mode, target->configured_root);
  return target;
}

}  // namespace

// Needs no authority, proof or window label. A path argument that cannot be read is answered with
// the one fixed code, not with the reader's own error.
app::Reply observe_save_as_target_candidate_command(app::Invocation& inv) {
  TARVEND_PATH(target_path, inv.path("targetPath"), app::reject_text(std::string(code::kSaveAsPathInvalid)));
  return reply_with(observe_save_as_target_candidate(target_path));
}

// Reads nothing from the page and does not pass on the window label. The bare value is wrapped in
// an object by hand because it is not a `Result`.
app::Reply observe_save_as_process_generation_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptSaveAsTargetGuardAuthority>(kAuthorityField));
  app::Value out = app::Value::object();
  out["processGeneration"] = authority->process_generation();
  return app::ok(std::move(out));
}

// The operation id and generation are passed only here; retain, validate and release identify the
// guard by its proof and the calling window.
app::Reply acquire_save_as_target_guard_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptSaveAsTargetGuardAuthority>(kAuthorityField));
  TARVEND_ARG(operation_id, inv.text("operationId"));
  TARVEND_ARG(operation_generation, inv.u64("operationGeneration"));
  TARVEND_ARG(target, inv.record<SaveAsTargetCandidate>("target", &save_as_target_candidate_from_json));
  return reply_with(authority->acquire(inv.window(), operation_id, operation_generation, target));
}

// Sends no target, unlike validate, so the authority has only the window label and proof to decide
// on.
app::Reply retain_save_as_target_guard_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptSaveAsTargetGuardAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  return reply_with(authority->retain(inv.window(), proof));
}

// The target is read afresh from this call, letting the authority judge the proof against what the
// page means now.
app::Reply validate_save_as_target_guard_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptSaveAsTargetGuardAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  TARVEND_ARG(target, inv.record<SaveAsTargetCandidate>("target", &save_as_target_candidate_from_json));
  return reply_with(authority->validate(inv.window(), proof, target));
}

app::Reply release_save_as_target_guard_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptSaveAsTargetGuardAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  return reply_with(authority->release(inv.window(), proof));
}

// Takes no proof: the window label alone selects what is let go, so the page need not list its
// guards.
app::Reply detach_save_as_target_guard_window_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptSaveAsTargetGuardAuthority>(kAuthorityField));
  return released_count_reply(authority->detach_caller(inv.window()));
}

// The target's root is already resolved when the authority receives it, so the admission is made
// for that root and not the raw argument.
app::Reply manuscript_writable_admit_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptWritableAdmissionAuthority>(kAuthorityField));
  TARVEND_ARG(request_id, inv.text("requestId"));
  TARVEND_ARG(logical_session_key, inv.text("logicalSessionKey"));
  TARVEND_ARG(target, admission_target_argument(inv));
  return reply_with(authority->admit(inv.window(), request_id, logical_session_key, target));
}

app::Reply manuscript_writable_retain_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptWritableAdmissionAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  return reply_with(authority->retain(inv.window(), proof));
}

app::Reply manuscript_writable_validate_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptWritableAdmissionAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  TARVEND_ARG(target, admission_target_argument(inv));
  return reply_with(authority->validate(inv.window(), proof, target));
}

// The proof and the target are both sent again, as for validate, with the revision added.
app::Reply manuscript_writable_renew_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptWritableAdmissionAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  TARVEND_ARG(target, admission_target_argument(inv));
  // May be absent; the optional is handed on as it is, leaving the authority to decide what a
  // missing revision means.
  TARVEND_ARG(expected_revision, inv.optional_text("expectedRevision"));
  return reply_with(authority->renew(inv.window(), proof, target, expected_revision));
}

app::Reply manuscript_writable_release_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptWritableAdmissionAuthority>(kAuthorityField));
  TARVEND_ARG(proof, inv.text("proof"));
  return reply_with(authority->release(inv.window(), proof));
}

// Like the guard's detach, works by window label alone, but on the writable admission authority; a
// page using both must call both.
app::Reply manuscript_writable_detach_window_command(app::Invocation& inv) {
  TARVEND_ARG(authority, inv.state<ManuscriptWritableAdmissionAuthority>(kAuthorityField));
  return released_count_reply(authority->detach_caller(inv.window()));
}

}  // namespace tarvend::files
