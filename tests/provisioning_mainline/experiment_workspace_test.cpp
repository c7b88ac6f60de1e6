// The dated experiment and run layout: its names as tables of cases, the path budget,
// and the two commands on real folders.
#include "provisioning_fixture.hpp"
#include "provisioning_mainline/experiment_workspace.hpp"

using namespace tarvend;
using namespace tarvend::provisioning_mainline;
using namespace tarvend::test::provisioning;

namespace {

// The three constants nest: the project lies below the managed root, the experiment below the
// project and the run below the experiment. A project folder is a name, an underscore and twelve
// lower-case hexadecimal characters.
constexpr const char* kProject = "projects/Alpha_0123456789ab";
// The date appears twice and must agree: folders 2025-07 and 15 go with the name prefix
// 2025-07-15. After it come the time 0930, the kind exp, the twelve-character code and the title,
// all joined by underscores.
constexpr const char* kExperiment = "2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial";
// A run carries its own date, here one day after its experiment, so the two dates need not match.
// Only the run's folders and the run's name have to agree with each other.
constexpr const char* kRun = "runs/2025-07/16/2025-07-16_1405_run_0f0f0f0f0f0f_repeat";

// Refusals are compared word for word. The identity texts belong to a wrong manuscript path, the
// layout texts to a wrong workspace, and the parent text to a run whose layout is right but whose
// experiment folder is missing.
constexpr const char* kExperimentIdentityText = "Experiment provisioning requires the direct C-1 experiment.md identity.";
constexpr const char* kExperimentLayoutText = "Experiment workspace does not match the C-1 descriptor safety contract.";
constexpr const char* kRunIdentityText =
    "ExperimentRun provisioning requires the direct C-1 experiment-run.md identity.";
constexpr const char* kRunLayoutText = "ExperimentRun workspace does not match the parent-bound C-1 safety contract.";
constexpr const char* kRunParentText = "ExperimentRun provisioning requires an existing parent Experiment workspace.";

// Turns success into an empty string, so that a table can compare accepted and refused cases with
// one string comparison.
std::string code_of(const Result<void>& result) { return result ? "" : result.error(); }

class ExperimentWorkspace : public ManagedRoot {
 protected:
  // The paths hang below root, so the base set-up runs first. Nothing is created here: the three
  // members are only names, and each test decides which folders exist.
  void SetUp() override {
    ManagedRoot::SetUp();
    project = root / kProject;
    experiment = project / kExperiment;
    run = experiment / kRun;
  }

  // Places the manuscript directly in the target, as the identity check demands. Tests that need a
  // wrong request take this one and overwrite a single field.
  ExperimentManuscriptRequest experiment_request(const fs::path& target, std::string content = "") const {
    return {root.native(), project.native(), target.native(), (target / "experiment.md").native(),
            std::move(content)};
  }
  // The parent is the fixture's own experiment whatever target is passed. A case with another
  // parent has to replace that field itself.
  ExperimentRunManuscriptRequest run_request(const fs::path& target, std::string content = "") const {
    return {root.native(),   project.native(), experiment.native(), target.native(), (target / "experiment-run.md").native(),
            std::move(content)};
  }

  fs::path project, experiment, run;
};

// Builds the full answer expected for a refusal. The sixth value is read from the disk and follows
// links: it is true for a target that links to a directory and false for a file or a missing path.
// Because a refusal creates nothing, it makes no difference whether this runs before or after the
// call under test.
Expected layout_refused(const fs::path& target, const fs::path& file, std::string code, std::string message) {
  return {"error", target.native(), file.native(), false, false, fs::is_directory(target), false, false,
          std::move(code), std::move(message)};
}

}  // namespace

