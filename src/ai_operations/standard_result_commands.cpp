/*
 * Binds each of the four decision commands to its input reader and its database function through
 * one shared template, so that reading, deciding and replying take the same path for all of them
 * and no rule about results is kept here.
 */
#include "ai_operations/standard_result_commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_foundation/strict_input_command.hpp"
#include "ai_operations/standard_result_decisions.hpp"

namespace tarvend::ai_operations {

// The template argument, the reader's result and the decision's parameter must be the same record
// type; a new command needs all three.
app::Reply db_update_ai_standard_result_draft_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<UpdateAIStandardResultDraftInput>(
      inv, read_update_standard_result_draft_input, db_update_ai_standard_result_draft);
}

app::Reply db_dismiss_ai_standard_result_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<DecideAIStandardResultInput>(inv, read_decide_standard_result_input,
                                                                          db_dismiss_ai_standard_result);
}

app::Reply db_begin_ai_standard_result_confirmation_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<BeginAIStandardResultConfirmationInput>(
      inv, read_begin_standard_result_confirmation_input, db_begin_ai_standard_result_confirmation);
}

app::Reply db_fail_ai_standard_result_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<FailAIStandardResultInput>(inv, read_fail_standard_result_input,
                                                                        db_fail_ai_standard_result);
}

}  // namespace tarvend::ai_operations
