#pragma once
// The owners' schema steps and checks, gathered once for the schema engine. The
// store runs them at their place in the ladder; it never links the owners itself.
#include "store/schema/owner_steps.hpp"

namespace tarvend::shell {

// Every hook wired to its owner's public function. A hook whose owner has not
// landed stays empty, and the engine fails the step that needs it.
store::schema::OwnerSteps all_owner_steps();

}  // namespace tarvend::shell
