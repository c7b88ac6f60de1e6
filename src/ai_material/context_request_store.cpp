#include "ai_material/context_request_store.hpp"

#include <array>

#include "ai_ledger/foundation.hpp"
#include "ai_ledger/settlement.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_material {

namespace {

constexpr std::array<std::string_view, 8> kNewContextRequestKeys = {
    "id", "source", "reason", "requestedRefs", "reviewedCandidates", "initialState", "invalidReason", "createdAt"};

// Until the requests have their own storage, a settlement that carries one is refused
// whole rather than kept without its request.
constexpr std::string_view kNotStorableYet = "Context Request cannot be stored yet";


}  // namespace

Result<NewAIContextRequestInput> read_new_context_request_input(const nlohmann::json& value) {
  auto record = json::RecordFields::read(value, "struct NewAIContextRequestInput", kNewContextRequestKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  NewAIContextRequestInput input;
  for (auto [index, into] : {std::pair{0, &input.id}, std::pair{2, &input.reason}, std::pair{5, &input.initial_state},
                             std::pair{7, &input.created_at}}) {
    auto text = record->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  for (auto [index, into] : {std::pair{1, &input.source}, std::pair{3, &input.requested_refs},
                             std::pair{4, &input.reviewed_candidates}}) {
    auto member = record->member(static_cast<std::size_t>(index));
    if (!member) return fail(member.error());
    *into = **member;
  }
  auto reason = record->optional_text(6);
  if (!reason) return fail(reason.error());
  input.invalid_reason = std::move(*reason);
  return input;
}

Result<void> insert_context_request(store::sqlite::Connection&, std::string_view, std::string_view, std::string_view,
                                    const NewAIContextRequestInput&) {
  return ai_ledger::fail(code::kContextRequestInvalid, kNotStorableYet);
}

Result<void> assert_idempotent_context_request(store::sqlite::Connection& db,
                                               const ai_ledger::AICallAttemptRecord& attempt,
                                               const ai_ledger::SettleAICallAttemptSuccessInput& input) {
  if (input.context_request) return ai_ledger::fail(code::kContextRequestInvalid, kNotStorableYet);
  auto stored = ai_ledger::has_rows(db, "SELECT id FROM ai_context_requests WHERE source_call_attempt_id=?1", {attempt.id});
  if (!stored) return fail(stored.error());
  if (*stored) {
    return ai_ledger::fail(ai_ledger::code::kTerminalConflict, "CallAttempt Context Request cannot be removed on replay");
  }
  return {};
}

}  // namespace tarvend::ai_material
