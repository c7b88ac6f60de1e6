/*
 * Adapts the conversation operations of the ledger to page commands that create, list, read and
 * manage conversations. Create and manage take one record under `input`: repeated keys are refused
 * first, then a reader turns the JSON into a typed struct, the operation runs on the application,
 * and ledger_reply turns its result into JSON or error text. Read takes a bare conversation id and
 * list takes no argument. No command keeps ledger state here between calls.
 */
#include "ai_ledger/commands.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "ai_ledger/conversation.hpp"
#include "ai_ledger/conversation_management.hpp"
#include "ai_ledger/readback.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_ledger {

namespace {

using json::RecordFields;
using json::UnlistedMembers;

constexpr std::string_view kInputArgument = "input";

// The reader addresses these by position, so the order is part of the contract: index 1 is
// `stableKey`. Moving a name means changing the indices in the reader too.
constexpr std::array<std::string_view, 3> kCreateKeys = {"id", "stableKey", "createdAt"};
// Positions 0 to 4 are used as literal indices in read_manage_conversation_input.
constexpr std::array<std::string_view, 5> kManageKeys = {"conversationId", "expectedRevision", "action", "title",
                                                         "confirmed"};

// Members the page does not list are passed over.
Result<CreateAIConversationInput> read_create_conversation_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct CreateAIConversationInput", kCreateKeys, UnlistedMembers::Ignored);
  if (!record) return fail(record.error());
  CreateAIConversationInput input;
  // Pairs each key position with the field it fills. The three are read in key order, so the first
  // one that fails decides the error text.
  for (auto [index, into] :
       {std::pair{0, &input.id}, std::pair{1, &input.stable_key}, std::pair{2, &input.created_at}}) {
    auto text = record->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  return input;
}

// A member the record does not list is refused.
Result<ManageConversationInput> read_manage_conversation_input(const nlohmann::json& value) {
  auto record = RecordFields::read(value, "struct ManageConversationInput", kManageKeys, UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  ManageConversationInput input;
  auto id = record->text(0);
  if (!id) return fail(id.error());
  input.conversation_id = std::move(*id);
  auto revision = record->i64(1);
  if (!revision) return fail(revision.error());
  input.expected_revision = *revision;
  auto action = record->text(2);
  if (!action) return fail(action.error());
  input.action = std::move(*action);
  // The check catches a failed read only. What the read gave for `title`, and below for
  // `confirmed`, goes on to the operation without being judged here.
  auto title = record->optional_text(3);
  if (!title) return fail(title.error());
  input.title = std::move(*title);
  auto confirmed = record->optional_boolean(4);
  if (!confirmed) return fail(confirmed.error());
  input.confirmed = *confirmed;
  return input;
}

// T needs a to_json overload that argument-dependent lookup can find, since the call is resolved
// by the record's type.
template <class T>
app::Reply ledger_reply(const Result<T>& result) {
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json(*result));
}

}  // namespace

app::Reply db_create_ai_conversation_command(app::Invocation& inv) {
  if (auto unique = inv.refuse_repeated_keys(kInputArgument); !unique) return app::reject_text(unique.error());
  TARVEND_ARG(input, inv.record<CreateAIConversationInput>(kInputArgument, read_create_conversation_input));
  return ledger_reply(db_create_ai_conversation(inv.app(), input));
}

app::Reply db_list_ai_conversations_command(app::Invocation& inv) {
  auto list = db_list_ai_conversations(inv.app());
  if (!list) return app::reject_text(list.error());
  // Starts as an explicit array so that an empty ledger answers `[]` and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& summary : *list) out.push_back(to_json(summary));
  return app::ok(std::move(out));
}

app::Reply db_read_ai_conversation_command(app::Invocation& inv) {
  TARVEND_ARG(conversation_id, inv.text("conversationId"));
  return ledger_reply(db_read_ai_conversation(inv.app(), conversation_id));
}

app::Reply db_manage_ai_conversation_command(app::Invocation& inv) {
  if (auto unique = inv.refuse_repeated_keys(kInputArgument); !unique) return app::reject_text(unique.error());
  TARVEND_ARG(input, inv.record<ManageConversationInput>(kInputArgument, read_manage_conversation_input));
  // Built on the first call and shared by later ones; the language makes that initialisation
  // thread-safe.
  static const SystemLifecycleTimeSource clock;
  return ledger_reply(db_manage_ai_conversation(inv.app(), input, clock));
}

}  // namespace tarvend::ai_ledger
