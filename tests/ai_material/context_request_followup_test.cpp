// Approving a context request into its follow-up call attempt through the command
// registry: the rows one approval writes, every refusal writing nothing, and the
// files a Quick Analysis follow-up may read, proved against the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "context_request_fixture.hpp"

namespace tarvend::test::context_request_fixture {
namespace {

using nlohmann::ordered_json;

const json kBodyNotes = candidate("FILE_REF", "f-notes", "BODY_CONTENT");

class ContextRequestFollowup : public ContextRequestTest {
 protected:
  void SetUp() override {
    ContextRequestTest::SetUp();
    seed_answered_turn();
    add_request("r1", json::array({kBodyNotes}));
  }

  json approve(const json& changes = json::object()) {
    json input = followup_input("r1", json::array({kBodyNotes}), changes);
    if (!changes.contains("authorizedFileRefIds")) input["authorizedFileRefIds"] = {"f-notes"};
    return {{"input", input}};
  }
};

TEST_F(ContextRequestFollowup, AnApprovalStartsTheFollowupWithItsFileAndClosesTheRequest) {
  const json prepared = ok("db_prepare_ai_context_request_followup", approve());
  EXPECT_EQ(prepared["providerInvocationAuthorized"], true);
  const json& readback = prepared["readback"];
  EXPECT_EQ(readback["conversation"]["id"], "c1");
  EXPECT_EQ(readback["conversation"]["updatedAt"], "2025-01-02T03:10:00.000Z");
  const json& message = readback["messages"].back();
  EXPECT_EQ(message["id"], "ai-message-context-request-action-req-2");
  EXPECT_EQ(message["content"], "APPROVE_CONTEXT_REQUEST");
  EXPECT_EQ(message["actionType"], "APPROVE_CONTEXT_REQUEST");
  EXPECT_EQ(message["actionRefId"], "r1");
  EXPECT_EQ(message["sequence"], 3);
  const json& attempt = readback["callAttempts"].back();
  EXPECT_EQ(attempt["id"], "req-2");
  EXPECT_EQ(attempt["requestId"], "req-2");
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["sequence"], 2);
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-context-request-action-req-2");
  EXPECT_EQ(attempt["triggerCallAttemptId"], "a1");
  EXPECT_FALSE(attempt.contains("resultMessageId"));
  EXPECT_FALSE(attempt.contains("budgetSummary"));
  ASSERT_EQ(attempt["authorizedFileRefs"].size(), 1u);
  EXPECT_EQ(attempt["authorizedFileRefs"][0]["fileRefId"], "f-notes");
  const json& request = readback["contextRequests"][0];
  EXPECT_EQ(request["state"], "APPROVED");
  EXPECT_EQ(request["decisionType"], "APPROVE");
  EXPECT_EQ(request["decisionAt"], "2025-01-02T03:10:00.000Z");
  EXPECT_EQ(request["decisionActionMessageId"], "ai-message-context-request-action-req-2");
  EXPECT_EQ(request["followupCallAttemptId"], "req-2");
  EXPECT_EQ(request["approvedRefs"], json::array({kBodyNotes}));
  EXPECT_FALSE(request.contains("decisionReason"));

