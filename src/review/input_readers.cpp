#include "review/input_readers.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::review {

namespace {

using tarvend::json::invalid_type;

// Reads the members of one input record in declared order, from an object by key or
// from an array by position. The first failure is kept; later reads do nothing.
class InputRecordReader {
 public:
  InputRecordReader(const nlohmann::json& value, std::string_view record, std::size_t field_count)
      : value_(value), by_position_(value.is_array()) {
    if (by_position_) {
      if (value.size() != field_count) {
        error_ = "invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) + " with " +
                 std::to_string(field_count) + " elements";
      }
    } else if (!value.is_object()) {
      error_ = invalid_type(value, record);
    }
  }

  void text(std::string_view key, std::string& out) {
    if (const auto* v = next(key, true)) {
      if (!v->is_string()) return fail(invalid_type(*v, "a string"));
      out = v->get<std::string>();
    }
  }
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    const auto* v = next(key, false);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return fail(invalid_type(*v, "a string"));
    out = v->get<std::string>();
  }
  void i64(std::string_view key, std::int64_t& out) {
    if (const auto* v = next(key, true)) {
      auto read = tarvend::json::read_i64(*v);
      if (!read) return fail(read.error());
      out = *read;
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const auto* v = next(key, true)) {
      if (!v->is_boolean()) return fail(invalid_type(*v, "a boolean"));
      out = v->get<bool>();
    }
  }
  template <class T, class Reader>
  void nested(std::string_view key, T& out, Reader reader) {
    if (const auto* v = next(key, true)) {
      auto read = reader(*v);
      if (!read) return fail(read.error());
      out = std::move(*read);
    }
  }

  template <class T>
  Result<T> finish(T&& out) {
    if (!error_.empty()) return tarvend::fail(error_);
    return std::forward<T>(out);
  }

