// Command adapters of the plain Markdown files, the save dialogs, the candidate and
// copy files, the demo project and the native open and path checks.
#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "files/bundled_demo_resource.hpp"
#include "files/candidate_markdown.hpp"
#include "files/codes.hpp"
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
  return app::ok(to_json(std::move(*result)));
}

// Serves operations whose success carries no data, so the caller tells success from failure by the
// kind of reply alone.
app::Reply null_or_reject(Result<void> result) {
  if (!result) return app::reject_text(std::move(result).error());
  return app::ok_null();
}

app::Reply rejected(std::string_view code) { return app::reject_text(std::string(code)); }

// Reads the texts of a request record by key; a path among them that holds a NUL is
// read as it is and noted, for the command to answer as its own unusable path once
// the record is whole.
template <class Request>
std::optional<app::Reply> read_request_texts(
    app::Invocation& inv, std::initializer_list<std::pair<const char*, std::string Request::*>> fields,
    std::initializer_list<std::string_view> path_keys, Request& request, bool& unusable_path) {
  // Fields are read in the order listed, so with several bad arguments the first one listed
  // decides the reply.
  for (const auto& [key, field] : fields) {
    const bool path = std::find(path_keys.begin(), path_keys.end(), key) != path_keys.end();
    if (path) {
      // This read only tests the path; the text stored below comes from inv.text. A failure other
      // than a NUL ends the command at once.
      auto read = inv.path(key);
      if (!read && !read.error().holds_nul()) return app::reject_text(std::move(read.error().invalid_args));
      // Once set, the flag stays set while the loop goes on, so a NUL in configuredRoot does not
      // hide a later content that cannot be read.
      unusable_path = unusable_path || !read;
    }
    TARVEND_ARG(value, inv.text(key));
    request.*field = std::move(value);
  }
  // No reply means that the record is filled, not that its paths are usable; the caller must still
  // look at unusable_path.
  return std::nullopt;
}

}  // namespace

// A managed file without a `configuredRoot` is checked against the stored managed
// root, as the explicit manuscript commands do.

app::Reply read_markdown_file_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), rejected(code::kPathInvalid));
  TARVEND_ARG(location_mode, inv.optional_text("locationMode"));
  TARVEND_PATH(configured_root, inv.optional_path("configuredRoot"), rejected(code::kPathInvalid));
  // A missing mode goes to the root lookup as an empty text, while the read below still gets it as
  // absent. The root has to be settled first, because the read uses whatever this returns.
  configured_root = managed_root_for_request(inv.app(), location_mode.value_or(""), std::move(configured_root));
  return reply_or_reject(read_markdown_file(file_path, location_mode, configured_root));
}

app::Reply save_markdown_file_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), rejected(kSaveMarkdownPathInvalid));
  TARVEND_ARG(content, inv.text_view("content"));
  TARVEND_ARG(overwrite_confirmed, inv.boolean("overwriteConfirmed"));
  return reply_or_reject(save_markdown_file(file_path, content, overwrite_confirmed));
}

app::Reply write_current_markdown_file_atomic_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), rejected(code::kPathInvalid));
  TARVEND_ARG(content, inv.text_view("content"));
  // Required here, though the read command accepts a request without it, so this root lookup needs
  // no empty text in its place.
  TARVEND_ARG(location_mode, inv.text("locationMode"));
  TARVEND_PATH(configured_root, inv.optional_path("configuredRoot"), rejected(code::kPathInvalid));
  configured_root = managed_root_for_request(inv.app(), location_mode, std::move(configured_root));
  return reply_or_reject(write_current_markdown_file_atomic(file_path, content, location_mode, configured_root));
}

