// The experiment and experiment-run appliers: one design over two tables. The owner
// row keeps six summary sections as plain text columns, the owned fields a switch
// writes; around them two row digests (the context the summaries are read against,
// and everything else in the row a switch must leave alone) and the lifecycle (the
// owner's deletion and, for a run, its parent experiment's).
#include <sqlite3.h>

#include <array>
#include <functional>

#include "switch_bridge/appliers.hpp"
#include "switch_bridge/descriptors.hpp"
#include "switch_bridge/readers.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;
using store::sqlite::Connection;
using store::sqlite::Statement;

namespace {

// Serves twice: as the experiment's own lifecycle query and as the parent query for a run. Both
// uses read one identifier, the project, followed by the deletion time.
constexpr std::string_view kExperimentLifecycleSql = "SELECT project_id,deleted_at FROM experiments WHERE id=?1";

// Everything that differs between the two tables. The column counts are not derived from the SQL,
// so a column added to or removed from a query needs its count changed with it.
struct SummaryRowLayout {
  ReferenceOwnerKind kind;
  std::string_view owned_sql;  // the identifiers first, then the six owned columns
  // Applies to both owned_sql and lifecycle_sql, which must start with the same identifiers. The
  // project has to be the last of them, because read_owner_state takes it from the end of the
  // list.
  int identifier_columns;      // experiment: project; run: experiment and project
  std::string_view context_sql;
  int context_columns;
  std::string_view unowned_sql;
  int unowned_columns;
  std::string_view lifecycle_sql;
  // Parameters ?1 to ?6 are the summaries in the order of the stable keys, ?7 is the update time
  // and ?8 the owner's id.
  std::string_view write_sql;
  std::string_view owner_read_failed;
  std::string_view context_read_failed;
  std::string_view unowned_read_failed;
  std::string_view lifecycle_read_failed;
  std::string_view applier_failed;
  std::string_view applier_cas_failed;
};

// The context digest spans title, rating, tags and the six summaries, nine columns. The unowned
// query leaves out the six summaries and updated_at, since write_sql changes exactly those;
// including one would make the switch's own write look like a foreign change. Title, rating and
// tags are in both digests, so editing one of them alters both.
constexpr SummaryRowLayout kExperimentLayout{
    ReferenceOwnerKind::Experiment,
    "SELECT project_id,purpose_and_question,condition_summary,method_summary,result_summary,"
    "conclusion_and_next_steps,other FROM experiments WHERE id=?1",
    1,
    "SELECT title,rating,tags,purpose_and_question,condition_summary,method_summary,result_summary,"
    "conclusion_and_next_steps,other FROM experiments WHERE id=?1",
    9,
    "SELECT id,project_id,route_id,task_id,title,status,rating,tags,usable_for_paper,usable_for_report,"
    "usable_for_patent,schema_version,source,condition_items,method_steps,variables,materials,custom_fields,legacy,"
    "migrated_from_legacy,experiment_name,machine_object,fault_type,speed,load,sensor_config,data_path,"
    "sampling_rate,duration,problem_notes,next_action,created_local_date,created_local_time,"
    "workspace_title_identity,created_at,deleted_at FROM experiments WHERE id=?1",
    36,
    kExperimentLifecycleSql,
    "UPDATE experiments SET purpose_and_question=?1,condition_summary=?2,method_summary=?3,result_summary=?4,"
    "conclusion_and_next_steps=?5,other=?6,updated_at=?7 WHERE id=?8 AND deleted_at IS NULL",
    "FORMAL_SWITCH_EXPERIMENT_OWNER_READ_FAILED",
    "FORMAL_SWITCH_EXPERIMENT_CONTEXT_READ_FAILED",
    "FORMAL_SWITCH_EXPERIMENT_UNOWNED_READ_FAILED",
    "FORMAL_SWITCH_EXPERIMENT_LIFECYCLE_READ_FAILED",
    "FORMAL_SWITCH_EXPERIMENT_APPLIER_FAILED",
    "FORMAL_SWITCH_EXPERIMENT_APPLIER_CAS_FAILED",
};

// The context takes in the parent experiment's title through the join, which makes ten columns.
// Renaming the experiment therefore changes the run's context digest but not its unowned digest,
// and a run whose experiment row is missing fails the context read because the join gives no row.
constexpr SummaryRowLayout kRunLayout{
    ReferenceOwnerKind::ExperimentRun,
    "SELECT experiment_id,project_id,condition_summary,variable_parameter_summary,method_summary,result_summary,"
    "conclusion,summary_other FROM experiment_runs WHERE id=?1",
    2,
    "SELECT r.title,r.rating,r.tags,e.title,r.condition_summary,r.variable_parameter_summary,r.method_summary,"
    "r.result_summary,r.conclusion,r.summary_other FROM experiment_runs r JOIN experiments e ON "
    "e.id=r.experiment_id WHERE r.id=?1",
    10,
    "SELECT id,experiment_id,project_id,route_id,task_id,title,run_label,status,started_at,completed_at,rating,tags,"
    "schema_version,source,condition_items,method_steps,variables,materials,custom_fields,legacy,"
    "created_local_date,created_local_time,workspace_title_identity,created_at,deleted_at FROM experiment_runs "
    "WHERE id=?1",
    25,
    "SELECT experiment_id,project_id,deleted_at FROM experiment_runs WHERE id=?1",
    "UPDATE experiment_runs SET condition_summary=?1,variable_parameter_summary=?2,method_summary=?3,"
    "result_summary=?4,conclusion=?5,summary_other=?6,updated_at=?7 WHERE id=?8 AND deleted_at IS NULL",
    "FORMAL_SWITCH_RUN_OWNER_READ_FAILED",
    "FORMAL_SWITCH_RUN_CONTEXT_READ_FAILED",
    "FORMAL_SWITCH_RUN_UNOWNED_READ_FAILED",
    "FORMAL_SWITCH_RUN_LIFECYCLE_READ_FAILED",
    "FORMAL_SWITCH_RUN_APPLIER_FAILED",
    "FORMAL_SWITCH_RUN_APPLIER_CAS_FAILED",
};

// Runs `sql` with ?1 = id and hands its single row to `read`; every failure, no row
// included, is `code`, ":" and the text.
template <class T>
Result<T> read_one_row(Connection& db, std::string_view sql, std::string_view id, std::string_view code,
                       const std::function<Result<T>(const Statement&)>& read) {
  const auto failed = [&](const std::string& text) { return fail(std::string(code) + ":" + text); };
  auto stmt = db.prepare(sql);
  if (!stmt) return failed(stmt.error().message);
  if (auto bound = stmt->bind_text(1, id); !bound) return failed(bound.error().message);
  auto row = stmt->step();
  if (!row) return failed(row.error().message);
  // The queries passed in here do not filter on deleted_at, so a soft-deleted owner is still read;
  // no row means that the id, or a joined parent, does not exist.
  if (!*row) return failed("query returned no rows");
  auto value = read(*stmt);
  // An error from `read` gets the prefix too: an experiment without a project gives
  // "FORMAL_SWITCH_EXPERIMENT_OWNER_READ_FAILED:column project_id is NULL".
  if (!value) return failed(value.error());
  return value;
}

// Column `index` as a required text.
Result<std::string> required_text(const Statement& row, int index) {
  // Checked before the read so that a missing identifier becomes an error and cannot pass as an
  // empty text.
  if (row.column_is_null(index)) return fail("column " + row.column_name(index) + " is NULL");
  return row.column_text(index);
}

// Digests the first `columns` columns in the order of the SELECT, so reordering a query changes
// its digest even when the row has not changed.
Result<fs::Bytes32> row_digest(Connection& db, std::string_view sql, std::string_view id, int columns,
                               std::string_view code) {
  return read_one_row<fs::Bytes32>(db, sql, id, code,
                                   [columns](const Statement& row) { return digest_row(row, columns); });
}

// A lifecycle row: the identifiers (all required) and the deletion time.
struct LifecycleRow {
  // In SELECT order: the project alone for an experiment, the experiment and then the project for
  // a run.
  std::vector<std::string> ids;
  std::optional<std::string> deleted_at;
};

Result<LifecycleRow> read_lifecycle_row(Connection& db, std::string_view sql, std::string_view id, int id_columns,
                                        std::string_view code) {
  return read_one_row<LifecycleRow>(db, sql, id, code, [id_columns](const Statement& row) -> Result<LifecycleRow> {
    LifecycleRow out;
    for (int i = 0; i < id_columns; ++i) {
      auto text = required_text(row, i);
      if (!text) return std::unexpected(text.error());
      out.ids.push_back(std::move(*text));
    }
    // The deletion time follows the identifiers directly: index 1 for an experiment, index 2 for a
    // run. NULL gives an empty optional, meaning not deleted.
    out.deleted_at = row.column_optional_text(id_columns);
    return out;
  });
}

// One implementation for both tables. It keeps nothing but a reference to its layout, and the
// number of identifier columns decides whether the owner has a parent.
class SummaryRowApplier final : public fs::FormalSwitchOwnerApplierV1 {
 public:
  explicit SummaryRowApplier(const SummaryRowLayout& layout) : layout_(layout) {}

