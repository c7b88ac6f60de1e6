/*
 * Holds the SQL that creates the conversation tables, cut into named parts so that a table rebuild
 * can reuse some of them, next to the names other code needs to refer to the created objects. An
 * attempt row begins as `started` with its settlement columns NULL, is settled by an update to
 * `succeeded` or `failed`, and is then frozen by the trigger. It points at the message or attempt
 * that triggered it and, for some purposes, at the message it produced. Names, column lists and
 * CHECK texts are repeated as literals here and in the shape probe, so a change to one has to be
 * carried to the others.
 */
#pragma once
// Version 55 of the schema ladder: conversations, their ordered messages and one row
// per provider call (the call attempt), with the trigger that keeps a settled attempt
// unchanged; and the shape probe that start-up runs on them. The step runs on the
// ladder's open transaction and writes its own schema_migrations row.
#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_foundation {

// The SQL parts spell this name out themselves. The shape probe uses the constant to fetch the
// stored definition, so changing it here alone would fetch an empty text and make the probe answer
// false.
inline constexpr std::string_view kCallAttemptsTable = "ai_call_attempts";

// The version-55 text in its five parts, joined by one blank line into the batch the
// step runs. The call-attempt table, its three indexes and its terminal trigger are
// also what version 58 creates again when it rebuilds the table.
inline constexpr std::string_view kConversationsAndMessagesSql = R"sql(CREATE TABLE IF NOT EXISTS ai_conversations (
  id TEXT PRIMARY KEY CHECK (length(trim(id)) > 0),
  stable_key TEXT NOT NULL UNIQUE CHECK (length(trim(stable_key)) > 0),
  created_at TEXT NOT NULL CHECK (length(trim(created_at)) > 0),
  updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) > 0)
);

CREATE TABLE IF NOT EXISTS ai_messages (
  id TEXT PRIMARY KEY CHECK (length(trim(id)) > 0),
  conversation_id TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  role TEXT NOT NULL CHECK (role IN ('user','assistant')),
  content TEXT NOT NULL CHECK (length(trim(content)) > 0),
  created_at TEXT NOT NULL CHECK (length(trim(created_at)) > 0),
  FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT,
  UNIQUE (conversation_id, sequence)
);

CREATE INDEX IF NOT EXISTS idx_ai_messages_conversation_order
  ON ai_messages(conversation_id, sequence);)sql";

