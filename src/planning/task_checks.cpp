/*
 * Decides whether a research output or output gap may be written with the task it points at, and
 * packs that check together with the planning transaction into one gate for the store.
 * validate_task_write first lets through the writes that need no check, then compares the pointer
 * and project with the stored row, and hands only a new or changed relation to validate_task. That
 * function reads the task and then its project from their JSON records. The checks only read, so
 * check and write must share one transaction for the answer to still hold when the row is saved.
 */
#include "planning/task_checks.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "planning/transaction.hpp"
#include "store/records/records.hpp"

namespace tarvend::planning {

namespace {

namespace sqlite = store::sqlite;
using nlohmann::json;

const std::string* text_of(const json& record, std::string_view key) { return store::records::text_member(record, key); }

// A field blocks when it is a non-empty text; missing, null, numbers and "" do not.
bool blocks(const json& record, std::string_view key) {
  const std::string* text = text_of(record, key);
  return text != nullptr && !text->empty();
}

bool is_archived(const json& record, std::string_view key) {
  const std::string* text = text_of(record, key);
  return text != nullptr && *text == "archived";
}

// The parsed `record_json` of one planning row, nullopt when there is none.
Result<std::optional<json>> planning_record(sqlite::Connection& db, std::string_view sql, std::string_view id) {
  auto text = store::records::query_first_row(db, sql, id, [](const sqlite::Statement& s) { return s.column_text(0); });
  if (!text) return fail(err(text.error()));
  // A missing row is not an error at this level: validate_task turns the empty optional into its
  // own text for a missing task or project.
  if (!*text) return std::optional<json>();
  auto parsed = tarvend::json::parse(**text);
  if (!parsed) return fail(err(parsed.error()));
  return std::optional<json>(std::move(*parsed));
}

// Whether a statement yields any row.
Result<bool> has_row(sqlite::Connection& db, std::string_view sql) {
  auto value = sqlite::query_value(db, sql);
  if (!value) return fail(err(value.error()));
  return value->has_value();
}

}  // namespace

Result<std::optional<json>> record(sqlite::Connection& db, std::string_view table_name, std::string_view id) {
  // A table name cannot be bound as a statement parameter, so it has to pass the whitelist before
  // it is joined into the SQL text. Only the id is bound.
  auto table = store::records::checked_table(table_name);
  if (!table) return fail(table.error());
  auto rows = store::records::query_records(db, "SELECT * FROM " + std::string((*table)->name) + " WHERE id=?",
                                            {std::string(id)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<json>();
  return std::optional<json>(std::move(rows->front()));
}

Result<void> validate_task_write(sqlite::Connection& db, std::string_view table, const json& record_value) {
  std::string_view pointer;
  if (table == "outputs") {
    pointer = "task_id";
  } else if (table == "output_gaps") {
    pointer = "related_task_id";
  } else {
    return {};
  }
  const std::string* task_id = text_of(record_value, pointer);
  // A record that carries no text pointer sets no relation, so a partial update that leaves the
  // task out passes here.
  if (task_id == nullptr) return {};

  // The table is looked up in sqlite_master first because selecting from a table that does not
  // exist is an error in SQLite, and a database without it must pass, not fail. The row inside it
  // is the second condition: an existing but empty table still means that nothing was imported.
  auto imported_table = has_row(db, "SELECT 1 FROM sqlite_master WHERE name='planning_import_completion'");
  if (!imported_table) return fail(imported_table.error());
  if (!*imported_table) return {};
  auto imported = has_row(db, "SELECT 1 FROM planning_import_completion");
  if (!imported) return fail(imported.error());
  if (!*imported) return {};

  const std::string* id_text = text_of(record_value, "id");
  auto existing = record(db, table, id_text != nullptr ? *id_text : std::string());
  if (!existing) return fail(existing.error());

  const std::string* project = text_of(record_value, "project_id");
  // An update may name the task without its project; the stored row then supplies the project. A
  // new record has no such row and must bring its own.
  if (project == nullptr && *existing) project = text_of(**existing, "project_id");
  if (project == nullptr) return fail("OUTPUT_PROJECT_REQUIRED");

  if (*existing) {
    const std::string* stored_task = text_of(**existing, pointer);
    // Both halves must match for the shortcut. With t1 and p1 stored, writing t1 and p1 passes at
    // once, while t1 with p2 goes on to the full check and fails there if the task belongs to p1.
    const std::string* stored_project = text_of(**existing, "project_id");
    // An unchanged relation keeps passing even after its task was archived.
    if (stored_task != nullptr && *stored_task == *task_id && stored_project != nullptr && *stored_project == *project) {
      return {};
    }
  }
  return validate_task(db, *task_id, *project);
}

Result<void> validate_task(sqlite::Connection& db, std::string_view task_id, std::string_view project_id) {
  auto task = planning_record(db, "SELECT record_json FROM planning_tasks WHERE id=?", task_id);
  if (!task) return fail(task.error());
  if (!*task) return fail("OUTPUT_CURRENT_TASK_MISSING");
  const std::string* task_project = text_of(**task, "projectId");
  // The null test comes first because the comparison after it dereferences the pointer. A task
  // without a text projectId is therefore refused like one of another project.
  if (task_project == nullptr || *task_project != project_id || blocks(**task, "deletedAt") ||
      blocks(**task, "archivedAt") || is_archived(**task, "status") || is_archived(**task, "captureState")) {
    return fail("OUTPUT_CURRENT_TASK_NOT_WRITABLE_OR_SCOPE_MISMATCH");
  }
  auto project = planning_record(db, "SELECT record_json FROM planning_projects WHERE id=?", project_id);
  if (!project) return fail(project.error());
  if (!*project) return fail("OUTPUT_CURRENT_PROJECT_MISSING");
  if (blocks(**project, "deletedAt") || blocks(**project, "archivedAt") || is_archived(**project, "status")) {
    return fail("OUTPUT_CURRENT_PROJECT_NOT_WRITABLE");
  }
  return {};
}

const store::records::PlanningWriteGate& record_write_gate() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid for whoever holds it.
  static const store::records::PlanningWriteGate gate{
      &validate_task_write,
      [](sqlite::Connection& db, const std::function<Result<bool>()>& work) { return transaction<bool>(db, work); },
  };
  return gate;
}

}  // namespace tarvend::planning