TEST(ExperimentLayout, ExperimentWorkspaceNames) {
  // Most refused rows change one part of a valid path, so each points to one rule. Hours end at 23
  // and minutes at 59, hence 2359 passes while 2430 and 0960 fail. The title is whatever follows
  // the code, so it may hold underscores but may not be empty. A "." or a trailing slash is
  // ignored, yet ".." is refused even where it would lead back to the same folder.
  const std::vector<std::pair<std::string, bool>> cases = {
      {kExperiment, true},
      {"2025-02/31/experiment/2025-02-31_2359_exp_000000000000_x", true},  // the day is not checked against the month
      {"0000-01/01/experiment/0000-01-01_0000_exp_ffffffffffff_t_with_underscores", true},
      {"./2025-07/15/./experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial/", true},
      {"2025-07/15/experiment/2025-07-16_0930_exp_a1b2c3d4e5f6_first-trial", false},  // date of the folders
      {"2025-07/15/experiment/2025-07-15_2430_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_0960_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_09300_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-13/15/experiment/2025-13-15_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-00/15/experiment/2025-00-15_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/00/experiment/2025-07-00_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/32/experiment/2025-07-32_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-7/15/experiment/2025-7-15_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/5/experiment/2025-07-5_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_0930_exp_A1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f_first-trial", false},   // 11 characters
      {"2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f60_first-trial", false},  // 13 characters
      {"2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5g6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_", false},  // no title
      {"2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6", false},
      {"2025-07/15/experiment/2025-07-15_0930_run_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiments/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial", false},
      {"2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial/extra", false},
      {"2025-07/15/experiment/../experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_first-trial", false},
  };
  for (const auto& [relative, accepted] : cases) {
    // An accepted path is expected to give the empty string, a refused one the same code for every
    // broken rule. The path is printed on failure because the code alone would not tell the rows
    // apart.
    EXPECT_EQ(code_of(validate_experiment_shape(relative)), accepted ? "" : "PROVISIONING_PATH_INVALID") << relative;
  }
}

TEST(ExperimentLayout, RunWorkspaceNamesAndProjectFolders) {
  // The run path follows the experiment's pattern with two differences: it starts with the folder
  // runs, and the kind in the name is run. The fourth row fails because folder day 16 and name day
  // 15 differ.
  const std::vector<std::pair<std::string, bool>> runs = {
      {kRun, true},
      {"2025-07/16/2025-07-16_1405_run_0f0f0f0f0f0f_repeat", false},
      {"runs/2025-07/16/2025-07-16_1405_exp_0f0f0f0f0f0f_repeat", false},
      {"runs/2025-07/16/2025-07-15_1405_run_0f0f0f0f0f0f_repeat", false},
      {"run/2025-07/16/2025-07-16_1405_run_0f0f0f0f0f0f_repeat", false},
  };
  for (const auto& [relative, accepted] : runs) {
    EXPECT_EQ(code_of(validate_run_shape(relative)), accepted ? "" : "PROVISIONING_PATH_INVALID") << relative;
  }

  // The code is the part after the last underscore, so Alpha_beta_0123456789ab is fine. Something
  // must stand before that underscore, and the code must be exactly twelve lower-case characters
  // with nothing behind it.
  const std::vector<std::pair<std::string, bool>> projects = {
      {"Alpha_0123456789ab", true},      {"Alpha_beta_0123456789ab", true}, {"a_0123456789ab", true},
      {"_0123456789ab", false},          {"Alpha-0123456789ab", false},     {"Alpha_0123456789AB", false},
      {"Alpha_0123456789ab_", false},    {"Alpha_0123456789abc", false},    {"0123456789ab", false},
  };
  for (const auto& [name, accepted] : projects) EXPECT_EQ(is_project_folder(name), accepted) << name;

  EXPECT_EQ(experiment_workspace_default_file_name("experiment").value(), "experiment.md");
  EXPECT_EQ(experiment_workspace_default_file_name("experimentRun").value(), "experiment-run.md");
  // The kind review is valid for the plain managed entry used further down, but it has no
  // experiment layout and so gets an error instead of a file name.
  EXPECT_EQ(experiment_workspace_default_file_name("review").error(), "PROVISIONING_OWNER_NOT_FOUND");
}

