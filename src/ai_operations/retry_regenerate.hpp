#pragma once
// Asking again for the latest chat turn without a new message: retry after its latest
// attempt failed (a cancelled call is stored as failed), regenerate while it has an
// answer. One BEGIN IMMEDIATE transaction applies the readback's eligibility rules
// again and commits a new `started` chat attempt for the same user turn, linked to the
// attempt it follows and carrying the same constraint descriptor; it authorises no
// file, so a turn that used local material must be sent again as a new message.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai_foundation/call_attempt.hpp"
#include "ai_operations/call_attempt_preparation.hpp"
#include "ai_operations/call_facts.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

enum class AIChatAttemptActionIntent { Retry, Regenerate };

struct PrepareAIRetryRegenerateAttemptInput : AICallFacts {
  std::string conversation_id;
  std::string attempt_id;
  std::string request_id;
  AIChatAttemptActionIntent action_intent = AIChatAttemptActionIntent::Retry;
  std::string trigger_message_id;
  std::string expected_source_attempt_id;
  std::optional<std::string> expected_effective_message_id;
  // In the input's keys, the call facts' keys come here.
  std::string started_at;
};

// The checks that need no store, in order; the first failing one decides.
// The compact texts of the three JSON columns on success.
Result<ai_foundation::CallAttemptJsonTexts> check_retry_regenerate_input(
    const PrepareAIRetryRegenerateAttemptInput& input);

// The new attempt keeps the user turn's constraint descriptor: the eleven descriptor
// keys of the source attempt's descriptor unchanged (absent from both counts as equal),
// or, from a source made before descriptors existed, a new descriptor that says so
// with its legacy marker.
Result<void> validate_retry_constraint_inheritance(const ai_foundation::AICallAttemptRecord& source,
                                                   const nlohmann::json& context_source_refs);

// The transaction on the command's connection and the readback after its COMMIT. A
// replay of the same attempt writes nothing and is authorised only while that attempt
// is still `started`.
Result<PreparedAICallAttempt> prepare_ai_retry_regenerate_attempt_in_connection(
    store::sqlite::Connection& db, const PrepareAIRetryRegenerateAttemptInput& input,
    const ai_foundation::CallAttemptJsonTexts& checked);

// The command: its own connection, the checks, the transaction, the readback.
Result<PreparedAICallAttempt> db_prepare_ai_retry_regenerate_attempt(app::AppHandle& app,
                                                                     const PrepareAIRetryRegenerateAttemptInput& input);

}  // namespace tarvend::ai_operations
