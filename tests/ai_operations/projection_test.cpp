// The effective discussion and what retry and regenerate may do, as a table of seeded
// conversations: each case gives its messages and attempts, whether the latest turn
// used authorised files and whether an attempt is in progress, and expects the
// projected message ids and the exact `retryRegenerate` text.
#include "ai_operations/projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarvend::ai_foundation {

using ai_operations::AIMessageRecord;
using ai_operations::project_effective_conversation;
using ai_operations::retry_regenerate_projection;

namespace {

using ai_material::MessageActionType;

// Puts fixed filler around the few fields that a case varies. The timestamp is the same for every
// message, so it says nothing about order; `sequence` alone tells earlier rows from later ones.
AIMessageRecord message(std::string id, std::int64_t sequence, MessageRole role = MessageRole::User,
                        std::string conversation = "c1") {
  AIMessageRecord m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation);
  m.sequence = sequence;
  m.role = role;
  // Built from `m.id`, because the parameter `id` has been moved from by now. For `m1` this gives
  // `content of m1`, so two messages of a case differ in content as well.
  m.content = "content of " + m.id;
  m.created_at = "2025-01-02T03:04:05.000Z";
  return m;
}

AIMessageRecord assistant(std::string id, std::int64_t sequence, std::string conversation = "c1") {
  return message(std::move(id), sequence, MessageRole::Assistant, std::move(conversation));
}

// An approval or rejection is a user message in `c1`, told apart by its kind and action type. The
// cases need both: an approval can be the latest turn, with an attempt triggered by it, while a
// rejection is passed over and the turn before it stays the latest.
AIMessageRecord action(std::string id, std::int64_t sequence, MessageActionType type) {
  AIMessageRecord m = message(std::move(id), sequence);
  m.message_kind = MessageKind::ContextRequestAction;
  m.action_type = type;
  m.action_ref_id = "r1";
  m.content = std::string(store::enum_text(type));
  return m;
}

// Builds an attempt in `c1`, by default for a chat response without a result message. Nothing here
// checks that `result` fits `status` or names a message of the case, which is what lets a case
// hold a success pointing at `missing`.
AICallAttemptRecord attempt(std::string id, std::int64_t sequence, std::string trigger, CallAttemptStatus status,
                            std::optional<std::string> result = std::nullopt,
                            CallAttemptPurpose purpose = CallAttemptPurpose::ChatResponse) {
  AICallAttemptRecord a;
  a.id = std::move(id);
  a.request_id = a.id;
  a.conversation_id = "c1";
  a.sequence = sequence;
  a.purpose = purpose;
  a.trigger_message_id = std::move(trigger);
  a.status = status;
  a.result_message_id = std::move(result);
  return a;
}

constexpr auto kStarted = CallAttemptStatus::Started;
constexpr auto kSucceeded = CallAttemptStatus::Succeeded;
constexpr auto kFailed = CallAttemptStatus::Failed;

// One row of the table: the inputs of both projection functions and what they must give. The two
// flags are passed on as they stand and not worked out from the attempts, so a case has to keep
// them consistent with its rows itself.
struct Case {
  std::string name;
  std::vector<AIMessageRecord> messages;
  std::vector<AICallAttemptRecord> attempts;
  // True turns a failed turn from `retryEligible` to `attachmentReauthorizationRequired`; the two
  // failed-turn cases have the same rows and differ only in this flag.
  bool files_used;
  // Goes with a started attempt: the running case sets this to true beside `a2` in `kStarted`, and
  // expects `activeConflict` with both offers withdrawn.
  bool active;
  // Ids in the expected order, with superseded answers left out. In the regenerated case `m3` has
  // two successes, `a2` with sequence 3 giving `m4` and `a3` with sequence 5 giving `m5`, so the
  // list is m1, m2, m3, m5.
  std::vector<std::string> projected;
  // Compared as text, so key order counts, and so does leaving out `latestAttemptId` or the
  // effective ids where there is none.
  std::string retry_regenerate;
};

