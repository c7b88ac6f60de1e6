#pragma once
// Version 58 of the schema ladder: the table of standard results (the proposals of a
// parse-draft call) with the guards that keep their origin and terminal states
// unchanged, after widening the call-attempt purposes to 'parse_draft' where the
// stored table does not have it yet; and the shape probe that start-up runs.
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_results {

// The table (a plain CREATE TABLE, so a file that already has it fails), its two
// indexes, its three guards and the row 58, run as one batch.
inline constexpr std::string_view kStandardResultsSql = R"sql(CREATE TABLE ai_standard_results (
  id TEXT PRIMARY KEY CHECK (length(trim(id)) > 0),
  batch_id TEXT NOT NULL CHECK (length(trim(batch_id)) > 0),
  ordinal INTEGER NOT NULL CHECK (ordinal > 0),
  conversation_id TEXT NOT NULL,
  parse_call_attempt_id TEXT NOT NULL,
  category TEXT NOT NULL CHECK (category IN ('DATA_OPERATION','MANUSCRIPT_RESULT')),
  action TEXT NOT NULL CHECK (action IN ('CREATE','UPDATE','DELETE_SUGGESTION','NEW_MANUSCRIPT')),
  target_json TEXT NOT NULL CHECK (json_valid(target_json)),
  source_json TEXT NOT NULL CHECK (json_valid(source_json)),
  original_payload_json TEXT NOT NULL CHECK (json_valid(original_payload_json)),
  visible_payload_json TEXT NOT NULL CHECK (json_valid(visible_payload_json)),
  visible_payload_fingerprint TEXT NOT NULL CHECK (length(trim(visible_payload_fingerprint)) > 0),
  target_snapshot_fingerprint TEXT,
  validation_issues_json TEXT NOT NULL CHECK (json_valid(validation_issues_json)),
  disposition TEXT NOT NULL CHECK (disposition IN ('PENDING','CONFIRMED','DISMISSED','STALE','FAILED')),
  confirmation_started_at TEXT,
  authorization_id TEXT UNIQUE,
  confirmed_payload_json TEXT CHECK (confirmed_payload_json IS NULL OR json_valid(confirmed_payload_json)),
  confirmed_payload_fingerprint TEXT,
  decided_at TEXT,
  effect_receipt_json TEXT CHECK (effect_receipt_json IS NULL OR json_valid(effect_receipt_json)),
  failure_code TEXT,
  failure_message TEXT,
  created_at TEXT NOT NULL CHECK (length(trim(created_at)) > 0),
  updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) > 0),
  FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT,
  FOREIGN KEY (parse_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT,
  UNIQUE (batch_id, ordinal),
  CHECK ((category='DATA_OPERATION' AND action IN ('CREATE','UPDATE','DELETE_SUGGESTION')) OR
         (category='MANUSCRIPT_RESULT' AND action='NEW_MANUSCRIPT')),
  CHECK (
    (disposition='PENDING' AND decided_at IS NULL AND effect_receipt_json IS NULL AND
     failure_code IS NULL AND failure_message IS NULL AND
     ((confirmation_started_at IS NULL AND authorization_id IS NULL AND
       confirmed_payload_json IS NULL AND confirmed_payload_fingerprint IS NULL) OR
      (confirmation_started_at IS NOT NULL AND authorization_id IS NOT NULL AND
       confirmed_payload_json IS NOT NULL AND confirmed_payload_fingerprint IS NOT NULL))) OR
    (disposition='DISMISSED' AND confirmation_started_at IS NULL AND authorization_id IS NULL AND
     confirmed_payload_json IS NULL AND confirmed_payload_fingerprint IS NULL AND
     decided_at IS NOT NULL AND effect_receipt_json IS NULL AND
     failure_code IS NULL AND failure_message IS NULL) OR
    (disposition='CONFIRMED' AND confirmation_started_at IS NOT NULL AND authorization_id IS NOT NULL AND
     confirmed_payload_json IS NOT NULL AND confirmed_payload_fingerprint IS NOT NULL AND
     decided_at IS NOT NULL AND effect_receipt_json IS NOT NULL AND
     failure_code IS NULL AND failure_message IS NULL) OR
    (disposition IN ('STALE','FAILED') AND decided_at IS NOT NULL AND effect_receipt_json IS NULL AND
     failure_code IS NOT NULL AND failure_message IS NOT NULL)
  )
);

CREATE INDEX idx_ai_standard_results_conversation
  ON ai_standard_results(conversation_id, created_at, batch_id, ordinal);
CREATE INDEX idx_ai_standard_results_parse_attempt
  ON ai_standard_results(parse_call_attempt_id, ordinal);

CREATE TRIGGER trg_ai_standard_result_origin_immutable
BEFORE UPDATE ON ai_standard_results
WHEN
  NEW.id IS NOT OLD.id OR
  NEW.batch_id IS NOT OLD.batch_id OR
  NEW.ordinal IS NOT OLD.ordinal OR
  NEW.conversation_id IS NOT OLD.conversation_id OR
  NEW.parse_call_attempt_id IS NOT OLD.parse_call_attempt_id OR
  NEW.category IS NOT OLD.category OR
  NEW.action IS NOT OLD.action OR
  NEW.target_json IS NOT OLD.target_json OR
  NEW.source_json IS NOT OLD.source_json OR
  NEW.original_payload_json IS NOT OLD.original_payload_json OR
  NEW.target_snapshot_fingerprint IS NOT OLD.target_snapshot_fingerprint OR
  NEW.created_at IS NOT OLD.created_at
BEGIN
  SELECT RAISE(ABORT, 'AI_STANDARD_RESULT_ORIGIN_IMMUTABLE');
END;

CREATE TRIGGER trg_ai_standard_result_terminal_immutable
BEFORE UPDATE ON ai_standard_results
WHEN OLD.disposition IN ('CONFIRMED','DISMISSED','STALE','FAILED')
BEGIN
  SELECT RAISE(ABORT, 'AI_STANDARD_RESULT_TERMINAL_IMMUTABLE');
END;

CREATE TRIGGER trg_ai_standard_result_delete_forbidden
BEFORE DELETE ON ai_standard_results
BEGIN
  SELECT RAISE(ABORT, 'AI_STANDARD_RESULT_DELETE_FORBIDDEN');
END;

INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (58, 'parse_draft_minimal_standard_result_task_action_closure');)sql";

// Version 58 on the caller's open transaction (foreign keys on). When the stored
// call-attempt table lacks 'parse_draft', the table is first rebuilt with the
// version-55 definition, keeping every row, every table that references it and
// their references; then the standard-result batch runs. Returns the store error's
// text, or the text of a rebuild that could not keep everything.
Result<void> apply_standard_result_schema_migration(store::sqlite::Connection& db);

// True when the version-58 objects are in place, false when not, or the store
// error's text of the first query that failed. It repairs nothing.
Result<bool> standard_result_schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::ai_results
