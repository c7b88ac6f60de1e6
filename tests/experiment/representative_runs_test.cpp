// Representative runs: positions stay 0..n-1 through adds, removes (also after a
// reorder has changed the rows' storage order), reorders and clean-ups; refusals
// leave the table as it was.
#include <set>

#include "experiment/representative_runs.hpp"
#include "experiment_fixture.hpp"

namespace tarvend::test::experiment_lifecycle {
namespace {

// Starts each test with the experiment exp and its runs a, b and c, none of them representative
// yet. The helpers go through the commands, so a refusal in one of them shows up in the test that
// caused it.
class RepresentativeRuns : public ExperimentTest {
 public:
  // The base class has to set up first, since the rows are added through what it prepares.
  void SetUp() override {
    ExperimentTest::SetUp();
    add_experiment("exp");
    for (const char* run : {"a", "b", "c"}) add_run(run, "exp");
  }
  // The relation id is derived from the run ("a" gives "rel-a"), which is how later checks can
  // name relations. Returns the raw reply text, so key order can be compared.
  std::string add(const std::string& run, const std::string& at = "t-add") {
    return ok_text("db_add_representative_run",
              {{"input", {{"relationId", "rel-" + run}, {"experimentId", "exp"}, {"runId", run}, {"occurredAt", at}}}});
  }
  // "run:position:updatedAt" of every relation of `experiment`, in position order.
  std::string order(const std::string& experiment = "exp") {
    std::string out;
    for (const auto& row : ok("db_list_representative_runs", {{"experimentId", experiment}})) {
      if (!out.empty()) out += ",";
      out += row["runId"].get<std::string>() + ":" + std::to_string(row["sortOrder"].get<int>()) + ":" +
             row["updatedAt"].get<std::string>();
    }
    return out;
  }
  // Expects success; the refusal test calls the command directly.
  json set_order(const json& runs, const std::string& at) {
    return ok("db_set_representative_run_order",
              {{"input", {{"experimentId", "exp"}, {"orderedRunIds", runs}, {"occurredAt", at}}}});
  }
  std::string remove(const std::string& run, const std::string& at) {
    return ok_text("db_remove_representative_run",
              {{"input", {{"experimentId", "exp"}, {"runId", run}, {"occurredAt", at}}}});
  }
};

// A new relation takes the position after the last one, and a removal moves the later ones up by
// one.
TEST_F(RepresentativeRuns, AddsAppendAndRemovalsCloseTheGap) {
  EXPECT_EQ(add("a", "t1"), R"({"id":"rel-a","experimentId":"exp","runId":"a","sortOrder":0,)"
                                   R"("createdAt":"t1","updatedAt":"t1"})");
  add("b", "t2");
  add("c", "t3");
  EXPECT_EQ(order(), "a:0:t1,b:1:t2,c:2:t3");

  // The reply is the removed row as it was.
  EXPECT_EQ(remove("b", "t4"), R"({"id":"rel-b","experimentId":"exp","runId":"b","sortOrder":1,)"
                                      R"("createdAt":"t2","updatedAt":"t2"})");
  // c moves from 2 to 1. a keeps position 0 but gets the new stamp as well, so a removal restamps
  // the relations that remain.
  EXPECT_EQ(order(), "a:0:t4,c:1:t4");
  remove("a", "t5");
  remove("c", "t6");
  EXPECT_EQ(order(), "");
}

TEST_F(RepresentativeRuns, RemovalsAfterAReorderKeepTheOrderDense) {
  for (const char* run : {"a", "b", "c"}) add(run);
  add_run("d", "exp");
  add("d");
  // The relations were added as a, b, c, d, so this order makes the storage order disagree with
  // the positions.
  const json reordered = set_order({"d", "b", "c", "a"}, "t-order");
  EXPECT_EQ(reordered["changed"], true);
  EXPECT_EQ(order(), "d:0:t-order,b:1:t-order,c:2:t-order,a:3:t-order");
  // The rows are now stored against their sort order; each removal's gap must still
  // close without two rows meeting at one position.
  remove("b", "t-1");
  // c goes from 2 to 1 and a from 3 to 2. Taken in storage order, a would reach 2 while c still
  // stood there, so the order of the updates matters.
  EXPECT_EQ(order(), "d:0:t-1,c:1:t-1,a:2:t-1");
  remove("d", "t-2");
  EXPECT_EQ(order(), "c:0:t-2,a:1:t-2");
  // The clean-up of a run closes the gap in the same way as a removal: a moves from 1 to 0.
  EXPECT_EQ(ok("db_cleanup_representative_run_relations",
               {{"input", {{"ownerType", "experimentRun"}, {"ownerId", "c"}, {"occurredAt", "t-3"}}}})["removedCount"],
            1);
  EXPECT_EQ(order(), "a:0:t-3");
}

// An order equal to the current one must leave the stamps alone, so that a repeated request does
// not look like a change.
TEST_F(RepresentativeRuns, ReorderingWritesOnlyARealChange) {
  for (const char* run : {"a", "b", "c"}) add(run, "t0");
  const json same = set_order({"a", "b", "c"}, "t-same");
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(order(), "a:0:t0,b:1:t0,c:2:t0");
  // Reversing three leaves b at position 1, yet b is restamped too: once anything moves, the whole
  // order is written.
  const json reversed = set_order({"c", "b", "a"}, "t-rev");
  EXPECT_EQ(reversed["changed"], true);
  EXPECT_EQ(reversed["representativeRuns"].size(), 3u);
  EXPECT_EQ(reversed["representativeRuns"][0]["runId"], "c");
  // Reordering updates the rows in place, so the time a relation was made survives it.
  EXPECT_EQ(reversed["representativeRuns"][0]["createdAt"], "t0");
  EXPECT_EQ(order(), "c:0:t-rev,b:1:t-rev,a:2:t-rev");

  add_experiment("empty");
  // An empty order for an experiment without relations matches the current state, so it is
  // accepted as no change.
  EXPECT_EQ(ok_text("db_set_representative_run_order",
                    {{"input", {{"experimentId", "empty"}, {"orderedRunIds", json::array()}, {"occurredAt", "t"}}}}),
            R"({"representativeRuns":[],"changed":false})");
}

// Each input is meant to break one rule while the others hold, so the expected error names the
// check that stopped it.
TEST_F(RepresentativeRuns, RefusalsLeaveTheTableAsItWas) {
  add_experiment("other");
  add_experiment("gone", {{"deleted_at", "d"}});
  add_run("foreign", "other");
  // The parent is right and only the project differs, so this run gets past the parent check and
  // fails the next one.
  add_run("moved", "exp", {{"project_id", "p2"}});
  add_run("hidden", "exp", {{"deleted_at", "d"}});
  // a and b become representatives and c does not. That leaves c as a run that is eligible but
  // unselected for the cases below.
  add("a");
  add("b");
  struct Case {
    std::string command;
    json input;
    std::string error;
  };
  auto add_input = [](const std::string& relation, const std::string& experiment, const std::string& run) {
    return json{{"relationId", relation}, {"experimentId", experiment}, {"runId", run}, {"occurredAt", "t"}};
  };
  auto order_input = [](const json& runs) {
    return json{{"experimentId", "exp"}, {"orderedRunIds", runs}, {"occurredAt", "t"}};
  };
  // The experiment is judged before the run: a does not belong to "gone", but the deleted
  // experiment is reported. An order must name exactly the current relations. {"a","a"} has the
  // right length and needs its own duplicate check; {"a","c"} has the right length too, but a
  // wrong member. Adding c under the id rel-a passes the checks and fails only in the insert, so
  // the database's message comes through.
  const std::vector<Case> cases = {
      {"db_add_representative_run", add_input("r1", "exp", "a"), "REPRESENTATIVE_RUN_ALREADY_SELECTED"},
      {"db_add_representative_run", add_input("r1", "exp", "foreign"), "REPRESENTATIVE_RUN_PARENT_MISMATCH"},
      {"db_add_representative_run", add_input("r1", "exp", "moved"), "REPRESENTATIVE_RUN_PROJECT_MISMATCH"},
      {"db_add_representative_run", add_input("r1", "exp", "hidden"), "REPRESENTATIVE_RUN_DELETED"},
      {"db_add_representative_run", add_input("r1", "exp", "nobody"), "REPRESENTATIVE_RUN_NOT_FOUND"},
      {"db_add_representative_run", add_input("r1", "nowhere", "a"), "REPRESENTATIVE_EXPERIMENT_NOT_FOUND"},
      {"db_add_representative_run", add_input("r1", "gone", "a"), "REPRESENTATIVE_EXPERIMENT_DELETED"},
      {"db_add_representative_run", add_input("rel-a", "exp", "c"),
       "REPRESENTATIVE_RUN_DATABASE_ERROR: insert representative relation: UNIQUE constraint failed: "
       "experiment_representative_runs.id"},
      {"db_remove_representative_run", {{"experimentId", "exp"}, {"runId", "c"}, {"occurredAt", "t"}},
       "REPRESENTATIVE_RUN_RELATION_NOT_FOUND"},
      {"db_remove_representative_run", {{"experimentId", "exp"}, {"runId", "hidden"}, {"occurredAt", "t"}},
       "REPRESENTATIVE_RUN_DELETED"},
      {"db_set_representative_run_order", order_input({"a", "a"}), "REPRESENTATIVE_RUN_DUPLICATE_ORDER_INPUT"},
      {"db_set_representative_run_order", order_input({"a"}), "REPRESENTATIVE_RUN_ORDER_INVALID"},
      {"db_set_representative_run_order", order_input({"a", "b", "c"}), "REPRESENTATIVE_RUN_ORDER_INVALID"},
      {"db_set_representative_run_order", order_input({"a", "c"}), "REPRESENTATIVE_RUN_ORDER_INVALID"},
  };
  // One snapshot serves all cases, so a write that slipped through would fail its own case and
  // every later one.
  const std::string before = dump_table("experiment_representative_runs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input.dump());
    EXPECT_EQ(err(c.command, {{"input", c.input}}), c.error);
    EXPECT_EQ(dump_table("experiment_representative_runs"), before);
  }
}

TEST_F(RepresentativeRuns, ASoftDeletedRunStaysListedButBlocksReordersAndHidesFromTheAggregate) {
  // Texts are trimmed for the aggregate, and one that is blank afterwards becomes null. U+3000,
  // the ideographic space, counts as blank, so the conclusion comes out null.
  exec("UPDATE experiment_runs SET title = '  Spaced title\t', rating = '  ', condition_summary = ' cond ', "
       "conclusion = '\u3000' WHERE id = 'a'");
  for (const char* run : {"a", "b", "c"}) add(run);
  // Changes the run's row directly, so its relation stays in place at position 1.
  exec("UPDATE experiment_runs SET deleted_at = 'd' WHERE id = 'b'");

  EXPECT_EQ(order(), "a:0:t-add,b:1:t-add,c:2:t-add");
  // The order names exactly the three listed relations, so the deleted run b is the only ground
  // for refusal.
  EXPECT_EQ(err("db_set_representative_run_order",
                {{"input", {{"experimentId", "exp"}, {"orderedRunIds", {"a", "b", "c"}}, {"occurredAt", "t"}}}}),
            "REPRESENTATIVE_RUN_DELETED");
  // The text is kept beside the parsed form because the check below compares key order as well.
  const std::string aggregate_text = ok_text("db_get_representative_run_aggregate", {{"experimentId", "exp"}});
  const json aggregate = json::parse(aggregate_text);
  EXPECT_EQ(aggregate["representativeRunCount"], 2);
  ASSERT_EQ(aggregate["representativeRuns"].size(), 2u);
  EXPECT_NE(aggregate_text.find(
                R"({"relationId":"rel-a","runId":"a","displayTitle":"Spaced title","rating":null,"sortOrder":0,)"
            R"("structuredOutline":{"conditionSummary":"cond","variableParameterSummary":null,"methodSummary":null,)"
            R"("resultSummary":null,"conclusion":null,"summaryOther":null}})"),
            std::string::npos)
      << aggregate_text;
  // The aggregate leaves b out but does not renumber: c still shows position 2, as in the full
  // list.
  EXPECT_EQ(aggregate["representativeRuns"][1]["sortOrder"], 2);

  add_experiment("bare");
  EXPECT_EQ(ok_text("db_get_representative_run_aggregate", {{"experimentId", "bare"}}),
            R"({"experimentId":"bare","representativeRunCount":0,"representativeRuns":[]})");
}

TEST_F(RepresentativeRuns, CleanUpTakesAnOwnersRelationsWhateverItsState) {
  add_experiment("second");
  add_run("s1", "second");
  for (const char* run : {"a", "b", "c"}) add(run);
  // A run that is another experiment's representative too cannot exist through the
  // commands; the clean-up of a run covers every experiment all the same.
  insert("experiment_representative_runs", {{"id", "rel-s1"}, {"experiment_id", "second"}, {"run_id", "s1"},
                                            {"sort_order", 0}, {"created_at", "t"}, {"updated_at", "t"}});
  // Written straight to the table, since adding b to "second" would be refused for its parent.
  insert("experiment_representative_runs", {{"id", "rel-sb"}, {"experiment_id", "second"}, {"run_id", "b"},
                                            {"sort_order", 1}, {"created_at", "t"}, {"updated_at", "t"}});
  const json run_cleanup = ok("db_cleanup_representative_run_relations",
                              {{"input", {{"ownerType", "experimentRun"}, {"ownerId", "b"}, {"occurredAt", "t-c"}}}});
  EXPECT_EQ(run_cleanup["removedCount"], 2);
  // Two relations were removed but they concern one run, so the list of runs holds b once.
  EXPECT_EQ(run_cleanup["relationIds"], json::array({"rel-b", "rel-sb"}));
  EXPECT_EQ(run_cleanup["runIds"], json::array({"b"}));
  // Compared as sets, so the order in which the experiments are listed is left open.
  EXPECT_EQ(std::set<std::string>(run_cleanup["experimentIds"].begin(), run_cleanup["experimentIds"].end()),
            (std::set<std::string>{"exp", "second"}));
  // Both experiments are closed up after the removal. c moves from 2 to 1 here, and s1 in the
  // other experiment keeps position 0 but takes the new stamp.
  EXPECT_EQ(order(), "a:0:t-c,c:1:t-c");
  EXPECT_EQ(order("second"), "s1:0:t-c");

  // A soft-deleted experiment is refused by every command but the clean-up.
  exec("UPDATE experiments SET deleted_at = 'd' WHERE id = 'exp'");
  EXPECT_EQ(err("db_list_representative_runs", {{"experimentId", "exp"}}), "REPRESENTATIVE_EXPERIMENT_DELETED");
  EXPECT_EQ(err("db_get_representative_run_aggregate", {{"experimentId", "exp"}}), "REPRESENTATIVE_EXPERIMENT_DELETED");
  // With the experiment as owner all its remaining relations go, although it is soft-deleted.
  EXPECT_EQ(ok_text("db_cleanup_representative_run_relations",
                    {{"input", {{"ownerType", "experiment"}, {"ownerId", "exp"}, {"occurredAt", "t"}}}}),
            R"({"removedCount":2,"relationIds":["rel-a","rel-c"],"experimentIds":["exp"],"runIds":["a","c"]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_representative_runs WHERE experiment_id = 'exp'"), 0);
  // An owner that does not exist is no error: there is nothing to remove, and the reply says so
  // with zero and empty lists. Repeating a clean-up is therefore harmless.
  EXPECT_EQ(ok_text("db_cleanup_representative_run_relations",
                    {{"input", {{"ownerType", "experimentRun"}, {"ownerId", "nobody"}, {"occurredAt", "t"}}}}),
            R"({"removedCount":0,"relationIds":[],"experimentIds":[],"runIds":[]})");
  // Here the owner type is checked while the arguments are read, so a wrong one gives an argument
  // error and not a lifecycle or representative-run code.
  EXPECT_EQ(err("db_cleanup_representative_run_relations",
                {{"input", {{"ownerType", "run"}, {"ownerId", "a"}, {"occurredAt", "t"}}}}),
            "invalid args `input` for command `db_cleanup_representative_run_relations`: unknown variant `run`, "
            "expected `experiment` or `experimentRun`");
}

}  // namespace
}  // namespace tarvend::test::experiment_lifecycle
