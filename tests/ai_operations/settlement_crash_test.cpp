// Settlements and retries in processes that end half-way, attempts that a dead
// process left started, two processes settling one attempt at once, and a database
// another connection holds: nothing half-written, nothing settled twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "invoke_driver.hpp"
#include "settlement_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using nlohmann::json;

// A started chat attempt r1 answering u1 in c1, and in c3 a turn u2 whose attempt f1
// failed, ready to be retried.
class CrashHome : public SettlementHome {
 public:
  // Rows go in from parent to child: the conversation c3 before the message u2, and u2 before the
  // attempt f1 that names it as its trigger.
  CrashHome() {
    add_message("u1", 1, "user");
    add_attempt("r1", 1, "u1");
    {
      auto conn = db();
      insert_row(conn, "ai_conversations",
                 {{"id", "c3"}, {"stable_key", "global-ai-chat/c3"}, {"created_at", "t0"}, {"updated_at", "t0"}});
    }
    add_message("u2", 1, "user", "c3");
    // add_attempt builds its row for c1; conversation_id in the last argument is merged over it
    // and moves the attempt to c3. Sequence 1 is free there, although r1 has it in c1.
    add_attempt("f1", 1, "u2", "failed", {{"conversation_id", "c3"}});
  }
  // Everything a settlement or a retry can write.
  std::string state() const {
    // Snapshots are compared as strings, so the subqueries put the rows in a fixed order before
    // group_concat joins them. Without ifnull an attempt that has no settled_at would give NULL
    // and drop out of the list; with it such an attempt reads like r1:started:-.
    return text("SELECT group_concat(id || ':' || status || ':' || ifnull(settled_at,'-'), ',') FROM "
                "(SELECT * FROM ai_call_attempts ORDER BY id)") +
           " messages=" + std::to_string(count("SELECT COUNT(*) FROM ai_messages")) + " times=" +
           text("SELECT group_concat(updated_at, ',') FROM (SELECT updated_at FROM ai_conversations ORDER BY id)");
  }
  // Runs `command` in a program armed at `point`, which must end the program there.
  void run_ended_at(const std::string& point, const std::string& command, const json& input) const {
    SCOPED_TRACE(point);
    InvokeDriver ended(path(), {{"TARVEND_FAULT_POINTS", point + "=exit"}});
    // A program that ends at the point sends no answer, which the driver reports as null. Exit
    // code 86 shows that the armed point was reached; a run that ends normally gives 0.
    EXPECT_TRUE(ended.call(command, prepare_args(input)).is_null());
    EXPECT_EQ(ended.finish(), 86);
  }
};

// A command, a valid input for it and the points at which its transaction is still open. A write
// added to the command needs its own store.write@N entry here, or ending there goes untested.
struct CrashedCommand {
  std::string command;
  json input;
  std::vector<std::string> uncommitted_points;  // after BEGIN, each write, before COMMIT
};

TEST(SettlementCrash, AProcessEndingBeforeTheCommitLeavesNothingAndAfterItAllOfTheCommand) {
  // The point numbers follow the writes: the success settlement has three, the other two commands
  // have two each. The retry acts on c3, where f1 has already failed; the settlements act on r1 in
  // c1.
  const std::vector<CrashedCommand> commands = {
      {"db_settle_ai_call_attempt_success", success_input("r1"),
       {"store.write@1", "store.write@2", "store.write@3", "store.commit"}},
      {"db_settle_ai_call_attempt_failure", failure_input("r1"), {"store.write@1", "store.write@2", "store.commit"}},
      {"db_prepare_ai_retry_regenerate_attempt", in_conversation("c3", retry_input("r2", "u2", "f1")),
       {"store.write@1", "store.write@2", "store.commit"}},
  };
  for (const CrashedCommand& c : commands) {
    SCOPED_TRACE(c.command);
    CrashHome home;
    const std::string before = home.state();
    // These runs can share one home: each must leave it as it was, so the next starts from the
    // same rows. Only the run past the commit changes it for good, which is why each command gets
    // a new home.
    for (const std::string& point : c.uncommitted_points) {
      home.run_ended_at(point, c.command, c.input);
      EXPECT_EQ(home.state(), before) << point;
    }
    // Here the commit is done but the answer is lost, so the caller cannot know the outcome. The
    // state must differ from before; otherwise the request below would have nothing to replay.
    home.run_ended_at("store.commit.after", c.command, c.input);
    const std::string after = home.state();
    EXPECT_NE(after, before);
    // The next process sees the whole command: sending it again is a replay.
    InvokeDriver next(home.path());
    const json answer = next.ok(c.command, prepare_args(c.input));
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(home.state(), after);
    // A replayed retry still authorises the provider call, as its attempt r2 is only started.
    // Index 1 is r2, since f1 comes first in c3; in c1 the settled r1 stands at index 0.
    if (c.command == "db_prepare_ai_retry_regenerate_attempt") {
      EXPECT_EQ(answer["providerInvocationAuthorized"], true);  // committed, never called
      EXPECT_EQ(answer["readback"]["callAttempts"][1]["status"], "started");
    } else {
      EXPECT_NE(answer["callAttempts"][0]["status"], "started");
    }
  }
}

