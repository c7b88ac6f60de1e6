// The lifecycle, representative-run and clean-up commands driven through
// tarvend-invoke exactly as the page drives them, one request line at a time, on rows
// placed in the database file of the data directory.
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "experiment_fixture.hpp"
#include "invoke_driver.hpp"

namespace tarvend::test::experiment_lifecycle {
namespace {

// Three scenarios seed rows through the fixture, start an InvokeDriver on the same data home and
// check both the replies and the rows that are left. The helpers owner and mutation build request
// bodies. Within a scenario the commands work on the state the earlier ones left, so the order of
// calls is part of the test: an inspection yields a digest, the digest goes into the request for a
// token, and the token allows a permanent delete. Fixture queries run against the database while
// the driven program is still up, and each driver's finish is expected to give 0.
json owner(const std::string& type, const std::string& id) { return {{"ownerType", type}, {"ownerId", id}}; }

// Unlike the result of owner, this one already carries the outer input key and is passed to a
// command as it is.
json mutation(const std::string& type, const std::string& id, const std::string& op, const std::string& at) {
  return {{"input", {{"ownerType", type}, {"ownerId", id}, {"occurredAt", at}, {"operationId", op}}}};
}

using ThroughInvoke = ExperimentTest;

// The first program is confined to an inner block so that it has ended before the second opens the
// same data directory; that is what shows whether tokens outlive a process.
TEST_F(ThroughInvoke, InspectSoftDeleteRestoreAndHardDelete) {
  const std::string when = "2025-01-02T03:04:05.000Z";
  add_experiment("exp-1", {{"updated_at", when}});
  add_experiment("exp-0");
  // run-1 hangs on exp-0, so the metrics, file refs, binding and representative row below leave
  // exp-1 without dependants, and its permanent delete can go through.
  add_run("run-1", "exp-0", {{"updated_at", when}});
  for (const char* id : {"m-1", "m-2"}) insert_filled("result_metrics", {{"id", id}, {"run_id", "run-1"}});
  insert("file_refs", file_ref_row("file-1", "experimentRun", "run-1"));
  insert("file_refs", file_ref_row("file-2", "experimentRun", "run-1"));
  insert("manuscript_bindings", binding_row("bind-1", "experimentRun", "run-1", {{"current_file_ref_id", "file-2"}}));
  insert("experiment_representative_runs", {{"id", "rel-1"}, {"experiment_id", "exp-0"}, {"run_id", "run-1"},
                                            {"sort_order", 0}, {"created_at", "t"}, {"updated_at", "t"}});
  add_experiment("exp-keep", {{"deleted_at", "d"}});

  std::string kept_token;
  {
    InvokeDriver invoke(app_.data_home());
    const json inspect = {{"input", owner("experiment", "exp-1")}};
    EXPECT_EQ(invoke.ok("db_inspect_experiment_run_lifecycle", inspect)["stateDigest"], "597dcea166f5258f");
    // Written straight to the table behind the running program: the inspection that follows must
    // give another digest, so the digest is worked out from the current row and covers deleted_at.
    exec("UPDATE experiments SET deleted_at = '2025-02-01T00:00:00.000Z' WHERE id = 'exp-1'");
    EXPECT_EQ(invoke.ok("db_inspect_experiment_run_lifecycle", inspect)["stateDigest"], "81c8fe664c89eab3");
    const json run = invoke.ok("db_inspect_experiment_run_lifecycle", {{"input", owner("experimentRun", "run-1")}});
    EXPECT_EQ(run["stateDigest"], "69a1424fa2091596");
    EXPECT_EQ(run["metricCount"], 2);
    // Makes exp-1 active again; left deleted, the first soft delete below would be a repeat and
    // report changed as false.
    exec("UPDATE experiments SET deleted_at = NULL WHERE id = 'exp-1'");

    // Soft delete, its repeat and the restore, with their log rows.
    EXPECT_EQ(invoke.ok("db_soft_delete_experiment_run_metadata", mutation("experiment", "exp-1", "op-1", "2025-03-01T00:00:00.000Z"))["changed"],
              true);
    EXPECT_EQ(invoke.ok("db_soft_delete_experiment_run_metadata", mutation("experiment", "exp-1", "op-2", "2025-03-02T00:00:00.000Z"))["changed"],
              false);
    EXPECT_EQ(invoke.ok("db_restore_experiment_run_metadata", mutation("experiment", "exp-1", "op-3", "2025-03-03T00:00:00.000Z"))["operationLogId"],
              "operation-log-op-3");
    EXPECT_EQ(text("SELECT group_concat(id || ':' || operation_type || ':' || created_at, ' ') FROM "
                   "(SELECT * FROM operation_logs ORDER BY created_at)"),
              "operation-log-op-1:delete:2025-03-01T00:00:00.000Z "
              "operation-log-op-3:restore:2025-03-03T00:00:00.000Z");
    EXPECT_EQ(text("SELECT deleted_at FROM experiments WHERE id = 'exp-1'"), "");

    // Soft delete again, then issue and confirm the permanent delete.
    invoke.ok("db_soft_delete_experiment_run_metadata", mutation("experiment", "exp-1", "op-4", "2025-03-04T00:00:00.000Z"));
    // Has to be read after op-4: deleted_at enters the digest, and the token request names the
    // state it expects the owner to be in.
    const json preflight = invoke.ok("db_inspect_experiment_run_lifecycle", inspect);
    const json issued = invoke.ok("db_issue_experiment_run_lifecycle_preflight_token",
                                  {{"input",
                                    {{"ownerType", "experiment"},
                                     {"ownerId", "exp-1"},
                                     {"expectedStateDigest", preflight["stateDigest"]},
                                     {"sessionDigest", "0"},
                                     {"externalDependencyDigest", "0"}}}});
    // Held in a variable so that the very same request can be sent twice: the first use spends the
    // token, the second is refused.
    const json confirm = {{"input",
                           {{"preflightToken", issued["preflightToken"]},
                            {"occurredAt", "2025-03-05T00:00:00.000Z"},
                            {"operationId", "op-5"}}}};
    EXPECT_EQ(invoke.ok("db_confirm_experiment_run_hard_metadata_delete", confirm)["operationLogId"],
              "operation-log-op-5");
    EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE id = 'exp-1'"), 0);
    EXPECT_EQ(invoke.err_text("db_confirm_experiment_run_hard_metadata_delete", confirm), "LIFECYCLE_PREFLIGHT_CONSUMED");

    // A token this process issues and never presents.
    const json keep = invoke.ok("db_inspect_experiment_run_lifecycle", {{"input", owner("experiment", "exp-keep")}});
    // Since this token is not spent here, its refusal by the next program cannot come from an
    // earlier use.
    kept_token = invoke.ok("db_issue_experiment_run_lifecycle_preflight_token",
                           {{"input",
                             {{"ownerType", "experiment"},
                              {"ownerId", "exp-keep"},
                              {"expectedStateDigest", keep["stateDigest"]},
                              {"sessionDigest", "0"},
                              {"externalDependencyDigest", "0"}}}})["preflightToken"];
    EXPECT_EQ(invoke.finish(), 0);
  }
  // The next run of the program knows no token of the earlier one.
  InvokeDriver later(app_.data_home());
  EXPECT_EQ(later.err_text("db_confirm_experiment_run_hard_metadata_delete",
                      {{"input", {{"preflightToken", kept_token}, {"occurredAt", "t"}, {"operationId", "op-6"}}}}),
            "LIFECYCLE_PREFLIGHT_CONSUMED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE id = 'exp-keep'"), 1);
  EXPECT_EQ(later.finish(), 0);
}

// Positions run from 0 without gaps. Reordering gives r3, r1, r2 the places 0, 1, 2; removing r3
// then moves r1 from 1 to 0 and r2 from 2 to 1.
TEST_F(ThroughInvoke, RepresentativeRuns) {
  add_experiment("exp");
  // The titles are padded, as in " Title r2 ", so that the aggregate's displayTitle below shows
  // the trimming.
  for (const char* run : {"r1", "r2", "r3"}) add_run(run, "exp", {{"title", std::string(" Title ") + run + " "}});
  InvokeDriver invoke(app_.data_home());
  for (const char* run : {"r1", "r2", "r3"}) {
    invoke.ok("db_add_representative_run", {{"input",
                                             {{"relationId", std::string("rel-") + run},
                                              {"experimentId", "exp"},
                                              {"runId", run},
                                              {"occurredAt", "t-add"}}}});
  }
  EXPECT_EQ(invoke.ok("db_set_representative_run_order",
                      {{"input", {{"experimentId", "exp"}, {"orderedRunIds", {"r3", "r1", "r2"}}, {"occurredAt", "t-o"}}}})
                ["changed"],
            true);
  EXPECT_EQ(invoke.ok("db_remove_representative_run",
                      {{"input", {{"experimentId", "exp"}, {"runId", "r3"}, {"occurredAt", "t-r"}}}})["sortOrder"],
            0);
  // The list and aggregate commands take experimentId at the top level, without the input wrapper
  // that the add, order and remove commands use.
  const json list = invoke.ok("db_list_representative_runs", {{"experimentId", "exp"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["runId"], "r1");
  EXPECT_EQ(list[0]["sortOrder"], 0);
  EXPECT_EQ(list[1]["runId"], "r2");
  // r2 carries the time of the removal although r3 was the run removed, because closing the gap
  // also updates a row that moves up.
  EXPECT_EQ(list[1]["updatedAt"], "t-r");
  const json aggregate = invoke.ok("db_get_representative_run_aggregate", {{"experimentId", "exp"}});
  EXPECT_EQ(aggregate["representativeRunCount"], 2);
  EXPECT_EQ(aggregate["representativeRuns"][1]["displayTitle"], "Title r2");
  EXPECT_EQ(invoke.err_text("db_list_representative_runs", {{"experimentId", "missing"}}),
            "REPRESENTATIVE_EXPERIMENT_NOT_FOUND");
  EXPECT_EQ(invoke.finish(), 0);
}

// The aliases are run-owned rows that name the same two files as the experiment's own rows.
// Cleanup may delete the alias rows but must leave the experiment's rows and the files on disk as
// they were.
TEST_F(ThroughInvoke, RunFileRefCleanupOnRealManuscripts) {
  TempDir root;
  const auto folder = root.path() / "projects" / "p1" / "exp";
  std::filesystem::create_directories(folder);
  // Each temporary stream is closed at the end of its statement, so the contents are written out
  // before the times are taken below.
  std::ofstream(folder / "exp.md") << "# Experiment\n";
  std::ofstream(folder / "exp-copy.md") << "# Experiment, saved as\n";
  struct stat before_main{}, before_copy{};
  ::stat((folder / "exp.md").c_str(), &before_main);
  ::stat((folder / "exp-copy.md").c_str(), &before_copy);

  add_experiment("exp");
  add_run("run", "exp");
  insert("file_refs", file_ref_row("folder", "experiment", "exp",
                                   {{"resource_kind", "folder"}, {"file_role", "defaultFolder"},
                                    {"path", folder.string()}, {"path_identity_key", folder.string()}}));
  // alias-1 shares its path with main and alias-2 with copy, so only id and owner tell the rows of
  // a pair apart.
  for (const auto& [id, type, owner_id, name] :
       {std::tuple{"main", "experiment", "exp", "exp.md"}, std::tuple{"copy", "experiment", "exp", "exp-copy.md"},
        std::tuple{"alias-1", "experimentRun", "run", "exp.md"}, std::tuple{"alias-2", "experimentRun", "run", "exp-copy.md"}}) {
    const std::string path = (folder / name).string();
    insert("file_refs", file_ref_row(id, type, owner_id, {{"path", path}, {"path_identity_key", path}}));
  }
  // The experiment's binding names folder and main, neither of them a target, so it does not stand
  // in the way of the cleanup.
  insert("manuscript_bindings", binding_row("bind", "experiment", "exp",
                                            {{"default_folder_file_ref_id", "folder"}, {"current_file_ref_id", "main"}}));
  // A deleted binding of the run still names the second alias.
  insert("manuscript_bindings", binding_row("old", "experimentRun", "run",
                                            {{"current_file_ref_id", "alias-2"}, {"deleted_at", "d"}}));
  const json request = {{"input",
                         {{"runId", "run"},
                          {"parentExperimentId", "exp"},
                          {"targetFileRefIds", {"alias-1", "alias-2"}},
                          {"operationId", "fix"},
                          {"occurredAt", "2025-06-01T00:00:00.000Z"}}}};

  InvokeDriver invoke(app_.data_home());
  // A soft-deleted binding still counts as a reference. Only alias-2 is named by it, yet the whole
  // request is refused and alias-1 stays too.
  EXPECT_EQ(invoke.err_text("db_cleanup_experiment_run_file_refs", request),
            "RUN_FILE_REF_CLEANUP_REFERENCE_CONFLICT: Target FileRef is still referenced.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE id LIKE 'alias-%'"), 2);
  // Removing the binding row itself is what frees alias-2; the unchanged request then succeeds.
  exec("DELETE FROM manuscript_bindings WHERE id = 'old'");
  const json done = invoke.ok("db_cleanup_experiment_run_file_refs", request);
  EXPECT_EQ(done["parentPhysicalFilesUnchanged"], true);
  EXPECT_EQ(done["deletedFileRefIds"], json::array({"alias-1", "alias-2"}));
  EXPECT_EQ(invoke.finish(), 0);

  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE id LIKE 'alias-%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs WHERE owner_id = 'exp'"), 3);
  // This command logs under the operation id as given, without the operation-log- prefix that the
  // lifecycle commands add.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'fix' AND operation_type = 'custom'"), 1);
  struct stat after_main{}, after_copy{};
  ::stat((folder / "exp.md").c_str(), &after_main);
  ::stat((folder / "exp-copy.md").c_str(), &after_copy);
  // Seconds and nanoseconds are both compared, so a rewrite within the same second can show as
  // well.
  EXPECT_EQ(after_main.st_mtim.tv_nsec, before_main.st_mtim.tv_nsec);
  EXPECT_EQ(after_main.st_mtim.tv_sec, before_main.st_mtim.tv_sec);
  EXPECT_EQ(after_copy.st_mtim.tv_sec, before_copy.st_mtim.tv_sec);
  EXPECT_EQ(after_copy.st_mtim.tv_nsec, before_copy.st_mtim.tv_nsec);
  EXPECT_EQ(file_contents(folder / "exp.md"), "# Experiment\n");
}

}  // namespace
}  // namespace tarvend::test::experiment_lifecycle
