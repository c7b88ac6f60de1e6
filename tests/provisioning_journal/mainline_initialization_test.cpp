/*
 * Checks what creating a root operation writes, and that a refused request writes nothing. Two
 * tests compare the stored attempt, claim, plan, step and child rows with literal values, for a
 * single channel and for a literature aggregate. Two more dump the whole file before and after
 * refused requests, first for malformed fields and then for conflicts with stored state. The last
 * one holds the write lock on a second connection. Every test has its own copy of the database,
 * and the fixed clock and named process make times and owner tokens predictable.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace tarvend::test::journal {
namespace {

using pj::DurableManuscriptChannel;
using pj::DurablePlanOwnerType;

constexpr const char* kVectorOperation = "prov-45838cd9b1e7ce9651758bbfa0a1e1b51b1dc64c027be0c48c8ee5f3c94cccbf";

// The expected hashes are literals, not values recomputed by the code under test, so a change in
// key order, null handling or field content shows up as a failure.
TEST(MainlineInitialization, HandComputedVectorsOfAReviewOnAnEmptyStore) {
  JournalFile file;
  auto db = file.open();
  auto process = make_process("a");
  const auto request = mainline_request(channel_scope(DurablePlanOwnerType::Review, "rv1"), kVectorOperation);

  // The precondition of the same request, built on the same store, gives the
  // snapshot the plan stores.
  ASSERT_TRUE(db.exec("BEGIN IMMEDIATE;"));
  // The builder runs inside a transaction that is rolled back, because the initializer later
  // begins its own on this connection and SQLite does not nest BEGIN. The token is checked only
  // after the rollback, so the transaction is closed on either outcome.
  auto token = process.builder.build_internal(
      db, {kVectorOperation, request.scope, std::nullopt, pj::DurablePlanIntent::CreateDefault}, false);
  ASSERT_TRUE(db.exec("ROLLBACK;"));
  ASSERT_TRUE(token);
  // Keys are in alphabetical order with no white space, and absent parts appear as null or an
  // empty array. On an empty store that leaves only the scope, the intent, the domain and the
  // version with content.
  EXPECT_EQ(token->canonical_text,
            R"({"binding":null,"currentLeaf":null,"domain":"morvik.provisioning-durable-precondition",)"
            R"("durableOwner":null,"fileRefs":[],"intent":"create-default","managedRoot":null,"predecessor":null,)"
            R"("priorSteps":[],"scope":{"manuscriptChannel":"primary","ownerId":"rv1","ownerType":"review",)"
            R"("scopeKind":"channel"},"version":1})");
  EXPECT_EQ(token->precondition_hash, "49502a5126bea3605f5510d884f265f109e7834038851f1831b2cdf197b75d30");

  auto created = create_root(db, process, request);
  EXPECT_EQ(created.plan.plan_identity_fingerprint,
            "bfeb7dddb7e8501e23b9ba288ed54b260a0a6c42dbf750a5a0e3e32820ec7a5a");
  EXPECT_EQ(created.plan.plan_id, "cbf3a0b6c83bbe45cd4115be8cd06f4e32b7a6037f47f736c1e01d78ca3315c8");
  EXPECT_EQ(created.plan.precondition_snapshot_hash,
            "49502a5126bea3605f5510d884f265f109e7834038851f1831b2cdf197b75d30");
  // ASSERT, because the next check indexes into the vector and must not run on the empty result a
  // failed create_root returns.
  ASSERT_EQ(created.steps.size(), 7u);
  EXPECT_EQ(created.steps[0].step_id, "f35e68110f1ea8b3ab9b38f0b27ee4822f6d40956099cafc6d1c06755556e67b");

  // Exactly the rows of a new operation, as stored.
  EXPECT_EQ(rows(db, "SELECT operation_id, scope_kind, owner_type, owner_id, manuscript_channel, intent, trigger_kind, "
                     "phase, operation_status, revision, previous_operation_id, root_operation_id, folder_effect, "
                     "binding_effect, final_verification_outcome, started_at, updated_at, terminal_at FROM "
                     "manuscript_provisioning_operation_attempts"),
            std::vector<std::string>{std::string(kVectorOperation) +
                                     "|channel|review|rv1|primary|create-default|owner-create|preflight|active|0|NULL|"
                                     "NULL|none|none|not-run|2026-03-01T10:00:00.000Z|2026-03-01T10:00:00.000Z|NULL"});
  // The owner token is the generation make_process gives to "a". The heartbeat is stored as a
  // number of milliseconds and the other times as text, but 1772359200000 is the same moment as
  // 10:00:00.000Z.
  EXPECT_EQ(rows(db, "SELECT scope_kind, owner_type, owner_id, manuscript_channel, claim_owner_token, claim_revision, "
                     "claimed_at, last_heartbeat_at, last_progress_at, stale_observed_at FROM "
                     "manuscript_provisioning_active_claims"),
            std::vector<std::string>{"channel|review|rv1|primary|gen-a|0|2026-03-01T10:00:00.000Z|1772359200000|"
                                     "2026-03-01T10:00:00.000Z|NULL"});
  EXPECT_TRUE(created.claim.claim_id.starts_with("claim-"));
  // The prefix takes 6 characters, leaving 36, the length of a UUID in text form. That part is not
  // predictable, so only its length is checked.
  EXPECT_EQ(created.claim.claim_id.size(), 42u);
  EXPECT_EQ(rows(db, "SELECT plan_version, plan_template_kind, fingerprint_profile, intent, step_count, "
                     "planner_version, created_at FROM manuscript_provisioning_step_plans"),
            std::vector<std::string>{
                "1|managed-primary|restricted-jcs-sha256-v1|create-default|7|mv12-a3-mainline-v1|2026-03-01T10:00:00.000Z"});
  // All steps start at the intended boundary with revision 0, which is where converge_steps picks
  // them up. The seven rows must agree with the step_count stored in the plan above.
  EXPECT_EQ(rows(db, "SELECT step_ordinal || ':' || step_kind || ':' || boundary || ':' || progress_revision FROM "
                     "manuscript_provisioning_step_progress ORDER BY step_ordinal"),
            (std::vector<std::string>{"0:ensure-directory:intended:0", "1:ensure-manuscript:intended:0",
                                      "2:register-folder-fileref:intended:0", "3:register-manuscript-fileref:intended:0",
                                      "4:establish-binding:intended:0", "5:converge-default-current:intended:0",
                                      "6:converge-owner-metadata:intended:0"}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states"), 0);
  expect_sound(db);
}

// An aggregate covers two channels at once, so besides the attempt it gets one child state per
// channel. Both children point at the aggregate's own operation.
TEST(MainlineInitialization, LiteratureAggregateGetsItsElevenStepsAndTwoAssignedChildren) {
  JournalFile file;
  auto db = file.open();
  seed_owner(db, DurablePlanOwnerType::Literature, "lit1");
  auto created = create_root(db, make_process("a"), mainline_request(literature_aggregate_scope("lit1"), "op-agg"));
  // The identity object carries the null channel and parent hash instead of
  // leaving them out.
  EXPECT_EQ(created.plan.plan_identity_fingerprint,
            "d739ba19199aa2e31ac2d8069a2a0e55ea7090e489d109a3d09fd9daff55f7f9");
  EXPECT_EQ(created.plan.step_count, 11);
  // Ordering by rowid gives insertion order here, so this also pins that the outline row is
  // written before the notes row.
  EXPECT_EQ(rows(db, "SELECT manuscript_channel, current_operation_id, current_operation_scope_kind, revision, "
                     "child_summary_status, result_classification, default_readiness, final_verification_outcome "
                     "FROM manuscript_provisioning_literature_child_states ORDER BY rowid"),
            (std::vector<std::string>{
                "literature_outline|op-agg|literature-aggregate|0|assigned|NULL|not-verified|not-run",
                "dedicated_notes|op-agg|literature-aggregate|0|assigned|NULL|not-verified|not-run"}));
  // A channel operation writes no child rows.
  create_root(db, make_process("a"), mainline_request(channel_scope(DurablePlanOwnerType::Review, "rv1"), "op-rv"));
  // Still the two rows of the aggregate. The review operation in the same file added none.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states"), 2);
}

TEST(MainlineInitialization, MalformedRequestsAreRefusedBeforeAnyWrite) {
  JournalFile file;
  auto db = file.open();
  // Taken once for the whole table of cases. The comparison at the end therefore covers every
  // refused request together.
  const auto before = all_rows(db);
  const auto review = channel_scope(DurablePlanOwnerType::Review, "rv1");
  struct Case {
    const char* name;
    pj::MainlineAtomicInitializationRequest request;
    const char* code;
  };
  // Starts from a valid review request and applies one change, so a refusal can be traced to that
  // change. The parameter is auto because each lambda passed in has its own type.
  auto with = [&](auto change) {
    auto r = mainline_request(review, "op-1");
    change(r);
    return r;
  };
  // Limits are tested just past the edge: 129 bytes for an owner id, 63 characters for a hash, 19
  // and 41 bytes for a time. The long time is 20 bytes up to the dot, 20 zeros and the Z. The time
  // with the numeric offset is 29 bytes, so its length is within the limits and the offset is what
  // gets it refused.
  const std::vector<Case> cases{
      {"owner id of 129 bytes", with([](auto& r) { r.scope.owner_id = std::string(129, 'a'); }),
       "PROVISIONING_MAINLINE_SCOPE_CONFLICT"},
      {"owner id with a space", with([](auto& r) { r.scope.owner_id = "rv 1"; }), "PROVISIONING_MAINLINE_SCOPE_CONFLICT"},
      {"review on a literature channel",
       with([](auto& r) { r.scope.manuscript_channel = DurableManuscriptChannel::DedicatedNotes; }),
       "PROVISIONING_MAINLINE_SCOPE_CONFLICT"},
      {"operation id with a space", with([](auto& r) { r.operation_id = "op 1"; }),
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"numeric offset", with([](auto& r) { r.created_at = "2026-03-01T10:00:00.000+08:00"; }),
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"19 bytes", with([](auto& r) { r.created_at = "2026-03-01T10:00:00"; }), "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"41 bytes", with([](auto& r) { r.created_at = "2026-03-01T10:00:00." + std::string(20, '0') + "Z"; }),
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"upper-case resource hash", with([](auto& r) { r.canonical_resource_identity_hash = std::string(64, 'A'); }),
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"short parent hash", with([](auto& r) { r.parent_shared_identity_hash = std::string(63, 'a'); }),
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"another descriptor version", with([](auto& r) { r.descriptor_key = "managed-primary-v2"; }),
       "PROVISIONING_MAINLINE_DESCRIPTOR_CONFLICT"},
      {"literature child", with([](auto& r) {
         // The scope and the key change together. The key is the one descriptor_key_of gives for a
         // literature child, so the pair is consistent and still refused.
         r.scope = {DurablePlanOwnerType::Literature, "lit1", pj::DurablePlanScopeKind::LiteratureChild,
                    DurableManuscriptChannel::LiteratureOutline};
         r.descriptor_key = "literature-channel-v1";
       }),
       "PROVISIONING_MAINLINE_DESCRIPTOR_CONFLICT"},
  };
  for (const auto& c : cases) {
    auto r = pj::initialize_mainline_operation_atomically(db, make_process("a").context, c.request,
                                                          make_process("a").builder);
    ASSERT_FALSE(r) << c.name;
    // Callers see only the code, so each case pins which group of checks answers: scope, identity
    // or descriptor.
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
  // The 40-byte boundary itself is admitted.
  auto r = pj::initialize_mainline_operation_atomically(
      db, make_process("a").context, with([](auto& req) { req.created_at = "2026-03-01T10:00:00." + std::string(19, '0') + "Z"; }),
      make_process("a").builder);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  // The admitted request left rows, which have to go before the final comparison. Foreign keys are
  // on, so the attempts are deleted last, after the rows that depend on them. If the initializer
  // wrote to any other table, the comparison below would fail.
  exec(db, "DELETE FROM manuscript_provisioning_step_progress; DELETE FROM manuscript_provisioning_step_plans; "
           "DELETE FROM manuscript_provisioning_active_claims; DELETE FROM manuscript_provisioning_operation_attempts;");
  EXPECT_EQ(all_rows(db), before);
}

// These requests are well formed, so only the stored data can refuse them. The setup provides a
// soft-deleted experiment and a finding whose channel is already claimed by op-f1.
TEST(MainlineInitialization, RefusalsInsideTheTransactionWriteNothing) {
  JournalFile file;
  auto db = file.open();
  auto a = make_process("a");
  seed_owner(db, DurablePlanOwnerType::Experiment, "exp1");
  // The row stays in place with only deleted_at set. That has to give a different code from an
  // owner that does not exist.
  exec(db, "UPDATE experiments SET deleted_at = '2026-02-01T00:00:00Z' WHERE id = 'exp1'");
  seed_owner(db, DurablePlanOwnerType::Finding, "f1");
  create_root(db, a, mainline_request(channel_scope(DurablePlanOwnerType::Finding, "f1"), "op-f1"));
  const auto before = all_rows(db);

  struct Case {
    const char* name;
    pj::MainlineAtomicInitializationRequest request;
    const char* code;
  };
  const std::vector<Case> cases{
      {"soft-deleted owner", mainline_request(channel_scope(DurablePlanOwnerType::Experiment, "exp1"), "op-e1"),
       "durable-invalid-operation-state"},
      {"missing owner", mainline_request(channel_scope(DurablePlanOwnerType::Finding, "nobody"), "op-x"),
       "durable-not-found"},
      {"claimed channel", mainline_request(channel_scope(DurablePlanOwnerType::Finding, "f1"), "op-f2"),
       "active-claim-conflict"},
  };
  for (const auto& c : cases) {
    auto r = pj::initialize_mainline_operation_atomically(db, a.context, c.request, a.builder);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    // Compared after each case, so a stray write is reported under the name of the request that
    // caused it.
    EXPECT_EQ(all_rows(db), before) << c.name;
  }

  // An existing operation id is never reused, even once its claim is gone.
  end_operation(db, terminal_input(db, "op-f1", "terminal-failed", "failed", "retryable", "retry"));
  // A new snapshot is needed because ending op-f1 changed its rows. With the claim released, a
  // claim conflict can no longer be what refuses the repeated id.
  const auto ended = all_rows(db);
  auto again = pj::initialize_mainline_operation_atomically(
      db, a.context, mainline_request(channel_scope(DurablePlanOwnerType::Finding, "f1"), "op-f1"), a.builder);
  ASSERT_FALSE(again);
  // The reused id is reported as a database error, not as one of the request codes tested above.
  EXPECT_EQ(again.error(), "PROVISIONING_OPERATION_DATABASE_ERROR");
  EXPECT_EQ(all_rows(db), ended);
}

TEST(MainlineInitialization, ABusyDatabaseAtBeginIsRepositoryBusy) {
  JournalFile file;
  auto holder = file.open();
  // With a timeout of 0 the second connection gives up at once. The default would make the test
  // wait five seconds for a lock that is not released in that time.
  auto db = file.open(0);
  // BEGIN IMMEDIATE takes the write lock straight away, although the holder never writes anything.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;"));
  auto r = pj::initialize_mainline_operation_atomically(
      db, make_process("a").context, mainline_request(channel_scope(DurablePlanOwnerType::Review, "rv1"), "op-1"),
      make_process("a").builder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PROVISIONING_MAINLINE_REPOSITORY_BUSY");
  ASSERT_TRUE(holder.exec("ROLLBACK;"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts"), 0);
}

}  // namespace
}  // namespace tarvend::test::journal
