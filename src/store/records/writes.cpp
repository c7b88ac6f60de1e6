/*
 * Builds and runs the upsert, partial update and insert-if-absent statements for records that
 * arrive as JSON objects. The app-level functions open a connection and choose the transaction:
 * the gate's own one for planning task tables, an immediate one for the rest, and none around the
 * single insert. Inside it, the record functions run their checks in a fixed order, return the
 * first failure, and only then execute one statement. They open no transaction themselves, so a
 * caller that uses them directly must hold one if the rows the checks read are to be the rows the
 * write meets.
 */
#include "store/records/writes.hpp"

#include <sqlite3.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "store/db.hpp"
#include "store/records/experiment_rules.hpp"
#include "store/records/records.hpp"

namespace tarvend::store::records {

namespace {

constexpr std::string_view kSaveLifecycle =
    "ordinary save cannot change Experiment lifecycle state; use experimentRunLifecycleService";
constexpr std::string_view kUpdateLifecycle =
    "ordinary update cannot change Experiment lifecycle state; use experimentRunLifecycleService";
// Answered both when a planning table is written without a check function and when the gate has no
// transaction to run the write in.
constexpr std::string_view kTaskCheckUnavailable =
    "PLANNING_TASK_CHECK_UNAVAILABLE: writes of outputs and output gaps need the planning task check";

// A key whose value is JSON null counts as present. Callers that care about the difference test
// is_null as well.
bool has_key(const nlohmann::json& record, std::string_view key) { return record.contains(key); }

// The null pointer is what text_member gives for a missing or non-text member, so one test covers
// missing, wrong type and empty. Text made only of spaces passes here, unlike in the checks that
// trim first.
bool is_non_empty_text(const std::string* text) { return text != nullptr && !text->empty(); }

bool owns_run_records(std::string_view table) {
  return table == "file_refs" || table == "manuscript_bindings" || table == "result_metrics";
}

// Columns that a save never reassigns on an existing row and an update never names.
bool is_fixed_column(std::string_view table, std::string_view column) {
  // For the other tables no column is fixed, so a save may reassign whatever it names except id.
  if (!is_experiment_table(table)) return false;
  if (column == "created_local_date" || column == "created_local_time" || column == "workspace_title_identity") {
    return true;
  }
  // The two parent ids are fixed only on a run.
  return table == "experiment_runs" && (column == "experiment_id" || column == "project_id");
}

// The stored texts of one row by id, read with `sql`: nullopt when there is no row;
// an error when a column is NULL or not a text, or the statement fails.
Result<std::optional<std::vector<std::string>>> read_text_row(sqlite::Connection& db, const std::string& sql,
                                                              std::string_view id) {
  // The result has three layers: the outer error is a failed statement, the empty optional is a
  // missing row, and the inner error is a column of the wrong type. They are unwrapped in that
  // order below, since each layer may be read only once the one around it is known to hold
  // something.
  auto row = query_first_row(db, sql, id, [](const sqlite::Statement& stmt) -> Result<std::vector<std::string>> {
    std::vector<std::string> values;
    // Values keep the order of the SELECT list, and callers index them by position, so changing a
    // column list means changing the indexes used with it.
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (stmt.column_type(i) != SQLITE_TEXT) return fail("column " + stmt.column_name(i) + " is not a text");
      values.push_back(stmt.column_text(i));
    }
    return values;
  });
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::vector<std::string>>();
  if (!**row) return fail((*row)->error());
  return std::optional<std::vector<std::string>>(std::move(***row));
}

// A save of an existing experiment or run repeats its stored creation-local date and
// time and, when it names one, its stored workspace-title identity.
struct FixedTexts {
  // The members only refer to the caller's strings, so the row that was read must outlive this
  // object.
  const std::string& date;
  const std::string& time;
  const std::string& identity;
};
// Date and time must both be present and equal, and leaving one out gives the same error as
// changing it. An identity that is left out passes, because the save does not assign that column
// on an existing row.
Result<void> check_fixed_texts(const nlohmann::json& record, const FixedTexts& stored, std::string_view time_text,
                               std::string_view identity_text) {
  const std::string* date = text_member(record, "created_local_date");
  const std::string* time = text_member(record, "created_local_time");
  if (date == nullptr || time == nullptr || *date != stored.date || *time != stored.time) {
    return fail(std::string(time_text));
  }
  const std::string* identity = text_member(record, "workspace_title_identity");
  if (identity != nullptr && *identity != stored.identity) return fail(std::string(identity_text));
  return {};
}

// Without a check function, planning tables are refused and other tables pass. With one, it is
// called for every table and decides by itself what concerns it.
Result<void> run_task_check(const TaskWriteCheck& check, sqlite::Connection& db, std::string_view table,
                            const nlohmann::json& record) {
  if (!check) {
    if (names_planning_task(table)) return fail(std::string(kTaskCheckUnavailable));
    return {};
  }
  return check(db, table, record);
}

// Refuses a save when either side is deleted: the stored row has a non-null deleted_at, or the
// record brings one. A record with deleted_at null passes as long as the stored row is not
// deleted, so a save can neither delete nor restore.
Result<void> check_experiment_lifecycle(sqlite::Connection& db, std::string_view table, const std::string& id,
                                        const nlohmann::json& record) {
  auto stored = sqlite::query_value(db, "SELECT deleted_at FROM " + std::string(table) + " WHERE id = ?1", {id});
  if (!stored) return fail("failed to validate Experiment lifecycle state: " + stored.error().message);
  // No row gives an empty optional, which counts as not deleted, so a new id passes this half of
  // the test.
  const bool stored_deleted = stored->has_value() && !std::holds_alternative<sqlite::Null>(**stored);
  // The key must be tested first, because reading a missing key from a const JSON object is not
  // allowed.
  const bool record_deletes = has_key(record, "deleted_at") && !record["deleted_at"].is_null();
  if (stored_deleted || record_deletes) return fail(std::string(kSaveLifecycle));
  return {};
}

// Compares the record with the stored row; with no such row there is nothing to protect, and the
// values of the first insert are accepted here.
Result<void> check_experiment_fixed_columns(sqlite::Connection& db, const std::string& id,
                                            const nlohmann::json& record) {
  auto stored = read_text_row(
      db, "SELECT created_local_date, created_local_time, workspace_title_identity FROM experiments WHERE id = ?1", id);
  if (!stored) return fail("failed to validate Experiment creation local time: " + stored.error());
  if (!*stored) return {};
  const auto& values = **stored;
  return check_fixed_texts(record, {values[0], values[1], values[2]},
                           "immutable Experiment creation-local-time column cannot be changed by ordinary save",
                           "immutable workspace-title identity cannot be changed by ordinary Experiment save");
}

// Checks a run in two stages: first whether it may be written at all, then whether it keeps its
// stored identity. The three ids must be present even for an existing run, since the comparison
// below reads them.
Result<void> check_run_save(sqlite::Connection& db, const nlohmann::json& record) {
  const std::string* id = text_member(record, "id");
  if (!is_non_empty_text(id)) return fail("ExperimentRun SQLite payload must include a non-empty id");
  const std::string* experiment_id = text_member(record, "experiment_id");
  if (!is_non_empty_text(experiment_id)) return fail("ExperimentRun parent experiment is required");
  const std::string* project_id = text_member(record, "project_id");
  if (!is_non_empty_text(project_id)) return fail("ExperimentRun project must be fixed by its parent experiment");

  auto exists = sqlite::query_int(db, "SELECT EXISTS(SELECT 1 FROM experiment_runs WHERE id = ?1)", {*id});
  if (!exists) return fail("failed to inspect ExperimentRun write state: " + exists.error().message);
  // An existing run is judged by its own id, a new one by the parent experiment and project it
  // names.
  if (*exists != 0) {
    if (auto writable = assert_experiment_run_writable(db, *id); !writable) return writable;
  } else if (auto parent = assert_experiment_run_parent_writable(db, *experiment_id, *project_id); !parent) {
    return parent;
  }

  auto stored = read_text_row(db,
                              "SELECT experiment_id, project_id, created_local_date, created_local_time, "
                              "workspace_title_identity FROM experiment_runs WHERE id = ?1",
                              *id);
  if (!stored) return fail("failed to validate ExperimentRun identity: " + stored.error());
  // A new run ends here, its parent having been checked above.
  if (!*stored) return {};
  const auto& values = **stored;
  if (*experiment_id != values[0] || *project_id != values[1]) {
    return fail("immutable ExperimentRun column cannot be changed by ordinary save");
  }
  return check_fixed_texts(record, {values[2], values[3], values[4]},
                           "immutable ExperimentRun creation-local-time column cannot be changed by ordinary save",
                           "immutable workspace-title identity cannot be changed by ordinary ExperimentRun save");
}

// The separator is added once the output holds something, so "a = ?" and "b = ?" become "a = ?, b
// = ?". Parts must not be empty, or a leading one would lose its separator.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// The first guard gets the row's id and the second the incoming record, so what the id leads to
// and what the payload names are checked separately. Tables that own no run records pass at once.
Result<void> run_guards_for_owned_records(sqlite::Connection& db, std::string_view table, std::string_view id,
                                          const nlohmann::json& record) {
  if (!owns_run_records(table)) return {};
  if (auto owned = assert_owned_record_experiment_run_writable(db, table, id); !owned) return owned;
  return assert_payload_experiment_run_writable(db, table, record);
}

}  // namespace

