#include "ai_results/call_attempt_rebuild.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai_ledger/schema.hpp"
#include "ai_ledger/schema_probe.hpp"
#include "ai_results/schema.hpp"

namespace tarvend::ai_results {

namespace {

using store::sqlite::Connection;
using store::sqlite::quote_identifier;

// A connection flag switched for the rebuild and put back to its earlier value when
// the rebuild ends, however it ends, so a failed step leaves no renaming mode or
// deferral behind on the connection.
class FlagGuard {
 public:
  FlagGuard(Connection& db, std::string name) : db_(db), name_(std::move(name)) {}
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;
  ~FlagGuard() {
    if (previous_) (void)db_.exec("PRAGMA " + name_ + "=" + std::to_string(*previous_) + ";");
  }

  Result<void> switch_on() {
    auto value = store::sqlite::query_int(db_, "PRAGMA " + name_);
    if (!value) return fail(value.error().message);
    previous_ = *value;
    return ai_ledger::as_text(db_.exec("PRAGMA " + name_ + "=ON;"));
  }

 private:
  Connection& db_;
  std::string name_;
  std::optional<std::int64_t> previous_;
};

// A table whose foreign key names `ai_call_attempts`, as it stood before the rebuild.
struct Dependent {
  std::string name;
  std::string create_sql;
  std::vector<std::string> object_sql;  // its indexes and triggers
  std::int64_t rows = 0;
};

// Runs `sql` with `table` bound to ?1 and hands each row to `take`.
Result<void> each_row(Connection& db, std::string_view sql, const std::string& table,
                      const std::function<void(const store::sqlite::Statement&)>& take) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind_text(1, table); !b) return fail(b.error().message);
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return {};
    take(*stmt);
  }
}

Result<std::vector<std::string>> referencing_tables(Connection& db, const std::string& table) {
  std::vector<std::string> out;
  auto r = each_row(db,
                    "SELECT DISTINCT m.name FROM sqlite_master AS m JOIN pragma_foreign_key_list(m.name) AS f "
                    "WHERE m.type='table' AND m.name<>?1 AND f.\"table\"=?1 COLLATE NOCASE ORDER BY m.name",
                    table, [&](const auto& row) { out.push_back(row.column_text(0)); });
  if (!r) return fail(r.error());
  return out;
}

// The stored statements of the table's own indexes and triggers, except `skipped`.
Result<std::vector<std::string>> object_sql(Connection& db, const std::string& table,
                                            std::span<const std::string_view> skipped) {
  std::vector<std::string> out;
  auto r = each_row(
      db, "SELECT name, sql FROM sqlite_master WHERE tbl_name=?1 AND type IN ('index','trigger') AND sql IS NOT NULL",
      table, [&](const auto& row) {
        if (std::find(skipped.begin(), skipped.end(), row.column_text(0)) == skipped.end()) {
          out.push_back(row.column_text(1));
        }
      });
  if (!r) return fail(r.error());
  return out;
}

Result<std::int64_t> row_count(Connection& db, const std::string& table) {
  return ai_ledger::as_text(store::sqlite::query_int(db, "SELECT COUNT(*) FROM " + quote_identifier(table)));
}

Result<void> run_all(Connection& db, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) {
    if (auto r = db.exec(sql); !r) return fail(r.error().message);
  }
  return {};
}

// The table kept its rows and no row of it names a missing parent.
Result<void> verify(Connection& db, const std::string& table, std::int64_t rows_before) {
  auto rows = row_count(db, table);
  if (!rows) return fail(rows.error());
  if (*rows != rows_before) return fail("ai_call_attempts rebuild changed the row count of " + table);
  auto violations =
      store::sqlite::query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check(?1)", {table});
  if (!violations) return fail(violations.error().message);
  if (*violations != 0) return fail("ai_call_attempts rebuild left foreign key violations in " + table);
  return {};
}

std::string column_list() {
  std::string out;
  for (auto column : ai_ledger::kCallAttemptColumns) {
    if (!out.empty()) out += ", ";
    out += column;
  }
  return out;
}

}  // namespace

