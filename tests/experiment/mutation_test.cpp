// Soft delete and restore: the owner row and its operation-log row change together
// or not at all, also when the process fails or ends at any statement.
#include "common/fault_point.hpp"
#include "experiment/input_readers.hpp"
#include "experiment_fixture.hpp"
#include "store/db.hpp"

namespace tarvend::test::experiment_lifecycle {
namespace {

using Mutation = ExperimentTest;

// Two fixtures test the same change at different levels. Mutation sends commands by name with JSON
// input and compares replies, owner rows and log rows; MutationStops calls mutate_owner directly
// with a fault armed and checks after each round that the owner row and its log row have moved
// together. The table kMutationStops feeds both a test in which a step reports an error and one in
// which the process exits there. Log ids are derived from operation ids, so a round that is to
// write its log row needs an id of its own. Two further tests cover clock conversion and input
// reading without the fixture.
json mutation_input(const std::string& type, const std::string& id, const std::string& at, const std::string& op) {
  return {{"input", {{"ownerType", type}, {"ownerId", id}, {"occurredAt", at}, {"operationId", op}}}};
}

// The text is compared whole, so the order of keys counts, here alphabetical at both levels. The
// operation id reappears as correlationId.
std::string expected_feedback(const std::string& type, const std::string& id, const std::string& op,
                              const std::string& from, const std::string& to) {
  return R"({"lifecycle":{"bindingCleanupCount":0,"blockingDependencyCode":null,"correlationId":")" + op +
         R"(","fileRefCleanupCount":0,"newLifecycleState":")" + to + R"(","ownerId":")" + id +
         R"(","ownerType":")" + type + R"(","physicalFileActionCount":0,"preflightCorrelationId":null,)"
         R"("previousLifecycleState":")" + from + R"(","representativeCleanupCount":0},"status":"success"})";
}

TEST_F(Mutation, SoftDeleteRepeatAndRestoreEachWriteTheirLogRow) {
  add_experiment("exp");
  add_run("run", "exp");
  for (const auto& [type, id, table] : {std::tuple{"experiment", "exp", "experiments"},
                                        std::tuple{"experimentRun", "run", "experiment_runs"}}) {
    SCOPED_TRACE(type);
    const std::string where = std::string(" FROM ") + table + " WHERE id = '" + id + "'";
    const std::string op = std::string("del-") + id;

    // The text "not a time" is accepted and stored as it stands: occurredAt need not be a valid
    // time, and it ends up in deleted_at and updated_at of the owner as well as in the log row's
    // times.
    EXPECT_EQ(call("db_soft_delete_experiment_run_metadata", mutation_input(type, id, "not a time", op))->dump(),
              std::string(R"({"status":"success","ownerType":")") + type + R"(","ownerId":")" + id +
                  R"(","changed":true,"operationLogId":"operation-log-)" + op + R"(","physicalFileActionCount":0})");
    EXPECT_EQ(text("SELECT deleted_at" + where), "not a time");
    EXPECT_EQ(text("SELECT updated_at" + where), "not a time");
    // json_array keeps NULL apart from an empty text and numbers apart from strings, so one
    // comparison checks the columns together with their types.
    EXPECT_EQ(text("SELECT json_array(id, operation_type, source, module, status, risk_level, target, summary, "
                   "related_entities, impact_summary, confirmation, warnings, errors, skipped, is_recoverable, "
                   "recycle_entry_id, actor_id, actor_label, refresh_keys, schema_version, created_at, updated_at, "
                   "deleted_at, lifecycle_action_id, effect_type, formal_switch_operation_id) FROM operation_logs "
                   "WHERE id = 'operation-log-" + op + "'"),
              json::array({"operation-log-" + op, "delete", "user", "experiment", "success", "high",
                           std::string(R"({"entityId":")") + id + R"(","entityType":")" + type + R"("})",
                           std::string(type) + " metadata lifecycle committed.", "[]", nullptr, nullptr, "[]", "[]",
                           "[]", 0, nullptr, "local-user", "Local user",
                           R"(["experiment.changed","experimentRun.changed","fileRef.changed","operationLog.changed"])",
                           1, "not a time", "not a time", nullptr, nullptr, nullptr, nullptr})
                  .dump());
    EXPECT_EQ(text("SELECT feedback FROM operation_logs WHERE id = 'operation-log-" + op + "'"),
              expected_feedback(type, id, op, "active", "deleted"));

    // A repeat changes nothing, not even with a new operation id.
    const auto logs = count("SELECT COUNT(*) FROM operation_logs");
    // updated_at has to keep the time of the first delete, not become "later", and the log id is
    // null since no row was written.
    const json repeat = ok("db_soft_delete_experiment_run_metadata", mutation_input(type, id, "later", "again"));
    EXPECT_EQ(repeat["changed"], false);
    EXPECT_TRUE(repeat["operationLogId"].is_null());
    EXPECT_EQ(text("SELECT updated_at" + where), "not a time");
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), logs);

    const std::string back = std::string("res-") + id;
    const json restored = ok("db_restore_experiment_run_metadata", mutation_input(type, id, "t-restore", back));
    EXPECT_EQ(restored["changed"], true);
    EXPECT_EQ(restored["operationLogId"], "operation-log-" + back);
    EXPECT_EQ(text("SELECT deleted_at" + where), "");
    EXPECT_EQ(text("SELECT updated_at" + where), "t-restore");
    EXPECT_EQ(text("SELECT operation_type || '|' || created_at FROM operation_logs WHERE id = 'operation-log-" + back +
                   "'"),
              "restore|t-restore");
    EXPECT_EQ(text("SELECT feedback FROM operation_logs WHERE id = 'operation-log-" + back + "'"),
              expected_feedback(type, id, back, "deleted", "active"));

    // Not symmetrical with delete: repeating a delete succeeds with changed false, while restoring
    // an active owner is an error and writes no log row.
    EXPECT_EQ(err("db_restore_experiment_run_metadata", mutation_input(type, id, "t", "once-more")),
              "LIFECYCLE_OWNER_NOT_DELETED");
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'operation-log-once-more'"), 0);
  }
}

