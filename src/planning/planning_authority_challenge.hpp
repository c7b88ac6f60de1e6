#pragma once
// The records of a planning authority challenge: what the transport asks the planning
// producer (the page of the window "main") on its challenge channel, what the
// producer answers, and the evidence a settled challenge yields to its issuer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace tarvend::planning {

// --- failures of the transport ------------------------------------------------------

enum class PlanningAuthorityTransportFailureStatus {
  PlanningProducerNotRegistered,
  PlanningProducerConflict,
  PlanningSessionRevoked,
  PlanningSessionDisconnected,
  PlanningChallengeExpired,
  PlanningChallengeCancelled,
  PlanningChallengeAlreadyConsumed,
  PlanningAttestationSourceMismatch,
  PlanningAttestationSessionMismatch,
  PlanningAttestationRevisionMismatch,
  PlanningAuthorityRejected,
  PlanningAuthorityUnavailable,
  PlanningRepositoryUnavailable,
  RegistryCapacityExceeded,
  InternalInvariantFailure,
};

std::string_view status_name(PlanningAuthorityTransportFailureStatus status);

// A fixed upper-case code with its status. The producer-session commands reject with
// {"code": ..., "status": ...}.
struct PlanningAuthorityTransportError {
  std::string_view code;
  PlanningAuthorityTransportFailureStatus status;
  bool operator==(const PlanningAuthorityTransportError&) const = default;
};

nlohmann::ordered_json to_json(const PlanningAuthorityTransportError& error);

namespace transport_errors {
using S = PlanningAuthorityTransportFailureStatus;
inline constexpr PlanningAuthorityTransportError kWindowConflict{"PLANNING_PRODUCER_WINDOW_CONFLICT",
                                                                 S::PlanningProducerConflict};
inline constexpr PlanningAuthorityTransportError kLockPoisoned{"PLANNING_REGISTRY_LOCK_POISONED",
                                                               S::InternalInvariantFailure};
inline constexpr PlanningAuthorityTransportError kGenerationExhausted{"PLANNING_SESSION_GENERATION_EXHAUSTED",
                                                                      S::InternalInvariantFailure};
inline constexpr PlanningAuthorityTransportError kNotRegistered{"PLANNING_PRODUCER_NOT_REGISTERED",
                                                                S::PlanningProducerNotRegistered};
inline constexpr PlanningAuthorityTransportError kWindowMismatch{"PLANNING_ATTESTATION_WINDOW_MISMATCH",
                                                                 S::PlanningAttestationSourceMismatch};
inline constexpr PlanningAuthorityTransportError kSessionMismatch{"PLANNING_ATTESTATION_SESSION_MISMATCH",
                                                                  S::PlanningAttestationSessionMismatch};
inline constexpr PlanningAuthorityTransportError kSessionRevoked{"PLANNING_SESSION_REVOKED",
                                                                 S::PlanningSessionRevoked};
inline constexpr PlanningAuthorityTransportError kChallengeExpired{"PLANNING_CHALLENGE_EXPIRED",
                                                                   S::PlanningChallengeExpired};
inline constexpr PlanningAuthorityTransportError kChallengeUnknown{"PLANNING_CHALLENGE_UNKNOWN",
                                                                   S::PlanningChallengeCancelled};
inline constexpr PlanningAuthorityTransportError kChallengeConsumed{"PLANNING_CHALLENGE_ALREADY_CONSUMED",
                                                                    S::PlanningChallengeAlreadyConsumed};
inline constexpr PlanningAuthorityTransportError kChallengeCancelled{"PLANNING_CHALLENGE_CANCELLED",
                                                                     S::PlanningChallengeCancelled};
inline constexpr PlanningAuthorityTransportError kChallengeMismatch{"PLANNING_ATTESTATION_CHALLENGE_MISMATCH",
                                                                    S::PlanningAttestationSourceMismatch};
inline constexpr PlanningAuthorityTransportError kAuthorityRejected{"PLANNING_AUTHORITY_REJECTED",
                                                                    S::PlanningAuthorityRejected};
inline constexpr PlanningAuthorityTransportError kLifecycleRejected{"PLANNING_AUTHORITY_LIFECYCLE_REJECTED",
                                                                    S::PlanningAuthorityRejected};
inline constexpr PlanningAuthorityTransportError kEpochMissing{"PLANNING_REPOSITORY_EPOCH_MISSING",
                                                               S::PlanningRepositoryUnavailable};
inline constexpr PlanningAuthorityTransportError kEpochMalformed{"PLANNING_REPOSITORY_EPOCH_MALFORMED",
                                                                 S::PlanningRepositoryUnavailable};
inline constexpr PlanningAuthorityTransportError kRevisionMissing{"PLANNING_REPOSITORY_REVISION_MISSING",
                                                                  S::PlanningRepositoryUnavailable};
inline constexpr PlanningAuthorityTransportError kRevisionMalformed{"PLANNING_REPOSITORY_REVISION_MALFORMED",
                                                                    S::PlanningRepositoryUnavailable};
inline constexpr PlanningAuthorityTransportError kRevisionMismatch{"PLANNING_ATTESTATION_REVISION_MISMATCH",
                                                                   S::PlanningAttestationRevisionMismatch};
inline constexpr PlanningAuthorityTransportError kReviewTypeMissing{"PLANNING_REVIEW_TYPE_MISSING",
                                                                    S::PlanningAuthorityUnavailable};
inline constexpr PlanningAuthorityTransportError kChannelClosed{"PLANNING_CHALLENGE_CHANNEL_CLOSED",
                                                                S::PlanningSessionDisconnected};
}  // namespace transport_errors

