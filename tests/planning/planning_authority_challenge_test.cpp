// Planning authority challenges: each leaves the pending table exactly once, its
// waiter receives exactly one outcome, and an answer is checked in a fixed order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transport_fixture.hpp"

namespace tarvend::planning {
namespace {

using namespace testing;
namespace errors = transport_errors;
using State = TerminalChallengeState;

TEST_F(TransportTest, AnAcceptedAnswerIssuesEvidenceOnce) {
  const auto r = register_main();
  // The clock stays at 1000 for the whole test, which makes the evidence times exact: issued at
  // 1000 and expiring at 31000, that is 30000 ms later.
  clock->set(1000);
  auto issued = issue();
  ASSERT_EQ(sender->sent.size(), 1u);
  const auto& c = sender->sent.front();
  EXPECT_EQ(c.challenge_id, issued.challenge.challenge_id);
  EXPECT_EQ(c.process_generation, kTestGeneration);
  EXPECT_EQ(c.producer_session_generation, r.producer_session_generation);

  // A successful answer has two receivers. The producer gets only a status, while the evidence
  // goes to whoever waits on the issued challenge.
  auto ok = answer(r, accepting_answer(c));
  ASSERT_TRUE(ok) << ok.error().code;
  EXPECT_EQ(to_json(*ok).dump(), R"({"status":"PlanningEvidenceIssued"})");
  auto evidence = received(issued);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->challenge_id, c.challenge_id);
  EXPECT_EQ(evidence->repository_epoch, kTestEpoch);
  EXPECT_EQ(evidence->repository_revision, "12");
  EXPECT_EQ(evidence->issued_at_ms, 1000);
  EXPECT_EQ(evidence->expires_at_ms, 31000);
  EXPECT_EQ(evidence->review_type, PlanningReviewType::Stage);
  EXPECT_EQ(transport->terminal_state(c.challenge_id), State::Consumed);

  // The very same answer again finds no pending challenge, but the terminal record still says
  // Consumed, which gives this code instead of "unknown".
  auto again = answer(r, accepting_answer(c));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_json(again.error()).dump(),
            R"({"code":"PLANNING_CHALLENGE_ALREADY_CONSUMED","status":"PlanningChallengeAlreadyConsumed"})");
}

TEST_F(TransportTest, AnAnswerWithoutAPendingChallengeIsCheckedWindowFirst) {
  const auto r = register_main();
  // Made from a challenge that was never issued. Its id matches nothing pending or recorded, so
  // any error other than "unknown" must come from a check made before the lookup.
  PlanningAuthorityAttestation unknown = accepting_answer(PlanningAuthorityChallenge{
      {"no-such-challenge", "n", "o", "p", PlanningAuthorityOwner::Experiment,
       PlanningAuthorityPurpose::PreparePreflight, kTestGeneration, 1, 1},
      "current",
      {},
      {},
      1000});
  // Code and status are separate: an unknown challenge has its own code but shares the status used
  // for cancelled ones.
  EXPECT_EQ(to_json(answer(r, unknown).error()).dump(),
            R"({"code":"PLANNING_CHALLENGE_UNKNOWN","status":"PlanningChallengeCancelled"})");
  // The same unknown answer now comes from another window and hears about the window, not the
  // challenge.
  EXPECT_EQ(answer(r, unknown, "second").error(), errors::kWindowMismatch);
  // Only the capability differs in this copy; the session check also comes before the challenge
  // lookup.
  auto stale = r;
  stale.producer_capability = "not-the-capability";
  EXPECT_EQ(answer(stale, unknown).error(), errors::kSessionMismatch);
  EXPECT_FALSE(transport->terminal_state("no-such-challenge")) << "an unknown answer changes nothing";
  // The two numbers are the session and transport generations, both 1 for a first registration.
  // They have to go with the capability for the revocation to end this session.
  transport->revoke_producer("main", r.producer_capability, 1, 1);
  EXPECT_EQ(answer(r, unknown).error(), errors::kNotRegistered);
}

