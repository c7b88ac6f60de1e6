#include "experiment/representative_runs.hpp"

#include <algorithm>
#include <set>

#include "common/unicode.hpp"
#include "store/db.hpp"
#include "store/records/experiment_rules.hpp"

namespace tarvend::experiment {

namespace sqlite = store::sqlite;

namespace {

constexpr std::string_view kExperimentNotFound = "REPRESENTATIVE_EXPERIMENT_NOT_FOUND";
constexpr std::string_view kExperimentDeleted = "REPRESENTATIVE_EXPERIMENT_DELETED";
constexpr std::string_view kRunNotFound = "REPRESENTATIVE_RUN_NOT_FOUND";
constexpr std::string_view kRunDeleted = "REPRESENTATIVE_RUN_DELETED";
constexpr std::string_view kRunParentMismatch = "REPRESENTATIVE_RUN_PARENT_MISMATCH";
constexpr std::string_view kRunProjectMismatch = "REPRESENTATIVE_RUN_PROJECT_MISMATCH";
constexpr std::string_view kRunAlreadySelected = "REPRESENTATIVE_RUN_ALREADY_SELECTED";
constexpr std::string_view kRelationNotFound = "REPRESENTATIVE_RUN_RELATION_NOT_FOUND";
constexpr std::string_view kDuplicateOrderInput = "REPRESENTATIVE_RUN_DUPLICATE_ORDER_INPUT";
constexpr std::string_view kOrderInvalid = "REPRESENTATIVE_RUN_ORDER_INVALID";

std::unexpected<std::string> representative_refusal(std::string_view text) { return fail(std::string(text)); }

std::unexpected<std::string> database_error(std::string_view label, const sqlite::Error& error) {
  return fail("REPRESENTATIVE_RUN_DATABASE_ERROR: " + std::string(label) + ": " + error.message);
}

// A transaction that rolls back unless committed, after a 5-second busy wait is set.
Result<sqlite::Transaction> begin_representative_transaction(sqlite::Connection& db) {
  if (auto r = db.exec("PRAGMA busy_timeout = 5000;"); !r) return database_error("configure busy timeout", r.error());
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return database_error("begin immediate transaction", tx.error());
  return std::move(*tx);
}

Result<void> commit_representative(sqlite::Transaction& tx, std::string_view label) {
  if (auto r = tx.commit(); !r) return database_error(label, r.error());
  return {};
}

// Prepares `sql`, binds `id` as ?1 and steps once: the statement on its first row,
// or nothing when there is none. Every failure carries `label`.
Result<std::optional<sqlite::Statement>> first_row(sqlite::Connection& db, std::string_view sql, std::string_view id,
                                                   std::string_view label) {
  auto stmt = db.prepare(sql);
  if (!stmt) return database_error(label, stmt.error());
  if (auto b = stmt->bind_text(1, id); !b) return database_error(label, b.error());
  auto row = stmt->step();
  if (!row) return database_error(label, row.error());
  if (!*row) return std::optional<sqlite::Statement>();
  return std::optional<sqlite::Statement>(std::move(*stmt));
}

// The experiment's project id when it exists and is not soft-deleted.
Result<std::string> validate_experiment_active(sqlite::Connection& db, std::string_view experiment_id) {
  auto row = first_row(db, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1", experiment_id,
                       "validate Experiment");
  if (!row) return fail(row.error());
  if (!*row) return representative_refusal(kExperimentNotFound);
  if (!(*row)->column_is_null(1)) return representative_refusal(kExperimentDeleted);
  return (*row)->column_text(0);
}

// The writable-run check's texts in this subsystem's words; others pass unchanged.
std::string translate_writable_error(const std::string& text) {
  if (text == "EXPERIMENT_RUN_DELETED") return std::string(kRunDeleted);
  if (text == "EXPERIMENT_RUN_NOT_FOUND") return std::string(kRunNotFound);
  if (text == "EXPERIMENT_RUN_PARENT_DELETED") return std::string(kExperimentDeleted);
  if (text == "EXPERIMENT_RUN_PROJECT_MISMATCH") return std::string(kRunProjectMismatch);
  if (text == "EXPERIMENT_RUN_PARENT_NOT_FOUND") return std::string(kExperimentNotFound);
  return text;
}

Result<void> validate_run_for_experiment(sqlite::Connection& db, std::string_view experiment_id,
                                         std::string_view project_id, std::string_view run_id) {
  {
    auto row = first_row(db, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1", run_id,
                         "validate ExperimentRun");
    if (!row) return fail(row.error());
    if (!*row) return representative_refusal(kRunNotFound);
    const sqlite::Statement& run = **row;
    if (!run.column_is_null(2)) return representative_refusal(kRunDeleted);
    if (run.column_text(0) != experiment_id) return representative_refusal(kRunParentMismatch);
    if (run.column_text(1) != project_id) return representative_refusal(kRunProjectMismatch);
  }
  if (auto writable = store::records::assert_experiment_run_writable(db, run_id); !writable) {
    return fail(translate_writable_error(writable.error()));
  }
  return {};
}

constexpr std::string_view kRelationColumns = "id, experiment_id, run_id, sort_order, created_at, updated_at";

RepresentativeRunRelationRow relation_from(const sqlite::Statement& stmt) {
  return RepresentativeRunRelationRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                                      stmt.column_int(3),  stmt.column_text(4), stmt.column_text(5)};
}

Result<std::vector<RepresentativeRunRelationRow>> relation_rows(sqlite::Connection& db,
                                                                std::string_view experiment_id) {
  auto stmt = db.prepare("SELECT " + std::string(kRelationColumns) +
                         " FROM experiment_representative_runs WHERE experiment_id = ?1 ORDER BY sort_order ASC");
  if (!stmt) return database_error("prepare relation list", stmt.error());
  if (auto b = stmt->bind_text(1, experiment_id); !b) return database_error("query relation list", b.error());
  std::vector<RepresentativeRunRelationRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return database_error(rows.empty() ? "query relation list" : "collect relation list", row.error());
    if (!*row) return rows;
    rows.push_back(relation_from(*stmt));
  }
}