// The later rows test the limits of the selection. With rows out of order, `m1` has successes `a2`
// and `a4`; the higher sequence picks `m4`, listed after `m2` because messages go by sequence and
// not by turn. The latest turn is still `m2`, whose own latest attempt is the failed `a3`,
// although `a4` has a higher sequence in the conversation. In the parse-draft case `a2` names a
// missing message, yet the state stays `ok`, so attempts for other purposes must not reach the
// check of results.
std::vector<Case> cases() {
  return {
      {"no messages",
       {},
       {},
       false,
       false,
       {},
       R"({"retryEligible":false,"regenerateEligible":false,"attachmentReauthorizationRequired":false,)"
       R"("activeConflict":false,"safeIntegrityState":"ok"})"},
      {"turn without attempt",
       {message("m1", 1)},
       {},
       false,
       false,
       {"m1"},
       R"({"latestTurnId":"m1","retryEligible":false,"regenerateEligible":false,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"failed turn",
       {message("m1", 1)},
       {attempt("a1", 1, "m1", kFailed)},
       false,
       false,
       {"m1"},
       R"({"latestTurnId":"m1","latestAttemptId":"a1","latestAttemptStatus":"failed","retryEligible":true,)"
       R"("regenerateEligible":false,"attachmentReauthorizationRequired":false,"activeConflict":false,)"
       R"("safeIntegrityState":"ok"})"},
      {"failed turn whose files need a new authorisation",
       {message("m1", 1)},
       {attempt("a1", 1, "m1", kFailed)},
       true,
       false,
       {"m1"},
       R"({"latestTurnId":"m1","latestAttemptId":"a1","latestAttemptStatus":"failed","retryEligible":false,)"
       R"("regenerateEligible":false,"attachmentReauthorizationRequired":true,"activeConflict":false,)"
       R"("safeIntegrityState":"ok"})"},
      {"retried turn",
       {message("m1", 1), assistant("m2", 2)},
       {attempt("a1", 1, "m1", kFailed), attempt("a2", 2, "m1", kSucceeded, "m2")},
       false,
       false,
       {"m1", "m2"},
       R"({"latestTurnId":"m1","effectiveAssistantMessageId":"m2","effectiveSourceAttemptId":"a2",)"
       R"("latestAttemptId":"a2","latestAttemptStatus":"succeeded","retryEligible":false,"regenerateEligible":true,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"regenerated turn: the later success stands",
       {message("m1", 1), assistant("m2", 2), message("m3", 3), assistant("m4", 4), assistant("m5", 5)},
       {attempt("a1", 2, "m1", kSucceeded, "m2"), attempt("a2", 3, "m3", kSucceeded, "m4"),
        attempt("a3", 5, "m3", kSucceeded, "m5")},
       false,
       false,
       {"m1", "m2", "m3", "m5"},
       R"({"latestTurnId":"m3","effectiveAssistantMessageId":"m5","effectiveSourceAttemptId":"a3",)"
       R"("latestAttemptId":"a3","latestAttemptStatus":"succeeded","retryEligible":false,"regenerateEligible":true,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"failed regenerate keeps the earlier answer and offers both",
       {message("m1", 1), assistant("m2", 2)},
       {attempt("a1", 1, "m1", kSucceeded, "m2"), attempt("a2", 2, "m1", kFailed)},
       false,
       false,
       {"m1", "m2"},
       R"({"latestTurnId":"m1","effectiveAssistantMessageId":"m2","effectiveSourceAttemptId":"a1",)"
       R"("latestAttemptId":"a2","latestAttemptStatus":"failed","retryEligible":true,"regenerateEligible":true,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"still running",
       {message("m1", 1), assistant("m2", 2)},
       {attempt("a1", 1, "m1", kSucceeded, "m2"), attempt("a2", 2, "m1", kStarted)},
       false,
       true,
       {"m1", "m2"},
       R"({"latestTurnId":"m1","effectiveAssistantMessageId":"m2","effectiveSourceAttemptId":"a1",)"
       R"("latestAttemptId":"a2","latestAttemptStatus":"started","retryEligible":false,"regenerateEligible":false,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":true,"safeIntegrityState":"ok"})"},
      {"malformed successes are passed over and the valid one stays",
       {message("m1", 1), assistant("m2", 2), message("m3", 3), assistant("m9", 9, "c2"), message("m4", 4)},
       {attempt("a1", 1, "m1", kSucceeded, "m2"), attempt("a2", 2, "m1", kSucceeded, "missing"),
        attempt("a3", 3, "m3", kSucceeded, "m1"),   // a user message
        attempt("a4", 4, "m3", kSucceeded, "m2"),   // before its turn
        attempt("a5", 5, "m3", kSucceeded, "m9")},  // another conversation's
       false,
       false,
       {"m1", "m2", "m3", "m4"},
       R"({"latestTurnId":"m4","retryEligible":false,"regenerateEligible":false,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,)"
       R"("safeIntegrityState":"malformed_success_ignored"})"},
      {"an approval is the latest turn but is not itself projected",
       {message("m1", 1), assistant("m2", 2), action("m3", 3, MessageActionType::ApproveContextRequest),
        assistant("m4", 4)},
       {attempt("a1", 1, "m1", kSucceeded, "m2"), attempt("a2", 2, "m3", kSucceeded, "m4")},
       false,
       false,
       {"m1", "m2", "m4"},
       R"({"latestTurnId":"m3","effectiveAssistantMessageId":"m4","effectiveSourceAttemptId":"a2",)"
       R"("latestAttemptId":"a2","latestAttemptStatus":"succeeded","retryEligible":false,"regenerateEligible":true,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"a rejection is no turn",
       {message("m1", 1), assistant("m2", 2), action("m3", 3, MessageActionType::RejectContextRequest)},
       {attempt("a1", 1, "m1", kSucceeded, "m2")},
       false,
       false,
       {"m1", "m2"},
       R"({"latestTurnId":"m1","effectiveAssistantMessageId":"m2","effectiveSourceAttemptId":"a1",)"
       R"("latestAttemptId":"a1","latestAttemptStatus":"succeeded","retryEligible":false,"regenerateEligible":true,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"parse-draft and action-draft attempts take no part",
       {message("m1", 1), assistant("m2", 2), assistant("m3", 3)},
       {attempt("a1", 1, "m1", kSucceeded, "m2", CallAttemptPurpose::ParseDraft),
        attempt("a2", 2, "m1", kSucceeded, "missing", CallAttemptPurpose::ParseDraft),
        attempt("a3", 3, "m1", kFailed, std::nullopt, CallAttemptPurpose::ActionDraftGeneration)},
       false,
       false,
       {"m1"},
       R"({"latestTurnId":"m1","retryEligible":false,"regenerateEligible":false,)"
       R"("attachmentReauthorizationRequired":false,"activeConflict":false,"safeIntegrityState":"ok"})"},
      {"rows given out of order; an earlier turn answered after a later one",
       {assistant("m4", 4), message("m2", 2), message("m1", 1), assistant("m3", 3)},
       {attempt("a3", 3, "m2", kFailed), attempt("a1", 1, "m1", kFailed), attempt("a2", 2, "m1", kSucceeded, "m3"),
        attempt("a4", 4, "m1", kSucceeded, "m4")},
       false,
       false,
       {"m1", "m2", "m4"},
       R"({"latestTurnId":"m2","latestAttemptId":"a3","latestAttemptStatus":"failed","retryEligible":true,)"
       R"("regenerateEligible":false,"attachmentReauthorizationRequired":false,"activeConflict":false,)"
       R"("safeIntegrityState":"ok"})"},
  };
}

