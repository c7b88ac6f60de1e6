/*
 * Records a finished effect on a pending result. The input and the receipt's shape are checked and
 * the receipt is turned into text first; then reading the row, proving the receipt, testing for a
 * replay and updating all run inside one write transaction. Repeating a settlement that is already
 * stored succeeds without a second write, while a result decided in another way is refused. On
 * success the caller gets the conversation as read back afterwards.
 */
#include "ai_operations/effect_settlement.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <tuple>
#include <variant>

#include "ai_foundation/foundation.hpp"
#include "ai_operations/effect_receipt_contracts.hpp"
#include "ai_operations/effect_receipt_matchers.hpp"
#include "ai_operations/standard_result_decisions.hpp"
#include "ai_results/receipt_terms.hpp"
#include "ai_results/standard_result_batch.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::fail;
using ai_results::AIStandardResultRecord;
using ai_results::read_standard_results;
using ai_results::required_json_text_field;
using ai_results::receipt::Member;
using json::Json;

namespace {

constexpr std::string_view kReceiptInvalidMessage = "The durable Standard Result effect receipt is invalid";
constexpr std::string_view kReceiptMismatchMessage =
    "The effect receipt does not match the durable Standard Result target and action";

Result<void> check_input_texts(const SettleAIStandardResultEffectInput& input) {
  return ai_foundation::require_texts({{"conversationId", &input.conversation_id, 200},
                                       {"resultId", &input.result_id, 200},
                                       {"authorizationId", &input.authorization_id, 200},
                                       {"settledAt", &input.settled_at, 80}});
}

// The receipt's five naming members and its permitted shape, before anything is read.
Result<void> check_receipt_shape(const Json& receipt) {
  std::array<std::string, 5> names;
  constexpr std::array<std::string_view, 5> kKeys = {"module", "entityType", "entityId", "operation", "service"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto text = required_json_text_field(receipt, kKeys[i]);
    if (!text) return std::unexpected(text.error());
    names[i] = std::move(*text);
  }
  // These names are bound by position and follow kKeys, so the two lists have to be reordered
  // together.
  const auto& [module, entity_type, entity_id, operation, service] = names;
  // A missing or unusable text has already returned its own error above. What fails here is a
  // combination that is not permitted, an entity id over 200 bytes, or a canonicalReadback that is
  // no object.
  if (!permitted_effect(module, entity_type, operation, service) || entity_id.size() > 200 || !receipt.is_object() ||
      !Member(receipt)["canonicalReadback"].is_object()) {
    return fail(code::kStandardResultEffectInvalid, kReceiptInvalidMessage);
  }
  return {};
}

// The stored target's naming members, in the order the result is judged by.
Result<void> check_stored_target(const Json& target) {
  // With several members missing, the first in this order decides which error the caller sees.
  for (const std::string_view key : {"projectId", "module", "entityType"}) {
    if (auto text = required_json_text_field(target, key); !text) return std::unexpected(text.error());
  }
  return {};
}

// The parent experiment an experiment-run CREATE must name: the target's own, or one
// created earlier in the same batch.
Result<std::optional<std::string>> effective_parent_of(sqlite::Connection& db, const AIStandardResultRecord& result) {
  const Member parent = Member(result.target)["parentExperimentId"];
  // The batch is searched just for a run CREATE whose target holds no parent text. A parent named
  // in the target is used as it stands, and other results without one get an empty optional.
  if (Member(result.target)["module"].is("experimentRun") && result.action == "CREATE" && !parent.is_string()) {
    return confirmed_same_batch_experiment_parent_entity_id(db, result);
  }
  if (const auto text = parent.text()) return std::optional<std::string>(std::string(*text));
  return std::optional<std::string>();
}

bool receipt_proves_result(const Json& receipt, const AIStandardResultRecord& result, std::string_view authorization_id,
                           const std::optional<std::string>& effective_parent) {
  const Member r(receipt);
  // The parent settlement is judged for every receipt, even one without manuscripts, because a
  // stray block must be refused as well. The contract check comes last and gets the resolved
  // parent, since the stored target may not name it.
  return mv14_a1_c4_parent_settlement_matches(result, authorization_id, receipt) && r["operation"].is(result.action) &&
         ai_results::receipt::same_text(r["canonicalReadback"]["projectId"], Member(result.target)["projectId"]) &&
         effect_contract_holds(receipt, result, authorization_id, effective_parent);
}

// Whether the row already holds exactly this settlement.
bool is_replay(const AIStandardResultRecord& result, const SettleAIStandardResultEffectInput& input) {
  // The time must match too: the same receipt sent again with another settledAt is no replay, and
  // then fails because the row is no longer PENDING.
  return result.disposition == "CONFIRMED" && result.authorization_id == input.authorization_id &&
         result.effect_receipt && json::same_value(*result.effect_receipt, input.effect_receipt) &&
         result.decided_at == input.settled_at;
}

// The WHERE clause repeats the pending state and the authorization, so a row that no longer fits
// is left alone and shows up as zero changes. Parameter 1 fills both decided_at and updated_at.
constexpr std::string_view kConfirmSql =
    "UPDATE ai_standard_results SET disposition='CONFIRMED',decided_at=?1, effect_receipt_json=?2,updated_at=?1 "
    "WHERE id=?3 AND conversation_id=?4 AND disposition='PENDING' AND authorization_id=?5";

Result<void> settle_in_transaction(sqlite::Connection& db, const SettleAIStandardResultEffectInput& input,
                                   const std::string& receipt_text) {
  auto results = read_standard_results(db, input.conversation_id);
  if (!results) return std::unexpected(results.error());
  const auto found = std::ranges::find(*results, input.result_id, &AIStandardResultRecord::id);
  if (found == results->end()) {
    return fail(code::kStandardResultNotFound, "The Standard Result does not belong to this Conversation");
  }
  const AIStandardResultRecord& result = *found;
  if (auto target = check_stored_target(result.target); !target) return target;
  auto parent = effective_parent_of(db, result);
  if (!parent) return std::unexpected(parent.error());
  // Proof comes before the replay test, so a repeated call is held to the same rules as the first
  // one.
  if (!receipt_proves_result(input.effect_receipt, result, input.authorization_id, *parent)) {
    return fail(code::kStandardResultEffectInvalid, kReceiptMismatchMessage);
  }

  // Returns before the update and before the conversation is touched, so a replay leaves both
  // unchanged.
  if (is_replay(result, input)) return {};
  // The row must still be waiting under this very authorization and hold the payload that was
  // confirmed; otherwise there is nothing this receipt could settle.
  if (result.disposition != "PENDING" || result.authorization_id != input.authorization_id ||
      !result.confirmed_payload) {
    return fail(code::kStandardResultConfirmationConflict, "The Standard Result effect has no matching durable confirmation authorization");
  }
  auto updated = sqlite::execute(db, kConfirmSql,
                                 {input.settled_at, receipt_text, input.result_id, input.conversation_id,
                                  input.authorization_id});
  if (!updated) return fail(code::kStandardResultWriteFailed, updated.error().message);
  // A statement that matches no row still succeeds in SQLite, so the change count is what tells a
  // lost update from a stored one.
  if (db.changes() != 1) {
    return fail(code::kStandardResultConfirmationConflict, "The Standard Result changed before effect correlation could commit");
  }
  // Runs in the same transaction as the update and with the same time, so the conversation's stamp
  // and the result's decided_at go together.
  return ai_foundation::touch_conversation(db, input.conversation_id, input.settled_at,
                                           code::kStandardResultWriteFailed);
}

}  // namespace