TEST_F(Mutation, OwnersChangeAloneAndAMissingOneIsNotFound) {
  add_experiment("exp");
  add_run("run", "exp");
  insert_filled("result_metrics", {{"id", "m"}, {"run_id", "run"}, {"experiment_id", "exp"}});
  soft_delete("experiment", "exp", "op-exp");
  // The experiment's run and dependents stay as they were; its preflight reports
  // the same dependencies.
  EXPECT_EQ(text("SELECT deleted_at FROM experiment_runs WHERE id = 'run'"), "");
  const json preflight = inspect("experiment", "exp");
  EXPECT_EQ(preflight["deleted"], true);
  EXPECT_EQ(preflight["blockingDependencies"],
            json::parse(R"([{"kind":"runs","count":1},{"kind":"metrics","count":1}])"));
  // A run can be soft-deleted and restored while its experiment is soft-deleted.
  soft_delete("experimentRun", "run", "op-run");
  EXPECT_EQ(ok("db_restore_experiment_run_metadata", mutation_input("experimentRun", "run", "t", "op-back"))["changed"],
            true);
  EXPECT_EQ(err("db_soft_delete_experiment_run_metadata", mutation_input("experimentRun", "nobody", "t", "op-x")),
            "LIFECYCLE_OWNER_NOT_FOUND");
}

// The log id is built from the operation id, so using "same" twice gives operation-log-same twice
// and the insert breaks the unique key. The owner change belongs to the same transaction and is
// undone with it: b keeps its unset deleted_at and its seeded updated_at.
TEST_F(Mutation, AReusedOperationIdRollsTheChangeBack) {
  add_experiment("a");
  add_experiment("b");
  soft_delete("experiment", "a", "same");
  EXPECT_EQ(err("db_soft_delete_experiment_run_metadata", mutation_input("experiment", "b", "t", "same")),
            "LIFECYCLE_TRANSACTION_FAILED: UNIQUE constraint failed: operation_logs.id");
  EXPECT_EQ(text("SELECT deleted_at FROM experiments WHERE id = 'b'"), "");
  EXPECT_EQ(text("SELECT updated_at FROM experiments WHERE id = 'b'"), "2024-02-29T09:30:00.000Z");
}

