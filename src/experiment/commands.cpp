/*
 * Turns command calls into calls of the experiment lifecycle operations and turns their results
 * into reply objects. A handler binds its arguments from the invocation, runs one operation and
 * hands the Result to reply_with with a function that builds the value, so success and failure
 * part in one place. The builders in the unnamed namespace work on plain result structs and build
 * on one another, from lists of texts up to an aggregate with nested outlines. The keys they write
 * are the shape the receiver sees, so renaming one changes the answer. The token store that two
 * handlers use comes from the invocation.
 */
#include "experiment/commands.hpp"

#include <nlohmann/json.hpp>

#include "experiment/input_readers.hpp"

namespace tarvend::experiment::commands {

using app::Reply;
using app::Value;

namespace {

// A missing text becomes an explicit null, so its key stays in the object and a reader can tell an
// absent text (null) from an empty one ("").
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Keeps the order and any duplicates of the input; an empty vector gives an empty array, not null.
Value text_list(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// Entries keep their order and are not merged or filtered: two entries of one kind stay two
// objects, and one with a count of 0 is still listed.
Value dependency_list(const std::vector<DependencyCount>& list) {
  Value out = Value::array();
  for (const auto& dependency : list) {
    Value item = Value::object();
    item["kind"] = dependency.kind;
    item["count"] = dependency.count;
    out.push_back(std::move(item));
  }
  return out;
}

// The binding, file reference and relation counts are taken from the sizes of the very lists sent
// beside them, so a count cannot disagree with its list: three binding ids give a bindingCount of
// 3. The metric count has no list here and is passed on as the operation gave it.
Value preflight_value(const LifecyclePreflight& p) {
  Value out = Value::object();
  out["ownerType"] = p.owner_type;
  out["ownerId"] = p.owner_id;
  out["deleted"] = p.deleted;
  out["ownerRevision"] = p.owner_revision;
  out["deletedAt"] = optional_text(p.deleted_at);
  out["blockingDependencies"] = dependency_list(p.blocking_dependencies);
  out["cleanableRelations"] = dependency_list(p.cleanable_relations);
  out["bindingIds"] = text_list(p.binding_ids);
  out["fileRefIds"] = text_list(p.file_ref_ids);
  out["representativeRelationIds"] = text_list(p.representative_relation_ids);
  out["bindingCount"] = static_cast<std::uint64_t>(p.binding_ids.size());
  out["fileRefCount"] = static_cast<std::uint64_t>(p.file_ref_ids.size());
  out["metricCount"] = p.metric_count;
  out["representativeRelationCount"] = static_cast<std::uint64_t>(p.representative_relation_ids.size());
  // A literal 0, not read from the preflight. The same key is fixed in mutation_value and in the
  // file reference cleanup reply, so each has to be changed by hand if its operation starts to act
  // on files.
  out["physicalFileActionCount"] = 0;
  out["stateDigest"] = p.state_digest;
  return out;
}

// Built only for a result that holds a value, which is why the status can be a fixed text; a
// failure goes out through reply_with's other branch. Whether anything was altered is told by
// `changed`, not by the status.
Value mutation_value(const LifecycleMutationResult& r) {
  Value out = Value::object();
  out["status"] = "success";
  out["ownerType"] = r.owner_type;
  out["ownerId"] = r.owner_id;
  out["changed"] = r.changed;
  out["operationLogId"] = optional_text(r.operation_log_id);
  out["physicalFileActionCount"] = 0;
  return out;
}

Value relation_value(const RepresentativeRunRelationRow& row) {
  Value out = Value::object();
  out["id"] = row.id;
  out["experimentId"] = row.experiment_id;
  out["runId"] = row.run_id;
  out["sortOrder"] = row.sort_order;
  out["createdAt"] = row.created_at;
  out["updatedAt"] = row.updated_at;
  return out;
}

Value relation_list(const std::vector<RepresentativeRunRelationRow>& rows) {
  Value out = Value::array();
  for (const auto& row : rows) out.push_back(relation_value(row));
  return out;
}

// Each run's outline is built first and then moved into the run's object, and that object into the
// list, so the nested values are not copied. The runs keep the order of the aggregate: nothing is
// sorted by sortOrder here.
Value aggregate_value(const RepresentativeRunAggregate& aggregate) {
  Value items = Value::array();
  for (const auto& item : aggregate.representative_runs) {
    const auto& o = item.structured_outline;
    Value outline = Value::object();
    outline["conditionSummary"] = optional_text(o.condition_summary);
    outline["variableParameterSummary"] = optional_text(o.variable_parameter_summary);
    outline["methodSummary"] = optional_text(o.method_summary);
    outline["resultSummary"] = optional_text(o.result_summary);
    outline["conclusion"] = optional_text(o.conclusion);
    outline["summaryOther"] = optional_text(o.summary_other);
    Value value = Value::object();
    value["relationId"] = item.relation_id;
    value["runId"] = item.run_id;
    value["displayTitle"] = item.display_title;
    value["rating"] = optional_text(item.rating);
    value["sortOrder"] = item.sort_order;
    value["structuredOutline"] = std::move(outline);
    items.push_back(std::move(value));
  }
  Value out = Value::object();
  out["experimentId"] = aggregate.experiment_id;
  // Counted from the aggregate, not from `items`; the two agree because the loop pushes one item
  // for each run and skips none.
  out["representativeRunCount"] = static_cast<std::uint64_t>(aggregate.representative_runs.size());
  out["representativeRuns"] = std::move(items);
  return out;
}

// The builder runs only where the result holds a value, so builders need no error case of their
// own. On failure the operation's error text is passed on unchanged, with any code it starts with.
template <class T, class ToValue>
Reply reply_with(const Result<T>& result, ToValue&& to_value) {
  if (!result) return app::reject_text(result.error());
  return app::ok(to_value(*result));
}

}  // namespace

Reply db_inspect_experiment_run_lifecycle(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<LifecycleOwnerInput>("input", read_lifecycle_owner_input));
  // The `experiment::` qualifier is needed in these calls: the handler has the same name as the
  // operation, and an unqualified name would find the handler in this namespace first.
  return reply_with(experiment::db_inspect_experiment_run_lifecycle(inv.app(), input), preflight_value);
}

Reply db_soft_delete_experiment_run_metadata(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<LifecycleMutationInput>("input", read_lifecycle_mutation_input));
  // Soft delete and restore read the same input type and answer in the same shape, so a change to
  // that reader or to mutation_value reaches both.
  return reply_with(experiment::db_soft_delete_experiment_run_metadata(inv.app(), input), mutation_value);
}