std::vector<std::string> run_ids_of(const std::vector<RepresentativeRunRelationRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.run_id);
  return out;
}

// Gives the listed runs positions 0..n-1 in list order. The shift lifts every row
// above n first, so no write meets a position another row still holds.
Result<void> rewrite_contiguous_order(sqlite::Connection& db, std::string_view experiment_id,
                                      const std::vector<std::string>& run_ids, std::string_view occurred_at) {
  if (run_ids.empty()) return {};
  const auto n = static_cast<std::int64_t>(run_ids.size());
  if (auto r = sqlite::execute(db,
                               "UPDATE experiment_representative_runs SET sort_order = sort_order + ?1, "
                               "updated_at = ?2 WHERE experiment_id = ?3",
                               {n + 1, std::string(occurred_at), std::string(experiment_id)});
      !r) {
    return database_error("shift representative order", r.error());
  }
  for (std::int64_t i = 0; i < n; ++i) {
    auto r = sqlite::execute(db,
                             "UPDATE experiment_representative_runs SET sort_order = ?1, updated_at = ?2 "
                             "WHERE experiment_id = ?3 AND run_id = ?4",
                             {i, std::string(occurred_at), std::string(experiment_id),
                              run_ids[static_cast<std::size_t>(i)]});
    if (!r) return database_error("write representative order", r.error());
    if (db.changes() != 1) return representative_refusal(kOrderInvalid);
  }
  return {};
}

// Rewrites the experiment's present order as it stands, stamping every row with
// the caller's time (after a deletion the trigger has already closed the gap).
Result<void> restamp_order(sqlite::Connection& db, std::string_view experiment_id, std::string_view occurred_at) {
  auto rows = relation_rows(db, experiment_id);
  if (!rows) return fail(rows.error());
  return rewrite_contiguous_order(db, experiment_id, run_ids_of(*rows), occurred_at);
}

