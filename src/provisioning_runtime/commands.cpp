/*
 * Turns calls from the page into calls on the registered runtime and its results into replies.
 * Each command fetches the runtime from the invocation, makes one call on it and hands the result
 * to a shared helper, which rejects with the error's wire text or converts the snapshot to JSON.
 * The commands hold no state of their own.
 */
#include "provisioning_runtime/commands.hpp"

#include <nlohmann/json.hpp>

#include "provisioning_runtime/runtime.hpp"

namespace tarvend::provisioning_runtime {

namespace {

constexpr std::string_view kRuntimeField = "runtime";

app::Reply reject_code(RuntimeSafeErrorCode code) { return app::reject_record(app::Value(wire_text(code))); }

// The snapshot, or what `part` takes of it, as the reply.
template <class Part>
app::Reply reply_with(const RuntimeResult<ProductionRuntimeSnapshot>& snapshot, Part part) {
  // An error returns before `part` runs, so the converters passed in can rely on having a
  // snapshot.
  if (!snapshot) return reject_code(snapshot.error());
  return app::ok(part(*snapshot));
}

app::Reply reply_snapshot(const RuntimeResult<ProductionRuntimeSnapshot>& snapshot) {
  return reply_with(snapshot, [](const ProductionRuntimeSnapshot& s) { return snapshot_json(s); });
}

}  // namespace

app::Reply provisioning_runtime_get_snapshot_command(app::Invocation& invocation) {
  TARVEND_ARG(runtime, invocation.state<ProvisioningRuntime>(kRuntimeField));
  return reply_snapshot(runtime->production_snapshot());
}

app::Reply provisioning_runtime_mark_main_window_ready_command(app::Invocation& invocation) {
  TARVEND_ARG(runtime, invocation.state<ProvisioningRuntime>(kRuntimeField));
  // The calling window itself is passed on, so the runtime decides whether it is the right one to
  // report ready.
  return reply_snapshot(runtime->mark_main_window_ready(invocation.window()));
}

app::Reply provisioning_runtime_retry_startup_scan_command(app::Invocation& invocation) {
  TARVEND_ARG(runtime, invocation.state<ProvisioningRuntime>(kRuntimeField));
  return reply_snapshot(runtime->retry_production_startup_scan());
}

app::Reply provisioning_runtime_get_startup_issues_command(app::Invocation& invocation) {
  TARVEND_ARG(runtime, invocation.state<ProvisioningRuntime>(kRuntimeField));
  // Reads the same full snapshot as the snapshot command and sends only its issue part, so the two
  // replies are built from the same source.
  return reply_with(runtime->production_snapshot(),
                    [](const ProductionRuntimeSnapshot& s) { return issue_summary_json(s.issue_summary); });
}

app::Reply provisioning_runtime_get_audit_summary_command(app::Invocation& invocation) {
  TARVEND_ARG(runtime, invocation.state<ProvisioningRuntime>(kRuntimeField));
  return reply_with(runtime->production_snapshot(), audit_status_json);
}

app::Reply provisioning_runtime_retry_audit_one_command(app::Invocation& invocation) {
  TARVEND_ARG(operation_id, invocation.text("operationId"));
  TARVEND_ARG(runtime, invocation.state<ProvisioningRuntime>(kRuntimeField));
  // The retry catches what its own work throws; anything past that is a failure of
  // the blocking task that carried it.
  try {
    // An ordinary failure comes back as a value and is rejected with its own code; only a thrown
    // exception reaches the handler below.
    return reply_snapshot(runtime->retry_production_audit_one(operation_id));
  } catch (...) {
    // The exception's own text is dropped, and the page sees a code from the closed set.
    return reject_code(RuntimeSafeErrorCode::RuntimeAdapterUnavailable);
  }
}

}  // namespace tarvend::provisioning_runtime
