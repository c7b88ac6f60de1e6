// Reading a conversation's standard results: their order across batches, the JSON
// form of a decided result, and a stored JSON column that does not parse.
#include "ai_results/standard_results.hpp"

#include <gtest/gtest.h>

#include "ai_fixture.hpp"

namespace tarvend::ai_results {
namespace {

using test::schema::exec;

TEST(StandardResultReader, OrderedByCreationBatchAndOrdinal) {
  auto db = test::ai::open_db(58);
  test::ai::add_answered_turn(db, "c1", "m1", "m2", "a1", "parse_draft");
  // Origin columns never change once stored: the rows are written as they stand.
  const std::string columns =
      "INSERT INTO ai_standard_results(id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
      "target_json,source_json,original_payload_json,visible_payload_json,visible_payload_fingerprint,"
      "target_snapshot_fingerprint,validation_issues_json,disposition,confirmation_started_at,authorization_id,"
      "confirmed_payload_json,confirmed_payload_fingerprint,decided_at,failure_code,failure_message,created_at,"
      "updated_at) VALUES ";
  exec(db, columns +
               "('late-1','a-batch',1,'c1','a1','DATA_OPERATION','CREATE','{}','{}','{}','{}','mv13-a6-x',"
               "NULL,'[]','PENDING',NULL,NULL,NULL,NULL,NULL,NULL,NULL,'2024-01-02T00:00:00Z',"
               "'2024-01-02T00:00:00Z')");
  test::ai::add_standard_result(db, "z-2", "c1", "a1", "z-batch", 2);
  // A failed result with its confirmation, decision and failure columns filled, so that the JSON
  // check below covers the optional members.
  exec(db, columns +
               "('z-1','z-batch',1,'c1','a1','DATA_OPERATION','CREATE','{}','{}','{}','{}','mv13-a6-x',"
               "'fp','[]','FAILED','t1','auth','{\"b\":1,\"a\":2}','cfp','t2','STALE_TARGET','gone',"
               "'2024-01-01T00:00:05Z','2024-01-01T00:00:05Z')");
  test::ai::add_standard_result(db, "b-1", "c1", "a1", "b-batch", 1);
  auto results = read_standard_results(db, "c1");
  ASSERT_TRUE(results) << results.error();
  std::vector<std::string> ids;
  for (const auto& r : *results) ids.push_back(r.id);
  // Creation time decides first, then batch, then ordinal. late-1 went in first and has the lowest
  // batch id, yet its later created_at puts it last; z-2 went in before z-1, yet ordinal 1
  // precedes 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-1", "z-1", "z-2", "late-1"}));
  // The members keep a declared order, id first, while the payload stored as {"b":1,"a":2} comes
  // back key-sorted. The insert names no effect_receipt_json, and the expected text has no member
  // for it.
  EXPECT_EQ(to_json((*results)[1]).dump(),
            R"({"id":"z-1","batchId":"z-batch","ordinal":1,"conversationId":"c1","parseCallAttemptId":"a1",)"
            R"("category":"DATA_OPERATION","action":"CREATE","target":{},"source":{},"originalPayload":{},)"
            R"("visiblePayload":{},"visiblePayloadFingerprint":"mv13-a6-x","targetSnapshotFingerprint":"fp",)"
            R"("validationIssues":[],"disposition":"FAILED","confirmationStartedAt":"t1","authorizationId":"auth",)"
            R"("confirmedPayload":{"a":2,"b":1},"confirmedPayloadFingerprint":"cfp","decidedAt":"t2",)"
            R"("failureCode":"STALE_TARGET","failureMessage":"gone","createdAt":"2024-01-01T00:00:05Z",)"
            R"("updatedAt":"2024-01-01T00:00:05Z"})");
  // A conversation that was never added gives an empty list, not an error.
  EXPECT_TRUE(read_standard_results(db, "c9").value().empty());

  exec(db, "PRAGMA ignore_check_constraints=ON; UPDATE ai_standard_results SET effect_receipt_json='[' WHERE id='z-2'");
  EXPECT_EQ(read_standard_results(db, "c1").error(),
            "code=AI_DURABLE_READ_FAILED message=invalid standard_result_effect_receipt JSON");
}

}  // namespace
}  // namespace tarvend::ai_results
