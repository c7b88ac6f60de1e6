/*
 * Installs the conversation lifecycle part of the schema and checks that it is there. Applying
 * runs the whole script in one call and opens no transaction, so the caller must hold one for a
 * failure halfway to be undone. Validation only reads.
 */
#include "ai_operations/conversation_management_schema.hpp"

#include <array>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/schema_probe.hpp"
#include "store/schema/experiment_six_field_schema.hpp"

namespace tarvend::ai_operations {

using ai_foundation::as_text;
using ai_foundation::CountProbe;
using ai_foundation::counts_match;
using ai_foundation::fail;

Result<void> apply_conversation_lifecycle(store::sqlite::Connection& db) {
  return as_text(db.exec(kConversationLifecycleSql));
}

Result<void> validate_conversation_lifecycle_schema(store::sqlite::Connection& db) {
  // Only compiled: a missing table or column fails here with the store's own text.
  if (auto stmt = db.prepare("SELECT conversation_id,stable_key,title,archived_at,trashed_at,purged_at,revision "
                             "FROM ai_conversation_management LIMIT 0");
      !stmt) {
    return fail(stmt.error().message);
  }
  // Only the four newly named triggers are counted. The two delete triggers that the script
  // replaces had the same names before it ran, so finding them would prove nothing.
  static constexpr std::array<CountProbe, 2> kMarkers = {{
      {"SELECT COUNT(*) FROM schema_migrations WHERE version=61 AND name='conversation_local_lifecycle'", 1},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
       "('trg_ai_conversation_create_tombstone','trg_ai_attempt_active_owner',"
       "'trg_ai_standard_result_active_owner','trg_ai_context_request_active_owner')",
       4},
  }};
  auto present = counts_match(db, kMarkers);
  if (!present) return fail(present.error());
  if (!*present) return fail(std::string(store::schema::kInvalidQueryMessage));
  return {};
}

}  // namespace tarvend::ai_operations