Result<AIConversationReadback> settle_ai_standard_result_effect_in_connection(
    sqlite::Connection& db, const SettleAIStandardResultEffectInput& input) {
  if (auto texts = check_input_texts(input); !texts) return std::unexpected(texts.error());
  if (auto shape = check_receipt_shape(input.effect_receipt); !shape) return std::unexpected(shape.error());
  // Serialized before the transaction starts, so a receipt that cannot be turned into text fails
  // without any write having begun.
  auto receipt_text = ai_foundation::json_text("effectReceipt", input.effect_receipt);
  if (!receipt_text) return std::unexpected(receipt_text.error());

  auto settled = ai_foundation::in_write_transaction<std::monostate>(
      db, code::kStandardResultWriteFailed, [&]() -> Result<std::monostate> {
        if (auto done = settle_in_transaction(db, input, *receipt_text); !done) return std::unexpected(done.error());
        return std::monostate{};
      });
  if (!settled) return std::unexpected(settled.error());
  // Read after the write transaction has ended, so the answer shows stored rows for a replay as
  // well. An error from this read does not mean that the settlement failed.
  return read_ai_conversation_in_connection(db, input.conversation_id);
}

Result<AIConversationReadback> db_settle_ai_standard_result_effect(app::AppHandle& app,
                                                                   const SettleAIStandardResultEffectInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return settle_ai_standard_result_effect_in_connection(*db, input);
}

}  // namespace tarvend::ai_operations
