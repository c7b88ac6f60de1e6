// Preparing a call attempt through the command table: what a first preparation commits,
// what a replay accepts and refuses, every refusal in its order leaving nothing behind,
// a failure at each write, and two preparations of one request at once.
#include "ai_operations/call_attempt_preparation.hpp"

#include <fstream>
#include <thread>

#include "common/fault_point.hpp"
#include "ledger_fixture.hpp"
#include "preparation_fixture.hpp"
#include "store/db.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

class Preparation : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    root_ = work_dir() / "root";
    std::filesystem::create_directories(root_ / "folder");
    { std::ofstream(root_ / "notes.md") << "# Notes\n"; }
    { std::ofstream(root_ / "plan.txt") << "plan\n"; }
    { std::ofstream(work_dir() / "outside.md") << "outside\n"; }
    insert("managed_root_settings", {{"id", "managed-root"},
                                     {"configured_root", root_.string()},
                                     {"created_at", "2025-01-01T00:00:00.000Z"},
                                     {"updated_at", "2025-01-01T00:00:00.000Z"}});
    add_file_ref("f-notes", root_ / "notes.md", "managed", {{"title", "Lab/ notes\t.md"}});
    add_file_ref("f-plan", root_ / "plan.txt", "managed", {{"file_type", "text/plain"}});
    add_file_ref("f-outside", work_dir() / "outside.md", "external");
    add_file_ref("f-escaped", work_dir() / "outside.md", "managed", {{"title", "Escaped"}});
    add_file_ref("f-folder", root_ / "folder", "managed", {{"resource_kind", "folder"}, {"title", "Folder"}});
    add_file_ref("f-missing", root_ / "gone.md", "managed", {{"title", "Gone"}});
    add_file_ref("f-deleted", root_ / "notes.md", "managed", {{"deleted_at", "2025-01-02T00:00:00.000Z"}});
    add_conversation("c1");
  }

  void add_file_ref(const std::string& id, const std::filesystem::path& path, const std::string& mode,
                    const json& fields = json::object()) {
    insert("file_refs", file_ref_row(id, path, mode, fields));
  }

  json prepare(const json& input) { return ok("db_prepare_ai_call_attempt", {{"input", input}}); }
  std::string refuse(const json& input) { return err("db_prepare_ai_call_attempt", {{"input", input}}); }

  std::filesystem::path root_;
};

TEST_F(Preparation, AFirstPreparationCommitsTheTurnAndAReplayWritesNothing) {
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-plan", "f-notes", "f-plan", "f-outside"}}});
  const json first = prepare(input);
  EXPECT_EQ(first["providerInvocationAuthorized"], true);
  const json& readback = first["readback"];
  EXPECT_EQ(readback["conversation"]["updatedAt"], "2025-03-01T10:00:00.000Z");
  ASSERT_EQ(readback["messages"].size(), 1u);
  EXPECT_EQ(readback["messages"][0], json::parse(R"({"id": "ai-message-user-r1", "conversationId": "c1",
    "sequence": 1, "role": "user", "content": "What does the pilot show?", "messageKind": "text",
    "createdAt": "2025-03-01T10:00:00.000Z"})"));
  ASSERT_EQ(readback["callAttempts"].size(), 1u);
  const json& attempt = readback["callAttempts"][0];
  EXPECT_EQ(attempt["id"], "r1");
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["sequence"], 1);
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-user-r1");
  EXPECT_EQ(attempt["contextSourceRefs"], input["contextSourceRefs"]);
  EXPECT_FALSE(attempt.contains("budgetSummary"));
  EXPECT_EQ(attempt["authorizedFileRefs"], json::parse(R"([
    {"fileRefId": "f-notes", "displayName": "notes.md", "resourceKind": "file", "fileType": "markdown",
     "availabilityStatus": "available"},
    {"fileRefId": "f-outside", "displayName": "Title of f-outside", "resourceKind": "file", "fileType": "markdown",
     "availabilityStatus": "available"},
    {"fileRefId": "f-plan", "displayName": "Title of f-plan", "resourceKind": "file", "fileType": "textplain",
     "availabilityStatus": "available"}])"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations WHERE call_attempt_id='r1' AND "
                  "authorized_at='2025-03-01T10:00:00.000Z'"),
            3);

  const std::string stored = ai_tables_dump();
  json again = input;
  again["authorizedFileRefIds"] = {"f-notes", "f-outside", "f-plan"};
  const json replay = prepare(again);
  EXPECT_EQ(replay["providerInvocationAuthorized"], false);
  EXPECT_EQ(replay["readback"], readback);
  EXPECT_EQ(ai_tables_dump(), stored);
}