// Most of the table CHECKs have the form "not this case, or the condition holds", so each binds
// only rows of its own status or purpose. For example, a `succeeded` row needs `settled_at` and no
// error columns; if its purpose is `chat_response` it also needs `result_message_id`, while
// `action_draft_generation` must leave that column NULL. A `failed` row needs `settled_at` and
// `error_code`, but `error_message` may be NULL. The status list, purpose list and UNIQUE clause
// are searched for as exact text in the stored definition, so even a changed space there makes the
// shape probe answer false.
inline constexpr std::string_view kCallAttemptsTableSql = R"sql(CREATE TABLE IF NOT EXISTS ai_call_attempts (
  id TEXT PRIMARY KEY CHECK (length(trim(id)) > 0),
  request_id TEXT NOT NULL UNIQUE CHECK (length(trim(request_id)) > 0),
  conversation_id TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  purpose TEXT NOT NULL CHECK (purpose IN ('chat_response','action_draft_generation','parse_draft')),
  trigger_message_id TEXT,
  trigger_call_attempt_id TEXT,
  result_message_id TEXT,
  provider TEXT NOT NULL CHECK (length(trim(provider)) > 0),
  model TEXT NOT NULL CHECK (length(trim(model)) > 0),
  status TEXT NOT NULL CHECK (status IN ('started','succeeded','failed')),
  context_package_id TEXT NOT NULL CHECK (length(trim(context_package_id)) > 0),
  context_package_version TEXT NOT NULL CHECK (length(trim(context_package_version)) > 0),
  context_source_refs_json TEXT NOT NULL CHECK (json_valid(context_source_refs_json)),
  warnings_json TEXT NOT NULL CHECK (json_valid(warnings_json)),
  budget_summary_json TEXT CHECK (budget_summary_json IS NULL OR json_valid(budget_summary_json)),
  prompt_package_id TEXT NOT NULL CHECK (length(trim(prompt_package_id)) > 0),
  prompt_created_at TEXT NOT NULL CHECK (length(trim(prompt_created_at)) > 0),
  response_truncated INTEGER CHECK (response_truncated IS NULL OR response_truncated IN (0,1)),
  usage_input_tokens INTEGER CHECK (usage_input_tokens IS NULL OR usage_input_tokens >= 0),
  usage_output_tokens INTEGER CHECK (usage_output_tokens IS NULL OR usage_output_tokens >= 0),
  usage_total_tokens INTEGER CHECK (usage_total_tokens IS NULL OR usage_total_tokens >= 0),
  error_code TEXT,
  error_message TEXT,
  error_retryable INTEGER CHECK (error_retryable IS NULL OR error_retryable IN (0,1)),
  provider_status INTEGER CHECK (provider_status IS NULL OR provider_status >= 100),
  started_at TEXT NOT NULL CHECK (length(trim(started_at)) > 0),
  settled_at TEXT,
  FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT,
  FOREIGN KEY (trigger_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT,
  FOREIGN KEY (trigger_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT,
  FOREIGN KEY (result_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT,
  UNIQUE (conversation_id, sequence),
  CHECK (trigger_message_id IS NOT NULL OR trigger_call_attempt_id IS NOT NULL),
  CHECK (purpose != 'chat_response' OR trigger_message_id IS NOT NULL),
  CHECK (purpose != 'action_draft_generation' OR
         (trigger_message_id IS NOT NULL AND trigger_call_attempt_id IS NOT NULL)),
  CHECK (purpose != 'parse_draft' OR trigger_message_id IS NOT NULL),
  CHECK (purpose != 'action_draft_generation' OR result_message_id IS NULL),
  CHECK (status != 'started' OR
         (settled_at IS NULL AND result_message_id IS NULL AND error_code IS NULL AND
          error_message IS NULL AND error_retryable IS NULL AND provider_status IS NULL)),
  CHECK (status != 'succeeded' OR
         (settled_at IS NOT NULL AND error_code IS NULL AND error_message IS NULL AND
          error_retryable IS NULL AND provider_status IS NULL)),
  CHECK (status != 'succeeded' OR purpose != 'chat_response' OR result_message_id IS NOT NULL),
  CHECK (status != 'failed' OR
         (settled_at IS NOT NULL AND result_message_id IS NULL AND error_code IS NOT NULL))
);)sql";

// Kept apart from the table text because dropping a table in SQLite drops its indexes too, so a
// rebuild has to create them again. The two trigger indexes also let SQLite find referring
// attempts without a full scan when it checks the deletion of a message or an attempt. IF NOT
// EXISTS looks at the name only: new columns under an old name leave an existing index as it was.
inline constexpr std::string_view kCallAttemptIndexesSql = R"sql(CREATE INDEX IF NOT EXISTS idx_ai_call_attempts_conversation_order
  ON ai_call_attempts(conversation_id, sequence);
CREATE INDEX IF NOT EXISTS idx_ai_call_attempts_trigger_message
  ON ai_call_attempts(trigger_message_id);
CREATE INDEX IF NOT EXISTS idx_ai_call_attempts_trigger_attempt
  ON ai_call_attempts(trigger_call_attempt_id);)sql";

