// Standard results driven through tarvend-invoke as the page drives them: a parse-draft
// call prepared on a user message with its frozen discussion, its answer settled with a
// batch, then each decision, its replay and its conflicts, with the rows read back from
// the database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "batch_fixture.hpp"
#include "invoke_driver.hpp"
#include "preparation_fixture.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::results {
namespace {

using ai_ledger_fixture::constraint_descriptor;

constexpr const char* kStartedAt = "2026-01-01T00:00:00Z";

// Builds the whole error text that a command returns, so the tests compare code and message
// together and a change of wording fails them too.
std::string error_of(const std::string& code, const std::string& message) {
  return "code=" + code + " message=" + message;
}

// A data home with conversation c1, served by one tarvend-invoke process.
class ResultsHome {
 public:
  ResultsHome() : program_(home_.path()) {
    program_.ok("db_create_ai_conversation",
                {{"input", {{"id", "c1"}, {"stableKey", "global-ai-chat/c1"}, {"createdAt", "2026-01-01T00:00:00Z"}}}});
    // The second conversation lets a test address an existing conversation that does not own the
    // result, which is a different case from an unknown conversation id.
    program_.ok("db_create_ai_conversation",
                {{"input", {{"id", "c2"}, {"stableKey", "global-ai-chat/c2"}, {"createdAt", "2026-01-01T00:00:00Z"}}}});
    auto conn = store::sqlite::Connection::open(
        (home_.path() / "local.morvik.desktop" / store::kDatabaseFileName).string(), store::kReadWriteOpenFlags);
    EXPECT_TRUE(conn);
    db_ = std::make_unique<store::sqlite::Connection>(std::move(*conn));
  }
  // Each test that uses a home also checks that the process ends with exit code 0, whatever the
  // test itself asserted.
  ~ResultsHome() { EXPECT_EQ(program_.finish(), 0); }

  InvokeDriver& program() { return program_; }

  // A chat turn that leaves the user message `message` answered, then a parse-draft
  // call on that message, its context frozen as the batches of the fixture expect it.
  void prepare_parse(const std::string& attempt, const std::string& message) {
    // The chat and answer ids are derived from the attempt, so a1 gives `chat-a1` and `answer-a1`,
    // and one home can prepare several parse calls without clashing ids.
    const std::string chat = "chat-" + attempt;
    program_.ok("db_prepare_ai_call_attempt",
                {{"input", call_input(chat, "chat_response", ai_ledger_fixture::normal_qa_sources(),
                                      {{"userMessage",
                                        {{"id", message}, {"content", "Turn this into tasks"}, {"createdAt", kStartedAt}}}})}});
    program_.ok("db_settle_ai_call_attempt_success",
                {{"input",
                  {{"attemptId", chat},
                   {"provider", "deepseek"},
                   {"model", "deepseek-chat"},
                   {"assistantMessage", {{"id", "answer-" + attempt}, {"content", "Here it is"}, {"createdAt", kStartedAt}}},
                   {"settledAt", kStartedAt}}}});
    // The fixture's references are copied and the entry at index 2 is pointed at this message. The
    // index relies on the order of the fixture's list, so the constraint descriptor is appended at
    // the end, where it shifts nothing.
    Json refs = parse_attempt().context_source_refs;
    refs[2]["parseDiscussionMessageIds"] = {message};
    refs.push_back(constraint_descriptor("PARSE_DRAFT"));
    // The trigger is the same message that the frozen discussion names, so the two have to be
    // changed together.
    program_.ok("db_prepare_ai_call_attempt",
                {{"input", call_input(attempt, "parse_draft", refs, {{"triggerMessageId", message}})}});
  }