// A writing command's transaction with the experiment checked (and the run, when
// one is named); carries the experiment's project id.
struct ExperimentWrite {
  sqlite::Transaction tx;
  std::string project_id;
};

Result<ExperimentWrite> begin_experiment_write(sqlite::Connection& db, std::string_view experiment_id,
                                               std::optional<std::string_view> run_id = std::nullopt) {
  auto tx = begin_representative_transaction(db);
  if (!tx) return fail(tx.error());
  auto project = validate_experiment_active(db, experiment_id);
  if (!project) return fail(project.error());
  if (run_id) {
    if (auto r = validate_run_for_experiment(db, experiment_id, *project, *run_id); !r) return fail(r.error());
  }
  return ExperimentWrite{std::move(*tx), std::move(*project)};
}

}  // namespace

std::optional<std::string> normalize_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<RepresentativeRunRelationRow> add_representative_run_in_connection(sqlite::Connection& db,
                                                                          const AddRepresentativeRunInput& input) {
  auto write = begin_experiment_write(db, input.experiment_id, input.run_id);
  if (!write) return fail(write.error());
  auto duplicate = sqlite::query_int(db,
                                     "SELECT EXISTS (SELECT 1 FROM experiment_representative_runs "
                                     "WHERE experiment_id = ?1 AND run_id = ?2)",
                                     {input.experiment_id, input.run_id});
  if (!duplicate) return database_error("check representative duplicate", duplicate.error());
  if (*duplicate != 0) return representative_refusal(kRunAlreadySelected);
  auto position = sqlite::query_int(db, "SELECT COUNT(*) FROM experiment_representative_runs WHERE experiment_id = ?1",
                                    {input.experiment_id});
  if (!position) return database_error("resolve append order", position.error());
  if (auto r = sqlite::execute(db,
                               "INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, "
                               "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                               {input.relation_id, input.experiment_id, input.run_id, *position, input.occurred_at});
      !r) {
    return database_error("insert representative relation", r.error());
  }
  auto inserted = first_row(db, "SELECT " + std::string(kRelationColumns) + " FROM experiment_representative_runs WHERE id = ?1",
                            input.relation_id, "read inserted representative relation");
  if (!inserted) return fail(inserted.error());
  if (!*inserted) {
    return database_error("read inserted representative relation", sqlite::Error{0, "Query returned no rows"});
  }
  RepresentativeRunRelationRow row = relation_from(**inserted);
  inserted->reset();
  if (auto r = commit_representative(write->tx, "commit representative add"); !r) return fail(r.error());
  return row;
}

Result<RepresentativeRunRelationRow> remove_representative_run_in_connection(
    sqlite::Connection& db, const RemoveRepresentativeRunInput& input) {
  auto write = begin_experiment_write(db, input.experiment_id, input.run_id);
  if (!write) return fail(write.error());
  auto rows = relation_rows(db, input.experiment_id);
  if (!rows) return fail(rows.error());
  const auto found = std::ranges::find(*rows, input.run_id, &RepresentativeRunRelationRow::run_id);
  if (found == rows->end()) return representative_refusal(kRelationNotFound);
  RepresentativeRunRelationRow removed = *found;
  if (auto r = sqlite::execute(db, "DELETE FROM experiment_representative_runs WHERE experiment_id = ?1 AND run_id = ?2",
                               {input.experiment_id, input.run_id});
      !r) {
    return database_error("remove representative relation", r.error());
  }
  // The trigger closed the gap; the rewrite stamps every remaining row with the
  // caller's time without changing the order.
  if (auto r = restamp_order(db, input.experiment_id, input.occurred_at); !r) return fail(r.error());
  if (auto r = commit_representative(write->tx, "commit representative remove"); !r) return fail(r.error());
  return removed;
}

Result<SetRepresentativeRunOrderResult> set_representative_run_order_in_connection(
    sqlite::Connection& db, const SetRepresentativeRunOrderInput& input) {
  auto write = begin_experiment_write(db, input.experiment_id);
  if (!write) return fail(write.error());
  const std::set<std::string> wanted(input.ordered_run_ids.begin(), input.ordered_run_ids.end());
  if (wanted.size() != input.ordered_run_ids.size()) return representative_refusal(kDuplicateOrderInput);
  auto rows = relation_rows(db, input.experiment_id);
  if (!rows) return fail(rows.error());
  const std::vector<std::string> current = run_ids_of(*rows);
  if (current.size() != input.ordered_run_ids.size() ||
      std::set<std::string>(current.begin(), current.end()) != wanted) {
    return representative_refusal(kOrderInvalid);
  }
  // Every run is checked even when nothing will change: a soft-deleted run blocks
  // every reorder of its experiment.
  for (const auto& run_id : input.ordered_run_ids) {
    if (auto r = validate_run_for_experiment(db, input.experiment_id, write->project_id, run_id); !r) {
      return fail(r.error());
    }
  }
  if (current == input.ordered_run_ids) {
    if (auto r = commit_representative(write->tx, "commit representative no-op reorder"); !r) return fail(r.error());
    return SetRepresentativeRunOrderResult{std::move(*rows), false};
  }
  if (auto r = rewrite_contiguous_order(db, input.experiment_id, input.ordered_run_ids, input.occurred_at); !r) {
    return fail(r.error());
  }
  auto reordered = relation_rows(db, input.experiment_id);
  if (!reordered) return fail(reordered.error());
  if (auto r = commit_representative(write->tx, "commit representative reorder"); !r) return fail(r.error());
  return SetRepresentativeRunOrderResult{std::move(*reordered), true};
}

Result<std::vector<RepresentativeRunRelationRow>> list_representative_runs_in_connection(
    sqlite::Connection& db, std::string_view experiment_id) {
  if (auto project = validate_experiment_active(db, experiment_id); !project) return fail(project.error());
  return relation_rows(db, experiment_id);
}

Result<RepresentativeRunAggregate> get_representative_run_aggregate_in_connection(sqlite::Connection& db,
                                                                                  std::string_view experiment_id) {
  if (auto project = validate_experiment_active(db, experiment_id); !project) return fail(project.error());
  auto stmt = db.prepare(
      "SELECT relation.id, run.id, run.title, run.rating, relation.sort_order, run.condition_summary, "
      "run.variable_parameter_summary, run.method_summary, run.result_summary, run.conclusion, run.summary_other "
      "FROM experiment_representative_runs AS relation JOIN experiment_runs AS run ON run.id = relation.run_id "
      "WHERE relation.experiment_id = ?1 AND run.deleted_at IS NULL ORDER BY relation.sort_order ASC");
  if (!stmt) return database_error("prepare representative aggregate", stmt.error());
  if (auto b = stmt->bind_text(1, experiment_id); !b) return database_error("query representative aggregate", b.error());
  RepresentativeRunAggregate aggregate{std::string(experiment_id), {}};
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return database_error(aggregate.representative_runs.empty() ? "query representative aggregate"
                                                                  : "collect representative aggregate",
                            row.error());
    }
    if (!*row) return aggregate;
    const auto text = [&](int i) { return normalize_optional(stmt->column_optional_text(i)); };
    aggregate.representative_runs.push_back(RepresentativeRunAggregateItem{
        stmt->column_text(0), stmt->column_text(1), unicode::trim_white_space(stmt->column_text(2)), text(3),
        stmt->column_int(4), RepresentativeRunStructuredOutline{text(5), text(6), text(7), text(8), text(9), text(10)}});
  }
}

