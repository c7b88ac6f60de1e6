// Settling a claimed standard result's effect through tarvend-invoke as the page does:
// the refusals with their exact texts (none of them touches the row), the settlement,
// its replay and a conflicting repeat; a parent whose manuscript carries non-ASCII
// text, proven by fingerprints worked out by hand; and the outputs read-back bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"
#include "receipt_fixture.hpp"
#include "settlement_fixture.hpp"

namespace tarvend::test::receipts {
namespace {

constexpr const char* kCommand = "db_settle_ai_standard_result_effect";
// Answers a receipt that is well formed in itself but does not prove what the stored result asked
// for. A receipt that contradicts itself gets the shorter "receipt is invalid" text instead.
constexpr const char* kMismatch =
    "code=AI_STANDARD_RESULT_EFFECT_INVALID message=The effect receipt does not match the durable Standard Result "
    "target and action";
// One text covers three situations in these tests: a wrong authorisation id, a result that was
// never claimed, and a repeat that differs from the settlement already stored.
constexpr const char* kNoAuthorization =
    "code=AI_STANDARD_RESULT_CONFIRMATION_CONFLICT message=The Standard Result effect has no matching durable "
    "confirmation authorization";

Json args_of(const Json& input) { return {{"input", input}}; }

// The pointer leads into the readback passed in, so that document must outlive its use; a
// temporary is good until the end of the full expression. An unknown id gives nullptr.
const Json* result_in(const Json& readback, const std::string& id) {
  for (const auto& result : readback.at("standardResults")) {
    if (result.at("id") == id) return &result;
  }
  return nullptr;
}

TEST(SettlementInvoke, TaskCreateRefusalsSettlementAndReplay) {
  SettlementHome home;
  const Json doc = task_create();
  home.add_result(doc, true);
  // r2 is the same task creation left without a claim, so naming it in the input shows that a
  // fitting receipt is not enough.
  Json unclaimed = changed(doc, {{"/result/id", "r2"}});
  home.add_result(unclaimed, false, "b1", 2);
  const std::string before = home.row("r1");
  const std::string touched_before = home.conversation_updated_at();

  InvokeDriver app(home.path());
  const Json input = settle_input(doc);
  // Each case spoils one aspect of an input that would otherwise settle. The service updateTask
  // alone clashes with the operation CREATE and makes the receipt invalid; changed together with
  // the operation it is consistent, and fails against the stored CREATE instead. A null receipt is
  // read and then lacks its module, while a removed one is a missing field. The time has 81
  // characters, one over the limit, and a resultId of one blank counts as empty.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {changed(input, {{"/effectReceipt", nullptr}}),
       "code=AI_STANDARD_RESULT_INVALID message=Standard Result module is required"},
      {changed(input, {{"/effectReceipt/service", std::nullopt}}),
       "code=AI_STANDARD_RESULT_INVALID message=Standard Result service is required"},
      {changed(input, {{"/effectReceipt/entityId", "  "}}),
       "code=AI_STANDARD_RESULT_INVALID message=Standard Result entityId is required"},
      {changed(input, {{"/effectReceipt/service", "planningService.updateTask"}}),
       "code=AI_STANDARD_RESULT_EFFECT_INVALID message=The durable Standard Result effect receipt is invalid"},
      {changed(input, {{"/effectReceipt/canonicalReadback", "p1"}}),
       "code=AI_STANDARD_RESULT_EFFECT_INVALID message=The durable Standard Result effect receipt is invalid"},
      {changed(input, {{"/effectReceipt/operation", "UPDATE"}, {"/effectReceipt/service", "planningService.updateTask"}}),
       kMismatch},
      {changed(input, {{"/effectReceipt/canonicalReadback/projectId", "p2"}}), kMismatch},
      {changed(input, {{"/effectReceipt/canonicalReadback/projectId", std::nullopt}}), kMismatch},
      {changed(input, {{"/effectReceipt/standardResultParentSettlement", Json::object()}}), kMismatch},
      {changed(input, {{"/authorizationId", "auth-2"}}), kNoAuthorization},
      {changed(input, {{"/resultId", "r2"}}), kNoAuthorization},
      {changed(input, {{"/conversationId", "c2"}}),
       "code=AI_STANDARD_RESULT_NOT_FOUND message=The Standard Result does not belong to this Conversation"},
      {changed(input, {{"/settledAt", std::string(81, '1')}}),
       "code=AI_DURABLE_INPUT_INVALID message=settledAt must contain 1..=80 characters"},
      {changed(input, {{"/resultId", " "}}),
       "code=AI_DURABLE_INPUT_INVALID message=resultId must contain 1..=200 characters"},
      {changed(input, {{"/effectReceipt", std::nullopt}}), "missing field `effectReceipt`"},
  };
  // The expected text is searched for within the answer, so whatever surrounds it does not matter
  // here.
  for (const auto& [refused, text] : refusals) {
    const Json answer = app.err(kCommand, args_of(refused));
    EXPECT_NE(answer.get<std::string>().find(text), std::string::npos) << answer << " for " << refused;
  }
  // An unknown member of the input is refused by the reader.
  EXPECT_TRUE(app.err(kCommand, args_of(changed(input, {{"/more", 1}}))).is_string());
  // One comparison after the whole list is enough, because nothing in between restores the row: a
  // change left by any refusal would still show.
  EXPECT_EQ(home.row("r1"), before);
  EXPECT_EQ(home.conversation_updated_at(), touched_before);

