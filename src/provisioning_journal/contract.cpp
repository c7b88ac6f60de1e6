/*
 * Turns an owner type, scope kind and manuscript channel into the ordered steps a provisioning
 * plan may contain, and checks given step lists against that order. A scope first selects a
 * family, the family names a template, and the template yields the steps; the literature aggregate
 * takes its own path because it mixes three scopes in one list. canonical_family_descriptor joins
 * these parts and passes its own result back through the validators before returning it. The
 * functions keep no state beyond constant tables built on first use, so they may be called in any
 * order.
 */
#include "provisioning_journal/contract.hpp"

#include <algorithm>

#include "common/digest.hpp"

namespace tarvend::provisioning_journal {

namespace {

using Kind = DurableStepKind;
using Scope = DurableStepScope;
using Channel = DurableManuscriptChannel;

// Compares plain ASCII ranges, so the answer does not depend on the locale and a byte of a
// multi-byte UTF-8 character is refused.
bool is_identifier_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// An empty optional equals neither value, so a missing channel gives false just as Primary does.
bool is_literature_channel(std::optional<Channel> channel) {
  return channel == Channel::LiteratureOutline || channel == Channel::DedicatedNotes;
}

// Anything but the two literature channels falls through to Primary. canonical_template_order
// calls this after is_literature_channel has accepted the channel, so the fallback is not reached
// from there.
Scope scope_of_channel(Channel channel) {
  return channel == Channel::LiteratureOutline ? Scope::LiteratureOutline
         : channel == Channel::DedicatedNotes  ? Scope::DedicatedNotes
                                               : Scope::Primary;
}

// The position in this list is the rule: steps_match_template accepts a step only after the match
// before it. Files come before their registration, and registration before the binding.
const std::vector<Kind>& primary_order() {
  static const std::vector<Kind> order{Kind::EnsureDirectory,          Kind::EnsureManuscript,
                                       Kind::RegisterFolderFileref,    Kind::RegisterManuscriptFileref,
                                       Kind::EstablishBinding,         Kind::ConvergeDefaultCurrent,
                                       Kind::ConvergeOwnerMetadata};
  return order;
}

// Holds just the aggregate's own steps, used to check that one scope in isolation. In a full
// aggregate list the channel steps stand between the second and third entries, which
// literature_aggregate_steps_are_valid checks separately.
const std::vector<Kind>& aggregate_scope_order() {
  static const std::vector<Kind> order{Kind::EnsureDirectory, Kind::RegisterFolderFileref,
                                       Kind::ConvergeOwnerMetadata};
  return order;
}

std::vector<RequiredStep> at_scope(Scope scope, const std::vector<Kind>& kinds) {
  std::vector<RequiredStep> steps;
  for (Kind kind : kinds) steps.push_back({scope, kind});
  return steps;
}

// Gives 11 steps: two folder steps, four for the outline, four for the notes and the closing
// metadata step. The same four kinds occur under both channels, which validate_step_set permits
// because the scopes differ.
std::vector<RequiredStep> aggregate_template() {
  std::vector<RequiredStep> steps{{Scope::LiteratureAggregate, Kind::EnsureDirectory},
                                  {Scope::LiteratureAggregate, Kind::RegisterFolderFileref}};
  for (Scope channel : {Scope::LiteratureOutline, Scope::DedicatedNotes}) {
    for (const auto& step : at_scope(channel, literature_channel_order())) steps.push_back(step);
  }
  steps.push_back({Scope::LiteratureAggregate, Kind::ConvergeOwnerMetadata});
  return steps;
}

// Whether `kinds` (in order) is an ordered subsequence of `order`: each one found
// after the previous match, so a repeated or backwards kind fails.
bool is_ordered_subsequence(const std::vector<Kind>& kinds, const std::vector<Kind>& order) {
  // The position is kept across kinds and moves past each match. With order A, B, C, the kinds A,
  // C pass, while C, A fail because the search for A starts after C.
  std::size_t next = 0;
  for (Kind kind : kinds) {
    while (next < order.size() && order[next] != kind) ++next;
    if (next == order.size()) return false;
    ++next;
  }
  return true;
}

// Sorts the kinds by scope and checks each group against its own order, then checks how the groups
// lie relative to each other. Steps may be left out, and outline and notes steps may be
// interleaved, since no rule here compares the two channels. An empty list passes;
// validate_step_set is what refuses it.
bool literature_aggregate_steps_are_valid(const std::vector<RequiredStep>& steps) {
  std::vector<Kind> aggregate, outline, notes;
  for (const auto& step : steps) {
    switch (step.scope) {
      case Scope::LiteratureAggregate: aggregate.push_back(step.kind); break;
      case Scope::LiteratureOutline: outline.push_back(step.kind); break;
      case Scope::DedicatedNotes: notes.push_back(step.kind); break;
      // A primary step never belongs to an aggregate plan, so one is enough to refuse the whole
      // list.
      case Scope::Primary: return false;
    }
  }
  if (!is_ordered_subsequence(aggregate, aggregate_scope_order()) ||
      !is_ordered_subsequence(outline, literature_channel_order()) ||
      !is_ordered_subsequence(notes, literature_channel_order()))
    return false;
  // The aggregate's folder steps come before every channel step.
  std::optional<std::size_t> last_folder_step, first_channel_step, first_metadata_step;
  // Keeps the latest folder step but the earliest channel and metadata steps, the pairs that would
  // show a violation. Folder steps at 0 and 2 with a channel step at 1 give 2 > 1 and are refused.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.scope == Scope::LiteratureAggregate) {
      if (step.kind == Kind::EnsureDirectory || step.kind == Kind::RegisterFolderFileref) last_folder_step = i;
      if (step.kind == Kind::ConvergeOwnerMetadata && !first_metadata_step) first_metadata_step = i;
    } else if (!first_channel_step) {
      first_channel_step = i;
    }
  }
  if (last_folder_step && first_channel_step && *last_folder_step > *first_channel_step) return false;
  // Nothing but aggregate steps follows the owner-metadata step.
  if (first_metadata_step) {
    // The group check has already put the metadata step last among the aggregate steps, so
    // together the two checks make it the final entry of an accepted list that contains it.
    for (std::size_t i = *first_metadata_step + 1; i < steps.size(); ++i) {
      if (steps[i].scope != Scope::LiteratureAggregate) return false;
    }
  }
  return true;
}