Result<CleanupRepresentativeRunRelationsResult> cleanup_representative_run_relations_in_connection(
    sqlite::Connection& db, const CleanupRepresentativeRunRelationsInput& input) {
  auto tx = begin_representative_transaction(db);
  if (!tx) return fail(tx.error());
  const bool experiment = input.owner_type == RepresentativeRelationOwnerType::Experiment;
  CleanupRepresentativeRunRelationsResult result;
  {
    auto stmt = db.prepare(experiment ? "SELECT id, experiment_id, run_id FROM experiment_representative_runs "
                                        "WHERE experiment_id = ?1 ORDER BY sort_order"
                                      : "SELECT id, experiment_id, run_id FROM experiment_representative_runs "
                                        "WHERE run_id = ?1 ORDER BY experiment_id, sort_order");
    if (!stmt) return database_error("prepare representative cleanup", stmt.error());
    if (auto b = stmt->bind_text(1, input.owner_id); !b) return database_error("query representative cleanup", b.error());
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return database_error(result.relation_ids.empty() ? "query representative cleanup"
                                                          : "collect representative cleanup",
                              row.error());
      }
      if (!*row) break;
      result.relation_ids.push_back(stmt->column_text(0));
      std::string experiment_id = stmt->column_text(1);
      std::string run_id = stmt->column_text(2);
      if (std::ranges::find(result.experiment_ids, experiment_id) == result.experiment_ids.end()) {
        result.experiment_ids.push_back(std::move(experiment_id));
      }
      if (std::ranges::find(result.run_ids, run_id) == result.run_ids.end()) result.run_ids.push_back(std::move(run_id));
    }
  }
  if (experiment) {
    if (auto r = sqlite::execute(db, "DELETE FROM experiment_representative_runs WHERE experiment_id = ?1",
                                 {input.owner_id});
        !r) {
      return database_error("cleanup Experiment relations", r.error());
    }
  } else {
    if (auto r = sqlite::execute(db, "DELETE FROM experiment_representative_runs WHERE run_id = ?1", {input.owner_id});
        !r) {
      return database_error("cleanup ExperimentRun relations", r.error());
    }
    for (const auto& experiment_id : result.experiment_ids) {
      if (auto r = restamp_order(db, experiment_id, input.occurred_at); !r) return fail(r.error());
    }
  }
  if (auto r = commit_representative(*tx, "commit representative cleanup"); !r) return fail(r.error());
  return result;
}