  // A minimal receipt settles the claimed task creation.
  const Json readback = app.ok(kCommand, args_of(input));
  const Json* settled = result_in(readback, "r1");
  ASSERT_NE(settled, nullptr);
  EXPECT_EQ(settled->at("disposition"), "CONFIRMED");
  EXPECT_EQ(settled->at("decidedAt"), "2025-03-01T10:00:00.000Z");
  EXPECT_TRUE(json::same_value(settled->at("effectReceipt"), doc.at("receipt")));
  EXPECT_EQ(readback.at("conversation").at("updatedAt"), "2025-03-01T10:00:00.000Z");
  // The settlement time appears twice, as decided_at and as updated_at, and the receipt is stored
  // with its members in the order they were sent.
  EXPECT_EQ(home.row("r1"),
            "CONFIRMED|auth-1|2025-03-01T10:00:00.000Z|" + json::dump(doc.at("receipt")) +
                "|2025-03-01T10:00:00.000Z|");

  // The same settlement again, its receipt's members in another order, writes nothing.
  {
    // The marker is a value no settlement here would write, so if the replay touched the
    // conversation, the marker would be gone. The block ends the connection's life before the
    // application is called again.
    auto conn = home.db();
    ASSERT_TRUE(conn.exec("UPDATE ai_conversations SET updated_at='marker' WHERE id='c1'"));
  }
  const std::string settled_row = home.row("r1");
  // ordered_json keeps the members as written, so this receipt has the same content as the stored
  // one but a different text. The replay has to compare by value, and the row must keep the text
  // of the first settlement.
  Json reordered = nlohmann::ordered_json::parse(
      R"({"canonicalReadback":{"projectId":"p1"},"service":"planningService.createTask","operation":"CREATE",)"
      R"("entityId":"t1","entityType":"task","module":"task"})");
  const Json replay = app.ok(kCommand, args_of(changed(input, {{"/effectReceipt", reordered}})));
  EXPECT_EQ(result_in(replay, "r1")->at("disposition"), "CONFIRMED");
  EXPECT_EQ(home.row("r1"), settled_row);
  EXPECT_EQ(home.conversation_updated_at(), "marker");

  // Another time, or another receipt, is a conflict.
  EXPECT_EQ(app.err(kCommand, args_of(changed(input, {{"/settledAt", "2025-03-01T10:00:01.000Z"}}))), kNoAuthorization);
  // This receipt is well formed too, but the result is already decided, so the answer is the
  // conflict and not a mismatch.
  EXPECT_EQ(app.err(kCommand, args_of(changed(input, {{"/effectReceipt/entityId", "t2"}}))), kNoAuthorization);
  EXPECT_EQ(home.row("r1"), settled_row);
  EXPECT_EQ(app.finish(), 0);
}

// Fingerprints of the manuscript body "Línea 中文\n" worked out by hand: FNV-1a over the
// code points of its canonical text "\"Línea 中文\\n\"", and over its UTF-8 bytes.
constexpr const char* kBodyFingerprint = "mv13-a6-e1705d8e";
// The canonical text has 12 code points but 17 bytes, since í takes two bytes and each Chinese
// character three. For a plain ASCII body the two ways of counting give the same fingerprint,
// which is why the body needs such characters.
constexpr const char* kByteWiseBodyFingerprint = "mv13-a6-01583095";