// Inserts the record, or updates the row that already has its id. Columns the record does not name
// stay as they are on an existing row.
Result<void> save_record(sqlite::Connection& db, std::string_view table_name, const nlohmann::json& record,
                         const TaskWriteCheck& validate_task_write) {
  auto table = checked_table(table_name);
  if (!table) return fail(table.error());
  // From here on the whitelist's own spelling is used, so the SQL text never contains the caller's
  // string.
  const std::string_view name = (*table)->name;
  // A NULL primary key would add a row that no id can ever reach again.
  if (!record.is_object() || !has_key(record, "id") || record["id"].is_null()) {
    return fail("SQLite record payload must include id");
  }
  const std::string* id_text = text_member(record, "id");
  const std::string id = id_text != nullptr ? *id_text : std::string();

  if (auto checked = run_task_check(validate_task_write, db, name, record); !checked) return checked;
  if (is_experiment_table(name)) {
    if (auto lifecycle = check_experiment_lifecycle(db, name, id, record); !lifecycle) return lifecycle;
  }
  if (auto valid = validate_created_local_time_record(name, record); !valid) return valid;
  if (auto valid = validate_workspace_title_identity_record(name, record); !valid) return valid;
  if (auto guarded = run_guards_for_owned_records(db, name, id, record); !guarded) return guarded;
  if (name == "experiments") {
    if (auto fixed = check_experiment_fixed_columns(db, id, record); !fixed) return fixed;
  } else if (name == "experiment_runs") {
    if (auto run = check_run_save(db, record); !run) return run;
  }

  const ColumnValues present = present_columns((*table)->columns, record, true);
  std::vector<std::string> assignments;
  for (const std::string_view column : present.columns) {
    // The id is the conflict target and needs no assignment. Fixed columns are skipped only here:
    // they stay in the INSERT column list, so a new row receives them while an existing row keeps
    // its own.
    if (column == "id" || is_fixed_column(name, column)) continue;
    assignments.push_back(std::string(column) + " = excluded." + std::string(column));
  }
  // With nothing to assign, an existing row stays as it is and a new one is inserted.
  const std::string sql = insert_statement(name, present.columns) +
                          (assignments.empty() ? " ON CONFLICT(id) DO NOTHING"
                                               : " ON CONFLICT(id) DO UPDATE SET " + join(assignments));
  // For literatures with id and updated_at, the statement is INSERT INTO literatures (id,
  // updated_at) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at. The
  // values are bound once, because excluded refers back to them.
  if (auto written = sqlite::execute(db, sql, present.values); !written) {
    return fail("failed to save SQLite record: " + written.error().message);
  }
  return {};
}

