/*
 * Brings a database to the schema that stores standard results, and tells whether it is already
 * there. The migration reads the stored definition of the call-attempt table, rebuilds that table
 * if the definition lacks the parse-draft purpose, and then runs the standard-result statements.
 * The check looks for the same marker, along with the expected objects and the migration's
 * recorded row.
 */
#include "ai_results/schema.hpp"

#include <array>

#include "ai_foundation/schema_probe.hpp"
#include "ai_results/call_attempt_rebuild.hpp"

namespace tarvend::ai_results {

namespace {

// The purpose text that marks a call-attempt table already able to hold parse drafts.
constexpr std::string_view kParseDraftMarker = "'parse_draft'";

// The stored call-attempt statement; a missing table is an error here.
Result<std::string> call_attempts_sql(store::sqlite::Connection& db) {
  auto sql = store::sqlite::query_value(
      db, "SELECT sql FROM sqlite_master WHERE type='table' AND name='ai_call_attempts'");
  if (!sql) return fail(sql.error().message);
  if (!sql->has_value()) return fail("Query returned no rows");
  // A row whose sql is not text yields an empty string, which lacks the marker and so leads to the
  // rebuild.
  if (const auto* text = std::get_if<std::string>(&**sql)) return *text;
  return std::string();
}

}  // namespace

Result<void> apply_standard_result_schema_migration(store::sqlite::Connection& db) {
  auto sql = call_attempts_sql(db);
  if (!sql) return fail(sql.error());
  // A table that already has the marker is left alone, so its rows are not copied again.
  if (!sql->contains(kParseDraftMarker)) {
    if (auto r = rebuild_call_attempts(db); !r) return r;
  }
  return ai_foundation::as_text(db.exec(kStandardResultsSql));
}

Result<bool> standard_result_schema_is_current(store::sqlite::Connection& db) {
  static constexpr std::array<ai_foundation::CountProbe, 5> kShape = {{
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='ai_standard_results'", 1},
      {"SELECT COUNT(*) FROM pragma_table_info('ai_standard_results')", 25},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
       "('idx_ai_standard_results_conversation','idx_ai_standard_results_parse_attempt')",
       2},
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
       "('trg_ai_standard_result_origin_immutable','trg_ai_standard_result_terminal_immutable',"
       "'trg_ai_standard_result_delete_forbidden')",
       3},
      {"SELECT COUNT(*) FROM schema_migrations WHERE version=58 AND "
       "name='parse_draft_minimal_standard_result_task_action_closure'",
       1},
  }};
  auto counts = ai_foundation::counts_match(db, kShape);
  if (!counts) return counts;
  auto sql = ai_foundation::stored_table_sql(db, "ai_call_attempts");
  if (!sql) return fail(sql.error());
  // The marker is tested apart from the counts because none of the five looks at the definition of
  // the call-attempt table, so an old one would go unnoticed.
  return *counts && sql->contains(kParseDraftMarker);
}

}  // namespace tarvend::ai_results
