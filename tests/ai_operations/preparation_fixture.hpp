#pragma once
// Preparation inputs as the page sends them: a chat turn with a NORMAL_QA descriptor,
// and the sources of a parse draft.
#include <nlohmann/json.hpp>
#include <string>

namespace tarvend::test::ai_ledger_fixture {

// A frozen, ACTIVE descriptor; `category` with its document unless changed.
inline nlohmann::json constraint_descriptor(const std::string& category = "NORMAL_QA") {
  nlohmann::json d = {{"field", "constraintDescriptor"},
                      {"module", "ai"},
                      {"entityType", "system"},
                      {"constraintCategory", category},
                      {"constraintLifecycle", "ACTIVE"},
                      {"sharedInvariantRef", "morvik.ai.constraint.shared_invariant"},
                      {"sharedInvariantVersion", 2},
                      {"boundedPolicyRefs", nlohmann::json::array()}};
  if (category == "NORMAL_QA") {
    d["constraintRef"] = "morvik.ai.constraint.normal_qa";
    d["constraintVersion"] = 26;
    d["boundedPolicyRefs"] = {"morvik.ai.policy.normal_qa.presentation"};
  } else if (category == "PARSE_DRAFT") {
    d["constraintRef"] = "morvik.ai.constraint.parse_draft";
    d["constraintVersion"] = 12;
  } else {
    d["constraintRef"] = "morvik.ai.constraint.quick_analysis";
    d["constraintVersion"] = 2;
  }
  return d;
}

inline nlohmann::json normal_qa_sources() {
  return nlohmann::json::array(
      {{{"field", "project"}, {"entityId", "p1"}, {"label", "Pilot"}}, constraint_descriptor()});
}

// A parse draft's descriptor and the frozen discussion that holds its trigger.
inline nlohmann::json parse_draft_sources(const std::string& trigger) {
  return nlohmann::json::array({constraint_descriptor("PARSE_DRAFT"),
                                {{"field", "relevantEffectiveDiscussion"},
                                 {"parseDiscussionFingerprint", "fp-1"},
                                 {"parseDiscussionMessageIds", {trigger}}}});
}

// A streamed chat turn of request `request` (its attempt id), the page's message id,
// then `changes` merged over it.
inline nlohmann::json chat_input(const std::string& request, const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json input = {{"conversationId", "c1"},
                          {"attemptId", request},
                          {"requestId", request},
                          {"purpose", "chat_response"},
                          {"userMessage",
                           {{"id", "ai-message-user-" + request},
                            {"content", "What does the pilot show?"},
                            {"createdAt", "2025-03-01T10:00:00.000Z"}}},
                          {"provider", "deepseek"},
                          {"model", "deepseek-chat"},
                          {"contextPackageId", "package-1"},
                          {"contextPackageVersion", "v3"},
                          {"contextSourceRefs", normal_qa_sources()},
                          {"warnings", nlohmann::json::array()},
                          {"promptPackageId", "prompt-1"},
                          {"promptCreatedAt", "2025-03-01T09:59:59.000Z"},
                          {"startedAt", "2025-03-01T10:00:00.000Z"}};
  input.update(changes);
  return input;
}

}  // namespace tarvend::test::ai_ledger_fixture