// The manuscript's receipt occurs twice in the settlement, under the outcomes and under the
// receipts, and each copy holds a confirmed and a physical fingerprint. All four are set alike, so
// that a refusal comes from the value itself and not from copies that disagree. The document is
// taken by value, so the caller's stays as it was.
Json with_body_fingerprint(Json doc, const std::string& fingerprint) {
  const std::string p = "/receipt/standardResultParentSettlement/";
  for (const std::string& receipt : {p + "manuscriptOutcomes/0/receipt", p + "manuscriptReceipts/0/receipt"}) {
    doc = changed(doc, {{receipt + "/canonicalReadback/confirmedBodyFingerprint", fingerprint},
                        {receipt + "/canonicalReadback/physicalBodyFingerprint", fingerprint}});
  }
  return doc;
}

TEST(SettlementInvoke, ExperimentWithNonAsciiManuscriptProvenByCodePointFingerprints) {
  SettlementHome home;
  // The body is spelt in UTF-8 bytes. A hex escape takes in every hex digit that follows, and here
  // the n after \xAD ends it; a letter from a to f in that place would be swallowed.
  const Json doc = current_form_parent("experiment", {{"primary", "L\xC3\xADnea \xE4\xB8\xAD\xE6\x96\x87\n"}});
  // The fixture's computed fingerprint is first held against the one worked out by hand. Otherwise
  // a fixture and an application that shared the same mistake would agree with each other and the
  // test would pass.
  ASSERT_EQ(doc.at("receipt")
                .at("standardResultParentSettlement")
                .at("manuscriptReceipts")[0]
                .at("receipt")
                .at("canonicalReadback")
                .at("confirmedBodyFingerprint"),
            kBodyFingerprint);
  home.add_result(doc, true);
  const std::string before = home.row("r1");

  InvokeDriver app(home.path());
  // The byte-wise value is refused and the row stays as it was. The same claim then settles with
  // the right value, so a refused receipt does not use up the authorisation.
  EXPECT_EQ(app.err(kCommand, args_of(settle_input(with_body_fingerprint(doc, kByteWiseBodyFingerprint)))), kMismatch);
  EXPECT_EQ(home.row("r1"), before);
  const Json readback = app.ok(kCommand, args_of(settle_input(with_body_fingerprint(doc, kBodyFingerprint))));
  EXPECT_EQ(result_in(readback, "r1")->at("disposition"), "CONFIRMED");
  EXPECT_EQ(app.finish(), 0);
}

TEST(SettlementInvoke, OutputsReceiptWithItsNineMembers) {
  SettlementHome home;
  const Json nine = finding_create();
  home.add_result(nine, true);
  InvokeDriver app(home.path());
  // The added member is harmless in itself and merely brings the readback from nine members to
  // ten. The refusal therefore comes from the bound on its size, and the unchanged receipt settles
  // afterwards.
  EXPECT_EQ(app.err(kCommand, args_of(settle_input(changed(nine, {{"/receipt/canonicalReadback/tenth", 10}})))),
            kMismatch);
  // Eight characters cover the word PENDING and its bar.
  EXPECT_EQ(home.row("r1").substr(0, 8), "PENDING|");
  const Json readback = app.ok(kCommand, args_of(settle_input(nine)));
  EXPECT_EQ(result_in(readback, "r1")->at("disposition"), "CONFIRMED");
  EXPECT_EQ(app.finish(), 0);
}