template <class T>
using TransportResult = std::expected<T, PlanningAuthorityTransportError>;

// --- enumerations, read and written as their exact texts ------------------------------

enum class PlanningAuthorityOwner { Review, Experiment };
enum class PlanningAuthorityPurpose {
  PreparePreflight,
  PlanMaterialization,
  MutationPoint,
  NextStepAdmission,
  RecoveryRuntimeEntry,
};
enum class PlanningAttestationLifecycle { Active, Archived, Deleted, MissingForCreate };
enum class PlanningReviewType { Stage, Periodic, ExperimentComparison, LiteratureComparison, Custom };
enum class PlanningAttestationAuthorityStatus { Accepted, Rejected };

std::string_view to_text(PlanningAuthorityOwner value);
std::string_view to_text(PlanningAuthorityPurpose value);

// The only scope and channel a challenge names.
inline constexpr std::string_view kChallengeScope = "channel";
inline constexpr std::string_view kChallengeChannel = "primary";
// The freshness under which the answer must carry the expected epoch and revision.
inline constexpr std::string_view kExactFreshness = "exact";

// --- records --------------------------------------------------------------------------

// What a challenge is about and to which producer session it went; the answer
// repeats all of it.
struct PlanningChallengeSubject {
  std::string challenge_id;
  std::string nonce;
  std::string owner_id;
  std::string project_id;
  PlanningAuthorityOwner owner = PlanningAuthorityOwner::Review;
  PlanningAuthorityPurpose purpose = PlanningAuthorityPurpose::PreparePreflight;
  std::string process_generation;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
};

struct PlanningAuthorityChallenge : PlanningChallengeSubject {
  std::string freshness_kind;
  std::optional<std::string> expected_repository_epoch;
  std::optional<std::string> expected_repository_revision;
  std::uint64_t ttl_ms = 0;
};

// The message on the channel: keys in their declared order, the two expected values
// left out when absent.
nlohmann::ordered_json to_json(const PlanningAuthorityChallenge& challenge);

struct PlanningAuthorityAttestation : PlanningChallengeSubject {
  std::optional<std::string> repository_epoch;
  std::optional<std::string> repository_revision;
  std::optional<PlanningReviewType> review_type;
  std::optional<PlanningAttestationLifecycle> project_lifecycle;
  std::optional<PlanningAttestationLifecycle> owner_lifecycle;
  PlanningAttestationAuthorityStatus authority_status = PlanningAttestationAuthorityStatus::Rejected;
  std::optional<std::string> rejection_reason;  // read, never evaluated
};

// Reads the producer's answer; keys it does not know are ignored (the page sends the
// whole challenge back with its answer added). The error is the reader's message.
Result<PlanningAuthorityAttestation> read_attestation(const nlohmann::json& value);

// What a challenge's issuer receives when the producer vouched for it.
struct PlanningAuthorityEvidence {
  std::string challenge_id;
  std::string owner_id;
  std::string project_id;
  std::string process_generation;
  std::string repository_epoch;
  std::string repository_revision;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
  std::int64_t issued_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  PlanningAuthorityOwner owner = PlanningAuthorityOwner::Review;
  PlanningAuthorityPurpose purpose = PlanningAuthorityPurpose::PreparePreflight;
  std::optional<PlanningReviewType> review_type;  // absent for an experiment
};

// The one outcome of a challenge.
using ChallengeOutcome = TransportResult<PlanningAuthorityEvidence>;

// A repository epoch: a UUID in any of its standard text forms whose version is 4.
bool is_version4_uuid_text(std::string_view text);

// A canonical decimal below 2^128: ASCII digits only, no leading zero but "0" itself.
bool is_valid_repository_revision(std::string_view text);

}  // namespace tarvend::planning
