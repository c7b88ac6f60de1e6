#pragma once
// A run that owns two aliases of its parent experiment's manuscripts, the shape the
// run file-reference clean-up removes: the parent with its folder, two manuscripts on
// disk and its binding; the run with its two aliases and a manuscript of its own.
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "experiment_fixture.hpp"

namespace tarvend::test::experiment_lifecycle {

class RunFileRefCleanup : public ExperimentTest {
 public:
  void SetUp() override {
    ExperimentTest::SetUp();
    folder_ = root_.path() / "projects" / "p1" / "exp-a";
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "exp-a.md") << "# Experiment A\n\nfirst manuscript\n";
    std::ofstream(folder_ / "exp-a-v2.md") << "# Experiment A\n\nsecond manuscript\n";
    build();
  }

  // The parent with its folder, two manuscripts and its binding; the run with its two
  // aliases of those manuscripts (and its own manuscript, which stays).
  void build() {
    exec("DELETE FROM result_items; DELETE FROM operation_logs; DELETE FROM manuscript_bindings; "
         "DELETE FROM file_refs; DELETE FROM experiment_runs; DELETE FROM experiments;");
    add_experiment("exp-a");
    add_experiment("exp-b");
    add_run("run-a", "exp-a");
    const std::string folder = folder_.string();
    insert("file_refs", file_ref_row("fr-folder", "experiment", "exp-a",
                                     {{"resource_kind", "folder"}, {"file_role", "defaultFolder"},
                                      {"path", folder}, {"path_identity_key", folder + "/"}}));
    for (const auto& [id, owner_type, owner, name] :
         {std::tuple{"fr-m1", "experiment", "exp-a", "exp-a.md"}, std::tuple{"fr-m2", "experiment", "exp-a", "exp-a-v2.md"},
          std::tuple{"t1", "experimentRun", "run-a", "exp-a.md"}, std::tuple{"t2", "experimentRun", "run-a", "exp-a-v2.md"}}) {
      const std::string path = folder + "/" + name;
      insert("file_refs", file_ref_row(id, owner_type, owner, {{"path", path}, {"path_identity_key", path}}));
    }
    insert("file_refs", file_ref_row("run-own", "experimentRun", "run-a"));
    insert("manuscript_bindings", binding_row("bind-exp", "experiment", "exp-a",
                                              {{"default_folder_file_ref_id", "fr-folder"},
                                               {"current_file_ref_id", "fr-m1"}}));
  }

  json input(const std::string& first = "t1", const std::string& second = "t2") const {
    return {{"runId", "run-a"},
            {"parentExperimentId", "exp-a"},
            {"targetFileRefIds", {first, second}},
            {"operationId", "fix-1"},
            {"occurredAt", "2025-05-01T00:00:00.000Z"}};
  }

  TempDir root_;
  std::filesystem::path folder_;
};

}  // namespace tarvend::test::experiment_lifecycle