Reply db_restore_experiment_run_metadata(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<LifecycleMutationInput>("input", read_lifecycle_mutation_input));
  return reply_with(experiment::db_restore_experiment_run_metadata(inv.app(), input), mutation_value);
}

Reply db_issue_experiment_run_lifecycle_preflight_token(app::Invocation& inv) {
  // Issuing and confirming ask for the store under the same name, "tokenStore". Both names have to
  // stay the same for the confirming command to look in the store that the issuing one was given.
  TARVEND_ARG(store, inv.state<LifecycleTokenStore>("tokenStore"));
  TARVEND_ARG(input, inv.record<LifecycleTokenIssueInput>("input", read_lifecycle_token_issue_input));
  return reply_with(experiment::db_issue_experiment_run_lifecycle_preflight_token(inv.app(), *store, input),
                    [](const LifecycleIssuedToken& token) {
                      Value out = Value::object();
                      out["preflightToken"] = token.preflight_token;
                      out["expiresAtUnixMs"] = token.expires_at_unix_ms;
                      return out;
                    });
}

Reply db_confirm_experiment_run_hard_metadata_delete(app::Invocation& inv) {
  // Takes the same store as the issuing handler, but answers as the other mutations do, through
  // mutation_value.
  TARVEND_ARG(store, inv.state<LifecycleTokenStore>("tokenStore"));
  TARVEND_ARG(input, inv.record<HardMetadataDeleteInput>("input", read_hard_metadata_delete_input));
  return reply_with(experiment::db_confirm_experiment_run_hard_metadata_delete(inv.app(), *store, input),
                    mutation_value);
}

