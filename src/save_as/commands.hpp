/*
 * Declares the entry points through which the application reaches the Save As journal. Each takes
 * its arguments from the invocation and answers with a reply, which carries failures as well as
 * results.
 */
#pragma once
// Command adapters of the Save As journal.
#include "app/registry.hpp"

namespace tarvend::save_as {

app::Reply create_save_as_operation_command(app::Invocation& invocation);
app::Reply transition_save_as_operation_command(app::Invocation& invocation);
app::Reply claim_save_as_operation_observation_command(app::Invocation& invocation);
// Replies null when no operation has the given id.
app::Reply readback_save_as_operation_command(app::Invocation& invocation);
// Needs the guard authority besides the limit, unlike the two D2 lists below.
app::Reply list_reconcilable_save_as_operations_command(app::Invocation& invocation);
// Depends on the calling window as well as on the input.
app::Reply save_as_create_new_with_readback_command(app::Invocation& invocation);
app::Reply atomic_commit_save_as_d2_command(app::Invocation& invocation);
app::Reply contain_unknown_save_as_d2_command(app::Invocation& invocation);
app::Reply confirm_contained_save_as_d2_command(app::Invocation& invocation);
app::Reply dismiss_contained_save_as_d2_notice_command(app::Invocation& invocation);
app::Reply audit_terminal_save_as_d2_integrity_command(app::Invocation& invocation);
app::Reply list_visible_save_as_d2_containment_command(app::Invocation& invocation);
app::Reply list_reconciled_terminal_save_as_d2_operations_command(app::Invocation& invocation);

}  // namespace tarvend::save_as