// Where a soft delete or restore can stop: before its statements, at each of its two
// write statements, at COMMIT, and after a COMMIT that landed.
struct StopPoint {
  const char* point;
  // Counts from 1: store.write with 2 lets the first write pass and stops at the second.
  std::uint64_t nth;
  bool lands;  // whether the change and its log row are there afterwards
};
// The last entry differs from the rest: the commit has already taken effect, so with Action::Fail
// the caller gets an error although the change is there.
constexpr StopPoint kMutationStops[] = {
    {"store.begin", 1, false}, {"store.write", 1, false},       {"store.write", 2, false},
    {"store.commit", 1, false}, {"store.commit.after", 1, true},
};

class MutationStops : public ExperimentTest {
 public:
  // The owner's deleted_at and the number of log rows of `op`.
  std::pair<std::string, std::int64_t> state(const std::string& op) const {
    return {text("SELECT deleted_at FROM experiments WHERE id = 'exp'"),
            count("SELECT COUNT(*) FROM operation_logs WHERE id = 'operation-log-" + op + "'")};
  }
  // The time is t- plus the operation id, so deleted_at tells which round wrote it:
  // d-store.commit.after-1 leaves t-d-store.commit.after-1.
  experiment::LifecycleMutationInput input(const std::string& op) const {
    return {"experiment", "exp", "t-" + op, op};
  }
};

// The first pass deletes an active owner, the second restores a deleted one. A stop that does not
// land leaves the starting state for the next round by itself; one that lands has to be set back
// by an update.
TEST_F(MutationStops, AFailureAtAnyStepLeavesTheOldStateWithoutItsLogRow) {
  add_experiment("exp");
  for (const bool restore : {false, true}) {
    for (const auto& stop : kMutationStops) {
      const std::string op = std::string(restore ? "r-" : "d-") + stop.point + "-" + std::to_string(stop.nth);
      SCOPED_TRACE(op);
      const auto before = state(op);
      fault::arm(stop.point, fault::Action::Fail, stop.nth, "injected");
      auto& conn = db();
      auto result = experiment::mutate_owner(conn, input(op), restore);
      // Comes before the first assertion, which can leave the test early; a fault left armed could
      // reach into later database work.
      fault::disarm_all();
      ASSERT_FALSE(result);
      // The error is the same whether or not the commit landed, so it alone does not tell a caller
      // whether the change took effect.
      EXPECT_EQ(result.error(), "LIFECYCLE_TRANSACTION_FAILED: injected");
      const auto after = state(op);
      if (stop.lands) {
        EXPECT_EQ(after.first, restore ? "" : "t-" + op);
        EXPECT_EQ(after.second, 1);
      } else {
        EXPECT_EQ(after, before);
      }
      // Put the owner where this round started when the change landed.
      if (stop.lands) exec(std::string("UPDATE experiments SET deleted_at = ") + (restore ? "'d'" : "NULL"));
    }
    exec("UPDATE experiments SET deleted_at = 'd'");
  }
}

