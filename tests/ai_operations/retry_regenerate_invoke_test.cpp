// Retry and regenerate through tarvend-invoke as the page drives them: a whole chat
// turn with the readback's offer after each step, every refusal with its own text,
// and the inheritance of the turn's constraint descriptor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "settlement_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using nlohmann::json;

// The readback's offer in one line: what the page shows after a step.
std::string offer(const json& readback) {
  // Ids that are absent from the offer print as `-`, through the default of `value`; the three
  // flags have to be present, since `r` is const and cannot gain a missing key. A freshly prepared
  // turn gives `latest=r1:started effective=- retry=no regenerate=no active=yes`.
  const json& r = readback["retryRegenerate"];
  std::string out = "latest=" + r.value("latestAttemptId", std::string("-")) + ":" +
                    r.value("latestAttemptStatus", std::string("-")) +
                    " effective=" + r.value("effectiveAssistantMessageId", std::string("-"));
  out += std::string(" retry=") + (r["retryEligible"].get<bool>() ? "yes" : "no");
  out += std::string(" regenerate=") + (r["regenerateEligible"].get<bool>() ? "yes" : "no");
  out += std::string(" active=") + (r["activeConflict"].get<bool>() ? "yes" : "no");
  return out;
}

// Queues the whole story first and runs it in one go; `add` returns a number with which `ok` finds
// the reply afterwards. The order of the queue is therefore the order of events, and the later
// steps rely on the state left by the earlier ones. The prepare commands wrap the picture in
// `readback` beside `providerInvocationAuthorized`, while the settle commands return the picture
// itself.
TEST(RetryRegenerateThroughInvoke, AChatTurnFailsIsRetriedSucceedsIsRegeneratedAndFailsAgain) {
  SettlementHome home;
  const json turn = chat_input("r1");
  const std::string question = turn["userMessage"]["id"];
  RequestLines lines;
  const int prepared = lines.add("db_prepare_ai_call_attempt", prepare_args(turn));
  const int first_failed = lines.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("r1")));
  const int retried = lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(retry_input("r2", question, "r1")));
  // The same request is sent twice more, here while `r2` is still started and again after it has
  // settled. Both must find the existing attempt instead of adding one; they differ in whether the
  // provider may be called.
  const int retried_again =
      lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(retry_input("r2", question, "r1")));
  const int answered = lines.add("db_settle_ai_call_attempt_success", prepare_args(success_input("r2")));
  const int retried_late =
      lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(retry_input("r2", question, "r1")));
  // A regenerate names the attempt that gave the current answer and the message id of that answer,
  // so it can be refused when the answer has since been replaced.
  const int regenerated = lines.add("db_prepare_ai_retry_regenerate_attempt",
                                    prepare_args(retry_input("r3", question, "r2", "ai-message-assistant-r2")));
  const int regeneration_failed = lines.add("db_settle_ai_call_attempt_failure", prepare_args(failure_input("r3")));
  lines.run(home.path());

  EXPECT_EQ(offer(lines.ok(prepared)["readback"]), "latest=r1:started effective=- retry=no regenerate=no active=yes");
  EXPECT_EQ(offer(lines.ok(first_failed)), "latest=r1:failed effective=- retry=yes regenerate=no active=no");
  const json retry = lines.ok(retried);
  EXPECT_EQ(retry["providerInvocationAuthorized"], true);
  EXPECT_EQ(offer(retry["readback"]), "latest=r2:started effective=- retry=no regenerate=no active=yes");
  const json& new_attempt = retry["readback"]["callAttempts"][1];
  EXPECT_EQ(new_attempt["id"], "r2");
  EXPECT_EQ(new_attempt["sequence"], 2);
  EXPECT_EQ(new_attempt["triggerMessageId"], question);
  EXPECT_EQ(new_attempt["triggerCallAttemptId"], "r1");
  EXPECT_EQ(new_attempt["contextPackageId"], "package-2");
  EXPECT_EQ(new_attempt["authorizedFileRefs"], json::array());
  EXPECT_EQ(retry["readback"]["messages"].size(), 1u);  // no new user message
  const json replay = lines.ok(retried_again);
  EXPECT_EQ(replay["providerInvocationAuthorized"], true);  // still started
  EXPECT_EQ(replay["readback"], retry["readback"]);
  const json answer = lines.ok(answered);
  EXPECT_EQ(offer(answer), "latest=r2:succeeded effective=ai-message-assistant-r2 retry=no regenerate=yes active=no");
  const json late = lines.ok(retried_late);
  EXPECT_EQ(late["providerInvocationAuthorized"], false);  // settled: no provider call
  EXPECT_EQ(late["readback"], answer);
  const json regeneration = lines.ok(regenerated);
  EXPECT_EQ(regeneration["providerInvocationAuthorized"], true);
  EXPECT_EQ(offer(regeneration["readback"]),
            "latest=r3:started effective=ai-message-assistant-r2 retry=no regenerate=no active=yes");
  EXPECT_EQ(regeneration["readback"]["callAttempts"][2]["triggerCallAttemptId"], "r2");
  const json after = lines.ok(regeneration_failed);
  // The failed `r3` gives grounds for a retry, and the answer from `r2`, which it did not replace,
  // for a regenerate.
  EXPECT_EQ(offer(after), "latest=r3:failed effective=ai-message-assistant-r2 retry=yes regenerate=yes active=no");
  EXPECT_EQ(after["projectedMessages"].size(), 2u);
  EXPECT_EQ(after["projectedMessages"][1]["id"], "ai-message-assistant-r2");
  // Five prepare requests leave three rows, `r1`, `r2` and `r3`, the two repeats of `r2` having
  // added none.
  EXPECT_EQ(home.count("SELECT COUNT(*) FROM ai_call_attempts"), 3);
}

