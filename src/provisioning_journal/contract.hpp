#pragma once
// The provisioning contract's enumerations and the journal's own stored
// vocabularies. Each value has a fixed position and one stored text; the CHECK
// constraints of the step-41 tables admit exactly these texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- Scopes, step templates and plan families ----

// The error of the contract's checks: only its kind, no message.
enum class ContractError { InvalidIdentifier, ContractMismatch };

// 1 to 128 bytes, each an ASCII letter, digit, '-', '.' or '_'.
bool is_identifier(std::string_view text);

// The resource a provisioning operation is about.
struct ProvisioningScopeIdentity {
  DurablePlanOwnerType owner_type = DurablePlanOwnerType::Review;
  std::string owner_id;
  DurablePlanScopeKind scope_kind = DurablePlanScopeKind::Channel;
  std::optional<DurableManuscriptChannel> manuscript_channel;

  // The owner id must be an identifier; owner type, scope kind and channel must
  // form an admitted combination.
  std::expected<void, ContractError> validate() const;
  bool operator==(const ProvisioningScopeIdentity&) const = default;
};

// True when owner type, scope kind and channel form an admitted combination (the
// owner id is not looked at).
bool scope_combination_is_legal(DurablePlanOwnerType owner_type, DurablePlanScopeKind scope_kind,
                                std::optional<DurableManuscriptChannel> channel);

// One template step, scope first.
struct RequiredStep {
  DurableStepScope scope = DurableStepScope::Primary;
  DurableStepKind kind = DurableStepKind::EnsureDirectory;
  bool operator==(const RequiredStep&) const = default;
};

// The four steps of one literature channel, in order.
const std::vector<DurableStepKind>& literature_channel_order();

// The canonical steps of a non-aggregate template for the scope, or ContractMismatch.
std::expected<std::vector<RequiredStep>, ContractError> canonical_template_order(
    PlanTemplateKind template_kind, DurablePlanScopeKind scope_kind, std::optional<DurableManuscriptChannel> channel);

// 1 to 32 entries, no (scope, kind) pair twice.
std::expected<void, ContractError> validate_step_set(const std::vector<RequiredStep>& steps);

// Whether the steps are an in-order selection of the scope's template (each
// template step at most once); ContractMismatch when the arguments name no template.
std::expected<bool, ContractError> steps_match_template(const std::vector<RequiredStep>& steps,
                                                        PlanTemplateKind template_kind,
                                                        DurablePlanScopeKind scope_kind,
                                                        std::optional<DurableManuscriptChannel> channel);

// The fixed description of one plan family for one scope.
struct FamilyDescriptor {
  std::string descriptor_key;
  std::vector<DurablePlanIntent> allowed_intents;
  std::vector<RequiredStep> required_steps;
  std::string filename_policy_id;
  std::string placement_policy_id;
  std::string port_id;
  std::string readback_policy_id;
  DurablePlanOwnerType owner_type = DurablePlanOwnerType::Review;
  DurablePlanScopeKind scope_kind = DurablePlanScopeKind::Channel;
  std::optional<DurableManuscriptChannel> manuscript_channel;
  PlanTemplateKind template_kind = PlanTemplateKind::ManagedPrimary;
  DurablePlanScopeKind family_scope_kind = DurablePlanScopeKind::Channel;
};

std::expected<FamilyDescriptor, ContractError> canonical_family_descriptor(const ProvisioningScopeIdentity& scope,
                                                                           std::string_view descriptor_key);

// The step id of a plan's step: SHA-256 over "morvik.provisioning-step-id", the plan
// id, the ordinal in decimal, the kind text and the scope text, joined by line feeds.
std::string canonical_step_id(std::string_view plan_id, std::int64_t ordinal, DurableStepKind kind,
                              DurableStepScope scope);

}  // namespace tarvend::provisioning_journal

template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurableStepKind> {
  static constexpr std::array texts{"ensure-directory"sv,        "ensure-manuscript"sv, "register-folder-fileref"sv,
                                    "register-manuscript-fileref"sv, "establish-binding"sv,
                                    "converge-default-current"sv, "converge-owner-metadata"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurableStepScope> {
  static constexpr std::array texts{"primary"sv, "literature-aggregate"sv, "literature_outline"sv, "dedicated_notes"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::PlanTemplateKind> {
  static constexpr std::array texts{"managed-primary"sv, "experiment-primary"sv, "experiment-run-primary"sv,
                                    "literature-aggregate"sv, "literature-channel"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurablePlanIntent> {
  static constexpr std::array texts{"create-default"sv, "retry"sv, "repair"sv, "recover"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurableStepBoundary> {
  static constexpr std::array texts{"intended"sv, "started"sv, "effect-observed"sv, "readback-verified"sv,
                                    "converged"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurablePlanOwnerType> {
  static constexpr std::array texts{"experiment"sv, "experimentRun"sv,   "literature"sv,
                                    "review"sv,     "resultItem"sv,      "finding"sv,
                                    "outputCandidate"sv, "outputGap"sv, "researchOutput"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurablePlanScopeKind> {
  static constexpr std::array texts{"channel"sv, "literature-aggregate"sv, "literature-child"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurableManuscriptChannel> {
  static constexpr std::array texts{"primary"sv, "literature_outline"sv, "dedicated_notes"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurableStepEffectOutcome> {
  static constexpr std::array texts{"unobserved"sv, "created"sv,   "reused"sv,
                                    "updated"sv,    "preserved"sv, "no-effect-proven"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::DurableStepReadbackOutcome> {
  static constexpr std::array texts{"not-run"sv,           "effect-observed"sv,    "verified"sv,
                                    "verified-absent"sv,   "wrong-type"sv,         "identity-mismatch"sv,
                                    "containment-failed"sv, "conflict"sv,          "unavailable"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::ProvisioningNextAction> {
  static constexpr std::array texts{"none"sv, "retry"sv, "repair"sv, "recover"sv, "lifecycle-decision"sv, "stop"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::ProvisioningResultClassification> {
  static constexpr std::array texts{"completed"sv,
                                    "retryable"sv,
                                    "repair-required"sv,
                                    "provisioning-recovery-required"sv,
                                    "lifecycle-decision-required"sv,
                                    "blocked"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::PlanFingerprintProfile> {
  static constexpr std::array texts{"restricted-jcs-sha256-v1"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::LiteratureDefaultReadiness> {
  static constexpr std::array texts{"ready"sv, "not-ready"sv, "not-verified"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::LiteratureChildSummaryStatus> {
  static constexpr std::array texts{"assigned"sv, "terminal-completed"sv, "terminal-unresolved"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::LiteratureFinalVerificationOutcome> {
  static constexpr std::array texts{"not-run"sv, "passed"sv, "not-passed"sv, "not-verified"sv};
};
template <>
struct tarvend::store::EnumTexts<tarvend::provisioning_journal::LiteratureCurrentOperationScopeKind> {
  static constexpr std::array texts{"literature-aggregate"sv, "literature-child"sv};
};
