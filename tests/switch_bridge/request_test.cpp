// The bridge's request reader and result writer: what the page may send, what it is
// refused with, and the exact bytes of every reply.
#include "switch_bridge/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"

using namespace tarvend::switch_bridge;
using nlohmann::json;

namespace {

// Used as it stands for both runtimes of a begin input, and as the base that activation_json
// extends.
json runtime_json() {
  return {{"actualRuntimeHandle", "h"},
          {"runtimeGeneration", 7},
          {"runtimeConsumerId", "editor"},
          {"logicalIdentity", "session"},
          {"fileRefId", "fr-1"}};
}

// A full begin input that individual cases then damage in one place. The replacements show the
// three shapes a value may take: a text, null, and left out. The two nulls near the top stand for
// optional members, and unknownKey must be passed over without an error. The occurredAt text and
// the millisecond number name the same instant.
json begin_input_json() {
  return {{"ownerType", "experiment"},
          {"ownerId", "e1"},
          {"manuscriptChannel", "primary"},
          {"ownerSubtype", nullptr},
          {"expectedStructuredRevision", nullptr},
          {"operationId", "op-1"},
          {"occurredAt", "2026-01-02T03:04:05.678Z"},
          {"occurredAtEpochMs", 1767323045678},
          {"oldCurrentFileRefId", "fr-old"},
          {"defaultFileRefId", "fr-default"},
          {"targetFileRefId", "fr-target"},
          {"oldCurrentPhysicalRevision", "rev-old"},
          {"targetPhysicalRevision", "rev-target"},
          {"expectedOldCurrentPostText", "text"},
          {"replacements", json::array({{{"stableKey", "summary"}, {"value", "v"}},
                                        {{"stableKey", "other"}, {"value", nullptr}},
                                        {{"stableKey", "method"}}})},
          {"previewSnapshotIdentity", "preview"},
          {"currentRuntime", runtime_json()},
          {"targetRuntime", runtime_json()},
          {"unknownKey", true}};
}

// The activation is flat: the runtime's five members sit beside its own three rather than under a
// nested object, so an error path reads "activation.authoritativeRawByteLength".
json activation_json() {
  json a = runtime_json();
  a["exactActive"] = true;
  a["authoritativePhysicalRevision"] = "manuscript-physical-v2:x";
  a["authoritativeRawByteLength"] = 12;
  return a;
}

// Holds one marker span, from byte 0 to byte 52, which NestedRecordsKeepEveryValue later compares
// as a whole record.
json cleanup_json() {
  return {{"expectedRevision", "rev"},
          {"expectedPreByteLength", 120},
          {"expectedPostText", "post"},
          {"exactMarkerSpans", json::array({{{"lineStartByte", 0}, {"ownedEndByte", 52}, {"markerKind", "BEGIN"}}})}};
}

// Takes the value by copy, so the shared base request stays intact for the next case. The pointer
// may name a list element as well as a member: "/input/replacements/1" swaps the second
// replacement and leaves its neighbours alone.
json with(json value, const json::json_pointer& at, json replacement) {
  value[at] = std::move(replacement);
  return value;
}

// The parent is a JSON pointer and the key a plain member name. Erasing a key that is not there
// does nothing, so a misspelt key leaves the request whole and the case shows up as an "ok:" where
// a refusal was expected.
json without(json value, const std::string& parent, const std::string& key) {
  value[json::json_pointer(parent)].erase(key);
  return value;
}

// Read as the registry reads it: the request is the argument `request`, in view.
std::string outcome(const json& request) {
  // The reader is given the element inside `arguments`, the same object the view was made from,
  // and not the parameter. `arguments` is declared before the view and therefore outlives it.
  const json arguments = {{"request", request}};
  const tarvend::json::ArgumentsInView in_view(arguments);
  auto read = read_bridge_request(arguments["request"]);
  return read ? "ok:" + std::string(action_name(*read)) : read.error();
}

}  // namespace

