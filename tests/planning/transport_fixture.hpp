/*
 * Gives planning tests a ready transport and the pieces to take one challenge from issue to
 * outcome. A test first registers the producer "main", which attaches the shared recording sender,
 * then issues a challenge and builds an answer from it. The answer goes back with the keys of that
 * registration, and the outcome is read from the future inside the issued challenge. The fixture
 * keeps its own hold on the clock and the sender, so a test can change time or refusal while the
 * transport uses them.
 */
#pragma once
// A planning authority transport on a frozen clock, with a producer whose challenge
// channel records what it is sent, and answers built from the challenges.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planning/planning_authority_transport.hpp"
#include "test_support.hpp"

namespace tarvend::planning::testing {

inline constexpr const char* kTestGeneration = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr const char* kTestEpoch = "c56a4180-65aa-42ec-a945-5fd21dec0538";

// Keeps every challenge it is asked to deliver; refuses them all when `refuse` is set.
class RecordingChallengeSender final : public ChallengeSender {
 public:
  // The refusal is tested before recording, so a refused challenge never appears in `sent`.
  TransportResult<void> send(const PlanningAuthorityChallenge& challenge) override {
    if (refuse) return std::unexpected(transport_errors::kChannelClosed);
    sent.push_back(challenge);
    return {};
  }
  bool refuse = false;
  std::vector<PlanningAuthorityChallenge> sent;
};

// The answer a producer that vouches for the challenge sends back.
inline PlanningAuthorityAttestation accepting_answer(const PlanningAuthorityChallenge& c) {
  PlanningAuthorityAttestation a;
  // Assigns the whole subject base at once, so the answer names the same subject as the challenge;
  // the answer's own fields follow.
  static_cast<PlanningChallengeSubject&>(a) = c;
  // An expected epoch or revision is echoed back; a challenge that expects none gets kTestEpoch
  // and "12".
  a.repository_epoch = c.expected_repository_epoch.value_or(kTestEpoch);
  a.repository_revision = c.expected_repository_revision.value_or("12");
  a.review_type = PlanningReviewType::Stage;
  a.project_lifecycle = PlanningAttestationLifecycle::Active;
  a.owner_lifecycle = PlanningAttestationLifecycle::Active;
  a.authority_status = PlanningAttestationAuthorityStatus::Accepted;
  return a;
}

inline ChallengeRequest review_challenge(std::uint64_t ttl_ms = 30000) {
  ChallengeRequest request;
  request.owner = PlanningAuthorityOwner::Review;
  request.owner_id = "review-1";
  request.project_id = "project-1";
  request.purpose = PlanningAuthorityPurpose::MutationPoint;
  request.freshness_kind = "current";
  request.ttl_ms = ttl_ms;
  return request;
}

class TransportTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so `clock` must stay above
  // `transport`, which receives it.
  TransportTest()
      : clock(std::make_shared<test::ManualMonotonicClock>()),
        transport(PlanningAuthorityTransportFoundation::create(kTestGeneration, clock)),
        sender(std::make_shared<RecordingChallengeSender>()) {}

  PlanningProducerRegistration register_main() {
    auto registration = transport->register_producer("main", sender);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT; after a
    // failure the caller gets an empty registration.
    EXPECT_TRUE(registration);
    return registration.value_or(PlanningProducerRegistration{});
  }

  // The window is separate from the registration, so a test can present valid keys from another
  // window.
  TransportResult<PlanningTransportStatus> answer(const PlanningProducerRegistration& r,
                                                  const PlanningAuthorityAttestation& a,
                                                  const std::string& window = "main") {
    return transport->submit_attestation(window, r.producer_capability, r.producer_session_generation,
                                         r.transport_generation, a);
  }

  IssuedChallenge issue(const ChallengeRequest& request = review_challenge()) {
    auto issued = transport->issue_challenge(request);
    EXPECT_TRUE(issued);
    return issued ? std::move(*issued) : IssuedChallenge{};
  }

  std::shared_ptr<test::ManualMonotonicClock> clock;
  std::shared_ptr<PlanningAuthorityTransportFoundation> transport;
  std::shared_ptr<RecordingChallengeSender> sender;
};

inline WriterSession session_of(const PlanningProducerRegistration& r) {
  return WriterSession{r.process_generation, r.producer_capability, r.producer_session_generation,
                       r.transport_generation};
}

// The outcome the challenge's waiter received (the test fails if none arrived).
inline ChallengeOutcome received(IssuedChallenge& issued) {
  // A wait of zero only polls: the outcome must already be set when this is called.
  EXPECT_EQ(issued.outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return test::ends_within(issued.outcome, "the challenge's outcome");
}

inline std::string outcome_code(const ChallengeOutcome& outcome) {
  return outcome ? "evidence" : std::string(outcome.error().code);
}

}  // namespace tarvend::planning::testing