TEST_F(Preparation, AReplayMustCarryTheSameCallFacts) {
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-notes"}},
                                       {"budgetSummary", {{"used", 26}, {"limit", 12000}}}});
  ASSERT_EQ(prepare(input)["providerInvocationAuthorized"], true);
  const std::string stored = ai_tables_dump();
  const std::string facts = "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with "
                            "different call facts";
  const std::string message = "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with a "
                              "different user message";
  const struct {
    const char* what;
    std::function<void(json&)> change;
    std::string expected;  // empty: accepted as a replay
  } cases[] = {
      {"another model", [](json& i) { i["model"] = "deepseek-reasoner"; }, facts},
      {"another attempt id", [](json& i) { i["attemptId"] = "ai-call-attempt-r1"; }, facts},
      {"another conversation", [](json& i) { i["conversationId"] = "c2"; }, facts},
      {"other sources", [](json& i) { i["contextSourceRefs"].push_back({{"field", "note"}}); }, facts},
      {"a number written as a fraction", [](json& i) { i["budgetSummary"]["used"] = 26.0; }, facts},
      {"no budget summary", [](json& i) { i.erase("budgetSummary"); }, facts},
      {"other warnings", [](json& i) { i["warnings"] = {"long"}; }, facts},
      {"one more file", [](json& i) { i["authorizedFileRefIds"].push_back("f-plan"); }, facts},
      {"no files", [](json& i) { i.erase("authorizedFileRefIds"); }, facts},
      {"a trigger attempt", [](json& i) { i["triggerCallAttemptId"] = "r1"; }, facts},
      {"another prompt package", [](json& i) { i["promptPackageId"] = "prompt-2"; }, facts},
      {"another user message id", [](json& i) { i["userMessage"]["id"] = "m-other"; }, facts},
      {"another message text", [](json& i) { i["userMessage"]["content"] = "What does the pilot hide?"; },
       message},
      {"another start time", [](json& i) { i["startedAt"] = "2025-03-01T10:05:00.000Z"; }, ""},
      {"another message time", [](json& i) { i["userMessage"]["createdAt"] = "2025-03-01T10:05:00.000Z"; }, ""},
      {"a repeated file", [](json& i) { i["authorizedFileRefIds"] = {"f-notes", "f-notes"}; }, ""},
      {"a trigger message id, which a chat turn does not use", [](json& i) { i["triggerMessageId"] = "x"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json changed = input;
    c.change(changed);
    if (c.expected.empty()) {
      EXPECT_EQ(prepare(changed)["providerInvocationAuthorized"], false);
    } else {
      EXPECT_EQ(refuse(changed), c.expected);
    }
    EXPECT_EQ(ai_tables_dump(), stored);
  }
}

TEST_F(Preparation, AReplayOfASettledAttemptIsNotAuthorizedAgain) {
  const json input = chat_input("r1");
  ASSERT_EQ(prepare(input)["providerInvocationAuthorized"], true);
  exec("UPDATE ai_call_attempts SET status='failed', error_code='provider_timeout', "
       "settled_at='2025-03-01T10:01:00.000Z' WHERE id='r1'");
  const json replay = prepare(input);
  EXPECT_EQ(replay["providerInvocationAuthorized"], false);
  EXPECT_EQ(replay["readback"]["callAttempts"][0]["status"], "failed");
}

// A chat input turned into an action draft from `message` and `attempt`.
void make_action_draft(json& input, const std::string& message, const std::string& attempt) {
  input["purpose"] = "action_draft_generation";
  input["contextSourceRefs"] = json::array();
  input.erase("userMessage");
  input["triggerMessageId"] = message;
  input["triggerCallAttemptId"] = attempt;
}

TEST_F(Preparation, RefusalsComeInTheirOrderAndLeaveNothingBehind) {
  add_message("m-used", "c1", 1, "user");
  add_message("m-answer", "c1", 2, "assistant");
  add_attempt("a-used", "c1", 1, "m-used", "succeeded", "m-answer");
  insert("ai_conversations", {{"id", "c-archived"},
                              {"stable_key", "global-ai-chat/c-archived"},
                              {"created_at", "2025-01-02T03:04:05.000Z"},
                              {"updated_at", "2025-01-02T03:04:05.000Z"}});
  insert("ai_conversation_management", {{"conversation_id", "c-archived"},
                                        {"stable_key", "global-ai-chat/c-archived"},
                                        {"archived_at", "2025-02-01T00:00:00.000Z"},
                                        {"revision", 1}});
  const std::string before = ai_tables_dump();
  const auto input_invalid = [](const std::string& message) {
    return "code=AI_DURABLE_INPUT_INVALID message=" + message;
  };
  const std::string id_invalid =
      "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment no longer has a valid canonical FileRef identity.";
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("f-" + std::to_string(i));
  json twelve_with_bad = eleven;
  twelve_with_bad.push_back(" f-lead");
  json huge_sources = normal_qa_sources();
  huge_sources.push_back({{"field", "note"}, {"text", std::string(131072, 'x')}});
  const struct {
    const char* what;
    std::function<void(json&)> change;
    std::string expected;
  } cases[] = {
      {"a blank conversation id", [](json& i) { i["conversationId"] = " \t"; },
       input_invalid("conversationId must contain 1..=200 characters")},
      {"an attempt id of 201 characters, before a bad purpose",
       [](json& i) {
         i["attemptId"] = std::string(201, 'a');
         i["purpose"] = "chat";
       },
       input_invalid("attemptId must contain 1..=200 characters")},
      {"a start time of 81 characters", [](json& i) { i["startedAt"] = std::string(81, '1'); },
       input_invalid("startedAt must contain 1..=80 characters")},
      {"an unknown purpose", [](json& i) { i["purpose"] = "Chat_Response"; }, input_invalid("unsupported purpose")},
      {"warnings that are no array", [](json& i) { i["warnings"] = json::object(); },
       input_invalid("contextSourceRefs and warnings must be arrays")},
      {"sources over the JSON size limit", [&](json& i) { i["contextSourceRefs"] = huge_sources; },
       input_invalid("contextSourceRefs exceeds the safe trace limit")},
      {"sources without a descriptor", [](json& i) { i["contextSourceRefs"] = json::array(); },
       "code=AI_CONSTRAINT_DESCRIPTOR_MISSING message=covered calls require one frozen ACTIVE constraint descriptor"},
      {"warnings over the JSON size limit", [](json& i) { i["warnings"] = {std::string(131072, 'w')}; },
       input_invalid("warnings exceeds the safe trace limit")},
      {"a file id with a tab", [](json& i) { i["authorizedFileRefIds"] = {"f-notes", "f\tx"}; }, id_invalid},
      {"eleven distinct files", [&](json& i) { i["authorizedFileRefIds"] = eleven; },
       "code=AI_ATTACHMENT_COUNT_EXCEEDED message=At most 10 FileRefs may be authorized for one AI call."},
      {"an invalid id among twelve", [&](json& i) { i["authorizedFileRefIds"] = twelve_with_bad; }, id_invalid},
      {"a chat turn without its message", [](json& i) { i.erase("userMessage"); },
       input_invalid("chat_response requires a new user message")},
      {"a parse draft with a new message",
       [](json& i) {
         i["purpose"] = "parse_draft";
         i["contextSourceRefs"] = parse_draft_sources("m-used");
         i["triggerMessageId"] = "m-used";
       },
       input_invalid("parse_draft requires one existing durable trigger Message and no new user Message")},
      {"an action draft without its trigger attempt", [](json& i) { make_action_draft(i, "m-answer", " "); },
       input_invalid("action_draft_generation requires durable source message and attempt correlations")},
      {"an action draft with a file",
       [](json& i) {
         make_action_draft(i, "m-answer", "a-used");
         i["authorizedFileRefIds"] = {"f-notes"};
       },
       "code=AI_ATTACHMENT_PURPOSE_INVALID message=Action Draft generation cannot acquire a new FileRef "
       "authorization set."},
      {"a conversation that does not exist", [](json& i) { i["conversationId"] = "c-none"; },
       "code=AI_DURABLE_CONVERSATION_REQUIRED message=selected canonical Conversation must exist before provider "
       "pre-gate"},
      {"a file reference that does not exist", [](json& i) { i["authorizedFileRefIds"] = {"f-notes", "f-none"}; },
       "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment is no longer an active canonical FileRef."},
      {"a soft-deleted file reference", [](json& i) { i["authorizedFileRefIds"] = {"f-deleted"}; },
       "code=AI_ATTACHMENT_ID_INVALID message=A selected attachment is no longer an active canonical FileRef."},
      {"a folder", [](json& i) { i["authorizedFileRefIds"] = {"f-folder"}; },
       "code=AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED message=Attachment \"Folder\" is a directory and cannot be "
       "authorized."},
      {"a file gone from disk", [](json& i) { i["authorizedFileRefIds"] = {"f-missing"}; },
       "code=AI_ATTACHMENT_UNAVAILABLE message=Attachment \"Gone\" is unavailable or no longer a file."},
      {"a managed file outside the managed root", [](json& i) { i["authorizedFileRefIds"] = {"f-escaped"}; },
       "code=AI_ATTACHMENT_UNAVAILABLE message=Attachment \"Escaped\" is unavailable or no longer a file."},
      {"a message text over 45000 characters", [](json& i) { i["userMessage"]["content"] = std::string(45001, 'q'); },
       input_invalid("message.content must contain 1..=45000 characters")},
      {"a message id already used", [](json& i) { i["userMessage"]["id"] = "m-used"; },
       "code=AI_DURABLE_WRITE_FAILED message=UNIQUE constraint failed: ai_messages.id"},
      {"a parse draft whose trigger is an answer",
       [](json& i) {
         i["purpose"] = "parse_draft";
         i["contextSourceRefs"] = parse_draft_sources("m-answer");
         i.erase("userMessage");
         i["triggerMessageId"] = "m-answer";
       },
       "code=AI_PARSE_DRAFT_TRIGGER_INVALID message=Parse Draft requires an existing durable user text Message "
       "trigger"},
      {"an action draft from another answer",
       [](json& i) {
         make_action_draft(i, "m-used", "a-used");
         i.erase("authorizedFileRefIds");
       },
       "code=AI_DURABLE_TRIGGER_INVALID message=Action Draft trigger is not the current effective durable chat "
       "response"},
      {"an attempt id already used", [](json& i) { i["attemptId"] = "a-used"; },
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_call_attempts.id"},
      {"a trigger attempt that does not exist", [](json& i) { i["triggerCallAttemptId"] = "a-none"; },
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=FOREIGN KEY constraint failed"},
      {"an archived conversation", [](json& i) { i["conversationId"] = "c-archived"; },
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=AI_CONVERSATION_NOT_ACTIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json input = chat_input("r-new", {{"authorizedFileRefIds", {"f-notes"}}});
    c.change(input);
    EXPECT_EQ(refuse(input), c.expected);
    EXPECT_EQ(ai_tables_dump(), before);
  }
}

TEST_F(Preparation, EachPurposeStoresWhatItAnswers) {
  add_message("m1", "c1", 1, "user", "What does the pilot show?");
  add_message("m2", "c1", 2, "assistant");
  add_attempt("a1", "c1", 1, "m1", "succeeded", "m2");
  json parse = chat_input("r-parse", {{"purpose", "parse_draft"},
                                      {"triggerMessageId", "m1"},
                                      {"triggerCallAttemptId", "a1"},
                                      {"contextSourceRefs", parse_draft_sources("m1")},
                                      {"authorizedFileRefIds", {"f-notes"}}});
  parse.erase("userMessage");
  json action = chat_input("ai-call-attempt-r-action", {{"requestId", "r-action"}});
  make_action_draft(action, "m2", "a1");
  EXPECT_EQ(prepare(parse)["providerInvocationAuthorized"], true);
  // The parse draft is still started: preparation does not look at other attempts.
  const json prepared = prepare(action);
  EXPECT_EQ(prepared["providerInvocationAuthorized"], true);
  const json& attempts = prepared["readback"]["callAttempts"];
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[1]["id"], "r-parse");
  EXPECT_EQ(attempts[1]["triggerMessageId"], "m1");
  EXPECT_EQ(attempts[1]["triggerCallAttemptId"], "a1");
  EXPECT_EQ(attempts[1]["authorizedFileRefs"].size(), 1u);
  EXPECT_EQ(attempts[2]["id"], "ai-call-attempt-r-action");
  EXPECT_EQ(attempts[2]["requestId"], "r-action");
  EXPECT_EQ(attempts[2]["sequence"], 3);
  EXPECT_EQ(attempts[2]["status"], "started");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 2);
}

TEST_F(Preparation, AFailureAtAnyWriteOrTheCommitLeavesNothing) {
  const std::string before = ai_tables_dump();
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-notes", "f-plan"}}});
  // The message, the attempt, two authorisations and the conversation's time.
  for (std::uint64_t nth = 1; nth <= 5; ++nth) {
    SCOPED_TRACE(nth);
    fault::arm(store::sqlite::kFaultWrite, fault::Action::Fail, nth, "disk gone");
    const std::string refused = refuse(input);
    fault::disarm_all();
    EXPECT_NE(refused.find("disk gone"), std::string::npos) << refused;
    EXPECT_EQ(ai_tables_dump(), before);
  }
  fault::arm(store::sqlite::kFaultCommit, fault::Action::Fail, 1, "commit refused");
  EXPECT_EQ(refuse(input), "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=commit refused");
  fault::disarm_all();
  EXPECT_EQ(ai_tables_dump(), before);
  EXPECT_EQ(prepare(input)["providerInvocationAuthorized"], true);
}

TEST_F(Preparation, ALockedDatabaseGivesTheDatabasesOwnText) {
  auto holder = db();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  EXPECT_EQ(refuse(chat_input("r1")),
            "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=database is locked");
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);
}

TEST_F(Preparation, TwoConnectionsPreparingOneRequestEndWithOneAttempt) {
  ai_operations::PrepareAICallAttemptInput input;
  input.conversation_id = "c1";
  input.attempt_id = input.request_id = "r1";
  input.purpose = "chat_response";
  input.user_message = ai_operations::NewAIMessageInput{"ai-message-user-r1", "Question?", "2025-03-01T10:00:00.000Z"};
  input.provider = "deepseek";
  input.model = "deepseek-chat";
  input.context_package_id = "package";
  input.context_package_version = "v1";
  input.context_source_refs = normal_qa_sources();
  input.warnings = json::array();
  input.prompt_package_id = "prompt";
  input.prompt_created_at = input.started_at = "2025-03-01T10:00:00.000Z";
  input.authorized_file_ref_ids = {"f-notes"};

  // Both wait on the lock a third connection holds, then race for it.
  auto holder = db();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  Result<ai_operations::PreparedAICallAttempt> results[2];
  std::thread first([&] { results[0] = ai_operations::db_prepare_ai_call_attempt(app(), input); });
  std::thread second([&] { results[1] = ai_operations::db_prepare_ai_call_attempt(app(), input); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  first.join();
  second.join();
  ASSERT_TRUE(results[0]) << results[0].error();
  ASSERT_TRUE(results[1]) << results[1].error();
  EXPECT_NE(results[0]->provider_invocation_authorized, results[1]->provider_invocation_authorized);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_call_attempts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_call_attempt_file_ref_authorizations"), 1);
}

TEST_F(Preparation, TheCommandReadsItsInputAsTheOtherLedgerCommands) {
  const std::string prefix = "invalid args `input` for command `db_prepare_ai_call_attempt`: ";
  json no_model = chat_input("r1");
  no_model.erase("model");
  EXPECT_EQ(refuse(no_model), prefix + "missing field `model`");
  json bad_message = chat_input("r1");
  bad_message["userMessage"].erase("content");
  EXPECT_EQ(refuse(bad_message), prefix + "missing field `content`");
  json numeric_ids = chat_input("r1", {{"authorizedFileRefIds", {7}}});
  EXPECT_EQ(refuse(numeric_ids), prefix + "authorizedFileRefIds[0]: invalid type: integer `7`, expected a string");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages"), 0);

  // The positional form: the eighteen values in their declared order.
  const json object = chat_input("r1", {{"authorizedFileRefIds", {"f-notes"}}, {"extra", 1}});
  json positional = json::array();
  for (const char* key : {"conversationId", "attemptId", "requestId", "purpose", "userMessage", "triggerMessageId",
                          "triggerCallAttemptId", "provider", "model", "contextPackageId", "contextPackageVersion",
                          "contextSourceRefs", "warnings", "budgetSummary", "promptPackageId", "promptCreatedAt",
                          "startedAt", "authorizedFileRefIds"}) {
    positional.push_back(object.value(key, json()));
  }
  EXPECT_EQ(prepare(positional)["providerInvocationAuthorized"], true);
  EXPECT_EQ(prepare(object)["providerInvocationAuthorized"], false);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
