/*
 * Runs the two schema batches and tells whether their results are present by counting catalogue
 * entries and migration rows. The probes compare names and counts only, so they must be kept in
 * step with the SQL in the header.
 */
#include "ai_material/schema.hpp"

#include <array>

#include "ai_foundation/schema_probe.hpp"

namespace tarvend::ai_material {

using ai_foundation::CountProbe;

Result<void> apply_file_ref_authorization(store::sqlite::Connection& db) {
  return ai_foundation::as_text(db.exec(kFileRefAuthorizationSql));
}

// Unlike the batch before it, this one fails on a second run, at its first ALTER TABLE, because
// the column is already there.
Result<void> apply_context_requests(store::sqlite::Connection& db) {
  return ai_foundation::as_text(db.exec(kContextRequestSql));
}

// The migration row is probed beside the objects, so a table without its recorded version does not
// count as current. The 6 is the table's full column count; adding a column means changing it
// here.
Result<bool> attachment_authorization_schema_is_current(store::sqlite::Connection& db) {
  static constexpr std::array<CountProbe, 5> kShape = {{
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='ai_call_attempt_file_ref_authorizations'", 1},
      {"SELECT COUNT(*) FROM pragma_table_info('ai_call_attempt_file_ref_authorizations')", 6},
      {"SELECT COUNT(*) FROM schema_migrations WHERE version=56 AND "
       "name='ai_call_attempt_file_ref_explicit_authorization'",
       1},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
       "name='idx_ai_call_attempt_file_ref_authorizations_file_ref'",
       1},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
       "('trg_ai_call_attempt_file_ref_authorization_immutable_update',"
       "'trg_ai_call_attempt_file_ref_authorization_immutable_delete')",
       2},
  }};
  return ai_foundation::counts_match(db, kShape);
}

// The 3 counts just the columns added to ai_messages, by name, so other columns of that table do
// not matter. The 16 counts the whole request table, so a column added there makes this probe fail
// until the number is raised.
Result<bool> context_request_schema_is_current(store::sqlite::Connection& db) {
  static constexpr std::array<CountProbe, 6> kShape = {{
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='ai_context_requests'", 1},
      {"SELECT COUNT(*) FROM pragma_table_info('ai_messages') WHERE name IN "
       "('message_kind','action_type','action_ref_id')",
       3},
      {"SELECT COUNT(*) FROM pragma_table_info('ai_context_requests')", 16},
      {"SELECT COUNT(*) FROM schema_migrations WHERE version=57 AND "
       "name='same_conversation_ai_context_request_approval_loop'",
       1},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
       "('idx_ai_messages_context_request_action_identity','idx_ai_context_requests_conversation')",
       2},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
       "('trg_ai_message_kind_insert_guard','trg_ai_message_kind_update_guard',"
       "'trg_ai_context_request_terminal_immutable','trg_ai_context_request_delete_guard')",
       4},
  }};
  return ai_foundation::counts_match(db, kShape);
}

}  // namespace tarvend::ai_material
