/*
 * Turns JSON input into the typed input structs of the review operations. A record's reader lists
 * its keys, opens an InputRecordReader over them and makes one read call per key, in the same
 * order. The running position is the sole link between a key and a field, so the list and the
 * calls must change together. The first error is held until finish, which gives out either the
 * filled struct or that error. Arrays go through read_list, which runs an element reader per item;
 * this is how outline sections get into the provision and replace inputs.
 */
#include "review/input_readers.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "common/json.hpp"
#include "common/json_record_fields.hpp"

namespace tarvend::review {

namespace {

using tarvend::json::invalid_type;

// Reads the members of one input record in declared order into typed fields, from an
// object by key or an array by position. The first failure is kept; later reads do
// nothing.
class InputRecordReader {
 public:
  // A failed read of the record is not raised here: the message is stored, fields_ stays empty,
  // and finish reports it. Callers can thus write all their reads without checking in between.
  InputRecordReader(const nlohmann::json& value, std::string_view record, std::span<const std::string_view> keys) {
    auto read = tarvend::json::RecordFields::read(value, record, keys);
    if (read) {
      fields_.emplace(std::move(*read));
    } else {
      error_ = read.error();
    }
  }

  void text(std::string& out) {
    next(out, [](const tarvend::json::RecordFields& f, std::size_t i) { return f.text(i); });
  }
  void optional_text(std::optional<std::string>& out) {
    next(out, [](const tarvend::json::RecordFields& f, std::size_t i) { return f.optional_text(i); });
  }
  void i64(std::int64_t& out) {
    next(out, [](const tarvend::json::RecordFields& f, std::size_t i) { return f.i64(i); });
  }
  // Goes through nested to get at the raw JSON value. The value has to be true or false; 1 or
  // "true" is refused, not converted. The lambda names its return type because its two return
  // statements yield different types.
  void boolean(bool& out) {
    nested(out, [](const nlohmann::json& v) -> Result<bool> {
      if (!v.is_boolean()) return tarvend::fail(invalid_type(v, "a boolean"));
      return v.get<bool>();
    });
  }
  // Lets another reader function handle a member's JSON, so a record can contain lists or records.
  // The lambda may capture by reference, since next calls it before returning.
  template <class T, class Reader>
  void nested(T& out, Reader reader) {
    next(out, [&](const tarvend::json::RecordFields& f, std::size_t i) -> Result<T> {
      auto member = f.member(i);
      if (!member) return tarvend::fail(member.error());
      return reader(**member);
    });
  }

  // Ends a record, so it belongs after the last read. Callers move the struct in, which makes T
  // the plain struct type and moves its contents into the result. After an error the partly filled
  // struct is not returned.
  template <class T>
  Result<T> finish(T&& out) {
    // An empty error_ stands for success, so each failure has to bring a non-empty message.
    if (!error_.empty()) return tarvend::fail(error_);
    return std::forward<T>(out);
  }

 private:
  template <class T, class Read>
  void next(T& out, Read read) {
    // The position moves on with each call, whatever its outcome. In read_complete_action_input
    // the three calls use 0, 1 and 2, so the i64 call reads expectedRevision. If it fails, the
    // call for expectedStage returns at the check below, and the message about expectedRevision is
    // the one reported.
    const std::size_t index = index_++;
    if (!fields_ || !error_.empty()) return;
    auto value = read(*fields_, index);
    if (value) {
      // The field is written only on success; after a failure it keeps its earlier value.
      out = std::move(*value);
    } else {
      error_ = value.error();
    }
  }

