#include "ai_results/call_attempt_rebuild.hpp"

#include <string>
#include <vector>

#include "ai_foundation/schema.hpp"
#include "ai_foundation/schema_probe.hpp"
#include "store/schema/table_rebuild.hpp"

namespace tarvend::ai_results {

namespace {

using store::sqlite::Connection;
namespace table_rebuild = store::schema;

Result<void> run_all(Connection& db, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) {
    if (auto r = db.exec(sql); !r) return fail(r.error().message);
  }
  return {};
}

}  // namespace

Result<void> rebuild_call_attempts(Connection& db) {
  const std::string parent(ai_foundation::kCallAttemptsTable);
  const std::string moved(kCallAttemptsMovedTable);

  // What has to come through: the parent's rows and other objects, and each
  // referencing table whole.
  auto parent_rows = ai_foundation::as_text(table_rebuild::row_count(db, parent));
  if (!parent_rows) return fail(parent_rows.error());
  std::vector<std::string_view> own(ai_foundation::kCallAttemptIndexes.begin(),
                                    ai_foundation::kCallAttemptIndexes.end());
  own.push_back(ai_foundation::kCallAttemptTerminalTrigger);
  auto parent_extras = ai_foundation::as_text(table_rebuild::companion_statements(db, parent, own));
  if (!parent_extras) return fail(parent_extras.error());

  auto dependents = ai_foundation::as_text(table_rebuild::capture_referencing_tables(
      db, parent, {}, [](std::string_view, const std::string& table, const std::string& referenced_by) {
        return "ai_call_attempts cannot be rebuilt: " + table + " is referenced by " + referenced_by;
      }));
  if (!dependents) return fail(dependents.error());

  // Legacy renaming leaves the bodies of other tables' triggers alone; deferral lets
  // rows that name each other arrive in any order and be checked at the end.
  auto legacy = ai_foundation::as_text(table_rebuild::legacy_rename_scope(db));
  if (!legacy) return fail(legacy.error());
  auto deferral = ai_foundation::as_text(table_rebuild::PragmaFlagScope::switch_on(db, "defer_foreign_keys"));
  if (!deferral) return fail(deferral.error());

  std::vector<std::string> move_parent = {
      "DROP TRIGGER IF EXISTS " + std::string(ai_foundation::kCallAttemptTerminalTrigger) + ";",
  };
  for (auto index : ai_foundation::kCallAttemptIndexes)
    move_parent.push_back("DROP INDEX IF EXISTS " + std::string(index) + ";");
  move_parent.push_back("ALTER TABLE " + parent + " RENAME TO " + moved + ";");
  move_parent.push_back(std::string(ai_foundation::kCallAttemptsTableSql) + ";");
  if (auto r = run_all(db, move_parent); !r) return r;
  if (auto r = ai_foundation::as_text(table_rebuild::copy_rows(db, parent, moved, ai_foundation::kCallAttemptColumns));
      !r) {
    return r;
  }

  // Renaming the parent pointed each referencing table at the moved table; give each
  // its own statement back (which names the rebuilt table) with all its rows.
  if (auto r = ai_foundation::as_text(table_rebuild::recreate_referencing_tables(db, *dependents, "_v58_rebuild"));
      !r) {
    return r;
  }

  std::vector<std::string> finish = {
      "DROP TABLE " + moved + ";",
      std::string(ai_foundation::kCallAttemptIndexesSql),
      std::string(ai_foundation::kCallAttemptTerminalTriggerSql),
  };
  finish.insert(finish.end(), parent_extras->begin(), parent_extras->end());
  if (auto r = run_all(db, finish); !r) return r;

  if (auto r = ai_foundation::as_text(table_rebuild::check_rows_kept(db, parent, *parent_rows, parent)); !r) return r;
  for (const auto& dependent : *dependents) {
    if (auto r = ai_foundation::as_text(table_rebuild::check_rows_kept(db, dependent.name, dependent.rows, parent));
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace tarvend::ai_results
