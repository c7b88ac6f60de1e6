/*
 * Converts between the command's JSON and its typed records. read_bridge_request finds the
 * "action" tag, and the tag's position in kActionNames picks the record that read_action fills
 * through a MemberReader. Nested records get a reader of their own, whose first refusal is carried
 * up to the outer one, so one message reaches the caller. In the other direction, result_json
 * visits the result variant and writes an object that keeps its member order. Values are checked
 * here for presence, JSON type and range; owner kinds and channels are checked by the two separate
 * parse functions.
 */
#include "switch_bridge/request.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvend::switch_bridge {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The foundation does the matching; its own failure is replaced by the bridge's code, so callers
// see one code for an unknown kind.
Result<ReferenceOwnerKind> parse_reference_owner_kind(std::string_view text) {
  auto kind = formal_switch::parse_owner_type(text);
  if (!kind) return fail("FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED");
  return *kind;
}

Result<ReferenceManuscriptChannel> parse_reference_channel(ReferenceOwnerKind kind, std::string_view text) {
  auto channel = formal_switch::parse_manuscript_channel(text);
  const bool literature = kind == ReferenceOwnerKind::Literature;
  // The comparison refuses when both sides agree: literature with primary (true, true), or another
  // kind with a literature channel (false, false). An unknown channel is caught first, which also
  // keeps the dereference from touching an empty result.
  if (!channel || literature == (*channel == ReferenceManuscriptChannel::Primary)) {
    return fail("FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
  }
  return *channel;
}

namespace {

// The order is shared by three places: the alternatives of the request variant, which action_name
// indexes by, and the case numbers in read_action. Moving or inserting a name means changing them
// together, or a request is read as another action's record.
constexpr std::array<std::string_view, 8> kActionNames{"inspectLegacyDrain", "begin",         "continue",
                                                       "resolveActivation",  "cleanupTarget", "listRecoveries",
                                                       "discoverRecoveries", "cancelPrepared"};

// Reads the members of one JSON object in turn and keeps the first refusal; every
// later read is skipped once one failed. A value of the wrong type or range is named
// by its path in the request by the shared reader messages; a missing member is named
// here, after the path of the record it is missing from.
class MemberReader {
 public:
  // The object is held by reference, so the JSON must outlive the reader; the path is the reader's
  // own copy and is empty for the top-level request.
  MemberReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {
    // Refusing here already sets the error, so later reads on a value that is not an object do
    // nothing and this message is the one kept.
    if (!object_.is_object()) refuse(tarvend::json::invalid_type(object_, "an object"));
  }

  void text(std::string_view key, std::string& out) {
    // A required member given as null counts as present and is refused for its type, not reported
    // as missing.
    if (const json* v = required(key); v != nullptr) text_value(*v, out);
  }
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    if (const json* v = present(key); v != nullptr) {
      std::string value;
      // The optional is set only after the type check passed, so a refused value leaves it as it
      // was.
      if (text_value(*v, value)) out = std::move(value);
    }
  }
  void i64(std::string_view key, std::int64_t& out) {
    if (const json* v = required(key); v != nullptr) number(tarvend::json::read_i64(*v), out);
  }
  void optional_i64(std::string_view key, std::optional<std::int64_t>& out) {
    if (const json* v = present(key); v != nullptr) {
      std::int64_t value = 0;
      if (number(tarvend::json::read_i64(*v), value)) out = value;
    }
  }
  void u64(std::string_view key, std::uint64_t& out) {
    if (const json* v = required(key); v != nullptr) number(tarvend::json::read_u64(*v), out);
  }
  void boolean(std::string_view key, bool& out) {
    const json* v = required(key);
    if (v == nullptr) return;
    // There is no conversion: 0, 1 and "true" are refused.
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      refuse(tarvend::json::invalid_type(*v, "a boolean"));
    }
  }
  // A nested record read by `read(reader, out)` with the member's path.
  template <class T, class Read>
  void record(std::string_view key, T& out, Read read) {
    if (const json* v = required(key); v != nullptr) nested(*v, path_of(key), out, read);
  }
  template <class T, class Read>
  void records(std::string_view key, std::vector<T>& out, Read read) {
    const json* v = required(key);
    if (v == nullptr) return;
    if (!v->is_array()) return refuse(tarvend::json::invalid_type(*v, "a sequence"));
    // The loop stops at the first element that is refused. Elements are named by a zero-based
    // index, so the third replacement in a begin request has the path "input.replacements[2]".
    for (std::size_t i = 0; i < v->size() && ok(); ++i) {
      T item;
      nested((*v)[i], path_of(key) + "[" + std::to_string(i) + "]", item, read);
      out.push_back(std::move(item));
    }
  }

  bool ok() const { return !error_; }
  void refuse(const std::string& message) {
    // The first message stays: a later refusal would often only follow from the first one.
    if (!error_) error_ = message;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // A null pointer means that the reader has failed, now or earlier, so callers simply skip the
  // member; the message is already recorded.
  const json* required(std::string_view key) {
    if (!ok()) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      const std::string missing = "missing field `" + std::string(key) + "`";
      // A top-level member gives "missing field `operationId`"; inside a record the path comes
      // first, as in "input.currentRuntime: missing field `fileRefId`".
      refuse(path_.empty() ? missing : path_ + ": " + missing);
      return nullptr;
    }
    return &*it;
  }
  const json* present(std::string_view key) {
    if (!ok()) return nullptr;
    const auto it = object_.find(key);
    // Absent and null both give a null pointer, and neither is a refusal, so the optional keeps
    // its empty default.
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  bool text_value(const json& v, std::string& out) {
    if (!v.is_string()) {
      refuse(tarvend::json::invalid_type(v, "a string"));
      return false;
    }
    out = v.get<std::string>();
    return true;
  }
  // The output is written only on success; a value that the shared reader refuses leaves it
  // unchanged.
  template <class N>
  bool number(const std::expected<N, std::string>& read, N& out) {
    if (!read) {
      refuse(read.error());
      return false;
    }
    out = *read;
    return true;
  }
  template <class T, class Read>
  void nested(const json& v, const std::string& path, T& out, Read read) {
    // The inner reader starts without an error and keeps its own, so its refusal has to be copied
    // out below; otherwise the outer reader would go on as if the record had been read.
    MemberReader inner(v, path);
    read(inner, out);
    // The inner message already carries the inner path.
    if (inner.error() && !error_) error_ = *inner.error();
  }
  std::string path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const json& object_;
  std::string path_;
  std::optional<std::string> error_;
};

// Serves both runtimes of a begin request, where the members sit in a nested object, and the
// activation report, where they do not.
void read_runtime(MemberReader& in, ReferenceOwnerRuntimeEvidenceInput& out) {
  in.text("actualRuntimeHandle", out.actual_runtime_handle);
  in.u64("runtimeGeneration", out.runtime_generation);
  in.text("runtimeConsumerId", out.runtime_consumer_id);
  in.text("logicalIdentity", out.logical_identity);
  in.text("fileRefId", out.file_ref_id);
}

void read_replacement(MemberReader& in, ReferenceOwnerReplacementInput& out) {
  in.text("stableKey", out.stable_key);
  in.optional_text("value", out.value);
}

// The order of the calls decides which refusal is reported when several members are wrong: with
// both "ownerId" and "operationId" missing, the message names "ownerId".
void read_begin_input(MemberReader& in, ReferenceOwnerBeginInput& out) {
  in.text("ownerType", out.owner_type);
  in.text("ownerId", out.owner_id);
  in.text("manuscriptChannel", out.manuscript_channel);
  in.optional_text("ownerSubtype", out.owner_subtype);
  in.optional_i64("expectedStructuredRevision", out.expected_structured_revision);
  in.optional_text("expectedDescriptorIdentity", out.expected_descriptor_identity);
  in.optional_text("expectedLifecycleEvidence", out.expected_lifecycle_evidence);
  in.text("operationId", out.operation_id);
  in.text("occurredAt", out.occurred_at);
  in.i64("occurredAtEpochMs", out.occurred_at_epoch_ms);
  in.text("oldCurrentFileRefId", out.old_current_file_ref_id);
  in.text("defaultFileRefId", out.default_file_ref_id);
  in.text("targetFileRefId", out.target_file_ref_id);
  in.text("oldCurrentPhysicalRevision", out.old_current_physical_revision);
  in.text("targetPhysicalRevision", out.target_physical_revision);
  in.text("expectedOldCurrentPostText", out.expected_old_current_post_text);
  // An empty array is accepted and gives no replacements, but the member itself must be there.
  in.records("replacements", out.replacements, read_replacement);
  in.text("previewSnapshotIdentity", out.preview_snapshot_identity);
  in.record("currentRuntime", out.current_runtime, read_runtime);
  in.record("targetRuntime", out.target_runtime, read_runtime);
}

void read_activation(MemberReader& in, ReferenceOwnerActivationInput& out) {
  // The JSON is flat although the struct nests the runtime: the five runtime members are read from
  // the same object as "exactActive", with the same reader and path.
  read_runtime(in, out.runtime);
  in.boolean("exactActive", out.exact_active);
  in.text("authoritativePhysicalRevision", out.authoritative_physical_revision);
  in.u64("authoritativeRawByteLength", out.authoritative_raw_byte_length);
}

void read_cleanup_span(MemberReader& in, ReferenceOwnerTargetCleanupSpanInput& out) {
  in.u64("lineStartByte", out.line_start_byte);
  in.u64("ownedEndByte", out.owned_end_byte);
  in.text("markerKind", out.marker_kind);
}

// The offsets and lengths are checked only as unsigned 64-bit numbers; how the spans relate to
// each other or to the lengths is not looked at here.
void read_cleanup(MemberReader& in, ReferenceOwnerTargetCleanupInput& out) {
  in.text("expectedRevision", out.expected_revision);
  in.u64("expectedPreByteLength", out.expected_pre_byte_length);
  in.text("expectedPostText", out.expected_post_text);
  in.records("exactMarkerSpans", out.exact_marker_spans, read_cleanup_span);
}

// The case numbers are positions in kActionNames. A record comes back even when a member was
// refused, possibly half filled, so the caller must look at the reader before using it.
ReferenceOwnerFormalSwitchBridgeRequest read_action(MemberReader& in, std::size_t action) {
  switch (action) {
    case 1: {
      BeginRequest r;
      in.record("input", r.input, read_begin_input);
      return r;
    }
    case 2: {
      ContinueRequest r;
      in.text("operationId", r.operation_id);
      in.text("occurredAt", r.occurred_at);
      in.i64("occurredAtEpochMs", r.occurred_at_epoch_ms);
      return r;
    }
    case 3: {
      ResolveActivationRequest r;
      in.text("operationId", r.operation_id);
      in.record("activation", r.activation, read_activation);
      in.i64("occurredAtEpochMs", r.occurred_at_epoch_ms);
      return r;
    }
    case 4: {
      CleanupTargetRequest r;
      in.text("operationId", r.operation_id);
      in.record("cleanup", r.cleanup, read_cleanup);
      return r;
    }
    case 5: {
      ListRecoveriesRequest r;
      in.text("ownerType", r.owner_type);
      in.text("ownerId", r.owner_id);
      in.text("manuscriptChannel", r.manuscript_channel);
      in.optional_text("ownerSubtype", r.owner_subtype);
      return r;
    }
    case 6:
      // This action has no members of its own, so nothing beyond the tag can be refused.
      return DiscoverRecoveriesRequest{};
    case 7: {
      CancelPreparedRequest r;
      in.text("operationId", r.operation_id);
      in.i64("occurredAtEpochMs", r.occurred_at_epoch_ms);
      return r;
    }
    // Position 0, "inspectLegacyDrain", lands here, as would a name added to the table without a
    // case of its own.
    default:
      return InspectLegacyDrainRequest{};
  }
}

// The received text goes through the shared excerpt function before it is quoted; the expected
// names come from the table, so the list follows it.
std::string unknown_action(std::string_view action) {
  std::string message = "unknown variant `" + tarvend::json::excerpt(action) + "`, expected one of ";
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (i != 0) message += ", ";
    message += "`" + std::string(kActionNames[i]) + "`";
  }
  return message;
}