TEST_F(TransportTest, ARefusedAnswerSettlesTheChallengeWithTheFirstFailingCheck) {
  // `challenge` changes the request before it is issued, `answer` changes an otherwise acceptable
  // answer, and `expected` is what both the producer and the waiter must see.
  struct Case {
    std::string name;
    std::function<void(ChallengeRequest&)> challenge;
    std::function<void(PlanningAuthorityAttestation&)> answer;
    PlanningAuthorityTransportError expected;
  };
  using A = PlanningAuthorityAttestation;
  const auto none = [](ChallengeRequest&) {};
  // With "exact" freshness the answer must match both the expected epoch and the expected
  // revision; a difference in either is a revision mismatch.
  const auto exact = [](ChallengeRequest& q) {
    q.freshness_kind = "exact";
    q.expected_repository_epoch = kTestEpoch;
    q.expected_repository_revision = "41";
  };
  // Most cases spoil one field, so the error names the check that caught it. Those with two faults
  // pin the order: a wrong nonce wins over a rejection, and a malformed epoch wins over a missing
  // review type.
  const std::vector<Case> cases = {
      {"wrong nonce, also rejected", none,
       [](A& a) {
         // The rejection alone would give kAuthorityRejected, as a later case shows; the wrong
         // nonce is found first.
         a.nonce = "other";
         a.authority_status = PlanningAttestationAuthorityStatus::Rejected;
       },
       errors::kChallengeMismatch},
      {"wrong owner id", none, [](A& a) { a.owner_id = "review-2"; }, errors::kChallengeMismatch},
      {"wrong project", none, [](A& a) { a.project_id = "project-2"; }, errors::kChallengeMismatch},
      {"wrong owner kind", none, [](A& a) { a.owner = PlanningAuthorityOwner::Experiment; },
       errors::kChallengeMismatch},
      {"wrong purpose", none, [](A& a) { a.purpose = PlanningAuthorityPurpose::PlanMaterialization; },
       errors::kChallengeMismatch},
      {"wrong process generation", none, [](A& a) { a.process_generation = "x"; }, errors::kChallengeMismatch},
      {"session generation of another challenge", none, [](A& a) { a.producer_session_generation = 1000; },
       errors::kSessionMismatch},
      {"transport generation of another challenge", none, [](A& a) { a.transport_generation = 1000; },
       errors::kSessionMismatch},
      {"rejected by the producer", none,
       [](A& a) {
         // The producer gives its own reason, but the expected error is the fixed constant for any
         // rejection.
         a.authority_status = PlanningAttestationAuthorityStatus::Rejected;
         a.rejection_reason = "AUTHORITY_LEASE_BUSY";
       },
       errors::kAuthorityRejected},
      {"project missing for create", none,
       [](A& a) { a.project_lifecycle = PlanningAttestationLifecycle::MissingForCreate; },
       errors::kLifecycleRejected},
      {"owner archived", none, [](A& a) { a.owner_lifecycle = PlanningAttestationLifecycle::Archived; },
       errors::kLifecycleRejected},
      {"owner lifecycle absent", none, [](A& a) { a.owner_lifecycle.reset(); }, errors::kLifecycleRejected},
      {"epoch absent", none, [](A& a) { a.repository_epoch.reset(); }, errors::kEpochMissing},
      {"epoch of version 1", none, [](A& a) { a.repository_epoch = "c56a4180-65aa-12ec-a945-5fd21dec0538"; },
       errors::kEpochMalformed},
      {"epoch not a uuid", none, [](A& a) { a.repository_epoch = "epoch"; }, errors::kEpochMalformed},
      {"revision absent", none, [](A& a) { a.repository_revision.reset(); }, errors::kRevisionMissing},
      {"revision empty", none, [](A& a) { a.repository_revision = ""; }, errors::kRevisionMalformed},
      {"revision with a leading zero", none, [](A& a) { a.repository_revision = "01"; }, errors::kRevisionMalformed},
      {"exact, another revision", exact, [](A& a) { a.repository_revision = "40"; }, errors::kRevisionMismatch},
      {"exact, another epoch", exact, [](A& a) { a.repository_epoch = "0b1c2d3e-4f50-4a61-b273-849506a7b8c9"; },
       errors::kRevisionMismatch},
      {"exact without an expected revision",
       [](ChallengeRequest& q) {
         // An exact challenge with no expected revision cannot be met. The answer's "12" is well
         // formed, so the refusal comes from the comparison: the missing value counts as
         // different, not as "any revision will do".
         q.freshness_kind = "exact";
         q.expected_repository_epoch = kTestEpoch;
       },
       [](A& a) { a.repository_revision = "12"; }, errors::kRevisionMismatch},
      {"review without its type", none, [](A& a) { a.review_type.reset(); }, errors::kReviewTypeMissing},
      {"review without its type and with a bad epoch", none,
       [](A& a) {
         // Both fields are bad, and the epoch is reported because it is checked before the review
         // type.
         a.review_type.reset();
         a.repository_epoch = "nope";
       },
       errors::kEpochMalformed},
  };
  for (const auto& c : cases) {
    // Each case registers anew on the same transport. The previous challenge has already been
    // settled by its refused answer, so there is none left pending for the registration to revoke.
    const auto r = register_main();
    ChallengeRequest request = review_challenge();
    c.challenge(request);
    auto issued = issue(request);
    // Starting from an answer that would be accepted means the refusal is due to the change made
    // on the next line.
    PlanningAuthorityAttestation a = accepting_answer(issued.challenge);
    c.answer(a);
    auto refused = answer(r, a);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.expected) << c.name << ": " << refused.error().code;
    // The waiter gets the same error as the producer, so it is not left waiting after a refusal.
    const auto outcome = received(issued);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.expected) << c.name;
    // Every refusal ends in the one state Cancelled, whichever check failed. The record does not
    // keep the particular error, so a later answer hears only that the challenge was cancelled.
    EXPECT_EQ(transport->terminal_state(issued.challenge.challenge_id), State::Cancelled) << c.name;
    // A corrected answer comes too late.
    EXPECT_EQ(answer(r, accepting_answer(issued.challenge)).error(), errors::kChallengeCancelled) << c.name;
  }
}

