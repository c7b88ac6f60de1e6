#pragma once
// The small typed records that a streamed call's prompt envelope carries, and their
// strict readers.
//
// Every record here (and the envelope, the response contracts and the receipts built
// on the same reader) is read strictly from an already parsed JSON value: an object
// whose members are examined in byte order of their keys, each key declared by the
// record and of its declared JSON type, or an array holding the values in the
// record's key order. The first fault ends the read and its message is the
// refusal; absent required keys are reported only after every present member has
// been read, the first in key order; defaults are applied last. Values are checked
// for their JSON type only: what is acceptable is decided by the checks that read the
// records afterwards.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tarvend::ai_gateway {

// The reader message of a refused record.
template <class T>
using Decoded = std::expected<T, std::string>;

struct ProviderExecutableBoundedPolicyIdentity {
  std::string document_id;
  std::uint64_t semantic_version = 0;

  bool operator==(const ProviderExecutableBoundedPolicyIdentity&) const = default;
};

// Which constraint documents govern one call.
struct ProviderConstraintDescriptor {
  std::string category;
  std::string lifecycle;
  std::string constraint_ref;
  std::uint64_t constraint_version = 0;
  std::string shared_invariant_ref;
  std::uint64_t shared_invariant_version = 0;
  std::vector<std::string> bounded_policy_refs;
  std::vector<ProviderExecutableBoundedPolicyIdentity> executable_bounded_policies;

  bool operator==(const ProviderConstraintDescriptor&) const = default;
};

// The text of one constraint document.
struct ProviderConstraintSemanticSegment {
  std::string kind;
  std::optional<std::string> category;
  std::string ref;
  std::uint64_t version = 0;
  std::vector<std::string> bounded_policy_refs;
  std::string text;

  bool operator==(const ProviderConstraintSemanticSegment&) const = default;
};

struct ProviderPromptHistoryMessage {
  std::string role;
  std::string content;

  bool operator==(const ProviderPromptHistoryMessage&) const = default;
};

// The whole-run allowance for automatic Context Requests of a Quick Analysis or Parse
// Draft run.
struct ProviderQuickAnalysisContextCapability {
  std::string run_id;
  std::uint64_t whole_run_budget_limit = 0;
  std::uint64_t remaining = 0;
  std::string state;

  bool operator==(const ProviderQuickAnalysisContextCapability&) const = default;
};

// Marks the one follow-up call that a Context Request produced.
struct ProviderContextRequestFollowupState {
  std::string scope;
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::string state;

  bool operator==(const ProviderContextRequestFollowupState&) const = default;
};

// One line of the receipt naming the FileRefs authorised for this call.
struct ProviderCurrentCallAuthorizedMaterialRef {
  std::uint64_t ordinal = 0;
  std::string ref_id;

  bool operator==(const ProviderCurrentCallAuthorizedMaterialRef&) const = default;
};

// A local text file attached to one chat call; not a managed file, never stored.
struct ProviderOneShotLocalAttachment {
  std::string safe_leaf_name;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  std::uint64_t content_characters = 0;
  std::string content;

  bool operator==(const ProviderOneShotLocalAttachment&) const = default;
};

// The character budget of a Parse Draft call's software-assembled context.
struct ProviderParseDynamicContextBudget {
  std::string classification;
  std::uint64_t max_characters = 0;
  std::vector<std::string> run_scoped_dynamic_segments;

  bool operator==(const ProviderParseDynamicContextBudget&) const = default;
};

// A research object or file the provider may ask for.
struct ProviderContextRequestableRef {
  std::string ref_kind;
  std::string ref_id;
  std::string project_id;
  std::string label;
  std::vector<std::string> allowed_contribution_kinds;

  bool operator==(const ProviderContextRequestableRef&) const = default;
};

// Something the call already supplies and that must not be asked for again.
struct ProviderContextRequestAlreadySuppliedRef {
  std::string ref_kind;
  std::string ref_id;
  std::string project_id;
  std::string contribution_kind;

  bool operator==(const ProviderContextRequestAlreadySuppliedRef&) const = default;
};

Decoded<ProviderConstraintDescriptor> decode_constraint_descriptor(const json::Json& value);
Decoded<ProviderExecutableBoundedPolicyIdentity> decode_executable_bounded_policy_identity(const json::Json& value);
Decoded<ProviderConstraintSemanticSegment> decode_constraint_semantic_segment(const json::Json& value);
Decoded<ProviderPromptHistoryMessage> decode_prompt_history_message(const json::Json& value);
Decoded<ProviderQuickAnalysisContextCapability> decode_quick_analysis_context_capability(const json::Json& value);
Decoded<ProviderContextRequestFollowupState> decode_context_request_followup_state(const json::Json& value);
Decoded<ProviderCurrentCallAuthorizedMaterialRef> decode_current_call_authorized_material_ref(const json::Json& value);
Decoded<ProviderOneShotLocalAttachment> decode_one_shot_local_attachment(const json::Json& value);
Decoded<ProviderParseDynamicContextBudget> decode_parse_dynamic_context_budget(const json::Json& value);
Decoded<ProviderContextRequestableRef> decode_context_requestable_ref(const json::Json& value);
Decoded<ProviderContextRequestAlreadySuppliedRef> decode_context_request_already_supplied_ref(const json::Json& value);

// Written forms: every key, in the record's key order. Written compactly (json::dump)
// strings are escaped as JSON requires and no further (control characters as
// lower-case \u00xx, everything else, non-ASCII included, as it stands), so both ends
// count the same characters for the refs.
json::OrderedJson to_json(const ProviderContextRequestableRef& ref);
json::OrderedJson to_json(const ProviderContextRequestAlreadySuppliedRef& ref);
json::OrderedJson to_json(const ProviderCurrentCallAuthorizedMaterialRef& ref);
json::OrderedJson to_json(const ProviderQuickAnalysisContextCapability& capability);
json::OrderedJson to_json(const ProviderContextRequestFollowupState& state);

// A list of refs as one compact JSON array text.
std::string compact_json_text(const std::vector<ProviderContextRequestableRef>& refs);
std::string compact_json_text(const std::vector<ProviderContextRequestAlreadySuppliedRef>& refs);

}  // namespace tarvend::ai_gateway
