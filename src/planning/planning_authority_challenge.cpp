/*
 * Writes planning challenges and transport errors as JSON, reads attestations back into typed
 * form, and checks the format of two kinds of text. The enum tables at the top tie each enumerator
 * to its JSON text; owner and purpose use the same table for writing a challenge and for reading
 * an attestation, so both directions share one spelling. The functions keep no state, and reading
 * an attestation settles its form without comparing it with a challenge.
 */
#include "planning/planning_authority_challenge.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "planning/json_fields.hpp"

namespace tarvend::planning {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The texts are part of the JSON form: changing one alters what challenges send and what
// attestations may contain. The second template argument is the number of rows and has to grow
// with the table.
constexpr EnumTexts<PlanningAuthorityOwner, 2> kOwnerTexts{
    {{{PlanningAuthorityOwner::Review, "Review"}, {PlanningAuthorityOwner::Experiment, "Experiment"}}}};

constexpr EnumTexts<PlanningAuthorityPurpose, 5> kPurposeTexts{
    {{{PlanningAuthorityPurpose::PreparePreflight, "PreparePreflight"},
      {PlanningAuthorityPurpose::PlanMaterialization, "PlanMaterialization"},
      {PlanningAuthorityPurpose::MutationPoint, "MutationPoint"},
      {PlanningAuthorityPurpose::NextStepAdmission, "NextStepAdmission"},
      {PlanningAuthorityPurpose::RecoveryRuntimeEntry, "RecoveryRuntimeEntry"}}}};

// Serves both projectLifecycle and ownerLifecycle, so a state added for one is accepted for the
// other as well.
constexpr EnumTexts<PlanningAttestationLifecycle, 4> kLifecycleTexts{
    {{{PlanningAttestationLifecycle::Active, "active"},
      {PlanningAttestationLifecycle::Archived, "archived"},
      {PlanningAttestationLifecycle::Deleted, "deleted"},
      {PlanningAttestationLifecycle::MissingForCreate, "missingForCreate"}}}};

constexpr EnumTexts<PlanningReviewType, 5> kReviewTypeTexts{
    {{{PlanningReviewType::Stage, "stage"},
      {PlanningReviewType::Periodic, "periodic"},
      {PlanningReviewType::ExperimentComparison, "experiment_comparison"},
      {PlanningReviewType::LiteratureComparison, "literature_comparison"},
      {PlanningReviewType::Custom, "custom"}}}};

constexpr EnumTexts<PlanningAttestationAuthorityStatus, 2> kAuthorityStatusTexts{
    {{{PlanningAttestationAuthorityStatus::Accepted, "accepted"},
      {PlanningAttestationAuthorityStatus::Rejected, "rejected"}}}};

// The single-valued enumerations of scope and channel.
constexpr EnumTexts<int, 1> kScopeTexts{{{{0, kChallengeScope}}}};
constexpr EnumTexts<int, 1> kChannelTexts{{{{0, kChallengeChannel}}}};

// Gives the digit's value, for example 'b' - 'a' + 10 = 11, or -1 for any other character.
// uuid_digits needs just the sign, as a test for a hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 hexadecimal digits of a hyphenated (8-4-4-4-12) or simple UUID text.
std::optional<std::string> uuid_digits(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      // The hyphens follow groups of 8, 4, 4 and 4 digits, hence the positions 8, 13, 18 and 23.
      // The other 32 characters are collected unchecked; a hyphen among them is caught by the
      // digit test below.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (text[i] != '-') return std::nullopt;
      } else {
        digits.push_back(text[i]);
      }
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  // Covers both forms at once. Upper and lower case pass and are returned as given, so two
  // spellings of one UUID can yield different digits.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; })) return std::nullopt;
  return digits;
}

}  // namespace

std::string_view status_name(PlanningAuthorityTransportFailureStatus status) {
  using S = PlanningAuthorityTransportFailureStatus;
  switch (status) {
    case S::PlanningProducerNotRegistered: return "PlanningProducerNotRegistered";
    case S::PlanningProducerConflict: return "PlanningProducerConflict";
    case S::PlanningSessionRevoked: return "PlanningSessionRevoked";
    case S::PlanningSessionDisconnected: return "PlanningSessionDisconnected";
    case S::PlanningChallengeExpired: return "PlanningChallengeExpired";
    case S::PlanningChallengeCancelled: return "PlanningChallengeCancelled";
    case S::PlanningChallengeAlreadyConsumed: return "PlanningChallengeAlreadyConsumed";
    case S::PlanningAttestationSourceMismatch: return "PlanningAttestationSourceMismatch";
    case S::PlanningAttestationSessionMismatch: return "PlanningAttestationSessionMismatch";
    case S::PlanningAttestationRevisionMismatch: return "PlanningAttestationRevisionMismatch";
    case S::PlanningAuthorityRejected: return "PlanningAuthorityRejected";
    case S::PlanningAuthorityUnavailable: return "PlanningAuthorityUnavailable";
    case S::PlanningRepositoryUnavailable: return "PlanningRepositoryUnavailable";
    case S::RegistryCapacityExceeded: return "RegistryCapacityExceeded";
    case S::InternalInvariantFailure: return "InternalInvariantFailure";
  }
  // Reached just for a value outside the enumerators, which is reported as an internal failure.
  return "InternalInvariantFailure";
}

