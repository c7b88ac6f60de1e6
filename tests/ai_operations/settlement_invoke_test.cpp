// Settling call attempts through tarvend-invoke as the page does: the outcome table by
// purpose, the checks of both inputs, replays judged by their terminal facts, and the
// attempt never settled twice, however the settlements arrive.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "settlement_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using nlohmann::json;

// The refusal of the outcome table itself. A case that fails with another text has passed the
// table and was stopped further on.
const std::string kChildrenMismatch =
    "code=AI_DURABLE_INPUT_INVALID message=success output children do not match the canonical CallAttempt purpose";

// Well formed enough to be read as a request, but its source holds nothing except a project id,
// which the owner refuses as incomplete.
json context_request_child(const std::string& id) {
  return {{"id", "request-" + id},
          {"source", {{"projectId", "p1"}}},
          {"reason", "The draft names a run that is not in the context."},
          {"requestedRefs", json::array()},
          {"reviewedCandidates", json::array()},
          {"initialState", "PENDING"},
          {"createdAt", kSettledAt}};
}

// One result with ordinal 1. The doubled braces matter: the outer pair makes results an array, the
// inner one its single object. The keys given are accepted, but the owner refuses the batch
// because it names no module.
json standard_result_batch_child(const std::string& id) {
  return {{"id", "batch-" + id},
          {"results",
           {{{"id", "result-" + id},
             {"ordinal", 1},
             {"category", "DATA_OPERATION"},
             {"action", "CREATE"},
             {"target", json::object()},
             {"source", json::object()},
             {"originalPayload", json::object()},
             {"visiblePayload", json::object()},
             {"visiblePayloadFingerprint", "fp"},
             {"validationIssues", json::array()}}}},
          {"createdAt", kSettledAt}};
}

// With these sources a parse_draft attempt may settle without children. The request limit of 1 is
// unspent, with 1 remaining and no continuation counted. Both id fields carry the attempt's own
// id, so the sources are built per case.
json phase_a_sources(const std::string& id) {
  return json::array({{{"field", "parseSupplementalContextWorkflow"},
                       {"parseSupplementalContextWorkflowKind", "PARSE_DRAFT"},
                       {"parseSupplementalContextPhase", "PHASE_A_ELIGIBLE"},
                       {"parseSupplementalContextLogicalAttemptId", id},
                       {"entityId", id},
                       {"parseSupplementalContextRequestLimit", 1},
                       {"parseSupplementalContextRequestRemaining", 1},
                       {"parseSupplementalContextAutomaticContinuationCount", 0}}});
}

// One row of the outcome table: the purpose of the attempt, the children its success carries, and
// whether it has the phase A sources. An accepted row leaves refusal empty, which is how
// run_outcome_cases picks its checks.
struct OutcomeCase {
  std::string purpose;
  bool message;
  bool request;
  bool batch;
  bool phase_a;
  std::string refusal;  // empty: accepted
};

