#pragma once
// Conversations and their ordered messages: the records with their JSON forms, the
// creation and the list of conversations, and the readers and the writer of messages
// that every command keeping a conversation shares.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_foundation/records.hpp"
#include "ai_material/records.hpp"
#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

// The local lifecycle of a conversation. A conversation never managed, or whose row is
// a tombstone, has no title, is neither archived nor trashed, and has revision 0.
struct ConversationManagement {
  std::optional<std::string> title;
  std::optional<std::string> archived_at;
  std::optional<std::string> trashed_at;
  std::int64_t revision = 0;
};

struct AIConversationRecord {
  std::string id;
  std::string stable_key;
  std::string created_at;
  std::string updated_at;
  ConversationManagement management;
};

// One entry of the conversation list.
struct AIConversationSummaryRecord {
  std::string id;
  std::string stable_key;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> first_user_message;  // its first 240 characters
  std::optional<std::string> latest_message;      // its first 400 characters
  std::int64_t message_count = 0;                 // text messages only
  ConversationManagement management;
};

struct AIMessageRecord {
  std::string id;
  std::string conversation_id;
  std::int64_t sequence = 0;
  ai_foundation::MessageRole role = ai_foundation::MessageRole::User;
  std::string content;
  ai_foundation::MessageKind message_kind = ai_foundation::MessageKind::Text;
  std::optional<ai_material::MessageActionType> action_type;
  std::optional<std::string> action_ref_id;
  std::string created_at;
};

struct CreateAIConversationInput {
  std::string id;
  std::string stable_key;
  std::string created_at;
};

// The message part of a preparation (the user's) or a success settlement (the answer).
struct NewAIMessageInput {
  std::string id;
  std::string content;
  std::string created_at;
};

// JSON forms, keys in their declared order. The four lifecycle fields are written as
// null when absent; the summary leaves out an absent preview, the message its absent
// action fields.
nlohmann::ordered_json to_json(const ConversationManagement& management);
nlohmann::ordered_json to_json(const AIConversationRecord& record);
nlohmann::ordered_json to_json(const AIConversationSummaryRecord& record);
nlohmann::ordered_json to_json(const AIMessageRecord& record);

// The lifecycle state of a conversation from its live (not purged) row; a missing row
// is the empty state. The store's error on failure.
store::sqlite::Result<ConversationManagement> read_management_state(store::sqlite::Connection& db,
                                                                    std::string_view conversation_id);

// The conversation with its lifecycle. AI_DURABLE_READ_FAILED with the store's text,
// "Query returned no rows" for a conversation that does not exist.
Result<AIConversationRecord> read_conversation_record(store::sqlite::Connection& db, std::string_view conversation_id);

// Every message of the conversation in ascending sequence (none for an unknown one).
Result<std::vector<AIMessageRecord>> read_messages(store::sqlite::Connection& db, std::string_view conversation_id);

// Appends a text message with the conversation's next message sequence, inside the
// caller's BEGIN IMMEDIATE transaction; the caller touches `updated_at`.
Result<AIMessageRecord> insert_message(store::sqlite::Connection& db, std::string_view conversation_id,
                                       ai_foundation::MessageRole role, const NewAIMessageInput& input);

// Creates the conversation, or answers the stored one when the same identifier comes
// again with the same stable key and creation time.
Result<AIConversationRecord> db_create_ai_conversation(app::AppHandle& app, const CreateAIConversationInput& input);

// Every conversation that still exists, the most recently changed first.
Result<std::vector<AIConversationSummaryRecord>> db_list_ai_conversations(app::AppHandle& app);

}  // namespace tarvend::ai_operations
