/*
 * Serves generic reads and deletions on the whitelisted tables, each call on a connection it opens
 * itself. The table name is checked before the connection is opened, and the SQL is built from the
 * whitelist's spelling of it, while ids and times are bound as parameters. Reads come in two forms
 * over the same SQL, one returning JSON values and one writing JSON text, and both put experiment
 * and run rows through the same row check. Soft delete, restore and hard delete each run their
 * guards and their write in one immediate transaction, and a condition on `deleted_at` decides
 * whether the row is in the right state.
 */
#include "store/records/reads.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/records/experiment_rules.hpp"
#include "store/records/records.hpp"

namespace tarvend::store::records {

namespace {

constexpr std::string_view kLifecycleRefusal =
    "LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command";

// Every experiment or run row a read returns must carry valid creation-local values
// and a frozen workspace-title identity; the first bad row fails the whole read.
Result<void> validate_row(std::string_view table, const nlohmann::json& row) {
  // When both checks would fail, the local-time error is the one reported.
  if (auto valid = validate_created_local_time_record(table, row); !valid) return valid;
  return validate_workspace_title_identity_record(table, row);
}

// Rows of other tables pass unchecked, and an empty list passes for any table.
Result<void> validate_rows(std::string_view table, const std::vector<nlohmann::json>& rows) {
  if (!is_experiment_table(table)) return {};
  for (const auto& row : rows) {
    if (auto valid = validate_row(table, row); !valid) return valid;
  }
  return {};
}

// "SELECT * FROM {table} {condition}" on the whitelisted table, rows validated.
Result<std::vector<nlohmann::json>> select_rows(app::AppHandle& app, std::string_view table_name,
                                                std::string_view condition,
                                                const std::vector<sqlite::Value>& params) {
  auto table = checked_table(table_name);
  if (!table) return fail(table.error());
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  // A view into the whitelist's static entry, so it stays valid for the whole call; this name, not
  // the caller's text, goes into the SQL.
  const std::string_view name = (*table)->name;
  auto rows = query_records(*db, "SELECT * FROM " + std::string(name) + " " + std::string(condition), params);
  if (!rows) return rows;
  // All rows are read before the first is checked, so a row that cannot be read is reported ahead
  // of a row that is refused. The text form keeps the same precedence.
  if (auto valid = validate_rows(name, *rows); !valid) return fail(valid.error());
  return rows;
}

// The same read written straight into the answer's JSON text.
Result<LongText> select_rows_text(app::AppHandle& app, std::string_view table_name, std::string_view condition,
                                  const std::vector<sqlite::Value>& params, RowsShape shape) {
  auto table = checked_table(table_name);
  if (!table) return fail(table.error());
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  const std::string_view name = (*table)->name;
  const std::string sql = "SELECT * FROM " + std::string(name) + " " + std::string(condition);
  // Without a check the writer builds no JSON object per row, which keeps long lists cheap.
  if (!is_experiment_table(name)) return query_records_text(*db, sql, params, shape);
  // The check receives an object holding just these columns. A validator that starts to read
  // another column needs it added here, or it will see that member as absent in this form while
  // the value form still supplies it.
  const RowCheck check{{"created_local_date", "created_local_time", "workspace_title_identity"},
                       [name](const nlohmann::json& row) { return validate_row(name, row); }};
  return query_records_text(*db, sql, params, shape, &check);
}

// Moves the front row out, so the caller's vector must not be used for that row afterwards.
std::optional<nlohmann::json> first(std::vector<nlohmann::json>& rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The shared start of the three deletions: the table check and the refusal of
// experiments and runs, both before any connection is opened.
Result<const Table*> deletable_table(std::string_view table_name) {
  // An unknown table gets the whitelist's error; a known experiment or run table gets the
  // lifecycle refusal.
  auto table = checked_table(table_name);
  if (!table) return table;
  if (is_experiment_table((*table)->name)) return fail(std::string(kLifecycleRefusal));
  return table;
}

}  // namespace

// An id that is unknown and an id that is soft-deleted look the same here: an empty optional, not
// an error.
Result<std::optional<nlohmann::json>> db_get_record(app::AppHandle& app, std::string_view table, std::string_view id) {
  auto rows = select_rows(app, table, "WHERE id = ?1 AND deleted_at IS NULL LIMIT 1", {std::string(id)});
  if (!rows) return fail(rows.error());
  return first(*rows);
}

// Rows with equal `updated_at` come in no promised order, as the query has no second sort key.
Result<std::vector<nlohmann::json>> db_list_records(app::AppHandle& app, std::string_view table) {
  return select_rows(app, table, "WHERE deleted_at IS NULL ORDER BY updated_at DESC", {});
}

// Neither filters on `deleted_at` nor validates rows, so the count can exceed the length of the
// live list, and a malformed experiment row does not make it fail.
Result<std::int64_t> db_count_records(app::AppHandle& app, std::string_view table_name) {
  auto table = checked_table(table_name);
  if (!table) return fail(table.error());
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  auto count = sqlite::query_int(*db, "SELECT COUNT(*) FROM " + std::string((*table)->name));
  if (!count) return fail("failed to count SQLite records: " + count.error().message);
  return *count;
}

// The `First` shape gives the bare row object or null, not an array of one.
Result<LongText> db_get_record_text(app::AppHandle& app, std::string_view table, std::string_view id) {
  return select_rows_text(app, table, "WHERE id = ?1 AND deleted_at IS NULL LIMIT 1", {std::string(id)},
                          RowsShape::First);
}

// With no live rows the text is `[]`, where the single-row read would give null.
Result<LongText> db_list_records_text(app::AppHandle& app, std::string_view table) {
  return select_rows_text(app, table, "WHERE deleted_at IS NULL ORDER BY updated_at DESC", {}, RowsShape::List);
}

// A row that is still live gives null here, just as a soft-deleted one does in the live read.
Result<LongText> db_get_deleted_record_text(app::AppHandle& app, std::string_view table, std::string_view id) {
  return select_rows_text(app, table, "WHERE id = ?1 AND deleted_at IS NOT NULL LIMIT 1", {std::string(id)},
                          RowsShape::First);
}

Result<LongText> db_list_deleted_records_text(app::AppHandle& app, std::string_view table) {
  return select_rows_text(app, table, "WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC", {}, RowsShape::List);
}

Result<std::optional<nlohmann::json>> db_get_deleted_record(app::AppHandle& app, std::string_view table,
                                                            std::string_view id) {
  auto rows = select_rows(app, table, "WHERE id = ?1 AND deleted_at IS NOT NULL LIMIT 1", {std::string(id)});
  if (!rows) return fail(rows.error());
  return first(*rows);
}

Result<std::vector<nlohmann::json>> db_list_deleted_records(app::AppHandle& app, std::string_view table) {
  return select_rows(app, table, "WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC", {});
}

// Returns false when the id is unknown or already deleted. A repeated call therefore leaves the
// first deletion time in place, because the update matches live rows alone.
Result<bool> db_soft_delete_record(app::AppHandle& app, std::string_view table_name, std::string_view id,
                                   std::string_view updated_at, std::string_view deleted_at) {
  auto table = deletable_table(table_name);
  if (!table) return fail(table.error());
  const std::string name((*table)->name);
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  return in_immediate_transaction<bool>(*db, "failed to soft delete SQLite record: ", [&]() -> Result<bool> {
    // The guard runs inside the transaction: the write lock is already held, so no other
    // connection can change what the guard saw before the update runs.
    if (auto guarded = assert_owned_record_experiment_run_writable(*db, name, id); !guarded) {
      return fail(guarded.error());
    }
    auto changed = sqlite::execute(*db,
                                   "UPDATE " + name + " SET updated_at = ?1, deleted_at = ?2 WHERE id = ?3 AND deleted_at IS NULL",
                                   {std::string(updated_at), std::string(deleted_at), std::string(id)});
    if (!changed) return fail("failed to soft delete SQLite record: " + changed.error().message);
    // Refers to the update just above, so no other write may be placed between the two.
    return db->changes() > 0;
  });
}

// Guards, clears `deleted_at`, then reads the row back by id within the same transaction, so the
// answer shows the row as this restore leaves it.
Result<LongText> db_restore_record_text(app::AppHandle& app, std::string_view table_name, std::string_view id,
                                        std::string_view updated_at) {
  auto table = deletable_table(table_name);
  if (!table) return fail(table.error());
  const std::string name((*table)->name);
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  return in_immediate_transaction<LongText>(*db, "failed to restore SQLite record: ", [&]() -> Result<LongText> {
    if (auto guarded = assert_owned_record_experiment_run_writable(*db, name, id); !guarded) {
      return fail(guarded.error());
    }
    // A file reference marked permanently deleted still has its row, and the update's condition
    // looks at `deleted_at` alone. This query is what keeps such a row from coming back.
    if (name == "file_refs") {
      auto terminal = sqlite::query_int(
          *db, "SELECT COUNT(*) FROM file_refs WHERE id=?1 AND permanent_delete_status='permanently_deleted'",
          {std::string(id)});
      if (!terminal) return fail("failed to validate FileRef terminal state: " + terminal.error().message);
      if (*terminal > 0) return fail("FILE_REF_PERMANENTLY_TERMINAL");
    }
    auto changed = sqlite::execute(*db,
                                   "UPDATE " + name + " SET updated_at = ?1, deleted_at = NULL WHERE id = ?2 AND deleted_at IS NOT NULL",
                                   {std::string(updated_at), std::string(id)});
    if (!changed) return fail("failed to restore SQLite record: " + changed.error().message);
    // An unknown id or a live row is no failure: the answer is null and nothing was changed.
    if (db->changes() == 0) return LongText("null");
    // The answer is written before the commit: a row the memory cannot hold is not
    // restored, and once committed nothing of it is left to make.
    return query_records_text(*db, "SELECT * FROM " + name + " WHERE id = ?1 LIMIT 1", {std::string(id)},
                              RowsShape::First);
  });
}

// The second stage of a deletion: the row must have been soft-deleted before. A live row is left
// as it is and the result is false.
Result<bool> db_hard_delete_record(app::AppHandle& app, std::string_view table_name, std::string_view id) {
  auto table = deletable_table(table_name);
  if (!table) return fail(table.error());
  const std::string name((*table)->name);
  auto db = open_connection(app);
  if (!db) return fail(db.error());
  return in_immediate_transaction<bool>(*db, "failed to permanently delete SQLite record: ", [&]() -> Result<bool> {
    if (auto guarded = assert_owned_record_experiment_run_writable(*db, name, id); !guarded) {
      return fail(guarded.error());
    }
    // The one `?1` is bound once and compared with all three reference columns, so a recovery that
    // names the file in any of these roles blocks the removal. Recoveries in phase 'resolved' or
    // 'cancelled_safe' do not count.
    if (name == "file_refs") {
      // An unfinished run manuscript switch still needs the file reference.
      auto blocking = sqlite::query_int(*db,
                                        "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries "
                                        "WHERE phase NOT IN ('resolved', 'cancelled_safe') "
                                        "AND (old_current_file_ref_id = ?1 OR target_file_ref_id = ?1 "
                                        "OR default_file_ref_id = ?1)",
                                        {std::string(id)});
      if (!blocking) return fail("RUN_SWITCH_RECOVERY_PERSIST_FAILED: " + blocking.error().message);
      if (*blocking >= 1) return fail("RUN_SWITCH_RECOVERY_BLOCKED");
    }
    // The `deleted_at` condition protects live rows even when the guards above let the call
    // through.
    auto removed = sqlite::execute(*db, "DELETE FROM " + name + " WHERE id = ?1 AND deleted_at IS NOT NULL",
                                   {std::string(id)});
    if (!removed) return fail("failed to permanently delete SQLite record: " + removed.error().message);
    return db->changes() > 0;
  });
}

}  // namespace tarvend::store::records
