/*
 * Runs a caller's decision inside one write transaction and, once that has succeeded, reads the
 * conversation back on the same connection to form the reply.
 */
#include "ai_operations/decision_frame.hpp"

#include "ai_foundation/foundation.hpp"

namespace tarvend::ai_operations {

Result<AIConversationReadback> run_conversation_decision(store::sqlite::Connection& db,
                                                         const ConversationDecision& decision,
                                                         const DecisionWork& work) {
  auto decided =
      ai_foundation::in_write_transaction<DecisionOutcome>(db, decision.failure_code, [&]() -> Result<DecisionOutcome> {
        auto outcome = work(db);
        if (!outcome) return outcome;
        if (*outcome == DecisionOutcome::Changed) {
          auto touched = ai_foundation::touch_conversation(db, decision.conversation_id, decision.decided_at,
                                                           decision.failure_code);
          // The touch runs inside the transaction body, so returning its error here keeps the
          // work's change from being committed without the conversation's new time; a replay never
          // gets this far.
          if (!touched) return std::unexpected(touched.error());
        }
        return outcome;
      });
  if (!decided) return std::unexpected(decided.error());
  // The decision has committed: a failure here is still the command's answer, and the
  // page reads the conversation again.
  return read_ai_conversation_in_connection(db, decision.conversation_id);
}

}  // namespace tarvend::ai_operations
