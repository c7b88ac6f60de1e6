// Preflight tokens and the permanent metadata delete: the token's life to the exact
// millisecond, the refusal order, what a confirmation removes, and that a failure or
// a crash before COMMIT removes nothing while the token stays spent.
#include "common/fault_point.hpp"
#include "experiment_fixture.hpp"
#include "shell/commands.hpp"
#include "shell/startup.hpp"
#include "store/db.hpp"

namespace tarvend::test::experiment_lifecycle {
namespace {

using experiment::LifecycleTokenIssueInput;
using experiment::LifecycleTokenStore;

// Follows a permanent delete from the issue of its preflight token to the commit. The token store
// is tested first with times passed in directly, then the pure function that picks the refusal
// code, and then the commands: a soft-deleted owner gets a token for its current state digest, and
// the confirmation spends that token, examines the owner again and deletes in one transaction. The
// stop tests repeat one such delete, interrupt it at its begin, at each write and around its
// commit, and compare table dumps to tell whether all or nothing was removed.
const LifecycleTokenIssueInput kIssueInput{"experiment", "e1", "digest-ignored", "s-digest", "x-digest"};

TEST(LifecycleTokens, TheTokenIsTheDigestOfItsNineParts) {
  // The store's clock stands at 0 while the calls pass 1000, and the digest below contains 1000,
  // so the time argument is what enters the token.
  LifecycleTokenStore store(std::make_shared<FakeLifecycleClock>(0), 4242);
  // The state digest comes from the second argument. The input's own `digest-ignored` appears
  // nowhere in the expected token.
  const auto first = store.issue(kIssueInput, "0123456789abcdef", 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->preflight_token,
            experiment::digest({"experiment-run-lifecycle-preflight", "4242", "1000", "0", "experiment", "e1",
                                "0123456789abcdef", "s-digest", "x-digest"}));
  // A token lives 300000 ms, so one issued at 1000 expires at 1000 + 300000 = 301000.
  EXPECT_EQ(first->expires_at_unix_ms, 301000u);
  // The same inputs in the same millisecond differ by the issue counter.
  const auto second = store.issue(kIssueInput, "0123456789abcdef", 1000);
  EXPECT_EQ(second->preflight_token,
            experiment::digest({"experiment-run-lifecycle-preflight", "4242", "1000", "1", "experiment", "e1",
                                "0123456789abcdef", "s-digest", "x-digest"}));
  // Issuing again for the same owner does not replace the earlier token; both are held.
  EXPECT_EQ(store.size(), 2u);
}

TEST(LifecycleTokens, ATokenLivesToItsExpiryMillisecondAndIsSpentOnce) {
  LifecycleTokenStore store(std::make_shared<FakeLifecycleClock>(0), 1);
  const auto on_time = store.issue(kIssueInput, "d", 5000);
  // The same inputs and time still give a separate token, which is needed here because each of the
  // two can be spent only once.
  const auto late = store.issue(kIssueInput, "d", 5000);
  ASSERT_TRUE(on_time && late);

  // 5000 + 300000 = 305000 is the expiry itself, and the token is still accepted in that
  // millisecond.
  const auto spent = store.consume(on_time->preflight_token, 305000);
  ASSERT_TRUE(spent) << spent.error();
  // Consuming returns the recorded owner and digests, which lets the caller compare them with the
  // owner's present state.
  EXPECT_EQ(spent->owner_id, "e1");
  EXPECT_EQ(spent->state_digest, "d");
  EXPECT_EQ(spent->session_digest, "s-digest");
  EXPECT_EQ(store.consume(on_time->preflight_token, 305000).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");

  // One millisecond past the expiry is too late. The refusal spends the token as well, so the same
  // call on the next line gets the other code.
  EXPECT_EQ(store.consume(late->preflight_token, 305001).error(), "LIFECYCLE_PREFLIGHT_EXPIRED");
  EXPECT_EQ(store.consume(late->preflight_token, 305001).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
  // A token the store has no record of gets the same answer as a spent one, so the code alone does
  // not tell the two apart.
  EXPECT_EQ(store.consume("0000000000000000", 0).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
}

TEST(LifecycleTokens, TheNextIssuePurgesSpentAndExpiredTokensOfAnyOwner) {
  LifecycleTokenStore store(std::make_shared<FakeLifecycleClock>(0), 1);
  // All three tokens are issued at 0 and expire at 300000; the owners differ to show that purging
  // is not limited to the owner being issued for.
  const auto spent = store.issue(kIssueInput, "d", 0);
  const auto expires_exactly_now = store.issue({"experimentRun", "r9", "d", "", ""}, "d", 0);
  const auto expired = store.issue({"experimentRun", "r1", "d", "", ""}, "d", 0);
  ASSERT_TRUE(store.consume(spent->preflight_token, 1));
  // A spent token keeps its entry until a later issue removes it, so the count is still three.
  ASSERT_EQ(store.size(), 3u);
  // At 300000 the second token is at its expiry and stays; at 300001 it goes.
  ASSERT_TRUE(store.issue(kIssueInput, "d", 300000));
  // The spent token left and the new one came in: 3 - 1 + 1 = 3.
  EXPECT_EQ(store.size(), 3u);
  ASSERT_TRUE(store.issue(kIssueInput, "d", 300001));
  // Both remaining tokens from time 0 are past their expiry and leave, so only those issued at
  // 300000 and 300001 are held.
  EXPECT_EQ(store.size(), 2u);
  // Time 0 lies within this token's life, so the refusal can only come from its entry being gone.
  // An entry that was merely too old would answer with the expired code at a late time.
  EXPECT_EQ(store.consume(expires_exactly_now->preflight_token, 0).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
  EXPECT_EQ(store.consume(expired->preflight_token, 0).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
}

// The addition saturates instead of wrapping; a wrapped sum would be a tiny expiry, and the token
// would be dead as soon as it was issued. The sum reaches the maximum exactly at kMax - 300000,
// would pass it by one at kMax - 299999, and stays one below it at kMax - 300001, which shows that
// the limit is not applied too early.
TEST(LifecycleTokens, ExpiryStopsAtTheLargestTime) {
  LifecycleTokenStore store(std::make_shared<FakeLifecycleClock>(0), 1);
  constexpr std::uint64_t kMax = UINT64_MAX;
  EXPECT_EQ(store.issue(kIssueInput, "d", kMax - 300000)->expires_at_unix_ms, kMax);
  EXPECT_EQ(store.issue(kIssueInput, "d", kMax - 299999)->expires_at_unix_ms, kMax);
  EXPECT_EQ(store.issue(kIssueInput, "d", kMax)->expires_at_unix_ms, kMax);
  EXPECT_EQ(store.issue(kIssueInput, "d", kMax - 300001)->expires_at_unix_ms, kMax - 1);
}

// Builds a preflight with only the fields set here. The metric count is separate from the list of
// kinds, so a case can have a count without a "metrics" entry.
experiment::LifecyclePreflight preflight_with(bool deleted, std::vector<experiment::DependencyCount> kinds,
                                              std::int64_t metrics = 0) {
  experiment::LifecyclePreflight p;
  p.deleted = deleted;
  p.blocking_dependencies = std::move(kinds);
  p.metric_count = metrics;
  return p;
}

TEST(LifecycleRefusalOrder, TheEarliestRuleThatHoldsWins) {
  struct Case {
    std::string name;
    experiment::LifecyclePreflight preflight;
    std::string code;  // empty: passes
  };
  // Precedence belongs to the rules and not to the order of the list: `researchOutputs` stands
  // before `literatureLinks` in one case, and the source code still wins. An owner that is not
  // deleted is refused before its dependencies count at all, and a kind no rule names falls to the
  // business code, so a new kind blocks the delete instead of slipping through.
  const std::vector<Case> cases = {
      {"active with runs and metrics", preflight_with(false, {{"runs", 1}, {"metrics", 1}}, 1),
       "LIFECYCLE_OWNER_NOT_DELETED"},
      {"active and alone", preflight_with(false, {}), "LIFECYCLE_OWNER_NOT_DELETED"},
      {"runs before metrics", preflight_with(true, {{"runs", 2}, {"metrics", 1}, {"findings", 1}}, 1),
       "LIFECYCLE_RUNS_EXIST"},
      {"metrics before sources", preflight_with(true, {{"metrics", 1}, {"literatureLinks", 1}}, 1),
       "LIFECYCLE_METRICS_EXIST"},
      {"a metric count alone", preflight_with(true, {}, 3), "LIFECYCLE_METRICS_EXIST"},
      {"result items", preflight_with(true, {{"resultItems", 1}, {"findings", 1}}), "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"literature links", preflight_with(true, {{"researchOutputs", 1}, {"literatureLinks", 1}}),
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"output source links", preflight_with(true, {{"outputSourceLinks", 1}}), "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"inbound file references", preflight_with(true, {{"fileRefInboundReferences", 1}}),
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"conversion relations", preflight_with(true, {{"outputConversionRelations", 1}}),
       "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"},
      {"findings", preflight_with(true, {{"findings", 1}}), "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"a kind the rules do not name", preflight_with(true, {{"somethingNew", 1}}),
       "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"},
      {"nothing blocks", preflight_with(true, {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = experiment::validate_hard_delete_preflight(c.preflight);
    if (c.code.empty()) {
      EXPECT_TRUE(result);
    } else {
      // The result must hold an error before `error()` is read, so a case that wrongly passes ends
      // the test here.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.code);
    }
  }
}

using HardDelete = ExperimentTest;

// An experiment that a permanent delete can remove, with everything a permanent
// delete takes with it: its binding and file references, a resolved switch
// recovery that names them, terminal primary Save As operations. Rows that must
// stay: another channel's Save As operation.
void add_removable_experiment(const ExperimentTest& t) {
  // `deleted_at` is set directly in the row, because a token is issued only for an owner that is
  // already soft-deleted.
  t.add_experiment("exp", {{"updated_at", "u0"}, {"deleted_at", "d0"}});
  t.insert("file_refs", file_ref_row("fr-folder", "experiment", "exp",
                                     {{"resource_kind", "folder"}, {"file_role", "defaultFolder"}}));
  t.insert("file_refs", file_ref_row("fr-main", "experiment", "exp"));
  // The binding names both file references, so the delete has to deal with rows that point at each
  // other and not just at the experiment.
  t.insert("manuscript_bindings", binding_row("bind", "experiment", "exp",
                                              {{"default_folder_file_ref_id", "fr-folder"},
                                               {"current_file_ref_id", "fr-main"}}));
  t.insert_filled("experiment_manuscript_switch_recoveries",
                  {{"operation_id", "sw-done"}, {"experiment_id", "exp"}, {"phase", "resolved"}, {"binding_id", "bind"},
                   {"old_current_file_ref_id", "fr-main"}, {"default_file_ref_id", "fr-main"},
                   {"target_file_ref_id", "fr-folder"}});
  // A second recovery, in phase `cancelled_safe`, which also does not block the delete and is
  // removed with it.
  t.insert_filled("experiment_manuscript_switch_recoveries",
                  {{"operation_id", "sw-cancelled"}, {"experiment_id", "exp"}, {"phase", "cancelled_safe"},
                   {"binding_id", "bind"}, {"old_current_file_ref_id", "fr-main"}, {"default_file_ref_id", "fr-main"},
                   {"target_file_ref_id", "fr-folder"}});
  // Two primary operations in different stages are removed; the third differs in its channel and
  // is the row expected to stay.
  for (const auto& [id, stage, channel] : {std::tuple{"sa-1", "completed", "primary"},
                                           std::tuple{"sa-2", "pre_d1_closed", "primary"},
                                           std::tuple{"sa-notes", "d1_confirmed", "dedicated_notes"}}) {
    t.insert_filled("manuscript_save_as_operations", {{"operation_id", id}, {"owner_type", "experiment"},
                                                      {"owner_id", "exp"}, {"channel", channel}, {"stage", stage}});
  }
}

TEST_F(HardDelete, AConfirmedExperimentLosesItsMetadataAndKeepsTheRest) {
  add_removable_experiment(*this);
  const json token = issue("experiment", "exp");
  ASSERT_TRUE(token.contains("preflightToken")) << token.dump();
  // The fixture's clock stands still at kStartMs, so the expiry can be given exactly.
  EXPECT_EQ(token["expiresAtUnixMs"], kStartMs + 300000);

  const auto reply = confirm(token["preflightToken"], "op-hard");
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(reply->dump(), R"({"status":"success","ownerType":"experiment","ownerId":"exp","changed":true,)"
                           R"("operationLogId":"operation-log-op-hard","physicalFileActionCount":0})");
  // The related tables are counted without a filter, since this experiment's rows are the only
  // ones the test put in them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE id = 'exp'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries"), 0);
  EXPECT_EQ(text("SELECT group_concat(operation_id) FROM manuscript_save_as_operations"), "sa-notes");
  // The row's time cannot come from the token clock, which stands in January 2025. The log id is
  // the operation id with the prefix `operation-log-`.
  EXPECT_EQ(text("SELECT operation_type || '|' || created_at || '|' || target FROM operation_logs "
                 "WHERE id = 'operation-log-op-hard'"),
            R"(hard_delete|2025-04-01T00:00:00.000Z|{"entityId":"exp","entityType":"experiment"})");
  // The counts match the fixture: one binding and two file references, with no representative run.
  // The token itself is recorded as `preflightCorrelationId`, which ties the log row to the issue
  // that allowed the delete.
  EXPECT_EQ(text("SELECT feedback FROM operation_logs WHERE id = 'operation-log-op-hard'"),
            R"({"lifecycle":{"bindingCleanupCount":1,"blockingDependencyCode":null,"correlationId":"op-hard",)"
            R"("fileRefCleanupCount":2,"newLifecycleState":"hardDeleted","ownerId":"exp","ownerType":"experiment",)"
            R"("physicalFileActionCount":0,"preflightCorrelationId":")" +
                token["preflightToken"].get<std::string>() +
                R"(","previousLifecycleState":"deleted","representativeCleanupCount":0},"status":"success"})");

  // A new operation id does not revive the token; it is good for one confirmation, whatever
  // operation presents it.
  EXPECT_EQ(confirm(token["preflightToken"], "op-again").error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
}

TEST_F(HardDelete, ARunLeavesItsExperimentsJournalsAndClosesTheGapItLeaves) {
  add_experiment("exp");
  for (const char* run : {"r0", "r1", "r2"}) add_run(run, "exp");
  for (const char* run : {"r0", "r1", "r2"}) {
    ok("db_add_representative_run",
       {{"input", {{"relationId", std::string("rel-") + run}, {"experimentId", "exp"}, {"runId", run}, {"occurredAt", "t0"}}}});
  }
  // After a reorder the rows are no longer stored in their sort order.
  ok("db_set_representative_run_order",
     {{"input", {{"experimentId", "exp"}, {"orderedRunIds", {"r2", "r1", "r0"}}, {"occurredAt", "t1"}}}});
  insert("file_refs", file_ref_row("fr-run", "experimentRun", "r1"));
  insert("manuscript_bindings", binding_row("bind-run", "experimentRun", "r1", {{"current_file_ref_id", "fr-run"}}));
  // This operation belongs to the parent experiment and has the channel and stage that an
  // experiment's own delete would remove, so it shows that deleting a run does not reach it.
  insert_filled("manuscript_save_as_operations", {{"operation_id", "sa"}, {"owner_type", "experiment"},
                                                  {"owner_id", "exp"}, {"channel", "primary"}, {"stage", "completed"}});
  // The run is soft-deleted only after it became a representative run, and its representative row
  // is still there for the permanent delete to remove, as the count of one below shows.
  soft_delete("experimentRun", "r1", "op-soft");

  const json token = issue("experimentRun", "r1");
  const auto reply = confirm(token["preflightToken"]);
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_runs WHERE id = 'r1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_bindings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_operations"), 1);
  // The reorder gave r2:0, r1:1, r0:2. Taking r1 away would leave 0 and 2, so r0 moves down to 1
  // and the order is again without gaps.
  EXPECT_EQ(text("SELECT group_concat(run_id || ':' || sort_order, ',') FROM "
                 "(SELECT run_id, sort_order FROM experiment_representative_runs ORDER BY sort_order)"),
            "r2:0,r0:1");
  // The three numbers are the removed representative row, binding and file reference, in that
  // order.
  EXPECT_EQ(text("SELECT json_extract(feedback, '$.lifecycle.representativeCleanupCount') || ',' || "
                 "json_extract(feedback, '$.lifecycle.bindingCleanupCount') || ',' || "
                 "json_extract(feedback, '$.lifecycle.fileRefCleanupCount') FROM operation_logs "
                 "WHERE operation_type = 'hard_delete'"),
            "1,1,1");
}

TEST_F(HardDelete, IssueRefusesAStaleViewAnActiveOwnerAndAnUnknownOne) {
  add_experiment("exp", {{"deleted_at", "d"}});
  add_experiment("live");
  const json preflight = inspect("experiment", "exp");
  // Sends the digest as given, where the fixture's `issue` uses the owner's current one, so stale
  // digests and wrong owner types can be tried.
  auto issue_with = [&](const std::string& type, const std::string& id, const std::string& digest) {
    return err("db_issue_experiment_run_lifecycle_preflight_token",
               {{"input", {{"ownerType", type}, {"ownerId", id}, {"expectedStateDigest", digest},
                           {"sessionDigest", ""}, {"externalDependencyDigest", ""}}}});
  };
  // The owner exists and is deleted; only the digest is wrong.
  EXPECT_EQ(issue_with("experiment", "exp", "0000000000000000"), "LIFECYCLE_OWNER_CHANGED");
  // The digest is current here, so the refusal comes from the owner still being active.
  EXPECT_EQ(issue_with("experiment", "live", inspect("experiment", "live")["stateDigest"]), "LIFECYCLE_OWNER_NOT_DELETED");
  // The owner type is matched by exact case: `experimentrun` finds no owner, although the id and
  // the digest belong to a real one.
  EXPECT_EQ(issue_with("experimentrun", "exp", preflight["stateDigest"]), "LIFECYCLE_OWNER_NOT_FOUND");
  // A refused issue must leave no entry behind in the store.
  EXPECT_EQ(tokens_->size(), 0u);
}

TEST_F(HardDelete, AnythingThatChangedSinceTheIssueStopsTheConfirmationAndSpendsTheToken) {
  struct Case {
    std::string name;
    std::string change;
    std::string code;
  };
  // A restored run and a new metric have refusal codes of their own. A changed timestamp and a new
  // file reference block nothing by themselves, so they are caught as a difference from the state
  // the token was issued for.
  const std::vector<Case> cases = {
      {"restored", "UPDATE experiment_runs SET deleted_at = NULL WHERE id = 'R'", "LIFECYCLE_OWNER_NOT_DELETED"},
      {"touched", "UPDATE experiment_runs SET updated_at = 'u9' WHERE id = 'R'", "LIFECYCLE_OWNER_CHANGED"},
      {"a file reference came",
       "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at) "
       "VALUES ('new', 'experimentRun', 'R', 'markdown', '/n.md', 'n', 't', 't')",
       "LIFECYCLE_OWNER_CHANGED"},
      {"a metric came",
       "INSERT INTO result_metrics (id, run_id, name, value, created_at, updated_at) "
       "VALUES ('m', 'R', 'n', 'v', 't', 't')",
       "LIFECYCLE_METRICS_EXIST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows go from dependants to owners, an order that also holds while the connection enforces
    // foreign keys.
    exec("DELETE FROM result_metrics; DELETE FROM file_refs; DELETE FROM experiment_runs; DELETE FROM experiments;");
    add_experiment("P");
    add_run("R", "P", {{"deleted_at", "d"}});
    const json token = issue("experimentRun", "R");
    exec(c.change);
    // Taken after the change, so that only what the confirmation does can make a difference.
    const std::string before = dump_table("experiment_runs") + dump_table("file_refs");
    EXPECT_EQ(confirm(token["preflightToken"]).error(), c.code);
    EXPECT_EQ(dump_table("experiment_runs") + dump_table("file_refs"), before);
    // The log table is not emptied between cases, so this also covers every case before the
    // current one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE operation_type = 'hard_delete'"), 0);
    EXPECT_EQ(confirm(token["preflightToken"]).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
  }
}

TEST_F(HardDelete, ATokenPresentedLateIsRefusedToTheMillisecond) {
  add_experiment("a", {{"deleted_at", "d"}});
  add_experiment("b", {{"deleted_at", "d"}});
  const json on_time = issue("experiment", "a");
  const json late = issue("experiment", "b");
  // The token store reads this same clock object. Both tokens were issued at kStartMs, so this is
  // their last valid millisecond.
  clock_->set(kStartMs + 300000);
  EXPECT_TRUE(confirm(on_time["preflightToken"]));
  clock_->set(kStartMs + 300001);
  EXPECT_EQ(confirm(late["preflightToken"]).error(), "LIFECYCLE_PREFLIGHT_EXPIRED");
  // The late refusal spent the token, so a repeat no longer reports the expiry.
  EXPECT_EQ(confirm(late["preflightToken"]).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments WHERE id = 'b'"), 1);
}

TEST_F(HardDelete, ACommitThatFailsKeepsEverythingAndAFreshTokenThenSucceeds) {
  add_removable_experiment(*this);
  // A deferred reference to the experiment lets every statement pass and makes the
  // COMMIT itself fail.
  exec("CREATE TABLE commit_blocker (id TEXT PRIMARY KEY, "
       "experiment_id TEXT REFERENCES experiments(id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO commit_blocker VALUES ('b', 'exp');");
  // The dump precedes the issue, so the comparison below also shows that issuing a token writes
  // nothing to these tables.
  const std::string before = dump_table("experiments") + dump_table("file_refs") + dump_table("manuscript_bindings") +
                             dump_table("experiment_manuscript_switch_recoveries") +
                             dump_table("manuscript_save_as_operations") + dump_table("operation_logs");
  const json token = issue("experiment", "exp");
  // SQLite checks a deferred foreign key at COMMIT, by which time the deletes and the log insert
  // have all run; its message is passed on after the lifecycle code.
  EXPECT_EQ(confirm(token["preflightToken"]).error(), "LIFECYCLE_TRANSACTION_FAILED: FOREIGN KEY constraint failed");
  EXPECT_EQ(dump_table("experiments") + dump_table("file_refs") + dump_table("manuscript_bindings") +
                dump_table("experiment_manuscript_switch_recoveries") + dump_table("manuscript_save_as_operations") +
                dump_table("operation_logs"),
            before);
  EXPECT_EQ(confirm(token["preflightToken"]).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");

  exec("DROP TABLE commit_blocker");
  // The failed confirmation spent the first token, so a second one is issued; the rolled-back
  // experiment is still deleted and unblocked.
  EXPECT_TRUE(confirm(issue("experiment", "exp")["preflightToken"]));
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments"), 0);
}

// The experiment's permanent delete runs six write statements and the log insert.
struct HardDeleteStop {
  const char* point;
  // Which passage through the point is stopped, counted from 1.
  std::uint64_t nth;
  // Whether the transaction is already committed when the point is reached, and so which outcome
  // the tests expect.
  bool lands;
};
// The seventh write is the log insert, so a stop there must undo six statements that had already
// succeeded. Adding or removing a statement in the delete means changing this list, or a stop is
// missed or never reached.
constexpr HardDeleteStop kHardDeleteStops[] = {
    {"store.begin", 1, false},  {"store.write", 1, false}, {"store.write", 2, false}, {"store.write", 3, false},
    {"store.write", 4, false},  {"store.write", 5, false}, {"store.write", 6, false}, {"store.write", 7, false},
    {"store.commit", 1, false}, {"store.commit.after", 1, true},
};

class HardDeleteStops : public ExperimentTest {
 public:
  // The removable experiment on emptied tables; the snapshot of its rows.
  std::string fresh_removable_experiment() const {
    // The log is emptied too: a stop after the commit leaves its `hard_delete` row, and
    // `expect_removed` counts exactly one.
    exec("DELETE FROM operation_logs; DELETE FROM manuscript_save_as_operations; "
         "DELETE FROM experiment_manuscript_switch_recoveries; DELETE FROM manuscript_bindings; "
         "DELETE FROM file_refs; DELETE FROM experiments;");
    add_removable_experiment(*this);
    return snapshot();
  }
  // Joins the six tables the delete changes into one text, the log among them, so a log row left
  // without its deletes would show as well.
  std::string snapshot() const {
    return dump_table("experiments") + dump_table("file_refs") + dump_table("manuscript_bindings") +
           dump_table("experiment_manuscript_switch_recoveries") + dump_table("manuscript_save_as_operations") +
           dump_table("operation_logs");
  }
  void expect_removed() const {
    EXPECT_EQ(count("SELECT COUNT(*) FROM experiments"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_refs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE operation_type = 'hard_delete'"), 1);
  }
};

TEST_F(HardDeleteStops, AFailureBeforeTheCommitRemovesNothingAndSpendsTheToken) {
  for (const auto& stop : kHardDeleteStops) {
    SCOPED_TRACE(std::string(stop.point) + "@" + std::to_string(stop.nth));
    const std::string before = fresh_removable_experiment();
    const json token = issue("experiment", "exp");
    // Armed only after the token is issued, so the database work of the issue cannot use up the
    // count to `nth`.
    fault::arm(stop.point, fault::Action::Fail, stop.nth, "injected");
    // The same error is returned when the stop comes after the commit, so a caller cannot conclude
    // from it that nothing was deleted.
    EXPECT_EQ(confirm(token["preflightToken"]).error(), "LIFECYCLE_TRANSACTION_FAILED: injected");
    // Disarmed before the tables are read, so that neither the checks nor the next case's set-up
    // can hit the stop.
    fault::disarm_all();
    if (stop.lands) {
      expect_removed();
    } else {
      EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(confirm(token["preflightToken"]).error(), "LIFECYCLE_PREFLIGHT_CONSUMED");
  }
}

TEST_F(HardDeleteStops, AProcessEndedAtAnyStepRemovesAllOrNothing) {
  for (const auto& stop : kHardDeleteStops) {
    SCOPED_TRACE(std::string(stop.point) + "@" + std::to_string(stop.nth));
    const std::string before = fresh_removable_experiment();
    const json token = issue("experiment", "exp");
    // The child works on its own copy of the token store, so its confirmation does not spend the
    // parent's token; for that reason only the database is checked afterwards.
    const int status = in_child([&] {
      fault::arm(stop.point, fault::Action::Exit, stop.nth);
      (void)confirm(token["preflightToken"]);
      std::_Exit(4);  // the point was never reached
    });
    // This status differs from the 4 above, which proves that the child ended at the armed point
    // and did not simply finish its confirmation.
    EXPECT_EQ(status, fault::kDefaultExitStatus);
    if (stop.lands) {
      expect_removed();
    } else {
      // The child had no chance to roll back, so the old content here depends on SQLite discarding
      // the unfinished transaction when the file is next opened.
      EXPECT_EQ(snapshot(), before);
    }
  }
}

TEST(LifecycleTokenState, ACommandWithoutTheStoreIsRefusedByName) {
  // This app has no token store registered, and the command must answer with an error that names
  // the missing state.
  TestApp bare;
  const auto reply = bare.invoke(shell::command_table(), "db_confirm_experiment_run_hard_metadata_delete",
                                 {{"input", {{"preflightToken", "t"}, {"occurredAt", "t"}, {"operationId", "o"}}}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "state not managed for field `tokenStore` on command `db_confirm_experiment_run_hard_metadata_delete`");
}

TEST(LifecycleTokenState, StartUpRegistersTheStoreFirst) {
  TestApp fresh;
  // Uses the real start-up registration instead of the fixture's, so the order checked below is
  // the one the program has.
  ASSERT_TRUE(shell::register_process_state(fresh.app(), shell::make_process_context()));
  const auto order = fresh.app().state().registration_order();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), app::type_name(typeid(LifecycleTokenStore)));
  // The store starts without tokens, so none issued by an earlier process can be confirmed in a
  // new one.
  EXPECT_EQ(fresh.app().state().get<LifecycleTokenStore>()->size(), 0u);
}

}  // namespace
}  // namespace tarvend::test::experiment_lifecycle
