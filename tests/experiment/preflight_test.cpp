// The lifecycle preflight: its digest, the owner-type match, the thirteen blocking
// kinds with the permanent-delete refusal each one causes, the binding shape and the
// full report.
#include "experiment_fixture.hpp"

namespace tarvend::test::experiment_lifecycle {
namespace {

// The expected values are written out as constants, so a change of hash, byte order or hex form
// fails here instead of passing unnoticed in tests that compare one digest call with another.
TEST(LifecycleDigest, IsFnv1a64OverNulJoinedParts) {
  // This is the 64-bit FNV offset basis, the state of the hash before any byte is mixed in; input
  // without bytes returns it unchanged as sixteen lowercase hex digits.
  EXPECT_EQ(experiment::digest({""}), "cbf29ce484222325");
  // One byte means one round: the basis is XORed with 0x61 and multiplied by the FNV prime modulo
  // 2^64. A separator after a lone part would change this value.
  EXPECT_EQ(experiment::digest({"a"}), "af63dc4c8601ec8c");
  // Two parts are joined by exactly one NUL byte: "a\0" differs from "a".
  EXPECT_EQ(experiment::digest({"a", ""}), experiment::digest({std::string("a\0", 2)}));
  // A trailing empty part still adds its separator, so the bytes hashed are 61 00 against 61. An
  // empty field at the end therefore counts and is not lost.
  EXPECT_NE(experiment::digest({"a", ""}), experiment::digest({"a"}));
}

using Preflight = ExperimentTest;

// The experiment e1 exists throughout the loop, so the owner type alone causes the refusals there.
// The same error stands for a wrong type and for an unknown id.
TEST_F(Preflight, OwnerTypesAreMatchedExactly) {
  add_experiment("e1");
  add_run("r1", "e1");
  // These fields are common to the soft delete and the restore; the loop adds the owner to a copy,
  // so nothing carries over from one spelling to the next.
  const json mutation = {{"occurredAt", "t"}, {"operationId", "op"}};
  // The spellings differ from the accepted ones by case, an underscore or a trailing blank, so
  // neither trimming nor case folding may be applied before the comparison.
  for (const std::string type : {"Experiment", "experiment_run", "", "experiment ", "EXPERIMENTRUN", "experimentrun"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(err("db_inspect_experiment_run_lifecycle", {{"input", {{"ownerType", type}, {"ownerId", "e1"}}}}),
              "LIFECYCLE_OWNER_NOT_FOUND");
    json input = mutation;
    input["ownerType"] = type;
    input["ownerId"] = "e1";
    EXPECT_EQ(err("db_soft_delete_experiment_run_metadata", {{"input", input}}), "LIFECYCLE_OWNER_NOT_FOUND");
    EXPECT_EQ(err("db_restore_experiment_run_metadata", {{"input", input}}), "LIFECYCLE_OWNER_NOT_FOUND");
  }
  // An id of the other table is not found either.
  EXPECT_EQ(err("db_inspect_experiment_run_lifecycle", {{"input", {{"ownerType", "experiment"}, {"ownerId", "r1"}}}}),
            "LIFECYCLE_OWNER_NOT_FOUND");
  // The owner type picks the table that is searched, and there is no second look in the other one:
  // e1 exists, but not as a run.
  EXPECT_EQ(err("db_inspect_experiment_run_lifecycle", {{"input", {{"ownerType", "experimentRun"}, {"ownerId", "e1"}}}}),
            "LIFECYCLE_OWNER_NOT_FOUND");
  // A refused soft delete or restore must stop before it writes: no log row and no deletion stamp
  // on any experiment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE deleted_at IS NOT NULL"), 0);
}

// The reply is compared as text, so the order of its keys is part of what is checked, not only the
// values. A new or moved key needs the expected string changed with it.
TEST_F(Preflight, ReportsEveryPartInItsOrder) {
  // A soft-deleted experiment with its folder and manuscript bound, a third file
  // reference, two runs (one soft-deleted) and their representative relations.
  add_experiment("exp", {{"updated_at", "u1"}, {"deleted_at", "d1"}});
  // Runs, file references and relations go in out of id order on purpose. The expected id lists
  // are sorted, so a report that followed insertion order would fail.
  add_run("run-b", "exp");
  add_run("run-a", "exp", {{"deleted_at", "d0"}});
  // The two file references the binding names are inserted before the binding itself.
  insert("file_refs", file_ref_row("fr-folder", "experiment", "exp",
                                   {{"resource_kind", "folder"}, {"file_role", "defaultFolder"}}));
  insert("file_refs", file_ref_row("fr-main", "experiment", "exp"));
  insert("file_refs", file_ref_row("fr-attach", "experiment", "exp", {{"file_role", "attachment"}}));
  insert("manuscript_bindings", binding_row("bind-exp", "experiment", "exp",
                                            {{"default_folder_file_ref_id", "fr-folder"},
                                             {"default_manuscript_file_ref_id", "fr-main"},
                                             {"current_file_ref_id", "fr-main"}}));
  // rel-2 stands at position 0 and rel-1 at position 1, yet the report lists rel-1 first:
  // relations are sorted by id, not by their place among the representatives.
  insert("experiment_representative_runs", {{"id", "rel-2"}, {"experiment_id", "exp"}, {"run_id", "run-b"},
                                            {"sort_order", 0}, {"created_at", "t"}, {"updated_at", "t"}});
  insert("experiment_representative_runs", {{"id", "rel-1"}, {"experiment_id", "exp"}, {"run_id", "run-a"},
                                            {"sort_order", 1}, {"created_at", "t"}, {"updated_at", "t"}});

  const auto reply = call("db_inspect_experiment_run_lifecycle", {{"input", {{"ownerType", "experiment"}, {"ownerId", "exp"}}}});
  ASSERT_TRUE(reply) << reply.error().dump();
  // The parts come in a fixed order: owner type, id, revision and deletion stamp, then each
  // blocking kind with its count, then the ids of bindings (b:), file references (f:) and
  // relations (r:), each group sorted. Moving one part changes the digest.
  const std::string digest = experiment::digest({"experiment", "exp", "u1", "d1", "runs:2", "b:bind-exp", "f:fr-attach",
                                                 "f:fr-folder", "f:fr-main", "r:rel-1", "r:rel-2"});
  // The count of runs is 2 because the soft-deleted run-a blocks as much as run-b. Bindings, file
  // references and representative relations are cleanable instead, and kinds with nothing to
  // count, such as metrics here, get no entry although metricCount still shows 0.
  EXPECT_EQ(reply->dump(),
            R"({"ownerType":"experiment","ownerId":"exp","deleted":true,"ownerRevision":"u1","deletedAt":"d1",)"
            R"("blockingDependencies":[{"kind":"runs","count":2}],)"
            R"("cleanableRelations":[{"kind":"manuscriptBindings","count":1},{"kind":"fileRefs","count":3},)"
            R"({"kind":"representativeRelations","count":2}],"bindingIds":["bind-exp"],)"
            R"("fileRefIds":["fr-attach","fr-folder","fr-main"],"representativeRelationIds":["rel-1","rel-2"],)"
            R"("bindingCount":1,"fileRefCount":3,"metricCount":0,"representativeRelationCount":2,)"
            R"("physicalFileActionCount":0,"stateDigest":")" + digest + R"("})");

  // An active owner with nothing around it: empty lists, null deletedAt.
  add_experiment("lonely", {{"updated_at", "u"}});
  // An owner with no dependents is a valid state and yields a report, not an error; in particular,
  // a missing binding is accepted.
  const json lonely = inspect("experiment", "lonely");
  EXPECT_EQ(lonely["deleted"], false);
  EXPECT_TRUE(lonely["deletedAt"].is_null());
  EXPECT_EQ(lonely["blockingDependencies"], json::array());
  EXPECT_EQ(lonely["cleanableRelations"], json::array());
  // A null deletedAt goes into the digest as an empty part and is not left out. With nothing
  // blocking and nothing to clean, these four parts are the whole input.
  EXPECT_EQ(lonely["stateDigest"], experiment::digest({"experiment", "lonely", "u", ""}));
}

// One blocking kind of the preflight: the rows that make it, for which owner, the
// entry it yields and the permanent-delete refusal it causes. Rows that must not
// count are added beside the ones that do.
struct KindCase {
  // Serves as the expected kind in the report, and the value "metrics" also decides which
  // metricCount the test expects.
  std::string name;
  std::string owner_type;  // the owner inspected: experiment "E" or run "R" of experiment "P"
  // Runs after the test has inserted E, P and R, so the rows it adds may refer to them.
  std::function<void(const ExperimentTest&)> make;
  // The number of rows that must count, which can be lower than the number make inserts.
  std::int64_t count;
  // Several kinds share one refusal, so this code alone does not identify the kind; the report's
  // entry does.
  std::string refusal;
};

class BlockingKinds : public ExperimentTest {
 public:
  // Building the list touches no database. Each entry carries a callable that the test runs later
  // on its own fixture, after it has emptied the tables, so entries cannot depend on one another.
  static std::vector<KindCase> cases() {
    // Returns a step that inserts one row when it is called. Passing false for fk makes the insert
    // without foreign keys.
    auto filled = [](const std::string& table, json row, bool fk = true) {
      // The capture is by value because the step outlives this call; references to the table name
      // and the row would dangle by the time the test runs it.
      return [=](const ExperimentTest& t) { t.insert_filled(table, row, fk); };
    };
    // Takes its steps as generic parameters, so it accepts two closures of different types without
    // wrapping them.
    auto both = [](auto first, auto second) {
      return [=](const ExperimentTest& t) {
        first(t);
        second(t);
      };
    };
    // Each closure has a type of its own, so a braced list of them needs std::function as the
    // common element type.
    auto all = [](std::vector<std::function<void(const ExperimentTest&)>> steps) {
      return [=](const ExperimentTest& t) {
        for (const auto& step : steps) step(t);
      };
    };
    // The key is the column that names the owner, run_id or experiment_id, so one table serves
    // both owner types. Recoveries in the phases resolved and cancelled_safe are over and do not
    // count: of w1 to w3 only writeback_unknown does, which gives 1.
    auto run_recovery = [&](const std::string& id, const std::string& key, const std::string& owner,
                            const std::string& phase) {
      return filled("experiment_run_manuscript_switch_recoveries",
                    {{"recovery_id", id}, {"operation_id", id}, {key, owner}, {"phase", phase}});
    };
    // The same two closing phases are left out here: x1 (prepared) and x2 (activation_pending)
    // count, x3 and x4 do not, which gives 2.
    auto experiment_recovery = [&](const std::string& id, const std::string& phase) {
      return filled("experiment_manuscript_switch_recoveries",
                    {{"operation_id", id}, {"experiment_id", "E"}, {"phase", phase}}, false);
    };
    // Both the stage and the channel matter. Of four operations s2 (completed) and s3
    // (pre_d1_closed) are closed and s4 lies on the channel dedicated_notes, so only s1 counts.
    auto save_as = [&](const std::string& id, const std::string& stage, const std::string& channel) {
      return filled("manuscript_save_as_operations", {{"operation_id", id}, {"owner_type", "experiment"},
                                                      {"owner_id", "E"}, {"channel", channel}, {"stage", stage}});
    };
    // An experiment's metrics are found by experiment_id: m2 sits on run R but names P, so 1
    // counts. Result items count through their direct column or through the pair of source type
    // and id. For E that is i1 and i2, while i3 has the right id under the wrong type. For a run
    // both experimentRun and the older-looking experiment_run count as source types, so i1 to i3
    // make 3 and i4 is left out.
    return {
        {"runs", "experiment",
         [](const ExperimentTest& t) {
           // Two active runs and one soft-deleted run make 3: a run stops blocking only when its
           // row is gone.
           t.add_run("E-r1", "E");
           t.add_run("E-r2", "E");
           t.add_run("E-r3", "E", {{"deleted_at", "d"}});
         },
         3, "LIFECYCLE_RUNS_EXIST"},
        {"metrics", "experiment",
         both(filled("result_metrics", {{"id", "m1"}, {"run_id", "R"}, {"experiment_id", "E"}}),
              filled("result_metrics", {{"id", "m2"}, {"run_id", "R"}, {"experiment_id", "P"}})),
         1, "LIFECYCLE_METRICS_EXIST"},
        {"metrics", "experimentRun",
         both(filled("result_metrics", {{"id", "m1"}, {"run_id", "R"}, {"deleted_at", "d"}}),
              filled("result_metrics", {{"id", "m2"}, {"run_id", "R"}})),
         2, "LIFECYCLE_METRICS_EXIST"},
        {"resultItems", "experiment",
         all({filled("result_items", {{"id", "i1"}, {"experiment_id", "E"}}),
              filled("result_items", {{"id", "i2"}, {"source_type", "experiment"}, {"source_id", "E"}}),
              filled("result_items", {{"id", "i3"}, {"source_type", "experimentRun"}, {"source_id", "E"}})}),
         2, "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
        {"resultItems", "experimentRun",
         all({filled("result_items", {{"id", "i1"}, {"experiment_run_id", "R"}}),
              filled("result_items", {{"id", "i2"}, {"source_type", "experimentRun"}, {"source_id", "R"}}),
              filled("result_items", {{"id", "i3"}, {"source_type", "experiment_run"}, {"source_id", "R"}}),
              filled("result_items", {{"id", "i4"}, {"source_type", "experiment"}, {"source_id", "R"}})}),
         3, "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
        {"fileRefInboundReferences", "experimentRun",
         all({[](const ExperimentTest& t) { t.insert("file_refs", file_ref_row("R-f", "experimentRun", "R")); },
              filled("result_items", {{"id", "i1"}, {"file_ref_id", "R-f"}}),
              [](const ExperimentTest& t) {
                // R-f belongs to the run R, and this binding belongs to P, so it is a reference
                // from outside. Together with the result item above it makes 2.
                t.insert("manuscript_bindings", binding_row("other", "experiment", "P", {{"current_file_ref_id", "R-f"}}));
              }}),
         2, "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
        {"findings", "experiment", filled("findings", {{"id", "fi"}, {"experiment_id", "E"}}), 1,
         "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
        {"researchOutputs", "experiment", filled("outputs", {{"id", "o"}, {"experiment_id", "E"}}), 1,
         "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
        {"outputSourceLinks", "experiment",
         all({filled("output_source_links", {{"id", "l1"}, {"owner_type", "experiment"}, {"owner_id", "E"}}),
              filled("output_source_links", {{"id", "l2"}, {"source_type", "experiment"}, {"source_id", "E"}}),
              filled("output_source_links", {{"id", "l3"}, {"source_type", "experimentRun"}, {"source_id", "E"}})}),
         2, "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
        {"outputConversionRelations", "experimentRun",
         both(filled("output_conversion_relations", {{"id", "c1"}, {"source_type", "experimentRun"}, {"source_id", "R"}}),
              filled("output_conversion_relations", {{"id", "c2"}, {"target_type", "experimentRun"}, {"target_id", "R"}})),
         2, "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
        {"literatureLinks", "experimentRun",
         both(filled("literature_links", {{"id", "k1"}, {"target_type", "experimentRun"}, {"target_id", "R"}}, false),
              filled("literature_links", {{"id", "k2"}, {"target_type", "experiment"}, {"target_id", "R"}}, false)),
         1, "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
        {"researchTracePreferences", "experiment",
         filled("research_trace_event_preferences", {{"id", "p"}, {"target_type", "experiment"}, {"target_id", "E"}}), 1,
         "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
        {"manuscriptSwitchRecoveries", "experimentRun",
         all({run_recovery("w1", "run_id", "R", "writeback_unknown"), run_recovery("w2", "run_id", "R", "resolved"),
              run_recovery("w3", "run_id", "R", "cancelled_safe")}),
         1, "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
        {"manuscriptSwitchRecoveries", "experiment",
         both(run_recovery("w1", "experiment_id", "E", "blocked"), run_recovery("w2", "experiment_id", "E", "resolved")),
         1, "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
        {"experimentManuscriptSwitchRecoveries", "experiment",
         all({experiment_recovery("x1", "prepared"), experiment_recovery("x2", "activation_pending"),
              experiment_recovery("x3", "resolved"), experiment_recovery("x4", "cancelled_safe")}),
         2, "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
        {"experimentManuscriptSaveAsOperations", "experiment",
         all({save_as("s1", "d2_commit_unknown", "primary"), save_as("s2", "completed", "primary"),
              save_as("s3", "pre_d1_closed", "primary"), save_as("s4", "d1_confirmed", "dedicated_notes")}),
         1, "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
    };
  }
};

// Each case starts from empty tables and compares the whole blocking list, so it proves both that
// its kind is reported and that no other kind is.
TEST_F(BlockingKinds, EachKindIsCountedAndRefusesThePermanentDelete) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name + " of " + c.owner_type);
    // Dependent rows go before the rows they refer to: bindings before file references, runs
    // before experiments. The other way round, foreign keys could refuse the delete.
    exec("DELETE FROM result_metrics; DELETE FROM result_items; DELETE FROM findings; DELETE FROM outputs; "
         "DELETE FROM output_source_links; DELETE FROM output_conversion_relations; DELETE FROM literature_links; "
         "DELETE FROM research_trace_event_preferences; DELETE FROM experiment_run_manuscript_switch_recoveries; "
         "DELETE FROM experiment_manuscript_switch_recoveries; DELETE FROM manuscript_save_as_operations; "
         "DELETE FROM manuscript_bindings; DELETE FROM file_refs; DELETE FROM experiment_runs; "
         "DELETE FROM experiments;");
    // E and R are the owners inspected and start soft-deleted. P stays active, as the parent of R
    // and as the other owner that some rows name.
    add_experiment("E", {{"deleted_at", "d"}});
    add_experiment("P");
    add_run("R", "P", {{"deleted_at", "d"}});
    c.make(*this);
    const std::string owner = c.owner_type == "experiment" ? "E" : "R";
    const json preflight = inspect(c.owner_type, owner);
    // An exact comparison with a list of one entry, so a row that leaked into a second kind would
    // fail here.
    EXPECT_EQ(preflight["blockingDependencies"], json::array({{{"kind", c.name}, {"count", c.count}}}));
    // The summary number must agree with the blocking entry: both come to 1 for the metrics of E
    // and 2 for those of R.
    EXPECT_EQ(preflight["metricCount"], c.name == "metrics" ? c.count : 0);
    // The request hands back the digest just read, with no change in between, so the state
    // expected is the state found and the refusal comes from the blocking kind.
    EXPECT_EQ(err("db_issue_experiment_run_lifecycle_preflight_token",
                  {{"input",
                    {{"ownerType", c.owner_type},
                     {"ownerId", owner},
                     {"expectedStateDigest", preflight["stateDigest"]},
                     {"sessionDigest", ""},
                     {"externalDependencyDigest", ""}}}}),
              c.refusal);
  }
}

// R exists only as a run here, but the rows below use its id where an experiment's id belongs. A
// query that matched ids without regard to the owner type would count them.
TEST_F(Preflight, ARunNeverReportsTheKindsOfExperiments) {
  // Rows of experiment-only kinds that name the run's id, made without foreign keys.
  add_experiment("P");
  add_run("R", "P");
  // A run whose parent experiment is named R; no such experiment exists, hence the insert without
  // foreign keys.
  insert_filled("experiment_runs", run_row("child", "R"), false);
  insert_filled("findings", {{"id", "fi"}, {"experiment_id", "R"}}, false);
  insert_filled("outputs", {{"id", "o"}, {"experiment_id", "R"}}, false);
  insert_filled("experiment_manuscript_switch_recoveries", {{"operation_id", "x"}, {"experiment_id", "R"},
                                                            {"phase", "prepared"}}, false);
  // The owner is the pair of type and id, so this row speaks of an experiment called R and must
  // not be taken for the run.
  insert_filled("manuscript_save_as_operations", {{"operation_id", "s"}, {"owner_type", "experiment"},
                                                  {"owner_id", "R"}, {"channel", "primary"}, {"stage", "d1_confirmed"}});
  EXPECT_EQ(inspect("experimentRun", "R")["blockingDependencies"], json::array());
}

// A run may have no binding or one on the primary channel that names only its own file references.
// Anything else is answered with an error instead of a report, so no digest is handed out for such
// a state.
TEST_F(Preflight, BrokenBindingShapesYieldNoReport) {
  struct Case {
    std::string name;
    std::function<void(ExperimentTest&)> make;
  };
  const std::vector<Case> cases = {
      {"two bindings",
       [](ExperimentTest& t) {
         t.insert("manuscript_bindings", binding_row("b1", "experimentRun", "R"));
         // Puts the second binding of the same run on another channel, so the owner now has two.
         t.insert("manuscript_bindings", binding_row("b2", "experimentRun", "R", {{"manuscript_channel", "dedicated_notes"}}));
       }},
      {"a binding off primary",
       [](ExperimentTest& t) {
         // A single binding, so the channel alone is what breaks the shape.
         t.insert("manuscript_bindings", binding_row("b1", "experimentRun", "R", {{"manuscript_channel", "literature_outline"}}));
       }},
      {"naming another owner's file reference",
       [](ExperimentTest& t) {
         // The file reference exists, so the reference itself holds; what is wrong is that its
         // owner is P and not R.
         t.insert("file_refs", file_ref_row("fp", "experiment", "P"));
         t.insert("manuscript_bindings", binding_row("b1", "experimentRun", "R", {{"current_file_ref_id", "fp"}}));
       }},
      {"naming a missing file reference",
       [](ExperimentTest& t) {
         // There is no file reference with the id "gone", so the row can only be made without
         // foreign keys, and the preflight has to notice the gap itself.
         t.insert_filled("manuscript_bindings", binding_row("b1", "experimentRun", "R", {{"default_folder_file_ref_id", "gone"}}),
                         false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, again with bindings before the file references they name.
    exec("DELETE FROM manuscript_bindings; DELETE FROM file_refs; DELETE FROM experiment_runs; DELETE FROM experiments;");
    add_experiment("P");
    add_run("R", "P");
    c.make(*this);
    EXPECT_EQ(err("db_inspect_experiment_run_lifecycle", {{"input", {{"ownerType", "experimentRun"}, {"ownerId", "R"}}}}),
              "LIFECYCLE_BINDING_INVALID");
  }
}

// The digest covers the owner's revision, the blocking counts and the ids of the cleanable rows.
// It does not cover the content of dependent rows, so an equal digest does not mean that nothing
// changed.
TEST_F(Preflight, TheDigestFollowsWhatItCoversAndNothingElse) {
  add_experiment("P");
  add_run("R", "P", {{"updated_at", "u1"}});
  insert_filled("result_metrics", {{"id", "m1"}, {"run_id", "R"}, {"value", "1"}});
  const std::string first = inspect("experimentRun", "R")["stateDigest"];
  // Reading twice must give the same digest, so nothing that varies between calls, such as a
  // clock, may enter it.
  EXPECT_EQ(inspect("experimentRun", "R")["stateDigest"], first);
  // A dependent row that changes without changing a count leaves the digest alone.
  exec("UPDATE result_metrics SET value = '2' WHERE id = 'm1'");
  // The metric's value went from 1 to 2 but there is still one metric, and only the count is
  // covered.
  EXPECT_EQ(inspect("experimentRun", "R")["stateDigest"], first);
  // The revision of the owner is its updated_at, so this stamp alone is enough to change the
  // digest.
  exec("UPDATE experiment_runs SET updated_at = 'u2' WHERE id = 'R'");
  const std::string touched = inspect("experimentRun", "R")["stateDigest"];
  EXPECT_NE(touched, first);
  insert("file_refs", file_ref_row("f", "experimentRun", "R"));
  // Compared with the digest taken after the new revision, not with the first one, so the added
  // file reference is the only difference.
  EXPECT_NE(inspect("experimentRun", "R")["stateDigest"], touched);
}

// Cleanable and blocking are not exclusive: the same file reference can belong to the owner and
// still hold up its deletion.
TEST_F(Preflight, AFileReferenceNamedByAnotherOwnerIsBothListedAndBlocking) {
  add_experiment("P");
  add_run("R", "P");
  insert("file_refs", file_ref_row("R-f", "experimentRun", "R"));
  insert("manuscript_bindings", binding_row("own", "experimentRun", "R", {{"current_file_ref_id", "R-f"}}));
  // The owner's own binding does not count as inbound.
  EXPECT_EQ(inspect("experimentRun", "R")["blockingDependencies"], json::array());
  // Uses another column than the run's own binding did. A reference blocks through
  // default_manuscript_file_ref_id just as it does through current_file_ref_id.
  insert("manuscript_bindings", binding_row("other", "experiment", "P", {{"default_manuscript_file_ref_id", "R-f"}}));
  const json preflight = inspect("experimentRun", "R");
  // The reference stays in the owner's list although it now blocks; the count beside it is the one
  // outside binding, not the two bindings that name it.
  EXPECT_EQ(preflight["fileRefIds"], json::array({"R-f"}));
  EXPECT_EQ(preflight["blockingDependencies"],
            json::array({{{"kind", "fileRefInboundReferences"}, {"count", 1}}}));
}

}  // namespace
}  // namespace tarvend::test::experiment_lifecycle
