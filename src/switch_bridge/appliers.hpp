#pragma once
// The per-owner side of a switch: for each owner kind, the applier through which the
// coordinators read the owner's protected state and lifecycle and write its owned
// fields. Appliers are stateless values shared by the whole process.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "formal_switch/execution.hpp"
#include "review/structured_state.hpp"
#include "switch_bridge/request.hpp"

namespace tarvend::switch_bridge {

// The applier of an owner kind; every kind has one.
Result<const formal_switch::FormalSwitchOwnerApplierV1*> applier(ReferenceOwnerKind kind);

// The appliers of experiments and experiment runs: six summary columns of one row.
const formal_switch::FormalSwitchOwnerApplierV1& experiment_applier();
const formal_switch::FormalSwitchOwnerApplierV1& experiment_run_applier();

// The literature applier: the outline (summary in `abstract`, six custom fields) or
// the dedicated notes (six custom fields) of one record.
const formal_switch::FormalSwitchOwnerApplierV1& literature_applier();

// `custom_fields` as its elements: NULL or blank is none; otherwise a JSON array in
// which no element is named by two of the twelve owned keys and no owned key names two
// elements.
Result<std::vector<nlohmann::json>> parse_literature_custom_fields(const std::optional<std::string>& text);
// An object whose "id" or "name" is the key, byte for byte.
bool literature_custom_field_matches(const nlohmann::json& element, std::string_view key);
// The custom-field key of a section; none for the outline's summary and unknown keys.
std::optional<std::string_view> literature_custom_key(ReferenceManuscriptChannel channel, std::string_view section);
// The digest of what a switch of the channel must leave alone: the record's other
// columns and the array's elements the channel does not own.
Result<formal_switch::Bytes32> literature_unowned_digest(store::sqlite::Connection& db, std::string_view owner_id,
                                                         ReferenceManuscriptChannel channel,
                                                         const std::vector<nlohmann::json>& custom_fields);

// The review applier: the review's structured outline, written through the review
// subsystem inside the switch's transaction.
const formal_switch::FormalSwitchOwnerApplierV1& review_applier();

// The review type a review switch's envelope names: a review on "primary"
// ("FORMAL_SWITCH_REVIEW_ENVELOPE_IDENTITY_INVALID") with a type
// ("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED").
Result<formal_switch::FormalSwitchReviewType> envelope_review_subtype(
    const formal_switch::FormalSwitchImmutableEnvelopeV1& envelope);
// The review's structured state, its type and descriptor identity checked against the
// envelope ("FORMAL_SWITCH_REVIEW_DESCRIPTOR_IDENTITY_CONFLICT"); no state row is
// "SECOND_LAYER_NOT_PROVISIONED".
Result<review::structured_state::StructuredStateRecord> review_state(
    store::sqlite::Connection& db, const formal_switch::FormalSwitchImmutableEnvelopeV1& envelope);
// The review's exact post evidence: its type, descriptor, revision, lifecycle and
// update time.
nlohmann::json review_exact_post_evidence(const review::structured_state::StructuredStateRecord& state);

// The applier of the five research-output kinds: a lead column and five entries of
// `structured_summary`.
const formal_switch::FormalSwitchOwnerApplierV1& outputs_applier();

struct OutputsOwnerContract {
  ReferenceOwnerKind kind{};
  std::string_view lead_key;
  std::span<const std::string_view> structured_keys;  // their entries' "order" is 2 to 6

  // The lead key, then the structured keys.
  std::span<const std::string_view> section_keys() const;
  bool controls(std::string_view key) const;
  static Result<OutputsOwnerContract> from_envelope(ReferenceManuscriptChannel channel, ReferenceOwnerKind kind);
};

struct OutputsOwnerCore {
  std::string project_id;
  std::optional<std::string> lead;
  std::string structured_summary;
};

Result<OutputsOwnerCore> read_outputs_owner_core(store::sqlite::Connection& db, ReferenceOwnerKind kind,
                                                 std::string_view owner_id);
// The array's elements: objects with a string "key"; a controlled key at most once and
// with a string "value".
Result<std::vector<nlohmann::json>> parse_outputs_structured_summary(std::string_view text,
                                                                     const OutputsOwnerContract& contract);

}  // namespace tarvend::switch_bridge