TEST_F(TransportTest, OptionalAnswerFieldsThatDoNotApplyAreDisregarded) {
  const auto r = register_main();
  // An experiment needs no review type; one given is not carried into the evidence.
  ChallengeRequest request = review_challenge();
  // For a review the type is required; for an experiment it is optional, and the evidence below
  // must come without the one set in the answer.
  request.owner = PlanningAuthorityOwner::Experiment;
  request.freshness_kind = "exact";
  request.expected_repository_epoch = "C56A4180-65AA-42EC-A945-5FD21DEC0538";
  // This is 2^128 - 1, the largest revision allowed. It fits no 64-bit integer, so it must travel
  // as text and reach the evidence digit for digit.
  request.expected_repository_revision = "340282366920938463463374607431768211455";
  auto issued = issue(request);
  auto a = accepting_answer(issued.challenge);
  a.review_type = PlanningReviewType::Custom;
  ASSERT_TRUE(answer(r, a));
  auto evidence = received(issued);
  ASSERT_TRUE(evidence);
  EXPECT_FALSE(evidence->review_type);
  EXPECT_EQ(evidence->repository_revision, "340282366920938463463374607431768211455");
}

TEST_F(TransportTest, ChallengesExpireAtTheirInstant) {
  const auto r = register_main();
  clock->set(500);
  // Issued at 500 with 100 ms to live, the challenge is due at 600. The expiry instant itself
  // already counts as expired.
  auto swept = issue(review_challenge(100));
  clock->set(600);  // exactly the expiry instant
  // The sweep before the answer settles it; the answer then reads the terminal record.
  EXPECT_EQ(to_json(answer(r, accepting_answer(swept.challenge)).error()).dump(),
            R"({"code":"PLANNING_CHALLENGE_EXPIRED","status":"PlanningChallengeExpired"})");
  EXPECT_EQ(outcome_code(received(swept)), "PLANNING_CHALLENGE_EXPIRED");
  EXPECT_EQ(transport->terminal_state(swept.challenge.challenge_id), State::Expired);

  // Issued at 600, this one is due at 700: at 699 the sweep must leave it alone, at 700 it must
  // settle it.
  auto alive = issue(review_challenge(100));
  clock->set(699);
  transport->cleanup_expired();
  // A zero wait only polls the future. Timeout means no outcome has been delivered yet; reading
  // the outcome here would block.
  EXPECT_EQ(alive.outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->set(700);
  // No answer arrives this time, so the sweep alone has to wake the waiter.
  transport->cleanup_expired();
  EXPECT_EQ(outcome_code(received(alive)), "PLANNING_CHALLENGE_EXPIRED");
}

TEST_F(TransportTest, RegistrationExpiresDueChallengesAndRevokesTheRest) {
  register_main();
  clock->set(0);
  // Both are issued at 0, so at 50 the first is exactly due and the second has 4950 ms left.
  auto due = issue(review_challenge(50));
  auto fresh = issue(review_challenge(5000));
  clock->set(50);
  // A new registration first sweeps what has expired and then revokes what is still pending. In
  // the opposite order the due challenge would be reported as revoked.
  const auto r = register_main();
  EXPECT_EQ(outcome_code(received(due)), "PLANNING_CHALLENGE_EXPIRED");
  EXPECT_EQ(outcome_code(received(fresh)), "PLANNING_SESSION_REVOKED");
  EXPECT_EQ(transport->terminal_state(due.challenge.challenge_id), State::Expired);
  EXPECT_EQ(transport->terminal_state(fresh.challenge.challenge_id), State::Revoked);
  // The old challenge is answered through the new session. As it is no longer pending, its
  // terminal record decides, and the producer hears that it was revoked, not that the generations
  // differ.
  EXPECT_EQ(to_json(answer(r, accepting_answer(fresh.challenge)).error()).dump(),
            R"({"code":"PLANNING_SESSION_REVOKED","status":"PlanningSessionRevoked"})");
}

TEST_F(TransportTest, EveryWayTheSessionEndsRevokesPendingChallenges) {
  // Each entry ends the session in its own way and takes only the arguments it needs. An ASSERT
  // inside a lambda leaves just the lambda, not the test, so the checks in the loop still run
  // after it fails.
  const std::vector<std::pair<std::string, std::function<void(PlanningAuthorityTransportFoundation&,
                                                               const PlanningProducerRegistration&)>>>
      endings = {
          {"revoke", [](auto& t, const auto& r) { ASSERT_TRUE(t.revoke_producer("main", r.producer_capability,
                                                                                r.producer_session_generation,
                                                                                r.transport_generation)); }},
          {"window destroyed", [](auto& t, const auto&) { t.revoke_window("main"); }},
          {"shutdown", [](auto& t, const auto&) { t.shutdown(); }},
      };
  // The entries run in order on one transport, each after a fresh registration. Shutdown comes
  // last, so this test does not depend on registering again after it.
  for (const auto& [name, end] : endings) {
    const auto r = register_main();
    // Two challenges are pending at once, so an ending that settled only one of them would be
    // noticed.
    auto one = issue();
    auto two = issue();
    end(*transport, r);
    EXPECT_EQ(outcome_code(received(one)), "PLANNING_SESSION_REVOKED") << name;
    EXPECT_EQ(outcome_code(received(two)), "PLANNING_SESSION_REVOKED") << name;
    // Without a session no challenge can be issued at all, so none can become pending after the
    // revocation.
    EXPECT_EQ(transport->issue_challenge(review_challenge()).error(), errors::kNotRegistered) << name;
  }
}

TEST_F(TransportTest, TheTerminalRecordKeepsTheLast128) {
  const auto r = register_main();
  std::vector<std::string> ids;
  // 129 is one more than the record holds. Each challenge is answered before the next is issued,
  // so the records are added in issue order: the first is pushed out and ids[1] becomes the oldest
  // one kept.
  for (int i = 0; i < 129; ++i) {
    auto issued = issue();
    ids.push_back(issued.challenge.challenge_id);
    ASSERT_TRUE(answer(r, accepting_answer(issued.challenge)));
  }
  EXPECT_FALSE(transport->terminal_state(ids.front()));
  EXPECT_EQ(transport->terminal_state(ids[1]), State::Consumed);
  EXPECT_EQ(transport->terminal_state(ids.back()), State::Consumed);
  // The forgotten challenge is now simply unknown.
  auto late = accepting_answer(sender->sent.front());
  // With its record gone, the consumed challenge can no longer be told from one that never
  // existed, so the error changes from "already consumed" to "unknown".
  EXPECT_EQ(answer(r, late).error(), errors::kChallengeUnknown);
}

TEST_F(TransportTest, AFailedDeliveryCancelsTheChallenge) {
  register_main();
  sender->refuse = true;
  // The failure is returned to the caller of issue_challenge directly, so there is no outcome to
  // wait for.
  auto refused = transport->issue_challenge(review_challenge());
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_json(refused.error()).dump(),
            R"({"code":"PLANNING_CHALLENGE_CHANNEL_CLOSED","status":"PlanningSessionDisconnected"})");
}