OrderedJson optional_text_json(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The status is written first, and the ordered object keeps insertion order, so the callers'
// members follow it. A plain json object would sort them by key.
OrderedJson with_status(std::string_view status) {
  OrderedJson out = OrderedJson::object();
  out["status"] = status;
  return out;
}

// The members shared by "activationRequired" and "resolved", in their order.
void owner_switch_members(OrderedJson& out, const SwitchedOwnerMembers& r) {
  // Both results derive from SwitchedOwnerMembers, so either one binds to the parameter without a
  // copy, and their shared members cannot drift apart.
  out["operationId"] = r.operation_id;
  out["ownerType"] = r.owner_type;
  out["ownerId"] = r.owner_id;
  out["manuscriptChannel"] = r.manuscript_channel;
  out["ownerSubtype"] = optional_text_json(r.owner_subtype);
  out["targetFileRefId"] = r.target_file_ref_id;
  out["defaultFileRefId"] = r.default_file_ref_id;
}

// The optional texts stay in the object as null, so a reader finds the same set of keys in each
// summary.
OrderedJson summary_json(const ReferenceOwnerRecoverySummary& s) {
  OrderedJson out = OrderedJson::object();
  out["operationId"] = s.operation_id;
  out["ownerType"] = s.owner_type;
  out["ownerId"] = s.owner_id;
  out["manuscriptChannel"] = s.manuscript_channel;
  out["ownerSubtype"] = optional_text_json(s.owner_subtype);
  out["phase"] = s.phase;
  out["phaseRevision"] = s.phase_revision;
  out["terminalCode"] = optional_text_json(s.terminal_code);
  out["oldCurrentFileRefId"] = s.old_current_file_ref_id;
  out["defaultFileRefId"] = s.default_file_ref_id;
  out["targetFileRefId"] = s.target_file_ref_id;
  out["parentOwnerId"] = optional_text_json(s.parent_owner_id);
  out["projectId"] = optional_text_json(s.project_id);
  out["createdAtEpochMs"] = s.created_at_epoch_ms;
  return out;
}

// std::visit needs a call for each alternative of the result variant, so a new result type does
// not compile until it has an overload here.
struct ResultWriter {
  OrderedJson operator()(const LegacyDrainResult& r) const {
    auto out = with_status("legacyDrain");
    out["experimentUnresolved"] = r.experiment_unresolved;
    out["experimentPreparedOrUnknown"] = r.experiment_prepared_or_unknown;
    out["experimentRunUnresolved"] = r.experiment_run_unresolved;
    out["experimentRunPreparedOrUnknown"] = r.experiment_run_prepared_or_unknown;
    return out;
  }
  OrderedJson operator()(const ActivationRequiredResult& r) const {
    auto out = with_status("activationRequired");
    owner_switch_members(out, r);
    // These two are the members that "resolved" does not carry; they come after the shared ones.
    out["activationLogicalIdentity"] = r.activation_logical_identity;
    out["finalizationIdentity"] = r.finalization_identity;
    return out;
  }
  OrderedJson operator()(const ResolvedResult& r) const {
    auto out = with_status("resolved");
    owner_switch_members(out, r);
    return out;
  }
  OrderedJson operator()(const RecoveriesResult& r) const {
    auto out = with_status("recoveries");
    // The array is created before the loop, so an empty list is written as [] and the member is
    // never left out.
    out["items"] = OrderedJson::array();
    for (const auto& item : r.items) out["items"].push_back(summary_json(item));
    return out;
  }
  OrderedJson operator()(const TargetCleanupResult& r) const {
    auto out = with_status("targetCleanup");
    out["operationId"] = r.operation_id;
    out["attempted"] = r.attempted;
    out["classification"] = r.classification;
    out["actualPhysicalRevision"] = r.actual_physical_revision;
    out["actualRawByteLength"] = r.actual_raw_byte_length;
    return out;
  }
  OrderedJson operator()(const CanceledResult& r) const {
    auto out = with_status("canceled");
    out["operationId"] = r.operation_id;
    return out;
  }
};

}  // namespace