namespace {
template <class Operation>
auto with_representative_connection(app::AppHandle& app, Operation&& operation)
    -> decltype(operation(std::declval<sqlite::Connection&>())) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return operation(*db);
}
}  // namespace

Result<RepresentativeRunRelationRow> db_add_representative_run(app::AppHandle& app,
                                                               const AddRepresentativeRunInput& input) {
  return with_representative_connection(
      app, [&](sqlite::Connection& db) { return add_representative_run_in_connection(db, input); });
}

Result<RepresentativeRunRelationRow> db_remove_representative_run(app::AppHandle& app,
                                                                  const RemoveRepresentativeRunInput& input) {
  return with_representative_connection(
      app, [&](sqlite::Connection& db) { return remove_representative_run_in_connection(db, input); });
}

Result<SetRepresentativeRunOrderResult> db_set_representative_run_order(app::AppHandle& app,
                                                                        const SetRepresentativeRunOrderInput& input) {
  return with_representative_connection(
      app, [&](sqlite::Connection& db) { return set_representative_run_order_in_connection(db, input); });
}

Result<std::vector<RepresentativeRunRelationRow>> db_list_representative_runs(app::AppHandle& app,
                                                                              std::string_view experiment_id) {
  return with_representative_connection(
      app, [&](sqlite::Connection& db) { return list_representative_runs_in_connection(db, experiment_id); });
}

Result<RepresentativeRunAggregate> db_get_representative_run_aggregate(app::AppHandle& app,
                                                                       std::string_view experiment_id) {
  return with_representative_connection(
      app, [&](sqlite::Connection& db) { return get_representative_run_aggregate_in_connection(db, experiment_id); });
}

Result<CleanupRepresentativeRunRelationsResult> db_cleanup_representative_run_relations(
    app::AppHandle& app, const CleanupRepresentativeRunRelationsInput& input) {
  return with_representative_connection(
      app, [&](sqlite::Connection& db) { return cleanup_representative_run_relations_in_connection(db, input); });
}

}  // namespace tarvend::experiment
