#pragma once
// The one shape of a user's decision on something an AI answer left in a conversation
// (a context request, a standard result): its own connection, BEGIN IMMEDIATE, the
// decision re-reads and changes what it decides by compare-and-set, the conversation's
// `updated_at` moves to the decision time, COMMIT, and the reply is the conversation
// read after the commit. Any failure before the commit rolls everything back (an
// error of the rollback itself is dropped, the first error is the answer); a failure
// of the readback after the commit is still reported, although the decision stands.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ai_foundation/foundation.hpp"
#include "ai_operations/readback.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

// What the decision did inside the transaction. A replay found its own decision
// already committed: nothing is written, the conversation is not touched, and the
// empty transaction commits.
enum class DecisionOutcome { Changed, Replayed };

struct ConversationDecision {
  std::string_view conversation_id;
  // The decision's time, written to the conversation's `updated_at`.
  std::string_view decided_at;
  // The code of a failed BEGIN, conversation touch or COMMIT (with the store's text).
  std::string_view failure_code;
};

// A decision's input texts are checked as the ledger checks its own: 1 to `max`
// characters, not blank, AI_DURABLE_INPUT_INVALID "LABEL must contain 1..=MAX characters".
using ai_foundation::BoundedText;
using ai_foundation::require_texts;

using DecisionWork = std::function<Result<DecisionOutcome>(store::sqlite::Connection&)>;

// Runs `work` in the frame on `db` (the command's own connection, outside any
// transaction) and answers the readback of the conversation after the commit. The
// work's error is returned unchanged.
Result<AIConversationReadback> run_conversation_decision(store::sqlite::Connection& db,
                                                         const ConversationDecision& decision,
                                                         const DecisionWork& work);

}  // namespace tarvend::ai_operations