struct Family {
  PlanTemplateKind template_kind;
  std::string_view descriptor_key;
  DurablePlanScopeKind family_scope_kind;
};

// Maps a scope to its template and the one descriptor key that goes with it. A literature child
// has no family here, even though scope_combination_is_legal admits it with a literature channel.
std::optional<Family> family_of(const ProvisioningScopeIdentity& scope) {
  using Owner = DurablePlanOwnerType;
  using ScopeKind = DurablePlanScopeKind;
  if (scope.owner_type != Owner::Literature) {
    if (scope.scope_kind != ScopeKind::Channel || scope.manuscript_channel != Channel::Primary) return std::nullopt;
    // Experiments and experiment runs have template kinds of their own and the other
    // non-literature owners share one, yet all three use the same descriptor key and the same step
    // order.
    const PlanTemplateKind kind = scope.owner_type == Owner::Experiment      ? PlanTemplateKind::ExperimentPrimary
                                  : scope.owner_type == Owner::ExperimentRun ? PlanTemplateKind::ExperimentRunPrimary
                                                                             : PlanTemplateKind::ManagedPrimary;
    return Family{kind, "managed-primary-v1", ScopeKind::Channel};
  }
  if (scope.scope_kind == ScopeKind::Channel && is_literature_channel(scope.manuscript_channel))
    return Family{PlanTemplateKind::LiteratureChannel, "literature-channel-v1", ScopeKind::Channel};
  if (scope.scope_kind == ScopeKind::LiteratureAggregate && !scope.manuscript_channel)
    return Family{PlanTemplateKind::LiteratureAggregate, "literature-aggregate-v1", ScopeKind::LiteratureAggregate};
  return std::nullopt;
}

}  // namespace

bool is_identifier(std::string_view text) {
  // The empty text needs its own test because all_of is true for an empty range. A text of exactly
  // 128 bytes is accepted.
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_identifier_byte);
}