// A user turn u1 with an answered chat attempt, then one started attempt per case.
void run_outcome_cases(const std::vector<OutcomeCase>& cases) {
  // Seeds all the attempts, sends all the settlements in one run and only then checks them. Each
  // case has its own attempt and message id, so its rows can be told from those of the others.
  SettlementHome home;
  home.add_message("u1", 1, "user");
  home.add_message("a0", 2, "assistant");
  // The answered attempt that action_draft_generation cases name as their trigger. It takes
  // sequence 1 and index 0 in the readback, so case i has sequence i + 2 and index i + 1: case-0
  // has 2 and 1.
  home.add_attempt("base", 1, "u1", "succeeded", {{"result_message_id", "a0"}});
  RequestLines lines;
  std::vector<int> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OutcomeCase& c = cases[i];
    const std::string id = "case-" + std::to_string(i);
    json fields = {{"purpose", c.purpose}};
    if (c.purpose == "action_draft_generation") fields["trigger_call_attempt_id"] = "base";
    if (c.phase_a) fields["context_source_refs_json"] = phase_a_sources(id);
    home.add_attempt(id, static_cast<std::int64_t>(i) + 2, "u1", "started", fields);
    json input = success_input(id);
    // success_input includes a message, so it is removed where the case has none; the other two
    // children are added where the case asks for them.
    if (!c.message) input.erase("assistantMessage");
    if (c.request) input["contextRequest"] = context_request_child(id);
    if (c.batch) input["standardResultBatch"] = standard_result_batch_child(id);
    ids.push_back(lines.add("db_settle_ai_call_attempt_success", prepare_args(input)));
  }
  lines.run(home.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OutcomeCase& c = cases[i];
    const std::string id = "case-" + std::to_string(i);
    SCOPED_TRACE(id + " " + c.purpose + (c.message ? " message" : "") + (c.request ? " request" : "") +
                 (c.batch ? " batch" : ""));
    const std::string status = home.text("SELECT status FROM ai_call_attempts WHERE id='" + id + "'");
    const auto messages = home.count("SELECT COUNT(*) FROM ai_messages WHERE id='ai-message-assistant-" + id + "'");
    // A refusal must leave no trace: the attempt is still started and the message, looked up by
    // the id that success_input derives from the attempt, was not stored.
    if (!c.refusal.empty()) {
      EXPECT_EQ(lines.err(ids[i]), c.refusal);
      EXPECT_EQ(status, "started");
      EXPECT_EQ(messages, 0);
      continue;
    }
    const json readback = lines.ok(ids[i]);
    EXPECT_EQ(readback["conversation"]["updatedAt"], kSettledAt);
    // The index is fixed by the seeding, not by the order of settlement: all the rows were written
    // before the run, so later cases are already in the list when an earlier one is answered.
    const json& attempt = readback["callAttempts"][i + 1];
    EXPECT_EQ(attempt["id"], id);
    EXPECT_EQ(attempt["status"], "succeeded");
    EXPECT_EQ(attempt["usageTotalTokens"], 150);
    // Without a message the key is absent, so contains must match the flag exactly.
    EXPECT_EQ(attempt.contains("resultMessageId"), c.message);
    EXPECT_EQ(messages, c.message ? 1 : 0);
  }
}

TEST(SettlementThroughInvoke, EachPurposeAcceptsOnlyTheOutputsOfItsRows) {
  // The columns after the purpose are message, request, batch and phase_a. A chat_response needs
  // its message, an action_draft_generation takes no child, and a parse_draft without children
  // passes only with the phase A sources: its first two rows differ in that flag alone.
  run_outcome_cases({
      {"chat_response", true, false, false, false, ""},
      {"chat_response", false, false, false, false, kChildrenMismatch},
      {"chat_response", true, false, true, false, kChildrenMismatch},
      {"chat_response", false, true, false, false, kChildrenMismatch},
      {"action_draft_generation", false, false, false, false, ""},
      {"action_draft_generation", true, false, false, false, kChildrenMismatch},
      {"action_draft_generation", false, true, false, false, kChildrenMismatch},
      {"action_draft_generation", false, false, true, false, kChildrenMismatch},
      {"parse_draft", false, false, false, true, ""},
      {"parse_draft", false, false, false, false, kChildrenMismatch},
      {"parse_draft", true, false, false, true, kChildrenMismatch},
      {"parse_draft", true, false, true, false, kChildrenMismatch},
      {"parse_draft", false, true, false, false, kChildrenMismatch},
      {"parse_draft", true, true, true, false, kChildrenMismatch},
  });
}

