// The conversation readback through the command table: the whole picture of a seeded
// conversation against its literal text, a new and a missing conversation, and a
// picture that never tears when another command commits while it is read.
#include "ai_operations/readback.hpp"

#include <sqlite3.h>

#include "ledger_fixture.hpp"
#include "store/db.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using Readback = LedgerTest;

// The same JSON text with its keys kept in the written order, compact.
std::string compact(std::string_view pretty) { return ordered_json::parse(pretty).dump(); }

// The picture follows from the seeded rows. `m1` has a failed `a1` and successes `a2` and `a3`, so
// `m3` from the later one is projected and `m2` is not. `m5` comes from a parse draft and `m6` is
// a rejection, so neither is projected, though both stay in `messages`. The latest turn is `m7`
// with the failed `a6`: retry is offered, and regenerate is not, since that turn has no answer.
// The requests stand in order of `createdAt`, `r2` from 03:05:30 before `r1` from 03:06:00.
constexpr std::string_view kSeededReadback = R"({
 "conversation": {"id": "c1", "stableKey": "global-ai-chat/c1", "createdAt": "2025-01-02T03:04:05.000Z",
   "updatedAt": "2025-01-02T03:04:05.000Z", "title": null, "archivedAt": null, "trashedAt": null, "revision": 0},
 "messages": [
  {"id": "m1", "conversationId": "c1", "sequence": 1, "role": "user", "content": "What does the pilot show?",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m2", "conversationId": "c1", "sequence": 2, "role": "assistant", "content": "First answer.",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m3", "conversationId": "c1", "sequence": 3, "role": "assistant", "content": "Regenerated answer.",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m4", "conversationId": "c1", "sequence": 4, "role": "user", "content": "Turn this into results.",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m5", "conversationId": "c1", "sequence": 5, "role": "assistant", "content": "Parse draft answer.",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m6", "conversationId": "c1", "sequence": 6, "role": "user", "content": "REJECT_CONTEXT_REQUEST",
   "messageKind": "context_request_action", "actionType": "REJECT_CONTEXT_REQUEST", "actionRefId": "r1",
   "createdAt": "2025-01-02T03:07:00.000Z"},
  {"id": "m7", "conversationId": "c1", "sequence": 7, "role": "user", "content": "And the control group?",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"}
 ],
 "projectedMessages": [
  {"id": "m1", "conversationId": "c1", "sequence": 1, "role": "user", "content": "What does the pilot show?",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m3", "conversationId": "c1", "sequence": 3, "role": "assistant", "content": "Regenerated answer.",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m4", "conversationId": "c1", "sequence": 4, "role": "user", "content": "Turn this into results.",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"},
  {"id": "m7", "conversationId": "c1", "sequence": 7, "role": "user", "content": "And the control group?",
   "messageKind": "text", "createdAt": "2025-01-02T03:05:00.000Z"}
 ],
 "callAttempts": [
  {"id": "a1", "requestId": "a1", "conversationId": "c1", "sequence": 1, "purpose": "chat_response",
   "triggerMessageId": "m1", "provider": "deepseek", "model": "deepseek-chat", "status": "failed",
   "contextPackageId": "package-a1", "contextPackageVersion": "v1", "contextSourceRefs": [], "warnings": [],
   "promptPackageId": "prompt-a1", "promptCreatedAt": "2025-01-02T03:05:01.000Z", "errorCode": "provider_timeout",
   "startedAt": "2025-01-02T03:05:01.000Z", "settledAt": "2025-01-02T03:05:09.000Z", "authorizedFileRefs": []},
  {"id": "a2", "requestId": "a2", "conversationId": "c1", "sequence": 2, "purpose": "chat_response",
   "triggerMessageId": "m1", "resultMessageId": "m2", "provider": "deepseek", "model": "deepseek-chat",
   "status": "succeeded", "contextPackageId": "package-a2", "contextPackageVersion": "v1",
   "contextSourceRefs": [{"field": "constraintDescriptor", "label": "Pilot"}], "warnings": [],
   "budgetSummary": {"limit": 12000, "used": 1200}, "promptPackageId": "prompt-a2",
   "promptCreatedAt": "2025-01-02T03:05:01.000Z", "startedAt": "2025-01-02T03:05:01.000Z",
   "settledAt": "2025-01-02T03:05:09.000Z", "authorizedFileRefs": [
    {"fileRefId": "f-deleted", "displayName": "Shown f-deleted", "resourceKind": "file", "fileType": "markdown",
     "availabilityStatus": "unavailable"},
    {"fileRefId": "f-gone", "displayName": "Shown f-gone", "resourceKind": "file", "fileType": "markdown",
     "availabilityStatus": "unavailable"},
    {"fileRefId": "f-live", "displayName": "Shown f-live", "resourceKind": "file", "fileType": "markdown",
     "availabilityStatus": "available"},
    {"fileRefId": "f-missing", "displayName": "Shown f-missing", "resourceKind": "file", "fileType": "markdown",
     "availabilityStatus": "unavailable"}]},
  {"id": "a3", "requestId": "a3", "conversationId": "c1", "sequence": 3, "purpose": "chat_response",
   "triggerMessageId": "m1", "triggerCallAttemptId": "a2", "resultMessageId": "m3", "provider": "deepseek",
   "model": "deepseek-chat", "status": "succeeded", "contextPackageId": "package-a3", "contextPackageVersion": "v1",
   "contextSourceRefs": [], "warnings": [], "promptPackageId": "prompt-a3",
   "promptCreatedAt": "2025-01-02T03:05:01.000Z", "startedAt": "2025-01-02T03:05:01.000Z",
   "settledAt": "2025-01-02T03:05:09.000Z", "authorizedFileRefs": []},
  {"id": "a4", "requestId": "a4", "conversationId": "c1", "sequence": 4, "purpose": "parse_draft",
   "triggerMessageId": "m4", "resultMessageId": "m5", "provider": "deepseek", "model": "deepseek-chat",
   "status": "succeeded", "contextPackageId": "package-a4", "contextPackageVersion": "v1", "contextSourceRefs": [],
   "warnings": [], "promptPackageId": "prompt-a4", "promptCreatedAt": "2025-01-02T03:05:01.000Z",
   "startedAt": "2025-01-02T03:05:01.000Z", "settledAt": "2025-01-02T03:05:09.000Z", "authorizedFileRefs": []},
  {"id": "a5", "requestId": "a5", "conversationId": "c1", "sequence": 5, "purpose": "action_draft_generation",
   "triggerMessageId": "m3", "triggerCallAttemptId": "a3", "provider": "deepseek", "model": "deepseek-chat",
   "status": "succeeded", "contextPackageId": "package-a5", "contextPackageVersion": "v1", "contextSourceRefs": [],
   "warnings": [], "promptPackageId": "prompt-a5", "promptCreatedAt": "2025-01-02T03:05:01.000Z",
   "startedAt": "2025-01-02T03:05:01.000Z", "settledAt": "2025-01-02T03:05:09.000Z", "authorizedFileRefs": []},
  {"id": "a6", "requestId": "a6", "conversationId": "c1", "sequence": 6, "purpose": "chat_response",
   "triggerMessageId": "m7", "provider": "deepseek", "model": "deepseek-chat", "status": "failed",
   "contextPackageId": "package-a6", "contextPackageVersion": "v1", "contextSourceRefs": [], "warnings": [],
   "promptPackageId": "prompt-a6", "promptCreatedAt": "2025-01-02T03:05:01.000Z", "errorCode": "provider_timeout",
   "startedAt": "2025-01-02T03:05:01.000Z", "settledAt": "2025-01-02T03:05:09.000Z", "authorizedFileRefs": []}
 ],
 "contextRequests": [
  {"id": "r2", "conversationId": "c1", "sourceMessageId": "m3", "sourceCallAttemptId": "a3",
   "source": {"contextMode": "BRIEF", "projectId": "p1"}, "reason": "More context.",
   "requestedRefs": [{"refId": "f-live", "refKind": "FILE_REF"}],
   "reviewedCandidates": [{"refId": "f-live", "refKind": "FILE_REF"}], "state": "PENDING",
   "createdAt": "2025-01-02T03:05:30.000Z"},
  {"id": "r1", "conversationId": "c1", "sourceMessageId": "m5", "sourceCallAttemptId": "a4",
   "source": {"contextMode": "BRIEF", "projectId": "p1"}, "reason": "Needs the notes.",
   "requestedRefs": [{"refId": "f-live", "refKind": "FILE_REF"}],
   "reviewedCandidates": [{"refId": "f-live", "refKind": "FILE_REF"}], "state": "REJECTED",
   "decisionActionMessageId": "m6", "decisionType": "REJECT", "decisionAt": "2025-01-02T03:07:00.000Z",
   "createdAt": "2025-01-02T03:06:00.000Z"}
 ],
 "standardResults": [
  {"id": "s-1", "batchId": "b1", "ordinal": 1, "conversationId": "c1", "parseCallAttemptId": "a4",
   "category": "DATA_OPERATION", "action": "CREATE", "target": {"kind": "record", "table": "tasks"}, "source": {},
   "originalPayload": {"title": "Collect data"}, "visiblePayload": {"title": "Collect data"},
   "visiblePayloadFingerprint": "mv13-a6-s-1", "validationIssues": [], "disposition": "PENDING",
   "createdAt": "2025-01-02T03:06:30.000Z", "updatedAt": "2025-01-02T03:06:30.000Z"},
  {"id": "s-2", "batchId": "b1", "ordinal": 2, "conversationId": "c1", "parseCallAttemptId": "a4",
   "category": "DATA_OPERATION", "action": "CREATE", "target": {"kind": "record", "table": "tasks"}, "source": {},
   "originalPayload": {"title": "Collect data"}, "visiblePayload": {"title": "Collect data"},
   "visiblePayloadFingerprint": "mv13-a6-s-2", "validationIssues": [], "disposition": "DISMISSED",
   "decidedAt": "2025-01-02T03:08:00.000Z", "createdAt": "2025-01-02T03:06:30.000Z",
   "updatedAt": "2025-01-02T03:08:00.000Z"}
 ],
 "retryRegenerate": {"latestTurnId": "m7", "latestAttemptId": "a6", "latestAttemptStatus": "failed",
   "retryEligible": true, "regenerateEligible": false, "attachmentReauthorizationRequired": false,
   "activeConflict": false, "safeIntegrityState": "ok"}
})";