TEST(EffectiveDiscussion, SeededConversations) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The projection is asked for `c1`, while a case may hold `m9` from `c2`: such a message must
    // neither be projected nor count as an answer.
    const auto core = project_effective_conversation("c1", c.messages, c.attempts);
    std::vector<std::string> projected;
    for (const auto& m : core.projected_messages) projected.push_back(m.id);
    EXPECT_EQ(projected, c.projected);
    // The second step takes the finished projection and adds the two flags, so what is offered
    // rests on the same latest turn and answers that were just checked.
    EXPECT_EQ(to_json(retry_regenerate_projection(core, c.files_used, c.active)).dump(), c.retry_regenerate);
  }
}

TEST(EffectiveDiscussion, ProjectedMessagesAreCopiesOfTheWholeRecords) {
  const std::vector<AIMessageRecord> messages = {message("m1", 1), assistant("m2", 2)};
  const auto core = project_effective_conversation("c1", messages, {attempt("a1", 1, "m1", kSucceeded, "m2")});
  // Must stop the test on a wrong size, because index 1 is read next.
  ASSERT_EQ(core.projected_messages.size(), 2u);
  // Serialising both sides compares content, timestamps and the other fields that the table, with
  // its ids alone, would not notice missing.
  EXPECT_EQ(to_json(core.projected_messages[1]).dump(), to_json(messages[1]).dump());
}

}  // namespace
}  // namespace tarvend::ai_foundation
