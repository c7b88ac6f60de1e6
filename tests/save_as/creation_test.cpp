// The create's refusals and its stamping, and the reconcilable list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fault_point.hpp"
#include "journal_fixture.hpp"
#include "journal_rows.hpp"
#include "save_as/creation.hpp"
#include "save_as/lists.hpp"
#include "test_support.hpp"

namespace tarvend::test::save_as_journal {
namespace {

using sa::SaveAsFailureCode;

class Creation : public JournalTest {};

TEST_F(Creation, OnlyTheExactCanonicalFirstStateIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(sa::SaveAsOperationRecord&)> change;
    std::string actual_state;  // empty: accepted
  };
  const std::string canonical = "pre_d1_claimed/not_started/not_started/not_required@0";
  const std::vector<Case> cases = {
      {"as sent", [](auto&) {}, ""},
      {"no source file reference", [](auto& r) { r.source_file_ref_id.reset(); }, ""},
      {"revision 1", [](auto& r) { r.revision = 1; }, "pre_d1_claimed/not_started/not_started/not_required@1"},
      {"fence 1", [](auto& r) { r.commit_fence_revision = 1; }, canonical},
      {"generation 0", [](auto& r) { r.operation_generation = 0; }, canonical},
      {"empty producer", [](auto& r) { r.producer_process_generation.clear(); }, canonical},
      {"no claim token", [](auto& r) { r.claim_token.reset(); }, canonical},
      {"observation generation null", [](auto& r) { r.observation_generation.reset(); }, canonical},
      {"claim revision 2", [](auto& r) { r.claim_revision = 2; }, canonical},
      {"upper-case snapshot digest", [](auto& r) { r.snapshot_sha256[0] = 'A'; }, canonical},
      {"a blocking code", [](auto& r) { r.blocking_code = SaveAsFailureCode::CancelledPreD1; }, canonical},
      {"a D1 proof", [](auto& r) { r.d1_byte_length = 3; }, canonical},
      {"a terminal time", [](auto& r) { r.terminal_at = "2026-01-01T00:00:00.000Z"; }, canonical},
      {"another stage", [](auto& r) {
         r.stage = sa::SaveAsOperationStage::D1CommitUnknown;
         r.d1_commit_state = sa::SaveAsCommitState::Unknown;
       }, "d1_commit_unknown/unknown/not_started/not_required@0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "op-" + std::to_string(n++);
    auto record = fresh_record(id);
    record.created_at = "2999-01-01T00:00:00.000Z";
    record.updated_at = "2999-01-01T00:00:01.000Z";
    c.change(record);
    auto created = sa::create_save_as_operation(env(), record);
    if (c.actual_state.empty()) {
      ASSERT_TRUE(created) << created.error().reason;
      // Stamped with the server's time, both times alike, whatever was sent.
      EXPECT_EQ(created->created_at, "2026-01-01T00:00:00.000Z");
      EXPECT_EQ(created->updated_at, created->created_at);
      auto expected = record;
      expected.created_at = expected.updated_at = created->created_at;
      EXPECT_EQ(*created, expected);
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().code, "SAVE_AS_J0_INPUT_INVALID");
      EXPECT_EQ(created.error().field_class, "state");
      EXPECT_EQ(created.error().expected_state, canonical);
      EXPECT_EQ(created.error().actual_state, c.actual_state);
      EXPECT_FALSE(created.error().must_reread);
      EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_operations WHERE operation_id = '" + id + "'"), 0);
    }
  }
}

TEST_F(Creation, ClaimsAndHeldSourcesRefuseTheCreate) {
  // An active operation on the target, a bare D2 of the source, and an interrupted
  // operation that froze the source path until its explicit reconciliation.
  create("op-active");
  exec(save_as_rows::insert_journal_row(
      "op-bare", {{"stage", "'d2_commit_unknown'"}, {"d2_commit_state", "'unknown'"},
                  {"reconciliation_state", "'pending'"}, {"owner_type", "'experiment'"}, {"owner_id", "'exp-1'"},
                  {"source_file_ref_id", "'held-ref'"}}));
  exec(save_as_rows::insert_journal_row(
      "op-frozen", {{"stage", "'reconciliation_blocked'"}, {"reconciliation_state", "'blocked'"},
                    {"blocking_code", "'SAVE_AS_RUNTIME_GENERATION_STALE'"}, {"owner_type", "'experiment'"},
                    {"owner_id", "'exp-1'"}, {"source_path_identity_key", "'/frozen/source.md'"}}));
  insert_required("manuscript_save_as_candidate_custody",
                  {{"operation_id", "'op-frozen'"},
                   {"current_custody_authority", "'resolved'"},
                   {"custody_state", "'process_generation_retired'"}});
  ASSERT_EQ(count("SELECT count(*) FROM manuscript_save_as_candidate_custody"), 1);

  struct Case {
    const char* name;
    std::function<void(sa::SaveAsOperationRecord&)> change;
    const char* code;
    std::optional<std::string> actual_state;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the same operation id", [](auto& r) { r.operation_id = "op-active"; }, "SAVE_AS_J0_CLAIM_CONFLICT",
       std::nullopt, "operation or target identity is already durably claimed"},
      {"the target of an active operation", [&](auto& r) {
         r.target_path_identity_key = fresh_record("op-active").target_path_identity_key;
       }, "SAVE_AS_J0_CLAIM_CONFLICT", std::nullopt, "operation or target identity is already durably claimed"},
      {"a source held by a bare D2", [](auto& r) { r.source_file_ref_id = "held-ref"; },
       "D2_UNKNOWN_SOURCE_UNRESOLVED", "op-bare", "source FileRef already has an unresolved bare D2 operation"},
      {"a source path frozen by an interrupted operation", [](auto& r) {
         r.source_file_ref_id.reset();
         r.source_path_identity_key = "/frozen/source.md";
       }, "SAVE_AS_J0_CLAIM_CONFLICT", "op-frozen",
       "source FileRef is frozen by an interrupted Save As operation pending explicit reconciliation"},
      {"a value the table refuses", [](auto& r) { r.channel = "elsewhere"; }, "SAVE_AS_J0_INPUT_INVALID",
       std::nullopt, "durable create rejected the proposed canonical record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = fresh_record("op-new");
    c.change(record);
    auto created = sa::create_save_as_operation(env(), record);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, c.code);
    EXPECT_EQ(created.error().actual_state, c.actual_state);
    EXPECT_EQ(created.error().reason, c.reason);
  }
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_operations"), 3);