  const std::string after = ai_tables_dump();
  EXPECT_EQ(err("db_prepare_ai_context_request_followup",
                approve({{"attemptId", "req-3"}, {"requestId", "req-3"}, {"actionMessageId", "m-req-3"}})),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=This Context Request already has a terminal decision");
  EXPECT_TRUE(ai_tables_dump() == after);
}

TEST_F(ContextRequestFollowup, MemberOrderAndANullBudgetAreAcceptedAsTheSameApproval) {
  json reordered = json::parse(kBodyNotes.dump());
  json input = approve({{"budgetSummary", nullptr}})["input"];
  // The page may write a candidate's members in another order.
  ordered_json page_order = ordered_json::object();
  for (auto it = reordered.rbegin(); it != reordered.rend(); ++it) page_order[it.key()] = *it;
  input["approvedRefs"] = json::array({json::parse(page_order.dump())});
  ok("db_prepare_ai_context_request_followup", {{"input", input}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_call_attempts WHERE id='req-2' AND budget_summary_json IS NULL"), 1);
}

TEST_F(ContextRequestFollowup, EveryRefusalWritesNothing) {
  add_conversation("c3");
  add_message("c3-m1", "c3", 1, "user");
  add_attempt("req-9", "c3", 1, "c3-m1", "failed");
  const std::string before = ai_tables_dump();
  const json two = json::array({kBodyNotes, candidate("FILE_REF", "f-extra", "BODY_CONTENT")});
  json reversed = two;
  std::swap(reversed[0], reversed[1]);
  const std::string body_required =
      "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=Every BODY_CONTENT FileRef requires exact explicit "
      "per-call authorization, with no extras";
  const struct {
    const char* what;
    json args;
    std::string expected;
  } cases[] = {
      {"an attempt id other than the request id, before any read",
       approve({{"conversationId", "c-none"}, {"attemptId", "req-3"}}),
       "code=AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT message=Context Request follow-up requires one canonical "
       "CallAttempt/request identity"},
      {"a 41-character purpose", approve({{"purpose", std::string(41, 'p')}}),
       "code=AI_DURABLE_INPUT_INVALID message=purpose must contain 1..=40 characters"},
      {"a blank start time", approve({{"startedAt", " "}}),
       "code=AI_DURABLE_INPUT_INVALID message=startedAt must contain 1..=80 characters"},
      {"an action draft", approve({{"purpose", "action_draft_generation"}}),
       "code=AI_CONTEXT_REQUEST_FOLLOWUP_INVALID message=Context Request follow-up purpose is outside the covered "
       "consumer set"},
      {"warnings that are no list", approve({{"warnings", json::object()}}),
       "code=AI_CONTEXT_REQUEST_FOLLOWUP_INVALID message=Context Request follow-up provenance is invalid"},
      {"a subset of the reviewed set", approve({{"approvedRefs", json::array()}}),
       "code=AI_CONTEXT_REQUEST_REVIEW_MISMATCH message=The approved Context Request refs must exactly match the "
       "reviewed set"},
      {"a reordering of the reviewed set", approve({{"expectedReviewedCandidates", two}, {"approvedRefs", reversed}}),
       "code=AI_CONTEXT_REQUEST_REVIEW_MISMATCH message=The approved Context Request refs must exactly match the "
       "reviewed set"},
      {"a reviewed set that is not the stored one", approve({{"expectedReviewedCandidates", two}, {"approvedRefs", two}}),
       "code=AI_CONTEXT_REQUEST_REVIEW_MISMATCH message=The canonical reviewed Context Request set has changed"},
      {"an unknown conversation", approve({{"conversationId", "c-none"}}),
       "code=AI_DURABLE_READ_FAILED message=Query returned no rows"},
      {"a request of another conversation", approve({{"conversationId", "c2"}}),
       "code=AI_CONTEXT_REQUEST_NOT_FOUND message=The canonical Context Request is unavailable in this Conversation"},
      {"no file for the approved body", approve({{"authorizedFileRefIds", json::array()}}), body_required},
      {"an extra file", approve({{"authorizedFileRefIds", {"f-notes", "f-extra"}}}), body_required},
      {"a follow-up identity already in use", approve({{"attemptId", "req-9"}, {"requestId", "req-9"}}),
       "code=AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT message=The proposed Context Request follow-up identity is "
       "already in use"},
      {"a null file list", approve({{"authorizedFileRefIds", nullptr}}),
       "invalid args `input` for command `db_prepare_ai_context_request_followup`: authorizedFileRefIds: invalid type: "
       "null, expected a sequence"},
      {"an unknown key", approve({{"note", 1}}),
       "invalid args `input` for command `db_prepare_ai_context_request_followup`: unknown field `note`, expected one "
       "of `conversationId`, `contextRequestId`, `actionMessageId`, `attemptId`, `requestId`, `purpose`, `provider`, "
       "`model`, `contextPackageId`, `contextPackageVersion`, `contextSourceRefs`, `warnings`, `budgetSummary`, "
       "`promptPackageId`, `promptCreatedAt`, `expectedReviewedCandidates`, `approvedRefs`, `startedAt`, "
       "`authorizedFileRefIds`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("db_prepare_ai_context_request_followup", c.args), c.expected) << c.what;
    EXPECT_TRUE(ai_tables_dump() == before) << c.what;
  }
}

TEST_F(ContextRequestFollowup, OnlyTheAnswerThatStillStandsCanBeFollowedUp) {
  // Another call of the conversation is under way.
  add_attempt("a-draft", "c1", 2, "m2", "started", "",
              {{"purpose", "action_draft_generation"}, {"trigger_call_attempt_id", "a1"}});
  EXPECT_EQ(err("db_prepare_ai_context_request_followup", approve()),
            "code=AI_CONTEXT_REQUEST_ACTIVE_CONFLICT message=Another canonical AI invocation is already active");
  exec("UPDATE ai_call_attempts SET status='failed',settled_at='t',error_code='cancelled' WHERE id='a-draft'");
  // A later turn supersedes the answer the request came from.
  add_message("m3", "c1", 3, "user", "And the control group?");
  add_message("m4", "c1", 4, "assistant", "It shows nothing.");
  add_attempt("a2", "c1", 3, "m3", "succeeded", "m4");
  const std::string before = ai_tables_dump();
  EXPECT_EQ(err("db_prepare_ai_context_request_followup", approve()),
            "code=AI_CONTEXT_REQUEST_STALE message=The Context Request source is no longer the effective latest "
            "Conversation result");
  EXPECT_TRUE(ai_tables_dump() == before);
  // The page then marks it stale.
  ok("db_mark_ai_context_request_stale",
     {{"input", {{"conversationId", "c1"}, {"contextRequestId", "r1"}, {"reason", "Superseded."}, {"decidedAt", "t"}}}});
}

TEST_F(ContextRequestFollowup, AParseDraftFollowupNeedsItsSucceededDraft) {
  add_message("m3", "c1", 3, "user", "Turn this into results.");
  add_message("m4", "c1", 4, "assistant", "Draft.");
  add_message("m5", "c1", 5, "assistant", "Second draft.");
  add_attempt("a-failed", "c1", 2, "m3", "failed", "", {{"purpose", "parse_draft"}});
  add_attempt("a-parse", "c1", 3, "m3", "succeeded", "m5", {{"purpose", "parse_draft"}});
  add_request("r-failed", json::array({kBodyNotes}), "m4", "a-failed");
  add_request("r-parse", json::array({kBodyNotes}), "m5", "a-parse");
  const json parse = {{"purpose", "parse_draft"}, {"contextSourceRefs", ai_ledger_fixture::parse_draft_sources("m3")}};
  json failed = approve(parse);
  failed["input"]["contextRequestId"] = "r-failed";
  EXPECT_EQ(err("db_prepare_ai_context_request_followup", failed),
            "code=AI_CONTEXT_REQUEST_STALE message=The Context Request source is no longer the effective latest "
            "Conversation result");
  json succeeded = approve(parse);
  succeeded["input"]["contextRequestId"] = "r-parse";
  EXPECT_EQ(ok("db_prepare_ai_context_request_followup", succeeded)["readback"]["callAttempts"].back()["purpose"],
            "parse_draft");
}

// A Quick Analysis run on review rv1's primary manuscript: its attempt a1 read the
// frozen source f-src; the answer asks for the body of f-body and the identity of
// experiment e1.
class QuickAnalysisFollowup : public ContextRequestTest {
 protected:
  void SetUp() override {
    ContextRequestTest::SetUp();
    seed_answered_turn(source_refs());
    { std::ofstream(root() / "src.md") << "# Review\n"; }
    { std::ofstream(root() / "body.md") << "# Body\n"; }
    add_file_ref("f-src", "src.md", "review", "rv1", "primary");
    add_file_ref("f-body", "body.md", "review", "rv1", "primary");
    insert("ai_call_attempt_file_ref_authorizations", {{"call_attempt_id", "a1"},
                                                       {"file_ref_id", "f-src"},
                                                       {"display_name", "src.md"},
                                                       {"resource_kind", "file"},
                                                       {"file_type", "markdown"},
                                                       {"authorized_at", "2025-01-02T03:05:01.000Z"}});
    add_request("r1", candidates());
  }

  // What the run's own attempt a1 carries.
  virtual json source_refs() const {
    return json::array({ai_ledger_fixture::constraint_descriptor("QUICK_ANALYSIS"), run_receipt(false)});
  }

  static json candidates() {
    return json::array({candidate("AI_RESEARCH_OBJECT", "e1", "IDENTITY_METADATA"),
                        candidate("FILE_REF", "f-body", "BODY_CONTENT")});
  }

  static json run_receipt(bool derived) { return quick_run_receipt(derived); }

  // Both bodies in byte order, each with its file's receipt as it is now.
  json followup_receipt() {
    return quick_followup_receipt(
        json::array({quick_body_entry("f-body", root() / "body.md", {"CONTEXT_REQUEST_APPROVAL"}, true),
                     quick_body_entry("f-src", root() / "src.md", {"RUN_SCOPED_FROZEN_SOURCE"}, false)}));
  }

  json approve(const json& derived, const json& receipt, const json& selected = {"f-src", "f-body"}) {
    json refs = json::array({ai_ledger_fixture::constraint_descriptor("QUICK_ANALYSIS")});
    if (!derived.is_null()) refs.push_back(derived);
    if (!receipt.is_null()) refs.push_back(receipt);
    return {{"input", followup_input("r1", candidates(),
                                     {{"contextSourceRefs", refs}, {"authorizedFileRefIds", selected}})}};
  }
  json approve() { return approve(run_receipt(true), followup_receipt()); }

  std::string refusal(const json& args) {
    const std::string before = ai_tables_dump();
    const std::string text = err("db_prepare_ai_context_request_followup", args);
    EXPECT_TRUE(ai_tables_dump() == before) << text;
    return text;
  }
};

TEST_F(QuickAnalysisFollowup, TheFrozenSourceAndTheApprovedBodyAreAuthorisedInByteOrder) {
  const json prepared = ok("db_prepare_ai_context_request_followup", approve());
  const json& attempt = prepared["readback"]["callAttempts"].back();
  ASSERT_EQ(attempt["authorizedFileRefs"].size(), 2u);
  EXPECT_EQ(attempt["authorizedFileRefs"][0]["fileRefId"], "f-body");
  EXPECT_EQ(attempt["authorizedFileRefs"][1]["fileRefId"], "f-src");
  EXPECT_EQ(prepared["readback"]["contextRequests"][0]["state"], "APPROVED");
}

TEST_F(QuickAnalysisFollowup, ABodyFileChangedAfterItsReceiptIsRefused) {
  const json args = approve();
  { std::ofstream(root() / "body.md", std::ios::app) << "A line added later.\n"; }
  EXPECT_EQ(refusal(args),
            "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The typed Quick follow-up BODY scope or freshness identity "
            "changed before durable prepare");
}

TEST_F(QuickAnalysisFollowup, ABodyPathThatIsNoLongerARegularFileIsRefusedWithoutWaiting) {
  const json args = approve();
  const std::string changed =
      "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The typed Quick follow-up BODY scope or freshness identity changed "
      "before durable prepare";
  std::filesystem::remove(root() / "body.md");
  ASSERT_EQ(::mkfifo((root() / "body.md").c_str(), 0600), 0);
  EXPECT_EQ(refusal(args), changed);
  std::filesystem::remove(root() / "body.md");
  std::filesystem::create_directory(root() / "body.md");
  EXPECT_EQ(refusal(args), changed);
}

TEST_F(QuickAnalysisFollowup, AFileRecordThatChangedIsRefused) {
  const json args = approve();
  exec("UPDATE file_refs SET deleted_at='2025-02-01T00:00:00.000Z' WHERE id='f-body'");
  EXPECT_EQ(refusal(args),
            "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The typed Quick follow-up BODY scope or freshness identity "
            "changed before durable prepare");
  exec("UPDATE file_refs SET deleted_at=NULL,owner_id='rv2' WHERE id='f-body'");
  EXPECT_EQ(refusal(args),
            "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The typed Quick follow-up BODY scope or freshness identity "
            "changed before durable prepare");
}

TEST_F(QuickAnalysisFollowup, EachBrokenScopeOrReceiptHasItsOwnMessage) {
  const std::string stale = "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=";
  const std::string body = "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=";
  const auto derived_with = [](const json& changes) {
    json receipt = run_receipt(true);
    receipt.update(changes);
    return receipt;
  };
  const auto derived_without = [](const char* key) {
    json receipt = run_receipt(true);
    receipt.erase(key);
    return receipt;
  };
  json other_request = followup_receipt();
  other_request["quickAnalysisFollowupContextRequestId"] = "r9";
  other_request["entityId"] = "r9";
  json no_metadata = followup_receipt();
  no_metadata["quickAnalysisFollowupMetadataReferenceEntries"] = json::array();
  json twice_metadata = followup_receipt();
  twice_metadata["quickAnalysisFollowupMetadataReferenceEntries"].push_back(
      twice_metadata["quickAnalysisFollowupMetadataReferenceEntries"][0]);
  json both_origins = followup_receipt();
  both_origins["quickAnalysisFollowupBodyAuthorizationEntries"][1]["authorizationOrigins"] = {
      "RUN_SCOPED_FROZEN_SOURCE", "CONTEXT_REQUEST_APPROVAL"};
  json swapped = followup_receipt();
  std::swap(swapped["quickAnalysisFollowupBodyAuthorizationEntries"][0],
            swapped["quickAnalysisFollowupBodyAuthorizationEntries"][1]);
  json malformed = followup_receipt();
  malformed["isVerified"] = false;
  const struct {
    const char* what;
    json args;
    std::string expected;
  } cases[] = {
      {"no derived receipt", approve(nullptr, followup_receipt()),
       stale + "The Quick Context follow-up does not carry its derived run authorization"},
      {"the budget not spent", approve(run_receipt(false), followup_receipt()),
       stale + "The Quick Context follow-up scope does not exactly match its durable frozen run"},
      {"another run", approve(derived_with({{"quickAnalysisRunId", "run-2"}, {"entityId", "run-2"}}), followup_receipt()),
       stale + "The Quick Context follow-up scope does not exactly match its durable frozen run"},
      {"another whitelist", approve(derived_with({{"quickAnalysisWhitelistFingerprint", "w-2"}}), followup_receipt()),
       stale + "The Quick Context follow-up scope does not exactly match its durable frozen run"},
      {"no run id", approve(derived_without("quickAnalysisRunId"), followup_receipt()),
       stale + "Quick Analysis run authorization provenance is incomplete"},
      {"a padded owner", approve(derived_with({{"quickAnalysisOwnerId", " rv1"}}), followup_receipt()),
       stale + "Quick Analysis run authorization provenance is incomplete"},
      {"a budget given as text", approve(derived_with({{"quickAnalysisAutoContextBudgetRemaining", "0"}}),
                                         followup_receipt()),
       stale + "Quick Analysis run authorization budget provenance is incomplete"},
      {"a budget limit of 1.0", approve(derived_with({{"quickAnalysisAutoContextBudgetLimit", 1.0}}), followup_receipt()),
       stale + "Quick Analysis run authorization provenance is invalid or unsupported"},
      {"a channel the owner cannot have", approve(derived_with({{"quickAnalysisChannel", "dedicated_notes"}}),
                                                  followup_receipt()),
       stale + "Quick Analysis run authorization provenance is invalid or unsupported"},
      {"a malformed follow-up receipt", approve(run_receipt(true), malformed),
       body + "The typed Quick Context follow-up authorization receipt is malformed"},
      {"the frozen source left out", approve(run_receipt(true), followup_receipt(), {"f-body"}),
       body + "The follow-up BODY authorization must exactly equal frozen Quick source UNION approved Context Request "
              "BODY entries"},
      {"no follow-up receipt", approve(run_receipt(true), nullptr),
       body + "The Quick Context follow-up is missing its typed BODY authorization receipt"},
      {"a receipt for another request", approve(run_receipt(true), other_request),
       body + "The typed Quick follow-up authorization receipt does not match the canonical BODY/metadata ledgers"},
      {"the metadata reference left out", approve(run_receipt(true), no_metadata),
       body + "The typed Quick follow-up authorization receipt does not match the canonical BODY/metadata ledgers"},
      {"a metadata reference listed twice", approve(run_receipt(true), twice_metadata),
       body + "The typed Quick follow-up authorization receipt does not match the canonical BODY/metadata ledgers"},
      {"the frozen source also claimed as approved", approve(run_receipt(true), both_origins),
       stale + "The typed Quick follow-up BODY scope or freshness identity changed before durable prepare"},
      {"the bodies out of order", approve(run_receipt(true), swapped),
       stale + "The typed Quick follow-up BODY scope or freshness identity changed before durable prepare"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.expected) << c.what;
  json two = approve();
  two["input"]["contextSourceRefs"].push_back(run_receipt(true));
  EXPECT_EQ(refusal(two), stale + "Quick Analysis follow-up provenance contains more than one run authorization receipt");
}

TEST_F(QuickAnalysisFollowup, TheFrozenSourceFilesMustStillBeThere) {
  std::filesystem::remove(root() / "src.md");
  EXPECT_EQ(refusal(approve(run_receipt(true), nullptr)),
            "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The original Quick frozen source authorization is unavailable");
}

// The same request answered by an attempt that was no Quick Analysis run.
class QuickFollowupOfAnOrdinaryAnswer : public QuickAnalysisFollowup {
 protected:
  json source_refs() const override { return ai_ledger_fixture::normal_qa_sources(); }
};

TEST_F(QuickFollowupOfAnOrdinaryAnswer, NeitherSideMayClaimARunTheOtherLacks) {
  EXPECT_EQ(refusal(approve()),
            "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The durable source CallAttempt does not carry the Quick run "
            "authorization");
  // An ordinary follow-up that carries a Quick receipt is refused.
  json ordinary = approve(nullptr, followup_receipt(), {"f-body"});
  ordinary["input"]["contextSourceRefs"][0] = ai_ledger_fixture::constraint_descriptor();
  EXPECT_EQ(refusal(ordinary),
            "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=Every BODY_CONTENT FileRef requires exact "
            "explicit per-call authorization, with no extras");
}

}  // namespace
}  // namespace tarvend::test::context_request_fixture