  static Json call_input(const std::string& attempt, const std::string& purpose, const Json& refs, const Json& more) {
    Json input = {{"conversationId", "c1"},
                  {"attemptId", attempt},
                  {"requestId", attempt},
                  {"purpose", purpose},
                  {"provider", "deepseek"},
                  {"model", "deepseek-chat"},
                  {"contextPackageId", "package-1"},
                  {"contextPackageVersion", "v3"},
                  {"contextSourceRefs", refs},
                  {"warnings", Json::array()},
                  {"promptPackageId", "prompt-1"},
                  {"promptCreatedAt", kStartedAt},
                  {"startedAt", kStartedAt}};
    // The extra fields are merged last, so a key in `more` adds to the common input or replaces
    // the value given above.
    input.update(more);
    return input;
  }

  // The time is fixed, so two settlements with an equal batch are identical requests, which the
  // replay checks depend on. A null batch is allowed and stands for a settlement that brings no
  // results.
  static Json settlement(const std::string& attempt, const Json& batch) {
    return {{"input",
             {{"attemptId", attempt},
              {"provider", "deepseek"},
              {"model", "deepseek-chat"},
              {"standardResultBatch", batch},
              {"settledAt", "2026-01-01T00:00:09Z"}}}};
  }
  // Returns the raw answer, whether success or error, so that a caller can look for `err` itself.
  Json settle(const std::string& attempt, const Json& batch) {
    return program_.call("db_settle_ai_call_attempt_success", settlement(attempt, batch));
  }

  // Reads the first column of the first row. A statement that cannot be prepared, a failed step
  // and an empty result all give `<no row>`, while a stored null gives `NULL`, so a broken query
  // shows up as a failed comparison.
  std::string text(const std::string& sql) {
    auto stmt = db_->prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<no row>";
    return stmt->column_optional_text(0).value_or("NULL");
  }
  // Changes whenever another connection commits a change to the file, and only then.
  std::int64_t data_version() { return store::sqlite::query_int(*db_, "PRAGMA data_version").value_or(-1); }

