/*
 * Holds the JSON description of the canonical envelope encoding and checks it against the
 * constants the code is built with. Validation parses the text and compares identity, tag numbers,
 * root field names and four enums in that order, stopping at the first difference with an error
 * code for it. The same check accepts any registry text; the verdict on the built-in one is worked
 * out once and kept.
 */
#include "formal_switch/registry.hpp"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvend::formal_switch {

namespace {

// A change to the two version ids, a tag number, a root field's name or place, or one of the four
// checked enums must be made in the matching constant too, or validation fails. No comment can go
// inside the raw string: it would become part of the JSON, which the parser then rejects.
constexpr std::string_view kRegistry = R"json({
  "registryId": "CanonicalEnvelopeEncodingV1",
  "registryVersion": 1,
  "byteOrder": "big-endian",
  "timestampUnit": "unix-epoch-milliseconds-utc",
  "stringEncoding": "utf-8-no-normalization",
  "mapKeyOrder": "unsigned-utf8-byte-ascending",
  "trailingBytes": "reject",
  "duplicateFields": "reject",
  "unknownTags": "reject",
  "unknownVersions": "reject",
  "tags": {"absent": 0, "null": 1, "false": 2, "true": 3, "string": 16, "i64": 17, "u64": 18, "bytes": 32, "array": 48, "object": 49, "map": 50},
  "root": {
    "versionPrefix": "CanonicalEnvelopeEncodingV1",
    "type": "FormalSwitchImmutableEnvelopeV1",
    "fields": [
      {"name": "operationId", "type": "string", "required": true},
      {"name": "payloadVersion", "type": "u64", "required": true, "const": 1},
      {"name": "canonicalEncodingVersion", "type": "string", "required": true, "const": "CanonicalEnvelopeEncodingV1"},
      {"name": "engineContractVersion", "type": "u64", "required": true, "const": 1},
      {"name": "descriptorIdentity", "type": "string", "required": true},
      {"name": "descriptorVersion", "type": "u64", "required": true},
      {"name": "descriptorHash", "type": "bytes32", "required": true},
      {"name": "candidateContractVersion", "type": "u64", "required": true, "const": 1},
      {"name": "settlementPlanVersion", "type": "u64", "required": true, "const": 1},
      {"name": "transactionPayloadVersion", "type": "u64", "required": true, "const": 1},
      {"name": "recoveryPayloadVersion", "type": "u64", "required": true, "const": 1},
      {"name": "ownerType", "type": "ownerType", "required": true},
      {"name": "ownerId", "type": "string", "required": true},
      {"name": "manuscriptChannel", "type": "manuscriptChannel", "required": true},
      {"name": "entryKind", "type": "entryKind", "required": true},
      {"name": "ownerSubtype", "type": "reviewType", "required": false, "absentAllowed": true, "nullAllowed": false},
      {"name": "oldCurrentFileRefIdentity", "type": "string", "required": true},
      {"name": "defaultFileRefIdentity", "type": "string", "required": true},
      {"name": "targetFileRefIdentity", "type": "string", "required": true},
      {"name": "oldCurrentLogicalSessionIdentity", "type": "string", "required": true},
      {"name": "targetLogicalSessionIdentity", "type": "string", "required": true},
      {"name": "candidate", "type": "CandidateIdentityV1", "required": true},
      {"name": "replacementDto", "type": "ReplacementDtoV1", "required": true},
      {"name": "ownerProtectedRowDigest", "type": "bytes32", "required": true},
      {"name": "bindingDigest", "type": "bytes32", "required": true},
      {"name": "lifecycleCoverageDigest", "type": "bytes32", "required": true},
      {"name": "oldCurrentExpectedPhysicalRevision", "type": "string", "required": true},
      {"name": "settlementPlan", "type": "SettlementPlanV1", "required": true},
      {"name": "transactionPayload", "type": "bytes", "required": true},
      {"name": "successOperationLogId", "type": "string", "required": true},
      {"name": "formalSwitchOperationId", "type": "string", "required": true},
      {"name": "activationLogicalIdentity", "type": "string", "required": true},
      {"name": "finalizationIdentity", "type": "string", "required": true},
      {"name": "operationCustodyIdentity", "type": "string", "required": true},
      {"name": "createdAtEpochMs", "type": "i64", "required": true}
    ]
  },
  "objects": {
    "CandidateIdentityV1": [
      {"name": "fileRefIdentity", "type": "string"},
      {"name": "physicalRevision", "type": "string"},
      {"name": "sha256", "type": "bytes32"},
      {"name": "byteLength", "type": "u64"},
      {"name": "encoding", "type": "string"}
    ],
    "ReplacementItemV1": [
      {"name": "stableKey", "type": "string"},
      {"name": "value", "type": "nullableString", "nullAllowed": true}
    ],
    "SettlementPlanV1": [
      {"name": "byteStart", "type": "u64"},
      {"name": "byteEnd", "type": "u64"},
      {"name": "expectedWholeFileHash", "type": "bytes32"},
      {"name": "expectedControlledRegionPreimageHash", "type": "bytes32"},
      {"name": "replacementBytes", "type": "bytes"},
      {"name": "expectedWholeFilePostHash", "type": "bytes32"},
      {"name": "bomState", "type": "bomState"},
      {"name": "lineEndingPolicy", "type": "lineEndingPolicy"},
      {"name": "boundaryNewlineOwnership", "type": "boundaryNewlineOwnership"},
      {"name": "writeOnceOperationId", "type": "string"}
    ]
  },
  "arrays": {
    "ReplacementDtoV1": {"elementType": "ReplacementItemV1", "order": "business-order"}
  },
  "enums": {
    "ownerType": ["experiment", "experimentRun", "literature", "review", "resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"],
    "manuscriptChannel": ["primary", "literature_outline", "dedicated_notes"],
    "entryKind": ["USER_CONFIRMED_SWITCH", "REPAIR_CONFIRMED_SWITCH"],
    "reviewType": ["stage", "periodic", "experiment_comparison", "literature_comparison", "custom"],
    "bomState": ["ABSENT", "UTF8_BOM"],
    "lineEndingPolicy": ["PRESERVE_SNAPSHOT_EXACT"],
    "boundaryNewlineOwnership": ["NONE", "LEADING", "TRAILING", "BOTH"]
  }
}
)json";

