/*
 * Stores conversations and messages in SQLite and gives them their JSON forms. The two commands
 * open their own connection, while the readers and insert_message use the caller's and so can take
 * part in its transaction. Rows pass through a ColumnReader, whose ok() must be asked before a
 * record is handed on. The lifecycle fields live in a table of their own, merged in by a second
 * query for one conversation and by a join for the list.
 */
#include "ai_operations/conversation.hpp"

#include <nlohmann/json.hpp>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::ColumnReader;
using ai_foundation::fail;
using ai_foundation::kNoRowsMessage;
using ai_foundation::MessageKind;
using ai_foundation::MessageRole;
using ai_foundation::next_sequence;
using ai_foundation::object_with_room;
using ai_foundation::put_if_present;
using ai_foundation::read_failed;
using ai_foundation::read_rows;
using ai_foundation::require_text;
using ai_foundation::SequenceTable;
using nlohmann::ordered_json;

namespace {

// Writes an explicit null, so the key stays in the output; put_if_present is used where an absent
// value should drop the key.
ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The four lifecycle fields, flattened into the object that carries them.
void put_management(ordered_json& out, const ConversationManagement& m) {
  // ordered_json keeps insertion order, so the order of these statements is the key order readers
  // of the JSON see.
  out["title"] = text_or_null(m.title);
  out["archivedAt"] = text_or_null(m.archived_at);
  out["trashedAt"] = text_or_null(m.trashed_at);
  out["revision"] = m.revision;
}

// Shared by the full record and the summary, so both begin with the same four keys.
void put_identity(ordered_json& out, const std::string& id, const std::string& stable_key,
                  const std::string& created_at, const std::string& updated_at) {
  out["id"] = id;
  out["stableKey"] = stable_key;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
}

// ?3 is bound once and used twice, so a new conversation starts with updated_at equal to
// created_at. Only a clash on id is ignored; a violation of another constraint still fails the
// statement.
constexpr std::string_view kConversationInsert =
    "INSERT INTO ai_conversations(id,stable_key,created_at,updated_at) VALUES (?1,?2,?3,?3) "
    "ON CONFLICT(id) DO NOTHING";

// One statement computes the previews and counts of every conversation at once; the
// cuts are SQLite's own character counts.
constexpr std::string_view kConversationList =
    "WITH first_user AS (SELECT conversation_id, MIN(sequence) AS sequence FROM ai_messages WHERE role='user' AND "
    "message_kind='text' GROUP BY conversation_id), latest_message AS (SELECT conversation_id, MAX(sequence) AS "
    "sequence FROM ai_messages WHERE message_kind='text' GROUP BY conversation_id), message_counts AS (SELECT "
    "conversation_id, COUNT(*) AS message_count FROM ai_messages WHERE message_kind='text' GROUP BY "
    "conversation_id) SELECT c.id, c.stable_key, c.created_at, c.updated_at, substr(first.content,1,240), "
    "substr(latest.content,1,400), COALESCE(counts.message_count,0), m.title, m.archived_at, m.trashed_at, "
    "COALESCE(m.revision,0) FROM ai_conversations c LEFT JOIN ai_conversation_management m ON "
    "m.conversation_id=c.id LEFT JOIN first_user first_id ON first_id.conversation_id=c.id LEFT JOIN ai_messages "
    "first ON first.conversation_id=c.id AND first.sequence=first_id.sequence LEFT JOIN latest_message latest_id "
    "ON latest_id.conversation_id=c.id LEFT JOIN ai_messages latest ON latest.conversation_id=c.id AND "
    "latest.sequence=latest_id.sequence LEFT JOIN message_counts counts ON counts.conversation_id=c.id ORDER BY "
    "c.updated_at DESC, c.id ASC";

// read_messages takes these columns by index, so the order here and the indexes there must change
// together.
constexpr std::string_view kMessagesOfConversation =
    "SELECT id,conversation_id,sequence,role,content,message_kind,action_type,action_ref_id,created_at "
    "FROM ai_messages WHERE conversation_id=?1 ORDER BY sequence ASC";

}  // namespace

ordered_json to_json(const ConversationManagement& management) {
  ordered_json out = object_with_room(4);
  put_management(out, management);
  return out;
}

ordered_json to_json(const AIConversationRecord& r) {
  ordered_json out = object_with_room(8);
  put_identity(out, r.id, r.stable_key, r.created_at, r.updated_at);
  put_management(out, r.management);
  return out;
}

