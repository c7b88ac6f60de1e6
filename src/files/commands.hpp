#pragma once
// Command adapters of the managed-file layer.
#include "app/registry.hpp"

namespace tarvend::files {

app::Reply read_explicit_manuscript_file_command(app::Invocation& invocation);
app::Reply save_explicit_manuscript_file_atomic_command(app::Invocation& invocation);

// Plain Markdown files and the Markdown save dialog (a task: it waits for the user).
app::Reply read_markdown_file_command(app::Invocation& invocation);
app::Reply save_markdown_file_command(app::Invocation& invocation);
app::Reply write_current_markdown_file_atomic_command(app::Invocation& invocation);
app::Reply select_markdown_save_path_command(app::Invocation& invocation);
// A dialog request that was not started (too many requests wait): BUSY, as when
// another dialog is open; the page may ask again.
app::Reply select_markdown_save_path_not_started(app::Invocation& invocation, std::string_view why);

// Candidate manuscripts and imported literature copies in a managed workspace.
app::Reply create_managed_candidate_markdown_command(app::Invocation& invocation);
app::Reply create_managed_workspace_markdown_copy_command(app::Invocation& invocation);

// Exports (a task: save dialog, then the write) and the shipped demo project.
app::Reply save_text_file_command(app::Invocation& invocation);
// An export that was not started: rejected with `why`; nothing was shown or written.
app::Reply save_text_file_not_started(app::Invocation& invocation, std::string_view why);
app::Reply read_bundled_demo_project_import_command(app::Invocation& invocation);

// Local paths: inspection, folder checks, and handing paths to the desktop.
app::Reply inspect_local_path_command(app::Invocation& invocation);
app::Reply validate_existing_folder_command(app::Invocation& invocation);
app::Reply validate_managed_folder_command(app::Invocation& invocation);
app::Reply open_folder_command(app::Invocation& invocation);
// Waits for its opener program on a thread of its own (a viewer may run until its
// document is closed).
app::Reply open_file_command(app::Invocation& invocation);
// Its path checked before it takes a place: a path argument missing or mistyped, or
// one that names no regular file, is refused with nothing started.
std::optional<app::Reply> open_file_checked_first(app::Invocation& invocation);
// An open that was not started (too many requests wait; its path passed the checks
// above): refused as an opener that did not start, with `why`.
app::Reply open_file_not_started(app::Invocation& invocation, std::string_view why);
app::Reply reveal_in_folder_command(app::Invocation& invocation);

// The managed root.
app::Reply read_managed_root_configuration_command(app::Invocation& invocation);
app::Reply configure_managed_root_first_time_command(app::Invocation& invocation);

// Save As targets: the observation and the target guard.
app::Reply observe_save_as_target_candidate_command(app::Invocation& invocation);
app::Reply observe_save_as_process_generation_command(app::Invocation& invocation);
app::Reply acquire_save_as_target_guard_command(app::Invocation& invocation);
app::Reply retain_save_as_target_guard_command(app::Invocation& invocation);
app::Reply validate_save_as_target_guard_command(app::Invocation& invocation);
app::Reply release_save_as_target_guard_command(app::Invocation& invocation);
app::Reply detach_save_as_target_guard_window_command(app::Invocation& invocation);

// Writable admissions.
app::Reply manuscript_writable_admit_command(app::Invocation& invocation);
app::Reply manuscript_writable_retain_command(app::Invocation& invocation);
app::Reply manuscript_writable_validate_command(app::Invocation& invocation);
app::Reply manuscript_writable_renew_command(app::Invocation& invocation);
app::Reply manuscript_writable_release_command(app::Invocation& invocation);
app::Reply manuscript_writable_detach_window_command(app::Invocation& invocation);

// Manuscript bindings.
app::Reply db_write_manuscript_binding_command(app::Invocation& invocation);
app::Reply db_read_manuscript_binding_identity_command(app::Invocation& invocation);
app::Reply db_is_file_ref_referenced_by_binding_command(app::Invocation& invocation);

}  // namespace tarvend::files