std::string_view action_name(const ReferenceOwnerFormalSwitchBridgeRequest& request) {
  // The index of the held alternative is the position in the table: a DiscoverRecoveriesRequest
  // has index 6 and gives "discoverRecoveries".
  return kActionNames[request.index()];
}

Result<ReferenceOwnerFormalSwitchBridgeRequest> read_bridge_request(const json& request) {
  // The request as a whole is checked here and not left to the reader, so that the message can say
  // a tagged request object was expected.
  if (!request.is_object()) return fail(tarvend::json::invalid_type(request, "a request object tagged by `action`"));
  MemberReader in(request, "");
  std::string action;
  in.text("action", action);
  // Checked before the lookup: a missing or wrongly typed tag leaves the text empty, which would
  // otherwise be reported as an unknown action.
  if (!in.ok()) return fail(*in.error());
  const auto it = std::find(kActionNames.begin(), kActionNames.end(), action);
  if (it == kActionNames.end()) return fail(unknown_action(action));
  // The same reader goes on, so the action's members are read from beside the tag and their paths
  // have no prefix. For "begin" the distance from the start is 1, which is case 1.
  auto read = read_action(in, static_cast<std::size_t>(it - kActionNames.begin()));
  // Without this check a partly filled record would be returned as a valid request.
  if (!in.ok()) return fail(*in.error());
  return read;
}

nlohmann::ordered_json result_json(const ReferenceOwnerFormalSwitchBridgeResult& result) {
  return std::visit(ResultWriter{}, result);
}

}  // namespace tarvend::switch_bridge