ordered_json to_json(const AIConversationSummaryRecord& r) {
  // Eleven is the full key count: four for identity, two previews, the message count and four
  // lifecycle fields. An absent preview leaves fewer.
  ordered_json out = object_with_room(11);
  put_identity(out, r.id, r.stable_key, r.created_at, r.updated_at);
  put_if_present(out, "firstUserMessage", r.first_user_message);
  put_if_present(out, "latestMessage", r.latest_message);
  out["messageCount"] = r.message_count;
  put_management(out, r.management);
  return out;
}

ordered_json to_json(const AIMessageRecord& r) {
  ordered_json out = object_with_room(9);
  out["id"] = r.id;
  out["conversationId"] = r.conversation_id;
  out["sequence"] = r.sequence;
  out["role"] = store::enum_text(r.role);
  out["content"] = r.content;
  out["messageKind"] = store::enum_text(r.message_kind);
  // Both action keys are left out of a plain text message, unlike the lifecycle fields, which
  // appear as null.
  if (r.action_type) out["actionType"] = store::enum_text(*r.action_type);
  put_if_present(out, "actionRefId", r.action_ref_id);
  out["createdAt"] = r.created_at;
  return out;
}

// Returns the store's own error type, so callers in this namespace wrap it with read_failed before
// passing it on.
sqlite::Result<ConversationManagement> read_management_state(sqlite::Connection& db, std::string_view conversation_id) {
  auto stmt = db.prepare(
      "SELECT title,archived_at,trashed_at,revision FROM ai_conversation_management "
      "WHERE conversation_id=?1 AND purged_at IS NULL");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, conversation_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  ConversationManagement state;
  // No live row is a normal result, not an error: the default state has no texts and revision 0.
  if (!*row) return state;
  state.title = stmt->column_optional_text(0);
  state.archived_at = stmt->column_optional_text(1);
  state.trashed_at = stmt->column_optional_text(2);
  state.revision = stmt->column_int(3);
  return state;
}

// Two queries build the record, first the conversation row and then its lifecycle. Other commands
// can also use it as an existence check, since a missing conversation is a failure here and not an
// empty result.
Result<AIConversationRecord> read_conversation_record(sqlite::Connection& db, std::string_view conversation_id) {
  auto stmt = db.prepare("SELECT id,stable_key,created_at,updated_at FROM ai_conversations WHERE id=?1");
  if (!stmt) return read_failed(stmt.error());
  if (auto bound = stmt->bind_text(1, conversation_id); !bound) return read_failed(bound.error());
  auto row = stmt->step();
  if (!row) return read_failed(row.error());
  if (!*row) return fail(ai_foundation::code::kReadFailed, kNoRowsMessage);
  ColumnReader columns(*stmt);
  // The lifecycle starts empty and is filled only after the four texts have been found readable.
  AIConversationRecord record{columns.text(0), columns.text(1), columns.text(2), columns.text(3), {}};
  if (!columns.ok()) return fail(columns.error());
  auto management = read_management_state(db, conversation_id);
  if (!management) return read_failed(management.error());
  record.management = std::move(*management);
  return record;
}

// An unknown conversation gives an empty list, so a caller that must tell it from one without
// messages has to read the conversation record too.
Result<std::vector<AIMessageRecord>> read_messages(sqlite::Connection& db, std::string_view conversation_id) {
  std::vector<AIMessageRecord> messages;
  auto read =
      read_rows(db, kMessagesOfConversation, {conversation_id}, [&](const sqlite::Statement& row) -> Result<void> {
        ColumnReader c(row);
        AIMessageRecord m;
        m.id = c.text(0);
        m.conversation_id = c.text(1);
        m.sequence = c.integer(2);
        m.role = c.enumeration<MessageRole>(3);
        m.content = c.text(4);
        m.message_kind = c.enumeration<MessageKind>(5);
        m.action_type = c.optional_enumeration<ai_material::MessageActionType>(6);
        m.action_ref_id = c.optional_text(7);
        m.created_at = c.text(8);
        // Checked once after all nine columns, before the message joins the list. The enumeration
        // columns are covered too, so an unreadable role or kind does not pass as the default.
        if (!c.ok()) return fail(c.error());
        messages.push_back(std::move(m));
        return {};
      });
  if (!read) return fail(read.error());
  return messages;
}