TEST(ExperimentLayout, PathBudgetCountsUtf16Units) {
  // The cost is neither the byte count nor the character count. The accented row has six bytes but
  // costs 5, and the row with the emoji has two characters but costs 3, one for the slash and two
  // for the surrogate pair.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"/a/b.md", 7},
      {"/caf\u00e9", 5},           // two bytes, one unit
      {"/\u4e2d\u6587", 3},        // three bytes each, one unit each
      {"/\U0001F600", 3},          // outside the Basic Multilingual Plane: a surrogate pair
      {std::string("/\xff\xfe", 3), 3},  // each invalid byte becomes U+FFFD
      {"", 0},
  };
  for (const auto& [text, cost] : cases) EXPECT_EQ(windows_path_budget_cost(text), cost) << text;
}

TEST_F(ExperimentWorkspace, ExperimentAndRunManuscriptsAreCreatedInTheirLayout) {
  const auto experiment_file = experiment / "experiment.md";
  // The first call creates both the workspace folders and the file, which the two leading true
  // flags report.
  EXPECT_EQ(actual_json(provision_experiment_manuscript(experiment_request(experiment, "# First trial\n"))),
            expected_json({"success", experiment.native(), experiment_file.native(), true, true, false, false, false,
                           "", ""}));
  EXPECT_EQ(file_contents(experiment_file), "# First trial\n");
  // The repeated call brings other content on purpose. It is answered as skipped, and the file
  // keeps the text of the first call, so an existing manuscript is not overwritten.
  EXPECT_EQ(actual_json(provision_experiment_manuscript(experiment_request(experiment, "other"))),
            expected_json({"skipped", experiment.native(), experiment_file.native(), false, false, true, true, false,
                           "", ""}));
  EXPECT_EQ(file_contents(experiment_file), "# First trial\n");

  const auto run_file = run / "experiment-run.md";
  // This works only because the experiment was provisioned above, since a run is refused while its
  // parent folder is missing. The content is left empty and still yields a file, of length zero.
  EXPECT_EQ(actual_json(provision_experiment_run_manuscript(run_request(run))),
            expected_json({"success", run.native(), run_file.native(), true, true, false, false, false, "", ""}));
  EXPECT_EQ(file_contents(run_file), "");
}

TEST_F(ExperimentWorkspace, TheManuscriptMustSitDirectlyInTheTargetWorkspace) {
  // A trailing slash, doubled slashes or "." on either side make no difference.
  auto request = experiment_request(experiment);
  request.target_workspace = experiment.native() + "/";
  // Both paths are spelled differently from the fixture's, yet the expected answer holds the plain
  // spelling. The result therefore reports the normalised paths and not the text of the request.
  request.default_file_path = root.native() + "//" + kProject + "/./" + kExperiment + "/experiment.md";
  const auto result = provision_experiment_manuscript(request);
  EXPECT_EQ(actual_json(result), expected_json({"success", experiment.native(), (experiment / "experiment.md").native(),
                                                true, true, false, false, false, "", ""}));

  // The comparison of the file name is exact, including upper and lower case. The last row
  // resolves to the workspace folder itself and so does not name a manuscript inside it.
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"in a sub-folder", experiment / "notes" / "experiment.md"},
      {"another name", experiment / "Experiment.md"},
      {"the run name", experiment / "experiment-run.md"},
      {"ends in dot-dot", experiment / "experiment.md" / ".."},
  };
  for (const auto& [label, file] : refused) {
    auto wrong = experiment_request(experiment);
    wrong.default_file_path = file.native();
    // The workspace exists by now, created by the call at the top of the test, so the sixth value
    // of the expected answer is true for these rows. For the run below it is false, as that folder
    // was never made.
    EXPECT_EQ(actual_json(provision_experiment_manuscript(wrong)),
              expected_json(layout_refused(experiment, file, "PROVISIONING_PATH_INVALID", kExperimentIdentityText)))
        << label;
  }
  auto wrong_run = run_request(run);
  wrong_run.default_file_path = (run / "experiment.md").native();
  EXPECT_EQ(actual_json(provision_experiment_run_manuscript(wrong_run)),
            expected_json(layout_refused(run, run / "experiment.md", "PROVISIONING_PATH_INVALID", kRunIdentityText)));
}

