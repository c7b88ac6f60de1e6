/*
 * Adapts application commands to the provisioning functions. The three path commands screen their
 * path arguments, read the arguments by key, pack them into a request and send back whatever the
 * provisioning function returns as an ok reply, so its failures travel inside the result record.
 * The two mainline commands share one template that fetches the registry and the runtime, reads a
 * single input record and runs the given operation. There a failed operation becomes a rejection
 * instead.
 */
#include "provisioning_mainline/commands.hpp"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "planning/owner_authority_lease.hpp"
#include "provisioning_mainline/experiment_workspace.hpp"
#include "provisioning_mainline/mainline_protocol.hpp"
#include "provisioning_mainline/managed_entry.hpp"
#include "provisioning_runtime/runtime.hpp"

namespace tarvend::provisioning_mainline {

namespace {

// Reads the path arguments `keys` in turn; a missing or mistyped one is its rejection,
// and one that holds a NUL makes the command answer `unusable` (given the texts as
// sent) before it looks at anything.
template <class Unusable>
std::optional<app::Reply> refuse_unusable_paths(app::Invocation& inv, std::initializer_list<const char*> keys,
                                                Unusable unusable) {
  // The NUL is remembered, not answered at once, so that the remaining keys are still read. With a
  // NUL in configuredRoot and no bodyPath, the reply is the rejection for bodyPath.
  bool holds_nul = false;
  for (const char* key : keys) {
    auto read = inv.path(key);
    if (!read && !read.error().holds_nul()) return app::reject_text(std::move(read.error().invalid_args));
    holds_nul = holds_nul || !read;
  }
  // Answers with ok because a path holding a NUL is a refused result, not a malformed call. The
  // callback runs only here, so the texts it echoes are read only when they are needed.
  if (holds_nul) return app::ok(to_json_value(unusable()));
  return std::nullopt;
}

// A key that cannot be read as text turns into an empty string, so building the refusal cannot
// itself be rejected.
std::string text_or_empty(app::Invocation& inv, const char* key) { return inv.text(key).value_or(std::string()); }

}  // namespace

// The reading order decides which problem is answered. A missing ownerType or manuscriptChannel
// rejects even when a path holds a NUL, while a missing initialContent or allowCreateBody goes
// unnoticed in that case, as they are read after the screen.
app::Reply provision_managed_entry_command(app::Invocation& inv) {
  TARVEND_ARG(owner_type, inv.text("ownerType"));
  TARVEND_ARG(manuscript_channel, inv.text("manuscriptChannel"));
  if (auto refused = refuse_unusable_paths(inv, {"configuredRoot", "targetDirectory", "bodyPath"}, [&] {
        return unusable_path_result(text_or_empty(inv, "targetDirectory"), text_or_empty(inv, "bodyPath"));
      })) {
    return std::move(*refused);
  }
  TARVEND_ARG(configured_root, inv.text("configuredRoot"));
  TARVEND_ARG(target_directory, inv.text("targetDirectory"));
  TARVEND_ARG(body_path, inv.text("bodyPath"));
  TARVEND_ARG(initial_content, inv.text("initialContent"));
  TARVEND_ARG(allow_create_body, inv.boolean("allowCreateBody"));
  // The braces fill the fields by position and the first six values are all texts, so a swapped
  // pair would still compile.
  const ManagedEntryRequest request{std::move(owner_type),       std::move(manuscript_channel),
                                    std::move(configured_root),  std::move(target_directory),
                                    std::move(body_path),        std::move(initial_content),
                                    allow_create_body};
  return app::ok(to_json_value(provision_managed_entry(request)));
}

// The owner type is not an argument here; the command itself fixes it, also in the refusal for a
// NUL.
app::Reply provision_experiment_manuscript_command(app::Invocation& inv) {
  if (auto refused = refuse_unusable_paths(
          inv, {"configuredRoot", "projectWorkspace", "targetWorkspace", "defaultFilePath"}, [&] {
            // Only the target and the default file are echoed, although four paths are screened.
            return unusable_workspace_path_result(kOwnerExperiment, text_or_empty(inv, "targetWorkspace"),
                                                  text_or_empty(inv, "defaultFilePath"));
          })) {
    return std::move(*refused);
  }
  TARVEND_ARG(configured_root, inv.text("configuredRoot"));
  TARVEND_ARG(project_workspace, inv.text("projectWorkspace"));
  TARVEND_ARG(target_workspace, inv.text("targetWorkspace"));
  TARVEND_ARG(default_file_path, inv.text("defaultFilePath"));
  TARVEND_ARG(initial_content, inv.text("initialContent"));
  const ExperimentManuscriptRequest request{std::move(configured_root), std::move(project_workspace),
                                            std::move(target_workspace), std::move(default_file_path),
                                            std::move(initial_content)};
  return app::ok(to_json_value(provision_experiment_manuscript(request)));
}

// Differs from the experiment command by the parent workspace, which is screened like the other
// paths but not echoed in the refusal.
app::Reply provision_experiment_run_manuscript_command(app::Invocation& inv) {
  if (auto refused = refuse_unusable_paths(
          inv, {"configuredRoot", "projectWorkspace", "parentExperimentWorkspace", "targetWorkspace", "defaultFilePath"},
          [&] {
            return unusable_workspace_path_result(kOwnerExperimentRun, text_or_empty(inv, "targetWorkspace"),
                                                  text_or_empty(inv, "defaultFilePath"));
          })) {
    return std::move(*refused);
  }
  TARVEND_ARG(configured_root, inv.text("configuredRoot"));
  TARVEND_ARG(project_workspace, inv.text("projectWorkspace"));
  TARVEND_ARG(parent_experiment_workspace, inv.text("parentExperimentWorkspace"));
  TARVEND_ARG(target_workspace, inv.text("targetWorkspace"));
  TARVEND_ARG(default_file_path, inv.text("defaultFilePath"));
  TARVEND_ARG(initial_content, inv.text("initialContent"));
  // Filled by position, with the parent third, between the project and the target; all six are
  // texts, so the compiler would not notice a changed order.
  const ExperimentRunManuscriptRequest request{std::move(configured_root),   std::move(project_workspace),
                                               std::move(parent_experiment_workspace),
                                               std::move(target_workspace),  std::move(default_file_path),
                                               std::move(initial_content)};
  return app::ok(to_json_value(provision_experiment_run_manuscript(request)));
}

namespace {

// The two mainline commands: the lease registry and the runtime first, then the one
// record `input` (no key of its records given twice), then the operation; a failure
// is its bare text.
template <class Input>
app::Reply run_mainline_command(app::Invocation& inv, Result<Input> (*reader)(const nlohmann::json&),
                                Result<provisioning_mainline::MainlineOperationView> (*operation)(
                                    std::string_view, planning::OwnerAuthorityLeaseRegistry&,
                                    const provisioning_mainline::MainlineServices&, const Input&)) {
  // State comes before input: when the registry or the runtime is unavailable, that is answered
  // without reading the record.
  TARVEND_ARG(registry, inv.state<planning::OwnerAuthorityLeaseRegistry>("registry"));
  TARVEND_ARG(runtime, inv.state<provisioning_runtime::ProvisioningRuntime>("runtime"));
  TARVEND_ARG(input, inv.record<Input>("input", reader));
  auto view = operation(inv.window(), *registry, provisioning_mainline::services_of(runtime), input);
  // Unlike the path commands, the error text of the operation is the whole reply, with no result
  // record around it.
  if (!view) return app::reject_text(std::move(view).error());
  return app::ok(provisioning_mainline::to_json_value(*view));
}

}  // namespace

app::Reply provisioning_mainline_begin_command(app::Invocation& inv) {
  // The reader and the operation must agree on the input type; pairing the begin reader with the
  // finish operation would not compile.
  return run_mainline_command<provisioning_mainline::MainlineBeginInput>(
      inv, &provisioning_mainline::read_mainline_begin_input, &provisioning_mainline::provisioning_mainline_begin);
}

app::Reply provisioning_mainline_finish_command(app::Invocation& inv) {
  // Takes the same route as begin, so a change in the template's order or error form affects both
  // commands.
  return run_mainline_command<provisioning_mainline::MainlineFinishInput>(
      inv, &provisioning_mainline::read_mainline_finish_input, &provisioning_mainline::provisioning_mainline_finish);
}

}  // namespace tarvend::provisioning_mainline