// The authorised files of `a2` belong to the turn `m1`, so they do not block a retry of the latest
// turn `m7` in `c1`. The second half checks the opposite case, where the files sit on the latest
// turn itself.
TEST_F(Readback, SeededConversationReadsBackWhole) {
  seed_reviewed_conversation();
  // Both sides are dumped from JSON that keeps key order, so the check covers the order of members
  // and lists as well as the values; only the whitespace of the literal is dropped.
  EXPECT_EQ(ok_ordered("db_read_ai_conversation", {{"conversationId", "c1"}}).dump(), compact(kSeededReadback));
  // The other conversation's latest turn used an authorised file: neither action is offered.
  EXPECT_EQ(ok_ordered("db_read_ai_conversation", {{"conversationId", "c2"}})["retryRegenerate"].dump(),
            R"({"latestTurnId":"c2-m1","effectiveAssistantMessageId":"c2-m2","effectiveSourceAttemptId":"c2-a1",)"
            R"("latestAttemptId":"c2-a1","latestAttemptStatus":"succeeded","retryEligible":false,)"
            R"("regenerateEligible":false,"attachmentReauthorizationRequired":true,"activeConflict":false,)"
            R"("safeIntegrityState":"ok"})");
}

// Goes from an empty picture to the ways a read can fail. A conversation without messages is a
// success with empty lists, an unknown id is a read error, and a missing argument is refused with
// a text that has no `code=` part.
TEST_F(Readback, NewMissingAndUnreadableConversations) {
  ok("db_create_ai_conversation", {{"input", {{"id", "new"}, {"stableKey", "k1"}, {"createdAt", "t1"}}}});
  EXPECT_EQ(ok_ordered("db_read_ai_conversation", {{"conversationId", "new"}}).dump(),
            R"({"conversation":{"id":"new","stableKey":"k1","createdAt":"t1","updatedAt":"t1","title":null,)"
            R"("archivedAt":null,"trashedAt":null,"revision":0},"messages":[],"projectedMessages":[],)"
            R"("callAttempts":[],"contextRequests":[],"standardResults":[],"retryRegenerate":{"retryEligible":false,)"
            R"("regenerateEligible":false,"attachmentReauthorizationRequired":false,"activeConflict":false,)"
            R"("safeIntegrityState":"ok"}})");
  EXPECT_EQ(err("db_read_ai_conversation", {{"conversationId", "c9"}}),
            "code=AI_DURABLE_READ_FAILED message=Query returned no rows");
  EXPECT_EQ(err("db_read_ai_conversation", json::object()),
            "invalid args `conversationId` for command `db_read_ai_conversation`: command db_read_ai_conversation "
            "missing required key conversationId");

  // A stored JSON column that does not parse fails the whole picture, by its label.
  seed_reviewed_conversation();
  exec("PRAGMA ignore_check_constraints=ON; UPDATE ai_context_requests SET source_snapshot_json='{' WHERE id='r2'");
  EXPECT_EQ(err("db_read_ai_conversation", {{"conversationId", "c1"}}),
            "code=AI_DURABLE_READ_FAILED message=invalid context_request_source JSON");
}