// Conversation c1: an earlier turn u1 answered by e1, and the latest turn u2 with a
// failed f1, an answer a2 from f2 and a failed f3. Beside it, conversations whose
// latest turn is in some other state, each with a failed attempt to retry.
class RefusalHome : public SettlementHome {
 public:
  // The sequence numbers decide what each refusal sees. `u2` has `f1` at 2, `f2` at 3 and `f3` at
  // 4, so `f3` is the one to retry and `a2` the answer to regenerate. The attempt at 5 belongs to
  // `u1` and must not count as the latest of `u2`, although it is the last in the conversation.
  RefusalHome() {
    add_message("u1", 1, "user");
    add_message("a1", 2, "assistant");
    add_attempt("e1", 1, "u1", "succeeded", {{"result_message_id", "a1"}});
    add_message("u2", 3, "user");
    add_attempt("f1", 2, "u2", "failed");
    add_message("a2", 4, "assistant");
    add_attempt("f2", 3, "u2", "succeeded", {{"result_message_id", "a2"}});
    add_attempt("f3", 4, "u2", "failed");
    // A plain call's attempt: its request id is bare, its attempt id is not.
    add_attempt("ai-call-attempt-x9", 5, "u1", "failed", {{"request_id", "x9"}});
    // c3: a turn from before descriptors; c4: a parse draft in progress; c5: a turn
    // with local material; c6: archived.
    for (const std::string c : {"c3", "c4", "c5", "c6"}) {
      auto conn = db();
      insert_row(conn, "ai_conversations",
                 {{"id", c}, {"stable_key", "global-ai-chat/" + c}, {"created_at", "t0"}, {"updated_at", "t0"}});
      add_message("u-" + c, 1, "user", c);
      json fields = {{"conversation_id", c}};
      // An empty list leaves this source without a constraint descriptor, so a retry of it has
      // nothing to inherit.
      if (c == "c3") fields["context_source_refs_json"] = "[]";
      // A failed attempt on the latest turn would make each of these conversations eligible for a
      // retry but for its one special circumstance, so a refusal can be put down to that.
      add_attempt("old-" + c, 1, "u-" + c, "failed", fields);
    }
    // Not a chat response, so the projection of the discussion ignores it, yet being started it
    // must still block a new attempt in `c4`.
    add_attempt("parse-c4", 2, "u-c4", "started",
                {{"conversation_id", "c4"}, {"purpose", "parse_draft"}, {"context_source_refs_json", "[]"}});
    auto conn = db();
    insert_row(conn, "ai_call_attempt_file_ref_authorizations",
               {{"call_attempt_id", "old-c5"},
                {"file_ref_id", "f-notes"},
                {"display_name", "notes.md"},
                {"resource_kind", "file"},
                {"file_type", "markdown"},
                {"authorized_at", "t"}});
    exec("INSERT INTO ai_conversation_management(conversation_id,stable_key,archived_at,revision) VALUES "
         "('c6','global-ai-chat/c6','2025-02-01T00:00:00.000Z',1)");
  }
};