  std::optional<tarvend::json::RecordFields> fields_;
  std::size_t index_ = 0;
  std::string error_;
};

// The caller names T, and the reader's type is deduced. The reader runs once per element in array
// order, and the first failure ends the list with that element's message, so no partial vector is
// returned. An empty array gives an empty vector; null or an object is refused.
template <class T, class Reader>
Result<std::vector<T>> read_list(const nlohmann::json& value, Reader reader) {
  if (!value.is_array()) return tarvend::fail(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto read = reader(element);
    if (!read) return tarvend::fail(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// The record name passed to the reader differs from the C++ struct's name. It is text for
// messages, so renaming the struct does not call for changing it.
Result<structured_state::OutlineSection> read_outline_section(const nlohmann::json& value) {
  structured_state::OutlineSection s;
  static constexpr std::array<std::string_view, 2> kKeys = {"key", "content"};
  InputRecordReader r(value, "struct ReviewOutlineSectionRecord", kKeys);
  r.text(s.key);
  r.text(s.content);
  return r.finish(std::move(s));
}

}  // namespace

// Three members are optional: the two deletedAt texts and sourceDeleteActionId. The seventh call,
// at position 6, reads expectedReviewDeletedAt. Most calls here are text, so swapping two of them
// still compiles and puts values in the wrong fields.
Result<PrepareActionInput> read_prepare_action_input(const nlohmann::json& value) {
  PrepareActionInput in;
  // The count must grow with the list. Too many names fail to compile, but a count above the
  // number of names leaves empty keys at the end.
  static constexpr std::array<std::string_view, 17> kKeys = {"lifecycleActionId",
                                                             "operationType",
                                                             "reviewId",
                                                             "projectId",
                                                             "expectedReviewSourceState",
                                                             "expectedReviewUpdatedAt",
                                                             "expectedReviewDeletedAt",
                                                             "targetReviewUpdatedAt",
                                                             "targetReviewDeletedAt",
                                                             "expectedPlanningEpoch",
                                                             "expectedPlanningRevision",
                                                             "plannedCommittedPlanningRevision",
                                                             "planningEffectId",
                                                             "sourceDeleteActionId",
                                                             "exactRecycleEntryId",
                                                             "operationLogEffectId",
                                                             "recycleEffectId"};
  InputRecordReader r(value, "struct PrepareActionInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.text(in.operation_type);
  r.text(in.review_id);
  r.text(in.project_id);
  r.text(in.expected_review_source_state);
  r.text(in.expected_review_updated_at);
  r.optional_text(in.expected_review_deleted_at);
  r.text(in.target_review_updated_at);
  r.optional_text(in.target_review_deleted_at);
  r.text(in.expected_planning_epoch);
  r.text(in.expected_planning_revision);
  r.text(in.planned_committed_planning_revision);
  r.text(in.planning_effect_id);
  r.optional_text(in.source_delete_action_id);
  r.text(in.exact_recycle_entry_id);
  r.text(in.operation_log_effect_id);
  r.text(in.recycle_effect_id);
  return r.finish(std::move(in));
}

Result<CompleteActionInput> read_complete_action_input(const nlohmann::json& value) {
  CompleteActionInput in;
  static constexpr std::array<std::string_view, 3> kKeys = {"lifecycleActionId", "expectedRevision", "expectedStage"};
  InputRecordReader r(value, "struct CompleteActionInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.expected_stage);
  return r.finish(std::move(in));
}

// Two kinds of revision meet here: expectedRevision is read as an integer and
// committedPlanningRevision as text, so a matching object has 4 for the first and "4" for the
// second.
Result<RecordPlanningCommitInput> read_record_planning_commit_input(const nlohmann::json& value) {
  RecordPlanningCommitInput in;
  static constexpr std::array<std::string_view, 5> kKeys = {"lifecycleActionId", "expectedRevision", "expectedStage",
                                                            "committedPlanningEpoch", "committedPlanningRevision"};
  InputRecordReader r(value, "struct RecordPlanningCommitInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.expected_stage);
  r.text(in.committed_planning_epoch);
  r.text(in.committed_planning_revision);
  return r.finish(std::move(in));
}

// The three members ending in Json are optional texts; they are read as strings, and their content
// is not parsed or checked here.
Result<OperationLogEffectInput> read_operation_log_effect_input(const nlohmann::json& value) {
  OperationLogEffectInput in;
  static constexpr std::array<std::string_view, 9> kKeys = {
      "lifecycleActionId", "expectedRevision", "expectedStage", "targetTitle", "summary",
      "impactSummaryJson", "confirmationJson", "feedbackJson",  "createdAt"};
  InputRecordReader r(value, "struct OperationLogEffectInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.expected_stage);
  r.text(in.target_title);
  r.text(in.summary);
  r.optional_text(in.impact_summary_json);
  r.optional_text(in.confirmation_json);
  r.optional_text(in.feedback_json);
  r.text(in.created_at);
  return r.finish(std::move(in));
}

// Here summary may be absent, while the operation log input requires it; title is required.
Result<RecycleCreateEffectInput> read_recycle_create_effect_input(const nlohmann::json& value) {
  RecycleCreateEffectInput in;
  static constexpr std::array<std::string_view, 7> kKeys = {
      "lifecycleActionId", "expectedRevision",       "expectedStage", "title",
      "summary",           "knownImpactSummaryJson", "deletedAt"};
  InputRecordReader r(value, "struct RecycleCreateEffectInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.expected_stage);
  r.text(in.title);
  r.optional_text(in.summary);
  r.optional_text(in.known_impact_summary_json);
  r.text(in.deleted_at);
  return r.finish(std::move(in));
}

// Carries two revisions, one of the action and one of the recycle entry. In the array form ["a1",
// 3, "s", "r1", 7, "d1", "t"], position 1 gives expected_action_revision 3 and position 4 gives
// expected_entry_revision 7.
Result<RecycleRestoreEffectInput> read_recycle_restore_effect_input(const nlohmann::json& value) {
  RecycleRestoreEffectInput in;
  static constexpr std::array<std::string_view, 7> kKeys = {
      "lifecycleActionId",     "expectedActionRevision", "expectedActionStage", "exactRecycleEntryId",
      "expectedEntryRevision", "sourceDeleteActionId",   "restoredAt"};
  InputRecordReader r(value, "struct RecycleRestoreEffectInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_action_revision);
  r.text(in.expected_action_stage);
  r.text(in.exact_recycle_entry_id);
  r.i64(in.expected_entry_revision);
  r.text(in.source_delete_action_id);
  r.text(in.restored_at);
  return r.finish(std::move(in));
}

// terminalResult is the one optional member, so a failure can be reported without it, while
// retryable has to be given as true or false.
Result<RecordActionFailureInput> read_record_action_failure_input(const nlohmann::json& value) {
  RecordActionFailureInput in;
  static constexpr std::array<std::string_view, 6> kKeys = {"lifecycleActionId", "expectedRevision", "expectedStage",
                                                            "errorCode",         "retryable",        "terminalResult"};
  InputRecordReader r(value, "struct RecordActionFailureInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.expected_stage);
  r.text(in.error_code);
  r.boolean(in.retryable);
  r.optional_text(in.terminal_result);
  return r.finish(std::move(in));
}

// No member is optional, unlike in read_prepare_action_input: expectedReviewDeletedAt and
// sourceDeleteActionId are required texts here. Positions 10 and 11 are two integers side by side,
// the recycle entry revision and the plan version, so the order of those two calls matters and the
// compiler does not check it.
Result<permanent_delete::PreparePermanentDeleteInput> read_prepare_permanent_delete_input(const nlohmann::json& value) {
  permanent_delete::PreparePermanentDeleteInput in;
  static constexpr std::array<std::string_view, 20> kKeys = {"lifecycleActionId",
                                                             "reviewId",
                                                             "projectId",
                                                             "expectedReviewUpdatedAt",
                                                             "expectedReviewDeletedAt",
                                                             "expectedPlanningEpoch",
                                                             "expectedPlanningRevision",
                                                             "plannedCommittedPlanningRevision",
                                                             "sourceDeleteActionId",
                                                             "exactRecycleEntryId",
                                                             "expectedRecycleEntryRevision",
                                                             "impactPlanVersion",
                                                             "impactDigest",
                                                             "impactPlanJson",
                                                             "confirmedAt",
                                                             "planningEffectId",
                                                             "operationLogEffectId",
                                                             "bindingCleanupEffectId",
                                                             "fileRefCleanupEffectId",
                                                             "recycleTerminalEffectId"};
  InputRecordReader r(value, "struct PreparePermanentDeleteInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.text(in.review_id);
  r.text(in.project_id);
  r.text(in.expected_review_updated_at);
  r.text(in.expected_review_deleted_at);
  r.text(in.expected_planning_epoch);
  r.text(in.expected_planning_revision);
  r.text(in.planned_committed_planning_revision);
  r.text(in.source_delete_action_id);
  r.text(in.exact_recycle_entry_id);
  r.i64(in.expected_recycle_entry_revision);
  r.i64(in.impact_plan_version);
  r.text(in.impact_digest);
  r.text(in.impact_plan_json);
  r.text(in.confirmed_at);
  r.text(in.planning_effect_id);
  r.text(in.operation_log_effect_id);
  r.text(in.binding_cleanup_effect_id);
  r.text(in.file_ref_cleanup_effect_id);
  r.text(in.recycle_terminal_effect_id);
  return r.finish(std::move(in));
}

// Position 2 holds impactDigest where read_record_planning_commit_input has expectedStage. Both
// are texts, so the two records look alike in array form, and each command has to keep its own
// reader.
Result<permanent_delete::RecordPermanentPlanningCommitInput> read_record_permanent_planning_commit_input(
    const nlohmann::json& value) {
  permanent_delete::RecordPermanentPlanningCommitInput in;
  static constexpr std::array<std::string_view, 5> kKeys = {"lifecycleActionId", "expectedRevision", "impactDigest",
                                                            "committedPlanningEpoch", "committedPlanningRevision"};
  InputRecordReader r(value, "struct RecordPermanentPlanningCommitInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.impact_digest);
  r.text(in.committed_planning_epoch);
  r.text(in.committed_planning_revision);
  return r.finish(std::move(in));
}

Result<permanent_delete::FinalizePermanentDeleteInput> read_finalize_permanent_delete_input(
    const nlohmann::json& value) {
  permanent_delete::FinalizePermanentDeleteInput in;
  static constexpr std::array<std::string_view, 4> kKeys = {"lifecycleActionId", "expectedRevision", "impactDigest",
                                                            "terminalAt"};
  InputRecordReader r(value, "struct FinalizePermanentDeleteInput", kKeys);
  r.text(in.lifecycle_action_id);
  r.i64(in.expected_revision);
  r.text(in.impact_digest);
  r.text(in.terminal_at);
  return r.finish(std::move(in));
}

Result<std::vector<structured_state::OutlineSection>> read_outline_sections(const nlohmann::json& value) {
  return read_list<structured_state::OutlineSection>(value, read_outline_section);
}

// The third member is itself an array: nested passes its JSON to read_outline_sections, and a bad
// section becomes the error of the whole provision record. Since it is read last, an error in
// reviewId or reviewType is reported before it.
Result<structured_state::ProvisionInput> read_provision_input(const nlohmann::json& value) {
  structured_state::ProvisionInput in;
  static constexpr std::array<std::string_view, 3> kKeys = {"reviewId", "reviewType", "outlineSections"};
  InputRecordReader r(value, "struct ProvisionReviewStructuredStateInput", kKeys);
  r.text(in.review_id);
  r.text(in.review_type);
  r.nested(in.outline_sections, read_outline_sections);
  return r.finish(std::move(in));
}

// Nests three levels: list, provision record, sections. One bad section in one record fails the
// entire list, with that section's message.
Result<std::vector<structured_state::ProvisionInput>> read_provision_inputs(const nlohmann::json& value) {
  return read_list<structured_state::ProvisionInput>(value, read_provision_input);
}

// The three expected members come before the new content; the revision among them is an integer,
// while the other two are texts.
Result<structured_state::ReplaceInput> read_replace_input(const nlohmann::json& value) {
  structured_state::ReplaceInput in;
  static constexpr std::array<std::string_view, 6> kKeys = {"reviewId",
                                                            "expectedStructuredRevision",
                                                            "expectedDescriptorIdentity",
                                                            "expectedLifecycleEvidence",
                                                            "reviewType",
                                                            "outlineSections"};
  InputRecordReader r(value, "struct ReplaceReviewStructuredStateInput", kKeys);
  r.text(in.review_id);
  r.i64(in.expected_structured_revision);
  r.text(in.expected_descriptor_identity);
  r.text(in.expected_lifecycle_evidence);
  r.text(in.review_type);
  r.nested(in.outline_sections, read_outline_sections);
  return r.finish(std::move(in));
}

// Elements are not converted: ["a", 5] fails at 5 with a type error and does not give "5". An
// empty string passes.
Result<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
  return read_list<std::string>(value, [](const nlohmann::json& element) -> Result<std::string> {
    if (!element.is_string()) return tarvend::fail(invalid_type(element, "a string"));
    return element.get<std::string>();
  });
}

}  // namespace tarvend::review
