#pragma once
// The user's decisions on one stored standard result: editing the visible payload of
// an unclaimed pending result, dismissing it, claiming it for confirmation under an
// authorisation identity (which freezes the payload the page is about to apply), and
// ending it as stale or failed. Each runs in one BEGIN IMMEDIATE transaction on its
// own connection and answers the conversation read after the commit; sending a
// decision that has already committed with the same values writes nothing and
// answers the readback again, so the page can retry after a lost reply.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai_operations/readback.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

namespace code {
inline constexpr std::string_view kStandardResultNotFound = "AI_STANDARD_RESULT_NOT_FOUND";
inline constexpr std::string_view kStandardResultWriteFailed = "AI_STANDARD_RESULT_WRITE_FAILED";
inline constexpr std::string_view kStandardResultTerminalConflict = "AI_STANDARD_RESULT_TERMINAL_CONFLICT";
inline constexpr std::string_view kStandardResultStaleEdit = "AI_STANDARD_RESULT_STALE_EDIT";
inline constexpr std::string_view kStandardResultConfirmationConflict = "AI_STANDARD_RESULT_CONFIRMATION_CONFLICT";
}  // namespace code

struct UpdateAIStandardResultDraftInput {
  std::string conversation_id;
  std::string result_id;
  std::string expected_visible_payload_fingerprint;
  nlohmann::json visible_payload;
  std::string visible_payload_fingerprint;
  nlohmann::json validation_issues;
  std::string updated_at;
};

struct DecideAIStandardResultInput {
  std::string conversation_id;
  std::string result_id;
  std::string expected_visible_payload_fingerprint;
  std::string decided_at;
};

struct BeginAIStandardResultConfirmationInput {
  std::string conversation_id;
  std::string result_id;
  std::string parse_call_attempt_id;
  std::string expected_visible_payload_fingerprint;
  std::string authorization_id;
  nlohmann::json confirmed_payload;
  std::string confirmed_payload_fingerprint;
  std::string started_at;
};

struct FailAIStandardResultInput {
  std::string conversation_id;
  std::string result_id;
  std::optional<std::string> authorization_id;
  std::string failure_code;
  std::string failure_message;
  std::string disposition;
  std::string failed_at;
};

// The input records as the page sends them under `input`: an object with exactly
// these keys (an unknown or missing one refused with the reader's message) or the
// same values as an array in declared order.
Result<UpdateAIStandardResultDraftInput> read_update_standard_result_draft_input(const nlohmann::json& value);
Result<DecideAIStandardResultInput> read_decide_standard_result_input(const nlohmann::json& value);
Result<BeginAIStandardResultConfirmationInput> read_begin_standard_result_confirmation_input(
    const nlohmann::json& value);
Result<FailAIStandardResultInput> read_fail_standard_result_input(const nlohmann::json& value);

// Each checks its input texts and JSON shapes before the database is opened, then
// decides on `db` (a connection of its own, outside any transaction).
Result<AIConversationReadback> update_standard_result_draft(store::sqlite::Connection& db,
                                                            const UpdateAIStandardResultDraftInput& input);
Result<AIConversationReadback> dismiss_standard_result(store::sqlite::Connection& db,
                                                       const DecideAIStandardResultInput& input);
Result<AIConversationReadback> begin_standard_result_confirmation(store::sqlite::Connection& db,
                                                                  const BeginAIStandardResultConfirmationInput& input);
Result<AIConversationReadback> fail_standard_result(store::sqlite::Connection& db,
                                                    const FailAIStandardResultInput& input);

// The commands' operations: the input checked, then the decision on a connection of
// their own, closed when they return.
Result<AIConversationReadback> db_update_ai_standard_result_draft(app::AppHandle& app,
                                                                  const UpdateAIStandardResultDraftInput& input);
Result<AIConversationReadback> db_dismiss_ai_standard_result(app::AppHandle& app,
                                                             const DecideAIStandardResultInput& input);
Result<AIConversationReadback> db_begin_ai_standard_result_confirmation(
    app::AppHandle& app, const BeginAIStandardResultConfirmationInput& input);
Result<AIConversationReadback> db_fail_ai_standard_result(app::AppHandle& app, const FailAIStandardResultInput& input);

// Whether a claimed result of this target and action can be applied by the page: a
// create or update of a known record type, or a new manuscript for an owner and
// channel a manuscript may have. A delete suggestion never is.
bool standard_result_executable(std::string_view module, std::string_view entity_type, std::string_view action,
                                const std::string* manuscript_channel);

}  // namespace tarvend::ai_operations