// Changes one member of the second context reference, which in these inputs is the constraint
// descriptor. The input is taken by value, so the caller's stays as it was.
json with_descriptor_change(json input, const std::string& key, const json& value) {
  input["contextSourceRefs"][1][key] = value;
  return input;
}

// Runs the refusals against one home, and nearly every row proposes the same id `r1`. That works
// only while a refusal leaves nothing behind: had one row been stored, `r1` would be taken and
// later rows could fail as identity conflicts instead of with their own text.
TEST(RetryRegenerateThroughInvoke, EveryRefusalHasItsOwnTextAndWritesNothing) {
  RefusalHome home;
  const auto code = [](const std::string& c, const std::string& m) { return "code=" + c + " message=" + m; };
  json other_ids = retry_input("r1", "u2", "f3");
  other_ids["requestId"] = "r1-other";
  json refs_object = retry_input("r1", "u2", "f3");
  refs_object["contextSourceRefs"] = json::object();
  json warnings_text = retry_input("r1", "u2", "f3");
  warnings_text["warnings"] = "none";
  json regenerate_without_answer = retry_input("r1", "u2", "f2", "a2");
  regenerate_without_answer.erase("expectedEffectiveMessageId");
  struct Case {
    json input;
    std::string refusal;
  };
  const std::string prepare_failed = "retry_regenerate_prepare_failed";
  // Rows on state trace back to the sequences in `RefusalHome`: `f1` and `f2` are refused for a
  // retry because `f3` at 4 is later than 2 and 3, and `a1` is refused for a regenerate because it
  // answers `u1`, while `a2` is effective for `u2`. `x9` is free as an attempt id but taken as a
  // request id by `ai-call-attempt-x9`. The archived `c6` has no text of its own and gets the
  // general one about creating the attempt.
  const std::vector<Case> cases = {
      {retry_input("r1", "u2", "f3", "", {{"model", "  "}}),
       code("AI_DURABLE_INPUT_INVALID", "model must contain 1..=200 characters")},
      {other_ids, code("attempt_identity_conflict", "Retry/Regenerate requires one canonical CallAttempt/request identity.")},
      {retry_input("r1", "u2", "f3", "", {{"expectedEffectiveMessageId", "a2"}}),
       code("retry_regenerate_not_eligible", "Retry cannot bind an effective assistant result.")},
      {regenerate_without_answer,
       code("AI_DURABLE_INPUT_INVALID", "expectedEffectiveMessageId must contain 1..=200 characters")},
      {refs_object, code(prepare_failed, "Retry/Regenerate context provenance is invalid.")},
      {warnings_text, code(prepare_failed, "Retry/Regenerate context provenance is invalid.")},
      {retry_input("f1", "u2", "f3"),
       code("attempt_identity_conflict", "The proposed CallAttempt identity is already bound to different canonical facts.")},
      {retry_input("x9", "u2", "f3"),
       code("attempt_identity_conflict", "The proposed request identity is already bound to another CallAttempt.")},
      {in_conversation("missing", retry_input("r1", "u2", "f3")),
       code("retry_regenerate_not_latest", "The selected canonical Conversation is unavailable.")},
      {retry_input("r1", "u1", "e1"),
       code("retry_regenerate_not_latest", "Retry/Regenerate is limited to the latest canonical user turn.")},
      {retry_input("r1", "u2", "f2", "a1"),
       code("retry_regenerate_not_eligible", "The expected assistant result is no longer the canonical effective result.")},
      {retry_input("r1", "u2", "f1", "a2"),
       code("retry_regenerate_not_eligible", "The expected assistant result is no longer the canonical effective result.")},
      {retry_input("r1", "u2", "f1"),
       code("retry_regenerate_not_eligible", "The expected failed or cancelled CallAttempt is no longer the latest attempt.")},
      {retry_input("r1", "u2", "f2"),
       code("retry_regenerate_not_eligible", "The expected failed or cancelled CallAttempt is no longer the latest attempt.")},
      {with_descriptor_change(retry_input("r1", "u2", "f3"), "constraintContentHash", "sha256:abc"),
       code("AI_CONSTRAINT_RETRY_INHERITANCE_INVALID", "Retry/Regenerate cannot silently change the source constraint descriptor")},
      {with_descriptor_change(retry_input("r1", "u2", "f2", "a2"), "boundedPolicyDocuments", json::array()),
       code("AI_CONSTRAINT_RETRY_INHERITANCE_INVALID", "Retry/Regenerate cannot silently change the source constraint descriptor")},
      {in_conversation("c3", retry_input("r1", "u-c3", "old-c3")),
       code("AI_CONSTRAINT_LEGACY_SOURCE_MARKER_MISSING", "A retry from a legacy ordinary source must mark the new A3-native attempt")},
      {in_conversation("c4", retry_input("r1", "u-c4", "old-c4")),
       code("retry_regenerate_active_conflict", "Another canonical AI invocation is already active.")},
      {in_conversation("c5", retry_input("r1", "u-c5", "old-c5")),
       code("retry_regenerate_attachment_reauthorization_required",
            "This user turn used local material. Select current materials and send a new message instead.")},
      {in_conversation("c6", retry_input("r1", "u-c6", "old-c6")),
       code(prepare_failed, "Retry/Regenerate could not create the canonical CallAttempt.")},
  };
  RequestLines lines;
  std::vector<int> ids;
  for (const Case& c : cases) ids.push_back(lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(c.input)));
  json no_descriptor = retry_input("r1", "u2", "f3");
  // Element 1 is the descriptor that `with_descriptor_change` edits; taking it out leaves the new
  // attempt with none.
  no_descriptor["contextSourceRefs"].erase(1);
  const int missing_descriptor = lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(no_descriptor));
  // The intent is refused as an invalid argument, so the text starts with `invalid args` and
  // carries no code.
  const int bad_intent = lines.add("db_prepare_ai_retry_regenerate_attempt",
                                   prepare_args(retry_input("r1", "u2", "f3", "", {{"actionIntent", "again"}})));
  const int bad_intent_object =
      lines.add("db_prepare_ai_retry_regenerate_attempt",
                prepare_args(retry_input("r1", "u2", "f3", "", {{"actionIntent", {{"again", nullptr}}}})));
  // Two keys name no single action, so the map is refused by its type although both names are
  // known.
  const int intent_of_two_keys = lines.add(
      "db_prepare_ai_retry_regenerate_attempt",
      prepare_args(retry_input("r1", "u2", "f3", "", {{"actionIntent", {{"retry", nullptr}, {"regenerate", nullptr}}}})));
  // Taken before the run. New attempts would lengthen the list of ids, and a touched conversation
  // would change its `updated_at`, so the two joined lists show a stray write of either kind.
  const std::string before = home.text("SELECT group_concat(id) FROM ai_call_attempts") +
                             home.text("SELECT group_concat(updated_at) FROM ai_conversations");
  lines.run(home.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines.err(ids[i]), cases[i].refusal);
  }
  EXPECT_EQ(lines.err(missing_descriptor).rfind("code=AI_CONSTRAINT_", 0), 0u) << lines.err(missing_descriptor);
  EXPECT_EQ(lines.err(bad_intent), "invalid args `input` for command `db_prepare_ai_retry_regenerate_attempt`: unknown "
                                   "variant `again`, expected `retry` or `regenerate`");
  EXPECT_EQ(lines.err(bad_intent_object), lines.err(bad_intent));
  EXPECT_EQ(lines.err(intent_of_two_keys), "invalid args `input` for command `db_prepare_ai_retry_regenerate_attempt`: "
                                           "actionIntent: invalid type: map, expected enum AIChatAttemptActionIntent");
  EXPECT_EQ(home.text("SELECT group_concat(id) FROM ai_call_attempts") +
                home.text("SELECT group_concat(updated_at) FROM ai_conversations"),
            before);
}