// The texts are checked before a sequence is taken, so a refused message writes nothing. The
// caller's immediate transaction keeps another writer from taking the same number between the
// lookup and the insert.
Result<AIMessageRecord> insert_message(sqlite::Connection& db, std::string_view conversation_id, MessageRole role,
                                       const NewAIMessageInput& input) {
  if (auto ok = require_text("message.id", input.id, 200); !ok) return fail(ok.error());
  if (auto ok = require_text("message.content", input.content, 45000); !ok) return fail(ok.error());
  if (auto ok = require_text("message.createdAt", input.created_at, 80); !ok) return fail(ok.error());
  auto sequence = next_sequence(db, SequenceTable::Messages, conversation_id);
  if (!sequence) return fail(sequence.error());
  // The statement names neither message_kind nor the action columns, so the row takes their column
  // defaults. The record returned below is built from the input without reading the row back, and
  // its Text kind without an action must agree with those defaults.
  auto inserted = sqlite::execute(
      db, "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
      {input.id, std::string(conversation_id), *sequence, std::string(store::enum_text(role)), input.content,
       input.created_at});
  if (!inserted) return fail(ai_foundation::code::kWriteFailed, inserted.error().message);
  return AIMessageRecord{input.id,        std::string(conversation_id),
                         *sequence,       role,
                         input.content,   MessageKind::Text,
                         std::nullopt,    std::nullopt,
                         input.created_at};
}

// Inserts first and compares afterwards, so a first creation and a repeat take the same path and
// no separate existence check can be overtaken by another writer.
Result<AIConversationRecord> db_create_ai_conversation(app::AppHandle& app, const CreateAIConversationInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  if (auto ok = require_text("conversation.id", input.id, 200); !ok) return fail(ok.error());
  if (auto ok = require_text("conversation.stableKey", input.stable_key, 240); !ok) return fail(ok.error());
  if (auto ok = require_text("conversation.createdAt", input.created_at, 80); !ok) return fail(ok.error());
  // One statement outside any explicit transaction: two creations of one identifier
  // racing each other both end on the same stored row and compare it with their input.
  if (auto inserted = sqlite::execute(*db, kConversationInsert, {input.id, input.stable_key, input.created_at});
      !inserted) {
    return fail(ai_foundation::code::kWriteFailed, inserted.error().message);
  }
  // Reads the row whether or not the insert added it; on a repeat this is the earlier row with its
  // current lifecycle and updated_at.
  auto stored = read_conversation_record(*db, input.id);
  if (!stored) return stored;
  // Only the facts fixed at creation are compared, so a later title or update does not spoil a
  // repeat. With c1 stored under key k1, sending c1 and k1 with the same creation time returns the
  // row, while c1 with k2 is a conflict.
  if (stored->stable_key != input.stable_key || stored->created_at != input.created_at) {
    return fail(ai_foundation::code::kIdempotencyConflict,
                "Conversation identity was replayed with different canonical facts");
  }
  return stored;
}

Result<std::vector<AIConversationSummaryRecord>> db_list_ai_conversations(app::AppHandle& app) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  std::vector<AIConversationSummaryRecord> list;
  // With a user text at sequence 1, an assistant text at 2 and a message of another kind at 3, the
  // previews come from 1 and 2 and the count is 2. A conversation without messages is still
  // listed, with a count of 0.
  auto read = read_rows(*db, kConversationList, {}, [&](const sqlite::Statement& row) -> Result<void> {
    ColumnReader c(row);
    AIConversationSummaryRecord s;
    s.id = c.text(0);
    s.stable_key = c.text(1);
    s.created_at = c.text(2);
    s.updated_at = c.text(3);
    // Empty when the conversation has no user text yet, even if it has a latest message from
    // another role.
    s.first_user_message = c.optional_text(4);
    s.latest_message = c.optional_text(5);
    s.message_count = c.integer(6);
    s.management.title = c.optional_text(7);
    s.management.archived_at = c.optional_text(8);
    s.management.trashed_at = c.optional_text(9);
    s.management.revision = c.integer(10);
    if (!c.ok()) return fail(c.error());
    list.push_back(std::move(s));
    return {};
  });
  // A failed read returns only the error; the entries gathered so far are dropped.
  if (!read) return fail(read.error());
  return list;
}

}  // namespace tarvend::ai_operations
