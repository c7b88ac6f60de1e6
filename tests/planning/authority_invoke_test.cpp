// The lease and producer-session commands driven as the page drives them, through
// the real start-up on the headless shell that tarvend-invoke runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live_invoke.hpp"
#include "planning/planning_authority_transport.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;
using testing::LiveInvoke;

// Two calls for the same owner clash on the channelScope entry, the one asked for in write mode.
// Calls for different owners have just the managedRoot entry in common, and both ask to read it.
// The order matters to the test below, which picks the write entry by its index, 2.
json owner_write_lease(const std::string& owner_id) {
  return json::array({{{"key", {{"kind", "managedRoot"}}}, {"mode", "read"}},
                      {{"key", {{"kind", "owner"}, {"ownerType", "review"}, {"ownerId", owner_id}}}, {"mode", "read"}},
                      {{"key", {{"kind", "channelScope"}, {"ownerType", "review"}, {"ownerId", owner_id},
                                {"scope", "primary"}}},
                       {"mode", "write"}}});
}

// Walks through one lease history in order: the later expectations depend on which tokens are
// still held, so steps can't be moved or dropped independently.
TEST(AuthorityThroughInvoke, LeasesAcrossWindowsAndTheirEndWithTheWindow) {
  LiveInvoke program;
  const json main_grant = program.call("owner_authority_try_acquire_many",
                                       {{"requestId", "main-1"}, {"requests", owner_write_lease("r1")}});
  // Streams the whole answer, so a refusal shows its code when the grant is missing.
  ASSERT_TRUE(main_grant.contains("ok")) << main_grant;
  EXPECT_EQ(main_grant["ok"]["holderKind"], "callerBound");
  const std::string main_token = main_grant["ok"]["token"];

  // BUSY across windows, CONFLICT within one; rejections are the bare code.
  EXPECT_EQ(program.call("owner_authority_try_acquire_many",
                         {{"requestId", "s-1"}, {"requests", owner_write_lease("r1")}}, "second")["err"],
            "AUTHORITY_LEASE_BUSY");
  // The request id is new, so the conflict comes from the keys that main-1 already holds and not
  // from a repeated id.
  EXPECT_EQ(program.call("owner_authority_try_acquire_many", {{"requestId", "main-2"}, {"requests", owner_write_lease("r1")}})["err"],
            "AUTHORITY_LEASE_CONFLICT");
  // Granted while r1 is still held by the other window: the one key they have in common is read by
  // both.
  const json second_grant = program.call("owner_authority_try_acquire_many",
                                         {{"requestId", "s-2"}, {"requests", owner_write_lease("r2")}}, "second");
  ASSERT_TRUE(second_grant.contains("ok")) << second_grant;
  const std::string second_token = second_grant["ok"]["token"];

  // The answer carries the id given when the lease was acquired, main-1, and the generation from
  // that grant, not anything sent with this call.
  EXPECT_EQ(program.call("owner_authority_validate", {{"token", main_token}, {"requests", owner_write_lease("r1")}})["ok"],
            json({{"valid", true}, {"registryGeneration", main_grant["ok"]["registryGeneration"]}, {"requestId", "main-1"}}));
  // A live token is refused when another window presents it, even with the right requests.
  EXPECT_EQ(program.call("owner_authority_validate", {{"token", main_token}, {"requests", owner_write_lease("r1")}},
                         "second")["err"],
            "AUTHORITY_LEASE_NOT_OWNED");

  // Destroying "second" releases its leases and no other window's.
  EXPECT_EQ(program.destroy_window("second")["ok"], nullptr);
  // A window label still gets an answer after its window was destroyed. The code is STALE rather
  // than NOT_OWNED because the lease itself is gone.
  EXPECT_EQ(program.call("owner_authority_validate", {{"token", second_token}, {"requests", owner_write_lease("r2")}},
                         "second")["err"],
            "AUTHORITY_LEASE_STALE");
  // Takes the write entry alone, since a grant for it shows that the exclusive part of the
  // destroyed window's lease was freed.
  const json r2_scope = json::array({owner_write_lease("r2")[2]});
  EXPECT_TRUE(program.call("owner_authority_try_acquire_many", {{"requestId", "main-3"}, {"requests", r2_scope}})
                  .contains("ok"));
  EXPECT_TRUE(program.call("owner_authority_validate", {{"token", main_token}, {"requests", owner_write_lease("r1")}})
                  .contains("ok"));
  // Releasing is repeatable: the second call succeeds and reports false instead of failing.
  EXPECT_EQ(program.call("owner_authority_release", {{"token", main_token}})["ok"], json({{"released", true}}));
  EXPECT_EQ(program.call("owner_authority_release", {{"token", main_token}})["ok"], json({{"released", false}}));

  // Malformed arguments are refused by the argument reader, naming the argument.
  EXPECT_EQ(program.call("owner_authority_try_acquire_many", {{"requests", owner_write_lease("r1")}})["err"],
            "invalid args `requestId` for command `owner_authority_try_acquire_many`: command "
            "owner_authority_try_acquire_many missing required key requestId");
  // The token was never granted, yet the answer is about the variant: arguments are decoded before
  // the token is looked up.
  EXPECT_EQ(program.call("owner_authority_validate",
                         {{"token", "t"}, {"requests", json::array({{{"key", {{"kind", "nest"}}}, {"mode", "read"}}})}})["err"],
            "invalid args `requests` for command `owner_authority_validate`: unknown variant `nest`, expected one of "
            "`managedRoot`, `project`, `owner` or `channelScope`");
  // An empty list is readable as an argument, so this refusal comes from the command and is a bare
  // code without the argument text.
  EXPECT_EQ(program.call("owner_authority_try_acquire_many", {{"requestId", "x"}, {"requests", json::array()}})["err"],
            "AUTHORITY_LEASE_INVALID_REQUEST");
  // Called explicitly to check the exit status, which the destructor would discard.
  EXPECT_EQ(program.finish(), 0);
}

