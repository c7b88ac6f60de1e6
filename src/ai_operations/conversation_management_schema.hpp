#pragma once
// Version 61 of the schema: the local lifecycle of a conversation (title, archive,
// trash, permanent deletion with a tombstone) and the triggers that tie the AI rows to
// it. The engine runs the statements in a transaction of their own on a version-60
// file, and checks the result at every start.
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_operations {

// The version-61 statements. The row 61 INSERT and the two DROP TRIGGER statements are
// plain, so a second run fails; the engine never runs them twice.
inline constexpr std::string_view kConversationLifecycleSql = R"sql(CREATE TABLE ai_conversation_management (
 conversation_id TEXT PRIMARY KEY NOT NULL,
 stable_key TEXT NOT NULL UNIQUE,
 title TEXT CHECK(title IS NULL OR (length(trim(title)) BETWEEN 1 AND 200)),
 archived_at TEXT,
 trashed_at TEXT,
 purged_at TEXT,
 revision INTEGER NOT NULL DEFAULT 0 CHECK(revision >= 0),
 CHECK(purged_at IS NULL OR trashed_at IS NOT NULL)
);
INSERT INTO schema_migrations(version,name) VALUES(61,'conversation_local_lifecycle');
DROP TRIGGER trg_ai_context_request_delete_guard;
CREATE TRIGGER trg_ai_context_request_delete_guard BEFORE DELETE ON ai_context_requests
WHEN NOT EXISTS(SELECT 1 FROM ai_conversation_management WHERE conversation_id=OLD.conversation_id AND purged_at IS NOT NULL)
BEGIN SELECT RAISE(ABORT,'AI_CONTEXT_REQUEST_DELETE_FORBIDDEN'); END;
DROP TRIGGER trg_ai_standard_result_delete_forbidden;
CREATE TRIGGER trg_ai_standard_result_delete_forbidden BEFORE DELETE ON ai_standard_results
WHEN NOT EXISTS(SELECT 1 FROM ai_conversation_management WHERE conversation_id=OLD.conversation_id AND purged_at IS NOT NULL)
BEGIN SELECT RAISE(ABORT,'AI_STANDARD_RESULT_DELETE_FORBIDDEN'); END;
CREATE TRIGGER trg_ai_conversation_create_tombstone BEFORE INSERT ON ai_conversations
WHEN EXISTS(SELECT 1 FROM ai_conversation_management WHERE purged_at IS NOT NULL AND (conversation_id=NEW.id OR stable_key=NEW.stable_key))
BEGIN SELECT RAISE(ABORT,'AI_CONVERSATION_PERMANENTLY_DELETED'); END;
CREATE TRIGGER trg_ai_attempt_active_owner BEFORE INSERT ON ai_call_attempts
WHEN EXISTS(SELECT 1 FROM ai_conversation_management WHERE conversation_id=NEW.conversation_id AND (archived_at IS NOT NULL OR trashed_at IS NOT NULL))
BEGIN SELECT RAISE(ABORT,'AI_CONVERSATION_NOT_ACTIVE'); END;
CREATE TRIGGER trg_ai_standard_result_active_owner BEFORE UPDATE ON ai_standard_results
WHEN EXISTS(SELECT 1 FROM ai_conversation_management WHERE conversation_id=OLD.conversation_id AND (archived_at IS NOT NULL OR trashed_at IS NOT NULL))
BEGIN SELECT RAISE(ABORT,'AI_CONVERSATION_NOT_ACTIVE'); END;
CREATE TRIGGER trg_ai_context_request_active_owner BEFORE UPDATE ON ai_context_requests
WHEN EXISTS(SELECT 1 FROM ai_conversation_management WHERE conversation_id=OLD.conversation_id AND (archived_at IS NOT NULL OR trashed_at IS NOT NULL))
BEGIN SELECT RAISE(ABORT,'AI_CONVERSATION_NOT_ACTIVE'); END;)sql";

// Runs the version-61 statements on the caller's open transaction; the store error's
// text on failure.
Result<void> apply_conversation_lifecycle(store::sqlite::Connection& db);

// The version-61 objects are in place: the lifecycle table with its seven columns,
// the row 61 and the four triggers that refer to the lifecycle. A missing table or
// column gives the store's error text; a missing row or trigger gives
// "Query is not read-only".
Result<void> validate_conversation_lifecycle_schema(store::sqlite::Connection& db);

}  // namespace tarvend::ai_operations
