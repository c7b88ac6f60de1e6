#pragma once
// The runtime's six commands. Each takes the registered runtime; a failure rejects
// with the code's wire text as a JSON string.
#include "app/registry.hpp"

namespace tarvend::provisioning_runtime {

app::Reply provisioning_runtime_get_snapshot_command(app::Invocation& invocation);
app::Reply provisioning_runtime_mark_main_window_ready_command(app::Invocation& invocation);
app::Reply provisioning_runtime_retry_startup_scan_command(app::Invocation& invocation);
app::Reply provisioning_runtime_get_startup_issues_command(app::Invocation& invocation);
app::Reply provisioning_runtime_get_audit_summary_command(app::Invocation& invocation);
// Registered to run on the blocking pool.
app::Reply provisioning_runtime_retry_audit_one_command(app::Invocation& invocation);

}  // namespace tarvend::provisioning_runtime