  // Once the active operation is closed its target is free again; the frozen source
  // is free once the custody row no longer says the process generation retired.
  move(row("op-active"), sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1});
  auto retarget = fresh_record("op-new");
  retarget.target_path_identity_key = fresh_record("op-active").target_path_identity_key;
  EXPECT_TRUE(sa::create_save_as_operation(env(), retarget));
  exec("DELETE FROM manuscript_save_as_candidate_custody");
  auto unfrozen = fresh_record("op-newer");
  unfrozen.source_path_identity_key = "/frozen/source.md";
  EXPECT_TRUE(sa::create_save_as_operation(env(), unfrozen));
}

TEST_F(Creation, AFailingStoreIsAStorageErrorAndNothingStays) {
  fault::arm(sqlite::kFaultWrite, fault::Action::Fail);
  auto created = sa::create_save_as_operation(env(), fresh_record("op-f"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, "SAVE_AS_J0_RESPONSE_LOSS");
  EXPECT_TRUE(created.error().retryable);
  EXPECT_FALSE(created.error().commit_outcome_unknown());
  EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_operations"), 0);
}

// A create stopped at each point of its transaction (the one write is the INSERT):
// failed there it reports a storage error and leaves no row unless its COMMIT landed;
// ended there, the next process finds no row or the claimed first state, which it can
// close, and the same create sent again either lands or finds its own claim.
TEST_F(Creation, AStopAtAnyPointLeavesNoRowOrTheClaimedFirstState) {
  const std::vector<std::pair<const char*, bool>> points = {{sqlite::kFaultBegin, false},
                                                            {sqlite::kFaultWrite, false},
                                                            {sqlite::kFaultCommit, false},
                                                            {sqlite::kFaultAfterCommit, true}};
  int n = 0;
  for (const auto& [point, lands] : points) {
    SCOPED_TRACE(point);
    const auto failed_record = fresh_record("op-fail-" + std::to_string(n));
    fault::arm(point, fault::Action::Fail, 1, "injected");
    auto failed = sa::create_save_as_operation(env(), failed_record);
    fault::disarm_all();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "SAVE_AS_J0_RESPONSE_LOSS");
    EXPECT_EQ(failed.error().commit_outcome_unknown(), std::string(point) == sqlite::kFaultCommit || lands);
    EXPECT_EQ(count("SELECT count(*) FROM manuscript_save_as_operations WHERE operation_id = '" +
                    failed_record.operation_id + "'"),
              lands ? 1 : 0);

    const auto ended_record = fresh_record("op-end-" + std::to_string(n++));
    const auto journal = env();
    const pid_t pid = fork();
    if (pid == 0) {
      fault::arm(point, fault::Action::Exit);
      (void)sa::create_save_as_operation(journal, ended_record);
      _exit(3);  // the point was never reached
    }
    int status = 0;
    (void)test::reap_within(pid, "the child process", &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), fault::kDefaultExitStatus);
    const auto rows = count("SELECT count(*) FROM manuscript_save_as_operations WHERE operation_id = '" +
                            ended_record.operation_id + "'");
    EXPECT_EQ(rows, lands ? 1 : 0);
    auto again = sa::create_save_as_operation(env(), ended_record);
    if (rows == 0) {
      ASSERT_TRUE(again) << again.error().reason;
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code, "SAVE_AS_J0_CLAIM_CONFLICT");
    }
    // Whichever process wrote it, the row is the claimed first state and can be closed.
    const auto left = row(ended_record.operation_id);
    EXPECT_EQ(sa::state_label(left), "pre_d1_claimed/not_started/not_started/not_required@0");
    move(left, sa::ClosePreD1{SaveAsFailureCode::CancelledPreD1});
  }
}

