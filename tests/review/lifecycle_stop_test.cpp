// Every lifecycle step failed, or its process ended, at each of its points: at
// BEGIN, before each write statement, at COMMIT, and after a COMMIT that landed.
// Afterwards the action stands at its stored stage with exactly the effects of the
// stages that committed; the step repeated with the same input replays or applies
// once, and driving the action on completes it. A COMMIT that really fails loses the
// stage and the retry with the same expectations advances.
#include "common/fault_point.hpp"
#include "lifecycle_fixture.hpp"
#include "review/input_readers.hpp"
#include "store/db.hpp"

namespace tarvend::test::review_lifecycle {
namespace {

using Operation = std::function<review::LifecycleResult<review::ActionRecord>(sqlite::Connection&, const json&)>;

template <class Reader, class Op>
Operation typed(Reader reader, Op op) {
  return [reader, op](sqlite::Connection& db, const json& input) -> review::LifecycleResult<review::ActionRecord> {
    auto read = reader(input);
    if (!read) return std::unexpected(review::refusal("test_input", read.error()));
    return op(db, *read, fixed_now("2025-04-01T00:00:00+00:00"));
  };
}

struct Step {
  const char* name;
  bool restore;          // on the restore road, after a completed soft delete
  const char* before;    // the stage the step starts from ("" for none)
  const char* after;     // the stage it moves to
  std::uint64_t writes;  // its write statements when it applies
  Operation operation;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> all = {
      {"prepare", false, "", "prepared", 1, typed(review::read_prepare_action_input, review::prepare_action)},
      {"planning", false, "prepared", "planning_committed", 1,
       typed(review::read_record_planning_commit_input, review::record_planning_commit)},
      {"log", false, "planning_committed", "operation_log_recorded", 2,
       typed(review::read_operation_log_effect_input, review::record_operation_log)},
      {"recycle create", false, "operation_log_recorded", "recycle_effect_recorded", 2,
       typed(review::read_recycle_create_effect_input, review::record_recycle_create)},
      {"complete", false, "recycle_effect_recorded", "completed", 1,
       typed(review::read_complete_action_input, review::complete_action)},
      {"failure", false, "planning_committed", "planning_committed", 1,
       typed(review::read_record_action_failure_input, review::record_action_failure)},
      {"restore prepare", true, "", "prepared", 1, typed(review::read_prepare_action_input, review::prepare_action)},
      {"recycle restore", true, "operation_log_recorded", "recycle_effect_recorded", 2,
       typed(review::read_recycle_restore_effect_input, review::record_recycle_restore)},
  };
  return all;
}

struct Stop {
  const char* point;
  std::uint64_t nth;
  bool lands;
};

std::vector<Stop> stops_of(const Step& step) {
  std::vector<Stop> out = {{"store.begin", 1, false}};
  for (std::uint64_t i = 1; i <= step.writes; ++i) out.push_back({"store.write", i, false});
  out.push_back({"store.commit", 1, false});
  out.push_back({"store.commit.after", 1, true});
  return out;
}

class Stops : public LifecycleTest {
 public:
  // An action of a new review at the stage the step starts from, and the step's input.
  std::pair<json, json> arrange(const Step& step, const std::string& tag) {
    const std::string review = "r-" + tag;
    const std::string id = "a-" + tag;
    json plan = soft_delete_plan(id, review);
    if (step.restore) {
      soft_deleted("d-" + tag, review);
      plan = restore_plan(id, review, "d-" + tag);
    }
    if (std::string(step.before).empty()) return {json(), plan};
    json action = prepare(plan);
    while (action["currentStage"] != step.before) action = advance(action);
    const std::string name = step.name;
    if (name == "planning") return {action, planning_input(action)};
    if (name == "log") return {action, log_input(action)};
    if (name == "recycle create") return {action, recycle_create_input(action)};
    if (name == "recycle restore") return {action, recycle_restore_input(action)};
    if (name == "complete") return {action, complete_input(action)};
    return {action,
            {{"lifecycleActionId", id}, {"expectedRevision", action["revision"]}, {"expectedStage", action["currentStage"]},
             {"errorCode", "review_lifecycle_retryable_failure"}, {"retryable", true}, {"terminalResult", nullptr}}};
  }

  json advance(const json& action) {
    const std::string stage = action["currentStage"];
    if (stage == "prepared") return planning(action);
    if (stage == "planning_committed") return log(action);
    if (stage == "operation_log_recorded") {
      return action["operationType"] == "review_soft_delete" ? recycle_create(action) : recycle_restore(action);
    }
    return complete(action);
  }

  // The action's stored stage ("" without a row) and its effects: log rows, entries
  // it created, entries it made terminal.
  std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t> state(const std::string& id) const {
    const std::string stage = text("SELECT current_stage FROM review_lifecycle_actions WHERE lifecycle_action_id = '" + id + "'");
    return {stage == "<none>" ? "" : stage,
            count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id = '" + id + "'"),
            count("SELECT COUNT(*) FROM recycle_entries WHERE created_by_lifecycle_action_id = '" + id + "'"),
            count("SELECT COUNT(*) FROM recycle_entries WHERE terminal_lifecycle_action_id = '" + id + "'")};
  }

