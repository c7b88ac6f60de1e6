#pragma once
// Command adapters of the authority leases and the planning producer session.
#include "app/registry.hpp"

namespace tarvend::planning {

app::Reply owner_authority_try_acquire_many_command(app::Invocation& invocation);
app::Reply owner_authority_validate_command(app::Invocation& invocation);
app::Reply owner_authority_release_command(app::Invocation& invocation);

app::Reply planning_authority_register_producer_command(app::Invocation& invocation);
app::Reply planning_authority_submit_attestation_command(app::Invocation& invocation);
app::Reply planning_authority_revoke_producer_command(app::Invocation& invocation);

}  // namespace tarvend::planning