bool scope_combination_is_legal(DurablePlanOwnerType owner_type, DurablePlanScopeKind scope_kind,
                                std::optional<DurableManuscriptChannel> channel) {
  // The comparison with Primary also refuses a missing channel, so an owner outside literature
  // must name its channel explicitly.
  if (owner_type != DurablePlanOwnerType::Literature)
    return scope_kind == DurablePlanScopeKind::Channel && channel == Channel::Primary;
  if (scope_kind == DurablePlanScopeKind::LiteratureAggregate) return !channel.has_value();
  return is_literature_channel(channel);
}

std::expected<void, ContractError> ProvisioningScopeIdentity::validate() const {
  // The id is checked first, so a scope with both a bad id and a bad combination reports
  // InvalidIdentifier.
  if (!is_identifier(owner_id)) return std::unexpected(ContractError::InvalidIdentifier);
  if (!scope_combination_is_legal(owner_type, scope_kind, manuscript_channel))
    return std::unexpected(ContractError::ContractMismatch);
  return {};
}

const std::vector<DurableStepKind>& literature_channel_order() {
  // Contains no folder or metadata step; in an aggregate plan those belong to the aggregate scope
  // around the channels.
  static const std::vector<Kind> order{Kind::EnsureManuscript, Kind::RegisterManuscriptFileref,
                                       Kind::EstablishBinding, Kind::ConvergeDefaultCurrent};
  return order;
}

std::expected<std::vector<RequiredStep>, ContractError> canonical_template_order(
    PlanTemplateKind template_kind, DurablePlanScopeKind scope_kind, std::optional<DurableManuscriptChannel> channel) {
  // The template kind and the scope must agree, otherwise the switch is left and ContractMismatch
  // returned. The aggregate template ends there too, as its steps do not form a single fixed
  // sequence.
  switch (template_kind) {
    case PlanTemplateKind::ManagedPrimary:
    case PlanTemplateKind::ExperimentPrimary:
    case PlanTemplateKind::ExperimentRunPrimary:
      if (scope_kind == DurablePlanScopeKind::Channel && channel == Channel::Primary)
        return at_scope(Scope::Primary, primary_order());
      break;
    case PlanTemplateKind::LiteratureChannel:
      // A literature child gets the same four steps as a standalone channel, under the scope of
      // its channel.
      if ((scope_kind == DurablePlanScopeKind::Channel || scope_kind == DurablePlanScopeKind::LiteratureChild) &&
          is_literature_channel(channel))
        return at_scope(scope_of_channel(*channel), literature_channel_order());
      break;
    case PlanTemplateKind::LiteratureAggregate: break;
  }
  return std::unexpected(ContractError::ContractMismatch);
}

std::expected<void, ContractError> validate_step_set(const std::vector<RequiredStep>& steps) {
  // Tested before the pairwise loop, which bounds that loop to 32 * 31 / 2 = 496 comparisons.
  if (steps.empty() || steps.size() > 32) return std::unexpected(ContractError::ContractMismatch);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      if (steps[i] == steps[j]) return std::unexpected(ContractError::ContractMismatch);
    }
  }
  return {};
}

// The result has two levels: an error when the arguments select no template, false when a template
// exists but the steps do not fit it. Callers must test both.
std::expected<bool, ContractError> steps_match_template(const std::vector<RequiredStep>& steps,
                                                        PlanTemplateKind template_kind,
                                                        DurablePlanScopeKind scope_kind,
                                                        std::optional<DurableManuscriptChannel> channel) {
  // Both arguments must say aggregate. When only one does, canonical_template_order below answers
  // with ContractMismatch.
  if (scope_kind == DurablePlanScopeKind::LiteratureAggregate && template_kind == PlanTemplateKind::LiteratureAggregate) {
    if (channel) return std::unexpected(ContractError::ContractMismatch);
    return literature_aggregate_steps_are_valid(steps);
  }
  auto order = canonical_template_order(template_kind, scope_kind, channel);
  if (!order) return std::unexpected(order.error());
  // Walks the template once. For a literature channel, EstablishBinding moves the position to 3,
  // so a later EnsureManuscript is not found and the result is false. An empty list gives true.
  std::size_t next = 0;
  for (const auto& step : steps) {
    while (next < order->size() && (*order)[next] != step) ++next;
    if (next == order->size()) return false;
    ++next;
  }
  return true;
}

