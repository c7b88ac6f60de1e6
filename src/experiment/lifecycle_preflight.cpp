// The lifecycle preflight: a read-only report of what still refers to an experiment
// or a run, and the state digest that the permanent delete compares.
#include <sqlite3.h>

#include <array>

#include "experiment/experiment_run_lifecycle.hpp"
#include "store/db.hpp"

namespace tarvend::experiment {

namespace {

constexpr std::string_view kExperimentText = "experiment";
constexpr std::string_view kExperimentRunText = "experimentRun";

// The first column of every row as text, with ?1 = owner type and ?2 = owner id.
Result<std::vector<std::string>> ids(sqlite::Connection& db, std::string_view sql, std::string_view owner_type,
                                     std::string_view owner_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(transaction_failed(stmt.error().message));
  if (auto b = stmt->bind_text(1, owner_type); !b) return fail(transaction_failed(b.error().message));
  if (auto b = stmt->bind_text(2, owner_id); !b) return fail(transaction_failed(b.error().message));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(transaction_failed(row.error().message));
    if (!*row) return out;
    if (stmt->column_type(0) != SQLITE_TEXT) {
      return fail(transaction_failed("id column holds a value that is not text"));
    }
    out.push_back(stmt->column_text(0));
  }
}

// The single integer of a COUNT statement with its parameters bound in order.
Result<std::int64_t> count_with(sqlite::Connection& db, std::string_view sql,
                                std::initializer_list<std::string_view> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(transaction_failed(stmt.error().message));
  int index = 1;
  for (std::string_view value : params) {
    if (auto b = stmt->bind_text(index++, value); !b) return fail(transaction_failed(b.error().message));
  }
  auto row = stmt->step();
  if (!row) return fail(transaction_failed(row.error().message));
  if (!*row) return fail(transaction_failed("count returned no row"));
  if (stmt->column_type(0) != SQLITE_INTEGER) return fail(transaction_failed("count is not an integer"));
  return stmt->column_int(0);
}

void dependency(std::vector<DependencyCount>& list, std::string_view kind, std::int64_t value) {
  if (value > 0) list.push_back(DependencyCount{std::string(kind), value});
}

// The thirteen blocking kinds in the order they are reported.
enum BlockingKind : std::size_t {
  kRuns, kMetrics, kResultItems, kFileRefInbound, kFindings, kResearchOutputs, kOutputSourceLinks,
  kOutputConversionRelations, kLiteratureLinks, kResearchTracePreferences, kRunSwitchRecoveries,
  kExperimentSwitchRecoveries, kSaveAsOperations, kBlockingKindCount
};
constexpr std::array<std::string_view, kBlockingKindCount> kBlockingKindNames = {
    "runs", "metrics", "resultItems", "fileRefInboundReferences", "findings", "researchOutputs",
    "outputSourceLinks", "outputConversionRelations", "literatureLinks", "researchTracePreferences",
    "manuscriptSwitchRecoveries", "experimentManuscriptSwitchRecoveries", "experimentManuscriptSaveAsOperations"};

// The counts by kind, 0 where a kind does not apply.
using BlockingCounts = std::array<std::int64_t, kBlockingKindCount>;

// One counting statement: with ?1 = owner id, or with ?1 = owner type and
// ?2 = owner id; its count is added to its kind.
struct CountStatement {
  std::string sql;
  bool binds_owner_type = false;
  BlockingKind kind = kRuns;
};

// The statements in the order they run; kinds that do not apply to the owner type
// have none and stay 0.
std::vector<CountStatement> blocking_statements(OwnerType type) {
  const bool experiment = type == OwnerType::Experiment;
  // Only the matched constant, never the caller's text, is written into a statement.
  const std::string t(owner_type_text(type));
  std::vector<CountStatement> out;
  auto add = [&out](std::string sql, BlockingKind kind, bool binds_owner_type = false) {
    out.push_back(CountStatement{std::move(sql), binds_owner_type, kind});
  };
  add(experiment ? "SELECT COUNT(*) FROM result_metrics WHERE experiment_id=?1"
                 : "SELECT COUNT(*) FROM result_metrics WHERE run_id=?1",
      kMetrics);
  if (experiment) add("SELECT COUNT(*) FROM experiment_runs WHERE experiment_id=?1", kRuns);
  add(experiment ? "SELECT COUNT(*) FROM result_items WHERE experiment_id=?1 OR "
                   "(source_type='experiment' AND source_id=?1)"
                 : "SELECT COUNT(*) FROM result_items WHERE experiment_run_id=?1 OR "
                   "(source_type IN ('experimentRun','experiment_run') AND source_id=?1)",
      kResultItems);
  add("SELECT COUNT(*) FROM result_items WHERE file_ref_id IN "
      "(SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2)",
      kFileRefInbound, true);
  add("SELECT COUNT(*) FROM manuscript_bindings b WHERE NOT (b.owner_type=?1 AND b.owner_id=?2) AND "
      "(b.default_folder_file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2) OR "
      "b.default_manuscript_file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2) OR "
      "b.current_file_ref_id IN (SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2))",
      kFileRefInbound, true);
  if (experiment) {
    add("SELECT COUNT(*) FROM findings WHERE experiment_id=?1", kFindings);
    add("SELECT COUNT(*) FROM outputs WHERE experiment_id=?1", kResearchOutputs);
  }
  add("SELECT COUNT(*) FROM output_source_links WHERE (owner_type='" + t + "' AND owner_id=?1) OR (source_type='" +
          t + "' AND source_id=?1)",
      kOutputSourceLinks);
  add("SELECT COUNT(*) FROM output_conversion_relations WHERE (source_type='" + t +
          "' AND source_id=?1) OR (target_type='" + t + "' AND target_id=?1)",
      kOutputConversionRelations);
  add("SELECT COUNT(*) FROM literature_links WHERE target_type='" + t + "' AND target_id=?1",
      kLiteratureLinks);
  add("SELECT COUNT(*) FROM research_trace_event_preferences WHERE target_type='" + t + "' AND target_id=?1",
      kResearchTracePreferences);
  add(experiment ? "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE experiment_id=?1 "
                   "AND phase NOT IN ('resolved','cancelled_safe')"
                 : "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE run_id=?1 "
                   "AND phase NOT IN ('resolved','cancelled_safe')",
      kRunSwitchRecoveries);
  if (experiment) {
    add("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries WHERE experiment_id=?1 "
        "AND phase NOT IN ('resolved','cancelled_safe')",
        kExperimentSwitchRecoveries);
    add("SELECT COUNT(*) FROM manuscript_save_as_operations WHERE owner_type='experiment' AND owner_id=?1 "
        "AND channel='primary' AND stage NOT IN ('completed','pre_d1_closed')",
        kSaveAsOperations);
  }
  return out;
}

Result<BlockingCounts> blocking_counts(sqlite::Connection& db, OwnerType type, std::string_view owner_id) {
  const std::string_view t = owner_type_text(type);
  BlockingCounts counts{};
  for (const auto& statement : blocking_statements(type)) {
    auto value = statement.binds_owner_type ? count_with(db, statement.sql, {t, owner_id})
                                            : count_with(db, statement.sql, {owner_id});
    if (!value) return fail(value.error());
    counts[statement.kind] += *value;
  }
  return counts;
}

constexpr std::string_view kBindingShapeSql =
    "SELECT COUNT(*) FROM manuscript_bindings b WHERE b.owner_type=?1 AND b.owner_id=?2 AND "
    "(b.manuscript_channel<>'primary' OR (b.default_folder_file_ref_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM "
    "file_refs f WHERE f.id=b.default_folder_file_ref_id AND f.owner_type=b.owner_type AND "
    "f.owner_id=b.owner_id)) OR (b.default_manuscript_file_ref_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM "
    "file_refs f WHERE f.id=b.default_manuscript_file_ref_id AND f.owner_type=b.owner_type AND "
    "f.owner_id=b.owner_id)) OR (b.current_file_ref_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM file_refs f "
    "WHERE f.id=b.current_file_ref_id AND f.owner_type=b.owner_type AND f.owner_id=b.owner_id)))";

}  // namespace

