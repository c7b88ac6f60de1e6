#pragma once
// Command adapters of the authority leases, the planning producer session, the
// planning repository and the output-candidate conversion.
#include "app/registry.hpp"

namespace tarvend::planning {

app::Reply owner_authority_try_acquire_many_command(app::Invocation& invocation);
app::Reply owner_authority_validate_command(app::Invocation& invocation);
app::Reply owner_authority_release_command(app::Invocation& invocation);

app::Reply planning_authority_register_producer_command(app::Invocation& invocation);
app::Reply planning_authority_submit_attestation_command(app::Invocation& invocation);
app::Reply planning_authority_revoke_producer_command(app::Invocation& invocation);

// The planning repository, through the writer gate, and the output-candidate
// conversion; each rejects with its error text.
app::Reply planning_repository_read_command(app::Invocation& invocation);
app::Reply planning_repository_commit_command(app::Invocation& invocation);
app::Reply planning_repository_import_command(app::Invocation& invocation);
app::Reply db_convert_output_candidate_command(app::Invocation& invocation);

}  // namespace tarvend::planning
