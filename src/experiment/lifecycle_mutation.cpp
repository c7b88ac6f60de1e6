// Soft delete and restore of an experiment or run, each with its operation-log row
// in the same transaction, and the log writer the permanent delete shares.
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "experiment/experiment_run_lifecycle.hpp"
#include "store/db.hpp"

namespace tarvend::experiment {

namespace {

constexpr std::string_view kLifecycleLogInsertSql =
    "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
    "related_entities, feedback, warnings, errors, skipped, is_recoverable, actor_id, actor_label, refresh_keys, "
    "schema_version, created_at, updated_at, deleted_at) VALUES (?1, ?2, 'user', 'experiment', 'success', 'high', "
    "?3, ?4, '[]', ?5, '[]', '[]', '[]', 0, 'local-user', 'Local user', "
    "'[\"experiment.changed\",\"experimentRun.changed\",\"fileRef.changed\",\"operationLog.changed\"]', 1, ?6, ?6, "
    "NULL)";

::tarvend::json::OrderedJson optional_text_value(const std::optional<std::string>& text) {
  return text ? ::tarvend::json::OrderedJson(*text) : ::tarvend::json::OrderedJson(nullptr);
}

}  // namespace

Result<std::string> write_log(sqlite::Connection& db, const LifecycleMutationInput& input,
                              std::string_view operation_type, const LifecycleLogDetails& details) {
  const std::string log_id = "operation-log-" + input.operation_id;
  ::tarvend::json::OrderedJson target = ::tarvend::json::OrderedJson::object();
  target["entityId"] = input.owner_id;
  target["entityType"] = input.owner_type;
  ::tarvend::json::OrderedJson lifecycle = ::tarvend::json::OrderedJson::object();
  lifecycle["bindingCleanupCount"] = details.binding_cleanup_count;
  lifecycle["blockingDependencyCode"] = nullptr;
  lifecycle["correlationId"] = input.operation_id;
  lifecycle["fileRefCleanupCount"] = details.file_ref_cleanup_count;
  lifecycle["newLifecycleState"] = details.new_state;
  lifecycle["ownerId"] = input.owner_id;
  lifecycle["ownerType"] = input.owner_type;
  lifecycle["physicalFileActionCount"] = 0;
  lifecycle["preflightCorrelationId"] = optional_text_value(details.preflight_correlation_id);
  lifecycle["previousLifecycleState"] = details.previous_state;
  lifecycle["representativeCleanupCount"] = details.representative_cleanup_count;
  ::tarvend::json::OrderedJson feedback = ::tarvend::json::OrderedJson::object();
  feedback["lifecycle"] = std::move(lifecycle);
  feedback["status"] = "success";

  auto inserted = sqlite::execute(db, kLifecycleLogInsertSql,
                                  {log_id, std::string(operation_type), ::tarvend::json::dump_sorted(target),
                                   input.owner_type + " metadata lifecycle committed.", ::tarvend::json::dump_sorted(feedback),
                                   input.occurred_at});
  if (!inserted) return fail(transaction_failed(inserted.error().message));
  return log_id;
}

Result<LifecycleMutationResult> mutate_owner(sqlite::Connection& db, const LifecycleMutationInput& input,
                                             bool restore) {
  auto table = owner_table(std::string_view(input.owner_type));
  if (!table) return fail(table.error());
  if (auto r = db.exec("PRAGMA busy_timeout = 5000;"); !r) return fail(transaction_failed(r.error().message));
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return fail(transaction_failed(tx.error().message));

  std::optional<std::string> deleted_at;
  {
    auto stmt = db.prepare("SELECT deleted_at FROM " + std::string(*table) + " WHERE id=?1");
    if (!stmt) return fail(transaction_failed(stmt.error().message));
    if (auto b = stmt->bind_text(1, input.owner_id); !b) return fail(transaction_failed(b.error().message));
    auto row = stmt->step();
    if (!row) return fail(transaction_failed(row.error().message));
    if (!*row) return fail(std::string(kOwnerNotFound));
    deleted_at = stmt->column_optional_text(0);
  }

  LifecycleMutationResult result{input.owner_type, input.owner_id, false, std::nullopt};
  if (!restore && deleted_at) {
    // Already soft-deleted: nothing is written, not even updated_at or a log row.
    tx->rollback();
    return result;
  }
  if (restore && !deleted_at) return fail(std::string(kOwnerNotDeleted));

  const std::string update =
      restore ? "UPDATE " + std::string(*table) + " SET deleted_at=NULL,updated_at=?1 WHERE id=?2 AND deleted_at IS NOT NULL"
              : "UPDATE " + std::string(*table) + " SET deleted_at=?1,updated_at=?1 WHERE id=?2 AND deleted_at IS NULL";
  if (auto r = sqlite::execute(db, update, {input.occurred_at, input.owner_id}); !r) {
    return fail(transaction_failed(r.error().message));
  }
  if (db.changes() != 1) return fail(std::string(kOwnerChanged));

  const LifecycleLogDetails details{restore ? "deleted" : "active", restore ? "active" : "deleted", 0, 0, 0,
                                    std::nullopt};
  auto log_id = write_log(db, input, restore ? "restore" : "delete", details);
  if (!log_id) return fail(log_id.error());
  if (auto committed = tx->commit(); !committed) return fail(transaction_failed(committed.error().message));
  result.changed = true;
  result.operation_log_id = std::move(*log_id);
  return result;
}

namespace {
Result<LifecycleMutationResult> mutate_with_own_connection(app::AppHandle& app, const LifecycleMutationInput& input,
                                                           bool restore) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return mutate_owner(*db, input, restore);
}
}  // namespace

Result<LifecycleMutationResult> db_soft_delete_experiment_run_metadata(app::AppHandle& app,
                                                                      const LifecycleMutationInput& input) {
  return mutate_with_own_connection(app, input, false);
}

Result<LifecycleMutationResult> db_restore_experiment_run_metadata(app::AppHandle& app,
                                                                  const LifecycleMutationInput& input) {
  return mutate_with_own_connection(app, input, true);
}

}  // namespace tarvend::experiment