TEST(BridgeRequest, ReadsEachActionAndRefusesWithTheOffendingMember) {
  // These three complete requests serve twice: unchanged as accepted cases, and as the base from
  // which with() and without() make the refused ones, so that a refusal comes from a single
  // change.
  const json begin = {{"action", "begin"}, {"input", begin_input_json()}};
  const json resolve = {{"operationId", "op-1"},
                        {"activation", activation_json()},
                        {"occurredAtEpochMs", 5},
                        {"action", "resolveActivation"}};
  const json cleanup = {{"action", "cleanupTarget"}, {"operationId", "op-1"}, {"cleanup", cleanup_json()}};
  // The request is held by value because the rows build theirs in different ways, some inline and
  // some from a changed copy.
  struct Case {
    const char* what;
    json request;
    std::string expected;
  };
  // A missing member is reported at the object that lacks it, and a wrong one at its own path,
  // with list positions counted from zero: "input.replacements[1]". A wrong kind of value is an
  // "invalid type", a whole number out of range an "invalid value". So -1 passes as a signed time
  // but fails as an unsigned generation, and 9223372036854775808, one above the largest signed
  // 64-bit integer, fails as a time. Members an action does not define are ignored, whatever their
  // type.
  const std::vector<Case> cases = {
      {"inspect with a member it does not define",
       {{"action", "inspectLegacyDrain"}, {"ownerId", 5}},
       "ok:inspectLegacyDrain"},
      {"discover", {{"action", "discoverRecoveries"}}, "ok:discoverRecoveries"},
      {"begin", begin, "ok:begin"},
      {"continue with an extra subtype",
       {{"action", "continue"},
        {"operationId", "op"},
        {"occurredAt", "t"},
        {"occurredAtEpochMs", -1},
        {"ownerSubtype", "stage"}},
       "ok:continue"},
      {"resolve with the action last", resolve, "ok:resolveActivation"},
      {"cleanup", cleanup, "ok:cleanupTarget"},
      {"list without subtype",
       {{"action", "listRecoveries"}, {"ownerType", "x"}, {"ownerId", "y"}, {"manuscriptChannel", "z"}},
       "ok:listRecoveries"},
      {"cancel", {{"action", "cancelPrepared"}, {"operationId", "op"}, {"occurredAtEpochMs", 0}}, "ok:cancelPrepared"},
      // Refusals.
      {"not an object", json::array({"inspectLegacyDrain"}),
       "invalid type: sequence, expected a request object tagged by `action`"},
      {"no action", {{"operationId", "op"}}, "missing field `action`"},
      {"an action that is not a text", {{"action", 3}}, "action: invalid type: integer `3`, expected a string"},
      {"an unknown action",
       {{"action", "Begin"}},
       "unknown variant `Begin`, expected one of `inspectLegacyDrain`, `begin`, `continue`, `resolveActivation`, "
       "`cleanupTarget`, `listRecoveries`, `discoverRecoveries`, `cancelPrepared`"},
      {"a required member missing",
       {{"action", "continue"}, {"operationId", "op"}, {"occurredAtEpochMs", 1}},
       "missing field `occurredAt`"},
      {"a subtype of another type",
       {{"action", "listRecoveries"},
        {"ownerType", "x"},
        {"ownerId", "y"},
        {"manuscriptChannel", "z"},
        {"ownerSubtype", 5}},
       "ownerSubtype: invalid type: integer `5`, expected a string"},
      {"a time in floating point",
       {{"action", "cancelPrepared"}, {"operationId", "op"}, {"occurredAtEpochMs", 1.5}},
       "occurredAtEpochMs: invalid type: floating point `1.5`, expected i64"},
      {"a time beyond the signed range",
       {{"action", "cancelPrepared"}, {"operationId", "op"}, {"occurredAtEpochMs", 9223372036854775808ULL}},
       "occurredAtEpochMs: invalid value: integer `9223372036854775808`, expected i64"},
      {"a null where a text is required",
       {{"action", "cancelPrepared"}, {"operationId", nullptr}, {"occurredAtEpochMs", 1}},
       "operationId: invalid type: null, expected a string"},
      {"begin input without its preview", without(begin, "/input", "previewSnapshotIdentity"),
       "input: missing field `previewSnapshotIdentity`"},
      {"a begin input that is a text", with(begin, json::json_pointer("/input"), "x"),
       "input: invalid type: string \"x\", expected an object"},
      {"a replacement without its key", with(begin, json::json_pointer("/input/replacements/1"), json::object()),
       "input.replacements[1]: missing field `stableKey`"},
      {"replacements that are not a list", with(begin, json::json_pointer("/input/replacements"), json::object()),
       "input.replacements: invalid type: map, expected a sequence"},
      {"a negative runtime generation", with(begin, json::json_pointer("/input/currentRuntime/runtimeGeneration"), -1),
       "input.currentRuntime.runtimeGeneration: invalid value: integer `-1`, expected u64"},
      {"a structured revision as text", with(begin, json::json_pointer("/input/expectedStructuredRevision"), "3"),
       "input.expectedStructuredRevision: invalid type: string \"3\", expected i64"},
      {"activation without its flag", without(resolve, "/activation", "exactActive"),
       "activation: missing field `exactActive`"},
      {"a byte length as text", with(resolve, json::json_pointer("/activation/authoritativeRawByteLength"), "12"),
       "activation.authoritativeRawByteLength: invalid type: string \"12\", expected u64"},
      {"a span without its kind", without(cleanup, "/cleanup/exactMarkerSpans/0", "markerKind"),
       "cleanup.exactMarkerSpans[0]: missing field `markerKind`"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every failing row, and the trace
  // names it by its description because the requests are too long to recognise.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.request), c.expected);
  }
}

TEST(BridgeRequest, NestedRecordsKeepEveryValue) {
  // The request is a temporary that is gone after this statement, so the checks below rely on the
  // record holding its own values.
  auto begin = read_bridge_request({{"action", "begin"}, {"input", begin_input_json()}});
  ASSERT_TRUE(begin) << begin.error();
  // std::get throws if the reader chose another alternative, so this line also checks that "begin"
  // became a BeginRequest. `input` refers into `begin` and is valid no longer than it.
  const auto& input = std::get<BeginRequest>(*begin).input;
  EXPECT_EQ(input.occurred_at_epoch_ms, 1767323045678);
  EXPECT_FALSE(input.owner_subtype);
  EXPECT_FALSE(input.expected_structured_revision);
  // The size is asserted before the elements are indexed. An entry whose value is null or left out
  // keeps its place in the list and has an empty value, so three entries go in and three come out.
  ASSERT_EQ(input.replacements.size(), 3u);
  EXPECT_EQ(input.replacements[0].value, "v");
  EXPECT_FALSE(input.replacements[1].value);  // null
  EXPECT_FALSE(input.replacements[2].value);  // left out
  EXPECT_EQ(input.target_runtime.runtime_generation, 7u);

  auto cleanup =
      read_bridge_request({{"action", "cleanupTarget"}, {"operationId", "op-1"}, {"cleanup", cleanup_json()}});
  ASSERT_TRUE(cleanup) << cleanup.error();
  const auto& spans = std::get<CleanupTargetRequest>(*cleanup).cleanup.exact_marker_spans;
  // Compares whole records, so start, end and marker kind must all survive: lineStartByte 0,
  // ownedEndByte 52 and "BEGIN".
  EXPECT_EQ(spans, (std::vector<ReferenceOwnerTargetCleanupSpanInput>{{0, 52, "BEGIN"}}));

  // Absent and null both mean no subtype.
  json list = {
      {"action", "listRecoveries"}, {"ownerType", "review"}, {"ownerId", "r"}, {"manuscriptChannel", "primary"}};
  // The same request is read twice, first without the member and then with it set to null, so the
  // subtype is the one difference between the two reads.
  auto left_out = read_bridge_request(list);
  list["ownerSubtype"] = nullptr;
  auto null = read_bridge_request(list);
  ASSERT_TRUE(left_out && null);
  EXPECT_FALSE(std::get<ListRecoveriesRequest>(*left_out).owner_subtype);
  EXPECT_FALSE(std::get<ListRecoveriesRequest>(*null).owner_subtype);
}

TEST(BridgeResult, StatusComesFirstAndNullIsNeverLeftOut) {
  // Filled by position, so the order must follow the record's fields. The two empty values are the
  // subtype and the project, and they come out as "ownerSubtype":null and "projectId":null. The 3
  // is the phase revision and the 1000 the creation time.
  ReferenceOwnerRecoverySummary summary{
      "op-1",   "experimentRun", "r1",        "primary", std::nullopt, "contained", 3, "CONTAINED_CONTINUATION_BLOCKED",
      "fr-old", "fr-default",    "fr-target", "e1",      std::nullopt, 1000};
  struct Case {
    ReferenceOwnerFormalSwitchBridgeResult result;
    const char* expected;
  };
  // The expected texts fix the member order as well as the values, since the comparison is on
  // bytes and not on parsed JSON. An empty recovery list is still written, as "items":[]. The
  // length 18446744073709551615 is the largest unsigned 64-bit value; it would change if it passed
  // through a signed integer or a double on its way out.
  const std::vector<Case> cases = {
      {LegacyDrainResult{1, 2, 3, 4},
       R"({"status":"legacyDrain","experimentUnresolved":1,"experimentPreparedOrUnknown":2,)"
       R"("experimentRunUnresolved":3,"experimentRunPreparedOrUnknown":4})"},
      {ActivationRequiredResult{{"op", "review", "rv", "primary", "stage", "t", "d"}, "a", "f"},
       R"({"status":"activationRequired","operationId":"op","ownerType":"review","ownerId":"rv",)"
       R"("manuscriptChannel":"primary","ownerSubtype":"stage","targetFileRefId":"t","defaultFileRefId":"d",)"
       R"("activationLogicalIdentity":"a","finalizationIdentity":"f"})"},
      {ResolvedResult{{"op", "finding", "f1", "primary", std::nullopt, "t", "d"}},
       R"({"status":"resolved","operationId":"op","ownerType":"finding","ownerId":"f1","manuscriptChannel":"primary",)"
       R"("ownerSubtype":null,"targetFileRefId":"t","defaultFileRefId":"d"})"},
      {RecoveriesResult{}, R"({"status":"recoveries","items":[]})"},
      {RecoveriesResult{{summary}},
       R"({"status":"recoveries","items":[{"operationId":"op-1","ownerType":"experimentRun","ownerId":"r1",)"
       R"("manuscriptChannel":"primary","ownerSubtype":null,"phase":"contained","phaseRevision":3,)"
       R"("terminalCode":"CONTAINED_CONTINUATION_BLOCKED","oldCurrentFileRefId":"fr-old",)"
       R"("defaultFileRefId":"fr-default","targetFileRefId":"fr-target","parentOwnerId":"e1","projectId":null,)"
       R"("createdAtEpochMs":1000}]})"},
      {TargetCleanupResult{"op", true, "CLEAN", "rev", 18446744073709551615ULL},
       R"({"status":"targetCleanup","operationId":"op","attempted":true,"classification":"CLEAN",)"
       R"("actualPhysicalRevision":"rev","actualRawByteLength":18446744073709551615})"},
      {CanceledResult{"op"}, R"({"status":"canceled","operationId":"op"})"},
  };
  // The reply is compared after json::dump, so spacing and member order count:
  // {"status":"canceled","operationId":"op"} must match to the byte.
  for (const auto& c : cases) EXPECT_EQ(tarvend::json::dump(result_json(c.result)), c.expected);
}
