#pragma once
// The contract of the command `reference_owner_formal_switch_bridge`: its one argument,
// a request tagged by "action", and its reply, a result tagged by "status"; the owner
// kinds and channels it admits.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "formal_switch/envelope.hpp"

namespace tarvend::switch_bridge {

inline constexpr std::string_view kCommandName = "reference_owner_formal_switch_bridge";

// The nine owner kinds are the foundation's owner types, one to one by position and
// by text; the three channels likewise.
using ReferenceOwnerKind = formal_switch::FormalSwitchOwnerType;
using ReferenceManuscriptChannel = formal_switch::FormalSwitchManuscriptChannel;
using formal_switch::as_str;

// Exact, case-sensitive: "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED" otherwise.
Result<ReferenceOwnerKind> parse_reference_owner_kind(std::string_view text);
// "primary" for every kind but literature, the two literature channels for literature
// only: "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED" otherwise.
Result<ReferenceManuscriptChannel> parse_reference_channel(ReferenceOwnerKind kind, std::string_view text);

// ---- Request records ----

struct ReferenceOwnerReplacementInput {
  std::string stable_key;
  std::optional<std::string> value;  // absent and null both mean no value
};

struct ReferenceOwnerRuntimeEvidenceInput {
  std::string actual_runtime_handle;
  std::uint64_t runtime_generation = 0;
  std::string runtime_consumer_id;
  std::string logical_identity;
  std::string file_ref_id;
};

struct ReferenceOwnerBeginInput {
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> owner_subtype;
  std::optional<std::int64_t> expected_structured_revision;
  std::optional<std::string> expected_descriptor_identity;
  std::optional<std::string> expected_lifecycle_evidence;
  std::string operation_id;
  std::string occurred_at;
  std::int64_t occurred_at_epoch_ms = 0;
  std::string old_current_file_ref_id;
  std::string default_file_ref_id;
  std::string target_file_ref_id;
  std::string old_current_physical_revision;
  std::string target_physical_revision;
  std::string expected_old_current_post_text;
  std::vector<ReferenceOwnerReplacementInput> replacements;
  std::string preview_snapshot_identity;
  ReferenceOwnerRuntimeEvidenceInput current_runtime;
  ReferenceOwnerRuntimeEvidenceInput target_runtime;
};

struct ReferenceOwnerActivationInput {
  ReferenceOwnerRuntimeEvidenceInput runtime;  // the session that now holds the target
  bool exact_active = false;
  std::string authoritative_physical_revision;
  std::uint64_t authoritative_raw_byte_length = 0;
};

struct ReferenceOwnerTargetCleanupSpanInput {
  std::uint64_t line_start_byte = 0;
  std::uint64_t owned_end_byte = 0;
  std::string marker_kind;
  bool operator==(const ReferenceOwnerTargetCleanupSpanInput&) const = default;
};

struct ReferenceOwnerTargetCleanupInput {
  std::string expected_revision;
  std::uint64_t expected_pre_byte_length = 0;
  std::string expected_post_text;
  std::vector<ReferenceOwnerTargetCleanupSpanInput> exact_marker_spans;
};

struct InspectLegacyDrainRequest {};
struct BeginRequest {
  ReferenceOwnerBeginInput input;
};
struct ContinueRequest {
  std::string operation_id;
  std::string occurred_at;
  std::int64_t occurred_at_epoch_ms = 0;
};
struct ResolveActivationRequest {
  std::string operation_id;
  ReferenceOwnerActivationInput activation;
  std::int64_t occurred_at_epoch_ms = 0;
};
struct CleanupTargetRequest {
  std::string operation_id;
  ReferenceOwnerTargetCleanupInput cleanup;
};
struct ListRecoveriesRequest {
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> owner_subtype;  // absent and null both mean none
};
struct DiscoverRecoveriesRequest {};
struct CancelPreparedRequest {
  std::string operation_id;
  std::int64_t occurred_at_epoch_ms = 0;
};

// In the order the actions are declared (an unknown action's message lists them so).
using ReferenceOwnerFormalSwitchBridgeRequest =
    std::variant<InspectLegacyDrainRequest, BeginRequest, ContinueRequest, ResolveActivationRequest,
                 CleanupTargetRequest, ListRecoveriesRequest, DiscoverRecoveriesRequest, CancelPreparedRequest>;

// The action's text ("inspectLegacyDrain", "begin", ...).
std::string_view action_name(const ReferenceOwnerFormalSwitchBridgeRequest& request);

// Reads the request record: required members, JSON types and 64-bit ranges checked,
// members an action does not define ignored. The message of a refusal names the
// offending member (with its path inside nested records) or the action.
Result<ReferenceOwnerFormalSwitchBridgeRequest> read_bridge_request(const nlohmann::json& request);

// ---- Result records ----

struct LegacyDrainResult {
  std::int64_t experiment_unresolved = 0;
  std::int64_t experiment_prepared_or_unknown = 0;
  std::int64_t experiment_run_unresolved = 0;
  std::int64_t experiment_run_prepared_or_unknown = 0;
};

// The owner, files and subtype of one switch, as "activationRequired" and "resolved"
// both report them.
struct SwitchedOwnerMembers {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> owner_subtype;
  std::string target_file_ref_id;
  std::string default_file_ref_id;
};

struct ActivationRequiredResult : SwitchedOwnerMembers {
  std::string activation_logical_identity;
  std::string finalization_identity;
};

struct ResolvedResult : SwitchedOwnerMembers {};

struct ReferenceOwnerRecoverySummary {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> owner_subtype;
  std::string phase;
  std::int64_t phase_revision = 0;
  std::optional<std::string> terminal_code;
  std::string old_current_file_ref_id;
  std::string default_file_ref_id;
  std::string target_file_ref_id;
  std::optional<std::string> parent_owner_id;
  std::optional<std::string> project_id;
  std::int64_t created_at_epoch_ms = 0;
};

struct RecoveriesResult {
  std::vector<ReferenceOwnerRecoverySummary> items;
};

struct TargetCleanupResult {
  std::string operation_id;
  bool attempted = false;
  std::string classification;  // "NOT_CLEANED", "CLEAN", "TARGET_CHANGED" or "RESIDUE"
  std::string actual_physical_revision;
  std::uint64_t actual_raw_byte_length = 0;
};

struct CanceledResult {
  std::string operation_id;
};

using ReferenceOwnerFormalSwitchBridgeResult = std::variant<LegacyDrainResult, ActivationRequiredResult, ResolvedResult,
                                                            RecoveriesResult, TargetCleanupResult, CanceledResult>;

// The reply: "status" first, then the status's members in their order; an absent
// optional text is written as null, never left out.
nlohmann::ordered_json result_json(const ReferenceOwnerFormalSwitchBridgeResult& result);

}  // namespace tarvend::switch_bridge
