#pragma once
// The review lifecycle's stored vocabularies: operation types, stages with their
// rank, terminal results, permanent-delete target kinds and dispositions, and the
// review types of the structured state with their descriptor identities.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "store/enum_text.hpp"

namespace tarvend::review {

enum class LifecycleOperationType { SoftDelete, Restore, PermanentDelete };

// Declared in rank order: prepared 0 ... completed 4.
enum class LifecycleStage { Prepared, PlanningCommitted, OperationLogRecorded, RecycleEffectRecorded, Completed };

enum class LifecycleTerminalResult {
  Completed,
  CancelledBeforeMutation,
  PlanningConflict,
  IdentityConflict,
  SourceStateConflict,
  RecycleEntryConflict,
  AlreadyTerminalByOtherAction,
  NonRetryableFailure,
  ImpactPlanConflict,  // admitted from step 51 on; nothing writes it
};

enum class PermanentDeleteTargetKind { Binding, FileRef, EntityLink, ChangeLog };
enum class PermanentDeleteDisposition { Delete, Sanitize, KeepAuditOnly, PermanentlyTerminalize };

enum class ReviewType { Stage, Periodic, ExperimentComparison, LiteratureComparison, Custom };

template <class E>
constexpr std::string_view as_str(E value) {
  return store::enum_text(value);
}

template <class E>
constexpr std::optional<E> parse(std::string_view text) {
  return store::enum_from_text<E>(text);
}

// The rank of a stage text (0 to 4), or none for any other text.
std::optional<int> stage_rank(std::string_view stage);

// "review/primary/" + type + "/v1".
std::string descriptor_identity(ReviewType type);

}  // namespace tarvend::review

template <>
struct tarvend::store::EnumTexts<tarvend::review::LifecycleOperationType> {
  static constexpr std::array texts{"review_soft_delete"sv, "review_restore"sv, "review_permanent_delete"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::review::LifecycleStage> {
  static constexpr std::array texts{"prepared"sv, "planning_committed"sv, "operation_log_recorded"sv,
                                    "recycle_effect_recorded"sv, "completed"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::review::LifecycleTerminalResult> {
  static constexpr std::array texts{"completed"sv,
                                    "cancelled_before_mutation"sv,
                                    "planning_conflict"sv,
                                    "identity_conflict"sv,
                                    "source_state_conflict"sv,
                                    "recycle_entry_conflict"sv,
                                    "already_terminal_by_other_action"sv,
                                    "non_retryable_failure"sv,
                                    "impact_plan_conflict"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::review::PermanentDeleteTargetKind> {
  static constexpr std::array texts{"binding"sv, "file_ref"sv, "entity_link"sv, "change_log"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::review::PermanentDeleteDisposition> {
  static constexpr std::array texts{"DELETE"sv, "SANITIZE"sv, "KEEP_AUDIT_ONLY"sv, "PERMANENTLY_TERMINALIZE"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::review::ReviewType> {
  static constexpr std::array texts{"stage"sv, "periodic"sv, "experiment_comparison"sv, "literature_comparison"sv,
                                    "custom"sv};
};
