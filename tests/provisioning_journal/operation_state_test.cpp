/*
 * Exercises the row-level reads and writes beneath a provisioning operation: attempts, active
 * claims, audit outbox rows, the issue listing, and the clock sampled for claim ownership. An
 * attempt goes in first, and claims and outbox rows then name it by operation id. Each test that
 * stores rows opens its own journal, so ids such as op-1 can recur. Storage failures share one
 * helper, while a stale claim release has its own conflict code.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace tarvend::test::journal {
namespace {

const std::optional<std::string> kPrimary = "primary";
const std::optional<std::string> kNoText;

// Fills in a trigger and intent the table accepts, leaving tests to choose the id, owner and start
// time. The fatal assertion leaves only this helper: after a failed insert the calling test still
// runs on.
void insert_review_attempt(sqlite::Connection& db, const std::string& id, const std::string& owner,
                           const std::string& started_at = kCreatedAt) {
  auto r = pj::insert_attempt(db, id, "channel", "review", owner, kPrimary, kNoText, "create-default", "owner-create",
                              started_at);
  ASSERT_TRUE(r) << r.error().message;
}

// The message joins the name of the failed action to one fixed phrase, so SQLite's own error text
// is not part of it. A storage failure carries neither an attempt nor a claim.
void expect_database_error(const pj::ProvisioningOperationRepositoryError& error, const std::string& context) {
  EXPECT_EQ(error.code, "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(error.message, context + ": bounded SQLite operation failure");
  EXPECT_FALSE(error.current_attempt);
  EXPECT_FALSE(error.current_claim);
}

TEST(OperationState, AttemptsAndClaimsAreWrittenAndReadAsStored) {
  JournalFile file;
  auto db = file.open();
  // A missing row is a successful read holding an empty optional, not an error, so the result and
  // the optional inside it are tested separately.
  auto absent = pj::read_operation_attempt(db, "op-1");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto no_claim = pj::read_active_claim_for_operation(db, "op-1");
  ASSERT_TRUE(no_claim);
  EXPECT_FALSE(no_claim->has_value());

  insert_review_attempt(db, "op-1", "rv1");
  // Both times are the same instant: 1772359200000 is 2026-03-01T10:00:00.000Z in milliseconds
  // since 1970, passed as text. The first becomes claimed_at, the second last_heartbeat_at.
  ASSERT_TRUE(pj::insert_claim(db, "claim-1", "channel", "review", "rv1", kPrimary, "op-1", "gen-a",
                               "2026-03-01T10:00:00.000Z", "1772359200000"));
  auto attempt = pj::read_operation_attempt(db, "op-1");
  ASSERT_TRUE(attempt && *attempt);
  EXPECT_EQ((*attempt)->phase, "preflight");
  EXPECT_EQ((*attempt)->operation_status, "active");
  EXPECT_EQ((*attempt)->revision, 0);
  EXPECT_EQ((*attempt)->binding_effect, "none");
  EXPECT_EQ((*attempt)->final_verification_outcome, "not-run");
  EXPECT_EQ((*attempt)->started_at, kCreatedAt);
  EXPECT_EQ((*attempt)->updated_at, kCreatedAt);
  EXPECT_FALSE((*attempt)->previous_operation_id);
  EXPECT_FALSE((*attempt)->root_operation_id);
  auto claim = pj::read_active_claim_for_operation(db, "op-1");
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ((*claim)->claim_revision, 0);
  EXPECT_EQ((*claim)->claimed_at, (*claim)->last_progress_at);
  EXPECT_EQ((*claim)->last_heartbeat_at, "1772359200000");
  EXPECT_FALSE((*claim)->stale_observed_at);

  // A row whose stored value has the wrong type is a storage failure.
  exec(db, "PRAGMA ignore_check_constraints = ON; UPDATE manuscript_provisioning_operation_attempts SET revision = "
           "'one' WHERE operation_id = 'op-1'");
  auto refused = pj::read_operation_attempt(db, "op-1");
  ASSERT_FALSE(refused);
  expect_database_error(refused.error(), "read operation attempt");
}

TEST(OperationState, InsertsThatBreakTheTableRulesAreDatabaseErrors) {
  JournalFile file;
  auto db = file.open();
  insert_review_attempt(db, "op-1", "rv1");
  insert_review_attempt(db, "op-2", "rv1");
  // The id is new and the other values match the helper's, so the refusal comes from pairing the
  // create-default intent with the explicit-retry trigger.
  auto pair = pj::insert_attempt(db, "op-3", "channel", "review", "rv1", kPrimary, kNoText, "create-default",
                                 "explicit-retry", kCreatedAt);
  ASSERT_FALSE(pair);
  expect_database_error(pair.error(), "insert operation attempt");
  auto twice = pj::insert_attempt(db, "op-1", "channel", "review", "rv1", kPrimary, kNoText, "create-default",
                                  "owner-create", kCreatedAt);
  ASSERT_FALSE(twice);
  expect_database_error(twice.error(), "insert operation attempt");

  ASSERT_TRUE(pj::insert_claim(db, "claim-1", "channel", "review", "rv1", kPrimary, "op-1", "gen-a", kCreatedAt, "1"));
  // Claim id and operation both differ from the first claim, which leaves the shared owner and
  // channel as the cause. The shared gen-a token is no obstacle: claim-outline is accepted with it
  // below.
  auto same_channel =
      pj::insert_claim(db, "claim-2", "channel", "review", "rv1", kPrimary, "op-2", "gen-a", kCreatedAt, "1");
  ASSERT_FALSE(same_channel);
  expect_database_error(same_channel.error(), "insert active claim");

  // A literature record: one aggregate claim at most; a channel claim beside it is
  // not refused by the table (the creation's conflict count refuses it).
  for (const auto& [id, scope, channel] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"op-agg", "literature-aggregate", std::nullopt},
           {"op-agg2", "literature-aggregate", std::nullopt},
           {"op-outline", "channel", "literature_outline"}}) {
    ASSERT_TRUE(pj::insert_attempt(db, id, scope, "literature", "lit1", channel, kNoText, "create-default",
                                   "owner-create", kCreatedAt));
  }
  ASSERT_TRUE(pj::insert_claim(db, "claim-agg", "literature-aggregate", "literature", "lit1", kNoText, "op-agg",
                               "gen-a", kCreatedAt, "1"));
  // Both aggregate claims have a null channel. SQLite treats nulls as distinct in a unique index,
  // so uniqueness that depends on the channel column would not stop this one.
  auto second_aggregate = pj::insert_claim(db, "claim-agg2", "literature-aggregate", "literature", "lit1", kNoText,
                                           "op-agg2", "gen-a", kCreatedAt, "1");
  ASSERT_FALSE(second_aggregate);
  expect_database_error(second_aggregate.error(), "insert active claim");
  EXPECT_TRUE(pj::insert_claim(db, "claim-outline", "channel", "literature", "lit1", "literature_outline",
                               "op-outline", "gen-a", kCreatedAt, "1"));
}

TEST(OperationState, ClaimReleaseComparesTheClaimAsRead) {
  JournalFile file;
  auto db = file.open();
  insert_review_attempt(db, "op-1", "rv1");
  ASSERT_TRUE(pj::insert_claim(db, "claim-1", "channel", "review", "rv1", kPrimary, "op-1", "gen-a", kCreatedAt, "1"));
  const auto claim = **pj::read_active_claim_for_operation(db, "op-1");
  // Each copy is wrong in one respect: revision 1 where 0 is stored, or holder gen-b where gen-a
  // is stored. Either difference alone must keep the claim from being released.
  auto newer = claim;
  newer.claim_revision += 1;
  auto other_holder = claim;
  other_holder.claim_owner_token = "gen-b";
  for (const auto& changed : {newer, other_holder}) {
    auto r = pj::release_active_claim_cas(db, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "PROVISIONING_OPERATION_CAS_CONFLICT");
    EXPECT_EQ(r.error().message, "claim CAS affected no row");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM manuscript_provisioning_active_claims"), 1);
  }
  ASSERT_TRUE(pj::release_active_claim_cas(db, claim));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM manuscript_provisioning_active_claims"), 0);
}

TEST(OperationState, OneOutboxRowPerOperation) {
  JournalFile file;
  auto db = file.open();
  insert_review_attempt(db, "op-1", "rv1");
  auto outbox = pj::insert_pending_audit_outbox(db, "op-1", "2026-03-01T11:00:00.000Z");
  ASSERT_TRUE(outbox);
  EXPECT_EQ(*outbox, (pj::ProvisioningAuditOutbox{"op-1", "pending", 0, 0, std::nullopt, std::nullopt,
                                                  "2026-03-01T11:00:00.000Z", "2026-03-01T11:00:00.000Z",
                                                  std::nullopt}));
  // A later time does not make room for a second row: the operation id alone decides.
  auto again = pj::insert_pending_audit_outbox(db, "op-1", "2026-03-01T12:00:00.000Z");
  ASSERT_FALSE(again);
  expect_database_error(again.error(), "insert pending audit outbox");
}

TEST(OperationState, IssueCandidatesLeaveOutCompletedOperations) {
  JournalFile file;
  auto db = file.open();
  // op-c goes in before op-b with the same start time, so the expected order op-b, op-c shows ties
  // broken by operation id, not by insertion. op-done is the oldest and would lead the list if
  // completed attempts were kept.
  insert_review_attempt(db, "op-c", "rv1", "2026-03-01T09:00:00.000Z");
  insert_review_attempt(db, "op-b", "rv2", "2026-03-01T09:00:00.000Z");
  insert_review_attempt(db, "op-a", "rv3", "2026-03-01T10:00:00.000Z");
  insert_review_attempt(db, "op-done", "rv4", "2026-03-01T08:00:00.000Z");
  exec(db, "UPDATE manuscript_provisioning_operation_attempts SET operation_status = 'terminal-completed', phase = "
           "'completed', result_classification = 'completed', next_action = 'none', final_verification_outcome = "
           "'passed', terminal_at = updated_at, revision = 1 WHERE operation_id = 'op-done'");
  // Blocked is terminal too, yet op-a must stay listed: ending does not take an attempt off the
  // list, completing does.
  exec(db, "UPDATE manuscript_provisioning_operation_attempts SET operation_status = 'terminal-blocked', phase = "
           "'blocked', result_classification = 'blocked', next_action = 'stop', terminal_at = updated_at, revision = 1 "
           "WHERE operation_id = 'op-a'");
  auto listed = pj::list_runtime_issue_candidate_attempts(db);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& a : *listed) ids.push_back(a.operation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"op-b", "op-c", "op-a"}));

  // SQLite stores a blob in a TEXT column unconverted, so this owner_id no longer reads as text.
  // One such row fails the whole listing instead of being skipped.
  exec(db, "PRAGMA ignore_check_constraints = ON; UPDATE manuscript_provisioning_operation_attempts SET owner_id = "
           "x'00' WHERE operation_id = 'op-a'");
  auto refused = pj::list_runtime_issue_candidate_attempts(db);
  ASSERT_FALSE(refused);
  expect_database_error(refused.error(), "collect operation attempts");
}

TEST(OperationState, TheContextClockRefusesTimesBefore1970) {
  auto clock = std::make_shared<FixedRepositoryUtcClock>(1500);
  pj::ClaimOwnershipRepositoryContext context{"gen-a", clock};
  EXPECT_EQ(context.sample_epoch_ms(), 1500);
  // A reading below zero yields no value, and a missing clock gives the same empty answer. The
  // context shares the clock object, which is why set() takes effect after the context was built.
  clock->set(-1);
  EXPECT_FALSE(context.sample_epoch_ms());
  EXPECT_FALSE((pj::ClaimOwnershipRepositoryContext{"gen-a", nullptr}.sample_epoch_ms()));
}

}  // namespace
}  // namespace tarvend::test::journal