Reply db_add_representative_run(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<AddRepresentativeRunInput>("input", read_add_representative_run_input));
  return reply_with(experiment::db_add_representative_run(inv.app(), input), relation_value);
}

Reply db_remove_representative_run(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<RemoveRepresentativeRunInput>("input", read_remove_representative_run_input));
  return reply_with(experiment::db_remove_representative_run(inv.app(), input), relation_value);
}

Reply db_set_representative_run_order(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<SetRepresentativeRunOrderInput>("input", read_set_representative_run_order_input));
  // The reply carries the list of relations as well as the flag, so the receiver gets the
  // relations also where `changed` is false.
  return reply_with(experiment::db_set_representative_run_order(inv.app(), input),
                    [](const SetRepresentativeRunOrderResult& result) {
                      Value out = Value::object();
                      out["representativeRuns"] = relation_list(result.representative_runs);
                      out["changed"] = result.changed;
                      return out;
                    });
}

Reply db_list_representative_runs(app::Invocation& inv) {
  // The two reading commands take a bare text argument instead of an input record, so the id
  // stands under its own key and not inside "input".
  TARVEND_ARG(experiment_id, inv.text("experimentId"));
  return reply_with(experiment::db_list_representative_runs(inv.app(), experiment_id), relation_list);
}

Reply db_get_representative_run_aggregate(app::Invocation& inv) {
  TARVEND_ARG(experiment_id, inv.text("experimentId"));
  return reply_with(experiment::db_get_representative_run_aggregate(inv.app(), experiment_id), aggregate_value);
}

Reply db_cleanup_representative_run_relations(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<CleanupRepresentativeRunRelationsInput>(
                         "input", read_cleanup_representative_run_relations_input));
  return reply_with(experiment::db_cleanup_representative_run_relations(inv.app(), input),
                    [](const CleanupRepresentativeRunRelationsResult& result) {
                      Value out = Value::object();
                      // Counts removed relations, not the experiments or runs they belonged to;
                      // those two lists come from the result as they are and may differ in length
                      // from this count.
                      out["removedCount"] = static_cast<std::uint64_t>(result.relation_ids.size());
                      out["relationIds"] = text_list(result.relation_ids);
                      out["experimentIds"] = text_list(result.experiment_ids);
                      out["runIds"] = text_list(result.run_ids);
                      return out;
                    });
}

Reply db_cleanup_experiment_run_file_refs(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<ExperimentRunFileRefCleanupInput>("input", read_experiment_run_file_ref_cleanup_input));
  return reply_with(experiment::db_cleanup_experiment_run_file_refs(inv.app(), input),
                    [](const ExperimentRunFileRefCleanupSuccess& success) {
                      Value out = Value::object();
                      out["status"] = "success";
                      out["runId"] = success.run_id;
                      out["parentExperimentId"] = success.parent_experiment_id;
                      // The cleanup works on exactly two file references, so both are written by
                      // index and the array has two elements, in the order of the request's ids.
                      out["deletedFileRefIds"] = Value::array({success.deleted_file_ref_ids[0],
                                                               success.deleted_file_ref_ids[1]});
                      out["operationLogId"] = success.operation_log_id;
                      out["physicalFileActionCount"] = 0;
                      out["parentPhysicalFilesUnchanged"] = true;
                      return out;
                    });
}

}  // namespace tarvend::experiment::commands
