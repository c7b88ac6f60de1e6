// A process that ends at any point of prepare, planning commit or finalization: at
// BEGIN, before each write statement, at COMMIT and after a COMMIT that landed. Started
// again, the review is either untouched or the step is wholly done (never some
// bindings deleted, never a log row without the completed action); the step repeated
// finishes it, and a later finalization replies with `priorSuccess`. A COMMIT of the
// finalization that really fails changes nothing and its retry completes.
#include "common/fault_point.hpp"
#include "permanent_delete_fixture.hpp"
#include "review/input_readers.hpp"
#include "store/db.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

namespace pd = review::permanent_delete;

enum class StepName { Prepare, PlanningCommit, Finalize };

struct StopStep {
  StepName name;
  const char* label;
  std::uint64_t writes;  // write statements when the step applies (two bindings, two file refs)
};

const std::vector<StopStep> kSteps = {
    {StepName::Prepare, "prepare", 7},  // the action and six targets
    {StepName::PlanningCommit, "planning commit", 1},
    {StepName::Finalize, "finalize", 7},  // two deletes, two file refs, log, recycle entry, action
};

struct StopPoint {
  const char* point;
  std::uint64_t nth;
  bool lands;
};

std::vector<StopPoint> stop_points(const StopStep& step) {
  std::vector<StopPoint> out = {{"store.begin", 1, false}};
  for (std::uint64_t i = 1; i <= step.writes; ++i) out.push_back({"store.write", i, false});
  out.push_back({"store.commit", 1, false});
  out.push_back({"store.commit.after", 1, true});
  return out;
}

// Runs the step on its own connection to the file and reports whether it succeeded.
bool run_step(sqlite::Connection& db, StepName name, const json& input) {
  const auto now = fixed_now("2025-05-01T10:01:00+00:00");
  switch (name) {
    case StepName::Prepare: return pd::prepare(db, *review::read_prepare_permanent_delete_input(input), now).has_value();
    case StepName::PlanningCommit:
      return pd::record_planning_commit(db, *review::read_record_permanent_planning_commit_input(input), now).has_value();
    case StepName::Finalize: return pd::finalize(db, *review::read_finalize_permanent_delete_input(input)).has_value();
  }
  return false;
}

class PermanentDeleteStops : public PermanentDeleteTest {
 public:
  // A soft-deleted review with two bindings and two file references, its action
  // brought to where `step` starts, and the step's input.
  json arrange(const StopStep& step, const std::string& review) {
    add_review_metadata(review);
    soft_delete(review);
    const json input = prepare_input(plan_for("pd-" + review, review));
    if (step.name == StepName::Prepare) return input;
    const json action = ok("prepare_review_permanent_delete_action", {{"input", input}});
    if (step.name == StepName::PlanningCommit) return planning_commit_input(action);
    return finalize_input(committed(action));
  }

  // What the review's permanent delete has left: the action's stage ("" without one),
  // its targets, and the review's bindings, terminal file references, terminal recycle
  // entry and log rows.
  std::string left(const std::string& review) const {
    const std::string id = "pd-" + review;
    const std::string stage =
        text("SELECT current_stage FROM review_lifecycle_actions WHERE lifecycle_action_id = '" + id + "'");
    return (stage == "<none>" ? std::string() : stage) + "|" +
           std::to_string(count("SELECT COUNT(*) FROM review_lifecycle_action_targets WHERE lifecycle_action_id = '" +
                                id + "'")) +
           "|" + std::to_string(count("SELECT COUNT(*) FROM manuscript_bindings WHERE owner_id = '" + review + "'")) +
           "|" +
           std::to_string(count("SELECT COUNT(*) FROM file_refs WHERE permanent_delete_lifecycle_action_id = '" + id +
                                "'")) +
           "|" +
           std::to_string(count("SELECT COUNT(*) FROM recycle_entries WHERE terminal_lifecycle_action_id = '" + id +
                                "'")) +
           "|" + std::to_string(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id = '" + id + "'"));
  }

  static std::string left_at(const std::string& stage) {
    if (stage.empty()) return "|0|2|0|0|0";
    if (stage == "completed") return "completed|6|0|2|1|1";
    return stage + "|6|2|0|0|0";
  }
};

TEST_F(PermanentDeleteStops, AProcessEndedAtAnyPointLeavesTheReviewUntouchedOrTheStepDone) {
  int n = 0;
  for (const auto& step : kSteps) {
    const std::string before_stage = step.name == StepName::Prepare          ? ""
                                     : step.name == StepName::PlanningCommit ? "prepared"
                                                                             : "planning_committed";
    const std::string after_stage = step.name == StepName::Prepare          ? "prepared"
                                    : step.name == StepName::PlanningCommit ? "planning_committed"
                                                                            : "completed";
    for (const auto& stop : stop_points(step)) {
      SCOPED_TRACE(std::string(step.label) + " " + stop.point + "@" + std::to_string(stop.nth));
      const std::string review = "r" + std::to_string(n++);
      const json input = arrange(step, review);
      const std::string before = metadata_state();
      const auto path = database_path_;
      connection_.reset();
      const int status = run_in_child([&] {
        fault::arm(stop.point, fault::Action::Exit, stop.nth);
        auto conn = sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
        if (!conn) std::_Exit(3);
        (void)conn->exec("PRAGMA foreign_keys = ON;");
        (void)run_step(*conn, step.name, input);
        std::_Exit(4);  // the point was never reached
      });
      ASSERT_EQ(status, fault::kDefaultExitStatus);
      EXPECT_EQ(left(review), left_at(stop.lands ? after_stage : before_stage));
      if (!stop.lands) {
        EXPECT_EQ(metadata_state(), before);
      }

      // Started again: the same step finishes (or replays), then on to the end.
      EXPECT_TRUE(run_step(db(), step.name, input));
      json action = ok("readback_review_permanent_delete_action", {{"lifecycleActionId", "pd-" + review}})["action"];
      if (action["currentStage"] == "prepared") action = committed(action);
      if (action["currentStage"] == "planning_committed") {
        EXPECT_EQ(finalized(action)["priorSuccess"], false);
      }
      EXPECT_EQ(left(review), left_at("completed"));
      EXPECT_EQ(finalized(action)["priorSuccess"], true);
    }
  }
}

TEST_F(PermanentDeleteStops, AFinalizationWhoseCommitReallyFailsChangesNothingAndTheRetryCompletes) {
  const json input = arrange(kSteps[2], "r1");
  // A deferred reference to a missing row, left by the action's completion, lets every
  // statement pass and fails the COMMIT itself.
  exec("CREATE TABLE commit_blocker (action_id TEXT REFERENCES review_lifecycle_actions(lifecycle_action_id) "
       "DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER commit_blocker_on_action AFTER UPDATE ON review_lifecycle_actions BEGIN "
       "INSERT INTO commit_blocker VALUES ('missing'); END;");
  const std::string before = metadata_state();
  EXPECT_EQ(err("finalize_review_permanent_delete_metadata", {{"input", input}}),
            "review_permanent_delete_finalization_commit_failed: FOREIGN KEY constraint failed");
  EXPECT_EQ(metadata_state(), before);
  EXPECT_EQ(left("r1"), left_at("planning_committed"));
  exec("DROP TRIGGER commit_blocker_on_action; DROP TABLE commit_blocker;");
  const json reply = ok("finalize_review_permanent_delete_metadata", {{"input", input}});
  EXPECT_EQ(reply["priorSuccess"], false);
  EXPECT_EQ(left("r1"), left_at("completed"));
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