TEST_F(ExperimentWorkspace, LayoutRefusalsAreAnsweredExactlyAndCreateNothing) {
  fs::create_directories(root / "projects");
  write_bytes(root / "projects" / "Beta_0123456789ab", "a file where the project folder belongs");
  // The link stands where a project folder would and has a valid name, so only its being a link
  // can cause the refusal. The month folder made behind it gives a walk that followed the link
  // something to find.
  fs::create_directory_symlink(outside, root / "projects" / "Gamma_0123456789ab");
  fs::create_directories(outside / "2025-07");

  struct Case {
    std::string label;
    fs::path root, project, target;
    std::string code;
  };
  // This workspace name is valid by itself. In the rows that use it the refusal must come from the
  // root, the project or the position of the target.
  const auto ws = std::string("2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_t");
  const auto beta = root / "projects" / "Beta_0123456789ab";
  const auto gamma = root / "projects" / "Gamma_0123456789ab";
  // The codes depend on what is wrong. A bad name or a relative path is invalid, a file in place
  // of a folder is a conflict, and a link on the way counts as leaving the root. A linked or
  // missing root has a code of its own. The dot-dot row would resolve to a valid workspace but is
  // still refused, here as outside the root, whereas the plain shape check calls the same thing
  // invalid.
  const std::vector<Case> cases = {
      {"bad hour", root, project, project / "2025-07/15/experiment/2025-07-15_2400_exp_a1b2c3d4e5f6_t",
       "PROVISIONING_PATH_INVALID"},
      {"relative project", root, "projects/Alpha_0123456789ab", project / ws, "PROVISIONING_PATH_INVALID"},
      {"root is a link", root_link, root_link / kProject, root_link / kProject / ws, "PROVISIONING_ROOT_INVALID"},
      {"root is missing", base / "missing", base / "missing" / kProject, base / "missing" / kProject / ws,
       "PROVISIONING_ROOT_INVALID"},
      {"project outside the root", root, outside / kProject, outside / kProject / ws,
       "PROVISIONING_PATH_OUTSIDE_ROOT"},
      {"project not under projects", root, root / "Alpha_0123456789ab", root / "Alpha_0123456789ab" / ws,
       "PROVISIONING_PATH_INVALID"},
      {"project one level too deep", root, project / "x", project / "x" / ws, "PROVISIONING_PATH_INVALID"},
      {"project folder without a code", root, root / "projects" / "Alpha", root / "projects" / "Alpha" / ws,
       "PROVISIONING_PATH_INVALID"},
      {"project is a file", root, beta, beta / ws, "PROVISIONING_DIRECTORY_CONFLICT"},
      {"project is a link", root, gamma, gamma / ws, "PROVISIONING_PATH_OUTSIDE_ROOT"},
      {"target outside the project", root, project, root / "projects" / "Other_0123456789ab" / ws,
       "PROVISIONING_PATH_OUTSIDE_ROOT"},
      {"target outside the root", root, project, outside / ws, "PROVISIONING_PATH_OUTSIDE_ROOT"},
      {"dot-dot in the target", root, project, project / "2025-07" / ".." / ws, "PROVISIONING_PATH_OUTSIDE_ROOT"},
  };
  // Taken after the file and the links have been set up, so that it holds the state each refusal
  // must leave behind. It is compared inside the loop, which ties an unwanted folder to the case
  // that made it.
  const auto before = tree(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = c.target / "experiment.md";
    const auto result = provision_experiment_manuscript(
        {c.root.native(), c.project.native(), c.target.native(), file.native(), ""});
    EXPECT_EQ(actual_json(result), expected_json(layout_refused(c.target, file, c.code, kExperimentLayoutText)));
    EXPECT_EQ(tree(base), before);
  }

  // The plain managed entry accepts the same linked root.
  const auto linked = root_link / "reviews" / "r1";
  EXPECT_EQ(provision_managed_entry({"review", "primary", root_link.native(), linked.native(),
                                     (linked / "review.md").native(), "", true})
                .status,
            ProvisionStatus::Success);
}

