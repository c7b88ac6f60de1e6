// The journal's commands read their one argument, take the guard authority where they
// need the current process generation (and D1 the calling window, whose label holds
// the guard), call one operation and reply. The eight journal writers reject with the
// journal error as a JSON object; the reads, the lists and D1 reject with a text.
#include "save_as/commands.hpp"

#include <nlohmann/json.hpp>

#include "files/manuscript_save_as_target_guard.hpp"
#include "save_as/command_args.hpp"
#include "save_as/creation.hpp"
#include "save_as/d1_create.hpp"
#include "save_as/d2_containment.hpp"
#include "save_as/lists.hpp"
#include "save_as/transitions.hpp"

namespace tarvend::save_as {

namespace {

using Authority = files::ManuscriptSaveAsTargetGuardAuthority;
constexpr std::string_view kAuthorityField = "authority";

// A journal error leaves as a record, so the caller receives its structure and not just a message.
template <class T>
app::Reply journal_reply(const JournalResult<T>& result) {
  if (!result) return app::reject_record(to_json_value(result.error()));
  return app::ok(to_json_value(*result));
}

// One failure rejects the whole list. No rows gives an empty array rather than null, because the
// output starts out as an array.
app::Reply records_reply(const Result<std::vector<SaveAsOperationRecord>>& rows) {
  if (!rows) return app::reject_text(rows.error());
  app::Value out = app::Value::array();
  for (const auto& row : *rows) out.push_back(to_json_value(row));
  return app::ok(std::move(out));
}

using ListOperation = Result<std::vector<SaveAsOperationRecord>> (*)(const JournalEnv&, std::uint32_t);

// Serves the lists that need nothing but a limit. A refused limit returns from here, before the
// journal environment is built or the list runs.
app::Reply list_command(app::Invocation& inv, ListOperation list) {
  TARVEND_ARG(limit, limit_argument(inv));
  return records_reply(list(journal_env(inv.app()), limit));
}

// The commands that act as the current process: the authority's generation and the
// input record, then the operation.
template <class Input, class Reader, class Operation>
app::Reply as_current_process(app::Invocation& inv, Reader reader, Operation operation) {
  // The authority is read before the input, so its error is the one reported when both would fail.
  // Only its generation is passed on to the operation.
  TARVEND_ARG(authority, inv.state<Authority>(kAuthorityField));
  TARVEND_ARG(input, input_argument<Input>(inv, "input", reader));
  return journal_reply(operation(journal_env(inv.app()), authority->process_generation(), input));
}

}  // namespace

// The argument's key is "record", where the other writers use "input". No authority is read: the
// producer generation comes from the record itself, and creation refuses an empty one.
app::Reply create_save_as_operation_command(app::Invocation& inv) {
  TARVEND_ARG(record, input_argument<SaveAsOperationRecord>(inv, "record", &operation_record_from_json));
  return journal_reply(create_save_as_operation(journal_env(inv.app()), std::move(record)));
}

// Runs without the authority, so the operation is given no current process generation, only what
// the input carries.
app::Reply transition_save_as_operation_command(app::Invocation& inv) {
  TARVEND_ARG(input, input_argument<SaveAsOperationTransitionInput>(inv, "input", &transition_input_from_json));
  return journal_reply(transition_save_as_operation(journal_env(inv.app()), input));
}

// The generation passed as the current one comes from the authority's state and not from the
// caller's input.
app::Reply claim_save_as_operation_observation_command(app::Invocation& inv) {
  return as_current_process<SaveAsObservationClaimInput>(inv, &claim_input_from_json,
                                                         &claim_save_as_operation_observation);
}

// Has three outcomes: a failed read rejects with a text, an id without a row answers null, and a
// found row answers as a record.
app::Reply readback_save_as_operation_command(app::Invocation& inv) {
  TARVEND_ARG(operation_id, inv.text("operationId"));
  auto row = readback_save_as_operation(journal_env(inv.app()), operation_id);
  if (!row) return app::reject_text(row.error());
  // The result wraps an optional, hence the second test: an absent operation is a normal answer
  // and not a rejection.
  if (!*row) return app::ok_null();
  return app::ok(to_json_value(**row));
}

// Cannot go through list_command, because its operation also takes the process generation and so
// does not fit ListOperation. The limit is read first here, so a bad limit is reported before a
// failing authority.
app::Reply list_reconcilable_save_as_operations_command(app::Invocation& inv) {
  TARVEND_ARG(limit, limit_argument(inv));
  TARVEND_ARG(authority, inv.state<Authority>(kAuthorityField));
  return records_reply(list_reconcilable_save_as_operations(journal_env(inv.app()), limit, authority->process_generation()));
}

// Does not use as_current_process: the operation takes the authority itself and the window label,
// and its error is a text, which journal_reply does not handle.
app::Reply save_as_create_new_with_readback_command(app::Invocation& inv) {
  const std::string window = inv.window();
  TARVEND_ARG(authority, inv.state<Authority>(kAuthorityField));
  TARVEND_ARG(request, input_argument<SaveAsD1Request>(inv, "input", &d1_request_from_json));
  auto result = save_as_create_new_with_readback(journal_env(inv.app()), *authority, window, request);
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json_value(*result));
}

// Input and operation are bound together by the template argument; a reader for another input type
// would not fit the call.
app::Reply atomic_commit_save_as_d2_command(app::Invocation& inv) {
  return as_current_process<SaveAsD2AtomicCommitInput>(inv, &d2_commit_input_from_json, &atomic_commit_save_as_d2);
}

app::Reply contain_unknown_save_as_d2_command(app::Invocation& inv) {
  return as_current_process<SaveAsD2ContainmentInput>(inv, &containment_input_from_json,
                                                      &contain_unknown_save_as_d2);
}

app::Reply confirm_contained_save_as_d2_command(app::Invocation& inv) {
  return as_current_process<SaveAsD2ConfirmInput>(inv, &confirm_input_from_json, &confirm_contained_save_as_d2);
}

app::Reply dismiss_contained_save_as_d2_notice_command(app::Invocation& inv) {
  return as_current_process<SaveAsD2DismissInput>(inv, &dismiss_input_from_json,
                                                  &dismiss_contained_save_as_d2_notice);
}

// Although it is an audit, it replies as the writers do, with a failure sent as a journal error
// record.
app::Reply audit_terminal_save_as_d2_integrity_command(app::Invocation& inv) {
  return as_current_process<SaveAsD2TerminalIntegrityInput>(inv, &integrity_input_from_json,
                                                            &audit_terminal_save_as_d2_integrity);
}

// Takes no process generation, so the answer does not depend on which process asks.
app::Reply list_visible_save_as_d2_containment_command(app::Invocation& inv) {
  return list_command(inv, &list_visible_save_as_d2_containment);
}

app::Reply list_reconciled_terminal_save_as_d2_operations_command(app::Invocation& inv) {
  return list_command(inv, &list_reconciled_terminal_save_as_d2_operations);
}

}  // namespace tarvend::save_as
