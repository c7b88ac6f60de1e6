/*
 * Turns the JSON arguments of the commands into typed input records. A reader passes its key list
 * to RecordFields and then takes the values by their position in that list, so the list and the
 * record's fields must keep the same order. Records made of texts alone go through all_texts, and
 * two records that also hold an array are read field by field. The first failure is returned as it
 * is, and no half-filled record leaves a reader. Beyond shape, little is judged here: ids, times
 * and digests pass on as plain texts.
 */
#include "experiment/input_readers.hpp"

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::experiment {

namespace {

using tarvend::json::invalid_type;

using tarvend::json::RecordFields;

// Reads a record whose members are all texts, in key order.
template <std::size_t N>
Result<std::array<std::string, N>> all_texts(const nlohmann::json& value, std::string_view record,
                                             const std::array<std::string_view, N>& keys) {
  // A wrong overall shape ends the read here, before any single value is looked at; `record` is
  // the name that such an error shows.
  auto fields = RecordFields::read(value, record, keys);
  if (!fields) return fail(fields.error());
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    // Values are taken in key order, so of two bad members the one earlier in the key list is
    // reported.
    auto text = fields->text(i);
    if (!text) return fail(text.error());
    out[i] = std::move(*text);
  }
  return out;
}

// The positions in these lists are what the readers index by. As nearly all the values are texts,
// swapping two keys would still compile and would silently cross two fields, such as an owner id
// and a time.
constexpr std::array<std::string_view, 2> kOwnerKeys = {"ownerType", "ownerId"};
constexpr std::array<std::string_view, 4> kMutationKeys = {"ownerType", "ownerId", "occurredAt", "operationId"};
constexpr std::array<std::string_view, 5> kIssueKeys = {"ownerType", "ownerId", "expectedStateDigest",
                                                        "sessionDigest", "externalDependencyDigest"};
constexpr std::array<std::string_view, 3> kHardDeleteKeys = {"preflightToken", "occurredAt", "operationId"};
constexpr std::array<std::string_view, 4> kAddKeys = {"relationId", "experimentId", "runId", "occurredAt"};
constexpr std::array<std::string_view, 3> kRemoveKeys = {"experimentId", "runId", "occurredAt"};
constexpr std::array<std::string_view, 3> kOrderKeys = {"experimentId", "orderedRunIds", "occurredAt"};
constexpr std::array<std::string_view, 3> kRelationCleanupKeys = {"ownerType", "ownerId", "occurredAt"};
constexpr std::array<std::string_view, 5> kFileRefCleanupKeys = {"runId", "parentExperimentId", "targetFileRefIds",
                                                                 "operationId", "occurredAt"};

}  // namespace

// The owner type stays an unchecked text, so an unknown one passes here and is left to the code
// that uses the record.
Result<LifecycleOwnerInput> read_lifecycle_owner_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct LifecycleOwnerInput", kOwnerKeys);
  if (!t) return fail(t.error());
  return LifecycleOwnerInput{std::move((*t)[0]), std::move((*t)[1])};
}

Result<LifecycleMutationInput> read_lifecycle_mutation_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct LifecycleMutationInput", kMutationKeys);
  if (!t) return fail(t.error());
  return LifecycleMutationInput{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2]), std::move((*t)[3])};
}

// The expected state digest is kept unchanged, because issuing a token compares it for equality
// with a freshly computed one.
Result<LifecycleTokenIssueInput> read_lifecycle_token_issue_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct LifecycleTokenIssueInput", kIssueKeys);
  if (!t) return fail(t.error());
  return LifecycleTokenIssueInput{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2]), std::move((*t)[3]),
                                  std::move((*t)[4])};
}

// The record names no owner: a confirmation takes the owner type and id from the stored token.
Result<HardMetadataDeleteInput> read_hard_metadata_delete_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct HardMetadataDeleteInput", kHardDeleteKeys);
  if (!t) return fail(t.error());
  return HardMetadataDeleteInput{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2])};
}

Result<AddRepresentativeRunInput> read_add_representative_run_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct AddRepresentativeRunInput", kAddKeys);
  if (!t) return fail(t.error());
  return AddRepresentativeRunInput{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2]), std::move((*t)[3])};
}

// Without a relation id the positions shift by one against the add record: the experiment id is at
// 0 here and at 1 there.
Result<RemoveRepresentativeRunInput> read_remove_representative_run_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct RemoveRepresentativeRunInput", kRemoveKeys);
  if (!t) return fail(t.error());
  return RemoveRepresentativeRunInput{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2])};
}

Result<SetRepresentativeRunOrderInput> read_set_representative_run_order_input(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct SetRepresentativeRunOrderInput", kOrderKeys);
  if (!fields) return fail(fields.error());
  auto experiment_id = fields->text(0);
  if (!experiment_id) return fail(experiment_id.error());
  // Position 1 is the array of run ids. Its order is kept, and this reader sets no length for it
  // and does not look for duplicates.
  auto ordered = fields->texts(1);
  if (!ordered) return fail(ordered.error());
  auto occurred_at = fields->text(2);
  if (!occurred_at) return fail(occurred_at.error());
  return SetRepresentativeRunOrderInput{std::move(*experiment_id), std::move(*ordered), std::move(*occurred_at)};
}

Result<CleanupRepresentativeRunRelationsInput> read_cleanup_representative_run_relations_input(const nlohmann::json& value) {
  auto t = all_texts(value, "struct CleanupRepresentativeRunRelationsInput", kRelationCleanupKeys);
  if (!t) return fail(t.error());
  // Left unset because each branch below either assigns it or returns. The match is exact, so
  // "Experiment" is refused. All three texts have been read by now, so a malformed time is
  // reported before an unknown owner type.
  RepresentativeRelationOwnerType owner_type;
  if ((*t)[0] == "experiment") {
    owner_type = RepresentativeRelationOwnerType::Experiment;
  } else if ((*t)[0] == "experimentRun") {
    owner_type = RepresentativeRelationOwnerType::ExperimentRun;
  } else {
    return fail("unknown variant `" + tarvend::json::excerpt((*t)[0]) + "`, expected `experiment` or `experimentRun`");
  }
  return CleanupRepresentativeRunRelationsInput{owner_type, std::move((*t)[1]), std::move((*t)[2])};
}

Result<ExperimentRunFileRefCleanupInput> read_experiment_run_file_ref_cleanup_input(const nlohmann::json& value) {
  auto fields = RecordFields::read(value, "struct ExperimentRunFileRefCleanupInput", kFileRefCleanupKeys);
  if (!fields) return fail(fields.error());
  ExperimentRunFileRefCleanupInput input;
  // The pairs hold pointers into `input`, so the loop fills the record itself. The two loops go
  // around position 2, the array, which keeps errors in key order.
  for (auto [index, into] : {std::pair{0, &input.run_id}, std::pair{1, &input.parent_experiment_id}}) {
    auto text = fields->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  auto targets = fields->texts(2);
  if (!targets) return fail(targets.error());
  // The size must be checked before both elements are taken below. One target gives "invalid
  // length 1, expected an array of length 2"; two equal ids pass this check.
  if (targets->size() != 2) {
    return fail("invalid length " + std::to_string(targets->size()) + ", expected an array of length 2");
  }
  input.target_file_ref_ids = {std::move((*targets)[0]), std::move((*targets)[1])};
  for (auto [index, into] : {std::pair{3, &input.operation_id}, std::pair{4, &input.occurred_at}}) {
    auto text = fields->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  return input;
}

}  // namespace tarvend::experiment
