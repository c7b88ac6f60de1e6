/*
 * Turns the page's raw argument into a typed settlement input and hands it to the settlement
 * operation, with the strict command wrapper joining the two. Reading stops at the first member
 * that fails and returns that error, never a half-filled input.
 */
#include "ai_operations/effect_settlement_command.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "ai_foundation/strict_input_command.hpp"
#include "ai_operations/effect_settlement.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_operations {

namespace {

// Order matters: members are fetched by position, 0 to 4, so moving a name here without its index
// below would put one value in another's field.
constexpr std::array<std::string_view, 5> kSettleEffectKeys = {"conversationId", "resultId", "authorizationId",
                                                               "effectReceipt", "settledAt"};

// A null receipt is read as given: the settlement, not the reader, refuses it.
Result<SettleAIStandardResultEffectInput> read_settle_effect_input(const nlohmann::json& value) {
  auto record = json::RecordFields::read(value, "struct SettleAIStandardResultEffectInput", kSettleEffectKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  SettleAIStandardResultEffectInput input;
  for (auto [index, into] : {std::pair{std::size_t{0}, &input.conversation_id}, std::pair{std::size_t{1}, &input.result_id},
                             std::pair{std::size_t{2}, &input.authorization_id}}) {
    auto text = record->text(index);
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  auto receipt = record->member(3);
  if (!receipt) return fail(receipt.error());
  // Copied as whatever JSON it is, with no type test, unlike the text members.
  input.effect_receipt = **receipt;
  auto settled_at = record->text(4);
  if (!settled_at) return fail(settled_at.error());
  input.settled_at = std::move(*settled_at);
  return input;
}

}  // namespace

app::Reply db_settle_ai_standard_result_effect_command(app::Invocation& inv) {
  return ai_foundation::strict_input_command<SettleAIStandardResultEffectInput>(inv, read_settle_effect_input,
                                                                                db_settle_ai_standard_result_effect);
}

}  // namespace tarvend::ai_operations