TEST(AuthorityThroughInvoke, TheProducerSessionAndItsChallengesOverTheChannel) {
  LiveInvoke program;
  // The running program's own object, so challenges issued on it from the test reach the producer
  // registered through the commands.
  auto transport = program.app().state().get<PlanningAuthorityTransportFoundation>();
  ASSERT_TRUE(transport);

  // Refused although no producer is registered yet, so the window alone decides. Unlike the lease
  // commands, these refuse with an object holding a code and a status.
  EXPECT_EQ(program.call("planning_authority_register_producer", {{"challengeChannel", "channel:5"}}, "second")["err"],
            json::parse(R"({"code":"PLANNING_PRODUCER_WINDOW_CONFLICT","status":"PlanningProducerConflict"})"));
  EXPECT_EQ(program.call("planning_authority_register_producer", {{"challengeChannel", 5}})["err"],
            "invalid channel value `5` for argument `challengeChannel` of command "
            "`planning_authority_register_producer`: expected a text of the form channel:ID");

  const json first = program.call("planning_authority_register_producer", {{"challengeChannel", "channel:7"}});
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"]["processGeneration"], transport->process_generation());
  // Still 1 after two refused attempts, so a refusal does not use up a generation.
  EXPECT_EQ(first["ok"]["producerSessionGeneration"], 1);
  // Registering again from the same window is allowed and replaces the earlier session; the
  // channel and generations of this one count from here on.
  const json second = program.call("planning_authority_register_producer", {{"challengeChannel", "channel:9"}});
  ASSERT_TRUE(second.contains("ok")) << second;
  EXPECT_EQ(second["ok"]["transportGeneration"], 2);
  const json session = second["ok"];
  // The three values identify a session together and go with each later producer command.
  const json session_args = {{"producerCapability", session["producerCapability"]},
                             {"producerSessionGeneration", session["producerSessionGeneration"]},
                             {"transportGeneration", session["transportGeneration"]}};

  // The first registration's values are stale now.
  EXPECT_EQ(program.call("planning_authority_revoke_producer",
                         {{"producerCapability", first["ok"]["producerCapability"]},
                          {"producerSessionGeneration", 1},
                          {"transportGeneration", 1}})["err"],
            json::parse(R"({"code":"PLANNING_ATTESTATION_SESSION_MISMATCH","status":"PlanningAttestationSessionMismatch"})"));
  // The current generation is the integer 2, yet the text "2" and the floating-point 2.0 are
  // refused along with the negative number: the value must be a non-negative JSON integer.
  for (const json& bad : {json("2"), json(-2), json(2.0)}) {
    json args = session_args;
    args["producerSessionGeneration"] = bad;
    const json refused = program.call("planning_authority_revoke_producer", args);
    // Errors of the argument reader are plain text, and get<std::string>() would throw on an
    // object.
    ASSERT_TRUE(refused["err"].is_string()) << refused;
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with(
        "invalid args `producerSessionGeneration` for command `planning_authority_revoke_producer`: "))
        << refused;
  }

  // A challenge issued by the transport reaches the page on its channel.
  ChallengeRequest request;
  request.owner = PlanningAuthorityOwner::Experiment;
  request.owner_id = "exp-1";
  request.project_id = "proj-1";
  request.purpose = PlanningAuthorityPurpose::PlanMaterialization;
  request.freshness_kind = "current";
  request.ttl_ms = 60000;
  // Returns without waiting for the page. The result holds the challenge as issued and an outcome
  // that is filled once the challenge is answered or revoked.
  auto issued = transport->issue_challenge(request);
  ASSERT_TRUE(issued);
  // Channel messages share the output with command answers, so they are picked out by their key.
  // The wait gives -1 when none comes in time, which the next line catches before the index is
  // used.
  const int at = program.output().wait_for([](const json& line) { return line.contains("channel"); });
  ASSERT_GE(at, 0);
  const json message_line = program.output().lines()[static_cast<std::size_t>(at)];
  // The message goes to the channel of the latest registration, not to channel:7.
  EXPECT_EQ(message_line["channel"], "channel:9");
  json attestation = message_line["message"];
  EXPECT_EQ(attestation["challengeId"], issued->challenge.challenge_id);
  EXPECT_EQ(attestation["owner"], "Experiment");
  EXPECT_EQ(attestation["producerSessionGeneration"], 2);

  // The page answers with the challenge's own fields and its answer added.
  attestation["repositoryEpoch"] = "c56a4180-65aa-42ec-a945-5fd21dec0538";
  attestation["repositoryRevision"] = "3";
  attestation["projectLifecycle"] = "active";
  attestation["ownerLifecycle"] = "active";
  attestation["authorityStatus"] = "accepted";
  json answer_args = session_args;
  answer_args["attestation"] = attestation;
  // Being refused for the window does not consume the challenge: the same arguments succeed from
  // main right after.
  EXPECT_EQ(program.call("planning_authority_submit_attestation", answer_args, "second")["err"],
            json::parse(R"({"code":"PLANNING_ATTESTATION_WINDOW_MISMATCH","status":"PlanningAttestationSourceMismatch"})"));
  EXPECT_EQ(program.call("planning_authority_submit_attestation", answer_args)["ok"],
            json({{"status", "PlanningEvidenceIssued"}}));
  // Two layers are checked: whether an outcome arrived in time, and then whether that outcome is
  // evidence or an error.
  auto received = test::answer_within(issued->outcome, "the challenge's outcome");
  ASSERT_TRUE(received);
  auto& evidence = *received;
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->owner_id, "exp-1");
  EXPECT_EQ(evidence->repository_revision, "3");
  EXPECT_EQ(program.call("planning_authority_submit_attestation", answer_args)["err"],
            json::parse(R"({"code":"PLANNING_CHALLENGE_ALREADY_CONSUMED","status":"PlanningChallengeAlreadyConsumed"})"));
  // Edits a copy. The challenge is already consumed, but the missing field is found first, while
  // reading the argument, hence the text error.
  json unreadable = answer_args;
  unreadable["attestation"].erase("nonce");
  EXPECT_EQ(program.call("planning_authority_submit_attestation", unreadable)["err"],
            "invalid args `attestation` for command `planning_authority_submit_attestation`: missing field `nonce`");

  // Destroying "main" ends the producer and revokes what was pending.
  auto pending = transport->issue_challenge(request);
  ASSERT_TRUE(pending);
  program.destroy_window("main");
  // Revocation settles the outcome with an error, so whoever waits on it is released instead of
  // waiting for an answer that can't come.
  auto revoked = test::answer_within(pending->outcome, "the revoked challenge's outcome");
  ASSERT_TRUE(revoked);
  ASSERT_FALSE(*revoked);
  EXPECT_EQ(revoked->error(), transport_errors::kSessionRevoked);
  // These values were current until the window went; the code now says that no producer is
  // registered rather than that the session differs.
  EXPECT_EQ(program.call("planning_authority_revoke_producer", session_args)["err"],
            json::parse(R"({"code":"PLANNING_PRODUCER_NOT_REGISTERED","status":"PlanningProducerNotRegistered"})"));
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tarvend::planning
