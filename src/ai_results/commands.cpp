/*
 * Turns four application commands on a standard result, namely editing its draft, dismissing it,
 * beginning its confirmation and failing it, into calls of the decision functions. Each command
 * only names its input record, the reader for it and the decision to run; one shared template does
 * the rest, so refusals and answers take the same form across the four. No state is kept here
 * between calls.
 */
#include "ai_results/commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_results/standard_result_decisions.hpp"

namespace tarvend::ai_results {

namespace {

constexpr std::string_view kDecisionInputArgument = "input";

// Reads the record under `input` (a key given twice anywhere in it is refused), runs
// the decision on the application's database and answers its readback.
template <class Input, class Reader, class Decide>
app::Reply standard_result_decision_reply(app::Invocation& inv, Reader reader, Decide decide) {
  // Repeated keys have to be refused before the record is read: a parsed object holds one value
  // per key, so a reader alone could not tell that the caller had given two.
  if (auto unique = inv.refuse_repeated_keys(kDecisionInputArgument); !unique) {
    return app::reject_text(unique.error());
  }
  TARVEND_ARG(input, inv.record<Input>(kDecisionInputArgument, reader));
  auto readback = decide(inv.app(), input);
  if (!readback) return app::reject_text(readback.error());
  return app::ok(ai_ledger::to_json(*readback));
}

}  // namespace

app::Reply db_update_ai_standard_result_draft_command(app::Invocation& inv) {
  return standard_result_decision_reply<UpdateAIStandardResultDraftInput>(
      inv, read_update_standard_result_draft_input, db_update_ai_standard_result_draft);
}

app::Reply db_dismiss_ai_standard_result_command(app::Invocation& inv) {
  return standard_result_decision_reply<DecideAIStandardResultInput>(inv, read_decide_standard_result_input,
                                                                     db_dismiss_ai_standard_result);
}

app::Reply db_begin_ai_standard_result_confirmation_command(app::Invocation& inv) {
  return standard_result_decision_reply<BeginAIStandardResultConfirmationInput>(
      inv, read_begin_standard_result_confirmation_input, db_begin_ai_standard_result_confirmation);
}

app::Reply db_fail_ai_standard_result_command(app::Invocation& inv) {
  return standard_result_decision_reply<FailAIStandardResultInput>(inv, read_fail_standard_result_input,
                                                                   db_fail_ai_standard_result);
}

}  // namespace tarvend::ai_results