// An experiment run created in the same batch as its parent experiment names the
// experiment that the earlier, confirmed result created.
TEST(SettlementInvoke, RunUnderAnExperimentOfTheSameBatch) {
  SettlementHome home;
  // The earlier result must look like a finished creation: its target and receipt name the same
  // module, entity type and project, and the readback's operationId is the result's own id, s-exp.
  const Json experiment_target = {{"module", "experiment"}, {"entityType", "experiment"}, {"projectId", kProject}};
  const Json experiment_receipt = {{"module", "experiment"},
                                   {"entityType", "experiment"},
                                   {"entityId", "exp-9"},
                                   {"operation", "CREATE"},
                                   {"service", "experimentService.createExperiment"},
                                   {"canonicalReadback", {{"id", "exp-9"}, {"projectId", kProject}, {"operationId", "s-exp"}}}};
  // The link between the two results is made here. This one calls itself exp, and the run below
  // gives exp as its parentProposalRef. Both sit in batch b1, and each originalOrdinal equals the
  // ordinal the row is stored with, 1 and 2.
  const Json experiment_meta = {
      {"_morvik", {{"protocol", "morvik-standard-result-proposal-v1"}, {"proposalRef", "exp"}, {"originalOrdinal", 1}}}};
  home.add_confirmed("s-exp", experiment_target, "b1", 1, experiment_meta, experiment_receipt);
  const Json run_meta = {{"_morvik",
                          {{"protocol", "morvik-standard-result-proposal-v1"},
                           {"proposalRef", "run"},
                           {"parentProposalRef", "exp"},
                           {"originalOrdinal", 2}}}};
  // The run's case document is written for parent e1. Its readback has to name exp-9 instead, the
  // entityId in the confirmed receipt of s-exp.
  const Json run = changed(experiment_run_create(), {{"/receipt/canonicalReadback/experimentId", "exp-9"}});
  home.add_result(run, true, "b1", 2, run_meta);

  InvokeDriver app(home.path());
  // e1 would be the right parent for the run's own document, but in this batch the parent is the
  // experiment that exp created. A receipt for a run under another experiment proves nothing here,
  // and neither does one that leaves the experiment out.
  EXPECT_EQ(app.err(kCommand, args_of(settle_input(changed(run, {{"/receipt/canonicalReadback/experimentId", "e1"}})))),
            kMismatch);
  EXPECT_EQ(app.err(kCommand, args_of(settle_input(changed(run, {{"/receipt/canonicalReadback/experimentId",
                                                                   std::nullopt}})))),
            kMismatch);
  const Json readback = app.ok(kCommand, args_of(settle_input(run)));
  EXPECT_EQ(result_in(readback, "r1")->at("disposition"), "CONFIRMED");
  EXPECT_EQ(app.finish(), 0);
}

// The claim as the page makes it, through its own command, then the settlement.
Json claim_of(const Json& doc) {
  // The expected visible fingerprint is the constant that the fixture's insert writes, so the two
  // must change together. The claim's start time is an hour before the default settlement time.
  return {{"input",
           {{"conversationId", "c1"},
            {"resultId", doc.at("result").at("id")},
            {"parseCallAttemptId", "a1"},
            {"expectedVisiblePayloadFingerprint", "mv13-a6-00000000"},
            {"authorizationId", doc.at("aid")},
            {"confirmedPayload", doc.at("result").at("confirmedPayload")},
            {"confirmedPayloadFingerprint", doc.at("result").at("confirmedPayloadFingerprint")},
            {"startedAt", "2025-03-01T09:00:00.000Z"}}}};
}

TEST(SettlementInvoke, ClaimedThroughTheClaimCommandThenSettled) {
  SettlementHome home;
  const Json task = task_create();
  home.add_result(task, false);
  // A Quick Analysis candidate is claimed under the run's own authorisation id.
  const Json candidate = changed(quick_candidate("finding", "primary"), {{"/result/id", "r2"},
                                                                         {"/receipt/canonicalReadback/resultId", "r2"},
                                                                         {"/receipt/canonicalReadback/candidateRequestId", "r2"},
                                                                         {"/receipt/canonicalReadback/operationId",
                                                                          "qa-candidate:r2:quick-analysis-run-authorization:qa-run-1"}});
  // The candidate's readback carries the result's id in resultId, candidateRequestId and
  // operationId, so all three were moved to r2 along with the result. It takes ordinal 2 because
  // the task holds 1 in batch b1.
  home.add_result(candidate, false, "b1", 2);

  InvokeDriver app(home.path());
  // The same input is sent before and after the claim, so the claim is the one thing that turns
  // the refusal into a settlement.
  EXPECT_EQ(app.err(kCommand, args_of(settle_input(task))), kNoAuthorization);
  app.ok("db_begin_ai_standard_result_confirmation", claim_of(task));
  EXPECT_EQ(result_in(app.ok(kCommand, args_of(settle_input(task))), "r1")->at("disposition"), "CONFIRMED");

  // The task next to it in the batch is already confirmed, which does not keep the candidate from
  // being claimed and settled on its own.
  app.ok("db_begin_ai_standard_result_confirmation", claim_of(candidate));
  const Json readback = app.ok(kCommand, args_of(settle_input(candidate)));
  EXPECT_EQ(result_in(readback, "r2")->at("disposition"), "CONFIRMED");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test::receipts
