// The call-attempt record: its JSON form against literal texts, its readers' order
// and their failures, on a small in-memory ledger database.
#include "ai_foundation/call_attempt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_fixture.hpp"
#include "ledger_fixture.hpp"
#include "ai_material/file_ref_authorization.hpp"

namespace tarvend::ai_foundation {

using ai_material::read_call_attempt_by_id;
using ai_material::read_call_attempt_by_request_id;

namespace {

using nlohmann::json;
using test::ai_ledger_fixture::insert_row;

// Builds a started chat response of conversation c1, triggered by message m1, whose ids follow
// from the given one: "a1" gets the request id "request-a1". The caller gives each row its own
// sequence, because the table holds UNIQUE (conversation_id, sequence) and two rows at one number
// in c1 would clash.
json attempt_row(const std::string& id, std::int64_t sequence, const json& fields) {
  json row = {{"id", id},
              {"request_id", "request-" + id},
              {"conversation_id", "c1"},
              {"sequence", sequence},
              {"purpose", "chat_response"},
              {"trigger_message_id", "m1"},
              {"provider", "deepseek"},
              {"model", "deepseek-chat"},
              {"status", "started"},
              {"context_package_id", "pkg"},
              {"context_package_version", "v1"},
              {"context_source_refs_json", "[]"},
              {"warnings_json", "[]"},
              {"prompt_package_id", "prompt"},
              {"prompt_created_at", "2025-01-02T03:05:01.000Z"},
              {"started_at", "2025-01-02T03:05:01.000Z"}};
  // Update replaces a key that the base row already has and adds one that it lacks. So {"status",
  // "succeeded"} overwrites "started", while "settled_at" becomes a new column of the row. Moving
  // a row out of "started" therefore means passing its settlement columns as well, as the base row
  // has none of them.
  row.update(fields);
  return row;
}

class CallAttemptRecordTest : public ::testing::Test {
 protected:
  // The conversation goes in first because a message refers to it by a foreign key. Message m1 is
  // the trigger that attempt_row names by default, and m2 is the assistant message that a
  // succeeded row can name as its result.
  void SetUp() override {
    test::ai::add_conversation(db_, "c1");
    test::ai::add_message(db_, "m1", "c1", 1);
    test::ai::add_message(db_, "m2", "c1", 2, "assistant");
  }
  store::sqlite::Connection db_ = test::ai::open_db(58);
};

// Compares whole texts rather than parsed values, so the order of the record's keys is checked
// too: they come in the record's own order (id, requestId, conversationId and so on), not
// alphabetically. A column without a value leaves its key out instead of writing null, as the
// missing resultMessageId of a1 shows.
TEST_F(CallAttemptRecordTest, JsonFormsMatchTheirLiteralTexts) {
  const struct {
    json row;
    std::string text;
  } cases[] = {
      // Started: no settlement keys, no budget; the stored sources come back sorted.
      {attempt_row("a1", 1, {{"context_source_refs_json", R"([{"version":2,"module":"ai","field":"note"}])"}}),
       R"({"id":"a1","requestId":"request-a1","conversationId":"c1","sequence":1,"purpose":"chat_response",)"
       R"("triggerMessageId":"m1","provider":"deepseek","model":"deepseek-chat","status":"started",)"
       R"("contextPackageId":"pkg","contextPackageVersion":"v1",)"
       R"("contextSourceRefs":[{"field":"note","module":"ai","version":2}],"warnings":[],)"
       R"("promptPackageId":"prompt","promptCreatedAt":"2025-01-02T03:05:01.000Z",)"
       R"("startedAt":"2025-01-02T03:05:01.000Z","authorizedFileRefs":[]})"},
      // Succeeded: a budget object, a false truncation flag, the usage integers.
      {attempt_row("a2", 2,
                   {{"status", "succeeded"},
                    {"result_message_id", "m2"},
                    {"provider", "kimi"},
                    {"model", "kimi-k2.6"},
                    {"warnings_json", R"(["w1"])"},
                    {"budget_summary_json", R"({"used":10,"limit":12000})"},
                    {"response_truncated", 0},
                    {"usage_input_tokens", 10},
                    {"usage_output_tokens", 20},
                    {"usage_total_tokens", 30},
                    {"settled_at", "2025-01-02T03:05:09.000Z"}}),
       R"({"id":"a2","requestId":"request-a2","conversationId":"c1","sequence":2,"purpose":"chat_response",)"
       R"("triggerMessageId":"m1","resultMessageId":"m2","provider":"kimi","model":"kimi-k2.6",)"
       R"("status":"succeeded","contextPackageId":"pkg","contextPackageVersion":"v1","contextSourceRefs":[],)"
       R"("warnings":["w1"],"budgetSummary":{"limit":12000,"used":10},"promptPackageId":"prompt",)"
       R"("promptCreatedAt":"2025-01-02T03:05:01.000Z","responseTruncated":false,"usageInputTokens":10,)"
       R"("usageOutputTokens":20,"usageTotalTokens":30,"startedAt":"2025-01-02T03:05:01.000Z",)"
       R"("settledAt":"2025-01-02T03:05:09.000Z","authorizedFileRefs":[]})"},
      // Failed action draft: both triggers, a true flag of each kind, the provider's status.
      {attempt_row("a3", 3,
                   {{"purpose", "action_draft_generation"},
                    {"trigger_message_id", "m2"},
                    {"trigger_call_attempt_id", "a2"},
                    {"status", "failed"},
                    {"response_truncated", 1},
                    {"error_code", "provider_timeout"},
                    {"error_message", "timed out"},
                    {"error_retryable", 1},
                    {"provider_status", 504},
                    {"settled_at", "2025-01-02T03:05:40.000Z"}}),
       R"({"id":"a3","requestId":"request-a3","conversationId":"c1","sequence":3,)"
       R"("purpose":"action_draft_generation","triggerMessageId":"m2","triggerCallAttemptId":"a2",)"
       R"("provider":"deepseek","model":"deepseek-chat","status":"failed","contextPackageId":"pkg",)"
       R"("contextPackageVersion":"v1","contextSourceRefs":[],"warnings":[],"promptPackageId":"prompt",)"
       R"("promptCreatedAt":"2025-01-02T03:05:01.000Z","responseTruncated":true,"errorCode":"provider_timeout",)"
       R"("errorMessage":"timed out","errorRetryable":true,"providerStatus":504,)"
       R"("startedAt":"2025-01-02T03:05:01.000Z","settledAt":"2025-01-02T03:05:40.000Z","authorizedFileRefs":[]})"},
  };
  // All rows go in before the first is read. The array's order matters, since a3 names a2 as its
  // trigger attempt and a2 should exist by then.
  for (const auto& c : cases) insert_row(db_, "ai_call_attempts", c.row);
  for (const auto& c : cases) {
    const std::string id = c.row["id"];
    SCOPED_TRACE(id);
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // there is a record. Both are asserted before the double dereference below. This reader does
    // not load authorizations, which is why the expected texts end in an empty authorizedFileRefs
    // list.
    auto record = read_call_attempt_by_id_without_authorizations(db_, id);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(*record);
    EXPECT_EQ(to_json(**record).dump(), c.text);
  }
}

TEST_F(CallAttemptRecordTest, ConversationAttemptsComeInSequenceOrderWhateverTheirInsertion) {
  // Sequence 3 is inserted first, then 1, then 2, so a reader that returned rows in the order of
  // insertion would give a3, a1, a2 and fail the checks below.
  for (auto [id, sequence] : {std::pair{"a3", 3}, std::pair{"a1", 1}, std::pair{"a2", 2}}) {
    insert_row(db_, "ai_call_attempts", attempt_row(id, sequence, json::object()));
  }
  auto records = read_call_attempts_without_authorizations(db_, "c1");
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].id, "a1");
  EXPECT_EQ((*records)[1].id, "a2");
  EXPECT_EQ((*records)[2].id, "a3");
  // A conversation without attempts, even one that does not exist, is an empty list and not an
  // error.
  EXPECT_TRUE(read_call_attempts_without_authorizations(db_, "nobody").value().empty());
}