// Returns true when a row was changed. False is no error: it means that no undeleted row has this
// id or, with an expected token, that the stored updated_at differs.
Result<bool> update_record_with_expected_updated_at(sqlite::Connection& db, std::string_view table_name,
                                                    std::string_view id, const nlohmann::json& record,
                                                    const std::optional<std::string>& expected_updated_at,
                                                    const TaskWriteCheck& validate_task_write) {
  if (!record.is_object()) return fail("SQLite update payload must be an object");
  // The task check sees a copy that carries the id argument, whatever id the record names. The
  // later steps use the original record, whose own id is never written.
  nlohmann::json with_id = record;
  with_id["id"] = std::string(id);
  if (auto checked = run_task_check(validate_task_write, db, table_name, with_id); !checked) {
    return fail(checked.error());
  }
  auto table = checked_table(table_name);
  if (!table) return fail(table.error());
  const std::string_view name = (*table)->name;

  // The guard is optional; without it the update applies to whatever version of the row is stored.
  if (expected_updated_at) {
    if (name != "literatures" && name != "experiment_runs") {
      return fail("atomic updatedAt guards are bounded to ExperimentRun and Literature updates");
    }
    // Trimming serves only to detect a blank token. The token is compared and bound exactly as
    // given, surrounding spaces included.
    if (unicode::trim_white_space(*expected_updated_at).empty()) {
      return fail("expectedUpdatedAt must be one exact non-empty instant");
    }
    const std::string* next = text_member(record, "updated_at");
    if (next == nullptr || unicode::trim_white_space(*next).empty()) {
      return fail("an atomic updatedAt write must provide one exact next updatedAt token");
    }
    // This is a byte-by-byte text comparison, not one of times: "9" counts as newer than "10".
    // Tokens therefore need one fixed-width format to sort by time. An equal token is refused too.
    if (!(*next > *expected_updated_at)) return fail("the atomic next updatedAt token must be strictly newer");
  }
  if (is_experiment_table(name)) {
    // Naming deleted_at is enough to be refused here, even with null, whereas a save accepts null.
    if (has_key(record, "deleted_at")) return fail(std::string(kUpdateLifecycle));
    if (name == "experiment_runs") {
      if (auto writable = assert_experiment_run_writable(db, id); !writable) return fail(writable.error());
    }
    if (has_key(record, "created_local_date") || has_key(record, "created_local_time")) {
      // When both are named, the date is the one reported.
      const char* column = has_key(record, "created_local_date") ? "created_local_date" : "created_local_time";
      return fail(std::string("immutable creation-local-time column cannot be changed by ordinary update: ") + column);
    }
    if (has_key(record, "workspace_title_identity")) {
      return fail("immutable workspace-title identity cannot be changed by ordinary update");
    }
    if (name == "experiment_runs" && (has_key(record, "experiment_id") || has_key(record, "project_id"))) {
      const char* column = has_key(record, "experiment_id") ? "experiment_id" : "project_id";
      return fail(std::string("immutable ExperimentRun column cannot be changed by ordinary update: ") + column);
    }
  }
  if (auto guarded = run_guards_for_owned_records(db, name, id, record); !guarded) return fail(guarded.error());

  // The id is left out, so a record that holds nothing but an id counts as empty and is refused
  // below, before a SET clause without assignments could be built.
  ColumnValues present = present_columns((*table)->columns, record, false);
  if (present.columns.empty()) return fail("SQLite update payload must include at least one mutable column");
  std::vector<std::string> assignments;
  for (const std::string_view column : present.columns) assignments.push_back(std::string(column) + " = ?");
  // The plain placeholders are numbered from left to right, so values must be appended in the same
  // order: first the columns, then the id, then the expected token. With two columns and a token,
  // the id is the third value and the token the fourth. Deleted rows never match.
  std::string sql = "UPDATE " + std::string(name) + " SET " + join(assignments) + " WHERE id = ? AND deleted_at IS NULL";
  present.values.emplace_back(std::string(id));
  if (expected_updated_at) {
    // Testing the token inside the UPDATE itself makes the comparison and the write one step.
    sql += " AND updated_at = ?";
    present.values.emplace_back(*expected_updated_at);
  }
  if (auto written = sqlite::execute(db, sql, present.values); !written) {
    return fail("failed to update SQLite record: " + written.error().message);
  }
  // Must be read right after the UPDATE, since another write on this connection would replace the
  // count.
  return db.changes() > 0;
}