// The rows with a child pass the outcome table and reach the child's owner, which
// refuses the whole settlement for as long as it cannot keep the child.
// The children here are deliberately incomplete: their owners' refusals must refuse the
// whole settlement, leaving the attempt started and no assistant message. Complete
// children are stored in the owners' own tests.
TEST(SettlementThroughInvoke, ARowWithAChildReachesItsOwnerAndItsRefusalRefusesTheWholeSettlement) {
  // These are the owners' codes, not AI_DURABLE_INPUT_INVALID: getting them shows that the row
  // passed the outcome table.
  const std::string request =
      "code=AI_CONTEXT_REQUEST_INVALID message=Context Request source snapshot is incomplete or incompatible";
  const std::string batch = "code=AI_STANDARD_RESULT_INVALID message=Standard Result module is required";
  // A batch passes the table alone here, while the same batch with a message is refused in the
  // test above.
  run_outcome_cases({
      {"chat_response", true, true, false, false, request},
      {"parse_draft", true, true, false, false, request},
      {"parse_draft", false, false, true, false, batch},
  });
}

TEST(SettlementThroughInvoke, InputsAreCheckedInOrderBeforeAnythingIsRead) {
  SettlementHome home;
  home.add_message("u1", 1, "user");
  home.add_attempt("r1", 1, "u1");
  // 200 characters but 600 bytes in UTF-8. The limit counts characters, so this id passes the
  // check and fails only when no such attempt is found.
  const std::string chinese_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "试";
    return s;
  }();
  const auto invalid = [](const std::string& message) { return "code=AI_DURABLE_INPUT_INVALID message=" + message; };
  // Comes from the lookup of the attempt, so a case that expects it has passed the input checks.
  const std::string unknown = "code=AI_DURABLE_READ_FAILED message=Query returned no rows";
  struct Case {
    std::string command;
    json input;
    std::string refusal;
  };
  // Most limits are met from just outside: 201 for 200, 121 for 120, 45001 for 45000, 99 for the
  // lowest status 100. Blanks alone count as empty. Where both model and settledAt are empty,
  // model is reported, which pins the order of the checks.
  const std::vector<Case> cases = {
      {"db_settle_ai_call_attempt_success", success_input("  "), invalid("attemptId must contain 1..=200 characters")},
      {"db_settle_ai_call_attempt_success", success_input(std::string(201, 'x')),
       invalid("attemptId must contain 1..=200 characters")},
      {"db_settle_ai_call_attempt_success", success_input(chinese_200), unknown},
      {"db_settle_ai_call_attempt_success", success_input("r1", {{"provider", std::string(121, 'p')}}),
       invalid("provider must contain 1..=120 characters")},
      {"db_settle_ai_call_attempt_success", success_input("r1", {{"model", ""}, {"settledAt", ""}}),
       invalid("model must contain 1..=200 characters")},
      {"db_settle_ai_call_attempt_success", success_input("r1", {{"settledAt", std::string(81, '1')}}),
       invalid("settledAt must contain 1..=80 characters")},
      {"db_settle_ai_call_attempt_success", success_input("r1", {{"usage", {{"outputTokens", -1}}}}),
       invalid("usage tokens cannot be negative")},
      {"db_settle_ai_call_attempt_success",
       success_input("r1", {{"assistantMessage", {{"id", "m"}, {"content", std::string(45001, 'c')}, {"createdAt", "t"}}}}),
       invalid("message.content must contain 1..=45000 characters")},
      {"db_settle_ai_call_attempt_success", success_input("unknown"), unknown},
      {"db_settle_ai_call_attempt_failure", failure_input("r1", {{"errorCode", "   "}}),
       invalid("errorCode must contain 1..=120 characters")},
      {"db_settle_ai_call_attempt_failure", failure_input("r1", {{"errorMessage", std::string(301, 'm')}}),
       invalid("errorMessage must contain 1..=300 characters")},
      {"db_settle_ai_call_attempt_failure", failure_input("r1", {{"providerStatus", 99}}),
       invalid("providerStatus is invalid")},
      {"db_settle_ai_call_attempt_failure", failure_input("r1", {{"providerStatus", -1}}),
       invalid("providerStatus is invalid")},
      {"db_settle_ai_call_attempt_failure", failure_input("unknown"), unknown},
  };
  RequestLines lines;
  std::vector<int> ids;
  for (const Case& c : cases) ids.push_back(lines.add(c.command, prepare_args(c.input)));
  // The key is erased because merging changes over the input cannot drop one. The refusal for a
  // missing or mistyped field has no code= prefix: it concerns the shape of the arguments, not the
  // settlement.
  json missing_flag = failure_input("r1");
  missing_flag.erase("errorRetryable");
  const int no_flag = lines.add("db_settle_ai_call_attempt_failure", prepare_args(missing_flag));
  const int text_tokens =
      lines.add("db_settle_ai_call_attempt_success", prepare_args(success_input("r1", {{"usage", {{"inputTokens", "1"}}}})));
  const int unknown_child_key = lines.add(
      "db_settle_ai_call_attempt_success",
      prepare_args(success_input("r1", {{"standardResultBatch", {{"id", "b"}, {"results", json::array()}, {"createdAt", "t"}, {"extra", 1}}}})));
  // The boundaries that pass: 300 characters of message, status 100.
  const int accepted = lines.add(
      "db_settle_ai_call_attempt_failure",
      prepare_args(failure_input("r1", {{"errorMessage", std::string(300, 'm')}, {"providerStatus", 100}})));
  // The accepted request was added last and acts on r1, as many of the refused ones do. It can
  // succeed only if none of them settled the attempt.
  lines.run(home.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines.err(ids[i]), cases[i].refusal);
  }
  EXPECT_EQ(lines.err(no_flag),
            "invalid args `input` for command `db_settle_ai_call_attempt_failure`: missing field `errorRetryable`");
  EXPECT_EQ(lines.err(text_tokens),
            "invalid args `input` for command `db_settle_ai_call_attempt_success`: "
            "usage.inputTokens: invalid type: string \"1\", expected i64");
  EXPECT_NE(lines.err(unknown_child_key).find("unknown field `extra`"), std::string::npos);
  const json settled = lines.ok(accepted)["callAttempts"][0];
  EXPECT_EQ(settled["providerStatus"], 100);
  EXPECT_EQ(settled["errorMessage"], std::string(300, 'm'));
}

