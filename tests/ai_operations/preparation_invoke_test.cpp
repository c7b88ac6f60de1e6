// Preparing call attempts through tarvend-invoke as the page does: request lines with
// their members in the page's own order, the answers read back as the program wrote
// them, and a program that ends at each step of a preparation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json.hpp"
#include "invoke_home.hpp"
#include "invoke_driver.hpp"
#include "preparation_fixture.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test::ai_ledger_fixture {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(PreparationThroughInvoke, AFirstPreparationIsAuthorizedAndReplaysAreJudgedByTheirFacts) {
  PreparationHome home;
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-outside", "f-notes"}}});
  // The same call as the page may send it again: the descriptor's members in another
  // order, another start time and message time.
  ordered_json reordered = prepare_args(input);
  ordered_json descriptor;
  const json& sorted_descriptor = input["contextSourceRefs"][1];
  for (auto it = sorted_descriptor.rbegin(); it != sorted_descriptor.rend(); ++it) descriptor[it.key()] = ::tarvend::json::to_ordered(*it);
  reordered["input"]["contextSourceRefs"][1] = descriptor;
  reordered["input"]["startedAt"] = "2025-03-01T10:09:00.000Z";
  reordered["input"]["userMessage"]["createdAt"] = "2025-03-01T10:09:00.000Z";
  const auto changed = [&](const std::function<void(json&)>& change) {
    json copy = input;
    change(copy);
    return prepare_args(copy);
  };

  RequestLines lines;
  const int first = lines.add("db_prepare_ai_call_attempt", prepare_args(input));
  const int again = lines.add("db_prepare_ai_call_attempt", prepare_args(input));
  const int reordered_again = lines.add("db_prepare_ai_call_attempt", reordered);
  const int other_model = lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["model"] = "other"; }));
  const int other_sources =
      lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["contextSourceRefs"][0]["label"] = "Other"; }));
  const int other_files =
      lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["authorizedFileRefIds"] = {"f-notes"}; }));
  const int other_text =
      lines.add("db_prepare_ai_call_attempt", changed([](json& i) { i["userMessage"]["content"] = "Other?"; }));
  lines.run(home.path());

  const json prepared = lines.ok(first);
  EXPECT_EQ(prepared["providerInvocationAuthorized"], true);
  const json& attempt = prepared["readback"]["callAttempts"][0];
  EXPECT_EQ(attempt["id"], "r1");
  EXPECT_EQ(attempt["status"], "started");
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-user-r1");
  EXPECT_EQ(attempt["authorizedFileRefs"].size(), 2u);
  EXPECT_EQ(attempt["authorizedFileRefs"][0]["fileRefId"], "f-notes");
  EXPECT_EQ(prepared["readback"]["messages"][0]["content"], "What does the pilot show?");
  for (int replay : {again, reordered_again}) {
    const json answer = lines.ok(replay);
    EXPECT_EQ(answer["providerInvocationAuthorized"], false);
    EXPECT_EQ(answer["readback"], prepared["readback"]);
  }
  const std::string facts =
      "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with different call facts";
  EXPECT_EQ(lines.err(other_model), facts);
  EXPECT_EQ(lines.err(other_sources), facts);
  EXPECT_EQ(lines.err(other_files), facts);
  EXPECT_EQ(lines.err(other_text),
            "code=AI_DURABLE_IDEMPOTENCY_CONFLICT message=request identity was replayed with a different user message");
  EXPECT_EQ(home.written(), "1 messages, 1 attempts, 2 files, 1 touched");
}

TEST(PreparationThroughInvoke, RefusalsLeaveNoUserMessage) {
  PreparationHome home;
  RequestLines lines;
  const int folder =
      lines.add("db_prepare_ai_call_attempt", prepare_args(chat_input("r1", {{"authorizedFileRefIds", {"f-folder"}}})));
  const int archived = lines.add("db_prepare_ai_call_attempt", prepare_args(chat_input("r2", {{"conversationId", "c2"}})));
  json huge = chat_input("r3");
  huge["contextSourceRefs"].push_back({{"field", "note"}, {"text", std::string(131072, 'x')}});
  const int too_big = lines.add("db_prepare_ai_call_attempt", prepare_args(huge));
  lines.run(home.path());
  EXPECT_EQ(lines.err(folder),
            "code=AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED message=Attachment \"Title of f-folder\" is a directory and "
            "cannot be authorized.");
  EXPECT_EQ(lines.err(archived), "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=AI_CONVERSATION_NOT_ACTIVE");
  EXPECT_EQ(lines.err(too_big), "code=AI_DURABLE_INPUT_INVALID message=contextSourceRefs exceeds the safe trace limit");
  EXPECT_EQ(home.written(), "0 messages, 0 attempts, 0 files, 0 touched");
}

TEST(PreparationThroughInvoke, AProgramEndingBeforeTheCommitLeavesNothingAndAfterItTheWhole) {
  const json input = chat_input("r1", {{"authorizedFileRefIds", {"f-notes"}}});
  // The message, the attempt, the file, the conversation's time, then the commit.
  for (const std::string point : {"store.write@1", "store.write@2", "store.write@3", "store.write@4", "store.commit"}) {
    SCOPED_TRACE(point);
    PreparationHome home;
    InvokeDriver ended(home.path(), {{"TARVEND_FAULT_POINTS", point + "=exit"}});
    EXPECT_TRUE(ended.call("db_prepare_ai_call_attempt", {{"input", input}}).is_null());
    EXPECT_EQ(ended.finish(), 86);
    EXPECT_EQ(home.written(), "0 messages, 0 attempts, 0 files, 0 touched");
  }
  PreparationHome home;
  {
    // Start-up writes nothing and the preparation four times: the points above are its
    // own steps.
    InvokeDriver counted(home.path(), {{"TARVEND_FAULT_POINTS", "store.write@5=exit"}});
    EXPECT_EQ(counted.ok("db_prepare_ai_call_attempt", {{"input", chat_input("r0", {{"authorizedFileRefIds", {"f-outside"}}})}})["providerInvocationAuthorized"],
              true);
    EXPECT_EQ(counted.finish(), 0);
  }
  InvokeDriver ended(home.path(), {{"TARVEND_FAULT_POINTS", "store.commit.after=exit"}});
  EXPECT_TRUE(ended.call("db_prepare_ai_call_attempt", {{"input", input}}).is_null());
  EXPECT_EQ(ended.finish(), 86);
  EXPECT_EQ(home.written(), "2 messages, 2 attempts, 2 files, 1 touched");
  InvokeDriver next(home.path());
  const json replay = next.ok("db_prepare_ai_call_attempt", {{"input", input}});
  EXPECT_EQ(replay["providerInvocationAuthorized"], false);
  EXPECT_EQ(replay["readback"]["callAttempts"][1]["id"], "r1");
  EXPECT_EQ(replay["readback"]["callAttempts"][1]["authorizedFileRefs"][0]["fileRefId"], "f-notes");
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace tarvend::test::ai_ledger_fixture
