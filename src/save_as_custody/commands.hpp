/*
 * Declares the entry points through which an invocation reaches the Save As operations on custody,
 * finalization, decisions and recovery. They share one signature: arguments are taken from the
 * invocation inside the function, and a refusal comes back as a reply too.
 */
#pragma once
// Command adapters of the Save As custody, finalization and recovery.
#include "app/registry.hpp"

namespace tarvend::save_as_custody {

// Planning comes first, since it creates the receipt at revision 0. The later writes raise the
// revision by one and must quote the current one.
app::Reply plan_save_as_candidate_custody_command(app::Invocation& invocation);
app::Reply record_save_as_candidate_activation_command(app::Invocation& invocation);
app::Reply record_save_as_candidate_recovery_activation_command(app::Invocation& invocation);
app::Reply transfer_save_as_candidate_custody_command(app::Invocation& invocation);
app::Reply claim_save_as_candidate_cleanup_command(app::Invocation& invocation);
app::Reply record_save_as_candidate_cleanup_command(app::Invocation& invocation);
app::Reply readback_save_as_candidate_custody_command(app::Invocation& invocation);

app::Reply record_save_as_presentation_completed_command(app::Invocation& invocation);
app::Reply issue_save_as_finalization_request_command(app::Invocation& invocation);
app::Reply claim_save_as_finalization_command(app::Invocation& invocation);
app::Reply readback_save_as_finalization_command(app::Invocation& invocation);
app::Reply list_pending_save_as_finalizations_command(app::Invocation& invocation);

// Completing and blocking take the same input shape.
app::Reply record_save_as_lifecycle_decision_command(app::Invocation& invocation);
app::Reply record_save_as_revoked_decision_command(app::Invocation& invocation);
app::Reply finalize_save_as_operation_command(app::Invocation& invocation);
app::Reply complete_save_as_finalization_compensation_command(app::Invocation& invocation);
app::Reply block_save_as_finalization_command(app::Invocation& invocation);

// The two containment commands also pass on the running process's generation; reconciling does
// not.
app::Reply list_interrupted_save_as_finalizations_command(app::Invocation& invocation);
app::Reply contain_interrupted_save_as_finalization_command(app::Invocation& invocation);
app::Reply reconcile_interrupted_save_as_preserving_target_command(app::Invocation& invocation);
app::Reply contain_pre_presentation_missing_binding_save_as_command(app::Invocation& invocation);

}  // namespace tarvend::save_as_custody
