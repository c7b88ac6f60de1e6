/*
 * Seeds a data home with messages and call attempts and builds the JSON inputs that settle or
 * retry them. A test writes a user message first, then the attempt that names it as trigger, sends
 * an input to the program under test and reads single values back by SQL. The row helpers open a
 * connection of their own for each call, so they share no state but the database itself. The input
 * builders use fixed values, so two calls with the same arguments give equal inputs, which the
 * replay tests rely on.
 */
#pragma once
// Call attempts in a tarvend-invoke data home written as rows, and the settlement and
// retry inputs the page sends for them.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "invoke_home.hpp"
#include "ledger_fixture.hpp"
#include "preparation_fixture.hpp"

namespace tarvend::test::ai_ledger_fixture {

// Used for the settlement and for the assistant message alike, so a test can compare the
// conversation's new time with this one constant.
inline constexpr const char* kSettledAt = "2025-03-01T10:00:05.000Z";
inline constexpr const char* kOrphanedCode = "call_attempt_execution_orphaned";
// Has to stay within the 300 characters a settlement accepts as errorMessage.
inline constexpr const char* kOrphanedMessage =
    "The prior application runtime ended before this AI execution reached durable terminal settlement. The "
    "Provider outcome is unknown; the system did not retry or create a business effect.";

// A data home whose conversation c1 holds rows the test writes itself.
class SettlementHome : public PreparationHome {
 public:
  void add_message(const std::string& id, std::int64_t sequence, const std::string& role,
                   const std::string& conversation = "c1") const {
    auto conn = db();
    insert_row(conn, "ai_messages",
               {{"id", id},
                {"conversation_id", conversation},
                {"sequence", sequence},
                {"role", role},
                {"content", "content of " + id},
                {"created_at", "2025-01-02T03:05:00.000Z"}});
  }
  // A chat attempt of the user turn `trigger` unless `fields` say otherwise; settled
  // ones with the columns their status requires.
  void add_attempt(const std::string& id, std::int64_t sequence, const std::string& trigger,
                   const std::string& status = "started", const nlohmann::json& fields = nlohmann::json::object()) const {
    // Later updates win: first the base row, then the context columns, then fields. A column named
    // in fields replaces the earlier value, so conversation_id c3 moves an attempt out of c1.
    nlohmann::json row = chat_attempt_row(id, "c1", sequence, trigger, status);
    row.update({{"context_package_id", "package-1"},
                {"context_package_version", "v3"},
                {"context_source_refs_json", normal_qa_sources()}});
    row.update(fields);
    auto conn = db();
    insert_row(conn, "ai_call_attempts", row);
  }
  std::string text(const std::string& sql) const {
    auto conn = db();
    auto value = store::sqlite::query_value(conn, sql);
    // A query without a value is recorded as a failure and the test goes on with an empty string.
    // A value of another type, such as an integer, gives the marker text, so numbers are read with
    // count instead.
    EXPECT_TRUE(value && *value) << sql;
    if (!value || !*value) return "";
    const auto* stored = std::get_if<std::string>(&**value);
    return stored != nullptr ? *stored : "(not a text)";
  }
};

// The answer the page settles for attempt `id`, with `changes` merged over it.
inline nlohmann::json success_input(const std::string& id, const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json input = {{"attemptId", id},
                          {"provider", "deepseek"},
                          {"model", "deepseek-chat"},
                          {"responseTruncated", false},
                          {"usage", {{"inputTokens", 120}, {"outputTokens", 30}, {"totalTokens", 150}}},
                          {"assistantMessage",
                           {{"id", "ai-message-assistant-" + id}, {"content", "The pilot shows a rise."}, {"createdAt", kSettledAt}}},
                          {"settledAt", kSettledAt}};
  // update replaces top-level keys whole: usage with only outputTokens drops the other two counts.
  // It cannot remove a key, so tests that need one missing erase it from the result.
  input.update(changes);
  return input;
}

inline nlohmann::json failure_input(const std::string& id, const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json input = {{"attemptId", id},
                          {"errorCode", "provider_http_error"},
                          {"errorMessage", "The provider answered 503."},
                          {"errorRetryable", true},
                          {"providerStatus", 503},
                          {"settledAt", kSettledAt}};
  input.update(changes);
  return input;
}

inline nlohmann::json orphaned_input(const std::string& id) {
  // No providerStatus, since no answer of the provider is known. The later settledAt sets this
  // outcome apart from the ones stamped kSettledAt.
  return {{"attemptId", id},
          {"errorCode", kOrphanedCode},
          {"errorMessage", kOrphanedMessage},
          {"errorRetryable", true},
          {"settledAt", "2025-03-02T08:00:00.000Z"}};
}

// A retry (`effective` empty) or a regeneration of user turn `trigger` of c1.
inline nlohmann::json retry_input(const std::string& id, const std::string& trigger, const std::string& source,
                                  const std::string& effective = "",
                                  const nlohmann::json& changes = nlohmann::json::object()) {
  // The intent follows from effective alone. The context package differs from the package-1 and v3
  // that add_attempt stores, so the new attempt can be told from its source.
  nlohmann::json input = {{"conversationId", "c1"},
                          {"attemptId", id},
                          {"requestId", id},
                          {"actionIntent", effective.empty() ? "retry" : "regenerate"},
                          {"triggerMessageId", trigger},
                          {"expectedSourceAttemptId", source},
                          {"provider", "deepseek"},
                          {"model", "deepseek-chat"},
                          {"contextPackageId", "package-2"},
                          {"contextPackageVersion", "v4"},
                          {"contextSourceRefs", normal_qa_sources()},
                          {"warnings", nlohmann::json::array()},
                          {"promptPackageId", "prompt-2"},
                          {"promptCreatedAt", "2025-03-01T11:00:00.000Z"},
                          {"startedAt", "2025-03-01T11:00:00.000Z"}};
  // Left out for a retry rather than sent empty.
  if (!effective.empty()) input["expectedEffectiveMessageId"] = effective;
  input.update(changes);
  return input;
}

// The same input for another conversation.
inline nlohmann::json in_conversation(const std::string& conversation, nlohmann::json input) {
  input["conversationId"] = conversation;
  return input;
}

}  // namespace tarvend::test::ai_ledger_fixture