  // Builds the state from three separate queries: identifiers and summaries, then the context
  // digest, then the unowned digest. No transaction is opened here, so the parts describe one
  // moment only if the caller keeps the row unchanged between them. Any failed query fails the
  // whole read.
  Result<fs::OwnerProtectedStateV1> read_owner_state(Connection& db,
                                                     const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    const auto keys = stable_keys();
    auto state = read_one_row<fs::OwnerProtectedStateV1>(
        db, layout_.owned_sql, e.owner_id, layout_.owner_read_failed,
        [&](const Statement& row) -> Result<fs::OwnerProtectedStateV1> {
          std::vector<std::string> ids;
          for (int i = 0; i < layout_.identifier_columns; ++i) {
            auto text = required_text(row, i);
            if (!text) return std::unexpected(text.error());
            ids.push_back(std::move(*text));
          }
          fs::OwnerProtectedStateV1 s;
          for (std::size_t k = 0; k < keys.size(); ++k) {
            // Pairs key k with column identifier_columns + k. For a run, k = 0 reads column 2,
            // condition_summary, and k = 5 reads column 7, summary_other. The key list must
            // therefore follow the column order, and NULL stays distinct from an empty text.
            s.protected_fields.push_back(
                {std::string(keys[k]), row.column_optional_text(layout_.identifier_columns + static_cast<int>(k))});
          }
          s.project_id = ids.back();
          // Only a run has two identifiers; the first is its experiment.
          if (layout_.identifier_columns == 2) s.parent_identity = fs::OwnerIdentityV1{"experiment", ids.front()};
          return s;
        });
    if (!state) return state;
    auto context = row_digest(db, layout_.context_sql, e.owner_id, layout_.context_columns, layout_.context_read_failed);
    if (!context) return std::unexpected(context.error());
    state->context_summary_input_digest = *context;
    auto unowned = row_digest(db, layout_.unowned_sql, e.owner_id, layout_.unowned_columns, layout_.unowned_read_failed);
    if (!unowned) return std::unexpected(unowned.error());
    state->unowned_state_digest = *unowned;
    return state;
  }

