#pragma once
// Command adapters of managed entry provisioning. Each reads its arguments as
// top-level keys and always replies with the result record; only a missing or
// mistyped argument rejects, before any path is looked at.
#include "app/registry.hpp"

namespace tarvend::provisioning {

app::Reply provision_managed_entry_command(app::Invocation& invocation);
app::Reply provision_experiment_manuscript_command(app::Invocation& invocation);
app::Reply provision_experiment_run_manuscript_command(app::Invocation& invocation);

}  // namespace tarvend::provisioning