Result<void> db_save_record(app::AppHandle& app, const PlanningWriteGate& gate, std::string_view table,
                            const nlohmann::json& record) {
  if (!record.is_object()) return fail("SQLite record payload must be an object");
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  // Planning tables go through the gate's transaction and need it to be set; without one the write
  // is refused rather than run in an ordinary transaction.
  if (names_planning_task(table)) {
    if (!gate.transaction) return fail(std::string(kTaskCheckUnavailable));
    // The gate's callback returns a bool, so a successful save is reported as true, and that value
    // is dropped afterwards.
    auto saved = gate.transaction(*db, [&]() -> Result<bool> {
      if (auto r = save_record(*db, table, record, gate.validate_task_write); !r) return fail(r.error());
      return true;
    });
    if (!saved) return fail(saved.error());
    return {};
  }
  // The prefix given here is only for a failed BEGIN or COMMIT; errors from the save itself
  // already carry their own text.
  return in_immediate_transaction<void>(*db, "failed to save SQLite record: ",
                                        [&] { return save_record(*db, table, record, gate.validate_task_write); });
}

Result<bool> db_update_record(app::AppHandle& app, const PlanningWriteGate& gate, std::string_view table,
                              std::string_view id, const nlohmann::json& record,
                              const std::optional<std::string>& expected_updated_at) {
  if (!record.is_object()) return fail("SQLite update payload must be an object");
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  // One callable serves both transaction paths. It captures by reference, so it must run before
  // this function returns.
  auto update = [&]() -> Result<bool> {
    return update_record_with_expected_updated_at(*db, table, id, record, expected_updated_at,
                                                  gate.validate_task_write);
  };
  if (names_planning_task(table)) {
    if (!gate.transaction) return fail(std::string(kTaskCheckUnavailable));
    return gate.transaction(*db, update);
  }
  return in_immediate_transaction<bool>(*db, "failed to update SQLite record: ", update);
}