TEST_F(TransportTest, TheShellChannelCarriesTheChallengeAsCompactJsonInDeclaredOrder) {
  test::TestApp t;
  // The channel needs a live window with this label; the end of the test shows that sending for a
  // label without a window fails.
  ASSERT_TRUE(t.shell().create_window({"main", "index.html", "Tarvend", 0, 0, 0, 0}));
  // The number 42 identifies the channel and comes back in the output as "channel:42".
  auto channel_sender = std::make_shared<AppShellChallengeSender>(app::Channel(&t.shell(), "main", 42));
  // Registered directly with the shell's sender. It is the first registration on this transport,
  // hence the two generations of 1 in the expected JSON.
  ASSERT_TRUE(transport->register_producer("main", channel_sender));
  ChallengeRequest request = review_challenge(250);
  // Only the revision is expected, the epoch stays unset. In the JSON below the unset member is
  // left out altogether, not written as null.
  request.freshness_kind = "exact";
  request.expected_repository_revision = "7";
  auto issued = issue(request);
  const auto lines = t.output_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["channel"], "channel:42");
  const auto& c = issued.challenge;
  // Compared as text, so the order of the members and the absence of spaces are checked too.
  EXPECT_EQ(to_json(c).dump(), R"({"challengeId":")" + c.challenge_id + R"(","nonce":")" + c.nonce +
                                   R"(","ownerId":"review-1","projectId":"project-1","owner":"Review",)"
                                   R"("scope":"channel","channel":"primary","purpose":"MutationPoint",)"
                                   R"("processGeneration":")" +
                                   kTestGeneration +
                                   R"(","producerSessionGeneration":1,"transportGeneration":1,)"
                                   R"("freshnessKind":"exact","expectedRepositoryRevision":"7","ttlMs":250})");
  // Parsed JSON objects compare without regard to member order, so this line checks the content
  // carried; the order was checked on the dump above.
  EXPECT_EQ(lines[0]["message"], nlohmann::json::parse(to_json(c).dump()));

  // Once the page's window is gone the channel is closed.
  auto gone = std::make_shared<AppShellChallengeSender>(app::Channel(&t.shell(), "gone", 43));
  // A closed window shows up as an error result from send(), which the caller has to look at.
  EXPECT_EQ(gone->send(c).error(), errors::kChannelClosed);
}