namespace {

// The dialog request's arguments, read in their order; a folder that names no path
// is kept as none (the dialog's unusable request).
struct SaveDialogRequest {
  std::string default_file_name;
  // Empty only after a folder text with a NUL, since any other unreadable folder refuses the whole
  // request. Test it before dereferencing.
  std::optional<std::string> default_directory;
  std::string title;
  std::string request_token;
};

// Shared by the dialog command and its not-started counterpart, so both refuse a malformed request
// alike. The error side is a finished reply that the caller returns unchanged.
std::expected<SaveDialogRequest, app::Reply> read_save_dialog_request(app::Invocation& inv) {
  SaveDialogRequest request;
  auto refused = [](std::string text) { return std::unexpected(app::reject_text(std::move(text))); };
  auto default_file_name = inv.text("defaultFileName");
  if (!default_file_name) return refused(std::move(default_file_name).error());
  request.default_file_name = std::move(*default_file_name);
  // A NUL in the folder matches neither branch below: the field stays empty and reading goes on,
  // because the reply needs requestToken and a bad title must still be refused.
  auto default_directory = inv.path("defaultDirectory");
  if (default_directory) {
    request.default_directory = std::move(*default_directory);
  } else if (!default_directory.error().holds_nul()) {
    return refused(std::move(default_directory.error().invalid_args));
  }
  auto title = inv.text("title");
  if (!title) return refused(std::move(title).error());
  request.title = std::move(*title);
  auto request_token = inv.text("requestToken");
  if (!request_token) return refused(std::move(request_token).error());
  request.request_token = std::move(*request_token);
  return request;
}

}  // namespace

// Answers in three ways: a rejection for malformed arguments, a PATH_INVALID result for a folder
// with a NUL, and otherwise what the dialog selection returns. The last two are both successful
// replies, so the caller has to read the outcome from the result record.
app::Reply select_markdown_save_path_command(app::Invocation& inv) {
  auto request = read_save_dialog_request(inv);
  if (!request) return std::move(request).error();
  // A folder that names no path is the dialog's unusable request, and no dialog opens.
  if (!request->default_directory) {
    return app::ok(to_json(MarkdownSavePathSelectionResult{"PATH_INVALID", {}, request->request_token}));
  }
  return app::ok(to_json(select_markdown_save_path(inv.app().shell(), request->default_file_name,
                                                   *request->default_directory, request->title,
                                                   request->request_token)));
}

// The reason text is ignored because BUSY carries the outcome. The arguments are still read in
// full, both to refuse malformed ones and to give the token back.
app::Reply select_markdown_save_path_not_started(app::Invocation& inv, std::string_view) {
  auto request = read_save_dialog_request(inv);
  if (!request) return std::move(request).error();
  return app::ok(to_json(MarkdownSavePathSelectionResult{"BUSY", {}, request->request_token}));
}

// The record is filled through a table of keys and member pointers. The two path keys are listed a
// second time, which is what lets a NUL in them count as an unusable path; a new path field has to
// go into both lists.
app::Reply create_managed_candidate_markdown_command(app::Invocation& inv) {
  using R = CandidateMarkdownRequest;
  R request;
  bool unusable_path = false;
  if (auto refused = read_request_texts<R>(inv,
                                           {{"configuredRoot", &R::configured_root},
                                            {"workspaceDirectory", &R::workspace_directory},
                                            {"layout", &R::layout},
                                            {"ownerType", &R::owner_type},
                                            {"manuscriptChannel", &R::manuscript_channel},
                                            {"source", &R::source},
                                            {"occurredAt", &R::occurred_at},
                                            {"requestId", &R::request_id},
                                            {"expectedFileName", &R::expected_file_name},
                                            {"content", &R::content}},
                                           {"configuredRoot", "workspaceDirectory"}, request, unusable_path)) {
    return std::move(*refused);
  }
  // Tested only after the full read, so the result is built from a complete request and the
  // creating function is not called with a path that holds a NUL.
  if (unusable_path) return app::ok(to_json(candidate_paths_unusable(request)));
  return app::ok(to_json(create_managed_candidate_markdown(request)));
}

// Takes the same steps as the candidate command, with sourceFileRefId in place of the layout,
// owner type, source, time and request id.
app::Reply create_managed_workspace_markdown_copy_command(app::Invocation& inv) {
  using R = ManagedCopyRequest;
  R request;
  bool unusable_path = false;
  if (auto refused = read_request_texts<R>(inv,
                                           {{"configuredRoot", &R::configured_root},
                                            {"workspaceDirectory", &R::workspace_directory},
                                            {"manuscriptChannel", &R::manuscript_channel},
                                            {"sourceFileRefId", &R::source_file_ref_id},
                                            {"expectedFileName", &R::expected_file_name},
                                            {"content", &R::content}},
                                           {"configuredRoot", "workspaceDirectory"}, request, unusable_path)) {
    return std::move(*refused);
  }
  if (unusable_path) return app::ok(to_json(copy_paths_unusable(request)));
  return app::ok(to_json(create_managed_workspace_markdown_copy(request)));
}

