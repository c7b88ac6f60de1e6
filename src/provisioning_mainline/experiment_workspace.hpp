#pragma once
// The dated workspace layout of experiments and runs below the managed root, and the
// two commands that provision their default manuscripts once the given paths are
// proven to follow it:
//
//   ROOT/projects/NAME_CODE/YYYY-MM/DD/experiment/YYYY-MM-DD_HHMM_exp_CODE_TITLE/experiment.md
//   EXPERIMENT/runs/YYYY-MM/DD/YYYY-MM-DD_HHMM_run_CODE_TITLE/experiment-run.md
//
// CODE is a 12-digit lower-case hexadecimal stable code. The manuscript path may cost
// at most 240 UTF-16 code units, on every platform, so that a workspace copied to a
// system with short paths still opens.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "files/fs_ops.hpp"
#include "provisioning_mainline/managed_entry.hpp"

namespace tarvend::provisioning_mainline {

inline constexpr std::size_t kWorkspacePathBudget = 240;

inline constexpr std::string_view kOwnerExperiment = "experiment";
inline constexpr std::string_view kOwnerExperimentRun = "experimentRun";

// Exactly 12 characters of 0-9 and a-f.
bool is_stable_code(std::string_view text);
// "YYYY-MM" with a month from 01 to 12.
bool is_year_month_folder(std::string_view text);
// "DD" from 01 to 31 (not checked against the month).
bool is_day_folder(std::string_view text);
// A name with an underscore after its first character whose text after the last
// underscore is a stable code.
bool is_project_folder(std::string_view text);
// "YYYY-MM-DD_HHMM_KIND_CODE_TITLE" with the date of its folders, a valid time and a
// title of at least one character.
bool is_workspace_folder(std::string_view name, std::string_view year_month, std::string_view day,
                         std::string_view kind);

// "experiment.md" or "experiment-run.md", else PROVISIONING_OWNER_NOT_FOUND.
Result<std::string> experiment_workspace_default_file_name(std::string_view owner_type);

// The UTF-16 code units of the path's text (invalid UTF-8 counted as U+FFFD).
std::size_t windows_path_budget_cost(std::string_view path);

// The normal components of a relative path as text ("." skipped); a root or ".."
// gives PROVISIONING_PATH_INVALID.
Result<std::vector<std::string>> normal_component_strings(std::string_view relative);

// Missing or a directory (links not followed) passes; any other entry, a link
// included, gives PROVISIONING_DIRECTORY_CONFLICT; a failed inspection
// PROVISIONING_PATH_INVALID.
Result<void> ensure_existing_directory_if_present(std::string_view path);

// Relative path of an experiment workspace below its project workspace, and of a run
// workspace below its experiment workspace: PROVISIONING_PATH_INVALID on any mismatch.
Result<void> validate_experiment_shape(std::string_view relative);
Result<void> validate_run_shape(std::string_view relative);

// Proves that the paths follow the layout, that every existing folder on the way is a
// directory reached without a link and that the manuscript path fits the budget.
// Creates nothing; missing folders pass.
Result<void> validate_experiment_workspace_foundation_path(std::string_view owner_type,
                                                           std::string_view configured_root,
                                                           std::string_view project_workspace,
                                                           const std::optional<std::string>& parent_experiment_workspace,
                                                           std::string_view target_workspace,
                                                           std::string_view default_file_name);

struct ExperimentManuscriptRequest {
  std::string configured_root;
  std::string project_workspace;
  std::string target_workspace;
  std::string default_file_path;
  std::string initial_content;
};

struct ExperimentRunManuscriptRequest {
  std::string configured_root;
  std::string project_workspace;
  std::string parent_experiment_workspace;
  std::string target_workspace;
  std::string default_file_path;
  std::string initial_content;
};

// The answer of either command when one of its paths names no path (its text holds a
// NUL): its workspace contract's failure for a path that is not absolute, with the
// trimmed target workspace and default file texts, before anything is looked at.
ProvisionManagedEntryResult unusable_workspace_path_result(std::string_view owner_type,
                                                           std::string_view target_workspace,
                                                           std::string_view default_file_path);

ProvisionManagedEntryResult provision_experiment_manuscript(
    const ExperimentManuscriptRequest& request, const files::FileSystemOps& ops = files::system_file_system_ops());
ProvisionManagedEntryResult provision_experiment_run_manuscript(
    const ExperimentRunManuscriptRequest& request, const files::FileSystemOps& ops = files::system_file_system_ops());

}  // namespace tarvend::provisioning_mainline