// Commits a settlement of `a1` from another connection when the readback starts to read
// the call attempts, after it has read the messages.
struct SettleDuringRead {
  // Not owned. It must be a connection other than the one being read, because a connection sees
  // its own changes and a write there would show nothing about isolation.
  store::sqlite::Connection* writer = nullptr;
  // Limits the write to one go, and lets the test prove that the write was attempted while the
  // read ran.
  bool fired = false;
  bool committed = false;

  // Has the signature that `sqlite3_trace_v2` asks for, so it is static and gets the object back
  // through `context`. For `SQLITE_TRACE_STMT` the third argument is the prepared statement that
  // is starting to run, which places the write between two reads of the same readback.
  static int on_statement(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<SettleDuringRead*>(context);
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // The prefix picks out the query for the call attempts. If that query comes to start
    // differently, nothing fires and the test stops at its assertion on `fired` instead of passing
    // without a write in between.
    if (self->fired || !sql.starts_with("SELECT id, request_id")) return 0;
    self->fired = true;
    // Changes two tables that the readback reads at different moments: `m2` is added to the
    // messages, and `a1` goes from started to succeeded with `m2` as its result. `BEGIN IMMEDIATE`
    // asks for the write lock at once, so a writer that is locked out there fails before either
    // change.
    self->committed =
        self->writer
            ->exec(
                "BEGIN IMMEDIATE;"
                "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) "
                "VALUES('m2','c1',2,'assistant','Answer.','t');"
                "UPDATE ai_call_attempts SET status='succeeded',result_message_id='m2',settled_at='t' WHERE id='a1';"
                "COMMIT;")
            .has_value();
    // A failure after `BEGIN` could leave the writer's transaction and its lock open. If `BEGIN`
    // itself failed, there is nothing to roll back and the error is discarded.
    if (!self->committed) (void)self->writer->exec("ROLLBACK;");
    return 0;
  }
};

