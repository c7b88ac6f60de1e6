/*
 * Pins down how the journal turns the state a plan stands on into canonical JSON and a hash, and
 * when it refuses to. The first test covers the JSON writer alone; the others go through one
 * fixture that owns a journal file, a connection and a process whose builder reads the rows inside
 * a transaction. A request names an operation, a scope, an optional predecessor and an intent, and
 * the builder answers with a token or a failure code. The later tests use that token or a stored
 * plan: gating chained requests, redeeming the hash for a plan insert, and revalidating a plan
 * after rows have changed. Order matters in most tests, since an operation has to be created and
 * ended before another can chain on it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal_fixture.hpp"

namespace tarvend::test::journal {
namespace {

using pj::DurableManuscriptChannel;
using pj::DurablePlanOwnerType;
using pj::ProvisioningFailureCode;
using nlohmann::json;

// A refusal is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller's comparison then still runs on whatever text was written so far.
std::string jcs(const json& value) {
  std::string out;
  auto r = pj::write_restricted_jcs(value, out);
  EXPECT_TRUE(r);
  return out;
}

TEST(RestrictedCanonicalJson, WritesTheOneCanonicalText) {
  // Keys are sorted at both levels, while the array keeps its order. 18446744073709551615 is
  // 2^64-1, which neither a signed 64-bit integer nor a double can hold exactly, so it has to be
  // written from the unsigned form.
  EXPECT_EQ(jcs(json::parse(R"({"b": [1, -2, true, null], "a": {"d": "x", "c": 18446744073709551615}})")),
            R"({"a":{"c":18446744073709551615,"d":"x"},"b":[1,-2,true,null]})");
  // RFC 8785 escapes: two-character forms, lower-case \u00xx for the other controls,
  // and nothing else escaped (solidus, DEL, non-ASCII stay as they are).
  EXPECT_EQ(jcs(json(std::string("q\"b\\n\nt\tf\fr\rb\b\x1f/\x7f\xc3\xa9\xf0\x9f\x98\x80"))),
            "\"q\\\"b\\\\n\\nt\\tf\\fr\\rb\\b\\u001f/\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
  // Keys by UTF-16 code units: U+1F600 (a surrogate pair, D83D) sorts before U+E000,
  // although its UTF-8 bytes sort after; a prefix sorts first.
  EXPECT_EQ(jcs(json{{"\xee\x80\x80", 1}, {"\xf0\x9f\x98\x80", 2}, {"ab", 3}, {"a", 4}}),
            "{\"a\":4,\"ab\":3,\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");

  std::string out;
  // A floating-point value is refused even when it is whole: 1.0 is neither shortened to 1 nor
  // rounded. This keeps number formatting out of the hashed text.
  auto refused = pj::write_restricted_jcs(json{{"x", 1.0}}, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProvisioningFailureCode::DurableInternalFailure);
  // The byte 0xff never occurs in valid UTF-8. The JSON value accepts it on construction, so the
  // writer is the one that has to check the string.
  EXPECT_FALSE(pj::write_restricted_jcs(json(std::string("\xff")), out));
  // The codes do not share one spelling style, so a text cannot be derived from the enumerator's
  // name. One code of each style is pinned here.
  EXPECT_EQ(std::string(pj::as_str(ProvisioningFailureCode::DurableInternalFailure)), "durable-internal-failure");
  EXPECT_EQ(std::string(pj::as_str(ProvisioningFailureCode::ActiveClaimConflict)),
            "PROVISIONING_ACTIVE_CLAIM_CONFLICT");
}

// Each test gets its own journal file and connection, so rows never carry over from one test to
// another. Within a test they do, unless a helper rolls them back.
class PreconditionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = file_.open(); }

  // Builds the token in a transaction of its own and rolls it back, so a build leaves the file as
  // it was and can be repeated at once. The caller must not have a transaction open, because
  // SQLite refuses a nested BEGIN. The token is a value and stays usable after the rollback.
  pj::Precondition<pj::DurablePreconditionToken> build(const pj::DurablePreconditionRequest& request,
                                                        bool revalidation = false) {
    EXPECT_TRUE(db_.exec("BEGIN IMMEDIATE;"));
    auto token = process_.builder.build_internal(db_, request, revalidation);
    EXPECT_TRUE(db_.exec("ROLLBACK;"));
    return token;
  }
  // A request with no predecessor, which is the form this intent requires. The operation id
  // matters only to tests that later redeem the token or chain on the operation.
  static pj::DurablePreconditionRequest create_default(const pj::ProvisioningScopeIdentity& scope,
                                                       const std::string& op = "op-new") {
    return {op, scope, std::nullopt, pj::DurablePlanIntent::CreateDefault};
  }
  // On a refusal this returns a JSON null, and indexing that null by key gives null again. A
  // caller that expects a null field would therefore pass on a refused build, so the EXPECT on the
  // token is what reports it.
  json payload_of(const pj::DurablePreconditionRequest& request) {
    auto token = build(request);
    EXPECT_TRUE(token) << (token ? "" : std::string(pj::as_str(token.error())));
    return token ? json::parse(token->canonical_text) : json();
  }
  // The path and the path identity key both come from the id, so different ids never share a path.
  // The role decides the resource kind: defaultFolder gives a folder and every other role a file.
  void file_ref(const std::string& id, const std::string& owner_type, const std::string& owner,
                const std::string& role, const std::string& channel) {
    exec(db_, "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at, "
              "resource_kind, file_role, location_mode, path_identity_key, manuscript_channel) VALUES ('" + id +
                  "', '" + owner_type + "', '" + owner + "', 'markdown', '/w/" + id + "', 'T', '" + kCreatedAt +
                  "', '" + kCreatedAt + "', '" + (role == "defaultFolder" ? "folder" : "file") + "', '" + role +
                  "', 'managed', '/w/" + id + "', '" + channel + "')");
  }
  // Sets only the current file reference. The default folder and default manuscript columns stay
  // unset, which is why the payload below shows them as null.
  void binding(const std::string& id, const std::string& owner_type, const std::string& owner,
               const std::string& channel, const std::string& current) {
    exec(db_, "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, "
              "created_at, updated_at) VALUES ('" + id + "', '" + owner_type + "', '" + owner + "', '" + channel +
                  "', '" + current + "', '" + kCreatedAt + "', '" + kCreatedAt + "')");
  }

  // Declared before the connection, so it is destroyed after it: the connection is gone before the
  // file object goes away.
  JournalFile file_;
  sqlite::Connection db_;
  // The letter shows up in the tokens: "a" gives the repository generation "repo-a". A process
  // made with another letter does not redeem them.
  JournalProcess process_ = make_process("a");
};

TEST_F(PreconditionTest, OwnerFactsOfEveryOwnerType) {
  struct Case {
    DurablePlanOwnerType owner;
    json identity_parts;
  };
  // Identity parts are compared as arrays, so their order counts as much as their values. Review
  // is left out of the table because it builds without an owner row, as the last check of this
  // test shows.
  const std::vector<Case> cases{
      {DurablePlanOwnerType::Experiment, json::array({"p1", ""})},
      {DurablePlanOwnerType::ExperimentRun, json::array({"parent-x1", "p1", "r1", ""})},
      {DurablePlanOwnerType::Literature, json::array({""})},
      {DurablePlanOwnerType::ResultItem, json::array({"p1", "", "", "", "", "manual", "s1"})},
      {DurablePlanOwnerType::Finding, json::array({"p1", "r1", "", ""})},
      {DurablePlanOwnerType::OutputCandidate, json::array({"p1", "", ""})},
      {DurablePlanOwnerType::OutputGap, json::array({"p1", "", "n1"})},
      {DurablePlanOwnerType::ResearchOutput, json::array({"p1", "", ""})},
  };
  // The cases share one file and reuse the id x1, so the owner type has to select the right row.
  // Because the expected parts differ by type, facts taken from another type would show.
  for (const auto& c : cases) {
    seed_owner(db_, c.owner, "x1");
    // Literature needs a scope that names one of its own channels. The missing-owner check below
    // uses its aggregate scope instead, so both kinds of literature scope are read in this test.
    const auto scope = c.owner == DurablePlanOwnerType::Literature
                           ? literature_channel_scope("x1", DurableManuscriptChannel::LiteratureOutline)
                           : channel_scope(c.owner, "x1");
    EXPECT_EQ(payload_of(create_default(scope))["durableOwner"],
              (json{{"identityParts", c.identity_parts},
                    {"lifecycle", "active"},
                    {"ownerId", "x1"},
                    {"ownerType", pj::as_str(c.owner)}}))
        << pj::as_str(c.owner);
    auto missing = build(create_default(
        c.owner == DurablePlanOwnerType::Literature ? literature_aggregate_scope("nobody") : channel_scope(c.owner, "nobody")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ProvisioningFailureCode::DurableNotFound) << pj::as_str(c.owner);
  }
  // A review without an owner row is not an error: the build succeeds and records a null owner,
  // where each type in the table gives DurableNotFound.
  EXPECT_TRUE(payload_of(create_default(channel_scope(DurablePlanOwnerType::Review, "nobody")))["durableOwner"].is_null());
}

TEST_F(PreconditionTest, FileReferencesBindingsAndTheManagedRoot) {
  seed_owner(db_, DurablePlanOwnerType::Literature, "lit1");
  const auto aggregate = literature_aggregate_scope("lit1");
  const auto outline = literature_channel_scope("lit1", DurableManuscriptChannel::LiteratureOutline);
  // The empty state has two forms: a missing binding or managed root is null, while missing file
  // references are an empty array. The difference is part of the hashed text, so it must not
  // change.
  auto empty = payload_of(create_default(aggregate));
  EXPECT_TRUE(empty["binding"].is_null());
  EXPECT_EQ(empty["fileRefs"], json::array());
  EXPECT_TRUE(empty["managedRoot"].is_null());

  // Of these five references the aggregate takes three. fr-attach drops out because of its
  // attachment role and fr-other because it belongs to lit2.
  file_ref("fr-notes", "literature", "lit1", "manuscript", "dedicated_notes");
  file_ref("fr-outline", "literature", "lit1", "manuscript", "literature_outline");
  file_ref("fr-folder", "literature", "lit1", "defaultFolder", "literature_outline");
  file_ref("fr-attach", "literature", "lit1", "attachment", "literature_outline");
  file_ref("fr-other", "literature", "lit2", "manuscript", "literature_outline");
  binding("b-outline", "literature", "lit1", "literature_outline", "fr-outline");
  binding("b-notes", "literature", "lit1", "dedicated_notes", "fr-notes");
  seed_managed_root(db_, "/home/r/Research");

  auto all = payload_of(create_default(aggregate));
  std::vector<std::string> refs;
  for (const auto& f : all["fileRefs"]) refs.push_back(f["fileRefId"]);
  // The rows were inserted as notes, outline, folder and come back as folder, notes, outline. The
  // order must not depend on insertion, or equal states could give different hashes.
  EXPECT_EQ(refs, (std::vector<std::string>{"fr-folder", "fr-notes", "fr-outline"}));
  EXPECT_EQ(all["fileRefs"][0], (json{{"fileRefId", "fr-folder"},
                                      {"lifecycle", "active"},
                                      {"locationMode", "managed"},
                                      {"manuscriptChannel", "literature_outline"},
                                      {"pathIdentityKey", "/w/fr-folder"},
                                      {"resourceKind", "folder"},
                                      {"schemaVersion", 2},
                                      {"slot", "defaultFolder"}}));
  EXPECT_EQ(all["binding"]["entries"].size(), 2u);
  // b-outline was inserted first, yet b-notes leads: the binding entries have a fixed order as
  // well.
  EXPECT_EQ(all["binding"]["entries"][0], (json{{"bindingId", "b-notes"},
                                                {"currentFileRefId", "fr-notes"},
                                                {"defaultFolderFileRefId", nullptr},
                                                {"defaultManuscriptFileRefId", nullptr},
                                                {"lifecycle", "active"},
                                                {"manuscriptChannel", "dedicated_notes"},
                                                {"schemaVersion", 2}}));
  EXPECT_EQ(all["managedRoot"], (json{{"configuredRootIdentity", "/home/r/Research"},
                                      {"lifecycle", "active"},
                                      {"rootId", "managed-root"},
                                      {"schemaVersion", 1}}));

  // One channel reads only its own channel.
  auto one = payload_of(create_default(outline));
  // The two left are fr-folder and fr-outline, both on the outline channel; fr-notes and the
  // binding b-notes belong to dedicated_notes.
  EXPECT_EQ(one["fileRefs"].size(), 2u);
  EXPECT_EQ(one["binding"]["entries"].size(), 1u);

  // Two builds of one request agree but for the token id.
  auto first = build(create_default(aggregate));
  auto second = build(create_default(aggregate));
  EXPECT_EQ(first->canonical_text, second->canonical_text);
  EXPECT_EQ(first->precondition_hash, second->precondition_hash);
  // The ids differ while the text and the hash agree, so the token id cannot be part of what is
  // hashed.
  EXPECT_NE(first->token_id, second->token_id);
  EXPECT_EQ(first->repository_generation, "repo-a");

  // A soft-deleted file reference is fingerprinted, not refused.
  exec(db_, "UPDATE file_refs SET deleted_at = '2026-02-01T00:00:00Z' WHERE id = 'fr-notes'");
  auto deleted_ref = build(create_default(aggregate));
  ASSERT_TRUE(deleted_ref);
  // The lifecycle is part of the hashed text, so the deletion changes the hash. The row keeps its
  // place in the order, and index 1 is still fr-notes.
  EXPECT_NE(deleted_ref->precondition_hash, first->precondition_hash);
  EXPECT_EQ(json::parse(deleted_ref->canonical_text)["fileRefs"][1]["lifecycle"], "deleted");
}

TEST_F(PreconditionTest, SoftDeletedAuthoritiesRefuseANewPlanAndMakeAnOldOneStale) {
  // The statements have no WHERE clause and mark every row of their table, which is enough because
  // each case works on a file of its own.
  struct Case {
    const char* name;
    const char* soft_delete;
  };
  const std::vector<Case> cases{
      {"owner", "UPDATE findings SET deleted_at = '2026-02-01T00:00:00Z'"},
      {"binding", "UPDATE manuscript_bindings SET deleted_at = '2026-02-01T00:00:00Z'"},
      {"managed root", "UPDATE managed_root_settings SET deleted_at = '2026-02-01T00:00:00Z'"},
  };
  for (const auto& c : cases) {
    // A fresh file for each case. On a shared one, the authority deleted by an earlier case would
    // already refuse the next plan, and the case would prove nothing about its own table.
    JournalFile file;
    auto db = file.open();
    seed_owner(db, DurablePlanOwnerType::Finding, "f1");
    seed_managed_root(db, "/r");
    exec(db, "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, created_at, updated_at) "
             "VALUES ('b1', 'finding', 'f1', 'primary', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    const auto scope = channel_scope(DurablePlanOwnerType::Finding, "f1");
    // op-old has to be planned while all three authorities are still active; after the soft delete
    // its plan would be refused like that of op-new.
    create_root(db, process_, mainline_request(scope, "op-old"));
    exec(db, c.soft_delete);
    auto refused = pj::initialize_mainline_operation_atomically(
        db, process_.context, mainline_request(channel_scope(DurablePlanOwnerType::Finding, "f1"), "op-new"),
        process_.builder);
    ASSERT_FALSE(refused) << c.name;
    // The claim of op-old would refuse too; the precondition comes first.
    EXPECT_EQ(refused.error(), "durable-invalid-operation-state") << c.name;
    ASSERT_TRUE(db.exec("BEGIN;"));
    // The same deletion is reported differently here: a new plan gets an error, while a stored one
    // gets the outcome Stale.
    EXPECT_EQ(process_.builder.short_revalidate_in_transaction(db, "op-old").kind, pj::ShortRevalidationKind::Stale)
        << c.name;
    ASSERT_TRUE(db.exec("ROLLBACK;"));
  }
}

TEST_F(PreconditionTest, TheScopeHasOneCurrentLeafAtMost) {
  const auto scope = channel_scope(DurablePlanOwnerType::Review, "rv1");
  create_root(db_, process_, mainline_request(scope, "op-1"));
  // Ending op-1 lets a second mainline operation start in the same scope further down. As op-1 has
  // no successor, it remains the scope's current leaf.
  end_operation(db_, terminal_input(db_, "op-1", "terminal-blocked", "blocked", "blocked", "stop"));
  auto payload = payload_of(create_default(scope));
  EXPECT_EQ(payload["currentLeaf"], (json{{"finalVerificationOutcome", "not-passed"},
                                          {"nextAction", "stop"},
                                          {"operationId", "op-1"},
                                          {"operationStatus", "terminal-blocked"},
                                          {"phase", "blocked"},
                                          {"resultClassification", "blocked"},
                                          {"revision", 1},
                                          {"rootOperationId", "op-1"}}));
  // A leaf exists, but the request names no predecessor, and the builder does not put the leaf in
  // its place.
  EXPECT_TRUE(payload["predecessor"].is_null());

  // op-2 is another root and does not continue op-1, so from here on neither has a successor and
  // the scope has two leaves. Creating op-2 still worked because op-1 was then the only one.
  create_root(db_, process_, mainline_request(scope, "op-2", "2026-03-01T12:00:00.000Z"));
  end_operation(db_, terminal_input(db_, "op-2", "terminal-blocked", "blocked", "blocked", "stop"));
  auto two = build(create_default(scope, "op-3"));
  ASSERT_FALSE(two);
  // With two leaves the builder refuses instead of choosing one; the later time given to op-2 does
  // not settle it.
  EXPECT_EQ(two.error(), ProvisioningFailureCode::DurableIdentityConflict);
}

TEST_F(PreconditionTest, ChainedRequestsAreGatedOnTheirPredecessor) {
  const auto scope = channel_scope(DurablePlanOwnerType::Review, "rv1");
  create_root(db_, process_, mainline_request(scope, "op-1"));
  // Step 0 converged, step 1 begun with nothing known of it.
  converge_steps(db_, "op-1", 1);
  // The progress call below has to name the plan, the step, the claim and the claim's owner token,
  // and these are read back from the stored attempt.
  const auto root = pj::read_atomic_attempt(db_, "op-1");
  ASSERT_TRUE(root);
  // The final 0 is the progress revision expected of a step that nothing has moved yet.
  pj::ProgressAuthorityInput begin{"op-1", root->plan.plan_id, root->steps[1].step_id, root->claim.claim_id,
                                   root->claim.claim_owner_token, "2026-03-01T10:06:00.000Z", 0};
  ASSERT_TRUE(pj::mutate_progress(db_, begin, std::nullopt, pj::progress_target::Started{}));
  end_operation(db_, terminal_input(db_, "op-1", "terminal-failed", "failed", "retryable", "retry"));

  const pj::DurablePreconditionRequest retry{"op-2", scope, "op-1", pj::DurablePlanIntent::Retry};
  // Runs one gate read in a transaction and rolls it back, so the gates can be asked in turn on
  // the same rows. The work must return its result by value, since that result is used after the
  // rollback.
  auto in_tx = [&](auto work) {
    EXPECT_TRUE(db_.exec("BEGIN IMMEDIATE;"));
    auto r = work();
    EXPECT_TRUE(db_.exec("ROLLBACK;"));
    return r;
  };
  // The predecessor's record calls it retryable, so the begun step does not hold the
  // retry back: the retry plans its steps afresh.
  auto gate = in_tx([&] { return process_.builder.read_retry_facts_in_transaction(db_, retry); });
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->predecessor_operation_id, "op-1");
  // A record that offers a retry without calling it retryable (forced past the
  // table's checks) is held back by the begun step.
  const auto classify = [&](const std::string& classification) {
    // The check constraints are switched off for this one update and back on in the same call, so
    // that the inserts and updates that follow are checked again.
    exec(db_, "PRAGMA ignore_check_constraints = ON; UPDATE manuscript_provisioning_operation_attempts SET "
              "result_classification = '" + classification + "' WHERE operation_id = 'op-1'; "
              "PRAGMA ignore_check_constraints = OFF");
  };
  // Only the classification changes. The next action still says retry, so the refusal below comes
  // from the begun step and not from a missing offer.
  classify("blocked");
  auto held = in_tx([&] { return process_.builder.read_retry_facts_in_transaction(db_, retry); });
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), ProvisioningFailureCode::DurableInvalidOperationState);
  // Puts the record back, because the build of the retry further down needs a predecessor that is
  // retryable again.
  classify("retryable");
  auto wrong_intent = in_tx([&] { return process_.builder.read_repair_facts_in_transaction(db_, retry); });
  // A request whose intent does not belong to the gate is an identity conflict, unlike the state
  // error that a fitting intent gets when the predecessor does not allow it.
  EXPECT_EQ(wrong_intent.error(), ProvisioningFailureCode::DurableIdentityConflict);
  // The repair gate has no step test, but the predecessor asks for a retry.
  pj::DurablePreconditionRequest repair = retry;
  repair.intent = pj::DurablePlanIntent::Repair;
  EXPECT_EQ(in_tx([&] { return process_.builder.read_repair_facts_in_transaction(db_, repair); }).error(),
            ProvisioningFailureCode::DurableInvalidOperationState);

  // The snapshot of the retry carries the predecessor and its steps.
  auto token = build(retry);
  ASSERT_TRUE(token);
  const auto payload = json::parse(token->canonical_text);
  // A retry continues the scope's current leaf, so the same record appears under both keys.
  EXPECT_EQ(payload["predecessor"], payload["currentLeaf"]);
  EXPECT_EQ(payload["predecessor"]["operationId"], "op-1");
  // All seven steps are carried, including those never begun. Step 0 converged, step 1 was only
  // started, and the others were not touched.
  ASSERT_EQ(payload["priorSteps"].size(), 7u);
  // The digests are fixed text, so they hold only while converge_steps records the same facts for
  // step 0 and the digest input keeps its fields and their order.
  EXPECT_EQ(payload["priorSteps"][0]["effectDigest"],
            "217ad99b495165f1f3b0859547b3281106375ab90a2a0ea3ce8c5e46e726171b");
  EXPECT_EQ(payload["priorSteps"][0]["readbackDigest"],
            "b12e58e31abc7873ddb8bf44bb1eb3b5248087921a731f761804125a00b39228");
  EXPECT_EQ(payload["priorSteps"][0]["progressRevision"], 4);
  EXPECT_EQ(payload["priorSteps"][0]["stepId"], root->steps[0].step_id);
  // A step without a record id digests a trailing empty field, not "null".
  EXPECT_EQ(payload["priorSteps"][2]["effectDigest"],
            "06b810c03adc6f4ca190512ff544fffe4be10e8654efa3303f141a8dff8ffba0");
  EXPECT_EQ(payload["priorSteps"][2]["readbackDigest"],
            "52586b7109573db36994597b654a33d6859216e5ff25997998245f7f5494ef72");

  // A predecessor that another operation already continues.
  exec(db_, "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
            "manuscript_channel, intent, trigger_kind, phase, operation_status, result_classification, next_action, "
            "partial_kind, revision, previous_operation_id, root_operation_id, final_verification_outcome, started_at, "
            "updated_at, terminal_at) VALUES ('op-other', 'channel', 'review', 'rv1', 'primary', 'retry', "
            "'explicit-retry', 'failed', 'terminal-failed', 'retryable', 'retry', NULL, 1, 'op-1', 'op-1', "
            "'not-passed', '2026-03-01T12:00:00Z', '2026-03-01T12:00:00Z', '2026-03-01T12:00:00Z')");
  // op-other now names op-1 as its predecessor, so op-1 is no longer a leaf and the same retry
  // that was built above is refused.
  EXPECT_EQ(build(retry).error(), ProvisioningFailureCode::DurableIdentityConflict);
  // The last argument is the operation left out of the search for successors. Seen from op-other
  // itself, op-1 is still the leaf it continues, so the answer is true. The first check is that
  // the read worked, the second is the answer.
  auto leaf = pj::predecessor_is_current_leaf(db_, "op-1", "op-other");
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(*leaf);
}

TEST_F(PreconditionTest, RequestsThatDescribeNoOperation) {
  const auto scope = channel_scope(DurablePlanOwnerType::Review, "rv1");
  create_root(db_, process_, mainline_request(scope, "op-1"));
  // Ended so that a plain retry of op-1 would be allowed. Each case below that names op-1 is
  // therefore refused for the reason in its name.
  end_operation(db_, terminal_input(db_, "op-1", "terminal-failed", "failed", "retryable", "retry"));
  using I = pj::DurablePlanIntent;
  struct Case {
    const char* name;
    pj::DurablePreconditionRequest request;
    ProvisioningFailureCode code;
  };
  auto bad_owner = scope;
  bad_owner.owner_id = "rv/1";
  // An unknown predecessor is the one case answered with DurableNotFound; the others are invalid
  // states. Keeping them apart tells a caller whether the record is absent or the request does not
  // fit it.
  const std::vector<Case> cases{
      {"owner id outside the alphabet", {"op-2", bad_owner, std::nullopt, I::CreateDefault},
       ProvisioningFailureCode::DurableInvalidOperationState},
      {"operation id of 129 bytes", {std::string(129, 'o'), scope, std::nullopt, I::CreateDefault},
       ProvisioningFailureCode::DurableInvalidOperationState},
      {"retry without a predecessor", {"op-2", scope, std::nullopt, I::Retry},
       ProvisioningFailureCode::DurableInvalidOperationState},
      {"create-default with a predecessor", {"op-2", scope, "op-1", I::CreateDefault},
       ProvisioningFailureCode::DurableInvalidOperationState},
      {"its own predecessor", {"op-1", scope, "op-1", I::Retry}, ProvisioningFailureCode::DurableInvalidOperationState},
      {"unknown predecessor", {"op-2", scope, "op-none", I::Retry}, ProvisioningFailureCode::DurableNotFound},
      {"repair of a predecessor that asks for a retry", {"op-2", scope, "op-1", I::Repair},
       ProvisioningFailureCode::DurableInvalidOperationState},
      {"predecessor in another scope", {"op-2", channel_scope(DurablePlanOwnerType::Review, "rv2"), "op-1", I::Retry},
       ProvisioningFailureCode::DurableInvalidOperationState},
      {"recovery of an operation that did not complete", {"op-2", scope, "op-1", I::Recover},
       ProvisioningFailureCode::DurableInvalidOperationState},
  };
  for (const auto& c : cases) {
    // The build rolls back, so the cases cannot affect one another even though they share one
    // file.
    auto r = build(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
}

TEST_F(PreconditionTest, ARecoveryStandsOnACompletedPredecessor) {
  const auto scope = channel_scope(DurablePlanOwnerType::Review, "rv1");
  create_root(db_, process_, mainline_request(scope, "op-1"));
  converge_steps(db_, "op-1");
  end_operation(db_, terminal_input(db_, "op-1", "terminal-completed", "completed", "completed", "none"));
  // The completed predecessor offers no next action, yet a recovery is accepted: it depends on the
  // completion. The test above shows the opposite case, a failed predecessor that refuses one.
  auto token = build({"op-2", scope, "op-1", pj::DurablePlanIntent::Recover});
  ASSERT_TRUE(token);
  // Read from the token's typed payload and not from its JSON text, so this checks the structure
  // the text stands beside.
  EXPECT_EQ(token->payload.prior_steps.size(), 7u);
  EXPECT_EQ(token->payload.predecessor->operation_status, "terminal-completed");
}

TEST_F(PreconditionTest, AHashIsRedeemedOnlyForItsOwnPlanInsert) {
  const auto scope = channel_scope(DurablePlanOwnerType::Review, "rv1");
  auto token = build(create_default(scope, "op-1"));
  ASSERT_TRUE(token);
  const auto& builder = process_.builder;
  // Redeeming takes no connection: the token is compared with the operation, scope and intent of
  // the insert, and nothing is read from the file again.
  EXPECT_EQ(builder.canonical_hash_for_plan_insert(*token, "op-1", scope, pj::DurablePlanIntent::CreateDefault),
            token->precondition_hash);
  auto other_channel = scope;
  other_channel.manuscript_channel = std::nullopt;
  auto nil = *token;
  // A copy changed after the build, with its hash and text left as they were. The refusal must
  // come from checking the token's own fields.
  nil.token_id = "00000000-0000-0000-0000-000000000000";
  auto other_domain = *token;
  other_domain.domain = "morvik.provisioning-plan-identity";
  struct Case {
    const char* name;
    pj::Precondition<std::string> result;
  };
  // Each case differs from the accepted call above in one respect only, so each shows that this
  // one thing is compared.
  const std::vector<Case> cases{
      {"another process", make_process("b").builder.canonical_hash_for_plan_insert(
                              *token, "op-1", scope, pj::DurablePlanIntent::CreateDefault)},
      {"another operation", builder.canonical_hash_for_plan_insert(*token, "op-2", scope,
                                                                   pj::DurablePlanIntent::CreateDefault)},
      {"another intent", builder.canonical_hash_for_plan_insert(*token, "op-1", scope, pj::DurablePlanIntent::Recover)},
      {"another channel", builder.canonical_hash_for_plan_insert(*token, "op-1", other_channel,
                                                                 pj::DurablePlanIntent::CreateDefault)},
      {"nil token id", builder.canonical_hash_for_plan_insert(nil, "op-1", scope, pj::DurablePlanIntent::CreateDefault)},
      {"another domain",
       builder.canonical_hash_for_plan_insert(other_domain, "op-1", scope, pj::DurablePlanIntent::CreateDefault)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), ProvisioningFailureCode::DurableIdentityConflict) << c.name;
  }
}

TEST_F(PreconditionTest, ShortRevalidationOutcomes) {
  const auto scope = channel_scope(DurablePlanOwnerType::Review, "rv1");
  create_root(db_, process_, mainline_request(scope, "op-1"));
  auto revalidate = [&](const std::string& op) {
    EXPECT_TRUE(db_.exec("BEGIN;"));
    auto outcome = process_.builder.short_revalidate_in_transaction(db_, op);
    EXPECT_TRUE(db_.exec("ROLLBACK;"));
    return outcome;
  };
  auto current = revalidate("op-1");
  EXPECT_EQ(current.kind, pj::ShortRevalidationKind::Current);
  ASSERT_TRUE(current.token);
  // The hash is computed afresh from the current rows and must equal the one stored with the plan.
  // The outer dereference unwraps the read result and the arrow the plan, which exists because
  // op-1 was created above.
  EXPECT_EQ(current.token->precondition_hash, (*pj::read_attempt_plan(db_, "op-1"))->precondition_snapshot_hash);
  EXPECT_EQ(revalidate("op-none").kind, pj::ShortRevalidationKind::NotFound);

  // A managed root set up since makes the stored plan stale.
  seed_managed_root(db_, "/r");
  // The stored snapshot had a null managed root and a rebuild now finds one, so the hashes differ
  // although no row of the operation itself changed.
  EXPECT_EQ(revalidate("op-1").kind, pj::ShortRevalidationKind::Stale);

  exec(db_, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;");
  exec(db_, "UPDATE manuscript_provisioning_step_plans SET owner_id = 'rv2'");
  // The steps now name rv2 while the operation belongs to rv1. The managed root still makes the
  // plan stale, so this also shows that the identity conflict is reported first.
  EXPECT_EQ(revalidate("op-1").kind, pj::ShortRevalidationKind::IdentityConflict);
  // The owner is put back in the same update, so that only the plan version is wrong. The outcome
  // is then neither Stale nor a conflict.
  exec(db_, "UPDATE manuscript_provisioning_step_plans SET owner_id = 'rv1', plan_version = 9");
  EXPECT_EQ(revalidate("op-1").kind, pj::ShortRevalidationKind::RepositoryUnavailable);
}

}  // namespace
}  // namespace tarvend::test::journal