TEST(PlanningAttestationChecks, RepositoryRevisions) {
  // A revision is a decimal number from 0 to 2^128 - 1 without sign, spaces or leading zeros. The
  // limit has 39 digits, so counting digits is not enough: 39 nines are still too large.
  // 9007199254740993 is 2^53 + 1, which a double cannot represent, so the value must not pass
  // through one. Digits outside ASCII are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},
      {"1", true},
      {"9007199254740993", true},
      {"340282366920938463463374607431768211455", true},   // 2^128 - 1
      {"340282366920938463463374607431768211456", false},  // 2^128
      {"999999999999999999999999999999999999999", false},
      {"1000000000000000000000000000000000000000", false},  // 40 digits
      {"", false},
      {"00", false},
      {"01", false},
      {"+1", false},
      {"-1", false},
      {"1.0", false},
      {" 1", false},
      {"1e3", false},
      {"\xd9\xa1", false},  // an Arabic-Indic digit one
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_repository_revision(text), valid) << text;
}

TEST(PlanningAttestationChecks, RepositoryEpochs) {
  // The version is the first digit of the third group: 42ec passes, while 12ec and 52ec do not.
  // Hyphenated, plain 32-digit, braced and urn:uuid forms are all read, in either letter case. One
  // digit too few, underscores as separators or a letter beyond f are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"c56a4180-65aa-42ec-a945-5fd21dec0538", true},
      {"C56A4180-65AA-42EC-A945-5FD21DEC0538", true},
      {"c56a4180-65aa-42ec-1945-5fd21dec0538", true},  // the variant is not checked
      {"c56a418065aa42eca9455fd21dec0538", true},
      {"{c56a4180-65aa-42ec-a945-5fd21dec0538}", true},
      {"urn:uuid:c56a4180-65aa-42ec-a945-5fd21dec0538", true},
      {"c56a4180-65aa-12ec-a945-5fd21dec0538", false},  // version 1
      {"c56a4180-65aa-52ec-a945-5fd21dec0538", false},
      {"c56a4180-65aa-42ec-a945-5fd21dec053", false},
      {"c56a4180_65aa_42ec_a945_5fd21dec0538", false},
      {"g56a4180-65aa-42ec-a945-5fd21dec0538", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_version4_uuid_text(text), valid) << text;
}