class ReconcilableList : public JournalTest {};

TEST_F(ReconcilableList, OpenOutcomesAndRowsPastD2ComeOldestFirstByteOrderOnTies) {
  auto put = [&](const std::string& id, const save_as_rows::Overrides& state, const std::string& updated_at) {
    auto overrides = state;
    overrides["updated_at"] = "'" + updated_at + "'";
    exec(save_as_rows::insert_journal_row(id, overrides));
  };
  const save_as_rows::Overrides d1_unknown{{"stage", "'d1_commit_unknown'"},
                                           {"d1_commit_state", "'unknown'"},
                                           {"d2_commit_state", "'not_started'"},
                                           {"reconciliation_state", "'claimed'"}};
  const save_as_rows::Overrides past_d2{{"stage", "'p4_presentation_pending'"}};
  put("a", d1_unknown, "2026-01-01T00:00:03.000Z");
  put("B", past_d2, "2026-01-01T00:00:03.000Z");
  put("c", past_d2, "2026-01-01T00:00:01.000Z");
  put("d", d1_unknown, "2026-01-01T00:00:02.000Z");
  put("presented", past_d2, "2026-01-01T00:00:00.000Z");
  put("done", {}, "2026-01-01T00:00:00.000Z");
  put("confirmed", {{"stage", "'d1_confirmed'"}, {"d2_commit_state", "'not_started'"}}, "2026-01-01T00:00:00.000Z");
  put("blocked", {{"stage", "'reconciliation_blocked'"}, {"reconciliation_state", "'blocked'"},
                  {"blocking_code", "'SAVE_AS_OPERATION_STALE'"}}, "2026-01-01T00:00:00.000Z");
  // A finalization row in presentation_completed hides an operation whatever its stage.
  insert_required("manuscript_save_as_finalizations",
                  {{"operation_id", "'presented'"}, {"finalization_state", "'presentation_completed'"}});

  // Every row here was made by the process "gen-a": listed by that process itself.
  auto listed = sa::list_reconcilable_save_as_operations(env(), 100, "gen-a");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.operation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "B", "a"}));
  auto one = sa::list_reconcilable_save_as_operations(env(), 0, "gen-a");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().operation_id, "c");
  EXPECT_EQ(sa::effective_limit(5000), 1000u);
}

// A row left before D1 or between D1 and D2 keeps its target reserved; once the
// process that made it is gone, it is listed so that it can be closed.
TEST_F(ReconcilableList, RowsLeftBeforeTheRegistrationByAnotherProcessAreListed) {
  auto put = [&](const std::string& id, const save_as_rows::Overrides& state, const std::string& updated_at) {
    auto overrides = state;
    overrides["updated_at"] = "'" + updated_at + "'";
    exec(save_as_rows::insert_journal_row(id, overrides));
  };
  put("pre", {{"stage", "'pre_d1_claimed'"}, {"d1_commit_state", "'not_started'"}, {"d2_commit_state", "'not_started'"},
              {"reconciliation_state", "'not_required'"}, {"claim_token", "'claim-pre'"}, {"claim_revision", "0"},
              {"claim_process_generation", "'gen-a'"}},
      "2026-01-01T00:00:02.000Z");
  put("confirmed", {{"stage", "'d1_confirmed'"}, {"d2_commit_state", "'not_started'"}}, "2026-01-01T00:00:01.000Z");
  put("done", {}, "2026-01-01T00:00:00.000Z");
  auto ids_listed_by = [&](const std::string& generation) {
    auto listed = sa::list_reconcilable_save_as_operations(env(), 100, generation);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& r : listed.value_or(std::vector<sa::SaveAsOperationRecord>{})) ids.push_back(r.operation_id);
    return ids;
  };
  EXPECT_EQ(ids_listed_by("gen-a"), std::vector<std::string>{});
  EXPECT_EQ(ids_listed_by("gen-b"), (std::vector<std::string>{"confirmed", "pre"}));
}

}  // namespace
}  // namespace tarvend::test::save_as_journal
