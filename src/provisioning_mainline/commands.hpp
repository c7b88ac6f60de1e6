#pragma once
// Command adapters of managed entry provisioning and of the provisioning mainline. Each reads its arguments as
// top-level keys and always replies with the result record; only a missing or
// mistyped argument rejects, before any path is looked at.
#include "app/registry.hpp"

namespace tarvend::provisioning_mainline {

app::Reply provision_managed_entry_command(app::Invocation& invocation);
app::Reply provision_experiment_manuscript_command(app::Invocation& invocation);
app::Reply provision_experiment_run_manuscript_command(app::Invocation& invocation);

// The begin and finish of a journaled provisioning: one record `input`, the calling
// window, the lease registry and the provisioning runtime; a refusal is a bare text.
app::Reply provisioning_mainline_begin_command(app::Invocation& invocation);
app::Reply provisioning_mainline_finish_command(app::Invocation& invocation);

}  // namespace tarvend::provisioning_mainline