// Settles one attempt as succeeded and one as failed, then sends both again, first unchanged and
// then with one fact changed at a time.
TEST(SettlementThroughInvoke, AReplayOfTheSameOutcomeWritesNothingAndAnyDifferenceIsRefused) {
  SettlementHome home;
  home.add_message("u1", 1, "user");
  home.add_attempt("ok", 1, "u1");
  home.add_message("u2", 2, "user");
  home.add_attempt("bad", 2, "u2");
  RequestLines settle;
  const int succeeded = settle.add("db_settle_ai_call_attempt_success", prepare_args(success_input("ok")));
  const int failed = settle.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("bad")));
  settle.run(home.path());
  // The failure is settled second, so its readback shows both attempts in their final state and
  // can serve as the expected answer of both replays.
  const json readback = settle.ok(failed);
  ASSERT_EQ(settle.ok(succeeded)["callAttempts"][0]["status"], "succeeded");
  // A replay must not move the conversation's time again.
  home.exec("UPDATE ai_conversations SET updated_at='2025-04-01T00:00:00.000Z' WHERE id='c1'");

  // Each call starts from a fresh input, so a change does not carry over to the next case.
  const auto success_with = [](const std::function<void(json&)>& change) {
    json input = success_input("ok");
    change(input);
    return prepare_args(input);
  };
  const auto failure_with = [](const std::function<void(json&)>& change) {
    json input = failure_input("bad");
    change(input);
    return prepare_args(input);
  };
  const std::string success_conflict =
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal success cannot be overwritten";
  const std::string message_conflict =
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt result Message cannot be overwritten";
  const std::string failure_conflict =
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt terminal outcome cannot be overwritten";
  // Leaving a field out counts as a difference, just like another value: a missing
  // responseTruncated is not the same as the stored false. The message id belongs to the attempt's
  // own facts and gives success_conflict, while the message's content and createdAt give
  // message_conflict.
  const std::vector<std::pair<std::string, std::function<void(json&)>>> success_changes = {
      {success_conflict, [](json& i) { i["provider"] = "openai"; }},
      {success_conflict, [](json& i) { i["model"] = "deepseek-reasoner"; }},
      {success_conflict, [](json& i) { i.erase("responseTruncated"); }},
      {success_conflict, [](json& i) { i["responseTruncated"] = true; }},
      {success_conflict, [](json& i) { i.erase("usage"); }},
      {success_conflict, [](json& i) { i["usage"].erase("inputTokens"); }},
      {success_conflict, [](json& i) { i["usage"]["totalTokens"] = 151; }},
      {success_conflict, [](json& i) { i["settledAt"] = "2025-03-01T10:00:06.000Z"; }},
      {success_conflict, [](json& i) { i["assistantMessage"]["id"] = "other"; }},
      {success_conflict, [](json& i) { i.erase("assistantMessage"); }},
      {message_conflict, [](json& i) { i["assistantMessage"]["content"] = "Another answer."; }},
      {message_conflict, [](json& i) { i["assistantMessage"]["createdAt"] = "2025-03-01T10:00:06.000Z"; }},
  };
  // Failures have one refusal for every changed field, so no text is paired with the changes.
  const std::vector<std::function<void(json&)>> failure_changes = {
      [](json& i) { i["errorCode"] = "provider_timeout"; },
      [](json& i) { i.erase("errorMessage"); },
      [](json& i) { i["errorMessage"] = "Another message."; },
      [](json& i) { i["errorRetryable"] = false; },
      [](json& i) { i.erase("providerStatus"); },
      [](json& i) { i["providerStatus"] = 502; },
      [](json& i) { i["settledAt"] = "2025-03-01T10:00:06.000Z"; },
  };

  RequestLines lines;
  const int success_again = lines.add("db_settle_ai_call_attempt_success", prepare_args(success_input("ok")));
  const int failure_again = lines.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("bad")));
  std::vector<int> success_ids;
  for (const auto& [refusal, change] : success_changes) {
    success_ids.push_back(lines.add("db_settle_ai_call_attempt_success", success_with(change)));
  }
  std::vector<int> failure_ids;
  for (const auto& change : failure_changes) {
    failure_ids.push_back(lines.add("db_settle_ai_call_attempt_failure", failure_with(change)));
  }
  // The opposite outcome for each attempt. The refusal follows the command sent, not the stored
  // status: a failure sent for the succeeded attempt gets failure_conflict.
  const int failure_of_success = lines.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("ok")));
  const int success_of_failure = lines.add("db_settle_ai_call_attempt_success", prepare_args(success_input("bad")));
  lines.run(home.path());

  // Only the time set by hand above is changed in the expected readback. A replay that wrote the
  // conversation again would bring back 2025-03-01T10:00:05.000Z, the settledAt of the input.
  json expected = readback;
  expected["conversation"]["updatedAt"] = "2025-04-01T00:00:00.000Z";
  EXPECT_EQ(lines.ok(success_again), expected);
  EXPECT_EQ(lines.ok(failure_again), expected);
  for (std::size_t i = 0; i < success_changes.size(); ++i) {
    SCOPED_TRACE("success change " + std::to_string(i));
    EXPECT_EQ(lines.err(success_ids[i]), success_changes[i].first);
  }
  for (std::size_t i = 0; i < failure_changes.size(); ++i) {
    SCOPED_TRACE("failure change " + std::to_string(i));
    EXPECT_EQ(lines.err(failure_ids[i]), failure_conflict);
  }
  EXPECT_EQ(lines.err(failure_of_success), failure_conflict);
  EXPECT_EQ(lines.err(success_of_failure), success_conflict);
  // Checks the tables as well as the answers: the time set by hand has survived, and the one
  // assistant message is that of ok, since the success sent for bad was refused.
  EXPECT_EQ(home.text("SELECT updated_at FROM ai_conversations WHERE id='c1'"), "2025-04-01T00:00:00.000Z");
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM ai_messages WHERE role='assistant'"), 1);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
