/*
 * Provisions the manuscript file of an experiment or of an experiment run, after proving that its
 * workspace sits where the dated folder layout requires. Both public functions feed one shared
 * routine, which trims the paths, checks the file's name and place, validates the whole layout
 * against the configured root and only then calls the managed entry core. The validation mixes
 * rules on the text of the paths with lstat and link checks on folders that exist, and it creates
 * nothing. The name predicates at the bottom of that chain work on text alone. Errors are code
 * texts, to which the shared routine adds a message for the owner.
 */
#include "provisioning_mainline/experiment_workspace.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "files/managed_path.hpp"

namespace tarvend::provisioning_mainline {

namespace {

namespace wcode = files::code;

// Names are compared exactly, so case matters. An experiment file sits at
// projects/study_0123456789ab/2024-05/17/experiment/2024-05-17_0930_exp_0123456789ab_title/experiment.md.
// A run's folder lies below its parent experiment's, under runs, then year-month, day and a
// workspace name with run in place of exp.
constexpr std::string_view kExperimentFileName = "experiment.md";
constexpr std::string_view kRunFileName = "experiment-run.md";
constexpr std::string_view kProjectsFolder = "projects";
constexpr std::string_view kExperimentFolder = "experiment";
constexpr std::string_view kRunsFolder = "runs";
constexpr std::string_view kExperimentKind = "exp";
constexpr std::string_view kRunKind = "run";

constexpr std::string_view kExperimentIdentityMessage =
    "Experiment provisioning requires the direct C-1 experiment.md identity.";
constexpr std::string_view kExperimentLayoutMessage =
    "Experiment workspace does not match the C-1 descriptor safety contract.";
constexpr std::string_view kRunIdentityMessage =
    "ExperimentRun provisioning requires the direct C-1 experiment-run.md identity.";
constexpr std::string_view kRunLayoutMessage =
    "ExperimentRun workspace does not match the parent-bound C-1 safety contract.";
constexpr std::string_view kRunParentMissingMessage =
    "ExperimentRun provisioning requires an existing parent Experiment workspace.";

// True for an empty text, so callers have to fix the length themselves, as those here do.
bool is_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Two ASCII digits as a number; the caller checked they are digits.
int two_digit_value(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// The length test must come first, because two_digit_value reads two characters unchecked. With
// the range 1 to 12, "05" gives 5 and passes, while "5" and "13" fail.
bool is_two_digits_between(std::string_view text, int low, int high) {
  if (text.size() != 2 || !is_ascii_digits(text)) return false;
  const int value = two_digit_value(text);
  return value >= low && value <= high;
}

std::unexpected<std::string> layout_code(std::string_view code) { return fail(std::string(code)); }

// The relative path of `path` below `base`, as text; the lexical codes pass through.
Result<std::string> relative_text(std::string_view base, std::string_view path) {
  auto relative = files::descendant_relative(std::string(base), std::string(path));
  if (!relative) return fail(std::move(relative).error());
  return relative->native();
}

// The existing folders from the canonical root down to `path` are directories reached
// without a link.
Result<void> walk_below_root(const std::string& canonical_root, std::string_view root, std::string_view path) {
  // The relative part is taken from the root as configured, while the walk starts from its
  // resolved form. Measuring from the resolved root instead would not fit a path written through a
  // link above the root.
  const auto relative = relative_text(root, path);
  if (!relative) return fail(relative.error());
  return files::ensure_existing_ancestors_are_directories_without_symlinks(canonical_root, *relative);
}

// Four components below a base: [lead,] year-month, day, [middle,] workspace folder.
Result<void> validate_dated_shape(std::string_view relative, bool experiment) {
  const auto names = normal_component_strings(relative);
  if (!names) return fail(names.error());
  const auto& n = *names;
  // Has to precede the indexing below. It also refuses a folder nested deeper than the workspace
  // itself.
  if (n.size() != 4) return layout_code(wcode::kProvisioningPathInvalid);
  // The year-month and day folders are handed on to the name check, so they must agree with the
  // date in the workspace name: a folder starting with 2024-05-18 under 2024-05/17 is refused. A
  // run's date is not compared with its parent's.
  const bool matches = experiment ? is_year_month_folder(n[0]) && is_day_folder(n[1]) && n[2] == kExperimentFolder &&
                                        is_workspace_folder(n[3], n[0], n[1], kExperimentKind)
                                  : n[0] == kRunsFolder && is_year_month_folder(n[1]) && is_day_folder(n[2]) &&
                                        is_workspace_folder(n[3], n[1], n[2], kRunKind);
  if (!matches) return layout_code(wcode::kProvisioningPathInvalid);
  return {};
}

// The path's text with "." and repeated or trailing "/" dropped, so that inspecting
// it without following links really inspects its last entry ("link/" and "link/."
// would resolve the link).
std::string lexical_text(std::string_view path) {
  // Turns "/a//b/./" into "/a/b" and leaves "/" as it is. A ".." is kept, not resolved.
  std::string out = files::is_absolute_path(path) ? "/" : "";
  for (const auto name : files::path_name_parts(path)) {
    if (name == ".") continue;
    // Skips the separator right after the root's slash, so the result starts with one slash, not
    // two.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

// An empty folder yields "/name", not "name"; the caller here has already required an absolute
// folder.
std::string joined_text(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// What tells the two commands apart.
struct WorkspaceOwner {
  // The owner type selects the layout rules and the expected file name in the validator; the two
  // messages go with the two stages at which a request can be refused.
  std::string_view owner_type;
  std::string_view file_name;
  std::string_view identity_message;
  std::string_view layout_message;
};
constexpr WorkspaceOwner kExperimentOwner{kOwnerExperiment, kExperimentFileName, kExperimentIdentityMessage,
                                          kExperimentLayoutMessage};
constexpr WorkspaceOwner kRunOwner{kOwnerExperimentRun, kRunFileName, kRunIdentityMessage, kRunLayoutMessage};

// Proves the manuscript's place in the layout, then hands the physical work to the
// core with creation allowed and initial content permitted. A run also needs its
// parent experiment's workspace to exist already.
ProvisionManagedEntryResult provision_workspace_manuscript(const WorkspaceOwner& owner, std::string_view root_text,
                                                           std::string_view project_text,
                                                           const std::optional<std::string_view>& parent_text,
                                                           std::string_view target_text, std::string_view file_text,
                                                           const std::string& content,
                                                           const files::FileSystemOps& ops) {
  // Trimming happens once, here. The checks, the paths echoed in a refusal and the core all use
  // the trimmed texts, while the content is passed on untouched.
  const auto root = unicode::trim_white_space(root_text);
  const auto project = unicode::trim_white_space(project_text);
  const auto target = unicode::trim_white_space(target_text);
  const auto file = unicode::trim_white_space(file_text);
  // Left empty for an experiment. Its presence matters later: the validator refuses an experiment
  // with a parent and a run without one.
  std::optional<std::string> parent;
  if (parent_text) parent = unicode::trim_white_space(*parent_text);
  const auto refuse = [&](std::string_view code, std::string_view message) {
    return ProvisionManagedEntryResult::failure(ProvisionStatus::Error, target, file, false, code, message, false);
  };

  const auto name = last_component_name(file);
  // Works on the text alone and comes before anything on disk is inspected. The file must lie
  // directly in the target, so target/sub/experiment.md is refused even though its name fits.
  if (!name || !unicode::is_valid_utf8(*name) || *name != owner.file_name || !is_direct_child_of(file, target)) {
    return refuse(wcode::kProvisioningPathInvalid, owner.identity_message);
  }
  if (auto layout = validate_experiment_workspace_foundation_path(owner.owner_type, root, project, parent, target,
                                                                  owner.file_name);
      !layout) {
    return refuse(layout.error(), owner.layout_message);
  }
  struct stat st {};
  // Needed because the validator accepts a parent that does not exist. Although stat follows
  // links, the validator has already refused a parent whose last entry is a link. An experiment
  // has no parent and skips this.
  if (parent && (::stat(parent->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return refuse(wcode::kProvisioningDirectoryConflict, kRunParentMissingMessage);
  }
  const ManagedEntryCoreInput core{root, target, file, content, true, true};
  return provision_managed_entry_core(core, ops);
}

}  // namespace

// Exactly twelve lower-case hexadecimal digits: 0123456789ab passes, 0123456789AB does not.
bool is_stable_code(std::string_view text) {
  if (text.size() != 12) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The length test comes first so that the fifth character exists and the month part has two
// characters. Any four digits pass as the year: 2024-12 is accepted, 2024-13 and 2024-5 are not.
bool is_year_month_folder(std::string_view text) {
  return text.size() == 7 && is_ascii_digits(text.substr(0, 4)) && text[4] == '-' &&
         is_two_digits_between(text.substr(5), 1, 12);
}

// The month is not consulted, so 31 passes under every month; 00 and 32 fail.
bool is_day_folder(std::string_view text) { return is_two_digits_between(text, 1, 31); }

// Splits at the last underscore, so the name before the code may contain underscores itself:
// my_study_0123456789ab is accepted. That name must not be empty, which rules out _0123456789ab.
bool is_project_folder(std::string_view text) {
  const auto underscore = text.rfind('_');
  return underscore != std::string_view::npos && underscore > 0 && is_stable_code(text.substr(underscore + 1));
}

// Cuts the name from the left, each part checked before it is removed. For
// 2024-05-17_0930_exp_0123456789ab_title the date prefix goes first, then 0930, then exp, leaving
// the code and the title. Each cut is in range because the test before it proved that the text is
// long enough.
bool is_workspace_folder(std::string_view name, std::string_view year_month, std::string_view day,
                         std::string_view kind) {
  const std::string prefix = std::string(year_month) + "-" + std::string(day) + "_";
  if (!name.starts_with(prefix)) return false;
  auto rest = name.substr(prefix.size());
  // HHMM, then the first underscore after the date.
  if (rest.find('_') != 4) return false;
  const auto time = rest.substr(0, 4);
  // The underscore found at index 4 guarantees four characters here. The last accepted time is
  // 2359; 2400 and 0960 are refused.
  if (!is_ascii_digits(time) || two_digit_value(time.substr(0, 2)) > 23 || two_digit_value(time.substr(2)) > 59) {
    return false;
  }
  rest = rest.substr(5);
  // The underscore belongs to the tag, so a longer word that merely begins with the kind, such as
  // experiment for exp, does not match.
  const std::string kind_tag = std::string(kind) + "_";
  if (!rest.starts_with(kind_tag)) return false;
  rest = rest.substr(kind_tag.size());
  // The stable code, then an underscore, then a title of at least one character.
  if (rest.find('_') != 12 || !is_stable_code(rest.substr(0, 12))) return false;
  // Twelve characters of code and one underscore make 13, so anything beyond that is the title.
  // Only the first underscore was looked for, so the title may hold more of them.
  return rest.size() > 13;
}

// The one mapping from owner type to file name; the validator compares the given name against it,
// and an unknown owner type ends there with kOwnerNotFound.
Result<std::string> experiment_workspace_default_file_name(std::string_view owner_type) {
  if (owner_type == kOwnerExperiment) return std::string(kExperimentFileName);
  if (owner_type == kOwnerExperimentRun) return std::string(kRunFileName);
  return layout_code(code::kOwnerNotFound);
}

std::size_t windows_path_budget_cost(std::string_view path) {
  // Counted on the text with invalid sequences replaced, where every lead byte stands
  // for one UTF-16 unit and a four-byte sequence for a surrogate pair.
  const std::string text = unicode::to_utf8_lossy(path);
  std::size_t cost = 0;
  for (const char c : text) {
    // Plain char may be signed, in which case bytes above 0x7F would be negative and fail these
    // comparisons.
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes, 0x80 to 0xBF, match neither branch and cost nothing. So "a" costs 1, a
    // two-byte letter such as é costs 1 and a four-byte emoji costs 2, in total 4 for the three.
    if (byte < 0x80 || (byte >= 0xC0 && byte <= 0xEF)) {
      cost += 1;
    } else if (byte >= 0xF0) {
      cost += 2;
    }
  }
  return cost;
}

// Splits a relative path into its names for comparison. A "." is dropped, so a/./b gives a and b,
// while ".." is refused instead of resolved, so the names cannot climb out of the base. Invalid
// UTF-8 is replaced in the result, which makes the names fit for matching but not for opening
// files.
Result<std::vector<std::string>> normal_component_strings(std::string_view relative) {
  if (files::is_absolute_path(relative)) return layout_code(wcode::kProvisioningPathInvalid);
  std::vector<std::string> out;
  for (const auto name : files::path_name_parts(relative)) {
    if (name == ".") continue;
    if (name == "..") return layout_code(wcode::kProvisioningPathInvalid);
    out.push_back(unicode::to_utf8_lossy(name));
  }
  return out;
}

Result<void> ensure_existing_directory_if_present(std::string_view path) {
  struct stat st {};
  // lstat does not follow the last entry, so a link to a directory counts as a conflict and not as
  // a directory.
  if (::lstat(lexical_text(path).c_str(), &st) != 0) {
    // Only an absent entry is acceptable. Other failures, such as a denied permission or a file in
    // the middle of the path, make the path invalid.
    if (errno == ENOENT) return {};
    return layout_code(wcode::kProvisioningPathInvalid);
  }
  if (S_ISDIR(st.st_mode)) return {};
  return layout_code(wcode::kProvisioningDirectoryConflict);
}

Result<void> validate_experiment_shape(std::string_view relative) { return validate_dated_shape(relative, true); }

Result<void> validate_run_shape(std::string_view relative) { return validate_dated_shape(relative, false); }

// Checks from the outside in: file name and absolute paths, root, project, target, length, and
// last the dated shape for the owner type. The first failure decides the code. Project, target and
// parent may all be absent on disk; only the root has to exist.
Result<void> validate_experiment_workspace_foundation_path(std::string_view owner_type,
                                                           std::string_view configured_root,
                                                           std::string_view project_workspace,
                                                           const std::optional<std::string>& parent_experiment_workspace,
                                                           std::string_view target_workspace,
                                                           std::string_view default_file_name) {
  const auto expected_name = experiment_workspace_default_file_name(owner_type);
  if (!expected_name) return fail(expected_name.error());
  if (default_file_name != *expected_name || !files::is_absolute_path(configured_root) ||
      !files::is_absolute_path(project_workspace) || !files::is_absolute_path(target_workspace)) {
    return layout_code(wcode::kProvisioningPathInvalid);
  }

  // Unlike a plain managed entry, the layout's root must itself be a real directory.
  const std::string root(configured_root);
  struct stat root_stat {};
  if (::lstat(lexical_text(root).c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) return layout_code(code::kRootInvalid);
  // Resolved once, as the starting point for the walks to the project, the target and the parent.
  const auto canonical_root = files::resolve_canonical(root);
  if (!canonical_root) return layout_code(code::kRootInvalid);

  const auto project_relative = relative_text(configured_root, project_workspace);
  if (!project_relative) return fail(project_relative.error());
  const auto project_names = normal_component_strings(*project_relative);
  if (!project_names) return fail(project_names.error());
  // The project lies exactly two names below the root: the projects folder, then a name ending in
  // an underscore and a stable code. The count is tested before the names are indexed.
  if (project_names->size() != 2 || (*project_names)[0] != kProjectsFolder || !is_project_folder((*project_names)[1])) {
    return layout_code(wcode::kProvisioningPathInvalid);
  }
  if (auto walk = files::ensure_existing_ancestors_are_directories_without_symlinks(*canonical_root, *project_relative);
      !walk) {
    return walk;
  }
  // A project that does not exist yet passes; a link or a file in its place is a directory
  // conflict.
  if (auto present = ensure_existing_directory_if_present(project_workspace); !present) return present;

  if (auto walk = walk_below_root(*canonical_root, configured_root, target_workspace); !walk) return walk;
  if (auto present = ensure_existing_directory_if_present(target_workspace); !present) return present;
  // Measures the full path of the default file, not just the folder. A cost equal to the budget
  // still passes.
  if (windows_path_budget_cost(joined_text(target_workspace, default_file_name)) > kWorkspacePathBudget) {
    return layout_code(wcode::kProvisioningPathInvalid);
  }

  if (owner_type == kOwnerExperiment) {
    if (parent_experiment_workspace) return layout_code(wcode::kProvisioningPathInvalid);
    // The shape is measured from the project, not from the root, so a target outside the given
    // project fails here.
    const auto shape = relative_text(project_workspace, target_workspace);
    if (!shape) return fail(shape.error());
    return validate_experiment_shape(*shape);
  }

  // For a run the parent is required. The presence test comes first because the second one
  // dereferences it.
  if (!parent_experiment_workspace || !files::is_absolute_path(*parent_experiment_workspace)) {
    return layout_code(wcode::kProvisioningPathInvalid);
  }
  const std::string& parent = *parent_experiment_workspace;
  if (auto present = ensure_existing_directory_if_present(parent); !present) return present;
  if (auto walk = walk_below_root(*canonical_root, configured_root, parent); !walk) return walk;
  // The parent must itself have the shape of an experiment workspace in this project. The target
  // is then measured from that parent, so a run folder under a different experiment is refused.
  const auto parent_shape = relative_text(project_workspace, parent);
  if (!parent_shape) return fail(parent_shape.error());
  if (auto shape = validate_experiment_shape(*parent_shape); !shape) return shape;
  const auto run_shape = relative_text(parent, target_workspace);
  if (!run_shape) return fail(run_shape.error());
  return validate_run_shape(*run_shape);
}

// Builds the refusal from the texts alone, without looking at the disk. Any owner type other than
// the run's gets the experiment message.
ProvisionManagedEntryResult unusable_workspace_path_result(std::string_view owner_type,
                                                           std::string_view target_workspace,
                                                           std::string_view default_file_path) {
  const WorkspaceOwner& owner = owner_type == kOwnerExperimentRun ? kRunOwner : kExperimentOwner;
  return ProvisionManagedEntryResult::failure(ProvisionStatus::Error, unicode::trim_white_space(target_workspace),
                                              unicode::trim_white_space(default_file_path), false,
                                              wcode::kProvisioningPathInvalid, owner.layout_message, false);
}

// Passes no parent, which the validator requires for an experiment.
ProvisionManagedEntryResult provision_experiment_manuscript(const ExperimentManuscriptRequest& request,
                                                            const files::FileSystemOps& ops) {
  return provision_workspace_manuscript(kExperimentOwner, request.configured_root, request.project_workspace,
                                        std::nullopt, request.target_workspace, request.default_file_path,
                                        request.initial_content, ops);
}

// The parent is passed on as a present value even when its text is empty. An empty parent
// therefore fails the absolute path test instead of counting as not given.
ProvisionManagedEntryResult provision_experiment_run_manuscript(const ExperimentRunManuscriptRequest& request,
                                                                const files::FileSystemOps& ops) {
  return provision_workspace_manuscript(kRunOwner, request.configured_root, request.project_workspace,
                                        request.parent_experiment_workspace, request.target_workspace,
                                        request.default_file_path, request.initial_content, ops);
}

}  // namespace tarvend::provisioning_mainline
