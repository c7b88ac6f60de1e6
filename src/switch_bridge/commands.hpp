#pragma once
// The command adapter of the formal switch bridge.
#include "app/registry.hpp"

namespace tarvend::switch_bridge {

// `reference_owner_formal_switch_bridge`: argument `request`; the result record, or
// the error text as the rejection.
app::Reply reference_owner_formal_switch_bridge_command(app::Invocation& invocation);

}  // namespace tarvend::switch_bridge
