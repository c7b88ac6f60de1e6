/*
 * Connects three context-request operations to the page's invocations. Each handler gives
 * strict_input_command a reader that turns the input into a typed struct and the operation that
 * takes this struct, so no handler checks input or touches the store itself. The template argument
 * has to name the struct that its reader and operation share.
 */
#include "ai_operations/context_request_commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_foundation/strict_input_command.hpp"
#include "ai_operations/context_request_decisions.hpp"
#include "ai_operations/context_request_followup.hpp"

namespace tarvend::ai_operations {

app::Reply db_reject_ai_context_request_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<DecideAIContextRequestInput>(inv, read_decide_context_request_input,
                                                                          db_reject_ai_context_request);
}

app::Reply db_mark_ai_context_request_stale_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<MarkAIContextRequestStaleInput>(inv, read_mark_context_request_stale_input,
                                                                             db_mark_ai_context_request_stale);
}

app::Reply db_prepare_ai_context_request_followup_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<PrepareAIContextRequestFollowupInput>(
      inv, read_prepare_followup_input, db_prepare_ai_context_request_followup);
}

}  // namespace tarvend::ai_operations