// No rows are seeded here: the preparation creates the attempt r1 itself, so the test covers the
// whole path from the lost process to the later settlement.
TEST(SettlementCrash, AnAttemptLeftStartedByADeadProcessIsSettledOnceAsOrphaned) {
  SettlementHome home;
  {
    // The process dies right after committing the preparation: the provider was
    // never asked, or its answer is lost.
    InvokeDriver dying(home.path(), {{"TARVEND_FAULT_POINTS", "store.commit.after=exit"}});
    EXPECT_TRUE(dying.call("db_prepare_ai_call_attempt", prepare_args(chat_input("r1"))).is_null());
    EXPECT_EQ(dying.finish(), 86);
  }
  ASSERT_EQ(home.text("SELECT status FROM ai_call_attempts WHERE id='r1'"), "started");
  RequestLines lines;
  // The order of the four requests matters: the orphaned failure is stored first, its repeat is a
  // replay, and the two late outcomes meet an attempt that is already settled.
  const int orphaned = lines.add("db_settle_ai_call_attempt_failure", prepare_args(orphaned_input("r1")));
  const int again = lines.add("db_settle_ai_call_attempt_failure", prepare_args(orphaned_input("r1")));
  const int late_success = lines.add("db_settle_ai_call_attempt_success", prepare_args(success_input("r1")));
  const int late_failure = lines.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("r1")));
  lines.run(home.path());
  const json readback = lines.ok(orphaned);
  const json& attempt = readback["callAttempts"][0];
  EXPECT_EQ(attempt["status"], "failed");
  EXPECT_EQ(attempt["errorCode"], kOrphanedCode);
  EXPECT_EQ(attempt["errorMessage"], kOrphanedMessage);
  EXPECT_EQ(attempt["errorRetryable"], true);
  EXPECT_FALSE(attempt.contains("providerStatus"));
  EXPECT_EQ(readback["retryRegenerate"]["retryEligible"], true);
  EXPECT_EQ(lines.ok(again), readback);
  EXPECT_EQ(lines.err(late_success),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal success cannot be overwritten");
  EXPECT_EQ(lines.err(late_failure),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal outcome cannot be overwritten");
  // The stored time is a day after kSettledAt, which the two late settlements carry, so a late
  // overwrite would show here.
  EXPECT_EQ(home.text("SELECT error_code || ' ' || settled_at FROM ai_call_attempts WHERE id='r1'"),
            std::string(kOrphanedCode) + " 2025-03-02T08:00:00.000Z");
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM ai_messages WHERE role='assistant'"), 0);
}

// Builds the raw line for a process that is not run through a driver. The newline ends the
// request; id 1 can repeat, as each line goes to its own process.
std::string request_line(const std::string& command, const json& input) {
  return json({{"id", 1}, {"cmd", command}, {"args", {{"input", input}}}}).dump() + "\n";
}

TEST(SettlementCrash, TwoProcessesSettlingOneAttemptStoreOneOutcomeAndJudgeTheOtherAsAReplay) {
  // Different outcomes: whichever commits first stands, the other is refused.
  {
    CrashHome home;
    const auto runs = run_invoke_together(home.path(),
        {request_line("db_settle_ai_call_attempt_success", success_input("r1")),
         request_line("db_settle_ai_call_attempt_failure", failure_input("r1"))});
    ASSERT_EQ(runs.size(), 2u);
    // The first output line is the answer. Without a newline find gives npos and substr keeps the
    // whole text; empty output makes json::parse throw, which fails the test.
    const json success = json::parse(runs[0].out.substr(0, runs[0].out.find('\n')));
    const json failure = json::parse(runs[1].out.substr(0, runs[1].out.find('\n')));
    // Either process may win, so the stored status decides which set of expectations applies. The
    // message count ties the outcome to its rows: one assistant message after a success, none
    // after a failure.
    const std::string stored = home.text("SELECT status FROM ai_call_attempts WHERE id='r1'");
    if (stored == "succeeded") {
      EXPECT_TRUE(success.contains("ok")) << success.dump();
      EXPECT_EQ(failure.value("err", ""),
                "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal outcome cannot be overwritten");
      EXPECT_EQ(home.count("SELECT COUNT(*) FROM ai_messages WHERE role='assistant'"), 1);
    } else {
      EXPECT_EQ(stored, "failed");
      EXPECT_TRUE(failure.contains("ok")) << failure.dump();
      EXPECT_EQ(success.value("err", ""),
                "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal success cannot be overwritten");
      EXPECT_EQ(home.count("SELECT COUNT(*) FROM ai_messages WHERE role='assistant'"), 0);
    }
  }
  // The same outcome twice: both answer the readback, one is written.
  {
    CrashHome home;
    const auto runs = run_invoke_together(home.path(),
        {request_line("db_settle_ai_call_attempt_success", success_input("r1")),
         request_line("db_settle_ai_call_attempt_success", success_input("r1"))});
    for (const auto& run : runs) {
      const json answer = json::parse(run.out.substr(0, run.out.find('\n')));
      EXPECT_EQ(answer["ok"]["callAttempts"][0]["status"], "succeeded") << answer.dump();
    }
    // Both processes report success, so their answers cannot show a double write; the count of
    // assistant messages can.
    EXPECT_EQ(home.count("SELECT COUNT(*) FROM ai_messages WHERE role='assistant'"), 1);
  }
}

TEST(SettlementCrash, ALockedDatabaseGivesEachCommandItsOwnCodeAndMessage) {
  CrashHome home;
  const std::string before = home.state();
  auto holder = home.db();
  // BEGIN IMMEDIATE takes the write lock at once, without a write of its own. The holder keeps it
  // until all three requests are answered, and the ROLLBACK leaves no change that state() could
  // pick up.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  RequestLines lines;
  const int success = lines.add("db_settle_ai_call_attempt_success", prepare_args(success_input("r1")));
  const int failure = lines.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("r1")));
  const int retry =
      lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(in_conversation("c3", retry_input("r2", "u2", "f1"))));
  lines.run(home.path());
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  EXPECT_EQ(lines.err(success), "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked");
  EXPECT_EQ(lines.err(failure), "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=database is locked");
  EXPECT_EQ(lines.err(retry),
            "code=retry_regenerate_prepare_failed message=Retry/Regenerate could not acquire the canonical prepare "
            "transaction.");
  EXPECT_EQ(home.state(), before);
}

