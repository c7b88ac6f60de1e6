#include "planning/schema.hpp"

#include <array>
#include <utility>
#include <vector>

#include "planning/collections.hpp"
#include "planning/transaction.hpp"
#include "store/schema/experiment_planning_relation.hpp"
#include "store/schema/experiment_six_field_schema.hpp"
#include "store/schema/table_rebuild.hpp"

namespace tarvend::planning {

namespace {

using store::sqlite::Connection;

constexpr std::string_view kNoRowsMessage = "Query returned no rows";

Result<void> invalid_shape() { return fail(std::string(store::schema::kInvalidQueryMessage)); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The two tables whose task relation the import moves, with the relation's column.
struct TaskRelation {
  std::string_view table;
  std::string_view column;
};
constexpr std::array<TaskRelation, 2> kTaskRelations = {{{"outputs", "task_id"}, {"output_gaps", "related_task_id"}}};

constexpr std::string_view kLegacyReference = "REFERENCES tasks(id)";
constexpr std::string_view kPlanningReference = "REFERENCES planning_tasks(id)";

Result<bool> imported(Connection& db) {
  auto row = store::sqlite::query_value(db, "SELECT 1 FROM planning_import_completion");
  if (!row) return fail(row.error().message);
  return row->has_value();
}

// The statement of the copy table: the table's own statement under the name T_sc3,
// with every task reference moved to `planning_tasks`. A table renamed by SQLite
// carries its name in double quotes; that form is renamed the same way.
Result<std::string> copy_statement(const std::string& create_sql, std::string_view table) {
  const std::string copy = std::string(table) + "_sc3";
  std::string out = create_sql;
  const std::string plain = "CREATE TABLE " + std::string(table);
  const std::string quoted = "CREATE TABLE \"" + std::string(table) + "\"";
  if (auto at = out.find(plain); at != std::string::npos) {
    out.replace(at, plain.size(), "CREATE TABLE " + copy);
  } else if (auto q = out.find(quoted); q != std::string::npos) {
    out.replace(q, quoted.size(), "CREATE TABLE \"" + copy + "\"");
  } else {
    return fail(err("the creating statement of " + std::string(table) + " does not name it"));
  }
  return replace_all(std::move(out), kLegacyReference, kPlanningReference);
}

Result<void> rebuild_with_planning_tasks(Connection& db, std::string_view table) {
  const std::string name(table);
  auto create = store::sqlite::query_value(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?",
                                           {name});
  if (!create) return fail(err(create.error()));
  if (!create->has_value()) return fail(err(kNoRowsMessage));
  const auto* create_sql = std::get_if<std::string>(&**create);
  if (create_sql == nullptr || !create_sql->contains(kLegacyReference)) return fail(std::string(kRelationUnsupported));
  // Dropping the old table deletes its rows first, with foreign keys enforced: a row
  // of another table that still refers to one of them would be cascaded away, set to
  // NULL or left dangling. Only the feedback cards refer to output gaps, and they are
  // parked; any other referring row refuses the import before anything is dropped.
  if (auto kept = store::schema::refuse_rebuild_losing_references(db, table, store::schema::RefusedReferences::Any);
      !kept) {
    return fail(err(kept.error()));
  }

  std::vector<std::string> kept;
  {
    auto stmt = db.prepare(
        "SELECT sql FROM sqlite_master WHERE tbl_name=? AND type IN ('index','trigger') AND sql IS NOT NULL");
    if (!stmt) return fail(err(stmt.error()));
    if (auto b = stmt->bind_text(1, name); !b) return fail(err(b.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(err(row.error()));
      if (!*row) break;
      kept.push_back(stmt->column_text(0));
    }
  }

  auto copy = copy_statement(*create_sql, table);
  if (!copy) return fail(copy.error());
  if (auto r = db.exec(*copy); !r) return fail(err(r.error()));
  const std::string swap = "INSERT INTO " + name + "_sc3 SELECT * FROM " + name + "; DROP TABLE " + name +
                           "; ALTER TABLE " + name + "_sc3 RENAME TO " + name + ";";
  if (auto r = db.exec(swap); !r) return fail(err(r.error()));
  for (const auto& sql : kept) {
    if (auto r = db.exec(sql); !r) return fail(err(r.error()));
  }
  return {};
}

}  // namespace

std::string record_table_sql(std::string_view table) {
  return "CREATE TABLE " + std::string(table) +
         "(id TEXT PRIMARY KEY NOT NULL, ordinal INTEGER NOT NULL, record_json TEXT NOT NULL "
         "CHECK(json_valid(record_json) AND json_extract(record_json,'$.id')=id));";
}

Result<void> install_schema(Connection& db) {
  for (const auto& collection : kPlanningCollections) {
    if (auto r = db.exec(record_table_sql(collection.table)); !r) return fail(r.error().message);
  }
  if (auto r = db.exec(kSingletonsSql); !r) return fail(r.error().message);
  return {};
}

Result<void> validate_schema(Connection& db) {
  auto version = store::sqlite::user_version(db);
  if (!version) return fail(version.error().message);
  if (*version != 60 && *version != 61) return invalid_shape();

  auto rows = store::sqlite::query_int(
      db, "SELECT COUNT(*) FROM schema_migrations WHERE version=60 AND name='planning_sqlite_canonical_authority'");
  if (!rows) return fail(rows.error().message);
  if (*rows != 1) return invalid_shape();

  // Only compiled, never run: a missing table or column fails with the database's text.
  std::vector<std::string> shapes;
  for (const auto& collection : kPlanningCollections) {
    shapes.push_back("SELECT id,ordinal,record_json FROM " + std::string(collection.table) + " LIMIT 0");
  }
  shapes.emplace_back("SELECT envelope_metadata FROM planning_repository LIMIT 0");
  shapes.emplace_back("SELECT record_json FROM planning_import_completion LIMIT 0");
  for (const auto& sql : shapes) {
    if (auto stmt = db.prepare(sql); !stmt) return fail(stmt.error().message);
  }

  auto is_imported = imported(db);
  if (!is_imported) return fail(is_imported.error());
  const std::string_view expected = *is_imported ? "planning_tasks" : "tasks";
  for (const auto& relation : kTaskRelations) {
    auto target = store::sqlite::query_value(
        db, "SELECT [table] FROM pragma_foreign_key_list('" + std::string(relation.table) + "') WHERE [from]=?",
        {std::string(relation.column)});
    if (!target) return fail(target.error().message);
    if (!target->has_value()) return fail(std::string(kNoRowsMessage));
    const auto* text = std::get_if<std::string>(&**target);
    if (text == nullptr || *text != expected) return invalid_shape();
  }
  return {};
}

Result<void> rewire_relations(Connection& db) {
  // The feedback cards reference output gaps: they wait in a temporary table while
  // `output_gaps` is replaced, so dropping it neither fails on them nor loses them.
  if (auto r = db.exec("CREATE TEMP TABLE sc3_gap_feedback AS SELECT * FROM output_gap_feedback_cards; "
                       "DELETE FROM output_gap_feedback_cards;");
      !r) {
    return fail(err(r.error()));
  }
  for (const auto& relation : kTaskRelations) {
    if (auto r = rebuild_with_planning_tasks(db, relation.table); !r) return r;
  }
  if (auto r = db.exec("INSERT INTO output_gap_feedback_cards SELECT * FROM sc3_gap_feedback; "
                       "DROP TABLE sc3_gap_feedback;");
      !r) {
    return fail(err(r.error()));
  }
  if (auto r = store::schema::experiment_planning_relation::integrity(db); !r) return fail(err(r.error()));
  return {};
}

}  // namespace tarvend::planning