TEST_F(ExperimentWorkspace, ExistingFoldersOnTheWayMustBeRealDirectories) {
  // Stops one level above the workspace, so that the workspace path itself is free to become first
  // a file and then a link.
  fs::create_directories(project / "2025-07" / "15" / "experiment");
  const auto target = experiment;
  // The workspace folder itself is a file, then a link.
  write_bytes(target, "x");
  const auto file = target / "experiment.md";
  EXPECT_EQ(actual_json(provision_experiment_manuscript(experiment_request(target))),
            expected_json(layout_refused(target, file, "PROVISIONING_DIRECTORY_CONFLICT", kExperimentLayoutText)));
  // Each obstacle is removed before the next is put in its place. Removing a link deletes the link
  // and not the folder it points to.
  fs::remove(target);
  fs::create_directory_symlink(outside, target);
  EXPECT_EQ(actual_json(provision_experiment_manuscript(experiment_request(target))),
            expected_json(layout_refused(target, file, "PROVISIONING_PATH_OUTSIDE_ROOT", kExperimentLayoutText)));
  // Had the call followed the link, the manuscript would have been written into this folder.
  EXPECT_TRUE(fs::is_empty(outside));

  // A link among the day folders.
  fs::remove(target);
  fs::remove_all(project / "2025-07" / "15");
  // Now the link sits higher up, at the day folder, while the target's own name is unchanged. This
  // shows that the folders between project and workspace are checked as well as the last one.
  fs::create_directory_symlink(outside, project / "2025-07" / "15");
  EXPECT_EQ(actual_json(provision_experiment_manuscript(experiment_request(target))),
            expected_json(layout_refused(target, file, "PROVISIONING_PATH_OUTSIDE_ROOT", kExperimentLayoutText)));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ExperimentWorkspace, RunsNeedTheirParentExperiment) {
  const auto run_file = run / "experiment-run.md";
  // Missing parent: the layout passes, the parent check refuses.
  EXPECT_EQ(actual_json(provision_experiment_run_manuscript(run_request(run))),
            expected_json(layout_refused(run, run_file, "PROVISIONING_DIRECTORY_CONFLICT", kRunParentText)));
  // The refusal comes before any folder is made: not even the project folder exists afterwards,
  // although the run lies several levels below it.
  EXPECT_FALSE(fs::exists(project));

  // With the parent on disk, the refusals in the table can no longer be put down to a missing
  // experiment.
  ASSERT_EQ(provision_experiment_manuscript(experiment_request(experiment)).status, ProvisionStatus::Success);
  struct Case {
    std::string label;
    fs::path parent, target;
    std::string code;
  };
  // A valid experiment name whose folder is not created. Its row still expects the layout text and
  // not the parent text, so the layout is judged before the existence of the parent.
  const auto other_experiment = project / "2025-07/15/experiment/2025-07-15_0931_exp_a1b2c3d4e5f6_second";
  const std::vector<Case> cases = {
      {"kind exp", experiment, experiment / "runs/2025-07/16/2025-07-16_1405_exp_0f0f0f0f0f0f_repeat",
       "PROVISIONING_PATH_INVALID"},
      {"no runs folder", experiment, experiment / "2025-07/16/2025-07-16_1405_run_0f0f0f0f0f0f_repeat",
       "PROVISIONING_PATH_INVALID"},
      {"below another experiment", other_experiment, experiment / kRun, "PROVISIONING_PATH_OUTSIDE_ROOT"},
      {"parent not an experiment workspace", project / "2025-07", project / "2025-07" / kRun,
       "PROVISIONING_PATH_INVALID"},
      {"relative parent", "experiment", experiment / kRun, "PROVISIONING_PATH_INVALID"},
      {"parent outside the root", outside / "e", outside / "e" / kRun, "PROVISIONING_PATH_OUTSIDE_ROOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = run_request(c.target);
    // The helper filled in the fixture's experiment, so the parent of the case has to be set here.
    // Otherwise the rows about the parent would test the wrong folder.
    request.parent_experiment_workspace = c.parent.native();
    EXPECT_EQ(actual_json(provision_experiment_run_manuscript(request)),
              expected_json(layout_refused(c.target, c.target / "experiment-run.md", c.code, kRunLayoutText)));
  }

  // The experiment check refuses a parent; the run check requires one.
  EXPECT_EQ(code_of(validate_experiment_workspace_foundation_path("experiment", root.native(), project.native(),
                                                                  experiment.native(), experiment.native(),
                                                                  "experiment.md")),
            "PROVISIONING_PATH_INVALID");
  EXPECT_EQ(code_of(validate_experiment_workspace_foundation_path("experimentRun", root.native(), project.native(),
                                                                  std::nullopt, run.native(), "experiment-run.md")),
            "PROVISIONING_PATH_INVALID");
  // An unknown kind has its own code, the same one that the lookup of the default file name gives
  // for it. It is not reported as an invalid path.
  EXPECT_EQ(code_of(validate_experiment_workspace_foundation_path("review", root.native(), project.native(),
                                                                  std::nullopt, experiment.native(), "review.md")),
            "PROVISIONING_OWNER_NOT_FOUND");
}

TEST_F(ExperimentWorkspace, TheManuscriptPathMayCostAtMost240Units) {
  // Pad the title so that the manuscript path costs exactly the budget; one character
  // outside the Basic Multilingual Plane counts two.
  const std::string prefix = project.native() + "/2025-07/15/experiment/2025-07-15_0930_exp_a1b2c3d4e5f6_";
  const std::string suffix = "/experiment.md";
  // Measures all of the path except the title. It depends on the length of the temporary folder
  // and cannot be written as a constant.
  const std::size_t fixed = windows_path_budget_cost(prefix + suffix);
  // The subtractions below are unsigned. With a longer folder they would wrap round to a huge
  // title length, so the test stops here instead.
  ASSERT_LT(fixed + 2, kWorkspacePathBudget) << "temporary folder path too long for this test";
  const std::string emoji = "\U0001F600";
  // The emoji costs 2, and the letters fill the rest. With a budget of 240 and a fixed cost of 150
  // there are 88 letters, and 150 + 2 + 88 gives 240. The other title has 89 and reaches 241.
  const std::string fits = emoji + std::string(kWorkspacePathBudget - fixed - 2, 't');
  const std::string over = emoji + std::string(kWorkspacePathBudget - fixed - 1, 't');

  const fs::path at_budget = prefix + fits;
  ASSERT_EQ(windows_path_budget_cost((at_budget / "experiment.md").native()), kWorkspacePathBudget);
  // The emoji takes four bytes in UTF-8 but two units, so this path is longer than the budget in
  // bytes. It is accepted only because units are counted.
  EXPECT_EQ(provision_experiment_manuscript(experiment_request(at_budget)).status, ProvisionStatus::Success);

  const fs::path above = prefix + over;
  // One letter more is enough for a refusal, which carries the layout text although the name
  // itself is well formed.
  EXPECT_EQ(actual_json(provision_experiment_manuscript(experiment_request(above))),
            expected_json(layout_refused(above, above / "experiment.md", "PROVISIONING_PATH_INVALID",
                                         kExperimentLayoutText)));
}