 private:
  // The order of the members matters. The directory comes first because the program is constructed
  // from its path, and since members are destroyed in reverse, the connection closes first and the
  // directory goes last.
  TempDir home_;
  InvokeDriver program_;
  std::unique_ptr<store::sqlite::Connection> db_;
};

// Three results of batch b1: a task to create, the frozen route to update, the frozen
// finding to update with a snapshot fingerprint.
Json batch_of_three() {
  // The fixture's route update brings its own id and ordinal, and both are replaced so that it
  // fits as the second of three contiguous results.
  Json route = route_update();
  route["id"] = "r-2";
  route["ordinal"] = 2;
  Json finding = result(3, "DATA_OPERATION", "UPDATE", target("finding", "finding", "f1"));
  // This value is kept by the settlement and compared again on replay. The test below changes it
  // to `snap-2` to provoke a conflict.
  finding["targetSnapshotFingerprint"] = "snap-1";
  return batch_of({task_create(), route, finding});
}

TEST(StandardResultsThroughInvoke, SettlementStoresTheBatchOrRefusesItWhole) {
  ResultsHome home;
  home.prepare_parse("a1", "m-a1");
  // Alters just the first result of a batch that is otherwise accepted, so a refusal can be traced
  // to that one change.
  const auto with_result = [](std::function<void(Json&)> change) {
    Json batch = batch_of_three();
    change(batch["results"][0]);
    return batch;
  };
  const auto invalid = [](const std::string& message) { return error_of("AI_STANDARD_RESULT_INVALID", message); };
  const std::vector<std::tuple<std::string, Json, std::string>> refused = {
      {"no result", batch_of({}), invalid("A Standard Result batch must contain between one and eight results")},
      {"nine results",
       [] {
         std::vector<Json> results;
         // The ordinals run from 1 to 9 without a gap, so the number of results is the only rule
         // this batch breaks.
         for (int i = 1; i <= 9; ++i) results.push_back(result(i, "DATA_OPERATION", "CREATE", target("task", "task")));
         return batch_of(results);
       }(),
       invalid("A Standard Result batch must contain between one and eight results")},
      {"a gap in the ordinals", with_result([](Json& r) { r["ordinal"] = 0; }),
       invalid("Standard Result identities and ordinals must be unique and contiguous")},
      {"an outside pair", with_result([](Json& r) { r["category"] = "MANUSCRIPT_RESULT"; }),
       invalid("Standard Result category/action pair is outside the shared contract")},
      {"an inexact target", with_result([](Json& r) { r["target"]["entityId"] = "t1"; }),
       invalid("Standard Results must use an exact canonical Route, Task, Finding, Review, Experiment, "
               "ExperimentRun, Literature, or Outputs target")},
      {"a finding manuscript without quick analysis target",
       with_result([](Json& r) {
         r = finding_manuscript();
         r["source"].erase("quickAnalysisTarget");
       }),
       invalid("Quick Analysis Standard Results require one exact canonical owner/channel/source target")},
      {"a blank source conversation", with_result([](Json& r) { r["source"]["conversationId"] = "  "; }),
       invalid("Standard Result conversationId is required")},
      {"a route update whose frozen context does not match",
       [] {
         Json batch = batch_of_three();
         batch["results"][1]["source"]["discussionFingerprint"] = "df-other";
         return batch;
       }(),
       invalid("Standard Result source provenance is incomplete or mismatched")},
  };
  // The refused batches all go to the same attempt a1, which works only because a refusal does not
  // end it. If a batch were accepted by mistake, `err` would be absent and the comparison would
  // see null instead of the message.
  for (const auto& [name, batch, error] : refused) {
    EXPECT_EQ(home.settle("a1", batch).value("err", Json()), error) << name;
  }
  // Each refusal left the attempt started, without an answer and without a row.
  EXPECT_EQ(home.text("SELECT status||'/'||coalesce(result_message_id,'-') FROM ai_call_attempts WHERE id='a1'"),
            "started/-");
  EXPECT_EQ(home.text("SELECT count(*) FROM ai_standard_results"), "0");

  // The attempt that refused every batch above now takes the valid one, so a refusal does not use
  // up the attempt.
  const Json readback = home.program().ok("db_settle_ai_call_attempt_success", ResultsHome::settlement("a1", batch_of_three()));
  ASSERT_EQ(readback["standardResults"].size(), 3u);
  EXPECT_EQ(readback["standardResults"][1]["target"]["entityId"], "r1");
  // The rows carry 00:00:00 although the settlement was sent with 00:00:09, so their times do not
  // come from `settledAt`. The coalesce is needed because joining a null in SQL makes the whole
  // text null, and group_concat would then drop the row.
  EXPECT_EQ(home.text("SELECT group_concat(id||':'||ordinal||':'||batch_id||':'||conversation_id||':'||"
                      "parse_call_attempt_id||':'||disposition||':'||created_at||':'||updated_at||':'||"
                      "coalesce(authorization_id,'unclaimed'), ' ') FROM "
                      "(SELECT * FROM ai_standard_results ORDER BY ordinal)"),
            "r-1:1:b1:c1:a1:PENDING:2026-01-01T00:00:00Z:2026-01-01T00:00:00Z:unclaimed "
            "r-2:2:b1:c1:a1:PENDING:2026-01-01T00:00:00Z:2026-01-01T00:00:00Z:unclaimed "
            "r-3:3:b1:c1:a1:PENDING:2026-01-01T00:00:00Z:2026-01-01T00:00:00Z:unclaimed");
  // The target is stored as compact JSON with its keys in alphabetical order, so the comparison is
  // by exact text.
  EXPECT_EQ(home.text("SELECT target_json FROM ai_standard_results WHERE id='r-3'"),
            R"({"entityId":"f1","entityType":"finding","module":"finding","projectId":"p1"})");
  EXPECT_EQ(home.text("SELECT status FROM ai_call_attempts WHERE id='a1'"), "succeeded");

  // Replays: identical passes without a write, also after the user's decisions;
  // another snapshot fingerprint or no batch at all is refused.
  const auto version = home.data_version();
  // An unchanged data version shows that the replay was answered without any commit, which a
  // comparison of the rows alone could not prove.
  home.program().ok("db_settle_ai_call_attempt_success", ResultsHome::settlement("a1", batch_of_three()));
  EXPECT_EQ(home.data_version(), version);
  // Result r-1 is edited and r-2 dismissed so that the stored rows no longer look like the batch.
  // The replay after them still passes, so it is judged by what was proposed and not by the user's
  // later changes.
  home.program().ok("db_update_ai_standard_result_draft",
                    {{"input",
                      {{"conversationId", "c1"},
                       {"resultId", "r-1"},
                       {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                       {"visiblePayload", {{"title", "Edited"}}},
                       {"visiblePayloadFingerprint", "mv13-a6-y"},
                       {"validationIssues", Json::array()},
                       {"updatedAt", "2026-01-02T00:00:00Z"}}}});
  home.program().ok("db_dismiss_ai_standard_result", {{"input",
                                                       {{"conversationId", "c1"},
                                                        {"resultId", "r-2"},
                                                        {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                                                        {"decidedAt", "2026-01-02T00:00:01Z"}}}});
  home.program().ok("db_settle_ai_call_attempt_success", ResultsHome::settlement("a1", batch_of_three()));
  Json moved = batch_of_three();
  moved["results"][2]["targetSnapshotFingerprint"] = "snap-2";
  EXPECT_EQ(home.settle("a1", moved).value("err", Json()),
            error_of("AI_DURABLE_TERMINAL_CONFLICT", "CallAttempt Standard Result batch cannot be overwritten"));
  // The null pointer becomes a JSON null in the batch field, so the request stays complete but
  // carries no results.
  Json dropped = ResultsHome::settlement("a1", nullptr);
  EXPECT_EQ(home.program().err("db_settle_ai_call_attempt_success", dropped),
            error_of("AI_DURABLE_TERMINAL_CONFLICT", "CallAttempt Standard Result batch cannot be removed on replay"));
}

// Five results of batch b2 for the decisions: a task to create, a task to delete, a
// task to update, the frozen finding and the frozen route to update.
Json batch_for_decisions() {
  std::vector<Json> results = {
      result(1, "DATA_OPERATION", "CREATE", target("task", "task")),
      result(2, "DATA_OPERATION", "DELETE_SUGGESTION", target("task", "task", "t1")),
      result(3, "DATA_OPERATION", "UPDATE", target("task", "task", "t2")),
      result(4, "DATA_OPERATION", "UPDATE", target("finding", "finding", "f1")),
      route_update(),
  };
  // The route update arrives with the fixture's ordinal. It has to become 5 before the loop below,
  // which builds each id from the ordinal and would otherwise not name it `d-5`.
  results[4]["ordinal"] = 5;
  for (Json& r : results) r["id"] = "d-" + std::to_string(r["ordinal"].get<int>());
  // This is d-4, and its payload equals the default payload of `claim`. Change one and the other
  // must follow.
  results[3]["visiblePayload"] = {{"title", "Finding"}, {"weight", 2}};
  Json batch = batch_of(results);
  // The fixture's home already holds batch b1, so this batch needs an id of its own.
  batch["id"] = "b2";
  return batch;
}

class StandardResultDecisionsThroughInvoke : public ::testing::Test {
 protected:
  // Two parse calls are settled in one conversation. The decisions work on the d- results of a2,
  // while a1 serves as a real attempt that does not own them. The setup runs anew for each test,
  // so all five d- results start out pending and unclaimed.
  void SetUp() override {
    home.prepare_parse("a1", "m-a1");
    home.program().ok("db_settle_ai_call_attempt_success", ResultsHome::settlement("a1", batch_of_three()));
    home.prepare_parse("a2", "m-a2");
    home.program().ok("db_settle_ai_call_attempt_success", ResultsHome::settlement("a2", batch_for_decisions()));
  }

  Json call(const std::string& command, const Json& input) { return home.program().call(command, {{"input", input}}); }
  Json ok(const std::string& command, const Json& input) { return home.program().ok(command, {{"input", input}}); }
  // An error that is not a plain string is returned as its JSON text, so an unexpected shape fails
  // the comparison readably instead of throwing.
  std::string err(const std::string& command, const Json& input) {
    const Json e = home.program().err(command, {{"input", input}});
    return e.is_string() ? e.get<std::string>() : e.dump();
  }
  // Gives eight fields separated by bars: disposition, authorisation, claim time, confirmed
  // payload, decision time, failure code, visible fingerprint and update time. A dash stands for
  // null in the five fields that may be empty, so an untouched claim reads `-|-|-`.
  std::string row(const std::string& id) {
    return home.text(
        "SELECT disposition||'|'||coalesce(authorization_id,'-')||'|'||coalesce(confirmation_started_at,'-')||'|'||"
        "coalesce(confirmed_payload_json,'-')||'|'||coalesce(decided_at,'-')||'|'||coalesce(failure_code,'-')||'|'||"
        "visible_payload_fingerprint||'|'||updated_at FROM ai_standard_results WHERE id='" + id + "'");
  }
  // An id that the readback does not contain gives null, so check the id first when a field
  // comparison fails oddly.
  static Json result_in(const Json& readback, const std::string& id) {
    for (const Json& r : readback["standardResults"]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  // The defaults form a valid claim for d-4 under attempt a2. The start time is constant, so two
  // calls with the same arguments produce the same claim and the second counts as a replay.
  static Json claim(const std::string& id, const std::string& authorization, Json payload = {{"title", "Finding"}, {"weight", 2}}) {
    return {{"conversationId", "c1"},
            {"resultId", id},
            {"parseCallAttemptId", "a2"},
            {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
            {"authorizationId", authorization},
            {"confirmedPayload", std::move(payload)},
            {"confirmedPayloadFingerprint", "mv13-a6-x"},
            {"startedAt", "2026-01-03T00:00:00Z"}};
  }
  // The authorisation is a JSON value so that a test can pass null, which is how an unclaimed
  // result is failed.
  static Json failure(const std::string& id, Json authorization, const std::string& disposition = "STALE") {
    return {{"conversationId", "c1"},         {"resultId", id},
            {"authorizationId", authorization}, {"failureCode", "TARGET_MISMATCH"},
            {"failureMessage", "The task moved"}, {"disposition", disposition},
            {"failedAt", "2026-01-04T00:00:00Z"}};
  }

  ResultsHome home;
};

TEST_F(StandardResultDecisionsThroughInvoke, EditReplaysAndRefusesAMovedFingerprint) {
  const Json edit = {{"conversationId", "c1"},
                     {"resultId", "d-1"},
                     {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                     {"visiblePayload", {{"title", "Edited"}, {"n", 2}}},
                     {"visiblePayloadFingerprint", "mv13-a6-y"},
                     {"validationIssues", Json::array({{{"code", "W1"}}})},
                     {"updatedAt", "2026-01-02T00:00:00Z"}};
  // The version is taken on both sides of the first edit to show that a real change does move it.
  // Without this, the later checks for an unchanged version would prove little.
  const auto before = home.data_version();
  const Json readback = ok("db_update_ai_standard_result_draft", edit);
  EXPECT_NE(home.data_version(), before);
  EXPECT_EQ(result_in(readback, "d-1")["visiblePayload"], (Json{{"n", 2}, {"title", "Edited"}}));
  EXPECT_EQ(readback["conversation"]["updatedAt"], "2026-01-02T00:00:00Z");
  EXPECT_EQ(home.text("SELECT visible_payload_json||validation_issues_json FROM ai_standard_results WHERE id='d-1'"),
            R"({"n":2,"title":"Edited"}[{"code":"W1"}])");

  const auto version = home.data_version();
  // After the edit the stored fingerprint is `mv13-a6-y`, yet the same request still expects
  // `mv13-a6-x`. It passes because it is recognised as the edit already made, and it returns the
  // same readback.
  EXPECT_EQ(ok("db_update_ai_standard_result_draft", edit), readback);
  EXPECT_EQ(home.data_version(), version);

  const std::string moved = error_of("AI_STANDARD_RESULT_STALE_EDIT",
                                     "The Standard Result visible payload changed before this edit");
  // Only the time differs, and that is enough for the request not to be a replay. It is then
  // treated as a new edit, whose expected fingerprint is out of date.
  Json later = edit;
  later["updatedAt"] = "2026-01-02T00:00:05Z";
  EXPECT_EQ(err("db_update_ai_standard_result_draft", later), moved);
  // The JSON library treats 2 and 2.0 as equal when it compares values, so this refusal depends on
  // a stricter comparison that keeps integers and fractions apart.
  Json fractional = edit;
  fractional["visiblePayload"]["n"] = 2.0;
  EXPECT_EQ(err("db_update_ai_standard_result_draft", fractional), moved);
  Json other = edit;
  other["visiblePayload"]["title"] = "Other";
  EXPECT_EQ(err("db_update_ai_standard_result_draft", other), moved);
  EXPECT_EQ(home.data_version(), version);

  // The shape is checked before the fingerprint: this request also expects the old fingerprint,
  // but the answer names the invalid payload.
  Json shape = edit;
  shape["visiblePayload"] = Json::array();
  EXPECT_EQ(err("db_update_ai_standard_result_draft", shape),
            error_of("AI_STANDARD_RESULT_INVALID",
                     "Visible payload must be an object and validation issues must be an array"));
  Json missing = edit;
  missing["resultId"] = "d-9";
  EXPECT_EQ(err("db_update_ai_standard_result_draft", missing),
            error_of("AI_STANDARD_RESULT_NOT_FOUND", "The Standard Result does not belong to this Conversation"));
  // Here the result exists but belongs to c1. The answer is the same as for the unknown id d-9, so
  // it does not reveal that the result is there.
  missing["resultId"] = "d-1";
  missing["conversationId"] = "c2";
  EXPECT_EQ(err("db_update_ai_standard_result_draft", missing),
            error_of("AI_STANDARD_RESULT_NOT_FOUND", "The Standard Result does not belong to this Conversation"));
}

TEST_F(StandardResultDecisionsThroughInvoke, DismissalReplaysAtItsOwnTimeOnly) {
  const Json dismissal = {{"conversationId", "c1"},
                          {"resultId", "d-3"},
                          {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                          {"decidedAt", "2026-01-02T00:00:00Z"}};
  EXPECT_EQ(result_in(ok("db_dismiss_ai_standard_result", dismissal), "d-3")["disposition"], "DISMISSED");
  // The decision time is written twice, as the decision and as the row's update time, and the
  // claim fields stay empty.
  EXPECT_EQ(row("d-3"), "DISMISSED|-|-|-|2026-01-02T00:00:00Z|-|mv13-a6-x|2026-01-02T00:00:00Z");
  const auto version = home.data_version();
  Json again = dismissal;
  // The replay is recognised by its decision time, so even a nonsense fingerprint passes here. One
  // second later it is a new dismissal, and that needs a result that is still pending.
  again["expectedVisiblePayloadFingerprint"] = "not compared on a replay";
  ok("db_dismiss_ai_standard_result", again);
  EXPECT_EQ(home.data_version(), version);
  again["decidedAt"] = "2026-01-02T00:00:01Z";
  EXPECT_EQ(err("db_dismiss_ai_standard_result", again),
            error_of("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                     "Only the exact unclaimed pending Standard Result can be dismissed"));
  // Nor can a dismissed result be edited.
  EXPECT_EQ(err("db_update_ai_standard_result_draft", {{"conversationId", "c1"},
                                                       {"resultId", "d-3"},
                                                       {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                                                       {"visiblePayload", Json::object()},
                                                       {"visiblePayloadFingerprint", "f"},
                                                       {"validationIssues", Json::array()},
                                                       {"updatedAt", "t"}}),
            error_of("AI_STANDARD_RESULT_TERMINAL_CONFLICT", "Only an unclaimed pending Standard Result can be edited"));
}

TEST_F(StandardResultDecisionsThroughInvoke, ClaimFreezesThePayloadUnderOneAuthorization) {
  const std::string cannot_claim = error_of("AI_STANDARD_RESULT_CONFIRMATION_CONFLICT",
                                            "The exact executable pending Standard Result could not be claimed");
  // d-2 is a suggestion to delete, which cannot be executed by confirming it, so the claim is
  // refused although the result is pending.
  EXPECT_EQ(err("db_begin_ai_standard_result_confirmation", claim("d-2", "auth-delete")), cannot_claim);
  // d-4 came from attempt a2. Naming a1, which exists in the same conversation, must not be enough
  // to claim it.
  Json other_attempt = claim("d-4", "auth-other");
  other_attempt["parseCallAttemptId"] = "a1";
  EXPECT_EQ(err("db_begin_ai_standard_result_confirmation", other_attempt), cannot_claim);

  const Json readback = ok("db_begin_ai_standard_result_confirmation", claim("d-4", "auth-1"));
  const Json claimed = result_in(readback, "d-4");
  EXPECT_EQ(claimed["authorizationId"], "auth-1");
  EXPECT_EQ(claimed["confirmationStartedAt"], "2026-01-03T00:00:00Z");
  EXPECT_EQ(claimed["confirmedPayload"], (Json{{"title", "Finding"}, {"weight", 2}}));
  // A claim does not decide the result. The disposition stays PENDING and the decision time empty,
  // while the authorisation, start time and payload are filled in and the update time takes the
  // claim's start.
  EXPECT_EQ(row("d-4"), R"(PENDING|auth-1|2026-01-03T00:00:00Z|{"title":"Finding","weight":2}|-|-|mv13-a6-x|)"
                        "2026-01-03T00:00:00Z");

  const auto version = home.data_version();
  ok("db_begin_ai_standard_result_confirmation", claim("d-4", "auth-1"));
  EXPECT_EQ(home.data_version(), version);
  // 2 and 2.0 are different payloads: not the committed claim, and no longer claimable.
  EXPECT_EQ(err("db_begin_ai_standard_result_confirmation", claim("d-4", "auth-1", {{"title", "Finding"}, {"weight", 2.0}})),
            cannot_claim);

  // The authorisation id is held by d-4: the store refuses it for d-5, and neither
  // row changes.
  const std::string d5 = row("d-5");
  // Nothing about d-5 itself prevents the claim, so it gets as far as the write, where the unique
  // constraint stops it. That is why the error is a failed write and not a claim conflict.
  Json taken = claim("d-5", "auth-1");
  EXPECT_EQ(err("db_begin_ai_standard_result_confirmation", taken),
            error_of("AI_STANDARD_RESULT_WRITE_FAILED", "UNIQUE constraint failed: ai_standard_results.authorization_id"));
  EXPECT_EQ(row("d-5"), d5);
  EXPECT_EQ(home.text("SELECT authorization_id FROM ai_standard_results WHERE id='d-4'"), "auth-1");
  EXPECT_EQ(home.data_version(), version);

  // A claimed result can no longer be edited or dismissed.
  EXPECT_EQ(err("db_dismiss_ai_standard_result", {{"conversationId", "c1"},
                                                   {"resultId", "d-4"},
                                                   {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                                                   {"decidedAt", "t"}}),
            error_of("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                     "Only the exact unclaimed pending Standard Result can be dismissed"));
}

TEST_F(StandardResultDecisionsThroughInvoke, FailureNeedsTheResultsOwnAuthorization) {
  ok("db_begin_ai_standard_result_confirmation", claim("d-4", "auth-1"));
  // The authorisation given must equal the one stored, and this includes having none. The three
  // cases below are null for a claimed result, a different id, and d-4's id used on the unclaimed
  // d-1.
  const std::string wrong_identity = error_of("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                                              "The Standard Result cannot be failed with this authorization identity");
  EXPECT_EQ(err("db_fail_ai_standard_result", failure("d-4", nullptr)), wrong_identity);
  EXPECT_EQ(err("db_fail_ai_standard_result", failure("d-4", "auth-2")), wrong_identity);
  EXPECT_EQ(err("db_fail_ai_standard_result", failure("d-1", "auth-1")), wrong_identity);
  // The disposition is matched by exact spelling, so lower case is refused even with the right
  // authorisation.
  EXPECT_EQ(err("db_fail_ai_standard_result", failure("d-4", "auth-1", "stale")),
            error_of("AI_STANDARD_RESULT_INVALID", "Only STALE or FAILED may terminate a failed Standard Result"));
  Json long_message = failure("d-4", "auth-1");
  // One character above the limit of 600.
  long_message["failureMessage"] = std::string(601, 'x');
  EXPECT_EQ(err("db_fail_ai_standard_result", long_message),
            error_of("AI_DURABLE_INPUT_INVALID", "failureMessage must contain 1..=600 characters"));

  // The refusals above left the claim intact, so the correct request still succeeds.
  const Json readback = ok("db_fail_ai_standard_result", failure("d-4", "auth-1"));
  EXPECT_EQ(result_in(readback, "d-4")["failureCode"], "TARGET_MISMATCH");
  // The claim stays beside the failure.
  EXPECT_EQ(row("d-4"), R"(STALE|auth-1|2026-01-03T00:00:00Z|{"title":"Finding","weight":2}|2026-01-04T00:00:00Z|)"
                        "TARGET_MISMATCH|mv13-a6-x|2026-01-04T00:00:00Z");
  const auto version = home.data_version();
  ok("db_fail_ai_standard_result", failure("d-4", "auth-1"));
  // The claim's replay answers after the result has gone on.
  ok("db_begin_ai_standard_result_confirmation", claim("d-4", "auth-1"));
  EXPECT_EQ(home.data_version(), version);
  // The result already ended as STALE. The same failure with FAILED is therefore not a replay, and
  // a finished result cannot change its disposition.
  EXPECT_EQ(err("db_fail_ai_standard_result", failure("d-4", "auth-1", "FAILED")), wrong_identity);

  // An unclaimed result fails without an authorisation.
  ok("db_fail_ai_standard_result", failure("d-1", nullptr, "FAILED"));
  // Compared with d-4 above, the three claim fields stay empty because no claim came before the
  // failure.
  EXPECT_EQ(row("d-1"), "FAILED|-|-|-|2026-01-04T00:00:00Z|TARGET_MISMATCH|mv13-a6-x|2026-01-04T00:00:00Z");

  // None of it turns the settlement's replay into a conflict.
  home.program().ok("db_settle_ai_call_attempt_success", ResultsHome::settlement("a2", batch_for_decisions()));
}

TEST_F(StandardResultDecisionsThroughInvoke, InputRecordsHaveFixedKeys) {
  EXPECT_EQ(err("db_dismiss_ai_standard_result", {{"conversationId", "c1"},
                                                   {"resultId", "d-3"},
                                                   {"expectedVisiblePayloadFingerprint", "mv13-a6-x"},
                                                   {"decidedAt", "t"},
                                                   {"note", "x"}}),
            "invalid args `input` for command `db_dismiss_ai_standard_result`: unknown field `note`, expected one of "
            "`conversationId`, `resultId`, `expectedVisiblePayloadFingerprint`, `decidedAt`");
  // An input may also be an array, with its values in the order in which the error above lists the
  // fields, so the fourth value is the decision time. d-3 is still pending here because the
  // request with the extra field was refused.
  const Json positional = Json::array({"c1", "d-3", "mv13-a6-x", "2026-01-02T00:00:00Z"});
  EXPECT_EQ(result_in(ok("db_dismiss_ai_standard_result", positional), "d-3")["decidedAt"], "2026-01-02T00:00:00Z");
  // The input has no authorisation either, but the error names `failureCode`: an absent
  // authorisation is not what stops the request.
  EXPECT_EQ(err("db_fail_ai_standard_result", {{"conversationId", "c1"}, {"resultId", "d-1"}}),
            "invalid args `input` for command `db_fail_ai_standard_result`: missing field `failureCode`");
}

}  // namespace
}  // namespace tarvend::test::results