// Compares by position, not as a set: an entryKind list with its two values swapped against the
// constant has the right size but differs at index 0, giving
// CANONICAL_REGISTRY_ENUM_MISMATCH:entryKind. A missing or non-array list and a non-string item
// have codes of their own.
template <std::size_t N>
Result<void> check_enum(const nlohmann::json& doc, std::string_view name,
                        const std::array<std::string_view, N>& expected) {
  // The name goes into the JSON pointer unescaped, so it must not contain '/' or '~', which have a
  // meaning there.
  const auto pointer = nlohmann::json::json_pointer("/enums/" + std::string(name));
  if (!doc.contains(pointer) || !doc.at(pointer).is_array()) {
    return fail("CANONICAL_REGISTRY_ENUM_MISSING:" + std::string(name));
  }
  const auto& list = doc.at(pointer);
  // get<std::string> throws on a value of another type, so all items are checked before the
  // comparison below converts them.
  for (const auto& item : list) {
    if (!item.is_string()) return fail("CANONICAL_REGISTRY_ENUM_INVALID:" + std::string(name));
  }
  // Equal sizes come first: the loop runs only while same is true, so list[i] stays in range.
  bool same = list.size() == expected.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i) same = list[i].get<std::string>() == expected[i];
  if (!same) return fail("CANONICAL_REGISTRY_ENUM_MISMATCH:" + std::string(name));
  return {};
}