// A write or COMMIT the database refuses: the settlements pass the database's words
// on under their own code, a retry only its fixed message; nothing is kept.
TEST(SettlementCrash, AFailedWriteOrCommitLeavesNothingAndIsReportedInTheCommandsOwnWords) {
  struct Case {
    std::string point;
    std::string command;
    json input;
    std::string refusal;
  };
  const std::string failed_write = "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=disk gone";
  const json retry = in_conversation("c3", retry_input("r2", "u2", "f1"));
  // For the retry the refusal tells which step failed: the first write creates the attempt, the
  // second updates the conversation, and the commit has a third wording.
  const std::vector<Case> cases = {
      {"store.write@2", "db_settle_ai_call_attempt_success", success_input("r1"), failed_write},
      {"store.write@3", "db_settle_ai_call_attempt_success", success_input("r1"), failed_write},
      {"store.commit", "db_settle_ai_call_attempt_success", success_input("r1"), failed_write},
      {"store.write@1", "db_settle_ai_call_attempt_failure", failure_input("r1"), failed_write},
      {"store.commit", "db_settle_ai_call_attempt_failure", failure_input("r1"), failed_write},
      {"store.write@1", "db_prepare_ai_retry_regenerate_attempt", retry,
       "code=retry_regenerate_prepare_failed message=Retry/Regenerate could not create the canonical CallAttempt."},
      {"store.write@2", "db_prepare_ai_retry_regenerate_attempt", retry,
       "code=retry_regenerate_prepare_failed message=Retry/Regenerate could not update the canonical Conversation."},
      {"store.commit", "db_prepare_ai_retry_regenerate_attempt", retry,
       "code=retry_regenerate_prepare_failed message=Retry/Regenerate canonical preparation could not be committed."},
  };
  // One home serves all the cases, since a refused command must leave the rows as they were. A
  // case that did write would also spoil the ones after it.
  CrashHome home;
  const std::string before = home.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point + " " + c.command);
    // The text after fail: stands in for the database's own message, which is why disk gone turns
    // up in failed_write.
    InvokeDriver failing(home.path(), {{"TARVEND_FAULT_POINTS", c.point + "=fail:disk gone"}});
    EXPECT_EQ(failing.err(c.command, prepare_args(c.input)), c.refusal);
    EXPECT_EQ(failing.finish(), 0);
    EXPECT_EQ(home.state(), before);
  }
  // The replay of a committed retry whose empty transaction cannot be committed.
  InvokeDriver first(home.path());
  // The first run commits r2, so the second is a replay. It writes nothing but still has to commit
  // its transaction, and a refusal there has its own wording, not the one for a new retry.
  EXPECT_EQ(first.ok("db_prepare_ai_retry_regenerate_attempt", prepare_args(retry))["providerInvocationAuthorized"], true);
  EXPECT_EQ(first.finish(), 0);
  InvokeDriver replay(home.path(), {{"TARVEND_FAULT_POINTS", "store.commit=fail:disk gone"}});
  EXPECT_EQ(replay.err("db_prepare_ai_retry_regenerate_attempt", prepare_args(retry)),
            "code=retry_regenerate_prepare_failed message=Retry/Regenerate authoritative replay could not be completed.");
  EXPECT_EQ(replay.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