ordered_json to_json(const PlanningAuthorityTransportError& error) {
  ordered_json out = ordered_json::object();
  out["code"] = error.code;
  out["status"] = status_name(error.status);
  return out;
}

std::string_view to_text(PlanningAuthorityOwner value) { return kOwnerTexts.text(value); }
std::string_view to_text(PlanningAuthorityPurpose value) { return kPurposeTexts.text(value); }

ordered_json to_json(const PlanningAuthorityChallenge& c) {
  ordered_json out = ordered_json::object();
  out["challengeId"] = c.challenge_id;
  out["nonce"] = c.nonce;
  out["ownerId"] = c.owner_id;
  out["projectId"] = c.project_id;
  out["owner"] = to_text(c.owner);
  // Scope and channel are constants rather than members of the challenge; kScopeTexts and
  // kChannelTexts use the same constants when an attestation is read.
  out["scope"] = kChallengeScope;
  out["channel"] = kChallengeChannel;
  out["purpose"] = to_text(c.purpose);
  out["processGeneration"] = c.process_generation;
  out["producerSessionGeneration"] = c.producer_session_generation;
  out["transportGeneration"] = c.transport_generation;
  out["freshnessKind"] = c.freshness_kind;
  // An expectation that isn't set leaves its key out altogether; it is not written as null.
  if (c.expected_repository_epoch) out["expectedRepositoryEpoch"] = *c.expected_repository_epoch;
  if (c.expected_repository_revision) out["expectedRepositoryRevision"] = *c.expected_repository_revision;
  out["ttlMs"] = c.ttl_ms;
  return out;
}

Result<PlanningAuthorityAttestation> read_attestation(const json& value) {
  if (!value.is_object()) return fail(tarvend::json::invalid_type(value, "struct PlanningAuthorityAttestation"));
  PlanningAuthorityAttestation a;
  JsonFieldReader r(value);
  // Takes the result for both scope and channel. Each has a single possible text, so the value
  // says nothing and isn't stored in the attestation.
  int single = 0;
  r.text("challengeId", a.challenge_id);
  r.text("nonce", a.nonce);
  r.text("ownerId", a.owner_id);
  r.text("projectId", a.project_id);
  r.enumeration("owner", kOwnerTexts, a.owner);
  r.enumeration("scope", kScopeTexts, single);
  r.enumeration("channel", kChannelTexts, single);
  r.enumeration("purpose", kPurposeTexts, a.purpose);
  r.text("processGeneration", a.process_generation);
  r.u64("producerSessionGeneration", a.producer_session_generation);
  r.u64("transportGeneration", a.transport_generation);
  r.optional_text("repositoryEpoch", a.repository_epoch);
  r.optional_text("repositoryRevision", a.repository_revision);
  r.optional_enumeration("reviewType", kReviewTypeTexts, a.review_type);
  r.optional_enumeration("projectLifecycle", kLifecycleTexts, a.project_lifecycle);
  r.optional_enumeration("ownerLifecycle", kLifecycleTexts, a.owner_lifecycle);
  r.enumeration("authorityStatus", kAuthorityStatusTexts, a.authority_status);
  r.optional_text("rejectionReason", a.rejection_reason);
  // The reader carries its error along instead of stopping at the failing call, so this test must
  // stay after the last field and before the return. Without it, an attestation with fields left
  // at their defaults would be handed out as read.
  if (!r.error().empty()) return fail(r.error());
  return a;
}

// Accepts 32 plain digits, the hyphenated form, and the hyphenated form in braces or after the URN
// prefix. Braces around 32 plain digits make 34 characters, which match no accepted length.
bool is_version4_uuid_text(std::string_view text) {
  // Besides the plain forms: "{...}" and "urn:uuid:..." around the hyphenated one.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) {
    // The prefix has 9 characters, and 9 + 36 = 45. A prefix in mixed case is not cut off, so the
    // text then fails on its length.
    text = text.substr(9);
  }
  const auto digits = uuid_digits(text);
  // The version is the first digit of the third group: 8 + 4 digits precede it, so its index is 12
  // once the hyphens are gone.
  return digits && (*digits)[12] == '4';
}

// Tells whether the text is a decimal number that fits an unsigned 128-bit integer, working on the
// characters so that nothing can overflow.
bool is_valid_repository_revision(std::string_view text) {
  // 2^128, the first value that no longer fits.
  constexpr std::string_view kLimit = "340282366920938463463374607431768211456";
  if (text.empty()) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Refuses "007" and "00" but keeps "0", which gives each number one spelling. The length
  // comparison below depends on this, because leading zeros would make a small number look long.
  if (text.size() > 1 && text.front() == '0') return false;
  // The limit has 39 digits: any shorter number is below it and any longer one above it.
  if (text.size() != kLimit.size()) return text.size() < kLimit.size();
  // With equal lengths and digits alone, text order is numeric order. A text ending in ...455 and
  // otherwise equal to the limit still passes, while the limit itself is refused.
  return text < kLimit;
}

}  // namespace tarvend::planning
