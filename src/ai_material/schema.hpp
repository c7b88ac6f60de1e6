#pragma once
// Versions 56 and 57 of the schema ladder: the immutable per-call authorisation of
// files, and the context requests with the action columns of `ai_messages`; with the
// shape probes that start-up runs on them. Both steps run on the ladder's open
// transaction and write their own schema_migrations rows.
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// Version 56: the table, its file-reference index and its two guards, each IF NOT
// EXISTS, then the row 56.
inline constexpr std::string_view kFileRefAuthorizationSql = R"sql(CREATE TABLE IF NOT EXISTS ai_call_attempt_file_ref_authorizations (
  call_attempt_id TEXT NOT NULL,
  file_ref_id TEXT NOT NULL CHECK (length(trim(file_ref_id)) > 0),
  display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0),
  resource_kind TEXT NOT NULL CHECK (resource_kind = 'file'),
  file_type TEXT NOT NULL CHECK (length(trim(file_type)) > 0),
  authorized_at TEXT NOT NULL CHECK (length(trim(authorized_at)) > 0),
  PRIMARY KEY (call_attempt_id, file_ref_id),
  FOREIGN KEY (call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_ai_call_attempt_file_ref_authorizations_file_ref
  ON ai_call_attempt_file_ref_authorizations(file_ref_id);

CREATE TRIGGER IF NOT EXISTS trg_ai_call_attempt_file_ref_authorization_immutable_update
BEFORE UPDATE ON ai_call_attempt_file_ref_authorizations
BEGIN
  SELECT RAISE(ABORT, 'AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE');
END;

CREATE TRIGGER IF NOT EXISTS trg_ai_call_attempt_file_ref_authorization_immutable_delete
BEFORE DELETE ON ai_call_attempt_file_ref_authorizations
WHEN EXISTS (
  SELECT 1 FROM ai_call_attempts WHERE id=OLD.call_attempt_id
)
BEGIN
  SELECT RAISE(ABORT, 'AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE');
END;

INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (56, 'ai_call_attempt_file_ref_explicit_authorization');)sql";

// Version 57: three plain ALTER TABLE statements (so the step cannot run twice), the
// action-identity index, the two message-kind guards, the request table with its
// index and two guards, then the row 57.
inline constexpr std::string_view kContextRequestSql = R"sql(ALTER TABLE ai_messages ADD COLUMN message_kind TEXT NOT NULL DEFAULT 'text'
  CHECK (message_kind IN ('text','context_request_action'));
ALTER TABLE ai_messages ADD COLUMN action_type TEXT
  CHECK (action_type IS NULL OR action_type IN ('APPROVE_CONTEXT_REQUEST','REJECT_CONTEXT_REQUEST'));
ALTER TABLE ai_messages ADD COLUMN action_ref_id TEXT;

CREATE UNIQUE INDEX idx_ai_messages_context_request_action_identity
  ON ai_messages(action_ref_id)
  WHERE message_kind='context_request_action';

CREATE TRIGGER trg_ai_message_kind_insert_guard
BEFORE INSERT ON ai_messages
WHEN NOT (
  (NEW.message_kind='text' AND NEW.action_type IS NULL AND NEW.action_ref_id IS NULL) OR
  (NEW.message_kind='context_request_action' AND NEW.role='user' AND
   NEW.action_type IN ('APPROVE_CONTEXT_REQUEST','REJECT_CONTEXT_REQUEST') AND
   length(trim(NEW.action_ref_id)) > 0 AND NEW.content=NEW.action_type)
)
BEGIN
  SELECT RAISE(ABORT, 'AI_MESSAGE_KIND_INVALID');
END;

CREATE TRIGGER trg_ai_message_kind_update_guard
BEFORE UPDATE OF message_kind,action_type,action_ref_id,role,content ON ai_messages
WHEN NOT (
  (NEW.message_kind='text' AND NEW.action_type IS NULL AND NEW.action_ref_id IS NULL) OR
  (NEW.message_kind='context_request_action' AND NEW.role='user' AND
   NEW.action_type IN ('APPROVE_CONTEXT_REQUEST','REJECT_CONTEXT_REQUEST') AND
   length(trim(NEW.action_ref_id)) > 0 AND NEW.content=NEW.action_type)
)
BEGIN
  SELECT RAISE(ABORT, 'AI_MESSAGE_KIND_INVALID');