std::optional<OwnerType> parse_owner_type(std::string_view text) {
  if (text == kExperimentText) return OwnerType::Experiment;
  if (text == kExperimentRunText) return OwnerType::ExperimentRun;
  return std::nullopt;
}

std::string_view owner_type_text(OwnerType type) {
  return type == OwnerType::Experiment ? kExperimentText : kExperimentRunText;
}

std::string_view owner_table(OwnerType type) {
  return type == OwnerType::Experiment ? "experiments" : "experiment_runs";
}

Result<std::string_view> owner_table(std::string_view owner_type) {
  const auto type = parse_owner_type(owner_type);
  if (!type) return fail(std::string(kOwnerNotFound));
  return owner_table(*type);
}

Result<LifecyclePreflight> preflight_in_connection(sqlite::Connection& db, std::string_view owner_type,
                                                   std::string_view owner_id) {
  const auto type = parse_owner_type(owner_type);
  if (!type) return fail(std::string(kOwnerNotFound));
  const bool experiment = *type == OwnerType::Experiment;
  const std::string_view t = owner_type_text(*type);

  LifecyclePreflight report;
  report.owner_type = std::string(t);
  report.owner_id = std::string(owner_id);

  {
    auto stmt = db.prepare("SELECT updated_at,deleted_at FROM " + std::string(owner_table(*type)) + " WHERE id=?1");
    if (!stmt) return fail(transaction_failed(stmt.error().message));
    if (auto b = stmt->bind_text(1, owner_id); !b) return fail(transaction_failed(b.error().message));
    auto row = stmt->step();
    if (!row) return fail(transaction_failed(row.error().message));
    if (!*row) return fail(std::string(kOwnerNotFound));
    if (stmt->column_type(0) != SQLITE_TEXT) {
      return fail(transaction_failed("updated_at holds a value that is not text"));
    }
    const int deleted_type = stmt->column_type(1);
    if (deleted_type != SQLITE_TEXT && deleted_type != SQLITE_NULL) {
      return fail(transaction_failed("deleted_at holds a value that is neither text nor NULL"));
    }
    report.owner_revision = stmt->column_text(0);
    report.deleted_at = stmt->column_optional_text(1);
    report.deleted = report.deleted_at.has_value();
  }

  auto binding_ids =
      ids(db, "SELECT id FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2 ORDER BY id", t, owner_id);
  if (!binding_ids) return fail(binding_ids.error());
  auto file_ref_ids = ids(db, "SELECT id FROM file_refs WHERE owner_type=?1 AND owner_id=?2 ORDER BY id", t, owner_id);
  if (!file_ref_ids) return fail(file_ref_ids.error());

  // An experiment or run has at most one binding, on 'primary', naming only its own
  // file references; anything else must be repaired before it can be reported.
  if (binding_ids->size() > 1) return fail(std::string(kBindingInvalid));
  auto broken = count_with(db, kBindingShapeSql, {t, owner_id});
  if (!broken) return fail(broken.error());
  if (*broken > 0) return fail(std::string(kBindingInvalid));

  auto relation_ids =
      ids(db,
          experiment ? "SELECT id FROM experiment_representative_runs WHERE experiment_id=?2 ORDER BY id"
                     : "SELECT id FROM experiment_representative_runs WHERE run_id=?2 ORDER BY id",
          t, owner_id);
  if (!relation_ids) return fail(relation_ids.error());

  auto counts = blocking_counts(db, *type, owner_id);
  if (!counts) return fail(counts.error());
  for (std::size_t kind = 0; kind < kBlockingKindCount; ++kind) {
    dependency(report.blocking_dependencies, kBlockingKindNames[kind], (*counts)[kind]);
  }
  report.metric_count = (*counts)[kMetrics];

  auto& cleanable = report.cleanable_relations;
  dependency(cleanable, "manuscriptBindings", static_cast<std::int64_t>(binding_ids->size()));
  dependency(cleanable, "fileRefs", static_cast<std::int64_t>(file_ref_ids->size()));
  dependency(cleanable, "representativeRelations", static_cast<std::int64_t>(relation_ids->size()));
  report.binding_ids = std::move(*binding_ids);
  report.file_ref_ids = std::move(*file_ref_ids);
  report.representative_relation_ids = std::move(*relation_ids);

  // No time, process or random value enters: one database state, one digest.
  std::vector<std::string> parts = {report.owner_type, report.owner_id, report.owner_revision,
                                    report.deleted_at.value_or("")};
  for (const auto& d : report.blocking_dependencies) parts.push_back(d.kind + ":" + std::to_string(d.count));
  for (const auto& id : report.binding_ids) parts.push_back("b:" + id);
  for (const auto& id : report.file_ref_ids) parts.push_back("f:" + id);
  for (const auto& id : report.representative_relation_ids) parts.push_back("r:" + id);
  report.state_digest = digest(parts);
  return report;
}

Result<LifecyclePreflight> db_inspect_experiment_run_lifecycle(app::AppHandle& app, const LifecycleOwnerInput& input) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return preflight_in_connection(*db, input.owner_type, input.owner_id);
}

}  // namespace tarvend::experiment