TEST_F(CallAttemptRecordTest, MissingRowsAndUnreadableColumnsFailAsTheReadersSay) {
  // The two single-row readers differ on a missing row: reading by id fails with an error, while
  // reading by request id succeeds with an empty optional. Callers can thus ask whether a request
  // is already recorded without treating "no" as a failure.
  EXPECT_EQ(read_call_attempt_by_id(db_, "none").error(), "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  auto by_request = read_call_attempt_by_request_id(db_, "none");
  ASSERT_TRUE(by_request);
  EXPECT_FALSE(*by_request);

  insert_row(db_, "ai_call_attempts", attempt_row("a1", 1, json::object()));
  ASSERT_TRUE(db_.exec("PRAGMA ignore_check_constraints=ON;"));
  insert_row(db_, "ai_call_attempts", attempt_row("a2", 2, {{"warnings_json", "not json"}}));
  insert_row(db_, "ai_call_attempts", attempt_row("a3", 3, {{"budget_summary_json", "{"}}));
  // One bad row fails the whole list; each label names its column.
  EXPECT_EQ(read_call_attempts_without_authorizations(db_, "c1").error(),
            "code=AI_DURABLE_READ_FAILED message=invalid warnings JSON");
  // Row a3 is read by itself, because the list read meets the bad warnings of a2 at sequence 2
  // first and reports only those.
  EXPECT_EQ(read_call_attempt_by_id_without_authorizations(db_, "a3").error(),
            "code=AI_DURABLE_READ_FAILED message=invalid budget_summary JSON");
  // Added only after the list read above, so it plays no part in that result. The index in the
  // expected error counts the selected columns from 0: id is 0, sequence 3, purpose 4, model 9 and
  // status 10. Adding or moving a column before status in the reader's query changes this number.
  insert_row(db_, "ai_call_attempts", attempt_row("a4", 4, {{"status", "paused"}}));
  EXPECT_EQ(read_call_attempt_by_id_without_authorizations(db_, "a4").error(),
            "code=AI_DURABLE_READ_FAILED message=Invalid enumeration text `paused` at index: 10, name: status");
}

}  // namespace
}  // namespace tarvend::ai_foundation