END;

CREATE TABLE ai_context_requests (
  id TEXT PRIMARY KEY CHECK (length(trim(id)) > 0),
  conversation_id TEXT NOT NULL,
  source_message_id TEXT NOT NULL UNIQUE,
  source_call_attempt_id TEXT NOT NULL UNIQUE,
  source_snapshot_json TEXT NOT NULL CHECK (json_valid(source_snapshot_json)),
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
  requested_refs_json TEXT NOT NULL CHECK (json_valid(requested_refs_json)),
  reviewed_candidates_json TEXT NOT NULL CHECK (json_valid(reviewed_candidates_json)),
  state TEXT NOT NULL CHECK (state IN ('PENDING','APPROVED','REJECTED','STALE_OR_INVALID')),
  decision_action_message_id TEXT UNIQUE,
  decision_type TEXT CHECK (decision_type IS NULL OR decision_type IN ('APPROVE','REJECT','STALE')),
  decision_at TEXT,
  decision_reason TEXT,
  approved_refs_json TEXT CHECK (approved_refs_json IS NULL OR json_valid(approved_refs_json)),
  followup_call_attempt_id TEXT UNIQUE,
  created_at TEXT NOT NULL CHECK (length(trim(created_at)) > 0),
  FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT,
  FOREIGN KEY (source_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT,
  FOREIGN KEY (source_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT,
  FOREIGN KEY (decision_action_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT,
  FOREIGN KEY (followup_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT,
  CHECK (
    (state='PENDING' AND decision_action_message_id IS NULL AND decision_type IS NULL AND
     decision_at IS NULL AND decision_reason IS NULL AND approved_refs_json IS NULL AND
     followup_call_attempt_id IS NULL) OR
    (state='APPROVED' AND decision_action_message_id IS NOT NULL AND decision_type='APPROVE' AND
     decision_at IS NOT NULL AND approved_refs_json IS NOT NULL AND followup_call_attempt_id IS NOT NULL) OR
    (state='REJECTED' AND decision_action_message_id IS NOT NULL AND decision_type='REJECT' AND
     decision_at IS NOT NULL AND approved_refs_json IS NULL AND followup_call_attempt_id IS NULL) OR
    (state='STALE_OR_INVALID' AND decision_type='STALE' AND decision_at IS NOT NULL AND
     length(trim(decision_reason)) > 0 AND approved_refs_json IS NULL AND followup_call_attempt_id IS NULL)
  )
);

CREATE INDEX idx_ai_context_requests_conversation
  ON ai_context_requests(conversation_id, created_at, id);

CREATE TRIGGER trg_ai_context_request_terminal_immutable
BEFORE UPDATE ON ai_context_requests
WHEN OLD.state IN ('APPROVED','REJECTED','STALE_OR_INVALID')
BEGIN
  SELECT RAISE(ABORT, 'AI_CONTEXT_REQUEST_TERMINAL_IMMUTABLE');
END;

CREATE TRIGGER trg_ai_context_request_delete_guard
BEFORE DELETE ON ai_context_requests
BEGIN
  SELECT RAISE(ABORT, 'AI_CONTEXT_REQUEST_DELETE_FORBIDDEN');
END;

INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (57, 'same_conversation_ai_context_request_approval_loop');)sql";

// Run the version-56 and version-57 batches; the store error's text on failure.
Result<void> apply_file_ref_authorization(store::sqlite::Connection& db);
Result<void> apply_context_requests(store::sqlite::Connection& db);

// True when the version-56 (respectively 57) objects are in place, false when not,
// or the store error's text of the first query that failed.
Result<bool> attachment_authorization_schema_is_current(store::sqlite::Connection& db);
Result<bool> context_request_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::ai_material