 private:
  // The next member, or null when reading stopped or an optional member is absent.
  const nlohmann::json* next(std::string_view key, bool required) {
    const std::size_t index = index_++;
    if (!error_.empty()) return nullptr;
    if (by_position_) return &value_[index];
    const auto it = value_.find(key);
    if (it == value_.end()) {
      if (required) fail("missing field `" + std::string(key) + "`");
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  const nlohmann::json& value_;
  bool by_position_;
  std::size_t index_ = 0;
  std::string error_;
};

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

Result<structured_state::OutlineSection> read_outline_section(const nlohmann::json& value) {
  structured_state::OutlineSection s;
  InputRecordReader r(value, "struct ReviewOutlineSectionRecord", 2);
  r.text("key", s.key);
  r.text("content", s.content);
  return r.finish(std::move(s));
}

}  // namespace

Result<PrepareActionInput> read_prepare_action_input(const nlohmann::json& value) {
  PrepareActionInput in;
  InputRecordReader r(value, "struct PrepareActionInput", 17);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.text("operationType", in.operation_type);
  r.text("reviewId", in.review_id);
  r.text("projectId", in.project_id);
  r.text("expectedReviewSourceState", in.expected_review_source_state);
  r.text("expectedReviewUpdatedAt", in.expected_review_updated_at);
  r.optional_text("expectedReviewDeletedAt", in.expected_review_deleted_at);
  r.text("targetReviewUpdatedAt", in.target_review_updated_at);
  r.optional_text("targetReviewDeletedAt", in.target_review_deleted_at);
  r.text("expectedPlanningEpoch", in.expected_planning_epoch);
  r.text("expectedPlanningRevision", in.expected_planning_revision);
  r.text("plannedCommittedPlanningRevision", in.planned_committed_planning_revision);
  r.text("planningEffectId", in.planning_effect_id);
  r.optional_text("sourceDeleteActionId", in.source_delete_action_id);
  r.text("exactRecycleEntryId", in.exact_recycle_entry_id);
  r.text("operationLogEffectId", in.operation_log_effect_id);
  r.text("recycleEffectId", in.recycle_effect_id);
  return r.finish(std::move(in));
}

Result<CompleteActionInput> read_complete_action_input(const nlohmann::json& value) {
  CompleteActionInput in;
  InputRecordReader r(value, "struct CompleteActionInput", 3);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.i64("expectedRevision", in.expected_revision);
  r.text("expectedStage", in.expected_stage);
  return r.finish(std::move(in));
}

Result<RecordPlanningCommitInput> read_record_planning_commit_input(const nlohmann::json& value) {
  RecordPlanningCommitInput in;
  InputRecordReader r(value, "struct RecordPlanningCommitInput", 5);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.i64("expectedRevision", in.expected_revision);
  r.text("expectedStage", in.expected_stage);
  r.text("committedPlanningEpoch", in.committed_planning_epoch);
  r.text("committedPlanningRevision", in.committed_planning_revision);
  return r.finish(std::move(in));
}

Result<OperationLogEffectInput> read_operation_log_effect_input(const nlohmann::json& value) {
  OperationLogEffectInput in;
  InputRecordReader r(value, "struct OperationLogEffectInput", 9);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.i64("expectedRevision", in.expected_revision);
  r.text("expectedStage", in.expected_stage);
  r.text("targetTitle", in.target_title);
  r.text("summary", in.summary);
  r.optional_text("impactSummaryJson", in.impact_summary_json);
  r.optional_text("confirmationJson", in.confirmation_json);
  r.optional_text("feedbackJson", in.feedback_json);
  r.text("createdAt", in.created_at);
  return r.finish(std::move(in));
}

Result<RecycleCreateEffectInput> read_recycle_create_effect_input(const nlohmann::json& value) {
  RecycleCreateEffectInput in;
  InputRecordReader r(value, "struct RecycleCreateEffectInput", 7);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.i64("expectedRevision", in.expected_revision);
  r.text("expectedStage", in.expected_stage);
  r.text("title", in.title);
  r.optional_text("summary", in.summary);
  r.optional_text("knownImpactSummaryJson", in.known_impact_summary_json);
  r.text("deletedAt", in.deleted_at);
  return r.finish(std::move(in));
}

Result<RecycleRestoreEffectInput> read_recycle_restore_effect_input(const nlohmann::json& value) {
  RecycleRestoreEffectInput in;
  InputRecordReader r(value, "struct RecycleRestoreEffectInput", 7);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.i64("expectedActionRevision", in.expected_action_revision);
  r.text("expectedActionStage", in.expected_action_stage);
  r.text("exactRecycleEntryId", in.exact_recycle_entry_id);
  r.i64("expectedEntryRevision", in.expected_entry_revision);
  r.text("sourceDeleteActionId", in.source_delete_action_id);
  r.text("restoredAt", in.restored_at);
  return r.finish(std::move(in));
}

Result<RecordActionFailureInput> read_record_action_failure_input(const nlohmann::json& value) {
  RecordActionFailureInput in;
  InputRecordReader r(value, "struct RecordActionFailureInput", 6);
  r.text("lifecycleActionId", in.lifecycle_action_id);
  r.i64("expectedRevision", in.expected_revision);
  r.text("expectedStage", in.expected_stage);
  r.text("errorCode", in.error_code);
  r.boolean("retryable", in.retryable);
  r.optional_text("terminalResult", in.terminal_result);
  return r.finish(std::move(in));
}

Result<std::vector<structured_state::OutlineSection>> read_outline_sections(const nlohmann::json& value) {
  return read_list<structured_state::OutlineSection>(value, read_outline_section);
}

Result<structured_state::ProvisionInput> read_provision_input(const nlohmann::json& value) {
  structured_state::ProvisionInput in;
  InputRecordReader r(value, "struct ProvisionReviewStructuredStateInput", 3);
  r.text("reviewId", in.review_id);
  r.text("reviewType", in.review_type);
  r.nested("outlineSections", in.outline_sections, read_outline_sections);
  return r.finish(std::move(in));
}

Result<std::vector<structured_state::ProvisionInput>> read_provision_inputs(const nlohmann::json& value) {
  return read_list<structured_state::ProvisionInput>(value, read_provision_input);
}

Result<structured_state::ReplaceInput> read_replace_input(const nlohmann::json& value) {
  structured_state::ReplaceInput in;
  InputRecordReader r(value, "struct ReplaceReviewStructuredStateInput", 6);
  r.text("reviewId", in.review_id);
  r.i64("expectedStructuredRevision", in.expected_structured_revision);
  r.text("expectedDescriptorIdentity", in.expected_descriptor_identity);
  r.text("expectedLifecycleEvidence", in.expected_lifecycle_evidence);
  r.text("reviewType", in.review_type);
  r.nested("outlineSections", in.outline_sections, read_outline_sections);
  return r.finish(std::move(in));
}

Result<std::vector<std::string>> read_text_list(const nlohmann::json& value) {
  return read_list<std::string>(value, [](const nlohmann::json& element) -> Result<std::string> {
    if (!element.is_string()) return tarvend::fail(invalid_type(element, "a string"));
    return element.get<std::string>();
  });
}

}  // namespace tarvend::review