// IS NOT compares NULL as a value, which `!=` does not: changing `error_code` from NULL to a text
// makes `!=` yield NULL, and the update would go through. OLD.status is tested, so the update that
// settles a `started` row passes, and so does one that writes a settled row's same values again.
// ABORT undoes the failing statement but leaves the surrounding transaction open. A column added
// to the table is protected only once it is listed here.
inline constexpr std::string_view kCallAttemptTerminalTriggerSql = R"sql(CREATE TRIGGER IF NOT EXISTS trg_ai_call_attempt_terminal_immutable
BEFORE UPDATE ON ai_call_attempts
WHEN OLD.status IN ('succeeded','failed') AND (
  NEW.id IS NOT OLD.id OR
  NEW.request_id IS NOT OLD.request_id OR
  NEW.conversation_id IS NOT OLD.conversation_id OR
  NEW.sequence IS NOT OLD.sequence OR
  NEW.purpose IS NOT OLD.purpose OR
  NEW.trigger_message_id IS NOT OLD.trigger_message_id OR
  NEW.trigger_call_attempt_id IS NOT OLD.trigger_call_attempt_id OR
  NEW.result_message_id IS NOT OLD.result_message_id OR
  NEW.provider IS NOT OLD.provider OR
  NEW.model IS NOT OLD.model OR
  NEW.status IS NOT OLD.status OR
  NEW.context_package_id IS NOT OLD.context_package_id OR
  NEW.context_package_version IS NOT OLD.context_package_version OR
  NEW.context_source_refs_json IS NOT OLD.context_source_refs_json OR
  NEW.warnings_json IS NOT OLD.warnings_json OR
  NEW.budget_summary_json IS NOT OLD.budget_summary_json OR
  NEW.prompt_package_id IS NOT OLD.prompt_package_id OR
  NEW.prompt_created_at IS NOT OLD.prompt_created_at OR
  NEW.response_truncated IS NOT OLD.response_truncated OR
  NEW.usage_input_tokens IS NOT OLD.usage_input_tokens OR
  NEW.usage_output_tokens IS NOT OLD.usage_output_tokens OR
  NEW.usage_total_tokens IS NOT OLD.usage_total_tokens OR
  NEW.error_code IS NOT OLD.error_code OR
  NEW.error_message IS NOT OLD.error_message OR
  NEW.error_retryable IS NOT OLD.error_retryable OR
  NEW.provider_status IS NOT OLD.provider_status OR
  NEW.started_at IS NOT OLD.started_at OR
  NEW.settled_at IS NOT OLD.settled_at
)
BEGIN
  SELECT RAISE(ABORT, 'AI_DURABLE_TERMINAL_IMMUTABLE');
END;)sql";

// OR IGNORE lets the batch run again over a row that is already recorded, leaving that row as it
// stands. The shape probe looks for both the number and this exact name, so the two spellings must
// stay equal. The `schema_migrations` table has to exist before the batch runs, since no part
// creates it.
inline constexpr std::string_view kMigration55MarkerSql = R"sql(INSERT OR IGNORE INTO schema_migrations(version, name)
VALUES (55, 'canonical_conversation_message_call_attempt_foundation');)sql";

// The whole version-55 batch.
const std::string& v55_sql();

// The 28 columns of `ai_call_attempts` in table order.
inline constexpr std::array<std::string_view, 28> kCallAttemptColumns = {
    "id", "request_id", "conversation_id", "sequence", "purpose", "trigger_message_id",
    "trigger_call_attempt_id", "result_message_id", "provider", "model", "status", "context_package_id",
    "context_package_version", "context_source_refs_json", "warnings_json", "budget_summary_json",
    "prompt_package_id", "prompt_created_at", "response_truncated", "usage_input_tokens", "usage_output_tokens",
    "usage_total_tokens", "error_code", "error_message", "error_retryable", "provider_status", "started_at",
    "settled_at"};

// The names of the call-attempt indexes and trigger, as the version-55 text creates them.
inline constexpr std::array<std::string_view, 3> kCallAttemptIndexes = {
    "idx_ai_call_attempts_conversation_order", "idx_ai_call_attempts_trigger_message",
    "idx_ai_call_attempts_trigger_attempt"};
// Must equal the name inside the trigger's SQL text, which does not use this constant; the shape
// probe also spells it out.
inline constexpr std::string_view kCallAttemptTerminalTrigger = "trg_ai_call_attempt_terminal_immutable";

// Runs the version-55 batch; the store error's text on failure.
Result<void> apply_v55(store::sqlite::Connection& db);

// True when the version-55 objects are in place (with the later widening of the
// call-attempt purposes), false when not, or the store error's text of a query.
Result<bool> schema_is_current(store::sqlite::Connection& db);

}  // namespace tarvend::ai_foundation
