// Command adapters of the plain Markdown files, the save dialogs, the candidate and
// copy files, the demo project and the native open and path checks.
#include <nlohmann/json.hpp>

#include "files/bundled_demo_resource.hpp"
#include "files/candidate_markdown.hpp"
#include "files/commands.hpp"
#include "files/export_file.hpp"
#include "files/managed_root_configuration.hpp"
#include "files/markdown_save_dialog.hpp"
#include "files/native_open.hpp"
#include "files/plain_markdown_file.hpp"
#include "platform/shell.hpp"

namespace tarvend::files {

namespace {

// The reply of an operation that fails with one text.
template <class T>
app::Reply reply_or_reject(Result<T> result) {
  if (!result) return app::reject_text(std::move(result).error());
  return app::ok(to_json(*result));
}

app::Reply null_or_reject(Result<void> result) {
  if (!result) return app::reject_text(std::move(result).error());
  return app::ok_null();
}

}  // namespace

// A managed file without a `configuredRoot` is checked against the stored managed
// root, as the explicit manuscript commands do.

app::Reply read_markdown_file_command(app::Invocation& inv) {
  TARVEND_ARG(file_path, inv.text("filePath"));
  TARVEND_ARG(location_mode, inv.optional_text("locationMode"));
  TARVEND_ARG(configured_root, inv.optional_text("configuredRoot"));
  configured_root = managed_root_for_request(inv.app(), location_mode.value_or(""), std::move(configured_root));
  return reply_or_reject(read_markdown_file(file_path, location_mode, configured_root));
}

app::Reply save_markdown_file_command(app::Invocation& inv) {
  TARVEND_ARG(file_path, inv.text("filePath"));
  TARVEND_ARG(content, inv.text("content"));
  TARVEND_ARG(overwrite_confirmed, inv.boolean("overwriteConfirmed"));
  return reply_or_reject(save_markdown_file(file_path, content, overwrite_confirmed));
}

app::Reply write_current_markdown_file_atomic_command(app::Invocation& inv) {
  TARVEND_ARG(file_path, inv.text("filePath"));
  TARVEND_ARG(content, inv.text("content"));
  TARVEND_ARG(location_mode, inv.text("locationMode"));
  TARVEND_ARG(configured_root, inv.optional_text("configuredRoot"));
  configured_root = managed_root_for_request(inv.app(), location_mode, std::move(configured_root));
  return reply_or_reject(write_current_markdown_file_atomic(file_path, content, location_mode, configured_root));
}

app::Reply select_markdown_save_path_command(app::Invocation& inv) {
  TARVEND_ARG(default_file_name, inv.text("defaultFileName"));
  TARVEND_ARG(default_directory, inv.text("defaultDirectory"));
  TARVEND_ARG(title, inv.text("title"));
  TARVEND_ARG(request_token, inv.text("requestToken"));
  return app::ok(to_json(
      select_markdown_save_path(inv.app().shell(), default_file_name, default_directory, title, request_token)));
}

app::Reply create_managed_candidate_markdown_command(app::Invocation& inv) {
  CandidateMarkdownRequest request;
  for (auto [key, field] : {std::pair{"configuredRoot", &request.configured_root},
                            {"workspaceDirectory", &request.workspace_directory},
                            {"layout", &request.layout},
                            {"ownerType", &request.owner_type},
                            {"manuscriptChannel", &request.manuscript_channel},
                            {"source", &request.source},
                            {"occurredAt", &request.occurred_at},
                            {"requestId", &request.request_id},
                            {"expectedFileName", &request.expected_file_name},
                            {"content", &request.content}}) {
    TARVEND_ARG(value, inv.text(key));
    *field = std::move(value);
  }
  return app::ok(to_json(create_managed_candidate_markdown(request)));
}

app::Reply create_managed_workspace_markdown_copy_command(app::Invocation& inv) {
  ManagedCopyRequest request;
  for (auto [key, field] : {std::pair{"configuredRoot", &request.configured_root},
                            {"workspaceDirectory", &request.workspace_directory},
                            {"manuscriptChannel", &request.manuscript_channel},
                            {"sourceFileRefId", &request.source_file_ref_id},
                            {"expectedFileName", &request.expected_file_name},
                            {"content", &request.content}}) {
    TARVEND_ARG(value, inv.text(key));
    *field = std::move(value);
  }
  return app::ok(to_json(create_managed_workspace_markdown_copy(request)));
}

app::Reply save_text_file_command(app::Invocation& inv) {
  TARVEND_ARG(default_file_name, inv.text("defaultFileName"));
  TARVEND_ARG(contents, inv.text("contents"));
  auto saved = save_text_file(inv.app().shell(), default_file_name, contents);
  if (!saved) return app::reject_text(std::move(saved).error());
  return *saved ? app::ok(**saved) : app::ok_null();
}

app::Reply read_bundled_demo_project_import_command(app::Invocation& inv) {
  return reply_or_reject(read_bundled_demo_project_import(inv.app().shell().resource_dir()));
}

app::Reply inspect_local_path_command(app::Invocation& inv) {
  TARVEND_ARG(path, inv.text("path"));
  TARVEND_ARG(expected_kind, inv.text("expectedResourceKind"));
  TARVEND_ARG(configured_root, inv.optional_text("configuredRoot"));
  return app::ok(to_json(inspect_path(path, expected_kind, configured_root)));
}

app::Reply validate_existing_folder_command(app::Invocation& inv) {
  TARVEND_ARG(folder_path, inv.text("folderPath"));
  auto validated = validate_existing_folder(folder_path);
  if (!validated) return app::reject_text(std::move(validated).error());
  return app::ok({{"path", *validated}});
}

app::Reply validate_managed_folder_command(app::Invocation& inv) {
  TARVEND_ARG(configured_root, inv.text("configuredRoot"));
  TARVEND_ARG(folder_path, inv.text("folderPath"));
  auto validated = validate_managed_folder(configured_root, folder_path);
  if (!validated) return app::reject_text(std::move(validated).error());
  return app::ok({{"path", *validated}});
}

app::Reply open_folder_command(app::Invocation& inv) {
  TARVEND_ARG(folder_path, inv.text("folderPath"));
  return null_or_reject(open_folder(inv.app().shell().opener(), folder_path));
}

app::Reply open_file_command(app::Invocation& inv) {
  TARVEND_ARG(file_path, inv.text("filePath"));
  return reply_or_reject(open_file(inv.app().shell().opener(), file_path));
}

app::Reply reveal_in_folder_command(app::Invocation& inv) {
  TARVEND_ARG(file_path, inv.text("filePath"));
  return null_or_reject(reveal_in_folder(inv.app().shell().opener(), file_path));
}

}  // namespace tarvend::files
