#pragma once
// The provisioning contract's enumerations and the journal's own stored
// vocabularies. Each value has a fixed position and one stored text; the CHECK
// constraints of the step-41 tables admit exactly these texts.
#include <expected>
#include <string>
#include <string_view>

#include "store/enum_text.hpp"

namespace tarvend::provisioning_journal {

// The fixed failure text of every parse.
inline constexpr const char* kEnumDecodeInvalid = "enum-decode-invalid";

enum class DurableStepKind {
  EnsureDirectory,
  EnsureManuscript,
  RegisterFolderFileref,
  RegisterManuscriptFileref,
  EstablishBinding,
  ConvergeDefaultCurrent,
  ConvergeOwnerMetadata,
};
enum class DurableStepScope { Primary, LiteratureAggregate, LiteratureOutline, DedicatedNotes };
enum class PlanTemplateKind {
  ManagedPrimary,
  ExperimentPrimary,
  ExperimentRunPrimary,
  LiteratureAggregate,
  LiteratureChannel,
};
enum class DurablePlanIntent { CreateDefault, Retry, Repair, Recover };
enum class DurableStepBoundary { Intended, Started, EffectObserved, ReadbackVerified, Converged };
enum class DurablePlanOwnerType {
  Experiment,
  ExperimentRun,
  Literature,
  Review,
  ResultItem,
  Finding,
  OutputCandidate,
  OutputGap,
  ResearchOutput,
};
enum class DurablePlanScopeKind { Channel, LiteratureAggregate, LiteratureChild };
enum class DurableManuscriptChannel { Primary, LiteratureOutline, DedicatedNotes };
enum class DurableStepEffectOutcome { Unobserved, Created, Reused, Updated, Preserved, NoEffectProven };
enum class DurableStepReadbackOutcome {
  NotRun,
  EffectObserved,
  Verified,
  VerifiedAbsent,
  WrongType,
  IdentityMismatch,
  ContainmentFailed,
  Conflict,
  Unavailable,
};
enum class ProvisioningNextAction { None, Retry, Repair, Recover, LifecycleDecision, Stop };
enum class ProvisioningResultClassification {
  Completed,
  Retryable,
  RepairRequired,
  ProvisioningRecoveryRequired,
  LifecycleDecisionRequired,
  Blocked,
};

// The journal's own vocabularies of the step-41 tables.
enum class PlanFingerprintProfile { RestrictedJcsSha256V1 };
enum class LiteratureDefaultReadiness { Ready, NotReady, NotVerified };
enum class LiteratureChildSummaryStatus { Assigned, TerminalCompleted, TerminalUnresolved };
enum class LiteratureFinalVerificationOutcome { NotRun, Passed, NotPassed, NotVerified };
enum class LiteratureCurrentOperationScopeKind { LiteratureAggregate, LiteratureChild };

template <class E>
constexpr std::string_view as_str(E value) {
  return store::enum_text(value);
}

// Parses a stored text; anything but an exact listed text is "enum-decode-invalid".
template <class E>
std::expected<E, std::string> from_str(std::string_view text) {
  if (auto v = store::enum_from_text<E>(text)) return *v;
  return std::unexpected(std::string(kEnumDecodeInvalid));
}

}  // namespace tarvend::provisioning_journal

namespace tarvend::store {

using std::string_view_literals::operator""sv;

template <>
struct EnumTexts<provisioning_journal::DurableStepKind> {
  static constexpr std::array texts{"ensure-directory"sv,        "ensure-manuscript"sv, "register-folder-fileref"sv,
                                    "register-manuscript-fileref"sv, "establish-binding"sv,
                                    "converge-default-current"sv, "converge-owner-metadata"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurableStepScope> {
  static constexpr std::array texts{"primary"sv, "literature-aggregate"sv, "literature_outline"sv, "dedicated_notes"sv};
};
template <>
struct EnumTexts<provisioning_journal::PlanTemplateKind> {
  static constexpr std::array texts{"managed-primary"sv, "experiment-primary"sv, "experiment-run-primary"sv,
                                    "literature-aggregate"sv, "literature-channel"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurablePlanIntent> {
  static constexpr std::array texts{"create-default"sv, "retry"sv, "repair"sv, "recover"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurableStepBoundary> {
  static constexpr std::array texts{"intended"sv, "started"sv, "effect-observed"sv, "readback-verified"sv,
                                    "converged"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurablePlanOwnerType> {
  static constexpr std::array texts{"experiment"sv, "experimentRun"sv,   "literature"sv,
                                    "review"sv,     "resultItem"sv,      "finding"sv,
                                    "outputCandidate"sv, "outputGap"sv, "researchOutput"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurablePlanScopeKind> {
  static constexpr std::array texts{"channel"sv, "literature-aggregate"sv, "literature-child"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurableManuscriptChannel> {
  static constexpr std::array texts{"primary"sv, "literature_outline"sv, "dedicated_notes"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurableStepEffectOutcome> {
  static constexpr std::array texts{"unobserved"sv, "created"sv,   "reused"sv,
                                    "updated"sv,    "preserved"sv, "no-effect-proven"sv};
};
template <>
struct EnumTexts<provisioning_journal::DurableStepReadbackOutcome> {
  static constexpr std::array texts{"not-run"sv,           "effect-observed"sv,    "verified"sv,
                                    "verified-absent"sv,   "wrong-type"sv,         "identity-mismatch"sv,
                                    "containment-failed"sv, "conflict"sv,          "unavailable"sv};
};
template <>
struct EnumTexts<provisioning_journal::ProvisioningNextAction> {
  static constexpr std::array texts{"none"sv, "retry"sv, "repair"sv, "recover"sv, "lifecycle-decision"sv, "stop"sv};
};
template <>
struct EnumTexts<provisioning_journal::ProvisioningResultClassification> {
  static constexpr std::array texts{"completed"sv,
                                    "retryable"sv,
                                    "repair-required"sv,
                                    "provisioning-recovery-required"sv,
                                    "lifecycle-decision-required"sv,
                                    "blocked"sv};
};
template <>
struct EnumTexts<provisioning_journal::PlanFingerprintProfile> {
  static constexpr std::array texts{"restricted-jcs-sha256-v1"sv};
};
template <>
struct EnumTexts<provisioning_journal::LiteratureDefaultReadiness> {
  static constexpr std::array texts{"ready"sv, "not-ready"sv, "not-verified"sv};
};
template <>
struct EnumTexts<provisioning_journal::LiteratureChildSummaryStatus> {
  static constexpr std::array texts{"assigned"sv, "terminal-completed"sv, "terminal-unresolved"sv};
};
template <>
struct EnumTexts<provisioning_journal::LiteratureFinalVerificationOutcome> {
  static constexpr std::array texts{"not-run"sv, "passed"sv, "not-passed"sv, "not-verified"sv};
};
template <>
struct EnumTexts<provisioning_journal::LiteratureCurrentOperationScopeKind> {
  static constexpr std::array texts{"literature-aggregate"sv, "literature-child"sv};
};

}  // namespace tarvend::store
