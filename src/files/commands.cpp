#include "files/commands.hpp"

#include <nlohmann/json.hpp>

#include "files/codes.hpp"
#include "files/managed_root_configuration.hpp"
#include "files/markdown_file_explicit.hpp"

namespace tarvend::files {

namespace {

// The answers to a path argument that names no path (it holds a NUL): what each
// command answers for a path that fails validation, before anything is read.
app::Reply unusable_read_path() {
  return app::ok(to_json_value(explicit_error(code::kFilePathMismatch, message::kPathValidationFailed, std::nullopt,
                                              std::nullopt)));
}

app::Reply unusable_save_path() {
  return app::ok(
      to_json_value(explicit_error(code::kFilePathMismatch, message::kChangedBeforeCoordination, false, false)));
}

}  // namespace

// Both explicit commands reply with a result record for every failure once their
// arguments are read; only a missing or mistyped argument rejects. A managed file
// without a `configuredRoot` is checked against the stored managed root.

app::Reply read_explicit_manuscript_file_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), unusable_read_path());
  TARVEND_ARG(expected_path_identity, inv.text("expectedPathIdentity"));
  TARVEND_ARG(expected_file_name, inv.text("expectedFileName"));
  TARVEND_ARG(location_mode, inv.text("locationMode"));
  TARVEND_PATH(configured_root, inv.optional_path("configuredRoot"), unusable_read_path());
  const ExplicitManuscriptTarget target{std::move(file_path), std::move(expected_path_identity),
                                        std::move(expected_file_name), location_mode,
                                        managed_root_for_request(inv.app(), location_mode, std::move(configured_root))};
  return app::ok(to_json_value(read_explicit_manuscript_file(target)));
}

app::Reply save_explicit_manuscript_file_atomic_command(app::Invocation& inv) {
  TARVEND_PATH(file_path, inv.path("filePath"), unusable_save_path());
  TARVEND_ARG(expected_path_identity, inv.text("expectedPathIdentity"));
  TARVEND_ARG(expected_file_name, inv.text("expectedFileName"));
  TARVEND_ARG(expected_revision, inv.text("expectedRevision"));
  TARVEND_ARG(content, inv.text_view("content"));
  TARVEND_ARG(location_mode, inv.text("locationMode"));
  TARVEND_PATH(configured_root, inv.optional_path("configuredRoot"), unusable_save_path());
  const ExplicitManuscriptTarget target{std::move(file_path), std::move(expected_path_identity),
                                        std::move(expected_file_name), location_mode,
                                        managed_root_for_request(inv.app(), location_mode, std::move(configured_root))};
  return app::ok(to_json_value(save_explicit_manuscript_file_atomic(target, expected_revision, content)));
}

}  // namespace tarvend::files
