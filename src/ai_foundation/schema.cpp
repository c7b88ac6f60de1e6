/*
 * Builds and runs the version-55 batch, and separately judges whether a database carries its
 * result. Running it is one exec of the joined text. Judging it takes two looks: counts of
 * objects, columns and the marker row, then fragments of the stored call-attempt definition,
 * because counts alone do not show which CHECK lists a table has.
 */
#include "ai_foundation/schema.hpp"

#include "ai_foundation/schema_probe.hpp"

namespace tarvend::ai_foundation {

const std::string& v55_sql() {
  static const std::string sql = [] {
    std::string out;
    // Tables come before the indexes and the trigger that name them, and the marker row comes
    // last.
    for (std::string_view part : {kConversationsAndMessagesSql, kCallAttemptsTableSql, kCallAttemptIndexesSql,
                                  kCallAttemptTerminalTriggerSql, kMigration55MarkerSql}) {
      if (!out.empty()) out += "\n\n";
      out += part;
    }
    return out;
  }();
  return sql;
}

Result<void> apply_v55(store::sqlite::Connection& db) { return as_text(db.exec(v55_sql())); }

namespace {

// Named columns are counted for the first two tables, so a further column there still passes,
// while `ai_call_attempts` must have exactly 28.
constexpr std::array<CountProbe, 7> kShape = {{
    {"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
     "('ai_conversations','ai_messages','ai_call_attempts')",
     3},
    {"SELECT COUNT(*) FROM pragma_table_info('ai_conversations') WHERE name IN "
     "('id','stable_key','created_at','updated_at')",
     4},
    {"SELECT COUNT(*) FROM pragma_table_info('ai_messages') WHERE name IN "
     "('id','conversation_id','sequence','role','content','created_at')",
     6},
    {"SELECT COUNT(*) FROM pragma_table_info('ai_call_attempts')", 28},
    {"SELECT COUNT(*) FROM schema_migrations WHERE version=55 AND "
     "name='canonical_conversation_message_call_attempt_foundation'",
     1},
    {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('idx_ai_messages_conversation_order', "
     "'idx_ai_call_attempts_conversation_order', 'idx_ai_call_attempts_trigger_message', "
     "'idx_ai_call_attempts_trigger_attempt')",
     4},
    {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='trg_ai_call_attempt_terminal_immutable'", 1},
}};

// The stored call-attempt text must carry these; either purpose list passes, the one
// of version 55 and the one widened for parse drafts.
constexpr std::string_view kStatusCheck = "status IN ('started','succeeded','failed')";
// The closing parenthesis is part of the match: the widened list goes on with a comma at that
// place, so it does not contain this text and needs its own constant.
constexpr std::string_view kPurposeCheckV55 = "purpose IN ('chat_response','action_draft_generation')";
constexpr std::string_view kPurposeCheckV58 = "purpose IN ('chat_response','action_draft_generation','parse_draft')";
constexpr std::string_view kSequenceKey = "UNIQUE (conversation_id, sequence)";

}  // namespace

Result<bool> schema_is_current(store::sqlite::Connection& db) {
  auto counts = counts_match(db, kShape);
  if (!counts) return counts;
  // A missing table gives an empty text here, so the answer becomes false rather than an error.
  auto sql = stored_table_sql(db, kCallAttemptsTable);
  if (!sql) return fail(sql.error());
  const bool text_ok = sql->contains(kStatusCheck) &&
                       (sql->contains(kPurposeCheckV55) || sql->contains(kPurposeCheckV58)) &&
                       sql->contains(kSequenceKey);
  return *counts && text_ok;
}

}  // namespace tarvend::ai_foundation