// The other side of the descriptor refusals: what a new attempt may change and what it must carry.
// Both requests run in one home, each leaving a started attempt, and do not collide, because one
// is in `c3` and the other in `c1`.
TEST(RetryRegenerateThroughInvoke, TheNewAttemptKeepsTheSourceDescriptorOrMarksALegacySource) {
  RefusalHome home;
  json legacy = in_conversation("c3", retry_input("r-legacy", "u-c3", "old-c3"));
  // The same retry without this marker is refused in the table above; `c3` has no descriptor to
  // copy, so the new one has to say so itself.
  legacy["contextSourceRefs"][1]["legacySourceMarker"] = "PRE_A3_ORDINARY_CHAT_SOURCE";
  // A member outside the inherited ones may change; so may the package and prompt.
  const json regenerate = with_descriptor_change(retry_input("r-regen", "u2", "f2", "a2"), "displayLabel", "Q&A");
  RequestLines lines;
  const int legacy_id = lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(legacy));
  const int regenerate_id = lines.add("db_prepare_ai_retry_regenerate_attempt", prepare_args(regenerate));
  lines.run(home.path());
  EXPECT_EQ(lines.ok(legacy_id)["providerInvocationAuthorized"], true);
  const json readback = lines.ok(regenerate_id)["readback"];
  EXPECT_EQ(readback["callAttempts"].back()["id"], "r-regen");
  // Attempts are numbered across the conversation and not within a turn: `c1` already reaches 5
  // with the attempt of `u1`, so this one gets 6.
  EXPECT_EQ(readback["callAttempts"].back()["sequence"], 6);
  EXPECT_EQ(readback["callAttempts"].back()["contextSourceRefs"][1]["displayLabel"], "Q&A");
  // Preparing an attempt also sets the conversation's `updatedAt`, the column that must stay put
  // after a refusal.
  EXPECT_EQ(readback["conversation"]["updatedAt"], "2025-03-01T11:00:00.000Z");
}