  static std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t> effects_at(const std::string& stage,
                                                                                     bool restore) {
    const int rank = stage.empty() ? -1 : *review::stage_rank(stage);
    return {stage, rank >= 2 ? 1 : 0, !restore && rank >= 3 ? 1 : 0, restore && rank >= 3 ? 1 : 0};
  }

  // After the stop: the step again with the same input, then on to the end.
  void repeat_and_finish(const Step& step, const json& input, const std::string& id) {
    auto again = step.operation(db(), input);
    if (std::string(step.name) == "failure" && !again) {
      // A retryable failure that landed moved the revision: its repeat is stale.
      EXPECT_EQ(again.error().message, "failure stage CAS expectation failed");
    } else {
      ASSERT_TRUE(again) << again.error().code << ": " << again.error().message;
      EXPECT_EQ(again->current_stage, step.after);
    }
    const json done = drive(ok("readback_review_lifecycle_action", {{"lifecycleActionId", id}}));
    EXPECT_EQ(done["terminalResult"], "completed");
    EXPECT_EQ(state(id), effects_at("completed", step.restore));
  }
};

TEST_F(Stops, AStepThatFailsAtAnyPointLeavesItsStageOrTheNextAndFinishes) {
  int n = 0;
  for (const auto& step : steps()) {
    for (const auto& stop : stops_of(step)) {
      const std::string tag = "f" + std::to_string(n++);
      SCOPED_TRACE(std::string(step.name) + " " + stop.point + "@" + std::to_string(stop.nth));
      auto [action, input] = arrange(step, tag);
      const std::string id = "a-" + tag;
      fault::arm(stop.point, fault::Action::Fail, stop.nth, "injected");
      auto failed = step.operation(db(), input);
      fault::disarm_all();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, "review_lifecycle_storage_failure");
      EXPECT_TRUE(failed.error().retryable);
      EXPECT_TRUE(failed.error().message.ends_with("injected")) << failed.error().message;
      EXPECT_EQ(state(id), effects_at(stop.lands ? step.after : step.before, step.restore));
      repeat_and_finish(step, input, id);
    }
  }
}

TEST_F(Stops, AProcessEndedAtAnyPointLeavesItsStageOrTheNextAndFinishes) {
  int n = 0;
  for (const auto& step : steps()) {
    for (const auto& stop : stops_of(step)) {
      const std::string tag = "x" + std::to_string(n++);
      SCOPED_TRACE(std::string(step.name) + " " + stop.point + "@" + std::to_string(stop.nth));
      auto [action, input] = arrange(step, tag);
      const std::string id = "a-" + tag;
      const auto path = database_path_;
      const Operation operation = step.operation;
      const json sent = input;
      connection_.reset();
      const int status = run_in_child([&] {
        fault::arm(stop.point, fault::Action::Exit, stop.nth);
        auto conn = sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
        if (!conn) std::_Exit(3);
        (void)operation(*conn, sent);
        std::_Exit(4);  // the point was never reached
      });
      ASSERT_EQ(status, fault::kDefaultExitStatus);
      EXPECT_EQ(state(id), effects_at(stop.lands ? step.after : step.before, step.restore));
      repeat_and_finish(step, input, id);
    }
  }
}

TEST_F(Stops, ACommitThatReallyFailsLosesTheStageAndTheRetryAdvances) {
  json action = log(planning(prepare(soft_delete_plan("a1", "r1"))));
  // Every change of an action leaves a row that names a missing parent; the deferred
  // reference lets the statements pass and fails the COMMIT itself.
  exec("CREATE TABLE commit_blocker (action_id TEXT REFERENCES review_lifecycle_actions(lifecycle_action_id) "
       "DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER commit_blocker_on_action AFTER UPDATE ON review_lifecycle_actions BEGIN "
       "INSERT INTO commit_blocker VALUES ('missing'); END;");
  const std::string before = dump_table("review_lifecycle_actions") + dump_table("recycle_entries");
  const json input = recycle_create_input(action);
  const json refused = err("record_review_lifecycle_recycle_create", {{"input", input}});
  EXPECT_EQ(refused, json({{"code", "review_lifecycle_storage_failure"},
                           {"message", "FOREIGN KEY constraint failed"},
                           {"retryable", true}}));
  EXPECT_EQ(dump_table("review_lifecycle_actions") + dump_table("recycle_entries"), before);
  exec("DROP TRIGGER commit_blocker_on_action; DROP TABLE commit_blocker;");
  const json created = ok("record_review_lifecycle_recycle_create", {{"input", input}});
  EXPECT_EQ(created["currentStage"], "recycle_effect_recorded");
  EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries WHERE created_by_lifecycle_action_id = 'a1'"), 1);
}

TEST_F(Stops, AWriterHoldingTheDatabaseMakesTheBeginARetryableFailure) {
  const json action = prepare(soft_delete_plan("a1", "r1"));
  exec("BEGIN IMMEDIATE");
  auto other = sqlite::Connection::open(database_path_.string(), store::kReadWriteOpenFlags, 10);
  ASSERT_TRUE(other);
  auto refused = review::record_planning_commit(*other, *review::read_record_planning_commit_input(planning_input(action)),
                                                fixed_now("t"));
  exec("ROLLBACK");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_TRUE(refused.error().message.starts_with("Planning stage begin failed: ")) << refused.error().message;
}

}  // namespace
}  // namespace tarvend::test::review_lifecycle