  // Reports deletion times without judging them: a deleted owner or parent is still a successful
  // read, and the caller decides what follows from it.
  Result<fs::OwnerLifecycleV1> read_owner_lifecycle(Connection& db,
                                                    const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    auto owner = read_lifecycle_row(db, layout_.lifecycle_sql, e.owner_id, layout_.identifier_columns,
                                    layout_.lifecycle_read_failed);
    if (!owner) return std::unexpected(owner.error());
    fs::OwnerLifecycleV1 lifecycle{{}, owner->deleted_at};
    if (layout_.identifier_columns == 1) return lifecycle;
    // A run: its experiment's deletion is part of its lifecycle, and both must stand
    // in the same project.
    const auto& experiment_id = owner->ids[0];
    auto parent = read_lifecycle_row(db, kExperimentLifecycleSql, experiment_id, 1,
                                     "FORMAL_SWITCH_RUN_PARENT_LIFECYCLE_READ_FAILED");
    if (!parent) return std::unexpected(parent.error());
    // Compares the experiment's project with the run's second identifier, also a project. A
    // mismatch is an error, not a lifecycle value.
    if (parent->ids[0] != owner->ids[1]) return fail("FORMAL_SWITCH_RUN_PARENT_PROJECT_MISMATCH");
    lifecycle.parent_chain.push_back({"experiment", experiment_id, parent->deleted_at});
    return lifecycle;
  }

  // Writes the six summaries from the envelope's replacement, each as text or NULL. It does not
  // commit; the caller's transaction decides whether the write stays.
  Result<void> apply_owned_fields(Connection& db, const fs::FormalSwitchImmutableEnvelopeV1& e) const override {
    const auto keys = stable_keys();
    auto values = replacement_map(e.replacement_dto, keys);
    if (!values) return std::unexpected(values.error());
    // The envelope's time, never the clock: a repeated write stores the same values.
    auto updated_at = timestamp_from_envelope(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    const auto failed = [&](const std::string& text) { return fail(std::string(layout_.applier_failed) + ":" + text); };
    auto stmt = db.prepare(layout_.write_sql);
    if (!stmt) return failed(stmt.error().message);
    store::sqlite::Result<void> bound;
    // The default-constructed result counts as success, and the loop stops at the first failed
    // bind. The later steps run only while `bound` holds, so the statement never runs with a
    // missing value and the first error is the one reported.
    for (std::size_t k = 0; k < keys.size() && bound; ++k) {
      const auto& value = values->at(std::string(keys[k]));
      const int index = static_cast<int>(k) + 1;
      bound = value ? stmt->bind_text(index, *value) : stmt->bind_null(index);
    }
    if (bound) bound = stmt->bind_text(7, *updated_at);
    if (bound) bound = stmt->bind_text(8, e.owner_id);
    if (bound) bound = stmt->run();
    if (!bound) return failed(bound.error().message);
    // SQLite counts a matched row even if its values stay the same, so repeating the write still
    // gives 1. Zero means that the owner is gone or already deleted.
    if (db.changes() != 1) return fail(std::string(layout_.applier_cas_failed));
    return {};
  }

 private:
  // The list must hold exactly six keys: apply_owned_fields binds them from ?1 and then uses the
  // fixed places ?7 and ?8.
  std::span<const std::string_view> stable_keys() const {
    return *owner_key_list(layout_.kind, ReferenceManuscriptChannel::Primary, std::nullopt);
  }

  // Not a copy, so the layout must outlive the applier; both layouts are namespace constants.
  const SummaryRowLayout& layout_;
};

}  // namespace

// Built on first use and kept until the program ends, so callers may hold on to the reference or
// its address.
const fs::FormalSwitchOwnerApplierV1& experiment_applier() {
  static const SummaryRowApplier applier(kExperimentLayout);
  return applier;
}

const fs::FormalSwitchOwnerApplierV1& experiment_run_applier() {
  static const SummaryRowApplier applier(kRunLayout);
  return applier;
}

}  // namespace tarvend::switch_bridge
