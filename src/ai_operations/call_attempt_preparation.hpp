#pragma once
// Preparing one provider invocation: before any provider is contacted, one BEGIN
// IMMEDIATE transaction commits what the call rests on: the user's new message (for a
// chat turn), the `started` attempt with its provider, model, context package, sources
// and prompt package, and the files the user chose for this one call. Idempotent on
// the request id: the same request with the same call facts writes nothing and is told
// not to call the provider again; with other facts it is refused.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai_foundation/call_attempt.hpp"
#include "ai_operations/call_facts.hpp"
#include "ai_operations/conversation.hpp"
#include "ai_operations/readback.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

struct PrepareAICallAttemptInput : AICallFacts {
  std::string conversation_id;
  std::string attempt_id;
  std::string request_id;
  std::string purpose;
  std::optional<NewAIMessageInput> user_message;
  std::optional<std::string> trigger_message_id;
  std::optional<std::string> trigger_call_attempt_id;
  // In the input's keys, the call facts' keys come here.
  std::string started_at;
  std::vector<std::string> authorized_file_ref_ids;
};

struct PreparedAICallAttempt {
  // Whether the caller may now call the provider for the attempt: a call preparation
  // says true only when it has just written the attempt; a retry or regeneration also
  // on a replay, while the replayed attempt is still `started`.
  bool provider_invocation_authorized = false;
  AIConversationReadback readback;
};

// {providerInvocationAuthorized, readback}.
nlohmann::ordered_json to_json(const PreparedAICallAttempt& prepared);

// The checks that need no store, in order (the first failing one decides): the
// eleven bounded texts, the purpose, the two arrays and their JSON texts, the
// constraint provenance, the file selection and the purpose's shape. The purpose and
// the normalised file ids on success.
struct CheckedPrepareInput {
  ai_foundation::CallAttemptPurpose purpose = ai_foundation::CallAttemptPurpose::ChatResponse;
  std::vector<std::string> file_ref_ids;
  // The compact texts of the three JSON columns.
  ai_foundation::CallAttemptJsonTexts json_texts;
};

// The compact texts of a new attempt's three JSON columns, in order: the context
// source refs, their constraint provenance for `purpose`, the warnings, the budget
// summary when there is one. The first failure decides.
Result<ai_foundation::CallAttemptJsonTexts> new_attempt_json_texts(const nlohmann::json& context_source_refs,
                                                                   const nlohmann::json& warnings,
                                                                   const std::optional<nlohmann::json>& budget_summary,
                                                                   ai_foundation::CallAttemptPurpose purpose);
Result<CheckedPrepareInput> check_prepare_input(const PrepareAICallAttemptInput& input);

// The transaction on the command's connection, the readback after its COMMIT.
Result<PreparedAICallAttempt> prepare_ai_call_attempt_in_connection(store::sqlite::Connection& db,
                                                                    const PrepareAICallAttemptInput& input,
                                                                    const CheckedPrepareInput& checked);

// Whether `stored`, found by the input's request id, is this very call: every call
// fact equal (texts byte for byte, JSON by value, the file lists element by element)
// and, for a chat turn, the same user message text. `startedAt`, the stored status and
// the message's `createdAt` do not count.
Result<void> assert_idempotent_prepare(store::sqlite::Connection& db, const ai_foundation::AICallAttemptRecord& stored,
                                       const PrepareAICallAttemptInput& input);

// The command: its own connection, the checks, the transaction, the readback.
Result<PreparedAICallAttempt> db_prepare_ai_call_attempt(app::AppHandle& app, const PrepareAICallAttemptInput& input);

}  // namespace tarvend::ai_operations