TEST(PlanningAttestationReader, ReadsThePagesAnswerAndRefusesMalformedOnes) {
  // Optional members appear here in two empty forms: repositoryEpoch and ownerLifecycle are null,
  // and expectedRepositoryRevision is left out. The expected epoch "e" is no UUID, yet the answer
  // is read: the reader checks types and variant names, while the form of epochs and revisions is
  // a matter for the checks above.
  const auto base = nlohmann::json::parse(R"({
    "challengeId":"c","nonce":"n","ownerId":"o","projectId":"p","owner":"Review","scope":"channel",
    "channel":"primary","purpose":"NextStepAdmission","processGeneration":"g","producerSessionGeneration":1,
    "transportGeneration":1,"freshnessKind":"exact","expectedRepositoryEpoch":"e","ttlMs":5,
    "repositoryEpoch":null,"repositoryRevision":"3","reviewType":"literature_comparison",
    "projectLifecycle":"active","ownerLifecycle":null,"authorityStatus":"accepted","rejectionReason":null})");
  auto read = read_attestation(base);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->purpose, PlanningAuthorityPurpose::NextStepAdmission);
  // Null in an optional member reads as absent. The same null in a required one, such as nonce
  // below, is an error.
  EXPECT_FALSE(read->repository_epoch);
  EXPECT_EQ(read->repository_revision, "3");
  EXPECT_EQ(read->review_type, PlanningReviewType::LiteratureComparison);
  EXPECT_EQ(read->project_lifecycle, PlanningAttestationLifecycle::Active);
  EXPECT_FALSE(read->owner_lifecycle);

  // Each entry replaces one member of the valid answer. Variant names are matched with their case,
  // so "review" is not `Review`. Generations must be JSON numbers: the string "1" has the wrong
  // type, while -2 is an integer but outside the unsigned range, which gives a different message.
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>> refused = {
      {"nonce", nullptr, "invalid type: null, expected a string"},
      {"owner", "review", "unknown variant `review`, expected `Review` or `Experiment`"},
      {"scope", "owner", "unknown variant `owner`, expected `channel`"},
      {"purpose", "Mutation",
       "unknown variant `Mutation`, expected one of `PreparePreflight`, `PlanMaterialization`, `MutationPoint`, "
       "`NextStepAdmission` or `RecoveryRuntimeEntry`"},
      {"transportGeneration", "1", "invalid type: string \"1\", expected u64"},
      {"transportGeneration", -2, "invalid value: integer `-2`, expected u64"},
      {"authorityStatus", nullptr, "invalid type: null, expected variant identifier"},
      {"ownerLifecycle", "gone",
       "unknown variant `gone`, expected one of `active`, `archived`, `deleted` or `missingForCreate`"},
  };
  for (const auto& [key, value, message] : refused) {
    // A fresh copy for each entry, so the faults do not add up and the message can only concern
    // the member just replaced.
    auto changed = base;
    changed[key] = value;
    auto r = read_attestation(changed);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), message) << key;
  }
  auto missing = base;
  // Leaving a required member out is reported as missing, whereas null in the same member was
  // reported as an invalid type.
  missing.erase("authorityStatus");
  EXPECT_EQ(read_attestation(missing).error(), "missing field `authorityStatus`");
}

}  // namespace
}  // namespace tarvend::planning