// An absent path or a value that is not a string gives false; the lookup and the conversion, which
// would throw, are reached only after those tests.
bool names_the_version(const nlohmann::json& doc, const char* pointer) {
  const auto p = nlohmann::json::json_pointer(pointer);
  return doc.contains(p) && doc.at(p).is_string() && doc.at(p).get<std::string>() == kCanonicalEncodingVersion;
}

}  // namespace

// The view points at static storage, so it stays valid for the life of the process.
std::string_view normative_registry_json() { return kRegistry; }

// Concurrent first calls wait for the one evaluation, as the language guarantees for a local
// static, and each caller gets its own copy of the verdict.
Result<void> validate_normative_registry() {
  // The text is built in, so its verdict never changes: parsed once per process.
  static const Result<void> verdict = validate_registry_text(kRegistry);
  return verdict;
}

Result<void> validate_registry_text(std::string_view registry_json) {
  // The last argument turns parse exceptions off: malformed text comes back as a discarded value,
  // which must be tested before the document is used.
  const auto doc = nlohmann::json::parse(registry_json, nullptr, false);
  if (doc.is_discarded()) return fail("CANONICAL_REGISTRY_INVALID_JSON");
  // Both places must equal kCanonicalEncodingVersion, so a text written for another encoding is
  // refused before its details are compared.
  if (!names_the_version(doc, "/registryId") || !names_the_version(doc, "/root/versionPrefix")) {
    return fail("CANONICAL_REGISTRY_IDENTITY_MISMATCH");
  }
  // Guards the code's own table as well: if two entries of kCanonicalTags shared a number, the
  // second could not be inserted and would fail as a mismatch.
  std::set<std::uint64_t> seen;
  for (const auto& tag : kCanonicalTags) {
    const auto p = nlohmann::json::json_pointer("/tags/" + std::string(tag.name));
    // The order of the chain matters: the type is tested before the conversion, and a number
    // enters seen only after it has matched. A tag written as 17.0 or -1 is not an unsigned number
    // and is refused.
    const bool ok = doc.contains(p) && doc.at(p).is_number_unsigned() &&
                    doc.at(p).get<std::uint64_t>() == tag.number && seen.insert(tag.number).second;
    if (!ok) return fail("CANONICAL_REGISTRY_TAG_MISMATCH:" + std::string(tag.name));
  }
  const auto fields_pointer = nlohmann::json::json_pointer("/root/fields");
  if (!doc.contains(fields_pointer) || !doc.at(fields_pointer).is_array()) return fail("CANONICAL_REGISTRY_ROOT_MISSING");
  const auto& fields = doc.at(fields_pointer);
  // Every name is checked before any is compared, since the comparison below reads it untested and
  // would throw on a missing or non-string one.
  for (const auto& field : fields) {
    if (!field.is_object() || !field.contains("name") || !field.at("name").is_string()) {
      return fail("CANONICAL_REGISTRY_FIELD_NAME_MISSING");
    }
  }
  // Names must match in place as well as in spelling: exchanging the first two fields fails at i =
  // 0. A field added on one side only is caught by the size.
  bool same = fields.size() == kEnvelopeFieldNames.size();
  for (std::size_t i = 0; same && i < fields.size(); ++i) {
    same = fields[i].at("name").get<std::string>() == kEnvelopeFieldNames[i];
  }
  if (!same) return fail("CANONICAL_REGISTRY_ROOT_FIELD_MISMATCH");
  // Each check returns at once on failure, so when several enums differ only the first in this
  // order is named.
  if (auto r = check_enum(doc, "ownerType", kOwnerTypeTexts); !r) return r;
  if (auto r = check_enum(doc, "manuscriptChannel", kManuscriptChannelTexts); !r) return r;
  if (auto r = check_enum(doc, "entryKind", kEntryKindTexts); !r) return r;
  return check_enum(doc, "reviewType", kReviewTypeTexts);
}

}  // namespace tarvend::formal_switch
