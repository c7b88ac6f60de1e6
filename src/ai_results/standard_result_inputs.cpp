/*
 * Turns the JSON of a settlement's batch into typed records and stops at the first value that does
 * not fit. The batch reader opens the outer record and hands each element of `results` to the
 * result reader; both address members by their position in a key table, not by name. Only the
 * shape is settled here: the rules on the content are applied later, when the store validates the
 * finished batch.
 */
#include "ai_results/standard_result_inputs.hpp"

#include <array>

#include "common/json.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::ai_results {

namespace {

// The positions in these two tables are the numbers passed to the record below, so moving or
// inserting a key shifts them: in the second table 9 is targetSnapshotFingerprint, which is what
// optional_text(9) reads.
constexpr std::array<std::string_view, 3> kNewBatchKeys = {"id", "results", "createdAt"};
constexpr std::array<std::string_view, 11> kNewResultKeys = {
    "id",     "ordinal",         "category",       "action",
    "target", "source",          "originalPayload", "visiblePayload",
    "visiblePayloadFingerprint", "targetSnapshotFingerprint", "validationIssues"};

Result<NewAIStandardResultInput> read_new_standard_result_input(const nlohmann::json& value) {
  auto record = json::RecordFields::read(value, "struct NewAIStandardResultInput", kNewResultKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  NewAIStandardResultInput input;
  auto id = record->text(0);
  if (!id) return fail(id.error());
  input.id = std::move(*id);
  auto ordinal = record->i64(1);
  if (!ordinal) return fail(ordinal.error());
  input.ordinal = *ordinal;
  for (auto [index, into] : {std::pair{2, &input.category}, std::pair{3, &input.action},
                             std::pair{8, &input.visible_payload_fingerprint}}) {
    auto text = record->text(static_cast<std::size_t>(index));
    if (!text) return fail(text.error());
    *into = std::move(*text);
  }
  // These five are copied as whole JSON values, with no demand on their type in this loop, and the
  // copies do not depend on the settlement's document staying alive.
  for (auto [index, into] : {std::pair{4, &input.target}, std::pair{5, &input.source},
                             std::pair{6, &input.original_payload}, std::pair{7, &input.visible_payload},
                             std::pair{10, &input.validation_issues}}) {
    auto member = record->member(static_cast<std::size_t>(index));
    if (!member) return fail(member.error());
    *into = **member;
  }
  // An absent fingerprint stays an empty optional, which the store later writes as SQL NULL.
  auto snapshot = record->optional_text(9);
  if (!snapshot) return fail(snapshot.error());
  input.target_snapshot_fingerprint = std::move(*snapshot);
  return input;
}

}  // namespace

Result<NewAIStandardResultBatchInput> read_new_standard_result_batch_input(const nlohmann::json& value) {
  auto record = json::RecordFields::read(value, "struct NewAIStandardResultBatchInput", kNewBatchKeys,
                                         json::UnlistedMembers::Refused);
  if (!record) return fail(record.error());
  NewAIStandardResultBatchInput batch;
  auto id = record->text(0);
  if (!id) return fail(id.error());
  batch.id = std::move(*id);
  auto results = record->member(1);
  if (!results) return fail(results.error());
  // Needed before the loop, since iterating a JSON null yields nothing and would pass for an empty
  // batch, and iterating an object would walk its values.
  if (!(*results)->is_array()) return fail(json::invalid_type(**results, "a sequence"));
  for (const auto& element : **results) {
    auto result = read_new_standard_result_input(element);
    if (!result) return fail(result.error());
    batch.results.push_back(std::move(*result));
  }
  auto created_at = record->text(2);
  if (!created_at) return fail(created_at.error());
  batch.created_at = std::move(*created_at);
  return batch;
}

}  // namespace tarvend::ai_results
