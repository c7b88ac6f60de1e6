#pragma once
// The last step of a standard result's life: the page applied a claimed result
// through the owning domain's own command and hands over that command's effect
// receipt; the receipt is verified against the stored, claimed result and, only when
// it proves exactly the confirmed effect, the result becomes CONFIRMED with the
// receipt stored beside it. A receipt that fails verification never touches the row.
#include <string>

#include "ai_operations/readback.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

namespace code {
inline constexpr std::string_view kStandardResultEffectInvalid = "AI_STANDARD_RESULT_EFFECT_INVALID";
}  // namespace code

struct SettleAIStandardResultEffectInput {
  std::string conversation_id;
  std::string result_id;
  std::string authorization_id;  // the identity the claim stored
  json::Json effect_receipt;     // any JSON value; only an object can pass
  std::string settled_at;        // the caller's time, stored as given
};

// The whole verification and settlement on an open connection (outside any
// transaction), replying with the conversation readback after the COMMIT.
Result<AIConversationReadback> settle_ai_standard_result_effect_in_connection(
    store::sqlite::Connection& db, const SettleAIStandardResultEffectInput& input);

// The command's operation: its own connection, the settlement, the connection closed.
Result<AIConversationReadback> db_settle_ai_standard_result_effect(app::AppHandle& app,
                                                                   const SettleAIStandardResultEffectInput& input);

}  // namespace tarvend::ai_operations