std::expected<FamilyDescriptor, ContractError> canonical_family_descriptor(const ProvisioningScopeIdentity& scope,
                                                                           std::string_view descriptor_key) {
  if (!is_identifier(scope.owner_id)) return std::unexpected(ContractError::InvalidIdentifier);
  const auto family = family_of(scope);
  // The key is compared with the one the scope leads to, so a valid key of another family is
  // refused.
  if (!family || descriptor_key != family->descriptor_key) return std::unexpected(ContractError::ContractMismatch);

  FamilyDescriptor d;
  d.descriptor_key = std::string(descriptor_key);
  // The key has just matched a table entry ending in those three characters, so the subtraction
  // cannot wrap. "managed-primary-v1" becomes "managed-primary" and yields
  // "managed-primary-filename-v1".
  const std::string name = d.descriptor_key.substr(0, d.descriptor_key.size() - 3);  // without "-v1"
  d.filename_policy_id = name + "-filename-v1";
  d.placement_policy_id = name + "-placement-v1";
  d.port_id = name + "-port-v1";
  d.readback_policy_id = name + "-readback-v1";
  // Recover is left out, and the check below refuses a descriptor that lists it, so both places
  // must change together.
  d.allowed_intents = {DurablePlanIntent::CreateDefault, DurablePlanIntent::Retry, DurablePlanIntent::Repair};
  d.owner_type = scope.owner_type;
  d.scope_kind = scope.scope_kind;
  d.manuscript_channel = scope.manuscript_channel;
  d.template_kind = family->template_kind;
  d.family_scope_kind = family->family_scope_kind;
  if (family->template_kind == PlanTemplateKind::LiteratureAggregate) {
    d.required_steps = aggregate_template();
  } else {
    auto order = canonical_template_order(d.template_kind, scope.scope_kind, scope.manuscript_channel);
    if (!order) return std::unexpected(ContractError::ContractMismatch);
    d.required_steps = std::move(*order);
  }

  // The descriptor's own consistency, which holds for every family of the table.
  for (const std::string* id : {&d.descriptor_key, &d.filename_policy_id, &d.placement_policy_id, &d.port_id,
                                &d.readback_policy_id}) {
    if (!is_identifier(*id)) return std::unexpected(ContractError::ContractMismatch);
  }
  const auto& intents = d.allowed_intents;
  if (intents.size() != 3 || intents[0] == intents[1] || intents[0] == intents[2] || intents[1] == intents[2] ||
      std::find(intents.begin(), intents.end(), DurablePlanIntent::Recover) != intents.end())
    return std::unexpected(ContractError::ContractMismatch);
  // The set check refuses empty, oversized and duplicate lists; the template check after it covers
  // order. An empty list would pass the second one alone.
  if (!validate_step_set(d.required_steps)) return std::unexpected(ContractError::ContractMismatch);
  auto matches = steps_match_template(d.required_steps, d.template_kind, scope.scope_kind, scope.manuscript_channel);
  if (!matches || !*matches) return std::unexpected(ContractError::ContractMismatch);
  if (d.family_scope_kind != scope.scope_kind) return std::unexpected(ContractError::ContractMismatch);
  return d;
}

std::string canonical_step_id(std::string_view plan_id, std::int64_t ordinal, DurableStepKind kind,
                              DurableStepScope scope) {
  // The stored texts of kind and scope are hashed, not their enum positions, so editing a text
  // changes the ids computed from it. The line feeds keep neighbouring fields apart, and none
  // follows the scope.
  std::string text = "morvik.provisioning-step-id\n";
  text += plan_id;
  text += '\n';
  text += std::to_string(ordinal);
  text += '\n';
  text += as_str(kind);
  text += '\n';
  text += as_str(scope);
  return digest::sha256_hex(text);
}

}  // namespace tarvend::provisioning_journal