// Reads once with a write forced into the middle, then checks that the readback leaves the
// connection's transaction state as it found it. The state before the commit and the state after
// it are both accepted, since both are whole; what is refused is a mixture.
TEST_F(Readback, ACommitDuringTheReadShowsInEveryPartOrInNone) {
  add_conversation("c1");
  add_message("m1", "c1", 1, "user");
  add_attempt("a1", "c1", 1, "m1", "started");
  auto reader = db();
  const auto path = data_dir() / store::kDatabaseFileName;
  auto writer = store::sqlite::Connection::open(path.string(), store::kReadWriteOpenFlags, 0);
  ASSERT_TRUE(writer);
  SettleDuringRead hook{&*writer};
  // Installed after the set-up, so it sees only the statements of the readback. `hook` and
  // `writer` must outlive the registration, which ends right after the read.
  sqlite3_trace_v2(reader.handle(), SQLITE_TRACE_STMT, &SettleDuringRead::on_statement, &hook);

  auto picture = ai_operations::read_ai_conversation_in_connection(reader, "c1");
  // An empty mask and a null callback end the tracing, so the second read further down no longer
  // reaches `hook`.
  sqlite3_trace_v2(reader.handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(picture) << picture.error();
  // Without this the comparison below could pass simply because no write had been tried.
  ASSERT_TRUE(hook.fired);
  const bool answer_listed = picture->messages.size() == 2;
  const bool attempt_settled = picture->call_attempts.at(0).status == ai_foundation::CallAttemptStatus::Succeeded;
  // Old state: one message and a started attempt, false on both sides. New state: two messages and
  // a succeeded attempt, true on both. A torn read would have one message beside a succeeded `a1`,
  // false against true.
  EXPECT_EQ(answer_listed, attempt_settled);
  // In a torn read `a1` would name `m2` as its result while `m2` was missing from the messages,
  // and the projection would pass it over as malformed.
  EXPECT_FALSE(picture->retry_regenerate.malformed_success_ignored);
  // The read transaction is over: the connection is back in autocommit.
  EXPECT_NE(sqlite3_get_autocommit(reader.handle()), 0);

  // Inside a caller's transaction the readback leaves that transaction open.
  ASSERT_TRUE(reader.exec("BEGIN IMMEDIATE;"));
  // SQLite refuses a `BEGIN` inside an open transaction, so the readback has to notice the
  // caller's and go without its own.
  ASSERT_TRUE(ai_operations::read_ai_conversation_in_connection(reader, "c1"));
  // Zero means a transaction is open, so the readback has not committed or rolled back work that
  // belongs to its caller.
  EXPECT_EQ(sqlite3_get_autocommit(reader.handle()), 0);
  ASSERT_TRUE(reader.exec("ROLLBACK;"));
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