// Creates a literature only if its id is new: true when the row was inserted, false when the id
// was already there, in which case the stored row is left untouched. It needs no explicit
// transaction, because a single INSERT decides and writes in one step.
Result<bool> db_insert_record_if_absent(app::AppHandle& app, std::string_view table, const nlohmann::json& record) {
  if (!record.is_object()) return fail("SQLite atomic create payload must be an object");
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  if (table != "literatures") return fail("atomic create-if-absent is bounded to Literature creation");
  const std::string* id = text_member(record, "id");
  if (id == nullptr || unicode::trim_white_space(*id).empty()) {
    return fail("Literature atomic create payload must include a non-empty id");
  }
  if (has_key(record, "deleted_at") && !record["deleted_at"].is_null()) {
    return fail("Literature atomic create cannot start deleted");
  }
  // The limit counts bytes of the untrimmed id, not characters: 200 bytes pass and 201 fail, so
  // 100 two-byte characters just fit.
  if (id->size() > 200) return fail("Literature atomic create identity is too long");
  // The dereference relies on this table being on the whitelist, since allowed_columns gives null
  // for any other name.
  const ColumnValues present = present_columns(*allowed_columns("literatures"), record, true);
  // Only a clash on id is ignored; breaking another constraint still fails the statement and is
  // returned as an error.
  const std::string sql = insert_statement("literatures", present.columns) + " ON CONFLICT(id) DO NOTHING";
  if (auto written = sqlite::execute(*db, sql, present.values); !written) {
    return fail("failed to atomically create Literature record: " + written.error().message);
  }
  return db->changes() == 1;
}

}  // namespace tarvend::store::records