Result<void> rebuild_call_attempts(Connection& db) {
  const std::string parent(ai_ledger::kCallAttemptsTable);
  const std::string moved(kCallAttemptsMovedTable);

  // What has to come through: the parent's rows and other objects, and each
  // referencing table whole.
  auto parent_rows = row_count(db, parent);
  if (!parent_rows) return fail(parent_rows.error());
  std::vector<std::string_view> own(ai_ledger::kCallAttemptIndexes.begin(), ai_ledger::kCallAttemptIndexes.end());
  own.push_back(ai_ledger::kCallAttemptTerminalTrigger);
  auto parent_extras = object_sql(db, parent, own);
  if (!parent_extras) return fail(parent_extras.error());

  auto children = referencing_tables(db, parent);
  if (!children) return fail(children.error());
  std::vector<Dependent> dependents;
  for (const auto& name : *children) {
    auto further = referencing_tables(db, name);
    if (!further) return fail(further.error());
    if (!further->empty()) {
      return fail("ai_call_attempts cannot be rebuilt: " + name + " is referenced by " + further->front());
    }
    Dependent dependent{name, {}, {}, 0};
    auto create = ai_ledger::stored_table_sql(db, name);
    if (!create) return fail(create.error());
    dependent.create_sql = std::move(*create);
    auto objects = object_sql(db, name, {});
    if (!objects) return fail(objects.error());
    dependent.object_sql = std::move(*objects);
    auto rows = row_count(db, name);
    if (!rows) return fail(rows.error());
    dependent.rows = *rows;
    dependents.push_back(std::move(dependent));
  }

  // Legacy renaming leaves the bodies of other tables' triggers alone; deferral lets
  // rows that name each other arrive in any order and be checked at the end.
  FlagGuard legacy(db, "legacy_alter_table");
  FlagGuard deferral(db, "defer_foreign_keys");
  if (auto r = legacy.switch_on(); !r) return r;
  if (auto r = deferral.switch_on(); !r) return r;

  const std::string columns = column_list();
  std::vector<std::string> move_parent = {
      "DROP TRIGGER IF EXISTS " + std::string(ai_ledger::kCallAttemptTerminalTrigger) + ";",
  };
  for (auto index : ai_ledger::kCallAttemptIndexes) move_parent.push_back("DROP INDEX IF EXISTS " + std::string(index) + ";");
  move_parent.push_back("ALTER TABLE " + parent + " RENAME TO " + moved + ";");
  move_parent.push_back(std::string(ai_ledger::kCallAttemptsTableSql) + ";");
  move_parent.push_back("INSERT INTO " + parent + " (" + columns + ") SELECT " + columns + " FROM " + moved + ";");
  if (auto r = run_all(db, move_parent); !r) return r;

  // Renaming the parent pointed each referencing table at the moved table; give each
  // its own statement back (which names the rebuilt table) with all its rows.
  for (const auto& dependent : dependents) {
    const auto quoted = quote_identifier(dependent.name);
    const auto aside = quote_identifier(dependent.name + "_v58_rebuild");
    std::vector<std::string> steps = {
        "ALTER TABLE " + quoted + " RENAME TO " + aside + ";",
        dependent.create_sql + ";",
        "INSERT INTO " + quoted + " SELECT * FROM " + aside + ";",
        "DROP TABLE " + aside + ";",
    };
    steps.insert(steps.end(), dependent.object_sql.begin(), dependent.object_sql.end());
    if (auto r = run_all(db, steps); !r) return r;
  }

  std::vector<std::string> finish = {
      "DROP TABLE " + moved + ";",
      std::string(ai_ledger::kCallAttemptIndexesSql),
      std::string(ai_ledger::kCallAttemptTerminalTriggerSql),
  };
  finish.insert(finish.end(), parent_extras->begin(), parent_extras->end());
  if (auto r = run_all(db, finish); !r) return r;

  if (auto r = verify(db, parent, *parent_rows); !r) return r;
  for (const auto& dependent : dependents) {
    if (auto r = verify(db, dependent.name, dependent.rows); !r) return r;
  }
  return {};
}

}  // namespace tarvend::ai_results