app::Reply save_text_file_command(app::Invocation& inv) {
  TARVEND_ARG(default_file_name, inv.text("defaultFileName"));
  TARVEND_ARG(contents, inv.text_view("contents"));
  auto saved = save_text_file(inv.app().shell(), default_file_name, contents);
  if (!saved) return app::reject_text(std::move(saved).error());
  // Cancelling is no error: it answers null, and a saved file answers its path. The first star
  // opens the result, the second the optional inside it.
  return *saved ? app::ok(**saved) : app::ok_null();
}

app::Reply save_text_file_not_started(app::Invocation&, std::string_view why) {
  return app::reject_text(std::string(why));
}

app::Reply read_bundled_demo_project_import_command(app::Invocation& inv) {
  return reply_or_reject(read_bundled_demo_project_import(inv.app().shell().resource_dir()));
}

// Both paths and the kind are read before a NUL is acted on, so a malformed configuredRoot rejects
// the call even when path holds a NUL.
app::Reply inspect_local_path_command(app::Invocation& inv) {
  auto path = inv.path("path");
  if (!path && !path.error().holds_nul()) return app::reject_text(std::move(path.error().invalid_args));
  TARVEND_ARG(expected_kind, inv.text("expectedResourceKind"));
  auto configured_root = inv.optional_path("configuredRoot");
  if (!configured_root && !configured_root.error().holds_nul()) {
    return app::reject_text(std::move(configured_root.error().invalid_args));
  }
  // A path or root that names no path is inspected as no path at all.
  if (!path || !configured_root) {
    // The path is read again as plain text because a failed path read has no value to report. This
    // also covers a good path with an unusable root, which is answered as an invalid inspection of
    // the path given.
    TARVEND_ARG(given, inv.text("path"));
    return app::ok(to_json(invalid_path_inspection(given, expected_kind)));
  }
  return app::ok(to_json(inspect_path(*path, expected_kind, *configured_root)));
}

// On success the reply holds the text that validate_existing_folder returned, not the one the
// request sent.
app::Reply validate_existing_folder_command(app::Invocation& inv) {
  TARVEND_PATH(folder_path, inv.path("folderPath"), rejected(kWorkspaceFolderInvalid));
  auto validated = validate_existing_folder(folder_path);
  if (!validated) return app::reject_text(std::move(validated).error());
  return app::ok({{"path", *validated}});
}

// Root and folder are refused with the same code, so the reply does not tell which of them was
// unusable.
app::Reply validate_managed_folder_command(app::Invocation& inv) {
  TARVEND_PATH(configured_root, inv.path("configuredRoot"), rejected(kWorkspaceFolderInvalid));
  TARVEND_PATH(folder_path, inv.path("folderPath"), rejected(kWorkspaceFolderInvalid));
  auto validated = validate_managed_folder(configured_root, folder_path);
  if (!validated) return app::reject_text(std::move(validated).error());
  return app::ok({{"path", *validated}});
}

app::Reply open_folder_command(app::Invocation& inv) {
  TARVEND_PATH(folder_path, inv.path("folderPath"), rejected(kWorkspaceFolderInvalid));
  return null_or_reject(open_folder(inv.app().shell().opener(), folder_path));
}

app::Reply open_file_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), rejected(kNativeInvalidFilePath));
  return reply_or_reject(open_file(inv.app().shell().opener(), file_path));
}

// Runs the file check without opening anything. An empty return lets the request go on, and a
// reply ends it. A bad path gets the same code as in open_file_command, so the two agree.
std::optional<app::Reply> open_file_checked_first(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), rejected(kNativeInvalidFilePath));
  if (auto checked = check_file_to_open(file_path); !checked) return app::reject_text(std::move(checked).error());
  return std::nullopt;
}

// The reason is put into the text of open_file_spawn_failed, unlike in save_text_file_not_started,
// which returns it bare.
app::Reply open_file_not_started(app::Invocation&, std::string_view why) {
  return app::reject_text(open_file_spawn_failed(why));
}

app::Reply reveal_in_folder_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), rejected(kFileNotAbsolutePath));
  return null_or_reject(reveal_in_folder(inv.app().shell().opener(), file_path));
}

}  // namespace tarvend::files
