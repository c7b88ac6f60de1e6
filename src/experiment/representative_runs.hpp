#pragma once
// An experiment's representative runs: some of its own runs in a chosen order, kept
// in `experiment_representative_runs` with positions 0, 1, ..., n-1. Every deletion
// of a relation, whoever makes it, closes its gap through the table's compaction
// trigger; reorders rewrite the positions without ever letting two relations of one
// experiment share a position.
//
// Every failure is one text: a bare "REPRESENTATIVE_..." code, or
// "REPRESENTATIVE_RUN_DATABASE_ERROR: " followed by the step label, ": " and the SQL
// library's text. A failed write leaves nothing behind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::experiment {

struct RepresentativeRunRelationRow {
  std::string id;
  std::string experiment_id;
  std::string run_id;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
  bool operator==(const RepresentativeRunRelationRow&) const = default;
};

struct RepresentativeRunStructuredOutline {
  std::optional<std::string> condition_summary;
  std::optional<std::string> variable_parameter_summary;
  std::optional<std::string> method_summary;
  std::optional<std::string> result_summary;
  std::optional<std::string> conclusion;
  std::optional<std::string> summary_other;
};

struct RepresentativeRunAggregateItem {
  std::string relation_id;
  std::string run_id;
  std::string display_title;
  std::optional<std::string> rating;
  std::int64_t sort_order = 0;
  RepresentativeRunStructuredOutline structured_outline;
};

struct RepresentativeRunAggregate {
  std::string experiment_id;
  std::vector<RepresentativeRunAggregateItem> representative_runs;
};

struct SetRepresentativeRunOrderResult {
  std::vector<RepresentativeRunRelationRow> representative_runs;
  bool changed = false;
};

struct CleanupRepresentativeRunRelationsResult {
  std::vector<std::string> relation_ids;
  std::vector<std::string> experiment_ids;
  std::vector<std::string> run_ids;
};

struct AddRepresentativeRunInput {
  std::string relation_id;
  std::string experiment_id;
  std::string run_id;
  std::string occurred_at;
};

struct RemoveRepresentativeRunInput {
  std::string experiment_id;
  std::string run_id;
  std::string occurred_at;
};

struct SetRepresentativeRunOrderInput {
  std::string experiment_id;
  std::vector<std::string> ordered_run_ids;
  std::string occurred_at;
};

enum class RepresentativeRelationOwnerType { Experiment, ExperimentRun };

struct CleanupRepresentativeRunRelationsInput {
  RepresentativeRelationOwnerType owner_type = RepresentativeRelationOwnerType::Experiment;
  std::string owner_id;
  std::string occurred_at;
};

// NULL stays absent; otherwise the text without leading and trailing white space,
// absent when nothing is left.
std::optional<std::string> normalize_optional(const std::optional<std::string>& text);

// Operations on a given connection; the writing ones run in their own BEGIN
// IMMEDIATE transaction on it.
Result<RepresentativeRunRelationRow> add_representative_run_in_connection(store::sqlite::Connection& db,
                                                                          const AddRepresentativeRunInput& input);
Result<RepresentativeRunRelationRow> remove_representative_run_in_connection(
    store::sqlite::Connection& db, const RemoveRepresentativeRunInput& input);
Result<SetRepresentativeRunOrderResult> set_representative_run_order_in_connection(
    store::sqlite::Connection& db, const SetRepresentativeRunOrderInput& input);
Result<std::vector<RepresentativeRunRelationRow>> list_representative_runs_in_connection(
    store::sqlite::Connection& db, std::string_view experiment_id);
Result<RepresentativeRunAggregate> get_representative_run_aggregate_in_connection(store::sqlite::Connection& db,
                                                                                  std::string_view experiment_id);
Result<CleanupRepresentativeRunRelationsResult> cleanup_representative_run_relations_in_connection(
    store::sqlite::Connection& db, const CleanupRepresentativeRunRelationsInput& input);

// The commands: each opens its own connection and closes it before it returns.
Result<RepresentativeRunRelationRow> db_add_representative_run(app::AppHandle& app,
                                                               const AddRepresentativeRunInput& input);
Result<RepresentativeRunRelationRow> db_remove_representative_run(app::AppHandle& app,
                                                                  const RemoveRepresentativeRunInput& input);
Result<SetRepresentativeRunOrderResult> db_set_representative_run_order(app::AppHandle& app,
                                                                        const SetRepresentativeRunOrderInput& input);
Result<std::vector<RepresentativeRunRelationRow>> db_list_representative_runs(app::AppHandle& app,
                                                                              std::string_view experiment_id);
Result<RepresentativeRunAggregate> db_get_representative_run_aggregate(app::AppHandle& app,
                                                                       std::string_view experiment_id);
Result<CleanupRepresentativeRunRelationsResult> db_cleanup_representative_run_relations(
    app::AppHandle& app, const CleanupRepresentativeRunRelationsInput& input);

}  // namespace tarvend::experiment
