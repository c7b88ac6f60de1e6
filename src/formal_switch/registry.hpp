#pragma once
// The encoding registry "CanonicalEnvelopeEncodingV1": the embedded JSON document that
// writes down the envelope's field list, tag numbers and enumerations, and the check
// that it still agrees with the constants the encoder holds. The check runs anew on
// every call (start-up schema check, migration 53, each prepared operation).
#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace tarvend::formal_switch {

inline constexpr std::string_view kCanonicalEncodingVersion = "CanonicalEnvelopeEncodingV1";

// Tag numbers of the canonical value encoding.
struct CanonicalTag {
  std::string_view name;
  std::uint8_t number;
};
inline constexpr std::array<CanonicalTag, 11> kCanonicalTags{{
    {"absent", 0}, {"null", 1}, {"false", 2}, {"true", 3}, {"string", 16}, {"i64", 17},
    {"u64", 18}, {"bytes", 32}, {"array", 48}, {"object", 49}, {"map", 50},
}};

// The 35 fields of FormalSwitchImmutableEnvelopeV1 in canonical order.
inline constexpr std::array<std::string_view, 35> kEnvelopeFieldNames{
    "operationId", "payloadVersion", "canonicalEncodingVersion", "engineContractVersion",
    "descriptorIdentity", "descriptorVersion", "descriptorHash", "candidateContractVersion",
    "settlementPlanVersion", "transactionPayloadVersion", "recoveryPayloadVersion", "ownerType",
    "ownerId", "manuscriptChannel", "entryKind", "ownerSubtype",
    "oldCurrentFileRefIdentity", "defaultFileRefIdentity", "targetFileRefIdentity",
    "oldCurrentLogicalSessionIdentity", "targetLogicalSessionIdentity", "candidate", "replacementDto",
    "ownerProtectedRowDigest", "bindingDigest", "lifecycleCoverageDigest", "oldCurrentExpectedPhysicalRevision",
    "settlementPlan", "transactionPayload", "successOperationLogId", "formalSwitchOperationId",
    "activationLogicalIdentity", "finalizationIdentity", "operationCustodyIdentity", "createdAtEpochMs"};

// Wire texts of the four enumerations the registry check compares, in value order.
inline constexpr std::array<std::string_view, 9> kOwnerTypeTexts{
    "experiment", "experimentRun", "literature", "review", "resultItem",
    "finding", "outputCandidate", "outputGap", "researchOutput"};
inline constexpr std::array<std::string_view, 3> kManuscriptChannelTexts{"primary", "literature_outline",
                                                                         "dedicated_notes"};
inline constexpr std::array<std::string_view, 2> kEntryKindTexts{"USER_CONFIRMED_SWITCH", "REPAIR_CONFIRMED_SWITCH"};
inline constexpr std::array<std::string_view, 5> kReviewTypeTexts{"stage", "periodic", "experiment_comparison",
                                                                  "literature_comparison", "custom"};

// The embedded registry document.
std::string_view normative_registry_json();

// Checks the embedded registry (identity, tags, root field names, four enumerations).
Result<void> validate_normative_registry();
// The same check on any registry text (the embedded one in production).
Result<void> validate_registry_text(std::string_view registry_json);

}  // namespace tarvend::formal_switch