// The page may send the action as an object with the one key naming it, as well as
// the plain text: both prepare the same attempt.
TEST(RetryRegenerateThroughInvoke, TheActionMayBeAnObjectWithOneKeyNamingIt) {
  RefusalHome home;
  RequestLines lines;
  const int retried = lines.add("db_prepare_ai_retry_regenerate_attempt",
                                prepare_args(retry_input("r-obj", "u2", "f3", "", {{"actionIntent", {{"retry", nullptr}}}})));
  lines.run(home.path());
  const json retry = lines.ok(retried);
  EXPECT_EQ(retry["providerInvocationAuthorized"], true);
  EXPECT_EQ(retry["readback"]["callAttempts"].back()["id"], "r-obj");
  EXPECT_EQ(retry["readback"]["callAttempts"].back()["triggerCallAttemptId"], "f3");

  // Needs a fresh home: in the first one `r-obj` is taken and still active, so the regenerate
  // could not be prepared there under the same id.
  RefusalHome other;
  RequestLines regenerate_lines;
  const int regenerated = regenerate_lines.add(
      "db_prepare_ai_retry_regenerate_attempt",
      prepare_args(retry_input("r-obj", "u2", "f2", "a2", {{"actionIntent", {{"regenerate", nullptr}}}})));
  regenerate_lines.run(other.path());
  const json regeneration = regenerate_lines.ok(regenerated);
  EXPECT_EQ(regeneration["providerInvocationAuthorized"], true);
  // Links to `f2`, which gave the answer `a2`, and not to `f3`, the latest attempt of the turn.
  EXPECT_EQ(regeneration["readback"]["callAttempts"].back()["triggerCallAttemptId"], "f2");
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