// Here the step ends the process, so no code of the program gets to roll back; an unfinished
// transaction must be gone when the parent reads the database again, which rests on SQLite's own
// journal handling.
TEST_F(MutationStops, AProcessEndedAtAnyStepLeavesOneStateOrTheOther) {
  add_experiment("exp");
  for (const bool restore : {false, true}) {
    exec(std::string("UPDATE experiments SET deleted_at = ") + (restore ? "'d'" : "NULL"));
    for (const auto& stop : kMutationStops) {
      const std::string op = std::string(restore ? "r-" : "d-") + stop.point + "-" + std::to_string(stop.nth);
      SCOPED_TRACE(op);
      const auto before = state(op);
      const auto path = database_path_;
      const auto in = input(op);
      // The child opens its own connection, since an SQLite connection must not be carried over a
      // fork. The status tells the outcomes apart: the fault's default status is the one expected,
      // 3 means that opening failed, and 4 that mutate_owner returned without reaching the point.
      const int status = in_child([&] {
        fault::arm(stop.point, fault::Action::Exit, stop.nth);
        auto conn = sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
        if (!conn) std::_Exit(3);
        (void)experiment::mutate_owner(*conn, in, restore);
        std::_Exit(4);  // the point was never reached
      });
      EXPECT_EQ(status, fault::kDefaultExitStatus);
      const auto after = state(op);
      if (stop.lands) {
        EXPECT_EQ(after.first, restore ? "" : "t-" + op);
        EXPECT_EQ(after.second, 1);
        exec(std::string("UPDATE experiments SET deleted_at = ") + (restore ? "'d'" : "NULL"));
      } else {
        EXPECT_EQ(after, before);
      }
    }
  }
}

// 1 s and 999,999,999 ns make 1000 + 999 = 1999 ms, with the rest cut off, not rounded up to 2000.
// INT64_MAX seconds times 1000 does not fit in 64 bits and is reported as overflow, and a time
// before 1970 is an error as well, not a negative or wrapped number.
TEST(LifecycleClockReading, MillisecondsAreTruncatedAndOutOfRangeTimesFail) {
  EXPECT_EQ(experiment::unix_time_ms_from(1, 999'999'999).value(), 1999u);
  EXPECT_EQ(experiment::unix_time_ms_from(0, 0).value(), 0u);
  EXPECT_EQ(experiment::unix_time_ms_from(-1, 0).error(),
            "LIFECYCLE_TRANSACTION_FAILED: system clock: time lies before 1970-01-01T00:00:00Z");
  EXPECT_EQ(experiment::unix_time_ms_from(INT64_MAX, 0).error(), "LIFECYCLE_TRANSACTION_FAILED: system clock overflow");
}

TEST(LifecycleInputReaders, ObjectsAndArraysAreReadAndWrongShapesNamed) {
  struct Case {
    json value;
    std::string error;  // empty: read
  };
  // An object may carry unknown keys, which are ignored. An array is read by position, owner type
  // first, and one that is too short is refused with its length in the message.
  const std::vector<Case> cases = {
      {{{"ownerId", "e"}, {"ownerType", "experiment"}, {"other", 1}}, ""},
      {json::array({"experiment", "e"}), ""},
      {json::array({"experiment"}), "invalid length 1, expected struct LifecycleOwnerInput with 2 elements"},
      {{{"ownerType", "experiment"}}, "missing field `ownerId`"},
      {{{"ownerType", "experiment"}, {"ownerId", 5}}, "invalid type: integer `5`, expected a string"},
      {"experiment", "invalid type: string \"experiment\", expected struct LifecycleOwnerInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = experiment::read_lifecycle_owner_input(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->owner_type, "experiment");
      EXPECT_EQ(read->owner_id, "e");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// The last call doubles as the check that the refused ones changed nothing: it gets a log id,
// whereas a repeat on an already deleted owner would get null.
TEST_F(Mutation, AMalformedInputIsRefusedBeforeAnythingRuns) {
  add_experiment("exp");
  EXPECT_EQ(err("db_soft_delete_experiment_run_metadata",
                {{"input", {{"ownerType", "experiment"}, {"ownerId", "exp"}, {"occurredAt", "t"}}}}),
            "invalid args `input` for command `db_soft_delete_experiment_run_metadata`: missing field `operationId`");
  EXPECT_EQ(err("db_soft_delete_experiment_run_metadata", json::object()),
            "invalid args `input` for command `db_soft_delete_experiment_run_metadata`: command "
            "db_soft_delete_experiment_run_metadata missing required key input");
  // The four values in key order are read like the object.
  EXPECT_EQ(ok("db_soft_delete_experiment_run_metadata", {{"input", json::array({"experiment", "exp", "t", "op"})}})
                ["operationLogId"],
            "operation-log-op");
}

}  // namespace
}  // namespace tarvend::test::experiment_lifecycle
